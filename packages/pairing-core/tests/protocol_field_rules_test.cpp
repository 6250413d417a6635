// Field rules: one table per rule, a name per row.
#include "sorvane/protocol/field_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvane::protocol {
namespace {

struct TextCase {
  const char* name;
  // Holds its own length, so a row can contain a NUL byte: std::string("a\0b", 3) keeps three
  // bytes, where the bare literal would end after the a.
  std::string text;
  bool accepted;
};

// Uses EXPECT, not ASSERT, so one wrong row does not hide the rows after it. The rule name and row
// name in the failure text tell which case broke. Rules that return something other than bool need
// a loop of their own, as clean_folder_name has.
void run_table(const char* rule_name, bool (*rule)(std::string_view),
               const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(rule(c.text), c.accepted) << rule_name << ": " << c.name;
  }
}

// Joins n copies of a unit that may be several bytes long, which the std::string fill constructor
// cannot do. The count is in units, not bytes: 1024 copies of kAstral make 4096 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Four bytes, two UTF-16 units and one character, so a limit that counts the wrong measure gives a
// different answer.
const std::string kAstral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
const std::string kNel = "\xC2\x85";             // U+0085
const std::string kNbsp = "\xC2\xA0";            // U+00A0
const std::string kIdeoSpace = "\xE3\x80\x80";   // U+3000
const std::string kEAcute = "\xC3\xA9";          // U+00E9

// An opaque id has 1 to 256 bytes from ASCII letters, digits and the signs - . _ and colon. It may
// not start with a dot or hold two dots in a row, and a letter directly followed by a colon may
// not open it. So c:x fails, while 1:x passes because 1 is no letter, and ab:x because the colon
// comes third.
TEST(FieldRules, OpaqueId) {
  run_table("is_opaque_id", is_opaque_id,
            {
                {"single letter", "a", true},
                {"256 bytes", std::string(256, 'x'), true},
                {"empty", "", false},
                {"257 bytes", std::string(257, 'x'), false},
                {"double dot inside", "a..b", false},
                {"double dot at end", "ab..", false},
                {"leading dot", ".a", false},
                {"lone dot", ".", false},
                {"trailing dot", "a.", true},
                {"inner dot", "a.b", true},
                {"drive letter", "C:", false},
                {"letter colon prefix", "c:x", false},
                {"digit colon", "1:x", true},
                {"underscore colon", "_:x", true},
                {"colon third byte", "ab:x", true},
                {"full alphabet", "AZaz09-.:_", true},
                {"space", "a b", false},
                {"slash", "a/b", false},
                {"non-ascii", "caf" + kEAcute, false},
                {"nul byte", std::string("a\0b", 3), false},
            });
}

// Source ids are shorter than opaque ids, at most 128 bytes, but looser in shape: ..x, .x and c:x
// pass here and fail as opaque ids. Code that needs the stricter form must not rely on this rule.
TEST(FieldRules, SourceId) {
  run_table("is_source_id", is_source_id,
            {
                {"128 bytes", std::string(128, 's'), true},
                {"129 bytes", std::string(129, 's'), false},
                {"empty", "", false},
                {"double dot", "..x", true},
                {"leading dot", ".x", true},
                {"letter colon", "c:x", true},
                {"space", "a b", false},
                {"percent", "a%b", false},
            });
}

