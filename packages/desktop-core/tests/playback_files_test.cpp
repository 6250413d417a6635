// The playlist text, segment arithmetic, key rule, encoder arguments and the
// job folders on disk (segment reads, progress, eviction).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "sorvane/desktop/playback.h"
#include "temp_dir.h"

namespace sorvane::playback {
namespace {

using sorvane::testing::TempDir;

// Comparisons use this prefix literally, so a changed tag, order or line ending fails the tests.
// The target duration of 2 fits because no EXTINF value in the tables below exceeds 2.000.
const std::string kHeader =
    "#EXTM3U\n"
    "#EXT-X-VERSION:3\n"
    "#EXT-X-PLAYLIST-TYPE:VOD\n"
    "#EXT-X-TARGETDURATION:2\n"
    "#EXT-X-MEDIA-SEQUENCE:0\n"
    "#EXT-X-INDEPENDENT-SEGMENTS\n";

// 4300 ms is two full segments of 2000 ms plus 300 ms. The rest is longer than the 250 ms tail
// that may be dropped, so it gets a segment of its own, written with three decimals.
TEST(PlaybackPlaylist, FourPointThreeSecondsIsWrittenExactly) {
  EXPECT_EQ(playlist(4300), kHeader +
                                "#EXTINF:2.000,\n0.ts\n"
                                "#EXTINF:2.000,\n1.ts\n"
                                "#EXTINF:0.300,\n2.ts\n"
                                "#EXT-X-ENDLIST\n");
}

// The EXTINF values a duration gives, in order.
std::vector<std::string> extinf_values(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  std::uint32_t expected_index = 0;
  while ((pos = text.find("#EXTINF:", pos)) != std::string::npos) {
    const std::size_t end = text.find(",\n", pos);
    // The 8 is the length of "#EXTINF:", so what is copied is the bare number between the tag and
    // the comma.
    out.push_back(text.substr(pos + 8, end - pos - 8));
    // Every EXTINF line is followed by its segment's URI.
    const std::string uri = std::to_string(expected_index++) + ".ts\n";
    // Skipping two characters passes the ",\n". The check is an EXPECT because gtest's ASSERT
    // macros need a function that returns void.
    EXPECT_EQ(text.substr(end + 2, uri.size()), uri);
    // Going on from the end of this value keeps the next find from matching the same tag again.
    pos = end;
  }
  return out;
}

// The table pins the rounding rule. A rest of up to 250 ms is dropped once there is a full
// segment, so 2250 gives one segment and 2251 gives a second of 0.251. A video shorter than that
// keeps its whole length as one segment, and a zero duration counts as 1 ms, so a playlist here
// always has a segment.
TEST(PlaybackPlaylist, SegmentDurationsTable) {
  struct Case {
    const char* name;
    std::uint64_t duration_ms;
    std::vector<std::string> segments;
  };
  const std::vector<Case> cases = {
      {"zero", 0, {"0.001"}},
      {"one millisecond", 1, {"0.001"}},
      {"below the ignored tail", 249, {"0.249"}},
      {"exactly the ignored tail", 250, {"0.250"}},
      {"one segment plus the tail", 2250, {"2.000"}},
      {"just over", 2251, {"2.000", "0.251"}},
      {"two full", 4000, {"2.000", "2.000"}},
      {"tail dropped after full segments", 4200, {"2.000", "2.000"}},
      {"last one of 1.999", 5999, {"2.000", "2.000", "1.999"}},
      {"ten seconds", 10000, {"2.000", "2.000", "2.000", "2.000", "2.000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = playlist(c.duration_ms);
    EXPECT_TRUE(text.starts_with(kHeader));
    EXPECT_TRUE(text.ends_with(".ts\n#EXT-X-ENDLIST\n"));
    EXPECT_EQ(extinf_values(text), c.segments);
    // The count must agree with the playlist: an index listed there but beyond the count could not
    // be requested.
    EXPECT_EQ(segment_count(c.duration_ms), c.segments.size());
  }
}

// The count stops at 1,000,000. 2,000,000,250 ms is exactly a million full segments plus a
// droppable 250 ms; one more millisecond would call for segment 1,000,001 and is capped instead.
// The largest 64-bit duration also catches arithmetic that wraps when it rounds up.
TEST(PlaybackPlaylist, SegmentCountIsBoundedForHugeDurations) {
  struct Case {
    const char* name;
    std::uint64_t duration_ms;
    std::uint32_t count;
    std::uint64_t last_ms;
  };
  const std::vector<Case> cases = {
      {"at the bound", 2'000'000'250, 1'000'000, 2000},
      {"just over the bound", 2'000'000'251, 1'000'000, 2000},
      {"largest duration", std::numeric_limits<std::uint64_t>::max(), 1'000'000, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segment_count(c.duration_ms), c.count);
    // Indexes start at 0, so count - 1 is the last one. Under the cap it is a full 2000 ms,
    // however much of the duration lies beyond it.
    EXPECT_EQ(segment_duration_ms(c.duration_ms, c.count - 1), c.last_ms);
  }
  const std::string text = playlist(std::numeric_limits<std::uint64_t>::max());
  // The leading newline makes this match the whole file name, and the end tag straight after it
  // shows that nothing follows.
  EXPECT_NE(text.find("\n999999.ts\n#EXT-X-ENDLIST\n"), std::string::npos);
  EXPECT_EQ(text.find("1000000.ts"), std::string::npos);
}

TEST(PlaybackKeys, ValidKeyTable) {
  struct Case {
    const char* name;
    std::string key;
    bool valid;
  };
  // The cases with a bad character are 16 or 18 long, within the allowed 16 to 64, so only the
  // character can make them fail. The NUL case passes its length explicitly; built from the plain
  // literal, the string would end after 15 characters and fail for being too short.
  const std::vector<Case> cases = {
      {"32 lower-case", "0123456789abcdef0123456789abcdef", true},
      {"upper-case", "0123456789ABCDEF", true},
      {"16 is the shortest", std::string(16, 'a'), true},
      {"64 is the longest", std::string(64, 'f'), true},
      {"15 is too short", std::string(15, 'a'), false},
      {"65 is too long", std::string(65, 'a'), false},
      {"empty", "", false},
      {"non-hex letter", "0123456789abcdeg", false},
      {"path separator", "0123456789abcde/", false},
      {"dot-dot", "..0123456789abcdef", false},
      {"NUL", std::string("0123456789abcde\0", 16), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_key(c.key), c.valid);
  }
}

TEST(PlaybackEncoder, ArgumentsInOrder) {
  // Order matters, since ffmpeg applies options before -i to the input and later ones to the
  // output. Start index 10 times 2 seconds gives the 20 in both -ss and -output_ts_offset, while
  // -start_number keeps the index itself. The input's space and "%d" must come through unchanged.
  // The output names are relative, so the files land in the encoder's working folder.
  const std::vector<std::string> expected = {
      "-nostdin",
      "-hide_banner",
      "-loglevel",
      "error",
      "-hwaccel",
      "none",
      "-ss",
      "20",
      "-protocol_whitelist",
      "file",
      "-format_whitelist",
      "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,asf",
      "-i",
      "file:/videos/a b%d.mp4",
      "-map",
      "0:v:0",
      "-map",
      "0:a:0?",
      "-sn",
      "-dn",
      "-vf",
      "scale='min(1920,iw)':'min(1920,ih)':force_original_aspect_ratio=decrease:"
      "force_divisible_by=2,format=yuv420p",
      "-c:v",
      "libx264",
      "-b:v",
      "6M",
      "-maxrate",
      "8M",
      "-bufsize",
      "8M",
      "-profile:v",
      "high",
      "-bf",
      "0",
      "-preset",
      "veryfast",
      "-sc_threshold",
      "0",
      "-force_key_frames",
      "expr:gte(t,n_forced*2)",
      "-c:a",
      "aac",
      "-b:a",
      "128k",
      "-ac",
      "2",
      "-output_ts_offset",
      "20",
      "-f",
      "hls",
      "-hls_time",
      "2",
      "-hls_list_size",
      "0",
      "-hls_flags",
      "temp_file",
      "-hls_segment_type",
      "mpegts",
      "-start_number",
      "10",
      "-hls_segment_filename",
      "%d.ts",
      "encoder.m3u8"};
  EXPECT_EQ(ffmpeg_arguments("/videos/a b%d.mp4", 10), expected);
}

// Index 4294967295 times 2 seconds is 8589934590, which needs more than 32 bits; a 32-bit product
// would wrap to 4294967294.
TEST(PlaybackEncoder, StartTimeDoesNotOverflow) {
  const auto args = ffmpeg_arguments("/v.mp4", std::numeric_limits<std::uint32_t>::max());
  // Gives an empty string when the option is absent or has no value after it, so the comparison
  // fails instead of reading past the end.
  auto after = [&](const std::string& option) {
    auto it = std::find(args.begin(), args.end(), option);
    return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
  };
  EXPECT_EQ(after("-ss"), "8589934590");
  EXPECT_EQ(after("-output_ts_offset"), "8589934590");
  EXPECT_EQ(after("-start_number"), "4294967295");
}

TEST(PlaybackFiles, ReadSegmentTable) {
  TempDir dir;
  auto sized = [&](const std::string& name, off_t size) {
    dir.write_file(name, "");
    // truncate grows the empty file to the wanted size without the test having to write that many
    // bytes.
    ASSERT_EQ(::truncate(dir.join(name).c_str(), size), 0);
  };
  dir.write_file("one", "G");
  dir.write_file("empty", "");
  sized("limit", static_cast<off_t>(kMaxSegmentBytes));
  sized("over", static_cast<off_t>(kMaxSegmentBytes) + 1);
  dir.make_dir("folder");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // reader that waited would hang the test.
  ASSERT_EQ(::mkfifo(dir.join("fifo").c_str(), 0600), 0);
  dir.make_symlink(dir.join("one"), "link");

  struct Case {
    const char* name;
    std::size_t size;  // 0: nothing expected
  };
  const std::vector<Case> cases = {
      {"one", 1},    {"limit", kMaxSegmentBytes},
      {"link", 1},   {"empty", 0},
      {"over", 0},   {"missing", 0},
      {"folder", 0}, {"fifo", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = read_segment(dir.join(c.name));
    // An empty file counts as no segment, just like a missing one, which is why 0 can stand for
    // "nothing expected".
    if (c.size == 0) {
      EXPECT_FALSE(bytes.has_value());
    } else {
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(bytes->size(), c.size);
    }
  }
}

// A job whose next segment is `next`; its encoder is a program that exits at once.
Job job_at(std::uint32_t next) {
  auto child = ChildProcess::spawn("/bin/true", {}, ChildStdout::Null);
  EXPECT_TRUE(child.has_value());
  return Job{std::move(*child), {}, next, next, next};
}

// From 3, the files 3 and 4 count, and so does 5, a link to a regular file. The folder 6.ts ends
// the run, so 7.ts is not reached although it exists. The result is both returned and stored in
// the job.
TEST(PlaybackFiles, AdvanceCountsRegularFilesFromNext) {
  TempDir dir;
  dir.write_file("3.ts", "x");
  dir.write_file("4.ts", "x");
  dir.make_symlink(dir.join("3.ts"), "5.ts");
  dir.make_dir("6.ts");
  dir.write_file("7.ts", "x");
  dir.write_file("2.ts.tmp", "x");

  Job job = job_at(3);
  EXPECT_EQ(advance(job, dir.path()), 6u);  // a folder named like a segment stops it
  EXPECT_EQ(job.next, 6u);

  Job unfinished = job_at(2);  // only the temporary file exists
  EXPECT_EQ(advance(unfinished, dir.path()), 2u);

  dir.make_symlink("nowhere", "8.ts");
  Job dangling = job_at(8);
  EXPECT_EQ(advance(dangling, dir.path()), 8u);

  // There is no file for the largest index, so the position must stay there and not wrap round to
  // 0.
  Job at_max = job_at(std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(advance(at_max, dir.path()), std::numeric_limits<std::uint32_t>::max());
}

// A job folder `name` in `dir` with files of the given sizes, modified at
// `mtime` seconds since 1970.
void make_job_folder(const TempDir& dir, const std::string& name, std::vector<std::size_t> sizes,
                     time_t mtime) {
  dir.make_dir(name);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    dir.write_file(name + "/" + std::to_string(i) + ".ts", std::string(sizes[i], 'x'));
  }
  // The times are set last because creating files in a folder updates its modification time. The
  // files keep their current times, so only the folder's own time can give the intended age.
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.join(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::set<std::string> entries(const TempDir& dir, const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const auto& n : names) {
    if (dir.exists(n)) out.insert(n);
  }
  return out;
}

// The limit is three quarters of the budget, and reaching it exactly is enough: 1600 allows 1200
// and removes nothing, while 1200 allows 900 and removes "old". Live folders are kept but still
// count: with "old" live and a limit of 501, removing "mid" and both newer ones leaves 600, so
// "newest" goes too.
TEST(PlaybackEviction, RemovesOldestUntilWithinThreeQuarters) {
  struct Case {
    const char* name;
    std::uint64_t budget;
    std::vector<std::string> live;
    std::set<std::string> kept;
  };
  // Folders: old (300 B, t=100), mid (300 B, t=200), newer-small (100 B) and
  // newer-big (200 B), both t=300, and newest (300 B, t=400). Total 1200 B.
  const std::vector<std::string> all = {"old", "mid", "newer-small", "newer-big", "newest"};
  const std::vector<Case> cases = {
      {"well within", 4000, {}, {"old", "mid", "newer-small", "newer-big", "newest"}},
      {"exactly three quarters", 1600, {}, {"old", "mid", "newer-small", "newer-big", "newest"}},
      {"one folder over", 1200, {}, {"mid", "newer-small", "newer-big", "newest"}},
      // Target 501: old, mid, then the smaller of the two equally old ones.
      {"equal times: smaller first", 668, {}, {"newer-big", "newest"}},
      {"live folder skipped", 668, {"old"}, {"old"}},
      {"zero budget", 0, {"mid"}, {"mid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Eviction deletes folders, so each case starts from a fresh set.
    TempDir dir;
    make_job_folder(dir, "old", {100, 200}, 100);
    make_job_folder(dir, "mid", {300}, 200);
    make_job_folder(dir, "newer-small", {100}, 300);
    make_job_folder(dir, "newer-big", {200}, 300);
    make_job_folder(dir, "newest", {150, 150}, 400);
    std::vector<std::string> live;
    for (const auto& l : c.live) live.push_back(dir.join(l));
    evict(dir.path(), live, c.budget);
    EXPECT_EQ(entries(dir, all), c.kept);
  }
}

TEST(PlaybackEviction, SizesAreShallowAndLinksAreNeverFollowed) {
  TempDir dir;
  TempDir outside;
  outside.write_file("precious", std::string(5000, 'p'));
  dir.make_dir("root");
  // "flat" (oldest) holds 5000 bytes of its own; "deep" 100 bytes of its own
  // and 5000 more one level down, which do not count.
  dir.make_dir("root/flat");
  dir.write_file("root/flat/0.ts", std::string(5000, 'x'));
  // Removing "flat" must delete this link itself and leave its target alone.
  dir.make_symlink(outside.join("precious"), "root/flat/link-to-file");
  dir.make_dir("root/deep/sub");
  dir.write_file("root/deep/sub/big", std::string(5000, 'b'));
  dir.write_file("root/deep/0.ts", std::string(100, 'x'));
  // A link to an even older folder: not a job folder, never removed.
  dir.make_symlink(outside.path(), "root/link-to-folder");
  // A plain file in the root does not count towards the total. If it did, 5100 bytes would remain
  // after "flat" was removed, more than the 4500 allowed, and "deep" would go too.
  dir.write_file("root/stray-file", std::string(5000, 's'));
  timespec oldest[2] = {{50, 0}, {50, 0}};
  timespec old_time[2] = {{100, 0}, {100, 0}};
  timespec new_time[2] = {{200, 0}, {200, 0}};
  // Seen through the link, this folder would be the oldest and so the first to be removed. The
  // times are set after all the files are written, since adding entries would change them.
  ASSERT_EQ(::utimensat(AT_FDCWD, outside.path().c_str(), oldest, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.join("root/flat").c_str(), old_time, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.join("root/deep").c_str(), new_time, 0), 0);

  // Target 4500: removing "flat" is enough, unless "deep" were measured
  // with what lies below it.
  evict(dir.join("root"), {}, 6000);
  EXPECT_FALSE(dir.exists("root/flat"));
  EXPECT_TRUE(dir.exists("root/deep/sub/big"));
  EXPECT_TRUE(dir.exists("root/link-to-folder"));
  EXPECT_TRUE(dir.exists("root/stray-file"));
  EXPECT_TRUE(outside.exists("precious"));
}

// Budget 0 would remove any folder found, so this shows that a missing root is neither an error
// nor created along the way.
TEST(PlaybackEviction, MissingRootIsSkipped) {
  TempDir dir;
  evict(dir.join("not-there"), {}, 0);
  EXPECT_FALSE(dir.exists("not-there"));
}

}  // namespace
}  // namespace sorvane::playback
