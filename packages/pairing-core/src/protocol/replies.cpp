// Capped reply builders and the batch-state summary.
//
// Every builder validates the whole input first and only then builds, so a
// refusal never leaves half a reply behind.
#include "sorvane/protocol/replies.h"

#include <algorithm>
#include <initializer_list>
#include <unordered_set>
#include <utility>

#include "sorvane/protocol/errors.h"
#include "sorvane/protocol/field_rules.h"

namespace sorvane::protocol {
namespace {

// Reduces the states of a batch to one word. The rules run from top to bottom and the first match
// wins, so their order is the precedence. The result views string literals and stays valid after
// `states` is gone.
template <class Text>
std::string_view summarize(std::span<const Text> states) {
  const auto any = [&](std::string_view s) {
    return std::any_of(states.begin(), states.end(), [&](const Text& t) { return t == s; });
  };
  const auto all = [&](std::string_view s) {
    return std::all_of(states.begin(), states.end(), [&](const Text& t) { return t == s; });
  };
  // std::all_of is true for an empty range, so without this line the answer for no states would
  // hang on which all() test happens to come first.
  if (states.empty()) return "unknown";
  // A single conflict outweighs everything else: "applied" with "conflict" gives "conflict".
  if (any("conflict")) return "conflict";
  if (all("unknown")) return "unknown";
  // Tested before in_flight, so a batch that is still running already reports an operation that
  // needs attention.
  if (any("needs_attention")) return "needs_attention";
  if (any("in_flight")) return "in_flight";
  if (all("applied")) return "complete";
  if (all("not_applied")) return "not_applied";
  // Reached only when the states are mixed: "applied" with "not_applied", or "applied" with
  // "unknown", gives "partial".
  if (any("applied")) return "partial";
  // Left for mixes without any applied operation, such as "not_applied" with "unknown".
  return "unknown";
}

}  // namespace

std::string_view summarize_batch_status(std::span<const std::string_view> states) {
  return summarize(states);
}

std::string_view summarize_batch_status(std::span<const std::string> states) {
  return summarize(states);
}

}  // namespace sorvane::protocol

