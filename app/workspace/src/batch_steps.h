// What the change drivers' source files share: the opened folders by root,
// and the test seam's call.
#pragma once

#include <string_view>
#include <vector>

#include "sorvane/workspace/change_drivers.h"

namespace sorvane::workspace {
class Desktop;
}  // namespace sorvane::workspace

namespace sorvane::workspace::batch_steps {

// Every opened folder that still has its AuthorizedFolder, in the order of
// the browser's folder names; empty when the browser lock is poisoned. Holds
// the browser lock only while it looks.
std::vector<FolderAtRoot> open_folders(Desktop& desktop);

// Whether an opened folder's canonical root is exactly `root`, byte for byte.
bool has_root(const FolderAtRoot& folder, std::string_view root);

// Calls the installed batch hook, if any, at `point`.
void reach(BatchPoint point);

}  // namespace sorvane::workspace::batch_steps
