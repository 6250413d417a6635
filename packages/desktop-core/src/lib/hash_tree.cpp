#include "hash_tree.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

extern "C" {
#include "blake3_impl.h"
}

namespace sorvane::hashing::detail {
namespace {

constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;
// Chunks hashed by one call of blake3_hash_many; larger subtrees are split.
constexpr std::size_t kBatchChunks = 64;

// Parent nodes of `count` pairs of chaining values laid side by side in
// `children`, written to `out` (which may not overlap `children`).
void hash_parents(const std::uint8_t* children, std::size_t count, const std::uint32_t key[8],
                  std::uint8_t flags, std::uint8_t* out) {
  const std::uint8_t* inputs[kBatchChunks];
  while (count > 0) {
    const std::size_t batch = std::min(count, kBatchChunks);
    for (std::size_t i = 0; i < batch; ++i) inputs[i] = children + i * 2 * kCvLen;
    blake3_hash_many(inputs, batch, 1, key, 0, false, flags | PARENT, 0, 0, out);
    children += batch * 2 * kCvLen;
    out += batch * kCvLen;
    count -= batch;
  }
}

// Reduces `count` (a power of two) chaining values in `cvs` to one, in
// cvs[0..32). `scratch` holds at least count / 2 values.
void reduce(std::uint8_t* cvs, std::size_t count, const std::uint32_t key[8], std::uint8_t flags,
            std::uint8_t* scratch) {
  while (count > 1) {
    hash_parents(cvs, count / 2, key, flags, scratch);
    count /= 2;
    std::memcpy(cvs, scratch, count * kCvLen);
  }
}

// The (non-root) chaining value of `chunks` whole chunks, a power of two,
// starting at chunk number `counter`.
void subtree_cv(const std::uint8_t* input, std::size_t chunks, std::uint64_t counter,
                const std::uint32_t key[8], std::uint8_t flags, std::uint8_t out[kCvLen]) {
  if (chunks > kBatchChunks) {
    std::uint8_t children[2 * kCvLen];
    const std::size_t half = chunks / 2;
    subtree_cv(input, half, counter, key, flags, children);
    subtree_cv(input + half * kChunkLen, half, counter + half, key, flags, children + kCvLen);
    hash_parents(children, 1, key, flags, out);
    return;
  }
  const std::uint8_t* inputs[kBatchChunks];
  for (std::size_t i = 0; i < chunks; ++i) inputs[i] = input + i * kChunkLen;
  std::uint8_t cvs[kBatchChunks * kCvLen];
  std::uint8_t scratch[kBatchChunks / 2 * kCvLen];
  blake3_hash_many(inputs, chunks, kBlocksPerChunk, key, counter, true, flags, CHUNK_START,
                   CHUNK_END, cvs);
  reduce(cvs, chunks, key, flags, scratch);
  std::memcpy(out, cvs, kCvLen);
}

// One subtree split into equal leaves, each hashed by one pool task.
struct LeafJob {
  const std::uint8_t* input;
  std::size_t leaf_chunks;
  std::uint64_t counter;
  const std::uint32_t* key;
  std::uint8_t flags;
  std::uint8_t* cvs;

