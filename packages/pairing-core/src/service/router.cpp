// Request admission, the router and the head of the control route.
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sorvane/pairing/service.h"

namespace sorvane::service {

namespace {

using protocol::ErrorCode;
using protocol::kUnknownRequestId;

constexpr std::string_view kPairPath = "/v1/pair";
constexpr std::string_view kControlPath = "/v1/control";
constexpr std::string_view kPreviewsPrefix = "/v1/previews/";
constexpr std::string_view kMediaPrefix = "/v1/media/";
constexpr std::string_view kPlayPrefix = "/v1/play/";

using ByteHandler = asio::awaitable<Reply> (*)(RouteRequest&);

// The path of a request target. An absolute-form target
// ("https://host:port/v1/control", as a client talking to a proxy sends it)
// routes by the path after its authority; any other target is its own path.
// An empty path is "/".
std::string_view target_path(std::string_view target) {
  std::string_view path = target;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    // The scheme is case-insensitive, as header names are.
    if (!field_name_equals(target.substr(0, scheme.size()), scheme)) continue;
    const std::size_t slash = target.find('/', scheme.size());
    path = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    break;
  }
  return path.empty() ? std::string_view("/") : path;
}

// A bearer byte route: authentication before the rest of the path is looked at.
asio::awaitable<Reply> byte_route(Request& request, std::string_view rest,
                                  const std::shared_ptr<pairing::Shared>& shared, ByteHandler handler) {
  auto auth = co_await authenticate(shared, request);
  if (auto* refusal = std::get_if<Reply>(&auth)) co_return std::move(*refusal);
  RouteRequest route_request{request, rest, shared, std::get<pairing::Principal>(auth)};
  co_return co_await handler(route_request);
}

asio::awaitable<Reply> control_route(Request& request, const std::shared_ptr<pairing::Shared>& shared) {
  auto auth = co_await authenticate(shared, request);
  if (auto* refusal = std::get_if<Reply>(&auth)) co_return std::move(*refusal);
  const pairing::Principal principal = std::get<pairing::Principal>(std::move(auth));

  auto body = co_await read_body(request, kControlBodyLimit);
  if (!body) co_return body_error_reply(body.error());

  auto message = protocol::parse_client_message(*body);
  if (!message) {
    switch (message.error().kind) {
      case protocol::ParseFailure::Kind::TooLarge:
        co_return body_error_reply(BodyFailure::TooLarge);
      case protocol::ParseFailure::Kind::VersionMismatch:
        co_return error_reply(message.error().request_id ? std::string_view(*message.error().request_id)
                                                         : kUnknownRequestId,
                              ErrorCode::VersionMismatch);
      case protocol::ParseFailure::Kind::Invalid:
        break;
    }
    co_return error_reply(kUnknownRequestId, ErrorCode::InvalidMessage);
  }
  co_return co_await control(shared, principal, *message);
}

}  // namespace

asio::awaitable<Reply> route(Request& request, std::string_view path, const std::shared_ptr<pairing::Shared>& shared) {
  const std::string_view method = request.method();
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (post && path == kPairPath) co_return co_await pair(request, shared);
  if (post && path == kControlPath) co_return co_await control_route(request, shared);
  if (get && path.starts_with(kPreviewsPrefix)) {
    co_return co_await byte_route(request, path.substr(kPreviewsPrefix.size()), shared, &fetch_preview);
  }
  if (get && path.starts_with(kMediaPrefix)) {
    co_return co_await byte_route(request, path.substr(kMediaPrefix.size()), shared, &fetch_media);
  }
  if (get && path.starts_with(kPlayPrefix)) {
    co_return co_await byte_route(request, path.substr(kPlayPrefix.size()), shared, &fetch_playback);
  }
  if (path == kPairPath || path == kControlPath) co_return method_not_allowed("POST");
  if (path.starts_with(kPreviewsPrefix) || path.starts_with(kMediaPrefix) || path.starts_with(kPlayPrefix)) {
    co_return method_not_allowed("GET");
  }
  co_return not_found_reply();
}

asio::awaitable<Reply> admit_request(Request& request, const std::shared_ptr<pairing::Shared>& shared) {
  if (request.count("origin") != 0) co_return error_reply(kUnknownRequestId, ErrorCode::Unauthorized);

  std::optional<pairing::Permit> permit = shared->requests.try_acquire();
  if (!permit) co_return error_reply(kUnknownRequestId, ErrorCode::Unavailable);

  const std::string_view target = request.target();
  if (target.find('?') != std::string_view::npos) co_return error_reply(kUnknownRequestId, ErrorCode::InvalidMessage);
  const std::string path(target_path(target));

  // The route runs under the request deadline; when the deadline passes
  // first the route is cancelled where it stands (a job it handed over runs
  // on and its value is discarded).
  // The timer's wait answers its error code instead of throwing: the usual
  // end of a request cancels it, and an exception per request (unwinding
  // takes a process-wide lock) would cost more than the whole route.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(shared->request_timeout);
  std::variant<Reply, std::tuple<boost::system::error_code>> outcome =
      co_await (route(request, path, shared) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (auto* answer = std::get_if<Reply>(&outcome)) co_return std::move(*answer);
  co_return error_reply(kUnknownRequestId, ErrorCode::Unavailable);
}

}  // namespace sorvane::service
