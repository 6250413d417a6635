// Workspace previews over real JPEG files: sizes by resolution, the cache
// keyed by what was read (an edited photo is decoded again), failures as the
// interface's texts and the phone's errors, simultaneous requests, poisoned
// browser locks at each step, and folders deleted or replaced by a link while
// open, which never yield anything from outside the folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/base/text.h"
#include "sorvane/desktop/hashing.h"
#include "sorvane/desktop/preview_source.h"
#include "sorvane/workspace/bridge.h"
#include "sorvane/workspace/desktop.h"
#include "workspace_fixture.h"

namespace sorvane::workspace {
namespace {

using browser::BrowseError;
using testing::WorkspaceFixture;

// The revision expected of a photo. Videos have revisions of another form, beginning with "v1-".
std::string digest_of(const std::string& bytes) { return hex_lower(hashing::blake3(bytes)); }

// Keeps the workspace with the listing of "photos". Files are written before open(), which takes
// that listing; after later changes on disk the tests go on using the ids from it.
class PreviewsTest : public ::testing::Test {
 protected:
  // Sets no poster maker of its own: a test that previews a video passes one in the options.
  void open(DesktopOptions options = {}) {
    desktop_ = fx_.open(std::move(options));
    auto listing = desktop_->authorize_selection(fx_.dir().join("photos"));
    ASSERT_TRUE(listing);
    listing_ = *listing;
  }
  std::string id_of(std::string_view name) { return testing::image_id_of(*listing_, name); }

  // Counts the cached previews of the open folder, or 0 if the browser no longer has it. It takes
  // the browser lock and uses the result unchecked, so it may be called only while that lock is
  // not poisoned.
  std::size_t cached_previews() {
    auto browser = desktop_->folder_browser().lock();
    const browser::Folder* folder = (*browser)->find(listing_->id);
    return folder != nullptr ? folder->preview_cache().entries.size() : 0;
  }

  WorkspaceFixture fx_;
  std::shared_ptr<Desktop> desktop_;
  browser::SharedListing listing_;
};

TEST_F(PreviewsTest, ThumbnailOrFullSizeByTheDetailFlag) {
  fx_.dir().make_dir("photos");
  fx_.dir().write_file("photos/big.jpg", testing::jpeg_bytes(4000, 3000));
  open();
  auto thumbnail = desktop_->preview_for_ui(listing_->id, id_of("big.jpg"), false);
  ASSERT_TRUE(thumbnail);
  // The longer side is brought to 384, a factor of 384 / 4000 = 0.096, and 3000 * 0.096 gives 288.
  EXPECT_EQ(thumbnail->width, 384u);
  EXPECT_EQ(thumbnail->height, 288u);
  auto full = desktop_->preview_for_ui(listing_->id, id_of("big.jpg"), true);
  ASSERT_TRUE(full);
  // Full size is limited too: the longer side comes down to 3840, a factor of 0.96, and 3000 *
  // 0.96 gives 2880.
  EXPECT_EQ(full->width, 3840u);
  EXPECT_EQ(full->height, 2880u);
}

TEST_F(PreviewsTest, AnEditedPhotoIsDecodedAgain) {
  fx_.photo_folder("photos", {"a.jpg"});
  open();
  const std::string first_bytes = fx_.dir().read_file("photos/a.jpg");
  auto first = desktop_->preview_unlocked(listing_->id, id_of("a.jpg"), Resolution::Thumbnail);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->revision, digest_of(first_bytes));
  auto again = desktop_->preview_unlocked(listing_->id, id_of("a.jpg"), Resolution::Thumbnail);
  ASSERT_TRUE(again);
  // Unchanged content gives an equal preview and adds no second entry to the cache.
  EXPECT_EQ(again->preview, first->preview);
  EXPECT_EQ(cached_previews(), 1u);

  const std::string edited = testing::jpeg_bytes(40, 30, 9);
  fx_.dir().write_file("photos/a.jpg", edited);
  auto after = desktop_->preview_unlocked(listing_->id, id_of("a.jpg"), Resolution::Thumbnail);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->revision, digest_of(edited));
  EXPECT_EQ(after->preview.width, 40u);
  // The edited photo is stored under its own digest and the entry for the old content stays, which
  // makes two entries for one file.
  EXPECT_EQ(cached_previews(), 2u);
}

