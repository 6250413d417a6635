// Records of the phone protocol: names of the enumerations, the compact and
// value writers, and the strict readers.
#include "sorvane/protocol/records.h"

#include <array>
#include <utility>

namespace sorvane::protocol {

namespace {

// The position of a name in each of these tables is the numeric value of its enumerator, since
// name_of and lookup cast straight between the two. A new name must go where the enum declaration
// puts it. Index 2 here is "onedrive_personal", so that text parses to static_cast<SourceKind>(2).
constexpr std::array<std::string_view, 5> kSourceKindNames = {
    "computer", "phone_library", "onedrive_personal", "google_photos_picker", "imported_collection"};
constexpr std::array<std::string_view, 3> kDestinationKindNames = {"folder", "album", "import_group"};
constexpr std::array<std::string_view, 3> kDecisionActionNames = {"keep", "skip", "delete"};
constexpr std::array<std::string_view, 2> kImageKindNames = {"photo", "video"};

// Turns an enumerator into its wire name by index. A value outside the table falls back to the
// first name, so the array is never read past its end; a DecisionAction holding 7 would be written
// as "keep".
template <typename E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E e) {
  const auto i = static_cast<std::size_t>(e);
  return i < N ? names[i] : names[0];
}

// The reverse of name_of: a linear scan for an exact, case-sensitive match. "photo" gives index 0
// of kImageKindNames, while "Photo" gives no result.
template <typename E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// --- compact writing -------------------------------------------------------

// Appends `"key":` (with a leading comma unless it is the first field).
void key(std::string& out, std::string_view name, bool first = false) {
  // The comma belongs to the field that follows it, so exactly one call per object, the first,
  // must pass true. Otherwise the object would start with a comma or lack one between two fields.
  if (!first) out.push_back(',');
  json::write_string(out, name);
  out.push_back(':');
}

void text(std::string& out, std::string_view value) { json::write_string(out, value); }

// Writes plain decimal digits without quotes, over the full 64-bit range.
void number(std::string& out, std::uint64_t value) { out.append(std::to_string(value)); }

// --- reading ---------------------------------------------------------------

// Matches the members of `v` against `keys`: `v` must be an object whose every
// member is one of `keys`, each key exactly once, all of them present. On
// success slots[i] points at the value of keys[i].
template <std::size_t N>
bool exact_members(const json::Value& v, const std::array<std::string_view, N>& keys,
                   std::array<const json::Value*, N>& slots) {
  // The kind is tested before members() is looked at, so a text, number or null is refused here
  // and callers need no check of their own.
  if (!v.is_object()) return false;
  // A null slot means "key not seen yet"; the duplicate test below relies on it.
  slots.fill(nullptr);
  // With exactly N members, none unknown and none repeated, every key must be present, so no
  // separate search for missing keys is needed.
  if (v.members().size() != N) return false;
  for (const auto& m : v.members()) {
    std::size_t i = 0;
    while (i < N && keys[i] != m.key) ++i;
    // Refuses an unknown key (the scan ran to N) and a repeated one. For keys {"kind", "id"}, an
    // object with "kind" twice passes the size test but fails here, because slots[0] is already
    // set.
    if (i == N || slots[i] != nullptr) return false;
    // The slots point into `v` and own nothing, so they are usable only while `v` lives unchanged.
    slots[i] = &m.value;
  }
  return true;
}

// Checks only that the value is a text and copies it out, so the record does not depend on the
// JSON tree. An empty text is accepted; rules on the content belong to the callers.
std::optional<std::string> read_text(const json::Value& v) {
  if (const std::string* s = v.as_string()) return *s;
  return std::nullopt;
}

// A value that is not a text and a text that is not in the table both end as no result, so callers
// cannot tell them apart.
template <typename E, std::size_t N>
std::optional<E> read_enum(const std::array<std::string_view, N>& names, const json::Value& v) {
  const std::string* s = v.as_string();
  if (s == nullptr) return std::nullopt;
  return lookup<E>(names, *s);
}

// Reads every element of an array as a T; none when `v` is not an array or
// any element fails.
template <typename T>
std::optional<std::vector<T>> read_list(const json::Value& v) {
  // An empty array is not a failure: it yields an empty vector, which is distinct from no result.
  if (!v.is_array()) return std::nullopt;
  std::vector<T> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    auto element = T::read(item);
    // One bad element discards the elements already read, so a caller never receives a shortened
    // list.
    if (!element) return std::nullopt;
    out.push_back(std::move(*element));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Enumerations

std::string_view source_kind_name(SourceKind k) { return name_of(kSourceKindNames, k); }
std::string_view destination_kind_name(DestinationKind k) { return name_of(kDestinationKindNames, k); }
std::string_view decision_action_name(DecisionAction a) { return name_of(kDecisionActionNames, a); }
std::string_view image_kind_name(ImageKind k) { return name_of(kImageKindNames, k); }

// The parse functions use the same tables as the name functions above, so each name in a table
// parses back to the enumerator that produced it.
std::optional<SourceKind> parse_source_kind(std::string_view name) {
  return lookup<SourceKind>(kSourceKindNames, name);
}
std::optional<DestinationKind> parse_destination_kind(std::string_view name) {
  return lookup<DestinationKind>(kDestinationKindNames, name);
}
std::optional<DecisionAction> parse_decision_action(std::string_view name) {
  return lookup<DecisionAction>(kDecisionActionNames, name);
}
std::optional<ImageKind> parse_image_kind(std::string_view name) {
  return lookup<ImageKind>(kImageKindNames, name);
}

// No result when the value is not a text; otherwise the outcome is that of parse_resolution.
std::optional<Resolution> read_resolution(const json::Value& v) {
  const std::string* s = v.as_string();
  if (s == nullptr) return std::nullopt;
  return parse_resolution(*s);
}

json::Value resolution_value(Resolution r) { return json::Value::from_string(std::string(resolution_text(r))); }

// ---------------------------------------------------------------------------
// SourceRef

void SourceRef::write_compact(std::string& out) const {
  out.push_back('{');
  // The compact writers emit fields in a fixed order, here kind before id, so equal records give
  // identical text. Changing the order changes every text that embeds a SourceRef, including
  // serialized decisions and batches.
  key(out, "kind", true);
  text(out, source_kind_name(kind));
  key(out, "id");
  text(out, id);
  out.push_back('}');
}

json::Value SourceRef::to_value() const {
  auto v = json::Value::empty_object();
  // The to_value methods set their members in alphabetical order, unlike write_compact. read
  // accepts either order, because exact_members matches by name.
  v.set("id", json::Value::from_string(id));
  v.set("kind", json::Value::from_string(std::string(source_kind_name(kind))));
  return v;
}

std::optional<SourceRef> SourceRef::read(const json::Value& v) {
  // The order of kKeys decides what each slot means: s[0] is the kind and s[1] the id. Reordering
  // the keys means renumbering the slots below.
  static constexpr std::array<std::string_view, 2> kKeys = {"kind", "id"};
  std::array<const json::Value*, 2> s{};
  if (!exact_members(v, kKeys, s)) return std::nullopt;
  auto kind = read_enum<SourceKind>(kSourceKindNames, *s[0]);
  auto id = read_text(*s[1]);
  // Both optionals are tested before either is dereferenced. A known kind with an empty id still
  // passes, since read_text checks only the type.
  if (!kind || !id) return std::nullopt;
  return SourceRef{*kind, std::move(*id)};
}

// ---------------------------------------------------------------------------
// ImageRef

void ImageRef::write_compact(std::string& out) const {
  out.push_back('{');
  // The nested record appends to the same buffer. A computer source "a" with image id "b" gives
  // {"source":{"kind":"computer","id":"a"},"id":"b"}.
  key(out, "source", true);
  source.write_compact(out);
  key(out, "id");
  text(out, id);
  out.push_back('}');
}

json::Value ImageRef::to_value() const {
  auto v = json::Value::empty_object();
  v.set("id", json::Value::from_string(id));
  v.set("source", source.to_value());
  return v;
}

std::optional<ImageRef> ImageRef::read(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"source", "id"};
  std::array<const json::Value*, 2> s{};
  if (!exact_members(v, kKeys, s)) return std::nullopt;
  // A source that fails its own strict read makes the whole image reference fail, so extra or
  // missing keys are refused at every level.
  auto source = SourceRef::read(*s[0]);
  auto id = read_text(*s[1]);
  if (!source || !id) return std::nullopt;
  return ImageRef{std::move(*source), std::move(*id)};
}

// ---------------------------------------------------------------------------
// DestinationRef

void DestinationRef::write_compact(std::string& out) const {
  out.push_back('{');
  // Same shape as SourceRef but with a different name table, so the two are not interchangeable:
  // "folder" is no source kind, and SourceRef::read refuses it.
  key(out, "kind", true);
  text(out, destination_kind_name(kind));
  key(out, "id");
  text(out, id);
  out.push_back('}');
}

json::Value DestinationRef::to_value() const {
  auto v = json::Value::empty_object();
  v.set("id", json::Value::from_string(id));
  v.set("kind", json::Value::from_string(std::string(destination_kind_name(kind))));
  return v;
}

std::optional<DestinationRef> DestinationRef::read(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"kind", "id"};
  std::array<const json::Value*, 2> s{};
  if (!exact_members(v, kKeys, s)) return std::nullopt;
  // Only "folder", "album" and "import_group" get through; any other text leaves kind empty and
  // the read fails below.
  auto kind = read_enum<DestinationKind>(kDestinationKindNames, *s[0]);
  auto id = read_text(*s[1]);
  if (!kind || !id) return std::nullopt;
  return DestinationRef{*kind, std::move(*id)};
}

