#include "sorvane/pairing/secret.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <ostream>

#include "sorvane/base/base64url.h"

namespace sorvane::pairing {

namespace secret_memory {
namespace {
std::atomic<ReleaseObserver> g_release_observer{nullptr};
}  // namespace

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void release(void* data, std::size_t size, std::size_t alignment) {
  if (data == nullptr) return;
  wipe(data, size);
  if (ReleaseObserver observer = g_release_observer.load(); observer != nullptr) observer(data, size);
  ::operator delete(data, std::align_val_t{alignment});
}

void set_release_observer_for_test(ReleaseObserver observer) { g_release_observer.store(observer); }

}  // namespace secret_memory

namespace {

class GetEntropy final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) const override {
    // One request: getentropy gives all bytes or fails; no retry, no fallback.
    return out.size() <= 256 && ::getentropy(out.data(), out.size()) == 0;
  }
};

// Unpadded URL-safe Base64 straight into a wiped buffer, so no other copy of
// the secret text is ever made.
WipedString encode_wiped(std::span<const std::uint8_t> bytes) {
  WipedString out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  base64url::encode_into(bytes, out);
  return out;
}

}  // namespace

const RandomSource& system_random() {
  static const GetEntropy source;
  return source;
}

std::shared_ptr<const RandomSource> system_random_shared() {
  // Aliasing pointer to the static object: shared handles never delete it.
  return std::shared_ptr<const RandomSource>(std::shared_ptr<const RandomSource>(), &system_random());
}

std::expected<Secret, PairingError> Secret::random() { return random(system_random()); }

std::expected<Secret, PairingError> Secret::random(const RandomSource& source) {
  std::array<std::uint8_t, 32> bytes{};
  const bool filled = source.fill(bytes);
  if (!filled) {
    secret_memory::wipe(bytes.data(), bytes.size());
    return std::unexpected(PairingError::randomness_unavailable());
  }
  Secret secret(encode_wiped(bytes));
  secret_memory::wipe(bytes.data(), bytes.size());
  return secret;
}

Secret Secret::copy_of(std::string_view text) { return Secret(WipedString(text)); }

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.clear(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    clear();
    text_ = std::move(other.text_);
    other.clear();
  }
  return *this;
}

Secret::~Secret() { clear(); }

void Secret::clear() noexcept {
  // Covers a short text kept inside the string object itself; a heap buffer
  // is wiped again by the allocator when it is released.
  secret_memory::wipe(text_.data(), text_.capacity());
  text_.clear();
}

void PrintTo(const Secret&, std::ostream* out) { *out << "<secret>"; }

namespace secret {

std::expected<std::string, PairingError> random_id() { return random_id(system_random()); }

std::expected<std::string, PairingError> random_id(const RandomSource& source) {
  std::array<std::uint8_t, 16> bytes{};
  if (!source.fill(bytes)) return std::unexpected(PairingError::randomness_unavailable());
  return base64url::encode(bytes);
}

std::expected<SecretHash, PairingError> hash_secret(const Label& label, std::string_view secret) {
  // The preamble is built in a fixed buffer and the secret streamed behind it.
  std::array<unsigned char, kDomainPrefix.size() + 10 + 1> preamble{};
  std::size_t at = 0;
  for (char c : kDomainPrefix) preamble[at++] = static_cast<unsigned char>(c);
  for (char c : label) preamble[at++] = static_cast<unsigned char>(c);
  preamble[at] = 0;

  // One digest context per thread, reused, so hashing does not allocate after
  // the first call on a thread. A context that could not be made is tried
  // again on the next call.
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx;
  if (!ctx) ctx.reset(EVP_MD_CTX_new());

  SecretHash digest{};
  unsigned int size = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.get(), preamble.data(), preamble.size()) == 1 &&
                  EVP_DigestUpdate(ctx.get(), secret.data(), secret.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) == 1 && size == digest.size();
  // SHA-256 of the default provider fails only when memory is exhausted. A
  // made-up digest could let two different secrets compare equal, so the
  // failure is the answer; the context, in an unknown state, is dropped.
  if (!ok) {
    ERR_clear_error();
    ctx.reset();
    return std::unexpected(PairingError::digest_failed());
  }
  return digest;
}

bool is_token_alphabet(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace secret
}  // namespace sorvane::pairing
