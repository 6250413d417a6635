// The per-folder preview cache: keys, hits and misses, the least-recently-used
// order, the entry and byte bounds, and folders that close or rescan while a
// preview is being made.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "sorvane/desktop/folder_browser.h"
#include "sorvane/desktop/preview_source.h"
#include "temp_dir.h"

namespace sorvane::browser {
namespace {

using sorvane::testing::TempDir;

constexpr std::size_t kMiB = 1024 * 1024;

// Bytes count down from 255 (255, 254, 253, ...), so the key is the same in every run and so is
// anything derived from it.
hashing::Key test_key() {
  hashing::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(255 - i);
  return key;
}

// The tests here never decode a job, they store ready-made previews, so the browser gets a poster
// function that has no frame to give.
std::optional<std::vector<std::uint8_t>> no_poster(const std::filesystem::path&, std::uint32_t) {
  return std::nullopt;
}

// `size` is the byte count and sets what the cache charges for the entry; the 10 x 10 dimensions
// do not follow from it. Two calls with the same arguments compare equal, and another `fill` tells
// two previews apart.
Preview preview_of(std::size_t size, std::uint8_t fill = 0xAB) {
  return Preview{std::vector<std::uint8_t>(size, fill), 10, 10};
}

// One open folder with one photo. `dir` is declared before `browser`, so the directory exists
// before the constructor body scans it and is removed after the browser is gone.
struct OpenFolder {
  TempDir dir;
  FolderBrowser browser = FolderBrowser::with_id_key_and_poster(test_key(), &no_poster);
  std::string id;

  // Opening takes three steps in this order: begin_selection hands out a scan job, run consumes
  // it, and finish_selection registers the result and gives the id. The checks are EXPECT because
  // a fatal ASSERT returns a value-less result, which a constructor does not allow.
  OpenFolder() {
    dir.write_file("a.jpg", "x");
    auto selection = browser.begin_selection(dir.path());
    EXPECT_TRUE(selection.has_value());
    auto folder = std::move(std::get<ScanJob>(*selection)).run();
    EXPECT_TRUE(folder.has_value());
    id = (*browser.finish_selection(std::move(*folder)))->id;
  }

  // Looks the folder up on every call instead of keeping a reference, so after a rescan it reaches
  // the new cache. The folder must still be open: find gives null for a revoked id.
  PreviewCache& cache() { return browser.find(id)->preview_cache(); }

  // Front is the least recently used entry and back the most recent, so comparing this list checks
  // the order as well as the contents.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const Cached& entry : cache().entries) out.push_back(entry.key);
    return out;
  }

  // Stores a preview of `size` bytes under `key` as a finished job would.
  void store(const std::string& key, std::size_t size) {
    // The preview is filed under the job's key as it stands. The Thumbnail resolution plays no
    // part: a key spelled "img:2048:rev" is later found by a Detail lookup.
    preview_store(browser, PreviewJob{id, key, {}, std::nullopt, Resolution::Thumbnail}, preview_of(size));
  }

  // The lookup of (image, resolution, revision).
  std::expected<PreviewLookup, BrowseError> lookup(const std::string& image, Resolution resolution,
                                                   const std::string& revision,
                                                   std::vector<std::uint8_t> bytes = {}) {
    // The key comes from image, resolution and revision; `bytes` matter on a miss, where they
    // travel on in the job.
    return preview_cached(browser, SourceBytes{id, image, std::move(bytes), revision, std::nullopt}, resolution);
  }
};

TEST(PreviewCacheKey, ImageSizeAndRevision) {
  // The middle part is a number per resolution (384, 2048, 3840). The revision goes in unchanged,
  // dashes included.
  EXPECT_EQ(preview_cache_key("img", Resolution::Thumbnail, "rev"), "img:384:rev");
  EXPECT_EQ(preview_cache_key("img", Resolution::Detail, "v1-10-20"), "img:2048:v1-10-20");
  EXPECT_EQ(preview_cache_key("img", Resolution::Full, "abc"), "img:3840:abc");
}

TEST(PreviewCache, MissHandsOutTheJobAndLeavesTheCacheAlone) {
  OpenFolder f;
  auto lookup = f.lookup("img", Resolution::Detail, "rev", {1, 2, 3});
  ASSERT_TRUE(lookup.has_value());
  const PreviewJob* job = std::get_if<PreviewJob>(&*lookup);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->folder_id, f.id);
  EXPECT_EQ(job->key, "img:2048:rev");
  EXPECT_EQ(job->bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(job->source.has_value());
  EXPECT_EQ(job->resolution, Resolution::Detail);
  // A miss reserves nothing. The entry appears when the finished job is stored, so an abandoned
  // job leaves no trace.
  EXPECT_TRUE(f.cache().entries.empty());
  EXPECT_EQ(f.cache().total_bytes, 0U);
}

TEST(PreviewCache, StoredPreviewIsAHitUnderItsOwnKeyOnly) {
  OpenFolder f;
  f.store("img:2048:rev", 100);
  auto hit = f.lookup("img", Resolution::Detail, "rev");
  ASSERT_TRUE(hit.has_value());
  ASSERT_TRUE(std::holds_alternative<Preview>(*hit));
  EXPECT_EQ(std::get<Preview>(*hit), preview_of(100));
  // Another size or another revision of the same image is another entry.
  EXPECT_TRUE(std::holds_alternative<PreviewJob>(*f.lookup("img", Resolution::Thumbnail, "rev")));
  EXPECT_TRUE(std::holds_alternative<PreviewJob>(*f.lookup("img", Resolution::Detail, "rev2")));
  f.store("img:384:rev", 50);
  // Newcomers join at the back, and the two misses above added nothing: 100 + 50 = 150 bytes.
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"img:2048:rev", "img:384:rev"}));
  EXPECT_EQ(f.cache().total_bytes, 150U);
}

