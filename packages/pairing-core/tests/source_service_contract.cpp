// The workspace's promises through the ports, checked through the ports only.
#include "source_service_contract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sorvane::pairing::contract {

namespace {

namespace json = protocol::json;
using protocol::ClientBody;

// An empty text is refused first because all_of is true for an empty range. The range comparison
// takes ASCII digits only, so signs and spaces fail.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYY-MM" with a month 01 to 12.
bool is_month_text(std::string_view s) {
  // The length test comes first so that s[4] and both substr calls stay in range. The digit tests
  // in turn make the subtraction of '0' below valid.
  if (s.size() != 7 || s[4] != '-' || !all_digits(s.substr(0, 4)) || !all_digits(s.substr(5, 2))) return false;
  // For "2024-06" this gives 0 * 10 + 6 = 6, which passes; "2024-13" gives 13 and is refused.
  const int month = (s[5] - '0') * 10 + (s[6] - '0');
  return month >= 1 && month <= 12;
}

// Grants are source ids, not session ids; the catalog checks depend on that difference.
std::set<std::string> granted_of(const ContractWorld& w) { return {w.source_id}; }

// Every image id of the session, walking pages of `limit`.
std::vector<std::string> walk_pages(const ContractWorld& w, std::uint32_t limit) {
  std::vector<std::string> ids;
  std::optional<std::string> cursor;
  std::uint64_t offset = 0;
  // The bound stops a service whose cursors never end. With 3 images and limit 1 the walk needs 3
  // calls and the loop allows 5, so a correct service always returns from inside the loop.
  for (std::size_t guard = 0; guard <= w.image_count + 1; ++guard) {
    auto page = w.service->list_images(w.source_id, w.session_id,
                                       cursor ? std::optional<std::string_view>(*cursor) : std::nullopt, limit,
                                       std::nullopt, 0);
    // The helper returns a value, so it can't use the ASSERT macros, which need a void function.
    // It records the failure and hands back the ids gathered so far.
    if (!page) {
      ADD_FAILURE() << "list_images failed at offset " << offset << ": " << service_error_name(page.error());
      return ids;
    }
    EXPECT_LE(page->images.size(), limit);
    // The total covers the whole session on every page, not the size of the page at hand.
    EXPECT_EQ(page->total_count, std::optional<std::uint32_t>(static_cast<std::uint32_t>(w.image_count)));
    for (const auto& d : page->images) {
      EXPECT_EQ(d.image.source.kind, protocol::SourceKind::Computer);
      EXPECT_EQ(d.image.source.id, w.source_id);
      ids.push_back(d.image.id);
    }
    // A cursor is the decimal offset of the next image. With 3 images and limit 2, the page at 0
    // must name "2" and the page at 2 must name none. With 4 images the page at 2 is already the
    // last, since 2 + 2 is not below 4, so no empty page may follow a full one.
    if (offset + limit < w.image_count) {
      EXPECT_EQ(page->next_cursor, std::optional<std::string>(std::to_string(offset + limit)))
          << "page at offset " << offset;
    } else {
      EXPECT_EQ(page->next_cursor, std::nullopt) << "last page at offset " << offset;
    }
    // The walk follows the cursor the service gave, while offset only tracks what that cursor
    // should be.
    if (!page->next_cursor) return ids;
    cursor = page->next_cursor;
    offset += limit;
  }
  ADD_FAILURE() << "paging did not end";
  return ids;
}

// Reads from offset 0 to the end, using the count of bytes gathered so far as the next offset.
// Short reads are therefore fine, and a read of 0 bytes is the only normal way out.
std::vector<std::uint8_t> read_all(MediaRead& media) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 257> buffer{};  // odd size: reads straddle any internal chunking
  for (;;) {
    auto n = media.read_at(out.size(), buffer);
    if (!n) {
      ADD_FAILURE() << "read_at(" << out.size() << ") failed: " << n.error().text();
      return out;
    }
    if (*n == 0) return out;
    EXPECT_LE(*n, buffer.size());
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    // Without this stop, a reader that never answers 0 would loop and grow the vector without end.
    // Up to one buffer beyond the stated length is let through here; the caller's comparison with
    // the expected bytes catches such a surplus.
    if (out.size() > media.len() + buffer.size()) {
      ADD_FAILURE() << "read past the stated length";
      return out;
    }
  }
}

