// Planned operations and applied outcomes: validation, the exact stored
// texts, and strict reading of damaged records.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sorvane/desktop/authorized_folder.h"
#include "sorvane/desktop/codec.h"
#include "sorvane/desktop/intent_records.h"
#include "temp_dir.h"

namespace sorvane::executor {
namespace {

using testing::TempDir;

// Seven fields split by semicolons, the last a digest of 64 characters. The exact-text tests need
// this string to come back from encode() character for character, so a change here must stay in
// the form that decode_snapshot reads and the encoder writes.
const std::string kBeforeText =
    "1024;1700000000;5;1690000000.7;2049;77;" + std::string(64, 'a');

// Builds the snapshot by decoding kBeforeText, so no test has to create a real file with that
// size, time and digest. gtest's ASSERT macros need a void function, hence EXPECT and an empty
// snapshot as fallback: a failed decode marks the test as failed but lets it run on.
FileSnapshot snapshot_of(const AuthorizedFolder& folder, std::string relative) {
  auto decoded = folder.decode_snapshot(relative, kBeforeText);
  EXPECT_TRUE(decoded) << decoded.error().text();
  return decoded ? *decoded : FileSnapshot{};
}

std::string error_text(const ExecError& error) { return error.text(); }

// Gives each test a fresh temporary directory with two authorized folders in it. Most tests work
// in "photos"; "other" supplies a root that a record for "photos" must not carry.
class RecordsTest : public ::testing::Test {
 protected:
  // The ASSERTs matter here: gtest does not run the test body after a fatal failure in SetUp, so
  // folder() and other_ can be dereferenced in the tests without a check.
  void SetUp() override {
    dir_.make_dir("photos");
    dir_.make_dir("other");
    auto folder = AuthorizedFolder::authorize(dir_.join("photos"));
    ASSERT_TRUE(folder) << folder.error().text();
    folder_.emplace(*folder);
    auto other = AuthorizedFolder::authorize(dir_.join("other"));
    ASSERT_TRUE(other) << other.error().text();
    other_.emplace(*other);
  }

  // Valid only once SetUp has filled folder_; before that the optional is empty and dereferencing
  // it is undefined.
  const AuthorizedFolder& folder() const { return *folder_; }
  // A well-formed intent with one line replaced ("key=value") or removed
  // ("key" alone).
  std::string intent_with(std::string_view change) const {
    // Without "=" find gives npos and substr takes the whole text, so "root" names the line to
    // drop, while "root=/x" gives the key "root". An empty change gives an empty key, which
    // matches no line and leaves the intent whole. A key that is not among the five lines below is
    // ignored without notice, so a misspelt one yields an intact record.
    const std::string key(change.substr(0, change.find('=')));
    codec::Writer writer(records::kIntentHeader);
    // The same order of keys as encode() writes for an organise operation. The default source lies
    // in "2024" and the destination is "Keep", so the unchanged intent passes the check for a file
    // that is already in its destination.
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"root", folder().root()}, {"source", "2024/IMG_1.jpg"}, {"before", kBeforeText}, {"action", "organise"},
        {"destination", "Keep"}};
    for (const auto& [k, v] : lines) {
      if (k != key) {
        writer.put(k, v);
      } else if (change.find('=') != std::string_view::npos) {
        // Cuts at the first "=", so a replacement value may itself hold one.
        writer.put(k, change.substr(change.find('=') + 1));
      }
    }
    return writer.finish();
  }

  // Declared before the folders so that it is destroyed after them, as members go in reverse
  // order.
  TempDir dir_;
  // Optional because the fixture is constructed before SetUp has directories to authorize.
  std::optional<AuthorizedFolder> folder_;
  std::optional<AuthorizedFolder> other_;
};

