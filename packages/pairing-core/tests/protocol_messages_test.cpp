// Control request parsing: outcomes and their order, every body kind, and the
// canonical form of accepted bodies.
#include "sorvane/protocol/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvane::protocol {
namespace {

using Kind = ParseFailure::Kind;

// The expected outcome of one parse: success, or a failure kind with the
// request id it must carry.
struct Outcome {
  bool ok = false;
  // Read only when ok is false; the ok() helper sets it to Invalid just to complete the aggregate.
  Kind kind = Kind::Invalid;
  // Compared exactly on failure, so nullopt demands that the result carries no id.
  std::optional<std::string> request_id;
};
Outcome ok() { return {true, Kind::Invalid, std::nullopt}; }
// Invalid and TooLarge outcomes are expected without an id, even for bodies whose requestId is
// readable.
Outcome invalid() { return {false, Kind::Invalid, std::nullopt}; }
Outcome too_large() { return {false, Kind::TooLarge, std::nullopt}; }
// Takes the id that the failure must pass on. Without an argument the row demands that none is
// reported, which is the case when the request's id is absent or malformed.
Outcome mismatch(std::optional<std::string> id = std::nullopt) {
  return {false, Kind::VersionMismatch, std::move(id)};
}

struct Case {
  const char* name;
  std::string body;
  Outcome expected;
};

// Success rows check only that the body was accepted; parsed fields are checked in
// AcceptedBodiesHoldTheirFields. For failures both the kind and the id must match. ASSERT_FALSE
// leaves just this helper, so run_table goes on with the later rows, and each message streams the
// row name because the failing line is the same for all of them.
void expect_outcome(const Case& c) {
  const auto result = parse_client_message(c.body);
  if (c.expected.ok) {
    EXPECT_TRUE(result.has_value()) << c.name;
    return;
  }
  ASSERT_FALSE(result.has_value()) << c.name;
  EXPECT_EQ(result.error().kind, c.expected.kind) << c.name;
  EXPECT_EQ(result.error().request_id, c.expected.request_id) << c.name;
}

void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) expect_outcome(c);
}

// A message with the envelope version 2 and request id "r-1" around `fields`
// (which, when not empty, start with a comma-free member list).
std::string msg(const std::string& fields) {
  // Empty fields give {"version":2,"requestId":"r-1"} with no dangling comma. The text is pasted
  // in as it stands, so callers can pass repeated keys, wrong types or malformed JSON.
  return R"({"version":2,"requestId":"r-1")" + (fields.empty() ? "" : "," + fields) + "}";
}

// Source f1 is also the one decision() writes into its image. The two have to agree, because a
// batch is refused when an operation's image belongs to a source other than the batch's own.
const std::string kSource = R"({"kind":"computer","id":"f1"})";
const std::string kImage = R"({"source":{"kind":"computer","id":"f1"},"id":"i1"})";

// image_id and action go between quotes, but destination and revision are inserted as raw JSON, so
// callers can pass null, {}, a folder object or 2.0. The defaults together form a decision that
// set_decision accepts.
std::string decision(const std::string& image_id = "i1", const std::string& action = "keep",
                     const std::string& destination = "null", const std::string& revision = "1") {
  return R"({"image":{"source":{"kind":"computer","id":"f1"},"id":")" + image_id +
         R"("},"revision":)" + revision + R"(,"expectedImageRevision":"r1","action":")" + action +
         R"(","destination":)" + destination + "}";
}

// Defaults to delete with a null destination, a combination a batch accepts; skip is refused
// there.
std::string operation(const std::string& id, const std::string& image_id,
                      const std::string& action = "delete") {
  return R"({"id":")" + id + R"(","decision":)" + decision(image_id, action) + "}";
}

// Joins the operations with commas, so an empty list gives []. extra_member is pasted before the
// closing brace and must bring its own leading comma. The session is session-f1, unlike the s or
// s1 of the other messages, and is later read back through the body.
std::string batch(const std::vector<std::string>& operations,
                  const std::string& extra_member = "") {
  std::string ops;
  for (const auto& op : operations) ops += (ops.empty() ? "" : ",") + op;
  return R"({"id":"b1","sessionId":"session-f1","source":)" + kSource +
         R"(,"expectedSessionRevision":0,"confirmedAt":"2024-02-29T12:00:00Z","operations":[)" +
         ops + "]" + extra_member + "}";
}

