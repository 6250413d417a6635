// Opening, rescanning, closing and looking up folders in the browser, with
// real temporary folders; races are played out step by step, and once with
// threads under one lock as the workspace holds it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/base/mutex.h"
#include "sorvane/desktop/folder_browser.h"
#include "sorvane/desktop/media_ids.h"
#include "temp_dir.h"

namespace sorvane::browser {
namespace {

using sorvane::testing::TempDir;

// The key is fixed so that a test can compute a folder's id itself and compare it with the
// browser's.
hashing::Key test_key() {
  hashing::Key key{};
  key.fill(0x42);
  return key;
}

// Finds no picture for any input, so no video file or program is needed: extract() calls on paths
// like "/nowhere.mp4" fail and leave an entry in the gate's failure list.
std::optional<std::vector<std::uint8_t>> no_poster(const std::filesystem::path&, std::uint32_t) {
  return std::nullopt;
}

FolderBrowser new_browser() { return FolderBrowser::with_id_key_and_poster(test_key(), &no_poster); }

// begin_selection, which must hand out a scan.
ScanJob begin_scan(FolderBrowser& browser, const std::string& path) {
  // ASSERT macros need a function returning void, so the checks here are EXPECTs; an AlreadyOpen
  // answer then makes std::get throw, which ends the test.
  auto selection = browser.begin_selection(path);
  EXPECT_TRUE(selection.has_value()) << path;
  EXPECT_TRUE(selection.has_value() && std::holds_alternative<ScanJob>(*selection)) << path;
  return std::get<ScanJob>(std::move(*selection));
}

// Uses up the job and expects the scan to succeed. A test that wants a failing scan calls the
// job's own run() instead.
Folder run(ScanJob job) {
  auto folder = std::move(job).run();
  EXPECT_TRUE(folder.has_value());
  return std::move(*folder);
}

// The whole opening, as the workspace runs it.
SharedListing open_folder(FolderBrowser& browser, const std::string& path) {
  auto selection = browser.begin_selection(path);
  EXPECT_TRUE(selection.has_value()) << path;
  if (!selection) return nullptr;
  // A folder that is already open has its listing at hand, and there is no scan to run or finish.
  if (auto* open = std::get_if<AlreadyOpen>(&*selection)) return open->listing;
  auto folder = std::move(std::get<ScanJob>(*selection)).run();
  EXPECT_TRUE(folder.has_value()) << path;
  if (!folder) return nullptr;
  auto listing = browser.finish_selection(std::move(*folder));
  EXPECT_TRUE(listing.has_value()) << path;
  // Null stands for failure at any step, so callers can ASSERT on the result.
  return listing ? *listing : nullptr;
}

// Fills the folder's caches and the gate's failure list, so a test can see
// them emptied.
void dirty_caches(FolderBrowser& browser, const std::string& folder_id) {
  // An ASSERT that fails in this helper leaves only the helper; the calling test goes on.
  Folder* folder = browser.find(folder_id);
  ASSERT_NE(folder, nullptr);
  folder->preview_cache().entries.push_back(Cached{"key", Preview{{1, 2, 3}, 1, 1}});
  // Set by hand to match the three bytes of the entry just added, so that a later reset of the
  // total can be seen.
  folder->preview_cache().total_bytes = 3;
  {
    // The inner block gives the pile lock back before the poster gate is used.
    auto piles = folder->pile_cache().lock();
    ASSERT_TRUE(piles.has_value());
    (**piles)[PileKey{Pile::big_videos(), 0}] = std::make_shared<const std::vector<std::size_t>>();
  }
  auto extracted = browser.poster_gate()->extract(PosterKey{folder_id, "image", "v1-1-1"}, "/nowhere.mp4", 384);
  ASSERT_FALSE(extracted.has_value());
  // Counts the failures of all folders, so this helper has to run before a test records any other
  // failure in the same browser.
  ASSERT_EQ(browser.poster_gate()->failures().size(), 1u);
}

void expect_caches_empty(const FolderBrowser& browser, const std::string& folder_id) {
  const Folder* folder = browser.find(folder_id);
  ASSERT_NE(folder, nullptr);
  EXPECT_TRUE(folder->preview_cache().entries.empty());
  EXPECT_EQ(folder->preview_cache().total_bytes, 0u);
  auto piles = folder->pile_cache().lock();
  ASSERT_TRUE(piles.has_value());
  EXPECT_TRUE((*piles)->empty());
  // Looks only for this folder's failures; those of other folders may rightly remain.
  for (const PosterKey& failure : browser.poster_gate()->failures()) EXPECT_NE(failure.folder_id, folder_id);
}

TEST(FolderBrowserOpen, OpensScansAndLooksUpAFolder) {
  TempDir dir;
  dir.make_dir("Holiday");
  dir.write_file("Holiday/b.jpg", "bb");
  // Written after b.jpg but listed before it, which is why the photo is found at index 1 below.
  dir.write_file("Holiday/a.mp4", "a");
  FolderBrowser browser = new_browser();

  ScanJob job = begin_scan(browser, dir.join("Holiday"));
  // The name is known from the path alone, before the scan has run.
  EXPECT_EQ(job.name(), "Holiday");
  // Nothing is visible until the finish step.
  EXPECT_TRUE(browser.listings().empty());
  Folder folder = run(std::move(job));
  auto listing = browser.finish_selection(std::move(folder));
  ASSERT_TRUE(listing.has_value());

  const std::string id = (*listing)->id;
  EXPECT_EQ((*listing)->name, "Holiday");
  ASSERT_EQ((*listing)->entries.size(), 2u);
  // Compares the handles, so the published listing must be the very object that the finish step
  // returned.
  EXPECT_EQ(browser.listings(), std::vector<SharedListing>{*listing});
  EXPECT_EQ(browser.folder_names(), (std::vector<std::pair<std::string, std::string>>{{id, "Holiday"}}));

  auto root = browser.authorized_folder(id);
  ASSERT_TRUE(root.has_value());
  // The id follows from the key and the authorized root, so it can be recomputed without the
  // browser.
  EXPECT_EQ(id, folder_id(test_key(), root->root()));
  const ImageEntry& photo = (*listing)->entries[1];
  EXPECT_EQ(browser.image_relative_path(id, photo.id), "b.jpg");

  // Unknown folder or image, or an image of another folder: nothing.
  EXPECT_EQ(browser.image_relative_path(id, std::string(32, '0')), std::nullopt);
  EXPECT_EQ(browser.image_relative_path(std::string(32, '0'), photo.id), std::nullopt);
  EXPECT_FALSE(browser.authorized_folder(std::string(32, '0')).has_value());
  // Text that doesn't look like an id is simply not found; it is no error.
  EXPECT_EQ(browser.find("not an id"), nullptr);
}

TEST(FolderBrowserOpen, SameRootAgainAnswersTheOpenListing) {
  TempDir dir;
  dir.make_dir("photos");
  dir.write_file("photos/a.jpg", "x");
  // A second way to the same directory, under another name.
  dir.make_symlink(dir.join("photos"), "alias");
  FolderBrowser browser = new_browser();
  SharedListing first = open_folder(browser, dir.join("photos"));
  ASSERT_TRUE(first);
  dir.write_file("photos/b.jpg", "x");  // not seen: nothing is scanned again

  // A trailing slash, a trailing dot, the link and a detour through ".." all lead to the directory
  // already open, so each must be recognised by what it resolves to and not by its text.
  for (const std::string& path : {dir.join("photos"), dir.join("photos/"), dir.join("photos/."), dir.join("alias"),
                                  dir.join("photos/../photos")}) {
    auto selection = browser.begin_selection(path);
    ASSERT_TRUE(selection.has_value()) << path;
    auto* open = std::get_if<AlreadyOpen>(&*selection);
    ASSERT_NE(open, nullptr) << path;
    EXPECT_EQ(open->listing, first) << path;
    // The name stays the one from the first opening, even when the folder is reached through
    // "alias".
    EXPECT_EQ(open->listing->name, "photos") << path;
  }
  EXPECT_EQ(browser.open_count(), 1u);
}

TEST(FolderBrowserOpen, NamesTheFolderAsTheCallerWroteThePath) {
  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  };
  TempDir dir;
  dir.make_dir("Trip 2024/sub");
  // The lone byte 0xE9 is allowed in a Linux file name but is not valid UTF-8; the expected name
  // has the replacement character, bytes EF BF BD, in its place.
  dir.make_dir("caf\xe9");
  // A trailing slash or dot is dropped to find the last part. A path ending in ".." has no part
  // that could serve as a name, so the whole text is expected.
  const Case cases[] = {
      {"plain", dir.join("Trip 2024"), "Trip 2024"},
      {"trailing separator", dir.join("Trip 2024/"), "Trip 2024"},
      {"trailing dot", dir.join("Trip 2024/."), "Trip 2024"},
      {"ends in dot-dot", dir.join("Trip 2024/sub/.."), dir.join("Trip 2024/sub/..")},
      {"not UTF-8", dir.join("caf\xe9"), "caf\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    FolderBrowser browser = new_browser();
    // The job is never run: the name is settled at the begin step, and nothing has to be scanned
    // or finished to check it.
    ScanJob job = begin_scan(browser, c.path);
    EXPECT_EQ(job.name(), c.expected) << c.name;
  }
  // Paths without a usable last part come back unchanged, the empty one included.
  EXPECT_EQ(folder_display_name("/"), "/");
  EXPECT_EQ(folder_display_name("."), ".");
  EXPECT_EQ(folder_display_name(""), "");
  EXPECT_EQ(folder_display_name("relative/dir"), "dir");
}

TEST(FolderBrowserOpen, PathThatCannotBeAuthorizedIsUnreadable) {
  TempDir dir;
  dir.write_file("file.jpg", "x");
  dir.make_dir("real");
  FolderBrowser browser = new_browser();
  SharedListing open = open_folder(browser, dir.join("real"));
  // Nothing at the path, something that is no directory, and no path at all: the three share one
  // error.
  for (const std::string& path : {dir.join("missing"), dir.join("file.jpg"), std::string("")}) {
    auto selection = browser.begin_selection(path);
    ASSERT_FALSE(selection.has_value()) << path;
    EXPECT_EQ(selection.error(), BrowseError::Unreadable) << path;
  }
  // The refused selections leave the folder that was already open untouched.
  EXPECT_EQ(browser.listings(), std::vector<SharedListing>{open});
}

TEST(FolderBrowserLimit, NinthFolderIsRefusedAtBothSteps) {
  TempDir dir;
  // Ten folders: f0 to f6 are opened at once, f7 and f8 compete for the last place, and f9 is
  // tried when the browser is full.
  for (int i = 0; i < 10; ++i) dir.make_dir("f" + std::to_string(i));
  FolderBrowser browser = new_browser();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(open_folder(browser, dir.join("f" + std::to_string(i))));

  // Two selections begun with seven open both pass the begin step; the
  // second finish finds eight.
  ScanJob seventh = begin_scan(browser, dir.join("f7"));
  // The job names count from zero: "seventh" is f7, the eighth folder, and "eighth" is f8, the
  // ninth.
  ScanJob eighth = begin_scan(browser, dir.join("f8"));
  Folder a = run(std::move(seventh));
  Folder b = run(std::move(eighth));
  ASSERT_TRUE(browser.finish_selection(std::move(a)).has_value());
  // The limit has to be checked again here, because the begin step saw seven open folders for both
  // jobs. Without that check this finish would make nine.
  auto refused = browser.finish_selection(std::move(b));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), BrowseError::TooManyFolders);
  EXPECT_EQ(browser.open_count(), 8u);

