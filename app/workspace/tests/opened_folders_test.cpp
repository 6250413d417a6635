// Opened folders on real photo folders: choosing one (again, through a link,
// a ninth, a path that cannot be opened), remembering it, rescanning,
// revoking, the reopen at start-up (order, limit, missing and non-UTF-8
// folders), how the reopen thread and a person's choice settle, and the
// folder's volume checks and settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/base/process.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/workspace/bridge.h"
#include "sorvane/workspace/desktop.h"
#include "workspace_fixture.h"

namespace sorvane::workspace {
namespace {

using testing::WorkspaceFixture;

// Keeps the order of the entries, so comparing its result with a fixed list checks the listing's
// sort order as well as its names.
std::vector<std::string> names_of(const std::vector<browser::ImageEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.name);
  return out;
}

// Names come in the order listings() gives them, by name and then id, so the lists expected below
// are in name order whatever order the folders were opened in. If the listings can't be had, the
// failure is recorded and an empty list returned, and the test runs on.
std::vector<std::string> open_names(Desktop& desktop) {
  std::vector<std::string> out;
  auto listings = desktop.listings();
  EXPECT_TRUE(listings);
  if (!listings) return out;
  for (const auto& listing : *listings) out.push_back(listing->name);
  return out;
}

class OpenedFoldersTest : public ::testing::Test {
 protected:
  WorkspaceFixture fx_;
  // Declared after fx_, which builds it, so it is also destroyed first. Tests that play a restart
  // reset it and open another from the same fixture, which then finds what the first one stored.
  std::shared_ptr<Desktop> desktop_ = fx_.open();

  // Opens the folder as a person's choice does, which also remembers it. On a refusal it records a
  // failure and returns null, so a caller that goes on to read the listing relies on the choice
  // having worked.
  browser::SharedListing choose(const std::string& path) {
    auto listing = desktop_->authorize_selection(path);
    EXPECT_TRUE(listing) << (listing ? "" : error_text(listing.error()));
    return listing ? *listing : nullptr;
  }

  // Read from the store, not from the open folders: a path can be remembered while nothing is open
  // for it. Rows come in the order they were granted.
  std::vector<std::string> granted() { return *desktop_->folder_memory().granted(); }
};

TEST_F(OpenedFoldersTest, ChoosingAFolderOpensAndRemembersIt) {
  // The names are handed over out of order, so the sorted listing below can't come from the order
  // of creation.
  const std::string photos = fx_.photo_folder("Holiday", {"b.jpg", "a.jpg", "c.jpg"});
  fx_.dir().write_file("Holiday/notes.txt", "not a photo");
  auto listing = choose(photos);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->name, "Holiday");
  EXPECT_EQ(names_of(listing->entries), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
  EXPECT_EQ(granted(), std::vector<std::string>{photos});
  // A new session, with nothing written for it yet.
  auto session = testing::session_of(*desktop_, listing->id);
  ASSERT_TRUE(session);
  // Revisions start at 1 and one recorded decision makes it 2. Tests below use this to tell a kept
  // session from a fresh one.
  EXPECT_EQ(session->revision, 1u);
  EXPECT_TRUE(session->pending.empty());
  // The star unwraps the store's result. What is tested is the optional inside it, which is empty
  // because no decision has been saved.
  EXPECT_FALSE(*desktop_->folder_memory().load(listing->id));
}

TEST_F(OpenedFoldersTest, ChoosingAnOpenFolderAgainKeepsItsListingSessionAndRow) {
  const std::string photos = fx_.photo_folder("Holiday", {"a.jpg"});
  auto first = choose(photos);
  // Takes the session to revision 2 with one pending decision, so a session made anew by choosing
  // again would show up as revision 1 with none.
  ASSERT_TRUE(testing::record_decision(*desktop_, testing::decision(first->id, first->entries[0].id)));
  // A file added meanwhile is not seen: nothing is scanned.
  fx_.dir().write_file("Holiday/new.jpg", testing::jpeg_bytes(8, 8));
  fx_.dir().make_symlink(photos, "link-to-holiday");
  // Three spellings of one folder: its own path, a link to it and the path with a trailing slash.
  // Each must lead to the folder already open.
  for (const std::string& path : {photos, fx_.dir().join("link-to-holiday"), photos + "/"}) {
    auto again = choose(path);
    ASSERT_TRUE(again) << path;
    EXPECT_EQ(again, first) << path;  // the very same listing
  }
  auto session = testing::session_of(*desktop_, first->id);
  EXPECT_EQ(session->revision, 2u);
  EXPECT_EQ(session->pending.size(), 1u);
  // The link and the trailing slash add no rows of their own, or the one folder would be
  // remembered several times.
  EXPECT_EQ(granted(), std::vector<std::string>{photos});
}

TEST_F(OpenedFoldersTest, AFolderTheStoreCannotRememberStaysOpenWithItsSession) {
  // The trigger makes SQLite abort each insert into granted_folders, so the folder itself can be
  // opened and scanned but remembering it fails.
  ASSERT_EQ(testing::exec_sql(fx_.dir().join("data/folders.sqlite3"),
                              "CREATE TRIGGER refuse BEFORE INSERT ON granted_folders BEGIN SELECT RAISE(ABORT,'no'); END;"),
            "");
  const std::string photos = fx_.photo_folder("photos", {"a.jpg"});
  auto refused = desktop_->authorize_selection(photos);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "The folder memory could not be written.");
  EXPECT_TRUE(granted().empty());
  // The choice returned an error, yet the folder is open with a working session. A caller can't
  // take that error to mean that nothing was opened. With no row written, there is nothing to
  // reopen it from at a later start.
  auto listings = *desktop_->listings();
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_TRUE(desktop_->folder(listings[0]->id));
  EXPECT_TRUE(testing::session_of(*desktop_, listings[0]->id));
}