// Operation ids and image ids are distinct (op0 with img0, op1 with img1), so a refusal at a given
// n comes from the count and not from the duplicate rules.
std::vector<std::string> many_operations(std::size_t n) {
  std::vector<std::string> ops;
  for (std::size_t i = 0; i < n; ++i) {
    ops.push_back(operation("op" + std::to_string(i), "img" + std::to_string(i)));
  }
  return ops;
}

// The checks run in a fixed order, and the first one to fail decides the outcome. Text the JSON
// reader refuses, or a top-level value other than an object, is Invalid. Next comes the version,
// which must be spelled as the integer 2, and only then the id, type and body. So {} is a version
// mismatch, a correct version without an id is Invalid, and version -0 with a broken batch still
// reports the mismatch.
TEST(ProtocolMessages, EnvelopeAndOrderOfOutcomes) {
  // This character, U+1F600, takes four bytes in UTF-8 but two UTF-16 code units. Repeated 128
  // times it makes 512 bytes and 256 units, just at the longest id accepted, so the length cannot
  // be counted in bytes.
  const std::string astral = "\xF0\x9F\x98\x80";
  std::string id_128_astral;
  for (int i = 0; i < 128; ++i) id_128_astral += astral;
  // A mismatch passes the id on only if it is well formed: with an empty id, 257 units, a tab or a
  // number the outcome is still VersionMismatch, but without an id. Repeated keys resolve to the
  // last one before these checks, so version 2 followed by 1 is a mismatch and the reverse is
  // accepted. Key names are case-sensitive, as SessionId shows, and an unknown member is refused.
  // version and requestId belong to the outer object alone; inside batch they are refused.
  run_table({
      {"empty body", "", invalid()},
      {"only white space", " \t\r\n", invalid()},
      {"byte-order mark", "\xEF\xBB\xBF" + msg(R"("type":"list_sessions")"), invalid()},
      {"array", "[]", invalid()},
      {"string", R"("x")", invalid()},
      {"number", "2", invalid()},
      {"null", "null", invalid()},
      {"empty object", "{}", mismatch()},
      {"version without request id", R"({"version":2,"type":"list_sessions"})", invalid()},
      {"numeric request id", R"({"version":2,"requestId":7,"type":"list_sessions"})", invalid()},
      {"version as string", R"({"version":"2","requestId":"a","type":"nope"})", mismatch("a")},
      {"version 2.0", R"({"version":2.0,"requestId":"a","type":"list_sessions"})", mismatch("a")},
      {"version 2e0", R"({"version":2e0,"requestId":"a"})", mismatch("a")},
      {"version 1", R"({"version":1,"requestId":"a","type":"list_sessions"})", mismatch("a")},
      {"version null", R"({"version":null,"requestId":"a"})", mismatch("a")},
      {"version -0 beats a broken body", R"({"version":-0,"requestId":"a","batch":{}})",
       mismatch("a")},
      {"version 3, empty id", R"({"version":3,"requestId":""})", mismatch()},
      {"version 3, 257-unit id", R"({"version":3,"requestId":")" + std::string(257, 'x') + "\"}",
       mismatch()},
      {"version 3, id with tab", R"({"version":3,"requestId":"a\tb"})", mismatch()},
      {"version 3, id as number", R"({"version":3,"requestId":5})", mismatch()},
      {"syntax fault beats version", R"({"version":3,"requestId":"a",})", invalid()},
      {"missing type", msg(""), invalid()},
      {"unknown type", msg(R"("type":"list_everything")"), invalid()},
      {"type in other case", msg(R"("type":"List_Sessions")"), invalid()},
      {"numeric type", msg(R"("type":0)"), invalid()},
      {"list_sessions", msg(R"("type":"list_sessions")"), ok()},
      {"list_sessions with extra key", msg(R"("type":"list_sessions","x":1)"), invalid()},
      {"key differs in case", msg(R"("type":"resume","SessionId":"s","knownRevision":0)"),
       invalid()},
      {"256-unit request id", R"({"version":2,"requestId":")" + std::string(256, 'x') +
                                  R"(","type":"list_sessions"})",
       ok()},
      {"257-unit request id", R"({"version":2,"requestId":")" + std::string(257, 'x') +
                                  R"(","type":"list_sessions"})",
       invalid()},
      {"128 astral chars as id",
       R"({"version":2,"requestId":")" + id_128_astral + R"(","type":"list_sessions"})", ok()},
      {"NEL in id", "{\"version\":2,\"requestId\":\"a\xC2\x85\",\"type\":\"list_sessions\"}", ok()},
      {"escaped tab in id", R"({"version":2,"requestId":"a\tb","type":"list_sessions"})",
       invalid()},
      {"repeated type keeps last",
       msg(R"("type":"resume","type":"list_sessions")"), ok()},
      {"repeated version keeps last",
       R"({"version":2,"version":1,"requestId":"a","type":"list_sessions"})", mismatch("a")},
      {"repeated version, last is 2",
       R"({"version":1,"version":2,"requestId":"a","type":"list_sessions"})", ok()},
      {"trailing white space", msg(R"("type":"list_sessions")") + " \t\r\n", ok()},
      {"trailing garbage", msg(R"("type":"list_sessions")") + "x", invalid()},
      {"second value", msg(R"("type":"list_sessions")") + "{}", invalid()},
      {"form feed is not white space", msg(R"("type":"list_sessions")") + "\f", invalid()},
      {"lone surrogate escape", msg(R"("type":"list_sessions","x":"\ud800")"), invalid()},
      {"raw control char", msg("\"type\":\"list_sessions\",\"x\":\"a\x01\""), invalid()},
      {"invalid UTF-8", msg("\"type\":\"list_sessions\",\"x\":\"\xFF\""), invalid()},
      {"envelope inside batch",
       msg(R"("type":"apply_batch","batch":)" + batch({operation("o1", "i1")}, R"(,"version":2)")),
       invalid()},
      {"requestId inside batch",
       msg(R"("type":"apply_batch","batch":)" +
           batch({operation("o1", "i1")}, R"(,"requestId":"r-1")")),
       invalid()},
  });
}

