// Review sessions over real photo folders and a real folder store: restoring
// a session after a restart, the rows the store keeps but the session skips,
// dropping decisions on images that left the folder (one revision per
// change), discarding, the overview, failed writes that must change nothing,
// and a process killed right after persisting decisions.
#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_role.h"
#include "sorvane/base/unique_fd.h"
#include "sorvane/workspace/desktop.h"
#include "workspace_fixture.h"

namespace sorvane::workspace {
namespace {

using protocol::DecisionAction;
using testing::WorkspaceFixture;

// Runs review sessions on a Desktop over a real photo folder and a real SQLite folder store, both
// inside the fixture's temporary directory. A typical test grants the folder, records decisions,
// then compares the session held in memory with the rows loaded back from the store. A restart
// replaces the Desktop while the files stay, so whatever a session holds afterwards came from
// disk. Tests also edit the database directly to produce contents or refusals that the Desktop
// would not cause itself. The last test leaves the fixture class aside and kills a child process,
// which is why main can run either a role or the tests.
class SessionsTest : public ::testing::Test {
 protected:
  // Declaration order matters: the other two members are built from fx_, and it is destroyed after
  // them.
  WorkspaceFixture fx_;
  std::shared_ptr<Desktop> desktop_ = fx_.open();
  std::string photos_ = fx_.photo_folder("photos", {"a.jpg", "b.jpg", "c.jpg", "d.jpg"});

  browser::SharedListing choose() {
    // Fatal assertions need a void function, so a refusal is reported here and the caller gets
    // null.
    auto listing = desktop_->authorize_selection(photos_);
    EXPECT_TRUE(listing) << (listing ? "" : error_text(listing.error()));
    return listing ? *listing : nullptr;
  }

  std::string id_of(const browser::SharedListing& listing, std::string_view name) {
    return testing::image_id_of(*listing, name);
  }

  void restart() {
    // Let go of the old Desktop before opening the next one. The assignment alone would open the
    // new one while the old one was still held.
    desktop_.reset();
    desktop_ = fx_.open();
  }

  // The helper returns an error text, empty on success. A failure here ends only this function,
  // not the calling test. The statement goes straight to the database file, so a session already
  // in memory does not notice it.
  void exec(const char* sql) { ASSERT_EQ(testing::exec_sql(fx_.dir().join("data/folders.sqlite3"), sql), ""); }
};

TEST_F(SessionsTest, ARestartRestoresTheSessionWithoutVanishedImages) {
  auto listing = choose();
  const std::string folder = listing->id;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
    ASSERT_TRUE(testing::record_decision(*desktop_, testing::decision(folder, id_of(listing, name))));
  }
  // A new session starts at revision 1 and each recorded decision adds one: 1 + 3 = 4.
  ASSERT_EQ(testing::session_of(*desktop_, folder)->revision, 4u);

  // Unchanged folder: the stored revision and every decision come back.
  restart();
  // Brings back the folders granted earlier without choosing them again.
  desktop_->reopen_remembered();
  auto session = testing::session_of(*desktop_, folder);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->revision, 4u);
  EXPECT_EQ(session->pending.size(), 3u);

  // Two decided images leave while the app is closed: one change drops both.
  restart();
  ::unlink(fx_.dir().join("photos/a.jpg").c_str());
  ::unlink(fx_.dir().join("photos/b.jpg").c_str());
  desktop_->reopen_remembered();
  session = testing::session_of(*desktop_, folder);
  ASSERT_TRUE(session);
  // One step from 4 to 5 although two decisions went; a change per image would give 6.
  EXPECT_EQ(session->revision, 5u);
  ASSERT_EQ(session->pending.size(), 1u);
  // The id comes from the listing taken before both restarts, so this also requires image ids to
  // stay the same across them.
  EXPECT_TRUE(session->pending.contains(id_of(listing, "c.jpg")));
  // The drop must reach the store as well, or the next start would bring back the two rows.
  auto stored = *desktop_->folder_memory().load(folder);
  EXPECT_EQ(stored->revision, 5u);
  EXPECT_EQ(stored->rows.size(), 1u);
}