// Pins the whole text of a trash intent: header, root, source, before, action, each ended by a
// line feed, and no destination line. The root comes from the folder passed to encode(), and
// decode() is given the same folder to compare it with.
TEST_F(RecordsTest, TrashIntentHasExactTextAndReadsBack) {
  auto op = PlannedOperation::trash(snapshot_of(folder(), "IMG_1.jpg"));
  ASSERT_TRUE(op) << op.error().text();
  const std::string text = op->encode(folder());
  EXPECT_EQ(text, "sorvane-intent-v1\nroot=" + folder().root() + "\nsource=IMG_1.jpg\nbefore=" + kBeforeText +
                      "\naction=trash\n");
  auto decoded = PlannedOperation::decode(folder(), text);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, *op);
  EXPECT_EQ(decoded->destination_path(), std::nullopt);
}

TEST_F(RecordsTest, OrganiseIntentCarriesDestinationAndReadsBack) {
  auto op = PlannedOperation::organise(snapshot_of(folder(), "2024/IMG_1.jpg"), "Keep");
  ASSERT_TRUE(op) << op.error().text();
  // The destination path is the chosen folder plus the file's own name; the "2024" part of the
  // source is dropped.
  EXPECT_EQ(op->destination_path(), "Keep/IMG_1.jpg");
  const std::string text = op->encode(folder());
  EXPECT_TRUE(text.ends_with("\naction=organise\ndestination=Keep\n")) << text;
  auto decoded = PlannedOperation::decode(folder(), text);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, *op);
}

// Unlike the other keys, a missing destination does not make the intent unreadable. It gives an
// organise action that passes validate() but has no destination path, so code that uses a decoded
// organise must be ready for an empty destination_path().
TEST_F(RecordsTest, OrganiseWithoutDestinationKeyReadsBackAsNothingToMove) {
  auto decoded = PlannedOperation::decode(folder(), intent_with("destination"));
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->action, PlannedAction::organise(std::nullopt));
  EXPECT_TRUE(decoded->validate());
  EXPECT_EQ(decoded->destination_path(), std::nullopt);
}

// A raw line feed or carriage return would break the line format, so they are written as %0A and
// %0D, and "%" as %25 to keep the escapes unambiguous. The "=" in "a%b=c.jpg" stays as it is,
// which works because a line is split at its first "=".
TEST_F(RecordsTest, RootAndSourceWithLineBreaksRoundTrip) {
  dir_.make_dir("line\nbreak");
  dir_.make_dir("line\nbreak/sub\rdir");
  auto odd = AuthorizedFolder::authorize(dir_.join("line\nbreak"));
  ASSERT_TRUE(odd) << odd.error().text();
  auto op = PlannedOperation::trash(snapshot_of(*odd, "sub\rdir/a%b=c.jpg"));
  ASSERT_TRUE(op) << op.error().text();
  const std::string text = op->encode(*odd);
  // Expects the temporary directory's path to appear unescaped, so that path must not itself hold
  // a character that gets escaped.
  EXPECT_NE(text.find("root=" + dir_.path()), std::string::npos);
  EXPECT_NE(text.find("%0Abreak\nsource=sub%0Ddir/a%25b=c.jpg\n"), std::string::npos) << text;
  auto decoded = PlannedOperation::decode(*odd, text);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, *op);
}