// ---------------------------------------------------------------------------
// The promises

void world_is_well_formed(const ContractWorld& w) {
  ASSERT_NE(w.service, nullptr);
  // Other checks build session ids by this same rule, for example to name a session for a folder
  // that is not open.
  EXPECT_EQ(w.session_id, "session-" + w.source_id);
  // Three images make the walks with limits 1 and 2 cross at least one page boundary.
  EXPECT_GE(w.image_count, 3u);
  EXPECT_NE(w.source_id, w.absent_source_id);
}

void session_source_answers_the_folder_of_an_open_session(const ContractWorld& w) {
  EXPECT_EQ(w.service->session_source(w.session_id), std::optional<std::string>(w.source_id));
}

// The lookup must match the whole text exactly: no trimming, no case folding, and no match on a
// prefix of a longer id.
void session_source_answers_none_for_anything_else(const ContractWorld& w) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"bare prefix", "session-"},
      {"folder not open", "session-" + w.absent_source_id},
      {"source id alone", w.source_id},
      {"longer id", w.session_id + "x"},
      {"upper-case prefix", "SESSION-" + w.source_id},
      {"leading space", " " + w.session_id},
      {"trailing NUL", w.session_id + std::string(1, '\0')},
  };
  for (const auto& [name, session] : cases) {
    EXPECT_EQ(w.service->session_source(session), std::nullopt) << name;
  }
}

void catalog_lists_the_granted_open_session(const ContractWorld& w) {
  auto sessions = w.service->session_catalog("device-1", granted_of(w));
  ASSERT_TRUE(sessions.has_value()) << service_error_name(sessions.error());
  // The size is asserted before front() is called, which is undefined on an empty list.
  ASSERT_EQ(sessions->size(), 1u);
  const auto& s = sessions->front();
  EXPECT_EQ(s.session_id, w.session_id);
  EXPECT_EQ(s.source, (protocol::SourceRef{protocol::SourceKind::Computer, w.source_id}));
  EXPECT_LE(s.destinations.size(), protocol::kMaxDestinationsPerSession);
}

// Grants that match no open folder give an empty list, not an error. A session id in the granted
// set counts for nothing, because grants are matched by source id.
void catalog_keeps_to_the_granted_set_and_ignores_the_device(const ContractWorld& w) {
  const std::vector<std::pair<const char*, std::set<std::string>>> cases = {
      {"nothing granted", {}},
      {"only a folder that is not open", {w.absent_source_id}},
      {"only a session id", {w.session_id}},
  };
  for (const auto& [name, granted] : cases) {
    auto sessions = w.service->session_catalog("device-1", granted);
    ASSERT_TRUE(sessions.has_value()) << name;
    EXPECT_TRUE(sessions->empty()) << name;
  }
  // The set now mixes an open folder with one that is not open, so the final loop can show that
  // every listed session comes from a granted source.
  std::set<std::string> wide = granted_of(w);
  wide.insert(w.absent_source_id);
  auto a = w.service->session_catalog("device-1", wide);
  auto b = w.service->session_catalog("another-device", wide);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_LE(a->size(), protocol::kMaxSessions);
  for (const auto& s : *a) EXPECT_TRUE(wide.contains(s.source.id)) << s.source.id;
}

// The size and the set comparison work together: the right number of ids with no repeats means no
// image was skipped in favour of another. Walking with several limits shows that the page size
// does not change the outcome.
void pages_cover_every_image_once(const ContractWorld& w) {
  for (const std::uint32_t limit : {1u, 2u, 100u}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const auto ids = walk_pages(w, limit);
    EXPECT_EQ(ids.size(), w.image_count);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "an image repeats";
    EXPECT_NE(std::find(ids.begin(), ids.end(), w.photo_id), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), w.video_id), ids.end());
  }
}

