// The accept loop and the connections of one run, on Boost.Asio with
// Boost.Beast's HTTP/1.1 parser over OpenSSL.
#include "connection.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "sorvane/pairing/service.h"

namespace sorvane::service::detail {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The bound of a connection's read buffer: a request head must fit in it.
constexpr std::size_t kMaxBuffer = 16'384;
// Replies with a complete body up to this size leave in one write.
constexpr std::size_t kSingleWriteBytes = 65'536;
// After a closing reply whose request body was not read, what is still
// arriving is read and dropped for at most this long and this much, so the
// peer is not reset before it has read the reply.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1 << 20;
// Pause after a failed accept.
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(50);

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A header field value or name is written without CR, LF or NUL, so nothing
// a route puts into a field can split the head.
void append_clean(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  }
}

std::string reply_head(const Reply& reply, std::uint64_t content_length) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(reply.status);
  head += ' ';
  head += std::string_view(http::obsolete_reason(static_cast<http::status>(reply.status)));
  head += "\r\n";
  for (const Field& f : reply.fields) {
    append_clean(head, f.name);
    head += ": ";
    append_clean(head, f.value);
    head += "\r\n";
  }
  head += "content-length: ";
  head += std::to_string(content_length);
  head += "\r\n\r\n";
  return head;
}

class Connection final : public std::enable_shared_from_this<Connection>, public BodyReader {
 public:
  Connection(tcp::socket socket, std::shared_ptr<ssl::context> tls, std::shared_ptr<pairing::Shared> shared,
             pairing::Permit permit)
      : executor_(socket.get_executor()),
        tls_(std::move(tls)),
        stream_(std::move(socket), *tls_),
        buffer_(kMaxBuffer),
        watchdog_(executor_),
        lifetime_(executor_),
        shared_(std::move(shared)),
        permit_(std::move(permit)) {}

  asio::any_io_executor executor() const { return executor_; }
  asio::cancellation_slot cancellation_slot() { return cancel_.slot(); }

  // Drops the connection at once: the socket closes, every pending operation
  // fails, and the task is cancelled where it stands (a job it waits for
  // runs on without it). Any thread.
  void cut() {
    asio::post(executor_, [self = shared_from_this()] { self->cut_now(); });
  }

