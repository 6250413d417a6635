// The records and enumerations that the phone protocol shares among its
// requests, its replies, the desktop's stored state and the operation engine.
//
// Three JSON forms:
//  - compact (`serialize`, `write_compact`): keys in declaration order, no
//    white space, the escaping of json.h. These bytes are stored and compared
//    byte for byte elsewhere (stored pending decisions, the canonical payloads
//    of approved batches and their operations, the invitation QR text), so the
//    same record always gives the same bytes. Writing cannot fail.
//  - value (`to_value`): a json::Value object; written with json::write_sorted
//    its keys come out in ascending byte order, as every reply to a phone is.
//  - readers (`read`, `deserialize`): strict. A record is a JSON object whose
//    keys are exactly the record's keys (byte for byte, any order, each once,
//    every one required, "destination" included); a text field must be a JSON
//    string; an unsigned field a number of the Unsigned kind that fits (so -0,
//    2.0, 2e0, "2" fail); an enumeration value a string equal to one of its
//    names. A failure carries no text and no partial record. Content rules
//    (id alphabets, lengths, ranges) are field_rules.h's and come afterwards.
//
// Enumerations are held as one byte, their index in the name list; on the wire
// each is the string of its name.
//
// Thread-safety: records are plain values; every function here is pure and may
// be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/base/resolution.h"
#include "sorvane/protocol/json.h"

namespace sorvane::protocol {

using sorvane::Resolution;

// ---------------------------------------------------------------------------
// Enumerations

enum class SourceKind : std::uint8_t {
  Computer = 0,            // "computer"
  PhoneLibrary = 1,        // "phone_library"
  OnedrivePersonal = 2,    // "onedrive_personal"
  GooglePhotosPicker = 3,  // "google_photos_picker"
  ImportedCollection = 4,  // "imported_collection"
};

enum class DestinationKind : std::uint8_t {
  Folder = 0,       // "folder"
  Album = 1,        // "album"
  ImportGroup = 2,  // "import_group"
};

enum class DecisionAction : std::uint8_t {
  Keep = 0,    // "keep"
  Skip = 1,    // "skip"
  Delete = 2,  // "delete"
};

enum class ImageKind : std::uint8_t {
  Photo = 0,  // "photo"
  Video = 1,  // "video"
};

std::string_view source_kind_name(SourceKind k);
std::string_view destination_kind_name(DestinationKind k);
std::string_view decision_action_name(DecisionAction a);
std::string_view image_kind_name(ImageKind k);
// Resolution names come from sorvane::resolution_text.

// Exact, case-sensitive name lookups; none for any other text.
std::optional<SourceKind> parse_source_kind(std::string_view name);
std::optional<DestinationKind> parse_destination_kind(std::string_view name);
std::optional<DecisionAction> parse_decision_action(std::string_view name);
std::optional<ImageKind> parse_image_kind(std::string_view name);

// The reader and value writer of a Resolution: a JSON string of its name.
std::optional<Resolution> read_resolution(const json::Value& v);
json::Value resolution_value(Resolution r);

// ---------------------------------------------------------------------------
// Records

// Where images come from. Keys: "kind", "id".
struct SourceRef {
  SourceKind kind = SourceKind::Computer;
  std::string id;

  void write_compact(std::string& out) const;
  json::Value to_value() const;
  static std::optional<SourceRef> read(const json::Value& v);

  friend bool operator==(const SourceRef&, const SourceRef&) = default;
};

// One image. Keys: "source", "id".
struct ImageRef {
  SourceRef source;
  std::string id;

  void write_compact(std::string& out) const;
  json::Value to_value() const;
  static std::optional<ImageRef> read(const json::Value& v);

  friend bool operator==(const ImageRef&, const ImageRef&) = default;
};

// A place a kept image may be moved to. Keys: "kind", "id".
struct DestinationRef {
  DestinationKind kind = DestinationKind::Folder;
  std::string id;

  void write_compact(std::string& out) const;
  json::Value to_value() const;
  static std::optional<DestinationRef> read(const json::Value& v);

  friend bool operator==(const DestinationRef&, const DestinationRef&) = default;
};

// A phone's decision on one image. Keys: "image", "revision",
// "expectedImageRevision", "action", "destination" (always written; null when
// absent, and null reads as absent).
struct PendingDecision {
  ImageRef image;
  // The decision's own revision: 1 for the first decision on an image, one
  // more than the decision it replaces for every later one.
  std::uint64_t revision = 0;
  // The file revision of the image the decision was made on.
  std::string expected_image_revision;
  DecisionAction action = DecisionAction::Keep;
  std::optional<DestinationRef> destination;