  // With eight open the refusal comes at the begin step, before any scan is paid for.
  auto ninth = browser.begin_selection(dir.join("f9"));
  ASSERT_FALSE(ninth.has_value());
  EXPECT_EQ(ninth.error(), BrowseError::TooManyFolders);
  // An open one is still answered, and closing one makes room again.
  auto again = browser.begin_selection(dir.join("f0"));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::holds_alternative<AlreadyOpen>(*again));
  // The names are sorted, so the first one is f0. Closing it leaves seven, and f9 brings the count
  // back to eight.
  ASSERT_TRUE(browser.revoke(browser.folder_names().front().first));
  EXPECT_TRUE(open_folder(browser, dir.join("f9")));
  EXPECT_EQ(browser.open_count(), 8u);
}

TEST(FolderBrowserRace, SameFolderScannedTwiceKeepsTheFirstFinish) {
  TempDir dir;
  dir.write_file("a.jpg", "x");
  FolderBrowser browser = new_browser();
  // Both jobs are begun before either is finished, so the second begin can't yet answer
  // AlreadyOpen.
  ScanJob first = begin_scan(browser, dir.path());
  ScanJob second = begin_scan(browser, dir.path());
  Folder one = run(std::move(first));
  // Added between the two scans so that their results differ: the first sees one file, the second
  // two.
  dir.write_file("b.jpg", "x");
  Folder two = run(std::move(second));
  EXPECT_EQ(two.listing()->entries.size(), 2u);

  auto kept = browser.finish_selection(std::move(one));
  ASSERT_TRUE(kept.has_value());
  auto answered = browser.finish_selection(std::move(two));
  ASSERT_TRUE(answered.has_value());
  // The second finish is no error; it drops its own scan and hands out the listing already
  // published, although that scan was newer. The single entry checked next shows which one was
  // kept.
  EXPECT_EQ(*answered, *kept);
  EXPECT_EQ((*answered)->entries.size(), 1u);
  EXPECT_EQ(browser.open_count(), 1u);
}

