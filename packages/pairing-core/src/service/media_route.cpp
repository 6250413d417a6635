// GET /v1/media/<session id>/<image id>: the media job and the route.
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>

#include "sorvane/pairing/media_route.h"
#include "sorvane/pairing/shared_state.h"
#include "sorvane/protocol/field_rules.h"

namespace sorvane::media {

// An unknown session, a source that is not granted and an image that cannot be opened all return
// nullopt, which fetch_media answers with the same 404. The grant is checked before the media is
// opened, so a refused device causes no open.
MediaOutcome run_media_job(pairing::SourceService& source, const std::set<std::string>& granted,
                           const MediaJobRequest& request) {
  auto source_id = source.session_source(request.session_id);
  if (!source_id || !granted.contains(*source_id)) return std::nullopt;
  auto opened = source.open_media(*source_id, request.image_id);
  if (!opened || opened->media == nullptr) return std::nullopt;
  const std::uint64_t total = opened->media->len();
  const auto span = resolve_range(request.range, total, request.span_limit);
  // Carries the total length along, so that the 416 reply can state it.
  if (!span) return NotSatisfiable{total};
  if (request.streamed) {
    // Nothing is read here: the open reader moves on to the producer. The source id goes with it
    // because the stream's later permission checks need it.
    return StreamSource{std::move(opened->media), std::move(opened->media_type), *span, total, std::move(*source_id)};
  }
  // Plain spans are at most the span limit (16 MiB), so the size fits.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(span->length()));
  // A failed read discards the buffer, so a partly filled span is never sent as a complete one.
  if (!read_exact(*opened->media, span->start, bytes)) return std::nullopt;
  return SpanBuffer{std::move(bytes), std::move(opened->media_type), *span, total};
}

}  // namespace sorvane::media

namespace sorvane::service {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
// Streams pass through a channel instead of one buffer in memory, so their span is left unlimited;
// plain requests use media_max_span.
constexpr std::uint64_t kNoSpanLimit = std::numeric_limits<std::uint64_t>::max();

// The bearer token a stream re-checks with: the "authorization" value after
// "Bearer " when the value is visible ASCII text of at least 7 bytes that
// begins so; otherwise empty (which then fails the first check).
std::string_view saved_credential(const Request& request) {
  // The result is a view into the request's header, so a caller that needs it for longer has to
  // copy it. A value of just the 7-byte prefix passes the tests and also gives an empty token.
  const auto value = request.first("authorization");
  if (!value || value->size() < kBearerPrefix.size() || !value->starts_with(kBearerPrefix)) return {};
  for (char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return {};
  }
  return value->substr(kBearerPrefix.size());
}

// Hands a stream's producer to the blocking pool. The sending side is closed
// even when the pool drops the task unrun, so the body never waits forever.
void start_producer(const std::shared_ptr<pairing::Shared>& shared, media::ProducerTask task) {
  // Moving leaves the old closer with a null channel, so only the last holder closes the sender
  // however often the task is moved on its way to the pool.
  struct SenderCloser {
    std::shared_ptr<media::ChunkChannel> channel;
    SenderCloser(SenderCloser&&) = default;
    explicit SenderCloser(std::shared_ptr<media::ChunkChannel> c) : channel(std::move(c)) {}
    ~SenderCloser() {
      if (channel) channel->close_sender();
    }
  };
  auto held = std::make_unique<media::ProducerTask>(std::move(task));
  // Must come before held is moved into the closure, since the channel is read through it. The
  // closer then also ends the body if posting itself throws.
  SenderCloser closer(held->channel);
  asio::post(shared->jobs.blocking_executor(), [held = std::move(held), closer = std::move(closer)]() mutable {
    try {
      media::run_producer(std::move(*held), media::steady_stream_clock());
    } catch (...) {
      // Allocation failure or a throwing port: the closer ends the body.
    }
  });
}

}  // namespace

// The length is missing when the range text was refused before any media was opened; the reply
// then has no content-range.
Reply range_not_satisfiable(std::optional<std::uint64_t> length) {
  Reply r = reply(416, "application/json", std::string("{}"));
  if (length) r.add("content-range", media::unsatisfied_content_range(*length));
  return r;
}