// Length is counted in UTF-16 units, up to 2048. 1024 astral characters use exactly 2048 units, so
// one more letter is refused, while 2048 two-byte characters still fit at one unit each. Tab, line
// feed and delete are refused, but NEL passes, and malformed UTF-8 fails at any length.
TEST(FieldRules, FreeAndShortText) {
  run_table("free_text", free_text,
            {
                {"2048 units", std::string(2048, 'a'), true},
                {"2049 units", std::string(2049, 'a'), false},
                {"1024 astral chars", repeat(kAstral, 1024), true},
                {"1024 astral plus one", repeat(kAstral, 1024) + "a", false},
                {"multi-byte BMP counts once", repeat(kEAcute, 2048), true},
                {"tab", "a\tb", false},
                {"line feed", "a\nb", false},
                {"delete", "a\x7F", false},
                {"NEL allowed", "a" + kNel, true},
                {"no-break space allowed", kNbsp, true},
                {"empty", "", false},
                {"invalid UTF-8", "a\xFF", false},
                {"lone surrogate encoded", "\xED\xA0\x80", false},
                {"overlong slash", "\xC0\xAF", false},
                {"truncated sequence", "\xE3\x80", false},
            });
  // The short form stops at 256 units, which 128 astral characters fill exactly. A single space
  // passes because nothing is trimmed before the empty check.
  run_table("short_text", short_text,
            {
                {"256 units", std::string(256, 'a'), true},
                {"257 units", std::string(257, 'a'), false},
                {"128 astral chars", repeat(kAstral, 128), true},
                {"single space", " ", true},
                {"escape char", "\x1B", false},
            });
}

// A display name is judged as given, without trimming. Only the whole names . and .. are refused
// for their dots, so three dots pass. The limit is 128 UTF-16 units: 64 astral characters reach
// it, and 65 need 130.
TEST(FieldRules, DisplayName) {
  run_table("is_display_name", is_display_name,
            {
                {"padded, not trimmed", " x ", true},
                {"dot", ".", false},
                {"two dots", "..", false},
                {"three dots", "...", true},
                {"dot space dot", ". .", true},
                {"slash", "a/b", false},
                {"backslash", "a\\b", false},
                {"128 units", std::string(128, 'n'), true},
                {"129 units", std::string(129, 'n'), false},
                {"64 astral chars", repeat(kAstral, 64), true},
                {"65 astral chars", repeat(kAstral, 65), false},
                {"C1 control allowed", "a" + kNel, true},
                {"tab", "a\tb", false},
                {"empty", "", false},
            });
}

