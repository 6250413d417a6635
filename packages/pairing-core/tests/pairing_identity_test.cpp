/*
 * Checks the pairing server's TLS identity from creation to reopening: the self-signed certificate
 * and key, their text form, the stores that keep them, and open_identity, which ties these
 * together. Generated material is encoded as two Base64 lines, kept by a secret store or found in
 * a legacy file, then decoded and compared with same_identity. Certificates and handshakes are
 * examined with OpenSSL directly. The fixture gives each test its own folders on disk, and
 * FakeBlobStore stands in for the file store where a lost race or a failure has to be scripted.
 */
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/base/text.h"
#include "sorvane/pairing/identity.h"
#include "sorvane/pairing/secret_store.h"

namespace sorvane::pairing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so callers compare with the content they
// expect.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces earlier content. The temporary stream closes at the end of the statement, so the bytes
// are in the file before the caller goes on.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
// lstat reports a symbolic link itself rather than its target. The mask drops the file type but
// keeps the set-id and sticky bits, so a stray one would also fail a comparison with 0600.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

IdentityMaterial make_identity(std::vector<std::string> names = {"localhost", "127.0.0.1"}) {
  auto made = IdentityMaterial::generate(names);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
  return std::move(*made);
}

// The stored text as a plain string (tests only; it holds a private key).
std::string stored_text(const IdentityMaterial& identity) { return std::string(encode_identity(identity).view()); }

// Lets unique_ptr free the certificate, also when a failing ASSERT leaves the test early.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
// d2i_X509 moves the pointer it is given past what it read, hence the local copy. The result is
// null when the bytes do not decode.
std::unique_ptr<X509, X509Free> parse(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Subject alternative names as "DNS:<name>" / "IP:<hex>".
std::vector<std::string> alt_names(X509* cert) {
  std::vector<std::string> out;
  // Null when the certificate has no such extension; the loop condition then skips the loop and
  // the answer is an empty list.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    // Entries of other kinds are passed over, so the list holds DNS names and addresses alone, in
    // certificate order.
    if (name->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName))));
    } else if (name->type == GEN_IPADD) {
      out.push_back("IP:" + hex_lower(std::span<const std::uint8_t>(ASN1_STRING_get0_data(name->d.iPAddress),
                                                                    static_cast<std::size_t>(
                                                                        ASN1_STRING_length(name->d.iPAddress)))));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Lays out the two places an opening looks at: data_ for the legacy file and root_ for the secret
// store. SetUp creates data_ but not root_, so a test can tell from the existence of root_ whether
// the secret store was touched.
class PairingIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pairing-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    data_ = dir_ / "data";
    fs::create_directory(data_);
    root_ = FileSecretStore::root_for((dir_ / "share").string(), "app.sorvane.test");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Makes a new store object for the same place at each call, so tests can add through one object
  // and read through another.
  FileSecretStore keychain(std::string account = "pairing-identity") const {
    return FileSecretStore(root_, "app.sorvane.test", account);
  }
  // Where the file store keeps its item: root, then service, then account. It has to agree with
  // the default account above and with the service name passed to open_identity.
  fs::path item() const { return fs::path(root_) / "app.sorvane.test" / "pairing-identity"; }
  fs::path legacy() const { return data_ / "pairing-identity.pem"; }

  // Opens with the real file store under root_. Tests that need a scripted store or their own lock
  // call the other overload directly.
  std::expected<IdentityMaterial, PairingError> open() {
    return open_identity(data_.string(), root_, "app.sorvane.test");
  }

  fs::path dir_;
  fs::path data_;
  std::string root_;
};

// ---- Making and checking ----------------------------------------------------------------

