// What the change drivers' source files share: the opened folders by root,
// the test seam's call, and the removal of decisions whose change ran.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "sorvane/protocol/records.h"
#include "sorvane/workspace/change_drivers.h"

namespace sorvane::workspace {
class Desktop;
}  // namespace sorvane::workspace

namespace sorvane::workspace::batch_steps {

// Every opened folder that still has its AuthorizedFolder, in the order of
// the browser's folder names; empty when the browser lock is poisoned. Holds
// the browser lock only while it looks.
std::vector<FolderAtRoot> open_folders(Desktop& desktop);

// Whether an opened folder's canonical root, as text (invalid UTF-8
// replaced), is exactly `root`.
bool has_root(const FolderAtRoot& folder, std::string_view root);

// Calls the installed batch hook, if any, at `point`.
void reach(BatchPoint point);

// The decision inside an operation's canonical payload; none when the
// payload does not read as a planned operation.
std::optional<protocol::PendingDecision> decision_of(std::string_view operation_payload);

// Removes from the folder's session, in one change written to the folder
// store first, each of `ran` whose image still holds exactly that decision.
// Nothing is written when none does. The caller holds the gate. False when
// the sessions lock is poisoned or the store refused the write (the session
// is then unchanged); true otherwise, also when the folder has no session.
bool drop_decisions(Desktop& desktop, std::string_view folder_id,
                    const std::vector<protocol::PendingDecision>& ran);

}  // namespace sorvane::workspace::batch_steps
