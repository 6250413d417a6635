// FixtureWorkspace: a small stand-in for the desktop workspace, for the
// pairing-harness tool. Each folder given on the command line is one opened
// folder whose regular files (hidden ones skipped, listed once at start, in
// byte order of their names) are its images.
//
// It keeps the workspace's visible promises: folder ids are "folder-1",
// "folder-2", ... in command-line order; session ids are "session-" followed
// by the folder id; sources are of kind "computer"; folder_names is sorted by
// name, then id. Images are photos, or videos by their extension; previews,
// months, playback and control requests are not served (not found or
// unavailable), which the pairing service answers as it would for a real
// workspace that cannot serve them.
//
// Thread-safety: immutable after construction; every method may be called
// from any thread at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sorvane/pairing/host.h"

namespace sorvane::harness {

class FixtureWorkspace final : public pairing::HostWorkspace {
 public:
  struct Image {
    std::string id;  // "image-1", ... in name order
    std::string filename;
    std::string path;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool video = false;
    std::string container;  // the lower-cased extension of a video
  };
  struct Folder {
    std::string id;
    std::string name;
    std::string path;
    std::vector<Image> images;
  };

  // Lists each folder's files; a folder that cannot be listed is opened empty.
  explicit FixtureWorkspace(const std::vector<std::string>& folder_paths);

  const std::vector<Folder>& folders() const { return folders_; }

  std::expected<std::vector<pairing::DestinationView>, std::string> folder_names() override;

  std::expected<std::vector<protocol::DiscoveredSession>, pairing::ServiceError> session_catalog(
      std::string_view device_id, const std::set<std::string>& granted) override;
  std::optional<std::string> session_source(std::string_view session_id) override;
  std::expected<pairing::ImagePage, pairing::ServiceError> list_images(std::string_view source_id,
                                                                       std::string_view session_id,
                                                                       std::optional<std::string_view> cursor,
                                                                       std::uint32_t limit,
                                                                       std::optional<std::string_view> pile,
                                                                       std::int32_t utc_offset_minutes) override;
  std::expected<std::vector<std::string>, pairing::ServiceError> list_months(std::string_view source_id,
                                                                            std::string_view session_id,
                                                                            std::int32_t utc_offset_minutes) override;
  std::expected<pairing::PreviewData, pairing::ServiceError> preview(std::string_view source_id,
                                                                     std::string_view image_id,
                                                                     Resolution resolution) override;
  std::expected<pairing::PreviewData, pairing::ServiceError> operation_preview(std::string_view source_id,
                                                                               std::string_view operation_id) override;
  std::expected<pairing::OpenedMedia, pairing::ServiceError> open_media(std::string_view source_id,
                                                                        std::string_view image_id) override;
  std::expected<std::vector<std::uint8_t>, pairing::ServiceError> playback_playlist(
      std::string_view source_id, std::string_view image_id) override;
  std::expected<std::vector<std::uint8_t>, pairing::ServiceError> playback_segment(std::string_view source_id,
                                                                                   std::string_view image_id,
                                                                                   std::uint32_t index) override;
  pairing::ControlReply control(std::string_view device_id, std::string_view source_id,
                                const protocol::ClientBody& body) override;

 private:
  const Folder* find_folder(std::string_view source_id) const;

  std::vector<Folder> folders_;
};

}  // namespace sorvane::harness
