// The error code tables and the reply envelope.
#include "sorvane/protocol/errors.h"

#include <array>
#include <string>
#include <utility>

namespace sorvane::protocol {

namespace {

// One row for each error code: `text` is the fixed word that parse_error_code matches, `message`
// is the sentence meant for people, and `status` is the number sent beside them.
struct CodeRow {
  std::string_view text;
  std::string_view message;
  std::uint16_t status;
};

// Indexed by the code's number; the order is part of the wire contract.
constexpr std::array<CodeRow, kErrorCodeCount> kCodes = {{
    {"unauthorized", "Not authorized.", 403},
    {"revoked", "This device is no longer trusted.", 401},
    {"invalid_message", "The message was not accepted.", 400},
    {"version_mismatch", "Unsupported protocol version.", 400},
    {"stale_revision", "The session changed; refresh and retry.", 409},
    {"unavailable", "This operation is not available.", 503},
    {"invalid_name", "That folder name is not allowed.", 400},
    {"already_exists", "A folder with that name already exists.", 409},
    {"too_many_folders", "There are too many folders already.", 409},
    {"poster_unavailable", "No preview frame could be made for this video.", 503},
}};

// Returns a reference into the constant table, so the views handed out by the lookups below stay
// valid for the whole run.
const CodeRow& row(ErrorCode code) {
  const auto i = static_cast<std::size_t>(code);
  // An out-of-range value can only come from a cast; answer it as unavailable
  // rather than read past the table.
  return i < kCodes.size() ? kCodes[i] : kCodes[static_cast<std::size_t>(ErrorCode::Unavailable)];
}

}  // namespace

std::string_view error_code_text(ErrorCode code) { return row(code).text; }
std::string_view error_code_message(ErrorCode code) { return row(code).message; }
std::uint16_t error_code_status(ErrorCode code) { return row(code).status; }

// The match is exact and case-sensitive. The row's index becomes the code, so "revoked" in row 1
// gives the code numbered 1; moving a row without its enumerator would break both directions.
// Unknown text gives nullopt rather than a fallback code.
std::optional<ErrorCode> parse_error_code(std::string_view text) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i].text == text) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

// Builds only the error's own fields; envelope then adds the version and the request id, so errors
// carry the same frame as other replies passed through it.
json::Value error_message(std::string_view request_id, ErrorCode code) {
  auto reply = json::Value::empty_object();
  reply.set("type", json::Value::from_string("error"));
  reply.set("code", json::Value::from_string(std::string(error_code_text(code))));
  reply.set("message", json::Value::from_string(std::string(error_code_message(code))));
  return envelope(request_id, std::move(reply));
}

json::Value envelope(std::string_view request_id, json::Value reply) {
  // A reply that is not an object cannot carry the fields set below, so it is dropped for an empty
  // object and the caller still gets a well-formed envelope.
  if (!reply.is_object()) reply = json::Value::empty_object();
  reply.set("version", json::Value::from_u64(kProtocolVersion));
  reply.set("requestId", json::Value::from_string(std::string(request_id)));
  return reply;
}

}  // namespace sorvane::protocol