// Validation, first failure wins; the same rules run on planning and reading.
TEST_F(RecordsTest, ValidationRules) {
  struct Case {
    const char* name;
    std::string source;
    std::optional<std::string> destination;  // organise when set
    std::string error;                       // empty: valid
  };
  const std::string bad_name = "filesystem safety check failed: InvalidFilename";
  // The name rules hold for trash as well as organise. "Keep/IMG_1.jpg" may move to "Keep2", so
  // the parent must match as a whole name and not as a prefix, while "Keep//IMG_1.jpg" still
  // counts as being in "Keep". An empty destination is a set value and is refused as a bad name;
  // it is not the same as nullopt, which selects trash here.
  const std::vector<Case> cases = {
      {"plain trash", "IMG_1.jpg", std::nullopt, ""},
      {"nested organise", "2024/IMG_1.jpg", "Keep", ""},
      {"organise to another folder named like the file", "Keep/IMG_1.jpg", "Keep2", ""},
      {"empty source", "", std::nullopt, "invalid operation: source has no file name"},
      {"source ends in ..", "2024/..", std::nullopt, "invalid operation: source has no file name"},
      {"source is the root", "/", std::nullopt, "invalid operation: source has no file name"},
      {"reserved name", "2024/NUL.jpg", std::nullopt, bad_name},
      {"name ends in a full stop", "IMG_1.", std::nullopt, bad_name},
      {"name with a colon", "a:b.jpg", "Keep", bad_name},
      {"source not UTF-8", "\xff\xfe/IMG_\xe9.jpg", "Keep", ""},
      {"destination holds a slash", "IMG_1.jpg", "Keep/Sub", bad_name},
      {"destination is ..", "IMG_1.jpg", "..", bad_name},
      {"destination is empty", "IMG_1.jpg", "", bad_name},
      {"already in that folder", "Keep/IMG_1.jpg", "Keep", "invalid operation: file is already in that folder"},
      {"already there, doubled separators", "Keep//IMG_1.jpg", "Keep", "invalid operation: file is already in that folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSnapshot before = snapshot_of(folder(), "x.jpg");
    // The path is replaced after decoding, so that sources such as "" or "/" reach the operation's
    // own validation, whatever decode_snapshot would make of them.
    before.relative_path = c.source;
    auto op = c.destination ? PlannedOperation::organise(before, *c.destination) : PlannedOperation::trash(before);
    // Success is mapped to an empty string, so a single comparison covers both valid and refused
    // cases and shows the actual error when they differ.
    EXPECT_EQ(op ? std::string() : error_text(op.error()), c.error);
  }
}

// Each damaged field of a stored intent, with the error it must give.
TEST_F(RecordsTest, DamagedIntentsAreRefusedWhole) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Which error appears depends on the field: a missing key, bad syntax or unknown action is
  // unreadable, a before value that does not parse counts as a changed file, and a foreign root is
  // outside the folder.
  const std::string unreadable = "stored operation data is unreadable: operation intent";
  const std::string changed = "filesystem safety check failed: ChangedSinceReview";
  const std::string outside = "filesystem safety check failed: OutsideAuthorizedFolder";
  std::string other_root = intent_with("root=" + other_->root());
  std::string other_root_no_source = intent_with("root=" + other_->root());
  // intent_with changes one key at a time, so the second damage is done by hand. The count runs
  // from "source=" to the line feed that ends the line, plus one to take the line feed too;
  // otherwise an empty line would remain.
  other_root_no_source.erase(other_root_no_source.find("source="),
                             other_root_no_source.find('\n', other_root_no_source.find("source=")) -
                                 other_root_no_source.find("source=") + 1);
  // substr(18) skips "sorvane-intent-v1" and its line feed, 17 + 1 characters, so only the header
  // differs. Lines added after intent_with("") bypass the writer and reach the reader exactly as
  // typed. The damaged "x" line belongs to no field of an intent and still refuses the whole
  // record. The last three cases are well-formed text that fails the same validation as planning
  // does. An empty error marks the one case that must decode.
  const std::vector<Case> cases = {
      {"another header", "sorvane-outcome-v1\n" + intent_with("").substr(18), unreadable},
      {"header with CR", "sorvane-intent-v1\r\n" + intent_with("").substr(18), unreadable},
      {"bad escape", intent_with("") + "x=%0a\n", unreadable},
      {"line without =", intent_with("") + "junk\n", unreadable},
      {"root missing", intent_with("root"), unreadable},
      {"another root", other_root, outside},
      {"another root wins over a missing source", other_root_no_source, outside},
      {"root with a trailing slash is the same root", intent_with("root=" + folder().root() + "/"), ""},
      {"source missing", intent_with("source"), unreadable},
      {"before missing", intent_with("before"), unreadable},
      {"before with six fields", intent_with("before=1024;1700000000;5;-;2049;77"), changed},
      {"before with a 63-digit digest", intent_with("before=1024;1700000000;5;-;2049;77;" + std::string(63, 'a')),
       changed},
      {"before with a bad number", intent_with("before=1x24;1700000000;5;-;2049;77;" + std::string(64, 'a')), changed},
      {"action missing", intent_with("action"), unreadable},
      {"unknown action", intent_with("action=delete"), unreadable},
      {"action in capitals", intent_with("action=Trash"), unreadable},
      {"invalid destination", intent_with("destination=../x"), "filesystem safety check failed: InvalidFilename"},
      {"invalid source", intent_with("source=2024/.."), "invalid operation: source has no file name"},
      {"already in the destination", intent_with("source=Keep/IMG_1.jpg"),
       "invalid operation: file is already in that folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = PlannedOperation::decode(folder(), c.text);
    EXPECT_EQ(decoded ? std::string() : error_text(decoded.error()), c.error);
  }
}

// A path that is not UTF-8 is written for people under its key and exactly
// under its "_bytes" key; reading takes the exact one.
TEST_F(RecordsTest, PathsThatAreNotUtf8KeepTheirExactBytes) {
  // The two names differ in one byte, E9 against E8. Neither is valid UTF-8 at that point, so both
  // are displayed as "a" followed by the replacement character EF BF BD.
  dir_.make_dir("a\xe9");
  dir_.make_dir("a\xe8");
  auto folder = AuthorizedFolder::authorize(dir_.join("a\xe9"));
  auto twin = AuthorizedFolder::authorize(dir_.join("a\xe8"));
  ASSERT_TRUE(folder && twin);
  auto op = PlannedOperation::organise(snapshot_of(*folder, "sub\xe9/IMG\xff.jpg"), "Keep");
  ASSERT_TRUE(op) << op.error().text();
  const std::string text = op->encode(*folder);
  // The exact form is escaped twice. Byte E9 first becomes "%E9", then the line writer turns "%"
  // into "%25", which gives "a%25E9". In the display form each bad byte becomes one replacement
  // character. The destination is valid UTF-8 and so gets no "_bytes" line.
  EXPECT_EQ(text, "sorvane-intent-v1\nroot=" + dir_.path() + "/a\xEF\xBF\xBD\nroot_bytes=" + dir_.path() +
                      "/a%25E9\nsource=sub\xEF\xBF\xBD/IMG\xEF\xBF\xBD.jpg\nsource_bytes=sub%25E9/IMG%25FF.jpg"
                      "\nbefore=" + kBeforeText + "\naction=organise\ndestination=Keep\n");
  auto decoded = PlannedOperation::decode(*folder, text);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, *op);
  // Guards against taking the display form, which would put replacement characters in the path and
  // name a different file.
  EXPECT_EQ(decoded->before.relative_path, "sub\xe9/IMG\xff.jpg");

  // The folders' names differ only in a byte that is not UTF-8 and show
  // alike: a record of one is still refused for the other, and so is a record
  // that names the folder only in display form.
  const std::string outside = "filesystem safety check failed: OutsideAuthorizedFolder";
  // The root line of this text would match the twin's display form; the exact bytes in root_bytes
  // are what tell the two apart.
  auto refused = PlannedOperation::decode(*twin, text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), outside);
  std::string shown_only = text;
  const std::size_t exact_line = shown_only.find("root_bytes=");
  // Removes the root_bytes line with its line feed: the search stops at the line feed before
  // "source=", and the added one includes it. What is left is the display root, which equals
  // neither folder's real path, so even the folder that wrote the record refuses it.
  shown_only.erase(exact_line, shown_only.find("\nsource=") - exact_line + 1);
  for (const AuthorizedFolder* f : {&*folder, &*twin}) {
    auto lossy = PlannedOperation::decode(*f, shown_only);
    ASSERT_FALSE(lossy);
    EXPECT_EQ(lossy.error().text(), outside);
  }

  // An exact form that does not read makes the record unreadable: its
  // display form would name another path.
  // (In the record text "%" itself is written "%25".)
  for (const std::string& damaged : {"root_bytes=" + dir_.path() + "/a%25e9", std::string("source_bytes=sub%25E")}) {
    SCOPED_TRACE(damaged);
    std::string bad = text;
    const std::string key = damaged.substr(0, damaged.find('=') + 1);
    const std::size_t at = bad.find(key);
    // Replaces the line up to but not including its line feed, so the lines after it stay intact
    // and the damaged value is the only difference.
    bad.replace(at, bad.find('\n', at) - at, damaged);
    auto unreadable = PlannedOperation::decode(*folder, bad);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().text(), "stored operation data is unreadable: operation intent");
  }
}

