// Piles, local months and paging: the pure membership and calendar rules on
// small listings, and pages, month lists and the pile cache over real
// temporary folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "sorvane/desktop/folder_browser.h"
#include "sorvane/desktop/pages.h"
#include "sorvane/desktop/preview_source.h"
#include "temp_dir.h"

namespace sorvane::browser {
namespace {

using sorvane::testing::set_mtime;
using sorvane::testing::TempDir;

// The two ends of the time range, where adding a viewer's offset would overflow unless the sum is
// clamped.
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

// The bytes run 3, 8, 13 and so on. A fixed key keeps the ids the same from one run to the next.
hashing::Key test_key() {
  hashing::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return key;
}

// Stands in for the video poster maker and reports that there is none, since the videos written
// here are only filler bytes.
std::optional<std::vector<std::uint8_t>> no_poster(const std::filesystem::path&, std::uint32_t) {
  return std::nullopt;
}

ImageEntry entry(std::string name, std::uint64_t size = 1, std::optional<std::int64_t> modified = std::nullopt) {
  ImageEntry e;
  // The kind has to be read before the next line moves the name away. For the same reason the id
  // below is built from e.name and not from the parameter.
  e.is_video = media::kind_of(name) == MediaKind::Video;
  e.name = std::move(name);
  e.size = size;
  e.modified = modified;
  e.id = "id-" + e.name;
  return e;
}

std::vector<std::string> names_at(const FolderListing& listing, const std::vector<std::size_t>& positions) {
  std::vector<std::string> names;
  // at() throws on a position outside the listing, so a bad position fails the test instead of
  // reading past the end.
  for (std::size_t at : positions) names.push_back(listing.entries.at(at).name);
  return names;
}

// A browser with one folder opened over a temporary directory.
struct OpenFolder {
  // Files must be written here before open(), because pages are cut from the listing that the scan
  // made, not from the live directory. Being declared first, the directory is also destroyed after
  // the browser.
  TempDir dir;
  FolderBrowser browser = FolderBrowser::with_id_key_and_poster(test_key(), &no_poster);
  // Empty until open() has run to its end.
  std::string id;

  // Goes through the three steps of choosing a folder: begin gives a job, run() scans and uses the
  // job up, and finish hands the result back to the browser. A failed ASSERT leaves only this
  // function, so the calling test carries on with an empty id.
  void open() {
    auto selection = browser.begin_selection(dir.path());
    ASSERT_TRUE(selection.has_value());
    ScanJob* job = std::get_if<ScanJob>(&*selection);
    ASSERT_NE(job, nullptr);
    auto folder = std::move(*job).run();
    ASSERT_TRUE(folder.has_value());
    auto listing = browser.finish_selection(std::move(*folder));
    ASSERT_TRUE(listing.has_value());
    id = (*listing)->id;
  }

  // Scans again under the id from open(), which stays valid, so files added since then show up in
  // later pages.
  void rescan() {
    auto job = browser.begin_rescan(id);
    ASSERT_TRUE(job.has_value());
    auto folder = std::move(*job).run();
    ASSERT_TRUE(folder.has_value());
    ASSERT_TRUE(browser.finish_rescan(std::move(*folder)).has_value());
  }

  // Counts the lists held for the open folder. It returns a value, so it cannot use ASSERT; a
  // cache that will not lock records a failure and gives 0. find() is dereferenced unchecked, so
  // open() must have succeeded.
  std::size_t cached_piles() {
    auto cache = browser.find(id)->pile_cache().lock();
    EXPECT_TRUE(cache.has_value());
    return cache ? (*cache)->size() : 0;
  }

