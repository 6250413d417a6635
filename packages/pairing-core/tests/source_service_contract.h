// What the workspace promises the pairing service through SourceService and
// MediaRead, as a reusable test suite. Any implementation runs it by
// describing a small world it holds (one open folder with a session, a photo,
// a video) and registering the suite with a factory of such worlds:
//
//   const bool registered = sorvane::pairing::contract::register_source_service_contract(
//       "DesktopSourceServiceContract", [] { return make_world_on_a_temp_folder(); });
//
// Each promise becomes its own test <suite>.<promise>, run on a fresh world.
// The checks use only the ports, so they hold for the fake and for the real
// workspace alike; each check may also be run alone (`contract_checks`).
//
// Thread-safety: the registration runs before the tests (static
// initialisation or main); each check runs on the test's thread and starts
// its own threads where it tests concurrency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sorvane/pairing/ports.h"

namespace sorvane::pairing::contract {

struct ContractWorld {
  std::shared_ptr<SourceService> service;
  // An open folder whose session is live; session_id is "session-" + source_id.
  std::string source_id;
  std::string session_id;
  // The number of images of that session (at least 3), among them a photo
  // whose preview can be made and a video.
  std::size_t image_count = 0;
  std::string photo_id;
  std::string video_id;
  // The video file's exact content and the content type its extension gives.
  std::vector<std::uint8_t> video_bytes;
  std::string video_media_type;
  // A well-formed folder id that the workspace does not have open.
  std::string absent_source_id = "folder-not-open";
  // Anything the world needs kept alive (a temporary folder, a runtime).
  std::shared_ptr<void> keep_alive;
};

using WorldFactory = std::function<ContractWorld()>;

struct ContractCheck {
  const char* name;
  void (*run)(const ContractWorld& world);
};

// Every promise, in a fixed order.
std::span<const ContractCheck> contract_checks();

// Registers one GoogleTest test per promise under `suite`; answers true so it
// can initialise a namespace-scope constant.
bool register_source_service_contract(const std::string& suite, WorldFactory factory);

}  // namespace sorvane::pairing::contract