TEST_F(PairingIdentity, GeneratedCertificateHasTheAgreedShape) {
  IdentityMaterial identity = make_identity();
  auto cert = parse(identity.certificate());
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(alt_names(cert.get()), (std::vector<std::string>{"DNS:localhost", "IP:7f000001"}));

  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
  char group[32] = {};
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof(group), nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert.get(), key), 1);  // self-signed
  // Equal subject and issuer names, together with the signature check against its own key, make
  // the certificate self-signed.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  // 0 means that the certificate may not act as a certificate authority.
  EXPECT_EQ(X509_check_ca(cert.get()), 0);

  int days = 0, secs = 0;
  ASN1_TIME* start = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(start, "19750101000000Z");
  // Compares moments in time, not their encodings: the difference comes back as days and seconds,
  // and both must be 0. The same start object is then set again for the end of validity.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, start, X509_get0_notBefore(cert.get())), 1);
  EXPECT_EQ(days, 0);
  EXPECT_EQ(secs, 0);
  ASN1_TIME_set_string_X509(start, "40960101000000Z");
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, start, X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days, 0);
  EXPECT_EQ(secs, 0);
  ASN1_TIME_free(start);

  // The key is PKCS#8 and nothing but.
  const unsigned char* p = identity.private_key().data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(identity.private_key().size()));
  ASSERT_NE(p8, nullptr);
  // Decoding moved p past the last byte it used. Standing exactly at the end shows that nothing
  // follows the PKCS#8 structure.
  EXPECT_EQ(p, identity.private_key().data() + identity.private_key().size());
  PKCS8_PRIV_KEY_INFO_free(p8);
}

