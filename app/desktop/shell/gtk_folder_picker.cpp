#include "gtk_folder_picker.h"

#include <future>
#include <memory>
#include <string>

#include "main_loop.h"

namespace sorvane::app::shell {

namespace {

// One pick, from the waiting thread to the main loop and back.
struct PickRequest {
  GtkWindow** parent;
  std::string title;
  std::promise<PickResult> answer;
};

PickResult picked(GtkNativeDialog* dialog, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return PickResult::cancelled();
  GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
  if (file == nullptr) return PickResult::not_local();
  char* path = g_file_get_path(file);
  g_object_unref(file);
  if (path == nullptr) return PickResult::not_local();
  PickResult result = PickResult::chosen(path);
  g_free(path);
  return result;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PickRequest> request(static_cast<PickRequest*>(data));
  try {
    request->answer.set_value(picked(dialog, response));
  } catch (...) {
    try {
      request->answer.set_value(PickResult::cancelled());
    } catch (...) {
    }
  }
  g_object_unref(dialog);
}

gboolean show(gpointer data) {
  auto* request = static_cast<PickRequest*>(data);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request->title.c_str(), *request->parent,
                                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

PickResult GtkFolderPicker::pick_folder(std::string_view title) {
  auto request = std::make_unique<PickRequest>(PickRequest{&parent_, std::string(title), {}});
  auto answer = request->answer.get_future();
  // The dialog is owned by the main loop from here; the answer comes back
  // through the promise when the person picks or cancels.
  post_to_main_loop(show, request.release(), nullptr);
  return answer.get();
}

}  // namespace sorvane::app::shell
