// Previews handed to phones: the in-memory cache that keeps a checked preview
// for a short time under a random preview id, the checks a preview passes
// before it is cached, the "preview_ready" message that names it, and the
// lookup of the previews route.
//
// A phone never receives image bytes inside a JSON reply. The control route
// asks the workspace for a preview, `make_preview_ready` checks it, caches it
// and answers the message; the phone then fetches the bytes by id, and
// `lookup_preview` serves them only to the device the id was issued to, while
// the entry is unexpired and its folder is still granted to that device.
//
// Eviction is by insertion order only: serving an entry neither refreshes its
// expiry nor moves it in the order. Expired entries leave only when a later
// insert runs. Nothing of the cache is stored on disk; a new run of the
// service starts empty.
//
// Thread-safety: a PreviewCache is a plain object with no lock of its own. A
// run keeps one behind a poisonable Mutex (`PreviewCacheCell`); the functions
// below hold that mutex only for the insert or the lookup, never across a
// port call, an await or the writing of a reply. A poisoned mutex refuses new
// previews and turns every lookup into a miss; it is never cleared.
//
// Lifetime: the preview bytes are shared, immutable and reference counted, so
// evicting an entry while a reply is still sending its bytes is harmless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sorvane/base/clock.h"
#include "sorvane/base/mutex.h"
#include "sorvane/base/resolution.h"
#include "sorvane/pairing/ports.h"
#include "sorvane/pairing/secret.h"
#include "sorvane/pairing/trust_store.h"
#include "sorvane/protocol/errors.h"
#include "sorvane/protocol/json.h"
#include "sorvane/protocol/records.h"

namespace sorvane::pairing {

// Immutable encoded image bytes shared between the cache and replies in flight.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One cached preview.
struct CachedPreview {
  std::string device_id;        // the device the id was issued to
  std::string source_id;        // the source of the preview's session
  std::string_view media_type;  // "image/jpeg" or "image/webp" (static text)
  SharedBytes data;             // never null once inserted
  std::int64_t expires_at = 0;  // served only while now < expires_at
  std::uint64_t sequence = 0;   // insertion number; set by insert()
};

// The previews of one run, bounded in bytes and in entries.
//
// Invariants: total_bytes() is the sum of the data lengths of all entries;
// size() <= max_entries and total_bytes() <= max_bytes after every insert.
class PreviewCache {
 public:
  // The defaults are the service's defaults (64 MiB, 64 entries). A zero
  // entry bound is taken as 1 (the settings check refuses 0 anyway).
  explicit PreviewCache(std::uint64_t max_bytes = 67'108'864, std::uint64_t max_entries = 64);

  // Stores `entry` under `preview_id` at time `now`:
  //  1. an entry longer than max_bytes is refused (false);
  //  2. every entry with expires_at <= now is evicted;
  //  3. while the new entry does not fit (bytes or entries), the entry with
  //     the smallest sequence is evicted; then the entry is stored with the
  //     next sequence number (the first insert gets 1).
  // An entry already stored under the same id is replaced.
  bool insert(CachedPreview entry, std::string preview_id, std::int64_t now);

  // Removes the entry with that id, if any.
  void evict(std::string_view preview_id);

  // The entry with that id, if any; the cache is not changed. The pointer is
  // valid until the next change of the cache.
  const CachedPreview* find(std::string_view preview_id) const;

  std::size_t size() const { return entries_.size(); }
  std::uint64_t total_bytes() const { return total_bytes_; }
  std::uint64_t next_sequence() const { return next_sequence_; }
  std::uint64_t max_bytes() const { return max_bytes_; }
  std::uint64_t max_entries() const { return max_entries_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  void evict_oldest();

  std::unordered_map<std::string, CachedPreview, Hash, std::equal_to<>> entries_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t next_sequence_ = 0;
  std::uint64_t max_bytes_;
  std::uint64_t max_entries_;
};

// The cache of one run behind its mutex, as the run's shared state holds it.
using PreviewCacheCell = Mutex<PreviewCache>;

// The limits of one run that the preview path reads.
struct PreviewLimits {
  std::uint64_t max_bytes = 8'388'608;  // the largest accepted preview
  std::uint64_t ttl_secs = 60;          // how long a cached preview is served
};

// Largest accepted preview side, in pixels.
inline constexpr std::uint32_t kMaxPreviewSide = 8192;
// Longest accepted image revision, in characters.
inline constexpr std::size_t kMaxPreviewRevisionChars = 256;
// Longest preview id the previews route looks up, in bytes.
inline constexpr std::size_t kMaxPreviewIdBytes = 64;

// Whether a preview from the workspace may be sent to a phone:
//  - 1 to `max_bytes` bytes;
//  - JPEG data begins FF D8 FF; WebP data is at least 12 bytes with "RIFF" at
//    0..3 and "WEBP" at 8..11;
//  - width and height each 1..=8192;
//  - the revision is valid UTF-8 of 1 to 256 characters with no C0 control,
//    DEL or C1 control.
bool preview_is_acceptable(const PreviewData& preview, std::uint64_t max_bytes);

// What the control route knows of a finished preview job: nothing (the job
// did not run), the workspace's error, or its preview.
using PreviewJobResult = std::optional<std::expected<PreviewData, ServiceError>>;

// What the reply names besides the preview itself.
struct PreviewRequest {
  std::string_view device_id;   // the authenticated device
  std::string_view source_id;   // the session's source
  std::string_view request_id;  // the message's request id
  std::string_view session_id;  // the request's session id
  protocol::ImageRef image;     // echoed in the reply
  Resolution resolution = Resolution::Thumbnail;  // echoed in the reply
};

// The image reference an "operation_preview" reply names: source kind
// "computer", the session's source id, and the operation id as the image id.
protocol::ImageRef operation_preview_image(std::string_view source_id, std::string_view operation_id);

// Checks the job's preview, caches it under a fresh preview id and answers the
// "preview_ready" message with its envelope, or the error code to answer:
//  - no result: Unavailable; a ServiceError: its code (service_error_code);
//  - a preview that fails preview_is_acceptable: Unavailable;
//  - the random source fails: Unavailable;
//  - the cache's mutex is poisoned, or the insert is refused: Unavailable.
// A refused preview is never cached. The expiry is clock.now_unix() plus
// limits.ttl_secs (saturating).
std::expected<protocol::json::Value, protocol::ErrorCode> make_preview_ready(PreviewCacheCell& cache,
                                                                             const Clock& clock,
                                                                             const RandomSource& random,
                                                                             const PreviewLimits& limits,
                                                                             const PreviewRequest& request,
                                                                             PreviewJobResult job);

// Whether `id` may be looked up at all: 1 to 64 bytes, each an ASCII letter,
// digit, "-" or "_". Any other id is a miss without looking into the cache.
bool is_preview_id_shape(std::string_view id);

// A preview the previews route may serve.
struct ServedPreview {
  std::string_view media_type;
  SharedBytes data;
};

// The bytes of preview `id` for `principal` at time `now`: a hit when the id
// has the right shape, an entry exists, now < its expiry, it was issued to the
// principal's device and its source is among the principal's granted
// sources. Everything else, a poisoned mutex included, is a miss (none). The
// cache is not changed; no bytes are copied.
std::optional<ServedPreview> lookup_preview(PreviewCacheCell& cache, std::string_view id, std::int64_t now,
                                            const Principal& principal);

}  // namespace sorvane::pairing