asio::awaitable<Reply> fetch_media(RouteRequest& route) {
  const std::string_view rest = route.rest;
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) co_return not_found_reply();
  const std::string_view session_id = rest.substr(0, slash);
  const std::string_view image_id = rest.substr(slash + 1);
  // Only the first slash separates the ids: "s1/a/b" gives session "s1" and image "a/b", and each
  // part has to pass the id check.
  if (!protocol::is_opaque_id(session_id) || !protocol::is_opaque_id(image_id)) co_return not_found_reply();

  std::optional<std::string> range;
  if (const auto value = route.request.first("range")) {
    if (!media::is_visible_header_text(*value)) co_return range_not_satisfiable(std::nullopt);
    range = std::string(*value);
  }

  const auto stream_flag = route.request.first("x-sorvane-stream");
  // Only the exact value "1" asks for a stream; any other value is served as a plain span.
  const bool streamed = stream_flag.has_value() && *stream_flag == "1";
  std::optional<pairing::Permit> permit;
  if (streamed) {
    // Taken before the job, so that a stream over the limit is turned away without opening any
    // media.
    permit = route.shared->media_streams.try_acquire();
    if (!permit) co_return error_reply(protocol::kUnknownRequestId, protocol::ErrorCode::Unavailable);
  }

  media::MediaJobRequest job_request{std::string(session_id), std::string(image_id), std::move(range),
                                     streamed ? kNoSpanLimit : route.shared->media_max_span, streamed};
  // The job's inputs are shared, so the job moves between threads cheaply.
  auto inputs = std::make_shared<const std::pair<std::set<std::string>, media::MediaJobRequest>>(
      route.principal.sources, std::move(job_request));
  auto job = [source = route.shared->source, inputs] {
    return media::run_media_job(*source, inputs->first, inputs->second);
  };
  auto outcome = co_await route.shared->jobs.run(std::move(job));
  // A job that never gave a result and a job that refused look the same to the client.
  if (!outcome || !outcome->has_value()) co_return not_found_reply();
  auto& result = **outcome;

  if (auto* unsatisfiable = std::get_if<media::NotSatisfiable>(&result)) {
    co_return range_not_satisfiable(unsatisfiable->total);
  }
  if (auto* buffer = std::get_if<media::SpanBuffer>(&result)) {
    Reply r = reply(206, buffer->media_type, std::move(buffer->bytes));
    r.add("accept-ranges", "bytes");
    r.add("content-range", media::content_range(buffer->span, buffer->total));
    co_return r;
  }

  auto& stream = std::get<media::StreamSource>(result);
  auto channel = std::make_shared<media::ChunkChannel>();
  const std::string content_range = media::content_range(stream.span, stream.total);
  const std::uint64_t length = stream.span.length();
  // The route's request and path views may be gone while the stream still runs, so the check owns
  // copies of the token and ids. With those it can ask the store and the source again during the
  // stream.
  auto credential = std::make_shared<pairing::Secret>(pairing::Secret::copy_of(saved_credential(route.request)));
  auto check = [store = route.shared->store, source = route.shared->source, credential,
                source_id = stream.source_id, session_id = std::string(session_id)] {
    return media::stream_still_allowed(*store, *source, credential->view(), source_id, session_id);
  };
  // The permit is present here because a StreamSource results only from a streamed request, which
  // had to acquire one. It moves into the task, so the slot belongs to the running stream and not
  // to this coroutine. The channel is copied, as the body below needs it too.
  start_producer(route.shared, media::ProducerTask{std::move(stream.reader), stream.span, channel, std::move(check),
                                                   std::move(*permit)});

  // Only the reader was moved out of the stream, so its media type can still be read.
  Reply r = reply(206, stream.media_type, std::string());
  r.add("accept-ranges", "bytes");
  r.add("content-range", content_range);
  r.body = std::make_unique<MediaBody>(std::move(channel), length);
  co_return r;
}

}  // namespace sorvane::service