// ---------------------------------------------------------------------------
// PendingDecision

bool PendingDecision::eq(const PendingDecision& other) const {
  // Compares all five fields, stopping at the first difference. Two absent destinations count as
  // equal, while an absent one and a present one do not.
  return revision == other.revision && image == other.image &&
         expected_image_revision == other.expected_image_revision && action == other.action &&
         destination == other.destination;
}

void PendingDecision::write_compact(std::string& out) const {
  out.push_back('{');
  key(out, "image", true);
  image.write_compact(out);
  key(out, "revision");
  number(out, revision);
  key(out, "expectedImageRevision");
  text(out, expected_image_revision);
  key(out, "action");
  text(out, decision_action_name(action));
  key(out, "destination");
  // The key is written even without a destination, with null as its value, because read requires
  // all five keys. Leaving it out would make the text unreadable to deserialize.
  if (destination) {
    destination->write_compact(out);
  } else {
    out.append("null");
  }
  out.push_back('}');
}

// The text written here is what deserialize reads back, so a change to the field names must be
// made in write_compact and in the kKeys of read together.
std::string PendingDecision::serialize() const {
  std::string out;
  write_compact(out);
  return out;
}

json::Value PendingDecision::to_value() const {
  auto v = json::Value::empty_object();
  v.set("action", json::Value::from_string(std::string(decision_action_name(action))));
  // Null stands for "no destination" here too, so read handles the value form and the compact form
  // alike.
  v.set("destination", destination ? destination->to_value() : json::Value::null());
  v.set("expectedImageRevision", json::Value::from_string(expected_image_revision));
  v.set("image", image.to_value());
  v.set("revision", json::Value::from_u64(revision));
  return v;
}

