/*
 * Checks how secrets and ids are generated, hashed, wiped from memory and kept out of printed
 * output, along with the fixed texts of pairing errors. Scripted and failing random sources stand
 * in for the system one where a test needs to know the bytes or force an error. Hashes are
 * compared with a digest computed directly by OpenSSL. For wiping, a ReleaseWatch installs an
 * observer that notes the address, size and zero state of released blocks in a global list. That
 * list and the observer are shared by the whole process, so one watch may live at a time.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sorvane/base/base64url.h"
#include "sorvane/base/text.h"
#include "sorvane/pairing/secret.h"

namespace sorvane::pairing {
namespace {

// Reports failure and leaves the buffer as it was, so a caller that ignored the result would go on
// with bytes that are not random.
class FailingRandom final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t>) const override { return false; }
};

// Answers the same bytes every time, so a test knows what was generated.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::uint8_t value) : value_(value) {}
  bool fill(std::span<std::uint8_t> out) const override {
    std::fill(out.begin(), out.end(), value_);
    return true;
  }

 private:
  std::uint8_t value_;
};

// Empty text passes, because all_of is true for an empty range. The callers therefore check the
// length separately.
bool only_url_safe(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Hashes by pointer and length, so zero bytes inside the message are included. The separator byte
// in the expected preimage depends on that.
std::string reference_sha256(std::string_view message) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(message.data(), message.size(), digest, &size, EVP_sha256(), nullptr);
  return hex_lower(std::span<const std::uint8_t>(digest, size));
}

std::string hex(const SecretHash& hash) { return hex_lower(std::span<const std::uint8_t>(hash)); }

TEST(PairingSecret, RandomSecretsAreDistinctUrlSafeTextOf32Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto secret = Secret::random();
    ASSERT_TRUE(secret.has_value());
    const std::string_view text = secret->view();
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding
    // (42 carry 252 bits, the last one the remaining 4).
    EXPECT_EQ(text.size(), 43u);
    EXPECT_TRUE(only_url_safe(text));  // so never "=", "+" or "/"
    auto bytes = base64url::decode(text);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 32u);
    seen.insert(std::string(text));
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(PairingSecret, RandomIdsAre22UrlSafeCharactersOf16Bytes) {
  for (int i = 0; i < 32; ++i) {
    auto id = secret::random_id();
    ASSERT_TRUE(id.has_value());
    // 16 bytes are 128 bits: 21 characters carry 126 and a 22nd carries the last 2.
    EXPECT_EQ(id->size(), 22u);
    EXPECT_TRUE(only_url_safe(*id));
    EXPECT_EQ(base64url::decode(*id)->size(), 16u);
  }
}

TEST(PairingSecret, EncodingFollowsTheRandomBytes) {
  // 0xFF bytes show the last, partial group is encoded without padding.
  auto secret = Secret::random(ScriptedRandom(0xFF));
  ASSERT_TRUE(secret.has_value());
  // Of the 256 one bits, 42 characters take six each and become "_" (value 63). The last character
  // gets 1111 followed by two zero bits, which is 60, and that is "8" in the alphabet.
  EXPECT_TRUE(secret->view() == std::string(42, '_') + "8");
  auto id = secret::random_id(ScriptedRandom(0x00));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, std::string(22, 'A'));
}

TEST(PairingSecret, FailingRandomSourceGivesRandomnessUnavailable) {
  const FailingRandom failing;
  auto secret = Secret::random(failing);
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().kind(), PairingError::Kind::RandomnessUnavailable);
  EXPECT_EQ(secret.error().text(), "operating system randomness unavailable");
  auto id = secret::random_id(failing);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().kind(), PairingError::Kind::RandomnessUnavailable);
}

TEST(PairingSecret, HashIsSha256OfPrefixLabelZeroAndSecret) {
  // The lengths are pinned because the preamble goes into the hash: 26 bytes of prefix, 10 of
  // label and one zero byte make the 37 used below. Changing either text would make hashes that
  // are already stored stop matching.
  EXPECT_EQ(secret::kDomainPrefix.size(), 26u);
  EXPECT_EQ(secret::kInvitationTokenLabel.size(), 10u);
  EXPECT_NE(secret::kInvitationTokenLabel, secret::kDeviceCredentialLabel);
  const std::string prefix(secret::kDomainPrefix.begin(), secret::kDomainPrefix.end());
  const std::string label(secret::kInvitationTokenLabel.begin(), secret::kInvitationTokenLabel.end());

  struct Case {
    const char* name;
    std::string secret;
  } cases[] = {
      {"empty secret hashes the 37-byte preamble alone", ""},
      {"short text", "abc"},
      {"a token-sized text", std::string(43, 'x')},
      {"text longer than one SHA-256 block", std::string(300, 'q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The separator is built as a one-character string, since appending the literal "\0" would
    // stop at its terminator and add nothing. For "abc" the message is 37 + 3 = 40 bytes.
    std::string message = prefix + label + std::string(1, '\0') + c.secret;
    EXPECT_EQ(message.size(), 37u + c.secret.size());
    EXPECT_EQ(hex(secret::hash_secret(secret::kInvitationTokenLabel, c.secret).value()), reference_sha256(message));
  }
}

TEST(PairingSecret, HashSeparatesPurposesAndCoversTheDeviceId) {
  const std::string text = "same-text-under-two-labels";
  EXPECT_NE(secret::hash_secret(secret::kInvitationTokenLabel, text).value(),
            secret::hash_secret(secret::kDeviceCredentialLabel, text).value());
  const std::string credential(43, 'c');
  // The text hashed for a device is its id, a dot and the credential. The same credential under
  // another id gives another hash, so a stored hash matches for its own device alone.
  EXPECT_NE(secret::hash_secret(secret::kDeviceCredentialLabel, "deviceA." + credential).value(),
            secret::hash_secret(secret::kDeviceCredentialLabel, "deviceB." + credential).value());
}

// Every block released by the wiping allocator: where it was, how large, and
// whether it was all zeros when it was given back.
struct ReleasedBlock {
  const void* data;
  std::size_t size;
  bool zero;
};
std::mutex g_released_mutex;
std::vector<ReleasedBlock> g_released;  // guarded by g_released_mutex
// Runs while the block is still readable and looks at its bytes before taking the lock. The
// address is kept for comparison and is not read through later. The list uses the ordinary
// allocator, so adding to it does not trigger this observer again.
void observe_release(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const bool zero = std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
  std::lock_guard lock(g_released_mutex);
  g_released.push_back({data, size, zero});
}

// Watches the allocator's releases while it lives.
class ReleaseWatch {
 public:
  // The list is emptied before the observer goes in, so blocks recorded under an earlier watch do
  // not count for this one.
  ReleaseWatch() {
    std::lock_guard lock(g_released_mutex);
    g_released.clear();
    secret_memory::set_release_observer_for_test(observe_release);
  }
  ~ReleaseWatch() { secret_memory::set_release_observer_for_test(nullptr); }
  ReleaseWatch(const ReleaseWatch&) = delete;
  ReleaseWatch& operator=(const ReleaseWatch&) = delete;

  // Returns a copy made under the lock, so the caller can walk it while further releases are being
  // recorded.
  std::vector<ReleasedBlock> blocks() const {
    std::lock_guard lock(g_released_mutex);
    return g_released;
  }
  // The released block that started at `data`, if any.
  std::optional<ReleasedBlock> block_at(const void* data) const {
    // The first match wins. An allocator may hand the same address out again, so ask for a block
    // before more secret buffers are created and released.
    for (const ReleasedBlock& block : blocks()) {
      if (block.data == data) return block;
    }
    return std::nullopt;
  }
};

TEST(PairingSecret, EveryReleasedSecretBufferIsZero) {
  ReleaseWatch watch;
  const void* text = nullptr;
  std::size_t length = 0;
  {
    auto secret = Secret::random(ScriptedRandom(0xA5));
    ASSERT_TRUE(secret.has_value());
    Secret moved = std::move(*secret);  // the moved-from shell holds nothing
    EXPECT_TRUE(secret->view().empty());
    EXPECT_EQ(moved.size(), 43u);
    // The address outlives the buffer on purpose: after the block it serves just as a key for
    // finding the release record.
    text = moved.view().data();
    length = moved.size();
  }
  // The Secret's own text buffer went back through the wiping release: the
  // block that held the text, at least the text and its terminator long,
  // all zeros.
  const auto own = watch.block_at(text);
  ASSERT_TRUE(own.has_value()) << "the Secret's buffer was not released by the wiping allocator";
  EXPECT_GE(own->size, length + 1);
  EXPECT_TRUE(own->zero);

  {
    // A buffer given up while growing is wiped too.
    WipedBytes bytes;
    // Pushing one byte at a time makes the container outgrow its buffer repeatedly, and each
    // outgrown buffer still holds 0x5A bytes when it is given up.
    for (int i = 0; i < 1000; ++i) bytes.push_back(0x5A);
    WipedString text(100, 'k');
    text.append(400, 'k');
  }
  const auto blocks = watch.blocks();
  // Without a minimum count the loop below would also pass on an empty list, for example if the
  // observer had not been called.
  EXPECT_GE(blocks.size(), 5u);
  for (const ReleasedBlock& block : blocks) EXPECT_TRUE(block.zero) << block.size << " bytes left dirty";
}

TEST(PairingSecret, SecretsNeverPrint) {
  auto secret = Secret::random(ScriptedRandom(0x41));
  ASSERT_TRUE(secret.has_value());
  const std::string printed = ::testing::PrintToString(*secret);
  EXPECT_EQ(printed, "<secret>");
  // Looks for the first eight characters too, so a printer that showed a shortened secret would be
  // caught.
  EXPECT_EQ(printed.find(std::string(secret->view().substr(0, 8))), std::string::npos);
}

TEST(PairingSecret, TokenAlphabet) {
  EXPECT_TRUE(secret::is_token_alphabet("AZaz09-_"));
  // Empty text is within the alphabet, so this check does not replace a length check.
  EXPECT_TRUE(secret::is_token_alphabet(""));
  for (const char* bad : {"a=b", "a.b", "a+b", "a/b", "a b", "a\tb", "caf\xc3\xa9"}) {
    EXPECT_FALSE(secret::is_token_alphabet(bad)) << bad;
  }
}

TEST(PairingError, TextsAreFixed) {
  sqlite::Error db;
  db.message = "database is locked";
  EXPECT_EQ(PairingError::database(db).text(), "pairing database error: database is locked");
  EXPECT_EQ(PairingError::unsupported_schema().text(), "unsupported pairing database schema");
  EXPECT_EQ(PairingError::invalid_input(input_detail::kDeviceName).text(), "invalid input: device name");
  EXPECT_EQ(PairingError::invalid_identity(identity_detail::kSubjectNames).text(), "invalid identity: subject names");
  // The expected text is assembled from the wrapped error's own text, because the system's wording
  // for an error number differs between platforms.
  EXPECT_EQ(PairingError::io(IoError::os(2)).text(), "i/o error: " + IoError::os(2).text());
}

}  // namespace
}  // namespace sorvane::pairing