TEST_F(OpenedFoldersTest, ANinthFolderAndUnopenablePathsAreRefused) {
  // f0 to f7 take all eight places.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(choose(fx_.photo_folder("f" + std::to_string(i), {"a.jpg"})));
  auto ninth = desktop_->authorize_selection(fx_.photo_folder("ninth", {"a.jpg"}));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(error_text(ninth.error()), "Eight folders are already open. Remove access to one before choosing another.");
  fx_.dir().write_file("plain-file", "x");
  // Eight folders are still open here, yet the answer is the read error and not the limit message:
  // a path that can't be opened as a folder is reported as such even when there is no place left.
  for (const std::string& path : {fx_.dir().join("missing"), fx_.dir().join("plain-file")}) {
    auto refused = desktop_->authorize_selection(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(error_text(refused.error()), "This item could not be read safely. Rescan the folder or choose it again.");
  }
  // None of the three refused paths left a row behind.
  EXPECT_EQ(granted().size(), 8u);
}

TEST_F(OpenedFoldersTest, RescanReplacesTheListingOrLeavesTheFolderOpenAndEmpty) {
  auto not_open = desktop_->rescan("0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(not_open);
  EXPECT_EQ(error_text(not_open.error()), "Folder access is unavailable. Choose the folder again.");

  auto listing = choose(fx_.photo_folder("photos", {"a.jpg", "b.jpg"}));
  const std::string id = listing->id;
  // The decision is on a.jpg, the first entry by name. It takes the revision to 2, the number both
  // checks below compare with.
  ASSERT_TRUE(testing::record_decision(*desktop_, testing::decision(id, listing->entries[0].id)));
  fx_.dir().write_file("photos/c.jpg", testing::jpeg_bytes(8, 8));
  auto rescanned = desktop_->rescan(id);
  ASSERT_TRUE(rescanned);
  EXPECT_EQ(names_of((*rescanned)->entries), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
  // No pending image went missing: the revision stays.
  EXPECT_EQ(testing::session_of(*desktop_, id)->revision, 2u);

  // The folder disappears: the scan fails, the folder stays open and empty,
  // and the decisions wait for a scan that works.
  ASSERT_EQ(::rename(fx_.dir().join("photos").c_str(), fx_.dir().join("moved").c_str()), 0);
  // Once the directory itself is deleted, neither its old path nor a handle still held on it can
  // lead to the photos.
  ASSERT_EQ(std::system(("rm -rf '" + fx_.dir().join("moved") + "'").c_str()), 0);
  auto failed = desktop_->rescan(id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_text(failed.error()), "This item could not be read safely. Rescan the folder or choose it again.");
  auto listings = *desktop_->listings();
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings[0]->id, id);
  EXPECT_TRUE(listings[0]->entries.empty());
  auto session = testing::session_of(*desktop_, id);
  // The empty listing must not be read as a.jpg having gone missing. That would drop the pending
  // decision and move the revision on from 2.
  EXPECT_EQ(session->revision, 2u);
  EXPECT_EQ(session->pending.size(), 1u);
}

TEST_F(OpenedFoldersTest, RevokeForgetsClosesAndDropsTheSession) {
  const std::string photos = fx_.photo_folder("photos", {"a.jpg"});
  // A second folder, to show that revoking one leaves the other open, remembered and reopened at
  // the next start.
  const std::string kept = fx_.photo_folder("kept", {"a.jpg"});
  auto listing = choose(photos);
  ASSERT_TRUE(choose(kept));
  ASSERT_TRUE(testing::record_decision(*desktop_, testing::decision(listing->id, listing->entries[0].id)));

  // A folder id that is not open: success, no row touched.
  ASSERT_TRUE(desktop_->revoke_folder("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(granted().size(), 2u);

  // One call has to clear four things: the remembered path, the open folder, its session in memory
  // and its saved decisions. Each is checked below, since one left over could bring back the
  // folder or its old decisions.
  ASSERT_TRUE(desktop_->revoke_folder(listing->id));
  EXPECT_EQ(granted(), std::vector<std::string>{kept});
  EXPECT_FALSE(desktop_->folder(listing->id));
  EXPECT_FALSE(testing::session_of(*desktop_, listing->id));
  EXPECT_FALSE(*desktop_->folder_memory().load(listing->id));

  // Not reopened at the next start; chosen again, a fresh session.
  desktop_.reset();
  desktop_ = fx_.open();
  desktop_->reopen_remembered();
  EXPECT_EQ(open_names(*desktop_), std::vector<std::string>{"kept"});
  auto again = choose(photos);
  auto session = testing::session_of(*desktop_, again->id);
  // The path is the same as before, but the session is back at 1 and not at the 2 it had reached,
  // so nothing of the old decisions was restored.
  EXPECT_EQ(session->revision, 1u);
  EXPECT_TRUE(session->pending.empty());
}

// A folder remembered by a path whose parent has moved since, a link left in
// its old place: the reopen finds it under its new root, and removing it
// there must forget the old path too, or it comes back at every start.
// Paths that open another folder, or none, are kept.
TEST_F(OpenedFoldersTest, AFolderRemovedAfterItsParentMovedStaysRemoved) {
  const std::string old_path = fx_.photo_folder("Pictures/2024", {"a.jpg"});
  const std::string other = fx_.photo_folder("Other", {"a.jpg"});
  ASSERT_TRUE(choose(old_path));
  ASSERT_TRUE(choose(other));
  // Written straight to the store, as this path can't be chosen. Granted at time 0, it comes
  // before the two folders chosen above.
  ASSERT_TRUE(desktop_->folder_memory().grant(fx_.dir().join("gone"), 0));
  desktop_.reset();

  ASSERT_EQ(::rename(fx_.dir().join("Pictures").c_str(), fx_.dir().join("Moved").c_str()), 0);
  // The remembered path Pictures/2024 still opens through the link, but the folder it reaches now
  // lies at Moved/2024.
  fx_.dir().make_symlink("Moved", "Pictures");
  desktop_ = fx_.open();
  desktop_->reopen_remembered();
  auto listings = *desktop_->listings();
  // Found by name, since the move changed the folder's root and the test doesn't count on the id
  // staying the same.
  auto reopened = std::find_if(listings.begin(), listings.end(), [](const auto& l) { return l->name == "2024"; });
  ASSERT_NE(reopened, listings.end());
  const std::string id = (*reopened)->id;
  auto opened = desktop_->folder(id);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(fsops::paths_equal(opened->root(), fx_.dir().join("Moved/2024")));

  ASSERT_TRUE(desktop_->revoke_folder(id));
  // The row held Pictures/2024 while the open folder's root is Moved/2024, so comparing the two as
  // text would have left the row in place. "gone" opens nothing and "Other" opens another folder,
  // so both rows stay.
  EXPECT_EQ(granted(), (std::vector<std::string>{fx_.dir().join("gone"), other}));
  desktop_.reset();
  desktop_ = fx_.open();
  desktop_->reopen_remembered();
  EXPECT_EQ(open_names(*desktop_), std::vector<std::string>{"Other"});
  EXPECT_FALSE(desktop_->folder(id));
}

TEST_F(OpenedFoldersTest, ARevokeTheStoreRefusesChangesNothing) {
  auto listing = choose(fx_.photo_folder("photos", {"a.jpg"}));
  ASSERT_TRUE(testing::record_decision(*desktop_, testing::decision(listing->id, listing->entries[0].id)));
  // The refusal hits the delete of the saved session, one part of what a revoke removes. The
  // checks below show that the other parts are then left alone too.
  ASSERT_EQ(testing::exec_sql(fx_.dir().join("data/folders.sqlite3"),
                              "CREATE TRIGGER refuse BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT,'no'); END;"),
            "");
  auto refused = desktop_->revoke_folder(listing->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "The folder memory could not be written.");
  EXPECT_TRUE(desktop_->folder(listing->id));
  // The grant must survive along with the session row. If it were deleted on its own, the folder
  // would be open now but missing after a restart.
  EXPECT_EQ(granted().size(), 1u);
  EXPECT_EQ(testing::session_of(*desktop_, listing->id)->pending.size(), 1u);
  EXPECT_EQ((*desktop_->folder_memory().load(listing->id))->rows.size(), 1u);
}

TEST_F(OpenedFoldersTest, ReopenOpensTheFirstEightRememberedInGrantOrder) {
  FolderStore& store = desktop_->folder_memory();
  // Ten remembered folders, granted at times 1 to 10; the one of time 2 is gone.
  for (int i = 1; i <= 10; ++i) {
    // Time 1 gets r9 and time 10 gets r0. Opening by name would take r0 and leave out r9, so the
    // result shows which order was used.
    const std::string name = "r" + std::to_string(10 - i);  // names run against the grant order
    // For time 2 no folder is made, so r8 doesn't exist and the row points at nothing.
    const std::string path = i == 2 ? fx_.dir().join("gone") : fx_.photo_folder(name, {"a.jpg"});
    ASSERT_TRUE(store.grant(path, i));
  }
  desktop_.reset();
  desktop_ = fx_.open();
  desktop_->reopen_remembered();
  // Times 1 and 3..9 open; 10 found eight open; "gone" stays remembered.
  auto names = open_names(*desktop_);
  // The missing folder uses up none of the eight places: r9 comes from time 1, then r7 down to r1
  // from times 3 to 9. The list is in name order because open_names gives it so.
  EXPECT_EQ(names, (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r9"}));
  // Neither the missing folder nor the one over the limit loses its row, so both can be tried
  // again at another start.
  EXPECT_EQ(granted().size(), 10u);
}

TEST_F(OpenedFoldersTest, AFolderPathThatIsNotUtf8ReopensAndCanBeForgotten) {
  // The byte e9 on its own is not valid UTF-8, as it would need two more bytes after it.
  const std::string raw_name = "caf\xe9";
  const std::string photos = fx_.photo_folder(raw_name, {"a.jpg"});
  auto listing = choose(photos);
  ASSERT_TRUE(listing);
  // The name shown has the replacement character U+FFFD, three bytes in UTF-8, in place of the bad
  // byte. The stored path checked next keeps the byte itself, as the display form would not lead
  // back to the folder.
  EXPECT_EQ(listing->name, "caf\xEF\xBF\xBD");
  EXPECT_EQ(granted(), std::vector<std::string>{photos});
  const std::string id = listing->id;

  desktop_.reset();
  desktop_ = fx_.open();
  desktop_->reopen_remembered();
  // The id taken before the restart still finds the folder, so it doesn't change from one start to
  // the next.
  ASSERT_TRUE(desktop_->folder(id));
  ASSERT_TRUE(desktop_->revoke_folder(id));
  EXPECT_TRUE(granted().empty());
}

TEST_F(OpenedFoldersTest, TheReopenThreadRunsDetachedAndKeepsTheWorkspace) {
  const std::string photos = fx_.photo_folder("photos", {"a.jpg"});
  // Granted in the store without being chosen, so the folder is remembered but not open, and
  // opening it is left to the thread.
  ASSERT_TRUE(desktop_->folder_memory().grant(photos, 1));
  auto thread = Desktop::reopen_in_background(desktop_);
  ASSERT_TRUE(thread);
  // The listings are read after the join, when the walk has ended. Read earlier, they could still
  // be empty.
  thread->join();
  EXPECT_EQ(open_names(*desktop_), std::vector<std::string>{"photos"});
}

// The reopen walk paused after its scan of `path`, so that a test can act in
// between as a person at the Mac would.
struct PausedReopen {
  WorkspaceFixture& fx;
  // Runs in the middle of the walk. An ASSERT that fails inside it leaves this function and not
  // the test, so the walk and the checks after it still run.
  std::function<void(Desktop&)> meanwhile;
  std::shared_ptr<Desktop> desktop;

  void run() {
    DesktopOptions options;
    // The hook has to be in the options before the workspace exists, so it reaches it through this
    // pointer, filled in once open() has returned. The hook refers to this local variable, so it
    // is usable only while run() is under way.
    std::atomic<Desktop*> self{nullptr};
    options.after_reopen_fetch_for_test = [&](std::string_view) { meanwhile(*self.load()); };
    desktop = fx.open(std::move(options));
    // Must come before the walk starts, or the hook would dereference null.
    self = desktop.get();
    desktop->reopen_remembered();
  }
};

TEST_F(OpenedFoldersTest, ReopenAndAChoiceOfTheSameFolderSettleOnOneSession) {
  const std::string photos = fx_.photo_folder("photos", {"a.jpg"});
  auto first = choose(photos);
  // Kept from before the restart and used inside the hook, which relies on the same folder getting
  // the same id again.
  const std::string id = first->id;
  desktop_.reset();
  // While the reopen thread holds its own scan, the person chooses the folder
  // and a decision is recorded on it.
  PausedReopen reopen{fx_, [&](Desktop& desktop) {
                        auto chosen = desktop.authorize_selection(photos);
                        ASSERT_TRUE(chosen);
                        ASSERT_TRUE(testing::record_decision(desktop, testing::decision(id, (*chosen)->entries[0].id)));
                      },
                      nullptr};
  reopen.run();
  Desktop& desktop = *reopen.desktop;
  EXPECT_EQ(open_names(desktop), std::vector<std::string>{"photos"});
  auto session = testing::session_of(desktop, id);
  ASSERT_TRUE(session);
  // The walk finishes after the decision was recorded. Had it put its own new session in place,
  // this would be revision 1 with nothing pending.
  EXPECT_EQ(session->revision, 2u);
  EXPECT_EQ(session->pending.size(), 1u);
  EXPECT_EQ(*desktop.folder_memory().granted(), std::vector<std::string>{photos});
}

TEST_F(OpenedFoldersTest, AFolderRevokedWhileTheReopenScansItIsNotReopened) {
  const std::string photos = fx_.photo_folder("photos", {"a.jpg"});
  choose(photos);
  desktop_.reset();
  PausedReopen reopen{fx_, [&](Desktop& desktop) {
                        // Choosing the folder first is what lets the revoke take effect: revoking
                        // an id that isn't open succeeds but touches no row.
                        auto chosen = desktop.authorize_selection(photos);
                        ASSERT_TRUE(chosen);
                        ASSERT_TRUE(desktop.revoke_folder((*chosen)->id));
                      },
                      nullptr};
  reopen.run();
  // The walk still held a good scan of the folder when its row was removed. Opening from that scan
  // would bring back a folder the person had just removed.
  EXPECT_TRUE(reopen.desktop->listings()->empty());
  EXPECT_TRUE(reopen.desktop->folder_memory().granted()->empty());
}

TEST_F(OpenedFoldersTest, TheAttachChecksTheEightFolderLimitAgain) {
  const std::string remembered = fx_.photo_folder("remembered", {"a.jpg"});
  choose(remembered);
  desktop_.reset();
  // While the reopen holds its scan, the person opens eight other folders.
  PausedReopen reopen{fx_, [&](Desktop& desktop) {
                        // The walk began with no folder open, so there was room when it scanned.
                        // These eight fill every place before it can attach its own.
                        for (int i = 0; i < 8; ++i) {
                          ASSERT_TRUE(desktop.authorize_selection(fx_.photo_folder("o" + std::to_string(i), {"a.jpg"})));
                        }
                      },
                      nullptr};
  reopen.run();
  auto names = open_names(*reopen.desktop);
  EXPECT_EQ(names.size(), 8u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "remembered"), 0);
  // The eight chosen folders plus the remembered one, which was turned away for lack of room but
  // not forgotten.
  EXPECT_EQ(reopen.desktop->folder_memory().granted()->size(), 9u);
}

TEST_F(OpenedFoldersTest, ListingsAndNamesComeByNameThenId) {
  // Two folders share a last name under different parents, and "Zoo" is chosen between them, so
  // the order of choosing differs from the order expected.
  ASSERT_TRUE(choose(fx_.photo_folder("b/Same", {"a.jpg"})));
  ASSERT_TRUE(choose(fx_.photo_folder("Zoo", {"a.jpg"})));
  ASSERT_TRUE(choose(fx_.photo_folder("a/Same", {"a.jpg"})));
  auto names = desktop_->folder_names();
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 3u);
  EXPECT_EQ((*names)[0].name, "Same");
  EXPECT_EQ((*names)[1].name, "Same");
  // With equal names the id decides. Which of the two has the smaller id isn't fixed here, so the
  // test compares the ids and not the paths.
  EXPECT_LT((*names)[0].id, (*names)[1].id);
  EXPECT_EQ((*names)[2].name, "Zoo");
  auto listings = *desktop_->listings();
  for (std::size_t i = 0; i < listings.size(); ++i) EXPECT_EQ(listings[i]->id, (*names)[i].id);

  // Puts the browser lock in its failed state. Both calls must then report an error and not an
  // empty list, which would look like no open folders.
  desktop_->poison_for_test(WorkspaceLock::Browser);
  EXPECT_EQ(desktop_->folder_names().error(), "The desktop workspace is unavailable. Restart the desktop app.");
  EXPECT_EQ(desktop_->listings().error(), WorkspaceError::Unavailable);
}

TEST_F(OpenedFoldersTest, DiskAccessNeedsAnOpenFolder) {
  auto not_open = desktop_->disk_access_blocked("0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(not_open);
  EXPECT_EQ(error_text(not_open.error()), "That folder is no longer open.");
  auto listing = choose(fx_.photo_folder("photos", {"a.jpg"}));
  auto blocked = desktop_->disk_access_blocked(listing->id);
  ASSERT_TRUE(blocked);
  // The folder was just read without trouble, so the answer is a plain no. The outer result is an
  // error only when the folder isn't open.
  EXPECT_FALSE(*blocked);
}

TEST(DiskAccessSettings, StartsThePrivacyPaneWithoutWaiting) {
  WorkspaceFixture fx;
  fx.dir().write_file("settings", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/started.partial\"\n"
                                  "mv \"$(dirname \"$0\")/started.partial\" \"$(dirname \"$0\")/started\"\n");
  ::chmod(fx.dir().join("settings").c_str(), 0755);
  DesktopOptions options;
  options.settings_program = fx.dir().join("settings");
  auto desktop = fx.open(options);
  ASSERT_TRUE(desktop->open_disk_access_settings());
  // The call returns without waiting for the program, so the test looks every 10 ms, up to 500
  // times, about five seconds in all.
  for (int i = 0; i < 500 && !fx.dir().exists("started"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fx.dir().exists("started"));
  // "privacy" is the one argument passed. The newline comes from echo.
  EXPECT_EQ(fx.dir().read_file("started"), "privacy\n");

  // No thread to reap it: the pane is not started at all rather than waited
  // for on the caller's (the window's) thread.
  ASSERT_EQ(::unlink(fx.dir().join("started").c_str()), 0);
  refuse_reaper_threads_for_test(true);
  auto no_thread = desktop->open_disk_access_settings();
  // Switched back before the first assertion, because a failing ASSERT would leave the test and
  // the refusal would carry over into later ones.
  refuse_reaper_threads_for_test(false);
  ASSERT_FALSE(no_thread);
  EXPECT_EQ(error_text(no_thread.error()), "Settings could not be opened.");
  EXPECT_FALSE(fx.dir().exists("started"));

  DesktopOptions missing;
  missing.settings_program = fx.dir().join("no-such-program");
  // Uses a data folder of its own, as the first workspace is still open on the fixture's. A
  // program that doesn't exist must give the same message as the refused thread.
  auto other = Desktop::open_with_user_trash(fx.dir().join("data2"), std::nullopt, missing);
  ASSERT_TRUE(other);
  auto refused = (*other)->open_disk_access_settings();
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "Settings could not be opened.");
}

}  // namespace
}  // namespace sorvane::workspace