TEST(FolderBrowserRescan, ReplacesContentsAndEmptiesCaches) {
  TempDir dir;
  dir.write_file("a.jpg", "x");
  dir.write_file("gone.jpg", "x");
  FolderBrowser browser = new_browser();
  SharedListing before = open_folder(browser, dir.path());
  ASSERT_TRUE(before);
  const std::string id = before->id;
  // Entries are in name order, so index 1 is gone.jpg, after a.jpg.
  const std::string gone_id = before->entries[1].id;
  // A copy of the contents, not of the handle, to show later that the rescan didn't write into the
  // listing already handed out.
  const FolderListing snapshot = *before;
  dirty_caches(browser, id);
  // Another folder's poster failure must survive this folder's rescan.
  ASSERT_TRUE(browser.poster_gate()->extract(PosterKey{"other", "image", "v1-1-1"}, "/nowhere.mp4", 384).error() ==
              BrowseError::NoVideoFrame);

  ::unlink(dir.join("gone.jpg").c_str());
  // Takes the place of gone.jpg at index 1, so the count stays at two and only the names and ids
  // tell the new listing from the old.
  dir.write_file("new.mp4", "x");
  auto job = browser.begin_rescan(id);
  ASSERT_TRUE(job.has_value());
  auto after = browser.finish_rescan(run(std::move(*job)));
  ASSERT_TRUE(after.has_value());

  // The listing handed out earlier is untouched; the new one is published.
  EXPECT_EQ(*before, snapshot);
  EXPECT_NE(*after, before);
  ASSERT_EQ((*after)->entries.size(), 2u);
  EXPECT_EQ((*after)->entries[1].name, "new.mp4");
  EXPECT_EQ((*after)->name, snapshot.name);
  EXPECT_EQ(browser.listings(), std::vector<SharedListing>{*after});
  // The id of the deleted file must stop resolving, while the id of the new file resolves at once.
  EXPECT_EQ(browser.image_relative_path(id, gone_id), std::nullopt);
  EXPECT_EQ(browser.image_relative_path(id, (*after)->entries[1].id), "new.mp4");
  expect_caches_empty(browser, id);
  // Of the two failures recorded above, only the one filed under "other" is left.
  ASSERT_EQ(browser.poster_gate()->failures().size(), 1u);
  EXPECT_EQ(browser.poster_gate()->failures()[0].folder_id, "other");
}