std::optional<PendingDecision> PendingDecision::read(const json::Value& v) {
  static constexpr std::array<std::string_view, 5> kKeys = {"image", "revision", "expectedImageRevision",
                                                             "action", "destination"};
  std::array<const json::Value*, 5> s{};
  if (!exact_members(v, kKeys, s)) return std::nullopt;
  auto image = ImageRef::read(*s[0]);
  auto revision = s[1]->as_u64();
  auto expected = read_text(*s[2]);
  auto action = read_enum<DecisionAction>(kDecisionActionNames, *s[3]);
  // These test whether a value was read, not what it is: a revision of 0 is valid, while a missing
  // number is refused.
  if (!image || !revision || !expected || !action) return std::nullopt;
  std::optional<DestinationRef> destination;
  // Only an explicit null means no destination. Anything else must be a complete DestinationRef; a
  // malformed one fails the read instead of passing as absent.
  if (!s[4]->is_null()) {
    destination = DestinationRef::read(*s[4]);
    if (!destination) return std::nullopt;
  }
  return PendingDecision{std::move(*image), *revision, std::move(*expected), *action, std::move(destination)};
}

std::optional<PendingDecision> PendingDecision::deserialize(std::string_view stored) {
  json::ParseOptions options;
  // A stored decision is the desktop's own text, read back from its folder
  // store; the request size cap does not apply, the other text rules do.
  options.max_bytes = stored.size();
  // The limit leaves ample room: a decision nests three objects at most, itself, its image and the
  // image's source.
  options.max_depth = 127;
  // Repeated keys are refused while parsing, before exact_members would meet them.
  options.duplicates = json::DuplicateKeys::Refuse;
  auto value = json::parse(stored, options);
  if (!value) return std::nullopt;
  // Well-formed JSON is not enough: read still demands the exact keys and types. The result holds
  // its own strings, so it outlives the parsed tree.
  return read(*value);
}

