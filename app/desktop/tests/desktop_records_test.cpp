// Golden bytes of every command record: key order, nulls, escaping, lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvane/app/records.h"
#include "sorvane/workspace/session.h"

namespace sorvane::app {
namespace {

TEST(Records, RuntimeInfoNamesThisBuild) {
  EXPECT_EQ(to_json(RuntimeInfo::current()), R"({"version":"0.1.0","platform":"linux"})");
}

TEST(Records, FolderInfoFromListingKeepsOrderAndDropsEntryDetails) {
  browser::FolderListing listing;
  listing.id = "f1";
  listing.name = "Holiday \"2024\"";
  // The entry's id and filename are the parts that reach the JSON. The numbers and the flag are
  // set here to show that they stay out of it.
  listing.entries.push_back({1700000000, "i1", "a.jpg", 10, false});
  // The name holds one backslash, which the JSON must double. In the raw string below it therefore
  // appears as two characters.
  listing.entries.push_back({std::nullopt, "i2", "b\\c.mp4", 20, true});
  listing.skipped = 3;
  listing.truncated = true;
  EXPECT_EQ(to_json(listing),
            R"({"id":"f1","name":"Holiday \"2024\"","images":[{"id":"i1","filename":"a.jpg"},)"
            R"({"id":"i2","filename":"b\\c.mp4"}],"skipped":3,"truncated":true})");

  // A listing without entries writes an empty array, not null, and the untouched counters appear
  // as 0 and false.
  browser::FolderListing empty;
  empty.id = "f2";
  empty.name = "Empty";
  EXPECT_EQ(to_json(empty), R"({"id":"f2","name":"Empty","images":[],"skipped":0,"truncated":false})");

  // The array is built from shared pointers, yet each element must match the text that the listing
  // gives on its own.
  const std::vector<browser::SharedListing> list{std::make_shared<const browser::FolderListing>(empty)};
  EXPECT_EQ(to_json_array(list), R"([{"id":"f2","name":"Empty","images":[],"skipped":0,"truncated":false}])");
  EXPECT_EQ(to_json_array(std::vector<browser::SharedListing>{}), "[]");
}

TEST(Records, TextsEscapeOnlyQuotesBackslashesAndControlsAndRepairBadUtf8) {
  browser::FolderListing listing;
  listing.id = "f";
  listing.name = std::string("tab\there/é\x7f") + "\xff" + "\x01";
  EXPECT_EQ(to_json(listing),
            "{\"id\":\"f\",\"name\":\"tab\\there/é\x7f\xef\xbf\xbd\\u0001\",\"images\":[],\"skipped\":0,"
            "\"truncated\":false}");
}

TEST(Records, SessionViewWithEveryPendingShape) {
  SessionView view;
  view.session_id = "session-f1";
  view.folder_id = "f1";
  view.folder_name = "Holiday";
  // The largest unsigned 64-bit value. A detour through a double would round it, so this shows
  // that the digits are written from the integer.
  view.revision = 18446744073709551615ull;
  view.image_count = 2;
  view.destinations = {{"x-4b656570", "Keep"}};
  // The last value comes from the action and a flag for whether the decision names a destination.
  // Delete applies without one, while keep and skip need it. i2 passes true with no name to show,
  // so it is applicable although its destination is null.
  view.pending = {
      {"i1", "a.jpg", "delete", std::nullopt, PendingDecisionView::is_applicable("delete", false)},
      {"i2", std::string(workspace::kUnknownPhotoName), "keep", std::nullopt, PendingDecisionView::is_applicable("keep", true)},
      {"i3", "c.jpg", "skip", std::nullopt, PendingDecisionView::is_applicable("skip", false)},
      {"i4", "d.jpg", "keep", "Keep", PendingDecisionView::is_applicable("keep", true)},
  };
  // The lines with "(unknown photo)" use the delimiter j because that name ends in a parenthesis
  // followed by a quote, which would close an ordinary raw string early.
  EXPECT_EQ(to_json(view),
            R"({"sessionId":"session-f1","folderId":"f1","folderName":"Holiday","revision":18446744073709551615,)"
            R"("imageCount":2,"destinations":[{"id":"x-4b656570","name":"Keep"}],"pending":[)"
            R"({"imageId":"i1","filename":"a.jpg","action":"delete","destination":null,"applicable":true},)"
            R"j({"imageId":"i2","filename":"(unknown photo)","action":"keep","destination":null,"applicable":true},)j"
            R"({"imageId":"i3","filename":"c.jpg","action":"skip","destination":null,"applicable":false},)"
            R"({"imageId":"i4","filename":"d.jpg","action":"keep","destination":"Keep","applicable":true}]})");

  SessionView empty;
  EXPECT_EQ(to_json(empty),
            R"({"sessionId":"","folderId":"","folderName":"","revision":0,"imageCount":0,"destinations":[],)"
            R"("pending":[]})");
}

// One pending item of an overview: a decision on `image_id` with `action`,
// naming `destination_id` when given; `found` is the name the overview
// resolved for it.
workspace::PendingView pending_item(std::string image_id, std::string filename, protocol::DecisionAction action,
                                    std::optional<std::string> destination_id, std::optional<std::string> found) {
  protocol::PendingDecision decision;
  // The id is copied here and read again for the revision below. It is moved away only in the
  // return statement, so that has to stay its last use.
  decision.image = {{protocol::SourceKind::Computer, "f1"}, image_id};
  decision.revision = 3;
  decision.expected_image_revision = "rev-" + image_id;
  decision.action = action;
  // Left empty when no id is given. Applicability follows this field and not `found`, which
  // supplies only the name to show.
  if (destination_id) decision.destination = protocol::DestinationRef{protocol::DestinationKind::Folder, *destination_id};
  return {std::move(image_id), std::move(filename), std::move(decision), std::move(found)};
}

TEST(Records, SessionViewFromAnOverviewJudgesApplicabilityByTheDecision) {
  using enum protocol::DecisionAction;
  workspace::SessionOverview overview;
  overview.session_id = "session-f1";
  overview.folder_id = "f1";
  overview.folder_name = "Holiday";
  overview.revision = 7;
  overview.image_count = 12;
  overview.destinations = {{"x-4b656570", "Keep"}, {"Later", "Later"}};
  // i2 and i5 hold the less obvious results: a keep whose destination has no known name is
  // applicable, and so is a skip that names a destination. i6 is a keep without a destination and
  // is not applicable.
  overview.pending = {
      pending_item("i1", "a.jpg", Delete, std::nullopt, std::nullopt),
      // The destination was renamed away: its name is unknown, yet the
      // decision still names one, so a confirmation acts on it.
      pending_item("i2", "b.jpg", Keep, "x-476f6e65", std::nullopt),
      pending_item("i3", "c.jpg", Skip, std::nullopt, std::nullopt),
      pending_item("i4", "d.jpg", Keep, "x-4b656570", "Keep"),
      pending_item("i5", std::string(workspace::kUnknownPhotoName), Skip, "Later", "Later"),
      pending_item("i6", "f.jpg", Keep, std::nullopt, std::nullopt),
  };
  // The conversion is given the overview to move from, so the overview must not be read after this
  // line.
  EXPECT_EQ(to_json(SessionView::from(std::move(overview))),
            R"({"sessionId":"session-f1","folderId":"f1","folderName":"Holiday","revision":7,"imageCount":12,)"
            R"("destinations":[{"id":"x-4b656570","name":"Keep"},{"id":"Later","name":"Later"}],"pending":[)"
            R"({"imageId":"i1","filename":"a.jpg","action":"delete","destination":null,"applicable":true},)"
            R"({"imageId":"i2","filename":"b.jpg","action":"keep","destination":null,"applicable":true},)"
            R"({"imageId":"i3","filename":"c.jpg","action":"skip","destination":null,"applicable":false},)"
            R"({"imageId":"i4","filename":"d.jpg","action":"keep","destination":"Keep","applicable":true},)"
            R"j({"imageId":"i5","filename":"(unknown photo)","action":"skip","destination":"Later","applicable":true},)j"
            R"({"imageId":"i6","filename":"f.jpg","action":"keep","destination":null,"applicable":false}]})");

  EXPECT_EQ(to_json(SessionView::from(workspace::SessionOverview{})),
            R"({"sessionId":"","folderId":"","folderName":"","revision":0,"imageCount":0,"destinations":[],)"
            R"("pending":[]})");
}

TEST(Records, ItemReportFromEachOutcome) {
  struct Case {
    const char* name;
    ItemResult result;
    const char* json;
  };
  // The last flag of `applied` changes the status to already_applied and leaves the message alone.
  // The 64-character text, the number after it and the flag given to `failed` do not show up in
  // the report. The code is null unless the item failed.
  const Case cases[] = {
      {"applied", ItemResult::applied("op-1", "a.jpg", std::string(64, 'a'), 1700000000, false),
       R"({"operationId":"op-1","filename":"a.jpg","status":"applied","code":null,)"
       R"("message":"Done. This change can be undone from Safety & Undo."})"},
      {"already applied", ItemResult::applied("op-2", "b.jpg", std::string(64, 'b'), 1700000000, true),
       R"({"operationId":"op-2","filename":"b.jpg","status":"already_applied","code":null,)"
       R"("message":"Done. This change can be undone from Safety & Undo."})"},
      {"failed", ItemResult::failed("op-3", "photo", "modified", true, "The photo changed since you reviewed it."),
       R"({"operationId":"op-3","filename":"photo","status":"failed","code":"modified",)"
       R"("message":"The photo changed since you reviewed it."})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json(ItemReport::from(c.result)), c.json) << c.name;
  }
  std::vector<ItemReport> reports;
  EXPECT_EQ(to_json_array(reports), "[]");
}

TEST(Records, OperationInfoWithValuesAndWithNulls) {
  // The values are matched to fields by position. Swapping two neighbouring fields of the same
  // type would still compile, and this comparison is what would show it.
  OperationInfo full{"src:op", "op", "a.jpg", "move", "Keep", "phone", "applied", true, "Holiday",
                     "Settled by reconciliation.", "/t/a.jpg", false, true, -5, 1700000000};
  EXPECT_EQ(to_json(full),
            R"({"id":"src:op","operationId":"op","filename":"a.jpg","kind":"move","destination":"Keep",)"
            R"("origin":"phone","state":"applied","undone":true,"folderName":"Holiday",)"
            R"("detail":"Settled by reconciliation.","trashLocation":"/t/a.jpg","canUndo":false,)"
            R"("canReconcile":true,"createdAt":-5,"completedAt":1700000000})");
  // The five optional fields are left empty: destination, folderName, detail, trashLocation and
  // completedAt. Their keys must stay in the text with null. createdAt is a plain 0 and must not
  // turn into null.
  OperationInfo bare{"s:o", "o", "b.jpg", "trash", std::nullopt, "desktop", "in_flight", false, std::nullopt,
                     std::nullopt, std::nullopt, false, false, 0, std::nullopt};
  EXPECT_EQ(to_json(bare),
            R"({"id":"s:o","operationId":"o","filename":"b.jpg","kind":"trash","destination":null,)"
            R"("origin":"desktop","state":"in_flight","undone":false,"folderName":null,"detail":null,)"
            R"("trashLocation":null,"canUndo":false,"canReconcile":false,"createdAt":0,"completedAt":null})");
}

TEST(Records, ActionInfo) {
  EXPECT_EQ(to_json(ActionInfo{"undone", "The photo is back."}), R"({"status":"undone","message":"The photo is back."})");
}

TEST(Records, PreviewInfoIsAPaddedStandardBase64JpegDataUrl) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* data_url;
  };
  // One leftover byte gives two characters and "==", two give three and "=", and a full group of
  // three has no padding. 0xff splits into 111111 and 110000, that is 63 and 48, hence "/w==". FB
  // EF BE gives 62 four times, hence "++++", which shows the standard alphabet and not the URL
  // one.
  const Case cases[] = {
      {{}, "data:image/jpeg;base64,"},
      {{0xff}, "data:image/jpeg;base64,/w=="},
      {{0xff, 0xd8}, "data:image/jpeg;base64,/9g="},
      {{0xff, 0xd8, 0xff}, "data:image/jpeg;base64,/9j/"},
      {{0xfb, 0xef, 0xbe, 0x00}, "data:image/jpeg;base64,++++AA=="},
  };
  for (const Case& c : cases) {
    // The bytes are not checked to be a picture, as the empty case shows. The height is 2^32 - 1,
    // which would come out negative if it passed through a signed 32-bit number.
    const PreviewInfo info = PreviewInfo::from_jpeg(c.bytes, 384, 4294967295u);
    EXPECT_EQ(info.data_url, c.data_url);
    EXPECT_EQ(to_json(info), std::string(R"({"dataUrl":")") + c.data_url + R"(","width":384,"height":4294967295})");
  }
  // Larger than one encoding chunk: whole groups per chunk, so no padding
  // appears in the middle and the length is 4 per started 3 bytes.
  std::vector<std::uint8_t> big(3 * 1024 * 1024 + 4, 0x41);
  const PreviewInfo info = PreviewInfo::from_jpeg(big, 1, 1);
  // Takes off the prefix, since the length rule holds for the encoded part alone.
  const std::string body = info.data_url.substr(kJpegDataUrlPrefix.size());
  // 3145732 bytes make 1048578 started groups of three, so 4194312 characters.
  EXPECT_EQ(body.size(), (big.size() + 2) / 3 * 4);
  // 3145732 leaves a remainder of 1 when divided by 3, so the text ends in two padding signs. The
  // first "=" being the second to last character proves that no chunk before the end was padded.
  EXPECT_EQ(body.find('='), body.size() - 2);
}

TEST(Records, PairingStatusOnAndOff) {
  PairingStatusInfo off;
  // The fingerprint is set while the service is off: it is written regardless of `running`,
  // whereas the address and port are null.
  off.fingerprint = std::string(64, 'f');
  EXPECT_EQ(to_json(off), R"({"running":false,"bindAddress":null,"port":null,"fingerprint":")" + std::string(64, 'f') +
                              R"(","loopbackOnly":false,"suggestedAddress":null})");
  // The address stands without the brackets that a URL would need, 65535 is the highest port, and
  // an empty fingerprint is written as an empty string and not as null.
  PairingStatusInfo on{true, "fe80::1", 65535, "", true, "192.168.1.20"};
  EXPECT_EQ(to_json(on), R"({"running":true,"bindAddress":"fe80::1","port":65535,"fingerprint":"",)"
                         R"("loopbackOnly":true,"suggestedAddress":"192.168.1.20"})");
}

