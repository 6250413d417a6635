// Incremental BLAKE3 built on the compression functions of the reference C
// sources, able to hash the whole subtrees of one large update on the worker
// pool.
//
// The tree is merged exactly as the reference incremental hasher merges it (a
// stack of chaining values, merged lazily so that the last two can still
// become the root), so any sequence of updates gives the standard digest.
//
// Thread-safety: a TreeHasher is used by one thread at a time; the pool work
// it starts during update() has finished when update() returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "hash_pool.h"
#include "sorvane/desktop/hashing.h"

namespace sorvane::hashing::detail {

inline constexpr std::size_t kChunkLen = 1024;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kCvLen = 32;
// Subtrees smaller than this are hashed on the calling thread: handing them to
// the pool costs more than it saves.
inline constexpr std::size_t kMinParallelChunks = 128;

// Hashes whole subtrees with one hasher's key and flags; a copy of them, so
// it may run on any thread while the hasher itself is used elsewhere.
struct SubtreeHasher {
  std::uint32_t key[8];
  std::uint8_t flags;

  // The chaining values of the two children of the subtree of `chunks` whole
  // chunks (a power of two, at least 2) at `input`, whose first chunk is
  // number `counter`, written to pair[0..64). On the calling thread.
  void children(const std::uint8_t* input, std::uint64_t chunks, std::uint64_t counter,
                std::uint8_t pair[2 * kCvLen]) const;
};

class TreeHasher {
 public:
  // An unkeyed hasher.
  TreeHasher();
  // A keyed hasher.
  explicit TreeHasher(const Key& key);

  // Appends `bytes`. With a pool, whole subtrees of at least
  // kMinParallelChunks chunks are hashed on it; without, all on this thread.
  // `pool` must outlive the call.
  void update(std::span<const std::uint8_t> bytes, WorkerPool* pool);

  // The digest of everything appended so far; the hasher is unchanged.
  Digest finalize() const;

  // For hashing subtrees elsewhere (on other threads) and appending them
  // here in order: the hasher's key and flags, and the number of whole
  // chunks appended so far.
  SubtreeHasher subtree_hasher() const;
  std::uint64_t chunks_so_far() const { return chunk_.counter; }
  // Appends a whole subtree of `chunks` chunks (a power of two, at least 2)
  // by the children `pair` that SubtreeHasher::children gave for it. Only
  // when no partial chunk is held and chunks_so_far() is a multiple of
  // `chunks`, which keeps the tree the standard one.
  void push_subtree(const std::uint8_t pair[2 * kCvLen], std::uint64_t chunks);

 private:
  // The last compression of a node, kept open because it may be the root.
  struct Output {
    std::uint32_t cv[8];
    std::uint8_t block[kBlockLen];
    std::uint8_t block_len;
    std::uint64_t counter;
    std::uint8_t flags;

    void chaining_value(std::uint8_t out[kCvLen]) const;
    Digest root() const;
  };

  // The chunk that is still being filled.
  struct ChunkState {
    std::uint32_t cv[8];
    std::uint64_t counter;
    std::uint8_t buf[kBlockLen];
    std::uint8_t buf_len;
    std::uint8_t blocks_compressed;
    std::uint8_t flags;

    void reset(const std::uint32_t key[8], std::uint64_t chunk_counter);
    std::size_t len() const { return kBlockLen * blocks_compressed + buf_len; }
    void update(const std::uint8_t* input, std::size_t length);
    Output output() const;
  };

  void init(const std::uint32_t key[8], std::uint8_t flags);
  Output parent_output(const std::uint8_t block[kBlockLen]) const;
  // Merges the stack down to one entry per set bit of `total_chunks`.
  void merge_cv_stack(std::uint64_t total_chunks);
  void push_cv(const std::uint8_t cv[kCvLen], std::uint64_t chunk_counter);

  std::uint32_t key_[8];
  std::uint8_t flags_;
  ChunkState chunk_;
  // One chaining value per completed subtree not yet merged; the deepest
  // possible tree (2^54 chunks) needs 54 entries plus the one being pushed.
  std::uint8_t cv_stack_[55 * kCvLen];
  std::size_t cv_stack_len_ = 0;
};

}  // namespace sorvane::hashing::detail
