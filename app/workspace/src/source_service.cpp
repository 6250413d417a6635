// The source service's sessions, image pages and months. The browser lock is
// held only for in-memory lookups; descriptors are built after it is released
// by up to four worker threads (one per chunk of the page), each taking the
// page's next PreviewSource handle whenever it is free and working from the
// handle alone.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sorvane/desktop/media_ids.h"
#include "sorvane/desktop/pages.h"
#include "sorvane/desktop/pile.h"
#include "sorvane/desktop/preview_source.h"
#include "sorvane/protocol/field_rules.h"
#include "sorvane/protocol/replies.h"
#include "sorvane/workspace/bridge.h"
#include "sorvane/workspace/desktop.h"
#include "sorvane/workspace/detail/page_workers.h"

namespace sorvane::workspace {

using pairing::ServiceError;

namespace {

constexpr std::string_view kSessionPrefix = "session-";
constexpr std::uint32_t kUnknownVideoWidth = 1920;
constexpr std::uint32_t kUnknownVideoHeight = 1080;

std::uint32_t clamp_side(std::uint64_t side) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(side, 1, protocol::kMaxImageSide));
}

// A size a phone's number holds exactly; none otherwise.
std::optional<std::uint64_t> safe_size(const std::expected<std::uint64_t, browser::BrowseError>& size) {
  if (!size || !protocol::is_safe_integer(*size)) return std::nullopt;
  return *size;
}

std::optional<protocol::ImageDescriptor> describe_video(const browser::PreviewSource& source) {
  auto container = source.container();
  if (!container) return std::nullopt;
  const video::VideoMeta meta = source.video_meta();
  auto revision = browser::cheap_revision(source.folder(), source.relative_path());
  if (!revision) return std::nullopt;
  protocol::ImageDescriptor d;
  d.filename = bridge::phone_filename(source.relative_path());
  d.revision = std::move(*revision);
  d.width = clamp_side(meta.width.value_or(kUnknownVideoWidth));
  d.height = clamp_side(meta.height.value_or(kUnknownVideoHeight));
  d.kind = protocol::ImageKind::Video;
  d.playable = video::is_universally_playable(*container);
  d.container = std::move(*container);
  // A duration past what a reply may carry is reported as unknown.
  if (meta.duration && *meta.duration <= protocol::kMaxVideoDurationMs) d.duration_ms = meta.duration;
  d.size_bytes = safe_size(source.size_bytes());
  return d;
}

std::optional<protocol::ImageDescriptor> describe_photo(const browser::PreviewSource& source) {
  auto size = source.dimensions();
  if (!size) return std::nullopt;
  auto digest = source.content_digest();
  if (!digest) return std::nullopt;
  protocol::ImageDescriptor d;
  d.filename = bridge::phone_filename(source.relative_path());
  d.revision = std::move(*digest);
  d.width = clamp_side(size->width);
  d.height = clamp_side(size->height);
  d.size_bytes = safe_size(source.size_bytes());
  return d;
}

// The descriptor of one image, or none when it cannot be described.
std::optional<protocol::ImageDescriptor> describe(const browser::PreviewSource& source) {
  auto d = source.kind() == MediaKind::Video ? describe_video(source) : describe_photo(source);
  if (d) d->image = protocol::ImageRef{protocol::SourceRef{protocol::SourceKind::Computer, source.folder_id()},
                                       source.image_id()};
  return d;
}

