// The workspace as the pairing service's source service, over real folders:
// the port's contract suite, then sessions, the catalog, image pages with
// their descriptors (and the odd files that must not blank a page), how a
// page is shared among the threads that describe it, and months.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "sorvane/base/text.h"
#include "sorvane/desktop/hashing.h"
#include "sorvane/protocol/replies.h"
#include "sorvane/workspace/desktop.h"
#include "sorvane/workspace/detail/page_workers.h"
#include "source_service_contract.h"
#include "workspace_fixture.h"

namespace sorvane::workspace {
namespace {

using pairing::ServiceError;
using testing::WorkspaceFixture;

// The contract world: one open folder of two photos and a video.
pairing::contract::ContractWorld desktop_world() {
  // Shared because the world outlives this function: keep_alive below holds the fixture, and with
  // it the folder the service reads.
  auto fx = std::make_shared<WorkspaceFixture>();
  const std::string folder = fx->photo_folder("Holiday", {"a.jpg", "b.jpg"});
  // Filler rather than a real movie; the same bytes are handed to the suite as the content it
  // should expect.
  const std::string video(4000, 'v');
  fx->dir().write_file("Holiday/clip.mp4", video);
  DesktopOptions options;
  options.poster = testing::no_poster;
  auto desktop = fx->open(std::move(options));
  auto listing = desktop->authorize_selection(folder);
  EXPECT_TRUE(listing);
  pairing::contract::ContractWorld world;
  world.service = desktop;
  world.source_id = (*listing)->id;
  world.session_id = session_id_of(world.source_id);
  // The video counts as an image too: two photos and one clip.
  world.image_count = 3;
  world.photo_id = testing::image_id_of(**listing, "a.jpg");
  world.video_id = testing::image_id_of(**listing, "clip.mp4");
  world.video_bytes.assign(video.begin(), video.end());
  world.video_media_type = "video/mp4";
  world.absent_source_id = std::string(32, '0');
  world.keep_alive = fx;
  return world;
}

// The initializer is what matters: it registers the suite during static initialization, before
// main runs the tests. The constant itself is not read, hence maybe_unused.
[[maybe_unused]] const bool kContractRegistered =
    pairing::contract::register_source_service_contract("DesktopSourceServiceContract", desktop_world);

void put32(std::string& out, std::uint32_t v) {
  // Most significant byte first, as PNG stores its numbers: 13 becomes 00 00 00 0D.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// A PNG signature, a header chunk claiming `width` x `height` and an empty
// data chunk.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  // The length is given because the literal contains zero bytes; without it the string would end
  // after the second byte.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string chunk;
  // The length of the header data: 4 bytes of width, 4 of height and the 5 above.
  put32(chunk, 13);
  chunk += "IHDR" + ihdr;
  put32(chunk, 0);  // the header reader does not need the checksums
  // This zero is the length of the data chunk, not another checksum.
  put32(chunk, 0);
  chunk += "IDAT";
  put32(chunk, 0);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk;
}

// Sets the access and modification times alike, in whole seconds.
void set_mtime(const std::string& path, std::int64_t secs) {
  const struct timeval times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

class SourceServiceTest : public ::testing::Test {
 protected:
  // Must come first in a test: desktop_ is null until then, and choose and page use it. A poster
  // set by the caller is kept; otherwise no_poster fills in.
  std::shared_ptr<Desktop> open(DesktopOptions options = {}) {
    if (!options.poster) options.poster = testing::no_poster;
    desktop_ = fx_.open(std::move(options));
    return desktop_;
  }
  browser::SharedListing choose(std::string_view name) {
    auto listing = desktop_->authorize_selection(fx_.dir().join(name));
    EXPECT_TRUE(listing) << (listing ? "" : error_text(listing.error()));
    return listing ? *listing : nullptr;
  }
  pairing::ImagePage page(std::string_view folder_id, std::optional<std::string_view> cursor, std::uint32_t limit,
                          std::optional<std::string_view> pile = std::nullopt) {
    auto p = desktop_->list_images(folder_id, "ignored", cursor, limit, pile, 0);
    EXPECT_TRUE(p) << (p ? "" : pairing::service_error_name(p.error()));
    return p ? *p : pairing::ImagePage{};
  }
  // Whether the pairing service would send the page (its reply checks).
  static bool sendable(std::string_view folder_id, const pairing::ImagePage& page, std::uint32_t limit) {
    // Builds the real outgoing message and looks only at whether one came out, so the descriptors
    // are held to the same rules as a page being sent.
    return outbound::images_message("req", session_id_of(folder_id), folder_id, page, limit).has_value();
  }

  // Declared before desktop_, so the Desktop is released before the fixture and its directory go.
  WorkspaceFixture fx_;
  std::shared_ptr<Desktop> desktop_;
};

TEST_F(SourceServiceTest, SessionSourceNeedsAnAttachedSession) {
  open();
  fx_.photo_folder("Attached", {"a.jpg"});
  fx_.photo_folder("Scanned", {"a.jpg"});
  auto attached = choose("Attached");
  // Scanned and put into the browser, but never given a session.
  auto fetched = desktop_->fetch_folder(fx_.dir().join("Scanned"));
  ASSERT_TRUE(fetched);
  std::string scanned_id;
  {
    // The guard lives only in this block, so the browser's lock is free again before the Desktop
    // is asked anything else.
    auto browser = desktop_->folder_browser().lock();
    auto finished = (*browser)->finish_selection(std::move(std::get<browser::Folder>(*fetched)));
    ASSERT_TRUE(finished);
    scanned_id = (*finished)->id;
  }
  EXPECT_EQ(desktop_->session_source("session-" + attached->id), attached->id);
  // In turn: the prefix with no id, a wrong prefix before a good id, a folder in the browser
  // without a session, and a prefix missing its hyphen.
  for (const std::string& session : {std::string("session-"), std::string("sessions-") + attached->id,
                                     "session-" + scanned_id, std::string("session")}) {
    EXPECT_EQ(desktop_->session_source(session), std::nullopt) << session;
  }
  // This call has no error to return, so a poisoned lock looks the same as an unknown session.
  desktop_->poison_for_test(WorkspaceLock::Sessions);
  EXPECT_EQ(desktop_->session_source("session-" + attached->id), std::nullopt);
}

TEST_F(SourceServiceTest, CatalogKeepsGrantedLiveLabelledFoldersByName) {
  open();
  for (const char* name : {"Zoo", "Alps", "Coast", "Tab\there"}) fx_.photo_folder(name, {"a.jpg"});
  fx_.dir().make_dir("Alps/Best");
  fx_.dir().make_dir("Alps/A B");
  auto zoo = choose("Zoo");
  auto alps = choose("Alps");
  auto coast = choose("Coast");
  auto tab = choose("Tab\there");
  // Coast is left out on purpose, and the last id belongs to no open folder; it must be passed
  // over without failing the catalog.
  const std::set<std::string> granted = {zoo->id, alps->id, tab->id, std::string(32, 'f')};
  auto sessions = desktop_->session_catalog("device", granted);
  ASSERT_TRUE(sessions);
  // Coast is not granted; the name holding a tab has no label.
  ASSERT_EQ(sessions->size(), 2u);
  // Zoo was chosen first, so Alps in front shows sorting by name.
  EXPECT_EQ((*sessions)[0].name, "Alps");
  EXPECT_EQ((*sessions)[0].session_id, "session-" + alps->id);
  ASSERT_EQ((*sessions)[0].destinations.size(), 2u);
  // Destinations are sorted by name as well. "A B" comes before "Best", although its id starts
  // with x.
  EXPECT_EQ((*sessions)[0].destinations[0].destination.id, "x-412042");
  EXPECT_EQ((*sessions)[0].destinations[1].destination.id, "Best");
  EXPECT_EQ((*sessions)[1].name, "Zoo");
  // Granting nothing is an empty catalog, not an error.
  EXPECT_TRUE(desktop_->session_catalog("device", {})->empty());

  desktop_->poison_for_test(WorkspaceLock::Browser);
  // Comes last because the lock stays poisoned for this Desktop.
  EXPECT_EQ(desktop_->session_catalog("device", granted).error(), ServiceError::Unavailable);
}

// The browser holds eight folders at most, as many as a catalog carries: a
// full browser's live folders all go in, and one without a session stays out.
TEST_F(SourceServiceTest, CatalogOfAFullBrowserHoldsItsLiveFolders) {
  open();
  // Opened in reverse order of name, so the sorted result below cannot be the order of opening.
  const std::vector<std::string> names = {"Hh", "Gg", "Ff", "Ee", "Dd", "Cc", "Bb"};
  std::set<std::string> granted;
  for (const std::string& name : names) {
    fx_.photo_folder(name, {"a.jpg"});
    granted.insert(choose(name)->id);
  }
  // The eighth is scanned into the browser but never given a session.
  fx_.photo_folder("Aa", {"a.jpg"});
  auto fetched = desktop_->fetch_folder(fx_.dir().join("Aa"));
  ASSERT_TRUE(fetched);
  {
    auto browser = desktop_->folder_browser().lock();
    auto finished = (*browser)->finish_selection(std::move(std::get<browser::Folder>(*fetched)));
    ASSERT_TRUE(finished);
    // Aa is granted like the others, so the missing session is the sole reason it stays out at
    // first.
    granted.insert((*finished)->id);
  }
  auto catalog_names = [&] {
    std::vector<std::string> out;
    auto sessions = desktop_->session_catalog("device", granted);
    EXPECT_TRUE(sessions);
    if (sessions) {
      for (const auto& session : *sessions) out.push_back(session.name);
    }
    return out;
  };
  EXPECT_EQ(catalog_names(), (std::vector<std::string>{"Bb", "Cc", "Dd", "Ee", "Ff", "Gg", "Hh"}));
  // Opened again, it gets its session and joins.
  ASSERT_TRUE(choose("Aa"));
  // The set of grants was not touched in between: choosing the folder again kept the id it was
  // given as a session-less folder.
  EXPECT_EQ(catalog_names(), (std::vector<std::string>{"Aa", "Bb", "Cc", "Dd", "Ee", "Ff", "Gg", "Hh"}));
}

// The thread count is the number of chunks, which can be below four for pages of more than four
// images. 101 images make chunks of 26, 26, 26 and 23, so four threads; an empty page needs none.
TEST(PageWorkers, OneThreadPerChunkOfAPageAtMostFour) {
  struct Case {
    std::size_t n;
    std::size_t workers;
  };
  // Chunks of max(1, ceil(n / 4)): 5 images are chunks of 2, 2, 1; 9 of 3, 3, 3.
  const Case cases[] = {{0, 0}, {1, 1}, {3, 3}, {4, 4}, {5, 3}, {7, 4}, {9, 3}, {100, 4}, {101, 4}};
  for (const Case& c : cases) EXPECT_EQ(detail::page_workers(c.n), c.workers) << c.n;
}

TEST_F(SourceServiceTest, PagesCountCursorsAndTotals) {
  open();
  fx_.dir().make_dir("many");
  // Starting at 100 keeps every number three digits long, so name order is also numeric order.
  for (int i = 0; i < 12; ++i) fx_.dir().write_file("many/p" + std::to_string(100 + i) + ".jpg", testing::jpeg_bytes(8, 8, static_cast<std::uint8_t>(i)));
  auto listing = choose("many");
  struct Case {
    std::optional<std::string_view> cursor;
    std::uint32_t limit;
    std::size_t images;
    std::optional<std::string> next;
  };
  // A cursor is a decimal index into the listing, and the next one is given only when images
  // remain. From 5 with limit 5 come images 5 to 9 and cursor 10; from 10 only two are left. A
  // cursor at or past the end gives an empty page, not an error. The largest 64-bit value with
  // limit 100 checks that adding the two does not wrap round to the start.
  const Case cases[] = {
      {std::nullopt, 5, 5, "5"}, {"5", 5, 5, "10"},       {"+5", 5, 5, "10"}, {"10", 5, 2, std::nullopt},
      {"12", 5, 0, std::nullopt}, {"18446744073709551615", 100, 0, std::nullopt}, {"0", 12, 12, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cursor.value_or("none")) + " limit " + std::to_string(c.limit));
    auto p = page(listing->id, c.cursor, c.limit);
    EXPECT_EQ(p.images.size(), c.images);
    EXPECT_EQ(p.next_cursor, c.next);
    EXPECT_EQ(p.total_count, 12u);
    for (std::size_t i = 0; i < p.images.size(); ++i) {
      // Empty pages never get here, so the huge cursor is not used as an index.
      const std::size_t at = (c.cursor ? std::stoul(std::string(*c.cursor)) : 0) + i;
      EXPECT_EQ(p.images[i].filename, listing->entries[at].name) << "page order";
    }
  }
  // Not plain numbers, apart from the last, which is 2^64 and so one more than a 64-bit cursor can
  // hold. A leading plus is accepted above, while a minus or a trailing space is not.
  for (const char* bad : {"", "-5", "5 ", "x", "18446744073709551616"}) {
    auto p = desktop_->list_images(listing->id, "s", std::string_view(bad), 5, std::nullopt, 0);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error(), ServiceError::NotFound) << bad;
  }
  // A pile name that is not known is refused rather than ignored, which would return the whole
  // folder.
  EXPECT_EQ(desktop_->list_images(listing->id, "s", std::nullopt, 5, "holiday", 0).error(), ServiceError::NotFound);
  EXPECT_EQ(desktop_->list_images(std::string(32, '0'), "s", std::nullopt, 5, std::nullopt, 0).error(),
            ServiceError::NotFound);
  // A poisoned lock is Unavailable, so the caller can tell it from a folder that does not exist.
  // It stays poisoned, so nothing else can follow.
  desktop_->poison_for_test(WorkspaceLock::Browser);
  EXPECT_EQ(desktop_->list_images(listing->id, "s", std::nullopt, 5, std::nullopt, 0).error(),
            ServiceError::Unavailable);
}

TEST_F(SourceServiceTest, DescriptorsOfPhotosAndVideos) {
  open();
  fx_.dir().make_dir("mixed");
  const std::string photo = testing::jpeg_bytes(40, 30, 3);
  fx_.dir().write_file("mixed/photo.jpg", photo);
  fx_.dir().write_file("mixed/clip.mp4", testing::movie_bytes(90'000, 640, 360));
  // Filler with a video's extension: it is listed by its name, but no duration or size can be read
  // from it.
  fx_.dir().write_file("mixed/noinfo.webm", std::string(300, 'w'));
  auto listing = choose("mixed");
  auto p = page(listing->id, std::nullopt, 100);
  ASSERT_EQ(p.images.size(), 3u);
  // The return type is spelled out to hand back a reference into p.images instead of a copy. A
  // missing name is reported and falls back to the first descriptor.
  auto find = [&](std::string_view name) -> const protocol::ImageDescriptor& {
    for (const auto& d : p.images) {
      if (d.filename == name) return d;
    }
    ADD_FAILURE() << name;
    return p.images[0];
  };

  const auto& still = find("photo.jpg");
  EXPECT_EQ(still.image, (protocol::ImageRef{{protocol::SourceKind::Computer, listing->id},
                                              testing::image_id_of(*listing, "photo.jpg")}));
  EXPECT_EQ(still.revision, hex_lower(hashing::blake3(photo))) << "a photo's revision is its whole content's digest";
  EXPECT_EQ(still.width, 40u);
  EXPECT_EQ(still.height, 30u);
  EXPECT_EQ(still.size_bytes, photo.size());
  // Photos leave kind and container unset; the videos below fill them in.
  EXPECT_EQ(still.kind, std::nullopt);
  EXPECT_EQ(still.container, std::nullopt);

  const auto& clip = find("clip.mp4");
  EXPECT_EQ(clip.kind, protocol::ImageKind::Video);
  EXPECT_EQ(clip.container, "mp4");
  EXPECT_EQ(clip.playable, true);
  EXPECT_EQ(clip.duration_ms, 90'000u);
  EXPECT_EQ(clip.width, 640u);
  EXPECT_EQ(clip.height, 360u);
  // A video's revision has its own form, with a v1- prefix, instead of the bare content digest a
  // photo gets.
  EXPECT_TRUE(clip.revision.starts_with("v1-")) << clip.revision;

  const auto& webm = find("noinfo.webm");
  EXPECT_EQ(webm.container, "webm");
  // A video whose information cannot be read stays on the page, marked as not playable.
  EXPECT_EQ(webm.playable, false);
  EXPECT_EQ(webm.duration_ms, std::nullopt);
  EXPECT_EQ(webm.width, 1920u) << "an unknown size counts as 1920 x 1080";
  EXPECT_EQ(webm.height, 1080u);
  EXPECT_EQ(webm.size_bytes, 300u);

  EXPECT_TRUE(sendable(listing->id, p, 100));
}

TEST_F(SourceServiceTest, AnImageThatCannotBeDescribedIsLeftOut) {
  open();
  auto folder = fx_.photo_folder("gaps", {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"});
  // The extension gets it listed, but its content cannot be described.
  fx_.dir().write_file("gaps/f.jpg", "not a picture");
  auto listing = choose("gaps");
  // Removed after the listing was made, so the listing still has six entries, c.jpg among them.
  ASSERT_EQ(std::remove((folder + "/c.jpg").c_str()), 0);
  // The first three entries are a, b and c. With c gone two images remain, but the cursor still
  // moves on by three; otherwise the next page would repeat an entry.
  auto p = page(listing->id, std::nullopt, 3);
  std::vector<std::string> names;
  for (const auto& d : page(listing->id, std::nullopt, 100).images) names.push_back(d.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "b.jpg", "d.jpg", "e.jpg"}));
  // The cursor follows the request, not the images left out.
  EXPECT_EQ(p.images.size(), 2u);
  EXPECT_EQ(p.next_cursor, "3");
  // Counts the listing's entries, including the two that cannot be described.
  EXPECT_EQ(p.total_count, 6u);
}

// Values the reply rules refuse are clamped, replaced or dropped in the
// descriptor, so the page still goes out with the file on it.
TEST_F(SourceServiceTest, OddFilesNeverBlankAPage) {
  open();
  fx_.dir().make_dir("odd");
  // The width is beyond the protocol's limit and is clamped to it, while the height of 3 is kept
  // as it is.
  fx_.dir().write_file("odd/wide.png", png_header(2'000'000, 3));
  fx_.dir().write_file("odd/tab\there.jpg", testing::jpeg_bytes(8, 8, 1));
  fx_.dir().write_file("odd/back\\slash.jpg", testing::jpeg_bytes(8, 8, 2));
  // C2 85 is the UTF-8 form of the control character U+0085. The two bytes are one character, so a
  // single replacement is expected for them.
  fx_.dir().write_file("odd/c1\xC2\x85.jpg", testing::jpeg_bytes(8, 8, 3));
  // About 46 days in milliseconds. The value fits in 32 bits, but the descriptor drops it rather
  // than clamping it.
  fx_.dir().write_file("odd/long.mp4", testing::movie_bytes(4'000'000'000u, 10, 10));
  fx_.dir().write_file("odd/plain.jpg", testing::jpeg_bytes(8, 8, 4));
  auto listing = choose("odd");
  auto p = page(listing->id, std::nullopt, 100);
  ASSERT_EQ(p.images.size(), 6u);
  // The main check: one unsuitable value would make the reply rules refuse the whole page, not
  // just the file it belongs to.
  EXPECT_TRUE(sendable(listing->id, p, 100));
  std::set<std::string> names;
  for (const auto& d : p.images) {
    names.insert(d.filename);
    if (d.filename == "wide.png") {
      EXPECT_EQ(d.width, protocol::kMaxImageSide);
      EXPECT_EQ(d.height, 3u);
    }
    if (d.filename == "long.mp4") {
      EXPECT_EQ(d.duration_ms, std::nullopt);
    }
  }
  // EF BF BD is U+FFFD, the replacement character. The rest of the name is unchanged.
  EXPECT_TRUE(names.contains("tab\xEF\xBF\xBDhere.jpg"));
  EXPECT_TRUE(names.contains("back\xEF\xBF\xBDslash.jpg"));
  EXPECT_TRUE(names.contains("c1\xEF\xBF\xBD.jpg"));
}

TEST_F(SourceServiceTest, PagesOfAnySizeKeepTheirOrder) {
  open();
  fx_.dir().make_dir("seven");
  for (int i = 0; i < 7; ++i) fx_.dir().write_file("seven/" + std::to_string(i) + ".jpg", testing::jpeg_bytes(8, 8, static_cast<std::uint8_t>(i)));
  auto listing = choose("seven");
  // By the chunk rule tested above, these limits use 1, 2, 3 and 4 threads, so order is checked
  // across differing splits, some with a shorter last chunk.
  for (std::uint32_t limit : {1u, 2u, 5u, 7u}) {
    auto p = page(listing->id, "0", limit);
    ASSERT_EQ(p.images.size(), limit);
    for (std::uint32_t i = 0; i < limit; ++i) EXPECT_EQ(p.images[i].filename, std::to_string(i) + ".jpg");
  }
  fx_.dir().make_dir("empty");
  // An empty folder can be chosen, and its page is an empty success.
  auto empty = choose("empty");
  auto none = page(empty->id, std::nullopt, 10);
  EXPECT_TRUE(none.images.empty());
  EXPECT_EQ(none.total_count, 0u);
}

TEST_F(SourceServiceTest, MonthsNewestFirstAndAtMostAReplyFull) {
  open();
  fx_.dir().make_dir("dated");
  // 601 photos, one per month from January 1970 on.
  for (int m = 0; m < 601; ++m) {
    const std::string name = "dated/m" + std::to_string(1000 + m) + ".jpg";
    // Not a picture, which does not matter here: months come from the files' times and do not need
    // a descriptor.
    fx_.dir().write_file(name, "x");
    struct tm day {};
    // tm_year counts from 1900 and tm_mon from 0. The last photo, m = 600, falls in year 120,
    // month 0, which is January 2020.
    day.tm_year = 70 + m / 12;
    day.tm_mon = m % 12;
    // The middle of the month, so no time zone offset can move a photo into a neighbouring month.
    day.tm_mday = 15;
    set_mtime(fx_.dir().join(name), ::timegm(&day));
  }
  auto listing = choose("dated");
  auto months = desktop_->list_months(listing->id, "ignored", 0);
  ASSERT_TRUE(months);
  // There is one month more than a reply holds, so the list is cut to the limit.
  ASSERT_EQ(months->size(), protocol::kMaxMonths);
  EXPECT_TRUE(outbound::months_message("req", session_id_of(listing->id), *months).has_value());
  // Months are written year first, so comparing the texts also compares the dates.
  EXPECT_GT((*months)[0], (*months)[1]);
  EXPECT_NE(months->back(), "1970-01") << "the oldest month is the one left out";

  EXPECT_EQ(desktop_->list_months(std::string(32, '0'), "x", 0).error(), ServiceError::NotFound);
  desktop_->poison_for_test(WorkspaceLock::Browser);
  EXPECT_EQ(desktop_->list_months(listing->id, "x", 0).error(), ServiceError::Unavailable);
}

}  // namespace
}  // namespace sorvane::workspace
