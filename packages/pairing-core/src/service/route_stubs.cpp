// Weak stand-ins for the handlers of the byte routes and for the preview
// reply, used only while the modules that define them are not linked (see
// service_routes.h). A strong definition elsewhere replaces each of them.
#include "sorvane/pairing/service_routes.h"

namespace sorvane::service {

namespace {

asio::awaitable<Reply> not_found_now() { co_return not_found_reply(); }

}  // namespace

__attribute__((weak)) asio::awaitable<Reply> fetch_preview(RouteRequest&) { return not_found_now(); }
__attribute__((weak)) asio::awaitable<Reply> fetch_media(RouteRequest&) { return not_found_now(); }
__attribute__((weak)) asio::awaitable<Reply> fetch_playback(RouteRequest&) { return not_found_now(); }

__attribute__((weak)) Reply preview_reply(const std::shared_ptr<pairing::Shared>&, std::string_view, std::string_view,
                                          std::string_view request_id, std::string_view, const protocol::ImageRef&,
                                          Resolution,
                                          std::optional<std::expected<pairing::PreviewData, pairing::ServiceError>>) {
  return error_reply(request_id, protocol::ErrorCode::Unavailable);
}

}  // namespace sorvane::service
