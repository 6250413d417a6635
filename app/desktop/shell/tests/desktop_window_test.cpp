// The real window under a virtual X server (run by CTest through xvfb-run).
// Each case starts the application in a child process of this program (the
// same shell the executable runs, with observers attached), on a temporary
// data folder, and checks what the child saw:
//
//   the window: title, size, minimum size; the data folder made under
//   $XDG_DATA_HOME; the page loaded from the app's own origin with the shell
//   script in place; the content-security policy refusing a remote fetch and
//   an inline script; one command answered through the IPC, an unknown name
//   and a refused argument answered with the shell's texts; navigation away
//   and new windows refused; a screenshot of the window that is not blank.
//
//   a start that fails: the failure dialog's title, modality and text, and the
//   exit status 1 once the test dismissed it.
//
//   one running copy: a second start on a session bus of the test's own
//   brings the first window forward and ends with 0; without a bus the data
//   folder's lock turns it away with the failure dialog and 1, the first
//   running on with its web storage untouched. Every other case runs its
//   child with a bus address that leads nowhere, so no test ever reaches the
//   session bus of the person running it.
//
// Screenshots go to $SORVANE_ARTIFACTS_DIR (CTest sets it to the
// repository's build/artifacts).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell.h"
#include "sorvane/base/process.h"
#include "sorvane/protocol/json.h"
#include "temp_dir.h"

namespace {

namespace json = sorvane::protocol::json;
using sorvane::testing::TempDir;

// ---------------------------------------------------------------------------
// Child side

[[noreturn]] void finish_child(const std::string& line, int status) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  ::_exit(status);
}

// Saves the window's pixels as PNG; answers how many distinct colours it
// holds (up to 64), 0 when nothing could be captured.
int screenshot(GtkWidget* toplevel, const std::string& path) {
  GdkWindow* window = gtk_widget_get_window(toplevel);
  if (window == nullptr) return 0;
  GdkPixbuf* pixels =
      gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
  if (pixels == nullptr) return 0;
  gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
  std::set<std::uint32_t> colours;
  const int channels = gdk_pixbuf_get_n_channels(pixels);
  const int stride = gdk_pixbuf_get_rowstride(pixels);
  const guchar* data = gdk_pixbuf_get_pixels(pixels);
  for (int y = 0; y < gdk_pixbuf_get_height(pixels) && colours.size() < 64; y += 3) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixels) && colours.size() < 64; x += 3) {
      const guchar* p = data + y * stride + x * channels;
      colours.insert((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]);
    }
  }
  g_object_unref(pixels);
  return static_cast<int>(colours.size());
}

// Runs inside the page once it loaded; its answer is one JSON text.
constexpr const char* kProbe = R"js(
const result = { shell: typeof window.sorvaneShell, origin: location.origin };
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
try {
  await fetch('https://example.com/', { mode: 'no-cors' });
  result.remote = 'allowed';
} catch (e) {
  result.remote = 'refused';
}
const inline = document.createElement('script');
inline.textContent = 'window.inlineRan = true;';
document.head.append(inline);
result.inline = window.inlineRan === true ? 'ran' : 'blocked';
result.info = await window.sorvaneShell.invoke('runtime_info', { extra: 1 });
try {
  result.unknown = await window.sorvaneShell.invoke('Runtime_Info', {});
} catch (e) {
  result.unknown = e;
}
try {
  result.refused = await window.sorvaneShell.invoke('rescan_folder', {});
} catch (e) {
  result.refused = e;
}
result.popup = window.open('https://example.com/') === null ? 'refused' : 'opened';
window.location.assign('https://example.com/');
await new Promise((r) => setTimeout(r, 300));
result.location = location.href;
result.rootChildren = document.getElementById('root')?.childElementCount ?? 0;
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
result.violations = violations;
result.styled = Array.from(document.styleSheets).every((sheet) => sheet.cssRules.length > 0);
return JSON.stringify(result);
)js";

struct WindowChild {
  std::string screenshot_path;
  GtkWindow* window = nullptr;
  json::Value report = json::Value::empty_object();
};

void put_size(WindowChild& child, const char* width_key, const char* height_key) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(child.window, &width, &height);
  child.report.set(width_key, json::Value::from_i64(width));
  child.report.set(height_key, json::Value::from_i64(height));
}

