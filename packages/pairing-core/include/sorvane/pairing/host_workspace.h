// HostWorkspace: the workspace as the pairing host sees it -- the source
// service that every run of the pairing service serves phones from, plus the
// list of open folders that invitations grant and device lists name.
//
// Kept apart from host.h so that the workspace can implement it without
// pulling in the asynchronous runtime that the host itself is built on.
//
// Thread-safety and lifetime: those of SourceService (ports.h); folder_names
// may be called from any thread at any time.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "sorvane/pairing/host_records.h"
#include "sorvane/pairing/ports.h"

namespace sorvane::pairing {

class HostWorkspace : public SourceService {
 public:
  // Every open folder, sorted by name and then by id (byte order); empty when
  // none is open. Must not touch files. Its one failure is a sentence for the
  // person at the Mac, which the host passes on unchanged.
  virtual std::expected<std::vector<DestinationView>, std::string> folder_names() = 0;
};

}  // namespace sorvane::pairing