// Records of paths that are valid UTF-8, as every record stored so far: they
// read as before and are written again to the same bytes (so the digests of
// stored intents do not change).
TEST_F(RecordsTest, StoredRecordsOfUtf8PathsReadAndWriteUnchanged) {
  dir_.make_dir("Ferien \xC3\xA9t\xC3\xA9");
  auto folder = AuthorizedFolder::authorize(dir_.join("Ferien \xC3\xA9t\xC3\xA9"));
  ASSERT_TRUE(folder);
  const std::string root = folder->root();
  const std::vector<std::string> intents = {
      "sorvane-intent-v1\nroot=" + root + "\nsource=IMG_1.jpg\nbefore=" + kBeforeText + "\naction=trash\n",
      "sorvane-intent-v1\nroot=" + root + "\nsource=2024/Caf\xC3\xA9 \xF0\x9F\x93\xB7.jpg\nbefore=" + kBeforeText +
          "\naction=organise\ndestination=Keep\n",
  };
  // Comparing the text, and not just the decoded value, catches any change in key order, escaping
  // or added "_bytes" lines. The samples include two-byte and four-byte UTF-8 characters, which
  // must be written as they are.
  for (const std::string& text : intents) {
    auto decoded = PlannedOperation::decode(*folder, text);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded->encode(*folder), text);
  }
  const std::vector<std::string> outcomes = {
      "sorvane-outcome-v1\nbefore_path=2024/Caf\xC3\xA9.jpg\nbefore=" + kBeforeText +
          "\nafter_path=Keep/Caf\xC3\xA9.jpg\nafter=" + kBeforeText + "\nrecovered=1\n",
      "sorvane-outcome-v1\nbefore_path=Caf\xC3\xA9.jpg\nbefore=" + kBeforeText +
          "\ntrash_provider=user_trash\ntrash_location=/home/\xC3\xA9/.local/share/Trash/files/0123-Caf\xC3\xA9.jpg"
          "\ntrash_token=0123-Caf\xC3\xA9.jpg\ntrash_snapshot=" +
          kBeforeText + "\ntrash_restorable=1\nrecovered=0\n",
  };
  for (const std::string& text : outcomes) {
    auto decoded = AppliedOutcome::decode(text);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded->encode(), text);
  }
}

