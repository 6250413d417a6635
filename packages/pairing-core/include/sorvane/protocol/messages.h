// The requests a paired phone sends on the control route, and their parser.
//
// A request is one JSON object: the envelope keys "version" (must be the
// integer 2) and "requestId" (a short text), and beside them the body proper,
// tagged by "type". parse_client_message turns the raw body bytes into a
// ClientMessage (the request id and a canonical ClientBody) or into exactly one
// of three ParseFailure outcomes; nothing it is given can make it throw,
// crash or recurse deeper than the JSON nesting limit.
//
// Order of decisions (the first that fails decides):
//   1. longer than kMaxRequestBytes          -> TooLarge, before any byte is read
//   2. not exactly one JSON value (BOM, syntax, bad UTF-8, nesting > 127)
//                                            -> Invalid
//   3. not an object                         -> Invalid
//   4. "version" missing or not the integer 2 -> VersionMismatch, carrying
//      "requestId" only when it passes short_text; this beats a bad request id
//      and every fault of the body
//   5. no valid "requestId"                  -> Invalid
//   6. the body does not read, or canonicalize refuses it -> Invalid
// A key repeated within one object keeps its last value and is no fault.
//
// Thread-safety: parse_client_message and every ClientBody method are pure;
// any number of threads may call them at once. A ClientMessage is a plain value
// that owns its texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "sorvane/protocol/json.h"
#include "sorvane/protocol/records.h"

namespace sorvane::protocol {

// Longest request body the control route parses, in bytes.
inline constexpr std::size_t kMaxRequestBytes = 262'144;

// The body of a control request: one of fourteen kinds, each named on the wire
// by its "type" tag (given beside each kind). Optional and nullable fields hold
// std::nullopt when absent ("pile", "utcOffsetMinutes") or null ("cursor").
struct ClientBody {
  // "list_sessions"
  struct ListSessions {
    friend bool operator==(const ListSessions&, const ListSessions&) = default;
  };
  // "resume"
  struct Resume {
    std::string session_id;
    std::uint64_t known_revision = 0;
    friend bool operator==(const Resume&, const Resume&) = default;
  };
  // "list_images"
  struct ListImages {
    std::string session_id;
    std::optional<std::string> cursor;  // the key is required; null reads as none
    std::uint32_t limit = 0;
    std::optional<std::string> pile;
    std::optional<std::int32_t> utc_offset_minutes;
    friend bool operator==(const ListImages&, const ListImages&) = default;
  };
  // "list_months"
  struct ListMonths {
    std::string session_id;
    std::optional<std::int32_t> utc_offset_minutes;
    friend bool operator==(const ListMonths&, const ListMonths&) = default;
  };
  // "list_decisions"
  struct ListDecisions {
    std::string session_id;
    std::uint64_t expected_revision = 0;
    std::optional<std::string> cursor;  // the key is required; null reads as none
    std::uint32_t limit = 0;
    friend bool operator==(const ListDecisions&, const ListDecisions&) = default;
  };
  // "preview"
  struct Preview {
    std::string session_id;
    ImageRef image;
    Resolution resolution = Resolution::Thumbnail;
    friend bool operator==(const Preview&, const Preview&) = default;
  };
  // "set_decision"
  struct SetDecision {
    std::string session_id;
    PendingDecision decision;
    friend bool operator==(const SetDecision&, const SetDecision&) = default;
  };
  // "apply_batch"
  struct ApplyBatch {
    ::sorvane::protocol::ApplyBatch batch;
    friend bool operator==(const ApplyBatch&, const ApplyBatch&) = default;
  };
  // "batch_status"
  struct BatchStatus {
    ::sorvane::protocol::ApplyBatch batch;
    friend bool operator==(const BatchStatus&, const BatchStatus&) = default;
  };
  // "undo_operation"
  struct UndoOperation {
    std::string session_id;
    std::string operation_id;
    std::string undo_request_id;
    std::string undo_token;
    friend bool operator==(const UndoOperation&, const UndoOperation&) = default;
  };
  // "create_folder"; after canonicalize the name is trimmed.
  struct CreateFolder {
    std::string session_id;
    std::string name;
    friend bool operator==(const CreateFolder&, const CreateFolder&) = default;
  };
  // "reset_session"
  struct ResetSession {
    std::string session_id;
    std::uint64_t expected_revision = 0;
    friend bool operator==(const ResetSession&, const ResetSession&) = default;
  };
  // "open_subfolder"
  struct OpenSubfolder {
    std::string session_id;
    std::string destination_id;
    friend bool operator==(const OpenSubfolder&, const OpenSubfolder&) = default;
  };
  // "operation_preview"
  struct OperationPreview {
    std::string session_id;
    std::string operation_id;
    friend bool operator==(const OperationPreview&, const OperationPreview&) = default;
  };

