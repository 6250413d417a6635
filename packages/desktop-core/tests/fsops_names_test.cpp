// Safe names, the path component rule and the fixed texts of SafetyError.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/safe_names.h"
#include "sorvane/desktop/safety.h"

namespace sorvane {
namespace {

// The name is a std::string rather than a C string so that a case can carry a nul byte in the
// middle, as "a\0b" with its explicit length of 3 does. The label is what a failure prints,
// because some names are empty or unprintable.
struct NameCase {
  const char* label;
  std::string name;
};

// These names sit just outside the refusal rules. A device name counts only when it is the whole
// part before the first dot, so "CONSOLE" and "my.CON" pass, and a COM or LPT name needs a single
// device digit, which 0 is not, so "COM0" and "COM10" pass. The literal "a\x7F" "b" is split
// because the hex escape would otherwise take the b as one more digit.
std::vector<NameCase> accepted_names() {
  return {
      {"plain", "IMG_0001.JPG"},
      {"space inside", "Holiday 2024"},
      {"leading dot", ".hidden"},
      {"accented", "caf\xC3\xA9"},
      {"con with digit", "con1"},
      {"com zero", "COM0"},
      {"lpt two digits", "LPT10"},
      {"com two digits", "COM10"},
      {"com alone", "COM"},
      {"longer than a reserved stem", "CONSOLE"},
      {"several dots", "a.b.c"},
      {"delete character", std::string("a\x7F" "b")},
      {"very long", std::string(1000, 'x')},
      {"invalid utf8 byte", std::string("bad\xFF" "name")},
      {"invalid utf8 at end", std::string("bad\xFF")},
      {"reserved word later in name", "my.CON"},
      {"non-ascii letter not folded", "\xC4\xB1" "ON"},  // dotless i is not folded to I
      {"superscript four is no device", "COM\xE2\x81\xB4"},
  };
}

// Letter case makes no difference to device names and an extension does not help: in "nul.tar.gz"
// the part before the first dot is "nul", which is enough to refuse it. The bytes C2 B9, C2 B2 and
// C2 B3 are the UTF-8 forms of superscript one, two and three, which count as device digits.
std::vector<NameCase> refused_names() {
  return {
      {"empty", ""},
      {"single dot", "."},
      {"two dots", ".."},
      {"two components", "a/b"},
      {"absolute", "/a"},
      {"trailing slash", "a/"},
      {"colon", "a:b"},
      {"asterisk", "a*b"},
      {"question mark", "what?"},
      {"less than", "a<b"},
      {"greater than", "a>b"},
      {"vertical bar", "a|b"},
      {"backslash", "back\\slash"},
      {"quotation mark", "say \"hi\""},
      {"tab", "a\tb"},
      {"line feed", "a\nb"},
      {"nul byte", std::string("a\0b", 3)},
      {"ends in full stop", "name."},
      {"ends in space", "name "},
      {"three full stops", "..."},
      {"CON", "CON"},
      {"con lower case", "con"},
      {"Con with extension", "Con.txt"},
      {"nul with two extensions", "nul.tar.gz"},
      {"aux", "aux"},
      {"prn with extension", "prn.json"},
      {"COM1", "COM1"},
      {"com9 with extension", "com9.log"},
      {"LPT3", "LPT3"},
      {"COM superscript one", "COM\xC2\xB9"},
      {"lpt superscript two with extension", "lpt\xC2\xB2.txt"},
      {"COM superscript three", "COM\xC2\xB3"},
  };
}

TEST(FsopsSafeNames, AcceptsSafeNames) {
  for (const auto& c : accepted_names()) {
    EXPECT_TRUE(validate_filename(c.name).has_value()) << c.label;
  }
}

TEST(FsopsSafeNames, RefusesEveryUnsafeNameWithTheOneError) {
  for (const auto& c : refused_names()) {
    auto result = validate_filename(c.name);
    // The test must stop here on failure, because reading error() from a result that holds a value
    // is undefined.
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error().kind(), SafetyErrorKind::InvalidFilename) << c.label;
    EXPECT_EQ(result.error().text(), "filesystem safety check failed: InvalidFilename") << c.label;
  }
}

TEST(FsopsPathComponents, FollowTheComponentRule) {
  struct Case {
    const char* path;
    std::vector<std::string> expected;  // "/" root, "." current, ".." parent, else names
  };
  // A "." survives only as the first component of a relative path; elsewhere it disappears, as do
  // repeated and trailing slashes. So "/./a/" gives "/" and "a", while "./a" gives "." and "a". A
  // ".." stays in the list and does not cancel the name before it.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a/./b", {"a", "b"}},
      {"a//b/", {"a", "b"}},
      {"./a", {".", "a"}},
      {".", {"."}},
      {"a/../b", {"a", "..", "b"}},
      {"/a", {"/", "a"}},
      {"/./a/", {"/", "a"}},
      {"//a//", {"/", "a"}},
      {"a/.", {"a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& part : fsops::components(c.path)) got.emplace_back(part.text);
    EXPECT_EQ(got, c.expected) << c.path;
  }
}

TEST(FsopsPathComponents, NormalNamesOnly) {
  struct Case {
    const char* path;
    bool normal;
  };
  // The results follow from the splitting above: "a/./b" passes because its inner dot is dropped,
  // "./a" fails because its leading dot is kept. The empty path passes with no components, so
  // success does not promise at least one name.
  const std::vector<Case> cases = {
      {"", true},     {"a", true},     {"a/./b", true}, {"a//b/", true}, {".", false},
      {"./a", false}, {"..", false},   {"a/..", false}, {"/a", false},   {"a/../b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fsops::normal_names(c.path).has_value(), c.normal) << c.path;
  }
}

TEST(FsopsPathComponents, ComparesRootsComponentByComponent) {
  EXPECT_TRUE(fsops::paths_equal("/tmp/x", "/tmp/x/"));
  EXPECT_TRUE(fsops::paths_equal("/tmp//x", "/tmp/./x"));
  EXPECT_FALSE(fsops::paths_equal("/tmp/x", "/tmp/y"));
  EXPECT_FALSE(fsops::paths_equal("/tmp/x", "tmp/x"));
  // Nothing is resolved here: the left path has the extra components "x" and "..", so it differs
  // from "/tmp" even though a file system could lead both to the same folder.
  EXPECT_FALSE(fsops::paths_equal("/tmp/x/..", "/tmp"));

  EXPECT_TRUE(fsops::path_starts_with("/tmp/x/a", "/tmp/x"));
  EXPECT_TRUE(fsops::path_starts_with("/tmp/x", "/tmp/x/"));
  EXPECT_TRUE(fsops::path_starts_with("/tmp/x", "/"));
  EXPECT_FALSE(fsops::path_starts_with("/tmp/xy", "/tmp/x"));  // not a text prefix test
  EXPECT_FALSE(fsops::path_starts_with("/tmp", "/tmp/x"));
}

TEST(FsopsPathComponents, JoinAddsOneSeparator) {
  EXPECT_EQ(fsops::join_path("/root", "a"), "/root/a");
  EXPECT_EQ(fsops::join_path("/root/", "a"), "/root/a");
  EXPECT_EQ(fsops::join_path("/", "a"), "/a");
}

TEST(FsopsSafetyErrorText, FixedTexts) {
  struct Case {
    SafetyErrorKind kind;
    const char* text;
  };
  // The Io kind is absent because its text comes from the IoError it wraps, which is checked after
  // the loop.
  const std::vector<Case> cases = {
      {SafetyErrorKind::InvalidRelativePath, "filesystem safety check failed: InvalidRelativePath"},
      {SafetyErrorKind::OutsideAuthorizedFolder, "filesystem safety check failed: OutsideAuthorizedFolder"},
      {SafetyErrorKind::LinkNotAllowed, "filesystem safety check failed: LinkNotAllowed"},
      {SafetyErrorKind::NotAFile, "filesystem safety check failed: NotAFile"},
      {SafetyErrorKind::NotADirectory, "filesystem safety check failed: NotADirectory"},
      {SafetyErrorKind::ChangedSinceReview, "filesystem safety check failed: ChangedSinceReview"},
      {SafetyErrorKind::DestinationExists, "filesystem safety check failed: DestinationExists"},
      {SafetyErrorKind::InvalidFilename, "filesystem safety check failed: InvalidFilename"},
  };
  for (const auto& c : cases) {
    SafetyError error(c.kind);
    EXPECT_EQ(error.text(), c.text);
    const SafetyError& by_reference = error;
    EXPECT_EQ(safety_error_text(by_reference), c.text);
    EXPECT_EQ(error.io_error(), nullptr);
  }

  // Error number 1 is EPERM on Linux, and the text joins the system's message with the number. The
  // custom error below has no number, so its message follows the prefix unchanged.
  SafetyError os = SafetyError::io(IoError::os(1));
  EXPECT_EQ(os.text(), "filesystem check failed: Operation not permitted (os error 1)");
  ASSERT_NE(os.io_error(), nullptr);
  EXPECT_EQ(os.io_error()->os_code(), 1);

  SafetyError own = SafetyError::io(IoError::custom(IoError::Kind::InvalidData, "invalid timestamp"));
  EXPECT_EQ(own.text(), "filesystem check failed: invalid timestamp");
}

}  // namespace
}  // namespace sorvane
