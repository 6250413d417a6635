// The host's records and the interface records made from them.
#include "sorvane/pairing/host_records.h"

namespace sorvane::pairing {

namespace json = protocol::json;

namespace {

// An absent text becomes an explicit null, so its key is present in the object either way.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value::from_string(*text) : json::Value::null();
}

}  // namespace

json::Value DestinationView::to_value() const {
  json::Value v = json::Value::empty_object();
  v.set("id", json::Value::from_string(id));
  v.set("name", json::Value::from_string(name));
  return v;
}

// The payload goes in as a string that itself holds JSON: a reader has to parse payloadJson a
// second time to reach its fields.
json::Value InvitationInfo::to_value() const {
  json::Value v = json::Value::empty_object();
  v.set("payloadJson", json::Value::from_string(payload_json));
  v.set("endpoint", json::Value::from_string(endpoint));
  v.set("fingerprint", json::Value::from_string(fingerprint));
  v.set("expiresAt", json::Value::from_string(expires_at));
  v.set("expiresAtUnix", json::Value::from_i64(expires_at_unix));
  // Set even when there are no folders, as an empty array.
  json::Value list = json::Value::empty_array();
  for (const DestinationView& folder : folders) list.push_back(folder.to_value());
  v.set("folders", std::move(list));
  v.set("loopbackOnly", json::Value::from_bool(loopback_only));
  return v;
}

// The initialisers are positional and must follow the order in which the fields are declared. A
// swapped bind_address and fingerprint could still compile, since a string converts to an optional
// string.
PairingStatusInfo PairingStatusInfo::from(const PairingStatus& status, std::optional<std::string> suggested_address) {
  return PairingStatusInfo{status.running,       status.bind_address,         status.port,
                           status.fingerprint,   status.loopback_only,        std::move(suggested_address)};
}

json::Value PairingStatusInfo::to_value() const {
  json::Value v = json::Value::empty_object();
  v.set("running", json::Value::from_bool(running));
  v.set("bindAddress", optional_text(bind_address));
  // Null stands for no port, so a reader need not treat some number as special.
  v.set("port", port ? json::Value::from_u64(*port) : json::Value::null());
  v.set("fingerprint", json::Value::from_string(fingerprint));
  v.set("loopbackOnly", json::Value::from_bool(loopback_only));
  v.set("suggestedAddress", optional_text(suggested_address));
  return v;
}

// Positional as well: paired_at and expires_at are both written out as integers, so swapping them
// would go unnoticed by the compiler.
DeviceInfoView DeviceInfoView::from(const DeviceView& device) {
  return DeviceInfoView{device.device_id,  device.name,       device.paired_at,
                        device.expires_at, device.revoked_at, device.folders};
}

json::Value DeviceInfoView::to_value() const {
  json::Value v = json::Value::empty_object();
  v.set("deviceId", json::Value::from_string(device_id));
  v.set("name", json::Value::from_string(name));
  v.set("pairedAt", json::Value::from_i64(paired_at));
  v.set("expiresAt", json::Value::from_i64(expires_at));
  // Null means that the device has not been revoked.
  v.set("revokedAt", revoked_at ? json::Value::from_i64(*revoked_at) : json::Value::null());
  json::Value list = json::Value::empty_array();
  // These are display names, already resolved by PairingHost::devices, not folder ids.
  for (const std::string& folder : folders) list.push_back(json::Value::from_string(folder));
  v.set("folders", std::move(list));
  return v;
}

// Keeps the order given; no devices give an empty array, not null.
json::Value device_list_value(const std::vector<DeviceInfoView>& devices) {
  json::Value list = json::Value::empty_array();
  for (const DeviceInfoView& device : devices) list.push_back(device.to_value());
  return list;
}

}  // namespace sorvane::pairing
