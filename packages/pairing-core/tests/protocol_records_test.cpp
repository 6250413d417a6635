/*
 * Pins down how the protocol records are written and read back. A record has two written forms:
 * serialize() gives compact text with keys in declaration order, while to_value() followed by
 * json::to_sorted gives keys in ascending order at each level. In the other direction,
 * deserialize() starts from text and read() from an already parsed value, and both answer with an
 * empty optional when the input does not fit. Most tests build on one worked decision, held as a
 * record and as its exact text. The refusal tables swap a fragment of a valid text for a bad one,
 * so the two must be changed together with the fragments.
 */
#include "sorvane/protocol/records.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvane::protocol {
namespace {

// Keep image "i1" of the computer source "f1", revision 2, expected image
// revision "r1", into the destination folder "d1".
PendingDecision keep_into_d1() {
  // The initialisers follow declaration order, which is also the key order of the compact text:
  // image, revision, expected image revision, action, destination.
  return PendingDecision{ImageRef{SourceRef{SourceKind::Computer, "f1"}, "i1"}, 2, "r1", DecisionAction::Keep,
                         DestinationRef{DestinationKind::Folder, "d1"}};
}

// The refusal tables search this text for fragments such as "id":"d1", so altering an id or a key
// here also means altering the rows that look for it.
constexpr const char* kKeepIntoD1 =
    R"({"image":{"source":{"kind":"computer","id":"f1"},"id":"i1"},"revision":2,"expectedImageRevision":"r1","action":"keep","destination":{"kind":"folder","id":"d1"}})";

// EXPECT is used because gtest's ASSERT macros only work in functions returning void. Text that
// fails to parse is reported here and then replaced by a default value, so a mistyped sample in a
// refusal test still shows up as a failure instead of passing as a refusal.
json::Value value_of(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

// --- compact form ------------------------------------------------------------

TEST(RecordsCompact, WorkedDecisionAndOperationAreByteExactAndStable) {
  const auto d = keep_into_d1();
  EXPECT_EQ(d.serialize(), kKeepIntoD1);
  // A second call must give the same bytes, so writing may not depend on anything left over from
  // the first.
  EXPECT_EQ(d.serialize(), d.serialize());

  // The decision is embedded byte for byte: the operation's text is its own id, the worked text
  // unchanged, and one closing brace.
  const PlannedOperation op{"op1", d};
  EXPECT_EQ(op.serialize(), std::string(R"({"id":"op1","decision":)") + kKeepIntoD1 + "}");
  EXPECT_EQ(op.serialize(), op.serialize());
}

TEST(RecordsCompact, AbsentDestinationIsWrittenAsNull) {
  PendingDecision d = keep_into_d1();
  // The key stays in the text with a null value. It cannot be dropped, because the reader refuses
  // a decision whose destination key is missing.
  d.destination.reset();
  d.action = DecisionAction::Delete;
  EXPECT_EQ(d.serialize(),
            R"({"image":{"source":{"kind":"computer","id":"f1"},"id":"i1"},"revision":2,"expectedImageRevision":"r1","action":"delete","destination":null})");
  // The value form of the same record reorders nested objects too: "id" comes before "source"
  // inside the image, where the compact text has them the other way round.
  EXPECT_EQ(json::to_sorted(d.to_value()),
            R"({"action":"delete","destination":null,"expectedImageRevision":"r1","image":{"id":"i1","source":{"id":"f1","kind":"computer"}},"revision":2})");
}

TEST(RecordsCompact, TextsUseTheFixedEscaping) {
  PendingDecision d = keep_into_d1();
  // The sample holds a quote, a backslash followed by the plain letter t, then a real tab, the
  // control byte 0x01, a slash, DEL and a two-byte UTF-8 letter. Putting the backslash-t pair next
  // to the tab shows whether the two are kept apart: they must come out as \\t and \t.
  d.expected_image_revision = std::string("q\"b\\t\tc\x01/\x7f\xc3\xa9");
  const std::string bytes = d.serialize();
  // Quote, backslash and control bytes are escaped, while the slash, DEL and the UTF-8 bytes pass
  // through unchanged. The expected text joins a raw literal with an ordinary one, since hex
  // escapes are not interpreted inside a raw literal.
  EXPECT_NE(bytes.find(R"("expectedImageRevision":"q\"b\\t\tc\u0001/)"
                       "\x7f\xc3\xa9\""),
            std::string::npos)
      << bytes;
  // What was written reads back to the same record.
  auto back = PendingDecision::deserialize(bytes);
  // Stops the test here on failure, because the next line dereferences the optional.
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->eq(d));
}

TEST(RecordsCompact, BatchKeepsOperationOrderAndDeclarationOrder) {
  // The second operation differs from the first in image id, revision, action and destination, so
  // a mix-up between the two would show in the bytes.
  PendingDecision skip = keep_into_d1();
  skip.image.id = "i2";
  skip.revision = 1;
  skip.action = DecisionAction::Skip;
  skip.destination.reset();
  const ApplyBatch batch{"b1", "session-f1", SourceRef{SourceKind::Computer, "f1"}, 7, "2024-02-29T10:00:00Z",
                         {PlannedOperation{"op1", keep_into_d1()}, PlannedOperation{"op2", skip}}};
  // Operations appear in vector order, op1 then op2, and each decision sits inside its operation
  // exactly as it would be written alone.
  EXPECT_EQ(
      batch.serialize(),
      std::string(
          R"({"id":"b1","sessionId":"session-f1","source":{"kind":"computer","id":"f1"},"expectedSessionRevision":7,"confirmedAt":"2024-02-29T10:00:00Z","operations":[{"id":"op1","decision":)") +
          kKeepIntoD1 +
          R"(},{"id":"op2","decision":{"image":{"source":{"kind":"computer","id":"f1"},"id":"i2"},"revision":1,"expectedImageRevision":"r1","action":"skip","destination":null}}]})");

  // Clearing the list and zeroing the revision checks that neither counts as absent: the text
  // still carries "operations":[] and "expectedSessionRevision":0.
  ApplyBatch empty = batch.clone();
  empty.operations.clear();
  empty.expected_session_revision = 0;
  EXPECT_EQ(
      empty.serialize(),
      R"({"id":"b1","sessionId":"session-f1","source":{"kind":"computer","id":"f1"},"expectedSessionRevision":0,"confirmedAt":"2024-02-29T10:00:00Z","operations":[]})");
}

TEST(RecordsCompact, PairingPayloadIsTheInvitationText) {
  // The fingerprint is 64 repeated characters, and the expected text builds it the same way so
  // that the two lengths cannot drift apart.
  const PairingPayload p{2, "desktop-0123456789abcdef", "https://192.168.1.20:49152", std::string(64, 'f'),
                         "tok_en-1", "2024-05-01T12:00:00Z"};
  const std::string bytes = p.serialize();
  EXPECT_EQ(bytes, R"({"version":2,"desktopId":"desktop-0123456789abcdef","endpoint":"https://192.168.1.20:49152","certificateFingerprint":")" +
                       std::string(64, 'f') + R"(","pairingToken":"tok_en-1","expiresAt":"2024-05-01T12:00:00Z"})");
  EXPECT_TRUE(bytes.starts_with(R"({"version":2,"desktopId":)"));
  EXPECT_TRUE(bytes.ends_with(R"("2024-05-01T12:00:00Z"})"));
}