TEST(ProtocolMessages, NestingLimitCountsTheOuterObject) {
  // The version check runs only once the whole text has been read, so a wrong
  // version tells a nesting the JSON reader accepted from one it refused.
  auto deep = [](std::size_t depth) {
    // The object is the first level and the arrays add depth - 1 more, so 127 gives 126 bracket
    // pairs. depth must be at least 1: it is unsigned, and depth - 1 would wrap at 0.
    return R"({"version":3,"requestId":"a","x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  // A mismatch carrying a can only come from a text that was read to its end, since the id is
  // taken from the finished object.
  expect_outcome({"127 levels are read", deep(127), mismatch("a")});
  expect_outcome({"128 levels are refused", deep(128), invalid()});
  // These brackets are never closed, so the text is Invalid whatever the depth limit. What the row
  // adds is that 100,000 openings still end in an ordinary failure result.
  expect_outcome({"very deep nesting", std::string(100000, '['), invalid()});
}

TEST(ProtocolMessages, SizeCap) {
  // A valid message padded with trailing spaces to an exact length.
  const std::string base = msg(R"("type":"list_sessions")");
  // White space after the object is allowed, so the padding changes the length and nothing else.
  // The subtraction needs base to be shorter than the cap, or the unsigned result would wrap.
  const std::string exact = base + std::string(kMaxRequestBytes - base.size(), ' ');
  ASSERT_EQ(exact.size(), kMaxRequestBytes);
  expect_outcome({"exactly the cap", exact, ok()});
  expect_outcome({"one byte over, valid JSON", exact + " ", too_large()});
  // The byte 0xFF cannot occur in UTF-8, so this text would be Invalid if its content were judged;
  // TooLarge shows that the length is compared first.
  expect_outcome({"one byte over, not JSON", std::string(kMaxRequestBytes + 1, '\xFF'),
                  too_large()});
}

// 9007199254740992 is 2^53, one past the largest safe integer in JavaScript, and is refused as a
// revision although it fits in 64 bits. knownRevision and expectedRevision may be 0, but the
// revision inside a decision may not. Integer fields also depend on the spelling: 60.0, 1e1 and
// 2.0 are refused even though their values are whole, while -0 passes as an offset.
TEST(ProtocolMessages, BodyKindsReadAndCanonicalize) {
  // Absent and null are not the same. cursor has to be present and may be null, but not an empty
  // string; pile and utcOffsetMinutes may be left out, yet null is refused for both. limit runs
  // from 1 to 100. An offset of -840 minutes, 14 hours, passes and 841 does not. Ids are stricter
  // than free text: .., .x, d/e and a:b are refused, whereas an undo token may contain a space. A
  // folder destination goes with keep and is refused with delete.
  run_table({
      {"resume", msg(R"("type":"resume","sessionId":"s","knownRevision":0)"), ok()},
      {"resume missing key", msg(R"("type":"resume","sessionId":"s")"), invalid()},
      {"resume unsafe revision",
       msg(R"("type":"resume","sessionId":"s","knownRevision":9007199254740992)"), invalid()},
      {"resume max u64",
       msg(R"("type":"resume","sessionId":"s","knownRevision":18446744073709551615)"), invalid()},
      {"resume over u64",
       msg(R"("type":"resume","sessionId":"s","knownRevision":18446744073709551616)"), invalid()},
      {"resume revision as string", msg(R"("type":"resume","sessionId":"s","knownRevision":"1")"),
       invalid()},
      {"resume null session", msg(R"("type":"resume","sessionId":null,"knownRevision":1)"),
       invalid()},
      {"resume bad session id", msg(R"("type":"resume","sessionId":"..","knownRevision":1)"),
       invalid()},

      {"list_images minimal", msg(R"("type":"list_images","sessionId":"s","cursor":null,"limit":1)"),
       ok()},
      {"list_images without cursor key", msg(R"("type":"list_images","sessionId":"s","limit":1)"),
       invalid()},
      {"list_images empty cursor",
       msg(R"("type":"list_images","sessionId":"s","cursor":"","limit":1)"), invalid()},
      {"list_images cursor as number",
       msg(R"("type":"list_images","sessionId":"s","cursor":5,"limit":1)"), invalid()},
      {"list_images null pile",
       msg(R"("type":"list_images","sessionId":"s","cursor":null,"limit":1,"pile":null)"),
       invalid()},
      {"list_images null offset",
       msg(R"("type":"list_images","sessionId":"s","cursor":null,"limit":1,"utcOffsetMinutes":null)"),
       invalid()},
      {"list_images offset 60.0",
       msg(R"("type":"list_images","sessionId":"s","cursor":null,"limit":1,"utcOffsetMinutes":60.0)"),
       invalid()},
      {"list_images offset over i32",
       msg(R"("type":"list_images","sessionId":"s","cursor":null,"limit":1,"utcOffsetMinutes":2147483648)"),
       invalid()},
      {"list_images offset -840",
       msg(R"("type":"list_images","sessionId":"s","cursor":null,"limit":1,"utcOffsetMinutes":-840)"),
       ok()},
      {"list_images offset 841",
       msg(R"("type":"list_images","sessionId":"s","cursor":null,"limit":1,"utcOffsetMinutes":841)"),
       invalid()},
      {"list_images limit 0", msg(R"("type":"list_images","sessionId":"s","cursor":null,"limit":0)"),
       invalid()},
      {"list_images limit 100",
       msg(R"("type":"list_images","sessionId":"s","cursor":null,"limit":100)"), ok()},
      {"list_images limit 101",
       msg(R"("type":"list_images","sessionId":"s","cursor":null,"limit":101)"), invalid()},
      {"list_images limit over u32",
       msg(R"("type":"list_images","sessionId":"s","cursor":null,"limit":4294967296)"), invalid()},
      {"list_images limit -1", msg(R"("type":"list_images","sessionId":"s","cursor":null,"limit":-1)"),
       invalid()},
      {"list_images bad pile",
       msg(R"("type":"list_images","sessionId":"s","cursor":null,"limit":5,"pile":"Screenshots")"),
       invalid()},

      {"list_months", msg(R"("type":"list_months","sessionId":"s")"), ok()},
      {"list_months offset -0", msg(R"("type":"list_months","sessionId":"s","utcOffsetMinutes":-0)"),
       ok()},
      {"list_months offset 1e1",
       msg(R"("type":"list_months","sessionId":"s","utcOffsetMinutes":1e1)"), invalid()},

      {"list_decisions",
       msg(R"("type":"list_decisions","sessionId":"s","expectedRevision":4,"cursor":"10","limit":20)"),
       ok()},
      {"list_decisions no cursor key",
       msg(R"("type":"list_decisions","sessionId":"s","expectedRevision":4,"limit":20)"), invalid()},
      {"list_decisions cursor with tab",
       msg(R"("type":"list_decisions","sessionId":"s","expectedRevision":4,"cursor":"a\tb","limit":20)"),
       invalid()},

      {"preview", msg(R"("type":"preview","sessionId":"s","image":)" + kImage +
                      R"(,"resolution":"full")"),
       ok()},
      {"preview unknown resolution",
       msg(R"("type":"preview","sessionId":"s","image":)" + kImage + R"(,"resolution":"huge")"),
       invalid()},
      {"preview phone source",
       msg(R"("type":"preview","sessionId":"s","image":{"source":{"kind":"phone_library","id":"f1"},"id":"i1"},"resolution":"full")"),
       invalid()},
      {"preview bad image id",
       msg(R"("type":"preview","sessionId":"s","image":{"source":{"kind":"computer","id":"f1"},"id":".x"},"resolution":"full")"),
       invalid()},

      {"set_decision", msg(R"("type":"set_decision","sessionId":"s","decision":)" + decision()),
       ok()},
      {"set_decision keep into folder",
       msg(R"("type":"set_decision","sessionId":"s","decision":)" +
           decision("i1", "keep", R"({"kind":"folder","id":"d1"})")),
       ok()},
      {"set_decision delete into folder",
       msg(R"("type":"set_decision","sessionId":"s","decision":)" +
           decision("i1", "delete", R"({"kind":"folder","id":"d1"})")),
       invalid()},
      {"set_decision empty destination",
       msg(R"("type":"set_decision","sessionId":"s","decision":)" + decision("i1", "keep", "{}")),
       invalid()},
      {"set_decision revision 0",
       msg(R"("type":"set_decision","sessionId":"s","decision":)" +
           decision("i1", "keep", "null", "0")),
       invalid()},
      {"set_decision revision 2.0",
       msg(R"("type":"set_decision","sessionId":"s","decision":)" +
           decision("i1", "keep", "null", "2.0")),
       invalid()},

      {"undo_operation",
       msg(R"("type":"undo_operation","sessionId":"s","operationId":"o","undoRequestId":"u","undoToken":"tok en")"),
       ok()},
      {"undo_operation empty token",
       msg(R"("type":"undo_operation","sessionId":"s","operationId":"o","undoRequestId":"u","undoToken":"")"),
       invalid()},
      {"undo_operation bad request id",
       msg(R"("type":"undo_operation","sessionId":"s","operationId":"o","undoRequestId":"a:b","undoToken":"t")"),
       invalid()},

      {"create_folder", msg(R"("type":"create_folder","sessionId":"s","name":"New")"), ok()},
      {"create_folder blank name", msg(R"("type":"create_folder","sessionId":"s","name":"   ")"),
       invalid()},
      {"create_folder name ok, session bad",
       msg(R"("type":"create_folder","sessionId":"","name":" New ")"), invalid()},

      {"reset_session", msg(R"("type":"reset_session","sessionId":"s","expectedRevision":0)"), ok()},
      {"reset_session negative",
       msg(R"("type":"reset_session","sessionId":"s","expectedRevision":-1)"), invalid()},
      {"open_subfolder", msg(R"("type":"open_subfolder","sessionId":"s","destinationId":"d")"), ok()},
      {"open_subfolder bad destination",
       msg(R"("type":"open_subfolder","sessionId":"s","destinationId":"d/e")"), invalid()},
      {"operation_preview", msg(R"("type":"operation_preview","sessionId":"s","operationId":"o")"),
       ok()},
      {"operation_preview extra key",
       msg(R"("type":"operation_preview","sessionId":"s","operationId":"o","resolution":"full")"),
       invalid()},
  });
}

TEST(ProtocolMessages, BatchRulesThroughTheParser) {
  // The action is the only fault here: o2 and i2 differ from the ids of the operation beside it,
  // so the duplicate rules cannot be what refuses the batch.
  const std::string skip = operation("o2", "i2", "skip");
  std::string other_source = operation("o2", "i2");
  // Replaces the first "f1", two quotes and two letters, hence the 4. That is the source id inside
  // the image, so this operation's image names source f2 while the batch around it keeps f1.
  other_source.replace(other_source.find("\"f1\""), 4, "\"f2\"");
  // Both kinds carry a whole batch and are held to the same rules, so a rule changed for one and
  // not the other fails here.
  for (const char* type : {"apply_batch", "batch_status"}) {
    const std::string head = std::string(R"("type":")") + type + R"(","batch":)";
    // A batch holds 1 to 1,000 operations. The row with 1,001 expects Invalid and not TooLarge, so
    // its text has to stay under the byte cap for the count rule to be reached; longer text in the
    // helpers could break that. Operation ids and images must each be unique: o1 twice fails even
    // with two different images, and i1 twice fails even under two different operation ids.
    run_table({
        {"one operation", msg(head + batch({operation("o1", "i1")})), ok()},
        {"no operations", msg(head + batch({})), invalid()},
        {"1000 operations", msg(head + batch(many_operations(1000))), ok()},
        {"1001 operations", msg(head + batch(many_operations(1001))), invalid()},
        {"repeated operation id",
         msg(head + batch({operation("o1", "i1"), operation("o1", "i2")})), invalid()},
        {"repeated image", msg(head + batch({operation("o1", "i1"), operation("o2", "i1")})),
         invalid()},
        {"skip operation", msg(head + batch({operation("o1", "i1"), skip})), invalid()},
        {"image of another source", msg(head + batch({operation("o1", "i1"), other_source})),
         invalid()},
        {"extra member beside batch", msg(head + batch({operation("o1", "i1")}) + R"(,"x":1)"),
         invalid()},
        {"batch missing", msg(std::string(R"("type":")") + type + "\""), invalid()},
    });
  }
}

// Each block parses one message and looks at the fields, which the outcome tables leave unchecked.
// ASSERT_TRUE comes before the result is dereferenced. std::get throws if the body holds another
// alternative, so a message read as the wrong kind fails too.
TEST(ProtocolMessages, AcceptedBodiesHoldTheirFields) {
  {
    auto m = parse_client_message(
        msg(R"("type":"list_images","sessionId":"s1","cursor":null,"limit":7)"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->request_id, "r-1");
    EXPECT_EQ(m->body.type_name(), "list_images");
    const auto& b = std::get<ClientBody::ListImages>(m->body.kind);
    EXPECT_EQ(b.session_id, "s1");
    // The null cursor ends up as nullopt, and so do the pile and offset that were left out, so a
    // reader of the struct sees no difference between the two cases.
    EXPECT_EQ(b.cursor, std::nullopt);
    EXPECT_EQ(b.limit, 7u);
    EXPECT_EQ(b.pile, std::nullopt);
    EXPECT_EQ(b.utc_offset_minutes, std::nullopt);
  }
  {
    // type comes last and the other members are shuffled, so the parser cannot depend on seeing
    // the type, or a given member, first.
    auto m = parse_client_message(msg(
        R"("limit":3,"pile":"big_videos","utcOffsetMinutes":-90,"cursor":"c","sessionId":"s1","type":"list_images")"));
    ASSERT_TRUE(m);
    const auto& b = std::get<ClientBody::ListImages>(m->body.kind);
    EXPECT_EQ(b.cursor, "c");
    EXPECT_EQ(b.pile, "big_videos");
    EXPECT_EQ(b.utc_offset_minutes, -90);
  }
  {
    // A new folder's name comes back trimmed, inner spaces kept.
    auto m = parse_client_message(
        msg(R"("type":"create_folder","sessionId":"s1","name":"  Two  words\u3000")"));
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<ClientBody::CreateFolder>(m->body.kind).name, "Two  words");
  }
  {
    auto m = parse_client_message(msg(R"("type":"apply_batch","batch":)" +
                                      batch({operation("o1", "i1"), operation("o2", "i2")})));
    ASSERT_TRUE(m);
    const auto& b = std::get<ClientBody::ApplyBatch>(m->body.kind).batch;
    ASSERT_EQ(b.operations.size(), 2u);
    // Index 1 must be the second operation sent: the order of the request is kept.
    EXPECT_EQ(b.operations[1].id, "o2");
    EXPECT_EQ(b.operations[1].decision.action, DecisionAction::Delete);
    // This message has no sessionId beside its type; session_id() has to take it from inside the
    // batch.
    EXPECT_EQ(m->body.session_id(), "session-f1");
  }
  {
    auto m = parse_client_message(msg(R"("type":"preview","sessionId":"s1","image":)" + kImage +
                                      R"(,"resolution":"detail")"));
    ASSERT_TRUE(m);
    const auto& b = std::get<ClientBody::Preview>(m->body.kind);
    EXPECT_EQ(b.resolution, Resolution::Detail);
    EXPECT_EQ(b.image.id, "i1");
  }
  {
    auto m = parse_client_message(msg(R"("type":"list_sessions")"));
    ASSERT_TRUE(m);
    // A list_sessions request names no session, so callers of session_id() must be ready for
    // nullopt.
    EXPECT_EQ(m->body.session_id(), std::nullopt);
  }
}

// The position in this list is the index passed to client_body_type_name, so a new kind needs its
// name at the matching place. The size is asserted first, because a kind added without a name here
// would otherwise go unnoticed by the loop.
TEST(ProtocolMessages, TypeNamesFollowTheKindOrder) {
  const std::vector<std::string> names = {
      "list_sessions", "resume",         "list_images",   "list_months",    "list_decisions",
      "preview",       "set_decision",   "apply_batch",   "batch_status",   "undo_operation",
      "create_folder", "reset_session",  "open_subfolder", "operation_preview"};
  ASSERT_EQ(names.size(), kClientBodyKinds);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(client_body_type_name(i), names[i]);
  }
  // The first index past the last kind gives an empty name.
  EXPECT_EQ(client_body_type_name(kClientBodyKinds), "");
}

// canonicalize changes the body in place and signals success through its result. The first call
// cuts the leading tab and space, then the trailing space and no-break space (C2 A0 in UTF-8). The
// second call must find nothing left to change, which the copy taken between the two verifies.
TEST(ProtocolMessages, CanonicalizeIsIdempotentAndOnlyTrims) {
  ClientBody body{ClientBody::CreateFolder{"s1", "\t Name \xC2\xA0"}};
  ASSERT_TRUE(body.canonicalize());
  const ClientBody once = body;
  ASSERT_TRUE(body.canonicalize());
  EXPECT_EQ(body, once);
  EXPECT_EQ(std::get<ClientBody::CreateFolder>(body.kind).name, "Name");

  // A Resume body has no name to trim, so it must come out equal to the copy made before the call.
  ClientBody resume{ClientBody::Resume{"s1", 5}};
  const ClientBody before = resume;
  ASSERT_TRUE(resume.canonicalize());
  EXPECT_EQ(resume, before);
}

// present gives the value in the requested type, or nullopt when it is null, of another type or
// out of range. Nothing is coerced: the string 1 is not an integer, and the number 1 is not a
// string.
TEST(ProtocolMessages, PresentReader) {
  EXPECT_EQ(present<std::int32_t>(json::Value::from_i64(-2147483648LL)), INT32_MIN);
  EXPECT_EQ(present<std::int32_t>(json::Value::from_i64(2147483647LL)), INT32_MAX);
  // 2147483648 is one more than INT32_MAX; it must give nullopt and not wrap round to a negative
  // number.
  EXPECT_EQ(present<std::int32_t>(json::Value::from_i64(2147483648LL)), std::nullopt);
  EXPECT_EQ(present<std::int32_t>(json::Value::null()), std::nullopt);
  EXPECT_EQ(present<std::int32_t>(json::Value::from_string("1")), std::nullopt);
  EXPECT_EQ(present<std::string>(json::Value::from_string("p")), "p");
  EXPECT_EQ(present<std::string>(json::Value::null()), std::nullopt);
  EXPECT_EQ(present<std::string>(json::Value::from_u64(1)), std::nullopt);
}

}  // namespace
}  // namespace sorvane::protocol