// Cursor text is read as an unsigned decimal number: one leading plus and leading zeros are
// allowed, everything else is NotFound. An empty cursor is an error too, unlike a missing one,
// which means the first page.
void cursor_text_rules(const ContractWorld& w) {
  auto first = w.service->list_images(w.source_id, w.session_id, std::nullopt, 2, std::nullopt, 0);
  ASSERT_TRUE(first.has_value());
  for (const char* same : {"0", "+0", "00"}) {
    auto page = w.service->list_images(w.source_id, w.session_id, std::string_view(same), 2, std::nullopt, 0);
    ASSERT_TRUE(page.has_value()) << same;
    EXPECT_EQ(*page, *first) << same;
  }
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"empty", ""},
      {"lone plus", "+"},
      {"negative", "-1"},
      {"two signs", "++1"},
      {"letters", "abc"},
      {"trailing letter", "1x"},
      {"hex", "0x1"},
      {"space", " 1"},
      {"overflow", "18446744073709551616"},
  };
  for (const auto& [name, cursor] : bad) {
    auto page = w.service->list_images(w.source_id, w.session_id, std::string_view(cursor), 2, std::nullopt, 0);
    ASSERT_FALSE(page.has_value()) << name;
    EXPECT_EQ(page.error(), ServiceError::NotFound) << name;
  }
  // A valid cursor at or past the end is an empty last page, not an error.
  for (const std::uint64_t at : {std::uint64_t{w.image_count}, std::uint64_t{w.image_count} + 5}) {
    const std::string cursor = std::to_string(at);
    auto page = w.service->list_images(w.source_id, w.session_id, std::string_view(cursor), 2, std::nullopt, 0);
    ASSERT_TRUE(page.has_value()) << cursor;
    EXPECT_TRUE(page->images.empty()) << cursor;
    EXPECT_EQ(page->next_cursor, std::nullopt) << cursor;
  }
}

// Pile ids are matched strictly: case counts, and a month needs two digits from 01 to 12. An empty
// pile is refused, whereas a missing one lists without a filter.
void pile_must_be_a_pile_id(const ContractWorld& w) {
  for (const char* pile : {"", "holiday", "month:2024-13", "month:2024-6", "Screenshots"}) {
    auto page = w.service->list_images(w.source_id, w.session_id, std::nullopt, 10, std::string_view(pile), 0);
    ASSERT_FALSE(page.has_value()) << pile;
    EXPECT_EQ(page.error(), ServiceError::NotFound) << pile;
  }
  // Only success is required here, since the world need not hold any image for these piles; a
  // known pile may be empty.
  for (const char* pile : {"screenshots", "big_videos", "month:2024-06"}) {
    auto page = w.service->list_images(w.source_id, w.session_id, std::nullopt, 10, std::string_view(pile), 0);
    EXPECT_TRUE(page.has_value()) << pile;
  }
}

// Listings are chosen by source id alone. A made-up session must give the same page and the same
// months as the real one, not an error.
void session_argument_of_listings_is_ignored(const ContractWorld& w) {
  auto right = w.service->list_images(w.source_id, w.session_id, std::nullopt, 100, std::nullopt, 0);
  auto other = w.service->list_images(w.source_id, "session-elsewhere", std::nullopt, 100, std::nullopt, 0);
  ASSERT_TRUE(right.has_value());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*right, *other);
  auto months_right = w.service->list_months(w.source_id, w.session_id, 0);
  auto months_other = w.service->list_months(w.source_id, "session-elsewhere", 0);
  ASSERT_TRUE(months_right.has_value());
  ASSERT_TRUE(months_other.has_value());
  EXPECT_EQ(*months_right, *months_other);
}

void months_are_newest_first_and_once(const ContractWorld& w) {
  // The order must hold for a zero, a positive and a negative offset, as shifting the time can
  // move an image into a neighbouring month.
  for (const std::int32_t offset : {0, 840, -840}) {
    auto months = w.service->list_months(w.source_id, w.session_id, offset);
    ASSERT_TRUE(months.has_value()) << offset;
    for (std::size_t i = 0; i < months->size(); ++i) {
      EXPECT_TRUE(is_month_text((*months)[i])) << (*months)[i];
      if (i > 0) {
        // Comparing text works as comparing dates because both parts have fixed width with leading
        // zeros: "2024-10" is greater than "2024-09". The strict comparison also rules out a month
        // listed twice.
        EXPECT_GT((*months)[i - 1], (*months)[i]) << "not strictly newest first at " << i;
      }
    }
  }
}