TEST(FolderBrowserRescan, ReadsTheDirectoryItWasOpenedWithAfterAMove) {
  TempDir dir;
  dir.make_dir("before");
  dir.write_file("before/a.jpg", "x");
  FolderBrowser browser = new_browser();
  SharedListing listing = open_folder(browser, dir.join("before"));
  ASSERT_TRUE(listing);
  // The rename leaves the directory itself the same, so a handle opened earlier still reaches it,
  // while the old path no longer exists. A rescan that went by path would fail here.
  ASSERT_EQ(::rename(dir.join("before").c_str(), dir.join("after").c_str()), 0);
  dir.write_file("after/b.jpg", "x");
  auto job = browser.begin_rescan(listing->id);
  ASSERT_TRUE(job.has_value());
  auto rescanned = browser.finish_rescan(run(std::move(*job)));
  ASSERT_TRUE(rescanned.has_value());
  // The file added after the move is seen too, so the directory was really read again.
  EXPECT_EQ((*rescanned)->entries.size(), 2u);
  // The id is the one given at opening and doesn't change with the new path, so callers may go on
  // using it.
  EXPECT_EQ((*rescanned)->id, listing->id);
}

TEST(FolderBrowserRescan, FolderClosedDuringTheScanIsUnavailable) {
  TempDir dir;
  dir.write_file("a.jpg", "x");
  FolderBrowser browser = new_browser();
  SharedListing listing = open_folder(browser, dir.path());
  auto job = browser.begin_rescan(listing->id);
  ASSERT_TRUE(job.has_value());
  // Closed between begin and finish. The job can still read the directory, so the scan below
  // succeeds and it is the finish step that has to refuse.
  EXPECT_TRUE(browser.revoke(listing->id));
  auto finished = browser.finish_rescan(run(std::move(*job)));
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), BrowseError::FolderUnavailable);
  // A late result must not bring back a folder that the user has closed.
  EXPECT_EQ(browser.open_count(), 0u);

  // Once the folder is closed, a new rescan is already refused at the begin step.
  auto unknown = browser.begin_rescan(listing->id);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), BrowseError::FolderUnavailable);
}

