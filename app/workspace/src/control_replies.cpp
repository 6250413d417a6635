/*
 * Builds the JSON messages sent back for control requests, each as a fresh value that shares no
 * state with the others. Messages about one folder start in a common helper that sets "type" and
 * "sessionId", and then the builder adds its own members. The discovered-session list and the
 * batch result start from an empty object instead, so they carry no top-level "sessionId".
 * Optional inputs are handled in two ways: a missing cursor leaves its member out, while a missing
 * time, undo token or message is written as null.
 */
#include "control_replies.h"

#include <string>
#include <utility>

#include "sorvane/base/clock.h"
#include "sorvane/workspace/session.h"

namespace sorvane::workspace {

namespace json = protocol::json;

namespace {

// Copies the view into an owned string first, so the JSON value does not depend on the caller's
// buffer staying alive.
json::Value text(std::string_view value) { return json::Value::from_string(std::string(value)); }

// The session id is derived from the folder id by session_id_of, so callers pass the folder id and
// never a ready-made session id.
json::Value typed(std::string_view type, std::string_view folder_id) {
  json::Value message = json::Value::empty_object();
  message.set("type", text(type));
  message.set("sessionId", text(session_id_of(folder_id)));
  return message;
}

}  // namespace

// The folder id goes in twice: through session_id_of as "sessionId", and unchanged as the id
// inside "source".
json::Value session_reply(std::string_view folder_id, std::string_view type, std::uint64_t revision,
                          json::Value decisions, std::optional<json::Value> next_cursor) {
  json::Value message = typed(type, folder_id);
  message.set("source", protocol::SourceRef{protocol::SourceKind::Computer, std::string(folder_id)}.to_value());
  message.set("revision", json::Value::from_u64(revision));
  message.set("decisions", std::move(decisions));
  // Tests only whether a cursor was passed, not what it holds: a JSON null inside the optional
  // still writes "nextCursor": null, while an empty optional writes no member.
  if (next_cursor) message.set("nextCursor", std::move(*next_cursor));
  return message;
}

json::Value decision_saved_message(std::string_view folder_id, std::uint64_t revision,
                                   const protocol::PendingDecision& decision) {
  json::Value message = typed("decision_saved", folder_id);
  message.set("revision", json::Value::from_u64(revision));
  message.set("decision", decision.to_value());
  return message;
}

json::Value sessions_message(const protocol::DiscoveredSession& session) {
  json::Value list = json::Value::empty_array();
  list.push_back(session.to_value());
  json::Value message = json::Value::empty_object();
  message.set("type", text("sessions"));
  message.set("sessions", std::move(list));
  return message;
}

// folder_id picks the session and destination_id names the new folder. Both are string views, so
// swapping them would still compile.
json::Value folder_created_message(std::string_view folder_id, std::string_view destination_id,
                                   std::string_view name) {
  const protocol::DiscoveredDestination created{
      protocol::DestinationRef{protocol::DestinationKind::Folder, std::string(destination_id)}, std::string(name)};
  json::Value message = typed("folder_created", folder_id);
  message.set("destination", created.to_value());
  return message;
}

std::optional<json::Value> batch_result_message(std::string_view batch_id, const std::vector<ItemResult>& results) {
  json::Value items = json::Value::empty_array();
  for (const ItemResult& item : results) {
    // The wire text is the one form of an item; the reply carries it as a value.
    auto value = json::parse(item.to_wire());
    // One unreadable item drops the whole reply, so a returned message has one result per input
    // item, in input order. Empty input gives an empty array, not nullopt.
    if (!value) return std::nullopt;
    items.push_back(std::move(*value));
  }
  json::Value result = json::Value::empty_object();
  result.set("batchId", text(batch_id));
  result.set("results", std::move(items));
  json::Value message = json::Value::empty_object();
  message.set("type", text("batch_result"));
  message.set("result", std::move(result));
  return message;
}

// The batch's state and each operation's state are passed through as given; neither is worked out
// from the other here.
json::Value batch_status_message(std::string_view folder_id, std::string_view batch_id, std::string_view state,
                                 const std::vector<OperationStatus>& operations) {
  json::Value list = json::Value::empty_array();
  for (const OperationStatus& op : operations) {
    json::Value entry = json::Value::empty_object();
    entry.set("operationId", text(op.operation_id));
    entry.set("state", text(op.state));
    // Presence decides, not the number: a completion time of 0 is written as a UTC text, and only
    // an empty optional becomes null. The key is there either way.
    entry.set("completedAt", op.completed_at ? text(clock::format_utc(*op.completed_at)) : json::Value::null());
    entry.set("undoToken", op.undo_token ? text(*op.undo_token) : json::Value::null());
    entry.set("undone", json::Value::from_bool(op.undone));
    list.push_back(std::move(entry));
  }
  json::Value message = typed("batch_status", folder_id);
  message.set("batchId", text(batch_id));
  message.set("state", text(state));
  message.set("operations", std::move(list));
  return message;
}

json::Value undo_result_message(std::string_view folder_id, std::string_view operation_id,
                                std::string_view undo_request_id, std::string_view status,
                                std::optional<std::string_view> message_text) {
  json::Value message = typed("undo_result", folder_id);
  message.set("operationId", text(operation_id));
  message.set("undoRequestId", text(undo_request_id));
  message.set("status", text(status));
  // An empty but present text is written as "", which stays distinct from the null for no message.
  message.set("message", message_text ? text(*message_text) : json::Value::null());
  return message;
}

}  // namespace sorvane::workspace
