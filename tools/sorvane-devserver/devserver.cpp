#include "devserver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/app/app_config.h"
#include "sorvane/app/assets.h"
#include "sorvane/app/dispatcher.h"
#include "sorvane/app/folder_picker.h"
#include "sorvane/app/ipc.h"
#include "sorvane/base/mutex.h"
#include "sorvane/base/read_to_end.h"
#include "sorvane/base/unique_fd.h"
#include "sorvane/pairing/runtime.h"
#include "sorvane/protocol/json.h"

namespace sorvane::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = protocol::json;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxBodyBytes = 1 << 20;
// No file of a built interface comes near this; a larger one is not served.
constexpr std::size_t kMaxWebFileBytes = 64u << 20;
constexpr std::string_view kShellScriptRoute = "/test/shell.js";
constexpr std::string_view kPickerRoute = "/test/picker";
// openat2 answers EAGAIN when a rename elsewhere keeps it from proving the
// walk stayed beneath; a few retries are worth it.
constexpr int kOpenat2Attempts = 8;

// Picks answered from the queue the tests fill: a path chooses it, none
// cancels; an empty queue cancels.
class QueuePicker final : public app::FolderPicker {
 public:
  app::PickResult pick_folder(std::string_view) override {
    auto queue = queue_.lock();
    if (!queue || (*queue)->empty()) return app::PickResult::cancelled();
    std::optional<std::string> next = std::move((*queue)->front());
    (*queue)->pop_front();
    return next ? app::PickResult::chosen(std::move(*next)) : app::PickResult::cancelled();
  }

  // The queue's length after the push.
  std::size_t push(std::optional<std::string> path) {
    auto queue = queue_.lock();
    if (!queue) return 0;
    (*queue)->push_back(std::move(path));
    return (*queue)->size();
  }

 private:
  Mutex<std::deque<std::optional<std::string>>> queue_;
};

// A build of the interface on disk, served in place of the embedded files so
// that browser tests drive the interface they just built.
class WebDir {
 public:
  static std::expected<WebDir, std::string> open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected("cannot open the interface folder " + path);
    return WebDir(std::move(fd));
  }

  // The file at URL path `path` ("/" is "/index.html") with its type, or
  // nothing. Only plain names below the folder are looked up, and no link is
  // followed anywhere on the way: a "." or ".." part, an empty part or a link
  // in any part (to a folder inside the folder as much as to a file outside)
  // finds nothing, so no request reads a file outside the folder.
  std::optional<std::pair<std::string, std::string_view>> find(std::string_view path) const {
    if (!path.starts_with('/')) return std::nullopt;
    const std::string relative(path == "/" ? std::string_view("index.html") : path.substr(1));
    if (!plain_relative_path(relative)) return std::nullopt;
    UniqueFd file = open_beneath(relative);
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    std::string bytes;
    if (!read_to_end(file.get(), bytes, kMaxWebFileBytes + 1) || bytes.size() > kMaxWebFileBytes) return std::nullopt;
    return std::pair{std::move(bytes), app::content_type_for(relative)};
  }

 private:
  explicit WebDir(UniqueFd dir) : dir_(std::move(dir)) {}

  // Opens the plain relative path `relative` for reading beneath the folder,
  // through no link. Invalid when it cannot.
  UniqueFd open_beneath(const std::string& relative) const {
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    if (!walk_only()) {
      open_how how{};
      how.flags = kFlags;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
      for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dir_.get(), relative.c_str(), &how, sizeof how);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        if (errno == EINTR || (errno == EAGAIN && attempt + 1 < kOpenat2Attempts)) continue;
        if (errno != ENOSYS) return UniqueFd();
        break;
      }
    }
    // A kernel without openat2: each part opened on its own, none through a
    // link (the path holds no "." or ".." part, checked before).
    UniqueFd parent;
    int at = dir_.get();
    for (std::size_t start = 0;;) {
      const std::size_t slash = relative.find('/', start);
      const std::string part = relative.substr(start, slash - start);
      if (slash == std::string::npos) return UniqueFd(::openat(at, part.c_str(), kFlags | O_NOFOLLOW));
      parent = UniqueFd(::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!parent) return UniqueFd();
      at = parent.get();
      start = slash + 1;
    }
  }

  // For the tests of the walk above on a kernel that has openat2.
  static bool walk_only() {
    static const bool walk = [] {
      const char* value = std::getenv("SORVANE_DEVSERVER_WEB_WALK");
      return value != nullptr && std::string_view(value) == "1";
    }();
    return walk;
  }

  static bool plain_relative_path(std::string_view relative) {
    if (relative.empty() || relative.find('\0') != std::string_view::npos) return false;
    for (std::size_t start = 0;;) {
      const std::size_t slash = relative.find('/', start);
      const std::string_view part = relative.substr(start, slash - start);
      if (part.empty() || part == "." || part == "..") return false;
      if (slash == std::string_view::npos) return true;
      start = slash + 1;
    }
  }

  UniqueFd dir_;
};