TEST(FolderBrowserRescan, FailedRescanLeavesTheFolderOpenAndEmpty) {
  TempDir dir;
  dir.make_dir("photos");
  dir.write_file("photos/a.jpg", "x");
  dir.write_file("photos/b.txt", "x");
  dir.make_symlink("a.jpg", "photos/link.jpg");
  FolderBrowser browser = new_browser();
  SharedListing before = open_folder(browser, dir.join("photos"));
  ASSERT_TRUE(before);
  // Of the text file and the link exactly one counts as skipped. The count must not be zero here,
  // or its reset after the failed rescan would prove nothing.
  ASSERT_EQ(before->skipped, 1u);
  const std::string id = before->id;
  const std::string image = before->entries[0].id;
  dirty_caches(browser, id);

  // The folder goes away; the rescan cannot list it.
  ::unlink(dir.join("photos/a.jpg").c_str());
  ::unlink(dir.join("photos/b.txt").c_str());
  ::unlink(dir.join("photos/link.jpg").c_str());
  // rmdir needs an empty directory, hence the three unlinks before it.
  ASSERT_EQ(::rmdir(dir.join("photos").c_str()), 0);
  // Beginning a rescan still succeeds with the directory gone; the loss shows only when the job
  // runs.
  auto job = browser.begin_rescan(id);
  ASSERT_TRUE(job.has_value());
  auto scanned = std::move(*job).run();
  ASSERT_FALSE(scanned.has_value());
  EXPECT_EQ(scanned.error(), BrowseError::Unreadable);
  // A failed scan yields no Folder to pass to finish_rescan(), so the caller has to report the
  // failure by id.
  browser.fail_rescan(id);

  const std::vector<SharedListing> listings = browser.listings();
  ASSERT_EQ(listings.size(), 1u);
  // The id and the name survive; the entries, the skipped count and the last flag are back at
  // their empty values.
  EXPECT_EQ(*listings[0], (FolderListing{id, "photos", {}, 0, false}));
  EXPECT_EQ(before->entries.size(), 1u);  // what was handed out stays as it was
  EXPECT_EQ(browser.image_relative_path(id, image), std::nullopt);
  // The folder is still open as far as the browser is concerned, so its root can be asked for and
  // the user can rescan or close it.
  EXPECT_TRUE(browser.authorized_folder(id).has_value());
  expect_caches_empty(browser, id);

  browser.fail_rescan(std::string(32, '0'));  // not open: nothing happens
  EXPECT_EQ(browser.open_count(), 1u);
}

