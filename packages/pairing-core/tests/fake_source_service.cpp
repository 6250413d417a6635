// The in-memory workspace of the pairing tests.
#include "fake_source_service.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "sorvane/protocol/field_rules.h"

namespace sorvane::pairing::testing {

namespace json = protocol::json;

namespace {

// Catalog session ids are this prefix plus the folder id; session_source strips it again, so both
// directions must use this one constant. Folder "folder-a" is session "session-folder-a".
constexpr std::string_view kSessionPrefix = "session-";
constexpr std::string_view kNone = "<none>";

// An absent optional gets its own text in the record, so a test can tell it from one that was
// passed but empty.
std::string opt_text(std::optional<std::string_view> v) { return v ? std::string(*v) : std::string(kNone); }

// A std::set iterates in sorted order, so the recorded text does not depend on how the caller
// built the set: {"b", "a"} gives "a,b". An empty set gives an empty string.
std::string joined(const std::set<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

json::Value source_value(std::string_view source_id) {
  return protocol::SourceRef{protocol::SourceKind::Computer, std::string(source_id)}.to_value();
}

}  // namespace

std::string_view source_op_name(SourceOp op) {
  // Indexed by the numeric value of SourceOp, so the order here must match the enum's declaration
  // order. A value outside the enum falls through to "unknown" instead of reading past the array.
  static constexpr std::string_view kNames[kSourceOpCount] = {
      "session_catalog", "session_source",    "list_images",       "list_months",      "preview",
      "operation_preview", "open_media",      "playback_playlist", "playback_segment", "control"};
  const auto i = static_cast<std::size_t>(op);
  return i < kSourceOpCount ? kNames[i] : "unknown";
}

// ---------------------------------------------------------------------------
// FakeMediaRead

FakeMediaRead::FakeMediaRead(std::shared_ptr<const std::vector<std::uint8_t>> bytes, Script script,
                             std::shared_ptr<std::atomic<int>> live)
    : bytes_(std::move(bytes)), script_(script), live_(std::move(live)) {
  // The counter is shared, not borrowed: a reader that outlives the service still has a valid
  // counter to decrement in its destructor.
  if (live_ != nullptr) live_->fetch_add(1);
}

FakeMediaRead::~FakeMediaRead() {
  if (live_ != nullptr) live_->fetch_sub(1);
}

std::expected<std::size_t, IoError> FakeMediaRead::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // Counted before any outcome is known, so failed reads and reads at the end of the data are
  // included in reads().
  ++reads_;
  // Tested before the end-of-data check, so an offset past both limits fails instead of answering
  // 0. Only the start offset matters: with fail_from 500, a read of 1,000 bytes at offset 0 still
  // succeeds and may cross 500.
  if (script_.fail_from && offset >= *script_.fail_from) return std::unexpected(IoError::os(EIO));
  if (offset >= bytes_->size()) return 0;
  // The offset is below the size here, so the cast loses nothing and the subtraction cannot wrap.
  const std::size_t left = bytes_->size() - static_cast<std::size_t>(offset);
  // The smallest of three limits wins: with 1,000 bytes, offset 900, a 64-byte buffer and
  // max_chunk 10, the answer is 10 bytes.
  const std::size_t n = std::min({left, buffer.size(), script_.max_chunk});
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(buffer.data(), bytes_->data() + offset, n);
  return n;
}

// ---------------------------------------------------------------------------
// Scripting and record

void FakeSourceService::add_folder(Folder folder) {
  std::lock_guard lock(mu_);
  // Growing the vector can move the folders, so pointers from open_folder and find_image must not
  // be kept after mu_ is released.
  folders_.push_back(std::move(folder));
}

void FakeSourceService::close_session(std::string_view source_id) {
  std::lock_guard lock(mu_);
  for (auto& f : folders_) {
    // No early exit: each folder with this id is closed. An unknown id changes nothing.
    if (f.source_id == source_id) f.session_open = false;
  }
}

void FakeSourceService::fail(SourceOp op, ServiceError error) {
  std::lock_guard lock(mu_);
  // A later failure for the same operation replaces the earlier one, and it stays in force until
  // clear_failure.
  failures_[op] = error;
}

void FakeSourceService::clear_failure(SourceOp op) {
  std::lock_guard lock(mu_);
  failures_.erase(op);
}

void FakeSourceService::set_hook(SourceOp op, std::function<void()> hook) {
  std::lock_guard lock(mu_);
  // Passing an empty function switches the hook off, because enter tests it before calling.
  hooks_[op] = std::move(hook);
}

void FakeSourceService::set_control(ControlScript script) {
  // An empty function brings back the built-in answer in control.
  std::lock_guard lock(mu_);
  control_ = std::move(script);
}

void FakeSourceService::set_session_source(SessionSourceScript script) {
  std::lock_guard lock(mu_);
  session_source_ = std::move(script);
}

void FakeSourceService::set_media_script(FakeMediaRead::Script script) {
  std::lock_guard lock(mu_);
  // Readers take a copy of the script when they are made, so those already open keep their old
  // behaviour.
  media_script_ = script;
}

std::vector<SourceCall> FakeSourceService::calls() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so the caller can inspect it while other threads go on
  // recording.
  return calls_;
}