  // The alternatives in their wire order; index() is the kind's number.
  using Kind = std::variant<ListSessions, Resume, ListImages, ListMonths, ListDecisions, Preview,
                            SetDecision, ApplyBatch, BatchStatus, UndoOperation, CreateFolder,
                            ResetSession, OpenSubfolder, OperationPreview>;

  Kind kind;

  // The "type" tag of the held kind, e.g. "list_sessions".
  std::string_view type_name() const;

  // The request's "sessionId": the field of every kind that has one, the
  // batch's session id for apply_batch and batch_status, none for
  // list_sessions.
  std::optional<std::string_view> session_id() const;

  // Applies the field rules to every field, in the order of the kind's rule
  // set, and answers whether the body may be acted on. The one change it makes:
  // a CreateFolder's name is replaced by its trimmed form when it is accepted.
  // A refused body may be left with a trimmed name; callers discard it.
  bool canonicalize();

  // Reads a body from a request object whose envelope keys were removed: the
  // "type" tag, then exactly the kind's keys, each of its JSON type. No field
  // rule is applied. None on any fault. A repeated key reads as its last value
  // (parse_client_message builds its tree that way, so none remain).
  static std::optional<ClientBody> read(const json::Value& object);

  friend bool operator==(const ClientBody&, const ClientBody&) = default;
};

// The fourteen "type" tags, in the kinds' order.
inline constexpr std::size_t kClientBodyKinds = std::variant_size_v<ClientBody::Kind>;
std::string_view client_body_type_name(std::size_t kind_index);

// A parsed, accepted control request.
struct ClientMessage {
  std::string request_id;  // passed short_text; echoed in the reply envelope
  ClientBody body;         // canonical
};

// Why a body was not accepted. Only VersionMismatch carries a request id, and
// only one that passed short_text; every other fault carries nothing.
struct ParseFailure {
  enum class Kind : std::uint8_t {
    TooLarge,         // longer than kMaxRequestBytes
    Invalid,          // every other fault except the version
    VersionMismatch,  // "version" missing or not the integer 2
  };

  Kind kind = Kind::Invalid;
  std::optional<std::string> request_id;

  static ParseFailure too_large() { return {Kind::TooLarge, std::nullopt}; }
  static ParseFailure invalid() { return {Kind::Invalid, std::nullopt}; }
  static ParseFailure version_mismatch(std::optional<std::string> id) {
    return {Kind::VersionMismatch, std::move(id)};
  }

  friend bool operator==(const ParseFailure&, const ParseFailure&) = default;
};

// Parses one control request body. Pure; makes its own size test first and
// does not rely on the caller's. See the top of this file for the order.
std::expected<ClientMessage, ParseFailure> parse_client_message(std::string_view body);

// The reader of an optional key that is present: the value must have the
// field's type (std::int32_t: a JSON integer without fraction or exponent from
// -2^31 to 2^31 - 1; std::string: a JSON string). Null and every other JSON
// type answer none, which the caller treats as a fault of the body. An absent
// key never reaches it.
template <class T>
std::optional<T> present(const json::Value& value);
template <>
std::optional<std::int32_t> present<std::int32_t>(const json::Value& value);
template <>
std::optional<std::string> present<std::string>(const json::Value& value);

}  // namespace sorvane::protocol
