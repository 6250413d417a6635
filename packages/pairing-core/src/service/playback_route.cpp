// GET /v1/play/<session id>/<image id>/<file name>: HLS playlists and
// segments made by the workspace.
#include <utility>

#include "sorvane/pairing/media_route.h"
#include "sorvane/pairing/shared_state.h"
#include "sorvane/protocol/field_rules.h"

namespace sorvane::service {

namespace {

constexpr std::string_view kPlaylistName = "index.m3u8";
constexpr std::string_view kSegmentSuffix = ".ts";
constexpr std::size_t kMaxSegmentDigits = 6;

using PlaybackOutcome = std::expected<std::vector<std::uint8_t>, pairing::ServiceError>;

// Owns copies of the ids and the granted sources, so the job does not depend on the request's text
// while it runs.
struct PlaybackInputs {
  std::set<std::string> granted;
  std::string session_id;
  std::string image_id;
  PlayFile file;
};

PlaybackOutcome run_playback_job(pairing::SourceService& source, const PlaybackInputs& in) {
  const auto source_id = source.session_source(in.session_id);
  // An unknown session and a session of a source that was not granted give the same error, so the
  // caller cannot tell them apart.
  if (!source_id || !in.granted.contains(*source_id)) return std::unexpected(pairing::ServiceError::NotFound);
  if (in.file.kind == PlayFile::Kind::Playlist) return source.playback_playlist(*source_id, in.image_id);
  return source.playback_segment(*source_id, in.image_id, in.file.index);
}

}  // namespace

std::string_view PlayFile::media_type() const {
  return kind == Kind::Playlist ? "application/vnd.apple.mpegurl" : "video/mp2t";
}

std::optional<PlayFile> parse_play_file(std::string_view name) {
  // The playlist name has ten characters, one more than the longest segment name, so a name of
  // this length is either the playlist or nothing.
  if (name.size() == kPlaylistName.size()) {
    if (name == kPlaylistName) return PlayFile{PlayFile::Kind::Playlist, 0};
    return std::nullopt;
  }
  // Four characters are one digit plus the suffix, nine are six digits plus the suffix.
  if (name.size() < 4 || name.size() > 9 || !name.ends_with(kSegmentSuffix)) return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - kSegmentSuffix.size());
  if (digits.empty() || digits.size() > kMaxSegmentDigits) return std::nullopt;
  std::uint32_t index = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Six digits reach at most 999999, so the index cannot overflow. Leading zeros are accepted:
    // "000012.ts" and "12.ts" both give 12.
    index = index * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return PlayFile{PlayFile::Kind::Segment, index};
}

asio::awaitable<Reply> fetch_playback(RouteRequest& route) {
  const std::string_view rest = route.rest;
  // Splits at the first two slashes: "abc/def/12.ts" gives "abc", "def" and "12.ts". A further
  // slash stays in the file name, which parse_play_file then refuses.
  const std::size_t first = rest.find('/');
  if (first == std::string_view::npos) co_return not_found_reply();
  const std::size_t second = rest.find('/', first + 1);
  if (second == std::string_view::npos) co_return not_found_reply();
  const std::string_view session_id = rest.substr(0, first);
  const std::string_view image_id = rest.substr(first + 1, second - first - 1);
  const std::string_view file_name = rest.substr(second + 1);

  const auto file = parse_play_file(file_name);
  if (!file) co_return not_found_reply();
  // Malformed ids are answered here, before a job is started for them.
  if (!protocol::is_opaque_id(session_id) || !protocol::is_opaque_id(image_id)) co_return not_found_reply();

  // The job's inputs are shared, so the job moves between threads cheaply.
  auto inputs = std::make_shared<const PlaybackInputs>(
      PlaybackInputs{route.principal.sources, std::string(session_id), std::string(image_id), *file});
  auto job = [source = route.shared->source, inputs] { return run_playback_job(*source, *inputs); };
  auto outcome = co_await route.shared->jobs.run(std::move(job));
  // Two layers can fail: the outer one means the runner delivered no result, the inner one carries
  // the source's own error. Only inner errors that count as not found become a miss; the others
  // are reported as unavailable.
  if (!outcome) co_return error_reply(protocol::kUnknownRequestId, protocol::ErrorCode::Unavailable);
  if (!outcome->has_value()) {
    if (pairing::playback_error_is_not_found(outcome->error())) co_return not_found_reply();
    co_return error_reply(protocol::kUnknownRequestId, protocol::ErrorCode::Unavailable);
  }
  co_return reply(200, file->media_type(), std::move(**outcome));
}

}  // namespace sorvane::service