// Describes `sources` on one thread per chunk of the page (up to four),
// keeping the page's order. The threads take the handles one at a time in
// page order, each the next one whenever it is free, rather than a fixed
// chunk each: a photo takes a full read and hash, and on a busy machine a thread
// that is held up would otherwise keep the whole page waiting on its chunk
// while the others sit idle. None when a worker could not be started or
// failed.
std::optional<std::vector<protocol::ImageDescriptor>> describe_page(const std::vector<browser::PreviewSource>& sources) {
  const std::size_t threads = detail::page_workers(sources.size());
  std::vector<std::optional<protocol::ImageDescriptor>> described(sources.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  bool started_all = true;
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      try {
        workers.emplace_back([&] {
          try {
            for (std::size_t i; (i = next.fetch_add(1)) < sources.size();) described[i] = describe(sources[i]);
          } catch (...) {
            failed = true;
          }
        });
      } catch (...) {
        started_all = false;
        break;
      }
    }
  }  // every worker is joined here
  if (!started_all || failed) return std::nullopt;
  std::vector<protocol::ImageDescriptor> out;
  out.reserve(sources.size());
  for (auto& d : described) {
    if (d) out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace

namespace detail {

std::size_t page_workers(std::size_t n) {
  if (n == 0) return 0;
  const std::size_t chunk = std::max<std::size_t>(1, (n + kMaxPageWorkers - 1) / kMaxPageWorkers);
  return (n + chunk - 1) / chunk;
}

}  // namespace detail

std::optional<std::string> Desktop::session_source(std::string_view session_id) {
  if (session_id.size() < kSessionPrefix.size() || !session_id.starts_with(kSessionPrefix)) return std::nullopt;
  const std::string_view folder_id = session_id.substr(kSessionPrefix.size());
  auto sessions = open_sessions_.lock();
  if (!sessions) return std::nullopt;
  if (!(*sessions)->contains(folder_id)) return std::nullopt;
  return std::string(folder_id);
}

std::optional<protocol::DiscoveredSession> Desktop::discovered_session(std::string_view folder_id,
                                                                       std::string_view folder_name) {
  auto opened = folder(folder_id);
  if (!opened) return std::nullopt;
  auto label = bridge::display_label(folder_name);
  if (!label) return std::nullopt;
  protocol::DiscoveredSession session;
  session.session_id = session_id_of(folder_id);
  session.source = protocol::SourceRef{protocol::SourceKind::Computer, std::string(folder_id)};
  session.name = std::move(*label);
  session.destinations = bridge::discovered_destinations(*opened);
  return session;
}

std::expected<std::vector<protocol::DiscoveredSession>, ServiceError> Desktop::session_catalog(
    std::string_view, const std::set<std::string>& granted) {
  std::vector<std::pair<std::string, std::string>> names;
  {
    auto browser = folder_browser_.lock();
    if (!browser) return std::unexpected(ServiceError::Unavailable);
    names = (*browser)->folder_names();
  }
  std::vector<protocol::DiscoveredSession> out;
  if (granted.empty()) return out;
  for (const auto& [id, name] : names) {
    if (out.size() == protocol::kMaxSessions) break;
    if (!granted.contains(id)) continue;
    if (!session_source(session_id_of(id))) continue;
    if (auto session = discovered_session(id, name)) out.push_back(std::move(*session));
  }
  return out;
}

std::expected<pairing::ImagePage, ServiceError> Desktop::list_images(std::string_view source_id, std::string_view,
                                                                     std::optional<std::string_view> cursor,
                                                                     std::uint32_t limit,
                                                                     std::optional<std::string_view> pile,
                                                                     std::int32_t utc_offset_minutes) {
  std::uint64_t offset = 0;
  if (cursor) {
    auto parsed = pairing::parse_page_cursor(*cursor);
    if (!parsed) return std::unexpected(ServiceError::NotFound);
    offset = *parsed;
  }
  std::optional<browser::Pile> chosen;
  if (pile) {
    chosen = browser::Pile::parse(*pile);
    if (!chosen) return std::unexpected(ServiceError::NotFound);
  }
  browser::SourcePage page;
  {
    auto browser = folder_browser_.lock();
    if (!browser) return std::unexpected(ServiceError::Unavailable);
    auto found = browser::image_page(**browser, source_id, chosen, offset, limit, utc_offset_minutes);
    if (!found) return std::unexpected(bridge::service_error(found.error()));
    page = std::move(*found);
  }
  auto images = describe_page(page.sources);
  if (!images) return std::unexpected(ServiceError::Unavailable);

  pairing::ImagePage out;
  out.images = std::move(*images);
  std::uint64_t next = 0;
  if (__builtin_add_overflow(offset, std::uint64_t{limit}, &next)) next = UINT64_MAX;
  if (next < page.total) out.next_cursor = std::to_string(next);
  if (page.total <= UINT32_MAX) out.total_count = static_cast<std::uint32_t>(page.total);
  return out;
}

std::expected<std::vector<std::string>, ServiceError> Desktop::list_months(std::string_view source_id,
                                                                          std::string_view,
                                                                          std::int32_t utc_offset_minutes) {
  auto browser = folder_browser_.lock();
  if (!browser) return std::unexpected(ServiceError::Unavailable);
  auto months = browser::months(**browser, source_id, utc_offset_minutes);
  if (!months) return std::unexpected(bridge::service_error(months.error()));
  // Newest first: the oldest months are the ones a full reply leaves out.
  if (months->size() > protocol::kMaxMonths) months->resize(protocol::kMaxMonths);
  return std::move(*months);
}

}  // namespace sorvane::workspace
