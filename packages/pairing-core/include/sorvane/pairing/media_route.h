// The byte routes of a media file: ranges of a video read by a phone
// (GET /v1/media/<session>/<image>) and HLS playback files
// (GET /v1/play/<session>/<image>/<file>), with the pieces they are made of.
//
// Media. Every answer is a byte range (206 with "content-range", even without
// a "range" header). A plain request gets one span of at most
// `media_max_span` bytes, read whole by a job of the job gate. A request with
// "x-sorvane-stream" "1" gets the rest of its span streamed: a media producer
// (a blocking task of its own, bounded by the run's media-stream permits, not
// by the gate) reads 256 KiB chunks into a `ChunkChannel` of 4 slots, and the
// reply's `MediaBody` hands them to the connection. Before every chunk, once
// 2 whole seconds have passed since the last check, the producer checks again
// that the device's credential still authenticates, that the stream's source
// is still granted to it and that the session still belongs to that source;
// a failed check ends the body with a "permission denied" error.
//
// Playback. The playlist "index.m3u8" or a segment "<n>.ts" (n up to 6
// digits) is asked of the workspace by a job of the gate and answered with the
// media type of the file name.
//
// Only the router and the tests include this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sorvane/base/io_error.h"
#include "sorvane/pairing/permits.h"
#include "sorvane/pairing/ports.h"
#include "sorvane/pairing/range.h"
#include "sorvane/pairing/service_routes.h"
#include "sorvane/pairing/trust_store.h"

namespace sorvane::media {

// Bytes of one streamed chunk.
inline constexpr std::size_t kChunkBytes = 262'144;
// Slots of a stream's chunk channel.
inline constexpr std::size_t kChannelSlots = 4;
// Whole seconds between two checks of a running stream's authorisation.
inline constexpr std::chrono::seconds kRecheckInterval{2};
// Wait between two attempts to queue a chunk into a full channel.
inline constexpr std::chrono::milliseconds kQueueRetry{10};
// A chunk that cannot be queued for more than this many whole seconds ends
// the stream without an error.
inline constexpr std::chrono::seconds kQueueGiveUp{119};

// ---------------------------------------------------------------------------
// The chunk channel

// A bounded first-in first-out queue between one producer thread and one
// reply body. Items are chunks or a final error. Each side says when it is
// gone: the body then sees the end of the channel after the queued items, the
// producer sees that nobody reads any more.
//
// Thread-safety: every method may be called from any thread; one mutex guards
// the queue and the two flags. The waker is called outside that mutex.
class ChunkChannel {
 public:
  using Item = std::expected<service::Chunk, IoError>;
  enum class SendResult { Sent, Full, Closed };
  enum class State { Item, Empty, Ended };

  explicit ChunkChannel(std::size_t capacity = kChannelSlots) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Producer side. Queues `item` when there is room and a receiver; never
  // waits.
  SendResult try_send(Item item);
  bool receiver_alive() const;
  // The producer is gone; the receiver sees the end after the queued items.
  void close_sender();

  // Receiver side. The next item (State::Item, placed in `out`), nothing yet
  // (State::Empty), or the end: empty and the producer gone (State::Ended).
  State try_receive(std::optional<Item>& out);
  // The receiver is gone: queued items are dropped, sends answer Closed.
  void close_receiver();
  // Called after every queued item and when the producer goes; replaces any
  // earlier waker. Must not call back into the channel.
  void set_waker(std::function<void()> waker);

  std::size_t queued() const;

 private:
  mutable std::mutex mu_;
  std::deque<Item> items_;  // guarded by mu_
  std::size_t capacity_;
  bool sender_alive_ = true;    // guarded by mu_
  bool receiver_alive_ = true;  // guarded by mu_
  std::function<void()> waker_;  // guarded by mu_
};

// ---------------------------------------------------------------------------
// The media producer

// The monotonic time the producer measures its re-check interval and give-up
// time with, and how it waits. Durations only, never wall-clock times.
//
// Thread-safety: implementations are called from producer threads at once.
class StreamClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~StreamClock() = default;
  virtual Instant now() const = 0;
  virtual void sleep(std::chrono::milliseconds duration) const = 0;
};

// std::chrono::steady_clock and std::this_thread::sleep_for; lives for the
// whole process.
const StreamClock& steady_stream_clock();

