/*
 * Makes, checks, encodes and stores the TLS identity of the pairing service: a self-signed P-256
 * certificate with its PKCS#8 private key. New and stored identities both pass through from_der,
 * which accepts the bytes only if server_config can build a TLS 1.3 context from them, and then
 * computes the fingerprint. encode_identity writes the pair as two Base64 lines, the form that the
 * keychain store and the legacy file are both read in. open_identity runs under a Gate, loads both
 * stores before it changes either, and then creates an identity, moves the legacy one over, or
 * refuses when the two differ.
 */
#include "sorvane/pairing/identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "sorvane/base/read_to_end.h"
#include "sorvane/base/text.h"
#include "sorvane/base/unique_fd.h"

namespace sorvane::pairing {
namespace {

// ---- OpenSSL ownership --------------------------------------------------------

template <auto Fn>
struct Deleter {
  // The freeing function is a template argument, so the deleter has no state and the smart pointer
  // needs no room for it.
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using GenNamePtr = std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using BcPtr = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;

// Used as both subject and issuer, as fits a self-signed certificate.
constexpr char kCommonName[] = "Sorvane desktop pairing";
// Written with a four-digit year. ASN1_TIME_set_string_X509 stores years before 2050 in the
// two-digit UTCTime form, so this bound is converted while kNotAfter stays as it is.
constexpr char kNotBefore[] = "19750101000000Z";
constexpr char kNotAfter[] = "40960101000000Z";
// The wire form of an ALPN list: a length byte, 8, then that many characters. There is no closing
// zero, so sizeof gives exactly the 9 bytes to pass.
constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

std::unexpected<PairingError> identity_error(std::string_view detail) {
  // OpenSSL's error queue is per thread; leave it empty for whoever runs next.
  ERR_clear_error();
  return std::unexpected(PairingError::invalid_identity(detail));
}

// Server-side ALPN: only "http/1.1". A client that offers ALPN without it is
// refused; a client that offers no ALPN is served.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  // SSL_select_next_proto wants a pointer to non-const, which the callback's `out` is not.
  unsigned char* chosen = nullptr;
  // Without a common protocol the function still sets a fallback in `chosen`, so the return code
  // has to decide, not the pointer.
  if (SSL_select_next_proto(&chosen, outlen, kAlpn, sizeof(kAlpn), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// An IPv4 or IPv6 literal, as the whole name.
std::optional<std::vector<unsigned char>> address_literal(const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, name.c_str(), bytes.data()) == 1) return std::vector<unsigned char>(bytes.begin(), bytes.begin() + 4);
  if (::inet_pton(AF_INET6, name.c_str(), bytes.data()) == 1) return std::vector<unsigned char>(bytes.begin(), bytes.end());
  return std::nullopt;
}

// Turns each name into an IP entry if it is an address literal and into a DNS entry otherwise. One
// bad name fails the whole call before the certificate is touched.
bool add_subject_alt_names(X509* cert, std::span<const std::string> names) {
  NamesPtr gens(sk_GENERAL_NAME_new_null());
  if (!gens) return false;
  for (const auto& name : names) {
    GenNamePtr gen(GENERAL_NAME_new());
    if (!gen) return false;
    if (auto ip = address_literal(name)) {
      ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
      if (value == nullptr || ASN1_OCTET_STRING_set(value, ip->data(), static_cast<int>(ip->size())) != 1) {
        // Nothing owns `value` yet, so it is freed by hand. The free function accepts null, which
        // covers a failed allocation too.
        ASN1_OCTET_STRING_free(value);
        return false;
      }
      // From here `gen` owns the value; freeing it separately would free it twice.
      GENERAL_NAME_set0_value(gen.get(), GEN_IPADD, value);
    } else {
      // A DNS name is an IA5String: ASCII only.
      if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return false;
      }
      ASN1_IA5STRING* value = ASN1_IA5STRING_new();
      if (value == nullptr || ASN1_STRING_set(value, name.data(), static_cast<int>(name.size())) != 1) {
        ASN1_IA5STRING_free(value);
        return false;
      }
      GENERAL_NAME_set0_value(gen.get(), GEN_DNS, value);
    }
    // Released only after the push has worked; when it fails, `gen` still owns the name and frees
    // it.
    if (sk_GENERAL_NAME_push(gens.get(), gen.get()) == 0) return false;
    gen.release();  // now owned by the stack
  }
  // Encodes a copy into the certificate, so the stack can go when the function returns. The 0
  // marks the extension as not critical.
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// The certificate and PKCS#8 key DER of a new self-signed identity.
bool make_certificate(std::span<const std::string> names, std::vector<std::uint8_t>& cert_der, WipedBytes& key_der) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return false;
  X509Ptr cert(X509_new());
  // Version 3 is needed because the certificate carries extensions.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return false;

