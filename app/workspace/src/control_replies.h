// The reply messages the workspace builds for a phone's control requests, as
// JSON objects without the envelope (the pairing service adds "version" and
// "requestId"). Written with sorted keys on the wire.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/desktop/item_result.h"
#include "sorvane/protocol/json.h"
#include "sorvane/protocol/records.h"

namespace sorvane::workspace {

// "session" (next_cursor none: no "nextCursor" member) or "decisions" (with
// "nextCursor", a text or null): {"decisions","nextCursor"?,"revision",
// "sessionId","source":{"id","kind":"computer"},"type"}.
protocol::json::Value session_reply(std::string_view folder_id, std::string_view type, std::uint64_t revision,
                                    protocol::json::Value decisions, std::optional<protocol::json::Value> next_cursor);

// {"decision","revision","sessionId","type":"decision_saved"}.
protocol::json::Value decision_saved_message(std::string_view folder_id, std::uint64_t revision,
                                             const protocol::PendingDecision& decision);

// {"sessions":[session],"type":"sessions"}.
protocol::json::Value sessions_message(const protocol::DiscoveredSession& session);

// {"destination":{"destination":{"id","kind":"folder"},"name"},"sessionId",
// "type":"folder_created"}.
protocol::json::Value folder_created_message(std::string_view folder_id, std::string_view destination_id,
                                             std::string_view name);

// {"result":{"batchId","results":[each ItemResult::to_wire as an object]},
// "type":"batch_result"}; none if a wire text did not read back (it always
// does).
std::optional<protocol::json::Value> batch_result_message(std::string_view batch_id, const std::vector<ItemResult>& results);

// One operation of a "batch_status" reply: its completion time (seconds
// since 1970, written as UTC text), undo token and undone flag are given for
// an applied one only; the others carry null, null and false.
struct OperationStatus {
  std::string operation_id;
  std::string state;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> undo_token;
  bool undone = false;
};

// {"batchId","operations":[{"completedAt","operationId","state","undoToken",
// "undone"}],"sessionId","state","type":"batch_status"}.
protocol::json::Value batch_status_message(std::string_view folder_id, std::string_view batch_id,
                                           std::string_view state, const std::vector<OperationStatus>& operations);

// {"message": text|null,"operationId","sessionId","status","type":
// "undo_result","undoRequestId"}.
protocol::json::Value undo_result_message(std::string_view folder_id, std::string_view operation_id,
                                          std::string_view undo_request_id, std::string_view status,
                                          std::optional<std::string_view> message);

}  // namespace sorvane::workspace
