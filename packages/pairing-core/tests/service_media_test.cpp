/*
 * Exercises video delivery at two levels. The MediaRoute tests call fetch_media directly on a real
 * runtime, with a real trust store and a fake workspace, so no socket or HTTP parsing is involved.
 * Plain replies are compared as whole bodies, while streamed ones are pulled chunk by chunk as a
 * producer on the runtime fills them; permits return asynchronously, so those tests poll for them.
 * The MediaProducer tests instead run the producer on the test thread against a clock that moves
 * only when something sleeps or reads, which makes its timing exact and costs no real waiting.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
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
using pairing::testing::FakeMediaRead;
using pairing::testing::FakeSourceService;
using pairing::testing::SourceOp;

constexpr std::int64_t kT0 = 1'700'000'000;
// Chosen to fit both modes: it is above the 16,777,216-byte cap on plain replies and is exactly 80
// streamed chunks of 262,144 bytes.
constexpr std::size_t kBig = 20'971'520;  // 20 MiB

// The i / 251 term stops the bytes from repeating every 256 positions, so data taken from a wrong
// offset shows up. Byte 0 is 0, but byte 262,144, the first of the second chunk, is 1044 & 0xFF =
// 20; with i * 31 alone both would be 0.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xFF);
  return bytes;
}

FakeSourceService::Image video(std::string id, std::size_t size) {
  FakeSourceService::Image image;
  image.id = id;
  image.filename = id + ".mp4";
  image.video = true;
  image.bytes = pattern(size);
  return image;
}

std::string body_of(const Reply& r) { return std::string(r.body_text()); }

// Both ends are inclusive, as in a Content-Range header: 3 to 7 gives 5 bytes. The caller must
// keep end below the size of bytes.
std::string slice(const std::vector<std::uint8_t>& bytes, std::uint64_t start, std::uint64_t end) {
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                     bytes.begin() + static_cast<std::ptrdiff_t>(end + 1));
}

// A real trust store in a temporary folder with one paired phone granted
// "folder-m", a fake workspace whose session "session-folder-m" holds videos,
// and the shared state of a run on a real runtime.
class MediaRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the real name into it.
    char dir[] = "/tmp/service-media-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    clock_ = std::make_shared<FixedClock>(kT0);
    auto store = pairing::TrustStore::open((dir_ / "pairing.sqlite3").string(), clock_);
    ASSERT_TRUE(store.has_value());
    store_ = *store;
    auto invitation = store_->create_invitation(300, std::vector<std::string>{"folder-m"});
    ASSERT_TRUE(invitation.has_value());
    // The phone is paired through the store's own steps (invite, redeem, authenticate), so token_,
    // device_id_ and principal_ all describe the same device.
    auto issued = store_->redeem_invitation(invitation->token.view(), "Phone", 100'000);
    ASSERT_TRUE(issued.has_value() && issued->has_value());
    device_id_ = (*issued)->device_id;
    token_ = std::string((*issued)->credential.view());
    auto principal = store_->authenticate(token_);
    ASSERT_TRUE(principal.has_value());
    principal_ = *principal;

    fake_ = std::make_shared<FakeSourceService>();
    FakeSourceService::Folder folder;
    folder.source_id = "folder-m";
    folder.name = "Movies";
    folder.images = {video("small", 1000), video("big", kBig), video("empty", 0)};
    FakeSourceService::Image photo;
    photo.id = "photo";
    photo.filename = "photo.jpg";
    folder.images.push_back(photo);
    fake_->add_folder(folder);
    FakeSourceService::Folder other;
    // Exists in the workspace but is not granted to the phone. It holds a "small" video too, so a
    // refusal there comes from the grant and not from an unknown image.
    other.source_id = "folder-x";
    other.name = "Other";
    other.images = {video("small", 1000)};
    fake_->add_folder(other);

    // Must start before the shared state is made, because the job gate takes this runtime's
    // blocking executor.
    auto runtime = rt::Runtime::start(2, 32);
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
    pairing::ServiceConfig config;
    config.desktop_id = "desktop-test";
    shared_ = pairing::make_shared_state(config, store_, fake_, clock_,
                                         pairing::JobGate(config.max_jobs, runtime_->blocking_executor()));
  }

  void TearDown() override {
    // Stops the runtime's work before the folder holding the trust store's database is deleted.
    runtime_->stop();
    fs::remove_all(dir_);
  }

  // Hands the route an already authenticated principal, so no sign-in step runs first. `who`
  // replaces only that principal; the authorization field always carries the real phone's token,
  // which is what a stream rechecks later.
  Reply get(std::string rest, std::vector<Field> fields = {}, std::optional<pairing::Principal> who = std::nullopt) {
    fields.push_back({"authorization", "Bearer " + token_});
    Request request("GET", "/v1/media/" + rest, std::move(fields));
    const pairing::Principal principal = who.value_or(principal_);
    RouteRequest route{request, rest, shared_, principal};
    // Blocks until the reply is ready, so the locals that the route works with outlive the call.
    auto reply = runtime_->block_on(fetch_media(route));
    EXPECT_TRUE(reply.has_value());
    return reply ? std::move(*reply) : Reply{};
  }

  // Drains a streamed body: every chunk's length and all bytes, and whether
  // it ended with an error.
  struct Drained {
    std::vector<std::size_t> chunks;
    std::string bytes;
    bool failed = false;
  };
  Drained drain(Reply& reply) {
    Drained out;
    auto* stream = std::get_if<std::unique_ptr<BodyStream>>(&reply.body);
    // The ASSERT macros return without a value and so cannot be used in a function returning
    // Drained; the explicit return below does their job.
    EXPECT_NE(stream, nullptr);
    if (stream == nullptr) return out;
    for (;;) {
      auto next = runtime_->block_on((*stream)->next());
      // Either layer can fail: the blocking call itself, or the stream's answer. Both mark the
      // body as failed, whereas an empty optional in a good answer is the normal end. Chunks
      // received before a failure are kept.
      if (!next || !next->has_value()) {
        out.failed = true;
        return out;
      }
      if (!next->value()) return out;
      const Chunk& chunk = *next->value();
      out.chunks.push_back(chunk->size());
      out.bytes.append(chunk->begin(), chunk->end());
    }
  }

  bool wait_for_streams(std::uint64_t free) {
    // Up to 500 polls of 10 ms, about 5 seconds. Polling is needed because a producer gives its
    // permit back on a runtime thread, some time after the body ended or was dropped.
    for (int i = 0; i < 500; ++i) {
      if (shared_->media_streams.available() == free) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path dir_;
  std::shared_ptr<FixedClock> clock_;
  std::shared_ptr<pairing::TrustStore> store_;
  std::string device_id_;
  std::string token_;
  pairing::Principal principal_;
  std::shared_ptr<FakeSourceService> fake_;
  // Declared before shared_, so shared_, whose job gate was built with this runtime's executor, is
  // destroyed first.
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<pairing::Shared> shared_;
};

TEST_F(MediaRoute, PlainRangesOfASmallFile) {
  const auto file = pattern(1000);
  struct Case {
    const char* name;
    std::optional<std::string> range;
    std::uint16_t status;
    std::string content_range;
    std::uint64_t start = 0, end = 0;
  };
  // Ends past the file are clamped: 0-99999 of 1000 bytes becomes 0-999. A suffix counts from the
  // end, so -500 starts at 1000 - 500 = 500, and one longer than the file starts at 0. The 416
  // rows leave start and end at zero because no slice is compared for them.
  const Case cases[] = {
      {"NoHeader", std::nullopt, 206, "bytes 0-999/1000", 0, 999},
      {"OpenEnded", "bytes=0-", 206, "bytes 0-999/1000", 0, 999},
      {"FirstByte", "bytes=0-0", 206, "bytes 0-0/1000", 0, 0},
      {"EndPastFile", "bytes=0-99999", 206, "bytes 0-999/1000", 0, 999},
      {"Suffix", "bytes=-500", 206, "bytes 500-999/1000", 500, 999},
      {"LongSuffix", "bytes=-2000", 206, "bytes 0-999/1000", 0, 999},
      {"Spaces", " bytes= 3 - 7 ", 206, "bytes 3-7/1000", 3, 7},
      {"EmptySuffix", "bytes=-0", 416, "bytes */1000"},
      {"StartAtLength", "bytes=1000-", 416, "bytes */1000"},
      {"Reversed", "bytes=5-2", 416, "bytes */1000"},
      {"List", "bytes=0-1,5-6", 416, "bytes */1000"},
      {"UpperUnit", "Bytes=0-1", 416, "bytes */1000"},
      {"Sign", "bytes=+3-7", 416, "bytes */1000"},
      {"EmptyValue", "", 416, "bytes */1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Field> fields;
    if (c.range) fields.push_back({"range", *c.range});
    Reply r = get("session-folder-m/small", fields);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.field("content-range").value_or("<none>"), c.content_range);
    if (c.status == 206) {
      // Stops the test before the indexed checks below could run past the list. The order of the
      // fields is part of what is checked.
      ASSERT_EQ(r.fields.size(), 5u);
      EXPECT_EQ(r.fields[0].name, "content-type");
      EXPECT_EQ(r.fields[0].value, "video/mp4");
      EXPECT_EQ(r.fields[1].name, "cache-control");
      EXPECT_EQ(r.fields[2].name, "x-content-type-options");
      EXPECT_EQ(r.fields[3].name, "accept-ranges");
      EXPECT_EQ(r.fields[3].value, "bytes");
      EXPECT_EQ(r.fields[4].name, "content-range");
      EXPECT_EQ(body_of(r), slice(file, c.start, c.end));
    } else {
      EXPECT_EQ(body_of(r), "{}");
      EXPECT_EQ(r.field("content-type").value_or(""), "application/json");
      EXPECT_EQ(r.field("connection").value_or(""), "close");
    }
  }
}

