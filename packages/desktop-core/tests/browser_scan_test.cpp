// Scanning real temporary folders: what is kept, skipped and ignored, the
// limits, the order, odd names and a folder that changes while it is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sorvane/base/text.h"
#include "sorvane/base/unique_fd.h"
#include "sorvane/desktop/folder_browser.h"
#include "sorvane/desktop/media_ids.h"
#include "temp_dir.h"

namespace sorvane::browser {
namespace {

using sorvane::testing::set_mtime;
using sorvane::testing::TempDir;

hashing::Key test_key() {
  hashing::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

std::optional<std::vector<std::uint8_t>> no_poster(const std::filesystem::path&, std::uint32_t) {
  return std::nullopt;
}

// A browser, and the ScanJob of a first selection of `path`.
struct Scanner {
  FolderBrowser browser = FolderBrowser::with_id_key_and_poster(test_key(), &no_poster);

  std::expected<Folder, BrowseError> scan(const std::string& path, const ScanOptions& options = {}) {
    auto selection = browser.begin_selection(path);
    if (!selection) return std::unexpected(selection.error());
    ScanJob* job = std::get_if<ScanJob>(&*selection);
    if (job == nullptr) {
      ADD_FAILURE() << "folder already open";
      return std::unexpected(BrowseError::FolderUnavailable);
    }
    return std::move(*job).run(options);
  }
};

std::vector<std::string> names_of(const FolderListing& listing) {
  std::vector<std::string> names;
  for (const ImageEntry& entry : listing.entries) names.push_back(entry.name);
  return names;
}

void set_size(const std::string& path, off_t size) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << path;
  ASSERT_EQ(::ftruncate(fd.get(), size), 0) << path;
}

// A bound Unix socket at `path`; the descriptor is kept open by the caller.
UniqueFd make_socket(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  return fd;
}

TEST(Scan, KeepsRegularPhotosAndVideosAndCountsWhatItCannotList) {
  TempDir dir;
  dir.write_file("photo.jpg", "jpeg");
  dir.write_file("clip.MOV", "video");
  dir.write_file(".hidden.png", "png");  // a leading dot alone does not hide it
  // Ignored and not counted: a subfolder, an unsupported name, an AppleDouble file.
  dir.make_dir("sub.jpg");
  dir.write_file("notes.txt", "text");
  dir.write_file("._photo.jpg", "resource fork");
  dir.write_file("noextension", "");
  // Skipped and counted: links (whatever they point at or are named), FIFOs, sockets.
  dir.make_symlink("photo.jpg", "link.jpg");
  dir.make_symlink("notes.txt", "link.txt");
  dir.make_symlink("missing.jpg", "dangling.jpg");
  ASSERT_EQ(::mkfifo(dir.join("pipe.jpg").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(dir.join("pipe").c_str(), 0644), 0);
  UniqueFd socket = make_socket(dir.join("socket.jpg"));

  Scanner scanner;
  auto folder = scanner.scan(dir.path());
  ASSERT_TRUE(folder.has_value());
  const FolderListing& listing = *folder->listing();
  EXPECT_EQ(names_of(listing), (std::vector<std::string>{".hidden.png", "clip.MOV", "photo.jpg"}));
  EXPECT_EQ(listing.skipped, 6u);
  EXPECT_FALSE(listing.truncated);

  const ImageEntry& clip = listing.entries[1];
  EXPECT_TRUE(clip.is_video);
  EXPECT_EQ(clip.size, 5u);
  EXPECT_FALSE(listing.entries[2].is_video);
  EXPECT_EQ(listing.entries[2].size, 4u);

  // Ids are the keyed ids of the exact names; the id map knows each of them.
  for (const ImageEntry& entry : listing.entries) {
    EXPECT_EQ(entry.id, image_id(test_key(), listing.id, entry.name));
    EXPECT_EQ(folder->id_map().find(entry.id), std::optional<std::string_view>(entry.name));
  }
  EXPECT_EQ(folder->id_map().size(), 3u);
  EXPECT_EQ(listing.id, folder_id(test_key(), folder->root().root()));
}

TEST(Scan, PhotoSizeLimitIsInclusiveAndVideosHaveNone) {
  TempDir dir;
  set_size(dir.join("exact.jpg"), 33'554'432);
  set_size(dir.join("over.jpg"), 33'554'433);
  set_size(dir.join("big.mp4"), 3LL * 1024 * 1024 * 1024);

  Scanner scanner;
  auto folder = scanner.scan(dir.path());
  ASSERT_TRUE(folder.has_value());
  const FolderListing& listing = *folder->listing();
  EXPECT_EQ(names_of(listing), (std::vector<std::string>{"big.mp4", "exact.jpg"}));
  EXPECT_EQ(listing.entries[0].size, 3ULL * 1024 * 1024 * 1024);
  EXPECT_EQ(listing.entries[1].size, 33'554'432u);
  EXPECT_EQ(listing.skipped, 1u);
}

TEST(Scan, ProductionLimitsAreTheDefaults) {
  const ScanOptions options;
  EXPECT_EQ(options.max_entries_looked_at, 500'000u);
  EXPECT_EQ(options.max_images_kept, 100'000u);
  EXPECT_EQ(options.max_photo_bytes, 33'554'432u);
  EXPECT_EQ(kMaxOpenFolders, 8u);
}

// Every row fills a folder and scans it with small limits. The limit test
// runs before each further entry of any kind, so where a subfolder or a text
// file falls in directory order decides some rows; for those the row checks
// that the scan stopped exactly when entries were left after the limit.
TEST(Scan, StopsAtItsLimits) {
  struct Case {
    const char* name;
    int photos;
    int subfolders;
    int text_files;
    std::uint64_t max_looked_at;
    std::uint64_t max_kept;
    std::optional<bool> truncated;  // nothing: depends on directory order
  };
  const Case cases[] = {
      {"exactly the kept limit", 4, 0, 0, 100, 4, false},
      {"kept limit and one subfolder", 4, 1, 0, 100, 4, std::nullopt},
      {"kept limit and one text file", 4, 0, 1, 100, 4, std::nullopt},
      {"kept limit and one more photo", 5, 0, 0, 100, 4, true},
      {"exactly the looked-at limit", 2, 2, 2, 6, 100, false},
      {"one entry over the looked-at limit", 2, 3, 2, 6, 100, true},
      {"looked-at limit of photos", 7, 0, 0, 6, 100, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (int i = 0; i < c.photos; ++i) dir.write_file("p" + std::to_string(i) + ".jpg", "x");
    for (int i = 0; i < c.subfolders; ++i) dir.make_dir("d" + std::to_string(i));
    for (int i = 0; i < c.text_files; ++i) dir.write_file("t" + std::to_string(i) + ".txt", "x");
    const std::uint64_t total = static_cast<std::uint64_t>(c.photos + c.subfolders + c.text_files);
    ScanOptions options;
    options.max_entries_looked_at = c.max_looked_at;
    options.max_images_kept = c.max_kept;
    std::uint64_t looked_at = 0;
    std::size_t photos_looked_at = 0;
    options.before_status_for_test = [&](std::string_view name) {
      ++looked_at;
      if (name.starts_with("p")) ++photos_looked_at;
    };
    Scanner scanner;
    auto folder = scanner.scan(dir.path(), options);
    ASSERT_TRUE(folder.has_value()) << c.name;
    const FolderListing& listing = *folder->listing();
    EXPECT_LE(looked_at, c.max_looked_at) << c.name;
    EXPECT_EQ(listing.truncated, looked_at < total) << c.name;
    if (c.truncated) {
      EXPECT_EQ(listing.truncated, *c.truncated) << c.name;
    }
    EXPECT_EQ(listing.entries.size(), photos_looked_at) << c.name;
    EXPECT_LE(listing.entries.size(), c.max_kept) << c.name;
    if (c.photos >= static_cast<int>(c.max_kept)) {
      EXPECT_EQ(listing.entries.size(), c.max_kept) << c.name;
    }
    EXPECT_EQ(folder->id_map().size(), listing.entries.size()) << c.name;
    // A truncated listing is still sorted.
    EXPECT_TRUE(std::is_sorted(listing.entries.begin(), listing.entries.end(),
                               [](const ImageEntry& a, const ImageEntry& b) { return a.name < b.name; }))
        << c.name;
  }
}

TEST(Scan, SortsBytewiseAndKeepsOddNamesExact) {
  TempDir dir;
  const std::string latin1 = "caf\xe9.jpg";     // not UTF-8
  const std::string other = "caf\xe8.jpg";      // shows as the same text
  const std::string utf8 = "caf\xc3\xa9.jpg";  // valid UTF-8, a different name
  for (const std::string& name : {std::string("a.jpg"), std::string("B.jpg"), std::string("a.jpg.png"),
                                  std::string("_.jpg"), latin1, other, utf8}) {
    dir.write_file(name, "x");
  }

  Scanner scanner;
  auto folder = scanner.scan(dir.path());
  ASSERT_TRUE(folder.has_value());
  const FolderListing& listing = *folder->listing();
  const std::string lossy = "caf\xef\xbf\xbd.jpg";
  EXPECT_EQ(names_of(listing),
            (std::vector<std::string>{"B.jpg", "_.jpg", "a.jpg", "a.jpg.png", utf8, lossy, lossy}));
  EXPECT_EQ(listing.skipped, 0u);

  // The two lossy twins have different ids, each from its own raw bytes, and
  // the id map gives those bytes back.
  const std::string fid = listing.id;
  const ImageEntry& first = listing.entries[5];
  const ImageEntry& second = listing.entries[6];
  EXPECT_NE(first.id, second.id);
  auto finish = scanner.browser.finish_selection(std::move(*folder));
  ASSERT_TRUE(finish.has_value());
  auto raw_first = scanner.browser.image_relative_path(fid, first.id);
  auto raw_second = scanner.browser.image_relative_path(fid, second.id);
  ASSERT_TRUE(raw_first && raw_second);
  EXPECT_TRUE((*raw_first == latin1 && *raw_second == other) || (*raw_first == other && *raw_second == latin1));
  EXPECT_EQ(first.id, image_id(test_key(), fid, *raw_first));
  EXPECT_EQ(second.id, image_id(test_key(), fid, *raw_second));
  EXPECT_EQ(scanner.browser.image_relative_path(fid, listing.entries[4].id), utf8);
}

// Names that agree on their first bytes and differ only further on, or where
// one is a prefix of the other, so the order cannot come from a short
// leading part alone.
TEST(Scan, SortsLongNamesWithSharedBeginnings) {
  TempDir dir;
  const std::vector<std::string> expected = {
      "IMG_0001.JPG",          "IMG_0001.jpg",          "IMG_0001.jpg.png",       "IMG_0001.jpgX.png",
      "IMG_0001X.jpg",         "PXL_20240101_0.jpg",    "PXL_20240101_000.jpg",   "PXL_20240101_000000001.jpg",
      "PXL_20240101_000000002.jpg", "PXL_20240101_00000001.jpg", "abcdefgh.jpg", "abcdefgh.jpg.jpg",
  };
  std::vector<std::string> shuffled = expected;
  std::reverse(shuffled.begin(), shuffled.end());
  std::swap(shuffled[1], shuffled[7]);
  for (const std::string& name : shuffled) dir.write_file(name, "x");
  Scanner scanner;
  auto folder = scanner.scan(dir.path());
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(names_of(*folder->listing()), expected);
  std::vector<std::string> bytewise = expected;
  std::sort(bytewise.begin(), bytewise.end());
  EXPECT_EQ(bytewise, expected);
}

// Two names with one id (only a hash collision could do that; a test seam
// stands in for it): the file first in directory order stays, the other is
// skipped, and the id map points at the one that stayed.
TEST(Scan, DuplicateIdsKeepTheFirstFileInDirectoryOrder) {
  TempDir dir;
  dir.write_file("a.jpg", "a");
  dir.write_file("b.jpg", "bb");
  dir.write_file("c.jpg", "ccc");
  dir.write_file("\xff.jpg", "dddd");
  std::vector<std::string> order;
  ScanOptions options;
  options.before_status_for_test = [&](std::string_view name) { order.emplace_back(name); };
  const std::string shared(32, 'e');
  options.image_id_for_test = [&](std::string_view name) {
    if (name == "c.jpg") return std::string(32, 'c');
    return shared;
  };
  Scanner scanner;
  auto folder = scanner.scan(dir.path(), options);
  ASSERT_TRUE(folder.has_value());
  const FolderListing& listing = *folder->listing();
  ASSERT_EQ(order.size(), 4u);
  std::string first;
  for (const std::string& name : order) {
    if (name != "c.jpg") {
      first = name;
      break;
    }
  }
  const std::string shown_first = utf8_lossy(first);
  std::vector<std::string> expected = {shown_first, "c.jpg"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_of(listing), expected);
  EXPECT_EQ(listing.skipped, 2u);
  EXPECT_EQ(folder->id_map().size(), 2u);
  EXPECT_EQ(folder->id_map().find(shared), std::optional<std::string_view>(first));
  EXPECT_EQ(folder->id_map().find(std::string(32, 'c')), std::optional<std::string_view>("c.jpg"));
  for (std::size_t i = 0; i < listing.entries.size(); ++i) {
    EXPECT_EQ(folder->id_map().position(listing.entries[i].id), std::optional<std::size_t>(i));
  }
}

TEST(Scan, ModificationTimeInWholeSecondsFromNineteenSeventy) {
  TempDir dir;
  struct Case {
    const char* name;
    std::int64_t secs;
    long nanos;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"epoch.jpg", 0, 0, 0},
      {"fraction.jpg", 1'700'000'000, 999'999'999, 1'700'000'000},
      {"before.jpg", -86'400, 0, std::nullopt},
      {"just_before.jpg", -1, 500'000'000, std::nullopt},
  };
  for (const Case& c : cases) {
    dir.write_file(c.name, "x");
    ASSERT_TRUE(set_mtime(dir.join(c.name), c.secs, c.nanos)) << c.name;
  }
  Scanner scanner;
  auto folder = scanner.scan(dir.path());
  ASSERT_TRUE(folder.has_value());
  for (const Case& c : cases) {
    bool found = false;
    for (const ImageEntry& entry : folder->listing()->entries) {
      if (entry.name != c.name) continue;
      found = true;
      EXPECT_EQ(entry.modified, c.expected) << c.name;
    }
    EXPECT_TRUE(found) << c.name;
  }
}

TEST(Scan, RecordsSizeAsReadWhileFilesChange) {
  TempDir dir;
  dir.write_file("grows.jpg", "small");
  dir.write_file("shrinks.jpg", "a longer content");
  dir.write_file("vanishes.jpg", "x");
  dir.write_file("becomes_link.jpg", "x");
  ScanOptions options;
  options.before_status_for_test = [&](std::string_view name) {
    if (name == "grows.jpg") set_size(dir.join("grows.jpg"), 33'554'433);
    if (name == "shrinks.jpg") set_size(dir.join("shrinks.jpg"), 3);
    if (name == "vanishes.jpg") ::unlink(dir.join("vanishes.jpg").c_str());
    if (name == "becomes_link.jpg") {
      ::unlink(dir.join("becomes_link.jpg").c_str());
      dir.make_symlink("shrinks.jpg", "becomes_link.jpg");
    }
  };
  Scanner scanner;
  auto folder = scanner.scan(dir.path(), options);
  ASSERT_TRUE(folder.has_value());
  const FolderListing& listing = *folder->listing();
  ASSERT_EQ(names_of(listing), (std::vector<std::string>{"shrinks.jpg"}));
  EXPECT_EQ(listing.entries[0].size, 3u);
  // Over the limit, gone, and a link: three skipped.
  EXPECT_EQ(listing.skipped, 3u);
}

TEST(Scan, FolderDeletedMidScanEndsWithWhatWasRead) {
  TempDir parent;
  parent.make_dir("photos");
  for (int i = 0; i < 50; ++i) parent.write_file("photos/p" + std::to_string(i) + ".jpg", "x");
  const std::string path = parent.join("photos");

  int seen = 0;
  ScanOptions options;
  options.before_status_for_test = [&](std::string_view) {
    if (++seen != 10) return;
    for (int i = 0; i < 50; ++i) ::unlink((path + "/p" + std::to_string(i) + ".jpg").c_str());
    ASSERT_EQ(::rmdir(path.c_str()), 0);
  };
  Scanner scanner;
  auto folder = scanner.scan(path, options);
  ASSERT_TRUE(folder.has_value());
  const FolderListing& listing = *folder->listing();
  EXPECT_EQ(listing.entries.size(), 9u);
  // Every entry looked at after the deletion could not be read; a failed read
  // of the deleted directory may add one more.
  EXPECT_EQ(seen, 50);
  EXPECT_GE(listing.skipped, 41u);
  EXPECT_LE(listing.skipped, 42u);
}

// A directory read that fails is one skipped entry; the listing goes on with
// the next read. Reads that keep failing end it (with what was read), and a
// first read that fails means the folder cannot be listed at all.
TEST(Scan, FailedDirectoryReadsAreSkippedEntries) {
  TempDir dir;
  for (int i = 0; i < 6; ++i) dir.write_file("p" + std::to_string(i) + ".jpg", "x");
  constexpr auto kBound = static_cast<int>(kMaxFailedReadsInARow);
  struct Case {
    const char* label;
    std::function<bool(int read)> fails;  // by the number of the read, from 1
    bool unreadable;
    bool all_listed;
    std::uint64_t skipped;
  };
  const std::vector<Case> cases = {
      {"one failure", [](int read) { return read == 4; }, false, true, 1},
      {"failures apart", [](int read) { return read == 4 || read == 6 || read == 8; }, false, true, 3},
      {"failures in a row below the bound", [&](int read) { return read >= 4 && read < 4 + kBound - 1; }, false,
       true, kMaxFailedReadsInARow - 1},
      {"failing for good", [](int read) { return read >= 4; }, false, false, kMaxFailedReadsInARow},
      {"the very first read", [](int read) { return read == 1; }, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int reads = 0;
    ScanOptions options;
    options.read_error_for_test = [&] { return c.fails(++reads) ? EIO : 0; };
    Scanner scanner;
    auto folder = scanner.scan(dir.path(), options);
    if (c.unreadable) {
      ASSERT_FALSE(folder.has_value());
      EXPECT_EQ(folder.error(), BrowseError::Unreadable);
      continue;
    }
    ASSERT_TRUE(folder.has_value());
    const FolderListing& listing = *folder->listing();
    EXPECT_EQ(listing.skipped, c.skipped);
    EXPECT_FALSE(listing.truncated);
    if (c.all_listed) {
      EXPECT_EQ(listing.entries.size(), 6u);
    } else {
      // Three good reads (".", ".." and photos, in the directory's order),
      // then the bound of failed reads ended the listing.
      EXPECT_LT(listing.entries.size(), 6u);
      EXPECT_EQ(reads, 3 + kBound);
    }
  }
}

TEST(Scan, FolderDeletedBeforeTheScanIsUnreadable) {
  TempDir parent;
  parent.make_dir("photos");
  Scanner scanner;
  auto selection = scanner.browser.begin_selection(parent.join("photos"));
  ASSERT_TRUE(selection.has_value());
  ASSERT_EQ(::rmdir(parent.join("photos").c_str()), 0);
  auto folder = std::get<ScanJob>(std::move(*selection)).run();
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), BrowseError::Unreadable);
}

TEST(Scan, UnlistableFolderIsUnreadable) {
  // Root reads every folder: under root, CTest runs this case as an ordinary
  // account (Scan.UnlistableFolderIsUnreadable.unprivileged).
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder; the case runs as an ordinary account";
  TempDir parent;
  parent.make_dir("locked");
  parent.write_file("locked/p.jpg", "x");
  Scanner scanner;
  auto selection = scanner.browser.begin_selection(parent.join("locked"));
  ASSERT_TRUE(selection.has_value());
  // Search permission only: the handle opened, but its entries cannot be read.
  ASSERT_EQ(::chmod(parent.join("locked").c_str(), 0100), 0);
  auto folder = std::get<ScanJob>(std::move(*selection)).run();
  ::chmod(parent.join("locked").c_str(), 0700);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), BrowseError::Unreadable);
}

}  // namespace
}  // namespace sorvane::browser

namespace sorvane::browser {
namespace {

// A folder large enough that the status of its entries is taken on several
// threads and in more than one batch, scanned with and without a test hook
// (a hook makes the scan take every entry in turn on one thread). Both
// scans must agree on everything they return, at every limit, including
// limits that fall on or next to a batch's end.
TEST(Scan, ManyEntriesGiveTheSameFolderAsEntryByEntry) {
  TempDir dir;
  constexpr int kEntries = 10'000;
  char name[64];
  for (int i = 0; i < kEntries; ++i) {
    const std::string content = "x";
    switch (i % 10) {
      case 6:
        std::snprintf(name, sizeof name, "VID_%05d.mp4", i);
        dir.write_file(name, "video");
        break;
      case 7:
        std::snprintf(name, sizeof name, "big_%05d.jpg", i);
        dir.write_file(name, "xxxx");  // over the photo size limit below
        break;
      case 8:
        std::snprintf(name, sizeof name, "other_%05d.jpg", i);
        if (i % 20 == 8) {
          dir.make_dir(name);
        } else {
          dir.make_symlink("IMG_00000.jpg", name);
        }
        break;
      case 9:
        if (i % 30 == 9) {
          std::snprintf(name, sizeof name, "notes_%05d.txt", i);
          dir.write_file(name, "x");
        } else if (i % 30 == 19) {
          std::snprintf(name, sizeof name, "caf\xe9_%05d.jpg", i);  // not UTF-8
          dir.write_file(name, "x");
        } else {
          std::snprintf(name, sizeof name, "pipe_%05d.jpg", i);
          ASSERT_EQ(::mkfifo(dir.join(name).c_str(), 0644), 0);
        }
        break;
      default:
        std::snprintf(name, sizeof name, "IMG_%05d.jpg", i);
        dir.write_file(name, content);
        break;
    }
  }
  constexpr std::uint64_t kPhotoLimit = 3;

  struct Case {
    const char* name;
    std::uint64_t max_looked_at;
    std::uint64_t max_kept;
  };
  const Case cases[] = {
      {"no limit reached", kMaxEntriesLookedAt, kMaxImagesKept},
      {"looked-at limit inside a later batch", 9'000, kMaxImagesKept},
      {"looked-at limit at a batch's end", 8'192, kMaxImagesKept},
      {"looked-at limit just after a batch's end", 8'193, kMaxImagesKept},
      {"looked-at limit in the first batch", 100, kMaxImagesKept},
      {"nothing may be looked at", 0, kMaxImagesKept},
      {"kept limit inside a later batch", kMaxEntriesLookedAt, 7'000},
      {"kept limit in the first batch", kMaxEntriesLookedAt, 100},
      {"nothing may be kept", kMaxEntriesLookedAt, 0},
      {"every entry exactly", kEntries, kMaxImagesKept},
  };
  for (const Case& c : cases) {
    ScanOptions options;
    options.max_entries_looked_at = c.max_looked_at;
    options.max_images_kept = c.max_kept;
    options.max_photo_bytes = kPhotoLimit;
    ScanOptions in_turn = options;
    std::uint64_t statuses = 0;
    in_turn.before_status_for_test = [&statuses](std::string_view) { ++statuses; };

    Scanner fast_scanner;
    Scanner reference_scanner;
    auto fast = fast_scanner.scan(dir.path(), options);
    auto reference = reference_scanner.scan(dir.path(), in_turn);
    ASSERT_TRUE(fast.has_value()) << c.name;
    ASSERT_TRUE(reference.has_value()) << c.name;
    const FolderListing& got = *fast->listing();
    const FolderListing& want = *reference->listing();
    EXPECT_EQ(got.skipped, want.skipped) << c.name;
    EXPECT_EQ(got.truncated, want.truncated) << c.name;
    ASSERT_EQ(got.entries.size(), want.entries.size()) << c.name;
    for (std::size_t i = 0; i < got.entries.size(); ++i) {
      const ImageEntry& a = got.entries[i];
      const ImageEntry& b = want.entries[i];
      EXPECT_EQ(a.id, b.id) << c.name << " #" << i;
      EXPECT_EQ(a.name, b.name) << c.name << " #" << i;
      EXPECT_EQ(a.size, b.size) << c.name << " #" << i;
      EXPECT_EQ(a.modified, b.modified) << c.name << " #" << i;
      EXPECT_EQ(a.is_video, b.is_video) << c.name << " #" << i;
      EXPECT_EQ(fast->id_map().find(a.id), reference->id_map().find(b.id)) << c.name << " #" << i;
    }
    EXPECT_EQ(fast->id_map().size(), reference->id_map().size()) << c.name;
    EXPECT_LE(statuses, c.max_looked_at) << c.name;
  }

  // With no limit reached, the counts are known from how the folder was made:
  // photos, videos and the odd names are kept; oversized photos, links and
  // FIFOs are skipped.
  Scanner scanner;
  ScanOptions options;
  options.max_photo_bytes = kPhotoLimit;
  auto folder = scanner.scan(dir.path(), options);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->listing()->entries.size(), 7'000u + 333u);
  EXPECT_EQ(folder->listing()->skipped, 1'000u + 500u + 333u);
  EXPECT_FALSE(folder->listing()->truncated);
}

}  // namespace
}  // namespace sorvane::browser
