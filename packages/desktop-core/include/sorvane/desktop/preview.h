// The records the folder browser and the preview machinery share: one encoded
// preview, one entry of a folder's preview cache and the cache itself, and
// the browser-wide PosterGate that keeps video poster extraction in order.
//
// Preview, Cached and PreviewCache are plain values. A PreviewCache has no
// lock of its own: it lives inside the folder browser and is read and changed
// only under the browser lock. Its lookup, store and eviction belong to the
// browser; this header only fixes its shape.
//
// PosterGate is shared (std::shared_ptr) by the browser and every preview
// source made from it; all of its methods may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sorvane/desktop/browse_error.h"

namespace sorvane::browser {

// One encoded preview: a complete JPEG file of at most 8 MiB and the pixel
// size of the picture it holds.
struct Preview {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const Preview&, const Preview&) = default;
};

// One entry of a folder's preview cache.
struct Cached {
  std::string key;
  Preview preview;
};

// The preview cache of one open folder. Invariants kept by its users: keys
// are unique within `entries`, and `total_bytes` is the sum of the byte
// lengths of the previews in `entries`.
struct PreviewCache {
  // Least recently used at the front, most recently used at the back.
  std::deque<Cached> entries;
  std::uint64_t total_bytes = 0;

  // Removes every entry and sets the byte total to 0 (on rescan, on a
  // failed rescan and when the folder is closed).
  void clear() noexcept;
};

// One video revision as the gate knows it: the folder id, the image id and
// the video's cheap revision text.
struct PosterKey {
  std::string folder_id;
  std::string image_id;
  std::string revision;

  friend bool operator==(const PosterKey&, const PosterKey&) = default;
};

struct PosterKeyHash {
  std::size_t operator()(const PosterKey& key) const noexcept;
};

// The gate of video poster extraction, one per folder browser.
//
// It guarantees that at most one call of the poster function runs for any
// one PosterKey at a time (calls for different keys run in parallel), and it
// remembers the revisions for which no poster could be made, so such a video
// costs one poster-function call per revision instead of one per request.
// A successful extraction is not remembered: sharing finished previews is the
// preview cache's job.
//
// The state mutex guards the failure list and the in-flight set only; it is
// never held while the poster function runs. Waiters sleep on the wake-up
// condition with the mutex released. The gate's mutex is never held together
// with the browser lock or the process-wide large-decode lock.
//
// The state becomes poisoned if an exception leaves a section that holds the
// mutex (or through poison_for_test); a poisoned gate answers
// BrowseError::FolderUnavailable to extractions and does nothing on
// forget_folder.
class PosterGate {
 public:
  // Makes the poster image (any encoded image bytes) of the video at `video`
  // for the preview size `size`, or nothing when the video has no usable
  // frame. Called with no lock held; may take seconds.
  using PosterFunction = std::optional<std::vector<std::uint8_t>> (*)(const std::filesystem::path& video,
                                                                       std::uint32_t size);

  // The failure list never holds more entries than this; the oldest goes first.
  static constexpr std::size_t kMaxFailures = 512;

  // A gate with no remembered failure and nothing in flight. `poster` must be
  // a plain function that stays callable for the life of the gate.
  explicit PosterGate(PosterFunction poster);
  PosterGate(const PosterGate&) = delete;
  PosterGate& operator=(const PosterGate&) = delete;

  // Forgets every remembered failure of `folder_id`, keeping the order of the
  // rest. Extractions that are running are left alone. Cannot fail.
  void forget_folder(std::string_view folder_id);

  // Runs the poster function for `key` under the gate's rules and answers its
  // bytes. `video` is the video's canonical path and `size` the preview size S.
  //   - a key in the failure list answers NoVideoFrame at once, without a call;
  //   - while another caller extracts the same key, this one waits, then
  //     tests again (and runs its own call if that one succeeded);
  //   - a call that gives nothing records the key as failed (replacing any
  //     older failure of the same folder and image) and answers NoVideoFrame;
  //   - a poisoned state answers FolderUnavailable.
  // The in-flight entry is removed however the call ends, and every waiter is
  // woken. The caller re-checks the file afterwards and decodes the bytes.
  std::expected<std::vector<std::uint8_t>, BrowseError> extract(const PosterKey& key,
                                                                const std::filesystem::path& video,
                                                                std::uint32_t size);

  // Copies of the state for observers (tests, diagnostics); empty when poisoned.
  std::vector<PosterKey> failures() const;
  std::vector<PosterKey> in_flight() const;

  // Test hook: poisons the state as if a holder had failed; every later
  // extraction answers FolderUnavailable and forget_folder does nothing.
  void poison_for_test();

 private:
  class Locked;

  const PosterFunction poster_;
  mutable std::mutex mutex_;
  std::condition_variable wake_up_;     // always used with mutex_; notified on every end of a call
  mutable bool poisoned_ = false;       // guarded by mutex_; set by any holder that unwinds
  std::deque<PosterKey> failures_;      // guarded by mutex_; oldest first
  std::unordered_set<PosterKey, PosterKeyHash> in_flight_;  // guarded by mutex_
};

}  // namespace sorvane::browser
