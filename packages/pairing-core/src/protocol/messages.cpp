// Parsing and canonicalisation of the phone's control requests.
//
// The body is parsed once into a value tree (a repeated key keeps its last
// value); the envelope keys are looked up and erased in that tree and the body
// is read from the same tree. Every fault below the version check collapses to
// ParseFailure::Invalid, so the readers only answer "read" or "not read".
#include "sorvane/protocol/messages.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "sorvane/protocol/errors.h"
#include "sorvane/protocol/field_rules.h"

namespace sorvane::protocol {
namespace {

// Turns a request body into a ClientMessage or a ParseFailure. parse_client_message checks and
// strips the envelope, then ClientBody::read matches "type" against this table and calls the
// reader at the same index. The readers settle which keys are present and what type they have;
// canonicalize then visits the result with Canonicalizer to test the values, and may rewrite a
// folder name. The names here, kReaders and the alternatives of ClientBody::kind must keep one
// order, because type_name indexes this table by the variant's index.
constexpr std::array<std::string_view, kClientBodyKinds> kTypeNames = {
    "list_sessions",  "resume",       "list_images",  "list_months",    "list_decisions",
    "preview",        "set_decision", "apply_batch",  "batch_status",   "undo_operation",
    "create_folder",  "reset_session", "open_subfolder", "operation_preview",
};

// Field readers: none means the body is unreadable.

std::optional<std::string> read_text(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  const std::string* s = v->as_string();
  if (s == nullptr) return std::nullopt;
  // Copies the text, so the finished body does not depend on the JSON tree.
  return *s;
}

std::optional<std::uint64_t> read_u64(const json::Value* v) {
  // A number counts only when spelled as a plain unsigned integer: 5 is read, while -5, 5.0, 5e0
  // and "5" make the body unreadable.
  return v == nullptr ? std::nullopt : v->as_u64();
}

std::optional<std::uint32_t> read_u32(const json::Value* v) {
  return v == nullptr ? std::nullopt : v->as_u32();
}

// A "cursor": the key must be there; a string, or null for none.
// Answers false when unreadable.
bool read_cursor(const json::Value* v, std::optional<std::string>& out) {
  // Null and absent differ here: "cursor": null means no cursor, but leaving the key out refuses
  // the body.
  if (v == nullptr) return false;
  if (v->is_null()) {
    out.reset();
    return true;
  }
  const std::string* s = v->as_string();
  if (s == nullptr) return false;
  out = *s;
  return true;
}

// An optional key: absent is none; present must read through present<T>.
template <class T>
bool read_optional(const json::Value* v, std::optional<T>& out) {
  if (v == nullptr) {
    out.reset();
    return true;
  }
  // The reverse of read_cursor: the key may be missing, but an explicit null does not read as a T
  // and so refuses the body.
  out = present<T>(*v);
  return out.has_value();
}

// True when every member other than "type" is one of `keys`, byte for byte.
bool only_keys(const json::Value& object, std::initializer_list<std::string_view> keys) {
  // "version" and "requestId" get no exemption; they pass only because parse_client_message erases
  // them beforehand. A wrongly cased "SessionId" is unknown and refuses the body.
  for (const json::Member& m : object.members()) {
    if (m.key == "type") continue;
    bool known = false;
    for (const std::string_view k : keys) {
      if (m.key == k) {
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

// One reader per kind. Each first restricts the keys, then reads every field;
// the object has no repeated key (the tree was built keeping the last value).

std::optional<ClientBody> read_list_sessions(const json::Value& o) {
  // An empty list still allows "type", so a bare {"type":"list_sessions"} passes and any further
  // key fails.
  if (!only_keys(o, {})) return std::nullopt;
  return ClientBody{ClientBody::ListSessions{}};
}

std::optional<ClientBody> read_resume(const json::Value& o) {
  if (!only_keys(o, {"sessionId", "knownRevision"})) return std::nullopt;
  auto session = read_text(o.find("sessionId"));
  auto known = read_u64(o.find("knownRevision"));
  // A missing key and a wrongly typed value both arrive here as none. The values themselves, such
  // as an empty id, are left to Canonicalizer.
  if (!session || !known) return std::nullopt;
  return ClientBody{ClientBody::Resume{std::move(*session), *known}};
}

std::optional<ClientBody> read_list_images(const json::Value& o) {
  // Of these five keys, the last two may be left out; cursor must be present even when it is null.
  if (!only_keys(o, {"sessionId", "cursor", "limit", "pile", "utcOffsetMinutes"})) {
    return std::nullopt;
  }
  ClientBody::ListImages body;
  auto session = read_text(o.find("sessionId"));
  auto limit = read_u32(o.find("limit"));
  if (!session || !limit) return std::nullopt;
  // These readers write straight into body, which may be half filled when one fails; that is
  // harmless because the local is then dropped.
  if (!read_cursor(o.find("cursor"), body.cursor)) return std::nullopt;
  if (!read_optional(o.find("pile"), body.pile)) return std::nullopt;
  if (!read_optional(o.find("utcOffsetMinutes"), body.utc_offset_minutes)) return std::nullopt;
  body.session_id = std::move(*session);
  body.limit = *limit;
  return ClientBody{std::move(body)};
}

std::optional<ClientBody> read_list_months(const json::Value& o) {
  if (!only_keys(o, {"sessionId", "utcOffsetMinutes"})) return std::nullopt;
  ClientBody::ListMonths body;
  auto session = read_text(o.find("sessionId"));
  if (!session) return std::nullopt;
  if (!read_optional(o.find("utcOffsetMinutes"), body.utc_offset_minutes)) return std::nullopt;
  body.session_id = std::move(*session);
  return ClientBody{std::move(body)};
}

std::optional<ClientBody> read_list_decisions(const json::Value& o) {
  // Unlike list_images, this kind demands the revision the phone expects, and there are no
  // optional keys.
  if (!only_keys(o, {"sessionId", "expectedRevision", "cursor", "limit"})) return std::nullopt;
  ClientBody::ListDecisions body;
  auto session = read_text(o.find("sessionId"));
  auto expected = read_u64(o.find("expectedRevision"));
  auto limit = read_u32(o.find("limit"));
  if (!session || !expected || !limit) return std::nullopt;
  if (!read_cursor(o.find("cursor"), body.cursor)) return std::nullopt;
  body.session_id = std::move(*session);
  body.expected_revision = *expected;
  body.limit = *limit;
  return ClientBody{std::move(body)};
}

std::optional<ClientBody> read_preview(const json::Value& o) {
  if (!only_keys(o, {"sessionId", "image", "resolution"})) return std::nullopt;
  auto session = read_text(o.find("sessionId"));
  const json::Value* image_value = o.find("image");
  const json::Value* resolution_value = o.find("resolution");
  // The pointers are tested before being dereferenced below; the nested readers take references
  // and cannot be handed a missing key.
  if (!session || image_value == nullptr || resolution_value == nullptr) return std::nullopt;
  // only_keys looked at the outer object alone, so what the image may contain is up to
  // ImageRef::read.
  auto image = ImageRef::read(*image_value);
  auto resolution = read_resolution(*resolution_value);
  if (!image || !resolution) return std::nullopt;
  return ClientBody{ClientBody::Preview{std::move(*session), std::move(*image), *resolution}};
}

std::optional<ClientBody> read_set_decision(const json::Value& o) {
  if (!only_keys(o, {"sessionId", "decision"})) return std::nullopt;
  auto session = read_text(o.find("sessionId"));
  const json::Value* decision_value = o.find("decision");
  if (!session || decision_value == nullptr) return std::nullopt;
  // Shape only; whether the decision obeys the record rules is settled later by
  // canonical_decision.
  auto decision = PendingDecision::read(*decision_value);
  if (!decision) return std::nullopt;
  return ClientBody{ClientBody::SetDecision{std::move(*session), std::move(*decision)}};
}

std::optional<ApplyBatch> read_batch_member(const json::Value& o) {
  // Shared by apply_batch and batch_status, so asking for a status takes the whole batch, not just
  // its id. There is no outer "sessionId" key: the session is named inside the batch, and an extra
  // one here is refused.
  if (!only_keys(o, {"batch"})) return std::nullopt;
  const json::Value* batch = o.find("batch");
  if (batch == nullptr) return std::nullopt;
  return ApplyBatch::read(*batch);
}

std::optional<ClientBody> read_apply_batch(const json::Value& o) {
  auto batch = read_batch_member(o);
  if (!batch) return std::nullopt;
  return ClientBody{ClientBody::ApplyBatch{std::move(*batch)}};
}

std::optional<ClientBody> read_batch_status(const json::Value& o) {
  auto batch = read_batch_member(o);
  if (!batch) return std::nullopt;
  return ClientBody{ClientBody::BatchStatus{std::move(*batch)}};
}

std::optional<ClientBody> read_undo_operation(const json::Value& o) {
  if (!only_keys(o, {"sessionId", "operationId", "undoRequestId", "undoToken"})) {
    return std::nullopt;
  }
  auto session = read_text(o.find("sessionId"));
  auto operation = read_text(o.find("operationId"));
  auto undo_request = read_text(o.find("undoRequestId"));
  auto token = read_text(o.find("undoToken"));
  // Nothing is moved out until all four are known to be there, as the dereferences below need.
  if (!session || !operation || !undo_request || !token) return std::nullopt;
  return ClientBody{ClientBody::UndoOperation{std::move(*session), std::move(*operation),
                                              std::move(*undo_request), std::move(*token)}};
}

std::optional<ClientBody> read_create_folder(const json::Value& o) {
  if (!only_keys(o, {"sessionId", "name"})) return std::nullopt;
  auto session = read_text(o.find("sessionId"));
  // Taken as typed; Canonicalizer replaces it with the cleaned name.
  auto name = read_text(o.find("name"));
  if (!session || !name) return std::nullopt;
  return ClientBody{ClientBody::CreateFolder{std::move(*session), std::move(*name)}};
}

std::optional<ClientBody> read_reset_session(const json::Value& o) {
  // The revision is mandatory, so a reset cannot be asked for without stating which revision it is
  // meant for.
  if (!only_keys(o, {"sessionId", "expectedRevision"})) return std::nullopt;
  auto session = read_text(o.find("sessionId"));
  auto expected = read_u64(o.find("expectedRevision"));
  if (!session || !expected) return std::nullopt;
  return ClientBody{ClientBody::ResetSession{std::move(*session), *expected}};
}

std::optional<ClientBody> read_open_subfolder(const json::Value& o) {
  if (!only_keys(o, {"sessionId", "destinationId"})) return std::nullopt;
  auto session = read_text(o.find("sessionId"));
  auto destination = read_text(o.find("destinationId"));
  if (!session || !destination) return std::nullopt;
  return ClientBody{ClientBody::OpenSubfolder{std::move(*session), std::move(*destination)}};
}

std::optional<ClientBody> read_operation_preview(const json::Value& o) {
  if (!only_keys(o, {"sessionId", "operationId"})) return std::nullopt;
  auto session = read_text(o.find("sessionId"));
  auto operation = read_text(o.find("operationId"));
  if (!session || !operation) return std::nullopt;
  return ClientBody{ClientBody::OperationPreview{std::move(*session), std::move(*operation)}};
}

using KindReader = std::optional<ClientBody> (*)(const json::Value&);

// Indexed like kTypeNames.
constexpr std::array<KindReader, kClientBodyKinds> kReaders = {
    read_list_sessions, read_resume,         read_list_images,    read_list_months,
    read_list_decisions, read_preview,       read_set_decision,   read_apply_batch,
    read_batch_status,  read_undo_operation, read_create_folder,  read_reset_session,
    read_open_subfolder, read_operation_preview,
};

// Canonicalisation, one overload per kind; the first failed rule refuses.

bool cursor_ok(const std::optional<std::string>& cursor) { return !cursor || free_text(*cursor); }

// Visitor over ClientBody::kind. std::visit needs a callable overload for each alternative, so a
// new kind does not compile until its rules are added. The parameters are non-const references
// because CreateFolder rewrites its name; the other overloads only test.
struct Canonicalizer {
  bool operator()(ClientBody::ListSessions&) const { return true; }
  bool operator()(ClientBody::Resume& b) const {
    return is_opaque_id(b.session_id) && is_safe_integer(b.known_revision);
  }
  bool operator()(ClientBody::ListImages& b) const {
    // An absent pile passes without a test, whereas the offset is handed over as an optional,
    // leaving is_utc_offset to judge absence as well.
    return is_opaque_id(b.session_id) && cursor_ok(b.cursor) && is_page_limit(b.limit) &&
           (!b.pile || is_pile_id(*b.pile)) && is_utc_offset(b.utc_offset_minutes);
  }
  bool operator()(ClientBody::ListMonths& b) const {
    return is_opaque_id(b.session_id) && is_utc_offset(b.utc_offset_minutes);
  }
  bool operator()(ClientBody::ListDecisions& b) const {
    return is_opaque_id(b.session_id) && is_safe_integer(b.expected_revision) &&
           cursor_ok(b.cursor) && is_page_limit(b.limit);
  }
  bool operator()(ClientBody::Preview& b) const {
    // Applies the same three image rules as canonical_decision, written out because a preview
    // carries an image without a decision. The resolution is not tested again, since
    // read_resolution had to accept it first.
    return is_opaque_id(b.session_id) && b.image.source.kind == SourceKind::Computer &&
           is_source_id(b.image.source.id) && is_opaque_id(b.image.id);
  }
  bool operator()(ClientBody::SetDecision& b) const {
    return is_opaque_id(b.session_id) && canonical_decision(b.decision);
  }
  // The session id needs no test here, as canonical_batch checks it together with the batch id.
  bool operator()(ClientBody::ApplyBatch& b) const { return canonical_batch(b.batch); }
  // Held to the same rules as an apply, so a batch that could not be applied cannot be asked about
  // either.
  bool operator()(ClientBody::BatchStatus& b) const { return canonical_batch(b.batch); }
  bool operator()(ClientBody::UndoOperation& b) const {
    // Three ids must be opaque ids, but the token falls under the free_text rule, as cursors do.
    return is_opaque_id(b.session_id) && is_opaque_id(b.operation_id) &&
           is_opaque_id(b.undo_request_id) && free_text(b.undo_token);
  }
  bool operator()(ClientBody::CreateFolder& b) const {
    // From here on the body holds the cleaned name, so later code sees that and not what the phone
    // sent. A name that cannot be cleaned refuses the request. The name may already be replaced
    // when the session id fails, but parse_client_message then discards the body.
    auto cleaned = clean_folder_name(b.name);
    if (!cleaned) return false;
    b.name = std::move(*cleaned);
    return is_opaque_id(b.session_id);
  }
  bool operator()(ClientBody::ResetSession& b) const {
    return is_opaque_id(b.session_id) && is_safe_integer(b.expected_revision);
  }
  bool operator()(ClientBody::OpenSubfolder& b) const {
    return is_opaque_id(b.session_id) && is_opaque_id(b.destination_id);
  }
  bool operator()(ClientBody::OperationPreview& b) const {
    return is_opaque_id(b.session_id) && is_opaque_id(b.operation_id);
  }
};

// Finds the session id wherever a kind keeps it: nowhere for ListSessions, inside the batch for
// the two batch kinds, and in session_id for the rest through the template. The plain overloads
// win over the template on an equal match. The result is a view into the body and must not outlive
// it or a change to that text.
struct SessionIdOf {
  std::optional<std::string_view> operator()(const ClientBody::ListSessions&) const {
    return std::nullopt;
  }
  std::optional<std::string_view> operator()(const ClientBody::ApplyBatch& b) const {
    return b.batch.session_id;
  }
  std::optional<std::string_view> operator()(const ClientBody::BatchStatus& b) const {
    return b.batch.session_id;
  }
  template <class T>
  std::optional<std::string_view> operator()(const T& b) const {
    return b.session_id;
  }
};

}  // namespace

std::string_view client_body_type_name(std::size_t kind_index) {
  // An index past the table gives an empty view instead of reading beyond it.
  return kind_index < kTypeNames.size() ? kTypeNames[kind_index] : std::string_view{};
}

std::string_view ClientBody::type_name() const { return kTypeNames[kind.index()]; }

std::optional<std::string_view> ClientBody::session_id() const {
  return std::visit(SessionIdOf{}, kind);
}

// May change the body as well as judge it, so it has to run before the body is used; on false the
// contents should not be relied on.
bool ClientBody::canonicalize() { return std::visit(Canonicalizer{}, kind); }

std::optional<ClientBody> ClientBody::read(const json::Value& object) {
  // Members can only be looked up sensibly in an object; an array or a plain value is simply not a
  // body.
  if (!object.is_object()) return std::nullopt;
  const json::Value* type = object.find("type");
  if (type == nullptr) return std::nullopt;
  const std::string* tag = type->as_string();
  if (tag == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    // The match is exact, so "Resume" is unknown. The reader's answer is final: a known type with
    // a bad body is not tried against other kinds.
    if (*tag == kTypeNames[i]) return kReaders[i](object);
  }
  return std::nullopt;
}

template <>
std::optional<std::int32_t> present<std::int32_t>(const json::Value& value) {
  // Adds the 32-bit range check, so 2147483648 counts as unreadable rather than being cut down.
  return value.as_i32();
}

template <>
std::optional<std::string> present<std::string>(const json::Value& value) {
  const std::string* s = value.as_string();
  if (s == nullptr) return std::nullopt;
  return *s;
}

std::expected<ClientMessage, ParseFailure> parse_client_message(std::string_view body) {
  // 1. Size, on the length alone.
  if (body.size() > kMaxRequestBytes) return std::unexpected(ParseFailure::too_large());

  // 2. Exactly one JSON value; a repeated key keeps its last value.
  json::ParseOptions options;
  // The same limit as above, so the parser's own size check cannot trip after step 1.
  options.max_bytes = kMaxRequestBytes;
  // The outer object is depth 1, so 126 further levels fit inside it and the next one fails.
  options.max_depth = 127;
  // Leaves one member per name, which lets find, only_keys and erase below agree on the same
  // value.
  options.duplicates = json::DuplicateKeys::KeepLast;
  auto parsed = json::parse(body, options);
  // The exact JSON error is dropped here: bad syntax, excess depth and invalid UTF-8 look the same
  // to the caller.
  if (!parsed) return std::unexpected(ParseFailure::invalid());
  json::Value& object = *parsed;

  // 3. An object.
  if (!object.is_object()) return std::unexpected(ParseFailure::invalid());

  // 4. The request id, examined but not yet decisive.
  std::optional<std::string> request_id;
  if (const json::Value* id = object.find("requestId")) {
    // A missing, non-text or rule-breaking id just leaves request_id empty. Failing at once would
    // hide a version mismatch, which has to be reported first.
    if (const std::string* text = id->as_string(); text != nullptr && short_text(*text)) {
      // Copied because the member it comes from is erased in step 7.
      request_id = *text;
    }
  }

  // 5. The version beats every later fault.
  const json::Value* version = object.find("version");
  // An empty optional differs from any number, so a version given as text, negative or with a
  // fraction counts as a mismatch, just like a missing one.
  if (version == nullptr || version->as_u64() != kProtocolVersion) {
    // The id goes along when it was valid and is none otherwise, so the failure can still be
    // matched to its request where possible.
    return std::unexpected(ParseFailure::version_mismatch(std::move(request_id)));
  }

  // 6. A right version without a valid request id.
  if (!request_id) return std::unexpected(ParseFailure::invalid());

  // 7. The body proper, read from the same tree.
  object.erase("version");
  // Both envelope keys must go before the body is read, because only_keys would refuse them.
  // Erasing also shifts the members, so the pointers found earlier, version among them, must not
  // be used after this.
  object.erase("requestId");
  auto client_body = ClientBody::read(object);
  if (!client_body) return std::unexpected(ParseFailure::invalid());

  // 8. The field rules.
  if (!client_body->canonicalize()) return std::unexpected(ParseFailure::invalid());

  // 9.
  return ClientMessage{std::move(*request_id), std::move(*client_body)};
}

}  // namespace sorvane::protocol
