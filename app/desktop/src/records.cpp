/*
 * Converts workspace and pairing results into view records and writes those records as JSON. The
 * from functions fill a record, mostly by moving strings out of a source passed by value. The
 * write overloads then emit it with camelCase keys in a fixed order, and larger records call the
 * overloads of the smaller ones they contain. Optional fields keep their key and get null when
 * empty, so an object has the same keys either way.
 */
#include "sorvane/app/records.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "sorvane/app/app_config.h"
#include "sorvane/workspace/session.h"

namespace sorvane::app {

RuntimeInfo RuntimeInfo::current() { return {std::string(kVersion), std::string(kPlatform)}; }

// A delete needs no target; another action can be carried out only once a destination is named. So
// "delete" without a destination gives true, and a different action without one gives false.
bool PendingDecisionView::is_applicable(std::string_view action, bool names_destination) {
  return action == "delete" || names_destination;
}

// Takes the overview by value so that its strings can be moved out; a caller that is done with it
// should pass it with std::move.
SessionView SessionView::from(workspace::SessionOverview overview) {
  SessionView view;
  view.session_id = std::move(overview.session_id);
  view.folder_id = std::move(overview.folder_id);
  view.folder_name = std::move(overview.folder_name);
  view.revision = overview.revision;
  view.image_count = overview.image_count;
  view.destinations.reserve(overview.destinations.size());
  for (auto& destination : overview.destinations) {
    view.destinations.push_back({std::move(destination.id), std::move(destination.name)});
  }
  view.pending.reserve(overview.pending.size());
  for (auto& item : overview.pending) {
    const std::string_view action = protocol::decision_action_name(item.decision.action);
    // Worked out from the decision's own destination, not from item.destination, which is the text
    // shown to the page.
    const bool applicable = PendingDecisionView::is_applicable(action, item.decision.destination.has_value());
    view.pending.push_back({std::move(item.image_id), std::move(item.filename), std::string(action),
                            std::move(item.destination), applicable});
  }
  return view;
}

// Flattens the two outcomes into one record with a status string. The code is set only for a
// failure.
ItemReport ItemReport::from(ItemResult result) {
  ItemReport report;
  report.operation_id = std::move(result.operation_id);
  report.filename = std::move(result.filename);
  // get_if gives null for another alternative, which leads to the failed branch. An item applied
  // earlier differs from a new one only in its status; both carry the same message.
  if (auto* applied = std::get_if<ItemOutcome::Applied>(&result.outcome.value)) {
    report.status = applied->already_applied ? "already_applied" : "applied";
    report.message = std::string(kItemDoneMessage);
  } else {
    auto& failed = std::get<ItemOutcome::Failed>(result.outcome.value);
    report.status = "failed";
    report.code = std::move(failed.code);
    report.message = std::move(failed.message);
  }
  return report;
}

PreviewInfo PreviewInfo::from_jpeg(std::span<const std::uint8_t> jpeg, std::uint32_t width, std::uint32_t height) {
  PreviewInfo info;
  info.width = width;
  info.height = height;
  // Reserves the final size and one extra byte for the closing NUL, so the loop does not have to
  // reallocate a large string. An empty image skips the loop and leaves just the prefix.
  info.data_url.reserve(kJpegDataUrlPrefix.size() + (jpeg.size() + 2) / 3 * 4 + 1);
  info.data_url = kJpegDataUrlPrefix;
  // EVP_EncodeBlock writes the standard alphabet with "=" padding and a
  // closing NUL, 4 characters per started group of 3 bytes, no line breaks.
  // It takes an int length, so a preview is encoded in whole groups of at most
  // 3 MiB at a time.
  constexpr std::size_t kChunk = 3 * 1024 * 1024;
  std::size_t offset = 0;
  while (offset < jpeg.size()) {
    const std::size_t n = std::min(kChunk, jpeg.size() - offset);
    const std::size_t at = info.data_url.size();
    // Room for the encoded chunk and its NUL: 4 bytes form 2 started groups, so 8 characters plus
    // 1.
    info.data_url.resize(at + (n + 2) / 3 * 4 + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(info.data_url.data() + at),
                                        jpeg.data() + offset, static_cast<int>(n));
    // Cuts off the NUL, so that the next chunk continues directly after the last character. In the
    // example above, 9 added bytes shrink to 8.
    info.data_url.resize(at + static_cast<std::size_t>(written));
    offset += n;
  }
  return info;
}

void write(JsonWriter& w, const RuntimeInfo& r) {
  w.begin_object().key("version").string(r.version).key("platform").string(r.platform).end_object();
}

// The count of skipped entries and the truncated flag go out with the images, so the page can tell
// that the list is incomplete.
void write(JsonWriter& w, const browser::FolderListing& listing) {
  w.begin_object().key("id").string(listing.id).key("name").string(listing.name).key("images").begin_array();
  for (const auto& entry : listing.entries) {
    w.begin_object().key("id").string(entry.id).key("filename").string(entry.name).end_object();
  }
  w.end_array().key("skipped").u64(listing.skipped).key("truncated").boolean(listing.truncated).end_object();
}

// An empty pointer becomes JSON null; otherwise the listing it points to is written by the
// overload above.
void write(JsonWriter& w, const browser::SharedListing& listing) {
  if (listing == nullptr) {
    w.null();
    return;
  }
  write(w, *listing);
}

void write(JsonWriter& w, const DestinationView& r) {
  w.begin_object().key("id").string(r.id).key("name").string(r.name).end_object();
}

// The applicable flag is sent ready-made, so the page does not have to repeat the rule in
// is_applicable.
void write(JsonWriter& w, const PendingDecisionView& r) {
  w.begin_object()
      .key("imageId").string(r.image_id)
      .key("filename").string(r.filename)
      .key("action").string(r.action)
      .key("destination").string_or_null(r.destination)
      .key("applicable").boolean(r.applicable)
      .end_object();
}

void write(JsonWriter& w, const SessionView& r) {
  w.begin_object()
      .key("sessionId").string(r.session_id)
      .key("folderId").string(r.folder_id)
      .key("folderName").string(r.folder_name)
      .key("revision").u64(r.revision)
      .key("imageCount").u64(r.image_count)
      .key("destinations").begin_array();
  // Each nested write starts with begin_object, which adds the comma between elements; the loop
  // needs none of its own.
  for (const auto& d : r.destinations) write(w, d);
  w.end_array().key("pending").begin_array();
  for (const auto& p : r.pending) write(w, p);
  w.end_array().end_object();
}

void write(JsonWriter& w, const ItemReport& r) {
  w.begin_object()
      .key("operationId").string(r.operation_id)
      .key("filename").string(r.filename)
      .key("status").string(r.status)
      .key("code").string_or_null(r.code)
      .key("message").string(r.message)
      .end_object();
}

// canUndo and canReconcile are written as the record holds them, not derived here from the state
// or the undone flag.
void write(JsonWriter& w, const OperationInfo& r) {
  w.begin_object()
      .key("id").string(r.id)
      .key("operationId").string(r.operation_id)
      .key("filename").string(r.filename)
      .key("kind").string(r.kind)
      .key("destination").string_or_null(r.destination)
      .key("origin").string(r.origin)
      .key("state").string(r.state)
      .key("undone").boolean(r.undone)
      .key("folderName").string_or_null(r.folder_name)
      .key("detail").string_or_null(r.detail)
      .key("trashLocation").string_or_null(r.trash_location)
      .key("canUndo").boolean(r.can_undo)
      .key("canReconcile").boolean(r.can_reconcile)
      .key("createdAt").i64(r.created_at)
      .key("completedAt").i64_or_null(r.completed_at)
      .end_object();
}

void write(JsonWriter& w, const ActionInfo& r) {
  w.begin_object().key("status").string(r.status).key("message").string(r.message).end_object();
}

void write(JsonWriter& w, const PreviewInfo& r) {
  w.begin_object().key("dataUrl").string(r.data_url).key("width").u64(r.width).key("height").u64(r.height).end_object();
}

void write(JsonWriter& w, const PairingStatusInfo& r) {
  w.begin_object()
      .key("running").boolean(r.running)
      .key("bindAddress").string_or_null(r.bind_address)
      .key("port");
  // The key is already written, so exactly one value has to follow. Leaving out the null branch
  // would put the next key straight after "port":.
  if (r.port) {
    w.u64(*r.port);
  } else {
    w.null();
  }
  w.key("fingerprint").string(r.fingerprint)
      .key("loopbackOnly").boolean(r.loopback_only)
      .key("suggestedAddress").string_or_null(r.suggested_address)
      .end_object();
}

// The expiry goes out twice, as text and as an integer. The folders are written through another
// write overload, while a device's folders below are plain strings.
void write(JsonWriter& w, const InvitationInfo& r) {
  w.begin_object()
      .key("payloadJson").string(r.payload_json)
      .key("endpoint").string(r.endpoint)
      .key("fingerprint").string(r.fingerprint)
      .key("expiresAt").string(r.expires_at)
      .key("expiresAtUnix").i64(r.expires_at_unix)
      .key("folders").begin_array();
  for (const auto& f : r.folders) write(w, f);
  w.end_array().key("loopbackOnly").boolean(r.loopback_only).end_object();
}

// revokedAt is null for a device without a revocation time; the other two times are written as
// plain integers.
void write(JsonWriter& w, const DeviceInfoView& r) {
  w.begin_object()
      .key("deviceId").string(r.device_id)
      .key("name").string(r.name)
      .key("pairedAt").i64(r.paired_at)
      .key("expiresAt").i64(r.expires_at)
      .key("revokedAt").i64_or_null(r.revoked_at)
      .key("folders").begin_array();
  for (const auto& f : r.folders) w.string(f);
  w.end_array().end_object();
}

// Lets a list of plain strings be written with the same call as a list of records.
void write(JsonWriter& w, const std::string& text) { w.string(text); }

}  // namespace sorvane::app
