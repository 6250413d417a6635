// The two ports through which the pairing service reaches the desktop
// workspace, and the records that cross them.
//
// The service never touches an opened folder, a file or a workspace database
// itself. Everything a phone asks about a folder goes through `SourceService`
// (one shared object: sessions, images, previews, media, playback and the
// state-changing control requests) and `MediaRead` (one object per opened media
// file, read by offset while a byte range is served).
//
// Two identifiers must not be confused:
//  - a session id is the phone-visible id of one opened folder's review
//    session ("session-" followed by the folder id);
//  - a source id is the id under which the trust store grants a folder to
//    devices (the workspace's folder id).
// The service passes to the ports only source ids that `session_source`
// answered for the request's session and that the authenticated device was
// granted, so an implementor never sees a source the device may not see.
//
// Contracts for implementors:
//  - Every operation may block (file reads, queries, decoding, external tools).
//    The service calls them only from a job of its job gate or from a media
//    producer, never from a task of the asynchronous runtime, and holds none of
//    its own locks during a call.
//  - Calls arrive concurrently from several threads (up to the gate's permits
//    plus one per media-stream permit): a `SourceService` is a thread-safe
//    shared object that serialises whatever needs it itself.
//  - Failures cross as values (`ServiceError`, none, `ControlReply`
//    variants), never as exceptions. A call that throws anyway ends its job
//    without a result, which the service answers as a job that could not run.
//  - Text arguments are borrowed for the call; every result is owned by the
//    caller.
//  - A `MediaRead` is owned by one holder at a time, may move between threads,
//    is used by one thread at a time and releases its file when destroyed.
//
// Lifetime: the `SourceService` is shared by std::shared_ptr between the
// pairing host, the service's shared state, every job and every media
// producer; it lives as long as the last of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sorvane/base/io_error.h"
#include "sorvane/base/resolution.h"
#include "sorvane/protocol/errors.h"
#include "sorvane/protocol/json.h"
#include "sorvane/protocol/messages.h"
#include "sorvane/protocol/records.h"
#include "sorvane/protocol/replies.h"

namespace sorvane::pairing {

// ---------------------------------------------------------------------------
// Errors

// Why a port operation could not answer. Carries no text; the service maps it
// to a protocol error code. The declaration order is the mapping's index.
enum class ServiceError : std::uint8_t {
  NotFound = 0,           // the folder, image, record or segment does not exist,
                          // or a parameter (cursor, pile) names nothing
  StaleRevision = 1,      // a revision the request relies on has changed
  Unavailable = 2,        // cannot serve now (lost lock, i/o error, ...)
  PosterUnavailable = 3,  // no preview frame could be made for a video
};

inline constexpr std::size_t kServiceErrorCount = 4;

// "not_found", "stale_revision", "unavailable", "poster_unavailable"; for
// diagnostics and test names only, never sent anywhere.
std::string_view service_error_name(ServiceError e);

// The protocol error code of `e` on the control route and for previews:
// NotFound -> "unavailable", StaleRevision -> "stale_revision",
// Unavailable -> "unavailable", PosterUnavailable -> "poster_unavailable".
protocol::ErrorCode service_error_code(ServiceError e);

// How the playback route answers `e`: true for the bare 404 "{}" reply
// (NotFound, StaleRevision), false for the "unavailable" error reply (503).
bool playback_error_is_not_found(ServiceError e);

// ---------------------------------------------------------------------------
// Results

// One page of a session's images (answer of list_images): `images` in page
// order, `next_cursor` absent on the last page, `total_count` when the total
// fits in 32 bits. Shared with the reply builder that checks and writes it.
using ImagePage = protocol::ImagePage;

// The encoding of a preview's bytes.
enum class PreviewMediaType : std::uint8_t {
  Jpeg = 0,  // "image/jpeg"
  Webp = 1,  // "image/webp"
};

// The content type a preview of this encoding is served with.
std::string_view preview_media_type_text(PreviewMediaType t);

// Answer of preview and operation_preview.
struct PreviewData {
  std::string image_revision;      // file revision the preview was made from
  std::vector<std::uint8_t> data;  // the encoded preview image
  std::uint32_t width = 0;         // pixels
  std::uint32_t height = 0;        // pixels
  PreviewMediaType media_type = PreviewMediaType::Jpeg;

