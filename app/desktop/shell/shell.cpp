#include "shell.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "gtk_folder_picker.h"
#include "main_loop.h"
#include "sorvane/app/app_config.h"
#include "sorvane/app/app_state.h"
#include "sorvane/app/assets.h"
#include "sorvane/app/blocking.h"
#include "sorvane/app/dispatcher.h"
#include "sorvane/app/ipc.h"
#include "sorvane/pairing/runtime.h"

namespace sorvane::app::shell {

namespace {

// Everything the window serves from. Made once on the main thread and never
// released: the process ends with _exit while runtime threads may still hold
// references to what it owns.
struct Shell {
  ShellHooks hooks;
  GtkApplication* app = nullptr;
  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<const AppState> state;
  std::shared_ptr<GtkFolderPicker> picker;
  std::unique_ptr<Dispatcher> dispatcher;
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  // Up while a start that failed waits for its dismissal.
  GtkWidget* failure_dialog = nullptr;
  std::string csp = content_security_policy(kOrigin);
  bool activated = false;
  bool page_loaded = false;
};

// GTK and WebKit callbacks call into C++ through this: an exception ends
// here, never in the toolkit.
template <class F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

[[noreturn]] void exit_now(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

bool is_own_uri(std::string_view uri) {
  return uri.starts_with(kOrigin) && uri.size() > kOrigin.size() && uri[kOrigin.size()] == '/';
}

// ---------------------------------------------------------------------------
// Responses

// Finishes `request` with `bytes` (taken).
void finish(const Shell& shell, WebKitURISchemeRequest* request, unsigned status, const char* content_type,
            GBytes* bytes, bool no_store) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  // The type goes into the headers as well: under "nosniff" WebKit checks a
  // style sheet against the Content-Type header, and drops it without one.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "Content-Security-Policy", shell.csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (no_store) soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_text(const Shell& shell, WebKitURISchemeRequest* request, unsigned status, const std::string& body,
                 const char* content_type) {
  finish(shell, request, status, content_type, g_bytes_new(body.data(), body.size()), true);
}

void finish_asset(const Shell& shell, WebKitURISchemeRequest* request, Asset asset) {
  const std::string content_type(asset.content_type());
  const std::string_view data = asset.bytes();
  // The response streams straight from the embedded bytes; the Asset copy
  // keeps them alive until WebKit is done.
  auto* owner = new Asset(std::move(asset));
  GBytes* bytes = g_bytes_new_with_free_func(data.data(), data.size(),
                                             [](gpointer p) { delete static_cast<Asset*>(p); }, owner);
  finish(shell, request, 200, content_type.c_str(), bytes, false);
}

// A command's answer on its way to the main loop.
struct PendingReply {
  Shell* shell;
  WebKitURISchemeRequest* request;  // referenced
  std::string command;
  HttpReply reply;
};

gboolean deliver_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  guarded([&] {
    finish_text(*pending->shell, pending->request, pending->reply.status, pending->reply.body,
                std::string(kJsonContentType).c_str());
    if (pending->shell->hooks.answered) pending->shell->hooks.answered(pending->command, pending->reply.status);
  });
  return G_SOURCE_REMOVE;
}

void drop_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  g_object_unref(pending->request);
  delete pending;
}