// The appended lines contradict the first ones. If the last value won, this would read as trash;
// if the keys were mixed, as organise to "Other".
TEST_F(RecordsTest, RepeatedKeysUseTheFirstValue) {
  auto decoded = PlannedOperation::decode(folder(), intent_with("") + "action=trash\ndestination=Other\n");
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->action, PlannedAction::organise("Keep"));
}

TEST(OutcomeRecordTest, TextsOfEachShape) {
  // The fields in order are before_path, before, after_path, after, trash and recovered. With the
  // three optional ones empty, their lines are left out, but recovered is written even when false.
  AppliedOutcome plain{"a/IMG_1.jpg", kBeforeText, std::nullopt, std::nullopt, std::nullopt, false};
  EXPECT_EQ(plain.encode(), "sorvane-outcome-v1\nbefore_path=a/IMG_1.jpg\nbefore=" + kBeforeText + "\nrecovered=0\n");

  AppliedOutcome half = plain;
  half.after_path = "Keep/IMG_1.jpg";  // without `after`: neither is written
  EXPECT_EQ(half.encode(), plain.encode());

  AppliedOutcome moved = plain;
  moved.after_path = "Keep/IMG_1.jpg";
  moved.after = kBeforeText;
  moved.recovered = true;
  EXPECT_EQ(moved.encode(), "sorvane-outcome-v1\nbefore_path=a/IMG_1.jpg\nbefore=" + kBeforeText +
                                "\nafter_path=Keep/IMG_1.jpg\nafter=" + kBeforeText + "\nrecovered=1\n");

  AppliedOutcome trashed = plain;
  // The receipt holds provider, location, token, snapshot and restorable. The line feed in the
  // file name must be escaped in both location and token.
  trashed.trash = TrashReceipt{"staged", "/data/trash/0123-IMG\n1.jpg", "0123-IMG\n1.jpg", kBeforeText, true};
  EXPECT_EQ(trashed.encode(), "sorvane-outcome-v1\nbefore_path=a/IMG_1.jpg\nbefore=" + kBeforeText +
                                  "\ntrash_provider=staged\ntrash_location=/data/trash/0123-IMG%0A1.jpg"
                                  "\ntrash_token=0123-IMG%0A1.jpg\ntrash_snapshot=" +
                                  kBeforeText + "\ntrash_restorable=1\nrecovered=0\n");

  // `half` is not in this list because it cannot round trip: its after_path is never written, so
  // it would read back equal to `plain`.
  for (const AppliedOutcome* outcome : {&plain, &moved, &trashed}) {
    auto decoded = AppliedOutcome::decode(outcome->encode());
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, *outcome);
  }
}