TEST_F(PreviewsTest, FailuresAsTextsAndAsServiceErrors) {
  fx_.photo_folder("photos", {"a.jpg"});
  // Both files are listed by their extension though their content is neither a movie nor a photo,
  // so the failures come from making the preview and not from a missing id.
  fx_.dir().write_file("photos/clip.mp4", "not really a movie");
  fx_.dir().write_file("photos/broken.jpg", "not really a photo");
  DesktopOptions options;
  options.poster = testing::no_poster;
  open(std::move(options));
  // Each failure with the error inside the workspace and the one the phone gets. An unknown image
  // reads as FolderUnavailable although the folder is open, and becomes NotFound for the phone; a
  // broken photo is Unsupported here but Unavailable there.
  const struct {
    const char* name;
    std::string image_id;
    BrowseError error;
    pairing::ServiceError service;
  } cases[] = {
      {"unknown image", "0123456789abcdef0123456789abcdef", BrowseError::FolderUnavailable,
       pairing::ServiceError::NotFound},
      {"video without a frame", id_of("clip.mp4"), BrowseError::NoVideoFrame, pairing::ServiceError::PosterUnavailable},
      {"not a picture", id_of("broken.jpg"), BrowseError::Unsupported, pairing::ServiceError::Unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto preview = desktop_->preview_unlocked(listing_->id, c.image_id, Resolution::Thumbnail);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(), c.error);
    EXPECT_EQ(bridge::service_error(preview.error()), c.service);
    auto shown = desktop_->preview_for_ui(listing_->id, c.image_id, false);
    ASSERT_FALSE(shown);
    EXPECT_EQ(error_text(shown.error()), browser::browse_error_message(c.error));
  }
  // The loop compares the shown text with browse_error_message, so a changed wording would pass
  // there. This check pins the words themselves.
  EXPECT_EQ(error_text(desktop_->preview_for_ui(listing_->id, "0123456789abcdef0123456789abcdef", false).error()),
            "Folder access is unavailable. Choose the folder again.");
  // Playback inputs: an unknown image and a photo are not found.
  EXPECT_EQ(desktop_->playback_input(listing_->id, "0123456789abcdef0123456789abcdef").error(),
            pairing::ServiceError::NotFound);
  // The photo is in the folder and has a preview, but only videos can be played.
  EXPECT_EQ(desktop_->playback_input(listing_->id, id_of("a.jpg")).error(), pairing::ServiceError::NotFound);
  EXPECT_EQ(desktop_->playback_input("0123456789abcdef0123456789abcdef", id_of("a.jpg")).error(),
            pairing::ServiceError::NotFound);
}

TEST_F(PreviewsTest, SimultaneousPreviewsOfOnePhotoShareOneCacheEntry) {
  fx_.dir().make_dir("photos");
  fx_.dir().write_file("photos/a.jpg", testing::jpeg_bytes(1200, 900));
  open();
  std::vector<std::thread> threads;
  // Atomic because four threads raise it. They count successes instead of asserting, and the
  // checks run in the test's own thread after the join.
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (desktop_->preview_unlocked(listing_->id, id_of("a.jpg"), Resolution::Thumbnail)) ++succeeded;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(succeeded, 4);
  // The four requests read the same content, so they store under the same key. This asks for one
  // entry, not for one decoding.
  EXPECT_EQ(cached_previews(), 1u);
}

TEST_F(PreviewsTest, APoisonedBrowserLockReadsAsFolderUnavailable) {
  fx_.photo_folder("photos", {"a.jpg"});
  open();
  // Poisoned while the photo is read, between the first and second lookup.
  browser::set_preview_read_hook_for_test([&](std::string_view) { desktop_->poison_for_test(WorkspaceLock::Browser); });
  auto midway = desktop_->preview_unlocked(listing_->id, id_of("a.jpg"), Resolution::Thumbnail);
  // The hook is global and refers to this test, so it is taken out before the assertions, which
  // may leave the test early.
  browser::set_preview_read_hook_for_test(nullptr);
  ASSERT_FALSE(midway);
  EXPECT_EQ(midway.error(), BrowseError::FolderUnavailable);
  // Poisoned from the start.
  auto shown = desktop_->preview_for_ui(listing_->id, id_of("a.jpg"), false);
  ASSERT_FALSE(shown);
  EXPECT_EQ(error_text(shown.error()), "Folder access is unavailable. Choose the folder again.");
  // Still poisoned by the hook above. Playback tells a lock that cannot be taken from an unknown
  // image, which would be NotFound; the preview gives FolderUnavailable for both.
  EXPECT_EQ(desktop_->playback_input(listing_->id, id_of("a.jpg")).error(), pairing::ServiceError::Unavailable);
}