std::size_t FakeSourceService::count(SourceOp op) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [op](const SourceCall& c) { return c.op == op; }));
}

void FakeSourceService::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// Shared first step of the service operations. They call it before taking mu_ themselves, since it
// locks the non-recursive mutex twice; calling it with mu_ held would deadlock.
std::optional<ServiceError> FakeSourceService::enter(SourceOp op, std::vector<std::string> args) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    // Recorded before the hook runs, so a test can wait on count() to learn that a call has
    // arrived while its hook is still blocking. The record also remains if the hook throws.
    calls_.push_back(SourceCall{op, std::move(args)});
    // The hook is copied out, so replacing it through set_hook while it runs does not destroy the
    // function being executed.
    if (auto it = hooks_.find(op); it != hooks_.end()) hook = it->second;
  }
  if (hook) hook();  // outside the lock: a hook may block
  std::lock_guard lock(mu_);
  // Looked up after the hook, so a failure set or cleared while the hook runs already applies to
  // this same call.
  if (auto it = failures_.find(op); it != failures_.end()) return it->second;
  return std::nullopt;
}

// Answers null for an unknown folder and a closed one alike, so callers report both the same way.
// If several open folders share an id, the first one added wins.
const FakeSourceService::Folder* FakeSourceService::open_folder(std::string_view source_id) const {
  for (const auto& f : folders_) {
    if (f.source_id == source_id && f.session_open) return &f;
  }
  return nullptr;
}

const FakeSourceService::Image* FakeSourceService::find_image(std::string_view source_id,
                                                              std::string_view image_id) const {
  const Folder* folder = open_folder(source_id);
  if (folder == nullptr) return nullptr;
  for (const auto& image : folder->images) {
    if (image.id == image_id) return &image;
  }
  return nullptr;
}

// Builds the preview from the image record alone. The resolution affects only the reported width
// and height; the bytes are the same for every resolution.
PreviewData FakeSourceService::make_preview(const Image& image, Resolution resolution) {
  const std::uint32_t box = resolution_box(resolution);
  const std::uint32_t longest = std::max(image.width, image.height);
  PreviewData out;
  out.image_revision = image.revision;
  // A JPEG start and end marker around the image id: enough for a service
  // that only passes the bytes on.
  out.data = {0xFF, 0xD8, 0xFF, 0xE0};
  // The id inside the data lets a test see which image was served: "img-1" gives 4 + 5 + 2 = 11
  // bytes.
  out.data.insert(out.data.end(), image.id.begin(), image.id.end());
  out.data.push_back(0xFF);
  out.data.push_back(0xD9);
  // Images that already fit are not enlarged. A zero-sized image also lands here, which keeps the
  // division below from having a zero divisor; its sides are reported as 1.
  if (longest <= box || longest == 0) {
    out.width = std::max<std::uint32_t>(image.width, 1);
    out.height = std::max<std::uint32_t>(image.height, 1);
  } else {
    // Scales the longest side to the box and keeps the proportions: 4000 by 3000 in a box of 400
    // gives 400 by 300. The 64-bit product avoids 32-bit overflow, and the lower bound of 1
    // catches thin images, such as 4000 by 1, where the division yields 0.
    out.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{image.width} * box / longest));
    out.height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{image.height} * box / longest));
  }
  out.media_type = PreviewMediaType::Jpeg;
  return out;
}

// ---------------------------------------------------------------------------
// SourceService