TEST(FolderBrowserRevoke, ClosesTheFolderButNotHandedOutHandles) {
  TempDir dir;
  dir.write_file("a.jpg", "content");
  FolderBrowser browser = new_browser();
  SharedListing listing = open_folder(browser, dir.path());
  ASSERT_TRUE(listing);
  // Fetched before the revoke; afterwards the browser no longer hands out a root for this id.
  auto root = browser.authorized_folder(listing->id);
  ASSERT_TRUE(root.has_value());
  dirty_caches(browser, listing->id);

  EXPECT_TRUE(browser.revoke(listing->id));
  // The second call finds nothing to close and says so with false.
  EXPECT_FALSE(browser.revoke(listing->id));
  EXPECT_TRUE(browser.listings().empty());
  EXPECT_TRUE(browser.poster_gate()->failures().empty());
  // The copy still reaches the folder through the shared directory handle.
  auto file = root->open_confined_regular_file("a.jpg");
  EXPECT_TRUE(file.has_value());
  // A listing handed out earlier belongs to its holder too and keeps its entries.
  EXPECT_EQ(listing->entries.size(), 1u);
}

TEST(FolderBrowserRevoke, ForgetsPosterFailuresOfAFolderThatIsNotOpen) {
  FolderBrowser browser = new_browser();
  // This id was never opened, so the browser holds no folder for it, yet the gate accepts and
  // records a failure under it.
  const std::string id(32, 'a');
  ASSERT_FALSE(browser.poster_gate()->extract(PosterKey{id, "image", "v1-1-1"}, "/nowhere.mp4", 384).has_value());
  ASSERT_FALSE(browser.poster_gate()->extract(PosterKey{"other", "image", "v1-1-1"}, "/nowhere.mp4", 384).has_value());
  // False only means that no folder was closed; the failures filed under the id are dropped all
  // the same, and those of "other" stay.
  EXPECT_FALSE(browser.revoke(id));
  ASSERT_EQ(browser.poster_gate()->failures().size(), 1u);
  EXPECT_EQ(browser.poster_gate()->failures()[0].folder_id, "other");
}

TEST(FolderBrowserListings, SortedByNameThenIdBytewise) {
  TempDir dir;
  // Different parents allow two folders called "beta", which are needed to test the order of equal
  // names.
  for (const char* path : {"x/beta", "y/beta", "z/Alpha", "w/alpha", "v/_under"}) dir.make_dir(path);
  FolderBrowser browser = new_browser();
  // Opened in an order that differs from the expected one, so that the result can't come from the
  // order of opening.
  for (const char* path : {"x/beta", "z/Alpha", "w/alpha", "y/beta", "v/_under"}) {
    ASSERT_TRUE(open_folder(browser, dir.join(path)));
  }
  const auto names = browser.folder_names();
  const auto listings = browser.listings();
  ASSERT_EQ(names.size(), 5u);
  ASSERT_EQ(listings.size(), 5u);
  std::vector<std::string> shown;
  for (const auto& [id, name] : names) shown.push_back(name);
  // Plain byte order: "A" is 0x41, "_" is 0x5F and "a" is 0x61, so the underscore falls between
  // the upper-case and the lower-case names. A locale-aware sort would place them differently.
  EXPECT_EQ(shown, (std::vector<std::string>{"Alpha", "_under", "alpha", "beta", "beta"}));
  EXPECT_LT(names[3].first, names[4].first);  // equal names: by id
  // Both lists must have the same order, so that position i means the same folder in each.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(listings[i]->id, names[i].first);
    EXPECT_EQ(listings[i]->name, names[i].second);
  }
}

