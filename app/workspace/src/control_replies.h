// The reply messages the workspace builds for a phone's control requests, as
// JSON objects without the envelope (the pairing service adds "version" and
// "requestId"). Written with sorted keys on the wire.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace sorvane::workspace