TEST(OutcomeRecordTest, PathsThatAreNotUtf8KeepTheirExactBytes) {
  AppliedOutcome moved{"caf\xe9.jpg", kBeforeText, "Keep/caf\xe9.jpg", kBeforeText, std::nullopt, false};
  EXPECT_EQ(moved.encode(), "sorvane-outcome-v1\nbefore_path=caf\xEF\xBF\xBD.jpg\nbefore_path_bytes=caf%25E9.jpg"
                            "\nbefore=" + kBeforeText +
                                "\nafter_path=Keep/caf\xEF\xBF\xBD.jpg\nafter_path_bytes=Keep/caf%25E9.jpg\nafter=" +
                                kBeforeText + "\nrecovered=0\n");
  // The location mixes a bad byte, FF, with a real replacement character that belongs to the name.
  // In the exact form that character is escaped byte by byte as %25EF%25BF%25BD, so it cannot be
  // confused with one that merely stands in for a bad byte. The token holds the same character but
  // is valid UTF-8 throughout, so it gets no "_bytes" line and must read back unchanged.
  AppliedOutcome trashed{"caf\xe9.jpg", kBeforeText, std::nullopt, std::nullopt,
                         TrashReceipt{"volume_trash", "/media/\xff/.Trash-1000/files/0123-caf\xEF\xBF\xBD.jpg",
                                      "0123-caf\xEF\xBF\xBD.jpg", kBeforeText, true},
                         false};
  const std::string text = trashed.encode();
  EXPECT_NE(text.find("\ntrash_location=/media/\xEF\xBF\xBD/.Trash-1000/files/0123-caf\xEF\xBF\xBD.jpg"
                      "\ntrash_location_bytes=/media/%25FF/.Trash-1000/files/0123-caf%25EF%25BF%25BD.jpg"
                      "\ntrash_token=0123-caf\xEF\xBF\xBD.jpg\n"),
            std::string::npos)
      << text;
  for (const AppliedOutcome* outcome : {&moved, &trashed}) {
    auto decoded = AppliedOutcome::decode(outcome->encode());
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, *outcome);
  }

  // The exact form is preferred wherever it stands; one that does not read
  // makes the outcome unreadable, even beside a receipt that is incomplete.
  auto exact = AppliedOutcome::decode("sorvane-outcome-v1\nbefore_path_bytes=b%25E9\nbefore_path=shown\nbefore=x\n");
  // The record has "before=x", which is no snapshot text. An outcome keeps this field as plain
  // text, whereas an intent parses it and would refuse.
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->before_path, "b\xe9");
  // After the line's own unescaping these are "b%e9", "%" and "%41". The last is a well-formed
  // escape for the letter A, but the writer leaves plain letters alone, so only the one spelling
  // that it would produce is accepted.
  for (const char* damaged : {"before_path_bytes=b%25e9", "after_path_bytes=%25", "trash_location_bytes=%2541"}) {
    SCOPED_TRACE(damaged);
    // after_path has no after, and trash_location has none of the other receipt lines. Such gaps
    // alone would be tolerated, so the refusal must come from the damaged line.
    auto refused = AppliedOutcome::decode(std::string("sorvane-outcome-v1\nbefore_path=b\nbefore=x\nafter_path=a\n"
                                                      "trash_location=t\n") + damaged + "\n");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "stored operation data is unreadable: operation outcome");
  }
}

