// What a route of the pairing service sees and answers: the request head
// (`Request`), the reply (`Reply`, with a complete body or a streamed one),
// the reply builders every route answers through, and the handlers of the
// three byte routes (previews, media, playback) that the router calls.
//
// The HTTP library stays behind this header: a route never touches a socket,
// a parser or a TLS stream. The connection turns the received head into a
// `Request` and writes the `Reply` it is given.
//
// Every reply built here carries, in this order, "content-type",
// "cache-control" "no-store", "x-content-type-options" "nosniff", and, when
// the status is outside 200..=299, "connection" "close" (the connection is
// then closed after the reply, so nothing of an unread body is taken for a
// next request). A route may append further fields (range fields) after them.
//
// Thread-safety: the builders are pure functions, safe on any thread. A
// `Request` and a `Reply` are used by the one coroutine that serves their
// request (the connection's strand); they may be moved, not shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sorvane/base/io_error.h"
#include "sorvane/base/resolution.h"
#include "sorvane/pairing/ports.h"
#include "sorvane/pairing/shared_state.h"
#include "sorvane/pairing/trust_store.h"
#include "sorvane/protocol/errors.h"
#include "sorvane/protocol/json.h"
#include "sorvane/protocol/records.h"

namespace sorvane::service {

namespace asio = boost::asio;

// One header field: the name as received (or as set), and its value bytes.
struct Field {
  std::string name;
  std::string value;
};

// True when `a` and `b` are equal ignoring ASCII letter case (header names).
bool field_name_equals(std::string_view a, std::string_view b);

// The source of a request's body bytes; implemented by the connection (and by
// tests). Only `read_body` (service.h) uses it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Places the next body bytes into the start of `into` (never more than its
  // size) and answers how many: 0 once the body has ended (an empty body
  // ends at once), none when reading failed (broken connection, invalid
  // chunked framing). Trailer fields are skipped.
  virtual asio::awaitable<std::optional<std::size_t>> read(std::span<char> into) = 0;
};

// The head of one admitted request, and access to its body.
class Request {
 public:
  Request() = default;
  // `body` may be null (no body can be read: reading answers an empty body)
  // and must outlive the request.
  Request(std::string method, std::string target, std::vector<Field> fields, BodyReader* body = nullptr)
      : method_(std::move(method)), target_(std::move(target)), fields_(std::move(fields)), body_(body) {}

  // The exact method token of the request line ("GET", "POST", ...).
  std::string_view method() const { return method_; }
  // The request target as received ("/v1/control", "/v1/media/a/b?x=1").
  std::string_view target() const { return target_; }
  // Every header field in the order received.
  const std::vector<Field>& fields() const { return fields_; }

  // The value of the first field named `name` (any letter case); none when
  // absent.
  std::optional<std::string_view> first(std::string_view name) const;
  // How many fields are named `name`.
  std::size_t count(std::string_view name) const;

  BodyReader* body() const { return body_; }

 private:
  std::string method_;
  std::string target_;
  std::vector<Field> fields_;
  BodyReader* body_ = nullptr;
};

// One piece of a streamed body; shared and immutable once made.
using Chunk = std::shared_ptr<const std::vector<std::uint8_t>>;

// A reply body produced piece by piece after the route has answered (a media
// stream). The connection announces `size_hint()` as the reply's length,
// then writes each chunk as it comes. A body that ends before its announced
// length, that yields more, or that fails, cuts the connection (the phone
// sees a short reply).
//
// Thread-safety: used by the connection's coroutine only; `next` is never
// called again before the previous call has answered.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The bytes still to come; read once, before the first `next`.
  virtual std::uint64_t size_hint() const = 0;
  // The next chunk (never empty); none when the body has ended; an error when
  // it failed. Dropping the stream (a closed connection) must stop its
  // producer at its next hand-over.
  virtual asio::awaitable<std::expected<std::optional<Chunk>, IoError>> next() = 0;
};

