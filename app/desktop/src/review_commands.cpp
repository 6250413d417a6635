// The review screen (one folder's pending decisions and their confirmation)
// and the history screen (the recent operations, undo and reconcile).
#include <string>
#include <utility>
#include <vector>

#include "sorvane/app/blocking.h"
#include "sorvane/app/command_bodies.h"
#include "sorvane/app/records.h"
#include "sorvane/base/random.h"
#include "sorvane/workspace/change_drivers.h"
#include "sorvane/workspace/desktop.h"
#include "sorvane/workspace/error.h"
#include "sorvane/workspace/session.h"

namespace sorvane::app {

namespace {

// Replaces the error code with its text, the form in which CommandResult carries errors.
std::unexpected<std::string> failure(workspace::WorkspaceError error) {
  return std::unexpected(std::string(workspace::error_text(error)));
}

workspace::Desktop& desktop(const CommandEnv& env) { return *env.state->desktop; }

// The shared ending of undo and reconcile: an error becomes text, and an answer becomes a status
// with its message.
CommandResult action(std::expected<executor::ChangeAnswer, workspace::WorkspaceError> answer) {
  if (!answer) return failure(answer.error());
  return Json{to_json(ActionInfo{std::move(answer->status), std::move(answer->message)})};
}

}  // namespace

CommandResult session_overview_command(const Args& args, const CommandEnv& env) {
  auto overview = desktop(env).session_overview(args.string("folderId"));
  if (!overview) return failure(overview.error());
  // The overview is moved because from takes it by value and empties its strings; nothing here
  // reads it afterwards.
  return Json{to_json(SessionView::from(std::move(*overview)))};
}

// Both ids are needed, since the decision is looked up by folder and image together. Success
// carries null.
CommandResult discard_pending_decision_command(const Args& args, const CommandEnv& env) {
  if (auto discarded = desktop(env).discard_decision(args.string("folderId"), args.string("imageId")); !discarded) {
    return failure(discarded.error());
  }
  return Json{json_null()};
}

// The expected revision is passed on for the desktop to judge; nothing is compared here.
CommandResult confirm_pending_batch_command(const Args& args, const CommandEnv& env) {
  auto results = desktop(env).confirm_pending(args.string("folderId"), args.u64("expectedRevision"));
  if (!results) return failure(results.error());
  std::vector<ItemReport> reports;
  reports.reserve(results->size());
  // One report per item, in the order of the results. A failed item has the status "failed" inside
  // a successful answer; the error path above is for a batch that gave no results at all.
  for (ItemResult& result : *results) reports.push_back(ItemReport::from(std::move(result)));
  return Json{to_json_array(reports)};
}

CommandResult list_operations_command(const Args&, const CommandEnv& env) {
  auto rows = desktop(env).operations();
  if (!rows) return failure(rows.error());
  return Json{to_json_array(*rows)};
}

CommandResult reconcile_operation_command(const Args& args, const CommandEnv& env) {
  // The operation id is the only input, and unlike undo this call sends no request id.
  return action(desktop(env).reconcile(args.string("operationId")));
}

CommandResult undo_operation_command(const Args& args, const CommandEnv& env) {
  // A fresh request id on every call: a second undo of the same entry is
  // recognised by the operation's receipt, not by the request.
  auto uuid = uuid_v4();
  // Without an id the undo is not requested at all, so this error means that nothing was changed
  // by the call.
  if (!uuid) return std::unexpected(std::string(kWorkspaceUnavailableText));
  // The prefix comes before the fresh uuid, which keeps undo request ids recognisable while each
  // one stays distinct.
  const std::string request_id = std::string(kUndoRequestPrefix) + *uuid;
  return action(desktop(env).undo(args.string("operationId"), request_id));
}

}  // namespace sorvane::app