  std::array<unsigned char, 8> serial_bytes{};
  if (RAND_bytes(serial_bytes.data(), static_cast<int>(serial_bytes.size())) != 1) return false;
  std::uint64_t serial = 0;
  for (unsigned char b : serial_bytes) serial = (serial << 8) | b;
  // The shift clears the top bit and the OR sets the lowest: eight FF bytes give
  // 0x7FFFFFFFFFFFFFFF, eight zero bytes give 1.
  serial = (serial >> 1) | 1;  // positive and never zero
  if (ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) != 1) return false;

  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), kNotBefore) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), kNotAfter) != 1) {
    return false;
  }
  NamePtr subject(X509_NAME_new());
  // The certificate copies the name and takes its own reference to the key, so `subject` and `key`
  // keep their owners here.
  if (!subject ||
      X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), subject.get()) != 1 || X509_set_issuer_name(cert.get(), subject.get()) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return false;
  }
  BcPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) return false;
  // Marks the certificate as one that cannot issue others; the 1 in the call below makes the
  // extension critical.
  constraints->ca = 0;
  if (X509_add1_ext_i2d(cert.get(), NID_basic_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT) != 1) return false;
  if (!add_subject_alt_names(cert.get(), names)) return false;
  // Has to come after all fields and extensions, as the signature covers them. Success is the
  // signature's length, hence the test for a positive value.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return false;

  // A first call without a buffer only measures; the second one writes.
  const int cert_len = i2d_X509(cert.get(), nullptr);
  if (cert_len <= 0) return false;
  cert_der.assign(static_cast<std::size_t>(cert_len), 0);
  // The encoder moves this pointer past what it wrote, so it has to be a copy and not the vector's
  // own.
  unsigned char* out = cert_der.data();
  if (i2d_X509(cert.get(), &out) != cert_len) return false;

  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) return false;
  const int key_len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (key_len <= 0) return false;
  // Sized in advance, so the encoder writes the key straight into the wiped buffer without a plain
  // temporary.
  key_der.assign(static_cast<std::size_t>(key_len), 0);
  out = key_der.data();
  return i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out) == key_len;
}

