// BLAKE3 hashing; see sorvane/desktop/hashing.h.
#include "sorvane/desktop/hashing.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "blake3.h"
#include "hash_pool.h"
#include "hash_tree.h"

extern "C" {
#include "blake3_impl.h"
}

namespace sorvane::hashing {
namespace {

constexpr std::size_t kSmallBufferLen = 65'536;
constexpr std::size_t kLargeBufferLen = kLargeFileThreshold;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Digest finish(const blake3_hasher& hasher) {
  Digest out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

// Reads into `buffer` once, repeating a read a signal interrupted: the count
// read (0 at the end of the file) or the read error.
std::expected<std::size_t, IoError> read_some(int fd, std::uint8_t* buffer, std::size_t length) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, length);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(IoError::last_os());
  }
}

std::expected<Digest, IoError> hash_small_file(int fd) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::uint8_t buffer[kSmallBufferLen];
  for (;;) {
    auto got = read_some(fd, buffer, sizeof buffer);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return finish(hasher);
    blake3_hasher_update(&hasher, buffer, *got);
  }
}

// The 8 MiB read buffer, aligned to and advised for transparent huge pages:
// the kernel's copy into it and the hashing threads' reads of it then walk
// four page-table entries instead of two thousand.
class LargeBuffer {
 public:
  LargeBuffer() : data_(static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, kLargeBufferLen))) {
    if (data_ != nullptr) (void)::madvise(data_, kLargeBufferLen, MADV_HUGEPAGE);
  }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  ~LargeBuffer() { std::free(data_); }

  explicit operator bool() const { return data_ != nullptr; }
  std::uint8_t* get() const { return data_; }

 private:
  static constexpr std::size_t kHugePage = 2 * 1024 * 1024;
  std::uint8_t* data_;
};

// ---- Large files --------------------------------------------------------------------
//
// The 8 MiB buffer is a ring of pieces, each a whole BLAKE3 subtree (it
// starts at a multiple of its own size). A regular file's pieces are read
// with pread by the pool's workers and the calling thread at once, each
// thread hashing the piece it just read while it is still in its cache; the
// hashed pieces are appended to the tree in file order, and the first piece
// that comes back short is the file's end (its bytes are the tail, hashed
// last). So reading and hashing overlap, and several reads run at once,
// where a single reader would leave the workers waiting. The digest and the
// error rules are those of reading the file from its position to its end:
// the first failing read in file order is the answer, and one past the end
// is never looked at. A descriptor that cannot seek (a pipe) is read in
// order into the whole buffer, which is then hashed on the pool.

constexpr std::size_t kPieceLen = 512 * 1024;
constexpr std::size_t kPieces = kLargeBufferLen / kPieceLen;
constexpr std::uint64_t kPieceChunks = kPieceLen / detail::kChunkLen;
static_assert(kPieces * kPieceLen == kLargeBufferLen && kPieces >= 2);

// Fills `length` bytes at `buffer` from the file's `offset` on, repeating a
// read a signal interrupted: the count read (less only at the end of the
// file) or the read error.
std::expected<std::size_t, IoError> pread_full(int fd, std::uint8_t* buffer, std::size_t length, off_t offset) {
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t got = ::pread(fd, buffer + filled, length - filled, offset + static_cast<off_t>(filled));
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      return std::unexpected(IoError::last_os());
    }
  }
  return filled;
}

// The reads and hashes of one regular file, shared by the threads that take
// its pieces. Lock order: only mutex_. A piece's slot is written only by the
// thread that took the piece, between taking it and reporting it, and is
// taken only once the piece before it in that slot has been appended.
class FileReads {
 public:
  FileReads(int fd, off_t base, std::uint8_t* buffer, detail::TreeHasher& tree)
      : fd_(fd), base_(base), buffer_(buffer), tree_(tree), subtrees_(tree.subtree_hasher()) {}
  FileReads(const FileReads&) = delete;
  FileReads& operator=(const FileReads&) = delete;

  // A thread's task (every index the same): takes pieces until the end.
  static void take(void* self, std::size_t) { static_cast<FileReads*>(self)->take_pieces(); }

  // Once every task has returned: the digest, or the first read error.
  std::expected<Digest, IoError> result() {
    if (end_error_) return std::unexpected(std::move(*end_error_));
    tree_.update({slot(end_), end_length_}, nullptr);
    // Where reading to the end would have left the descriptor.
    const off_t end = base_ + static_cast<off_t>(end_ * kPieceLen + end_length_);
    if (::lseek(fd_, end, SEEK_SET) < 0) return std::unexpected(IoError::last_os());
    return tree_.finalize();
  }

 private:
  std::uint8_t* slot(std::uint64_t piece) const { return buffer_ + (piece % kPieces) * kPieceLen; }