TEST_F(PairingIdentity, SubjectNameRules) {
  std::vector<std::string> sixteen, seventeen;
  // The numbers 0 to 15 go to the first list and 16 to the second. The insert below then puts the
  // first list in front, which makes 16 + 1 = 17 names.
  for (int i = 0; i < 17; ++i) (i < 16 ? sixteen : seventeen).push_back("host" + std::to_string(i) + ".local");
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  struct Case {
    const char* name;
    std::vector<std::string> names;
    const char* refused;
    std::vector<std::string> alt;  // expected when accepted (empty: not checked)
  };
  // Sixteen names are the most that pass. Text that does not parse as an address, such as "1.2.3",
  // becomes a DNS name instead of being refused. The non-ASCII name gets past the count check and
  // is refused with a different detail.
  const Case cases[] = {
      {"no names", {}, "subject names", {}},
      {"17 names", seventeen, "subject names", {}},
      {"16 names", sixteen, nullptr, {}},
      {"IPv6 literal", {"::1"}, nullptr, {"IP:00000000000000000000000000000001"}},
      {"not quite an address", {"127.0.0.1.", "1.2.3"}, nullptr, {"DNS:127.0.0.1.", "DNS:1.2.3"}},
      {"non-ASCII name", {"caf\xc3\xa9.local"}, "generation failed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = IdentityMaterial::generate(c.names);
    if (c.refused != nullptr) {
      ASSERT_FALSE(made.has_value());
      EXPECT_TRUE(made.error().is_identity(c.refused)) << made.error().text();
      continue;
    }
    ASSERT_TRUE(made.has_value()) << made.error().text();
    auto cert = parse(made->certificate());
    if (!c.alt.empty()) {
      EXPECT_EQ(alt_names(cert.get()), c.alt);
    }
    // Each accepted name must give exactly one entry, none dropped or merged. For the 16 names
    // this is the check that counts, since their list is not spelled out.
    EXPECT_EQ(alt_names(cert.get()).size(), c.names.size());
  }
}

TEST_F(PairingIdentity, FingerprintIsSha256OfTheWholeCertificate) {
  IdentityMaterial identity = make_identity();
  const std::string fingerprint = identity.fingerprint();
  // 32 digest bytes, two hex digits each.
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  unsigned char digest[32];
  unsigned int size = 0;
  // Works out the digest separately over the full DER bytes, signature included, to compare with
  // the identity's own answer.
  EVP_Digest(identity.certificate().data(), identity.certificate().size(), digest, &size, EVP_sha256(), nullptr);
  EXPECT_EQ(fingerprint, hex_lower(std::span<const std::uint8_t>(digest, size)));
  // The well-known SHA-256 of empty input. It shows that the function hashes whatever bytes it
  // gets without parsing them as a certificate.
  EXPECT_EQ(identity::certificate_fingerprint(std::vector<std::uint8_t>{}).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Runs a TLS handshake in memory between a client and the identity's server
// configuration; answers the negotiated ALPN protocol, or nothing on failure.
std::optional<std::string> handshake(const IdentityMaterial& identity, int client_max_version,
                                     std::vector<unsigned char> client_alpn, std::string* peer_fingerprint) {
  auto config = identity.server_config();
  if (!config) return std::nullopt;
  // A client context does not verify the peer unless told to, so the self-signed certificate does
  // not stop the handshake; tests compare the fingerprint instead.
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  // Capping the client at TLS 1.2 gives a peer that cannot offer 1.3, which is how the version
  // refusal is provoked.
  SSL_CTX_set_max_proto_version(client_ctx, client_max_version);
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(config->get());
  // With an empty list nothing is set, and the client sends no ALPN extension at all. That is a
  // different case from offering a protocol the server does not speak.
  if (!client_alpn.empty()) SSL_set_alpn_protos(client, client_alpn.data(), static_cast<unsigned>(client_alpn.size()));
  BIO* client_io = nullptr;
  BIO* server_io = nullptr;
  // The two ends are joined in memory: what one side writes, the other reads. The size 0 asks for
  // the default buffer.
  BIO_new_bio_pair(&client_io, 0, &server_io, 0);
  // Each SSL object takes over its BIO, used here for both reading and writing, so SSL_free below
  // releases it and no separate free is needed.
  SSL_set_bio(client, client_io, client_io);
  SSL_set_bio(server, server_io, server_io);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool client_done = false, server_done = false, failed = false;
  // The sides take turns, each going as far as it can until it waits for the other. The limit of
  // 20 rounds ends the loop if both keep waiting.
  for (int round = 0; round < 20 && !(client_done && server_done) && !failed; ++round) {
    if (!client_done) {
      const int r = SSL_do_handshake(client);
      client_done = r == 1;
      // Waiting for input is the normal state between turns; another error means that the
      // handshake was refused.
      failed |= r <= 0 && SSL_get_error(client, r) != SSL_ERROR_WANT_READ;
    }
    if (!server_done) {
      const int r = SSL_do_handshake(server);
      server_done = r == 1;
      failed |= r <= 0 && SSL_get_error(server, r) != SSL_ERROR_WANT_READ;
    }
  }
  std::optional<std::string> result;
  if (client_done && server_done && !failed) {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    // When no protocol was agreed the length is 0 and the result is an empty string, which differs
    // from the empty optional of a failed handshake.
    SSL_get0_alpn_selected(client, &proto, &len);
    result = std::string(reinterpret_cast<const char*>(proto), len);
    // Takes the place of the protocol name, so a handshake at a lower version cannot pass for a
    // good one.
    if (SSL_version(client) != TLS1_3_VERSION) result = "not TLS 1.3";
    // get1 hands over a reference of its own, freed below. The fingerprint is written here alone,
    // so after a failed handshake the caller's string keeps its earlier value.
    if (X509* peer = SSL_get1_peer_certificate(client); peer != nullptr) {
      unsigned char* der = nullptr;
      // Given a null pointer, i2d_X509 allocates the buffer itself, and OPENSSL_free has to
      // release it.
      const int n = i2d_X509(peer, &der);
      *peer_fingerprint = identity::certificate_fingerprint(std::span<const std::uint8_t>(der, n)).value();
      OPENSSL_free(der);
      X509_free(peer);
    }
  }
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  // A refused handshake leaves entries in the thread's error queue. Left there, they could make
  // SSL_get_error misjudge the next handshake on this thread.
  ERR_clear_error();
  return result;
}

TEST_F(PairingIdentity, ServerConfigSpeaksTls13WithHttp11Only) {
  IdentityMaterial identity = make_identity();
  // ALPN lists are written as a length byte followed by the name: 8 for "http/1.1", 2 for "h2".
  const std::vector<unsigned char> h11 = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  const std::vector<unsigned char> h2_then_h11 = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  const std::vector<unsigned char> h2 = {2, 'h', '2'};
  std::string fingerprint;
  EXPECT_EQ(handshake(identity, TLS1_3_VERSION, h11, &fingerprint), "http/1.1");
  EXPECT_EQ(fingerprint, identity.fingerprint());
  // The client prefers h2, yet the server picks the one protocol it speaks, wherever that stands
  // in the list.
  EXPECT_EQ(handshake(identity, TLS1_3_VERSION, h2_then_h11, &fingerprint), "http/1.1");
  EXPECT_EQ(handshake(identity, TLS1_3_VERSION, {}, &fingerprint), "");  // no ALPN offered: served
  // An offer without a common protocol ends the handshake; the server does not go on as it does
  // when ALPN is absent.
  EXPECT_EQ(handshake(identity, TLS1_3_VERSION, h2, &fingerprint), std::nullopt);
  EXPECT_EQ(handshake(identity, TLS1_2_VERSION, h11, &fingerprint), std::nullopt);
}

TEST_F(PairingIdentity, MismatchedOrDamagedDerIsRefused) {
  IdentityMaterial a = make_identity();
  IdentityMaterial b = make_identity();
  // Makes a new copy for each case, because the loop moves the bytes into from_der while a and b
  // are needed again afterwards.
  const auto cert_of = [](const IdentityMaterial& i) {
    return std::vector<std::uint8_t>(i.certificate().begin(), i.certificate().end());
  };
  const auto key_of = [](const IdentityMaterial& i) { return WipedBytes(i.private_key().begin(), i.private_key().end()); };
  // The bytes still begin with a complete certificate, so a decoder that ignores what is left over
  // would accept them. This case requires the whole input to be used up.
  std::vector<std::uint8_t> trailing = cert_of(a);
  trailing.push_back(0);
  WipedBytes truncated_key = key_of(a);
  truncated_key.pop_back();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> cert;
    WipedBytes key;
  };
  Case cases[] = {
      {"certificate of one, key of another", cert_of(a), key_of(b)},
      {"certificate with a trailing byte", trailing, key_of(a)},
      {"truncated key", cert_of(a), truncated_key},
      {"garbage certificate", std::vector<std::uint8_t>(300, 0x30), key_of(a)},
      {"empty", {}, {}},
  };
  // Not const, since the bytes are moved out. All damage gives the same text, whether a part fails
  // to decode or the parts belong to different identities.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = IdentityMaterial::from_der(std::move(c.cert), std::move(c.key));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().text(), "invalid identity: certificate and key do not match");
  }
  // The same helpers with undamaged bytes do load, so the refusals above come from the damage and
  // not from the copying.
  auto same = IdentityMaterial::from_der(cert_of(a), key_of(a));
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same_identity(*same, a));
  EXPECT_FALSE(same_identity(a, b));
}