TEST_F(SessionsTest, StoredRowsThatDoNotReadAreSkippedAndKept) {
  auto listing = choose();
  const std::string folder = listing->id;
  const std::string a = id_of(listing, "a.jpg");
  const std::string b = id_of(listing, "b.jpg");
  // A good row, a row filed under another image, and a row that is not a decision.
  const std::string good = testing::decision(folder, a).serialize();
  // The text is a valid decision on a, but it is stored below under b's id. The mismatch between
  // key and content is what makes the row unusable.
  const std::string misfiled = testing::decision(folder, a).serialize();
  ASSERT_TRUE(desktop_->folder_memory().apply(folder, 7, false, PendingRow{a, good}, {}));
  ASSERT_TRUE(desktop_->folder_memory().apply(folder, 7, false, PendingRow{b, misfiled}, {}));
  ASSERT_TRUE(desktop_->folder_memory().apply(folder, 7, false, PendingRow{"c", "{not json"}, {}));
  // Replaces the 7 written above. It runs before the restart because the session is read from the
  // store when the folder is opened again.
  exec("UPDATE sessions SET revision=-5");
  restart();
  ASSERT_TRUE(desktop_->authorize_selection(photos_));
  auto session = testing::session_of(*desktop_, folder);
  // A stored revision of -5 is not taken over; the session starts at 1 as a new one does.
  EXPECT_EQ(session->revision, 1u);
  ASSERT_EQ(session->pending.size(), 1u);
  EXPECT_TRUE(session->pending.contains(a));
  // Skipping is not deleting: all three rows are still there, though the session shows one.
  EXPECT_EQ((*desktop_->folder_memory().load(folder))->rows.size(), 3u);
}

TEST_F(SessionsTest, ARescanDropsEveryVanishedDecisionInOneChange) {
  auto listing = choose();
  const std::string folder = listing->id;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) {
    ASSERT_TRUE(testing::record_decision(*desktop_, testing::decision(folder, id_of(listing, name))));
  }
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) ::unlink(fx_.dir().join(std::string("photos/") + name).c_str());
  ASSERT_TRUE(desktop_->rescan(folder));
  auto session = testing::session_of(*desktop_, folder);
  // Four decisions bring the revision from 1 to 5, and the rescan adds one for all three vanished
  // images together.
  EXPECT_EQ(session->revision, 6u);
  EXPECT_EQ(session->pending.size(), 1u);
}

TEST_F(SessionsTest, DiscardingADecision) {
  auto listing = choose();
  const std::string folder = listing->id;
  const std::string a = id_of(listing, "a.jpg");
  ASSERT_TRUE(testing::record_decision(*desktop_, testing::decision(folder, a)));
  // No decision on that image: nothing written, the revision stays.
  ASSERT_TRUE(desktop_->discard_decision(folder, id_of(listing, "b.jpg")));
  EXPECT_EQ(testing::session_of(*desktop_, folder)->revision, 2u);
  ASSERT_TRUE(desktop_->discard_decision(folder, a));
  auto session = testing::session_of(*desktop_, folder);
  // Only the discard that removed something counts: 1, then 2 for the decision, then 3 here.
  EXPECT_EQ(session->revision, 3u);
  EXPECT_TRUE(session->pending.empty());
  EXPECT_TRUE((*desktop_->folder_memory().load(folder))->rows.empty());
  // An id that belongs to no open folder, paired with a real image id, so the folder is what gets
  // refused.
  auto not_open = desktop_->discard_decision("0123456789abcdef0123456789abcdef", a);
  ASSERT_FALSE(not_open);
  EXPECT_EQ(error_text(not_open.error()), "That folder is no longer open.");
}

TEST_F(SessionsTest, AWriteTheStoreRefusesChangesNothingInMemory) {
  auto listing = choose();
  const std::string folder = listing->id;
  const std::string a = id_of(listing, "a.jpg");
  ASSERT_TRUE(testing::record_decision(*desktop_, testing::decision(folder, a)));
  // The trigger aborts deletes on the pending table only. The decision above is already stored,
  // and the discard fails when it tries to remove that row.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON pending BEGIN SELECT RAISE(ABORT,'no'); END;");
  auto refused = desktop_->discard_decision(folder, a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "The folder memory could not be written.");
  // Memory must follow the store, not run ahead of it. After the refusal both still stand at
  // revision 2 with the decision in place.
  auto session = testing::session_of(*desktop_, folder);
  EXPECT_EQ(session->revision, 2u);
  EXPECT_EQ(session->pending.size(), 1u);
  EXPECT_EQ((*desktop_->folder_memory().load(folder))->revision, 2u);

  // A poisoned store lock gives a different message from a failed write. The session can still be
  // read afterwards, because only the store's lock is affected.
  desktop_->poison_for_test(WorkspaceLock::FolderStore);
  auto unavailable = desktop_->discard_decision(folder, a);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(error_text(unavailable.error()), "The folder memory is unavailable.");
  EXPECT_EQ(testing::session_of(*desktop_, folder)->revision, 2u);
}

