// The wire form of an item result. nlohmann's object type keeps its keys in
// ascending byte order, which is the order the phone protocol writes replies
// in; its escaping matches the protocol's (only '"', '\' and bytes below 0x20,
// with lower-case \u00xx), and the replace handler keeps it from throwing on
// ill-formed UTF-8.
#include "sorvane/desktop/item_result.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "sorvane/base/clock.h"

namespace sorvane {

ItemResult ItemResult::applied(std::string operation_id, std::string filename, std::string undo_token,
                               std::int64_t completed_at, bool already_applied) {
  return ItemResult{std::move(operation_id), std::move(filename),
                    ItemOutcome::Applied{std::move(undo_token), completed_at, already_applied}};
}

ItemResult ItemResult::failed(std::string operation_id, std::string filename, std::string code, bool retryable,
                              std::string message) {
  return ItemResult{std::move(operation_id), std::move(filename),
                    ItemOutcome::Failed{std::move(message), std::move(code), retryable}};
}

std::string ItemResult::to_wire() const {
  nlohmann::json wire = nlohmann::json::object();
  wire["operationId"] = operation_id;
  if (const auto* a = outcome.applied()) {
    wire["status"] = a->already_applied ? "already_applied" : "applied";
    wire["completedAt"] = clock::format_utc(a->completed_at);
    wire["undoToken"] = a->undo_token;
  } else if (const auto* f = outcome.failed()) {
    wire["status"] = "failed";
    wire["code"] = f->code;
    wire["retryable"] = f->retryable;
    wire["message"] = f->message;
  }
  return wire.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace sorvane
