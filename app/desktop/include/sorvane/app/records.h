// The records the desktop interface's commands answer with, and their compact
// JSON writers. Every record is written with its keys in one fixed order,
// every key present (null where it has no value), no white space; the
// interface reads these bytes, and the golden-byte tests pin them.
//
//   RuntimeInfo        {"version","platform"}
//   FolderInfo         {"id","name","images":[ImageInfo],"skipped","truncated"}
//   ImageInfo          {"id","filename"}
//   DestinationView    {"id","name"}
//   SessionView        {"sessionId","folderId","folderName","revision",
//                       "imageCount","destinations":[DestinationView],
//                       "pending":[PendingDecisionView]}
//   PendingDecisionView {"imageId","filename","action","destination"|null,
//                       "applicable"}
//   ItemReport         {"operationId","filename","status","code"|null,"message"}
//   OperationInfo      {"id","operationId","filename","kind","destination"|null,
//                       "origin","state","undone","folderName"|null,
//                       "detail"|null,"trashLocation"|null,"canUndo",
//                       "canReconcile","createdAt","completedAt"|null}
//   ActionInfo         {"status","message"}
//   PreviewInfo        {"dataUrl","width","height"}
//   PairingStatusInfo  {"running","bindAddress"|null,"port"|null,"fingerprint",
//                       "loopbackOnly","suggestedAddress"|null}
//   InvitationInfo     {"payloadJson","endpoint","fingerprint","expiresAt",
//                       "expiresAtUnix","folders":[DestinationView],
//                       "loopbackOnly"}
//   DeviceInfoView     {"deviceId","name","pairedAt","expiresAt",
//                       "revokedAt"|null,"folders":[text]}
//
// FolderInfo is written straight from the browser's FolderListing (shared and
// immutable), so a listing of many thousand entries is never copied;
// SessionView and ItemReport take the workspace's result whole and move its
// texts; the
// pairing records are the pairing host's own structs (host_records.h), written
// here in the interface's key order rather than the phone's sorted order.
//
// Thread-safety: plain values; the functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/app/json_writer.h"
#include "sorvane/desktop/folder_browser.h"
#include "sorvane/desktop/item_result.h"
#include "sorvane/pairing/host_records.h"
#include "sorvane/workspace/change_drivers.h"

namespace sorvane::workspace {
struct SessionOverview;
}

namespace sorvane::app {

// The message of an applied or already applied item.
inline constexpr std::string_view kItemDoneMessage = "Done. This change can be undone from Safety & Undo.";
inline constexpr std::string_view kJpegDataUrlPrefix = "data:image/jpeg;base64,";

using pairing::DestinationView;
using pairing::DeviceInfoView;
using pairing::InvitationInfo;
using pairing::PairingStatusInfo;

struct RuntimeInfo {
  std::string version;
  std::string platform;

  // This build's version and platform.
  static RuntimeInfo current();
};

struct PendingDecisionView {
  std::string image_id;
  std::string filename;  // "(unknown photo)" when the image left the folder
  std::string action;    // "keep", "skip" or "delete"
  std::optional<std::string> destination;  // the destination's name, when found
  bool applicable = false;

  // True for "delete", and for any action that names a destination (found or
  // not); "keep" and "skip" without one are left alone by a confirmation.
  static bool is_applicable(std::string_view action, bool names_destination);
};

struct SessionView {
  std::string session_id;
  std::string folder_id;
  std::string folder_name;
  std::uint64_t revision = 0;
  std::uint64_t image_count = 0;
  std::vector<DestinationView> destinations;
  std::vector<PendingDecisionView> pending;

  // Moves the overview's texts. Each pending item's action becomes its word,
  // its destination the name the overview found (or null), and it is
  // applicable by the decision itself: a destination the decision names
  // counts even when its name was not found. The rest of the decision is
  // dropped.
  static SessionView from(workspace::SessionOverview overview);
};

struct ItemReport {
  std::string operation_id;
  std::string filename;
  std::string status;  // "applied", "already_applied" or "failed"
  std::optional<std::string> code;  // the failure's code; only when failed
  std::string message;

  // Moves the result's texts; the undo token, completion time and retryable
  // flag are not reported.
  static ItemReport from(ItemResult result);
};

// The history's rows as the workspace lists them, field for field.
using OperationInfo = workspace::OperationView;

struct ActionInfo {
  std::string status;
  std::string message;
};

struct PreviewInfo {
  std::string data_url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // kJpegDataUrlPrefix followed by the standard, padded Base64 of `jpeg`.
  static PreviewInfo from_jpeg(std::span<const std::uint8_t> jpeg, std::uint32_t width, std::uint32_t height);
};

// One writer per record.
void write(JsonWriter& w, const RuntimeInfo& r);
void write(JsonWriter& w, const browser::FolderListing& listing);  // as FolderInfo
void write(JsonWriter& w, const browser::SharedListing& listing);  // as FolderInfo
void write(JsonWriter& w, const DestinationView& r);
void write(JsonWriter& w, const PendingDecisionView& r);
void write(JsonWriter& w, const SessionView& r);
void write(JsonWriter& w, const ItemReport& r);
void write(JsonWriter& w, const OperationInfo& r);
void write(JsonWriter& w, const ActionInfo& r);
void write(JsonWriter& w, const PreviewInfo& r);
void write(JsonWriter& w, const PairingStatusInfo& r);
void write(JsonWriter& w, const InvitationInfo& r);
void write(JsonWriter& w, const DeviceInfoView& r);
void write(JsonWriter& w, const std::string& text);  // a plain string, e.g. a subfolder name

// The compact JSON text of one record.
template <class Record>
std::string to_json(const Record& record) {
  JsonWriter w;
  write(w, record);
  return w.take();
}

// The compact JSON array of records, in the range's order ("[]" when empty).
template <class Range>
std::string to_json_array(const Range& records) {
  JsonWriter w;
  w.begin_array();
  for (const auto& record : records) write(w, record);
  w.end_array();
  return w.take();
}

inline std::string json_null() { return "null"; }
inline std::string json_bool(bool value) { return value ? "true" : "false"; }

}  // namespace sorvane::app