// --- value form --------------------------------------------------------------

TEST(RecordsValue, WorkedDecisionAndReferencesInAscendingKeyOrder) {
  // Sorting reaches into nested records: the destination is written kind first in the compact text
  // but id first here.
  EXPECT_EQ(
      json::to_sorted(keep_into_d1().to_value()),
      R"({"action":"keep","destination":{"id":"d1","kind":"folder"},"expectedImageRevision":"r1","image":{"id":"i1","source":{"id":"f1","kind":"computer"}},"revision":2})");
  // Kind names on the wire are lower case with underscores, so GooglePhotosPicker becomes
  // google_photos_picker and ImportGroup becomes import_group.
  EXPECT_EQ(json::to_sorted(SourceRef{SourceKind::GooglePhotosPicker, "s"}.to_value()),
            R"({"id":"s","kind":"google_photos_picker"})");
  EXPECT_EQ(json::to_sorted(DestinationRef{DestinationKind::ImportGroup, "g"}.to_value()),
            R"({"id":"g","kind":"import_group"})");
  EXPECT_EQ(json::to_sorted(resolution_value(Resolution::Detail)), R"("detail")");
}

TEST(RecordsValue, SessionWithDestinations) {
  const DiscoveredSession s{"session-f1",
                            SourceRef{SourceKind::Computer, "f1"},
                            "Holiday",
                            {DiscoveredDestination{DestinationRef{DestinationKind::Folder, "d1"}, "Best"},
                             DiscoveredDestination{DestinationRef{DestinationKind::Folder, "d2"}, "Rest"}}};
  EXPECT_EQ(
      json::to_sorted(s.to_value()),
      R"({"destinations":[{"destination":{"id":"d1","kind":"folder"},"name":"Best"},{"destination":{"id":"d2","kind":"folder"},"name":"Rest"}],"name":"Holiday","sessionId":"session-f1","source":{"id":"f1","kind":"computer"}})");
  // A session without destinations still writes the key with an empty array. This differs from the
  // image descriptor, whose unset optionals vanish.
  const DiscoveredSession none{"session-f2", SourceRef{SourceKind::Computer, "f2"}, "Empty", {}};
  EXPECT_EQ(json::to_sorted(none.to_value()),
            R"({"destinations":[],"name":"Empty","sessionId":"session-f2","source":{"id":"f2","kind":"computer"}})");
}

