/*
 * Turns workspace errors into the text reported for them, and the folder browser's errors into
 * workspace errors. The two mappings meet: a browse error converted here and then put into words
 * gives the browser's own message, so that wording is kept in one place. Both are plain switches
 * without state, and each has a fallback after the switch for a value that no case handles.
 */
#include "sorvane/workspace/error.h"

namespace sorvane::workspace {

std::string_view error_text(WorkspaceError error) {
  using E = WorkspaceError;
  using browser::BrowseError;
  // The result is a view, so each text must outlive the call. Literals do, and whatever
  // browse_error_message returns has to last as well. There is no default case, which lets a
  // compiler that checks enum switches point out an enumerator added without a text.
  switch (error) {
    case E::Unavailable:
      return "The desktop workspace is unavailable. Restart the desktop app.";
    case E::DataFolderUncreatable:
      return "The app data folder could not be created.";
    // Desktop::open_with_user_trash reports this when flock answers EWOULDBLOCK, meaning another
    // open of the lock file holds it. Failing to open that file, or any other flock failure, gives
    // DataFolderUnlockable instead.
    case E::AlreadyRunning:
      return "Sorvane is already running for this account.";
    case E::DataFolderUnlockable:
      return "The app data folder could not be locked.";
    case E::JournalUnopenable:
      return "The operation journal could not be opened.";
    case E::KeyDamaged:
      return "The folder memory key is damaged.";
    case E::KeyUnreadable:
      return "The folder memory key could not be read.";
    case E::ReopenUnstartable:
      return "The remembered folders could not be reopened.";
    case E::FolderMemoryUnopenable:
      return "The folder memory could not be opened.";
    case E::FolderMemoryUnsupported:
      return "The folder memory uses an unsupported format.";
    case E::FolderMemoryUnavailable:
      return "The folder memory is unavailable.";
    case E::FolderMemoryUnwritable:
      return "The folder memory could not be written.";
    case E::FolderMemoryUnreadable:
      return "The folder memory could not be read.";
    case E::HistoryUnopenable:
      return "The operation history could not be opened.";
    case E::HistoryUnsupported:
      return "The operation history uses an unsupported format.";
    case E::HistoryUnavailable:
      return "The operation history is unavailable.";
    case E::ApprovalUnrecordable:
      return "The approval could not be recorded.";
    case E::HistoryUnreadable:
      return "The operation history could not be read.";
    case E::HistoryUnwritable:
      return "The operation history could not be written.";
    // This case and the five after it undo from_browse_error: TooLarge becomes PreviewTooLarge
    // there and is turned back into TooLarge here to fetch its message. A change to one of these
    // pairs has to be made in both switches.
    case E::FolderAccessUnavailable:
      return browser::browse_error_message(BrowseError::FolderUnavailable);
    case E::PreviewTooLarge:
      return browser::browse_error_message(BrowseError::TooLarge);
    case E::TooManyFolders:
      return browser::browse_error_message(BrowseError::TooManyFolders);
    case E::PreviewUnsupported:
      return browser::browse_error_message(BrowseError::Unsupported);
    case E::ItemUnreadable:
      return browser::browse_error_message(BrowseError::Unreadable);
    case E::NoVideoFrame:
      return browser::browse_error_message(BrowseError::NoVideoFrame);
    case E::FolderNotOpen:
      return "That folder is no longer open.";
    case E::SettingsUnopenable:
      return "Settings could not be opened.";
    // This text and the next two are short codes rather than sentences, so code that shows
    // error_text directly to a person has to expect both forms.
    case E::UnknownFolder:
      return "unknown_folder";
    case E::InvalidName:
      return "invalid_name";
    case E::AlreadyExists:
      return "already_exists";
    case E::FolderUncreatable:
      return "The folder could not be created.";
    case E::PendingChanged:
      return "The pending changes were updated since you reviewed them. Review them again.";
    case E::NothingToApply:
      return "There are no pending changes to apply.";
    case E::UnknownOperation:
      return "Unknown operation.";
    case E::JournalUnreadable:
      return "The operation journal could not be read.";
    case E::TrashUnopenable:
      return "The Trash folder could not be opened.";
  }
  // Reached only by a value without a case above. It repeats the text of Unavailable, and without
  // it control would run off the end of a function that must return a value.
  return "The desktop workspace is unavailable. Restart the desktop app.";
}

// Four of the six names change on the way, so match them by case and not by spelling: Unsupported
// becomes PreviewUnsupported, not one of the stores' format errors, and Unreadable becomes
// ItemUnreadable. TooManyFolders and NoVideoFrame keep their names.
WorkspaceError from_browse_error(browser::BrowseError error) {
  using browser::BrowseError;
  switch (error) {
    case BrowseError::FolderUnavailable:
      return WorkspaceError::FolderAccessUnavailable;
    case BrowseError::TooLarge:
      return WorkspaceError::PreviewTooLarge;
    case BrowseError::TooManyFolders:
      return WorkspaceError::TooManyFolders;
    case BrowseError::Unsupported:
      return WorkspaceError::PreviewUnsupported;
    case BrowseError::Unreadable:
      return WorkspaceError::ItemUnreadable;
    case BrowseError::NoVideoFrame:
      return WorkspaceError::NoVideoFrame;
  }
  // A value outside the six cases is treated as lost access to the folder, the same result as
  // FolderUnavailable.
  return WorkspaceError::FolderAccessUnavailable;
}

}  // namespace sorvane::workspace