// ---- Stored text -------------------------------------------------------------------------

TEST_F(PairingIdentity, StoredTextVariants) {
  // An identity whose certificate line carries "=" padding (its length varies).
  std::optional<IdentityMaterial> identity;
  // Base64 pads when the byte count is not a multiple of 3. The DER length varies between
  // certificates, so new ones are made until one fits, with 50 tries at most.
  for (int i = 0; i < 50 && !identity; ++i) {
    IdentityMaterial candidate = make_identity();
    if (candidate.certificate().size() % 3 != 0) identity = std::move(candidate);
  }
  ASSERT_TRUE(identity.has_value());
  const std::string text = stored_text(*identity);
  const std::size_t nl = text.find('\n');
  const std::string cert = text.substr(0, nl);
  // The text is "cert\nkey\n". The 2 taken off stands for the two newlines: for "AB\nCD\n" the
  // size is 6 and nl is 2, so the key has 6 - 2 - 2 = 2 characters.
  const std::string key = text.substr(nl + 1, text.size() - nl - 2);
  ASSERT_EQ(text, cert + "\n" + key + "\n");
  ASSERT_EQ(cert.back(), '=');
  std::string unpadded = cert;
  while (unpadded.back() == '=') unpadded.pop_back();
  // Sets the lowest bit of the last character before the padding.
  std::string dirty_bits = cert;
  // Index of the last character that carries data, directly before the first "=".
  const std::size_t last = cert.find('=') - 1;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Before padding, the low 2 or 4 bits of this character are unused and zero, so its place in the
  // alphabet is even. Adding 1 therefore sets just the lowest bit and stays within the alphabet,
  // for example "A" to "B".
  dirty_bits[last] = alphabet[alphabet.find(cert[last]) + 1];

  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: loads
  };
  // Reading is lenient about line ends, blanks around the lines and further lines, but strict
  // about the Base64 itself. Swapped lines are valid Base64, so they get through decoding and are
  // refused later, when certificate and key are matched.
  const Case cases[] = {
      {"as written", text, nullptr},
      {"no final newline", cert + "\n" + key, nullptr},
      {"CRLF line ends", cert + "\r\n" + key + "\r\n", nullptr},
      {"spaces around lines", "  " + cert + " \t\n\t" + key + "  \n", nullptr},
      {"a third line", text + "ignored\n", nullptr},
      {"one line only", cert + "\n", "invalid identity: stored identity unreadable"},
      {"padding missing", unpadded + "\n" + key + "\n", "invalid identity: stored identity unreadable"},
      {"extra padding", cert + "=\n" + key + "\n", "invalid identity: stored identity unreadable"},
      {"non-zero trailing bits", dirty_bits + "\n" + key + "\n", "invalid identity: stored identity unreadable"},
      {"URL-safe alphabet", cert + "\n" + key.substr(0, 4) + "-_" + key.substr(6) + "\n",
       "invalid identity: stored identity unreadable"},
      {"lines swapped", key + "\n" + cert + "\n", "invalid identity: certificate and key do not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_identity(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
      EXPECT_TRUE(same_identity(*decoded, *identity));
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().text(), c.error);
    }
  }
}