// The poster maker poisons the browser lock while it runs: the preview is
// still answered, only not cached.
std::atomic<Desktop*> g_poison_during_poster{nullptr};
// Ignores its arguments and answers a 64 by 48 JPEG. The workspace is reached through the global
// pointer; while that is null, nothing is poisoned.
std::optional<std::vector<std::uint8_t>> poisoning_poster(const std::filesystem::path&, std::uint32_t) {
  if (Desktop* desktop = g_poison_during_poster.load()) desktop->poison_for_test(WorkspaceLock::Browser);
  const std::string jpeg = testing::jpeg_bytes(64, 48);
  return std::vector<std::uint8_t>(jpeg.begin(), jpeg.end());
}

TEST_F(PreviewsTest, APoisonedLockAtTheStoreStepStillAnswersThePreview) {
  fx_.dir().make_dir("photos");
  fx_.dir().write_file("photos/clip.mp4", "a video the poster maker reads");
  DesktopOptions options;
  options.poster = poisoning_poster;
  open(std::move(options));
  // Set only after open(), when the workspace exists, and cleared right after the one preview,
  // before an assertion can end the test.
  g_poison_during_poster = desktop_.get();
  auto preview = desktop_->preview_unlocked(listing_->id, id_of("clip.mp4"), Resolution::Thumbnail);
  g_poison_during_poster = nullptr;
  // The streamed error() is evaluated only when the assertion fails, which is the one case in
  // which there is an error to read.
  ASSERT_TRUE(preview) << static_cast<int>(preview.error());
  EXPECT_EQ(preview->preview.width, 64u);
  // A video's revision carries this prefix and is not the plain digest used for photos.
  EXPECT_TRUE(preview->revision.starts_with("v1-"));
}

TEST_F(PreviewsTest, AFolderDeletedWhileOpenAnswersUnreadable) {
  fx_.photo_folder("photos", {"a.jpg"});
  open();
  // The listing still knows the photo, so the answer is that the item cannot be read, not the text
  // for an unknown folder or image.
  ASSERT_EQ(std::system(("rm -rf '" + fx_.dir().join("photos") + "'").c_str()), 0);
  auto shown = desktop_->preview_for_ui(listing_->id, id_of("a.jpg"), false);
  ASSERT_FALSE(shown);
  EXPECT_EQ(error_text(shown.error()), "This item could not be read safely. Rescan the folder or choose it again.");
}

TEST_F(PreviewsTest, AFolderReplacedByALinkNeverShowsWhatTheLinkLeadsTo) {
  fx_.photo_folder("photos", {"a.jpg"});
  open();
  const std::string original = fx_.dir().read_file("photos/a.jpg");
  fx_.dir().make_dir("outside");
  // Same name as the photo in the folder but other content, so the digest shows which of the two
  // was read.
  const std::string outside = testing::jpeg_bytes(50, 50, 77);
  fx_.dir().write_file("outside/a.jpg", outside);
  // The folder has to be moved away before the link can take its name.
  ASSERT_EQ(::rename(fx_.dir().join("photos").c_str(), fx_.dir().join("moved").c_str()), 0);
  fx_.dir().make_symlink(fx_.dir().join("outside"), "photos");

  // The folder's handle still leads to the folder that was opened (now "moved").
  auto preview = desktop_->preview_unlocked(listing_->id, id_of("a.jpg"), Resolution::Thumbnail);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->revision, digest_of(original));
  // Exists only behind the link. A rescan that followed the path "photos" would list two names;
  // one that goes through the folder's handle lists just a.jpg.
  fx_.dir().write_file("outside/only-outside.jpg", outside);
  auto rescanned = desktop_->rescan(listing_->id);
  ASSERT_TRUE(rescanned);
  std::vector<std::string> names;
  for (const auto& entry : (*rescanned)->entries) names.push_back(entry.name);
  EXPECT_EQ(names, std::vector<std::string>{"a.jpg"});
}

}  // namespace
}  // namespace sorvane::workspace
