// The streaming half of the media route: the chunk channel, the media
// producer and the reply body that drains the channel.
#include <cerrno>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sorvane/pairing/media_route.h"

namespace sorvane::media {

// ---------------------------------------------------------------------------
// ChunkChannel

ChunkChannel::SendResult ChunkChannel::try_send(Item item) {
  // The waker is copied under the lock and called after the lock is released, so a waker that
  // calls back into this channel does not deadlock on mu_.
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    // Closed is tested before Full: once the reader has gone, a producer retrying on a full queue
    // learns that it should stop.
    if (!receiver_alive_) return SendResult::Closed;
    if (items_.size() >= capacity_) return SendResult::Full;
    items_.push_back(std::move(item));
    waker = waker_;
  }
  if (waker) waker();
  return SendResult::Sent;
}

bool ChunkChannel::receiver_alive() const {
  std::lock_guard lock(mu_);
  return receiver_alive_;
}

void ChunkChannel::close_sender() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    // Only the first call marks the end and wakes the reader; a repeated call changes nothing.
    if (!sender_alive_) return;
    sender_alive_ = false;
    waker = waker_;
  }
  if (waker) waker();
}

// Queued items are handed out before the sender's state is looked at, so chunks sent before
// close_sender still reach the reader and Ended appears only once the queue is empty.
ChunkChannel::State ChunkChannel::try_receive(std::optional<Item>& out) {
  std::lock_guard lock(mu_);
  if (!items_.empty()) {
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    return State::Item;
  }
  return sender_alive_ ? State::Empty : State::Ended;
}

void ChunkChannel::close_receiver() {
  std::deque<Item> dropped;
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    // From here on try_send answers Closed, which is how a producer learns that its reader has
    // gone.
    receiver_alive_ = false;
    dropped.swap(items_);
    waker.swap(waker_);
  }
  // Chunks and the waker's captures are released outside the lock.
}

void ChunkChannel::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  // Installing a waker does not call it, even if items are already queued, so the caller must look
  // at the channel once more before it waits.
  waker_ = std::move(waker);
}

std::size_t ChunkChannel::queued() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// ---------------------------------------------------------------------------
// The producer

namespace {

// A steady clock keeps the recheck interval and the give-up time unaffected by changes to the
// system's wall time. Its sleep blocks the calling thread, so the producer belongs on a thread
// that may block.
class SteadyStreamClock final : public StreamClock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds duration) const override { std::this_thread::sleep_for(duration); }
};

IoError permission_denied() { return IoError::os(EACCES); }

enum class Queued { Yes, Stop };

// Queues a chunk, retrying every 10 ms while the channel is full, for at most
// 119 whole seconds.
Queued queue_chunk(ChunkChannel& channel, service::Chunk chunk, const StreamClock& clock) {
  // Taken anew for each chunk, so the limit applies to one stalled chunk and not to the stream as
  // a whole.
  const auto first_attempt = clock.now();
  for (;;) {
    // The chunk is passed as a copy because try_send consumes its argument even when it answers
    // Full; the original is needed for the next attempt.
    switch (channel.try_send(chunk)) {
      case ChunkChannel::SendResult::Sent:
        return Queued::Yes;
      case ChunkChannel::SendResult::Closed:
        return Queued::Stop;
      case ChunkChannel::SendResult::Full:
        break;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - first_attempt);
    // The wait is cut to whole seconds before this strict comparison, so a wait of kQueueGiveUp
    // plus a fraction of a second still retries.
    if (waited > kQueueGiveUp) return Queued::Stop;
    clock.sleep(kQueueRetry);
  }
}

// Queues a final error, waiting for room while anybody still reads.
void queue_error_waiting(ChunkChannel& channel, IoError error, const StreamClock& clock) {
  // There is no time limit here, unlike in queue_chunk: the loop ends when the error is queued or
  // the receiver closes, so a reader that neither drains nor closes keeps the thread here.
  for (;;) {
    switch (channel.try_send(std::unexpected(error))) {
      case ChunkChannel::SendResult::Sent:
      case ChunkChannel::SendResult::Closed:
        return;
      case ChunkChannel::SendResult::Full:
        clock.sleep(kQueueRetry);
        break;
    }
  }
}

}  // namespace

const StreamClock& steady_stream_clock() {
  static const SteadyStreamClock clock;
  return clock;
}

// Repeats the access decision from current state: the credential must still authenticate, its
// principal must still hold the source, and the session must still belong to that same source. A
// session that has moved to another source fails even if the principal holds both.
bool stream_still_allowed(const pairing::TrustStore& store, pairing::SourceService& source,
                          std::string_view credential, std::string_view source_id, std::string_view session_id) {
  const auto principal = store.authenticate(credential);
  if (!principal) return false;
  if (!principal->sources.contains(std::string(source_id))) return false;
  const auto session_source = source.session_source(session_id);
  return session_source.has_value() && *session_source == source_id;
}

