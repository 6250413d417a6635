// The request side of the pairing service: admission, the router, request
// body reading, authentication, the pairing redemption route and the control
// route with its dispatch. The connection (server) calls `admit_request` for
// every request head it reads; everything below it answers a `Reply`
// (service_routes.h) and never fails otherwise.
//
// Order of one request, the first refusal answers:
//   admission: an "origin" field -> 403 "unauthorized"; no free request
//   permit -> 503 "unavailable"; a query part -> 400 "invalid_message"; the
//   route within `request_timeout` or 503 "unavailable";
//   router: method and path (404 "{}", 405 "{}" with "allow");
//   authentication on every route but POST /v1/pair;
//   the body read and the message parse on the control route;
//   the session check and the dispatch.
//
// Every blocking step (trust store, workspace) runs as a job of the run's
// job gate; a refused job is answered at once, nothing waits for a permit.
//
// Thread-safety: every coroutine here runs on the strand of the request's
// connection; they share only `Shared` (immutable apart from its atomics).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "sorvane/pairing/server.h"
#include "sorvane/pairing/service_routes.h"
#include "sorvane/pairing/shared_state.h"
#include "sorvane/pairing/trust_store.h"
#include "sorvane/protocol/messages.h"

namespace sorvane::service {

// Body limits of the two routes that read a body.
inline constexpr std::size_t kPairBodyLimit = 4'096;
inline constexpr std::size_t kControlBodyLimit = 262'144;
// Longest bearer token examined.
inline constexpr std::size_t kMaxBearerTokenBytes = 200;

// ---------------------------------------------------------------------------
// Body reading

enum class BodyFailure : std::uint8_t {
  TooLarge,   // the body is, or announces itself to be, longer than the limit (413)
  Malformed,  // the media type is not JSON, or reading failed (400)
};

// 413 for TooLarge, 400 for Malformed; "invalid_message" for "unknown".
Reply body_error_reply(BodyFailure failure);

// The first "content-type" field, without bytes outside visible ASCII and
// tab, whose part before the first ";", trimmed, is "application/json" in
// any letter case.
bool is_json_content_type(const Request& request);

// Reads the whole body under `limit` bytes: Malformed for a non-JSON media
// type (nothing read); TooLarge for a first "content-length" of only digits
// (one leading "+" allowed) above the limit (nothing read), or as soon as the
// bytes read pass the limit; Malformed when the body stream fails.
asio::awaitable<std::expected<std::string, BodyFailure>> read_body(Request& request, std::size_t limit);

// ---------------------------------------------------------------------------
// Authentication

// The bearer check of every route but pairing: exactly one "authorization"
// field of visible ASCII and tabs, beginning with exactly "Bearer ", a token
// of at most 200 bytes, checked by TrustStore::authenticate as one job.
// Answers the Principal, or the finished refusal: 401 unauthenticated reply,
// 401 "revoked", 503 "unavailable" (store failure, job refused or lost).
asio::awaitable<std::variant<pairing::Principal, Reply>> authenticate(const std::shared_ptr<pairing::Shared>& shared,
                                                                      const Request& request);

// ---------------------------------------------------------------------------
// Admission and routing

// Admission of one request (see the top of this file); always answers.
asio::awaitable<Reply> admit_request(Request& request, const std::shared_ptr<pairing::Shared>& shared);

// The router, given the request's path (no query part).
asio::awaitable<Reply> route(Request& request, std::string_view path, const std::shared_ptr<pairing::Shared>& shared);

// ---------------------------------------------------------------------------
// Routes

// POST /v1/pair: redeems an invitation and answers the new credential.
asio::awaitable<Reply> pair(Request& request, const std::shared_ptr<pairing::Shared>& shared);

// POST /v1/control after its head (authentication, body, parse).
asio::awaitable<Reply> control(const std::shared_ptr<pairing::Shared>& shared, const pairing::Principal& principal,
                               const protocol::ClientMessage& message);

// ---------------------------------------------------------------------------
// Server

// The awaitable form of PairingServer::shutdown_with_grace, for callers that
// run on a runtime thread. Takes the server; answers when the run has
// stopped (see server.h).
asio::awaitable<void> shutdown_with_grace(pairing::PairingServer server, pairing::ServiceDuration grace);

}  // namespace sorvane::service