// ---- The file secret store ---------------------------------------------------------------

TEST_F(PairingIdentity, SecretStoreAddsOnceAndNeverOverwrites) {
  FileSecretStore store = keychain();
  auto empty = store.read();
  ASSERT_TRUE(empty.has_value());
  // A missing item is a success with an empty optional, which keeps "nothing stored yet" apart
  // from "could not be read".
  EXPECT_FALSE(empty->has_value());

  auto added = store.add_new("first");
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(*added);
  auto again = store.add_new("second");
  // An existing item is no error either: the answer is false, and the read below shows that the
  // first value was kept.
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  auto read = store.read();
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(std::string((*read)->begin(), (*read)->end()), "first");

  // The folders are closed to other users as well as the item, so its name cannot be listed
  // either.
  EXPECT_EQ(mode_of(root_), 0700u);
  EXPECT_EQ(mode_of(item().parent_path()), 0700u);
  EXPECT_EQ(mode_of(item()), 0600u);
  // Nothing but the item is left in its folder.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(item().parent_path())) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"pairing-identity"});
}

TEST_F(PairingIdentity, ConcurrentAddsLeaveExactlyOneItem) {
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread builds its own store object, as separate openings would, and the result must
    // still be a single winner.
    threads.emplace_back([&, i] {
      auto added = keychain().add_new("value-" + std::to_string(i));
      if (added.has_value() && *added) winners.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  const std::string stored = read_file(item());
  // rfind with position 0 matches at the start of the text alone, so this is a "starts with" test.
  EXPECT_EQ(stored.rfind("value-", 0), 0u);
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(item().parent_path())) ++count;
  // The losers must not leave files of their own beside the item.
  EXPECT_EQ(count, 1u);
}

TEST_F(PairingIdentity, SecretStoreRefusesWhatItCannotTrust) {
  const std::string unavailable = "invalid identity: keychain unavailable or access denied";
  // Lets the store create its folders first; the loop below then needs to replace the item alone.
  ASSERT_TRUE(*keychain().add_new("x"));
  struct Case {
    const char* name;
    void (*damage)(const fs::path& item);
  };
  // Each damage starts from a readable item. The link's target holds that same content, so it is
  // the link that is refused, and the large file is one byte over the cap.
  const Case cases[] = {
      {"item is a folder",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       }},
      {"item is a symbolic link",
       [](const fs::path& p) {
         write_file(p.string() + ".target", "x");
         fs::remove(p);
         fs::create_symlink(p.string() + ".target", p);
       }},
      {"item larger than the cap",
       [](const fs::path& p) { write_file(p, std::string(FileSecretStore::kMaxItemBytes + 1, 'x')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case. remove_all also handles the folder that the first case leaves
    // behind, and removing a target that does not exist does nothing.
    fs::remove_all(item());
    fs::remove(item().string() + ".target");
    write_file(item(), "x");
    c.damage(item());
    auto read = keychain().read();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), unavailable);
  }
  // As a path part, these account names would mean the service folder itself, its parent or
  // something nested. Adding and reading must both refuse them.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(keychain(bad).add_new("x").error().text(), unavailable);
    EXPECT_EQ(keychain(bad).read().error().text(), unavailable);
  }
  // A root that cannot be a folder.
  write_file(dir_ / "plain-file", "");
  // The path leads through a plain file, so no folder can be created below it.
  FileSecretStore blocked((dir_ / "plain-file" / "keychain").string(), "svc", "acct");
  EXPECT_EQ(blocked.add_new("x").error().text(), unavailable);
}