std::expected<void, IoError> read_exact(pairing::MediaRead& reader, std::uint64_t offset,
                                        std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  // A short read just continues from where it stopped. A read of zero bytes before the buffer is
  // full becomes an error, since otherwise the loop would never end.
  while (filled < buffer.size()) {
    auto got = reader.read_at(offset + filled, buffer.subspan(filled));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(IoError::custom(IoError::Kind::InvalidData, "unexpected end of file"));
    // The clamp keeps filled within the buffer even if the reader reports more than it was asked
    // for; a larger value would make the next subspan invalid.
    filled += std::min(*got, buffer.size() - filled);
  }
  return {};
}

// Runs the whole stream on the calling thread: check permission, read a chunk, queue it, advance.
// The span's end is inclusive and must not lie before its start, or the count of bytes left would
// wrap.
void run_producer(ProducerTask task, const StreamClock& clock) {
  ChunkChannel& channel = *task.channel;
  std::uint64_t position = task.span.start;
  std::optional<StreamClock::Instant> last_check;  // none: check before the first chunk
  for (;;) {
    const auto now = clock.now();
    // Permission is looked at between chunks only, so a chunk waiting for room in queue_chunk is
    // not interrupted by a change.
    if (!last_check || std::chrono::duration_cast<std::chrono::seconds>(now - *last_check) >= kRecheckInterval) {
      // A task without a check callback is refused rather than let through.
      const bool allowed = task.still_allowed ? task.still_allowed() : false;
      if (!allowed) {
        // Only when there is room right now; a full channel ends short.
        (void)channel.try_send(std::unexpected(permission_denied()));
        break;
      }
      last_check = now;
    }
    // Plus one because the end is inclusive: a span of 0 to 9 at position 0 has 10 bytes left.
    const std::uint64_t left = task.span.end - position + 1;
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkBytes));
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
    if (auto read = read_exact(*task.reader, position, *bytes); !read) {
      queue_error_waiting(channel, read.error(), clock);
      break;
    }
    if (queue_chunk(channel, std::move(bytes), clock) == Queued::Stop) break;
    // Leaving before the position advances avoids another round with zero bytes left, which would
    // queue an empty chunk.
    if (left <= size) break;  // the chunk reached the span's end
    position += size;
  }
  // Each break above leads here. The permit is released before the sender closes, so it has been
  // given back by the time the body sees Ended.
  task.permit.release();
  channel.close_sender();
  task.reader.reset();
}

}  // namespace sorvane::media

namespace sorvane::service {

namespace experimental = asio::experimental;

// Wakes the body's coroutine: a buffered one-slot signal, so a wake-up sent
// between the body's look at the channel and its wait is never lost.
struct MediaBody::Signal {
  // With room for one signal, further wake-ups are refused while one is pending. That loses
  // nothing, because a single wake-up sends the body back to look at the queue itself.
  explicit Signal(const asio::any_io_executor& executor) : channel(executor, 1) {}
  experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

MediaBody::MediaBody(std::shared_ptr<media::ChunkChannel> channel, std::uint64_t remaining)
    : channel_(std::move(channel)), remaining_(remaining) {}

MediaBody::~MediaBody() {
  // Dropping the body, finished or not, is what stops the producer: its next try_send answers
  // Closed. A moved-from body has no channel, hence the test.
  if (channel_) channel_->close_receiver();
}

asio::awaitable<std::expected<std::optional<Chunk>, IoError>> MediaBody::next() {
  for (;;) {
    std::optional<media::ChunkChannel::Item> item;
    switch (channel_->try_receive(item)) {
      case media::ChunkChannel::State::Item: {
        if (!item->has_value()) co_return std::unexpected(item->error());
        Chunk chunk = std::move(**item);
        const std::uint64_t size = chunk ? chunk->size() : 0;
        // Clamped so that a stream longer than announced leaves zero instead of wrapping around.
        remaining_ -= std::min(remaining_, size);
        co_return std::optional<Chunk>(std::move(chunk));
      }
      case media::ChunkChannel::State::Ended:
        co_return std::optional<Chunk>();
      case media::ChunkChannel::State::Empty:
        break;
    }
    if (!signal_) {
      // Installed on the first wait; the channel is looked at again before
      // waiting, so nothing queued meanwhile is missed.
      signal_ = std::make_shared<Signal>(co_await asio::this_coro::executor);
      // The waker shares ownership of the signal, so a producer that copied the waker just before
      // the body was destroyed still calls into a live object.
      channel_->set_waker([signal = signal_] { signal->channel.try_send(boost::system::error_code{}); });
      continue;
    }
    // A signal may be left over from an item already taken; the loop then finds the queue empty
    // and simply waits again.
    auto [error] = co_await signal_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(IoError::custom(IoError::Kind::Other, "media stream interrupted"));
  }
}

}  // namespace sorvane::service