// After the page answered: the window as made, then asked to shrink below
// its minimum, then resized within it (which shows resizing is in effect).
void report_window(WindowChild& child) {
  put_size(child, "width", "height");
  child.report.set("title", json::Value::from_string(gtk_window_get_title(child.window)));
  child.report.set("name", json::Value::from_string(gtk_widget_get_name(GTK_WIDGET(child.window))));
  child.report.set("resizable", json::Value::from_bool(gtk_window_get_resizable(child.window)));
  child.report.set("colours",
                   json::Value::from_i64(screenshot(GTK_WIDGET(child.window), child.screenshot_path)));
  gtk_window_resize(child.window, 300, 300);
  g_timeout_add(
      500,
      [](gpointer d) -> gboolean {
        auto& c = *static_cast<WindowChild*>(d);
        put_size(c, "smallWidth", "smallHeight");
        gtk_window_resize(c.window, 900, 700);
        g_timeout_add(
            500,
            [](gpointer d2) -> gboolean {
              auto& c2 = *static_cast<WindowChild*>(d2);
              put_size(c2, "resizedWidth", "resizedHeight");
              finish_child(json::to_compact(c2.report), 0);
            },
            d);
        return G_SOURCE_REMOVE;
      },
      &child);
}

void on_probe_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto& child = *static_cast<WindowChild*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) finish_child(std::string("probe failed: ") + (error ? error->message : "?"), 3);
  char* text = jsc_value_to_string(value);
  child.report.set("probe", json::Value::from_string(text));
  g_free(text);
  // Let the last frame reach the screen before the screenshot.
  g_timeout_add(
      200,
      [](gpointer d) -> gboolean {
        report_window(*static_cast<WindowChild*>(d));
        return G_SOURCE_REMOVE;
      },
      data);
}

int run_window_child(int argc, char** argv, const std::string& screenshot_path) {
  static WindowChild child;
  child.screenshot_path = screenshot_path;
  sorvane::app::shell::ShellHooks hooks;
  hooks.page_loaded = [](GtkWindow* window, WebKitWebView* view) {
    child.window = window;
    webkit_web_view_call_async_javascript_function(view, kProbe, -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_probe_done, &child);
  };
  g_timeout_add_seconds(60, [](gpointer) -> gboolean { finish_child("the page never answered", 4); }, nullptr);
  return sorvane::app::shell::run(argc, argv, std::move(hooks));
}

int run_failure_child(int argc, char** argv, const std::string& screenshot_path) {
  static std::string path = screenshot_path;
  sorvane::app::shell::ShellHooks hooks;
  hooks.failure_dialog_shown = [](GtkDialog* dialog) {
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    json::Value out = json::Value::empty_object();
    out.set("text", json::Value::from_string(text == nullptr ? "" : text));
    g_free(text);
    out.set("title", json::Value::from_string(gtk_window_get_title(GTK_WINDOW(dialog))));
    out.set("modal", json::Value::from_bool(gtk_window_get_modal(GTK_WINDOW(dialog))));
    out.set("colours", json::Value::from_i64(screenshot(GTK_WIDGET(dialog), path)));
    const std::string line = json::to_compact(out) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    // Dismissed as a person would: the dialog's button.
    gtk_dialog_response(dialog, GTK_RESPONSE_OK);
  };
  g_timeout_add_seconds(60, [](gpointer) -> gboolean { finish_child("the dialog never showed", 4); }, nullptr);
  return sorvane::app::shell::run(argc, argv, std::move(hooks));
}

// A start that stays: one line once its page loaded, and once a later start
// brought its window forward it reports and ends with 0.
int run_staying_child(int argc, char** argv) {
  sorvane::app::shell::ShellHooks hooks;
  hooks.page_loaded = [](GtkWindow*, WebKitWebView*) {
    std::fputs("{\"ready\":true}\n", stdout);
    std::fflush(stdout);
  };
  hooks.window_presented = [](GtkWindow* window) {
    json::Value out = json::Value::empty_object();
    out.set("presented", json::Value::from_bool(true));
    out.set("visible", json::Value::from_bool(gtk_widget_get_visible(GTK_WIDGET(window))));
    out.set("name", json::Value::from_string(gtk_widget_get_name(GTK_WIDGET(window))));
    finish_child(json::to_compact(out), 0);
  };
  hooks.failure_dialog_shown = [](GtkDialog*) { finish_child("the first start failed", 5); };
  g_timeout_add_seconds(120, [](gpointer) -> gboolean { finish_child("never brought forward", 4); }, nullptr);
  return sorvane::app::shell::run(argc, argv, std::move(hooks));
}

// ---------------------------------------------------------------------------
// Test side