TEST(OutcomeRecordTest, LenientFieldsAndRefusals) {
  const std::string head = "sorvane-outcome-v1\nbefore_path=IMG_1.jpg\nbefore=" + kBeforeText + "\n";
  // A receipt with every line except trash_restorable, so that the cases can add that line with
  // different values.
  const std::string receipt_without_flag =
      "trash_provider=staged\ntrash_location=/t/x\ntrash_token=x\ntrash_snapshot=" + kBeforeText + "\n";
  // The flags default to false so that refused cases can stop after the error text; they are not
  // looked at when decoding fails.
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: decodes
    bool has_trash = false;
    bool restorable = false;
    bool recovered = false;
    bool has_after_path = false;
    bool has_after = false;
  };
  // Flags are true only for exactly "1". A missing recovered line reads as false, but a missing
  // trash_restorable drops the whole receipt, while "yes" keeps the receipt with restorable false.
  // A lone after_path or after is kept on reading, although encode() writes after_path only with
  // its partner. substr(19) skips "sorvane-outcome-v1" and its line feed, 18 + 1 characters.
  const std::vector<Case> cases = {
      {"no recovered line", head, "", false, false, false},
      {"recovered 1", head + "recovered=1\n", "", false, false, true},
      {"recovered true is not 1", head + "recovered=true\n", "", false, false, false},
      {"recovered 01 is not 1", head + "recovered=01\n", "", false, false, false},
      {"receipt without restorable is absent", head + receipt_without_flag, "", false, false, false},
      {"receipt restorable 1", head + receipt_without_flag + "trash_restorable=1\n", "", true, true, false},
      {"receipt restorable yes", head + receipt_without_flag + "trash_restorable=yes\n", "", true, false, false},
      {"after_path alone", head + "after_path=Keep/IMG_1.jpg\n", "", false, false, false, true, false},
      {"after alone", head + "after=" + kBeforeText + "\n", "", false, false, false, false, true},
      {"before_path missing", "sorvane-outcome-v1\nbefore=" + kBeforeText + "\n",
       "stored operation data is unreadable: operation outcome"},
      {"before missing", "sorvane-outcome-v1\nbefore_path=IMG_1.jpg\n",
       "stored operation data is unreadable: operation outcome"},
      {"an intent header", "sorvane-intent-v1\n" + head.substr(19),
       "stored operation data is unreadable: operation outcome"},
      {"empty text", "", "stored operation data is unreadable: operation outcome"},
      {"bad escape", head + "recovered=%2\n", "stored operation data is unreadable: operation outcome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = AppliedOutcome::decode(c.text);
    // An ASSERT, so that a case which decodes against expectation, or fails to, ends the test
    // before the field checks below.
    ASSERT_EQ(decoded ? std::string() : decoded.error().text(), c.error);
    if (!decoded) continue;
    EXPECT_EQ(decoded->before_path, "IMG_1.jpg");
    EXPECT_EQ(decoded->trash.has_value(), c.has_trash);
    // restorable lives inside the receipt, so it can be compared only when there is one; the line
    // above has already checked whether there should be.
    if (decoded->trash) {
      EXPECT_EQ(decoded->trash->restorable, c.restorable);
    }
    EXPECT_EQ(decoded->recovered, c.recovered);
    EXPECT_EQ(decoded->after_path.has_value(), c.has_after_path);
    EXPECT_EQ(decoded->after.has_value(), c.has_after);
  }
}

}  // namespace
}  // namespace sorvane::executor
