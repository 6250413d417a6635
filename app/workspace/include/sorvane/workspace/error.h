// WorkspaceError: the one error of the desktop workspace. Every failure the
// workspace answers the desktop interface with is one of these kinds, and each
// kind has one fixed text: a sentence for the person at the Mac, or one of
// the lowercase codes ("unknown_folder", "invalid_name", "already_exists")
// that the interface turns into its own wording. The commands pass the text
// on unchanged. The cause of an underlying failure (an SQLite message, an
// errno) is never carried along, shown or logged.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "sorvane/desktop/browse_error.h"

namespace sorvane::workspace {

enum class WorkspaceError : std::uint8_t {
  // A workspace lock (gate, sessions, browser, journal) is poisoned.
  Unavailable,
  // Construction.
  DataFolderUncreatable,
  // Another program (another start of the application, a test tool) holds
  // the data folder; the lock file itself could not be taken.
  AlreadyRunning,
  DataFolderUnlockable,
  JournalUnopenable,
  KeyDamaged,
  KeyUnreadable,
  // The thread that reopens the remembered folders could not be started.
  ReopenUnstartable,
  // The folder store ("the folder memory").
  FolderMemoryUnopenable,
  FolderMemoryUnsupported,
  FolderMemoryUnavailable,
  FolderMemoryUnwritable,
  FolderMemoryUnreadable,
  // The history store ("the operation history").
  HistoryUnopenable,
  HistoryUnsupported,
  HistoryUnavailable,
  ApprovalUnrecordable,
  HistoryUnreadable,
  HistoryUnwritable,
  // The folder browser's six failure kinds, in the browser's order.
  FolderAccessUnavailable,
  PreviewTooLarge,
  TooManyFolders,
  PreviewUnsupported,
  ItemUnreadable,
  NoVideoFrame,
  // Opened folders and sessions.
  FolderNotOpen,
  SettingsUnopenable,
  // Destination subfolders (codes the interface maps itself, and one sentence).
  UnknownFolder,
  InvalidName,
  AlreadyExists,
  FolderUncreatable,
  // The change drivers: confirmation, undo and reconcile, the history list
  // and the Trash folder.
  PendingChanged,
  NothingToApply,
  UnknownOperation,
  JournalUnreadable,
  TrashUnopenable,
};

// The fixed text of one kind.
std::string_view error_text(WorkspaceError error);

// The kind that answers a folder-browser failure (its text is the browser's
// fixed message of that kind).
WorkspaceError from_browse_error(browser::BrowseError error);

}  // namespace sorvane::workspace
