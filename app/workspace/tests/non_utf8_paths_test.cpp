// Folders and file names that are not UTF-8, as photo folders copied from
// older systems hold them ("caf\xe9"): a change applies, is undone and is
// reconciled there exactly as anywhere else, the history finds the folder by
// its exact bytes, and people are shown the names in display form.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "change_fixture.h"
#include "sorvane/base/text.h"
#include "sorvane/desktop/executor.h"

namespace sorvane::workspace {
namespace {

using executor::ChangeAnswer;
using testing::applied;
using testing::ChangeFixture;
using testing::DecisionAction;
using testing::Outcome;

const ChangeAnswer kUndone{"Undone. The photo is back where it was.", "undone"};

// Where the changes happen: the folder's name and the two files acted on
// (one goes to the Trash, one into "Keep").
struct Place {
  const char* name;
  std::string folder;
  std::string trashed;
  std::string moved;
};

void PrintTo(const Place& place, std::ostream* out) { *out << place.name; }

class NonUtf8PathsTest : public ChangeFixture, public ::testing::WithParamInterface<Place> {
 protected:
  NonUtf8PathsTest() { folder_ = GetParam().folder; }

  void SetUp() override {
    // Files beyond the fixture's own are made before the folder is opened,
    // so that its listing holds them.
    fx_.dir().make_dir(folder_);
    std::uint8_t seed = 50;
    for (const std::string& name : {GetParam().trashed, GetParam().moved}) {
      if (std::find(std::begin(kFiles), std::end(kFiles), name) != std::end(kFiles)) continue;
      fx_.dir().write_file(folder_ + "/" + name, testing::jpeg_bytes(16, 12, ++seed));
    }
    ChangeFixture::SetUp();
    for (const std::string& name : {GetParam().trashed, GetParam().moved}) {
      original_[name] = fx_.dir().read_file(folder_ + "/" + name);
    }
  }
};

TEST_P(NonUtf8PathsTest, ConfirmedChangesApplyAndAreUndone) {
  const Place& place = GetParam();
  decide(place.trashed, DecisionAction::Delete);
  decide(place.moved, DecisionAction::Keep, "Keep");
  auto results = desktop_->confirm_pending(folder_id(), revision());
  ASSERT_TRUE(results) << error_text(results.error());
  ASSERT_EQ(outcomes(*results), (std::vector<Outcome>{applied(), applied()}));
  EXPECT_FALSE(in_place(place.trashed));
  EXPECT_EQ(trashed().size(), 1u);
  EXPECT_EQ(in_keep(place.moved), original_[place.moved]);

  // Replies and the history show display names; the history row keeps the
  // folder's exact root and finds the folder by it.
  std::vector<std::string> shown;
  for (const ItemResult& result : *results) shown.push_back(result.filename);
  std::sort(shown.begin(), shown.end());
  std::vector<std::string> expected{utf8_lossy(place.trashed), utf8_lossy(place.moved)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shown, expected);
  auto views = desktop_->operations();
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 2u);
  for (const OperationView& view : *views) {
    SCOPED_TRACE(view.operation_id);
    auto row = desktop_->history_index().get(view.id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->root, photos_);
    EXPECT_EQ(view.folder_name, utf8_lossy(folder_));
    EXPECT_TRUE(is_valid_utf8(view.filename));
    EXPECT_TRUE(is_valid_utf8(view.trash_location.value_or("")));
    EXPECT_TRUE(view.can_undo);
  }

  int request = 0;
  for (const ItemResult& result : *results) {
    auto answer = desktop_->undo(journal_id(result.operation_id), "desktop-undo-" + std::to_string(++request));
    ASSERT_TRUE(answer) << error_text(answer.error());
    EXPECT_EQ(*answer, kUndone);
  }
  EXPECT_EQ(in_place(place.trashed), original_[place.trashed]);
  EXPECT_EQ(in_place(place.moved), original_[place.moved]);
  EXPECT_FALSE(in_keep(place.moved));
  EXPECT_TRUE(trashed().empty());
}

TEST_P(NonUtf8PathsTest, InterruptedChangesAreReconciled) {
  const Place& place = GetParam();
  // A move found done is recorded applied, and can then be undone.
  interrupt(decide(place.moved, DecisionAction::Keep, "Keep"), "move");
  auto settled = desktop_->reconcile(journal_id("op-move"));
  ASSERT_TRUE(settled) << error_text(settled.error());
  EXPECT_EQ(*settled, (ChangeAnswer{"The change had completed. It is now recorded as applied and can be undone.",
                                    "applied"}));
  auto undone = desktop_->undo(journal_id("op-move"), "desktop-undo-1");
  ASSERT_TRUE(undone);
  EXPECT_EQ(*undone, kUndone);
  EXPECT_EQ(in_place(place.moved), original_[place.moved]);

  // A Trash move is never concluded done, but its intent is read and its
  // source looked at, not refused as an intent of another folder.
  interrupt(decide(place.trashed, DecisionAction::Delete), "trash");
  auto unclear = desktop_->reconcile(journal_id("op-trash"));
  ASSERT_TRUE(unclear);
  EXPECT_EQ(*unclear, (ChangeAnswer{"Still unclear, so both files were left exactly as found. the file is gone but "
                                    "no Trash receipt was recorded; it was not assumed deleted",
                                    "needs_attention"}));
}

INSTANTIATE_TEST_SUITE_P(Places, NonUtf8PathsTest,
                         ::testing::Values(Place{"FolderNotUtf8", "Holiday Photos \xe9", "a.jpg", "b.jpg"},
                                           // Two names shown alike, each changed as itself.
                                           Place{"FileNamesNotUtf8", "photos", "caf\xe9.jpg", "caf\xe8.jpg"}),
                         [](const ::testing::TestParamInfo<Place>& info) { return std::string(info.param.name); });

// Two folders whose names differ only in bytes that are not UTF-8 show alike
// but stay two folders: each change is found in, and undone to, its own.
class TwinFoldersTest : public ChangeFixture {
 protected:
  TwinFoldersTest() { folder_ = "a\xe9"; }
};

TEST_F(TwinFoldersTest, EachChangeBelongsToItsOwnFolder) {
  const std::string twin_root = fx_.photo_folder("a\xe8", {"a.jpg"});
  auto twin = desktop_->authorize_selection(twin_root);
  ASSERT_TRUE(twin) << error_text(twin.error());
  const std::string twin_id = (*twin)->id;
  const std::string twin_content = fx_.dir().read_file("a\xe8/a.jpg");

  for (const auto& [root, id] : {std::pair{photos_, folder_id()}, std::pair{twin_root, twin_id}}) {
    auto found = desktop_->folder_for_root(root);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, id);
    EXPECT_EQ(found->name, "a\xEF\xBF\xBD");
  }
  EXPECT_FALSE(desktop_->folder_for_root(utf8_lossy(photos_)));

  decide("a.jpg", DecisionAction::Delete);
  auto results = desktop_->confirm_pending(folder_id(), revision());
  ASSERT_TRUE(results);
  ASSERT_EQ(outcomes(*results), std::vector<Outcome>{applied()});
  EXPECT_FALSE(in_place("a.jpg"));
  auto undone = desktop_->undo(journal_id((*results)[0].operation_id), "desktop-undo-1");
  ASSERT_TRUE(undone);
  EXPECT_EQ(*undone, kUndone);
  EXPECT_EQ(in_place("a.jpg"), original_["a.jpg"]);
  EXPECT_EQ(fx_.dir().read_file("a\xe8/a.jpg"), twin_content);
}

}  // namespace
}  // namespace sorvane::workspace
