// Small helpers every part of the workspace and the change drivers share:
// the blocking lock routine of the workspace's mutexes, the translation of an
// executor error into a failure code with a retryable flag and one sentence,
// the file name shown for a relative path, the wall clock in whole seconds,
// and the mapping of folder-browser failures onto the pairing service's
// errors.
//
// Thread-safety: lock() blocks on the given mutex; everything else is a pure
// function (now_unix reads the clock).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sorvane/base/mutex.h"
#include "sorvane/desktop/browse_error.h"
#include "sorvane/desktop/exec_error.h"
#include "sorvane/pairing/ports.h"
#include "sorvane/workspace/error.h"

namespace sorvane::workspace::bridge {

// Waits for `mutex`. A poisoned mutex is released at once (it stays poisoned)
// and answers WorkspaceError::Unavailable ("The desktop workspace is
// unavailable. Restart the desktop app."). Serves the workspace gate, the
// sessions lock, the browser lock, the set of approvals in progress and the
// journal connection; the two stores have lock routines of their own.
template <typename T>
std::expected<typename Mutex<T>::Guard, WorkspaceError> lock(Mutex<T>& mutex) {
  auto guard = mutex.lock();
  if (!guard) return std::unexpected(WorkspaceError::Unavailable);
  return std::move(*guard);
}

// What a failed item of a batch carries.
struct FailureCode {
  std::string code;  // "missing", "modified", "collision", "permission_denied",
                     // "unsupported", "unavailable", "unknown", "idempotency_conflict"
  bool retryable = false;
  std::string message;  // one sentence for users

  friend bool operator==(const FailureCode&, const FailureCode&) = default;
};

// The failure code, retryable flag and sentence of an executor error, by the
// first matching row of the engine's fixed table. Only the fixed sentences
// (and the reason of ExecError::Invalid) reach the result, never the text of
// an underlying error.
FailureCode map_exec_error(const executor::ExecError& error);

// The display file name of a relative path: its last component when that is a
// normal name, invalid UTF-8 replaced by U+FFFD; otherwise "photo".
std::string plain_filename(std::string_view relative);

// The file name a phone is shown: plain_filename with every character a
// phone's file name may not hold (below U+0020, U+007F to U+009F, "/" and
// "\\") replaced by U+FFFD, so an odd name is shown rather than refused.
std::string phone_filename(std::string_view relative);

// The wall clock in whole seconds since 1970; 0 before 1970.
std::uint64_t now_unix();

// A browser failure as the pairing service's error: FolderUnavailable (folder
// not open, image unknown) is NotFound, NoVideoFrame is PosterUnavailable,
// every other kind Unavailable.
pairing::ServiceError service_error(browser::BrowseError error);

}  // namespace sorvane::workspace::bridge
