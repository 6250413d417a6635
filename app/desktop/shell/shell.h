// The desktop window shell: one GTK 3 window with a WebKitGTK 4.1 view of
// the embedded interface, served over the app's own URI scheme, and the
// start-up around it.
//
// run() builds the shell, starts the shared runtime and runs a
// GtkApplication with the app id. A start that finds the id taken on the
// session bus asks the running copy to come forward (its window, or its
// failure dialog) and ends with status 0, having opened nothing. Otherwise,
// when the main loop is ready, it opens the application state (app_state.h)
// on $XDG_DATA_HOME/<app id>, whose lock turns a second program on the same
// data folder away ("Sorvane is already running for this account.": a
// start without a session bus, the devserver, the pairing harness). The
// window is made, hidden, with its page loading and its web storage in the
// data folder's "webview", as soon as that lock is held and before the
// stores open, so a start turned away makes no window and starts no WebKit
// process. A failure there shows the start-up failure dialog
// (modal, titled "Sorvane", "Sorvane could not start." + two line feeds + the
// text) and, once it is dismissed, ends the process with status 1. Otherwise
// it shows the window "main" and serves the page:
//
//   GET  sorvane://app/<file>     the embedded files, each with its
//                                 Content-Type and the content-security policy
//   POST sorvane://app/ipc/<name> a command call (ipc.h)
//
// Navigation is locked to the app's own origin; the page cannot open windows.
// GTK and WebKit are touched on the main thread only: a command's answer is
// handed to the main loop before its request is finished, and the folder
// picker is shown from there while the command's blocking work waits. No
// exception reaches a GTK or WebKit callback. When the window closes the loop
// ends and the process ends with _exit(0): nothing is torn down under live
// threads.
//
// Included by the executable's entry and by the programs that drive the real
// window (the smoke test, the start-up benchmark).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

namespace sorvane::app::shell {

// Observers for programs that drive the real window; the application sets
// none. Each is called on the main thread and must not throw.
struct ShellHooks {
  // The start page finished loading (once).
  std::function<void(GtkWindow* window, WebKitWebView* view)> page_loaded;
  // A command's answer was handed to the page.
  std::function<void(std::string_view command, unsigned status)> answered;
  // The start-up failure dialog is drawn; the process exits 1 when it is
  // dismissed.
  std::function<void(GtkDialog* dialog)> failure_dialog_shown;
  // A later start brought the shown window forward.
  std::function<void(GtkWindow* window)> window_presented;
};

// Runs the application. Returns 1 only when the shell cannot be built (no
// display, no threads), after printing why on standard error; otherwise the
// process ends inside (0 also for a start that handed over to the running
// copy). Beyond GTK's own options the arguments are not read.
int run(int argc, char** argv, ShellHooks hooks = {});

}  // namespace sorvane::app::shell
