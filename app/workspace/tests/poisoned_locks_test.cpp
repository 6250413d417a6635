// Every workspace lock poisoned in turn: each operation that takes it answers
// its fixed text (or its documented substitute), nothing aborts, and the
// locks it does not take keep working.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sorvane/workspace/bridge.h"
#include "sorvane/workspace/desktop.h"
#include "workspace_fixture.h"

namespace sorvane::workspace {
namespace {

using testing::WorkspaceFixture;

// Compared word for word with what the operations answer. The folder store and the history have
// texts of their own; kWorkspace serves the other locks, apart from the substitutes written out in
// the table.
constexpr std::string_view kWorkspace = "The desktop workspace is unavailable. Restart the desktop app.";
constexpr std::string_view kMemory = "The folder memory is unavailable.";
constexpr std::string_view kHistory = "The operation history is unavailable.";

// One workspace with an open folder (with a pending decision) and a second
// photo folder not yet open.
struct World {
  // Members are set up in this order: the fixture, the workspace opened from it, then the folders
  // on disk. The constructor's body finds them all in place, and the workspace is destroyed before
  // the fixture.
  WorkspaceFixture fx;
  std::shared_ptr<Desktop> desktop = fx.open();
  std::string open_path = fx.photo_folder("open", {"a.jpg"});
  std::string closed_path = fx.photo_folder("closed", {"b.jpg"});
  std::string folder_id;
  std::string image_id;

