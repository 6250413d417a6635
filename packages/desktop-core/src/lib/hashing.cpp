// BLAKE3 hashing; see sorvane/desktop/hashing.h.
#include "sorvane/desktop/hashing.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>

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

std::expected<Digest, IoError> hash_large_file(int fd) {
  auto& pool = detail::WorkerPool::instance();
  detail::TreeHasher hasher;
  const LargeBuffer buffer;
  if (!buffer) return std::unexpected(IoError::os(ENOMEM));
  for (;;) {
    std::size_t filled = 0;
    bool at_end = false;
    while (filled < kLargeBufferLen) {
      auto got = read_some(fd, buffer.get() + filled, kLargeBufferLen - filled);
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) {
        at_end = true;
        break;
      }
      filled += *got;
    }
    hasher.update({buffer.get(), filled}, &pool);
    if (at_end) return hasher.finalize();
  }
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
