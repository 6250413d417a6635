#include "main_loop.h"

namespace sorvane::app::shell {

void post_to_main_loop(GSourceFunc function, gpointer data, GDestroyNotify notify) {
  // An idle source attached to the default context always waits for the
  // loop; g_main_context_invoke would run `function` here whenever this
  // thread could acquire the context.
  g_idle_add_full(G_PRIORITY_DEFAULT, function, data, notify);
}

}  // namespace sorvane::app::shell