TEST(Records, InvitationInfoCarriesThePayloadAsText) {
  InvitationInfo info;
  // This is JSON carried as text: its quotes are escaped and it stays one string member, so a
  // reader has to parse it a second time. Nesting it as an object would change the record.
  info.payload_json = R"({"version":2,"endpoint":"https://[::1]:5"})";
  info.endpoint = "https://[::1]:5";
  info.fingerprint = "ab";
  info.expires_at = "2024-01-02T03:04:05Z";
  // The same moment as the text above: 1704153600 is the start of 2 January 2024 in UTC, and 3 h 4
  // min 5 s add 11045. The record carries both forms.
  info.expires_at_unix = 1704164645;
  info.folders = {{"f1", "Holiday"}, {"f2", "Work"}};
  info.loopback_only = true;
  EXPECT_EQ(to_json(info),
            R"({"payloadJson":"{\"version\":2,\"endpoint\":\"https://[::1]:5\"}","endpoint":"https://[::1]:5",)"
            R"("fingerprint":"ab","expiresAt":"2024-01-02T03:04:05Z","expiresAtUnix":1704164645,)"
            R"("folders":[{"id":"f1","name":"Holiday"},{"id":"f2","name":"Work"}],"loopbackOnly":true})");
}

TEST(Records, DeviceInfoViewRevokedAndNot) {
  // A device that was not revoked writes null for revokedAt, so the key is present in both
  // records. The second device shows that an empty folder list stays an array.
  DeviceInfoView live{"d1", "Pixel", 100, 200, std::nullopt, {"Holiday", "A folder that is no longer open"}};
  DeviceInfoView revoked{"d2", "iPhone", 100, 200, 150, {}};
  EXPECT_EQ(to_json_array(std::vector<DeviceInfoView>{live, revoked}),
            R"([{"deviceId":"d1","name":"Pixel","pairedAt":100,"expiresAt":200,"revokedAt":null,)"
            R"("folders":["Holiday","A folder that is no longer open"]},)"
            R"({"deviceId":"d2","name":"iPhone","pairedAt":100,"expiresAt":200,"revokedAt":150,"folders":[]}])");
}

TEST(Records, PlainAnswers) {
  EXPECT_EQ(to_json_array(std::vector<std::string>{"Keep", "Später"}), R"(["Keep","Später"])");
  EXPECT_EQ(to_json_array(std::vector<std::string>{}), "[]");
  EXPECT_EQ(json_null(), "null");
  EXPECT_EQ(json_bool(true), "true");
  EXPECT_EQ(json_bool(false), "false");
}

}  // namespace
}  // namespace sorvane::app
