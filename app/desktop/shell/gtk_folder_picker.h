// GtkFolderPicker: the window's folder picker, the platform's native
// select-folder chooser (GtkFileChooserNative) shown on the GTK main loop.
//
// Thread-safety: pick_folder is called from a blocking-pool thread; it hands
// the dialog to the main loop and waits there for the answer. set_parent is
// called on the main thread, which is also the only thread that reads it.
#pragma once

#include <gtk/gtk.h>

#include "sorvane/app/folder_picker.h"

namespace sorvane::app::shell {

class GtkFolderPicker final : public FolderPicker {
 public:
  void set_parent(GtkWindow* parent) { parent_ = parent; }
  PickResult pick_folder(std::string_view title) override;

 private:
  GtkWindow* parent_ = nullptr;  // main thread only
};

}  // namespace sorvane::app::shell