// ---------------------------------------------------------------------------
// PlannedOperation

void PlannedOperation::write_compact(std::string& out) const {
  out.push_back('{');
  key(out, "id", true);
  text(out, id);
  // The whole decision is embedded as an object, not as a quoted text, so PendingDecision::read
  // can take the member directly.
  key(out, "decision");
  decision.write_compact(out);
  out.push_back('}');
}

std::string PlannedOperation::serialize() const {
  std::string out;
  write_compact(out);
  return out;
}

std::optional<PlannedOperation> PlannedOperation::read(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"id", "decision"};
  std::array<const json::Value*, 2> s{};
  if (!exact_members(v, kKeys, s)) return std::nullopt;
  auto id = read_text(*s[0]);
  if (!id) return std::nullopt;
  // The decision goes through the same strict read as a stored one, so a single unknown key inside
  // it refuses the operation.
  auto decision = PendingDecision::read(*s[1]);
  if (!decision) return std::nullopt;
  return PlannedOperation{std::move(*id), std::move(*decision)};
}

// ---------------------------------------------------------------------------
// ApplyBatch

void ApplyBatch::write_compact(std::string& out) const {
  out.push_back('{');
  key(out, "id", true);
  text(out, id);
  key(out, "sessionId");
  text(out, session_id);
  key(out, "source");
  source.write_compact(out);
  key(out, "expectedSessionRevision");
  number(out, expected_session_revision);
  key(out, "confirmedAt");
  text(out, confirmed_at);
  key(out, "operations");
  out.push_back('[');
  for (std::size_t i = 0; i < operations.size(); ++i) {
    // Commas go before each element but the first: three operations get two commas, and an empty
    // list is written as [].
    if (i != 0) out.push_back(',');
    operations[i].write_compact(out);
  }
  out.push_back(']');
  out.push_back('}');
}

std::string ApplyBatch::serialize() const {
  std::string out;
  write_compact(out);
  return out;
}

std::optional<ApplyBatch> ApplyBatch::read(const json::Value& v) {
  static constexpr std::array<std::string_view, 6> kKeys = {
      "id", "sessionId", "source", "expectedSessionRevision", "confirmedAt", "operations"};
  std::array<const json::Value*, 6> s{};
  if (!exact_members(v, kKeys, s)) return std::nullopt;
  auto id = read_text(*s[0]);
  auto session_id = read_text(*s[1]);
  auto source = SourceRef::read(*s[2]);
  auto expected = s[3]->as_u64();
  auto confirmed_at = read_text(*s[4]);
  // As in PendingDecision::read, the revision is tested for presence only, so an expected revision
  // of 0 is accepted.
  if (!id || !session_id || !source || !expected || !confirmed_at) return std::nullopt;
  // Read last, so a batch with bad leading fields is refused before the list is built. One bad
  // operation refuses the batch; an empty list is accepted.
  auto operations = read_list<PlannedOperation>(*s[5]);
  if (!operations) return std::nullopt;
  // The values are passed by position and must keep this order. id, session_id and confirmed_at
  // are all texts, so a swap among them would compile unnoticed.
  return ApplyBatch{std::move(*id),           std::move(*session_id),   std::move(*source),
                    *expected,                std::move(*confirmed_at), std::move(*operations)};
}

// ---------------------------------------------------------------------------
// DiscoveredDestination

json::Value DiscoveredDestination::to_value() const {
  auto v = json::Value::empty_object();
  v.set("destination", destination.to_value());
  v.set("name", json::Value::from_string(name));
  return v;
}

