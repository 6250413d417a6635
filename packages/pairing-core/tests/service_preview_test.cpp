/*
 * Follows a preview from finished job to served bytes: the check on its data, the bounded cache,
 * the reply that announces it and the lookup that hands it out. The cache is first tested alone
 * with explicit times, then through a fixture where make_preview_ready and lookup_preview share
 * one locked cell. Time comes from a fixed clock or an argument, so expiry is tested to the second
 * without waiting. A lookup needs the id from an earlier reply, so those tests make a preview
 * first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sorvane/base/clock.h"
#include "sorvane/pairing/preview_cache.h"
#include "sorvane/protocol/json.h"

namespace sorvane::pairing {
namespace {

namespace json = protocol::json;
using namespace std::string_view_literals;
using protocol::ErrorCode;

constexpr std::int64_t kT0 = 1'700'000'000;  // 2023-11-14T22:13:20Z
// 8 MiB, inclusive. The check table and the fixture's limits both use it, so the two agree on what
// is too large.
constexpr std::uint64_t kMaxBytes = 8'388'608;

// Writes as much of the JPEG signature as fits, so size 2 gives FF D8 and size 0 an empty vector.
// The content depends on size alone, which lets a test rebuild the bytes it expects back.
std::vector<std::uint8_t> jpeg_bytes(std::size_t size) {
  std::vector<std::uint8_t> data(size, 0x11);
  if (size > 0) data[0] = 0xFF;
  if (size > 1) data[1] = 0xD8;
  if (size > 2) data[2] = 0xFF;
  return data;
}

// Takes a view so that zero bytes inside a literal with the sv suffix are kept; a plain C string
// would end at the first one.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Acceptable as it stands. The with_ helpers below start from it and change one aspect, so a
// refused case has a single cause.
PreviewData jpeg_preview(std::size_t size = 100) {
  return PreviewData{"v1-100-5", jpeg_bytes(size), 640, 480, PreviewMediaType::Jpeg};
}

// A random source that fails, or answers a fixed pattern.
class TestRandom final : public RandomSource {
 public:
  explicit TestRandom(bool works) : works_(works) {}
  // Writes the bytes even when it reports failure, so a caller has to go by the result and not by
  // the buffer. The counter also moves on per byte: a fresh object gives 0, 8, 16, and a second
  // call continues from the advanced counter.
  bool fill(std::span<std::uint8_t> out) const override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + counter_++);
    return works_;
  }

 private:
  bool works_;
  mutable std::uint8_t counter_ = 0;
};

// ---------------------------------------------------------------------------
// What a preview must be before it is cached

struct CheckCase {
  // Becomes part of the test's name, so googletest needs it unique and made of letters, digits or
  // underscores.
  const char* name;
  PreviewData preview;
  bool accepted;
};

class PreviewCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(PreviewCheck, AcceptsOnlySoundPreviews) {
  EXPECT_EQ(preview_is_acceptable(GetParam().preview, kMaxBytes), GetParam().accepted);
}

PreviewData with_data(std::vector<std::uint8_t> data, PreviewMediaType type = PreviewMediaType::Jpeg) {
  PreviewData p = jpeg_preview();
  p.data = std::move(data);
  p.media_type = type;
  return p;
}
PreviewData with_size(std::uint32_t width, std::uint32_t height) {
  PreviewData p = jpeg_preview();
  p.width = width;
  p.height = height;
  return p;
}
PreviewData with_revision(std::string revision) {
  PreviewData p = jpeg_preview();
  p.image_revision = std::move(revision);
  return p;
}
// Counts units, not bytes: 256 times a two-byte character is 512 bytes.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Most rows sit on either side of a limit. JPEG needs its three signature bytes; WebP needs
// twelve, RIFF and WEBP around a four-byte size that may hold anything. The signature must also
// agree with the declared type. Sides run from 1 to 8192. A revision is limited to 256 characters
// rather than bytes, so 256 four-byte characters pass at 1024 bytes while 257 plain letters fail.
// Control characters are refused up to U+009F, and U+00A0 just after them is allowed.
const CheckCase kCheckCases[] = {
    {"Plain", jpeg_preview(), true},
    {"ExactlyMaxBytes", with_data(jpeg_bytes(kMaxBytes)), true},
    {"OneByteOverMax", with_data(jpeg_bytes(kMaxBytes + 1)), false},
    {"Empty", with_data({}), false},
    {"JpegMagicOnly", with_data({0xFF, 0xD8, 0xFF}), true},
    {"JpegThirdByteWrong", with_data({0xFF, 0xD8, 0x00, 0x00}), false},
    {"JpegTooShort", with_data({0xFF, 0xD8}), false},
    {"WebpSound", with_data(bytes_of("RIFF\x04\x00\x00\x00WEBPVP8 "sv), PreviewMediaType::Webp), true},
    {"WebpExactlyTwelve", with_data(bytes_of("RIFFxxxxWEBP"), PreviewMediaType::Webp), true},
    {"WebpWrongTag", with_data(bytes_of("RIFFxxxxWEBX"), PreviewMediaType::Webp), false},
    {"WebpTooShort", with_data(bytes_of("RIFFxxxxWEB"), PreviewMediaType::Webp), false},
    {"JpegMarkedWebp", with_data(jpeg_bytes(64), PreviewMediaType::Webp), false},
    {"WebpMarkedJpeg", with_data(bytes_of("RIFFxxxxWEBP"), PreviewMediaType::Jpeg), false},
    {"Side8192", with_size(8192, 8192), true},
    {"Side1", with_size(1, 1), true},
    {"WidthZero", with_size(0, 10), false},
    {"HeightZero", with_size(10, 0), false},
    {"Width8193", with_size(8193, 10), false},
    {"Height8193", with_size(10, 8193), false},
    {"Revision256MultiByte", with_revision(repeat("\xC3\xA9", 256)), true},
    {"Revision256FourByte", with_revision(repeat("\xF0\x9F\x98\x80", 256)), true},
    {"Revision257", with_revision(repeat("a", 257)), false},
    {"RevisionEmpty", with_revision(""), false},
    {"RevisionTab", with_revision("v1-\t"), false},
    {"RevisionDel", with_revision("v1-\x7F"), false},
    {"RevisionNel", with_revision("v1-\xC2\x85"), false},
    {"RevisionC1End", with_revision("v1-\xC2\x9F"), false},
    {"RevisionNbspAllowed", with_revision("v1-\xC2\xA0"), true},
    {"RevisionInvalidUtf8", with_revision("v1-\xFF"), false},
};

INSTANTIATE_TEST_SUITE_P(Cases, PreviewCheck, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The cache itself

CachedPreview entry(std::size_t size, std::int64_t expires_at = kT0 + 60, std::string device = "dev-a",
                    std::string source = "src-1") {
  // The sequence is left at 0 because insert assigns it. The bytes sit behind a shared pointer to
  // const, so they can be handed out without copying.
  return CachedPreview{std::move(device), std::move(source), "image/jpeg",
                       std::make_shared<const std::vector<std::uint8_t>>(jpeg_bytes(size)), expires_at, 0};
}

TEST(PreviewCache, CountsBytesAndSequencesAndEvicts) {
  PreviewCache cache(1000, 10);
  ASSERT_TRUE(cache.insert(entry(100), "a", kT0));
  ASSERT_TRUE(cache.insert(entry(200), "b", kT0));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.total_bytes(), 300u);
  // This is the number last given out, not the next free one: after two inserts it reads 2, which
  // b already holds.
  EXPECT_EQ(cache.next_sequence(), 2u);
  EXPECT_EQ(cache.find("a")->sequence, 1u);
  EXPECT_EQ(cache.find("b")->sequence, 2u);
  cache.evict("a");
  // Evicting an unknown id does nothing, and the byte total below shows that only a's 100 bytes
  // were taken off.
  cache.evict("missing");
  EXPECT_EQ(cache.find("a"), nullptr);
  EXPECT_EQ(cache.total_bytes(), 200u);
  // Reusing an id replaces the entry without counting it twice.
  ASSERT_TRUE(cache.insert(entry(50), "b", kT0));
  EXPECT_EQ(cache.size(), 1u);
  // The old 200 bytes come off before the new 50 go on; counting both would give 250.
  EXPECT_EQ(cache.total_bytes(), 50u);
}

TEST(PreviewCache, RefusesAnEntryLargerThanTheWholeCache) {
  PreviewCache cache(1000, 10);
  ASSERT_TRUE(cache.insert(entry(10), "keep", kT0));
  // No amount of evicting could make room for 1001 bytes, so the insert is refused before anything
  // is dropped and "keep" survives.
  EXPECT_FALSE(cache.insert(entry(1001), "big", kT0));
  // The byte limit is inclusive: 10 + 990 is exactly 1000.
  EXPECT_TRUE(cache.insert(entry(990), "fits", kT0));
  EXPECT_NE(cache.find("keep"), nullptr);  // exactly full, nothing evicted
  EXPECT_EQ(cache.total_bytes(), 1000u);
}

TEST(PreviewCache, FullOfEntriesEvictsTheFirstInsertedEvenWhenJustRead) {
  // 64 entries of 10 bytes come to 640, far below the byte limit, so the eviction below is due to
  // the entry count alone.
  PreviewCache cache(67'108'864, 64);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(cache.insert(entry(10), "id" + std::to_string(i), kT0));
  ASSERT_NE(cache.find("id0"), nullptr);  // a read does not refresh the entry
  ASSERT_TRUE(cache.insert(entry(10), "new", kT0));
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_EQ(cache.find("id0"), nullptr);
  EXPECT_NE(cache.find("id1"), nullptr);
  EXPECT_NE(cache.find("new"), nullptr);
}

TEST(PreviewCache, ByteBoundEvictsOldestUntilTheNewEntryFits) {
  PreviewCache cache(1000, 64);
  ASSERT_TRUE(cache.insert(entry(400), "first", kT0));
  ASSERT_TRUE(cache.insert(entry(400), "second", kT0));
  ASSERT_TRUE(cache.insert(entry(100), "third", kT0));
  // 900 bytes are held and 700 more must fit in 1000. Dropping "first" leaves 500, still too many;
  // dropping "second" leaves 100, which fits, so "third" stays and the total is 800.
  ASSERT_TRUE(cache.insert(entry(700), "big", kT0));
  EXPECT_EQ(cache.find("first"), nullptr);
  EXPECT_EQ(cache.find("second"), nullptr);
  EXPECT_NE(cache.find("third"), nullptr);
  EXPECT_EQ(cache.total_bytes(), 800u);
}

TEST(PreviewCache, InsertPurgesEntriesExpiredAtOrBeforeNow) {
  PreviewCache cache(1000, 64);
  ASSERT_TRUE(cache.insert(entry(100, kT0 + 10), "expires-now", kT0));
  ASSERT_TRUE(cache.insert(entry(100, kT0 + 11), "still-live", kT0));
  ASSERT_TRUE(cache.insert(entry(100, kT0 + 9), "expired", kT0));
  // Expired entries stay until an insert runs...
  EXPECT_EQ(cache.size(), 3u);
  // At kT0 + 10 the entries ending at +9 and +10 go and the one ending at +11 stays. Four entries
  // of 100 bytes would fit both limits, so expiry is the sole cause.
  ASSERT_TRUE(cache.insert(entry(100, kT0 + 70), "later", kT0 + 10));
  // ...which removes those whose expiry is at or below its time.
  EXPECT_EQ(cache.find("expires-now"), nullptr);
  EXPECT_EQ(cache.find("expired"), nullptr);
  EXPECT_NE(cache.find("still-live"), nullptr);
  EXPECT_EQ(cache.total_bytes(), 200u);
}

// ---------------------------------------------------------------------------
// The "preview_ready" reply

class PreviewReady : public ::testing::Test {
 protected:
  // The device and source match the defaults of principal(), so a lookup with no arguments changed
  // is allowed.
  PreviewRequest request() const {
    return PreviewRequest{"dev-a", "src-1", "req-7", "session-src-1",
                          protocol::ImageRef{{protocol::SourceKind::Computer, "src-1"}, "img-9"},
                          Resolution::Detail};
  }
  std::expected<json::Value, ErrorCode> make(PreviewJobResult job, const RandomSource& random = system_random()) {
    return make_preview_ready(cache_, clock_, random, limits_, request(), std::move(job));
  }
  Principal principal(std::string device = "dev-a", std::set<std::string> sources = {"src-1"}) {
    return Principal{std::move(device), std::move(sources)};
  }
  // Gives 0 for an empty cache and also when the lock is refused, so it cannot tell a poisoned
  // cell from an empty one.
  std::size_t cached() {
    auto guard = cache_.lock();
    return guard ? (*guard)->size() : 0;
  }

  FixedClock clock_{kT0};
  // Largest data size, then lifetime in seconds. Tests may change these before calling make(),
  // which passes them on at each call.
  PreviewLimits limits_{kMaxBytes, 60};
  PreviewCacheCell cache_{PreviewCache(67'108'864, 64)};
};

TEST_F(PreviewReady, CachesThePreviewAndNamesIt) {
  auto reply = make(jpeg_preview(100));
  ASSERT_TRUE(reply.has_value());
  const std::string* id = reply->find("previewId")->as_string();
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->size(), 22u);
  EXPECT_TRUE(secret::is_token_alphabet(*id));

  // The id is random, so it is taken out before the rest is compared as exact text. Sorted keys
  // keep that text independent of the order in which the fields were set.
  json::Value expected_without_id = *reply;
  expected_without_id.erase("previewId");
  EXPECT_EQ(json::to_sorted(expected_without_id),
            "{\"byteLength\":100,\"expiresAt\":\"2023-11-14T22:14:20Z\",\"height\":480,"
            "\"image\":{\"id\":\"img-9\",\"source\":{\"id\":\"src-1\",\"kind\":\"computer\"}},"
            "\"imageRevision\":\"v1-100-5\",\"mimeType\":\"image/jpeg\",\"requestId\":\"req-7\","
            "\"resolution\":\"detail\",\"sessionId\":\"session-src-1\",\"type\":\"preview_ready\","
            "\"version\":2,\"width\":640}");

  auto served = lookup_preview(cache_, *id, kT0, principal());
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->media_type, "image/jpeg");
  EXPECT_EQ(*served->data, jpeg_bytes(100));
}

TEST_F(PreviewReady, WebpIsNamedAsWebp) {
  PreviewData p = jpeg_preview();
  // The sv suffix matters here, since the size field contains zero bytes.
  p.data = bytes_of("RIFF\x10\x00\x00\x00WEBPVP8L"sv);
  p.media_type = PreviewMediaType::Webp;
  auto reply = make(std::move(p));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply->find("mimeType")->as_string(), "image/webp");
  auto served = lookup_preview(cache_, *reply->find("previewId")->as_string(), kT0, principal());
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->media_type, "image/webp");
}

// The job result has three layers: no value when the job did not run, an error from the source, or
// a preview that may still fail the check. Only a stale revision and a missing poster keep a code
// of their own; the other rows become Unavailable.
TEST_F(PreviewReady, RefusalsAnswerTheirCodeAndCacheNothing) {
  struct Case {
    const char* name;
    PreviewJobResult job;
    ErrorCode code;
  };
  const Case cases[] = {
      {"JobDidNotRun", std::nullopt, ErrorCode::Unavailable},
      {"NotFound", std::unexpected(ServiceError::NotFound), ErrorCode::Unavailable},
      {"Unavailable", std::unexpected(ServiceError::Unavailable), ErrorCode::Unavailable},
      {"StaleRevision", std::unexpected(ServiceError::StaleRevision), ErrorCode::StaleRevision},
      {"PosterUnavailable", std::unexpected(ServiceError::PosterUnavailable), ErrorCode::PosterUnavailable},
      {"BadPreview", with_size(0, 10), ErrorCode::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = make(c.job);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.code);
  }
  // Counted once after the loop, which is enough because entries from any row would still be
  // there.
  EXPECT_EQ(cached(), 0u);
  EXPECT_EQ(protocol::error_code_status(ErrorCode::StaleRevision), 409);
}

TEST_F(PreviewReady, FailingRandomSourceIsUnavailable) {
  TestRandom broken(false);
  // The preview itself is acceptable, so the failed random source is the one reason for the
  // refusal. No id means no entry.
  auto reply = make(jpeg_preview(), broken);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ErrorCode::Unavailable);
  EXPECT_EQ(cached(), 0u);
}

TEST_F(PreviewReady, PoisonedCacheRefusesAndLooksUpNothing) {
  auto first = make(jpeg_preview());
  ASSERT_TRUE(first.has_value());
  // Poisoned after a successful insert, so the lookup below uses an id that was really cached and
  // misses because of the lock, not because the entry is absent.
  cache_.poison_for_test();
  auto second = make(jpeg_preview());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), ErrorCode::Unavailable);
  EXPECT_FALSE(lookup_preview(cache_, *first->find("previewId")->as_string(), kT0, principal()).has_value());
}

TEST_F(PreviewReady, OperationPreviewNamesTheSourceAndOperation) {
  PreviewRequest r = request();
  // The rest of the request still names src-1, so the S in the reply can come only from the image
  // reference.
  r.image = operation_preview_image("S", "X");
  r.resolution = Resolution::Thumbnail;
  auto reply = make_preview_ready(cache_, clock_, system_random(), limits_, r, jpeg_preview());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(json::to_sorted(*reply->find("image")), "{\"id\":\"X\",\"source\":{\"id\":\"S\",\"kind\":\"computer\"}}");
  EXPECT_EQ(*reply->find("resolution")->as_string(), "thumbnail");
}

// ---------------------------------------------------------------------------
// The previews route's lookup

TEST_F(PreviewReady, LookupServesOnlyTheRightDeviceGrantAndTime) {
  auto reply = make(jpeg_preview(100));
  ASSERT_TRUE(reply.has_value());
  const std::string id = *reply->find("previewId")->as_string();
  // The fixture's lifetime of 60 seconds. The end is exclusive: a lookup at expires - 1 is served
  // and one at expires is not.
  const std::int64_t expires = kT0 + 60;

  // Served twice within its lifetime, the same bytes without a copy.
  auto once = lookup_preview(cache_, id, expires - 1, principal());
  auto twice = lookup_preview(cache_, id, kT0, principal());
  ASSERT_TRUE(once && twice);
  // Equal pointers, not just equal contents, show that both results share one buffer.
  EXPECT_EQ(once->data.get(), twice->data.get());

  struct Case {
    const char* name;
    std::string id;
    std::int64_t now;
    Principal who;
  };
  // Each row departs from a lookup that succeeds: first the time, then the device or its grants,
  // then the id. The grant is tested at lookup, so withdrawing it hides a preview that is already
  // cached. The last four ids are malformed, being empty, containing a dot or slash, or running
  // past 64 characters.
  const Case misses[] = {
      {"AtExpiry", id, expires, principal()},
      {"AfterExpiry", id, expires + 100, principal()},
      {"OtherDevice", id, kT0, principal("dev-b")},
      {"GrantWithdrawn", id, kT0, principal("dev-a", {"src-2"})},
      {"NoGrants", id, kT0, principal("dev-a", {})},
      {"UnknownId", "AAAAAAAAAAAAAAAAAAAAAA", kT0, principal()},
      {"EmptyId", "", kT0, principal()},
      {"DotInId", id + ".", kT0, principal()},
      {"SlashInId", id + "/x", kT0, principal()},
      {"TooLongId", std::string(65, 'a'), kT0, principal()},
  };
  for (const Case& c : misses) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(lookup_preview(cache_, c.id, c.now, c.who).has_value());
  }
  // Lookups changed nothing: the entry is still there for its owner.
  EXPECT_TRUE(lookup_preview(cache_, id, kT0, principal()).has_value());
  // The rows at and after expiry did not remove the entry either; a lookup refuses it, and purging
  // is left to insert.
  EXPECT_EQ(cached(), 1u);
}

// One to 64 characters from letters, digits, hyphen and underscore. The plus sign of ordinary
// base64 is refused, as are dots and spaces.
TEST(PreviewIdShape, AlphabetAndLength) {
  EXPECT_TRUE(is_preview_id_shape("a"));
  EXPECT_TRUE(is_preview_id_shape(std::string(64, 'Z')));
  EXPECT_TRUE(is_preview_id_shape("Ab-_09"));
  EXPECT_FALSE(is_preview_id_shape(""));
  EXPECT_FALSE(is_preview_id_shape(std::string(65, 'Z')));
  EXPECT_FALSE(is_preview_id_shape("a.b"));
  EXPECT_FALSE(is_preview_id_shape("a b"));
  EXPECT_FALSE(is_preview_id_shape("a+b"));
}

TEST_F(PreviewReady, ExpiryComesFromTheConfiguredLifetime) {
  // Set before make(), because the expiry is fixed when the entry is created. With 3600 the last
  // second served is kT0 + 3599, and the reply shows the same expiry that the lookup enforces.
  limits_.ttl_secs = 3600;
  auto reply = make(jpeg_preview());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply->find("expiresAt")->as_string(), clock::format_utc(kT0 + 3600));
  const std::string id = *reply->find("previewId")->as_string();
  EXPECT_TRUE(lookup_preview(cache_, id, kT0 + 3599, principal()).has_value());
  EXPECT_FALSE(lookup_preview(cache_, id, kT0 + 3600, principal()).has_value());
}

}  // namespace
}  // namespace sorvane::pairing
