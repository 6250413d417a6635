// Handing work to the GTK main loop from any thread.
//
// GTK and WebKit may only be called on the main thread. Work that starts on a
// runtime or blocking-pool thread (a command's answer, a folder pick) reaches
// them through post_to_main_loop: the work is queued on the default main
// context and runs at the loop's next turn, on the thread that runs the loop.
// It never runs on the caller's thread, not even when the loop is not running
// at that moment (before it starts, or between its end and the process's
// exit), when GLib's own "invoke" would take the free context and run the
// work right there.
//
// Thread-safety: callable from any thread.
#pragma once

#include <glib.h>

namespace sorvane::app::shell {

// Queues `function(data)` on the default main context; `notify(data)` (may
// be null) runs once the source is done with `data`. `function` answers
// G_SOURCE_REMOVE to run once.
void post_to_main_loop(GSourceFunc function, gpointer data, GDestroyNotify notify);

}  // namespace sorvane::app::shell
