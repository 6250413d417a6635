// The reference: a minimal WebKitGTK 4.1 window that loads a one-line page
// from a custom scheme; the page posts one fetch to an endpoint of the same
// scheme, and the program reports when it answered it, then ends.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string_view>

#include "memory.h"

namespace {

constexpr const char* kPage =
    "<!doctype html><script>fetch('/ipc',{method:'POST',body:'{}'}).then(r=>r.text())</script>";
constexpr const char* kAnswer = "{\"version\":\"0.1.0\"}";

void respond(WebKitURISchemeRequest* request, const char* type, const char* body) {
  GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(std::strlen(body)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(body)), type);
  g_object_unref(stream);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  if (std::string_view(webkit_uri_scheme_request_get_path(request)) == "/ipc") {
    respond(request, "application/json", kAnswer);
    sorvane::bench::report_first_answer();
    ::_exit(0);
  }
  respond(request, "text/html", kPage);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "minimal", on_request, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 800);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "minimal://app/index.html");
  gtk_main();
  return 0;
}
