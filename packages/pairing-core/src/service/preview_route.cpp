// The preview reply of the control route and GET /v1/previews/<preview id>.
#include <utility>

#include "sorvane/pairing/preview_cache.h"
#include "sorvane/pairing/service_routes.h"
#include "sorvane/pairing/shared_state.h"

namespace sorvane::service {

// Turns a preview job's outcome into the reply. make_preview_ready does the checks and stores the
// data, so a success reply carries only the description and the id to fetch the bytes with. An
// empty outcome comes back as Unavailable, and errors are answered under the caller's own request
// id.
Reply preview_reply(const std::shared_ptr<pairing::Shared>& shared, std::string_view device_id,
                    std::string_view source_id, std::string_view request_id, std::string_view session_id,
                    const protocol::ImageRef& image, Resolution resolution,
                    std::optional<std::expected<pairing::PreviewData, pairing::ServiceError>> outcome) {
  const pairing::PreviewLimits limits{shared->preview_max_bytes, shared->preview_ttl_secs};
  const pairing::PreviewRequest request{device_id, source_id, request_id, session_id, image, resolution};
  auto message = pairing::make_preview_ready(*shared->previews, *shared->clock, pairing::system_random(), limits,
                                             request, std::move(outcome));
  if (!message) return error_reply(request_id, message.error());
  return json_reply(200, *message);
}

asio::awaitable<Reply> fetch_preview(RouteRequest& route) {
  // A malformed id is a miss before the clock or the cache is looked at.
  if (!pairing::is_preview_id_shape(route.rest)) co_return not_found_reply();
  const std::int64_t now = route.shared->clock->now_unix();
  auto served = pairing::lookup_preview(*route.shared->previews, route.rest, now, route.principal);
  // Whatever the reason for the miss, the reply is the same, so a client cannot learn from it that
  // an id exists but belongs to another device.
  if (!served) co_return not_found_reply();
  co_return reply(200, served->media_type, std::move(served->data));
}

}  // namespace sorvane::service