  asio::awaitable<void> run() {
    error_code ignored;
    stream_.next_layer().set_option(tcp::no_delay(true), ignored);

    arm_watchdog(shared_->tls_handshake_timeout);
    auto [handshake_error] = co_await stream_.async_handshake(ssl::stream_base::server, kTuple);
    disarm_watchdog();
    if (handshake_error || cut_) co_return;

    lifetime_.expires_after(shared_->connection_lifetime);
    lifetime_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->cut_now();
    });

    for (;;) {
      parser_.emplace();
      parser_->header_limit(static_cast<std::uint32_t>(kMaxBuffer));
      parser_->body_limit(boost::none);
      continue_sent_ = false;

      arm_watchdog(shared_->header_read_timeout);
      auto [read_error, read_bytes] = co_await http::async_read_header(stream_, buffer_, *parser_, kTuple);
      disarm_watchdog();
      if (read_error || cut_) co_return;

      Request request = make_request();
      Reply answer = co_await admit_request(request, shared_);
      if (cut_) co_return;
      const bool keep = is_success(answer.status) && parser_->keep_alive() && parser_->is_done();
      const bool written = co_await write_reply(answer, request.method() == "HEAD");
      if (!written || cut_) co_return;
      if (!keep) {
        co_await close_after_reply();
        co_return;
      }
    }
  }

  // BodyReader: the request body through the parser, frame by frame.
  asio::awaitable<std::optional<std::size_t>> read(std::span<char> into) override {
    if (!parser_ || into.empty()) co_return std::nullopt;
    if (!continue_sent_) {
      continue_sent_ = true;
      const auto expect = parser_->get()[http::field::expect];
      if (!parser_->is_done() && beast::iequals(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [error, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
        if (error) co_return std::nullopt;
      }
    }
    for (;;) {
      if (parser_->is_done()) co_return 0;
      auto& body = parser_->get().body();
      body.data = into.data();
      body.size = into.size();
      body.more = true;
      auto [error, n] = co_await http::async_read_some(stream_, buffer_, *parser_, kTuple);
      const std::size_t placed = into.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (error == http::error::need_buffer) error = {};
      if (error) co_return std::nullopt;
      if (placed > 0) co_return placed;
    }
  }

 private:
  Request make_request() {
    const auto& head = parser_->get();
    std::vector<Field> fields;
    fields.reserve(8);
    for (const auto& f : head) fields.push_back({std::string(f.name_string()), std::string(f.value())});
    return Request(std::string(head.method_string()), std::string(head.target()), std::move(fields), this);
  }

  // Writes one reply; false when the connection must end (write failure, a
  // stream that failed, ended short or ran long).
  asio::awaitable<bool> write_reply(Reply& reply, bool head_only) {
    if (auto* stream = std::get_if<std::unique_ptr<BodyStream>>(&reply.body)) {
      if (*stream == nullptr) {
        reply.body = std::string();
      } else {
        co_return co_await write_streamed(reply, **stream, head_only);
      }
    }
    const std::string_view body = reply.body_text();
    std::string head = reply_head(reply, body.size());
    if (head_only) {
      auto [error, n] = co_await asio::async_write(stream_, asio::buffer(head), kTuple);
      co_return !error;
    }
    if (body.size() <= kSingleWriteBytes) {
      head.append(body);
      auto [error, n] = co_await asio::async_write(stream_, asio::buffer(head), kTuple);
      co_return !error;
    }
    {
      auto [error, n] = co_await asio::async_write(stream_, asio::buffer(head), kTuple);
      if (error) co_return false;
    }
    auto [error, n] = co_await asio::async_write(stream_, asio::buffer(body.data(), body.size()), kTuple);
    co_return !error;
  }

  asio::awaitable<bool> write_streamed(Reply& reply, BodyStream& stream, bool head_only) {
    const std::uint64_t announced = stream.size_hint();
    const std::string head = reply_head(reply, announced);
    {
      auto [error, n] = co_await asio::async_write(stream_, asio::buffer(head), kTuple);
      if (error) co_return false;
    }
    if (head_only) co_return true;
    std::uint64_t sent = 0;
    for (;;) {
      auto next = co_await stream.next();
      if (!next) co_return false;
      if (!*next) co_return sent == announced;
      const Chunk& chunk = **next;
      if (!chunk || chunk->empty()) continue;
      if (chunk->size() > announced - sent) co_return false;
      auto [error, n] = co_await asio::async_write(stream_, asio::buffer(*chunk), kTuple);
      if (error) co_return false;
      sent += chunk->size();
    }
  }

  // Ends the connection after a closing reply. When the request body was not
  // read, what the peer still sends is read and dropped for a short while,
  // so that it reads the reply before it is reset.
  asio::awaitable<void> close_after_reply() {
    auto& socket = stream_.next_layer();
    error_code ignored;
    if (parser_ && !parser_->is_done()) {
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      arm_watchdog(kLingerTime);
      std::array<char, 4096> sink{};
      std::size_t dropped = 0;
      while (!cut_ && dropped < kLingerBytes) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
        if (error) break;
        dropped += n;
      }
      disarm_watchdog();
    }
    socket.close(ignored);
  }

  void arm_watchdog(pairing::ServiceDuration limit) {
    const std::uint64_t generation = ++watchdog_generation_;
    watchdog_.expires_after(std::max(limit, pairing::ServiceDuration::zero()));
    watchdog_.async_wait([weak = weak_from_this(), generation](error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (self && self->watchdog_generation_ == generation) self->cut_now();
    });
  }

  void disarm_watchdog() {
    ++watchdog_generation_;
    watchdog_.cancel();
  }

  void cut_now() {
    if (cut_) return;
    cut_ = true;
    error_code ignored;
    stream_.next_layer().close(ignored);
    watchdog_.cancel();
    lifetime_.cancel();
    cancel_.emit(asio::cancellation_type::terminal);
  }

  asio::any_io_executor executor_;  // the connection's strand
  std::shared_ptr<ssl::context> tls_;
  ssl::stream<tcp::socket> stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool continue_sent_ = false;
  asio::steady_timer watchdog_;
  std::uint64_t watchdog_generation_ = 0;
  asio::steady_timer lifetime_;
  asio::cancellation_signal cancel_;
  bool cut_ = false;
  std::shared_ptr<pairing::Shared> shared_;
  pairing::Permit permit_;  // returned when the connection object goes
};