std::string self_path() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string artifacts_dir() {
  const char* dir = std::getenv("SORVANE_ARTIFACTS_DIR");
  std::string path = dir != nullptr && *dir != '\0' ? dir : "build/artifacts";
  std::string partial;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!partial.empty()) ::mkdir(partial.c_str(), 0777);
    }
    if (i < path.size()) partial.push_back(path[i]);
  }
  return path;
}

struct ChildRun {
  sorvane::ExitStatus status;
  std::string output;
};

// Where a child keeps its data and caches, and the session bus it is given.
struct ChildEnv {
  std::string data_home;
  std::string cache_home;
  std::string bus;
};

// A temporary folder's usual environment: no session bus to be found.
ChildEnv env_in(const TempDir& dir) {
  return {dir.join("data"), dir.join("cache"), "unix:path=" + dir.join("no-bus")};
}

// Starts this program as a child in `mode` with `env`.
std::optional<sorvane::ChildProcess> start_child(const std::string& mode, const ChildEnv& env,
                                                 const std::string& screenshot) {
  ::setenv("XDG_DATA_HOME", env.data_home.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", env.cache_home.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", env.bus.c_str(), 1);
  auto child = sorvane::ChildProcess::spawn(self_path(), {mode, screenshot}, sorvane::ChildStdout::Pipe);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (!child) {
    ADD_FAILURE() << "the child did not start";
    return std::nullopt;
  }
  return std::move(*child);
}

// Runs this program as a child in `mode` with `env` until it ends.
ChildRun run_child(const std::string& mode, const ChildEnv& env, const std::string& screenshot) {
  auto child = start_child(mode, env, screenshot);
  if (!child) return {};
  auto collected = child->collect_stdout(1 << 20, std::chrono::seconds(120), std::chrono::milliseconds(20));
  ChildRun run;
  run.output.assign(collected.bytes.begin(), collected.bytes.end());
  if (!collected.status) {
    ADD_FAILURE() << "the child did not end: " << run.output;
    return run;
  }
  run.status = *collected.status;
  return run;
}

// The lines of a running child's standard output, as they come.
class LineReader {
 public:
  explicit LineReader(sorvane::UniqueFd fd) : fd_(std::move(fd)) {}

  // The next line without its line feed; "" when the output ended, or when
  // nothing came for two minutes (a child that hangs fails the test rather
  // than the run).
  std::string next() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return {};
      pollfd ready{fd_.get(), POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return {};
      char chunk[4096];
      const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  sorvane::UniqueFd fd_;
  std::string buffer_;
};

// A session bus of the test's own (dbus-daemon), ended with the test.
class SessionBus {
 public:
  SessionBus() {
    auto daemon = sorvane::ChildProcess::spawn(SORVANE_DBUS_DAEMON, {"--session", "--nofork", "--print-address=1"},
                                               sorvane::ChildStdout::Pipe);
    if (!daemon) return;
    daemon_ = std::move(*daemon);
    output_.emplace(daemon_->take_stdout());
    address_ = output_->next();
  }

  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  std::optional<sorvane::ChildProcess> daemon_;
  std::optional<LineReader> output_;
  std::string address_;
};

// Everything done to a folder tree while it is watched: entries opened, read,
// written, made, removed, moved or given other attributes, by any process.
// A before-and-after look at the entries misses a start that only opens and
// reads (a read leaves no trace a mount without access times would keep).
// Every folder in the tree when the watch begins is watched; a folder made
// later shows as made in its parent.
class TreeWatch {
 public:
  explicit TreeWatch(const std::string& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!fd_) return;
    // Listed first and watched after, so the listing itself is not seen.
    std::vector<std::string> tree;
    std::error_code error;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(root, error))) tree.push_back(root);
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
      if (it->is_directory(error) && !it->is_symlink(error)) tree.push_back(it->path().string());
    }
    for (const std::string& folder : tree) watch(folder);
  }

  // How many folders are watched (0: the tree is missing or inotify failed).
  std::size_t folders() const { return folders_.size(); }

  // What was done since the last call, one line per event:
  // "<folder>/<name> opened" and the like.
  std::vector<std::string> events() {
    std::vector<std::string> lines;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return lines;
      for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const auto folder = folders_.find(event->wd);
        std::string line = folder == folders_.end() ? "?" : folder->second;
        if (event->len > 0) line += "/" + std::string(event->name);
        lines.push_back(line + " " + what(event->mask));
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

 private:
  void watch(const std::string& folder) {
    const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), IN_ALL_EVENTS | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd >= 0) folders_[wd] = folder;
  }

  static std::string what(std::uint32_t mask) {
    static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
        {IN_OPEN, "opened"},          {IN_ACCESS, "read"},
        {IN_MODIFY, "written"},       {IN_ATTRIB, "changed"},
        {IN_CLOSE_WRITE, "closed"},   {IN_CLOSE_NOWRITE, "closed"},
        {IN_CREATE, "made"},          {IN_DELETE, "removed"},
        {IN_MOVED_FROM, "moved away"}, {IN_MOVED_TO, "moved in"},
        {IN_DELETE_SELF, "removed"},  {IN_MOVE_SELF, "moved"},
        {IN_Q_OVERFLOW, "overflowed"}, {IN_IGNORED, "no longer watched"},
    };
    std::string words;
    for (const auto& [bit, name] : kNames) {
      if ((mask & bit) != 0) words += (words.empty() ? "" : ", ") + std::string(name);
    }
    return words.empty() ? "event " + std::to_string(mask) : words;
  }

  sorvane::UniqueFd fd_;
  std::map<int, std::string> folders_;
};