TEST_F(SessionsTest, AFailedLoadLeavesTheFolderOpenWithoutASessionUntilChosenAgain) {
  auto listing = choose();
  const std::string folder = listing->id;
  ASSERT_TRUE(testing::record_decision(*desktop_, testing::decision(folder, id_of(listing, "a.jpg"))));
  // Text in place of the number makes the load fail, whereas the -5 in the earlier test was read
  // and replaced by 1.
  exec("UPDATE sessions SET revision='unreadable'");
  restart();
  auto failed = desktop_->authorize_selection(photos_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_text(failed.error()), "The folder memory could not be read.");
  // Choosing the folder reports an error, yet the folder itself stays open; just its session is
  // absent.
  EXPECT_TRUE(desktop_->folder(folder));
  EXPECT_FALSE(testing::session_of(*desktop_, folder));
  // Puts back the revision the session had. No restart follows, so choosing the folder again must
  // retry the load in the same Desktop.
  exec("UPDATE sessions SET revision=2");
  ASSERT_TRUE(desktop_->authorize_selection(photos_));
  auto session = testing::session_of(*desktop_, folder);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->revision, 2u);
  EXPECT_EQ(session->pending.size(), 1u);
}

TEST_F(SessionsTest, TheOverviewShowsNamesDestinationsAndOrder) {
  fx_.dir().make_dir("photos/Trips");
  // A name with a space gets a coded id: x- followed by the hex of its bytes, here 41 20 42. Trips
  // serves as its own id.
  fx_.dir().make_dir("photos/A B");
  auto listing = choose();
  const std::string folder = listing->id;
  const std::string c = id_of(listing, "c.jpg");
  const std::string a = id_of(listing, "a.jpg");
  ASSERT_TRUE(testing::record_decision(*desktop_, testing::decision(folder, c, DecisionAction::Keep, "Trips")));
  ASSERT_TRUE(testing::record_decision(*desktop_, testing::decision(folder, a, DecisionAction::Delete)));
  // No listed image has this id. Recording still succeeds, which gives the overview a decision it
  // cannot name.
  ASSERT_TRUE(testing::record_decision(*desktop_, testing::decision(folder, "0000-gone", DecisionAction::Keep, "x-412042")));

  auto overview = desktop_->session_overview(folder);
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->session_id, "session-" + folder);
  EXPECT_EQ(overview->folder_id, folder);
  EXPECT_EQ(overview->folder_name, "photos");
  EXPECT_EQ(overview->revision, 4u);
  // Counts the photos in the folder, not the three decisions.
  EXPECT_EQ(overview->image_count, 4u);
  // Sorted by name, not by id: by id, Trips would come before x-412042.
  EXPECT_EQ(overview->destinations, (std::vector<DestinationInfo>{{"x-412042", "A B"}, {"Trips", "Trips"}}));
  ASSERT_EQ(overview->pending.size(), 3u);
  // In byte order of the image ids.
  std::vector<std::string> ids;
  for (const auto& view : overview->pending) ids.push_back(view.image_id);
  // The decisions were recorded as c, a and then the unknown one, so recording order alone would
  // not guarantee this.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  for (const auto& view : overview->pending) {
    if (view.image_id == a) {
      EXPECT_EQ(view.filename, "a.jpg");
      EXPECT_FALSE(view.destination);
    } else if (view.image_id == c) {
      EXPECT_EQ(view.filename, "c.jpg");
      EXPECT_EQ(view.destination, "Trips");
    } else {
      EXPECT_EQ(view.filename, "(unknown photo)");
      // The view carries the destination's name, not the id x-412042 that was recorded, even when
      // the image is unknown.
      EXPECT_EQ(view.destination, "A B");
    }
  }

  // After a failed rescan: nothing listed, every decision unknown and kept.
  ASSERT_EQ(::rename(photos_.c_str(), fx_.dir().join("elsewhere").c_str()), 0);
  ASSERT_EQ(std::system(("rm -rf '" + fx_.dir().join("elsewhere") + "'").c_str()), 0);
  ASSERT_FALSE(desktop_->rescan(folder));
  overview = desktop_->session_overview(folder);
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->image_count, 0u);
  // A successful rescan drops decisions on vanished images and raises the revision. A failed one
  // cannot tell what vanished, so it stays at 4.
  EXPECT_EQ(overview->revision, 4u);
  for (const auto& view : overview->pending) EXPECT_EQ(view.filename, "(unknown photo)");

  auto not_open = desktop_->session_overview("0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(not_open);
  EXPECT_EQ(error_text(not_open.error()), "That folder is no longer open.");
}

