// FolderPicker: the folder chooser that `choose_folder` shows. The window's
// picker is the platform's native select-folder dialog, run on the GTK main
// loop; sorvane-devserver's answers from a queue that tests fill.
//
// Thread-safety: pick_folder blocks its caller until the person answers, so it
// is called from a blocking-pool thread, never from the thread that runs the
// window's main loop (that would deadlock). Several picks may be open at once.
#pragma once

#include <string>
#include <string_view>

namespace sorvane::app {

// The picker's title.
inline constexpr std::string_view kChooseFolderTitle = "Choose a photo folder";

struct PickResult {
  enum class Outcome {
    Cancelled,  // the person closed the picker without choosing
    Chosen,     // `path` is the chosen folder's local file-system path
    NotLocal,   // an item without a local path (e.g. a network location)
  };
  Outcome outcome = Outcome::Cancelled;
  std::string path;

  static PickResult cancelled() { return {}; }
  static PickResult chosen(std::string path) { return {Outcome::Chosen, std::move(path)}; }
  static PickResult not_local() { return {Outcome::NotLocal, {}}; }
};

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Shows the picker with `title` (one folder, no filter, no starting folder)
  // and waits for the answer.
  virtual PickResult pick_folder(std::string_view title) = 0;
};

}  // namespace sorvane::app