namespace sorvane::outbound {
namespace {

using protocol::json::Value;

// A text of an image page: valid UTF-8, 1 to `max_chars` characters, no C0
// control, no DEL and no C1 control (U+0080 to U+009F). Stricter than
// free_text on purpose: these texts come from file names on disk.
bool page_text(std::string_view text, std::size_t max_chars) {
  // The limit counts characters, not bytes: 255 two-byte characters take 510 bytes and still fit a
  // limit of 255.
  const auto count = protocol::char_count(text);
  if (!count || *count < 1 || *count > max_chars) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and be
    // taken for C0 controls in the next test.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // In valid UTF-8, C2 followed by 80..9F is exactly U+0080..U+009F.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

bool is_container_name(std::string_view text) {
  // One to eight lowercase ASCII letters or digits: "mp4" passes, "MP4" and ".mp4" do not.
  if (text.empty() || text.size() > 8) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// Decides whether one session may be listed. It sees a single session, so uniqueness across
// sessions is left to sessions_message.
bool session_ok(const protocol::DiscoveredSession& s, const std::set<std::string>& granted) {
  if (s.source.kind != protocol::SourceKind::Computer) return false;
  if (!protocol::is_source_id(s.source.id)) return false;
  // A well-formed source id is not enough; it must also be in the granted set, or the whole reply
  // is refused.
  if (!granted.contains(s.source.id)) return false;
  if (!protocol::is_opaque_id(s.session_id)) return false;
  if (!protocol::is_display_name(s.name)) return false;
  if (s.destinations.size() > protocol::kMaxDestinationsPerSession) return false;
  // Holds views into the ids of `s`, which outlives the set, so nothing is copied.
  std::unordered_set<std::string_view> destination_ids;
  for (const protocol::DiscoveredDestination& d : s.destinations) {
    if (d.destination.kind != protocol::DestinationKind::Folder) return false;
    if (!protocol::is_opaque_id(d.destination.id)) return false;
    if (!protocol::is_display_name(d.name)) return false;
    // insert reports false in `second` for an id already present, so a destination id may occur
    // only once within a session.
    if (!destination_ids.insert(d.destination.id).second) return false;
  }
  return true;
}

bool image_ok(const protocol::ImageDescriptor& image, std::string_view source_id) {
  if (image.image.source.kind != protocol::SourceKind::Computer) return false;
  // Ties each image to the source the page is for; one image from another source is enough to
  // refuse the page.
  if (image.image.source.id != source_id) return false;
  if (!protocol::is_opaque_id(image.image.id)) return false;
  if (!page_text(image.filename, 255)) return false;
  // These two pass page_text but name directories, and the next line bars both kinds of path
  // separator, so the name stays a single path component.
  if (image.filename == "." || image.filename == "..") return false;
  if (image.filename.find_first_of("/\\") != std::string::npos) return false;
  if (!page_text(image.revision, 256)) return false;
  if (image.width < 1 || image.width > protocol::kMaxImageSide) return false;
  if (image.height < 1 || image.height > protocol::kMaxImageSide) return false;
  // kind is optional, and an empty optional never equals Video, so an image without a kind follows
  // the photo rules below.
  if (image.kind == protocol::ImageKind::Video) {
    if (!image.container || !is_container_name(*image.container)) return false;
    // Tests presence, not the value: a video marked as not playable is fine, one that does not say
    // is refused. The duration may be absent.
    if (!image.playable) return false;
    if (image.duration_ms && *image.duration_ms > protocol::kMaxVideoDurationMs) return false;
  } else if (image.container || image.playable || image.duration_ms) {
    // Container, playable and duration belong to videos only; a photo carrying any of them is
    // refused.
    return false;
  }
  if (image.size_bytes && !protocol::is_safe_integer(*image.size_bytes)) return false;
  return true;
}

// The value of `key` in `object` when it occurs exactly once; null otherwise.
const Value* unique_member(const Value& object, std::string_view key) {
  // Missing and repeated keys both become null, which text_equals then treats as a mismatch.
  return object.count(key) == 1 ? object.find(key) : nullptr;
}

// True when `object` is an object holding exactly `keys`, each once.
bool has_exactly(const Value& object, std::initializer_list<std::string_view> keys) {
  // Size and counts work together: for two expected keys, an object with "type" twice has the
  // right size but fails the count. The expected keys must themselves be distinct.
  if (!object.is_object() || object.members().size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(),
                     [&](std::string_view k) { return object.count(k) == 1; });
}

// A null pointer, a value that is not a text and a different text all give false, so lookups can
// be passed in unchecked.
bool text_equals(const Value* v, std::string_view expected) {
  const std::string* s = v == nullptr ? nullptr : v->as_string();
  return s != nullptr && *s == expected;
}

bool status_entry_ok(const Value& entry, const protocol::PlannedOperation& op,
                     std::string_view& state_out) {
  // Must stay first: the code below dereferences the results of find without a null test, relying
  // on all five keys being there.
  if (!has_exactly(entry, {"completedAt", "operationId", "state", "undoToken", "undone"})) {
    return false;
  }
  const std::string* state = entry.find("state")->as_string();
  if (state == nullptr) return false;
  if (std::find(protocol::kOperationStates.begin(), protocol::kOperationStates.end(), *state) ==
      protocol::kOperationStates.end()) {
    return false;
  }
  // Compared with the planned operation at the same position, so the right ids in another order
  // are refused.
  if (!text_equals(entry.find("operationId"), op.id)) return false;

  const bool applied = *state == "applied";
  const Value& completed = *entry.find("completedAt");
  const Value& token = *entry.find("undoToken");
  const auto undone = entry.find("undone")->as_bool();
  // Tests that the member is a boolean; its value is read as *undone further down.
  if (!undone) return false;
  // An applied operation needs a completion time and an undo token, and undone may be either
  // value. In any other state both must be null and undone false.
  if (applied) {
    const std::string* at = completed.as_string();
    if (at == nullptr || !protocol::is_utc_timestamp(*at)) return false;
    const std::string* t = token.as_string();
    if (t == nullptr || !protocol::free_text(*t)) return false;
  } else {
    if (!completed.is_null() || !token.is_null() || *undone) return false;
  }
  // Set only on success. The view points into the string held by `entry`, so it is valid only as
  // long as the reply is.
  state_out = *state;
  return true;
}

}  // namespace

std::optional<Value> sessions_message(std::string_view request_id,
                                      const std::set<std::string>& granted,
                                      std::span<const protocol::DiscoveredSession> sessions) {
  if (sessions.size() > protocol::kMaxSessions) return std::nullopt;
  std::unordered_set<std::string_view> session_ids;
  std::unordered_set<std::string_view> source_ids;
  for (const protocol::DiscoveredSession& s : sessions) {
    // One bad session refuses the whole message; it is not dropped from the list.
    if (!session_ok(s, granted)) return std::nullopt;
    if (!session_ids.insert(s.session_id).second) return std::nullopt;
    // A source may appear in one session only, even when the session ids differ.
    if (!source_ids.insert(s.source.id).second) return std::nullopt;
  }

  Value list = Value::empty_array();
  for (const protocol::DiscoveredSession& s : sessions) list.push_back(s.to_value());
  Value reply = Value::empty_object();
  reply.set("type", Value::from_string("sessions"));
  reply.set("sessions", std::move(list));
  Value message = protocol::envelope(request_id, std::move(reply));

  // Measured once, in the form the route writes; the bytes are then dropped.
  std::string scratch;
  // The envelope is measured as a whole, so the request id and wrapper count towards the limit
  // along with the sessions.
  protocol::json::write_sorted(scratch, message);
  if (scratch.size() > protocol::kMaxReplyBytes) return std::nullopt;
  return message;
}

std::optional<Value> images_message(std::string_view request_id, std::string_view session_id,
                                    std::string_view source_id, const protocol::ImagePage& page,
                                    std::uint32_t limit) {
  // A page larger than the limit is refused, not cut, since dropping images would not match the
  // page's cursor.
  if (page.images.size() > limit) return std::nullopt;
  for (const protocol::ImageDescriptor& image : page.images) {
    if (!image_ok(image, source_id)) return std::nullopt;
  }
  if (page.next_cursor && !page_text(*page.next_cursor, 2048)) return std::nullopt;

  Value images = Value::empty_array();
  for (const protocol::ImageDescriptor& image : page.images) images.push_back(image.to_value());
  Value reply = Value::empty_object();
  reply.set("type", Value::from_string("images"));
  reply.set("sessionId", Value::from_string(std::string(session_id)));
  reply.set("images", std::move(images));
  // nextCursor is always present, null when there is no further cursor, while totalCount is left
  // out when unknown.
  reply.set("nextCursor", page.next_cursor ? Value::from_string(*page.next_cursor) : Value::null());
  if (page.total_count) reply.set("totalCount", Value::from_u64(*page.total_count));
  return protocol::envelope(request_id, std::move(reply));
}

std::optional<Value> months_message(std::string_view request_id, std::string_view session_id,
                                    std::span<const std::string> months) {
  if (months.size() > protocol::kMaxMonths) return std::nullopt;
  // The format is checked through the pile id rule, so "2024-05" is tested as "month:2024-05". A
  // repeated month fails the order test, because equal texts are not strictly descending.
  for (std::size_t i = 0; i < months.size(); ++i) {
    if (!protocol::is_pile_id("month:" + months[i])) return std::nullopt;
    // Strictly newest first: byte order, which for "YYYY-MM" is time order.
    if (i > 0 && !(months[i - 1] > months[i])) return std::nullopt;
  }

  Value list = Value::empty_array();
  for (const std::string& m : months) list.push_back(Value::from_string(m));
  Value reply = Value::empty_object();
  reply.set("type", Value::from_string("months"));
  reply.set("sessionId", Value::from_string(std::string(session_id)));
  reply.set("months", std::move(list));
  return protocol::envelope(request_id, std::move(reply));
}

bool batch_status_is_valid(const Value& reply, std::string_view session_id,
                           const protocol::ApplyBatch& batch) {
  // Guards the unchecked find("operations") below. "type" only has to be present; its text is not
  // compared here.
  if (!has_exactly(reply, {"type", "sessionId", "batchId", "state", "operations"})) return false;
  if (!text_equals(unique_member(reply, "sessionId"), session_id)) return false;
  if (!text_equals(unique_member(reply, "batchId"), batch.id)) return false;
  const Value& operations = *reply.find("operations");
  // Equal sizes make index k valid in both lists in the loop below.
  if (!operations.is_array() || operations.items().size() != batch.operations.size()) {
    return false;
  }
  std::vector<std::string_view> states;
  states.reserve(batch.operations.size());
  for (std::size_t k = 0; k < batch.operations.size(); ++k) {
    std::string_view state;
    if (!status_entry_ok(operations.items()[k], batch.operations[k], state)) return false;
    states.push_back(state);
  }
  // The overall state is recomputed from the entries and must agree: "applied" and "not_applied"
  // require "partial", so a reply claiming "complete" is refused. An empty batch requires
  // "unknown".
  return text_equals(reply.find("state"), protocol::summarize_batch_status(states));
}

}  // namespace sorvane::outbound
