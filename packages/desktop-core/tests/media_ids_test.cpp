/*
 * Checks how file names are sorted into photos and videos, how folder and image ids come out of a
 * keyed hash, and how a file's size and modification time become a revision string. The name, id
 * and revision-text checks are pure calls on literal input. Only the last test touches the disk:
 * it sets a known modification time on a file in a temporary folder, authorizes that folder and
 * then reads the revision through it.
 */
#include "sorvane/desktop/media_ids.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "sorvane/base/text.h"
#include "temp_dir.h"

namespace sorvane {
namespace {

// Fills the whole key with one byte value, so two keys with different fills differ in every byte.
hashing::Key key_of(std::uint8_t fill) {
  hashing::Key key{};
  key.fill(fill);
  return key;
}

TEST(MediaKinds, ClassifyNamesByExtension) {
  struct Case {
    const char* name;
    bool supported;
    MediaKind kind;
  };
  // The two answers are independent: "._clip.mov" is not supported yet still counts as Video.
  // Photo is also the fallback kind, so "README" and the empty name give it.
  const Case cases[] = {
      {"._IMG_0001.JPG", false, MediaKind::Photo},
      {".hidden.jpg", true, MediaKind::Photo},
      {".jpg", false, MediaKind::Photo},
      {"README", false, MediaKind::Photo},
      {"clip.MP4", true, MediaKind::Video},
      {"IMG_1.JPEG", true, MediaKind::Photo},
      {"archive.tar.webm", true, MediaKind::Video},
      {"photo.jpg ", false, MediaKind::Photo},
      {"photo.", false, MediaKind::Photo},
      {"photo.J\xC4\x9E", false, MediaKind::Photo},  // G with breve is not lower-cased to g
      {"notes.txt", false, MediaKind::Photo},
      {"._clip.mov", false, MediaKind::Video},
      {"sub/dir/pic.webp", true, MediaKind::Photo},
      {"movie.WMV", true, MediaKind::Video},
      {"bad.\xFFjpg", false, MediaKind::Photo},
      {"..", false, MediaKind::Photo},
      {"", false, MediaKind::Photo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser::supported(c.name), c.supported) << c.name;
    EXPECT_EQ(media::kind_of(c.name), c.kind) << c.name;
  }
  // These helpers take the bare extension without its dot, and upper case is accepted here too.
  EXPECT_TRUE(video::is_universally_playable("M4V"));
  EXPECT_FALSE(video::is_universally_playable("mkv"));
  EXPECT_FALSE(video::is_video_extension(""));
}

TEST(StableIds, DependOnKeyNameAndRootBytes) {
  const auto key = key_of(7);
  const std::string folder = browser::folder_id(key, "/home/user/Pictures");
  // 16 hash bytes written as two hex digits apiece make 32 characters.
  EXPECT_EQ(folder.size(), 32u);
  EXPECT_EQ(folder.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(folder, browser::folder_id(key, "/home/user/Pictures"));
  EXPECT_NE(folder, browser::folder_id(key_of(8), "/home/user/Pictures"));
  EXPECT_NE(folder, browser::folder_id(key, "/home/user/Pictures2"));
  // Two names that show as the same lossy text stay apart.
  EXPECT_NE(browser::image_id(key, folder, "a\xFF.jpg"), browser::image_id(key, folder, "a\xFE.jpg"));
  // The length prefix keeps ("ab","c") and ("a","bc") apart.
  EXPECT_NE(browser::stable_id(key, "photo", {"ab", "c"}), browser::stable_id(key, "photo", {"a", "bc"}));
}

TEST(StableIds, MatchTheKeyedHashLayout) {
  // Keyed BLAKE3 over "folder" + le64(3) + "abc", first 16 bytes in hex.
  const auto key = key_of(0);
  std::string input = "folder";
  // The length 8 is passed because the literal holds zero bytes; without it, append would stop
  // after the \x03 and drop seven bytes of the prefix.
  input.append("\x03\x00\x00\x00\x00\x00\x00\x00", 8);
  input.append("abc");
  const auto digest = hashing::blake3_keyed(key, input);
  EXPECT_EQ(browser::folder_id(key, "abc"), hex_lower(std::span<const std::uint8_t>(digest.data(), 16)));
}

TEST(CheapRevision, ReadsSizeAndModificationTime) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::int64_t secs;
    std::int64_t nanos;
    const char* text;
  };
  // The last part is seconds times 10^9 plus nanoseconds: 1 s and 500,000,000 ns give 1500000000,
  // and 2 s with -1 ns gives 1999999999. A time before 1970, or nanoseconds of a full second or
  // more, turns that part into 0 while the size is kept.
  const Case cases[] = {
      {"empty file 1.5 s after epoch", 0, 1, 500'000'000, "v1-0-1500000000"},
      {"before 1970", 10, -5, 0, "v1-10-0"},
      {"negative nanos folded", 3, 2, -1, "v1-3-1999999999"},
      {"invalid nanos", 3, 2, 1'000'000'000, "v1-3-0"},
      {"far future needs 128 bits", 1, 9'223'372'036'854'775'807, 999'999'999,
       "v1-1-9223372036854775807999999999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser::revision_text(c.size, c.secs, c.nanos), c.text) << c.name;
  }

  testing::TempDir dir;
  dir.write_file("a.jpg", "12345");
  // utimensat takes the access time first and the modification time second; the second one ends up
  // in the revision.
  struct timespec times[2] = {{1, 500'000'000}, {1, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.join("a.jpg").c_str(), times, 0), 0);
  dir.make_dir("sub");
  dir.make_symlink("a.jpg", "link.jpg");
  auto folder = AuthorizedFolder::authorize(dir.path());
  ASSERT_TRUE(folder);
  auto revision = browser::cheap_revision(*folder, "a.jpg");
  ASSERT_TRUE(revision);
  EXPECT_EQ(*revision, "v1-5-1500000000");
  // The link points at a.jpg, which was readable a moment ago, so its failure shows that links are
  // not followed. A directory is refused with the same error as a missing file.
  for (const char* bad : {"missing.jpg", "sub", "link.jpg"}) {
    auto r = browser::cheap_revision(*folder, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), browser::BrowseError::Unreadable) << bad;
  }
}

}  // namespace
}  // namespace sorvane