json::Value last_json_line(const std::string& output) {
  std::string text = output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t start = text.rfind('\n');
  auto value = json::parse(start == std::string::npos ? text : text.substr(start + 1));
  return value ? *value : json::Value::null();
}

std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* member = v.find(key);
  return member != nullptr && member->as_string() != nullptr ? *member->as_string() : std::string("<missing>");
}

std::int64_t int_of(const json::Value& v, std::string_view key) {
  const json::Value* member = v.find(key);
  return member != nullptr ? member->as_i64().value_or(-1) : -1;
}

TEST(DesktopWindow, StartsOnItsDataFolderServesThePageUnderItsPolicyAndAnswersCommands) {
  TempDir dir;
  const std::string shot = artifacts_dir() + "/desktop-window.png";
  const ChildRun run = run_child("--window-child", env_in(dir), shot);
  ASSERT_TRUE(run.status.success()) << run.output;
  const json::Value report = last_json_line(run.output);
  ASSERT_TRUE(report.is_object()) << run.output;

  EXPECT_EQ(text_of(report, "title"), "Sorvane");
  EXPECT_EQ(text_of(report, "name"), "main");
  EXPECT_EQ(int_of(report, "width"), 1100);
  EXPECT_EQ(int_of(report, "height"), 800);
  EXPECT_EQ(int_of(report, "smallWidth"), 600);
  EXPECT_EQ(int_of(report, "smallHeight"), 600);
  EXPECT_EQ(int_of(report, "resizedWidth"), 900);
  EXPECT_EQ(int_of(report, "resizedHeight"), 700);
  EXPECT_EQ(report.find("resizable")->as_bool(), true);
  EXPECT_TRUE(dir.exists("data/app.sorvane.desktop"));
  EXPECT_GT(int_of(report, "colours"), 1) << "the screenshot " << shot << " is blank";

  auto probe = json::parse(text_of(report, "probe"));
  ASSERT_TRUE(probe.has_value()) << text_of(report, "probe");
  EXPECT_EQ(text_of(*probe, "shell"), "object");
  EXPECT_EQ(text_of(*probe, "origin"), "sorvane://app");
  EXPECT_EQ(text_of(*probe, "remote"), "refused");
  EXPECT_EQ(text_of(*probe, "inline"), "blocked");
  EXPECT_EQ(json::to_compact(*probe->find("info")), R"({"version":"0.1.0","platform":"linux"})");
  EXPECT_EQ(text_of(*probe, "unknown"), R"(There is no command named "Runtime_Info".)");
  EXPECT_EQ(text_of(*probe, "refused"), R"(The command "rescan_folder" needs the argument "folderId".)");
  EXPECT_EQ(text_of(*probe, "popup"), "refused");
  EXPECT_EQ(text_of(*probe, "location"), "sorvane://app/index.html");
  EXPECT_GT(int_of(*probe, "rootChildren"), 0) << "the page's own script did not run";
  EXPECT_EQ(probe->find("styled")->as_bool(), true) << "a style sheet was dropped";
  const std::string violations = json::to_compact(*probe->find("violations"));
  EXPECT_NE(violations.find("connect-src"), std::string::npos) << violations;
  EXPECT_NE(violations.find("script-src"), std::string::npos) << violations;
}