// ---- Identity stores ----------------------------------------------------------------------

// A SecretBlobStore with scripted answers.
class FakeBlobStore final : public SecretBlobStore {
 public:
  // Counts each call, also one that fails, so adds tells how often a write was attempted. With
  // forget_adds set it answers false, as if an item were already there, while read goes on finding
  // nothing.
  std::expected<bool, PairingError> add_new(std::string_view blob) const override {
    ++adds;
    if (fail) return std::unexpected(PairingError::invalid_identity(identity_detail::kKeychainUnavailable));
    if (content || forget_adds) return false;
    if (!forget_adds) content = WipedBytes(blob.begin(), blob.end());
    return true;
  }
  std::expected<std::optional<WipedBytes>, PairingError> read() const override {
    if (fail) return std::unexpected(PairingError::invalid_identity(identity_detail::kKeychainUnavailable));
    return content;
  }
  // Mutable because add_new is const in the interface but has to record what it was given.
  mutable std::optional<WipedBytes> content;
  mutable int adds = 0;
  bool fail = false;
  bool forget_adds = false;  // claims success but keeps nothing
};

TEST_F(PairingIdentity, EnsureAnswersWhatTheStoreHolds) {
  IdentityMaterial mine = make_identity();
  IdentityMaterial theirs = make_identity();
  FakeBlobStore blobs;
  const std::string text = stored_text(theirs);
  blobs.content = WipedBytes(text.begin(), text.end());  // added by someone else first
  // The add finds an item already there, so ensure gives back the stored identity and not the one
  // passed in. Callers must go on with the result, not with their argument.
  auto kept = EncodedIdentityStore(blobs).ensure(mine);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(same_identity(*kept, theirs));
  EXPECT_EQ(blobs.adds, 1);

  FakeBlobStore forgetful;
  forgetful.forget_adds = true;
  // The add reports an existing item, but reading it back finds none. ensure then fails instead of
  // handing out an identity that is not stored.
  auto lost = EncodedIdentityStore(forgetful).ensure(mine);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().text(), "invalid identity: stored identity could not be verified");
}

