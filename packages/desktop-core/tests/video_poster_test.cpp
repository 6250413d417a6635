/*
 * Checks how a poster image is made from a video, by an ffmpeg beside the application or, failing
 * that, by the system thumbnailer. Many tests replace both programs with shell scripts that append
 * their name and arguments to a log, so a test can compare the returned bytes and also what was
 * run, and in which order. PosterTools carries the executable path, thumbnailer, temporary folder
 * and time limit into the calls. Because the scripts append, a loop that compares the log's lines
 * removes it before the next case. The last tests run the real programs and are skipped without
 * ffmpeg.
 */
#include "sorvane/desktop/poster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorvane/base/process.h"
#include "temp_dir.h"

namespace sorvane::video {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
using testing::TempDir;

// Makes the sample videos and, through a link in the fixture's "bin" folder, also serves as the
// ffmpeg that the poster code finds.
const std::string kRealFfmpeg = "/usr/bin/ffmpeg";

// Replaces the whole file. The stream is closed on return, so the content is written out before a
// caller changes the mode or starts the file as a program. Binary mode keeps the NUL bytes of the
// MP4 samples.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened gives an empty list, so a log that no script wrote compares equal
// to "no runs".
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An executable shell script standing in for an outside program. `body` runs
// after a line recording the program's name and arguments in `log`.
void write_script(const std::string& path, const std::string& log, const std::string& tag,
                  const std::string& body) {
  // The shell's printf repeats its format for each argument, so the arguments "a b" and "c" are
  // logged as " [a b] [c]" and spaces inside an argument stay visible. The tag and the log path
  // are pasted between single quotes and must not contain one; the tag is also a printf format, so
  // it must hold no percent sign. The body comes last and so decides the exit status.
  write_file(path, "#!/bin/sh\n{ printf '" + tag + "'; printf ' [%s]' \"$@\"; printf '\\n'; } >> '" + log +
                       "'\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

std::string text(const std::optional<PosterImage>& image) {
  return image ? std::string(image->begin(), image->end()) : std::string("<none>");
}

// The line a script logs for `args`.
std::string logged(const std::string& tag, const std::vector<std::string>& args) {
  // Must stay in step with the printf formats in write_script, or the log comparisons fail.
  std::string line = tag;
  for (const auto& a : args) line += " [" + a + "]";
  return line;
}

// A minimal ISO media file: "ftyp" and a movie box whose header gives
// `duration_ms` (time scale 1000).
std::string mp4_with_duration(std::optional<std::uint32_t> duration_ms) {
  // Big-endian, as ISO media stores its numbers: 1000 becomes 00 00 03 E8.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The size counts its own field: 4 for the size, 4 for "ftyp", 4 for "isom" and 4 for the
  // version make 16. Without a duration the file ends here, which still passes as ISO media.
  std::string file = be32(16) + "ftypisom" + be32(0x200);
  if (duration_ms) {
    // Version and flags, creation time, modification time, time scale and duration take 20 bytes;
    // the resize fills the rest of the 100-byte body with zeros.
    std::string mvhd = std::string(4, '\0') + be32(0) + be32(0) + be32(1000) + be32(*duration_ms);
    mvhd.resize(100, '\0');
    // Sizes are worked out from the inside out: 8 + 100 gives 108 for "mvhd", and 8 + 108 gives
    // 116 for the "moov" around it.
    mvhd = be32(static_cast<std::uint32_t>(8 + mvhd.size())) + "mvhd" + mvhd;
    file += be32(static_cast<std::uint32_t>(8 + mvhd.size())) + "moov" + mvhd;
  }
  return file;
}

// A folder that is missing or cannot be read counts as not empty, so a wrong path fails the check
// instead of passing it.
bool folder_is_empty(const std::string& path) {
  std::error_code ec;
  return fs::is_empty(path, ec) && !ec;
}

// --- pieces -----------------------------------------------------------------

TEST(VideoPoster, SeekFromDuration) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> duration;
    const char* argument;
    bool above_zero;
  };
  // The seek is a tenth of the duration, at most 30 s, and 1 s when the duration is unknown. 45678
  // ms gives 4.5678 s, printed as "4.568"; 86400000 ms would give 8640 s and is capped.
  const std::vector<Case> cases = {
      {"capped at 30 s", 300000, "30.000", true},
      {"far above the cap", 86400000, "30.000", true},
      {"rounded to milliseconds", 45678, "4.568", true},
      {"trailing zeros kept", 12000, "1.200", true},
      {"no duration", std::nullopt, "1.000", true},
      {"zero duration", 0, "0.000", false},
      {"one millisecond", 1, "0.000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double seek = seek_seconds(c.duration);
    EXPECT_EQ(format_seek(seek), c.argument);
    // One millisecond gives 0.0001 s, which prints as "0.000" yet is above zero. ffmpeg_poster's
    // retry depends on the number, not on the printed text, so both are checked.
    EXPECT_EQ(seek > 0.0, c.above_zero);
  }
}

// Order carries meaning: ffmpeg applies options to the next file named, so the seek and both
// whitelists must come before "-i". The path has a space, a leading dash in its last part and a
// colon; it must stay one argument, and the "file:" prefix fixes the protocol. Other tests rely on
// these positions, such as index 5 for the seek.
TEST(VideoPoster, FfmpegArgumentsInOrder) {
  const std::vector<std::string> expected = {
      "-nostdin", "-hide_banner", "-loglevel", "error", "-ss", "4.568",
      "-protocol_whitelist", "file", "-format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,asf",
      "-i", "file:/videos/a b/-clip:1.mov", "-frames:v", "1", "-vf",
      "scale=384:384:force_original_aspect_ratio=decrease", "-f", "image2pipe", "-vcodec", "mjpeg", "pipe:1"};
  EXPECT_EQ(ffmpeg_arguments("/videos/a b/-clip:1.mov", 384, 4.5678), expected);
}

TEST(VideoPoster, FileNameOfAPath) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
  };
  // A trailing slash or "/." is dropped before the last part is taken, so "/videos/clip/." gives
  // "clip". The root, an empty path, "./" and a path ending in ".." have no name.
  const std::vector<Case> cases = {
      {"/videos/clip.MOV", "clip.MOV"}, {"/videos/clip/", "clip"}, {"/videos/clip/.", "clip"},
      {"clip.mp4", "clip.mp4"},         {"/", std::nullopt},      {"", std::nullopt},
      {"/videos/..", std::nullopt},     {"./", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_name(c.path), c.name);
  }
}