struct Server {
  std::shared_ptr<QueuePicker> picker;
  std::unique_ptr<app::Dispatcher> dispatcher;
  std::optional<WebDir> web;
  std::uint16_t port = 0;
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

std::string json_string(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// The origin the request was addressed to, when it is this server's own.
std::optional<std::string> own_origin(const Server& server, const Request& request) {
  const std::string_view host = request[http::field::host];
  const std::string port = std::to_string(server.port);
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (host == std::string(name) + ":" + port) return "http://" + std::string(host);
  }
  return std::nullopt;
}

Response respond(const Request& request, http::status status, std::string_view content_type, std::string body,
                 const std::string& origin) {
  Response response{status, request.version()};
  response.set(http::field::content_type, content_type);
  response.set("Content-Security-Policy", app::content_security_policy(origin));
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response respond_json(const Request& request, unsigned status, std::string body, const std::string& origin) {
  return respond(request, static_cast<http::status>(status), app::kJsonContentType, std::move(body), origin);
}

using Answer = asio::experimental::concurrent_channel<void(boost::system::error_code, app::HttpReply)>;

asio::awaitable<Response> serve_command(Server& server, const Request& request, std::string_view command,
                                        const std::string& origin) {
  auto answer = std::make_shared<Answer>(co_await asio::this_coro::executor, 1);
  app::serve_ipc(*server.dispatcher, command, request.body(), [answer](app::HttpReply reply) {
    answer->try_send(boost::system::error_code{}, std::move(reply));
  });
  auto [error, reply] = co_await answer->async_receive(asio::as_tuple(asio::use_awaitable));
  if (error) co_return respond_json(request, 500, json_string("The command was not answered."), origin);
  co_return respond_json(request, reply.status, std::move(reply.body), origin);
}

Response serve_picker(Server& server, const Request& request, const std::string& origin) {
  auto value = json::parse(request.body());
  if (!value || !(value->is_null() || value->is_string())) {
    return respond_json(request, 400, json_string("Send a folder path as a JSON string, or null."), origin);
  }
  std::optional<std::string> path;
  if (value->is_string()) path = *value->as_string();
  const std::size_t queued = server.picker->push(std::move(path));
  return respond_json(request, 200, "{\"queued\":" + std::to_string(queued) + "}", origin);
}

asio::awaitable<Response> serve(Server& server, const Request& request) {
  auto origin = own_origin(server, request);
  if (!origin) co_return respond(request, http::status::forbidden, "text/plain", "Forbidden", "http://127.0.0.1");
  if (auto from = request.find(http::field::origin); from != request.end() && from->value() != *origin) {
    co_return respond(request, http::status::forbidden, "text/plain", "Forbidden", *origin);
  }
  // Routed on the path alone, as the window routes its requests: a query
  // string changes nothing.
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const bool post = request.method() == http::verb::post;
  const bool get = request.method() == http::verb::get || request.method() == http::verb::head;
  if (path.starts_with(app::kIpcPrefix)) {
    if (!post) co_return respond_json(request, 405, json_string("Commands are called with POST."), *origin);
    co_return co_await serve_command(server, request, app::ipc_command_name(path), *origin);
  }
  if (path == kPickerRoute && post) co_return serve_picker(server, request, *origin);
  if (!get) co_return respond(request, http::status::method_not_allowed, "text/plain", "Method not allowed", *origin);
  if (path == kShellScriptRoute) {
    co_return respond(request, http::status::ok, app::content_type_for(kShellScriptRoute),
                      std::string(app::shell_script()), *origin);
  }
  if (server.web) {
    if (auto file = server.web->find(path)) {
      co_return respond(request, http::status::ok, file->second, std::move(file->first), *origin);
    }
  } else if (auto asset = app::find_asset(path)) {
    co_return respond(request, http::status::ok, asset->content_type(), std::string(asset->bytes()), *origin);
  }
  co_return respond(request, http::status::not_found, "text/plain", "Not found", *origin);
}

asio::awaitable<void> connection(Server& server, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_error) break;
    Request request = parser.release();
    Response response = co_await serve(server, request);
    if (request.method() == http::verb::head) response.body().clear();
    const bool keep = response.keep_alive();
    auto [write_error, written] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (write_error || !keep) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(Server& server, tcp::acceptor acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) continue;
    asio::co_spawn(acceptor.get_executor(), connection(server, std::move(socket)), asio::detached);
  }
}

}  // namespace

std::expected<std::uint16_t, std::string> start(rt::Runtime& runtime, std::shared_ptr<const app::AppState> state,
                                                std::uint16_t port, std::optional<std::string> web_dir) {
  std::optional<WebDir> web;
  if (web_dir) {
    auto opened = WebDir::open(*web_dir);
    if (!opened) return std::unexpected(std::move(opened.error()));
    web = std::move(*opened);
  }
  auto* server = new Server();  // lives for the process
  server->web = std::move(web);
  server->picker = std::make_shared<QueuePicker>();
  server->dispatcher = std::make_unique<app::Dispatcher>(std::move(state), server->picker, runtime);
  boost::system::error_code error;
  tcp::acceptor acceptor(runtime.executor());
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + error.message());
  server->port = acceptor.local_endpoint().port();
  asio::co_spawn(runtime.executor(), accept_loop(*server, std::move(acceptor)), asio::detached);
  return server->port;
}

}  // namespace sorvane::devserver