// The parent passes this name to start the child, and main maps it to the function below.
constexpr std::string_view kRecordingChild = "--recording-child";

// The child: data folder, photo folder. Grants the folder, records a decision
// on each of its photos, says "k" and waits to be killed.
int run_recording_child(const std::vector<std::string>& args) {
  // Each failure has its own exit code, which the parent prints when the child ends too early.
  if (args.size() != 2) return 2;
  auto desktop = Desktop::open_with_user_trash(args[0], std::nullopt);
  if (!desktop) return 3;
  auto listing = (*desktop)->authorize_selection(args[1]);
  if (!listing) return 4;
  for (const auto& entry : (*listing)->entries) {
    if (!testing::record_decision(**desktop, testing::decision((*listing)->id, entry.id))) return 5;
  }
  // Output to a pipe is buffered, so without the flush the parent would wait for a byte that never
  // leaves this process.
  if (std::fputs("k", stdout) == EOF || std::fflush(stdout) != 0) return 6;
  // pause returns after a handled signal, hence the loop. Because the function never returns from
  // here, the Desktop is not destroyed, and no orderly shutdown can write what the parent later
  // finds.
  for (;;) ::pause();
}

// A child process records two decisions and is killed before it can do
// anything else; the next start finds both pending at the revision they made.
TEST(SessionsSurvive, AProcessKilledAfterPersistingLosesNothingPending) {
  WorkspaceFixture fx;
  const std::string photos = fx.photo_folder("photos", {"a.jpg", "b.jpg"});
  auto child = sorvane::testing::start_role(kRecordingChild, {fx.data_folder(), photos});
  ASSERT_TRUE(child);
  const UniqueFd said = child->take_stdout();
  // Collects output up to the first k. The end of the pipe also stops the loop, so a child that
  // exits early does not leave the parent reading forever.
  std::string output;
  char byte = 0;
  while (output.find('k') == std::string::npos && ::read(said.get(), &byte, 1) == 1) output.push_back(byte);
  if (output != "k") {
    const auto ended = child->wait();
    FAIL() << "the child ended first, with " << (ended ? ended->code : -1) << "; it wrote:\n" << output;
  }
  // The child pauses forever, so waiting without killing it first would never return.
  child->kill();
  auto status = child->wait();
  ASSERT_TRUE(status);
  // Proves that the signal ended the child and that it did not exit by itself.
  ASSERT_EQ(*status, (ExitStatus{ExitStatus::Kind::Signaled, SIGKILL}));

  auto desktop = fx.open();
  desktop->reopen_remembered();
  auto listings = desktop->listings();
  ASSERT_TRUE(listings);
  ASSERT_EQ(listings->size(), 1u);
  auto session = testing::session_of(*desktop, (*listings)[0]->id);
  ASSERT_TRUE(session);
  // The child's two decisions took the revision from 1 to 3.
  EXPECT_EQ(session->revision, 3u);
  EXPECT_EQ(session->pending.size(), 2u);
}

}  // namespace
}  // namespace sorvane::workspace

int main(int argc, char** argv) {
  return sorvane::testing::run_role_or_tests(
      argc, argv, {{sorvane::workspace::kRecordingChild, sorvane::workspace::run_recording_child}});
}