  // Equal revisions, images, expected image revisions and actions, and either
  // no destination on both sides or equal ones. Texts compare byte for byte.
  bool eq(const PendingDecision& other) const;
  PendingDecision clone() const { return *this; }

  // Compact form, e.g.
  // {"image":{"source":{"kind":"computer","id":"f1"},"id":"i1"},"revision":2,
  //  "expectedImageRevision":"r1","action":"keep","destination":null}
  void write_compact(std::string& out) const;
  std::string serialize() const;
  json::Value to_value() const;

  // Request reader: from a value already built from a request body.
  static std::optional<PendingDecision> read(const json::Value& v);
  // Stored-decision reader: parses `stored` itself with the request text rules
  // (one value, JSON white space only, nesting at most 127, no byte-order mark)
  // and, unlike a request, refuses a key repeated anywhere in the text.
  static std::optional<PendingDecision> deserialize(std::string_view stored);

  friend bool operator==(const PendingDecision& a, const PendingDecision& b) { return a.eq(b); }
};

// One operation of a batch. Keys: "id", "decision". No value form.
struct PlannedOperation {
  std::string id;
  PendingDecision decision;

  void write_compact(std::string& out) const;
  std::string serialize() const;
  static std::optional<PlannedOperation> read(const json::Value& v);

  friend bool operator==(const PlannedOperation&, const PlannedOperation&) = default;
};

// A batch that a phone or the desktop confirmed. Keys: "id", "sessionId",
// "source", "expectedSessionRevision", "confirmedAt", "operations". No value
// form.
struct ApplyBatch {
  std::string id;
  std::string session_id;
  SourceRef source;
  std::uint64_t expected_session_revision = 0;
  std::string confirmed_at;  // UTC timestamp text
  std::vector<PlannedOperation> operations;

  ApplyBatch clone() const { return *this; }

  void write_compact(std::string& out) const;
  std::string serialize() const;
  // Any number of operations reads, none included; the count rules come later.
  static std::optional<ApplyBatch> read(const json::Value& v);

  friend bool operator==(const ApplyBatch&, const ApplyBatch&) = default;
};

// One destination subfolder offered to a phone. Keys: "destination", "name".
struct DiscoveredDestination {
  DestinationRef destination;
  std::string name;

  json::Value to_value() const;
  static std::optional<DiscoveredDestination> read(const json::Value& v);

  friend bool operator==(const DiscoveredDestination&, const DiscoveredDestination&) = default;
};

// One session (an opened folder) that a phone may see. Keys: "sessionId",
// "source", "name", "destinations".
struct DiscoveredSession {
  std::string session_id;
  SourceRef source;
  std::string name;
  std::vector<DiscoveredDestination> destinations;

  json::Value to_value() const;
  static std::optional<DiscoveredSession> read(const json::Value& v);

  // Session-list reader: `sessions` is the "sessions" member of a reply object
  // the workspace returned, or null when that member is absent. Answers the
  // whole list, or none when the member is absent, is not an array, or any
  // element fails; never a partial list.
  static std::optional<std::vector<DiscoveredSession>> deserialize(const json::Value* sessions);
  // The same, looking "sessions" up in `reply` (none when `reply` is not an
  // object or has no such member).
  static std::optional<std::vector<DiscoveredSession>> deserialize_from_reply(const json::Value& reply);

  friend bool operator==(const DiscoveredSession&, const DiscoveredSession&) = default;
};

// One image of an image page; made by the workspace, written, never read.
// The optional fields become members only when they hold a value (never
// null), so a photo without extras has exactly "filename", "height", "image",
// "revision" and "width".
struct ImageDescriptor {
  ImageRef image;
  std::string filename;
  std::string revision;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<ImageKind> kind;
  std::optional<std::string> container;  // "container": a video's container name
  std::optional<bool> playable;
  std::optional<std::uint64_t> duration_ms;  // "durationMs"
  std::optional<std::uint64_t> size_bytes;   // "sizeBytes"

  json::Value to_value() const;

  friend bool operator==(const ImageDescriptor&, const ImageDescriptor&) = default;
};

// The invitation a phone scans; written only. Its compact form is the QR text:
// {"version":2,"desktopId":S,"endpoint":S,"certificateFingerprint":S,
//  "pairingToken":S,"expiresAt":S}
struct PairingPayload {
  std::uint64_t version = 2;
  std::string desktop_id;
  std::string endpoint;                 // https://host:port
  std::string certificate_fingerprint;  // of the service's TLS certificate
  std::string pairing_token;
  std::string expires_at;  // UTC timestamp text

  void write_compact(std::string& out) const;
  std::string serialize() const;

  friend bool operator==(const PairingPayload&, const PairingPayload&) = default;
};

}  // namespace sorvane::protocol