// ---- Standard Base64 (RFC 4648 section 4, padded) -------------------------------

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends to `out` without clearing it, which lets encode_identity build both lines in one buffer.
void base64_append(std::span<const std::uint8_t> bytes, WipedString& out) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46, which is
    // "TWFu".
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kStd[(v >> 18) & 63]);
    out.push_back(kStd[(v >> 12) & 63]);
    out.push_back(kStd[(v >> 6) & 63]);
    out.push_back(kStd[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes are left, filled up with zero bits: 4D alone gives "TQ==", 4D 61 gives
  // "TWE=".
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kStd[(v >> 18) & 63]);
    out.push_back(kStd[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kStd[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
}

// Gives -1 for everything outside the alphabet, "=" included; base64_decode accepts padding by its
// position.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict decoding: whole groups of four, "=" only as canonical padding of the
// last group, and the unused bits before the padding zero.
std::optional<WipedBytes> base64_decode(std::string_view text) {
  // Empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // Counts at most two. In "A===" the second character therefore still has to be a digit, and the
  // text is refused.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  WipedBytes out;
  // The most the text can yield, so the buffer never grows and decoded key bytes are not copied
  // from one allocation to another.
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be short; an "=" in an earlier one fails as an unknown digit.
    const std::size_t used = last ? 4 - pad : 4;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int d = 0;
      if (k < used) {
        d = base64_value(text[i + k]);
        if (d < 0) return std::nullopt;
      } else if (text[i + k] != '=') {
        return std::nullopt;
      }
      // Padding adds six zero bits, so v holds 24 bits in every case and the shifts below stay the
      // same.
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (used >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (used == 4) out.push_back(static_cast<std::uint8_t>(v));
    // "TWE=" gives 0x4D6100 and passes, while "TWF=" gives 0x4D6140 with stray bits in the low
    // byte. Refusing those leaves just one text for each byte sequence.
    if (used == 3 && (v & 0xFF) != 0) return std::nullopt;
    if (used == 2 && (v & 0xFFFF) != 0) return std::nullopt;
  }
  return out;
}

// ---- Stored text ----------------------------------------------------------------

bool is_space_at_start(std::string_view s, std::size_t& len) {
  // Unsigned, as bytes from 0x80 up would be negative where char is signed.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return false;
  if ((b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20) return len = 1, true;
  // These two pairs are U+0085 and U+00A0 in UTF-8.
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return len = 2, true;
  if (s.size() >= 3) {
    // Compares the raw UTF-8 bytes as one number instead of decoding them: E1 9A 80 is U+1680, and
    // E3 80 80 is U+3000.
    const std::uint32_t c = (std::uint32_t{b(0)} << 16) | (std::uint32_t{b(1)} << 8) | b(2);
    const bool space = c == 0xE19A80 || (c >= 0xE28080 && c <= 0xE2808A) || c == 0xE280A8 || c == 0xE280A9 ||
                       c == 0xE280AF || c == 0xE2819F || c == 0xE38080;
    if (space) return len = 3, true;
  }
  return false;
}

// Tries the last one, two and three bytes. The space has to fill the whole tail: for a text ending
// in " x", the two-byte tail does start with a space, but got is 1, not 2, so it is no match.
bool is_space_at_end(std::string_view s, std::size_t& len) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::size_t got = 0;
    if (is_space_at_start(s.substr(s.size() - n), got) && got == n) return len = n, true;
  }
  return false;
}

// Trims Unicode white space at both ends (the text is valid UTF-8).
std::string_view trim(std::string_view s) {
  std::size_t len = 0;
  while (is_space_at_start(s, len)) s.remove_prefix(len);
  while (is_space_at_end(s, len)) s.remove_suffix(len);
  // Text of nothing but white space ends up empty, which stops both loops since neither helper
  // matches empty text.
  return s;
}

// Line `index` (0-based) split at "\n" with one "\r" before it dropped; a final
// line needs no "\n", and nothing after a final "\n" is a line.
std::optional<std::string_view> line_of(std::string_view text, std::size_t index) {
  // For "a\r\nb\n", index 0 gives "a", index 1 gives "b" and index 2 nothing. The result points
  // into `text` and lives no longer than it.
  for (std::size_t i = 0; !text.empty(); ++i) {
    const std::size_t nl = text.find('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
    // A "\r" at the end of a final line without "\n" is kept.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (i == index) return line;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

bool read_exactly(std::span<const std::uint8_t> der, auto parse) {
  const unsigned char* p = der.data();
  // The parser moves p past what it consumed. Comparing it with the end refuses bytes that follow
  // a complete structure, which the d2i functions alone would let through.
  return parse(&p, static_cast<long>(der.size())) && p == der.data() + der.size();
}

}  // namespace

// ssl_ctx_st is the struct tag behind OpenSSL's SSL_CTX.
void TlsServerConfig::Free::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

namespace identity {

// Hashes the whole DER certificate, not just its public key, so a new certificate for the same key
// has another fingerprint. The result is 64 lower-case hex digits.
std::expected<std::string, PairingError> certificate_fingerprint(std::span<const std::uint8_t> certificate) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(certificate.data(), certificate.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    // SHA-256 of the default provider fails only without memory.
    ERR_clear_error();
    return std::unexpected(PairingError::digest_failed());
  }
  return hex_lower(std::span<const std::uint8_t>(digest));
}

}  // namespace identity

// Needs between one and kMaxNames names. Going through from_der puts a fresh identity to the same
// test as a stored one.
std::expected<IdentityMaterial, PairingError> IdentityMaterial::generate(std::span<const std::string> names) {
  if (names.empty() || names.size() > identity::kMaxNames) return identity_error(identity_detail::kSubjectNames);
  std::vector<std::uint8_t> cert;
  WipedBytes key;
  if (!make_certificate(names, cert, key)) return identity_error(identity_detail::kGenerationFailed);
  return from_der(std::move(cert), std::move(key));
}

std::expected<IdentityMaterial, PairingError> IdentityMaterial::from_der(std::vector<std::uint8_t> certificate,
                                                                         WipedBytes private_key) {
  IdentityMaterial candidate(std::move(certificate), std::move(private_key));
  // Built only as a test: it fails unless both parts parse and the key belongs to the certificate.
  // The config is then dropped, and callers make their own.
  auto config = candidate.server_config();
  // On failure `candidate` is dropped here, and its key bytes wiped with it.
  if (!config) return std::unexpected(config.error());
  auto fingerprint = identity::certificate_fingerprint(candidate.certificate_);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  candidate.fingerprint_ = std::move(*fingerprint);
  return candidate;
}

// Parses the stored DER again and makes an independent context on each call.
std::expected<TlsServerConfig, PairingError> IdentityMaterial::server_config() const {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  // The lowest and the highest version are the same, so nothing but TLS 1.3 is negotiated.
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return identity_error(identity_detail::kTlsVersions);
  }
  // On a server this means no client certificate is asked for, so TLS itself does not tell one
  // device from another.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  X509Ptr cert;
  const bool cert_ok = read_exactly(certificate_, [&](const unsigned char** p, long n) {
    cert.reset(d2i_X509(nullptr, p, n));
    return cert != nullptr;
  });
  P8Ptr p8;
  const bool key_ok = read_exactly(private_key_, [&](const unsigned char** p, long n) {
    p8.reset(d2i_PKCS8_PRIV_KEY_INFO(nullptr, p, n));
    return p8 != nullptr;
  });
  if (!cert_ok || !key_ok) return identity_error(identity_detail::kKeyMismatch);
  PkeyPtr key(EVP_PKCS82PKEY(p8.get()));
  // The context takes its own references, so `cert` and `key` can be freed on return. The last
  // check compares the private key with the certificate's public key.
  if (!key || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    return identity_error(identity_detail::kKeyMismatch);
  }
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);
  // The context changes owner here; TlsServerConfig frees it through Free.
  return TlsServerConfig(ctx.release());
}

// Has the form of GoogleTest's printing hook. It prints the fingerprint alone, which keeps the
// private key out of test output.
void PrintTo(const IdentityMaterial& identity, std::ostream* out) {
  *out << "IdentityMaterial{fingerprint=" << identity.fingerprint() << "}";
}

Secret encode_identity(const IdentityMaterial& identity) {
  WipedString text;
  // Four characters for each started group of three bytes, plus two line ends: 400 bytes need 402
  // / 3 * 4 = 536 characters. As this is exact, the text never moves to a larger buffer and leaves
  // no copy of the key behind.
  text.reserve((identity.certificate().size() + 2) / 3 * 4 + (identity.private_key().size() + 2) / 3 * 4 + 2);
  base64_append(identity.certificate(), text);
  text.push_back('\n');
  base64_append(identity.private_key(), text);
  text.push_back('\n');
  Secret secret = Secret::copy_of(text);
  // Wipes the whole capacity, not just the length, and only after the Secret has its copy.
  secret_memory::wipe(text.data(), text.capacity());
  return secret;
}

// The first line is the certificate, the second the key; later lines are ignored. White space
// around either is allowed, though not inside the Base64.
std::expected<IdentityMaterial, PairingError> decode_identity(std::string_view text) {
  const auto cert_line = line_of(text, 0);
  const auto key_line = line_of(text, 1);
  if (!cert_line || !key_line) return identity_error(identity_detail::kStoredUnreadable);
  auto cert = base64_decode(trim(*cert_line));
  auto key = base64_decode(trim(*key_line));
  if (!cert || !key) return identity_error(identity_detail::kStoredUnreadable);
  // The certificate is public and goes into an ordinary vector, while the key stays in its wiped
  // buffer and is moved.
  return IdentityMaterial::from_der(std::vector<std::uint8_t>(cert->begin(), cert->end()), std::move(*key));
}

// Both parts have to match byte for byte; the same key under another certificate is a different
// identity.
bool same_identity(const IdentityMaterial& a, const IdentityMaterial& b) {
  return std::ranges::equal(a.certificate(), b.certificate()) && std::ranges::equal(a.private_key(), b.private_key());
}

// ---- Stores ---------------------------------------------------------------------

std::expected<std::optional<IdentityMaterial>, PairingError> EncodedIdentityStore::load() const {
  auto data = store_.read();
  if (!data) return std::unexpected(data.error());
  // A missing entry is no error, and open_identity must be able to tell it from an unreadable one:
  // only the former lets it write a new entry.
  if (!*data) return std::optional<IdentityMaterial>();
  const std::string_view text(reinterpret_cast<const char*>((*data)->data()), (*data)->size());
  // Checked before decoding because trim expects valid UTF-8.
  if (!is_valid_utf8(text)) return identity_error(identity_detail::kKeychainEntryUnreadable);
  auto identity = decode_identity(text);
  if (!identity) return std::unexpected(identity.error());
  return std::optional<IdentityMaterial>(std::move(*identity));
}

// Returns what the store holds after the attempt, which may differ from the identity passed in. A
// caller that needs its own one kept has to compare, as open_identity does for a legacy file.
std::expected<IdentityMaterial, PairingError> EncodedIdentityStore::ensure(const IdentityMaterial& identity) const {
  const Secret text = encode_identity(identity);
  // Added or already there: either way the store's own item is the answer.
  if (auto added = store_.add_new(text.view()); !added) return std::unexpected(added.error());
  auto stored = load();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return identity_error(identity_detail::kNotVerified);
  return std::move(**stored);
}

std::expected<std::optional<IdentityMaterial>, PairingError> FileIdentityStore::load() const {
  const auto io = [](IoError e) { return std::unexpected(PairingError::io(std::move(e))); };
  int fd;
  do fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Only a file that does not exist counts as no identity; every other failure to open is an
    // error.
    if (errno == ENOENT) return std::optional<IdentityMaterial>();
    return io(IoError::last_os());
  }
  UniqueFd file(fd);
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks below concern the very file that is
  // read.
  if (::fstat(file.get(), &st) != 0) return io(IoError::last_os());
  if (S_ISDIR(st.st_mode)) return io(IoError::os(EISDIR));
  // A FIFO or device could block or never end; only a regular file is read.
  if (!S_ISREG(st.st_mode)) return io(IoError::custom(IoError::Kind::InvalidInput, "not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > identity::kMaxLegacyFileBytes) {
    return io(IoError::custom(IoError::Kind::InvalidData, "identity file too large"));
  }
  WipedBytes data;
  // The file may grow after fstat, so the read stops one byte past the limit and the size is
  // tested again.
  const auto read = read_to_end(file.get(), data, identity::kMaxLegacyFileBytes + 1,
                                static_cast<std::size_t>(st.st_size) + 1);
  if (!read) return io(read.error());
  if (data.size() > identity::kMaxLegacyFileBytes) {
    return io(IoError::custom(IoError::Kind::InvalidData, "identity file too large"));
  }
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (!is_valid_utf8(text)) {
    return io(IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
  }
  // An empty file is damaged, not missing; answering "none" would let open_identity carry on with
  // another identity.
  if (text.empty()) return identity_error(identity_detail::kStoredUnreadable);
  auto identity = decode_identity(text);
  if (!identity) return std::unexpected(identity.error());
  return std::optional<IdentityMaterial>(std::move(*identity));
}

// ---- Opening --------------------------------------------------------------------

Gate& identity_init_lock() {
  // Created on first use, once for the whole process, and shared by all callers that do not bring
  // their own gate.
  static Gate gate;
  return gate;
}

std::expected<IdentityMaterial, PairingError> open_identity(const std::string& data_folder,
                                                            const SecretBlobStore& keychain, Gate& init) {
  // Held to the end of the function, so two openings on the same gate cannot both find the stores
  // empty and create.
  auto held = init.lock();
  if (!held) return identity_error(identity_detail::kInitPoisoned);

  std::string legacy_path = data_folder;
  if (!legacy_path.empty() && legacy_path.back() != '/') legacy_path += '/';
  legacy_path += identity::kLegacyFileName;
  const FileIdentityStore legacy_store(legacy_path);
  const EncodedIdentityStore keychain_store(keychain);

  // Both are read before anything is written or removed; if either is unreadable, the call ends
  // with both untouched.
  auto legacy = legacy_store.load();
  if (!legacy) return std::unexpected(legacy.error());
  auto stored = keychain_store.load();
  if (!stored) return std::unexpected(stored.error());

  const auto remove_legacy = [&]() -> std::expected<void, PairingError> {
    // A file that is already gone is as good as removed.
    if (::unlink(legacy_path.c_str()) != 0 && errno != ENOENT) {
      return identity_error(identity_detail::kLegacyNotRemoved);
    }
    return {};
  };

  if (!*legacy) {
    if (*stored) return std::move(**stored);
    // The first becomes a DNS entry and the second an IP entry in the certificate.
    const std::array<std::string, 2> names = {"localhost", "127.0.0.1"};
    auto fresh = IdentityMaterial::generate(names);
    if (!fresh) return std::unexpected(fresh.error());
    // The identity returned is the stored one, which is not `fresh` if another entry got in first.
    return keychain_store.ensure(*fresh);
  }
  if (!*stored) {
    // The file goes last: until the entry has been written, read back and found equal, it may be
    // the only copy.
    auto kept = keychain_store.ensure(**legacy);
    if (!kept) return std::unexpected(kept.error());
    if (!same_identity(*kept, **legacy)) return identity_error(identity_detail::kStoresDiffer);
    // Reported as an error although the keychain entry is in place. The next opening finds both
    // copies equal and tries the removal again.
    if (auto removed = remove_legacy(); !removed) return std::unexpected(removed.error());
    return std::move(*kept);
  }
  // With two different identities neither is preferred, and the file stays where it is.
  if (!same_identity(**stored, **legacy)) return identity_error(identity_detail::kStoresDiffer);
  if (auto removed = remove_legacy(); !removed) return std::unexpected(removed.error());
  return std::move(**stored);
}

std::expected<IdentityMaterial, PairingError> open_identity(const std::string& data_folder,
                                                            const std::string& keychain_root,
                                                            const std::string& service) {
  const FileSecretStore keychain(keychain_root, service, std::string(identity::kAccount));
  return open_identity(data_folder, keychain, identity_init_lock());
}

// PairingHost::open keeps this text, and start() returns it for as long as that host lives.
std::string identity_unavailable_text(const PairingError& error) {
  return "Pairing is unavailable: the secure pairing identity could not be opened (" + error.text() +
         "). Paired devices and any legacy identity file were left unchanged.";
}

}  // namespace sorvane::pairing
