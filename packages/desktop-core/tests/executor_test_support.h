// What the executor tests share: a Trash whose moves a test scripts, and the
// execution hook installed for one test.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "sorvane/desktop/executor.h"

namespace sorvane::testing {

// A Trash whose moves run `move` (counted in `calls`) and that offers no
// restore.
struct ScriptedTrash {
  std::function<std::expected<TrashReceipt, TrashError>(const AuthorizedFolder&, const FileSnapshot&)> move;
  std::shared_ptr<int> calls = std::make_shared<int>(0);

  std::expected<TrashReceipt, TrashError> move_to_trash(const AuthorizedFolder& folder,
                                                        const FileSnapshot& before) const {
    ++*calls;
    return move(folder, before);
  }
  std::expected<void, TrashError> restore(const AuthorizedFolder&, const TrashReceipt&, std::string_view) const {
    return std::unexpected(TrashError::unavailable("not offered"));
  }
};

// Installs the execution hook for one test and clears it when the test ends,
// whatever happened.
struct ExecutionHookGuard {
  explicit ExecutionHookGuard(std::function<void(executor::ExecutionPoint)> hook) {
    executor::set_execution_hook_for_test(std::move(hook));
  }
  ~ExecutionHookGuard() { executor::set_execution_hook_for_test(nullptr); }
  ExecutionHookGuard(const ExecutionHookGuard&) = delete;
  ExecutionHookGuard& operator=(const ExecutionHookGuard&) = delete;
};

}  // namespace sorvane::testing