TEST(DesktopWindow, AStartThatFailsShowsTheDialogAndExitsWithOne) {
  struct Case {
    const char* name;
    void (*prepare)(const TempDir& dir);  // makes $XDG_DATA_HOME = dir/data unusable
    const char* text;
  };
  const Case cases[] = {
      {"the data folder cannot be created", [](const TempDir& d) { d.write_file("data", "a file, not a folder"); },
       "Sorvane could not start.\n\nThe app data folder could not be created."},
      {"the folder memory key is damaged",
       [](const TempDir& d) {
         d.make_dir("data/app.sorvane.desktop");
         d.write_file("data/app.sorvane.desktop/folder-id.key", "short");
       },
       "Sorvane could not start.\n\nThe folder memory key is damaged."},
      {"the paired-device list cannot be opened",
       [](const TempDir& d) { d.make_dir("data/app.sorvane.desktop/pairing.sqlite3"); },
       "Sorvane could not start.\n\nThe paired-device list could not be opened."},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.prepare(dir);
    // One screenshot of the dialog is enough.
    const std::string shot = &c == &cases[0] ? artifacts_dir() + "/desktop-startup-failure.png" : dir.join("dialog.png");
    const ChildRun run = run_child("--failure-child", env_in(dir), shot);
    EXPECT_EQ(run.status.kind, sorvane::ExitStatus::Kind::Exited) << c.name;
    EXPECT_EQ(run.status.code, 1) << c.name << ": " << run.output;
    const json::Value report = last_json_line(run.output);
    ASSERT_TRUE(report.is_object()) << c.name << ": " << run.output;
    EXPECT_EQ(text_of(report, "text"), c.text) << c.name;
    EXPECT_EQ(text_of(report, "title"), "Sorvane") << c.name;
    EXPECT_EQ(report.find("modal")->as_bool(), true) << c.name;
    EXPECT_GT(int_of(report, "colours"), 1) << c.name;
  }
}

TEST(DesktopWindow, ASecondStartOnTheSessionBusBringsTheFirstForwardAndEnds) {
  TempDir dir;
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon (" << SORVANE_DBUS_DAEMON << ") did not start";
  ChildEnv env = env_in(dir);
  env.bus = bus.address();
  auto first = start_child("--staying-child", env, "");
  ASSERT_TRUE(first);
  LineReader first_lines(first->take_stdout());
  ASSERT_EQ(first_lines.next(), R"({"ready":true})");

  // The second start shows no dialog (it would report it) and opens no window.
  const ChildRun second = run_child("--failure-child", env, dir.join("dialog.png"));
  EXPECT_EQ(second.status.kind, sorvane::ExitStatus::Kind::Exited);
  EXPECT_EQ(second.status.code, 0) << second.output;
  EXPECT_EQ(second.output, "");

  const json::Value presented = last_json_line(first_lines.next());
  ASSERT_TRUE(presented.is_object());
  EXPECT_EQ(presented.find("visible")->as_bool(), true);
  EXPECT_EQ(text_of(presented, "name"), "main");
  const auto ended = first->wait_with_limit(std::chrono::seconds(120), std::chrono::milliseconds(20));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success());
}

TEST(DesktopWindow, ASecondStartWithoutABusIsTurnedAwayAndTheFirstRunsOn) {
  TempDir dir;
  const ChildEnv env = env_in(dir);
  auto first = start_child("--staying-child", env, "");
  ASSERT_TRUE(first);
  LineReader first_lines(first->take_stdout());
  ASSERT_EQ(first_lines.next(), R"({"ready":true})");

  // The first window's web storage, quiet once its page loaded: whatever is
  // done to it from here is the second start's doing.
  TreeWatch web_storage(dir.join("data/app.sorvane.desktop/webview"));
  ASSERT_GT(web_storage.folders(), 0u) << "the first window made no web storage";
  const ChildRun second = run_child("--failure-child", env, artifacts_dir() + "/desktop-already-running.png");
  EXPECT_EQ(second.status.kind, sorvane::ExitStatus::Kind::Exited);
  EXPECT_EQ(second.status.code, 1) << second.output;
  const json::Value report = last_json_line(second.output);
  ASSERT_TRUE(report.is_object()) << second.output;
  EXPECT_EQ(text_of(report, "text"), "Sorvane could not start.\n\nSorvane is already running for this account.");
  EXPECT_EQ(text_of(report, "title"), "Sorvane");
  EXPECT_EQ(web_storage.events(), std::vector<std::string>{}) << "the second start reached the first's web storage";

  auto still = first->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still) << "the first start ended";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--window-child") return run_window_child(1, argv, argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "--failure-child") return run_failure_child(1, argv, argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "--staying-child") return run_staying_child(1, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