std::optional<DiscoveredDestination> DiscoveredDestination::read(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"destination", "name"};
  std::array<const json::Value*, 2> s{};
  if (!exact_members(v, kKeys, s)) return std::nullopt;
  auto destination = DestinationRef::read(*s[0]);
  auto name = read_text(*s[1]);
  if (!destination || !name) return std::nullopt;
  return DiscoveredDestination{std::move(*destination), std::move(*name)};
}

// ---------------------------------------------------------------------------
// DiscoveredSession

json::Value DiscoveredSession::to_value() const {
  auto list = json::Value::empty_array();
  // Pushed in their stored order, which read_list keeps, so the destinations keep their sequence
  // through a write and a read.
  for (const auto& d : destinations) list.push_back(d.to_value());
  auto v = json::Value::empty_object();
  v.set("destinations", std::move(list));
  v.set("name", json::Value::from_string(name));
  v.set("sessionId", json::Value::from_string(session_id));
  v.set("source", source.to_value());
  return v;
}

std::optional<DiscoveredSession> DiscoveredSession::read(const json::Value& v) {
  static constexpr std::array<std::string_view, 4> kKeys = {"sessionId", "source", "name", "destinations"};
  std::array<const json::Value*, 4> s{};
  if (!exact_members(v, kKeys, s)) return std::nullopt;
  auto session_id = read_text(*s[0]);
  auto source = SourceRef::read(*s[1]);
  auto name = read_text(*s[2]);
  if (!session_id || !source || !name) return std::nullopt;
  // A session with no destinations must still carry an empty array; a missing member or null fails
  // the read.
  auto destinations = read_list<DiscoveredDestination>(*s[3]);
  if (!destinations) return std::nullopt;
  return DiscoveredSession{std::move(*session_id), std::move(*source), std::move(*name), std::move(*destinations)};
}

std::optional<std::vector<DiscoveredSession>> DiscoveredSession::deserialize(const json::Value* sessions) {
  // A null pointer stands for a missing member and gives no result, whereas an empty array gives
  // an empty vector. Callers can thus tell "no list" from "no sessions".
  if (sessions == nullptr) return std::nullopt;
  return read_list<DiscoveredSession>(*sessions);
}

// Looser than the record readers about the reply itself: members other than "sessions" are
// ignored. Each session inside is still read strictly.
std::optional<std::vector<DiscoveredSession>> DiscoveredSession::deserialize_from_reply(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  // A repeated "sessions" member is ambiguous; refuse it rather than pick one.
  if (reply.count("sessions") > 1) return std::nullopt;
  // The pointer from find is passed on unchecked because deserialize handles null itself.
  return deserialize(reply.find("sessions"));
}

// ---------------------------------------------------------------------------
// ImageDescriptor

json::Value ImageDescriptor::to_value() const {
  auto v = json::Value::empty_object();
  // Optional fields are left out when empty, not written as null as PendingDecision does with its
  // destination. With no optional field set, the object has five members: filename, height, image,
  // revision and width.
  if (container) v.set("container", json::Value::from_string(*container));
  if (duration_ms) v.set("durationMs", json::Value::from_u64(*duration_ms));
  v.set("filename", json::Value::from_string(filename));
  v.set("height", json::Value::from_u64(height));
  v.set("image", image.to_value());
  if (kind) v.set("kind", json::Value::from_string(std::string(image_kind_name(*kind))));
  if (playable) v.set("playable", json::Value::from_bool(*playable));
  v.set("revision", json::Value::from_string(revision));
  if (size_bytes) v.set("sizeBytes", json::Value::from_u64(*size_bytes));
  v.set("width", json::Value::from_u64(width));
  return v;
}

// ---------------------------------------------------------------------------
// PairingPayload

void PairingPayload::write_compact(std::string& out) const {
  out.push_back('{');
  key(out, "version", true);
  number(out, version);
  key(out, "desktopId");
  text(out, desktop_id);
  key(out, "endpoint");
  text(out, endpoint);
  key(out, "certificateFingerprint");
  text(out, certificate_fingerprint);
  // The token goes into the text as it stands, so the serialized payload needs the same care in
  // logs and storage as the token itself.
  key(out, "pairingToken");
  text(out, pairing_token);
  key(out, "expiresAt");
  text(out, expires_at);
  out.push_back('}');
}

std::string PairingPayload::serialize() const {
  std::string out;
  write_compact(out);
  return out;
}

}  // namespace sorvane::protocol
