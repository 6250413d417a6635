// Capped reply builders: exact bytes of accepted replies, and a table of what
// each builder refuses.
#include "sorvane/protocol/replies.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace sorvane::protocol {
namespace {

using json::Value;

// Repeats a whole multi-byte sequence, which the std::string fill constructor cannot do because it
// repeats a single char. The limit tests need this to tell character counts from byte counts.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// --- sessions ---------------------------------------------------------------

DiscoveredSession session(const std::string& folder, std::size_t destinations = 1) {
  // Everything is derived from the folder id: "f1" gives session id "session-f1" and name "Folder
  // f1". Destination ids restart at "d0" for each session, so they are unique within one session
  // but shared between sessions, which one of the rows below relies on.
  DiscoveredSession s;
  s.session_id = "session-" + folder;
  s.source = SourceRef{SourceKind::Computer, folder};
  s.name = "Folder " + folder;
  for (std::size_t i = 0; i < destinations; ++i) {
    s.destinations.push_back(
        {DestinationRef{DestinationKind::Folder, "d" + std::to_string(i)}, "Sub " + std::to_string(i)});
  }
  return s;
}

TEST(ProtocolReplies, SessionsWithoutGrantsIsAnEmptyList) {
  // With nothing granted and no sessions the reply is still built, holding an empty list. Having
  // no sessions is not an error.
  const auto reply = outbound::sessions_message("r1", {}, {});
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::to_sorted(*reply),
            R"({"requestId":"r1","sessions":[],"type":"sessions","version":2})");
}

