/*
 * Checks that parse_moov and probe find a movie's duration and picture size in ISO media, and give
 * up cleanly on damaged or foreign input. Small builders write boxes byte by byte and nest them:
 * mvhd and tkhd bodies go into box, tracks into trak, and the result into a "moov". Tests of
 * parse_moov pass such a body directly, while tests of probe write it to a temporary file and pass
 * a descriptor. The builders can declare a false size, which is how most malformed samples are
 * made. The last test uses files made by ffmpeg and is skipped without it.
 */
#include "sorvane/desktop/video.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sorvane/base/unique_fd.h"
#include "temp_dir.h"

namespace sorvane::video {

// Readable failure messages for VideoMeta comparisons.
void PrintTo(const VideoMeta& m, std::ostream* os) {
  *os << "{duration ";
  if (m.duration) {
    *os << *m.duration;
  } else {
    *os << "none";
  }
  *os << ", size ";
  // The two values are shown as a pair; if just one is set, the size still prints as "none".
  if (m.width && m.height) {
    *os << *m.width << "x" << *m.height;
  } else {
    *os << "none";
  }
  *os << "}";
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::TempDir;

// --- Box builders -----------------------------------------------------------

void put32(Bytes& out, std::uint32_t v) {
  // Highest byte first, the order ISO media uses: 600 becomes 00 00 02 58.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put64(Bytes& out, std::uint64_t v) {
  // The high half goes first, so the eight bytes are big-endian as a whole.
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}
// Nothing checks the length: a type must have exactly four characters, or all that follows in the
// box is shifted.
void put_type(Bytes& out, std::string_view type) { out.insert(out.end(), type.begin(), type.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A box with a 32-bit size, by default its real size.
Bytes box(std::string_view type, const Bytes& body, std::optional<std::uint32_t> declared = {}) {
  Bytes out;
  // The 8 bytes of the header count towards the size. A declared value changes just this number
  // and not the bytes written: box("free", {}, 7) is still 8 bytes long but claims 7.
  put32(out, declared.value_or(static_cast<std::uint32_t>(8 + body.size())));
  put_type(out, type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A box with a 64-bit size (size field 1), by default its real size.
Bytes box64(std::string_view type, const Bytes& body, std::optional<std::uint64_t> declared = {}) {
  Bytes out;
  // A size field of 1 says that the real size follows the type as 64 bits.
  put32(out, 1);
  put_type(out, type);
  // This header takes 16 bytes, so an empty box declares 16, and 15 is the largest size that is
  // too small.
  put64(out, declared.value_or(16 + body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The fields in use fill 20 bytes of the body: version and flags, two times, scale and duration, 4
// bytes each. With the box header in front they end at byte 28, which is where the tests cut for
// the shortest usable header.
Bytes mvhd_v0(std::uint32_t scale, std::uint32_t duration) {
  Bytes b = {0, 0, 0, 0};
  put32(b, 0);  // creation
  put32(b, 0);  // modification
  put32(b, scale);
  put32(b, duration);
  b.resize(100, 0);  // rate, volume, matrix, next track id: unread
  return box("mvhd", b);
}

// Version 1 widens the two times and the duration to 64 bits while the scale stays at 32, so the
// fields in use take 4 + 8 + 8 + 4 + 8 = 32 bytes and end at byte 40 of the box.
Bytes mvhd_v1(std::uint32_t scale, std::uint64_t duration) {
  Bytes b = {1, 0, 0, 0};
  put64(b, 0);
  put64(b, 0);
  put32(b, scale);
  put64(b, duration);
  b.resize(112, 0);
  return box("mvhd", b);
}

constexpr std::uint32_t kOne = 0x00010000;      // 1.0 in 16.16
constexpr std::uint32_t kMinusOne = 0xFFFF0000;  // -1.0 in 16.16

// A track header of `version` with 16.16 width and height and the matrix's
// first two values a and b (the rest is the identity's).
Bytes tkhd(std::uint8_t version, std::uint32_t width, std::uint32_t height, std::uint32_t a = kOne,
           std::uint32_t b = 0) {
  Bytes body = {version, 0, 0, 7};
  // The matrix must start at byte 40 in version 0 and at 52 in version 1, where three fields are 4
  // bytes wider. With 36 bytes of matrix and 8 of width and height, the bodies are 84 and 96 bytes
  // long.
  body.resize(version == 1 ? 52 : 40, 0);  // times, ids, duration, layer, volume
  const std::uint32_t matrix[9] = {a, b, 0, b == 0 ? 0 : kMinusOne, a, 0, 0, 0, 0x40000000};
  for (std::uint32_t m : matrix) put32(body, m);
  put32(body, width);
  put32(body, height);
  return box("tkhd", body);
}

Bytes trak(std::initializer_list<Bytes> children) { return box("trak", cat(children)); }
// The body has 16 bytes, so the whole box is 24 long; offsets in the tests use its size.
Bytes ftyp() { return box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm', 'm', 'p', '4', '1'}); }

// Bytes [from, to) of `bytes`.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  // The caller must keep from <= to <= bytes.size(); nothing is checked here. Starting at 8 skips
  // a box's header and leaves its body.
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

VideoMeta meta(std::optional<std::uint64_t> duration, std::optional<std::uint32_t> w = {},
               std::optional<std::uint32_t> h = {}) {
  return VideoMeta{duration, w, h};
}

// Neither duration nor size: the result expected for input that cannot be used.
const VideoMeta kEmpty{};

// --- Files --------------------------------------------------------------------

// Writes `bytes` at their offsets into a new file of `size` bytes (sparse
// where nothing was written) and opens it for reading.
UniqueFd make_file(const std::string& path, std::initializer_list<std::pair<std::uint64_t, Bytes>> pieces,
                   std::optional<std::uint64_t> size = {}) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // The function returns a value, so the fatal ASSERT macros, which need a void function, cannot
  // be used here.
  EXPECT_TRUE(fd.valid());
  std::uint64_t end = 0;
  for (const auto& [offset, bytes] : pieces) {
    EXPECT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    // Pieces may come in any order; the file ends after the one that reaches furthest unless a
    // size is given.
    end = std::max<std::uint64_t>(end, offset + bytes.size());
  }
  // Sets the final length. Growing the file this way leaves a hole that reads as zeros and takes
  // no space.
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size.value_or(end))), 0);
  // A second open gives a read-only descriptor at offset 0; the writing one is closed on return.
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

VideoMeta probe_bytes(const TempDir& dir, const Bytes& bytes) {
  // The same name is used each time, and make_file empties the file first, so nothing of an
  // earlier case remains.
  UniqueFd fd = make_file(dir.join("video.mp4"), {{0, bytes}});
  return probe(fd.get());
}

// --- parse_moov ------------------------------------------------------------

TEST(VideoParseMoov, MovieHeaderDuration) {
  struct Case {
    const char* name;
    Bytes body;
    std::optional<std::uint64_t> duration;
  };
  // The result is duration * 1000 / scale, rounded down: 3000 at scale 600 gives 5000, and 1 at
  // scale 3 gives 333. If the product does not fit 64 bits there is no duration. The cuts at 27
  // and 39 drop the last byte of the duration, while 28 and 40 keep just enough. With several
  // headers the last usable one counts: one with scale 0 is passed over, but one that overflows
  // clears the earlier value.
  const std::vector<Case> cases = {
      {"version 0", mvhd_v0(600, 3000), 5000},
      {"rounded down", mvhd_v0(3, 1), 333},
      {"time scale 0", mvhd_v0(0, 3000), std::nullopt},
      {"version 1", mvhd_v1(1000, 5000), 5000},
      {"version 1 above 32 bits", mvhd_v1(1, 0x100000000ull), 0x100000000ull * 1000},
      {"version 1 product overflows", mvhd_v1(1000, 1ull << 62), std::nullopt},
      {"largest product that fits", mvhd_v1(1000, UINT64_MAX / 1000), UINT64_MAX / 1000},
      {"unknown version", box("mvhd", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       std::nullopt},
      {"empty body", box("mvhd", {}), std::nullopt},
      {"version 0 one byte short", box("mvhd", slice(mvhd_v0(1, 1), 8, 27)),
       std::nullopt},
      {"version 0 shortest", box("mvhd", slice(mvhd_v0(10, 50), 8, 28)), 5000},
      {"version 1 one byte short", box("mvhd", slice(mvhd_v1(1, 1), 8, 39)),
       std::nullopt},
      {"version 1 shortest", box("mvhd", slice(mvhd_v1(10, 50), 8, 40)), 5000},
      {"later usable header replaces", cat({mvhd_v0(1, 1), mvhd_v0(1, 2)}), 2000},
      {"later unusable header is skipped", cat({mvhd_v0(1, 1), mvhd_v0(0, 2)}), 1000},
      {"later overflowing header clears", cat({mvhd_v0(1, 1), mvhd_v1(1000, 1ull << 62)}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_moov(c.body), meta(c.duration));
  }
}

TEST(VideoParseMoov, TrackHeaderSize) {
  // Track sizes are 16.16 fixed point, so whole pixels stand in the upper 16 bits.
  constexpr std::uint32_t k1920 = 1920u << 16;
  constexpr std::uint32_t k1080 = 1080u << 16;
  const Bytes audio = trak({tkhd(0, 0, 0)});
  struct Case {
    const char* name;
    Bytes body;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
  };
  // The fraction is dropped: 0x07808000 is 1920.5 and gives 1920, while 0x8000 is half a pixel,
  // becomes 0 and makes the header unusable. A turn with a = 0 swaps width and height; a half turn
  // does not. Between tracks the first usable size wins, which passes over audio with its 0 by 0,
  // but inside one track a later usable header replaces the earlier one. A track header counts
  // only as a direct child of a track.
  const std::vector<Case> cases = {
      {"version 0", trak({tkhd(0, k1920, k1080)}), 1920, 1080},
      {"version 1", trak({tkhd(1, k1920, k1080)}), 1920, 1080},
      {"fraction dropped", trak({tkhd(0, 0x07808000, k1080)}), 1920, 1080},
      {"quarter turn", trak({tkhd(0, k1920, k1080, 0, kOne)}), 1080, 1920},
      {"three-quarter turn", trak({tkhd(1, k1920, k1080, 0, kMinusOne)}), 1080, 1920},
      {"half turn", trak({tkhd(0, k1920, k1080, kMinusOne, 0)}), 1920, 1080},
      {"audio track then video track", cat({audio, trak({tkhd(0, 640u << 16, 480u << 16)})}), 640, 480},
      {"first video track wins", cat({trak({tkhd(0, k1920, k1080)}), trak({tkhd(0, 640u << 16, 480u << 16)})}),
       1920, 1080},
      {"later usable header of the same track", trak({tkhd(0, k1920, k1080), tkhd(0, 640u << 16, 480u << 16)}), 640,
       480},
      {"later unusable header of the same track", trak({tkhd(0, k1920, k1080), tkhd(0, 0, 0)}), 1920, 1080},
      {"only audio", audio, std::nullopt, std::nullopt},
      {"width below one pixel", trak({tkhd(0, 0x8000, k1080)}), std::nullopt, std::nullopt},
      {"unknown version", trak({tkhd(2, k1920, k1080)}), std::nullopt, std::nullopt},
      {"version 0 one byte short",
       trak({box("tkhd", slice(tkhd(0, k1920, k1080), 8, 8 + 83))}), std::nullopt,
       std::nullopt},
      {"version 1 one byte short",
       trak({box("tkhd", slice(tkhd(1, k1920, k1080), 8, 8 + 95))}), std::nullopt,
       std::nullopt},
      {"empty track header", trak({box("tkhd", {})}), std::nullopt, std::nullopt},
      {"track header outside a track", tkhd(0, k1920, k1080), std::nullopt, std::nullopt},
      {"track header nested deeper", trak({box("mdia", tkhd(0, k1920, k1080))}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_moov(c.body), meta(std::nullopt, c.width, c.height));
  }
}

TEST(VideoParseMoov, MalformedChildrenEndTheList) {
  const Bytes video = trak({tkhd(0, 320u << 16, 240u << 16)});
  struct Case {
    const char* name;
    Bytes body;
    VideoMeta expected;
  };
  // A child whose size is below 8 or runs past its parent ends the list, and what was found before
  // it is kept. Size 0 and the 64-bit form, whose size field is 1, fall under the same rule here,
  // although probe accepts both at the top level. In the damaged track the second header is never
  // reached, so 320 by 240 stays.
  const std::vector<Case> cases = {
      {"duration and size together", cat({mvhd_v0(1, 4), video}), meta(4000, 320, 240)},
      {"size before duration", cat({video, mvhd_v0(1, 4)}), meta(4000, 320, 240)},
      {"body shorter than a header", Bytes{0, 0, 0}, kEmpty},
      {"empty body", Bytes{}, kEmpty},
      {"child size below 8 stops", cat({mvhd_v0(1, 4), box("free", {}, 7), video}), meta(4000)},
      {"child size 0 stops", cat({mvhd_v0(1, 4), box("free", {}, 0), video}), meta(4000)},
      {"64-bit child size stops", cat({mvhd_v0(1, 4), box64("free", {}), video}), meta(4000)},
      {"child running past the end stops", cat({mvhd_v0(1, 4), box("free", {1, 2, 3}, 100)}), meta(4000)},
      {"truncated track is not split", cat({box("trak", tkhd(0, 320u << 16, 240u << 16), 500)}), kEmpty},
      {"bad child inside a track keeps what came before",
       trak({tkhd(0, 320u << 16, 240u << 16), box("edts", {}, 3), tkhd(0, 640u << 16, 480u << 16)}),
       meta(std::nullopt, 320, 240)},
      {"trailing bytes ignored", cat({mvhd_v0(1, 4), Bytes{1, 2, 3, 4, 5, 6, 7}}), meta(4000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_moov(c.body), c.expected);
  }
}

// --- probe ----------------------------------------------------------------------

TEST(VideoProbe, WalksTopLevelBoxes) {
  TempDir dir;
  const Bytes body = cat({mvhd_v0(600, 3000), trak({tkhd(0, 1280u << 16, 720u << 16)})});
  const VideoMeta found = meta(5000, 1280, 720);
  Bytes mdat = box("mdat", Bytes(1000, 0xAB));
  struct Case {
    const char* name;
    Bytes file;
    VideoMeta expected;
  };
  // The first "moov" decides, even when it is empty. Sizes that reach past the end of the file, be
  // it by one byte or by nearly the whole 64-bit range, end the walk with nothing, so adding a
  // size to an offset must not wrap round. Size 0 means "up to the end of the file", and a 64-bit
  // size below 16 is refused as one below 8 is in the short form.
  const std::vector<Case> cases = {
      {"moov first", box("moov", body), found},
      {"moov after other boxes", cat({ftyp(), box("free", {}), mdat, box("moov", body)}), found},
      {"moov with a 64-bit size", cat({ftyp(), box64("moov", body)}), found},
      {"moov of size 0 runs to the end", cat({ftyp(), box("moov", body, 0)}), found},
      {"only the first moov counts", cat({box("moov", body), box("moov", mvhd_v0(1, 1))}), found},
      {"a broken first moov is not followed by the next", cat({box("moov", {}), box("moov", body)}), kEmpty},
      {"trailing bytes after moov", cat({box("moov", body), Bytes{1, 2, 3}}), found},
      {"moov one byte past the end", slice(box("moov", body), 0, box("moov", body).size() - 1), kEmpty},
      {"box claiming far past the end", cat({box("mdat", {}, 0xFFFFFFFF), box("moov", body)}), kEmpty},
      {"64-bit size near the top of its range", cat({box64("mdat", {}, UINT64_MAX), box("moov", body)}), kEmpty},
      {"size below the header", cat({box("free", {}, 7), box("moov", body)}), kEmpty},
      {"64-bit size below the header", cat({box64("free", {}, 15), box("moov", body)}), kEmpty},
      {"64-bit header cut short", cat({ftyp(), Bytes{0, 0, 0, 1, 'm', 'o', 'o', 'v', 0, 0}}), kEmpty},
      {"no moov", cat({ftyp(), mdat}), kEmpty},
      {"fewer than 8 bytes", Bytes{0, 0, 0, 8, 'f', 'r', 'e'}, kEmpty},
      {"empty file", Bytes{}, kEmpty},
      {"JPEG photo", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0xFF, 0xD9}, kEmpty},
      {"Matroska", Bytes{0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01, 0x42, 0xF7, 0x81, 0x01}, kEmpty},
      {"AVI", cat({Bytes{'R', 'I', 'F', 'F', 0x24, 0, 0, 0, 'A', 'V', 'I', ' '}, Bytes(32, 0)}), kEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe_bytes(dir, c.file), c.expected);
  }
}

TEST(VideoProbe, ExaminesAtMost256Boxes) {
  TempDir dir;
  const Bytes movie = box("moov", mvhd_v0(1, 7));
  // After 255 empty boxes the "moov" is the 256th and is still read; after 256 it is the 257th and
  // is not.
  for (unsigned frees : {255u, 256u}) {
    SCOPED_TRACE(frees);
    Bytes file;
    for (unsigned i = 0; i < frees; ++i) file = cat({file, box("free", {})});
    file = cat({file, movie});
    EXPECT_EQ(probe_bytes(dir, file), frees == 255 ? meta(7000) : kEmpty);
  }
}

TEST(VideoProbe, SkipsHugeMediaDataWithoutReadingIt) {
  TempDir dir;
  constexpr std::uint64_t kFiveGiB = 5ull << 30;
  // The declared 5 GiB include this box's own 16-byte header, so the next box starts at 24 +
  // 5368709120. That is beyond 32 bits, so offsets must be kept in 64.
  const Bytes header = cat({ftyp(), box64("mdat", {}, kFiveGiB)});
  const Bytes movie = box("moov", cat({mvhd_v0(1000, 90000), trak({tkhd(0, 3840u << 16, 2160u << 16)})}));
  // Sparse: only the headers occupy space.
  UniqueFd fd = make_file(dir.join("big.mp4"), {{0, header}, {ftyp().size() + kFiveGiB, movie}});
  EXPECT_EQ(probe(fd.get()), meta(90000, 3840, 2160));
}

TEST(VideoProbe, MoovBodyLimitIsInclusive) {
  TempDir dir;
  // The body opens with a movie header; the zero padding after it ends the
  // list of children, so only the body's size decides.
  for (std::uint64_t body : {kMaxMoovBody, kMaxMoovBody + 1}) {
    SCOPED_TRACE(body);
    Bytes head;
    // The declared size and the file's length are both body + 8, so the box fits the file exactly
    // and cannot be refused for running past its end.
    put32(head, static_cast<std::uint32_t>(body + 8));
    put_type(head, "moov");
    head = cat({head, mvhd_v0(1, 3)});
    UniqueFd fd = make_file(dir.join("limit.mp4"), {{0, head}}, body + 8);
    EXPECT_EQ(probe(fd.get()), body == kMaxMoovBody ? meta(3000) : kEmpty);
  }
}

TEST(VideoProbe, UnusableHandlesGiveNothing) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // A complete and valid movie, so an empty result must come from the descriptor and not from the
  // content.
  const Bytes movie = box("moov", mvhd_v0(1, 1));
  // A pipe holds this small box without a reader, so the write does not block.
  ASSERT_EQ(::write(write_end.get(), movie.data(), movie.size()), static_cast<ssize_t>(movie.size()));
  EXPECT_EQ(probe(read_end.get()), kEmpty);  // not seekable
  EXPECT_EQ(probe(-1), kEmpty);

  TempDir dir;
  UniqueFd write_only(::open(dir.join("w.mp4").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::write(write_only.get(), movie.data(), movie.size()), static_cast<ssize_t>(movie.size()));
  // The file has the right content, but reading through a descriptor opened for writing only
  // fails.
  EXPECT_EQ(probe(write_only.get()), kEmpty);
}

// --- real files made by ffmpeg ------------------------------------------------

bool run_ffmpeg(const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -y";
  // Single quotes keep spaces and shell signs in an argument literal; an argument must not contain
  // a single quote itself.
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  // The value from system is a wait status: -1 means that no child could be made, and the exit
  // code counts only after a normal exit.
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

TEST(VideoProbe, RealFilesMadeByFfmpeg) {
  if (::access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  const std::string source = "testsrc=duration=2:size=320x240:rate=10";
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> options;
    VideoMeta expected;
  };
  // "plain.mp4" must come first, because the turned MOV is made from it. The quarter turn changes
  // 320 by 240 into 240 by 320. Matroska and AVI are valid videos but not made of ISO boxes, so
  // probe finds nothing in them.
  const std::vector<Case> cases = {
      {"MP4, movie box at the end", "plain.mp4", {"-c:v", "mpeg4"}, meta(2000, 320, 240)},
      {"MP4, movie box first", "fast.mp4", {"-c:v", "mpeg4", "-movflags", "+faststart"}, meta(2000, 320, 240)},
      // Remuxed from the first file: the rotation becomes the track's matrix.
      {"MOV turned a quarter", "turned.mov", {"-c", "copy", "-metadata:s:v:0", "rotate=90"},
       meta(2000, 240, 320)},
      {"Matroska", "clip.mkv", {"-c:v", "mpeg4"}, kEmpty},
      {"AVI", "clip.avi", {"-c:v", "mpeg4"}, kEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-f", "lavfi", "-i", source};
    // Matches the remuxing case alone: the others begin with "-c:v", which is a different string.
    // The options must not be empty, since the first one is read here.
    if (c.options.front() == "-c") args = {"-i", dir.join("plain.mp4")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(dir.join(c.file));
    ASSERT_TRUE(run_ffmpeg(args));
    UniqueFd fd(::open(dir.join(c.file).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(probe(fd.get()), c.expected);
  }
}

}  // namespace
}  // namespace sorvane::video
