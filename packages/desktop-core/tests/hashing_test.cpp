/*
 * Checks BLAKE3 hashing of memory and of open files against known digests, the b3sum program and
 * the library's own single-threaded result. Inputs come from pattern(), so their content depends
 * on length and offset alone. The known digests are checked for blake3() first, and later tests
 * use it as their reference. The tree tests drive TreeHasher directly, inline or on the shared
 * worker pool, while the file tests pass a descriptor to hash_file. Giving hash_file both a small
 * and a large size sends the same content through both reading strategies. Comparisons with b3sum
 * are skipped where it is not installed.
 */
#include "sorvane/desktop/hashing.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../src/lib/hash_tree.h"
#include "sorvane/base/text.h"
#include "sorvane/base/unique_fd.h"
#include "temp_dir.h"

namespace sorvane::hashing {
namespace {

using testing::TempDir;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
// The buffer boundaries tested below rest on a large read using a buffer as long as the threshold.
// If the two sizes part ways, these lengths no longer fall on the buffer's ends.
constexpr std::size_t kBuffer = kLargeFileThreshold;

// The input of the published BLAKE3 test vectors: byte i is i % 251.
std::vector<std::uint8_t> pattern(std::size_t length, std::size_t offset = 0) {
  // Because 251 is prime, the pattern does not repeat in step with blocks and chunks, whose
  // lengths are powers of two. Neighbouring chunks therefore differ, and hashing them in the wrong
  // order changes the digest. The offset gives a test different bytes at the same length.
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>((i + offset) % 251);
  return bytes;
}

// This is the key of the published test vectors. Its 32 characters fill the key exactly; std::copy
// does not check the room, so a longer text would write past the end.
const Key& test_key() {
  static const Key key = [] {
    Key k{};
    const std::string_view text = "whats the Elvish word for friend";
    std::copy(text.begin(), text.end(), k.begin());
    return k;
  }();
  return key;
}

std::string hex(const Digest& digest) { return hex_lower(std::span<const std::uint8_t>(digest)); }

// A temporary folder removed with everything in it (flat) at the end.
// Writes `bytes` to the file `name` in `dir`; its path.
std::string write_bytes(const TempDir& dir, const std::string& name, std::span<const std::uint8_t> bytes) {
  dir.write_file(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return dir.join(name);
}

// The path must stay the same as in the command that b3sum() runs, or the tests would be skipped
// or fail for the wrong reason.
bool have_b3sum() { return ::access("/usr/bin/b3sum", X_OK) == 0; }

// The hex digest b3sum gives for `file`, keyed with the key in `key_file`
// when one is given.
std::string b3sum(const std::string& file, const std::string& key_file = {}) {
  // With --keyed, b3sum reads the 32 raw key bytes from standard input, hence the redirection.
  // Paths stand between single quotes for the shell, so a file name passed here must not contain
  // one.
  std::string command = "/usr/bin/b3sum --no-names ";
  command += key_file.empty() ? "'" + file + "'" : "--keyed '" + file + "' < '" + key_file + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  // Failures are returned as text that cannot be a digest, so the caller's comparison fails and
  // prints the reason.
  if (pipe == nullptr) return "popen failed";
  // A line holds 64 hex digits and a line feed, so 128 bytes leave room to spare.
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  std::string text = got ? line : "no output";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

UniqueFd open_read(const std::string& file) {
  return UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
}

// Digests of the published test-vector input, cross-checked with b3sum.
TEST(HashingBytes, KnownDigestsOfTheTestVectorInput) {
  struct Case {
    std::size_t length;
    const char* unkeyed;
    const char* keyed;
  };
  // The lengths surround the 1024-byte chunk, where a single chunk turns into a tree. 1025 bytes
  // make two chunks, the second with one byte, and 2049 and 3072 bytes make three, which gives a
  // tree with uneven sides.
  const Case cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
       "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
       "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
       "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
       "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
       "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a",
       "879cf1fa2ea0e79126cb1063617a05b6ad9d0b696d0d757cf053439f60a99dd1"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030",
       "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5"},
      {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2",
       "044a0e7b172a312dc02a4c9a818c036ffa2776368d7f528268d2e6b5df191770"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b",
       "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085",
       "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    const auto input = pattern(c.length);
    // All four functions are held to fixed values here. Later tests compare them only with each
    // other and could not notice an error that they share.
    EXPECT_EQ(hex(blake3(input)), c.unkeyed);
    EXPECT_EQ(hex(blake3_parallel(input)), c.unkeyed);
    EXPECT_EQ(hex(blake3_keyed(test_key(), input)), c.keyed);
    EXPECT_EQ(hex(blake3_keyed_parallel(test_key(), input)), c.keyed);
  }
}

TEST(HashingBytes, StringViewOverloadsHashTheSameBytes) {
  EXPECT_EQ(hex(blake3(std::string_view("abc"))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  const std::string text = "some text";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(blake3_keyed(test_key(), text), blake3_keyed(test_key(), bytes));
}

// Lengths around chunk, SIMD batch, parallel hand-off and buffer boundaries.
const std::size_t kBoundaryLengths[] = {
    0,          1,           1023,       1024,       1025,        2047,       2048,
    2049,       4095,        4096,       4097,       64 * KiB - 1, 64 * KiB,  64 * KiB + 1,
    128 * KiB - 1, 128 * KiB, 128 * KiB + 1, 256 * KiB + 1024, kBuffer - 1, kBuffer, kBuffer + 1,
    2 * kBuffer + 1000,
};

TEST(HashingBytes, ParallelEqualsSingleThreadedAtEveryBoundary) {
  // Each length below is hashed as a prefix of this one input. It is exactly as long as the
  // largest entry of kBoundaryLengths, so a larger entry would read past the end unless this grows
  // too.
  const auto input = pattern(2 * kBuffer + 1000, 7);
  for (const std::size_t length : kBoundaryLengths) {
    SCOPED_TRACE("length " + std::to_string(length));
    const std::span<const std::uint8_t> bytes(input.data(), length);
    EXPECT_EQ(blake3_parallel(bytes), blake3(bytes));
    EXPECT_EQ(blake3_keyed_parallel(test_key(), bytes), blake3_keyed(test_key(), bytes));
  }
}

// The incremental tree must merge correctly whatever the update sizes: a
// partial chunk before a large update, subtrees that must shrink to divide the
// count so far, single bytes across chunk ends.
TEST(HashingTree, AnySequenceOfUpdatesGivesTheStandardDigest) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
  };
  // A subtree may only start at a multiple of its own size. After 3 chunks the next one can cover
  // just 1 chunk, then 4, then 8 and so on, although 512 KiB are waiting. The "block ends" pieces
  // add up to 1024 bytes, so they stop at 64-byte block ends within a single chunk.
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"empty updates", {0, 0, 0}},
      {"whole buffers then a tail", {kBuffer, kBuffer, 5000}},
      {"whole buffers ending on a buffer", {kBuffer, kBuffer}},
      {"partial chunk before a buffer", {1000, kBuffer, 3}},
      {"odd chunk count before a large subtree", {3 * KiB, 512 * KiB, 1}},
      {"exact chunks one at a time", {1024, 1024, 1024, 1024, 1024}},
      {"bytes across a chunk end", {1023, 1, 1, 1023, 1}},
      {"block ends", {64, 64, 63, 1, 65, 767}},
      {"subtree not aligned to the count", {5 * KiB, 256 * KiB, 256 * KiB + 17}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t total = 0;
    for (const auto piece : c.pieces) total += piece;
    const auto input = pattern(total, 3);
    for (const bool keyed : {false, true}) {
      for (const bool parallel : {false, true}) {
        SCOPED_TRACE(std::string(keyed ? "keyed" : "unkeyed") + (parallel ? " on the pool" : " inline"));
        // Each round needs a new hasher, because updates add to what it has already taken in.
        detail::TreeHasher hasher = keyed ? detail::TreeHasher(test_key()) : detail::TreeHasher();
        std::size_t at = 0;
        for (const auto piece : c.pieces) {
          // A null pool makes the update run on the calling thread. The result may not depend on
          // that choice.
          hasher.update({input.data() + at, piece}, parallel ? &detail::WorkerPool::instance() : nullptr);
          at += piece;
        }
        EXPECT_EQ(hasher.finalize(), keyed ? blake3_keyed(test_key(), input) : blake3(input));
      }
    }
  }
}

// Whole subtrees hashed apart (as other threads do) and appended in order,
// then a tail of any length, give the standard digest.
TEST(HashingTree, SubtreesHashedApartAndAppendedInOrder) {
  constexpr std::size_t kPiece = 64 * KiB;
  // A piece is 64 chunks, a power of two, and piece n starts at chunk n * 64. This meets the
  // alignment that push_subtree needs for a whole subtree.
  constexpr std::uint64_t kPieceChunks = kPiece / detail::kChunkLen;
  for (const std::size_t pieces : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
    for (const std::size_t tail : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{1025},
                                   kPiece - 1, kPiece}) {
      for (const bool keyed : {false, true}) {
        SCOPED_TRACE(std::to_string(pieces) + " pieces, tail " + std::to_string(tail) + (keyed ? ", keyed" : ""));
        const auto input = pattern(pieces * kPiece + tail, 13);
        detail::TreeHasher hasher = keyed ? detail::TreeHasher(test_key()) : detail::TreeHasher();
        // The subtree hasher is taken from the tree hasher so that both work in the same mode,
        // with the same key if there is one.
        const detail::SubtreeHasher subtrees = hasher.subtree_hasher();
        for (std::size_t n = 0; n < pieces; ++n) {
          // Subtrees must be appended in order and without gaps, so the count has to equal the
          // first chunk of the next piece.
          ASSERT_EQ(hasher.chunks_so_far(), n * kPieceChunks);
          // The pair holds the chaining values of the subtree's two halves and not their combined
          // value. With one piece and no tail, their parent is the root of the whole tree, which
          // BLAKE3 hashes with a special flag, so the joining has to wait until finalize.
          std::uint8_t pair[2 * detail::kCvLen];
          // The third argument is the number of the piece's first chunk in the whole input. BLAKE3
          // mixes that number into each chunk, so counting from 0 for every piece would give a
          // wrong digest.
          subtrees.children(input.data() + n * kPiece, kPieceChunks, n * kPieceChunks, pair);
          hasher.push_subtree(pair, kPieceChunks);
        }
        hasher.update({input.data() + pieces * kPiece, tail}, nullptr);
        EXPECT_EQ(hasher.finalize(), keyed ? blake3_keyed(test_key(), input) : blake3(input));
      }
    }
  }
}

TEST(HashingTree, FinalizeLeavesTheHasherUsable) {
  const auto input = pattern(300 * KiB);
  detail::TreeHasher hasher;
  hasher.update({input.data(), 100 * KiB}, &detail::WorkerPool::instance());
  // Taking a digest in the middle must neither close the tree nor merge it for good. The update
  // that follows continues from 100 KiB as if nothing had been asked.
  EXPECT_EQ(hasher.finalize(), blake3(std::span<const std::uint8_t>(input.data(), 100 * KiB)));
  hasher.update({input.data() + 100 * KiB, 200 * KiB}, &detail::WorkerPool::instance());
  EXPECT_EQ(hasher.finalize(), blake3(input));
}

// Several callers share the pool at once; each must get its own digest.
TEST(HashingPool, ConcurrentCallersGetTheirOwnDigests) {
  constexpr int kThreads = 6;
  std::vector<std::vector<std::uint8_t>> inputs;
  std::vector<Digest> expected;
  for (int t = 0; t < kThreads; ++t) {
    // Lengths and offsets differ between the threads, so a digest delivered to the wrong caller
    // shows up as a mismatch.
    inputs.push_back(pattern(MiB + static_cast<std::size_t>(t) * 4097, static_cast<std::size_t>(t)));
    // The expected digests are computed before any thread starts and without the pool, so they do
    // not depend on what is being tested.
    expected.push_back(blake3(inputs.back()));
  }
  std::atomic<int> mismatches{0};
  {
    // The jthreads join when this inner block ends, so every round is finished before the count of
    // mismatches is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop changes it while earlier threads are still
      // running.
      threads.emplace_back([&, t] {
        for (int round = 0; round < 8; ++round) {
          if (blake3_parallel(inputs[t]) != expected[t]) ++mismatches;
        }
      });
    }
  }
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(HashingFile, EqualsB3sumKeyedAndUnkeyedAroundEveryBoundary) {
  if (!have_b3sum()) GTEST_SKIP() << "b3sum is not installed";
  TempDir dir;
  // The raw key bytes go into a file because b3sum takes its key from standard input.
  const std::string key_file = write_bytes(dir, "key", test_key());
  const auto input = pattern(2 * kBuffer + 1000, 11);
  for (const std::size_t length : kBoundaryLengths) {
    SCOPED_TRACE("length " + std::to_string(length));
    const std::span<const std::uint8_t> bytes(input.data(), length);
    const std::string file = write_bytes(dir, "f" + std::to_string(length), bytes);
    auto fd = open_read(file);
    ASSERT_TRUE(fd);
    const auto digest = hash_file(fd.get(), length);
    ASSERT_TRUE(digest.has_value()) << digest.error().text();
    EXPECT_EQ(hex(*digest), b3sum(file));
    // Only the plain digest is computed from the file. The keyed one is computed from the bytes in
    // memory and compared with b3sum's reading of the same file.
    EXPECT_EQ(hex(blake3_keyed_parallel(test_key(), bytes)), b3sum(file, key_file));
  }
}

// A file of a dozen whole buffers and a tail: many buffers through one tree.
TEST(HashingFile, LargeFileOfManyBuffersEqualsB3sum) {
  if (!have_b3sum()) GTEST_SKIP() << "b3sum is not installed";
  TempDir dir;
  const std::size_t length = 12 * kBuffer + 123'457;
  const std::string file = write_bytes(dir, "large", pattern(length, 5));
  auto fd = open_read(file);
  ASSERT_TRUE(fd);
  const auto digest = hash_file(fd.get(), length);
  ASSERT_TRUE(digest.has_value()) << digest.error().text();
  EXPECT_EQ(hex(*digest), b3sum(file));
}

// The size only picks the strategy: the content is read to its end either way.
TEST(HashingFile, ReadsToTheEndWhateverTheGivenSize) {
  TempDir dir;
  struct Case {
    const char* name;
    std::size_t length;
    std::uint64_t given;
  };
  // Both mistakes are covered. Content below the threshold goes through the large strategy, which
  // must cope with a buffer that is not filled, and content above it goes through the small
  // strategy, which must not stop at the given size.
  const Case cases[] = {
      {"small file said to be large", 70'000, kLargeFileThreshold},
      {"large file said to be small", kBuffer + 4099, 0},
      {"large file said to be just under", kBuffer + 4099, kLargeFileThreshold - 1},
      {"empty file said to be large", 0, kLargeFileThreshold * 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = pattern(c.length);
    auto fd = open_read(write_bytes(dir, c.name, input));
    ASSERT_TRUE(fd);
    const auto digest = hash_file(fd.get(), c.given);
    ASSERT_TRUE(digest.has_value()) << digest.error().text();
    EXPECT_EQ(*digest, blake3(input));
  }
}

// A large file is read in 512 KiB pieces by several threads at once:
// lengths around the pieces' ends, and files that end exactly on one.
TEST(HashingFile, LengthsAroundThePiecesOfParallelReads) {
  TempDir dir;
  // This repeats the piece size of the parallel reader, so it has to be changed together with it
  // or the lengths below miss the pieces' ends.
  constexpr std::size_t kPiece = 512 * KiB;
  // The input is as long as the largest length in the loop, since each file is a prefix of it.
  const auto input = pattern(3 * kBuffer + 5 * kPiece + 1, 17);
  for (const std::size_t length : {kBuffer + kPiece - 1, kBuffer + kPiece, kBuffer + kPiece + 1, 2 * kBuffer,
                                   2 * kBuffer + 3 * kPiece + 1, 3 * kBuffer + 5 * kPiece + 1}) {
    SCOPED_TRACE("length " + std::to_string(length));
    const std::span<const std::uint8_t> bytes(input.data(), length);
    auto fd = open_read(write_bytes(dir, "f" + std::to_string(length), bytes));
    ASSERT_TRUE(fd);
    const auto digest = hash_file(fd.get(), length);
    ASSERT_TRUE(digest.has_value()) << digest.error().text();
    EXPECT_EQ(*digest, blake3(bytes));
    // The descriptor must be left at the end of the file, just as after a plain sequential read,
    // although several threads share the reading.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(length));
  }
}

TEST(HashingFile, HashesFromTheCurrentPosition) {
  TempDir dir;
  // At the largest offset exactly kBuffer bytes remain, so the large strategy also meets content
  // that ends precisely on a buffer.
  const auto input = pattern(kBuffer + 70'000);
  const std::string file = write_bytes(dir, "offset", input);
  for (const std::size_t offset : {std::size_t{0}, std::size_t{5000}, std::size_t{70'000}}) {
    for (const std::uint64_t given : {std::uint64_t{0}, std::uint64_t{kLargeFileThreshold}}) {
      SCOPED_TRACE("offset " + std::to_string(offset) + ", given size " + std::to_string(given));
      // Hashing moves the position to the end, so each round opens the file anew.
      auto fd = open_read(file);
      ASSERT_TRUE(fd);
      ASSERT_EQ(::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET), static_cast<off_t>(offset));
      const auto digest = hash_file(fd.get(), given);
      ASSERT_TRUE(digest.has_value()) << digest.error().text();
      EXPECT_EQ(*digest, blake3(std::span<const std::uint8_t>(input).subspan(offset)));
      // Everything was read: the position is at the end.
      EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(input.size()));
    }
  }
}

TEST(HashingFile, ReadErrorsComeBackAsIoErrors) {
  TempDir dir;
  // Linux lets a directory be opened for reading but refuses the read itself with EISDIR. The
  // error therefore arises inside hash_file and not while opening.
  auto directory = UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  for (const std::uint64_t given : {std::uint64_t{0}, std::uint64_t{kLargeFileThreshold}}) {
    SCOPED_TRACE("given size " + std::to_string(given));
    const auto from_directory = hash_file(directory.get(), given);
    ASSERT_FALSE(from_directory.has_value());
    EXPECT_EQ(from_directory.error(), IoError::os(EISDIR));

    // A descriptor opened only for writing is valid, yet reading from it fails with EBADF.
    auto write_only = UniqueFd(::open((dir.path() + "/w").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(write_only);
    const auto from_write_only = hash_file(write_only.get(), given);
    ::unlink((dir.path() + "/w").c_str());
    ASSERT_FALSE(from_write_only.has_value());
    EXPECT_EQ(from_write_only.error(), IoError::os(EBADF));
  }
}

// Writes `bytes` to `fd` in small pieces with pauses, then closes it.
void trickle(UniqueFd fd, std::vector<std::uint8_t> bytes, std::size_t piece) {
  // The descriptor is owned by this function, so it is closed on every return. That is what gives
  // the reader its end of file; without it the hash would wait forever.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, std::min(piece, bytes.size() - done));
    // A write may take fewer bytes than offered or be interrupted. It goes on from what was really
    // written, and any other failure ends the writing early.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// A pipe returns short reads: the large buffer is filled by many of them, and
// the small-buffer path feeds each read as it comes.
TEST(HashingFile, ShortReadsFromAPipe) {
  // Should the hash stop early, the writer must see EPIPE, not die of SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  for (const std::uint64_t given : {std::uint64_t{0}, std::uint64_t{kLargeFileThreshold}}) {
    SCOPED_TRACE("given size " + std::to_string(given));
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // The input is longer than one buffer by 3 * 4096 + 17 = 12305 bytes, so the large strategy
    // has to refill its buffer and finish with a partial one.
    const auto input = pattern(kBuffer + 3 * 4096 + 17, 9);
    // The write end moves into the thread, so no other copy stays open here to hold back the end
    // of file.
    std::jthread writer(trickle, UniqueFd(ends[1]), input, 40'000);
    // The order of declaration matters because objects are destroyed in reverse. If a check
    // returns early, closing the read end makes a blocked write fail, so the writer returns and
    // its join cannot hang.
    UniqueFd reader(ends[0]);  // closed before the writer is joined
    const auto digest = hash_file(reader.get(), given);
    ASSERT_TRUE(digest.has_value()) << digest.error().text();
    EXPECT_EQ(*digest, blake3(input));
  }
}

// The handler does nothing but must exist: an ignored signal would not interrupt the read, and the
// default action of SIGUSR1 would end the process.
extern "C" void ignore_signal(int) {}

// A read interrupted by a signal is repeated, not reported.
TEST(HashingFile, InterruptedReadsAreRepeated) {
  struct sigaction action = {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: a blocked read fails with EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction previous = {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  for (const std::uint64_t given : {std::uint64_t{0}, std::uint64_t{kLargeFileThreshold}}) {
    SCOPED_TRACE("given size " + std::to_string(given));
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    std::atomic<bool> done{false};
    // It starts as an error so that a thread that stored nothing cannot look like a success. The
    // thread writes it and the test reads it only after join, so it needs no lock, unlike the
    // flag, which is polled while the thread runs.
    std::expected<Digest, IoError> digest = std::unexpected(IoError::os(0));
    std::thread hashing([&] {
      digest = hash_file(reader.get(), given);
      done = true;
    });
    // Interrupt the reader while it waits on the empty pipe.
    for (int i = 0; i < 5 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::pthread_kill(hashing.native_handle(), SIGUSR1);
    }
    const auto input = pattern(100'000);
    // The data is sent only after the signals, so the interruptions meet an empty pipe. Moving the
    // write end into trickle closes it on return, and without that end of file the join below
    // would not finish.
    trickle(std::move(writer), input, 4096);
    hashing.join();
    ASSERT_TRUE(digest.has_value()) << digest.error().text();
    EXPECT_EQ(*digest, blake3(input));
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace sorvane::hashing
