/*
 * Checks how a TrustStore answers bearer tokens, using a real SQLite file in a new temporary
 * folder for each test. A test pairs devices by creating and redeeming an invitation, then
 * compares what authenticate gives: the device with its grants, or one of the failures
 * unauthenticated, revoked and unavailable. The store shares a FixedClock with the fixture, so
 * tests move time by hand. Damage to the database is done through a second connection to the same
 * file, behind the store's back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sorvane/base/clock.h"
#include "sorvane/base/sqlite.h"
#include "sorvane/pairing/trust_store.h"

namespace sorvane::pairing {
namespace {

namespace fs = std::filesystem;
// Start time of the fixed clock. Expiry is exact because time stands still until a test sets it: a
// lifetime of 100 ends at kT0 + 100.
constexpr std::int64_t kT0 = 1'700'000'000;

class PairingAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pairing-auth-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array; afterwards it
    // holds the folder's real path.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "pairing.sqlite3").string();
    clock_ = std::make_shared<FixedClock>(kT0);
    auto opened = TrustStore::open(path_, clock_);
    ASSERT_TRUE(opened.has_value());
    store_ = *opened;
  }
  void TearDown() override {
    // The fixture gives up its store before the folder goes, so the database is not deleted while
    // still held here.
    store_.reset();
    fs::remove_all(dir_);
  }

  // A paired device: its id and its bearer token.
  struct Paired {
    std::string device_id;
    std::string token;
  };
  // Takes the ordinary route to a paired device: the invitation carries the sources, and redeeming
  // it yields the id and the credential. The lifetime counts from the clock's current time.
  Paired pair(std::vector<std::string> sources, std::int64_t lifetime = 1000) {
    auto invitation = store_->create_invitation(300, sources);
    EXPECT_TRUE(invitation.has_value());
    auto issued = store_->redeem_invitation(invitation->token.view(), "Phone", lifetime);
    EXPECT_TRUE(issued.has_value() && issued->has_value());
    // The credential's text is the whole bearer token, "<device id>.<credential>". It is copied
    // into a plain string because the issued object ends with this function.
    return {(*issued)->device_id, std::string((*issued)->credential.view())};
  }

  // A separate connection to the store's file. Its statements commit on their own, so the store
  // meets the change at its next read.
  sqlite::Connection raw() {
    auto conn = sqlite::Connection::open(path_, sqlite::Connection::default_flags());
    EXPECT_TRUE(conn.has_value());
    return std::move(*conn);
  }

  // The outcome as one word, so a failing check never prints a token.
  std::string outcome(std::string_view token) {
    auto result = store_->authenticate(token);
    return result ? std::string("ok") : std::string(auth_failure_name(result.error()));
  }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<FixedClock> clock_;
  std::shared_ptr<TrustStore> store_;
};

TEST_F(PairingAuth, ValidTokenGivesTheDeviceAndItsSortedGrants) {
  Paired phone = pair({"zeta", "alpha"});
  auto principal = store_->authenticate(phone.token);
  ASSERT_TRUE(principal.has_value());
  EXPECT_EQ(principal->device_id, phone.device_id);
  EXPECT_EQ(principal->sources, (std::set<std::string>{"alpha", "zeta"}));

  // A later grant is seen by the next request.
  ASSERT_TRUE(*store_->grant_source_to_device(phone.device_id, "beta"));
  EXPECT_EQ(store_->authenticate(phone.token)->sources, (std::set<std::string>{"alpha", "beta", "zeta"}));
}

TEST_F(PairingAuth, LiveDeviceWithoutGrantsHasAnEmptySet) {
  Paired phone = pair({"only"});
  auto conn = raw();
  // Removes the grants but leaves the device's own row, so the device is still live and an empty
  // set counts as success.
  ASSERT_TRUE(conn.exec("DELETE FROM device_sources_v1"));
  auto principal = store_->authenticate(phone.token);
  ASSERT_TRUE(principal.has_value());
  EXPECT_TRUE(principal->sources.empty());
}

TEST_F(PairingAuth, MalformedAndWrongTokensAreUnauthenticated) {
  Paired phone = pair({"src"});
  Paired other = pair({"src"});
  // Cuts off the device id and the dot, which is the + 1, leaving the bare credential.
  const std::string credential = phone.token.substr(phone.device_id.size() + 1);
  const std::string other_credential = other.token.substr(other.device_id.size() + 1);
  std::string wrong_credential = credential;
  // Swaps one character for another letter, so the token keeps its length and form and can fail on
  // the comparison alone.
  wrong_credential[0] = wrong_credential[0] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string token;
  };
  // The earlier cases break the token's form; the last four are well formed and fail on lookup or
  // match. The tab replaces the character at index 20, so the length stays, whereas the second dot
  // is inserted.
  const Case cases[] = {
      {"empty", ""},
      {"no dot", phone.device_id + credential},
      {"empty device id", "." + credential},
      {"65-byte device id", std::string(65, 'd') + "." + credential},
      {"31-byte credential", phone.device_id + "." + credential.substr(0, 31)},
      {"513-byte credential", phone.device_id + "." + std::string(513, 'c')},
      {"second dot", phone.device_id + "." + credential.substr(0, 20) + "." + credential.substr(20)},
      {"tab inside", phone.device_id + "." + credential.substr(0, 20) + "\t" + credential.substr(21)},
      {"leading space (two spaces after Bearer)", " " + phone.token},
      {"'=' in the credential", phone.device_id + "." + credential.substr(0, 42) + "="},
      {"unknown device", std::string(22, 'U') + "." + credential},
      {"wrong credential", phone.device_id + "." + wrong_credential},
      {"another device's credential under this id", phone.device_id + "." + other_credential},
      {"this credential under another device's id", other.device_id + "." + credential},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.token), "unauthenticated");
  }
  // The pair stays usable.
  EXPECT_EQ(outcome(phone.token), "ok");
  EXPECT_EQ(outcome(other.token), "ok");
}

// Pins the order of the checks: credential, then revocation, then expiry. A wrong credential hides
// that the device is revoked, and a device both revoked and expired is reported as revoked.
TEST_F(PairingAuth, RevocationAndExpiryInDecisionOrder) {
  Paired revoked = pair({"src"}, 100);
  Paired revoked_and_expired = pair({"src"}, 10);
  Paired expiring = pair({"src"}, 100);
  ASSERT_TRUE(*store_->revoke_device(revoked.device_id));
  ASSERT_TRUE(*store_->revoke_device(revoked_and_expired.device_id));
  std::string wrong = revoked.token;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::int64_t now;
    std::string token;
    const char* expected;
  };
  // The expiry second itself is already too late: with a lifetime of 100, kT0 + 99 passes and kT0
  // + 100 does not. At kT0 + 50 the device with lifetime 10 has long expired.
  const Case cases[] = {
      {"revoked, right credential", kT0, revoked.token, "revoked"},
      {"revoked, wrong credential", kT0, wrong, "unauthenticated"},
      {"revoked and expired, right credential", kT0 + 50, revoked_and_expired.token, "revoked"},
      {"one second before expiry", kT0 + 99, expiring.token, "ok"},
      {"expires_at equals now", kT0 + 100, expiring.token, "unauthenticated"},
      {"long expired", kT0 + 1'000'000, expiring.token, "unauthenticated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->set(c.now);
    EXPECT_EQ(outcome(c.token), c.expected);
  }
}

TEST_F(PairingAuth, StoreFailuresAreUnavailable) {
  Paired phone = pair({"src"});
  {
    // A stored hash that is not a BLOB (32 characters of text pass the CHECK).
    auto conn = raw();
    ASSERT_TRUE(conn.exec("UPDATE devices_v1 SET credential_hash = hex(zeroblob(16))"));
  }
  EXPECT_EQ(outcome(phone.token), "unavailable");

  // The UPDATE above hit each device row, so a new pairing is needed: its hash is intact, and the
  // missing grants table is what fails.
  Paired second = pair({"src"});
  {
    auto conn = raw();
    ASSERT_TRUE(conn.exec("DROP TABLE device_sources_v1"));
  }
  EXPECT_EQ(outcome(second.token), "unavailable");
}

TEST_F(PairingAuth, PoisonedStoreIsUnavailable) {
  Paired phone = pair({"src"});
  store_->poison_for_test();
  EXPECT_EQ(outcome(phone.token), "unavailable");
  // Malformed tokens are refused before the lock is taken.
  EXPECT_EQ(outcome("no-dot"), "unauthenticated");
}

TEST_F(PairingAuth, AuthenticationNeverWrites) {
  Paired phone = pair({"src"});
  auto conn = raw();
  // The value moves when a different connection commits, so both readings must come from this same
  // connection.
  auto version = conn.prepare("PRAGMA data_version");
  ASSERT_TRUE(version && *version->step());
  const std::int64_t data_version = version->column_int64(0);
  // One valid token and one well-formed token for an unknown device, so both a hit and a miss are
  // covered.
  for (const std::string& token : {phone.token, std::string("x.") + std::string(43, 'y')}) {
    (void)store_->authenticate(token);
  }
  // Without the reset, the next step would continue the old run instead of reading the value anew.
  ASSERT_TRUE(version->reset());
  ASSERT_TRUE(*version->step());
  EXPECT_EQ(version->column_int64(0), data_version);  // no other connection committed a change
}

}  // namespace
}  // namespace sorvane::pairing