// The revision an image page gives for `image_id`; empty when no page lists it.
std::string page_revision_of(const ContractWorld& w, std::string_view image_id) {
  // Only one page of up to 100 images is read and no cursor is followed, so the image has to be
  // among the first 100. A failed listing also gives the empty string, which the caller must treat
  // as not found.
  auto page = w.service->list_images(w.source_id, w.session_id, std::nullopt, 100, std::nullopt, 0);
  if (!page) return {};
  for (const auto& d : page->images) {
    if (d.image.id == image_id) return d.revision;
  }
  return {};
}

void preview_of_a_photo_is_a_jpeg_with_its_revision(const ContractWorld& w) {
  // A preview names the same revision of the photo as its page does, so a
  // phone can tell that both show one content.
  const std::string revision = page_revision_of(w, w.photo_id);
  ASSERT_FALSE(revision.empty()) << "the photo is on the first page";
  for (const Resolution r : {Resolution::Thumbnail, Resolution::Detail, Resolution::Full}) {
    auto p = w.service->preview(w.source_id, w.photo_id, r);
    ASSERT_TRUE(p.has_value()) << resolution_text(r) << ": " << service_error_name(p.error());
    EXPECT_EQ(p->media_type, PreviewMediaType::Jpeg);
    // The size is asserted before the two bytes are read. FF D8 is the start-of-image marker that
    // opens every JPEG.
    ASSERT_GE(p->data.size(), 2u);
    EXPECT_EQ(p->data[0], 0xFF);
    EXPECT_EQ(p->data[1], 0xD8);
    EXPECT_GE(p->width, 1u);
    EXPECT_GE(p->height, 1u);
    EXPECT_EQ(p->image_revision, revision);
  }
}