  // Needs all locks in working order, so a test poisons one only after the World is built. EXPECT
  // is used because ASSERT does not compile in a constructor.
  World() {
    auto listing = desktop->authorize_selection(open_path);
    EXPECT_TRUE(listing);
    folder_id = (*listing)->id;
    image_id = (*listing)->entries[0].id;
    // Gives the discard cases something real to discard, so an "ok" there stands for a decision
    // that was there to be removed.
    EXPECT_TRUE(testing::record_decision(*desktop, testing::decision(folder_id, image_id)));
  }
};

// Turns any result into one string, so that successes and failures fit the same table. The value
// of a success is dropped and reads "ok".
template <typename T, typename E>
std::string text_of(const std::expected<T, E>& result) {
  if (result) return "ok";
  // Decided at compile time: an error that is already a string is passed on as it is, and
  // error_text is not even looked up for it.
  if constexpr (std::is_same_v<E, std::string>) {
    return result.error();
  } else {
    return std::string(error_text(result.error()));
  }
}

// One operation tried under one poisoned lock. `run` gets the World as a parameter instead of
// capturing it, because a new one is built for each case; `expected` views constants and literals,
// which outlive the table.
struct Case {
  const char* name;
  WorkspaceLock lock;
  std::function<std::string(World&)> run;
  std::string_view expected;
};

TEST(PoisonedLocks, EachOperationAnswersItsText) {
  // Read together, the rows show which locks an operation needs. Discarding fails under the gate,
  // the sessions and the folder store but gives "ok" under the browser lock, so it does not depend
  // on that one. The overview answers kWorkspace when the sessions are poisoned, but reads as a
  // folder not open when the browser is.
  const std::vector<Case> cases = {
      {"gate: choose", WorkspaceLock::Gate, [](World& w) { return text_of(w.desktop->authorize_selection(w.closed_path)); }, kWorkspace},
      {"gate: rescan", WorkspaceLock::Gate, [](World& w) { return text_of(w.desktop->rescan(w.folder_id)); }, kWorkspace},
      {"gate: revoke", WorkspaceLock::Gate, [](World& w) { return text_of(w.desktop->revoke_folder(w.folder_id)); }, kWorkspace},
      {"gate: discard", WorkspaceLock::Gate, [](World& w) { return text_of(w.desktop->discard_decision(w.folder_id, w.image_id)); }, kWorkspace},
      {"gate: create subfolder", WorkspaceLock::Gate, [](World& w) { return text_of(w.desktop->create_subfolder(w.folder_id, "New")); }, kWorkspace},
      {"gate: reads go on", WorkspaceLock::Gate, [](World& w) { return text_of(w.desktop->session_overview(w.folder_id)); }, "ok"},
      {"sessions: choose", WorkspaceLock::Sessions, [](World& w) { return text_of(w.desktop->authorize_selection(w.closed_path)); }, kWorkspace},
      {"sessions: discard", WorkspaceLock::Sessions, [](World& w) { return text_of(w.desktop->discard_decision(w.folder_id, w.image_id)); }, kWorkspace},
      {"sessions: overview", WorkspaceLock::Sessions, [](World& w) { return text_of(w.desktop->session_overview(w.folder_id)); }, kWorkspace},
      {"sessions: revoke", WorkspaceLock::Sessions, [](World& w) { return text_of(w.desktop->revoke_folder(w.folder_id)); }, kWorkspace},
      {"sessions: listings go on", WorkspaceLock::Sessions, [](World& w) { return text_of(w.desktop->listings()); }, "ok"},
      {"browser: choose", WorkspaceLock::Browser, [](World& w) { return text_of(w.desktop->authorize_selection(w.closed_path)); }, kWorkspace},
      {"browser: rescan", WorkspaceLock::Browser, [](World& w) { return text_of(w.desktop->rescan(w.folder_id)); }, kWorkspace},
      {"browser: listings", WorkspaceLock::Browser, [](World& w) { return text_of(w.desktop->listings()); }, kWorkspace},
      {"browser: names", WorkspaceLock::Browser, [](World& w) { return text_of(w.desktop->folder_names()); }, kWorkspace},
      {"browser: overview reads not open", WorkspaceLock::Browser, [](World& w) { return text_of(w.desktop->session_overview(w.folder_id)); }, "That folder is no longer open."},
      {"browser: disk access reads not open", WorkspaceLock::Browser, [](World& w) { return text_of(w.desktop->disk_access_blocked(w.folder_id)); }, "That folder is no longer open."},
      {"browser: subfolders read not open", WorkspaceLock::Browser, [](World& w) { return text_of(w.desktop->subfolders(w.folder_id)); }, "unknown_folder"},
      {"browser: preview", WorkspaceLock::Browser, [](World& w) { return text_of(w.desktop->preview_for_ui(w.folder_id, w.image_id, false)); }, "Folder access is unavailable. Choose the folder again."},
      {"browser: discard goes on", WorkspaceLock::Browser, [](World& w) { return text_of(w.desktop->discard_decision(w.folder_id, w.image_id)); }, "ok"},
      {"folder store: choose", WorkspaceLock::FolderStore, [](World& w) { return text_of(w.desktop->authorize_selection(w.closed_path)); }, kMemory},
      {"folder store: revoke", WorkspaceLock::FolderStore, [](World& w) { return text_of(w.desktop->revoke_folder(w.folder_id)); }, kMemory},
      {"folder store: discard", WorkspaceLock::FolderStore, [](World& w) { return text_of(w.desktop->discard_decision(w.folder_id, w.image_id)); }, kMemory},
      {"history", WorkspaceLock::History, [](World& w) { return text_of(w.desktop->history_index().recent()); }, kHistory},
      {"journal", WorkspaceLock::Journal, [](World& w) { return text_of(bridge::lock(w.desktop->journal_db())); }, kWorkspace},
      {"approvals", WorkspaceLock::Approvals, [](World& w) { return text_of(bridge::lock(w.desktop->approvals_in_progress())); }, kWorkspace},
  };
  for (const Case& c : cases) {
    // A new World for each case: a poisoned lock stays poisoned, and operations such as revoke or
    // discard change what later cases would find.
    World world;
    world.desktop->poison_for_test(c.lock);
    EXPECT_EQ(c.run(world), c.expected) << c.name;
  }
}

TEST(PoisonedLocks, ARevokeStoppedByAPoisonedLockKeepsWhatItHadNotReached) {
  // With the sessions lock poisoned the rows and the folder are gone already;
  // only the session stays behind, unreachable.
  World world;
  world.desktop->poison_for_test(WorkspaceLock::Sessions);
  ASSERT_FALSE(world.desktop->revoke_folder(world.folder_id));
  // The folder store and the browser lock are still sound, so these two reads show how far the
  // revoke got before it reached the sessions.
  EXPECT_TRUE(world.desktop->folder_memory().granted()->empty());
  EXPECT_FALSE(world.desktop->folder(world.folder_id));
  // With the folder store poisoned nothing changed at all.
  World other;
  other.desktop->poison_for_test(WorkspaceLock::FolderStore);
  ASSERT_FALSE(other.desktop->revoke_folder(other.folder_id));
  // The revoke has to reach the folder store before it touches the folder or the session. If it
  // dropped either of them first, one of these two checks would fail.
  EXPECT_TRUE(other.desktop->folder(other.folder_id));
  EXPECT_TRUE(testing::session_of(*other.desktop, other.folder_id));
}

// Poisons the sessions lock as a real failure does, through an exception in its holder, and not
// through poison_for_test.
TEST(PoisonedLocks, AHolderThatFailsPoisonsOnlyItsLock) {
  World world;
  try {
    // The guard belongs to the try block. The exception destroys it while unwinding, and a guard
    // that goes away in that manner leaves its lock poisoned.
    auto sessions = bridge::lock(world.desktop->open_sessions());
    ASSERT_TRUE(sessions);
    throw std::runtime_error("a failure while the sessions were held");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(text_of(world.desktop->session_overview(world.folder_id)), kWorkspace);
  EXPECT_EQ(text_of(world.desktop->discard_decision(world.folder_id, world.image_id)), kWorkspace);
  // The listings, the preview and the remote gate do without the sessions lock, so they still work
  // after the failure.
  EXPECT_EQ(text_of(world.desktop->listings()), "ok");
  EXPECT_EQ(text_of(world.desktop->preview_for_ui(world.folder_id, world.image_id, false)), "ok");
  EXPECT_TRUE(world.desktop->remote_gate());
}

TEST(PoisonedLocks, ThePoisonedGateKeepsTheReopenFromAttaching) {
  World world;
  // Let go before the next line on purpose: in a plain assignment open() would run while the old
  // workspace still held the same data folder.
  world.desktop.reset();
  world.desktop = world.fx.open();
  // Comes between opening and reopening. The folder chosen by the World is remembered in the data
  // folder, so a sound gate would let reopen_remembered() attach it again.
  world.desktop->poison_for_test(WorkspaceLock::Gate);
  world.desktop->reopen_remembered();
  // The reopen hands back no result here, so its effect is read from the listings, which do not
  // need the gate.
  EXPECT_TRUE(world.desktop->listings()->empty());
}

}  // namespace
}  // namespace sorvane::workspace