// Cleaning trims Unicode white space first and checks the rest afterwards, so " .hidden" fails on
// its dot and 100 letters with padding still fit. The limit of 100 counts characters, not UTF-16
// units: 100 astral characters pass although they take 200 units. NEL is trimmed at the ends as
// white space but refused inside the name.
TEST(FieldRules, CleanFolderName) {
  struct Case {
    const char* name;
    std::string input;
    // The trimmed name, or nullopt when the input is refused; a name that trims to nothing is
    // refused, not returned empty.
    std::optional<std::string> expected;
  };
  // Some literals are split before the letter b because a hex escape takes in all hex digits that
  // follow, and b is one.
  const std::vector<Case> cases = {
      {"two spaces each side", "  word  ", "word"},
      {"tabs", "\tword\t", "word"},
      {"no-break spaces", kNbsp + "word" + kNbsp, "word"},
      {"ideographic spaces", kIdeoSpace + "word" + kIdeoSpace, "word"},
      {"inner spaces stay", "  two  words ", "two  words"},
      {"only white space", " \t" + kIdeoSpace + " ", std::nullopt},
      {"empty", "", std::nullopt},
      {"100 multi-byte chars", repeat(kAstral, 100), repeat(kAstral, 100)},
      {"101 chars", std::string(101, 'a'), std::nullopt},
      {"100 chars after trimming", "  " + std::string(100, 'a') + "  ", std::string(100, 'a')},
      {"leading dot after trim", " .hidden", std::nullopt},
      {"dot", ".", std::nullopt},
      {"two dots", "..", std::nullopt},
      {"inner dot", "a.b", "a.b"},
      {"NEL at ends trimmed", kNel + "x" + kNel, "x"},
      {"NEL inside refused", "a" + kNel + "b", std::nullopt},
      {"U+0080 inside refused", "a\xC2\x80" "b", std::nullopt},
      {"U+009F inside refused", "a\xC2\x9F" "b", std::nullopt},
      {"DEL refused", "a\x7F" "b", std::nullopt},
      {"slash", "a/b", std::nullopt},
      {"backslash", "a\\b", std::nullopt},
      {"invalid UTF-8", "a\xFF", std::nullopt},
      {"line separator trimmed", "\xE2\x80\xA8name", "name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_folder_name(c.input), c.expected) << c.name;
  }
}

// Two layouts pass: whole seconds, or a dot with exactly three fraction digits, both ending in a
// capital Z. The day is checked against the month and year. 1900 divides by 100 but not by 400, so
// it has no February 29, while 2000 and year 0 do. Second 60 is refused, so a leap second cannot
// be written.
TEST(FieldRules, UtcTimestamp) {
  run_table("is_utc_timestamp", is_utc_timestamp,
            {
                {"leap day short form", "2024-02-29T12:00:00Z", true},
                {"leap day long form", "2024-02-29T12:00:00.123Z", true},
                {"non-leap year", "2023-02-29T00:00:00Z", false},
                {"century not leap", "1900-02-29T00:00:00Z", false},
                {"400-year leap", "2000-02-29T00:00:00Z", true},
                {"year zero is leap", "0000-02-29T00:00:00Z", true},
                {"april 31", "2024-04-31T00:00:00Z", false},
                {"april 30", "2024-04-30T00:00:00Z", true},
                {"december 31", "9999-12-31T23:59:59Z", true},
                {"day zero", "2024-01-00T00:00:00Z", false},
                {"month 00", "2024-00-10T00:00:00Z", false},
                {"month 13", "2024-13-10T00:00:00Z", false},
                {"hour 24", "2024-01-10T24:00:00Z", false},
                {"minute 60", "2024-01-10T00:60:00Z", false},
                {"second 60", "2024-01-10T00:00:60Z", false},
                {"lower t", "2024-01-10t00:00:00Z", false},
                {"lower z", "2024-01-10T00:00:00z", false},
                {"offset instead of Z", "2024-01-10T00:00:00+00:00", false},
                {"two fraction digits", "2024-01-10T00:00:00.12Z", false},
                {"four fraction digits", "2024-01-10T00:00:00.1234Z", false},
                {"space instead of T", "2024-01-10 00:00:00Z", false},
                {"comma instead of dot", "2024-01-10T00:00:00,123Z", false},
                {"non-digit fraction", "2024-01-10T00:00:00.12aZ", false},
                {"sign in year", "+024-01-10T00:00:00Z", false},
                {"empty", "", false},
            });
}

// A pile id is one of two fixed words or month: followed by a four-digit year, a dash and a
// two-digit month from 01 to 12. The match is exact, so a capital letter or a trailing space is
// enough to fail.
TEST(FieldRules, PileId) {
  run_table("is_pile_id", is_pile_id,
            {
                {"big videos", "big_videos", true},
                {"screenshots", "screenshots", true},
                {"month 01", "month:2024-01", true},
                {"month 12 year zero", "month:0000-12", true},
                {"month 00", "month:2024-00", false},
                {"month 13", "month:2024-13", false},
                {"one-digit month", "month:2024-1", false},
                {"capital S", "Screenshots", false},
                {"trailing space", "big_videos ", false},
                {"capital prefix", "Month:2024-01", false},
                {"letter in year", "month:20a4-01", false},
                {"missing dash", "month:2024_01", false},
                {"empty", "", false},
            });
}

TEST(FieldRules, NumberRules) {
  EXPECT_TRUE(is_safe_integer(0));
  EXPECT_TRUE(is_safe_integer(9'007'199'254'740'991ULL));
  // 2^53 is the first value refused; from there on a double can no longer tell each integer from
  // its neighbour.
  EXPECT_FALSE(is_safe_integer(9'007'199'254'740'992ULL));
  EXPECT_FALSE(is_safe_integer(UINT64_MAX));

  EXPECT_FALSE(is_page_limit(0));
  EXPECT_TRUE(is_page_limit(1));
  EXPECT_TRUE(is_page_limit(100));
  EXPECT_FALSE(is_page_limit(101));

  // An absent offset is valid; a present one must lie from -840 to 840, both ends included.
  EXPECT_TRUE(is_utc_offset(std::nullopt));
  EXPECT_TRUE(is_utc_offset(-840));
  EXPECT_TRUE(is_utc_offset(840));
  EXPECT_FALSE(is_utc_offset(-841));
  EXPECT_FALSE(is_utc_offset(841));
  // INT32_MIN has no positive counterpart in 32 bits, so a range check that negated its input
  // would overflow here.
  EXPECT_FALSE(is_utc_offset(INT32_MIN));
}

TEST(FieldRules, Measures) {
  // The a and the accented e count one unit each and the astral character two, giving 4 units but
  // 3 characters, from 7 bytes.
  EXPECT_EQ(utf16_units("a" + kEAcute + kAstral), 4u);
  EXPECT_EQ(char_count("a" + kEAcute + kAstral), 3u);
  // Malformed UTF-8 has no measure at all, which keeps it apart from empty text; the lone lead
  // byte below is an unfinished sequence.
  EXPECT_EQ(utf16_units("\xFF"), std::nullopt);
  EXPECT_EQ(char_count("\xC3"), std::nullopt);
}

// Builds a decision that passes canonical_decision, so each row can break one thing and be sure of
// the cause. batch_of also builds on it, so its source f1 must stay equal to the source of the
// batch.
PendingDecision keep_decision() {
  PendingDecision d;
  d.image.source = SourceRef{SourceKind::Computer, "f1"};
  d.image.id = "i1";
  d.revision = 1;
  d.expected_image_revision = "v1-10-20";
  d.action = DecisionAction::Keep;
  return d;
}

// Only a keep may carry a destination, and that must be a folder with an opaque id. The source
// must be a computer. Source and image ids follow different rules: .f is a good source id, but x:y
// fails as an image id because a letter and a colon open it. The revision runs from 1 to
// kMaxSafeInteger.
TEST(FieldRules, CanonicalDecision) {
  struct Case {
    const char* name;
    void (*change)(PendingDecision&);
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"plain keep", [](PendingDecision&) {}, true},
      {"skip", [](PendingDecision& d) { d.action = DecisionAction::Skip; }, true},
      {"delete", [](PendingDecision& d) { d.action = DecisionAction::Delete; }, true},
      {"keep into folder",
       [](PendingDecision& d) { d.destination = DestinationRef{DestinationKind::Folder, "d1"}; },
       true},
      {"delete into folder",
       [](PendingDecision& d) {
         // The same destination passes with keep, so the refusal comes from pairing it with
         // delete.
         d.action = DecisionAction::Delete;
         d.destination = DestinationRef{DestinationKind::Folder, "d1"};
       },
       false},
      {"skip into folder",
       [](PendingDecision& d) {
         d.action = DecisionAction::Skip;
         d.destination = DestinationRef{DestinationKind::Folder, "d1"};
       },
       false},
      {"folder id not opaque",
       [](PendingDecision& d) { d.destination = DestinationRef{DestinationKind::Folder, "a..b"}; },
       false},
      {"album destination",
       [](PendingDecision& d) { d.destination = DestinationRef{DestinationKind::Album, "d1"}; },
       false},
      {"phone source", [](PendingDecision& d) { d.image.source.kind = SourceKind::PhoneLibrary; },
       false},
      {"bad source id", [](PendingDecision& d) { d.image.source.id = ""; }, false},
      {"source id with leading dot", [](PendingDecision& d) { d.image.source.id = ".f"; }, true},
      {"bad image id", [](PendingDecision& d) { d.image.id = "x:y"; }, false},
      {"revision 0", [](PendingDecision& d) { d.revision = 0; }, false},
      {"largest safe revision", [](PendingDecision& d) { d.revision = kMaxSafeInteger; }, true},
      {"revision past 2^53 - 1", [](PendingDecision& d) { d.revision = kMaxSafeInteger + 1; },
       false},
      {"empty image revision", [](PendingDecision& d) { d.expected_image_revision.clear(); },
       false},
      {"image revision with newline",
       [](PendingDecision& d) { d.expected_image_revision = "v1\n"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh decision for each row keeps one row's change out of the next.
    PendingDecision d = keep_decision();
    c.change(d);
    EXPECT_EQ(canonical_decision(d), c.accepted) << c.name;
  }
}

// Builds a batch that passes canonical_batch for 1 to 1000 operations. Operation ids op0, op1 and
// image ids img0, img1 and so on are distinct, so a row that wants a repeat has to create it.
ApplyBatch batch_of(std::size_t n) {
  ApplyBatch b;
  b.id = "b1";
  b.session_id = "session-f1";
  b.source = SourceRef{SourceKind::Computer, "f1"};
  // Zero is accepted for a session revision, unlike the revision of a decision, which starts at 1.
  b.expected_session_revision = 0;
  b.confirmed_at = "2024-01-02T03:04:05.678Z";
  for (std::size_t i = 0; i < n; ++i) {
    PlannedOperation op;
    op.id = "op" + std::to_string(i);
    op.decision = keep_decision();
    // keep_decision gives the same image id each time, and two operations on one image would make
    // the whole batch fail.
    op.decision.image.id = "img" + std::to_string(i);
    op.decision.action = DecisionAction::Delete;
    b.operations.push_back(std::move(op));
  }
  return b;
}

TEST(FieldRules, CanonicalBatch) {
  struct Case {
    const char* name;
    // Sets the batch size before change runs, so it must exceed the highest index change touches:
    // a row that edits operations[2] needs at least 3.
    std::size_t operations;
    void (*change)(ApplyBatch&);
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"one operation", 1, [](ApplyBatch&) {}, true},
      {"no operations", 0, [](ApplyBatch&) {}, false},
      {"1000 operations", 1000, [](ApplyBatch&) {}, true},
      {"1001 operations", 1001, [](ApplyBatch&) {}, false},
      {"bad batch id", 1, [](ApplyBatch& b) { b.id = ".b"; }, false},
      {"bad session id", 1, [](ApplyBatch& b) { b.session_id = "s/1"; }, false},
      {"phone source", 1, [](ApplyBatch& b) { b.source.kind = SourceKind::PhoneLibrary; }, false},
      {"bad source id", 1, [](ApplyBatch& b) { b.source.id = std::string(129, 'f'); }, false},
      {"unsafe session revision", 1,
       [](ApplyBatch& b) { b.expected_session_revision = kMaxSafeInteger + 1; }, false},
      {"bad confirmation time", 1, [](ApplyBatch& b) { b.confirmed_at = "2024-02-30T00:00:00Z"; },
       false},
      {"bad operation id", 2, [](ApplyBatch& b) { b.operations[1].id = ""; }, false},
      {"repeated operation id", 3, [](ApplyBatch& b) { b.operations[2].id = "op0"; }, false},
      {"repeated image", 3,
       [](ApplyBatch& b) { b.operations[2].decision.image.id = b.operations[0].decision.image.id; },
       false},
      {"skip operation", 2,
       [](ApplyBatch& b) { b.operations[1].decision.action = DecisionAction::Skip; }, false},
      {"keep into folder", 1,
       [](ApplyBatch& b) {
         // batch_of starts with delete, which may not have a destination, so the action has to
         // change along with it.
         b.operations[0].decision.action = DecisionAction::Keep;
         b.operations[0].decision.destination = DestinationRef{DestinationKind::Folder, "d"};
       },
       true},
      {"operation of another source", 2,
       [](ApplyBatch& b) { b.operations[1].decision.image.source.id = "f2"; }, false},
      {"operation with revision 0", 2,
       [](ApplyBatch& b) { b.operations[1].decision.revision = 0; }, false},
      {"operation id equal to another's image id", 2,
       [](ApplyBatch& b) { b.operations[1].id = b.operations[0].decision.image.id; }, true},
  };
  for (const auto& c : cases) {
    ApplyBatch b = batch_of(c.operations);
    c.change(b);
    EXPECT_EQ(canonical_batch(b), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace sorvane::protocol
