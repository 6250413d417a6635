// The reply builders and the request / reply accessors.
#include <string>
#include <utility>

#include "sorvane/pairing/service.h"
#include "sorvane/pairing/service_routes.h"

namespace sorvane::service {

namespace {

// Only the bytes A to Z change, so 'Q' becomes 'q' while every other byte, including those of 0x80
// and above, is compared as it stands. The result does not depend on the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The fields every reply carries, in their order.
Reply base_reply(std::uint16_t status, std::string_view content_type) {
  Reply r;
  r.status = status;
  // Five is the most the builders here add. A 405 carries the three fixed fields, "connection" and
  // "allow".
  r.fields.reserve(5);
  r.add("content-type", std::string(content_type));
  r.add("cache-control", "no-store");
  r.add("x-content-type-options", "nosniff");
  // Any status outside 200 to 299 closes the connection, so a 304 or a 404 both get this field and
  // a 204 does not.
  if (status < 200 || status > 299) r.add("connection", "close");
  return r;
}

}  // namespace

bool field_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The view points into the matching field's own value, so it must not outlive the request or a
// change to its fields. With duplicates the earliest one wins.
std::optional<std::string_view> Request::first(std::string_view name) const {
  for (const Field& f : fields_) {
    if (field_name_equals(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

// Counts fields whatever their value, so admit_request also refuses a request whose "origin" is
// present but empty.
std::size_t Request::count(std::string_view name) const {
  std::size_t n = 0;
  for (const Field& f : fields_) {
    if (field_name_equals(f.name, name)) ++n;
  }
  return n;
}

std::optional<std::string_view> Reply::field(std::string_view name) const {
  for (const Field& f : fields) {
    if (field_name_equals(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

// Nothing is returned when the body is neither text nor a Chunk, which means the size is unknown.
// A null Chunk is a known size of 0.
std::optional<std::size_t> Reply::body_size() const {
  if (const auto* text = std::get_if<std::string>(&body)) return text->size();
  if (const auto* chunk = std::get_if<Chunk>(&body)) return *chunk ? (*chunk)->size() : 0;
  return std::nullopt;
}

// The text is viewed in place and not copied. An empty view can mean an empty body or one of
// unknown size, and body_size tells the two apart.
std::string_view Reply::body_text() const {
  if (const auto* text = std::get_if<std::string>(&body)) return *text;
  if (const auto* chunk = std::get_if<Chunk>(&body)) {
    if (!*chunk) return {};
    return {reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size()};
  }
  return {};
}

Reply reply(std::uint16_t status, std::string_view content_type, std::string body) {
  Reply r = base_reply(status, content_type);
  r.body = std::move(body);
  return r;
}

Reply reply(std::uint16_t status, std::string_view content_type, std::vector<std::uint8_t> body) {
  return reply(status, content_type, std::make_shared<const std::vector<std::uint8_t>>(std::move(body)));
}

Reply reply(std::uint16_t status, std::string_view content_type, Chunk body) {
  Reply r = base_reply(status, content_type);
  r.body = std::move(body);
  return r;
}

Reply json_reply(std::uint16_t status, const protocol::json::Value& value) {
  std::string text;
  text.reserve(128);
  protocol::json::write_sorted(text, value);
  // The size is known only after writing. An oversized value loses its own status as well as its
  // text.
  if (text.size() > kMaxJsonReplyBytes) {
    // The replacement is a small envelope, so this never repeats.
    return json_reply(protocol::error_code_status(protocol::ErrorCode::Unavailable),
                      protocol::error_message(protocol::kUnknownRequestId, protocol::ErrorCode::Unavailable));
  }
  return reply(status, "application/json", std::move(text));
}

Reply error_reply(std::string_view request_id, protocol::ErrorCode code) {
  return json_reply(protocol::error_code_status(code), protocol::error_message(request_id, code));
}

Reply body_error_reply(BodyFailure failure) {
  // The two failures differ only in the HTTP status, since the envelope says InvalidMessage for
  // both.
  return json_reply(failure == BodyFailure::TooLarge ? 413 : 400,
                    protocol::error_message(protocol::kUnknownRequestId, protocol::ErrorCode::InvalidMessage));
}

Reply method_not_allowed(std::string_view allow) {
  Reply r = reply(405, "application/json", std::string("{}"));
  r.add("allow", std::string(allow));
  return r;
}

Reply unauthenticated_reply() {
  Reply r = json_reply(401, protocol::error_message(protocol::kUnknownRequestId, protocol::ErrorCode::Unauthorized));
  // HTTP requires a 401 to name the authentication scheme it expects.
  r.add("www-authenticate", "Bearer");
  return r;
}

Reply not_found_reply() { return reply(404, "application/json", std::string("{}")); }

}  // namespace sorvane::service
