// The replies a paired phone receives on the control route, and the capped
// builders that are the last gate before workspace data leaves the desktop.
//
// Every reply is one JSON object written with json::write_sorted (keys in
// ascending byte order at every depth), carrying "type" and the envelope
// ("version" 2 and "requestId"; see errors.h). The builders check every field
// against the field rules (field_rules.h) and their own limits and refuse the
// WHOLE reply when anything fails: they answer nothing, never a partial reply,
// never a reply with an offending item dropped, and never say which check
// failed. The control route answers a refusal with the "unavailable" error.
//
// Thread-safety: every function here is pure; any thread may call any of them
// at any time. Arguments are borrowed for the call; results are owned by the
// caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/protocol/json.h"
#include "sorvane/protocol/records.h"

namespace sorvane::protocol {

// Longest JSON reply sent to a phone, in bytes.
inline constexpr std::size_t kMaxReplyBytes = 262'144;

// Limits of the "sessions" reply.
inline constexpr std::size_t kMaxSessions = 8;
inline constexpr std::size_t kMaxDestinationsPerSession = 32;
// Limits of the "images" reply.
inline constexpr std::uint32_t kMaxImageSide = 1'000'000;
inline constexpr std::uint64_t kMaxVideoDurationMs = 2'678'400'000ULL;  // 31 days
// Limit of the "months" reply.
inline constexpr std::size_t kMaxMonths = 600;

// The "status" texts of an "undo_result" reply and their fixed messages.
inline constexpr std::string_view kUndoUnavailableMessage = "Undo is not available for this change.";
inline constexpr std::string_view kUndoFolderClosedMessage = "The desktop folder is no longer open.";
inline constexpr std::string_view kUndoFailedMessage = "Undo could not be completed. Check the desktop.";

// The states of one operation in a "batch_status" reply.
inline constexpr std::array<std::string_view, 6> kOperationStates = {
    "unknown", "applied", "conflict", "in_flight", "not_applied", "needs_attention"};
// The states of a whole batch in a "batch_status" reply.
inline constexpr std::array<std::string_view, 7> kBatchStates = {
    "unknown", "conflict", "needs_attention", "in_flight", "complete", "not_applied", "partial"};

// One page of a session's images, as the workspace answers list_images.
struct ImagePage {
  std::vector<ImageDescriptor> images;   // in page order
  std::optional<std::string> next_cursor;  // absent on the last page
  std::optional<std::uint32_t> total_count;  // when the total fits in 32 bits

  friend bool operator==(const ImagePage&, const ImagePage&) = default;
};

// The batch state of a sequence of operation states, first matching rule:
// none -> "unknown"; any "conflict" -> "conflict"; all "unknown" -> "unknown";
// any "needs_attention"; any "in_flight"; all "applied" -> "complete"; all
// "not_applied" -> "not_applied"; any "applied" -> "partial"; else "unknown".
// States compare as exact texts. Answers one of kBatchStates.
std::string_view summarize_batch_status(std::span<const std::string_view> states);
std::string_view summarize_batch_status(std::span<const std::string> states);

}  // namespace sorvane::protocol

namespace sorvane::outbound {

// The "sessions" reply: {"requestId","sessions":[...],"type":"sessions",
// "version":2}. Refused when there are more than 8 sessions; when any session
// is not of kind computer, has a source id that is malformed, not in `granted`
// or already listed, a session id that is not opaque or already listed, a name
// that is not a display name, or more than 32 destinations; when any
// destination is not a folder, has a non-opaque id or one already listed in
// the same session, or a name that is not a display name; and when the written
// reply would exceed kMaxReplyBytes.
std::optional<protocol::json::Value> sessions_message(
    std::string_view request_id, const std::set<std::string>& granted,
    std::span<const protocol::DiscoveredSession> sessions);

// The "images" reply: {"images":[...],"nextCursor":text|null,"requestId",
// "sessionId","totalCount"?,"type":"images","version":2}; "totalCount" only
// when the page has one. Refused when the page holds more images than `limit`,
// or when any image
//  - is not of the source kind computer with exactly `source_id`,
//  - has an image id that is not opaque,
//  - has a file name that is not 1 to 255 characters, is "." or "..", or holds
//    a C0 control, DEL, a C1 control (U+0080-U+009F), "/" or "",
//  - has a revision that is not 1 to 256 characters or holds a control,
//  - has a width or height outside 1 to 1,000,000,
//  - is a video without a container of 1 to 8 of a-z0-9, without "playable",
//    or with a duration over 31 days (2,678,400,000 ms),
//  - is a photo (or of no kind) with a container, "playable" or a duration,
//  - has a size of 2^53 or more;
// or when the next cursor is not 1 to 2048 characters free of controls.
// Characters here are Unicode scalar values; a text that is not valid UTF-8 is
// refused.
std::optional<protocol::json::Value> images_message(std::string_view request_id,
                                                    std::string_view session_id,
                                                    std::string_view source_id,
                                                    const protocol::ImagePage& page,
                                                    std::uint32_t limit);

// The "months" reply: {"months":[...],"requestId","sessionId","type":"months",
// "version":2}. Refused when there are more than 600 months, any is not
// "YYYY-MM" with a month 01 to 12, or they are not strictly newest first.
std::optional<protocol::json::Value> months_message(std::string_view request_id,
                                                    std::string_view session_id,
                                                    std::span<const std::string> months);

// Whether a workspace-built "batch_status" reply (envelope keys already
// removed) may be sent for the request's batch: exactly the keys "batchId",
// "operations", "sessionId", "state", "type"; the ids those of the request;
// one entry per operation in order, each with exactly "completedAt",
// "operationId", "state", "undoToken", "undone", consistent with its state; and
// the batch state equal to summarize_batch_status of the entries' states.
bool batch_status_is_valid(const protocol::json::Value& reply, std::string_view session_id,
                           const protocol::ApplyBatch& batch);

}  // namespace sorvane::outbound