// The request body, read up to one byte past the IPC limit (a longer body is
// then refused by the reader's size check).
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buffer[16384];
  while (body.size() <= kMaxIpcBodyBytes) {
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

void serve_command(Shell& shell, WebKitURISchemeRequest* request, std::string_view command) {
  if (!shell.dispatcher) {
    // Only while the start-up failure dialog is up: the state never opened.
    finish_text(shell, request, 503, "\"Sorvane could not start.\"", std::string(kJsonContentType).c_str());
    return;
  }
  const std::string body = read_body(request);
  g_object_ref(request);
  std::string name(command);
  serve_ipc(*shell.dispatcher, command, body, [&shell, request, name](HttpReply reply) mutable {
    // From any thread: WebKit is only touched on the main loop, at its next
    // turn (also for the answers given on the main thread itself).
    auto* pending = new PendingReply{&shell, request, std::move(name), std::move(reply)};
    post_to_main_loop(deliver_reply, pending, drop_reply);
  });
}

void serve(Shell& shell, WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* method_text = webkit_uri_scheme_request_get_http_method(request);
  const std::string_view method = method_text == nullptr ? "GET" : method_text;
  if (uri == nullptr || path == nullptr || !is_own_uri(uri)) {
    finish_text(shell, request, 404, "Not found", "text/plain; charset=utf-8");
    return;
  }
  const std::string_view route(path);
  if (route.starts_with(kIpcPrefix)) {
    if (method != "POST") {
      finish_text(shell, request, 405, "\"Commands are called with POST.\"", std::string(kJsonContentType).c_str());
      return;
    }
    serve_command(shell, request, ipc_command_name(route));
    return;
  }
  if (method != "GET" && method != "HEAD") {
    finish_text(shell, request, 405, "Method not allowed", "text/plain; charset=utf-8");
    return;
  }
  if (auto asset = find_asset(route)) {
    finish_asset(shell, request, std::move(*asset));
    return;
  }
  finish_text(shell, request, 404, "Not found", "text/plain; charset=utf-8");
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  try {
    serve(shell, request);
  } catch (...) {
    guarded([&] { finish_text(shell, request, 500, "Internal error", "text/plain; charset=utf-8"); });
  }
}

// ---------------------------------------------------------------------------
// The web view

// Only the app's own pages may load in the window; nothing opens a window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  bool allowed = false;
  guarded([&] {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_own_uri(uri);
  });
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (event != WEBKIT_LOAD_FINISHED || shell.page_loaded) return;
  shell.page_loaded = true;
  guarded([&] {
    if (shell.hooks.page_loaded) {
      shell.hooks.page_loaded(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))), view);
    }
  });
}

WebKitWebContext* make_context(Shell& shell, const std::string& data_folder) {
  // The page's own storage (the language preference) lives in the data
  // folder; WebKit's caches in the user's cache folder.
  const std::string web_data = data_folder + "/webview";
  const std::string web_cache = std::string(g_get_user_cache_dir()) + "/" + std::string(kAppId) + "/webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  const std::string scheme(kUriScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  return context;
}

WebKitWebView* make_view(Shell& shell, WebKitWebContext* context) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script(shell_script());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "enable-write-console-messages-to-stdout", FALSE, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  return view;
}

// Makes the window and starts loading the page, without showing it yet. Only
// once the data folder's lock is held: the page's storage is in the data
// folder, and WebKit's processes start on it as soon as the page loads. The
// web process then starts while the setup step opens the stores, and the
// page's first requests wait for the main loop, which the setup step holds.
GtkWidget* open_window(Shell& shell, const std::string& data_folder) {
  WebKitWebContext* context = make_context(shell, data_folder);
  WebKitWebView* view = make_view(shell, context);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, std::string(kWindowLabel).c_str());
  gtk_window_set_title(GTK_WINDOW(window), std::string(kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The application runs as long as its window: closing it ends the loop.
  gtk_window_set_application(GTK_WINDOW(window), shell.app);
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_application_quit), shell.app);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  shell.picker->set_parent(GTK_WINDOW(window));
  shell.view = view;
  shell.window = window;
  webkit_web_view_load_uri(view, std::string(kStartPage).c_str());
  return window;
}

// ---------------------------------------------------------------------------
// Start-up

gboolean on_failure_dialog_drawn(GtkWidget* dialog, cairo_t*, gpointer data) {
  g_signal_handlers_disconnect_by_func(dialog, reinterpret_cast<gpointer>(on_failure_dialog_drawn), data);
  guarded([&] {
    // Told once this first frame has reached the screen.
    auto* pending = new std::pair<Shell*, GtkWidget*>(static_cast<Shell*>(data), dialog);
    g_idle_add(
        [](gpointer d) -> gboolean {
          std::unique_ptr<std::pair<Shell*, GtkWidget*>> pair(static_cast<std::pair<Shell*, GtkWidget*>*>(d));
          guarded([&] { pair->first->hooks.failure_dialog_shown(GTK_DIALOG(pair->second)); });
          return G_SOURCE_REMOVE;
        },
        pending);
  });
  return FALSE;
}

// Shows the start-up failure dialog and ends the process with status 1 once
// it is dismissed. Nothing is released first.
[[noreturn]] void fail_start(Shell& shell, std::string_view error_text) {
  // The hidden page stops loading: nothing of it runs behind the dialog.
  if (shell.view != nullptr) webkit_web_view_stop_loading(shell.view);
  const std::string message = startup_failure_message(error_text);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kProductName).c_str());
  shell.failure_dialog = dialog;
  if (shell.hooks.failure_dialog_shown) {
    g_signal_connect_after(dialog, "draw", G_CALLBACK(on_failure_dialog_drawn), &shell);
  }
  gtk_dialog_run(GTK_DIALOG(dialog));
  exit_now(1);
}

