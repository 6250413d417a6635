/*
 * Checks finished previews, keeps them in a cache bounded by bytes and by entries, and finds them
 * again for the device they were made for. make_preview_ready takes a job's result through the
 * checks, stores it under a random id and builds the message that announces that id;
 * lookup_preview later turns the id back into the stored data. Both reach the cache through the
 * lock of PreviewCacheCell, because PreviewCache does no locking itself. Its byte total must match
 * the sizes of the stored entries, so insertion and eviction change both together.
 */
#include "sorvane/pairing/preview_cache.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "sorvane/base/saturating.h"
#include "sorvane/protocol/field_rules.h"

namespace sorvane::pairing {
namespace {

namespace json = protocol::json;

constexpr std::array<std::uint8_t, 3> kJpegMagic = {0xFF, 0xD8, 0xFF};

bool has_text_at(const std::vector<std::uint8_t>& data, std::size_t offset, std::string_view text) {
  // The length test comes first because std::equal reads as many bytes as the text has, without
  // knowing where the data ends.
  if (data.size() < offset + text.size()) return false;
  return std::equal(text.begin(), text.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// Compares the declared type with the first bytes of the data, so a mislabelled preview is
// refused. This looks at the signature only; the image is not decoded.
bool content_matches(const PreviewData& preview) {
  switch (preview.media_type) {
    case PreviewMediaType::Jpeg:
      return preview.data.size() >= kJpegMagic.size() &&
             std::equal(kJpegMagic.begin(), kJpegMagic.end(), preview.data.begin());
    case PreviewMediaType::Webp:
      // The two tags sit at offsets 0 and 8; the four bytes between them are not checked.
      return preview.data.size() >= 12 && has_text_at(preview.data, 0, "RIFF") && has_text_at(preview.data, 8, "WEBP");
  }
  return false;
}

// Decodes the next scalar value of valid UTF-8 text at `i` and advances `i`.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The lead byte tells how many bytes follow. For 0xC2 0x85 one byte follows, and (0x02 << 6) |
  // 0x05 gives 0x85. Ill-formed text could make the loop read past the end, so callers must
  // validate first.
  std::size_t extra = b0 < 0x80 ? 0 : b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
  char32_t value = extra == 0 ? b0 : extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k <= extra; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += extra + 1;
  return value;
}

bool revision_is_acceptable(std::string_view revision) {
  // char_count refuses ill-formed UTF-8, so next_scalar only sees valid text.
  const auto chars = protocol::char_count(revision);
  // The limit counts characters, not bytes, so a revision in a non-Latin script may take more
  // bytes than the limit's number.
  if (!chars || *chars == 0 || *chars > kMaxPreviewRevisionChars) return false;
  for (std::size_t i = 0; i < revision.size();) {
    const char32_t c = next_scalar(revision, i);
    // Refuses control characters, including 0x7F to 0x9F. Testing raw bytes would not do, since
    // bytes from 0x80 to 0x9F also occur inside ordinary multi-byte characters.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// PreviewCache

PreviewCache::PreviewCache(std::uint64_t max_bytes, std::uint64_t max_entries)
    : max_bytes_(max_bytes), max_entries_(std::max<std::uint64_t>(max_entries, 1)) {}

// Stores an entry, making room as needed. Null or oversized data is refused before anything is
// evicted, so a hopeless insert costs no existing entry.
bool PreviewCache::insert(CachedPreview entry, std::string preview_id, std::int64_t now) {
  if (entry.data == nullptr) return false;
  const std::uint64_t length = entry.data->size();
  if (length > max_bytes_) return false;

  // Ids are collected first and evicted afterwards, because erasing an entry during the loop would
  // invalidate the iterator it stands on.
  std::vector<std::string> expired;
  for (const auto& [id, cached] : entries_) {
    // An entry expires at the very second of expires_at, matching the test in lookup_preview.
    if (cached.expires_at <= now) expired.push_back(id);
  }
  for (const auto& id : expired) evict(id);
  // A reused id replaces its entry; drop the old one first so the accounting
  // below never counts it twice.
  evict(preview_id);

  // With a limit of 100 bytes, 90 in use and 30 arriving, the oldest entries go until at most 70
  // remain. The length was checked above and the constructor raises the entry limit to at least 1,
  // so the loop ends with room.
  while (total_bytes_ + length > max_bytes_ || entries_.size() >= max_entries_) {
    if (entries_.empty()) return false;  // unreachable: an empty cache has room
    evict_oldest();
  }
  // Overwrites whatever the caller set. The number records insertion order and find does not renew
  // it, so eviction removes the oldest entry, not the least recently used one.
  entry.sequence = ++next_sequence_;
  total_bytes_ += length;
  entries_.emplace(std::move(preview_id), std::move(entry));
  return true;
}

void PreviewCache::evict(std::string_view preview_id) {
  const auto it = entries_.find(preview_id);
  if (it == entries_.end()) return;
  // The size is taken off before the erase destroys the entry. The pointer is not null because
  // insert refuses null data.
  total_bytes_ -= it->second.data->size();
  entries_.erase(it);
}

void PreviewCache::evict_oldest() {
  const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.sequence < b.second.sequence;
  });
  if (oldest == entries_.end()) return;
  total_bytes_ -= oldest->second.data->size();
  entries_.erase(oldest);
}

// The pointer refers into the cache and lasts only until the entry is evicted, so callers keep the
// cell's lock while they use it.
const CachedPreview* PreviewCache::find(std::string_view preview_id) const {
  const auto it = entries_.find(preview_id);
  return it == entries_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// Checks and the reply

bool preview_is_acceptable(const PreviewData& preview, std::uint64_t max_bytes) {
  if (preview.data.empty() || preview.data.size() > max_bytes) return false;
  if (!content_matches(preview)) return false;
  if (preview.width < 1 || preview.width > kMaxPreviewSide) return false;
  if (preview.height < 1 || preview.height > kMaxPreviewSide) return false;
  return revision_is_acceptable(preview.image_revision);
}

protocol::ImageRef operation_preview_image(std::string_view source_id, std::string_view operation_id) {
  return protocol::ImageRef{protocol::SourceRef{protocol::SourceKind::Computer, std::string(source_id)},
                            std::string(operation_id)};
}

std::expected<json::Value, protocol::ErrorCode> make_preview_ready(PreviewCacheCell& cache, const Clock& clock,
                                                                   const RandomSource& random,
                                                                   const PreviewLimits& limits,
                                                                   const PreviewRequest& request,
                                                                   PreviewJobResult job) {
  using protocol::ErrorCode;
  // The result has two layers: an empty job means no outcome at all, while an inner error comes
  // from the service and keeps its own code.
  if (!job.has_value()) return std::unexpected(ErrorCode::Unavailable);
  if (!job->has_value()) return std::unexpected(service_error_code(job->error()));
  PreviewData& preview = **job;
  if (!preview_is_acceptable(preview, limits.max_bytes)) return std::unexpected(ErrorCode::Unavailable);

  auto preview_id = secret::random_id(random);
  if (!preview_id) return std::unexpected(ErrorCode::Unavailable);
  const std::int64_t now = clock.now_unix();
  // Saturating addition keeps a very large lifetime from wrapping into a time in the past.
  const std::int64_t expires_at = saturating_add(now, limits.ttl_secs);

  // Read before the data is moved into the entry below; afterwards the vector could no longer give
  // its length.
  const std::uint64_t byte_length = preview.data.size();
  const std::string_view media_type = preview_media_type_text(preview.media_type);
  CachedPreview entry{
      .device_id = std::string(request.device_id),
      .source_id = std::string(request.source_id),
      .media_type = media_type,
      .data = std::make_shared<const std::vector<std::uint8_t>>(std::move(preview.data)),
      .expires_at = expires_at,
      .sequence = 0,
  };
  {
    // The lock covers the insert only, and the message is built after its release. The id is
    // passed as a copy because the message still needs it.
    auto guard = cache.lock();
    if (!guard) return std::unexpected(ErrorCode::Unavailable);
    if (!(*guard)->insert(std::move(entry), *preview_id, now)) {
      return std::unexpected(ErrorCode::Unavailable);
    }
  }

  json::Value message = json::Value::empty_object();
  message.set("type", json::Value::from_string("preview_ready"));
  message.set("sessionId", json::Value::from_string(std::string(request.session_id)));
  message.set("image", request.image.to_value());
  message.set("imageRevision", json::Value::from_string(std::move(preview.image_revision)));
  message.set("resolution", protocol::resolution_value(request.resolution));
  message.set("previewId", json::Value::from_string(std::move(*preview_id)));
  message.set("mimeType", json::Value::from_string(std::string(media_type)));
  message.set("byteLength", json::Value::from_u64(byte_length));
  message.set("width", json::Value::from_u64(preview.width));
  message.set("height", json::Value::from_u64(preview.height));
  message.set("expiresAt", json::Value::from_string(clock::format_utc(expires_at)));
  return protocol::envelope(request.request_id, std::move(message));
}

// ---------------------------------------------------------------------------
// The previews route's lookup

bool is_preview_id_shape(std::string_view id) {
  return !id.empty() && id.size() <= kMaxPreviewIdBytes && secret::is_token_alphabet(id);
}

// Finds a preview for one principal. A malformed, unknown or expired id, another device's preview
// and a source no longer held all give the same empty result. The source is tested against the
// principal passed in now, so a grant withdrawn since the insert counts.
std::optional<ServedPreview> lookup_preview(PreviewCacheCell& cache, std::string_view id, std::int64_t now,
                                            const Principal& principal) {
  if (!is_preview_id_shape(id)) return std::nullopt;
  // The guard lives until the function returns, which keeps the entry pointer valid through the
  // checks and while the result is built.
  auto guard = cache.lock();
  if (!guard) return std::nullopt;
  const CachedPreview* entry = (*guard)->find(id);
  if (entry == nullptr || now >= entry->expires_at) return std::nullopt;
  if (entry->device_id != principal.device_id) return std::nullopt;
  if (!principal.sources.contains(entry->source_id)) return std::nullopt;
  return ServedPreview{entry->media_type, entry->data};
}

}  // namespace sorvane::pairing
