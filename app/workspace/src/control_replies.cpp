#include "control_replies.h"

#include <string>
#include <utility>

#include "sorvane/workspace/session.h"

namespace sorvane::workspace {

namespace json = protocol::json;

namespace {

json::Value text(std::string_view value) { return json::Value::from_string(std::string(value)); }

json::Value typed(std::string_view type, std::string_view folder_id) {
  json::Value message = json::Value::empty_object();
  message.set("type", text(type));
  message.set("sessionId", text(session_id_of(folder_id)));
  return message;
}

}  // namespace

json::Value session_reply(std::string_view folder_id, std::string_view type, std::uint64_t revision,
                          json::Value decisions, std::optional<json::Value> next_cursor) {
  json::Value message = typed(type, folder_id);
  message.set("source", protocol::SourceRef{protocol::SourceKind::Computer, std::string(folder_id)}.to_value());
  message.set("revision", json::Value::from_u64(revision));
  message.set("decisions", std::move(decisions));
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

json::Value folder_created_message(std::string_view folder_id, std::string_view destination_id,
                                   std::string_view name) {
  const protocol::DiscoveredDestination created{
      protocol::DestinationRef{protocol::DestinationKind::Folder, std::string(destination_id)}, std::string(name)};
  json::Value message = typed("folder_created", folder_id);
  message.set("destination", created.to_value());
  return message;
}

}  // namespace sorvane::workspace