TEST_F(PairingIdentity, CorruptStoredItemsGiveTheirDetail) {
  struct Case {
    const char* name;
    std::string content;
    const char* error;
  };
  // Each case gets one step further: the UTF-8 check, the two Base64 lines, then the match of
  // certificate and key. "AAAA" is valid Base64 for three zero bytes. An empty item counts as
  // corrupt, not as absent.
  const Case cases[] = {
      {"not UTF-8", "\xff\xfe\n\x80\n", "invalid identity: keychain entry unreadable"},
      {"garbage text", "hello\nworld\n", "invalid identity: stored identity unreadable"},
      {"empty", "", "invalid identity: stored identity unreadable"},
      {"valid Base64, not an identity", "AAAA\nAAAA\n", "invalid identity: certificate and key do not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBlobStore blobs;
    blobs.content = WipedBytes(c.content.begin(), c.content.end());
    auto loaded = EncodedIdentityStore(blobs).load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().text(), c.error);
  }
}

TEST_F(PairingIdentity, LegacyFileReading) {
  IdentityMaterial identity = make_identity();
  FileIdentityStore file(legacy().string());
  auto missing = file.load();
  ASSERT_TRUE(missing.has_value());
  // No legacy file is the normal state of a new installation, so it gives an empty optional and no
  // error.
  EXPECT_FALSE(missing->has_value());

  write_file(legacy(), stored_text(identity));
  auto found = file.load();
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_TRUE(same_identity(**found, identity));

  struct Case {
    const char* name;
    std::string content;
    PairingError::Kind kind;
    const char* text;  // nullptr: only the kind is checked
  };
  // Text that is not UTF-8 is an i/o error here, unlike in the secret store, where it makes the
  // identity invalid. The byte \xc3 announces a second byte that "(" cannot be. The large file is
  // one byte over the limit.
  const Case cases[] = {
      {"empty file", "", PairingError::Kind::InvalidIdentity, "invalid identity: stored identity unreadable"},
      {"not UTF-8", "\xc3(\n", PairingError::Kind::Io, nullptr},
      {"garbage", "-----BEGIN CERTIFICATE-----\n", PairingError::Kind::InvalidIdentity,
       "invalid identity: stored identity unreadable"},
      {"too large", std::string(identity::kMaxLegacyFileBytes + 1, 'A'), PairingError::Kind::Io, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(legacy(), c.content);
    auto loaded = file.load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), c.kind);
    if (c.text != nullptr) {
      EXPECT_EQ(loaded.error().text(), c.text);
    }
  }
  fs::remove(legacy());
  // Something that exists but cannot be read must be an error. Reported as missing, it would look
  // like a first start.
  fs::create_directory(legacy());
  auto unreadable = file.load();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), PairingError::Kind::Io);
  // The rest of the text is left open, so just the prefix is compared.
  EXPECT_EQ(unreadable.error().text().rfind("i/o error: ", 0), 0u);
}

// ---- Opening --------------------------------------------------------------------------------

TEST_F(PairingIdentity, FirstOpeningGeneratesAndLaterOpeningsReturnTheSame) {
  auto first = open();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto cert = parse(first->certificate());
  EXPECT_EQ(alt_names(cert.get()), (std::vector<std::string>{"DNS:localhost", "IP:7f000001"}));
  EXPECT_TRUE(fs::exists(item()));
  // A new identity goes to the secret store alone; the legacy place is read but not written.
  EXPECT_FALSE(fs::exists(legacy()));
  auto second = open();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->fingerprint(), first->fingerprint());
  EXPECT_TRUE(same_identity(*second, *first));
}

TEST_F(PairingIdentity, LegacyIdentityIsMigratedOnce) {
  IdentityMaterial old = make_identity();
  write_file(legacy(), stored_text(old));
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->fingerprint(), old.fingerprint());
  EXPECT_FALSE(fs::exists(legacy()));
  // Compared inside EXPECT_TRUE, so a failing check does not print the texts, which hold a private
  // key.
  EXPECT_TRUE(read_file(item()) == stored_text(old));
  // The legacy file is gone by now, so this opening has to find the identity in the secret store.
  auto reopened = open();
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->fingerprint(), old.fingerprint());
}

