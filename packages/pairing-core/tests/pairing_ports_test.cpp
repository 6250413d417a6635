// The port records, the in-memory workspace, and the workspace contract run
// against it (including proof that the contract catches a faulty workspace).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fake_source_service.h"
#include "source_service_contract.h"
#include "sorvane/pairing/ports.h"

namespace sorvane::pairing {
namespace {

using testing::FakeMediaRead;
using testing::FakeSourceService;
using testing::SourceOp;

// ---------------------------------------------------------------------------
// Records

TEST(ServiceErrorTest, MapsEachVariantToItsCodeAndPlaybackAnswer) {
  // One row holds a variant and the four answers derived from it: its own name, the protocol code
  // it is reported as, that code's status number, and whether playback treats it as missing media.
  struct Row {
    ServiceError error;
    std::string_view name;
    std::string_view code;
    std::uint16_t status;
    bool playback_not_found;
  };
  // NotFound is reported with the same code and status as Unavailable, "unavailable" and 503, so a
  // client reading the code cannot tell the two apart. The difference survives in the name and in
  // the playback answer, which is true for NotFound and false for Unavailable.
  const Row rows[] = {
      {ServiceError::NotFound, "not_found", "unavailable", 503, true},
      {ServiceError::StaleRevision, "stale_revision", "stale_revision", 409, true},
      {ServiceError::Unavailable, "unavailable", "unavailable", 503, false},
      {ServiceError::PosterUnavailable, "poster_unavailable", "poster_unavailable", 503, false},
  };
  // Ties the table to the enumeration: once kServiceErrorCount grows, the test stops here until
  // the new variant has a row.
  ASSERT_EQ(std::size(rows), kServiceErrorCount);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(service_error_name(row.error), row.name);
    EXPECT_EQ(protocol::error_code_text(service_error_code(row.error)), row.code);
    EXPECT_EQ(protocol::error_code_status(service_error_code(row.error)), row.status);
    EXPECT_EQ(playback_error_is_not_found(row.error), row.playback_not_found);
  }
  // A value outside the enumeration is answered as the safe "unavailable".
  const auto stray = static_cast<ServiceError>(200);
  EXPECT_EQ(service_error_code(stray), protocol::ErrorCode::Unavailable);
  EXPECT_FALSE(playback_error_is_not_found(stray));
}

TEST(PreviewMediaTypeTest, ContentTypes) {
  EXPECT_EQ(preview_media_type_text(PreviewMediaType::Jpeg), "image/jpeg");
  EXPECT_EQ(preview_media_type_text(PreviewMediaType::Webp), "image/webp");
}

// The accepted form is one optional plus followed by digits and nothing else. Other text gives an
// empty optional rather than zero, so a malformed cursor cannot pass as the first page.
TEST(ParsePageCursorTest, DecimalWithOptionalPlus) {
  struct Row {
    const char* name;
    std::string_view text;
    std::optional<std::uint64_t> offset;
  };
  // The overflow rows probe different weaknesses of a parser. 18446744073709551616 has as many
  // digits as the largest accepted value, so counting digits cannot refuse it and the arithmetic
  // must notice the overflow. "-0" is refused for its sign even though its value would fit.
  const Row rows[] = {
      {"zero", "0", 0},
      {"plain", "42", 42},
      {"leading zeros", "007", 7},
      {"plus", "+5", 5},
      {"largest", "18446744073709551615", UINT64_MAX},
      {"empty", "", std::nullopt},
      {"lone plus", "+", std::nullopt},
      {"two plus", "++5", std::nullopt},
      {"minus", "-5", std::nullopt},
      {"minus zero", "-0", std::nullopt},
      {"inner space", "4 2", std::nullopt},
      {"trailing letter", "5a", std::nullopt},
      {"plus after digit", "5+", std::nullopt},
      {"overflow by one", "18446744073709551616", std::nullopt},
      {"overflow by length", "999999999999999999999", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_page_cursor(row.text), row.offset) << row.name;
}

TEST(ControlReplyTest, MessageValueOnlyForMessages) {
  auto value = protocol::json::Value::empty_object();
  value.set("type", protocol::json::Value::from_string("session"));
  const ControlReply message = ControlReply::message(value);
  ASSERT_NE(message.message_value(), nullptr);
  EXPECT_EQ(*message.message_value(), value);
  // The other three kinds of reply must answer a null pointer, so a caller has to test the pointer
  // before reading the value.
  for (const ControlReply& other : {ControlReply::unavailable(), ControlReply::stale_revision(),
                                    ControlReply::rejected(protocol::ErrorCode::AlreadyExists)}) {
    EXPECT_EQ(other.message_value(), nullptr);
    EXPECT_NE(other, message);
  }
  // Two rejections are equal just when their codes are, so comparing replies in a test also
  // compares the reason.
  EXPECT_NE(ControlReply::rejected(protocol::ErrorCode::AlreadyExists),
            ControlReply::rejected(protocol::ErrorCode::InvalidName));
}

// ---------------------------------------------------------------------------
// The contract, run against the in-memory workspace

contract::ContractWorld sample_world() {
  // A new fake is built on each call, so scripting one world leaves the next untouched. The ids
  // and the image count repeat what the sample fake holds, and the contract compares the two, so a
  // change to the sample data has to be made here as well.
  auto fake = testing::make_sample_fake();
  contract::ContractWorld world;
  world.service = fake;
  world.source_id = "folder-a";
  world.session_id = "session-folder-a";
  world.image_count = 5;
  world.photo_id = "img-1";
  world.video_id = "img-4";
  // The expected video content is computed instead of stored. Keeping the low eight bits of i * 7
  // + 3 gives 3 for byte 0, 10 for byte 1, 255 for byte 36 and 6 for byte 37 (262 - 256). The
  // pattern repeats after 256 bytes and not sooner, so a read served from a slightly wrong offset
  // shows different bytes.
  world.video_bytes.resize(1000);
  for (std::size_t i = 0; i < world.video_bytes.size(); ++i) {
    world.video_bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  world.video_media_type = "video/mp4";
  world.absent_source_id = "folder-b";  // known, but its session is closed
  return world;
}

// The constant exists for its initialiser, which registers the contract's tests before main runs
// them. The function itself is handed over, not a finished world, so the contract can build worlds
// when it needs them.
[[maybe_unused]] const bool kFakeContract =
    contract::register_source_service_contract("FakeSourceServiceContract", sample_world);

// Short reads must not change what a reader assembles.
[[maybe_unused]] const bool kShortReadContract =
    contract::register_source_service_contract("FakeSourceServiceShortReadsContract", [] {
      // With at most 3 bytes a read, the 1000-byte video takes at least 334 reads (333 * 3 = 999,
      // and one more). The downcast holds because sample_world puts a FakeSourceService into the
      // world.
      auto world = sample_world();
      std::static_pointer_cast<FakeSourceService>(world.service)->set_media_script({.max_chunk = 3, .fail_from = std::nullopt});
      return world;
    });

// Runs one check and answers how many failures it reported, without letting
// them fail the surrounding test.
std::size_t failures_of(std::string_view check_name, const contract::ContractWorld& world) {
  const auto checks = contract::contract_checks();
  const auto it = std::find_if(checks.begin(), checks.end(),
                               [&](const contract::ContractCheck& c) { return c.name == check_name; });
  if (it == checks.end()) {
    // Reported before the intercepting reporter exists, so this one does fail the surrounding
    // test. Otherwise a misspelt check name would look like a check that found no failures.
    ADD_FAILURE() << "no check named " << check_name;
    return 0;
  }
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // The reporter collects results from this thread alone, so a failure raised on another thread
    // would not be counted. It hands reporting back to gtest at the closing brace.
    it->run(world);
  }
  return static_cast<std::size_t>(results.size());
}

// Each row pairs one fault with the check that has to notice it. The check first runs on a healthy
// fake and then on the sabotaged one, which shows that the failure comes from the fault and not
// from the check or the sample data.
TEST(SourceServiceContractTest, CatchesAFaultyWorkspace) {
  struct Row {
    const char* name;
    std::function<void(FakeSourceService&)> sabotage;
    std::string_view check;
  };
  // Some faults are plain refusals, others are answers of the right type that break the contract,
  // such as a stale revision where the operation must not report one. The media row fails from
  // offset 500 of 1000, so the video opens and its first half still reads.
  const Row rows[] = {
      {"session_source accepts any session",
       [](FakeSourceService& f) { f.set_session_source([](std::string_view) { return std::string("folder-a"); }); },
       "SessionSourceAnswersNoneForAnythingElse"},
      {"catalog refused", [](FakeSourceService& f) { f.fail(SourceOp::SessionCatalog, ServiceError::Unavailable); },
       "CatalogListsTheGrantedOpenSession"},
      {"listing answers a stale revision",
       [](FakeSourceService& f) { f.fail(SourceOp::ListImages, ServiceError::StaleRevision); },
       "PagesCoverEveryImageOnce"},
      {"preview answers a stale revision",
       [](FakeSourceService& f) { f.fail(SourceOp::Preview, ServiceError::StaleRevision); },
       "FailuresAreValuesAndNeverStale"},
      {"media read fails half way", [](FakeSourceService& f) { f.set_media_script({.max_chunk = SIZE_MAX, .fail_from = 500}); },
       "OpenMediaServesTheVideoByOffset"},
      {"control carries every kind",
       [](FakeSourceService& f) {
         // Ignores the message body and answers a session message to whatever it is asked,
         // including kinds for which the contract expects unavailable.
         f.set_control([](std::string_view, std::string_view, const protocol::ClientBody&) {
           auto v = protocol::json::Value::empty_object();
           v.set("type", protocol::json::Value::from_string("session"));
           return ControlReply::message(std::move(v));
         });
       },
       "ControlAnswersUnavailableForKindsItDoesNotCarry"},
      {"control adds the envelope",
       [](FakeSourceService& f) {
         // Same reply as in the row above with sessionId, revision and version added. The resume
         // check has to reject a reply that already carries those members.
         f.set_control([](std::string_view, std::string_view, const protocol::ClientBody&) {
           auto v = protocol::json::Value::empty_object();
           v.set("type", protocol::json::Value::from_string("session"));
           v.set("sessionId", protocol::json::Value::from_string("session-folder-a"));
           v.set("revision", protocol::json::Value::from_u64(1));
           v.set("version", protocol::json::Value::from_u64(2));
           return ControlReply::message(std::move(v));
         });
       },
       "ControlResumeAnswersTheSessionReply"},
  };
  for (const Row& row : rows) {
    // One world serves both runs of a row, and the next row starts from a clean one.
    auto world = sample_world();
    EXPECT_EQ(failures_of(row.check, world), 0u) << row.name << ": the unsabotaged fake must pass";
    // The world and this cast share one fake, so the second run sees the sabotage without the
    // world being rebuilt. The healthy run has to come first, because nothing here undoes the
    // fault.
    row.sabotage(*std::static_pointer_cast<FakeSourceService>(world.service));
    EXPECT_GT(failures_of(row.check, world), 0u) << row.name << ": the contract missed the fault";
  }
}

// ---------------------------------------------------------------------------
// Scripting of the in-memory workspace, as service tests use it

TEST(FakeSourceServiceTest, RecordsCallsAndRunsHooksAndFailures) {
  auto fake = testing::make_sample_fake();
  int hook_runs = 0;
  fake->set_hook(SourceOp::ListImages, [&] { ++hook_runs; });
  // Cursor "+1" is offset 1, so with a limit of 2 the page starts at the second image, img-2.
  auto page = fake->list_images("folder-a", "session-folder-a", std::string_view("+1"), 2, std::nullopt, -60);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->images.size(), 2u);
  EXPECT_EQ(page->images[0].image.id, "img-2");
  EXPECT_EQ(hook_runs, 1);

  // From here until clear_failure the listing answers the scripted error instead of a page.
  fake->fail(SourceOp::ListImages, ServiceError::PosterUnavailable);
  auto failed = fake->list_images("folder-a", "session-folder-a", std::nullopt, 2, std::nullopt, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ServiceError::PosterUnavailable);
  fake->clear_failure(SourceOp::ListImages);
  EXPECT_TRUE(fake->list_images("folder-a", "session-folder-a", std::nullopt, 2, std::nullopt, 0).has_value());

  const auto calls = fake->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, SourceOp::ListImages);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"folder-a", "session-folder-a", "+1", "2", "<none>", "-60"}));
  EXPECT_EQ(calls[1].args[2], "<none>");
  EXPECT_EQ(fake->count(SourceOp::ListImages), 3u);
  EXPECT_EQ(fake->count(SourceOp::Preview), 0u);

  // session_source and control have no error channel in their results, so a scripted failure shows
  // up as an empty optional in the first and as the unavailable reply in the second.
  fake->fail(SourceOp::SessionSource, ServiceError::Unavailable);
  EXPECT_EQ(fake->session_source("session-folder-a"), std::nullopt);
  fake->fail(SourceOp::Control, ServiceError::Unavailable);
  EXPECT_EQ(fake->control("d", "folder-a", protocol::ClientBody{protocol::ClientBody::Resume{"session-folder-a", 0}}),
            ControlReply::unavailable());
}

