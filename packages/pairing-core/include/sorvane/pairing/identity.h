// The desktop's TLS identity: a self-signed ECDSA P-256 certificate with its
// PKCS#8 private key, made once and kept in the secret store, and the stores
// it may be found in (the secret store item "pairing-identity" and the legacy
// file "pairing-identity.pem" of older installations, which is migrated).
//
// Stored text of an identity (secret store item and legacy file alike), UTF-8:
//   line 1: certificate DER in standard padded Base64, "\n"
//   line 2: PKCS#8 private key DER in standard padded Base64, "\n"
// On reading, "\r\n" is accepted, white space around a line is trimmed, and
// lines after the second are ignored; padding must be canonical.
//
// Thread-safety: IdentityMaterial is immutable after creation; its const
// methods and certificate_fingerprint may run on any thread. The stores do
// blocking file I/O. open_identity runs entirely under one process-wide lock.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/base/mutex.h"
#include "sorvane/pairing/pairing_error.h"
#include "sorvane/pairing/secret.h"
#include "sorvane/pairing/secret_store.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace sorvane::pairing {

namespace identity {
inline constexpr std::string_view kLegacyFileName = "pairing-identity.pem";
inline constexpr std::string_view kAccount = "pairing-identity";
inline constexpr std::size_t kMaxNames = 16;
// Legacy files larger than this are refused as damaged.
inline constexpr std::size_t kMaxLegacyFileBytes = 1 << 20;

// SHA-256 of the certificate's DER bytes as 64 lowercase hexadecimal digits.
// Fails only when the crypto library cannot make the digest (no memory):
// PairingError::digest_failed.
std::expected<std::string, PairingError> certificate_fingerprint(std::span<const std::uint8_t> certificate);
}  // namespace identity

// An owned OpenSSL server context: TLS 1.3 only, no client certificates, the
// identity's one certificate and key, ALPN "http/1.1". Boost.Asio's
// ssl::context can adopt it (release()).
class TlsServerConfig {
 public:
  struct Free {
    void operator()(ssl_ctx_st* ctx) const;
  };
  explicit TlsServerConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* get() const { return ctx_.get(); }
  // Gives up ownership (the caller frees it with SSL_CTX_free).
  ssl_ctx_st* release() { return ctx_.release(); }

 private:
  std::unique_ptr<ssl_ctx_st, Free> ctx_;
};

class IdentityMaterial {
 public:
  // A new identity naming `names` (1 to 16) as subject alternative names, in
  // order: address literals as IP entries, other names as DNS entries.
  // Failures: "subject names" (count), "generation failed" (key, a non-ASCII
  // name, signing), or what from_der answers.
  static std::expected<IdentityMaterial, PairingError> generate(std::span<const std::string> names);

  // Keeps both buffers when a server configuration can be built from them;
  // else "certificate and key do not match" (or "tls versions"), and the key
  // bytes are wiped as they are dropped. The fingerprint is taken here too
  // (its failure is the answer).
  static std::expected<IdentityMaterial, PairingError> from_der(std::vector<std::uint8_t> certificate,
                                                                WipedBytes private_key);

  std::expected<TlsServerConfig, PairingError> server_config() const;

  std::span<const std::uint8_t> certificate() const { return certificate_; }
  std::span<const std::uint8_t> private_key() const { return private_key_; }
  // identity::certificate_fingerprint of the certificate.
  const std::string& fingerprint() const { return fingerprint_; }

  // Writes the fingerprint only.
  friend void PrintTo(const IdentityMaterial& identity, std::ostream* out);

 private:
  IdentityMaterial(std::vector<std::uint8_t> certificate, WipedBytes private_key)
      : certificate_(std::move(certificate)), private_key_(std::move(private_key)) {}
  std::vector<std::uint8_t> certificate_;
  WipedBytes private_key_;  // PKCS#8 DER
  std::string fingerprint_;
};

// The two-line stored text of `identity`.
Secret encode_identity(const IdentityMaterial& identity);
// Reads a stored text: "stored identity unreadable" for a missing line or bad
// Base64, else what from_der answers.
std::expected<IdentityMaterial, PairingError> decode_identity(std::string_view text);
// Certificates and private keys both byte-for-byte equal.
bool same_identity(const IdentityMaterial& a, const IdentityMaterial& b);

// A place that may hold an identity.
class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  // Nothing when the store holds no identity.
  virtual std::expected<std::optional<IdentityMaterial>, PairingError> load() const = 0;
};

// An identity kept as the stored text in a SecretBlobStore, which must outlive
// this object.
class EncodedIdentityStore final : public IdentityStore {
 public:
  explicit EncodedIdentityStore(const SecretBlobStore& store) : store_(store) {}
  // Data that is not UTF-8: "keychain entry unreadable".
  std::expected<std::optional<IdentityMaterial>, PairingError> load() const override;
  // Adds `identity` if the store is empty, then answers what the store holds
  // (which may be another identity added first by someone else); nothing
  // found right after adding: "stored identity could not be verified".
  std::expected<IdentityMaterial, PairingError> ensure(const IdentityMaterial& identity) const;

 private:
  const SecretBlobStore& store_;
};

// The legacy identity file. Read failures are Io; an empty file is
// "stored identity unreadable".
class FileIdentityStore final : public IdentityStore {
 public:
  explicit FileIdentityStore(std::string path) : path_(std::move(path)) {}
  std::expected<std::optional<IdentityMaterial>, PairingError> load() const override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The process-wide lock that open_identity holds throughout.
Gate& identity_init_lock();

// Finds, creates or migrates the identity: the legacy file in `data_folder`
// and the item of `keychain` are loaded; an identity found only in the file is
// moved into the keychain and the file removed once both agree; none at all
// makes a new one for "localhost" and "127.0.0.1". Nothing is ever
// overwritten. `init` is the lock to hold (identity_init_lock() in
// production); a poisoned one gives "identity initialisation poisoned".
std::expected<IdentityMaterial, PairingError> open_identity(const std::string& data_folder,
                                                            const SecretBlobStore& keychain, Gate& init);
// The production form: the keychain item "<keychain_root>/<service>/pairing-identity".
std::expected<IdentityMaterial, PairingError> open_identity(const std::string& data_folder,
                                                            const std::string& keychain_root,
                                                            const std::string& service);

// The text the pairing host keeps instead of an identity that could not be
// opened: "Pairing is unavailable: the secure pairing identity could not be
// opened (<error text>). Paired devices and any legacy identity file were
// left unchanged."
std::string identity_unavailable_text(const PairingError& error);

}  // namespace sorvane::pairing