TEST(VideoPoster, ContainerSignatures) {
  auto bytes = [](std::string s) { return Bytes(s.begin(), s.end()); };
  struct Case {
    const char* name;
    Bytes head;
    bool video;
  };
  // Samples with NUL bytes inside a literal pass an explicit length, because a string built from a
  // plain literal ends at the first NUL. RIFF alone is not enough: bytes 8 to 11 must say "AVI ",
  // so a WAVE file is refused. The ASF identifier must be present in full, all 16 bytes.
  const std::vector<Case> cases = {
      {"ISO media", bytes(mp4_with_duration(std::nullopt)), true},
      {"Matroska or WebM", {0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81}, true},
      {"AVI", bytes(std::string("RIFF\x10\0\0\0AVI LIST", 16)), true},
      {"ASF", {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}, true},
      {"ASF GUID cut short", {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11}, false},
      {"RIFF WAVE", bytes(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), false},
      {"HLS playlist", bytes("#EXTM3U\n#EXTINF:2.0,\nx.ts\n"), false},
      {"concat script", bytes("ffconcat version 1.0\nfile x.mp4\n"), false},
      {"movie box without ftyp", bytes(std::string("\0\0\0\x08moov", 8)), false},
      {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'}, false},
      {"too short", bytes("\0\0\0"), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_video_signature(c.head), c.video);
  }
}

TEST(VideoPoster, FfmpegIsFoundOnlyBesideTheExecutable) {
  TempDir dir;
  write_file(dir.join("real-ffmpeg"), "#!/bin/sh\n");
  fs::create_directory(dir.join("folder"));
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // makes "<folder>/ffmpeg"
    bool found;
  };
  // Links are followed and the target must be a regular file. The execute bit is not looked at
  // here; a file without it fails later, when run_ffmpeg tries to start it.
  const std::vector<Case> cases = {
      {"regular file", [&](const std::string& p) { write_file(p, "x"); }, true},
      {"not executable still counts", [&](const std::string& p) { write_file(p, "x"), ::chmod(p.c_str(), 0600); },
       true},
      {"link to a regular file", [&](const std::string& p) { fs::create_symlink(dir.join("real-ffmpeg"), p); }, true},
      {"directory", [&](const std::string& p) { fs::create_directory(p); }, false},
      {"link to a directory", [&](const std::string& p) { fs::create_symlink(dir.join("folder"), p); }, false},
      {"dangling link", [&](const std::string& p) { fs::create_symlink(dir.join("gone"), p); }, false},
      {"missing", [](const std::string&) {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so nothing made by an earlier case can be found.
    const std::string bin = dir.join("bin" + std::to_string(n++));
    fs::create_directory(bin);
    c.make(bin + "/ffmpeg");
    PosterTools tools;
    // The "app" file is never created: the lookup needs just the folder part of this path.
    tools.executable = bin + "/app";
    auto found = find_ffmpeg(tools);
    EXPECT_EQ(found.has_value(), c.found);
    if (c.found) {
      // The path comes back as built from the folder, even when it is a link; the link's target is
      // not put in its place.
      EXPECT_EQ(*found, bin + "/ffmpeg");
    }
  }

  // A bare name has no folder part to search, so nothing is found.
  PosterTools no_folder;
  no_folder.executable = "app";
  EXPECT_EQ(find_ffmpeg(no_folder), std::nullopt);
  // Production lookup: beside this test program there is no ffmpeg.
  EXPECT_EQ(find_ffmpeg(), std::nullopt);
}

// --- one ffmpeg run -------------------------------------------------------

TEST(VideoPoster, OneFfmpegRun) {
  TempDir dir;
  const std::string video = dir.join("clip.mp4");
  // No duration is needed: run_ffmpeg is given its seek, and the scripts never open the video.
  write_file(video, mp4_with_duration(std::nullopt));
  const std::string log = dir.join("log");
  const std::string pid_file = dir.join("pid");
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::size_t> size;  // expected image size; nothing: no image
  };
  // The size limit is inclusive: 16777216 bytes are kept, and one more discards the whole image
  // instead of cutting it. Output already received is also dropped when the program exits
  // non-zero, dies by a signal or meets the time limit. The "exec" makes "yes" and "sleep" take
  // over the shell's process, so ending that one process ends the program, and the number written
  // by "echo $$" is that of the sleeper.
  const std::vector<Case> cases = {
      {"small JPEG", "printf 'JPEGDATA'", 8},
      {"exactly 16 MiB", "head -c 16777216 /dev/zero", 16777216},
      {"one byte over 16 MiB", "head -c 16777217 /dev/zero", std::nullopt},
      {"endless output", "exec yes", std::nullopt},
      {"empty output", "exit 0", std::nullopt},
      {"non-zero exit", "printf 'JPEGDATA'; exit 1", std::nullopt},
      {"killed by a signal", "printf 'JPEGDATA'; kill -9 $$", std::nullopt},
      {"never exits", "echo $$ > '" + pid_file + "'; printf 'JPEG'; exec sleep 60", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the program that never exits should meet the time limit.
    PosterTools tools;
    // Shortened for the sleeping script alone; the large outputs keep the default limit so that a
    // slow machine does not turn them into timeouts.
    if (c.body.find("sleep") != std::string::npos) tools.time_limit = 500ms;
    fs::remove(log);
    const std::string ffmpeg = dir.join("ffmpeg");
    write_script(ffmpeg, log, "ffmpeg", c.body);
    auto image = run_ffmpeg(tools, ffmpeg, video, 2048, 1.0);
    // Just the first 40 characters are printed on failure, since an unexpected image may be 16 MiB
    // long.
    ASSERT_EQ(image.has_value(), c.size.has_value()) << text(image).substr(0, 40);
    if (c.size) {
      EXPECT_EQ(image->size(), *c.size);
    }
    // Exactly one line: run_ffmpeg does not retry. The second run at zero belongs to
    // ffmpeg_poster.
    EXPECT_EQ(read_lines(log), std::vector<std::string>{logged("ffmpeg", ffmpeg_arguments(video, 2048, 1.0))});
  }
  // The program that never exited was killed and reaped.
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  // If the file could not be read, pid would stay 0, and kill with 0 addresses the test's own
  // process group and succeeds.
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and just tests whether the process exists. A killed child that nobody
  // has waited for still exists, so a failure here shows that it was reaped too.
  EXPECT_NE(::kill(pid, 0), 0);

  // A program that cannot be started gives no image, just like one that fails.
  EXPECT_EQ(run_ffmpeg(dir.join("missing"), video, 384, 1.0), std::nullopt);
  write_file(dir.join("not-executable"), "#!/bin/sh\nprintf JPEG\n");
  EXPECT_EQ(run_ffmpeg(dir.join("not-executable"), video, 384, 1.0), std::nullopt);
}

TEST(VideoPoster, SeekChoiceAndOneRetryAtZero) {
  TempDir dir;
  const std::string log = dir.join("log");
  const std::string ffmpeg = dir.join("ffmpeg");
  // $6 is the seek argument.
  const std::string fails_above_zero = "[ \"$6\" = 0.000 ] || exit 1; printf 'FRAME@%s' \"$6\"";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: the video cannot be opened
    std::string body;
    std::vector<std::string> seeks;
    std::string result;
  };
  // The second run happens when the first gives nothing and its seek was above zero. For 45678 ms
  // that is 4.568, then 0.000. A zero duration starts at zero and so runs once, while 1 ms runs
  // twice with the same printed "0.000". A file without a readable duration, or one that cannot be
  // opened, starts at 1.000.
  const std::vector<Case> cases = {
      {"first run succeeds", mp4_with_duration(45678), "printf 'FRAME@%s' \"$6\"", {"4.568"}, "FRAME@4.568"},
      {"retry at zero", mp4_with_duration(45678), fails_above_zero, {"4.568", "0.000"}, "FRAME@0.000"},
      {"long video", mp4_with_duration(4000000), fails_above_zero, {"30.000", "0.000"}, "FRAME@0.000"},
      {"zero duration runs once", mp4_with_duration(0), "exit 1", {"0.000"}, "<none>"},
      {"one millisecond is above zero", mp4_with_duration(1), "exit 1", {"0.000", "0.000"}, "<none>"},
      {"no duration", mp4_with_duration(std::nullopt), fails_above_zero, {"1.000", "0.000"}, "FRAME@0.000"},
      {"not a movie file", std::string("#EXTM3U\n"), "exit 1", {"1.000", "0.000"}, "<none>"},
      {"video cannot be opened", std::nullopt, fails_above_zero, {"1.000", "0.000"}, "FRAME@0.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    const std::string video = dir.join("video.mov");
    // The case without content needs the file to be absent, and the previous case may have left
    // one.
    fs::remove(video);
    if (c.content) write_file(video, *c.content);
    write_script(ffmpeg, log, "ffmpeg", c.body);
    EXPECT_EQ(text(ffmpeg_poster(PosterTools{}, ffmpeg, video, 384)), c.result);
    std::vector<std::string> expected;
    for (const auto& seek : c.seeks) {
      // The arguments are built for zero and the seek's text is then put in at index 5, so the
      // expected seeks are the literals of the table and not the result of format_seek.
      auto args = ffmpeg_arguments(video, 384, 0.0);
      args[5] = seek;
      expected.push_back(logged("ffmpeg", args));
    }
    EXPECT_EQ(read_lines(log), expected);
  }
}

// --- the thumbnailer ---------------------------------------------------------

TEST(VideoPoster, ThumbnailerRun) {
  TempDir dir;
  const std::string tmp = dir.join("tmp");
  fs::create_directory(tmp);
  const std::string log = dir.join("log");
  const std::string thumbnailer = dir.join("thumbnailer");
  const std::string video = dir.join("a.mp4");
  // Needs a real container signature, because os_poster refuses other content before it starts the
  // thumbnailer.
  write_file(video, mp4_with_duration(1000));
  // $4 is the output file; its folder's mode is logged.
  const std::string note_folder = "stat -c 'folder %a' \"$(dirname \"$4\")\" >> '" + log + "'; ";
  struct Case {
    const char* name;
    std::string body;
    std::string result;
  };
  // Success needs exit status 0 and a regular file at exactly the requested path. An empty file
  // counts and gives an empty image. A link there is not followed, so the video it points to is
  // not returned as the poster, and a file finished before the time limit struck is still dropped.
  const std::vector<Case> cases = {
      {"PNG written", note_folder + "printf 'PNGDATA' > \"$4\"", "PNGDATA"},
      {"empty file is still a result", note_folder + ": > \"$4\"", ""},
      {"non-zero exit", note_folder + "printf 'PNGDATA' > \"$4\"; exit 2", "<none>"},
      {"no file written", note_folder + "exit 0", "<none>"},
      {"file under another name", note_folder + "printf 'PNGDATA' > \"$(dirname \"$4\")/a.png\"", "<none>"},
      {"output is a link", note_folder + "ln -s '" + video + "' \"$4\"", "<none>"},
      {"never exits", note_folder + "printf 'PNGDATA' > \"$4\"; exec sleep 60", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PosterTools tools;
    tools.thumbnailer = thumbnailer;
    tools.temp_dir = tmp;
    if (c.body.find("sleep") != std::string::npos) tools.time_limit = 500ms;
    fs::remove(log);
    write_script(thumbnailer, log, "thumbnailer", c.body);
    EXPECT_EQ(text(os_poster(tools, video, 2048)), c.result);
    auto lines = read_lines(log);
    // One line for the call and one for the folder's mode, so the thumbnailer ran once: it has no
    // retry.
    ASSERT_EQ(lines.size(), 2u);
    const std::string prefix = "thumbnailer [-i] [" + video + "] [-o] [" + tmp + "/" + kPosterFolderPrefix;
    // A search from the end limited to position 0 asks whether the line starts with the prefix.
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    // The output keeps the video's full name and adds ".png", giving "a.mp4.png" and not "a.png".
    EXPECT_NE(lines[0].find("/a.mp4.png] [-s] [2048] [-c] [png]"), std::string::npos) << lines[0];
    // "sorvane-poster-" and a 36-character UUID.
    const std::size_t uuid_at = prefix.size();
    // The next slash after the prefix ends the folder's name, so its distance is the length of the
    // random part.
    EXPECT_EQ(lines[0].find('/', uuid_at), uuid_at + 36) << lines[0];
    // Only the owner may enter the folder while the thumbnailer writes to it.
    EXPECT_EQ(lines[1], "folder 700");
    // The folder is removed after failures and the timeout as well as after success.
    EXPECT_TRUE(folder_is_empty(tmp)) << "temporary folder left behind";
  }
}

TEST(VideoPoster, ThumbnailerReadLimit) {
  TempDir dir;
  const std::string tmp = dir.join("tmp");
  fs::create_directory(tmp);
  const std::string video = dir.join("big.mkv");
  write_file(video, std::string("\x1A\x45\xDF\xA3", 4));
  PosterTools tools;
  tools.thumbnailer = dir.join("thumbnailer");
  tools.temp_dir = tmp;
  // Writes 33554433 bytes, one more than 32 MiB. Unlike ffmpeg's output, a file that is too long
  // is cut at kMaxThumbnailRead and still returned.
  write_script(tools.thumbnailer, dir.join("log"), "thumbnailer", "head -c 33554433 /dev/zero > \"$4\"");
  auto image = os_poster(tools, video, 3840);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->size(), kMaxThumbnailRead);
  EXPECT_TRUE(folder_is_empty(tmp));
}

TEST(VideoPoster, ThumbnailerIsNotAskedInvain) {
  TempDir dir;
  const std::string tmp = dir.join("tmp");
  fs::create_directory(tmp);
  const std::string log = dir.join("log");
  const std::string playlist = dir.join("playlist.mp4");
  write_file(playlist, "#EXTM3U\n#EXTINF:2.0,\nsecret.ts\n#EXT-X-ENDLIST\n");
  const std::string movie = dir.join("movie.mp4");
  write_file(movie, mp4_with_duration(1000));
  fs::create_directory(dir.join("folder.mp4"));
  struct Case {
    const char* name;
    std::string path;
    std::string thumbnailer;
    std::string temp_dir;
  };
  // The first four are turned away by the video's content or name, the fifth because the parent of
  // the temporary folder does not exist. In the last one the folder can be made but the program
  // cannot be started, so the folder must be removed again.
  const std::vector<Case> cases = {
      {"not a video container", playlist, dir.join("thumbnailer"), tmp},
      {"missing video", dir.join("gone.mp4"), dir.join("thumbnailer"), tmp},
      {"a folder", dir.join("folder.mp4"), dir.join("thumbnailer"), tmp},
      {"no file name", dir.path() + "/..", dir.join("thumbnailer"), tmp},
      {"temporary folder cannot be made", movie, dir.join("thumbnailer"), dir.join("no-such-folder")},
      {"thumbnailer cannot start", movie, dir.join("missing-thumbnailer"), tmp},
  };
  write_script(dir.join("thumbnailer"), log, "thumbnailer", "printf 'PNGDATA' > \"$4\"");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PosterTools tools;
    tools.thumbnailer = c.thumbnailer;
    tools.temp_dir = c.temp_dir;
    EXPECT_EQ(os_poster(tools, c.path, 384), std::nullopt);
    // The working script logs as its first step, so the absence of a log proves that it was not
    // started. The log is therefore not removed between cases.
    EXPECT_FALSE(fs::exists(log)) << "thumbnailer ran";
    EXPECT_TRUE(folder_is_empty(tmp));
  }
}

// --- the whole poster -----------------------------------------------------------

TEST(VideoPoster, FfmpegFirstThenThumbnailer) {
  TempDir dir;
  const std::string tmp = dir.join("tmp");
  fs::create_directory(tmp);
  fs::create_directory(dir.join("bin"));
  const std::string log = dir.join("log");
  const std::string video = dir.join("clip.mp4");
  write_file(video, mp4_with_duration(45678));
  PosterTools tools;
  // Makes "bin" the folder where ffmpeg is looked for, so adding or removing "bin/ffmpeg" decides
  // whether there is one.
  tools.executable = dir.join("bin/app");
  tools.thumbnailer = dir.join("thumbnailer");
  tools.temp_dir = tmp;
  write_script(tools.thumbnailer, log, "thumbnailer", "printf 'PNG' > \"$4\"");
  struct Case {
    const char* name;
    std::optional<std::string> ffmpeg;  // script body; nothing: no ffmpeg
    std::vector<std::string> runs;      // first word of each logged line
    std::string result;
  };
  // The duration of 45678 ms gives a seek above zero, so a failing ffmpeg is run twice before the
  // thumbnailer gets its turn.
  const std::vector<Case> cases = {
      {"ffmpeg gives a frame", "printf 'JPEG'", {"ffmpeg"}, "JPEG"},
      {"ffmpeg gives nothing twice", "exit 1", {"ffmpeg", "ffmpeg", "thumbnailer"}, "PNG"},
      {"no ffmpeg", std::nullopt, {"thumbnailer"}, "PNG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    // Without this the last case would still find the script of the case before it.
    fs::remove(dir.join("bin/ffmpeg"));
    if (c.ffmpeg) write_script(dir.join("bin/ffmpeg"), log, "ffmpeg", *c.ffmpeg);
    EXPECT_EQ(text(poster_with(tools, video, 384)), c.result);
    std::vector<std::string> runs;
    // Both scripts append to the same log, so the first words of its lines show the order in which
    // the programs ran.
    for (const auto& line : read_lines(log)) runs.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(runs, c.runs);
    EXPECT_TRUE(folder_is_empty(tmp));
  }
}

// --- the real programs --------------------------------------------------------

bool make_video(const std::string& path, const std::vector<std::string>& options) {
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                   "-i",       "testsrc=duration=2:size=320x240:rate=10"};
  // The extra options go before the path, because ffmpeg applies them to the file that follows.
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(path);
  auto child = ChildProcess::spawn(kRealFfmpeg, args, ChildStdout::Null);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

// Checks the start marker FF D8 and the end marker FF D9; the end marker shows that the image was
// not cut short.
bool is_jpeg(const std::optional<PosterImage>& image) {
  return image && image->size() > 4 && (*image)[0] == 0xFF && (*image)[1] == 0xD8 &&
         (*image)[image->size() - 2] == 0xFF && (*image)[image->size() - 1] == 0xD9;
}

// Compares the eight-byte PNG signature and asks for at least one byte after it.
bool is_png(const std::optional<PosterImage>& image) {
  static const Bytes kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return image && image->size() > 8 && std::equal(kSignature.begin(), kSignature.end(), image->begin());
}

// Gives each test its own folder with a two-second sample, an empty "tmp" and a "bin" whose ffmpeg
// links to the real one. Both the skip and a failed assertion in SetUp keep the test's body from
// running.
class RealPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kRealFfmpeg.c_str(), X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
    fs::create_directory(dir_.join("bin"));
    fs::create_symlink(kRealFfmpeg, dir_.join("bin/ffmpeg"));
    fs::create_directory(dir_.join("tmp"));
    tools_.executable = dir_.join("bin/app");
    tools_.temp_dir = dir_.join("tmp");
    ASSERT_TRUE(make_video(dir_.join("clip.mp4"), {"-c:v", "mpeg4"}));
  }

  bool have_thumbnailer() const { return ::access(kThumbnailer, X_OK) == 0; }

  TempDir dir_;
  PosterTools tools_;
};