TEST(FakeSourceServiceTest, MediaIsReleasedWhenItsHolderLetsGo) {
  auto fake = testing::make_sample_fake();
  fake->set_media_script({.max_chunk = 10, .fail_from = 900});
  {
    auto opened = fake->open_media("folder-a", "img-4");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(fake->live_media(), 1);
    std::array<std::uint8_t, 64> buffer{};
    // The buffer has room for 64 bytes but the script caps a read at 10. A reader must go by the
    // returned count, not by the size of its buffer.
    auto n = opened->media->read_at(0, buffer);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 10u) << "short read";
    // Offset 950 lies beyond fail_from = 900, so the read fails, while the earlier read at 0 went
    // through on the same open media.
    auto failed = opened->media->read_at(950, buffer);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().os_code(), EIO);
    // The holder may move it to another thread's owner.
    std::unique_ptr<MediaRead> moved = std::move(opened->media);
    // Moving the pointer hands over the same reader, so the count stays at 1. It drops when
    // `moved` is destroyed at the closing brace.
    EXPECT_EQ(fake->live_media(), 1);
  }
  EXPECT_EQ(fake->live_media(), 0);
}

TEST(FakeSourceServiceTest, ClosedSessionsAndPlayback) {
  auto fake = testing::make_sample_fake();
  auto playlist = fake->playback_playlist("folder-a", "img-4");
  ASSERT_TRUE(playlist.has_value());
  EXPECT_TRUE(std::string(playlist->begin(), playlist->end()).starts_with("#EXTM3U\n"));
  // Segment 2 exists and 3 does not, which pins the end of the segment range. Asking past it is
  // NotFound, not an empty segment.
  EXPECT_TRUE(fake->playback_segment("folder-a", "img-4", 2).has_value());
  auto past = fake->playback_segment("folder-a", "img-4", 3);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), ServiceError::NotFound);

  // Closing changes two answers: the session id no longer leads to a source, and the catalog still
  // succeeds but leaves the granted source out.
  fake->close_session("folder-a");
  EXPECT_EQ(fake->session_source("session-folder-a"), std::nullopt);
  auto sessions = fake->session_catalog("d", {"folder-a"});
  ASSERT_TRUE(sessions.has_value());
  EXPECT_TRUE(sessions->empty());
}

}  // namespace
}  // namespace sorvane::pairing