  friend bool operator==(const PreviewData&, const PreviewData&) = default;
};

// Answer of control: one of four outcomes. How each is answered to the phone
// is the control route's business.
struct ControlReply {
  // The reply object built by the workspace; its "type" names one of the
  // protocol's replies. It carries no "version" and no "requestId": the
  // service adds the envelope.
  struct Message {
    protocol::json::Value value;
    friend bool operator==(const Message&, const Message&) = default;
  };
  // Cannot be carried out now (busy or broken workspace, or a kind of request
  // the workspace does not carry out).
  struct Unavailable {
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  // A revision the request names (the session's, or that of the decision it
  // replaces) is not the current one.
  struct StaleRevision {
    friend bool operator==(const StaleRevision&, const StaleRevision&) = default;
  };
  // Refused with this code ("invalid_name", "already_exists",
  // "too_many_folders" in practice).
  struct Rejected {
    protocol::ErrorCode code = protocol::ErrorCode::Unavailable;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };

  using Kind = std::variant<Message, Unavailable, StaleRevision, Rejected>;
  Kind kind;

  static ControlReply message(protocol::json::Value value) { return {Message{std::move(value)}}; }
  static ControlReply unavailable() { return {Unavailable{}}; }
  static ControlReply stale_revision() { return {StaleRevision{}}; }
  static ControlReply rejected(protocol::ErrorCode code) { return {Rejected{code}}; }

  // The reply object when this is a Message; null otherwise.
  const protocol::json::Value* message_value() const;

  friend bool operator==(const ControlReply&, const ControlReply&) = default;
};

// ---------------------------------------------------------------------------
// MediaRead

// One opened media file, read by absolute offset.
//
// Thread-safety: used by one thread at a time; may be moved between threads.
class MediaRead {
 public:
  virtual ~MediaRead() = default;

  // The file's total byte length; stays the same for the object's life.
  virtual std::uint64_t len() const = 0;

  // Fills the start of `buffer` with bytes from `offset` on and answers how
  // many were placed. May place fewer than the buffer holds (the caller asks
  // again for the rest); 0 means no data at that offset (at or past the end).
  virtual std::expected<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
};

// Answer of open_media: the opened file and the fixed content type it is
// served with (e.g. "video/mp4").
struct OpenedMedia {
  std::unique_ptr<MediaRead> media;
  std::string media_type;
};

// ---------------------------------------------------------------------------
// SourceService

// The workspace as the pairing service sees it. See the top of this file for
// the threading and failure contracts every implementation must keep.
class SourceService {
 public:
  virtual ~SourceService() = default;

  // The phone-visible sessions of the folders in `granted` (the device's whole
  // set of granted source ids).
  virtual std::expected<std::vector<protocol::DiscoveredSession>, ServiceError> session_catalog(
      std::string_view device_id, const std::set<std::string>& granted) = 0;

  // The source id of an open session; none for a session that is not open.
  virtual std::optional<std::string> session_source(std::string_view session_id) = 0;

  // One page of images. `cursor` absent for the first page; `limit` 1..=100;
  // `pile` absent for the whole session; `utc_offset_minutes` 0 when the
  // request named none.
  virtual std::expected<ImagePage, ServiceError> list_images(std::string_view source_id, std::string_view session_id,
                                                             std::optional<std::string_view> cursor,
                                                             std::uint32_t limit, std::optional<std::string_view> pile,
                                                             std::int32_t utc_offset_minutes) = 0;

  // The months of the folder's dated images ("YYYY-MM"), newest first.
  virtual std::expected<std::vector<std::string>, ServiceError> list_months(std::string_view source_id,
                                                                           std::string_view session_id,
                                                                           std::int32_t utc_offset_minutes) = 0;

  virtual std::expected<PreviewData, ServiceError> preview(std::string_view source_id, std::string_view image_id,
                                                           Resolution resolution) = 0;

  // A thumbnail of the file moved by an applied operation of the source.
  virtual std::expected<PreviewData, ServiceError> operation_preview(std::string_view source_id,
                                                                     std::string_view operation_id) = 0;

  virtual std::expected<OpenedMedia, ServiceError> open_media(std::string_view source_id,
                                                              std::string_view image_id) = 0;

  // The HLS playlist of a video, as bytes.
  virtual std::expected<std::vector<std::uint8_t>, ServiceError> playback_playlist(std::string_view source_id,
                                                                                   std::string_view image_id) = 0;

  // MPEG-TS segment `index` (0..=999,999) of a video; may wait for an encoder.
  virtual std::expected<std::vector<std::uint8_t>, ServiceError> playback_segment(std::string_view source_id,
                                                                                  std::string_view image_id,
                                                                                  std::uint32_t index) = 0;

  // Carries out a control request (the canonical body) for the device.
  virtual ControlReply control(std::string_view device_id, std::string_view source_id,
                               const protocol::ClientBody& body) = 0;
};

// ---------------------------------------------------------------------------
// Shared helpers of implementors

// The page offset a list_images cursor names: decimal digits of an unsigned
// 64-bit number with at most one leading "+". None for an empty text, a lone
// sign, any other character (a "-" included) and an overflow.
std::optional<std::uint64_t> parse_page_cursor(std::string_view cursor);

}  // namespace sorvane::pairing