  // Fetches one page and reduces it to file names. On an error it records a failure, returns no
  // names and leaves *total untouched. An offset or limit counts images, while utc_offset is in
  // minutes.
  std::vector<std::string> page_names(std::optional<Pile> pile, std::uint64_t offset, std::uint64_t limit,
                                      std::int32_t utc_offset = 0, std::uint64_t* total = nullptr) {
    auto page = image_page(browser, id, pile, offset, limit, utc_offset);
    EXPECT_TRUE(page.has_value());
    if (!page) return {};
    if (total != nullptr) *total = page->total;
    std::vector<std::string> names;
    for (const PreviewSource& source : page->sources) names.push_back(source.relative_path());
    return names;
  }
};

// ---- Membership ----------------------------------------------------------------

TEST(PileMembership, ScreenshotsByNameInListingOrder) {
  // A name matches when it contains "screenshot" or "screen shot" in any ASCII case. An
  // underscore, two spaces or a space in another place breaks the match. Videos can match too, as
  // the .mov does.
  FolderListing listing;
  for (const char* name : {"IMG_1.jpg", "My Screen Shot 1.png", "SCREENSHOT.JPG", "Screens hot.jpg",
                           "screen_shot.png", "screenshot-clip.mov", "xScreenShotx.webp", "Screen  Shot.jpg"}) {
    listing.entries.push_back(entry(name));
  }
  EXPECT_EQ(names_at(listing, pile_entries(listing, Pile::screenshots(), 0)),
            (std::vector<std::string>{"My Screen Shot 1.png", "SCREENSHOT.JPG", "screenshot-clip.mov",
                                      "xScreenShotx.webp"}));
}

TEST(PileMembership, ScreenshotTestIgnoresLettersOutsideAscii) {
  // Non-ASCII characters never join a match, and never break an ASCII one.
  EXPECT_TRUE(is_screenshot_name("\xC3\x89t\xC3\xA9 Screenshot \xE2\x84\xAA.png"));
  // The e is written as \x65 because a hex escape takes in as many hex digits as follow: a plain e
  // after \xA9 would be read as part of that escape.
  EXPECT_FALSE(is_screenshot_name("Scr\xC3\xA9\x65nshot.png"));
  EXPECT_FALSE(is_screenshot_name("Screen\xC2\xA0shot.png"));  // a no-break space is not a space
}

TEST(PileMembership, BigVideosLargestFirstTiesInNameOrder) {
  FolderListing listing;
  // The photo is left out although it is the largest file, and the empty video is kept, so there
  // is no minimum size. c.mov and d.mkv tie at 30 and keep their listing order.
  listing.entries = {entry("a.mp4", 10), entry("b.jpg", 1000), entry("c.mov", 30), entry("d.mkv", 30),
                     entry("e.webm", 20), entry("f.avi", 0)};
  EXPECT_EQ(names_at(listing, pile_entries(listing, Pile::big_videos(), 0)),
            (std::vector<std::string>{"c.mov", "d.mkv", "e.webm", "a.mp4", "f.avi"}));
}

TEST(PileMembership, MonthUsesTheViewersOffsetAndSkipsEntriesWithoutTime) {
  // 2024-03-31T23:30:00Z.
  constexpr std::int64_t kLateMarch = 1'711'927'800;
  FolderListing listing;
  // The third entry lies ten days earlier, at 23:30 UTC on March 21, well away from the month's
  // edge.
  listing.entries = {entry("a.jpg", 1, kLateMarch), entry("b.jpg", 1, std::nullopt),
                     entry("c.jpg", 1, kLateMarch - 86'400 * 10)};
  EXPECT_EQ(names_at(listing, pile_entries(listing, Pile::month_of(2024, 3), 0)),
            (std::vector<std::string>{"a.jpg", "c.jpg"}));
  // The offset is in minutes east of UTC: 23:30 on March 31 plus 60 minutes is 00:30 on April 1,
  // so a.jpg changes month.
  EXPECT_EQ(names_at(listing, pile_entries(listing, Pile::month_of(2024, 4), 60)),
            (std::vector<std::string>{"a.jpg"}));
  EXPECT_EQ(names_at(listing, pile_entries(listing, Pile::month_of(2024, 3), 60)),
            (std::vector<std::string>{"c.jpg"}));
}

// ---- Local months ------------------------------------------------------------------

struct MonthCase {
  // Becomes part of the test's name through the generator below, so it may hold only letters,
  // digits and underscores and must be unique in the list.
  const char* name;
  // Seconds since the epoch, negative before 1970.
  std::int64_t modified;
  // Minutes to add to UTC, positive to the east.
  std::int32_t offset;
  // Needs 64 bits, since the extreme times reach years beyond 292 billion.
  std::int64_t year;
  std::uint32_t month;
};

// GoogleTest finds this by argument lookup and prints the case name on a failure, where it would
// otherwise dump the struct's bytes.
void PrintTo(const MonthCase& c, std::ostream* os) { *os << c.name; }

class LocalMonthTest : public ::testing::TestWithParam<MonthCase> {};

TEST_P(LocalMonthTest, GivesTheCalendarMonth) {
  const MonthCase& c = GetParam();
  const YearMonth got = local_month(c.modified, c.offset);
  EXPECT_EQ(got.year, c.year);
  EXPECT_EQ(got.month, c.month);
}

// Times before 1970 must round down: -5 s belongs to December 1969, while division that truncates
// toward zero would give day 0 and January 1970. Years run on through zero, so the second before
// year 1 is in year 0. In the far-east case 23:59:59 on 2023-12-31 plus 24 hours lands in January
// 2024. In the saturating cases, adding the offset would overflow, so the result is the month of
// the clamped time.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalMonthTest,
    ::testing::Values(MonthCase{"epoch", 0, 0, 1970, 1},
                      MonthCase{"seconds_before_epoch_are_december_1969", -5, 0, 1969, 12},
                      MonthCase{"epoch_seen_west_of_greenwich", 0, -1, 1969, 12},
                      MonthCase{"end_of_march_utc", 1'711'927'800, 0, 2024, 3},
                      MonthCase{"end_of_march_one_hour_east", 1'711'927'800, 60, 2024, 4},
                      MonthCase{"start_of_april_one_hour_west", 1'711'931'400, -60, 2024, 3},
                      MonthCase{"last_second_of_january", 1'706'745'599, 0, 2024, 1},
                      MonthCase{"leap_day_2024", 1'709'164'800, 0, 2024, 2},
                      MonthCase{"first_of_march_2000", 951'868'800, 0, 2000, 3},
                      MonthCase{"leap_day_1900_does_not_exist", -2'203'891'200, 0, 1900, 3},
                      MonthCase{"new_year_10000", 253'402'300'800, 0, 10000, 1},
                      MonthCase{"year_one_january", -62'135'596'800, 0, 1, 1},
                      MonthCase{"year_zero_december", -62'135'596'801, 0, 0, 12},
                      MonthCase{"far_east_offset_crosses_the_year", 1'704'067'199, 24 * 60, 2024, 1},
                      MonthCase{"largest_offset", 0, std::numeric_limits<std::int32_t>::max(), 6053, 1},
                      MonthCase{"saturates_at_the_top", kMax64, 60, 292'277'026'596, 12},
                      MonthCase{"saturates_at_the_bottom", kMin64, -60, -292'277'022'657, 1}),
    [](const ::testing::TestParamInfo<MonthCase>& info) { return std::string(info.param.name); });

// ---- Pages over a real folder ------------------------------------------------------

TEST(ImagePageTest, CutsTheListingIntoPages) {
  OpenFolder f;
  for (int i = 0; i < 120; ++i) {
    char name[32];
    // The zero padding makes name order equal number order, so the image at position 100 is
    // img100.jpg.
    std::snprintf(name, sizeof name, "img%03d.jpg", i);
    f.dir.write_file(name, "x");
  }
  f.open();

  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint64_t limit;
    std::size_t count;
    const char* first;
  };
  // An offset at or past the end is an empty page, not an error. In the last case 115 plus the
  // largest 64-bit value would wrap to 114, before the start of the page; a clamped end gives
  // images 115 to 119 instead.
  const Case cases[] = {
      {"first_page", 0, 50, 50, "img000.jpg"},
      {"last_partial_page", 100, 50, 20, "img100.jpg"},
      {"offset_at_total", 120, 50, 0, nullptr},
      {"offset_past_total", 1000, 50, 0, nullptr},
      {"largest_offset", std::numeric_limits<std::uint64_t>::max(), 1, 0, nullptr},
      {"limit_zero", 10, 0, 0, nullptr},
      {"end_saturates", 115, std::numeric_limits<std::uint64_t>::max(), 5, "img115.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t total = 0;
    const auto names = f.page_names(std::nullopt, c.offset, c.limit, 0, &total);
    // The total counts the whole listing whatever the offset and limit, even for an empty page.
    EXPECT_EQ(total, 120U);
    ASSERT_EQ(names.size(), c.count);
    if (c.first != nullptr) {
      EXPECT_EQ(names.front(), c.first);
    }
  }
  // Pages come in listing order and each source names its own image.
  auto page = image_page(f.browser, f.id, std::nullopt, 7, 3, 0);
  ASSERT_TRUE(page.has_value());
  const SharedListing listing = f.browser.find(f.id)->listing();
  for (std::size_t i = 0; i < page->sources.size(); ++i) {
    // The page starts at offset 7, so source i must match listing entry 7 + i.
    EXPECT_EQ(page->sources[i].image_id(), listing->entries[7 + i].id);
    EXPECT_EQ(page->sources[i].folder_id(), f.id);
  }
  // Paging without a pile caches nothing.
  EXPECT_EQ(f.cached_piles(), 0U);
}

TEST(ImagePageTest, UnknownFolderIsUnavailable) {
  OpenFolder f;
  f.open();
  // This id has the right shape but was never opened. The malformed ids below get the same error,
  // with or without a pile.
  EXPECT_EQ(image_page(f.browser, "0123456789abcdef0123456789abcdef", std::nullopt, 0, 10, 0).error(),
            BrowseError::FolderUnavailable);
  EXPECT_EQ(image_page(f.browser, "nope", Pile::screenshots(), 0, 10, 0).error(), BrowseError::FolderUnavailable);
  EXPECT_EQ(months(f.browser, "nope", 0).error(), BrowseError::FolderUnavailable);
}

TEST(ImagePageTest, PilePagesAndTotals) {
  OpenFolder f;
  f.dir.write_file("a.mp4", std::string(10, 'v'));
  f.dir.write_file("b.mov", std::string(40, 'v'));
  f.dir.write_file("c.mkv", std::string(40, 'v'));
  f.dir.write_file("d.jpg", std::string(99, 'p'));
  f.dir.write_file("Screenshot 1.png", "p");
  f.dir.write_file("Screenshot 2.png", "p");
  f.open();

  std::uint64_t total = 0;
  // b.mov and c.mkv tie at 40 bytes and come first in name order; the 99-byte photo is not in the
  // pile. The total of 3 is the size of the pile, not of the page or the folder.
  EXPECT_EQ(f.page_names(Pile::big_videos(), 0, 2, 0, &total), (std::vector<std::string>{"b.mov", "c.mkv"}));
  EXPECT_EQ(total, 3U);
  EXPECT_EQ(f.page_names(Pile::big_videos(), 2, 2, 0, &total), (std::vector<std::string>{"a.mp4"}));
  EXPECT_EQ(f.page_names(Pile::big_videos(), 3, 2, 0, &total), (std::vector<std::string>{}));
  EXPECT_EQ(total, 3U);
  EXPECT_EQ(f.page_names(Pile::screenshots(), 0, 10, 0, &total),
            (std::vector<std::string>{"Screenshot 1.png", "Screenshot 2.png"}));
  EXPECT_EQ(total, 2U);
  // The files were written just now, so this month has none; an empty pile is a valid page with
  // total 0.
  EXPECT_EQ(f.page_names(Pile::month_of(1999, 1), 0, 10, 0, &total), (std::vector<std::string>{}));
  EXPECT_EQ(total, 0U);
}

TEST(ImagePageTest, PileCacheKeysListsAndBoundsThem) {
  OpenFolder f;
  f.dir.write_file("Screenshot.png", "p");
  f.dir.write_file("clip.mp4", "v");
  f.open();

  // One list serves every offset for piles that do not depend on it...
  f.page_names(Pile::screenshots(), 0, 10, 0);
  // Only the offset differs from the call before, so the count below would be 2 if the offset were
  // part of this pile's key.
  f.page_names(Pile::screenshots(), 0, 10, 120);
  EXPECT_EQ(f.cached_piles(), 1U);
  // ...a month pile is computed per offset.
  f.page_names(Pile::month_of(2024, 1), 0, 10, 0);
  f.page_names(Pile::month_of(2024, 1), 0, 10, 60);
  EXPECT_EQ(f.cached_piles(), 3U);

  // Fill up to 16; a cached key does not empty a full cache, a new one does.
  for (std::uint32_t month = 1; f.cached_piles() < kPileCacheLimit; ++month) {
    // No file dates from 2000, but an empty list is cached as well, and that growth is what ends
    // the loop.
    f.page_names(Pile::month_of(2000, month), 0, 10, 0);
  }
  f.page_names(Pile::screenshots(), 0, 10, 0);
  EXPECT_EQ(f.cached_piles(), kPileCacheLimit);
  // This key is new to a full cache, so the cache is emptied first and then holds just this list.
  f.page_names(Pile::big_videos(), 0, 10, 0);
  EXPECT_EQ(f.cached_piles(), 1U);
}

TEST(ImagePageTest, SeventeenMonthsInTurnLeaveOneList) {
  OpenFolder f;
  f.dir.write_file("a.jpg", "p");
  f.open();
  // The index runs from January 2000 to May 2001, which makes 17 different keys. The first 16 fill
  // the cache, and the last one empties it and is stored alone.
  for (std::uint32_t i = 0; i < 17; ++i) f.page_names(Pile::month_of(2000 + i / 12, 1 + i % 12), 0, 1, 0);
  EXPECT_EQ(f.cached_piles(), 1U);
}

TEST(ImagePageTest, CachedListIsReusedAndRescanEmptiesIt) {
  OpenFolder f;
  f.dir.write_file("a.mp4", std::string(5, 'v'));
  f.open();
  // Copies the shared pointer to the cached list. at() throws if the pile was not cached, so a
  // page of it must be asked for first.
  auto list_of = [&](const Pile& pile) {
    auto cache = f.browser.find(f.id)->pile_cache().lock();
    return (*cache)->at(PileKey{pile, 0});
  };
  f.page_names(Pile::big_videos(), 0, 10, 0);
  const PilePositions first = list_of(Pile::big_videos());
  f.page_names(Pile::big_videos(), 0, 10, 0);
  // Comparing addresses is sound because first keeps the old list alive, so a newly computed list
  // could not land at the same address.
  EXPECT_EQ(list_of(Pile::big_videos()).get(), first.get());  // not computed again

  // A rescan that added a bigger video: the old list is gone and the new
  // one includes it.
  f.dir.write_file("b.mov", std::string(50, 'v'));
  f.rescan();
  // Finishing the rescan already drops the lists, before any page is asked for; positions into the
  // old listing would name the wrong entries in the new one.
  EXPECT_EQ(f.cached_piles(), 0U);
  EXPECT_EQ(f.page_names(Pile::big_videos(), 0, 10, 0), (std::vector<std::string>{"b.mov", "a.mp4"}));
  EXPECT_EQ(first->size(), 1U);  // a list handed out before lives on unchanged

  // A failed rescan empties the folder and its piles.
  f.browser.fail_rescan(f.id);
  // Starts at 9 so that the 0 below can only have come from the page itself. The folder stays
  // known after the failure and gives an empty page, not an error.
  std::uint64_t total = 9;
  EXPECT_EQ(f.page_names(Pile::big_videos(), 0, 10, 0, &total), (std::vector<std::string>{}));
  EXPECT_EQ(total, 0U);
}

TEST(ImagePageTest, PoisonedPileCacheStillAnswersWithoutCaching) {
  OpenFolder f;
  f.dir.write_file("Screenshot.png", "p");
  f.open();
  // cached_piles() is not used after this point, since it expects the cache to lock.
  f.browser.find(f.id)->pile_cache().poison_for_test();
  std::uint64_t total = 0;
  // The page and its total match what a working cache would give; only the reuse of the list is
  // lost.
  EXPECT_EQ(f.page_names(Pile::screenshots(), 0, 10, 0, &total), (std::vector<std::string>{"Screenshot.png"}));
  EXPECT_EQ(total, 1U);
}

// ---- Month lists -----------------------------------------------------------------------

TEST(Months, NewestFirstEachOnceSkippingEntriesWithoutTime) {
  OpenFolder f;
  struct File {
    const char* name;
    std::int64_t mtime;
  };
  const File files[] = {
      {"dec1.jpg", 1'701'993'600},   // 2023-12-08
      {"dec2.jpg", 1'703'980'800},   // 2023-12-31
      {"jan.jpg", 1'705'312'800},    // 2024-01-15
      {"jan2.mp4", 1'704'067'200},   // 2024-01-01T00:00:00Z
      {"old.jpg", -86'400 * 400},    // before 1970: no modification time
      {"epoch.jpg", 30},             // 1970-01-01T00:00:30Z
  };
  for (const File& file : files) {
    f.dir.write_file(file.name, "x");
    // The times must be set before open(), because the scan records them in the listing.
    ASSERT_TRUE(set_mtime(f.dir.join(file.name), file.mtime)) << file.name;
  }
  f.open();

  // The two December files give one line, and old.jpg adds none for 1968. One minute west,
  // jan2.mp4 moves to 23:59 on 2023-12-31, while jan.jpg keeps January 2024 in the list.
  EXPECT_EQ(*months(f.browser, f.id, 0), (std::vector<std::string>{"2024-01", "2023-12", "1970-01"}));
  // One minute west: the first second of 2024 and the epoch fall back a month.
  EXPECT_EQ(*months(f.browser, f.id, -1), (std::vector<std::string>{"2024-01", "2023-12", "1969-12"}));
  // The month piles agree with the list.
  EXPECT_EQ(f.page_names(Pile::month_of(2023, 12), 0, 10, -1),
            (std::vector<std::string>{"dec1.jpg", "dec2.jpg", "jan2.mp4"}));
}

TEST(Months, YearsBeyondFourDigitsAreLeftOut) {
  // ext4 stops at the year 2446; tmpfs holds any 64-bit time.
  const char* old_tmpdir = std::getenv("TMPDIR");
  // Copied at once, because setenv may overwrite or free the text that getenv pointed to.
  const std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  struct stat shm {};
  if (::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode)) ::setenv("TMPDIR", "/dev/shm", 1);
  // The temporary directory is created here, so TMPDIR has to be changed before this line and can
  // be put back right after it.
  OpenFolder f;
  // Tests the pointer and not the saved text, so a variable that was set but empty is restored as
  // empty instead of being removed.
  if (old_tmpdir != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  f.dir.write_file("future.jpg", "x");
  f.dir.write_file("now.jpg", "x");
  ASSERT_TRUE(set_mtime(f.dir.join("now.jpg"), 1'705'312'800));
  if (!set_mtime(f.dir.join("future.jpg"), 253'402'300'800)) GTEST_SKIP() << "file system refuses the year 10000";
  struct stat st {};
  // A file system may accept the call and still store a different time, so the value is read back
  // before the test relies on it.
  ASSERT_EQ(::stat(f.dir.join("future.jpg").c_str(), &st), 0);
  if (st.st_mtime != 253'402'300'800) GTEST_SKIP() << "file system cannot hold the year 10000";
  f.open();
  // 253,402,300,800 is the first second of the year 10000, whose five digits would not fit the
  // "YYYY-MM" form, so only the month of now.jpg is listed.
  EXPECT_EQ(*months(f.browser, f.id, 0), (std::vector<std::string>{"2024-01"}));
  // The pile of that month exists all the same.
  EXPECT_EQ(f.page_names(Pile::month_of(2024, 1), 0, 10, 0), (std::vector<std::string>{"now.jpg"}));
}

}  // namespace
}  // namespace sorvane::browser
