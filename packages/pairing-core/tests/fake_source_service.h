// A scriptable in-memory workspace for tests of the pairing service:
// FakeSourceService (a SourceService over folders described in memory) and
// FakeMediaRead (a MediaRead over a byte vector).
//
// Unscripted, the fake keeps the workspace's promises (the same contract
// suite that the real workspace runs passes against it). Scripting changes
// one operation at a time:
//  - fail(op, error): every later call of `op` answers that ServiceError
//    (for session_source: none; for control: Unavailable);
//  - set_hook(op, fn): `fn` runs at the start of every call of `op`, outside
//    the fake's lock: block on a latch to hold a job, count, or throw to
//    model a call that ends abnormally;
//  - set_control(fn): control answers whatever `fn` answers;
//  - set_session_source(fn): session_source answers whatever `fn` answers.
// Every call is recorded (operation and arguments as texts) before scripting
// acts on it.
//
// Thread-safety: every method may be called from any thread at once; one
// mutex guards the folders, the script and the record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/pairing/ports.h"

namespace sorvane::pairing::testing {

// The ten operations of SourceService, in declaration order.
enum class SourceOp : std::uint8_t {
  SessionCatalog,
  SessionSource,
  ListImages,
  ListMonths,
  Preview,
  OperationPreview,
  OpenMedia,
  PlaybackPlaylist,
  PlaybackSegment,
  Control,
};
inline constexpr std::size_t kSourceOpCount = 10;
std::string_view source_op_name(SourceOp op);

// One recorded call. Absent optional arguments are recorded as "<none>"; a
// granted set as its ids joined by ","; a control body as its type tag.
struct SourceCall {
  SourceOp op;
  std::vector<std::string> args;
};

// How a FakeMediaRead misbehaves.
struct MediaScript {
  // Longest answer of one read_at (short reads when below the buffer).
  std::size_t max_chunk = SIZE_MAX;
  // read_at at or past this offset fails with EIO.
  std::optional<std::uint64_t> fail_from;
};

// A MediaRead over bytes in memory.
class FakeMediaRead final : public MediaRead {
 public:
  using Script = MediaScript;

  // `live`, when given, counts the FakeMediaRead objects not yet destroyed.
  FakeMediaRead(std::shared_ptr<const std::vector<std::uint8_t>> bytes, Script script = {},
                std::shared_ptr<std::atomic<int>> live = nullptr);
  ~FakeMediaRead() override;

  std::uint64_t len() const override { return bytes_->size(); }
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;

  std::size_t reads() const { return reads_; }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  Script script_;
  std::shared_ptr<std::atomic<int>> live_;
  std::size_t reads_ = 0;
};

class FakeSourceService final : public SourceService {
 public:
  struct Image {
    std::string id;
    std::string filename;
    std::string revision = "v1-100-1700000000000000000";
    std::uint32_t width = 4000;
    std::uint32_t height = 3000;
    bool video = false;
    std::optional<std::string> month;  // "YYYY-MM" when dated
    std::set<std::string> piles;       // pile ids it belongs to
    // Videos: file content, content type, HLS segment count, whether a
    // poster can be made.
    std::vector<std::uint8_t> bytes;
    std::string media_type = "video/mp4";
    std::uint32_t segments = 3;
    bool poster = true;
  };

  struct Folder {
    std::string source_id;  // the folder id
    std::string name;
    bool session_open = true;
    std::uint64_t revision = 0;
    std::vector<Image> images;  // in page order
    std::vector<protocol::DiscoveredDestination> destinations;
    // Applied operations: operation id -> image id whose file it moved.
    std::map<std::string, std::string> operations;
  };

  using ControlScript =
      std::function<ControlReply(std::string_view device_id, std::string_view source_id, const protocol::ClientBody&)>;
  using SessionSourceScript = std::function<std::optional<std::string>(std::string_view session_id)>;

  FakeSourceService() = default;

  void add_folder(Folder folder);
  // The folder stays known but its session is no longer open.
  void close_session(std::string_view source_id);

  void fail(SourceOp op, ServiceError error);
  void clear_failure(SourceOp op);
  void set_hook(SourceOp op, std::function<void()> hook);
  void set_control(ControlScript script);
  void set_session_source(SessionSourceScript script);
  // Script for every FakeMediaRead that open_media makes from now on.
  void set_media_script(FakeMediaRead::Script script);

  std::vector<SourceCall> calls() const;
  std::size_t count(SourceOp op) const;
  void clear_calls();
  // FakeMediaRead objects made by open_media and not yet destroyed.
  int live_media() const { return live_media_->load(); }

  // SourceService
  std::expected<std::vector<protocol::DiscoveredSession>, ServiceError> session_catalog(
      std::string_view device_id, const std::set<std::string>& granted) override;
  std::optional<std::string> session_source(std::string_view session_id) override;
  std::expected<ImagePage, ServiceError> list_images(std::string_view source_id, std::string_view session_id,
                                                     std::optional<std::string_view> cursor, std::uint32_t limit,
                                                     std::optional<std::string_view> pile,
                                                     std::int32_t utc_offset_minutes) override;
  std::expected<std::vector<std::string>, ServiceError> list_months(std::string_view source_id,
                                                                   std::string_view session_id,
                                                                   std::int32_t utc_offset_minutes) override;
  std::expected<PreviewData, ServiceError> preview(std::string_view source_id, std::string_view image_id,
                                                   Resolution resolution) override;
  std::expected<PreviewData, ServiceError> operation_preview(std::string_view source_id,
                                                             std::string_view operation_id) override;
  std::expected<OpenedMedia, ServiceError> open_media(std::string_view source_id, std::string_view image_id) override;
  std::expected<std::vector<std::uint8_t>, ServiceError> playback_playlist(std::string_view source_id,
                                                                           std::string_view image_id) override;
  std::expected<std::vector<std::uint8_t>, ServiceError> playback_segment(std::string_view source_id,
                                                                          std::string_view image_id,
                                                                          std::uint32_t index) override;
  ControlReply control(std::string_view device_id, std::string_view source_id,
                       const protocol::ClientBody& body) override;

 private:
  // Records the call, then runs the op's hook outside the lock; answers the
  // scripted failure of `op`, if any.
  std::optional<ServiceError> enter(SourceOp op, std::vector<std::string> args);
  const Folder* open_folder(std::string_view source_id) const;  // needs mu_
  const Image* find_image(std::string_view source_id, std::string_view image_id) const;  // needs mu_
  static PreviewData make_preview(const Image& image, Resolution resolution);

  mutable std::mutex mu_;
  std::vector<Folder> folders_;
  std::map<SourceOp, ServiceError> failures_;
  std::map<SourceOp, std::function<void()>> hooks_;
  ControlScript control_;
  SessionSourceScript session_source_;
  FakeMediaRead::Script media_script_;
  std::vector<SourceCall> calls_;
  std::shared_ptr<std::atomic<int>> live_media_ = std::make_shared<std::atomic<int>>(0);
};

// A fake holding one open folder "folder-a" (session "session-folder-a",
// name "Holiday") with five images in page order: "img-1" .. "img-3" photos,
// "img-4" a 1,000-byte "video/mp4" video, "img-5" a photo; two destinations;
// applied operation "op-1" (moved "img-2"); plus a closed folder "folder-b".
std::shared_ptr<FakeSourceService> make_sample_fake();

}  // namespace sorvane::pairing::testing