TEST_F(PairingIdentity, EqualLegacyFileBesideTheItemIsRemoved) {
  IdentityMaterial identity = make_identity();
  ASSERT_TRUE(*keychain().add_new(stored_text(identity)));
  // The same identity in another spelling still counts as equal.
  std::string crlf = stored_text(identity);
  // Puts a carriage return before the first newline. The bytes now differ while the decoded
  // identity is the same, so the comparison has to work on decoded material.
  crlf.insert(crlf.find('\n'), "\r");
  write_file(legacy(), crlf);
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_TRUE(same_identity(*opened, identity));
  EXPECT_FALSE(fs::exists(legacy()));
}

TEST_F(PairingIdentity, DifferingStoresChangeNothing) {
  const std::string kept = stored_text(make_identity());
  const std::string legacy_text = stored_text(make_identity());
  ASSERT_TRUE(*keychain().add_new(kept));
  write_file(legacy(), legacy_text);
  auto opened = open();
  ASSERT_FALSE(opened.has_value());
  // With two valid but different identities, opening picks neither. The checks below make sure
  // that both files keep their exact bytes.
  EXPECT_EQ(identity_unavailable_text(opened.error()),
            "Pairing is unavailable: the secure pairing identity could not be opened (invalid identity: the secure "
            "store identity differs from the legacy identity file; nothing was changed). Paired devices and any "
            "legacy identity file were left unchanged.");
  EXPECT_TRUE(read_file(item()) == kept);
  EXPECT_TRUE(read_file(legacy()) == legacy_text);
}

TEST_F(PairingIdentity, FailuresStopBeforeAnythingChanges) {
  // An unreadable legacy file: the secret store is not even created.
  fs::create_directory(legacy());
  auto opened = open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), PairingError::Kind::Io);
  // Shows the order of work: the legacy file is read before the secret store makes its folders.
  EXPECT_FALSE(fs::exists(root_));
  // Clears the folder away so that a real file can take its place.
  fs::remove(legacy());

  // A corrupt item: its detail, and the legacy file stays.
  IdentityMaterial old = make_identity();
  write_file(legacy(), stored_text(old));
  fs::create_directories(item().parent_path());
  // The legacy file is valid at this point, but it is not used to repair the item: a corrupt item
  // is an error, not an empty place to migrate into.
  write_file(item(), "not an identity\n");
  opened = open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "invalid identity: stored identity unreadable");
  EXPECT_TRUE(fs::exists(legacy()));
  EXPECT_EQ(read_file(item()), "not an identity\n");

  // A failing secret store.
  FakeBlobStore failing;
  failing.fail = true;
  Gate gate;
  // This overload takes the store and the initialisation lock from the caller, so a test can make
  // either of them fail.
  opened = open_identity(data_.string(), failing, gate);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "invalid identity: keychain unavailable or access denied");
  // The legacy identity was readable but could not be moved, so its file has to stay: it is the
  // one remaining copy.
  EXPECT_TRUE(read_file(legacy()) == stored_text(old));
}

TEST_F(PairingIdentity, PoisonedInitialisationLockReadsNothing) {
  FakeBlobStore blobs;
  Gate gate;
  gate.poison_for_test();
  auto opened = open_identity(data_.string(), blobs, gate);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "invalid identity: identity initialisation poisoned");
  // Neither place holds an identity, so an opening that got past the lock would have generated one
  // and tried to add it. No attempt shows that it stopped before.
  EXPECT_EQ(blobs.adds, 0);
}

TEST_F(PairingIdentity, PrintingShowsNoKey) {
  IdentityMaterial identity = make_identity();
  // Uses the same printing that GoogleTest applies to values in failure messages, so this is what
  // would end up in a test log.
  const std::string printed = ::testing::PrintToString(identity);
  // The fingerprint comes from the certificate alone, which is enough to tell identities apart in
  // output.
  EXPECT_NE(printed.find(identity.fingerprint()), std::string::npos);
  const std::string text = stored_text(identity);
  const std::string key_line = text.substr(text.find('\n') + 1, 40);
  EXPECT_EQ(printed.find(key_line), std::string::npos);
}

}  // namespace
}  // namespace sorvane::pairing