// Threads open, rescan and close folders the way the workspace does: each
// step under one lock, every scan outside it. Whatever the interleaving, no
// more than eight folders are ever open, every answer is one the steps allow,
// and the browser ends consistent.
TEST(FolderBrowserRace, ThreadsOpeningRescanningAndClosingUnderOneLock) {
  TempDir dir;
  // More than the limit of eight, so that refusals really occur.
  constexpr int kFolders = 11;
  for (int i = 0; i < kFolders; ++i) {
    dir.make_dir("f" + std::to_string(i));
    // Twenty files in each folder, never changed afterwards, so any scan that ends with another
    // count is wrong.
    for (int j = 0; j < 20; ++j) dir.write_file("f" + std::to_string(i) + "/p" + std::to_string(j) + ".jpg", "x");
  }
  Mutex<FolderBrowser> locked(new_browser());
  // The workers only count what should not happen; the total is checked once, after all of them
  // have been joined.
  std::atomic<int> unexpected{0};
  std::atomic<int> max_open{0};

  auto worker = [&](int seed) {
    for (int round = 0; round < 30; ++round) {
      // Stepping by 3 through 11 folders visits all of them in any eleven rounds. The seed shifts
      // the start: seed 2 in round 5 gives 14 + 15 = 29, so folder 7.
      const int pick = (seed * 7 + round * 3) % kFolders;
      const std::string path = dir.join("f" + std::to_string(pick));
      // Carries the job out of the locked block, so that the scan can run without the lock.
      std::optional<ScanJob> job;
      {
        auto browser = locked.lock();
        auto selection = (*browser)->begin_selection(path);
        if (!selection) {
          // A full browser is the one refusal allowed here, since every path exists.
          if (selection.error() != BrowseError::TooManyFolders) ++unexpected;
        } else if (auto* scan = std::get_if<ScanJob>(&*selection)) {
          job.emplace(std::move(*scan));
        } else if (round % 4 == 0) {
          // For a folder already open, rounds divisible by 4 rescan and the remaining ones
          // divisible by 5 close it. Round 20 is both and rescans, because that case is tested
          // first.
          auto rescan = (*browser)->begin_rescan(std::get<AlreadyOpen>(*selection).listing->id);
          if (rescan) job.emplace(std::move(*rescan));
        } else if (round % 5 == 0) {
          (*browser)->revoke(std::get<AlreadyOpen>(*selection).listing->id);
        }
      }
      // Nothing to scan: the browser was full, the folder was just closed, or this round leaves an
      // open folder alone.
      if (!job) continue;
      // The lock is released again before the scan, so this answer may be out of date at the
      // finish. If the folder was closed meanwhile, finish_rescan() answers FolderUnavailable; if
      // it was opened meanwhile, finish_selection() answers with the open listing.
      const bool is_open = [&] {
        auto browser = locked.lock();
        return (*browser)->find(job->folder_id()) != nullptr;
      }();
      auto folder = std::move(*job).run();
      // Held to the end of the round, so the count read below belongs to the state this finish
      // left behind.
      auto browser = locked.lock();
      if (!folder) {
        ++unexpected;
        continue;
      }
      if (folder->listing()->entries.size() != 20u) ++unexpected;
      // A job for an open folder is a rescan (or a selection whose folder was
      // opened meanwhile); either finish settles it.
      auto result = is_open ? (*browser)->finish_rescan(std::move(*folder))
                            : (*browser)->finish_selection(std::move(*folder));
      // Both errors are fair results of a race: other threads filled the last place, or closed the
      // folder, while this one was scanning.
      if (!result && result.error() != BrowseError::TooManyFolders &&
          result.error() != BrowseError::FolderUnavailable) {
        ++unexpected;
      }
      const int open = static_cast<int>((*browser)->open_count());
      // Raises the maximum without ever lowering it. A failed exchange loads the current value
      // into "seen", so the loop ends as soon as the stored maximum is at least "open".
      int seen = max_open.load();
      while (open > seen && !max_open.compare_exchange_weak(seen, open)) {
      }
    }
  };
  std::vector<std::thread> threads;
  // Seeds 0 to 5 begin at folders 0, 7, 3, 10, 6 and 2, so the threads start apart and meet later.
  for (int t = 0; t < 6; ++t) threads.emplace_back(worker, t);
  // All threads must be joined before the counters and the final state are read.
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_LE(max_open.load(), 8);
  auto browser = locked.lock();
  ASSERT_TRUE(browser.has_value());
  std::set<std::string> ids;
  for (const SharedListing& listing : (*browser)->listings()) {
    // An insert that finds the id already there returns false, so a folder listed twice fails
    // here.
    EXPECT_TRUE(ids.insert(listing->id).second);
    EXPECT_EQ(listing->entries.size(), 20u);
    for (const ImageEntry& entry : listing->entries) {
      // The files lie directly in their folder, so the relative path found for an id must equal
      // the entry's name.
      EXPECT_EQ((*browser)->image_relative_path(listing->id, entry.id), entry.name);
    }
  }
}

}  // namespace
}  // namespace sorvane::browser
