/*
 * Joins the desktop workspace to the shared bench service: opening the photo folder yields a
 * listing whose id is both the folder granted to the device and the source of the printed session
 * id.
 */
#include "workspace_service.h"

#include <iostream>
#include <string>

#include "bench_service.h"
#include "sorvane/workspace/desktop.h"

namespace sorvane::bench {

int serve_workspace_until_stdin_closes(std::string_view program, std::string_view data_folder,
                                       std::string_view photo_folder) {
  auto desktop = workspace::Desktop::open_with_user_trash(std::string(data_folder), std::nullopt);
  if (!desktop) {
    std::cerr << program << ": " << workspace::error_text(desktop.error()) << "\n";
    return 1;
  }
  auto listing = (*desktop)->authorize_selection(photo_folder);
  if (!listing) {
    std::cerr << program << ": " << workspace::error_text(listing.error()) << "\n";
    return 1;
  }
  const std::string session = workspace::session_id_of((*listing)->id);
  // The callback borrows session and the folder argument borrows the listing's id; both stay valid
  // because this call returns only after serving has ended.
  return serve_until_stdin_closes(program, (*listing)->id, *desktop,
                                  [&](std::ostream& out) { out << session << "\n"; });
}

}  // namespace sorvane::bench