void failures_are_values_and_never_stale(const ContractWorld& w) {
  // The lambda is generic because the calls return results with different value types. A failing
  // ASSERT leaves only the lambda, so the cases after it still run.
  auto never_stale = [](const char* what, const auto& result) {
    ASSERT_FALSE(result.has_value()) << what;
    EXPECT_NE(result.error(), ServiceError::StaleRevision) << what;
  };
  never_stale("preview of an unknown image", w.service->preview(w.source_id, "no-such-image", Resolution::Thumbnail));
  never_stale("preview in a folder not open",
              w.service->preview(w.absent_source_id, w.photo_id, Resolution::Thumbnail));
  never_stale("images of a folder not open",
              w.service->list_images(w.absent_source_id, w.session_id, std::nullopt, 10, std::nullopt, 0));
  never_stale("months of a folder not open", w.service->list_months(w.absent_source_id, w.session_id, 0));
  never_stale("unknown operation", w.service->operation_preview(w.source_id, "no-such-operation"));
  never_stale("media of an unknown image", w.service->open_media(w.source_id, "no-such-image"));
  never_stale("playlist of an unknown image", w.service->playback_playlist(w.source_id, "no-such-image"));
  // Here the source and the video both exist and only the segment index is out of range.
  never_stale("segment past any video's end", w.service->playback_segment(w.source_id, w.video_id, 999'999));

  // This case stands apart because it pins the exact error, where the cases above only exclude
  // StaleRevision.
  auto op = w.service->operation_preview(w.absent_source_id, "op-1");
  ASSERT_FALSE(op.has_value());
  EXPECT_EQ(op.error(), ServiceError::NotFound) << "operation preview in a folder that is not open";
}

void open_media_serves_the_video_by_offset(const ContractWorld& w) {
  auto opened = w.service->open_media(w.source_id, w.video_id);
  ASSERT_TRUE(opened.has_value()) << service_error_name(opened.error());
  ASSERT_NE(opened->media, nullptr);
  EXPECT_EQ(opened->media_type, w.video_media_type);
  MediaRead& media = *opened->media;
  EXPECT_EQ(media.len(), w.video_bytes.size());
  EXPECT_EQ(read_all(media), w.video_bytes);

  std::array<std::uint8_t, 16> buffer{};
  // Reading at the end or beyond it is a success with 0 bytes, not an error; read_all relies on
  // this to stop.
  for (const std::uint64_t past : {media.len(), media.len() + 1, media.len() + 1'000'000}) {
    auto n = media.read_at(past, buffer);
    ASSERT_TRUE(n.has_value()) << past;
    EXPECT_EQ(*n, 0u) << "offset " << past;
  }
  // Offsets are absolute: a read in the middle answers the bytes found there.
  if (w.video_bytes.size() > 8) {
    // For a video of 20 bytes this starts at byte 10, and the 16-byte buffer can receive at most
    // the 10 that remain. Only the n bytes returned are compared, so a short read passes as long
    // as it is not empty.
    const std::uint64_t mid = w.video_bytes.size() / 2;
    auto n = media.read_at(mid, buffer);
    ASSERT_TRUE(n.has_value());
    ASSERT_GE(*n, 1u);
    for (std::size_t i = 0; i < *n; ++i) EXPECT_EQ(buffer[i], w.video_bytes[mid + i]) << "byte " << mid + i;
  }
  EXPECT_EQ(media.len(), w.video_bytes.size()) << "the length stays";
}

void open_media_refuses_a_photo(const ContractWorld& w) {
  auto opened = w.service->open_media(w.source_id, w.photo_id);
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error(), ServiceError::StaleRevision);
}

// These requests have calls of their own on the service, so control must turn them down even when
// their session and image are valid.
void control_answers_unavailable_for_kinds_it_does_not_carry(const ContractWorld& w) {
  protocol::ImageRef image{{protocol::SourceKind::Computer, w.source_id}, w.photo_id};
  const std::vector<std::pair<const char*, ClientBody>> cases = {
      {"list_sessions", ClientBody{ClientBody::ListSessions{}}},
      {"list_images", ClientBody{ClientBody::ListImages{w.session_id, std::nullopt, 10, std::nullopt, std::nullopt}}},
      {"list_months", ClientBody{ClientBody::ListMonths{w.session_id, std::nullopt}}},
      {"preview", ClientBody{ClientBody::Preview{w.session_id, image, Resolution::Thumbnail}}},
      {"operation_preview", ClientBody{ClientBody::OperationPreview{w.session_id, "op-1"}}},
  };
  for (const auto& [name, body] : cases) {
    EXPECT_EQ(w.service->control("device-1", w.source_id, body), ControlReply::unavailable()) << name;
  }
}

void control_resume_answers_the_session_reply(const ContractWorld& w) {
  const ClientBody body{ClientBody::Resume{w.session_id, 0}};
  const ControlReply reply = w.service->control("device-1", w.source_id, body);
  const json::Value* value = reply.message_value();
  // Each pointer is asserted before it is followed, so a missing or wrongly typed field ends the
  // check with a failure and not a crash.
  ASSERT_NE(value, nullptr) << "resume of an open session is a message";
  ASSERT_TRUE(value->is_object());
  const json::Value* type = value->find("type");
  ASSERT_NE(type, nullptr);
  ASSERT_NE(type->as_string(), nullptr);
  EXPECT_EQ(*type->as_string(), "session");
  const json::Value* session = value->find("sessionId");
  ASSERT_NE(session, nullptr);
  ASSERT_NE(session->as_string(), nullptr);
  EXPECT_EQ(*session->as_string(), w.session_id);
  const json::Value* revision = value->find("revision");
  ASSERT_NE(revision, nullptr);
  EXPECT_TRUE(revision->as_u64().has_value());
  EXPECT_FALSE(value->contains("version")) << "the service adds the envelope";
  EXPECT_FALSE(value->contains("requestId")) << "the service adds the envelope";

  // The device id is ignored.
  EXPECT_EQ(w.service->control("another-device", w.source_id, body), reply);
}

void control_resume_of_a_folder_not_open_is_unavailable(const ContractWorld& w) {
  const ClientBody body{ClientBody::Resume{"session-" + w.absent_source_id, 0}};
  EXPECT_EQ(w.service->control("device-1", w.absent_source_id, body), ControlReply::unavailable());
}

// Many threads repeat the same three calls on one service, and each answer must equal the one
// known beforehand. The threads only count differences; the assertions on the counts run on the
// main thread once the others have finished.
void concurrent_calls_agree_with_serial_ones(const ContractWorld& w) {
  auto expected_page = w.service->list_images(w.source_id, w.session_id, std::nullopt, 100, std::nullopt, 0);
  ASSERT_TRUE(expected_page.has_value());
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  // Each thread writes only its own slot, so the counters need no lock or atomic.
  std::array<int, kThreads> mismatches{};
  {
    // The inner block matters: destroying the vector joins every jthread, so the counts are final,
    // and safe to read, before the loop after it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, &expected_page, &mismatches, t] {
        for (int i = 0; i < kRounds; ++i) {
          if (w.service->session_source(w.session_id) != std::optional<std::string>(w.source_id)) ++mismatches[t];
          auto page = w.service->list_images(w.source_id, w.session_id, std::nullopt, 100, std::nullopt, 0);
          if (!page || *page != *expected_page) ++mismatches[t];
          auto opened = w.service->open_media(w.source_id, w.video_id);
          if (!opened || opened->media == nullptr || opened->media->len() != w.video_bytes.size()) ++mismatches[t];
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// A check runs only if it is listed here, and its name becomes the test name. The table is
// constant-initialised and lives for the whole program, so registration during static
// initialisation can read it and tests can keep pointers to its entries.
constexpr ContractCheck kChecks[] = {
    {"WorldIsWellFormed", world_is_well_formed},
    {"SessionSourceAnswersTheFolderOfAnOpenSession", session_source_answers_the_folder_of_an_open_session},
    {"SessionSourceAnswersNoneForAnythingElse", session_source_answers_none_for_anything_else},
    {"CatalogListsTheGrantedOpenSession", catalog_lists_the_granted_open_session},
    {"CatalogKeepsToTheGrantedSetAndIgnoresTheDevice", catalog_keeps_to_the_granted_set_and_ignores_the_device},
    {"PagesCoverEveryImageOnce", pages_cover_every_image_once},
    {"CursorTextRules", cursor_text_rules},
    {"PileMustBeAPileId", pile_must_be_a_pile_id},
    {"SessionArgumentOfListingsIsIgnored", session_argument_of_listings_is_ignored},
    {"MonthsAreNewestFirstAndOnce", months_are_newest_first_and_once},
    {"PreviewOfAPhotoIsAJpegWithItsRevision", preview_of_a_photo_is_a_jpeg_with_its_revision},
    {"FailuresAreValuesAndNeverStale", failures_are_values_and_never_stale},
    {"OpenMediaServesTheVideoByOffset", open_media_serves_the_video_by_offset},
    {"OpenMediaRefusesAPhoto", open_media_refuses_a_photo},
    {"ControlAnswersUnavailableForKindsItDoesNotCarry", control_answers_unavailable_for_kinds_it_does_not_carry},
    {"ControlResumeAnswersTheSessionReply", control_resume_answers_the_session_reply},
    {"ControlResumeOfAFolderNotOpenIsUnavailable", control_resume_of_a_folder_not_open_is_unavailable},
    {"ConcurrentCallsAgreeWithSerialOnes", concurrent_calls_agree_with_serial_ones},
};

// Adapts one table entry to a GoogleTest test.
class ContractTest : public ::testing::Test {
 public:
  ContractTest(WorldFactory factory, const ContractCheck* check) : factory_(std::move(factory)), check_(check) {}
  void TestBody() override {
    // The world is built inside the test body, so each check gets a fresh one and no state carries
    // over from another check; it is destroyed when the body ends.
    const ContractWorld world = factory_();
    check_->run(world);
  }

 private:
  WorldFactory factory_;
  const ContractCheck* check_;
};

}  // namespace

std::span<const ContractCheck> contract_checks() { return kChecks; }

// Adds one test per table entry under the given suite name, so the same promises can be run
// against several implementations. GoogleTest needs this to happen before RUN_ALL_TESTS. Each
// lambda holds its own copy of the factory, because it runs after this function has returned;
// GoogleTest deletes the test object it creates.
bool register_source_service_contract(const std::string& suite, WorldFactory factory) {
  for (const ContractCheck& check : kChecks) {
    ::testing::RegisterTest(suite.c_str(), check.name, nullptr, nullptr, __FILE__, __LINE__,
                            [factory, c = &check]() -> ::testing::Test* { return new ContractTest(factory, c); });
  }
  // The constant result lets a caller register from the initialiser of a static variable.
  return true;
}

}  // namespace sorvane::pairing::contract