// Whether a running stream may go on: `credential` (the bearer token after
// "Bearer ") still authenticates, `source_id` is among the sources it is
// granted, and `session_id` still belongs to exactly `source_id`. Any failure
// (unknown, expired or revoked device, store error, closed session) is false.
bool stream_still_allowed(const pairing::TrustStore& store, pairing::SourceService& source,
                          std::string_view credential, std::string_view source_id, std::string_view session_id);

// Everything one producer owns.
struct ProducerTask {
  std::unique_ptr<pairing::MediaRead> reader;
  RangeSpan span;
  std::shared_ptr<ChunkChannel> channel;
  // The periodic authorisation check (stream_still_allowed in the service).
  std::function<bool()> still_allowed;
  // The media-stream permit; returned when the producer ends.
  pairing::Permit permit;
};

// Streams `task.span` of `task.reader` into `task.channel`, blocking, until
// the span is complete, a check fails (a "permission denied" error is queued
// when there is room at that moment), a read fails or ends early (the error
// is queued, waiting for room while a receiver exists), a chunk cannot be
// queued for more than 119 whole seconds (no error), or the receiver is gone.
// Always returns the permit, closes the sending side and releases the reader
// before it returns.
void run_producer(ProducerTask task, const StreamClock& clock);

// ---------------------------------------------------------------------------
// The media job

// A span read whole for a plain request.
struct SpanBuffer {
  std::vector<std::uint8_t> bytes;
  std::string media_type;
  RangeSpan span;
  std::uint64_t total = 0;
};
// An opened file whose span is to be streamed.
struct StreamSource {
  std::unique_ptr<pairing::MediaRead> reader;
  std::string media_type;
  RangeSpan span;
  std::uint64_t total = 0;
  std::string source_id;
};
// The range cannot be answered for a file of `total` bytes.
struct NotSatisfiable {
  std::uint64_t total = 0;
};

// The outcome of a media job: nothing (answered 404), or one of three.
using MediaOutcome = std::optional<std::variant<SpanBuffer, StreamSource, NotSatisfiable>>;

// What a media job needs of its request.
struct MediaJobRequest {
  std::string session_id;
  std::string image_id;
  std::optional<std::string> range;  // the "range" text, when present
  std::uint64_t span_limit = 0;      // UINT64_MAX when streamed
  bool streamed = false;
};

// The blocking body of a media job: session_source, the grant check,
// open_media, resolve_range, then (plain) reading the span whole. Nothing for
// an unknown session, a source not in `granted`, a failed open, or a read that
// fails or ends early.
MediaOutcome run_media_job(pairing::SourceService& source, const std::set<std::string>& granted,
                           const MediaJobRequest& request);

// Fills `buffer` with the bytes from `offset` on by repeated read_at calls;
// the read's error, or "unexpected end of file" when a read answers 0 bytes
// before the buffer is full.
std::expected<void, IoError> read_exact(pairing::MediaRead& reader, std::uint64_t offset,
                                        std::span<std::uint8_t> buffer);

}  // namespace sorvane::media

namespace sorvane::service {

// 416 "{}" "application/json"; with a known length also "content-range"
// "bytes */<length>".
Reply range_not_satisfiable(std::optional<std::uint64_t> length);

// The streamed body of a media reply: yields the channel's chunks, lowering
// `remaining` by each, and the end or the producer's error. Dropping it
// closes the receiving side, so the producer stops at its next hand-over.
class MediaBody final : public BodyStream {
 public:
  MediaBody(std::shared_ptr<media::ChunkChannel> channel, std::uint64_t remaining);
  ~MediaBody() override;
  MediaBody(const MediaBody&) = delete;
  MediaBody& operator=(const MediaBody&) = delete;

  std::uint64_t size_hint() const override { return remaining_; }
  asio::awaitable<std::expected<std::optional<Chunk>, IoError>> next() override;

 private:
  struct Signal;
  std::shared_ptr<media::ChunkChannel> channel_;
  std::shared_ptr<Signal> signal_;
  std::uint64_t remaining_;
};

// ---------------------------------------------------------------------------
// Playback

// A playback file name: the playlist or segment `index` (0..=999,999).
struct PlayFile {
  enum class Kind { Playlist, Segment };
  Kind kind = Kind::Playlist;
  std::uint32_t index = 0;

  // "application/vnd.apple.mpegurl" or "video/mp2t".
  std::string_view media_type() const;
  friend bool operator==(const PlayFile&, const PlayFile&) = default;
};

// "index.m3u8" is the playlist; 1 to 6 ASCII digits followed by ".ts" a
// segment (leading zeros allowed); anything else none.
std::optional<PlayFile> parse_play_file(std::string_view name);

}  // namespace sorvane::service