TEST(RecordsValue, ImageDescriptorLeavesOutAbsentOptionals) {
  // The five trailing nullopt values are the optional fields that the video variant below fills
  // in.
  ImageDescriptor photo{ImageRef{SourceRef{SourceKind::Computer, "f1"}, "i1"}, "a.jpg", "r1", 4032, 3024,
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const json::Value minimal = photo.to_value();
  // Five keys remain: filename, height, image, revision and width. An unset optional is left out
  // altogether, unlike a decision's destination, which is written as null.
  EXPECT_EQ(minimal.members().size(), 5u);
  EXPECT_EQ(json::to_sorted(minimal),
            R"({"filename":"a.jpg","height":3024,"image":{"id":"i1","source":{"id":"f1","kind":"computer"}},"revision":"r1","width":4032})");

  ImageDescriptor video = photo;
  video.kind = ImageKind::Video;
  video.container = "mp4";
  // False here and zero for the duration are real values. The writer has to test whether the
  // optional is set, not whether its content is truthy, or "playable":false and "durationMs":0
  // would disappear from the output.
  video.playable = false;
  video.duration_ms = 0;
  video.size_bytes = 123;
  EXPECT_EQ(
      json::to_sorted(video.to_value()),
      R"({"container":"mp4","durationMs":0,"filename":"a.jpg","height":3024,"image":{"id":"i1","source":{"id":"f1","kind":"computer"}},"kind":"video","playable":false,"revision":"r1","sizeBytes":123,"width":4032})");
}

// --- stored-decision reader ----------------------------------------------------

TEST(StoredDecision, RoundTripsAndToleratesKeyOrderAndWhiteSpace) {
  // Covers both directions: the text gives the worked record, and that record gives back the same
  // bytes.
  auto back = PendingDecision::deserialize(kKeepIntoD1);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->eq(keep_into_d1()));
  EXPECT_EQ(back->serialize(), kKeepIntoD1);

  // Keys come in another order at both levels, with a leading space and trailing carriage return,
  // line feed and tab. None of that may matter to the reader.
  auto reordered = PendingDecision::deserialize(
      " {\"destination\":null,\"action\":\"skip\",\"expectedImageRevision\":\"r1\",\"revision\":1,"
      "\"image\":{\"id\":\"i1\",\"source\":{\"id\":\"f1\",\"kind\":\"computer\"}}}\r\n\t");
  ASSERT_TRUE(reordered.has_value());
  EXPECT_EQ(reordered->action, DecisionAction::Skip);
  EXPECT_FALSE(reordered->destination.has_value());
  EXPECT_EQ(reordered->image, (ImageRef{SourceRef{SourceKind::Computer, "f1"}, "i1"}));

  // This is 2^64 - 1, the largest unsigned 64-bit value. Reading it through a double would round
  // it to 2^64, so the exact comparison shows that the digits are handled as an integer. The next
  // number up is refused in the table below.
  auto huge = PendingDecision::deserialize(
      R"({"image":{"source":{"kind":"computer","id":"f1"},"id":"i1"},"revision":18446744073709551615,"expectedImageRevision":"r1","action":"keep","destination":null})");
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->revision, 18'446'744'073'709'551'615ULL);
}