class Loop final : public AcceptLoop, public std::enable_shared_from_this<Loop> {
 public:
  Loop(asio::any_io_executor io, tcp::acceptor listener, std::shared_ptr<ssl::context> tls,
       std::shared_ptr<pairing::Shared> shared)
      : io_(std::move(io)),
        strand_(listener.get_executor()),
        listener_(std::move(listener)),
        tls_(std::move(tls)),
        shared_(std::move(shared)),
        permits_(shared_->max_connections),
        drained_(strand_),
        pause_(strand_),
        ended_(std::make_shared<EndedChannel>(strand_, 1)) {}

  void start() {
    asio::co_spawn(strand_, run(), [self = shared_from_this()](std::exception_ptr) {
      // The loop has ended (or failed, which ends it as well).
      self->ended_->try_send(error_code{});
    });
  }

  void shutdown() override {
    if (shutdown_sent_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] {
      self->stopping_ = true;
      error_code ignored;
      self->listener_.cancel(ignored);
      self->drained_.cancel();
    });
  }

  asio::awaitable<void> wait_ended() override {
    auto channel = ended_;
    co_await channel->async_receive(kTuple);
  }

 private:
  using EndedChannel = asio::experimental::concurrent_channel<void(error_code)>;

  asio::awaitable<void> run() {
    while (!stopping_) {
      auto [error, socket] = co_await listener_.async_accept(asio::make_strand(io_), kTuple);
      if (stopping_) break;
      if (error) {
        // Shutdown is looked at again only after the pause.
        pause_.expires_after(kAcceptErrorPause);
        co_await pause_.async_wait(kTuple);
        continue;
      }
      std::optional<pairing::Permit> permit;
      if (close_on_exec(socket.native_handle())) permit = permits_.try_acquire();
      if (!permit) {
        // Closed before any TLS byte; the peer gets no answer.
        error_code ignored;
        socket.close(ignored);
        continue;
      }
      auto connection =
          std::make_shared<Connection>(std::move(socket), tls_, shared_, std::move(*permit));
      live_.insert(connection);
      asio::co_spawn(connection->executor(), connection->run(),
                     asio::bind_cancellation_slot(
                         connection->cancellation_slot(),
                         [self = shared_from_this(), connection](std::exception_ptr) {
                           // Reap on the loop's strand; the connection (and its
                           // permit) goes with the last reference.
                           asio::post(self->strand_, [self, connection]() mutable {
                             self->live_.erase(connection);
                             connection.reset();
                             if (self->stopping_) self->drained_.cancel();
                           });
                         }));
    }
    // Drop every connection at once, wait for each to end, then close the
    // listener.
    for (const auto& connection : live_) connection->cut();
    while (!live_.empty()) {
      drained_.expires_at(asio::steady_timer::time_point::max());
      co_await drained_.async_wait(kTuple);
    }
    error_code ignored;
    listener_.close(ignored);
  }

  asio::any_io_executor io_;
  asio::any_io_executor strand_;
  tcp::acceptor listener_;
  std::shared_ptr<ssl::context> tls_;
  std::shared_ptr<pairing::Shared> shared_;
  pairing::Semaphore permits_;
  std::unordered_set<std::shared_ptr<Connection>> live_;
  bool stopping_ = false;
  std::atomic<bool> shutdown_sent_{false};
  asio::steady_timer drained_;
  asio::steady_timer pause_;
  std::shared_ptr<EndedChannel> ended_;
};

}  // namespace

bool close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return (flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

std::shared_ptr<AcceptLoop> spawn_accept_loop(asio::any_io_executor executor, tcp::acceptor listener,
                                              std::shared_ptr<ssl::context> tls,
                                              std::shared_ptr<pairing::Shared> shared) {
  auto loop = std::make_shared<Loop>(std::move(executor), std::move(listener), std::move(tls), std::move(shared));
  loop->start();
  return loop;
}

}  // namespace sorvane::service::detail