std::expected<std::vector<protocol::DiscoveredSession>, ServiceError> FakeSourceService::session_catalog(
    std::string_view device_id, const std::set<std::string>& granted) {
  // The device id is only recorded; what gets listed depends on the granted set and on which
  // folders are open.
  if (auto e = enter(SourceOp::SessionCatalog, {std::string(device_id), joined(granted)})) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  std::vector<const Folder*> listed;
  for (const auto& f : folders_) {
    if (f.session_open && granted.contains(f.source_id)) listed.push_back(&f);
  }
  // Equal names are ordered by folder id, so the result does not depend on the order in which
  // folders were added.
  std::sort(listed.begin(), listed.end(), [](const Folder* a, const Folder* b) {
    return a->name != b->name ? a->name < b->name : a->source_id < b->source_id;
  });
  // Cut after sorting, so the sessions kept are the first ones by name, not the first ones added.
  if (listed.size() > protocol::kMaxSessions) listed.resize(protocol::kMaxSessions);
  std::vector<protocol::DiscoveredSession> out;
  for (const Folder* f : listed) {
    protocol::DiscoveredSession s;
    s.session_id = std::string(kSessionPrefix) + f->source_id;
    s.source = {protocol::SourceKind::Computer, f->source_id};
    s.name = f->name;
    s.destinations = f->destinations;
    if (s.destinations.size() > protocol::kMaxDestinationsPerSession) {
      s.destinations.resize(protocol::kMaxDestinationsPerSession);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::string> FakeSourceService::session_source(std::string_view session_id) {
  // The return type has no room for an error, so any scripted failure becomes "no source".
  if (enter(SourceOp::SessionSource, {std::string(session_id)})) return std::nullopt;
  std::lock_guard lock(mu_);
  // Runs with mu_ held, unlike the control script, so it must not call back into this fake: the
  // mutex is not recursive.
  if (session_source_) return session_source_(session_id);
  if (!session_id.starts_with(kSessionPrefix)) return std::nullopt;
  // The prefix was checked just above, so substr starts within the text. "session-folder-a" looks
  // up "folder-a", and a closed folder gives no source.
  const Folder* f = open_folder(session_id.substr(kSessionPrefix.size()));
  if (f == nullptr) return std::nullopt;
  return f->source_id;
}

std::expected<ImagePage, ServiceError> FakeSourceService::list_images(std::string_view source_id,
                                                                     std::string_view session_id,
                                                                     std::optional<std::string_view> cursor,
                                                                     std::uint32_t limit,
                                                                     std::optional<std::string_view> pile,
                                                                     std::int32_t utc_offset_minutes) {
  // The session id and the UTC offset go into the record but do not influence the page.
  if (auto e = enter(SourceOp::ListImages, {std::string(source_id), std::string(session_id), opt_text(cursor),
                                            std::to_string(limit), opt_text(pile), std::to_string(utc_offset_minutes)})) {
    return std::unexpected(*e);
  }
  std::uint64_t offset = 0;
  if (cursor) {
    auto parsed = parse_page_cursor(*cursor);
    // A cursor that does not parse is answered before the folder is looked up, as is an invalid
    // pile id below.
    if (!parsed) return std::unexpected(ServiceError::NotFound);
    offset = *parsed;
  }
  if (pile && !protocol::is_pile_id(*pile)) return std::unexpected(ServiceError::NotFound);
  std::lock_guard lock(mu_);
  const Folder* f = open_folder(source_id);
  if (f == nullptr) return std::unexpected(ServiceError::NotFound);
  // Filtering comes before paging, so a cursor is a position within the filtered list and is
  // meaningful only with the same pile it was issued for.
  std::vector<const Image*> selected;
  for (const auto& image : f->images) {
    if (!pile || image.piles.contains(std::string(*pile))) selected.push_back(&image);
  }
  const std::uint64_t total = selected.size();
  ImagePage page;
  // Comparing i - offset with the limit avoids computing offset + limit, which could wrap. An
  // offset at or past the total gives an empty page, not an error.
  for (std::uint64_t i = offset; i < total && i - offset < limit; ++i) {
    const Image& image = *selected[static_cast<std::size_t>(i)];
    protocol::ImageDescriptor d;
    d.image = {{protocol::SourceKind::Computer, f->source_id}, image.id};
    d.filename = image.filename;
    d.revision = image.revision;
    d.width = image.width;
    d.height = image.height;
    if (image.video) {
      d.kind = protocol::ImageKind::Video;
      d.container = "mp4";
      d.playable = true;
      d.size_bytes = image.bytes.size();
    }
    page.images.push_back(std::move(d));
  }
  std::uint64_t end = 0;
  // A next cursor is given only if images remain. With 5 images and limit 2, offset 0 gives cursor
  // "2", offset 2 gives "4", and offset 4 gives none because 6 is past the total. If the sum
  // overflows, there is no further page either.
  if (!__builtin_add_overflow(offset, std::uint64_t{limit}, &end) && end < total) {
    page.next_cursor = std::to_string(end);
  }
  // The total covers the whole filtered list, not just this page, and is filled in only when it
  // fits 32 bits.
  if (total <= UINT32_MAX) page.total_count = static_cast<std::uint32_t>(total);
  return page;
}

std::expected<std::vector<std::string>, ServiceError> FakeSourceService::list_months(std::string_view source_id,
                                                                                    std::string_view session_id,
                                                                                    std::int32_t utc_offset_minutes) {
  if (auto e = enter(SourceOp::ListMonths,
                     {std::string(source_id), std::string(session_id), std::to_string(utc_offset_minutes)})) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mu_);
  const Folder* f = open_folder(source_id);
  if (f == nullptr) return std::unexpected(ServiceError::NotFound);
  // The set removes duplicates, and descending text order of "YYYY-MM" is newest first. The sample
  // folder gives 2024-06, 2024-01, 2023-12, 2022-02.
  std::set<std::string, std::greater<>> months;
  for (const auto& image : f->images) {
    if (image.month) months.insert(*image.month);
  }
  return std::vector<std::string>(months.begin(), months.end());
}

std::expected<PreviewData, ServiceError> FakeSourceService::preview(std::string_view source_id,
                                                                   std::string_view image_id, Resolution resolution) {
  if (auto e = enter(SourceOp::Preview,
                     {std::string(source_id), std::string(image_id), std::string(resolution_text(resolution))})) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mu_);
  if (open_folder(source_id) == nullptr) return std::unexpected(ServiceError::NotFound);
  const Image* image = find_image(source_id, image_id);
  if (image == nullptr) return std::unexpected(ServiceError::NotFound);
  // Checked after the lookups, so a missing video answers NotFound and only an existing one
  // without a poster answers PosterUnavailable.
  if (image->video && !image->poster) return std::unexpected(ServiceError::PosterUnavailable);
  return make_preview(*image, resolution);
}

std::expected<PreviewData, ServiceError> FakeSourceService::operation_preview(std::string_view source_id,
                                                                             std::string_view operation_id) {
  if (auto e = enter(SourceOp::OperationPreview, {std::string(source_id), std::string(operation_id)})) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mu_);
  const Folder* f = open_folder(source_id);
  if (f == nullptr) return std::unexpected(ServiceError::NotFound);
  // Two steps under one lock: operation id to image id, then image id to image in the same folder.
  // In the sample, "op-1" leads to "img-2". A failure in either step answers NotFound.
  auto it = f->operations.find(std::string(operation_id));
  if (it == f->operations.end()) return std::unexpected(ServiceError::NotFound);
  const Image* image = find_image(source_id, it->second);
  if (image == nullptr) return std::unexpected(ServiceError::NotFound);
  return make_preview(*image, Resolution::Thumbnail);
}

