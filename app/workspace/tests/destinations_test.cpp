// Destination subfolders: the id scheme both ways (one-to-one, also for
// names beginning with "x-"), display labels, new-name validation, the
// listing limits on real folders, the existence check beneath the folder's
// handle, and creating subfolders through the workspace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "sorvane/workspace/desktop.h"
#include "sorvane/workspace/destinations.h"
#include "workspace_fixture.h"

namespace sorvane::workspace {
namespace {

using testing::WorkspaceFixture;

// Repeats whole units, not bytes: repeat(kE, 64) is 128 bytes, since kE is two bytes long. The
// length limits below rest on that difference.
std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

const std::string kE = "\xc3\xa9";  // é

// A name that cannot stand as its own id becomes "x-" plus two lowercase hex digits for each byte,
// so "A B" (41 20 42) gives "x-412042". The id may have at most 256 characters: 127 bytes give 2 +
// 254 = 256, while 128 bytes give 258 and so no id. A plain name meets the same limit unencoded,
// as the 256 letters show.
TEST(DestinationIds, NamesAndTheirIds) {
  const struct {
    std::string name;
    std::optional<std::string> id;
  } cases[] = {
      {"Best", "Best"},
      {"A B", "x-412042"},
      {kE, "x-c3a9"},
      {" ", "x-20"},
      {"x-20", "x-782d3230"},  // a name beginning with "x-" is always encoded
      {"x-", "x-782d"},
      {".hidden", "x-2e68696464656e"},
      {repeat(kE, 63) + "a", "x-" + repeat("c3a9", 63) + "61"},  // 127 bytes: 256 characters of id
      {repeat(kE, 64), std::nullopt},                            // 128 bytes: too long an id
      {repeat("a", 256), repeat("a", 256)},
      {std::string("caf\xe9"), std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::destination_id(c.name), c.id) << c.name;
}

// Decoding counts only when the encoder would have encoded the result. "x-41" would decode to "A",
// whose id is just "A", so "x-41" is taken as a literal folder name instead. Uppercase hex is read
// too, although the encoder writes lowercase. An id that is neither plain nor encoded, such as "a
// b", has no name.
TEST(DestinationIds, IdsAndTheirNames) {
  const struct {
    std::string id;
    std::optional<std::string> name;
  } cases[] = {
      {"x-412042", "A B"},
      {"x-C3A9", kE},
      {"x-20", " "},
      {"x-782d3230", "x-20"},
      {"x-41", "x-41"},      // decodes to an id the encoder keeps as is: a literal name
      {"x-4", "x-4"},        // odd length
      {"x-zz", "x-zz"},      // not hexadecimal
      {"x-2e2e", "x-2e2e"},  // ".."
      {"x-2f", "x-2f"},      // "/"
      {"x-00", "x-00"},      // NUL
      {"x-ff", "x-ff"},      // not UTF-8
      {"Trips", "Trips"},
      {"a b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::destination_name(c.id), c.name) << c.id;
}

// Every name with an id gets its own id back to itself: a phone's move can
// never land in another folder.
TEST(DestinationIds, AreOneToOne) {
  // The list sets names beside the ids of other names: " " has the id "x-20", which is itself a
  // name here with the id "x-782d3230", again a name here. An encoder that left any of these as it
  // is would make two of them collide. "Trips" and "trips" must stay apart as well.
  const std::vector<std::string> names = {" ", "x-20", "x-782d3230", "A B", "x-412042", "a", "x-61", "x-",
                                          "x-x-", kE, "x-c3a9", "Trips", "trips", ".cache", "x-2e6361636865"};
  std::set<std::string> ids;
  for (const std::string& name : names) {
    auto id = bridge::destination_id(name);
    ASSERT_TRUE(id) << name;
    // The second part of insert's result is false when the id is already in the set, which means
    // that an earlier name took it.
    EXPECT_TRUE(ids.insert(*id).second) << name << " shares " << *id;
    EXPECT_EQ(bridge::destination_name(*id), name) << *id;
  }
}

// The limit counts UTF-16 units, not bytes or characters. 127 letters plus the emoji make 129
// units, and cutting at 128 would split its surrogate pair, so the whole emoji goes and 127 units
// remain. With 126 letters it ends exactly at 128. kE is one unit despite its two bytes.
TEST(DisplayLabels, PrefixOfAtMost128Utf16Units) {
  const std::string emoji = "\xf0\x9f\x98\x80";  // two UTF-16 units
  const struct {
    std::string name;
    std::optional<std::string> label;
  } cases[] = {
      {"Trips", "Trips"},
      {repeat("a", 200), repeat("a", 128)},
      {repeat("a", 127) + emoji, repeat("a", 127)},
      {repeat("a", 126) + emoji, repeat("a", 126) + emoji},
      {repeat(kE, 130), repeat(kE, 128)},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {"tab\there", std::nullopt},
      {std::string("caf\xe9"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::display_label(c.name), c.label) << c.name;
}

// The length limit is 100 characters rather than bytes: 100 times kE is 200 bytes and passes, 101
// times is refused.
TEST(NewFolderNames, TrimmedAndChecked) {
  EXPECT_EQ(bridge::validate_new_folder_name("  Trips  "), "Trips");
  EXPECT_EQ(bridge::validate_new_folder_name(repeat(kE, 100)), repeat(kE, 100));
  // The bytes c2 85 are the control character U+0085. The literal is split before "b" because the
  // hex escape would otherwise take that letter as another digit.
  for (const std::string& bad : {std::string(""), std::string("   "), std::string(".cache"), std::string("a/b"),
                                 std::string("a\\b"), std::string("a\tb"), std::string("a\xc2\x85" "b"),
                                 repeat(kE, 101)}) {
    EXPECT_FALSE(bridge::validate_new_folder_name(bad)) << bad;
  }
}

class DestinationFolders : public ::testing::Test {
 protected:
  // Must stay declared before root_, whose initialiser creates the folder through it; members are
  // initialised in order of declaration.
  WorkspaceFixture fx_;
  std::string root_ = fx_.photo_folder("photos", {"a.jpg"});

  // Authorizes whatever root_ leads to at the time of the call. A test that later swaps the path
  // has to keep a folder obtained beforehand.
  AuthorizedFolder authorized() {
    auto folder = AuthorizedFolder::authorize(root_);
    EXPECT_TRUE(folder);
    return *folder;
  }

  std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    for (const auto& info : bridge::list_destinations(authorized())) names.push_back(info.name);
    return names;
  }
};

// The expected order is by bytes: 0x41 for "A", 0x54 for "T", then 0xc3 for kE. The name of 64 kE
// drops out because its 128 bytes have no id, and "Linked" because it is a link, although it leads
// to a real folder.
TEST_F(DestinationFolders, OnlyVisibleSubfoldersWithAnIdAreListed) {
  for (const std::string& name : {std::string("Trips"), std::string(".cache"), std::string("A B"),
                                  repeat(kE, 64), repeat(kE, 63) + "a"}) {
    fx_.dir().make_dir("photos/" + name);
  }
  fx_.dir().make_dir("elsewhere");
  fx_.dir().make_symlink(fx_.dir().join("elsewhere"), "photos/Linked");
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"A B", "Trips", repeat(kE, 63) + "a"}));
}

TEST_F(DestinationFolders, ListingLimits) {
  // 150 named subfolders: the first 100 in byte order.
  char name[16];
  // Zero padding makes byte order agree with number order; unpadded, "d10" would sort before "d2".
  for (int i = 0; i < 150; ++i) {
    std::snprintf(name, sizeof name, "d%03d", i);
    fx_.dir().make_dir(std::string("photos/") + name);
  }
  auto names = listed_names();
  ASSERT_EQ(names.size(), 100u);
  EXPECT_EQ(names.front(), "d000");
  EXPECT_EQ(names.back(), "d099");
}

TEST_F(DestinationFolders, OnlyTheFirst200NamesAreConsidered) {
  // 199 names without an id sort first; of the rest only the first is among 200.
  char suffix[16];
  // The leading space sorts before "z" and forces encoding: 1 + 130 + 3 = 134 bytes would need 270
  // characters of id, over the limit. These folders still use up 199 of the 200 places, which
  // leaves one for "z000".
  for (int i = 0; i < 199; ++i) {
    std::snprintf(suffix, sizeof suffix, "%03d", i);
    fx_.dir().make_dir("photos/ " + repeat("w", 130) + suffix);
  }
  for (int i = 0; i < 50; ++i) {
    std::snprintf(suffix, sizeof suffix, "z%03d", i);
    fx_.dir().make_dir(std::string("photos/") + suffix);
  }
  EXPECT_EQ(listed_names(), std::vector<std::string>{"z000"});
}

TEST_F(DestinationFolders, PhonesAreOfferedUnshortenedNamesUpTo32) {
  // 200 letters are a valid id, so this folder is among the 35 listed, but its label would be cut
  // to 128. "L" sorts before "m", so "m00" in front and "m31" at the end show that it is skipped
  // without using one of the 32 places.
  fx_.dir().make_dir("photos/" + repeat("L", 200));
  char name[16];
  for (int i = 0; i < 34; ++i) {
    std::snprintf(name, sizeof name, "m%02d", i);
    fx_.dir().make_dir(std::string("photos/") + name);
  }
  EXPECT_EQ(bridge::list_destinations(authorized()).size(), 35u);
  auto offered = bridge::discovered_destinations(authorized());
  ASSERT_EQ(offered.size(), 32u);
  EXPECT_EQ(offered.front().name, "m00");
  EXPECT_EQ(offered.front().destination.id, "m00");
  EXPECT_EQ(offered.front().destination.kind, protocol::DestinationKind::Folder);
  EXPECT_EQ(offered.back().name, "m31");
}

TEST_F(DestinationFolders, ExistingDestinationIsAPlainFolderBeneathTheHandle) {
  fx_.dir().make_dir("photos/Trips");
  fx_.dir().make_dir("photos/A B");
  fx_.dir().make_dir("photos/a:b");
  fx_.dir().write_file("photos/file", "x");
  fx_.dir().make_dir("elsewhere/Outside");
  fx_.dir().make_symlink(fx_.dir().join("elsewhere/Outside"), "photos/Link");
  // Taken before the path is swapped below, so the later lookups go through the handle opened
  // here.
  AuthorizedFolder folder = authorized();
  const struct {
    std::string id;
    std::optional<std::string> name;
  } cases[] = {
      {"Trips", "Trips"},
      {"x-412042", "A B"},
      {"x-613a62", std::nullopt},  // "a:b" is a folder, but not a name changes may use
      {"file", std::nullopt},
      {"Link", std::nullopt},
      {"Missing", std::nullopt},
      {"x-2e2e", std::nullopt},
      {"a b", std::nullopt},
  };
  // "x-2e2e" is not turned into ".."; it stands for a folder literally so named, and none exists.
  for (const auto& c : cases) EXPECT_EQ(bridge::existing_destination(folder, c.id), c.name) << c.id;

  // The opened folder replaced by a link to another one: what is looked at is
  // still the folder that was opened.
  ASSERT_EQ(::rename(root_.c_str(), fx_.dir().join("moved").c_str()), 0);
  fx_.dir().make_symlink(fx_.dir().join("elsewhere"), "photos");
  EXPECT_EQ(bridge::existing_destination(folder, "Trips"), "Trips");
  // "Outside" can now be reached as photos/Outside, so a lookup by path would find it.
  EXPECT_FALSE(bridge::existing_destination(folder, "Outside"));
}

// Each member's initialiser uses those above it: the desktop comes from the fixture, and the id
// from authorizing root_ on that desktop. Keep this order.
class SubfolderCommands : public ::testing::Test {
 protected:
  WorkspaceFixture fx_;
  std::shared_ptr<Desktop> desktop_ = fx_.open();
  std::string root_ = fx_.photo_folder("photos", {"a.jpg"});
  std::string id_ = (*desktop_->authorize_selection(root_))->id;
};

TEST_F(SubfolderCommands, CreateAndList) {
  auto created = desktop_->create_subfolder(id_, "  Trips  ");
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, std::vector<std::string>{"Trips"});
  EXPECT_TRUE(fx_.dir().exists("photos/Trips"));
  // A plain file also occupies its name, so creating "Taken" is refused, yet the listing further
  // down leaves it out.
  fx_.dir().write_file("photos/Taken", "a file");
  const struct {
    std::string name;
    const char* error;
  } refusals[] = {
      {"Trips", "already_exists"}, {"Taken", "already_exists"}, {"", "invalid_name"},
      {".cache", "invalid_name"},  {"a/b", "invalid_name"},     {"con", "invalid_name"},
      {"what?", "invalid_name"},
  };
  // "con" and "what?" are refused although Linux would accept them as folder names; Windows
  // reserves the first and forbids the question mark.
  for (const auto& r : refusals) {
    auto refused = desktop_->create_subfolder(id_, r.name);
    ASSERT_FALSE(refused) << r.name;
    EXPECT_EQ(error_text(refused.error()), r.error) << r.name;
  }
  EXPECT_EQ(*desktop_->subfolders(id_), std::vector<std::string>{"Trips"});
  const std::string unknown = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(error_text(desktop_->create_subfolder(unknown, "New").error()), "unknown_folder");
  EXPECT_EQ(error_text(desktop_->subfolders(unknown).error()), "unknown_folder");
  // The name is checked before the gate is waited for.
  desktop_->poison_for_test(WorkspaceLock::Gate);
  EXPECT_EQ(error_text(desktop_->create_subfolder(id_, "").error()), "invalid_name");
  // A valid name gets as far as the poisoned gate, so here the gate's failure is the answer.
  EXPECT_EQ(error_text(desktop_->create_subfolder(id_, "New").error()),
            "The desktop workspace is unavailable. Restart the desktop app.");
}

TEST_F(SubfolderCommands, ANewSubfolderNeverLandsOutsideTheOpenedFolder) {
  fx_.dir().make_dir("elsewhere");
  ASSERT_EQ(::rename(root_.c_str(), fx_.dir().join("moved").c_str()), 0);
  fx_.dir().make_symlink(fx_.dir().join("elsewhere"), "photos");
  // The swapped path must not make the call fail: the folder is created in the directory that was
  // authorized, now called "moved".
  ASSERT_TRUE(desktop_->create_subfolder(id_, "New"));
  EXPECT_FALSE(fx_.dir().exists("elsewhere/New"));
  EXPECT_TRUE(fx_.dir().exists("moved/New"));
}

}  // namespace
}  // namespace sorvane::workspace