TEST(ProtocolReplies, SessionsReplyBytes) {
  const std::vector<DiscoveredSession> sessions = {session("f1")};
  // "other" is granted but has no session, which is allowed: the granted set limits what may be
  // sent and does not have to be used up. The quote in the request id must appear escaped exactly
  // once in the output.
  const auto reply = outbound::sessions_message("r\"1", {"f1", "other"}, sessions);
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::to_sorted(*reply),
            R"({"requestId":"r\"1","sessions":[{"destinations":[{"destination":{"id":"d0","kind":"folder"},)"
            R"("name":"Sub 0"}],"name":"Folder f1","sessionId":"session-f1","source":{"id":"f1","kind":"computer"}}],)"
            R"("type":"sessions","version":2})");
}

TEST(ProtocolReplies, SessionsRefusals) {
  struct Case {
    const char* name;
    // Edits the two valid sessions, f1 and f2, before the builder sees them.
    std::function<void(std::vector<DiscoveredSession>&)> change;
    bool accepted;
  };
  // Limits are tested on both sides, as with 32 and 33 destinations. Refusal covers the whole
  // reply: one bad session or destination makes the builder return nothing, even when the other
  // session is fine.
  const std::vector<Case> cases = {
      {"two granted sessions", [](auto&) {}, true},
      {"nine sessions",
       [](auto& s) {
         // Adds f3 to f9 to the two existing sessions, making nine. The call below grants all of
         // f1 to f9, so the count is the only thing wrong.
         for (int i = 3; i <= 9; ++i) s.push_back(session("f" + std::to_string(i)));
       },
       false},
      {"33 destinations", [](auto& s) { s[0] = session("f1", 33); }, false},
      {"32 destinations", [](auto& s) { s[0] = session("f1", 32); }, true},
      {"source not granted", [](auto& s) { s[1] = session("fx"); }, false},
      {"same source twice",
       [](auto& s) {
         // Only the source id changes. The session id stays "session-f2", which keeps this row
         // separate from the one about repeated session ids.
         s[1].source.id = "f1";
       },
       false},
      {"same session id twice", [](auto& s) { s[1].session_id = s[0].session_id; }, false},
      {"phone source", [](auto& s) { s[0].source.kind = SourceKind::PhoneLibrary; }, false},
      {"session id not opaque", [](auto& s) { s[0].session_id = "a..b"; }, false},
      {"name is two dots", [](auto& s) { s[0].name = ".."; }, false},
      {"name with slash", [](auto& s) { s[0].name = "a/b"; }, false},
      {"name of 129 units", [](auto& s) { s[0].name = std::string(129, 'n'); }, false},
      {"album destination",
       [](auto& s) { s[0].destinations[0].destination.kind = DestinationKind::Album; }, false},
      {"destination id not opaque", [](auto& s) { s[0].destinations[0].destination.id = ".d"; },
       false},
      {"destination name empty", [](auto& s) { s[0].destinations[0].name = ""; }, false},
      {"same destination twice in one session",
       [](auto& s) { s[0] = session("f1", 2); s[0].destinations[1].destination.id = "d0"; },
       false},
      {"same destination id in two sessions", [](auto&) {}, true},  // both sessions hold "d0"
  };
  for (const auto& c : cases) {
    // Built anew for each row, so an edit cannot carry over into the next.
    std::vector<DiscoveredSession> sessions = {session("f1"), session("f2")};
    c.change(sessions);
    const auto reply = outbound::sessions_message("r", {"f1", "f2", "f3", "f4", "f5", "f6", "f7",
                                                        "f8", "f9"},
                                                  sessions);
    EXPECT_EQ(reply.has_value(), c.accepted) << c.name;
  }
  // Every session fails with an empty granted set.
  const std::vector<DiscoveredSession> one = {session("f1")};
  // The same empty granted set that was fine without sessions must refuse as soon as there is one.
  EXPECT_FALSE(outbound::sessions_message("r", {}, one));
}

TEST(ProtocolReplies, SessionsAtEveryLimitStayUnderTheCap) {
  // The largest reply the field rules allow: 8 sessions of 32 destinations,
  // every id and name at its longest, names in three-byte characters.
  const std::string long_name = repeat("\xE3\x81\x82", 128);  // 128 units, 384 bytes
  std::set<std::string> granted;
  std::vector<DiscoveredSession> sessions;
  for (int i = 0; i < 8; ++i) {
    DiscoveredSession s;
    // One digit plus 127 characters gives a source id of 128. The leading digit keeps the eight
    // ids distinct, since repeated sources are refused.
    s.source = SourceRef{SourceKind::Computer, std::to_string(i) + std::string(127, 's')};
    // One digit plus 255 characters gives a session id of 256.
    s.session_id = std::to_string(i) + std::string(255, 'x');
    s.name = long_name;
    for (int d = 0; d < 32; ++d) {
      // Counting from 100 keeps the prefix at three digits, 100 to 131, so each destination id is
      // 3 + 253 = 256 characters long and unique within its session.
      s.destinations.push_back(
          {DestinationRef{DestinationKind::Folder, std::to_string(100 + d) + std::string(253, 'd')},
           long_name});
    }
    // Must come before the push_back below, which moves the session away together with its source
    // id.
    granted.insert(s.source.id);
    sessions.push_back(std::move(s));
  }
  const auto reply = outbound::sessions_message(std::string(256, 'r'), granted, sessions);
  // The builder has to accept the reply as well as keep it small. A cap set too low would show
  // here as a refusal of sessions that break no field rule.
  ASSERT_TRUE(reply);
  // The names alone take 8 sessions × 33 names × 384 bytes = 101,376 bytes, and the 256
  // destination ids of 256 bytes add another 65,536. Raising a field limit or a count moves this
  // total towards the cap.
  EXPECT_LE(json::to_sorted(*reply).size(), kMaxReplyBytes);
}

// --- images -----------------------------------------------------------------

ImageDescriptor photo(const std::string& id) {
  // Leaves kind, container, playable, duration and size unset. A photo without a kind is valid,
  // and so is one that names it, as a row in the refusal table shows. The source is fixed to "f1",
  // which has to match the source id given to images_message.
  ImageDescriptor d;
  d.image = ImageRef{SourceRef{SourceKind::Computer, "f1"}, id};
  d.filename = id + ".jpg";
  d.revision = "v1-100-200";
  d.width = 4000;
  d.height = 3000;
  return d;
}

ImageDescriptor video(const std::string& id) {
  // Starts from the photo and replaces the file name, so the revision, sides and source are the
  // same. The fields set after that are the ones that make it a video.
  ImageDescriptor d = photo(id);
  d.filename = id + ".mp4";
  d.kind = ImageKind::Video;
  d.container = "mp4";
  d.playable = true;
  d.duration_ms = 1500;
  d.size_bytes = 123456;
  return d;
}

TEST(ProtocolReplies, ImagesReplyBytes) {
  ImagePage page;
  page.images = {photo("i1"), video("i2")};
  page.next_cursor = "2";
  page.total_count = 7;
  // The last argument is the page limit. Two images fill it exactly, which is still accepted, and
  // the total of 7 may exceed what the page holds.
  const auto reply = outbound::images_message("r1", "session-f1", "f1", page, 2);
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::to_sorted(*reply),
            R"({"images":[{"filename":"i1.jpg","height":3000,"image":{"id":"i1","source":{"id":"f1","kind":"computer"}},)"
            R"("revision":"v1-100-200","width":4000},)"
            R"({"container":"mp4","durationMs":1500,"filename":"i2.mp4","height":3000,)"
            R"("image":{"id":"i2","source":{"id":"f1","kind":"computer"}},"kind":"video","playable":true,)"
            R"("revision":"v1-100-200","sizeBytes":123456,"width":4000}],)"
            R"("nextCursor":"2","requestId":"r1","sessionId":"session-f1","totalCount":7,"type":"images","version":2})");

  // Last page without a total: "nextCursor" null, no "totalCount".
  ImagePage last;
  last.images = {photo("i1")};
  const auto tail = outbound::images_message("r1", "s", "f1", last, 1);
  ASSERT_TRUE(tail);
  // The two unset optionals are treated differently: the cursor key stays with a null value, while
  // the total's key is left out.
  EXPECT_EQ(tail->find("nextCursor")->kind(), Value::Kind::Null);
  EXPECT_FALSE(tail->contains("totalCount"));
}

TEST(ProtocolReplies, ImagesRefusals) {
  struct Case {
    const char* name;
    // Edits a valid page in which images[0] is the photo and images[1] is the video, so the index
    // tells which set of rules a row is about.
    std::function<void(ImagePage&)> change;
    bool accepted;
  };
  // Lengths of text are counted in characters, not bytes: 255 two-byte letters (510 bytes) pass as
  // a file name, and 2048 four-byte characters (8192 bytes) pass as a cursor. The longest duration
  // is 31 × 24 × 60 × 60 × 1000 = 2,678,400,000 ms, inclusive. The largest size is 2^53 - 1, the
  // end of the range in which a double holds every integer exactly. Control characters are
  // refused, including the two-byte C1 ones, while U+00A0 just after that range is allowed.
  const std::vector<Case> cases = {
      {"photo and video", [](ImagePage&) {}, true},
      {"limit plus one", [](ImagePage& p) { p.images.push_back(photo("i3")); }, false},
      {"other source id", [](ImagePage& p) { p.images[0].image.source.id = "f2"; }, false},
      {"other source kind",
       [](ImagePage& p) { p.images[0].image.source.kind = SourceKind::GooglePhotosPicker; }, false},
      {"image id not opaque", [](ImagePage& p) { p.images[0].image.id = "C:x"; }, false},
      {"photo with playable", [](ImagePage& p) { p.images[0].playable = false; }, false},
      {"photo with container", [](ImagePage& p) { p.images[0].container = "jpg"; }, false},
      {"photo kind with duration",
       [](ImagePage& p) {
         // Naming the kind makes this differ from the row below only in the duration, and that row
         // is accepted. The refusal therefore comes from the duration and not from the explicit
         // kind.
         p.images[0].kind = ImageKind::Photo;
         p.images[0].duration_ms = 1;
       },
       false},
      {"photo kind plain", [](ImagePage& p) { p.images[0].kind = ImageKind::Photo; }, true},
      {"video without container", [](ImagePage& p) { p.images[1].container.reset(); }, false},
      {"video without playable", [](ImagePage& p) { p.images[1].playable.reset(); }, false},
      {"video without duration", [](ImagePage& p) { p.images[1].duration_ms.reset(); }, true},
      {"container upper case", [](ImagePage& p) { p.images[1].container = "MP4"; }, false},
      {"container of 9 bytes", [](ImagePage& p) { p.images[1].container = "abcdefghi"; }, false},
      {"container of 8 bytes", [](ImagePage& p) { p.images[1].container = "matroska"; }, true},
      {"empty container", [](ImagePage& p) { p.images[1].container = ""; }, false},
      {"duration of 31 days", [](ImagePage& p) { p.images[1].duration_ms = 2'678'400'000ULL; },
       true},
      {"duration past 31 days", [](ImagePage& p) { p.images[1].duration_ms = 2'678'400'001ULL; },
       false},
      {"file name of 255 characters",
       [](ImagePage& p) { p.images[0].filename = repeat("\xC3\xA9", 255); }, true},
      {"file name of 256 characters",
       [](ImagePage& p) { p.images[0].filename = repeat("\xC3\xA9", 256); }, false},
      {"file name two dots", [](ImagePage& p) { p.images[0].filename = ".."; }, false},
      {"file name one dot", [](ImagePage& p) { p.images[0].filename = "."; }, false},
      {"file name with inner dots", [](ImagePage& p) { p.images[0].filename = "a..b"; }, true},
      {"file name with NEL", [](ImagePage& p) { p.images[0].filename = "a\xC2\x85.jpg"; }, false},
      {"file name with U+00A0", [](ImagePage& p) { p.images[0].filename = "a\xC2\xA0.jpg"; }, true},
      {"file name with tab", [](ImagePage& p) { p.images[0].filename = "a\t.jpg"; }, false},
      {"file name with slash", [](ImagePage& p) { p.images[0].filename = "a/b.jpg"; }, false},
      {"file name with backslash", [](ImagePage& p) { p.images[0].filename = "a\\b.jpg"; },
       false},
      {"file name not UTF-8", [](ImagePage& p) { p.images[0].filename = "a\xFF.jpg"; }, false},
      {"empty file name", [](ImagePage& p) { p.images[0].filename = ""; }, false},
      {"revision of 257 characters",
       [](ImagePage& p) { p.images[0].revision = std::string(257, 'v'); }, false},
      {"revision with DEL", [](ImagePage& p) { p.images[0].revision = "v\x7F"; }, false},
      {"width 0", [](ImagePage& p) { p.images[0].width = 0; }, false},
      {"height over a million", [](ImagePage& p) { p.images[0].height = 1'000'001; }, false},
      {"sides of a million",
       [](ImagePage& p) { p.images[0].width = p.images[0].height = 1'000'000; }, true},
      {"size 2^53", [](ImagePage& p) { p.images[0].size_bytes = 9'007'199'254'740'992ULL; },
       false},
      {"size 2^53 - 1", [](ImagePage& p) { p.images[0].size_bytes = 9'007'199'254'740'991ULL; },
       true},
      {"empty next cursor", [](ImagePage& p) { p.next_cursor = ""; }, false},
      {"next cursor of 2048 characters",
       [](ImagePage& p) { p.next_cursor = repeat("\xF0\x9F\x98\x80", 2048); }, true},
      {"next cursor of 2049 characters",
       [](ImagePage& p) { p.next_cursor = std::string(2049, 'c'); }, false},
      {"next cursor with C1 control", [](ImagePage& p) { p.next_cursor = "\xC2\x9F"; }, false},
  };
  for (const auto& c : cases) {
    ImagePage page;
    page.images = {photo("i1"), video("i2")};
    c.change(page);
    // Two images against a limit of 2, so a row that adds one more goes over it by exactly one.
    EXPECT_EQ(outbound::images_message("r", "s", "f1", page, 2).has_value(), c.accepted) << c.name;
  }
}

// --- months -----------------------------------------------------------------

TEST(ProtocolReplies, Months) {
  struct Case {
    const char* name;
    std::vector<std::string> months;
    bool accepted;
  };
  std::vector<std::string> six_hundred;
  // Counts down from 2099-12, twelve months a year, so 600 entries cover 50 years and end at
  // 2050-01. The list has to run newest first, because the builder refuses any other order.
  for (int y = 2099; six_hundred.size() < 600; --y) {
    // The size is checked here too, so the list would stop at exactly 600 even if that number were
    // not a multiple of twelve.
    for (int m = 12; m >= 1 && six_hundred.size() < 600; --m) {
      // Pads one-digit months with a zero, since a form such as "2024-5" is refused.
      six_hundred.push_back(std::to_string(y) + (m < 10 ? "-0" : "-") + std::to_string(m));
    }
  }
  std::vector<std::string> six_hundred_one = six_hundred;
  // Older than everything before it and well formed, so the list stays in strict descending order
  // and only the count of 601 is wrong.
  six_hundred_one.push_back("0001-01");
  // The order must be strictly descending, which also rules out repeats: two equal neighbours are
  // refused just like an older month before a newer one.
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"newest first", {"2024-05", "2024-04", "2023-12"}, true},
      {"repeated month", {"2024-05", "2024-05"}, false},
      {"oldest first", {"2024-04", "2024-05"}, false},
      {"month 13", {"2024-13"}, false},
      {"month 00", {"2024-00"}, false},
      {"one-digit month", {"2024-5"}, false},
      {"with prefix", {"month:2024-05"}, false},
      {"600 months", six_hundred, true},
      {"601 months", six_hundred_one, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outbound::months_message("r", "s", c.months).has_value(), c.accepted) << c.name;
  }
  // Given newest first and expected back in that order. Sorting the reply's keys does not touch
  // the order of array elements.
  const std::vector<std::string> two = {"2024-05", "2023-01"};
  const auto reply = outbound::months_message("r1", "session-f1", two);
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::to_sorted(*reply),
            R"({"months":["2024-05","2023-01"],"requestId":"r1","sessionId":"session-f1","type":"months","version":2})");
}

// --- batch status -----------------------------------------------------------

TEST(ProtocolReplies, SummarizeBatchStatus) {
  struct Case {
    // The views point at string literals, which live for the whole program, so they stay valid
    // inside the vector.
    std::vector<std::string_view> states;
    std::string_view expected;
  };
  // The rows fix an order of precedence. A conflict wins over needs_attention, needs_attention
  // over in_flight, and in_flight over applied. Below those, applied next to not_applied or
  // unknown gives partial, and applied alone gives complete. Unknown next to not_applied gives
  // unknown, as do an empty list and a state spelled with a capital letter.
  const std::vector<Case> cases = {
      {{}, "unknown"},
      {{"applied", "not_applied"}, "partial"},
      {{"unknown", "not_applied"}, "unknown"},
      {{"applied", "conflict"}, "conflict"},
      {{"needs_attention", "in_flight"}, "needs_attention"},
      {{"in_flight", "applied"}, "in_flight"},
      {{"applied", "applied"}, "complete"},
      {{"not_applied"}, "not_applied"},
      {{"unknown", "unknown"}, "unknown"},
      {{"unknown", "applied"}, "partial"},
      {{"Applied"}, "unknown"},
      {{"conflict", "needs_attention"}, "conflict"},
  };
  for (const auto& c : cases) {
    std::string label;
    // The rows have no names, so the joined states identify the one that failed.
    for (auto s : c.states) label += std::string(s) + ",";
    EXPECT_EQ(summarize_batch_status(std::span<const std::string_view>(c.states)), c.expected)
        << label;
  }
  const std::vector<std::string> owned = {"applied", "applied"};
  // The same summary has to work on a span of std::string as well as on a span of views.
  EXPECT_EQ(summarize_batch_status(std::span<const std::string>(owned)), "complete");
}

// Builds the batch that status replies are checked against. The order of the operations, o1 then
// o2, is part of the check, because a reply listing the same entries the other way round is
// refused.
ApplyBatch two_operation_batch() {
  ApplyBatch b;
  b.id = "b1";
  b.session_id = "session-f1";
  b.source = SourceRef{SourceKind::Computer, "f1"};
  b.confirmed_at = "2024-01-01T00:00:00Z";
  for (const char* id : {"o1", "o2"}) {
    PlannedOperation op;
    op.id = id;
    // The std::string is needed because id is a plain pointer, and two C strings cannot be joined
    // with +. The images become "io1" and "io2".
    op.decision.image = ImageRef{b.source, std::string("i") + id};
    op.decision.revision = 1;
    op.decision.expected_image_revision = "r";
    op.decision.action = DecisionAction::Delete;
    b.operations.push_back(std::move(op));
  }
  return b;
}

// Produces a consistent entry for any state: completion time and undo token are filled in only for
// "applied" and are null otherwise. All five keys are present either way, as the validity check
// demands, so a row can spoil a single field of an otherwise valid entry.
Value status_entry(const std::string& id, const std::string& state) {
  Value e = Value::empty_object();
  const bool applied = state == "applied";
  e.set("operationId", Value::from_string(id));
  e.set("state", Value::from_string(state));
  e.set("completedAt", applied ? Value::from_string("2024-01-01T00:00:01Z") : Value::null());
  e.set("undoToken", applied ? Value::from_string("token-" + id) : Value::null());
  e.set("undone", Value::from_bool(false));
  return e;
}

// A sound reply for two operations: o1 applied, o2 not applied.
Value status_reply() {
  // Exactly five keys, with no version or request id, because the check refuses a reply that still
  // carries the envelope. "partial" is what the summary gives for one applied and one not_applied
  // entry, so changing an entry's state usually means changing this too.
  Value r = Value::empty_object();
  r.set("type", Value::from_string("batch_status"));
  r.set("sessionId", Value::from_string("session-f1"));
  r.set("batchId", Value::from_string("b1"));
  r.set("state", Value::from_string("partial"));
  Value ops = Value::empty_array();
  ops.push_back(status_entry("o1", "applied"));
  ops.push_back(status_entry("o2", "not_applied"));
  r.set("operations", std::move(ops));
  return r;
}

// Returns a reference into the reply, so edits through it change the reply itself. It expects
// "operations" to be present with at least k + 1 entries and checks neither.
Value& entry(Value& r, std::size_t k) { return r.find("operations")->items()[k]; }

TEST(ProtocolReplies, BatchStatusValidity) {
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
    bool accepted;
  };
  // Entry 0 is the applied operation and entry 1 the one not applied. Undoing is therefore fine on
  // entry 0 and refused on entry 1, where there is nothing to undo.
  const std::vector<Case> cases = {
      {"sound reply", [](Value&) {}, true},
      {"applied entry undone",
       [](Value& r) { entry(r, 0).set("undone", Value::from_bool(true)); }, true},
      {"sixth key", [](Value& r) { r.set("extra", Value::null()); }, false},
      {"missing state", [](Value& r) { r.erase("state"); }, false},
      {"envelope left in", [](Value& r) { r.set("version", Value::from_u64(2)); }, false},
      {"other session", [](Value& r) { r.set("sessionId", Value::from_string("session-f2")); },
       false},
      {"other batch", [](Value& r) { r.set("batchId", Value::from_string("b2")); }, false},
      {"batch id as number", [](Value& r) { r.set("batchId", Value::from_u64(1)); }, false},
      {"one entry too few", [](Value& r) { r.find("operations")->items().pop_back(); }, false},
      {"operations not an array",
       [](Value& r) { r.set("operations", Value::empty_object()); }, false},
      {"entries swapped",
       [](Value& r) { std::swap(entry(r, 0), entry(r, 1)); }, false},
      {"entry with sixth key", [](Value& r) { entry(r, 1).set("x", Value::null()); }, false},
      {"entry missing undone", [](Value& r) { entry(r, 1).erase("undone"); }, false},
      {"entry repeats a key instead of another",
       [](Value& r) {
         // append adds a second "state" where set would overwrite the first. The entry still has
         // five members, so counting them is not enough to notice that "undone" is gone.
         entry(r, 1).erase("undone");
         entry(r, 1).append("state", Value::from_string("not_applied"));
       },
       false},
      {"undone true when not applied",
       [](Value& r) { entry(r, 1).set("undone", Value::from_bool(true)); }, false},
      {"undone not a boolean", [](Value& r) { entry(r, 0).set("undone", Value::null()); }, false},
      {"completedAt text when in flight",
       [](Value& r) {
         // Rebuilds the entry as in_flight, then adds a completion time, which belongs to applied
         // entries alone.
         entry(r, 1) = status_entry("o2", "in_flight");
         entry(r, 1).set("completedAt", Value::from_string("2024-01-01T00:00:01Z"));
         // The batch state has to follow the entries: applied with in_flight sums up to in_flight.
         // Left at "partial", the reply would be refused for the wrong summary and the row would
         // no longer test the completion time.
         r.set("state", Value::from_string("in_flight"));
       },
       false},
      {"in flight entry", 
       [](Value& r) {
         // The same change without the completion time is accepted, which shows that the time
         // alone causes the refusal in the row above.
         entry(r, 1) = status_entry("o2", "in_flight");
         r.set("state", Value::from_string("in_flight"));
       },
       true},
      {"applied without completedAt",
       [](Value& r) { entry(r, 0).set("completedAt", Value::null()); }, false},
      {"applied with bad timestamp",
       [](Value& r) { entry(r, 0).set("completedAt", Value::from_string("2024-01-01 00:00:01Z")); },
       false},
      {"applied with empty token",
       [](Value& r) { entry(r, 0).set("undoToken", Value::from_string("")); }, false},
      {"token when not applied",
       [](Value& r) { entry(r, 1).set("undoToken", Value::from_string("t")); }, false},
      {"unknown operation state",
       [](Value& r) { entry(r, 1).set("state", Value::from_string("done")); }, false},
      {"other operation id",
       [](Value& r) { entry(r, 1).set("operationId", Value::from_string("o3")); }, false},
      {"batch state not the summary",
       [](Value& r) { r.set("state", Value::from_string("complete")); }, false},
      {"reply not an object", [](Value& r) { r = Value::empty_array(); }, false},
  };
  // Shared by all rows, since the edits touch only the reply.
  const ApplyBatch batch = two_operation_batch();
  for (const auto& c : cases) {
    // A fresh reply for each row is essential here, as some edits remove keys and the last one
    // replaces the whole value with an array.
    Value reply = status_reply();
    c.change(reply);
    // The session id is passed separately from the batch and must equal the one in the reply, as
    // the row with another session shows.
    EXPECT_EQ(outbound::batch_status_is_valid(reply, "session-f1", batch), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace sorvane::protocol