std::expected<OpenedMedia, ServiceError> FakeSourceService::open_media(std::string_view source_id,
                                                                      std::string_view image_id) {
  if (auto e = enter(SourceOp::OpenMedia, {std::string(source_id), std::string(image_id)})) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  if (open_folder(source_id) == nullptr) return std::unexpected(ServiceError::NotFound);
  const Image* image = find_image(source_id, image_id);
  // A photo is treated like a missing image: only videos can be opened as media.
  if (image == nullptr || !image->video) return std::unexpected(ServiceError::NotFound);
  // The reader gets its own copy of the content, so it can be read without mu_ and keeps working
  // after the session is closed or more folders are added.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(image->bytes);
  return OpenedMedia{std::make_unique<FakeMediaRead>(std::move(bytes), media_script_, live_media_), image->media_type};
}

std::expected<std::vector<std::uint8_t>, ServiceError> FakeSourceService::playback_playlist(
    std::string_view source_id, std::string_view image_id) {
  if (auto e = enter(SourceOp::PlaybackPlaylist, {std::string(source_id), std::string(image_id)})) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mu_);
  // find_image goes through open_folder, so a closed session also ends in NotFound here.
  const Image* image = find_image(source_id, image_id);
  if (image == nullptr || !image->video) return std::unexpected(ServiceError::NotFound);
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n";
  // Lists indexes 0 to segments - 1, the same range playback_segment accepts: with 3 segments,
  // segment-0.ts to segment-2.ts. Each lasts 4 seconds, which matches the target duration in the
  // header.
  for (std::uint32_t i = 0; i < image->segments; ++i) {
    text += "#EXTINF:4.0,\nsegment-" + std::to_string(i) + ".ts\n";
  }
  // In HLS this tag says that no more segments will follow, so a player does not poll for
  // additions.
  text += "#EXT-X-ENDLIST\n";
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::expected<std::vector<std::uint8_t>, ServiceError> FakeSourceService::playback_segment(std::string_view source_id,
                                                                                           std::string_view image_id,
                                                                                           std::uint32_t index) {
  if (auto e = enter(SourceOp::PlaybackSegment,
                     {std::string(source_id), std::string(image_id), std::to_string(index)})) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mu_);
  const Image* image = find_image(source_id, image_id);
  if (image == nullptr || !image->video || index >= image->segments) return std::unexpected(ServiceError::NotFound);
  // An MPEG-TS sync byte, then a marker naming the segment.
  std::vector<std::uint8_t> out = {0x47};
  // Makes each segment's content distinct: index 1 of "img-4" is the sync byte followed by
  // "img-4#1", 8 bytes in all.
  const std::string marker = image->id + "#" + std::to_string(index);
  out.insert(out.end(), marker.begin(), marker.end());
  return out;
}

