/*
 * Runs the trust store against a real SQLite file in a temporary directory made for each test. An
 * invitation is created for some sources, its token is redeemed once for a device credential, and
 * the device takes over those sources and can later be listed, revoked or granted more. Time comes
 * from a fixed clock that the tests move by hand, so expiry limits are hit to the second, and the
 * random source can be switched to fail. The fixture opens the store on first use, which lets a
 * test prepare the file beforehand. A second plain connection reads or alters the tables behind
 * the store's back.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "sorvane/base/clock.h"
#include "sorvane/base/sqlite.h"
#include "sorvane/base/text.h"
#include "sorvane/pairing/trust_store.h"
#include "sorvane/pairing/trust_store_format.h"

namespace sorvane::pairing {
namespace {

namespace fs = std::filesystem;
// Starting time of the clock in Unix seconds. Expected timestamps are written relative to it.
constexpr std::int64_t kT0 = 1'700'000'000;
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// A random source that can be switched off mid-test.
class SwitchableRandom final : public RandomSource {
 public:
  // The flag is tested first, so while it is set the system source is not asked and the buffer
  // stays unfilled.
  bool fill(std::span<std::uint8_t> out) const override { return !failing.load() && system_random().fill(out); }
  std::atomic<bool> failing{false};
};

// A file that cannot be opened reads as empty text. stored_bytes relies on this when there is no
// write-ahead log.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PairingTrustStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/pairing-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Names the file without creating it. It appears when the store or a raw connection opens it.
    path_ = (dir_ / "pairing.sqlite3").string();
    clock_ = std::make_shared<FixedClock>(kT0);
    random_ = std::make_shared<SwitchableRandom>();
  }
  void TearDown() override {
    // The store is closed before its directory goes, so SQLite does not still hold the files while
    // they are deleted.
    store_.reset();
    fs::remove_all(dir_);
  }

  // Opens the store on the first call and returns the same one afterwards. A test that resets
  // store_ gets a fresh opening of the same file on its next call, which is how reopening is
  // tested.
  TrustStore& store() {
    if (!store_) {
      auto opened = TrustStore::open(path_, clock_, random_);
      EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text());
      store_ = *opened;
    }
    return *store_;
  }

  // A second, plain connection to look at (or damage) what the store wrote.
  sqlite::Connection raw() {
    // Creates the database file if it does not exist yet, which the tests for foreign databases
    // use to build their input.
    auto conn = sqlite::Connection::open(path_, sqlite::Connection::default_flags());
    EXPECT_TRUE(conn.has_value());
    return std::move(*conn);
  }
  // Each count uses a connection of its own, so it sees what the store has committed and nothing
  // from an unfinished transaction. A failed query gives -1, which no test expects as a count.
  std::int64_t count(sqlite::SqlText sql) {
    auto conn = raw();
    auto n = conn.query_int(sql);
    EXPECT_TRUE(n.has_value());
    return n.value_or(-1);
  }

  NewInvitation invite(std::vector<std::string> sources = {"src-a"}, std::uint64_t lifetime = 300) {
    auto made = store().create_invitation(lifetime, sources);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
    return std::move(*made);
  }
  // Creates and redeems an invitation at the same clock reading, so both carry the same creation
  // time. The default lifetime is 90 days (90 * 86,400 = 7,776,000 seconds). Redemption has a
  // two-level result: the outer level is an error, while an empty inner value means the token was
  // not accepted. Both must hold a value here.
  IssuedCredential pair(std::vector<std::string> sources = {"src-a"}, std::int64_t credential_lifetime = 7'776'000,
                        std::string name = "Phone") {
    NewInvitation invitation = invite(std::move(sources));
    auto issued = store().redeem_invitation(invitation.token.view(), name, credential_lifetime);
    EXPECT_TRUE(issued.has_value() && issued->has_value());
    return std::move(**issued);
  }

  fs::path dir_;
  std::string path_;
  // Shared with the store, so moving the clock or switching off the random source takes effect in
  // a store that is already open.
  std::shared_ptr<FixedClock> clock_;
  std::shared_ptr<SwitchableRandom> random_;
  std::shared_ptr<TrustStore> store_;

  // Everything the store has put on disk while open: the database file and,
  // in WAL mode, its write-ahead log, where new rows sit until a checkpoint.
  std::string stored_bytes() const { return read_bytes(path_) + read_bytes(path_ + "-wal"); }
};

// ---- Opening ---------------------------------------------------------------------

TEST_F(PairingTrustStore, NewFileIsInitialisedAndReopeningChangesNothing) {
  store();
  {
    auto conn = raw();
    EXPECT_EQ(*conn.query_int("PRAGMA application_id"), 0x53565052);
    EXPECT_EQ(*conn.query_int("PRAGMA user_version"), 1);
    auto stmt = conn.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(stmt && *stmt->step());
    EXPECT_EQ(stmt->column_text(0), "wal");
    auto tables = conn.prepare("SELECT name FROM sqlite_schema WHERE type='table' ORDER BY rowid");
    std::vector<std::string> names;
    while (*tables->step()) names.push_back(tables->column_text(0));
    // Sorting by rowid gives the order in which the tables were created, so the list checks that
    // order as well as the names.
    EXPECT_EQ(names, (std::vector<std::string>{"invitations_v1", "invitation_sources_v1", "devices_v1",
                                               "device_sources_v1"}));
    // SQLite keeps no SQL text for the indexes it creates itself for key constraints. A count of 0
    // therefore means that no index was added with CREATE INDEX.
    EXPECT_EQ(*conn.query_int("SELECT count(*) FROM sqlite_schema WHERE type='index' AND sql IS NOT NULL"), 0);
  }
  // Closing the last connection makes SQLite move the write-ahead log into the database file, so
  // the bytes read next are complete. The raw connection has already closed at the end of its
  // block.
  store_.reset();
  const std::string first = read_bytes(path_);
  store();
  store_.reset();
  EXPECT_TRUE(read_bytes(path_) == first);
}

TEST_F(PairingTrustStore, ForeignOrDamagedDatabasesAreRefusedAndLeftUntouched) {
  struct Case {
    const char* name;
    void (*prepare)(sqlite::Connection&);
    PairingError::Kind expected;
  };
  // Each row departs from an acceptable file in one respect. SQLite starts a new file with version
  // 0, application id 0 and no tables, and that is what the store may initialise. 1398165586 is
  // 0x53565052 in decimal, the store's own id, so in the second row the version alone is wrong.
  const Case cases[] = {
      {"version 1 with another application id",
       [](sqlite::Connection& c) { ASSERT_TRUE(c.exec("PRAGMA application_id=1; PRAGMA user_version=1;")); },
       PairingError::Kind::UnsupportedSchema},
      {"a version this store does not know",
       [](sqlite::Connection& c) {
         ASSERT_TRUE(c.exec("PRAGMA application_id=1398165586; PRAGMA user_version=2;"));
       },
       PairingError::Kind::UnsupportedSchema},
      {"version 0 with a user table",
       [](sqlite::Connection& c) { ASSERT_TRUE(c.exec("CREATE TABLE photos(id INTEGER);")); },
       PairingError::Kind::UnsupportedSchema},
      {"version 0 with another application id",
       [](sqlite::Connection& c) { ASSERT_TRUE(c.exec("PRAGMA application_id=7;")); },
       PairingError::Kind::UnsupportedSchema},
      {"negative version", [](sqlite::Connection& c) { ASSERT_TRUE(c.exec("PRAGMA user_version=-1;")); },
       PairingError::Kind::UnsupportedSchema},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    {
      // The block closes the connection before the bytes are read, so what prepare wrote is in the
      // file and no lock is left when the store tries to open it.
      auto conn = raw();
      c.prepare(conn);
    }
    const std::string before = read_bytes(path_);
    auto opened = TrustStore::open(path_, clock_, random_);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), c.expected);
    EXPECT_EQ(opened.error().text(), "unsupported pairing database schema");
    EXPECT_TRUE(read_bytes(path_) == before);
    // In LIKE the underscore stands for one arbitrary character, so the pattern is a little wider
    // than the store's table names. Zero matches still proves that none of them was created.
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_schema WHERE name LIKE '%_v1'"), 0);
  }
}

TEST_F(PairingTrustStore, GarbageFileIsADatabaseErrorAndLeftUntouched) {
  const std::string garbage(8192, 'x');
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the store opens it.
  std::ofstream(path_, std::ios::binary) << garbage;
  auto opened = TrustStore::open(path_, clock_, random_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), PairingError::Kind::Database);
  // rfind with position 0 can match at the start alone, so this tests for a prefix. The rest of
  // the message comes from SQLite and is left open.
  EXPECT_EQ(opened.error().text().rfind("pairing database error: ", 0), 0u);
  EXPECT_TRUE(read_bytes(path_) == garbage);
}

// ---- Invitations ---------------------------------------------------------------------

TEST_F(PairingTrustStore, InvitationInputsAreChecked) {
  const std::vector<std::string> one = {"src"};
  std::vector<std::string> sixty_four, sixty_five;
  // Puts s0 to s63 in the first list and s64 in the second; the insert below then completes the
  // second to 65. The ids must differ, because repeated sources are stored once and might not
  // count towards the limit.
  for (int i = 0; i < 65; ++i) (i < 64 ? sixty_four : sixty_five).push_back("s" + std::to_string(i));
  sixty_five.insert(sixty_five.begin(), sixty_four.begin(), sixty_four.end());
  struct Case {
    const char* name;
    std::uint64_t lifetime;
    std::vector<std::string> sources;
    const char* refused;  // nullptr: accepted
  };
  // The limits are tested from both sides: 1 to 3600 seconds, 1 to 64 sources, and 128 bytes for
  // an id. The row with lifetime 0 and no sources breaks two rules and fixes which one is
  // reported, so reordering the checks in the store would fail here.
  const Case cases[] = {
      {"lifetime 0", 0, one, "invitation lifetime"},
      {"lifetime 3601", 3601, one, "invitation lifetime"},
      {"lifetime checked before sources", 0, {}, "invitation lifetime"},
      {"lifetime 1", 1, one, nullptr},
      {"lifetime 3600", 3600, one, nullptr},
      {"no sources", 300, {}, "source ids"},
      {"65 sources", 300, sixty_five, "source ids"},
      {"64 sources", 300, sixty_four, nullptr},
      {"129-byte source id", 300, {std::string(129, 'a')}, "source ids"},
      {"128-byte source id", 300, {std::string(128, 'a')}, nullptr},
      {"source id with a slash", 300, {"a/b"}, "source ids"},
      {"empty source id", 300, {"ok", ""}, "source ids"},
      {"every allowed character", 300, {"AZaz09-._:"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->advance(100'000);  // older invitations expire and do not fill the limit
    auto made = store().create_invitation(c.lifetime, c.sources);
    if (c.refused == nullptr) {
      ASSERT_TRUE(made.has_value()) << made.error().text();
      EXPECT_EQ(made->token.size(), 43u);
      EXPECT_EQ(made->expires_at, clock_->now_unix() + static_cast<std::int64_t>(c.lifetime));
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_TRUE(made.error().is_input(c.refused)) << made.error().text();
    }
  }
}

TEST_F(PairingTrustStore, InvitationKeepsOnlyTheTokenHashAndEachSourceOnce) {
  // Four entries with two distinct ids, so two source rows are expected below.
  NewInvitation invitation = invite({"b", "a", "b", "a"});
  auto conn = raw();
  auto row = conn.prepare("SELECT token_hash, created_at, expires_at, consumed_at FROM invitations_v1");
  ASSERT_TRUE(row && *row->step());
  const SecretHash expected = secret::hash_secret(secret::kInvitationTokenLabel, invitation.token.view()).value();
  // The hash is stored as its raw 32 bytes, not as hex, so it is compared as a byte string that
  // may contain zeros.
  EXPECT_TRUE(row->column_text(0) == std::string(expected.begin(), expected.end()));
  EXPECT_EQ(row->column_int64(1), kT0);
  EXPECT_EQ(row->column_int64(2), kT0 + 300);
  EXPECT_TRUE(row->column_is_null(3));
  EXPECT_EQ(*conn.query_int("SELECT count(*) FROM invitation_sources_v1"), 2);
  // The stored bytes hold the row (its hash), but never the token.
  const std::string stored = stored_bytes();
  // Finding the hash first shows that the search covers the bytes where the row really is. Without
  // that, the missing token below would prove nothing.
  EXPECT_NE(stored.find(std::string(expected.begin(), expected.end())), std::string::npos);
  EXPECT_EQ(stored.find(std::string(invitation.token.view())), std::string::npos);
}

TEST_F(PairingTrustStore, NinthActiveInvitationIsRefusedAndItsPurgeRolledBack) {
  invite({"old"}, 1);  // expires at kT0 + 1; purgeable once a day has passed
  clock_->set(kT0 + 1 + 86'401);
  // Expired and consumed invitations do not count.
  invite({"x"}, 1);
  clock_->advance(1);
  pair();
  for (int i = 0; i < 8; ++i) invite();
  // The ten rows are the expired "x", the one consumed by pair() and the eight active ones. "old"
  // would be the eleventh, but it had expired 86,401 seconds before "x" was created and was purged
  // then.
  EXPECT_EQ(count("SELECT count(*) FROM invitations_v1"), 10);  // the purge ran with each of these
  auto ninth = store().create_invitation(300, std::vector<std::string>{"src"});
  ASSERT_FALSE(ninth.has_value());
  EXPECT_TRUE(ninth.error().is_input("too many active invitations"));
  EXPECT_EQ(ninth.error().text(), "invalid input: too many active invitations");
  EXPECT_EQ(count("SELECT count(*) FROM invitations_v1"), 10);
}

TEST_F(PairingTrustStore, RefusedNinthInvitationLeavesAPendingPurgeUndone) {
  // Eight active invitations reach the limit, and an hour of lifetime keeps them active for the
  // whole test.
  for (int i = 0; i < 8; ++i) invite({"src"}, 3600);
  // A consumed-long-ago row written directly: the refused call must not delete it.
  {
    auto conn = raw();
    auto insert = conn.prepare(
        "INSERT INTO invitations_v1(token_hash, created_at, expires_at, consumed_at, consumed_by) "
        "VALUES (zeroblob(32), 0, ?1, 1, 'dev')");
    // The expiry lies in the future, so it is the consumption time of 1, decades before the
    // clock's time, that makes this row due for purging.
    ASSERT_TRUE(insert->bind(1, kT0 + 10'000));
    ASSERT_TRUE(insert->run());
  }
  auto ninth = store().create_invitation(300, std::vector<std::string>{"src"});
  ASSERT_FALSE(ninth.has_value());
  // Creating an invitation purges old rows as part of the same transaction. The refusal has to
  // undo the whole of it, so the row is still there.
  EXPECT_EQ(count("SELECT count(*) FROM invitations_v1 WHERE consumed_by='dev'"), 1);
}

TEST_F(PairingTrustStore, PurgeBoundariesForExpiryAndConsumption) {
  struct Case {
    const char* name;
    std::int64_t since;  // seconds between expiry (or consumption) and the next creation
    bool kept;
  };
  // A row goes when strictly more than 86,400 seconds have passed. The middle row fixes the
  // comparison: at exactly one day the invitation stays.
  const Case cases[] = {
      {"86,399 s ago stays", 86'399, true},
      {"exactly 86,400 s ago stays", 86'400, true},
      {"86,401 s ago is deleted", 86'401, false},
  };
  for (const auto& c : cases) {
    for (bool consumed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (consumed ? " (consumed)" : " (expired)"));
      // The store must be closed before its file is removed, or it would go on working with the
      // deleted file. The clock is then set back, so each combination starts from the same state.
      store_.reset();
      fs::remove(path_);
      clock_->set(kT0);
      std::int64_t moment;
      if (consumed) {
        pair({"src"});  // invitation consumed at kT0, expires kT0 + 300
        moment = kT0;
        clock_->set(moment + c.since);
        // Keep the expiry rule out of it: consumed at kT0 but expiring much later.
        auto conn = raw();
        ASSERT_TRUE(conn.exec("UPDATE invitations_v1 SET expires_at = expires_at + 1000000"));
      } else {
        invite({"src"}, 300);
        moment = kT0 + 300;
        clock_->set(moment + c.since);
      }
      // Purging happens when an invitation is created, so this call sets it off. Its own row
      // accounts for one of the counted rows: 2 means the old invitation stayed, 1 that it was
      // deleted.
      invite({"trigger"});
      EXPECT_EQ(count("SELECT count(*) FROM invitations_v1"), c.kept ? 2 : 1);
      // The source rows have to go together with their invitation, otherwise orphaned grants would
      // pile up.
      EXPECT_EQ(count("SELECT count(*) FROM invitation_sources_v1 WHERE source_id='src'"), c.kept ? 1 : 0);
    }
  }
}

// ---- Redemption ------------------------------------------------------------------------

TEST_F(PairingTrustStore, RedemptionIssuesACredentialForTheInvitationsSources) {
  // The sources are given out of order, so the sorted list expected below cannot be a mere echo of
  // the input.
  NewInvitation invitation = invite({"zeta", "alpha", "mid"});
  clock_->advance(5);
  // U+3000 is a wide space outside ASCII. Trimming has to recognise it along with the two leading
  // spaces, while the space inside the name stays.
  auto issued = store().redeem_invitation(invitation.token.view(), "  Anna's phone\u3000", 1000);
  ASSERT_TRUE(issued.has_value());
  ASSERT_TRUE(issued->has_value());
  const IssuedCredential& cred = **issued;
  EXPECT_EQ(cred.device_id.size(), 22u);
  const std::string_view bearer = cred.credential.view();
  // 22 characters of device id, a dot and 43 characters of secret make 66. The secret part
  // therefore starts at position 23, which the later substr calls rely on.
  EXPECT_EQ(bearer.size(), 66u);
  EXPECT_TRUE(bearer.substr(0, 23) == cred.device_id + ".");
  EXPECT_TRUE(secret::is_token_alphabet(bearer.substr(23)));
  EXPECT_EQ(cred.sources, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  EXPECT_EQ(cred.expires_at, kT0 + 5 + 1000);

  auto conn = raw();
  auto device = conn.prepare("SELECT name, credential_hash, created_at, expires_at, revoked_at FROM devices_v1");
  ASSERT_TRUE(device && *device->step());
  EXPECT_EQ(device->column_text(0), "Anna's phone");
  // The hash covers the whole bearer text, device id and dot included. Hashing the 43 secret
  // characters alone would not match.
  const SecretHash expected = secret::hash_secret(secret::kDeviceCredentialLabel, bearer).value();
  EXPECT_TRUE(device->column_text(1) == std::string(expected.begin(), expected.end()));
  EXPECT_EQ(device->column_int64(2), kT0 + 5);
  EXPECT_EQ(device->column_int64(3), kT0 + 5 + 1000);
  EXPECT_TRUE(device->column_is_null(4));
  auto consumed = conn.prepare("SELECT consumed_at, consumed_by FROM invitations_v1");
  ASSERT_TRUE(consumed && *consumed->step());
  EXPECT_EQ(consumed->column_int64(0), kT0 + 5);
  EXPECT_EQ(consumed->column_text(1), cred.device_id);
  // The stored bytes hold the device's row (its name), but never the credential.
  const std::string stored = stored_bytes();
  EXPECT_NE(stored.find("Anna's phone"), std::string::npos);
  // Searches for the secret part alone, since the device id in front of it is stored in the clear.
  EXPECT_EQ(stored.find(std::string(bearer.substr(23))), std::string::npos);

  // Once only.
  auto again = store().redeem_invitation(invitation.token.view(), "Other", 1000);
  ASSERT_TRUE(again.has_value());
  // A used token is not an error: the call succeeds and holds no credential, just as for an
  // unknown token.
  EXPECT_FALSE(again->has_value());
}

TEST_F(PairingTrustStore, MalformedOrUnknownTokensAreNotAcceptedAndChangeNothing) {
  NewInvitation invitation = invite();
  const std::string good(invitation.token.view());
  struct Case {
    const char* name;
    std::string token;
  };
  // The rows with "=", "." and the two-byte character are still 43 bytes long, so their length
  // cannot be what rules them out. Malformed and unknown tokens get the same answer, success
  // without a credential, so the caller does not learn which it was.
  const Case cases[] = {
      {"31 bytes", good.substr(0, 31)},
      {"513 bytes", std::string(513, 'a')},
      {"with '='", good.substr(0, 42) + "="},
      {"with '.'", good.substr(0, 20) + "." + good.substr(21)},
      {"non-ASCII", good.substr(0, 41) + "\xc3\xa9"},
      {"empty", ""},
      {"well formed but unknown", std::string(43, 'Q')},
      {"512 bytes, unknown", std::string(512, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = store().redeem_invitation(c.token, "Phone", 1000);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
  }
  // The token is looked at before the name: a malformed token with a bad name
  // is still just not accepted.
  auto both_bad = store().redeem_invitation("short", "   ", 1000);
  ASSERT_TRUE(both_bad.has_value());
  EXPECT_FALSE(both_bad->has_value());
  EXPECT_EQ(count("SELECT count(*) FROM devices_v1"), 0);
  // None of the attempts used up the real invitation, even though several tokens were cut from its
  // text.
  EXPECT_EQ(count("SELECT count(*) FROM invitations_v1 WHERE consumed_at IS NULL"), 1);
}

TEST_F(PairingTrustStore, DeviceNamesAreTrimmedAndChecked) {
  const std::string e_acute = "\xc3\xa9";
  std::string sixty_four, sixty_five;
  // Each character takes two bytes, so the 64-character name is 128 bytes long. A limit that
  // counted bytes instead of characters would refuse it.
  for (int i = 0; i < 64; ++i) sixty_four += e_acute;
  sixty_five = sixty_four + e_acute;
  struct Case {
    const char* name;
    std::string device_name;
    const char* stored;  // nullptr: refused with "device name"
  };
  // U+0085 is a control character that UTF-8 writes as two bytes, so a check for low byte values
  // would miss it. The row with 64 characters leaves `stored` null although it is accepted; the
  // loop handles it separately.
  const Case cases[] = {
      {"only spaces", "   ", nullptr},
      {"empty", "", nullptr},
      {"only Unicode white space", "\u2003\u00a0\u3000", nullptr},
      {"64 characters between spaces", " \t" + sixty_four + "\u3000 ", nullptr},
      {"65 characters", sixty_five, nullptr},
      {"tab inside", "my\tphone", nullptr},
      {"DEL inside", "my\x7fphone", nullptr},
      {"C1 control inside", "my\u0085phone", nullptr},
      {"invalid UTF-8", "phone\xff", nullptr},
      {"plain", "Pixel", "Pixel"},
      {"inner spaces kept", "  My  phone ", "My  phone"},
  };
  std::int64_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewInvitation invitation = invite();
    auto result = store().redeem_invitation(invitation.token.view(), c.device_name, 1000);
    // Recognises the row by its name, so renaming it in the table without changing this line would
    // make the test expect a refusal.
    const bool sixty_four_case = std::string(c.name) == "64 characters between spaces";
    if (c.stored != nullptr || sixty_four_case) {
      ASSERT_TRUE(result.has_value() && result->has_value());
      ++accepted;
      auto devices = store().list_devices();
      ASSERT_TRUE(devices.has_value());
      // Devices are listed by creation time, and the clock moves on after each case, so the last
      // entry is the one just paired.
      EXPECT_EQ(devices->back().name, sixty_four_case ? sixty_four : std::string(c.stored));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().is_input("device name")) << result.error().text();
      // A refused name must not use up the invitation, so the consumed ones still equal the
      // acceptances so far. The whole loop spans 11,000 seconds, too short for a consumed row to
      // be purged.
      EXPECT_EQ(count("SELECT count(*) FROM invitations_v1 WHERE consumed_at IS NOT NULL"), accepted);
    }
    clock_->advance(1000);  // let this case's invitation lapse
  }
}

TEST_F(PairingTrustStore, ExpiredInvitationIsNotAccepted) {
  NewInvitation invitation = invite({"src"}, 60);
  // An invitation is active while its expiry is later than now, so a lifetime of 60 covers seconds
  // 0 to 59.
  clock_->set(kT0 + 60);  // expires_at == now: no longer active
  auto result = store().redeem_invitation(invitation.token.view(), "Phone", 1000);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  // Setting the clock back one second makes the same token work. The refused attempt therefore
  // neither consumed nor deleted the invitation.
  clock_->set(kT0 + 59);
  result = store().redeem_invitation(invitation.token.view(), "Phone", 1000);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
}

TEST_F(PairingTrustStore, SixtyFourUnrevokedDevicesBlockRedemptionUntilOneIsRevoked) {
  std::string first_device;
  for (int i = 0; i < 64; ++i) {
    // Half of them expire at once: expired but unrevoked devices still count.
    IssuedCredential cred = pair({"src"}, i % 2 == 0 ? 1 : 1'000'000);
    if (i == 0) first_device = cred.device_id;
    if (i % 8 == 7) clock_->advance(301);  // keep under the active-invitation limit
  }
  // By now the devices given one second have long expired, yet the 64 places are still taken.
  clock_->advance(10);
  NewInvitation invitation = invite();
  auto refused = store().redeem_invitation(invitation.token.view(), "Phone 65", 1000);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
  // The refusal looks like an unaccepted token, but the invitation stays unconsumed. That is what
  // lets the same token succeed after a device has been revoked.
  EXPECT_EQ(count("SELECT count(*) FROM invitations_v1 WHERE consumed_at IS NULL AND expires_at > 0"), 1);

  ASSERT_TRUE(*store().revoke_device(first_device));
  auto accepted = store().redeem_invitation(invitation.token.view(), "Phone 65", 1000);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(accepted->has_value());
}

TEST_F(PairingTrustStore, RandomnessFailureAbandonsTheOperationBeforeAnyWrite) {
  NewInvitation invitation = invite();
  // Switched off after the invitation exists, because creating it needs random bytes for its
  // token.
  random_->failing = true;
  auto made = store().create_invitation(300, std::vector<std::string>{"src"});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), PairingError::Kind::RandomnessUnavailable);
  auto redeemed = store().redeem_invitation(invitation.token.view(), "Phone", 1000);
  ASSERT_FALSE(redeemed.has_value());
  EXPECT_EQ(redeemed.error().kind(), PairingError::Kind::RandomnessUnavailable);
  // One unconsumed invitation and no device: the failed creation left no row, and the failed
  // redemption did not mark the existing one as used.
  EXPECT_EQ(count("SELECT count(*) FROM invitations_v1 WHERE consumed_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM devices_v1"), 0);
}

TEST_F(PairingTrustStore, ExpiriesNearTheEndsOfTimeSaturate) {
  clock_->set(kI64Max - 10);
  // Ten seconds before the largest time, adding 3600 would overflow. The expiry stops at the
  // maximum instead, which is still later than now, so the invitation can be redeemed.
  NewInvitation invitation = invite({"src"}, 3600);
  EXPECT_EQ(invitation.expires_at, kI64Max);
  auto issued = store().redeem_invitation(invitation.token.view(), "Phone", kI64Max);
  ASSERT_TRUE(issued.has_value() && issued->has_value());
  EXPECT_EQ((*issued)->expires_at, kI64Max);

  // The purge's "now minus a day" at the bottom of the range.
  clock_->set(kI64Min + 5);
  // Creating this invitation also computes the purge limit, 86,400 seconds before a clock that is
  // 5 above the minimum. That subtraction has to saturate rather than wrap round to a far future
  // time.
  NewInvitation early = invite({"src"}, 1);
  EXPECT_EQ(early.expires_at, kI64Min + 6);
  // A negative lifetime is accepted here. Adding the minimum to a time near the minimum would
  // underflow, so the expiry stays at the lowest value.
  auto negative = store().redeem_invitation(early.token.view(), "Phone", kI64Min);
  ASSERT_TRUE(negative.has_value() && negative->has_value());
  EXPECT_EQ((*negative)->expires_at, kI64Min);
}

// ---- Devices and grants -----------------------------------------------------------------

TEST_F(PairingTrustStore, ListDevicesShowsEveryDeviceInCreationThenIdOrder) {
  // The first two devices share one creation time, so their order depends on their ids. The
  // sources are passed unsorted and expected back sorted.
  IssuedCredential a = pair({"s2", "s1"}, 100);
  IssuedCredential b = pair({"s3"}, 1000);
  clock_->advance(50);
  IssuedCredential c = pair({"s1"}, 1000);
  ASSERT_TRUE(*store().revoke_device(b.device_id));
  clock_->advance(100);  // a is now expired

  auto devices = store().list_devices();
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 3u);
  // Ids are random, so which of the two comes first changes from run to run and has to be worked
  // out before comparing.
  const bool a_first = a.device_id < b.device_id;
  const DeviceInfo expected_a{a.device_id, "Phone", kT0, kT0 + 100, std::nullopt, {"s1", "s2"}};
  // Revoked at kT0 + 50. Revoked and expired devices stay in the list, and the caller tells them
  // apart by the two timestamps.
  const DeviceInfo expected_b{b.device_id, "Phone", kT0, kT0 + 1000, kT0 + 50, {"s3"}};
  EXPECT_EQ((*devices)[0], a_first ? expected_a : expected_b);
  EXPECT_EQ((*devices)[1], a_first ? expected_b : expected_a);
  EXPECT_EQ((*devices)[2], (DeviceInfo{c.device_id, "Phone", kT0 + 50, kT0 + 1050, std::nullopt, {"s1"}}));
}

TEST_F(PairingTrustStore, RevokingTwiceKeepsTheFirstTime) {
  IssuedCredential cred = pair();
  clock_->advance(10);
  EXPECT_TRUE(*store().revoke_device(cred.device_id));
  // The second call comes ten seconds later, so overwriting the time would show as kT0 + 20 at the
  // end. The result is true just when a device was newly revoked; a repeat and an unknown id both
  // answer false without an error.
  clock_->advance(10);
  EXPECT_FALSE(*store().revoke_device(cred.device_id));
  EXPECT_FALSE(*store().revoke_device("no-such-device"));
  EXPECT_EQ(store().list_devices()->front().revoked_at, kT0 + 10);
}

TEST_F(PairingTrustStore, GrantToLiveReachesLiveDevicesAndActiveInvitationsOnly) {
  IssuedCredential live = pair({"a"}, 1000);
  IssuedCredential revoked = pair({"a"}, 1000);
  IssuedCredential expiring = pair({"a"}, 10);
  ASSERT_TRUE(*store().revoke_device(revoked.device_id));
  NewInvitation lapsing = invite({"a"}, 10);
  clock_->advance(10);  // `expiring` and `lapsing` end exactly now
  // Created after the clock has moved, so it is the one unredeemed invitation still active when
  // the grant is made.
  NewInvitation pending = invite({"a"}, 300);

  ASSERT_TRUE(store().grant_source_to_live("new-folder").has_value());
  std::map<std::string, std::vector<std::string>> sources;
  auto devices = store().list_devices();
  ASSERT_TRUE(devices.has_value());
  for (const auto& d : *devices) sources[d.device_id] = d.sources;
  EXPECT_EQ(sources[live.device_id], (std::vector<std::string>{"a", "new-folder"}));
  EXPECT_EQ(sources[revoked.device_id], (std::vector<std::string>{"a"}));
  EXPECT_EQ(sources[expiring.device_id], (std::vector<std::string>{"a"}));
  // One row in total: the lapsed invitation and the three already redeemed ones did not receive
  // the new source.
  EXPECT_EQ(count("SELECT count(*) FROM invitation_sources_v1 WHERE source_id='new-folder'"), 1);

  // A repeat changes nothing; the pending invitation passes the grant on.
  ASSERT_TRUE(store().grant_source_to_live("new-folder").has_value());
  // The grant was added to the invitation after its token had been handed out. The device still
  // receives it, because redemption takes the sources the invitation has at that moment.
  auto issued = store().redeem_invitation(pending.token.view(), "Late phone", 1000);
  ASSERT_TRUE(issued.has_value() && issued->has_value());
  EXPECT_EQ((*issued)->sources, (std::vector<std::string>{"a", "new-folder"}));

  auto bad = store().grant_source_to_live("bad/id");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is_input("source ids"));
}

TEST_F(PairingTrustStore, GrantToDeviceOnlyForALiveDevice) {
  IssuedCredential live = pair({"a"}, 1000);
  IssuedCredential revoked = pair({"a"}, 1000);
  IssuedCredential expired = pair({"a"}, 5);
  ASSERT_TRUE(*store().revoke_device(revoked.device_id));
  clock_->advance(5);
  struct Case {
    const char* name;
    std::string device;
    std::string source;
    bool granted;
  };
  // True means that the device is live and holds the source after the call, not that a row was
  // added, so an existing or repeated grant is true as well. A device that cannot receive the
  // grant gives false, not an error.
  const Case cases[] = {
      {"live, new grant", live.device_id, "sub", true},
      {"live, existing grant", live.device_id, "a", true},
      {"live, repeated", live.device_id, "sub", true},
      {"revoked", revoked.device_id, "sub", false},
      {"expired (expires_at == now)", expired.device_id, "sub", false},
      {"unknown device", "nobody", "sub", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = store().grant_source_to_device(c.device, c.source);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.granted);
  }
  // The source was granted twice to the live device and offered to three others, yet a single row
  // exists.
  EXPECT_EQ(count("SELECT count(*) FROM device_sources_v1 WHERE source_id='sub'"), 1);
  auto bad = store().grant_source_to_device(live.device_id, std::string(129, 'x'));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is_input("source ids"));
}

// ---- Failures ------------------------------------------------------------------------------

TEST_F(PairingTrustStore, PoisonedStoreRefusesEveryOperation) {
  // Made before the store is poisoned, so its token is good and the refusal below cannot be blamed
  // on the token.
  NewInvitation invitation = invite();
  store().poison_for_test();
  const std::vector<std::string> sources = {"src"};
  // Poisoning is reported as an input error with its own detail text. It takes precedence over the
  // usual answers: revoking an unknown device would otherwise be a plain false.
  const auto poisoned = [](const PairingError& e) { return e.is_input("store poisoned"); };
  EXPECT_TRUE(poisoned(store().create_invitation(300, sources).error()));
  EXPECT_TRUE(poisoned(store().redeem_invitation(invitation.token.view(), "Phone", 1000).error()));
  EXPECT_TRUE(poisoned(store().list_devices().error()));
  EXPECT_TRUE(poisoned(store().revoke_device("d").error()));
  EXPECT_TRUE(poisoned(store().grant_source_to_live("s").error()));
  EXPECT_TRUE(poisoned(store().grant_source_to_device("d", "s").error()));
  EXPECT_TRUE(poisoned(store().lock().error()));
}

TEST_F(PairingTrustStore, SqliteFailuresAreDatabaseErrorsAndRollBack) {
  // Makes the store create its tables and leaves one committed invitation, the baseline for the
  // count at the end.
  invite();
  {
    auto conn = raw();
    // Removes the table that creation writes second, so the first insert succeeds and the
    // operation then fails half way through.
    ASSERT_TRUE(conn.exec("DROP TABLE invitation_sources_v1"));
  }
  clock_->advance(1);
  auto made = store().create_invitation(300, std::vector<std::string>{"src"});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), PairingError::Kind::Database);
  // The text from SQLite is passed on, and it names the missing table. This also shows that the
  // failure is the one set up above.
  EXPECT_NE(made.error().text().find("invitation_sources_v1"), std::string::npos);
  // The invitation row inserted before the failing statement was rolled back.
  EXPECT_EQ(count("SELECT count(*) FROM invitations_v1"), 1);
}

TEST_F(PairingTrustStore, SecretsDoNotPrint) {
  NewInvitation invitation = invite();
  const std::string printed = ::testing::PrintToString(invitation);
  EXPECT_EQ(printed.find(std::string(invitation.token.view())), std::string::npos);
  // The expiry does appear, so the token is missing because it was held back and not because
  // nothing was printed.
  EXPECT_NE(printed.find(std::to_string(invitation.expires_at)), std::string::npos);
  IssuedCredential cred = pair();
  const std::string shown = ::testing::PrintToString(cred);
  // Tests the part after the device id, since the id itself is printed and may be.
  EXPECT_EQ(shown.find(std::string(cred.credential.view().substr(23))), std::string::npos);
  EXPECT_NE(shown.find(cred.device_id), std::string::npos);
}

}  // namespace
}  // namespace sorvane::pairing
