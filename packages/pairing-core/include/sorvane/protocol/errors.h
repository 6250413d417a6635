// The error codes the desktop answers a phone with, and the reply envelope.
//
// Every refusal sent to a phone (other than the bare "{}" of 404, 405 and 416)
// is the error reply: {"code","message","requestId","type":"error","version":2}
// with one of ten codes, each with a fixed English message and HTTP status.
// Every other JSON message to a phone carries the envelope: "version" (the
// protocol version, 2) and "requestId" (the id of the request it answers, or
// "unknown" when no accepted id is at hand, "pair" for the pairing success).
// Replies are written with json::write_sorted, so the order in which members
// are set never shows.
//
// Thread-safety: pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sorvane/protocol/json.h"

namespace sorvane::protocol {

// The protocol version of this system.
inline constexpr std::uint64_t kProtocolVersion = 2;

// The request id of a reply when no accepted request id is at hand.
inline constexpr std::string_view kUnknownRequestId = "unknown";
// The request id of the pairing route's success reply.
inline constexpr std::string_view kPairRequestId = "pair";

enum class ErrorCode : std::uint8_t {
  Unauthorized = 0,       // "unauthorized", "Not authorized.", 403
  Revoked = 1,            // "revoked", "This device is no longer trusted.", 401
  InvalidMessage = 2,     // "invalid_message", "The message was not accepted.", 400
  VersionMismatch = 3,    // "version_mismatch", "Unsupported protocol version.", 400
  StaleRevision = 4,      // "stale_revision", "The session changed; refresh and retry.", 409
  Unavailable = 5,        // "unavailable", "This operation is not available.", 503
  InvalidName = 6,        // "invalid_name", "That folder name is not allowed.", 400
  AlreadyExists = 7,      // "already_exists", "A folder with that name already exists.", 409
  TooManyFolders = 8,     // "too_many_folders", "There are too many folders already.", 409
  PosterUnavailable = 9,  // "poster_unavailable", "No preview frame could be made for this video.", 503
};

inline constexpr std::size_t kErrorCodeCount = 10;

// The text of "code".
std::string_view error_code_text(ErrorCode code);
// The fixed text of "message".
std::string_view error_code_message(ErrorCode code);
// The HTTP status of the code's error reply. (Two replies use another status
// on purpose: an unauthenticated request is "unauthorized" with 401, and an
// oversize body "invalid_message" with 413; those are chosen by the reply
// functions of the service, not here.)
std::uint16_t error_code_status(ErrorCode code);
// The code whose text is exactly `text`.
std::optional<ErrorCode> parse_error_code(std::string_view text);

// The error reply for `code` with its envelope for `request_id`: an object with
// exactly "code", "message", "requestId", "type" ("error") and "version" (2).
json::Value error_message(std::string_view request_id, ErrorCode code);

// `reply` with "version" set to the unsigned integer 2 and "requestId" to a copy
// of `request_id`, replacing any members of those names whatever their values;
// every other member stays as it was. The reply must be an object: a value of
// any other kind is taken as an empty object (so the result is always an
// object holding at least the envelope).
json::Value envelope(std::string_view request_id, json::Value reply);

}  // namespace sorvane::protocol
