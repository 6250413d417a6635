// Secrets of the pairing service and their hashes.
//
// Invitation tokens and device credentials are 32 random bytes written as
// unpadded URL-safe Base64 (43 characters). They are never stored: the trust
// store keeps only `secret::hash_secret` of them, a SHA-256 digest over a
// fixed domain prefix, a purpose label, one zero byte and the secret's bytes.
// Device ids and preview ids are 16 random bytes in the same alphabet (22
// characters); they are identifiers, not secrets.
//
// Memory that ever held a secret (a Secret's text, WipedBytes, WipedString)
// is overwritten with zeros before it is released, including every buffer
// given up when it grows. Secrets have no operator== and no printable form:
// PrintTo writes a placeholder, so a failing test never shows one.
//
// Thread-safety: every function here is free of shared state and may be called
// from any thread; a Secret is a value owned by one thread at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/pairing/pairing_error.h"

namespace sorvane::pairing {

namespace secret_memory {

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not drop.
void wipe(void* data, std::size_t size);

// Wipes a whole block, then returns it to the heap. The one release path of
// WipingAllocator.
void release(void* data, std::size_t size, std::size_t alignment);

// Test hook: when set, called with each block after it was wiped and before it
// is freed, so a test can see what was left behind. Not for production use.
using ReleaseObserver = void (*)(const void* data, std::size_t size);
void set_release_observer_for_test(ReleaseObserver observer);

}  // namespace secret_memory

// An allocator whose every deallocation wipes the whole block first.
template <typename T>
class WipingAllocator {
 public:
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}));
  }
  void deallocate(T* p, std::size_t n) noexcept { secret_memory::release(p, n * sizeof(T), alignof(T)); }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

// Bytes that are wiped when released (private key DER).
using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
// Text that is wiped when released (stored identity text, Base64 of a key).
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// The operating system's cryptographically secure random source, behind an
// interface so that its failure can be produced in tests.
//
// Implementations must be callable from several threads at once.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out` (at most 256 bytes) in one request; false when the
  // source fails. Never falls back to another generator and never retries.
  virtual bool fill(std::span<std::uint8_t> out) const = 0;
};

// getentropy(3). The returned object lives for the whole process.
const RandomSource& system_random();
std::shared_ptr<const RandomSource> system_random_shared();

// One owned secret text. `Secret::random` makes the 43-character secrets;
// `Secret::copy_of` keeps other secret texts (a bearer token, an encoded
// identity) under the same rules. Moved, never copied; wiped when destroyed.
class Secret {
 public:
  // 32 bytes from the random source in one request, as 43 characters of
  // unpadded URL-safe Base64; RandomnessUnavailable when the source fails.
  static std::expected<Secret, PairingError> random();
  static std::expected<Secret, PairingError> random(const RandomSource& source);
  // A Secret holding a copy of `text`. The caller remains responsible for the
  // memory `text` points into.
  static Secret copy_of(std::string_view text);

  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }

  // Writes "<secret>" and never the text.
  friend void PrintTo(const Secret& secret, std::ostream* out);

 private:
  explicit Secret(WipedString text) : text_(std::move(text)) {}
  void clear() noexcept;
  WipedString text_;
};

// A SHA-256 digest of a secret as stored (32 bytes).
using SecretHash = std::array<std::uint8_t, 32>;

namespace secret {

// Purpose labels: exactly 10 ASCII bytes each, fixed for the life of every
// trust store (every stored hash depends on them).
using Label = std::array<char, 10>;
inline constexpr Label kInvitationTokenLabel = {'i', 'n', 'v', 'i', 't', 'a', 't', 'i', 'o', 'n'};
inline constexpr Label kDeviceCredentialLabel = {'c', 'r', 'e', 'd', 'e', 'n', 't', 'i', 'a', 'l'};

// The 26-byte domain prefix placed first in every hashed message.
inline constexpr std::array<char, 26> kDomainPrefix = {'s', 'o', 'r', 'v', 'a', 'n', 'e', '.', 'd',
                                                      'e', 's', 'k', 't', 'o', 'p', '.', 'p', 'a',
                                                      'i', 'r', 'i', 'n', 'g', '/', 'v', '1'};

// 16 random bytes as 22 characters of unpadded URL-safe Base64; a plain
// (non-secret) text. RandomnessUnavailable when the source fails.
std::expected<std::string, PairingError> random_id();
std::expected<std::string, PairingError> random_id(const RandomSource& source);

// SHA-256 of: the domain prefix (26 bytes), `label` (10 bytes), one 0x00 byte,
// then `secret` unchanged (any length, also empty). Fails only when the
// crypto library cannot make the digest (no memory): PairingError::digest_failed.
std::expected<SecretHash, PairingError> hash_secret(const Label& label, std::string_view secret);

// True when every byte of `text` is an ASCII letter, digit, "-" or "_" (the
// alphabet of tokens, credentials and device ids; true for ""). Length bounds
// are the caller's.
bool is_token_alphabet(std::string_view text);

}  // namespace secret
}  // namespace sorvane::pairing