TEST(PreviewCache, StoringACachedKeyChangesNothing) {
  OpenFolder f;
  f.store("a", 10);
  f.store("b", 20);
  // Size and fill both differ from the stored "a", so replacing it would show as a total of 1019
  // instead of 30, and refreshing its place would put it behind "b".
  preview_store(f.browser, PreviewJob{f.id, "a", {}, std::nullopt, Resolution::Thumbnail}, preview_of(999, 0x11));
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.cache().total_bytes, 30U);
  EXPECT_EQ(f.cache().entries.front().preview, preview_of(10));
}

TEST(PreviewCache, SixtyFifthEntryEvictsTheLeastRecentlyUsed) {
  OpenFolder f;
  // 64 entries of 10 bytes make 640 bytes, far below the byte bound, so the entry count alone
  // decides the eviction below.
  for (int i = 0; i < 64; ++i) f.store("img" + std::to_string(i) + ":384:r", 10);
  ASSERT_EQ(f.cache().entries.size(), 64U);
  // Looking up the oldest makes it the most recently used...
  ASSERT_TRUE(std::holds_alternative<Preview>(*f.lookup("img0", Resolution::Thumbnail, "r")));
  EXPECT_EQ(f.keys().back(), "img0:384:r");
  EXPECT_EQ(f.cache().total_bytes, 640U);
  // ...so the next store evicts the second oldest instead.
  f.store("new:384:r", 10);
  // Copied before the lookups that follow, because a hit moves its entry to the back. The order
  // was img1 to img63, then img0; the store dropped img1, which leaves img2 in front.
  const auto keys = f.keys();
  EXPECT_EQ(keys.size(), 64U);
  EXPECT_EQ(keys.front(), "img2:384:r");
  EXPECT_EQ(keys.back(), "new:384:r");
  EXPECT_TRUE(std::holds_alternative<Preview>(*f.lookup("img0", Resolution::Thumbnail, "r")));
  EXPECT_TRUE(std::holds_alternative<PreviewJob>(*f.lookup("img1", Resolution::Thumbnail, "r")));
  EXPECT_EQ(f.cache().total_bytes, 640U);
}

TEST(PreviewCache, ByteBudgetEvictsOnlyWhatIsNeeded) {
  struct Case {
    const char* name;
    std::vector<std::size_t> before;  // sizes stored first, keys "0", "1", ...
    std::size_t added;
    std::vector<std::string> kept;  // keys left in order, the new one "new" last
    std::uint64_t total;
  };
  // The budget is 16 MiB, and entries leave from the front until the newcomer fits. 4 + 4 + 4 + 6
  // = 18 is over, so "0" goes and 14 stay. A sum of exactly 16 evicts nothing. 1 + 6 + 6 + 1 + 8 =
  // 22 needs two evictions: 21 after "0", 15 after "1".
  const Case cases[] = {
      {"three_of_4_then_6_evicts_the_front", {4 * kMiB, 4 * kMiB, 4 * kMiB}, 6 * kMiB, {"1", "2", "new"},
       14 * kMiB},
      {"exactly_the_budget_fits", {4 * kMiB, 4 * kMiB, 4 * kMiB}, 4 * kMiB, {"0", "1", "2", "new"}, 16 * kMiB},
      {"one_byte_over_evicts", {4 * kMiB, 4 * kMiB, 4 * kMiB, 4 * kMiB}, 1, {"1", "2", "3", "new"}, 12 * kMiB + 1},
      {"large_newcomer_evicts_several", {kMiB, 6 * kMiB, 6 * kMiB, kMiB}, 8 * kMiB, {"2", "3", "new"}, 15 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenFolder f;
    for (std::size_t i = 0; i < c.before.size(); ++i) f.store(std::to_string(i), c.before[i]);
    f.store("new", c.added);
    EXPECT_EQ(f.keys(), c.kept);
    EXPECT_EQ(f.cache().total_bytes, c.total);
  }
}

TEST(PreviewCache, ClosedOrRescannedFolder) {
  OpenFolder f;
  f.store("a", 10);
  // A rescan empties the cache; a job made before it stores into the new one.
  auto job = f.browser.begin_rescan(f.id);
  ASSERT_TRUE(job.has_value());
  auto folder = std::move(*job).run();
  ASSERT_TRUE(folder.has_value());
  ASSERT_TRUE(f.browser.finish_rescan(std::move(*folder)).has_value());
  EXPECT_TRUE(f.cache().entries.empty());
  EXPECT_EQ(f.cache().total_bytes, 0U);
  // The rescan keeps the folder id, so a job carrying that id still finds its folder, and "a" does
  // not come back.
  f.store("b", 10);
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"b"}));

  // Once the folder is closed, a lookup is refused and a store does nothing.
  const std::string id = f.id;
  ASSERT_TRUE(f.browser.revoke(id));
  EXPECT_EQ(f.lookup("img", Resolution::Thumbnail, "r").error(), BrowseError::FolderUnavailable);
  preview_store(f.browser, PreviewJob{id, "c", {}, std::nullopt, Resolution::Thumbnail}, preview_of(10));
  // The late store must not bring the folder back. The helpers cache() and keys() cannot be used
  // from here on, as they dereference this null result.
  EXPECT_EQ(f.browser.find(id), nullptr);
}

}  // namespace
}  // namespace sorvane::browser