TEST(StoredDecision, RefusesEveryMalformedText) {
  // Each row replaces `what` in the worked decision with `with`.
  struct Case {
    const char* name;
    // Must occur in the worked text. Only its first occurrence is replaced.
    std::string what;
    std::string with;
  };
  const std::string base = kKeepIntoD1;
  // Apart from the rows that break the JSON itself, the rows target strict reading: the key set
  // must match exactly, names are case sensitive, and a revision must be plain digits. So 2.0, 2e0
  // and -0 are refused although they are numerically whole, and 18446744073709551616 is refused
  // for being one past the largest 64-bit value. Rows that use the whole base text as the fragment
  // replace everything.
  const Case cases[] = {
      {"extra key", R"("action":"keep",)", R"("action":"keep","note":"x",)"},
      {"destination key missing", R"(,"destination":{"kind":"folder","id":"d1"})", ""},
      {"destination empty object", R"({"kind":"folder","id":"d1"})", "{}"},
      {"destination extra key", R"("id":"d1")", R"("id":"d1","name":"n")"},
      {"source kind letter case", R"("computer")", R"("Computer")"},
      {"destination kind unknown", R"("folder")", R"("Folder")"},
      {"action unknown", R"("keep")", R"("move")"},
      {"action not a string", R"("keep")", "0"},
      {"action twice", R"("action":"keep",)", R"("action":"keep","action":"keep",)"},
      {"source key twice", R"({"kind":"computer","id":"f1"})", R"({"kind":"computer","id":"f1","id":"f1"})"},
      {"revision 2.0", R"("revision":2)", R"("revision":2.0)"},
      {"revision 2e0", R"("revision":2)", R"("revision":2e0)"},
      {"revision -1", R"("revision":2)", R"("revision":-1)"},
      {"revision -0", R"("revision":2)", R"("revision":-0)"},
      {"revision string", R"("revision":2)", R"("revision":"2")"},
      {"revision null", R"("revision":2)", R"("revision":null)"},
      {"revision 2^64", R"("revision":2)", R"("revision":18446744073709551616)"},
      {"image id not text", R"("id":"i1")", R"("id":1)"},
      {"expected revision null", R"("r1")", "null"},
      {"key letter case", R"("expectedImageRevision")", R"("ExpectedImageRevision")"},
      {"image as array", R"({"source":{"kind":"computer","id":"f1"},"id":"i1"})",
       R"([{"kind":"computer","id":"f1"},"i1"])"},
      {"byte-order mark", "{\"image\"", "\xEF\xBB\xBF{\"image\""},
      {"trailing garbage", R"("id":"d1"}})", R"("id":"d1"}}x)"},
      {"trailing comma", R"("id":"d1"}})", R"("id":"d1"},})"},
      {"not an object", base, "[]"},
      {"empty text", base, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = base;
    const auto at = text.find(c.what);
    // A fragment that no longer occurs stops the test here. Without this check, replace would be
    // called with npos and throw std::out_of_range.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.what.size(), c.with);
    EXPECT_FALSE(PendingDecision::deserialize(text).has_value()) << text;
  }
}

// --- request readers -----------------------------------------------------------

TEST(RequestReaders, BatchReadsFromAValueAndRefusesForeignKeys) {
  const ApplyBatch batch{"b1", "session-f1", SourceRef{SourceKind::Computer, "f1"}, 3, "2024-01-01T00:00:00Z",
                         {PlannedOperation{"op1", keep_into_d1()}}};
  auto read = ApplyBatch::read(value_of(batch.serialize()));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, batch);

  // An empty operation list and a session revision of 0 are both accepted, again with the keys in
  // a different order.
  auto empty = ApplyBatch::read(value_of(
      R"({"operations":[],"id":"b","sessionId":"s","source":{"kind":"phone_library","id":"x"},"expectedSessionRevision":0,"confirmedAt":""})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->operations.empty());
  EXPECT_EQ(empty->source.kind, SourceKind::PhoneLibrary);

  struct Case {
    const char* name;
    std::string what;
    std::string with;
  };
  const std::string base = batch.serialize();
  // These rows must remain valid JSON, since value_of reports text that does not parse. Removing
  // the decision works because the removed piece has balanced braces, leaving {"id":"op1"}.
  const Case cases[] = {
      {"version inside batch", R"("id":"b1",)", R"("id":"b1","version":2,)"},
      {"requestId inside batch", R"("id":"b1",)", R"("id":"b1","requestId":"r",)"},
      {"operation with extra key", R"("id":"op1",)", R"("id":"op1","x":1,)"},
      {"operation without decision", R"(,"decision":)" + std::string(kKeepIntoD1), ""},
      {"revision with fraction", R"("expectedSessionRevision":3)", R"("expectedSessionRevision":3.5)"},
      {"confirmedAt null", R"("2024-01-01T00:00:00Z")", "null"},
      {"missing sessionId", R"("sessionId":"session-f1",)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = base;
    const auto at = text.find(c.what);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.what.size(), c.with);
    EXPECT_FALSE(ApplyBatch::read(value_of(text)).has_value()) << text;
  }
  // Keeps the batch up to its operations key and ends it with an empty object plus the closing
  // brace. An empty object must not pass for an empty list.
  const std::string object_list = base.substr(0, base.find(R"("operations":)")) + R"("operations":{}})";
  EXPECT_FALSE(ApplyBatch::read(value_of(object_list)).has_value()) << object_list;
}

TEST(RequestReaders, ValuesHoldingRepeatedKeysAreRefused) {
  json::ParseOptions all;
  // Keeps both "id" members in the parsed value, so the repetition reaches SourceRef::read, which
  // has to refuse it itself instead of picking "a" or "b".
  all.duplicates = json::DuplicateKeys::KeepAll;
  auto v = json::parse(R"({"kind":"computer","id":"a","id":"b"})", all);
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(SourceRef::read(*v).has_value());
  EXPECT_FALSE(SourceRef::read(value_of(R"({"kind":"computer"})")).has_value());
  EXPECT_TRUE(SourceRef::read(value_of(R"({"id":"a","kind":"computer"})")).has_value());
}

TEST(RequestReaders, DestinationNullOrRecord) {
  auto none = PendingDecision::read(value_of(
      R"({"image":{"source":{"kind":"computer","id":"f1"},"id":"i1"},"revision":1,"expectedImageRevision":"r","action":"keep","destination":null})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->destination.has_value());
  for (const char* bad : {"{}", "\"d1\"", "[]", "false"}) {
    SCOPED_TRACE(bad);
    std::string text =
        R"({"image":{"source":{"kind":"computer","id":"f1"},"id":"i1"},"revision":1,"expectedImageRevision":"r","action":"keep","destination":)";
    text += bad;
    text += "}";
    EXPECT_FALSE(PendingDecision::read(value_of(text)).has_value());
  }
}

TEST(Enumerations, NamesRoundTripAndMatchExactly) {
  // The casts rely on the enumerators being numbered from 0 without gaps. A kind added at the end
  // is not covered until this bound is raised.
  for (std::uint8_t i = 0; i < 5; ++i) {
    const auto k = static_cast<SourceKind>(i);
    EXPECT_EQ(parse_source_kind(source_kind_name(k)), k);
  }
  // Destination kinds and decision actions share one loop because both are checked over the values
  // 0 to 2.
  for (std::uint8_t i = 0; i < 3; ++i) {
    const auto k = static_cast<DestinationKind>(i);
    EXPECT_EQ(parse_destination_kind(destination_kind_name(k)), k);
    const auto a = static_cast<DecisionAction>(i);
    EXPECT_EQ(parse_decision_action(decision_action_name(a)), a);
  }
  EXPECT_EQ(source_kind_name(SourceKind::OnedrivePersonal), "onedrive_personal");
  EXPECT_EQ(source_kind_name(SourceKind::ImportedCollection), "imported_collection");
  EXPECT_EQ(destination_kind_name(DestinationKind::Album), "album");
  EXPECT_EQ(image_kind_name(ImageKind::Photo), "photo");
  EXPECT_EQ(parse_image_kind("video"), ImageKind::Video);
  // None of these may match in any of the three parsers. They would catch a parser that ignores
  // case ("KEEP"), trims blanks ("computer ") or accepts a longer word ("folders").
  for (const char* bad : {"Computer", "computer ", "", "KEEP", "folders"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_source_kind(bad).has_value());
    EXPECT_FALSE(parse_destination_kind(bad).has_value());
    EXPECT_FALSE(parse_decision_action(bad).has_value());
  }
  EXPECT_EQ(read_resolution(value_of(R"("full")")), Resolution::Full);
  EXPECT_FALSE(read_resolution(value_of(R"("Full")")).has_value());
  // A number is refused even though it might look like an enumerator's index: only the exact name
  // as a JSON string counts.
  EXPECT_FALSE(read_resolution(value_of("2")).has_value());
  EXPECT_FALSE(read_resolution(value_of(R"({"full":null})")).has_value());
}

// --- session-list reader ---------------------------------------------------------

TEST(SessionListReader, WholeListOrNothing) {
  const std::string good =
      R"({"sessionId":"session-f1","source":{"kind":"computer","id":"f1"},"name":"A","destinations":[{"destination":{"kind":"folder","id":"d1"},"name":"D"}]})";
  const std::string other =
      R"({"sessionId":"session-f2","source":{"kind":"computer","id":"f2"},"name":"B","destinations":[]})";
  // Well formed apart from the surplus key "x".
  const std::string extra_key =
      R"({"sessionId":"session-f3","source":{"kind":"computer","id":"f3"},"name":"C","destinations":[],"x":1})";

  // The reply object is read loosely, unlike the records inside it: "type" is accepted here, and a
  // reply without it is accepted further down.
  auto list = DiscoveredSession::deserialize_from_reply(value_of("{\"type\":\"sessions\",\"sessions\":[" + good +
                                                                  "," + other + "]}"));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].destinations.at(0).destination.id, "d1");
  EXPECT_EQ((*list)[1].name, "B");

  auto empty = DiscoveredSession::deserialize_from_reply(value_of(R"({"sessions":[]})"));
  // An empty list is a successful result holding no sessions, which callers can tell apart from
  // the empty optional given for an absent key.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  struct Case {
    const char* name;
    std::string reply;
  };
  // The bad element stands between two good ones, so a reader that skips it or returns what it has
  // read so far would fail this row.
  const Case cases[] = {
      {"absent", R"({"type":"sessions"})"},
      {"object instead of array", "{\"sessions\":" + good + "}"},
      {"one bad element of several", "{\"sessions\":[" + good + "," + extra_key + "," + other + "]}"},
      {"destination with bad kind",
       R"({"sessions":[{"sessionId":"s","source":{"kind":"computer","id":"f"},"name":"A","destinations":[{"destination":{"kind":"nope","id":"d"},"name":"D"}]}]})"},
      {"reply not an object", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DiscoveredSession::deserialize_from_reply(value_of(c.reply)).has_value());
  }
  // A null argument must also come back as an empty result.
  EXPECT_FALSE(DiscoveredSession::deserialize(nullptr).has_value());
}

// --- equality ----------------------------------------------------------------------

TEST(DecisionEquality, ComparesEveryFieldAndTheDestinationPresence) {
  const PendingDecision base = keep_into_d1();
  PendingDecision no_dest = base;
  no_dest.destination.reset();

  struct Case {
    const char* name;
    PendingDecision other;
    bool equal;
  };
  // Applies one change to a fresh clone and returns it, leaving base untouched for the other rows.
  // Changes that reach through the destination pointer syntax are valid because base has a
  // destination.
  auto with = [&](auto change) {
    PendingDecision d = base.clone();
    change(d);
    return d;
  };
  const Case cases[] = {
      {"identical copy", base.clone(), true},
      {"other destination id", with([](PendingDecision& d) { d.destination->id = "d2"; }), false},
      {"other destination kind", with([](PendingDecision& d) { d.destination->kind = DestinationKind::Album; }),
       false},
      {"destination removed", no_dest, false},
      {"revision 3", with([](PendingDecision& d) { d.revision = 3; }), false},
      {"other image id", with([](PendingDecision& d) { d.image.id = "i2"; }), false},
      {"other source id", with([](PendingDecision& d) { d.image.source.id = "f2"; }), false},
      {"other source kind", with([](PendingDecision& d) { d.image.source.kind = SourceKind::PhoneLibrary; }), false},
      {"other expected revision", with([](PendingDecision& d) { d.expected_image_revision = "r2"; }), false},
      {"other action", with([](PendingDecision& d) { d.action = DecisionAction::Delete; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing in both directions matters most for the removed destination, where one side holds
    // a value and the other does not.
    EXPECT_EQ(base.eq(c.other), c.equal);
    EXPECT_EQ(c.other.eq(base), c.equal);
  }
  // Two absent destinations count as equal, so the presence check must not treat absence as a
  // mismatch in itself.
  PendingDecision a = no_dest, b = no_dest;
  EXPECT_TRUE(a.eq(b));
}

}  // namespace
}  // namespace sorvane::protocol
