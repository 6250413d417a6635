/*
 * Covers the playback route in two stages: the file name parser by itself, then fetch_playback run
 * to completion through get() on a real runtime. The fixture puts a fake source behind the shared
 * state, so tests can read the reply on one side and the calls that reached the source on the
 * other. Its job gate takes two jobs and runs them on the runtime's blocking executor, which ties
 * the shared state to a running runtime.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_source_service.h"
#include "sorvane/base/clock.h"
#include "sorvane/pairing/job_gate.h"
#include "sorvane/pairing/media_route.h"
#include "sorvane/pairing/runtime.h"
#include "sorvane/pairing/shared_state.h"

namespace sorvane::service {
namespace {

namespace fs = std::filesystem;
using pairing::ServiceError;
using pairing::testing::FakeSourceService;
using pairing::testing::SourceOp;

// Matching is exact, including case, with no sign or space before the digits. Leading zeros are
// fine, so 007.ts is segment 7; 999999 is accepted and 1000000 is not.
TEST(PlayFileName, ParsesPlaylistAndSegments) {
  struct Case {
    const char* name;
    std::optional<PlayFile> expected;
  };
  // The playlist carries index 0, so it differs from segment 0 by kind alone.
  const PlayFile playlist{PlayFile::Kind::Playlist, 0};
  auto segment = [](std::uint32_t n) { return PlayFile{PlayFile::Kind::Segment, n}; };
  const Case cases[] = {
      {"index.m3u8", playlist},   {"0.ts", segment(0)},         {"000000.ts", segment(0)},
      {"007.ts", segment(7)},     {"999999.ts", segment(999'999)}, {"1000000.ts", std::nullopt},
      {"INDEX.M3U8", std::nullopt}, {"index.m3u", std::nullopt},  {"index.m3u8x", std::nullopt},
      {"indexxm3u8", std::nullopt}, {"-1.ts", std::nullopt},      {"+1.ts", std::nullopt},
      {" 1.ts", std::nullopt},     {"1.TS", std::nullopt},       {".ts", std::nullopt},
      {"1.tsx", std::nullopt},     {"a.ts", std::nullopt},       {"", std::nullopt},
      {"1/2.ts", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_play_file(c.name), c.expected);
  }
  EXPECT_EQ(playlist.media_type(), "application/vnd.apple.mpegurl");
  EXPECT_EQ(segment(3).media_type(), "video/mp2t");
}

class PlaybackRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array
    // rather than a pointer to a literal.
    char dir[] = "/tmp/service-playback-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    auto clock = std::make_shared<FixedClock>(1'700'000'000);
    auto store = pairing::TrustStore::open((dir_ / "pairing.sqlite3").string(), clock);
    ASSERT_TRUE(store.has_value());
    fake_ = pairing::testing::make_sample_fake();  // "session-folder-a", video "img-4" with 3 segments
    auto runtime = rt::Runtime::start(2, 16);
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
    pairing::ServiceConfig config;
    config.desktop_id = "desktop-test";
    config.max_jobs = 2;
    shared_ = pairing::make_shared_state(config, *store, fake_, clock,
                                         pairing::JobGate(config.max_jobs, runtime_->blocking_executor()));
  }
  // The runtime stops before the directory is removed, so that jobs do not outlive the files
  // beneath it.
  void TearDown() override {
    runtime_->stop();
    fs::remove_all(dir_);
  }

  // The route is built from locals of this call, which works because block_on waits for the reply
  // before they go. An error result is recorded as a failure and becomes a default Reply, so the
  // caller's checks can carry on.
  Reply get(std::string rest, std::set<std::string> granted = {"folder-a"}) {
    Request request("GET", "/v1/play/" + rest, {});
    const pairing::Principal principal{"device-1", std::move(granted)};
    RouteRequest route{request, rest, shared_, principal};
    auto reply = runtime_->block_on(fetch_playback(route));
    EXPECT_TRUE(reply.has_value());
    return reply ? std::move(*reply) : Reply{};
  }

  fs::path dir_;
  std::shared_ptr<FakeSourceService> fake_;
  std::unique_ptr<rt::Runtime> runtime_;
  // Declared after runtime_ and so destroyed before it, because the job gate inside uses the
  // runtime's executor.
  std::shared_ptr<pairing::Shared> shared_;
};

TEST_F(PlaybackRoute, ServesPlaylistAndSegmentsWithTheirTypes) {
  Reply playlist = get("session-folder-a/img-4/index.m3u8");
  EXPECT_EQ(playlist.status, 200);
  EXPECT_EQ(playlist.field("content-type").value_or(""), "application/vnd.apple.mpegurl");
  EXPECT_TRUE(playlist.body_text().starts_with("#EXTM3U"));
  EXPECT_FALSE(playlist.field("connection").has_value());

  Reply segment = get("session-folder-a/img-4/002.ts");
  EXPECT_EQ(segment.status, 200);
  EXPECT_EQ(segment.field("content-type").value_or(""), "video/mp2t");
  ASSERT_FALSE(segment.body_text().empty());
  // 0x47 is the sync byte that starts an MPEG transport stream packet.
  EXPECT_EQ(static_cast<unsigned char>(segment.body_text()[0]), 0x47);
  // The port saw the session's source and the parsed index.
  const auto calls = fake_->calls();
  ASSERT_FALSE(calls.empty());
  // The index arrives without its zeros: 002.ts was requested and "2" is logged.
  EXPECT_EQ(calls.back().args, (std::vector<std::string>{"folder-a", "img-4", "2"}));
}

TEST_F(PlaybackRoute, BadPathsAreNotFoundWithoutAJob) {
  for (const std::string rest :
       {"session-folder-a/img-4/INDEX.M3U8", "session-folder-a/img-4/index.m3u", "session-folder-a/img-4/-1.ts",
        "session-folder-a/img-4/1.TS", "session-folder-a/img-4/1000000.ts", "session-folder-a/img-4",
        "session-folder-a/img-4/x/0.ts", "", "session-folder-a", "session-folder-a//0.ts",
        "..bad/img-4/0.ts", "session-folder-a/.img/0.ts"}) {
    SCOPED_TRACE(rest);
    Reply r = get(rest);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body_text(), "{}");
  }
  // The log builds up over the loop, so one check at the end covers every path above.
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(PlaybackRoute, SessionsTheDeviceCannotSeeAreNotFound) {
  EXPECT_EQ(get("session-nothing/img-4/index.m3u8").status, 404);
  EXPECT_EQ(get("session-folder-b/img-4/index.m3u8").status, 404);  // closed
  EXPECT_EQ(get("session-folder-a/img-4/index.m3u8", {"folder-b"}).status, 404);
  EXPECT_EQ(get("session-folder-a/img-4/3.ts").status, 404);  // past the last segment
  // The first three requests were for playlists and were turned away before the source was asked;
  // the last was for a segment and does not count here.
  EXPECT_EQ(fake_->count(SourceOp::PlaybackPlaylist), 0u);
}

// A stale revision looks to the client just like a missing item, with the same empty object as a
// bad path. The 503 replies carry an error code instead.
TEST_F(PlaybackRoute, WorkspaceErrorsMapToNotFoundOrUnavailable) {
  struct Case {
    ServiceError error;
    std::uint16_t status;
  };
  const Case cases[] = {
      {ServiceError::NotFound, 404},
      {ServiceError::StaleRevision, 404},
      {ServiceError::Unavailable, 503},
      {ServiceError::PosterUnavailable, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pairing::service_error_name(c.error));
    fake_->fail(SourceOp::PlaybackSegment, c.error);
    Reply r = get("session-folder-a/img-4/0.ts");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(r.body_text(), "{}");
    } else {
      EXPECT_NE(r.body_text().find("\"code\":\"unavailable\""), std::string_view::npos);
      EXPECT_NE(r.body_text().find("\"requestId\":\"unknown\""), std::string_view::npos);
    }
  }
}

TEST_F(PlaybackRoute, RefusedOrFailedJobsAreUnavailable) {
  // Both permits held by jobs blocked inside the workspace.
  std::latch release(1);
  std::atomic<int> entered{0};
  // The count rises inside the job, so once it reaches 2 both permits are known to be taken.
  // Without that wait the next request could find a free permit and succeed.
  fake_->set_hook(SourceOp::PlaybackSegment, [&] {
    ++entered;
    release.wait();
  });
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) holders.emplace_back([&] { (void)get("session-folder-a/img-4/0.ts"); });
  while (entered.load() < 2) std::this_thread::yield();

  // Asks for the playlist, which the blocking hook does not cover, so a request let in by mistake
  // would answer and fail the check instead of hanging.
  Reply refused = get("session-folder-a/img-4/index.m3u8");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body_text().find("\"requestId\":\"unknown\""), std::string_view::npos);
  release.count_down();
  for (auto& t : holders) t.join();
  // Cleared after the joins and before the latch and counter it refers to go out of scope.
  fake_->set_hook(SourceOp::PlaybackSegment, nullptr);

  // An exception thrown inside a job has to come back as a 503 reply, not escape through block_on.
  fake_->set_hook(SourceOp::PlaybackPlaylist, [] { throw std::runtime_error("encoder crashed"); });
  EXPECT_EQ(get("session-folder-a/img-4/index.m3u8").status, 503);
  fake_->set_hook(SourceOp::PlaybackPlaylist, nullptr);

  // Closing comes last, since the earlier steps need a gate that still admits jobs.
  shared_->jobs.close();
  EXPECT_EQ(get("session-folder-a/img-4/index.m3u8").status, 503);
}

}  // namespace
}  // namespace sorvane::service