  static void run(void* context, std::size_t index) {
    const auto& job = *static_cast<const LeafJob*>(context);
    subtree_cv(job.input + index * job.leaf_chunks * kChunkLen, job.leaf_chunks,
               job.counter + index * job.leaf_chunks, job.key, job.flags, job.cvs + index * kCvLen);
  }
};

// The chaining values of the two children of a subtree of `chunks` whole
// chunks (a power of two, at least 2), written to pair[0..64). The subtree's
// own node is left to the caller: it may be the root.
void subtree_children(const std::uint8_t* input, std::size_t chunks, std::uint64_t counter,
                      const std::uint32_t key[8], std::uint8_t flags, WorkerPool* pool,
                      std::uint8_t pair[2 * kCvLen]) {
  const std::size_t half = chunks / 2;
  if (pool == nullptr || pool->worker_count() == 0 || chunks < kMinParallelChunks) {
    subtree_cv(input, half, counter, key, flags, pair);
    subtree_cv(input + half * kChunkLen, half, counter + half, key, flags, pair + kCvLen);
    return;
  }
  // A few leaves per thread (workers and caller) so that a slow thread does
  // not hold the others up; leaves stay large enough to amortise the hand-off.
  constexpr std::size_t kLeavesPerThread = 4;
  constexpr std::size_t kMinLeafChunks = 32;
  const std::size_t wanted = std::bit_ceil((pool->worker_count() + 1) * kLeavesPerThread);
  const std::size_t leaves = std::max<std::size_t>(2, std::min(wanted, chunks / kMinLeafChunks));
  std::vector<std::uint8_t> cvs(leaves * kCvLen);
  std::vector<std::uint8_t> scratch(leaves / 2 * kCvLen);
  LeafJob job{input, chunks / leaves, counter, key, flags, cvs.data()};
  pool->run(leaves, &LeafJob::run, &job);
  // Reduce to the two children: half the leaves on each side.
  reduce(cvs.data(), leaves / 2, key, flags, scratch.data());
  reduce(cvs.data() + leaves / 2 * kCvLen, leaves / 2, key, flags, scratch.data());
  std::memcpy(pair, cvs.data(), kCvLen);
  std::memcpy(pair + kCvLen, cvs.data() + leaves / 2 * kCvLen, kCvLen);
}

}  // namespace

void SubtreeHasher::children(const std::uint8_t* input, std::uint64_t chunks, std::uint64_t counter,
                             std::uint8_t pair[2 * kCvLen]) const {
  subtree_children(input, static_cast<std::size_t>(chunks), counter, key, flags, nullptr, pair);
}

void TreeHasher::Output::chaining_value(std::uint8_t out[kCvLen]) const {
  std::uint32_t words[8];
  std::memcpy(words, cv, sizeof words);
  blake3_compress_in_place(words, block, block_len, counter, flags);
  store_cv_words(out, words);
}

Digest TreeHasher::Output::root() const {
  std::uint8_t wide[2 * kCvLen];
  // The output block counter, not the chunk counter: the first 64 output bytes.
  blake3_compress_xof(cv, block, block_len, 0, flags | ROOT, wide);
  Digest digest;
  std::memcpy(digest.data(), wide, digest.size());
  return digest;
}

void TreeHasher::ChunkState::reset(const std::uint32_t key[8], std::uint64_t chunk_counter) {
  std::memcpy(cv, key, sizeof cv);
  counter = chunk_counter;
  std::memset(buf, 0, sizeof buf);
  buf_len = 0;
  blocks_compressed = 0;
}

void TreeHasher::ChunkState::update(const std::uint8_t* input, std::size_t length) {
  const auto start_flag = [this] { return blocks_compressed == 0 ? CHUNK_START : 0; };
  const auto fill = [&] {
    const std::size_t take = std::min(kBlockLen - buf_len, length);
    std::memcpy(buf + buf_len, input, take);
    buf_len = static_cast<std::uint8_t>(buf_len + take);
    input += take;
    length -= take;
  };
  // A full block is compressed only once more input follows: the chunk's last
  // block must stay buffered for the CHUNK_END flag.
  if (buf_len > 0) {
    fill();
    if (length == 0) return;
    blake3_compress_in_place(cv, buf, kBlockLen, counter, static_cast<std::uint8_t>(flags | start_flag()));
    ++blocks_compressed;
    buf_len = 0;
    std::memset(buf, 0, sizeof buf);
  }
  while (length > kBlockLen) {
    blake3_compress_in_place(cv, input, kBlockLen, counter, static_cast<std::uint8_t>(flags | start_flag()));
    ++blocks_compressed;
    input += kBlockLen;
    length -= kBlockLen;
  }
  fill();
}

TreeHasher::Output TreeHasher::ChunkState::output() const {
  Output out;
  std::memcpy(out.cv, cv, sizeof out.cv);
  std::memcpy(out.block, buf, sizeof out.block);
  out.block_len = buf_len;
  out.counter = counter;
  out.flags = static_cast<std::uint8_t>(flags | (blocks_compressed == 0 ? CHUNK_START : 0) | CHUNK_END);
  return out;
}

TreeHasher::TreeHasher() { init(IV, 0); }

TreeHasher::TreeHasher(const Key& key) {
  std::uint32_t words[8];
  load_key_words(key.data(), words);
  init(words, KEYED_HASH);
}

void TreeHasher::init(const std::uint32_t key[8], std::uint8_t flags) {
  std::memcpy(key_, key, sizeof key_);
  flags_ = flags;
  chunk_.flags = flags;
  chunk_.reset(key_, 0);
}

TreeHasher::Output TreeHasher::parent_output(const std::uint8_t block[kBlockLen]) const {
  Output out;
  std::memcpy(out.cv, key_, sizeof out.cv);
  std::memcpy(out.block, block, sizeof out.block);
  out.block_len = kBlockLen;
  out.counter = 0;
  out.flags = static_cast<std::uint8_t>(flags_ | PARENT);
  return out;
}

void TreeHasher::merge_cv_stack(std::uint64_t total_chunks) {
  const auto keep = static_cast<std::size_t>(std::popcount(total_chunks));
  while (cv_stack_len_ > keep) {
    std::uint8_t* node = cv_stack_ + (cv_stack_len_ - 2) * kCvLen;
    parent_output(node).chaining_value(node);
    --cv_stack_len_;
  }
}

void TreeHasher::push_cv(const std::uint8_t cv[kCvLen], std::uint64_t chunk_counter) {
  // Merging before the push (not after) keeps the newest values unmerged:
  // only the next input can tell whether they meet at the root.
  merge_cv_stack(chunk_counter);
  std::memcpy(cv_stack_ + cv_stack_len_ * kCvLen, cv, kCvLen);
  ++cv_stack_len_;
}

void TreeHasher::update(std::span<const std::uint8_t> bytes, WorkerPool* pool) {
  const std::uint8_t* input = bytes.data();
  std::size_t length = bytes.size();
  if (length == 0) return;

  // Finish a partly filled chunk first; it is not the root when more follows.
  if (chunk_.len() > 0) {
    const std::size_t take = std::min(kChunkLen - chunk_.len(), length);
    chunk_.update(input, take);
    input += take;
    length -= take;
    if (length == 0) return;
    std::uint8_t cv[kCvLen];
    chunk_.output().chaining_value(cv);
    push_cv(cv, chunk_.counter);
    chunk_.reset(key_, chunk_.counter + 1);
  }

  // Whole subtrees while more than one chunk remains (the last chunk stays in
  // chunk_, it may be the root). A subtree is a power of two of chunks and must
  // start at a multiple of its own size for the tree to stay left-complete.
  while (length > kChunkLen) {
    std::uint64_t subtree_len = std::bit_floor(static_cast<std::uint64_t>(length));
    const std::uint64_t so_far = chunk_.counter * kChunkLen;
    while (((subtree_len - 1) & so_far) != 0) subtree_len /= 2;
    const std::uint64_t chunks = subtree_len / kChunkLen;
    if (chunks == 1) {
      std::uint8_t cv[kCvLen];
      subtree_cv(input, 1, chunk_.counter, key_, flags_, cv);
      push_cv(cv, chunk_.counter);
    } else {
      std::uint8_t pair[2 * kCvLen];
      subtree_children(input, chunks, chunk_.counter, key_, flags_, pool, pair);
      push_cv(pair, chunk_.counter);
      push_cv(pair + kCvLen, chunk_.counter + chunks / 2);
    }
    chunk_.counter += chunks;
    input += subtree_len;
    length -= subtree_len;
  }

  if (length > 0) {
    chunk_.update(input, length);
    // More input is known to follow these values, so merge them now; this
    // leaves finalize() one roll-up pass.
    merge_cv_stack(chunk_.counter);
  }
}

SubtreeHasher TreeHasher::subtree_hasher() const {
  SubtreeHasher out;
  std::memcpy(out.key, key_, sizeof out.key);
  out.flags = flags_;
  return out;
}

void TreeHasher::push_subtree(const std::uint8_t pair[2 * kCvLen], std::uint64_t chunks) {
  // As update() appends a subtree: its children stay unmerged, since only
  // what follows can tell whether they meet at the root.
  push_cv(pair, chunk_.counter);
  push_cv(pair + kCvLen, chunk_.counter + chunks / 2);
  chunk_.counter += chunks;
}

Digest TreeHasher::finalize() const {
  if (cv_stack_len_ == 0) return chunk_.output().root();
  Output out;
  std::size_t remaining;
  if (chunk_.len() > 0) {
    remaining = cv_stack_len_;
    out = chunk_.output();
  } else {
    // The last update ended on a subtree: its two children are on top.
    remaining = cv_stack_len_ - 2;
    out = parent_output(cv_stack_ + remaining * kCvLen);
  }
  while (remaining > 0) {
    --remaining;
    std::uint8_t block[kBlockLen];
    std::memcpy(block, cv_stack_ + remaining * kCvLen, kCvLen);
    out.chaining_value(block + kCvLen);
    out = parent_output(block);
  }
  return out.root();
}

}  // namespace sorvane::hashing::detail
