// The records the pairing host answers (PairingStatus, DeviceView) and the
// records the desktop interface's pairing commands answer, filled from them
// (DestinationView, InvitationInfo, PairingStatusInfo, DeviceInfoView).
//
// JSON form of the interface records (`to_value`, written with sorted keys):
//   DestinationView:   {"id","name"}
//   InvitationInfo:    {"endpoint","expiresAt","expiresAtUnix","fingerprint",
//                       "folders":[DestinationView],"loopbackOnly","payloadJson"}
//   PairingStatusInfo: {"bindAddress": text|null,"fingerprint","loopbackOnly",
//                       "port": number|null,"running","suggestedAddress": text|null}
//   DeviceInfoView:    {"deviceId","expiresAt","folders":[text],"name",
//                       "pairedAt","revokedAt": number|null}
// Times are whole seconds since 1970 except "expiresAt" of an invitation,
// which is the UTC text of clock::format_utc.
//
// Thread-safety: plain values; the functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sorvane/protocol/json.h"

namespace sorvane::pairing {

// The name a device's folder list shows for a granted folder that is not open.
inline constexpr std::string_view kFolderNoLongerOpenName = "A folder that is no longer open";

// Answer of PairingHost::status.
struct PairingStatus {
  bool running = false;
  std::optional<std::string> bind_address;  // canonical address text while on
  std::optional<std::uint16_t> port;        // the bound port while on
  std::string fingerprint;                  // empty when the identity is unavailable
  bool loopback_only = false;               // on a loopback address

  friend bool operator==(const PairingStatus&, const PairingStatus&) = default;
};

// One paired phone as the interface shows it.
struct DeviceView {
  std::string device_id;
  std::string name;
  std::int64_t paired_at = 0;  // the device's creation time
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> revoked_at;
  // For each granted source id, in the device's order: the open folder's
  // name, or kFolderNoLongerOpenName.
  std::vector<std::string> folders;

  friend bool operator==(const DeviceView&, const DeviceView&) = default;
};

// One open folder.
struct DestinationView {
  std::string id;    // the folder id
  std::string name;  // the folder name

  protocol::json::Value to_value() const;
  friend bool operator==(const DestinationView&, const DestinationView&) = default;
};

// Answer of create_pairing_invitation.
struct InvitationInfo {
  std::string payload_json;  // the invitation payload, compact, as the QR code shows it
  std::string endpoint;
  std::string fingerprint;  // 64 lowercase hexadecimal digits
  std::string expires_at;   // clock::format_utc of expires_at_unix
  std::int64_t expires_at_unix = 0;
  std::vector<DestinationView> folders;
  bool loopback_only = false;

  protocol::json::Value to_value() const;
  friend bool operator==(const InvitationInfo&, const InvitationInfo&) = default;
};

// Answer of pairing_service_status, start_pairing_service and
// stop_pairing_service.
struct PairingStatusInfo {
  bool running = false;
  std::optional<std::string> bind_address;
  std::optional<std::uint16_t> port;
  std::string fingerprint;
  bool loopback_only = false;
  std::optional<std::string> suggested_address;

  // The host's status with the suggested local address beside it.
  static PairingStatusInfo from(const PairingStatus& status, std::optional<std::string> suggested_address);

  protocol::json::Value to_value() const;
  friend bool operator==(const PairingStatusInfo&, const PairingStatusInfo&) = default;
};

// One element of list_paired_devices.
struct DeviceInfoView {
  std::string device_id;
  std::string name;
  std::int64_t paired_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> revoked_at;
  std::vector<std::string> folders;

  static DeviceInfoView from(const DeviceView& device);

  protocol::json::Value to_value() const;
  friend bool operator==(const DeviceInfoView&, const DeviceInfoView&) = default;
};

// A JSON array of the devices' values, in order.
protocol::json::Value device_list_value(const std::vector<DeviceInfoView>& devices);

}  // namespace sorvane::pairing