  void take_pieces() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // A piece's slot is free once the piece kPieces before it is appended;
      // nothing past the end is taken.
      freed_.wait(lock, [&] { return next_ >= end_ || next_ < appended_ + kPieces; });
      if (next_ >= end_) return;
      const std::uint64_t n = next_++;
      lock.unlock();
      std::array<std::uint8_t, 2 * detail::kCvLen> pair;
      auto got = pread_full(fd_, slot(n), kPieceLen, base_ + static_cast<off_t>(n * kPieceLen));
      const bool full = got && *got == kPieceLen;
      if (full) subtrees_.children(slot(n), kPieceChunks, n * kPieceChunks, pair.data());
      lock.lock();
      if (full) {
        pairs_[n % kPieces] = pair;
        hashed_[n % kPieces] = true;
      } else if (n < end_) {
        // The end of the file, or a failed read: nothing after it counts.
        end_ = n;
        end_length_ = got ? *got : 0;
        end_error_ = got ? std::nullopt : std::optional<IoError>(std::move(got.error()));
      }
      append_in_order();
      freed_.notify_all();
    }
  }

  // Appends the hashed pieces that come next in file order.
  void append_in_order() {
    while (appended_ < end_ && hashed_[appended_ % kPieces]) {
      hashed_[appended_ % kPieces] = false;
      tree_.push_subtree(pairs_[appended_ % kPieces].data(), kPieceChunks);
      ++appended_;
    }
  }

  const int fd_;
  const off_t base_;
  std::uint8_t* const buffer_;
  detail::TreeHasher& tree_;  // guarded by mutex_ while tasks run
  const detail::SubtreeHasher subtrees_;

  std::mutex mutex_;
  std::condition_variable freed_;  // a slot freed, or the end found
  // Guarded by mutex_. Pieces are numbered from 0 in file order.
  std::uint64_t next_ = 0;       // the next piece to take
  std::uint64_t appended_ = 0;   // pieces [0, appended_) are in the tree
  std::uint64_t end_ = UINT64_MAX;  // the first piece that came back short or failed
  std::size_t end_length_ = 0;      // its bytes (the tail)
  std::optional<IoError> end_error_;
  std::array<bool, kPieces> hashed_{};  // by slot: its piece is hashed, not yet appended
  std::array<std::array<std::uint8_t, 2 * detail::kCvLen>, kPieces> pairs_{};  // by slot
};

// A descriptor that cannot seek: read in order, a whole buffer at a time.
std::expected<Digest, IoError> hash_stream(int fd, std::uint8_t* buffer, detail::TreeHasher& tree,
                                           detail::WorkerPool& pool) {
  for (;;) {
    std::size_t filled = 0;
    bool at_end = false;
    while (filled < kLargeBufferLen) {
      auto got = read_some(fd, buffer + filled, kLargeBufferLen - filled);
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) {
        at_end = true;
        break;
      }
      filled += *got;
    }
    tree.update({buffer, filled}, &pool);
    if (at_end) return tree.finalize();
  }
}

std::expected<Digest, IoError> hash_large_file(int fd) {
  auto& pool = detail::WorkerPool::instance();
  const LargeBuffer buffer;
  if (!buffer) return std::unexpected(IoError::os(ENOMEM));
  detail::TreeHasher tree;
  const off_t base = ::lseek(fd, 0, SEEK_CUR);
  if (base < 0) return hash_stream(fd, buffer.get(), tree, pool);
  FileReads reads(fd, base, buffer.get(), tree);
  // The calling thread takes part, so the file is read even when no worker
  // comes; more threads than slots would only wait.
  pool.run(std::min(pool.worker_count() + 1, kPieces), &FileReads::take, &reads);
  return reads.result();
}

}  // namespace

void initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The sources detect the CPU's SIMD support lazily into an unguarded
    // global; settle it before any worker can race on it.
    (void)blake3_simd_degree();
    (void)detail::WorkerPool::instance();
  });
}

Digest blake3(std::span<const std::uint8_t> bytes) {
  initialize();
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  return finish(hasher);
}

Digest blake3(std::string_view bytes) { return blake3(as_bytes(bytes)); }

Digest blake3_keyed(const Key& key, std::span<const std::uint8_t> bytes) {
  initialize();
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  return finish(hasher);
}

Digest blake3_keyed(const Key& key, std::string_view bytes) { return blake3_keyed(key, as_bytes(bytes)); }

Digest blake3_parallel(std::span<const std::uint8_t> bytes) {
  initialize();
  detail::TreeHasher hasher;
  hasher.update(bytes, &detail::WorkerPool::instance());
  return hasher.finalize();
}

Digest blake3_keyed_parallel(const Key& key, std::span<const std::uint8_t> bytes) {
  initialize();
  detail::TreeHasher hasher(key);
  hasher.update(bytes, &detail::WorkerPool::instance());
  return hasher.finalize();
}

std::expected<Digest, IoError> hash_file(int fd, std::uint64_t size) {
  initialize();
  return size < kLargeFileThreshold ? hash_small_file(fd) : hash_large_file(fd);
}

}  // namespace sorvane::hashing
