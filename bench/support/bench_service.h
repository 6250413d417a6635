// The pairing service as the benchmark programs run it: on 127.0.0.1 (an
// ephemeral port) over a stub workspace, with one paired device granted one
// folder.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string_view>

#include "sorvane/pairing/ports.h"

namespace sorvane::bench {

// A workspace that knows nothing: every operation answers NotFound (control:
// unavailable), no session exists. Benchmarks override what they measure.
class EmptySource : public pairing::SourceService {
 public:
  std::expected<std::vector<protocol::DiscoveredSession>, pairing::ServiceError> session_catalog(
      std::string_view device_id, const std::set<std::string>& granted) override;
  std::optional<std::string> session_source(std::string_view session_id) override;
  std::expected<pairing::ImagePage, pairing::ServiceError> list_images(std::string_view, std::string_view,
                                                                       std::optional<std::string_view>, std::uint32_t,
                                                                       std::optional<std::string_view>,
                                                                       std::int32_t) override;
  std::expected<std::vector<std::string>, pairing::ServiceError> list_months(std::string_view, std::string_view,
                                                                            std::int32_t) override;
  std::expected<pairing::PreviewData, pairing::ServiceError> preview(std::string_view, std::string_view,
                                                                     Resolution) override;
  std::expected<pairing::PreviewData, pairing::ServiceError> operation_preview(std::string_view,
                                                                               std::string_view) override;
  std::expected<pairing::OpenedMedia, pairing::ServiceError> open_media(std::string_view, std::string_view) override;
  std::expected<std::vector<std::uint8_t>, pairing::ServiceError> playback_playlist(std::string_view,
                                                                                    std::string_view) override;
  std::expected<std::vector<std::uint8_t>, pairing::ServiceError> playback_segment(std::string_view, std::string_view,
                                                                                   std::uint32_t) override;
  pairing::ControlReply control(std::string_view, std::string_view, const protocol::ClientBody&) override;
};

// Starts the service over `source` in a fresh temporary data folder, pairs one
// device granted `folder`, prints the port and the device's bearer token (a
// line each), then whatever `more_lines` writes, and serves until standard
// input closes; then stops the service and removes the folder. Answers the
// program's exit status; failures are reported on standard error under
// `program`.
int serve_until_stdin_closes(std::string_view program, std::string_view folder,
                             std::shared_ptr<pairing::SourceService> source,
                             const std::function<void(std::ostream&)>& more_lines = {});

}  // namespace sorvane::bench