TEST_F(RealPrograms, MakePosters) {
  const std::string video = dir_.join("clip.mp4");
  // The first call goes through the lookup beside "bin/app"; the second starts the program
  // directly with a seek of zero.
  EXPECT_TRUE(is_jpeg(poster_with(tools_, video, 64)));
  EXPECT_TRUE(is_jpeg(run_ffmpeg(tools_, kRealFfmpeg, video, 64, 0.0)));
  if (have_thumbnailer()) {
    EXPECT_TRUE(is_png(os_poster(tools_, video, 64)));
    EXPECT_TRUE(folder_is_empty(dir_.join("tmp")));
  }
}

// A ".mp4" whose content is a playlist or a concat script would make a
// content-sniffing reader open another local file; neither way may do so.
TEST_F(RealPrograms, FilesNamingOtherFilesGiveNoPoster) {
  // The playlist names this file by a relative path, so it must lie in the same folder as
  // "trap.mp4".
  ASSERT_TRUE(make_video(dir_.join("secret.ts"), {"-c:v", "mpeg2video"}));
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"HLS playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nsecret.ts"
                           "\n#EXT-X-ENDLIST\n"},
      {"concat script", "ffconcat version 1.0\nfile clip.mp4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trap = dir_.join("trap.mp4");
    write_file(trap, c.content);
    // A refusal by ffmpeg leads on to the thumbnailer, so this result needs both to give nothing;
    // the next check covers the thumbnailer's way alone.
    EXPECT_EQ(poster_with(tools_, trap, 64), std::nullopt);
    EXPECT_EQ(os_poster(tools_, trap, 64), std::nullopt);
    EXPECT_TRUE(folder_is_empty(dir_.join("tmp")));

    // The fixture is a real hazard: without the whitelist ffmpeg follows it.
    // The seek a poster of this file would use first (it has no duration).
    auto args = ffmpeg_arguments(trap, 64, 1.0);
    // Removes indexes 6 to 9, the two whitelist options with their values, and leaves the rest as
    // a poster run would have it. If ffmpeg_arguments changes its order, these numbers must change
    // too.
    args.erase(args.begin() + 6, args.begin() + 10);
    auto child = ChildProcess::spawn(kRealFfmpeg, args, ChildStdout::Pipe);
    ASSERT_TRUE(child.has_value());
    auto out = child->collect_stdout(kMaxFfmpegOutput, 30s, 10ms);
    ASSERT_TRUE(out.status.has_value());
    EXPECT_TRUE(out.status->success());
    // Real output here means that the earlier refusals come from the checks and not from a sample
    // that nothing could read.
    EXPECT_FALSE(out.bytes.empty());
    // And so does the thumbnailer, which has no whitelist.
    if (have_thumbnailer()) {
      const std::string png = dir_.join("followed.png");
      auto thumb = ChildProcess::spawn(kThumbnailer, {"-i", trap, "-o", png, "-s", "64", "-c", "png"},
                                       ChildStdout::Null);
      ASSERT_TRUE(thumb.has_value());
      auto status = thumb->wait_with_limit(30s, 10ms);
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(status->success());
      EXPECT_GT(fs::file_size(png), 0u);
      // Otherwise the next case could pass its size check on the picture left by this one.
      fs::remove(png);
    }
  }
}

}  // namespace
}  // namespace sorvane::video