ControlReply FakeSourceService::control(std::string_view device_id, std::string_view source_id,
                                        const protocol::ClientBody& body) {
  // The specific ServiceError is dropped; whichever one was scripted, the caller sees Unavailable.
  if (enter(SourceOp::Control, {std::string(device_id), std::string(source_id), std::string(body.type_name())})) {
    return ControlReply::unavailable();
  }
  ControlScript script;
  {
    std::lock_guard lock(mu_);
    // Copied so that the script runs without the lock: it may block or call this fake's other
    // methods, and set_control may replace it meanwhile.
    script = control_;
  }
  if (script) return script(device_id, source_id, body);

  std::lock_guard lock(mu_);
  const auto* resume = std::get_if<protocol::ClientBody::Resume>(&body.kind);
  // Without a script only Resume gets a real answer; other message kinds are Unavailable, as is a
  // Resume for a folder that is not open.
  if (resume == nullptr) return ControlReply::unavailable();
  const Folder* f = open_folder(source_id);
  if (f == nullptr) return ControlReply::unavailable();
  json::Value reply = json::Value::empty_object();
  reply.set("decisions", json::Value::empty_array());
  // The revision comes from the folder as it was added, and the decisions list is always empty:
  // this reply keeps no state between calls.
  reply.set("revision", json::Value::from_u64(f->revision));
  reply.set("sessionId", json::Value::from_string(std::string(kSessionPrefix) + f->source_id));
  reply.set("source", source_value(f->source_id));
  reply.set("type", json::Value::from_string("session"));
  return ControlReply::message(std::move(reply));
}

// ---------------------------------------------------------------------------

std::shared_ptr<FakeSourceService> make_sample_fake() {
  auto fake = std::make_shared<FakeSourceService>();
  FakeSourceService::Folder a;
  a.source_id = "folder-a";
  a.name = "Holiday";
  a.revision = 3;
  auto photo = [](std::string id, std::string month) {
    FakeSourceService::Image image;
    // Must come before the id is moved from, or the filename would lose it. "img-1" becomes
    // "IMG_img-1.JPG".
    image.filename = "IMG_" + id + ".JPG";
    image.id = std::move(id);
    image.month = std::move(month);
    return image;
  };
  a.images.push_back(photo("img-1", "2024-06"));
  a.images.push_back(photo("img-2", "2024-06"));
  // back() is "img-2" only at this point, so this line has to stay directly after that push_back.
  a.images.back().piles.insert("screenshots");
  a.images.push_back(photo("img-3", "2023-12"));
  FakeSourceService::Image video;
  video.id = "img-4";
  video.filename = "clip.mp4";
  video.video = true;
  video.month = "2024-01";
  video.piles.insert("big_videos");
  video.bytes.resize(1000);
  // The values wrap at 256: 3, 10, 17 and so on, with index 36 giving 255 and index 37 giving 6.
  // Since 7 is odd, 256 neighbouring bytes all differ, so a read from a slightly wrong offset
  // shows up in the content.
  for (std::size_t i = 0; i < video.bytes.size(); ++i) video.bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  a.images.push_back(std::move(video));
  a.images.push_back(photo("img-5", "2022-02"));
  a.destinations.push_back({{protocol::DestinationKind::Folder, "dest-1"}, "Keepers"});
  a.destinations.push_back({{protocol::DestinationKind::Folder, "dest-2"}, "Print"});
  // Points at an image of this same folder, which operation_preview needs in order to find it.
  a.operations["op-1"] = "img-2";
  fake->add_folder(std::move(a));

  FakeSourceService::Folder b;
  b.source_id = "folder-b";
  b.name = "Closed";
  // Starts closed, so it is missing from the catalog even when granted, and lookups of its image
  // "img-9" answer as if it did not exist.
  b.session_open = false;
  b.images.push_back(photo("img-9", "2020-01"));
  fake->add_folder(std::move(b));
  return fake;
}

}  // namespace sorvane::pairing::testing