TEST_F(MediaRoute, ShortReadsAreCompleted) {
  // With reads limited to 7 bytes, the 500-byte range cannot be filled evenly: 71 full reads give
  // 497 bytes and one more supplies the last 3.
  fake_->set_media_script(FakeMediaRead::Script{.max_chunk = 7, .fail_from = std::nullopt});
  Reply r = get("session-folder-m/small", {{"range", "bytes=10-509"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(body_of(r), slice(pattern(1000), 10, 509));
}

TEST_F(MediaRoute, RangeOutsideVisibleAsciiIsRefusedBeforeAnyJob) {
  // A known and an unknown session must get the same 416, which shows that the range text is
  // judged before the session is looked up. The file's length is not known at that point, so there
  // is no content-range.
  for (const std::string rest : {"session-folder-m/small", "session-unknown/small"}) {
    SCOPED_TRACE(rest);
    Reply r = get(rest, {{"range", std::string("bytes=0-\x80")}});
    EXPECT_EQ(r.status, 416);
    EXPECT_FALSE(r.field("content-range").has_value());
    EXPECT_EQ(body_of(r), "{}");
  }
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(MediaRoute, MalformedPathsAreNotFoundWithoutAPortCall) {
  for (const std::string rest : {"", "session-folder-m", "session-folder-m/", "/small", "a/b/c",
                                 "session-folder-m/..small", "session-folder-m/sm all", ".hidden/small"}) {
    SCOPED_TRACE(rest);
    Reply r = get(rest);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(body_of(r), "{}");
  }
  // The fake recorded no call for any of these paths, so they were turned down on their form
  // alone.
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(MediaRoute, WhatTheWorkspaceCannotServeIsNotFound) {
  struct Case {
    const char* name;
    std::string rest;
    std::optional<pairing::Principal> who;
  };
  const Case cases[] = {
      {"UnknownSession", "session-nothing/small", std::nullopt},
      {"NotGranted", "session-folder-x/small", std::nullopt},
      {"GrantWithdrawn", "session-folder-m/small", pairing::Principal{device_id_, {"folder-x"}}},
      {"Photo", "session-folder-m/photo", std::nullopt},
      {"UnknownImage", "session-folder-m/nothing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = get(c.rest, {}, c.who);
    // Each cause gives the same status and body, so the reply does not tell an ungranted video
    // from one that does not exist.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(body_of(r), "{}");
  }
  // A source the device was not granted never reaches open_media.
  for (const auto& call : fake_->calls()) {
    if (call.op == SourceOp::OpenMedia) {
      EXPECT_EQ(call.args[0], "folder-m");
    }
  }
}

TEST_F(MediaRoute, FailedReadsAndFailedJobsAreNotFound) {
  fake_->set_media_script(FakeMediaRead::Script{.max_chunk = 100, .fail_from = 500});
  // The whole file crosses byte 500, where reads begin to fail, so nothing is delivered. The range
  // 0-499 on the next line stops one byte short of it and succeeds.
  EXPECT_EQ(get("session-folder-m/small").status, 404);
  EXPECT_EQ(get("session-folder-m/small", {{"range", "bytes=0-499"}}).status, 206);

  fake_->set_hook(SourceOp::OpenMedia, [] { throw std::runtime_error("workspace failed"); });
  EXPECT_EQ(get("session-folder-m/small").status, 404);
  // Removed so that the closed job gate is the only cause of the last 404. The gate is closed at
  // the end because nothing here opens it again.
  fake_->set_hook(SourceOp::OpenMedia, nullptr);

  shared_->jobs.close();
  Reply closed = get("session-folder-m/small");
  EXPECT_EQ(closed.status, 404);
  EXPECT_EQ(body_of(closed), "{}");
}

TEST_F(MediaRoute, EmptyFileIsUnsatisfiableInBothModes) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    std::vector<Field> fields;
    if (streamed) fields.push_back({"x-sorvane-stream", "1"});
    Reply r = get("session-folder-m/empty", fields);
    EXPECT_EQ(r.status, 416);
    // A file of length 0 has no last byte, so even a request without a range cannot be met.
    EXPECT_EQ(r.field("content-range").value_or(""), "bytes */0");
  }
  // All 8 permits are free again, so the refused streamed request did not keep one.
  EXPECT_TRUE(wait_for_streams(8));
}

TEST_F(MediaRoute, PlainRepliesAreCappedAtTheSpanLimit) {
  const auto file = pattern(kBig);
  struct Case {
    const char* name;
    std::vector<Field> fields;
    std::string content_range;
    std::uint64_t start, end;
  };
  // The cap is 16,777,216 bytes counted from the start of the range: from offset 100 the last byte
  // is 100 + 16,777,216 - 1 = 16,777,315. The last three rows show that only the exact value "1"
  // turns streaming on; "true", "01" and "2" get the capped plain reply.
  const Case cases[] = {
      {"NoHeader", {}, "bytes 0-16777215/20971520", 0, 16'777'215},
      {"FromOffset", {{"range", "bytes=100-"}}, "bytes 100-16777315/20971520", 100, 16'777'315},
      {"StreamTrue", {{"x-sorvane-stream", "true"}}, "bytes 0-16777215/20971520", 0, 16'777'215},
      {"Stream01", {{"x-sorvane-stream", "01"}}, "bytes 0-16777215/20971520", 0, 16'777'215},
      {"Stream2", {{"x-sorvane-stream", "2"}}, "bytes 0-16777215/20971520", 0, 16'777'215},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = get("session-folder-m/big", c.fields);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.field("content-range").value_or(""), c.content_range);
    ASSERT_TRUE(r.body_size().has_value());
    EXPECT_EQ(*r.body_size(), c.end - c.start + 1);
    // Compared inside EXPECT_TRUE so that a failure does not print two 16 MiB strings.
    EXPECT_TRUE(body_of(r) == slice(file, c.start, c.end));
  }
}

TEST_F(MediaRoute, StreamedFileComesInWholeChunks) {
  Reply r = get("session-folder-m/big", {{"x-sorvane-stream", "1"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.field("content-range").value_or(""), "bytes 0-20971519/20971520");
  EXPECT_EQ(r.field("accept-ranges").value_or(""), "bytes");
  EXPECT_EQ(r.field("content-type").value_or(""), "video/mp4");
  auto* stream = std::get_if<std::unique_ptr<BodyStream>>(&r.body);
  ASSERT_NE(stream, nullptr);
  // The hint is the number of bytes still to come: the full size here and 0 after the drain below.
  // The pointer stays usable because drain() reads through the reply without replacing its body.
  EXPECT_EQ((*stream)->size_hint(), kBig);

  Drained d = drain(r);
  EXPECT_FALSE(d.failed);
  EXPECT_EQ(d.chunks, std::vector<std::size_t>(80, 262'144));
  const auto file = pattern(kBig);
  EXPECT_TRUE(d.bytes == std::string(file.begin(), file.end()));
  EXPECT_EQ((*stream)->size_hint(), 0u);
  // The reply is still alive here, so the permit is tied to the producer's run and not to the
  // reply object.
  EXPECT_TRUE(wait_for_streams(8));
}

TEST_F(MediaRoute, StreamedRangeEndsInAPartialChunk) {
  Reply r = get("session-folder-m/big", {{"x-sorvane-stream", "1"}, {"range", "bytes=10-300009"}});
  EXPECT_EQ(r.field("content-range").value_or(""), "bytes 10-300009/20971520");
  Drained d = drain(r);
  // Chunks are counted from the start of the range, not from multiples of the chunk size in the
  // file. Bytes 10 to 300,009 are 300,000 bytes: one full chunk of 262,144 and a rest of 37,856.
  EXPECT_EQ(d.chunks, (std::vector<std::size_t>{262'144, 300'000 - 262'144}));
  EXPECT_TRUE(d.bytes == slice(pattern(kBig), 10, 300'009));
}

TEST_F(MediaRoute, NinthStreamIsRefusedUntilOneEnds) {
  std::vector<Reply> running;
  for (int i = 0; i < 8; ++i) {
    // The big file matters: nobody reads these bodies, so their producers fill their channels,
    // wait, and keep all 8 permits. A small file would be produced in full and give its permit
    // back early.
    running.push_back(get("session-folder-m/big", {{"x-sorvane-stream", "1"}}));
    ASSERT_EQ(running.back().status, 206);
  }
  Reply refused = get("session-folder-m/big", {{"x-sorvane-stream", "1"}});
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(body_of(refused).find("\"code\":\"unavailable\""), std::string::npos);
  EXPECT_NE(body_of(refused).find("\"requestId\":\"unknown\""), std::string::npos);
  // Plain requests are not bounded by stream permits.
  EXPECT_EQ(get("session-folder-m/small").status, 206);

  running.pop_back();  // the phone went away: its producer stops
  // Must be waited for, since the dropped stream's permit returns on another thread and the next
  // request could otherwise still get 503.
  ASSERT_TRUE(wait_for_streams(1));
  Reply next = get("session-folder-m/small", {{"x-sorvane-stream", "1"}});
  EXPECT_EQ(next.status, 206);
  EXPECT_EQ(drain(next).bytes, slice(pattern(1000), 0, 999));

  running.clear();
  EXPECT_TRUE(wait_for_streams(8));
  // Dropping the replies must also release the open media readers, not just the permits.
  EXPECT_EQ(fake_->live_media(), 0);
}

TEST_F(MediaRoute, StreamEndsWithAnErrorWhenAReadFails) {
  // Reads fail from byte 524,288, exactly where the third chunk starts, so two chunks arrive
  // whole. The 206 has already been answered by then, and the failure can show only as an error in
  // the body.
  fake_->set_media_script(FakeMediaRead::Script{.max_chunk = SIZE_MAX, .fail_from = 262'144 * 2});
  Reply r = get("session-folder-m/big", {{"x-sorvane-stream", "1"}});
  EXPECT_EQ(r.status, 206);
  Drained d = drain(r);
  EXPECT_TRUE(d.failed);
  EXPECT_EQ(d.chunks.size(), 2u);
  EXPECT_TRUE(wait_for_streams(8));
}

TEST_F(MediaRoute, StreamWithoutAUsableCredentialStopsAtTheFirstCheck) {
  // Built by hand because get() always adds the authorization field. The principal is valid, so
  // the reply begins as 206, but the producer has no token to recheck and stops before the first
  // chunk.
  Request request("GET", "/v1/media/session-folder-m/small", {{"x-sorvane-stream", "1"}});
  const std::string rest = "session-folder-m/small";
  RouteRequest route{request, rest, shared_, principal_};
  auto r = runtime_->block_on(fetch_media(route));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 206);
  Drained d = drain(*r);
  EXPECT_TRUE(d.failed);
  EXPECT_TRUE(d.chunks.empty());
}

TEST_F(MediaRoute, StillAllowedFollowsCredentialGrantAndSession) {
  EXPECT_TRUE(media::stream_still_allowed(*store_, *fake_, token_, "folder-m", "session-folder-m"));
  // This session and source belong together, but the phone has no grant for the source. The next
  // line is the reverse: a granted source paired with a session of another one.
  EXPECT_FALSE(media::stream_still_allowed(*store_, *fake_, token_, "folder-x", "session-folder-x"));
  EXPECT_FALSE(media::stream_still_allowed(*store_, *fake_, token_, "folder-m", "session-folder-x"));
  EXPECT_FALSE(media::stream_still_allowed(*store_, *fake_, "", "folder-m", "session-folder-m"));
  EXPECT_FALSE(media::stream_still_allowed(*store_, *fake_, token_ + "x", "folder-m", "session-folder-m"));
  // The session now names another source, then none.
  fake_->set_session_source([](std::string_view) { return std::optional<std::string>("folder-x"); });
  EXPECT_FALSE(media::stream_still_allowed(*store_, *fake_, token_, "folder-m", "session-folder-m"));
  fake_->set_session_source([](std::string_view) { return std::optional<std::string>(); });
  EXPECT_FALSE(media::stream_still_allowed(*store_, *fake_, token_, "folder-m", "session-folder-m"));
  fake_->set_session_source(nullptr);
  // Shows that access is back once the override is removed, so the refusal after the revocation
  // below has no other cause.
  EXPECT_TRUE(media::stream_still_allowed(*store_, *fake_, token_, "folder-m", "session-folder-m"));
  ASSERT_TRUE(store_->revoke_device(device_id_).value_or(false));
  EXPECT_FALSE(media::stream_still_allowed(*store_, *fake_, token_, "folder-m", "session-folder-m"));
}

TEST(RangeNotSatisfiable, WithAndWithoutLength) {
  Reply known = range_not_satisfiable(1000);
  EXPECT_EQ(known.status, 416);
  EXPECT_EQ(known.body_text(), "{}");
  EXPECT_EQ(known.field("content-range").value_or(""), "bytes */1000");
  // The content-range field is appended after the others, and with an unknown length it is left
  // out altogether.
  EXPECT_EQ(known.fields.back().name, "content-range");
  Reply unknown = range_not_satisfiable(std::nullopt);
  EXPECT_FALSE(unknown.field("content-range").has_value());
  EXPECT_EQ(unknown.field("connection").value_or(""), "close");
}

// ---------------------------------------------------------------------------
// The producer alone, on a clock the test moves

class TestClock final : public media::StreamClock {
 public:
  Instant now() const override { return Instant(std::chrono::milliseconds(now_ms_.load())); }
  // Moves the time forward and returns at once, so a producer that waits two minutes finishes
  // immediately in real time.
  void sleep(std::chrono::milliseconds d) const override { now_ms_ += d.count(); }
  void advance(std::chrono::milliseconds d) const { now_ms_ += d.count(); }

 private:
  // Mutable because the clock's methods are const, and SlowReader advances it through a const
  // reference.
  mutable std::atomic<std::int64_t> now_ms_{1'000'000};
};

// A reader that moves the test clock one second per read.
class SlowReader final : public pairing::MediaRead {
 public:
  // Keeps references to the clock and the counter, so the test must declare both before the task
  // that owns the reader.
  SlowReader(std::shared_ptr<const std::vector<std::uint8_t>> bytes, const TestClock& clock, std::atomic<int>& reads)
      : inner_(std::move(bytes)), clock_(clock), reads_(reads) {}
  std::uint64_t len() const override { return inner_.len(); }
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    ++reads_;
    // Each read costs one second of test time, so two reads are enough to reach the two-second
    // recheck.
    clock_.advance(std::chrono::seconds(1));
    return inner_.read_at(offset, buffer);
  }

 private:
  FakeMediaRead inner_;
  const TestClock& clock_;
  std::atomic<int>& reads_;
};

TEST(MediaProducer, RechecksEveryTwoSecondsAndStopsWhenRefused) {
  TestClock clock;
  std::atomic<int> reads{0};
  std::atomic<int> checks{0};
  // Far more data than the test reads, so the end can come only from the refusal and not from the
  // end of the file.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(pattern(10 * media::kChunkBytes));
  pairing::Semaphore streams(1);
  // Room for 16 items, so a full channel cannot hide the final error.
  auto channel = std::make_shared<media::ChunkChannel>(16);
  media::ProducerTask task{std::make_unique<SlowReader>(bytes, clock, reads),
                           media::RangeSpan{0, bytes->size() - 1}, channel,
                           [&] { return ++checks == 1; },  // revoked right after the first check
                           *streams.try_acquire()};
  media::run_producer(std::move(task), clock);

  // Checked before chunk 1 (t=0), not before chunk 2 (t=1s), again before
  // chunk 3 (t=2s): refused, so the third chunk is never read.
  EXPECT_EQ(checks.load(), 2);
  EXPECT_EQ(reads.load(), 2);
  std::optional<media::ChunkChannel::Item> item;
  ASSERT_EQ(channel->try_receive(item), media::ChunkChannel::State::Item);
  EXPECT_TRUE(item->has_value());
  ASSERT_EQ(channel->try_receive(item), media::ChunkChannel::State::Item);
  EXPECT_TRUE(item->has_value());
  ASSERT_EQ(channel->try_receive(item), media::ChunkChannel::State::Item);
  ASSERT_FALSE(item->has_value());
  EXPECT_EQ(item->error(), IoError::os(EACCES));
  EXPECT_EQ(channel->try_receive(item), media::ChunkChannel::State::Ended);
  // The permit moved into the task and is free again once the producer has returned.
  EXPECT_EQ(streams.available(), 1u);
}

TEST(MediaProducer, RefusalWithAFullChannelEndsShortWithoutAnError) {
  TestClock clock;
  std::atomic<int> reads{0};
  int checks = 0;
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(pattern(10 * media::kChunkBytes));
  auto channel = std::make_shared<media::ChunkChannel>(2);
  // The empty braces stand where the permit would go; the semaphore plays no part in this test.
  media::ProducerTask task{std::make_unique<SlowReader>(bytes, clock, reads), media::RangeSpan{0, bytes->size() - 1},
                           channel, [&] { return ++checks == 1; }, {}};
  media::run_producer(std::move(task), clock);
  // Two chunks fill the channel; the check before the third fails, and with
  // no room for the error the body just ends short.
  std::optional<media::ChunkChannel::Item> item;
  int chunks = 0;
  while (channel->try_receive(item) == media::ChunkChannel::State::Item) {
    EXPECT_TRUE(item->has_value());
    ++chunks;
  }
  EXPECT_EQ(chunks, 2);
}

TEST(MediaProducer, GivesUpOnAReaderThatStopsReading) {
  TestClock clock;
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(pattern(8 * media::kChunkBytes));
  auto live = std::make_shared<std::atomic<int>>(0);
  pairing::Semaphore streams(1);
  // The default capacity is 4 chunks, as the queued() check below confirms, so 8 chunks of data
  // are enough to fill it with no one receiving.
  auto channel = std::make_shared<media::ChunkChannel>();
  const auto started = clock.now();
  // This reader does not move the clock, so all the time measured below is the producer waiting
  // for room.
  media::ProducerTask task{std::make_unique<FakeMediaRead>(bytes, FakeMediaRead::Script{}, live),
                           media::RangeSpan{0, bytes->size() - 1}, channel, [] { return true; },
                           *streams.try_acquire()};
  media::run_producer(std::move(task), clock);
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started);
  // The producer gives up after 120 seconds without room. The extra second allows for the last
  // sleep running past that limit.
  EXPECT_GE(waited.count(), 120);
  EXPECT_LE(waited.count(), 121);
  EXPECT_EQ(channel->queued(), 4u);  // four chunks, no error
  std::optional<media::ChunkChannel::Item> item;
  int chunks = 0;
  while (channel->try_receive(item) == media::ChunkChannel::State::Item) {
    EXPECT_TRUE(item->has_value());
    ++chunks;
  }
  EXPECT_EQ(chunks, 4);
  // The reader lowers this shared counter when it is destroyed, so zero shows that the producer
  // did not leave the file open.
  EXPECT_EQ(live->load(), 0);  // the reader was released
  EXPECT_EQ(streams.available(), 1u);
}

TEST(MediaProducer, StopsAtOnceWhenTheReceiverIsGone) {
  TestClock clock;
  std::atomic<int> reads{0};
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(pattern(8 * media::kChunkBytes));
  auto channel = std::make_shared<media::ChunkChannel>();
  channel->close_receiver();
  media::ProducerTask task{std::make_unique<SlowReader>(bytes, clock, reads), media::RangeSpan{0, bytes->size() - 1},
                           channel, [] { return true; }, {}};
  media::run_producer(std::move(task), clock);
  // The producer learns that the receiver has gone only when it tries to send, so one chunk is
  // read and then discarded.
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(channel->queued(), 0u);
}

TEST(MediaProducer, EarlyEndOfFileIsAnError) {
  TestClock clock;
  // The reader claims 2 chunks but holds 1.5.
  class ShortFile final : public pairing::MediaRead {
   public:
    std::uint64_t len() const override { return 2 * media::kChunkBytes; }
    std::expected<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
      // 262,144 + 131,072 = 393,216 bytes. The second chunk gets 131,072 bytes at offset 262,144,
      // and the next read, at 393,216, returns 0, which means end of file.
      const std::uint64_t real = media::kChunkBytes + media::kChunkBytes / 2;
      if (offset >= real) return 0;
      return static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), real - offset));
    }
  };
  auto channel = std::make_shared<media::ChunkChannel>();
  media::ProducerTask task{std::make_unique<ShortFile>(), media::RangeSpan{0, 2 * media::kChunkBytes - 1}, channel,
                           [] { return true; }, {}};
  media::run_producer(std::move(task), clock);
  std::optional<media::ChunkChannel::Item> item;
  ASSERT_EQ(channel->try_receive(item), media::ChunkChannel::State::Item);
  EXPECT_TRUE(item->has_value());
  ASSERT_EQ(channel->try_receive(item), media::ChunkChannel::State::Item);
  // The half chunk that was read is not delivered; the error takes its place, so the receiver
  // cannot mistake the short body for a complete one.
  ASSERT_FALSE(item->has_value());
  EXPECT_EQ(item->error().text(), "unexpected end of file");
  EXPECT_EQ(channel->try_receive(item), media::ChunkChannel::State::Ended);
}

}  // namespace
}  // namespace sorvane::service