// One reply: status, header fields in order, and the body.
struct Reply {
  // A complete text, a complete shared byte buffer (sent without a copy), or
  // a stream.
  using Body = std::variant<std::string, Chunk, std::unique_ptr<BodyStream>>;

  std::uint16_t status = 200;
  std::vector<Field> fields;
  Body body;

  // Appends a field (no replacement of one of the same name).
  void add(std::string name, std::string value) { fields.push_back({std::move(name), std::move(value)}); }
  // The value of the first field named `name` (any letter case).
  std::optional<std::string_view> field(std::string_view name) const;
  // The length of a complete body; none for a streamed one.
  std::optional<std::size_t> body_size() const;
  // A complete body as text; empty for a streamed one.
  std::string_view body_text() const;
};

// ---------------------------------------------------------------------------
// Reply builders

// Longest JSON reply, in bytes (a longer one is replaced by 503).
inline constexpr std::size_t kMaxJsonReplyBytes = 262'144;

// `status` with "content-type" `content_type`, "cache-control" "no-store",
// "x-content-type-options" "nosniff" and, outside 2xx, "connection" "close".
Reply reply(std::uint16_t status, std::string_view content_type, std::string body);
Reply reply(std::uint16_t status, std::string_view content_type, std::vector<std::uint8_t> body);
// A shared buffer is sent as it is, without a copy (a null one as empty).
Reply reply(std::uint16_t status, std::string_view content_type, Chunk body);

// `value` written compactly with sorted keys as "application/json"; a text
// over 262,144 bytes is replaced by 503 "unavailable" for request id
// "unknown" (one of exactly 262,144 bytes is sent).
Reply json_reply(std::uint16_t status, const protocol::json::Value& value);

// The error envelope of `code` for `request_id`, with the code's status.
Reply error_reply(std::string_view request_id, protocol::ErrorCode code);

// 405 with the body "{}" and, last, "allow" `allow` ("POST" or "GET").
Reply method_not_allowed(std::string_view allow);

// 401 with "unauthorized" for "unknown" and, last, "www-authenticate"
// "Bearer".
Reply unauthenticated_reply();

// 404 with the body "{}" (a path no route serves, a thing a route does not
// find).
Reply not_found_reply();

// ---------------------------------------------------------------------------
// Byte routes

// What the router hands to the handler of a byte route, after it matched the
// method and prefix and authenticated the request.
struct RouteRequest {
  Request& request;                           // head; the body is never read
  std::string_view rest;                      // the path after the route's prefix (may be empty)
  const std::shared_ptr<pairing::Shared>& shared;  // the run's state: source, store, jobs, media_streams
  const pairing::Principal& principal;        // the authenticated device and its granted sources
};

// GET "/v1/previews/<preview id>".
asio::awaitable<Reply> fetch_preview(RouteRequest& route);
// GET "/v1/media/<session id>/<image id>" (ranges; "x-sorvane-stream" "1").
asio::awaitable<Reply> fetch_media(RouteRequest& route);
// GET "/v1/play/<session id>/<image id>/<file name>".
asio::awaitable<Reply> fetch_playback(RouteRequest& route);

// The reply to a "preview" or "operation_preview" control message, called by
// the control dispatch once the preview job has finished or was refused.
// `outcome` is none when the job did not run. Checks the preview, caches it
// under a fresh preview id for the device and the source, and answers
// "preview_ready" (200) or the error reply for `request_id`.
Reply preview_reply(const std::shared_ptr<pairing::Shared>& shared, std::string_view device_id,
                    std::string_view source_id, std::string_view request_id, std::string_view session_id,
                    const protocol::ImageRef& image, Resolution resolution,
                    std::optional<std::expected<pairing::PreviewData, pairing::ServiceError>> outcome);

// The four functions above are defined by the previews, media and playback
// modules (src/service/preview*, media*, playback*); the router and the
// control dispatch only call them.

}  // namespace sorvane::service