void set_up(Shell& shell) {
  const std::string user_data = g_get_user_data_dir();
  StartOptions options;
  options.data_folder = user_data + "/" + std::string(kAppId);
  options.keychain_root = user_data + "/" + std::string(kAppId) + "-keychain";
  options.runtime = shell.runtime.get();
  shell.picker = std::make_shared<GtkFolderPicker>();
  // A start turned away by the lock never makes the window: the failure
  // dialog shows with no WebKit process on the running copy's storage.
  GtkWidget* window = nullptr;
  options.data_folder_locked = [&shell, &window, &options] {
    guarded([&] { window = open_window(shell, options.data_folder); });
  };
  auto state = open_app_state(options);
  if (!state) fail_start(shell, state.error());
  if (window == nullptr) fail_start(shell, kWorkspaceUnavailableText);
  shell.state = std::move(*state);
  shell.dispatcher = std::make_unique<Dispatcher>(shell.state, shell.picker, *shell.runtime);
  gtk_widget_show_all(window);
}

gboolean start_up(gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  try {
    set_up(shell);
  } catch (...) {
    guarded([&] { fail_start(shell, kWorkspaceUnavailableText); });
    exit_now(1);
  }
  // The window holds the application from here on.
  g_application_release(G_APPLICATION(shell.app));
  return G_SOURCE_REMOVE;
}

// A later start of the application, handed over by the session bus: what
// this one shows comes forward. A window still being made shows itself.
void bring_forward(Shell& shell) {
  if (shell.failure_dialog != nullptr) {
    gtk_window_present(GTK_WINDOW(shell.failure_dialog));
    return;
  }
  if (shell.window == nullptr || !gtk_widget_get_visible(shell.window)) return;
  gtk_window_present(GTK_WINDOW(shell.window));
  if (shell.hooks.window_presented) shell.hooks.window_presented(GTK_WINDOW(shell.window));
}

void on_activate(GApplication* app, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  guarded([&] {
    if (shell.activated) {
      bring_forward(shell);
      return;
    }
    shell.activated = true;
    // The setup step runs once the loop runs, on the main thread; no command
    // can arrive before it registered the state, because the window that
    // sends them is made by it. Until the window holds the application,
    // this hold keeps the loop running.
    g_application_hold(app);
    g_idle_add(start_up, &shell);
  });
}

}  // namespace

int run(int argc, char** argv, ShellHooks hooks) {
  g_set_prgname(std::string(kAppId).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "%s: the display cannot be opened\n", std::string(kShellFailedText).c_str());
    return 1;
  }
  auto* shell = new Shell();
  shell->hooks = std::move(hooks);
  auto runtime = rt::Runtime::start();
  if (!runtime) {
    std::fprintf(stderr, "%s: the runtime's threads cannot be started\n", std::string(kShellFailedText).c_str());
    return 1;
  }
  shell->runtime = std::move(*runtime);
  // One running copy per session: a start that finds this id on the session
  // bus hands over to the running one (which comes forward) and ends with 0.
  // Without a bus every start runs on its own, and the data folder's lock
  // turns a second one away. An id GLib would refuse runs the same way.
  const std::string app_id(kAppId);
#if GLIB_CHECK_VERSION(2, 74, 0)
  constexpr GApplicationFlags kFlags = G_APPLICATION_DEFAULT_FLAGS;
#else
  constexpr GApplicationFlags kFlags = G_APPLICATION_FLAGS_NONE;
#endif
  shell->app = gtk_application_new(g_application_id_is_valid(app_id.c_str()) ? app_id.c_str() : nullptr, kFlags);
  g_signal_connect(shell->app, "activate", G_CALLBACK(on_activate), shell);
  // The command line stays the application's own, as it always was: GLib is
  // given only the program's name, so no argument opens files or fails.
  char program[] = "sorvane";
  char* app_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : program, nullptr};
  const int status = g_application_run(G_APPLICATION(shell->app), 1, app_argv);
  exit_now(status);
}

}  // namespace sorvane::app::shell
