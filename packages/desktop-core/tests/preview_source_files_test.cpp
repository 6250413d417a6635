// Preview sources over real temporary folders: making them, kind and
// container, size, digest and header dimensions, the bounded and checked read
// of a photo, the status-only read of a video, the preview road through the
// cache, video posters through the gate, playback input and file thumbnails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "sorvane/base/text.h"
#include "sorvane/desktop/folder_browser.h"
#include "sorvane/desktop/hashing.h"
#include "sorvane/desktop/media_ids.h"
#include "sorvane/desktop/preview_decode.h"
#include "sorvane/desktop/preview_source.h"
#include "sorvane/desktop/snapshot.h"
#include "temp_dir.h"

namespace sorvane::browser {
namespace {

using sorvane::testing::set_mtime;
using sorvane::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// 33,554,432 bytes, the largest photo a read accepts; one byte more is refused.
constexpr std::size_t k32MiB = 0x2000000;

// Byte i is i * 11 + 2 (2, 13, 24, ...), a fixed key that keeps ids the same from run to run.
hashing::Key test_key() {
  hashing::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 11 + 2);
  return key;
}

// Built from iterators, so zero bytes inside an image or media file are kept and do not end the
// string.
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Lower-case hex of the BLAKE3 hash, the form in which photo revisions and content digests are
// compared below.
std::string digest_of(std::string_view content) { return hex_lower(hashing::blake3(content)); }

// ---- Small encoded images ------------------------------------------------------------

Bytes jpeg(std::uint32_t w, std::uint32_t h) {
  RgbImage image{w, h, Bytes(std::size_t{w} * h * 3, 0)};
  // The values step by 7 and wrap at 256, which gives the encoder a varied picture instead of a
  // flat one.
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 7);
  BoundedOutput out;
  EXPECT_TRUE(encode_jpeg(image, 90, out).has_value());
  return out.take();
}

// `jpeg` with an APP1 EXIF segment holding `orientation`, right after SOI.
Bytes with_exif(const Bytes& jpeg, std::uint8_t orientation) {
  // 26 bytes in all: an 8-byte header, the entry count, one 12-byte entry and the next-IFD offset.
  // A SHORT sits at the start of the entry's 4-byte value field, so in big-endian order
  // `orientation` is the second byte of that field.
  const Bytes tiff = {'M', 'M', 0, 42, 0, 0, 0, 8,            // big-endian TIFF, IFD0 at 8
                      0, 1,                                   // one entry
                      0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0,  // Orientation, SHORT
                      0, 0, 0, 0};                            // no next IFD
  Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
  payload.insert(payload.end(), tiff.begin(), tiff.end());
  // A JPEG segment length counts its own two bytes but not the marker: 6 + 26 + 2 = 34 here.
  const std::size_t length = payload.size() + 2;
  Bytes out = {jpeg[0], jpeg[1], 0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length & 0xFF)};
  out.insert(out.end(), payload.begin(), payload.end());
  // Bytes 0 and 1, the SOI marker, were copied above, so the rest of the picture follows from byte
  // 2. The input must hold at least those two bytes.
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// `jpeg` whose baseline frame header claims w x h (enough for header reads).
Bytes with_jpeg_size(Bytes jpeg, std::uint16_t w, std::uint16_t h) {
  // Starts after SOI and takes the first FF C0 pair. The bound keeps i + 8, the last byte written,
  // inside the vector. `jpeg` is a copy, so the caller's picture stays as it was.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      // After the marker come two length bytes and one precision byte, then the height and after
      // it the width, both big-endian. A height of 3000 (0x0BB8) is written as 0B B8 at i + 5.
      jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(h & 0xFF);
      jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(w & 0xFF);
      return jpeg;
    }
  }
  // Records a failure and still returns the unchanged picture, since a function with a result
  // cannot use a fatal assertion.
  ADD_FAILURE() << "no baseline frame header";
  return jpeg;
}

Bytes png(std::uint32_t w, std::uint32_t h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGB;
  // The rows are packed without padding, which matches the row stride of 0 passed to libpng below.
  const Bytes pixels(std::size_t{w} * h * 3, 0x40);
  png_alloc_size_t size = 0;
  // The first call has no buffer and just reports the size needed in `size`. The second writes the
  // image and sets `size` to the bytes really used, to which the vector is then cut.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// ---- Small ISO media files ------------------------------------------------------------

void put32(Bytes& b, std::uint32_t v) {
  // Most significant byte first, as ISO media files require: 1000 becomes 00 00 03 E8. `shift` is
  // signed, so the loop can end by going below zero.
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The leading size counts the 8-byte header too, so the 12-byte ftyp body below gives a box of 20.
// `type` must have four characters; its terminator is not copied.
Bytes box(const char* type, const Bytes& body) {
  Bytes out;
  put32(out, static_cast<std::uint32_t>(8 + body.size()));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ftyp, then a moov whose movie header gives `duration` ticks of 1/1000 s.
std::string mp4_lasting(std::uint32_t duration_ms) {
  // A version 0 movie header: version and flags, creation time, modification time, timescale,
  // duration. With 1000 ticks per second a tick is a millisecond.
  Bytes mvhd = {0, 0, 0, 0};
  put32(mvhd, 0);
  put32(mvhd, 0);
  put32(mvhd, 1000);
  put32(mvhd, duration_ms);
  // Fills the remaining fields with zeros up to 100 bytes, the fixed body length of a version 0
  // header.
  mvhd.resize(100, 0);
  Bytes file = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm'});
  const Bytes moov = box("moov", box("mvhd", mvhd));
  // No tracks and no media data follow; the tests need the duration and never decode a frame from
  // this file.
  file.insert(file.end(), moov.begin(), moov.end());
  return text_of(file);
}

// ---- Files and the browser -----------------------------------------------------------

// The poster function of the tests' gates, steered by globals (the gate takes
// a plain function).
enum class PosterMode { Frame, Nothing, NotAnImage, ChangeTheVideo };
// Shared by all tests in the process. The Browser constructor sets it back to Frame, so a test
// must choose its mode after making its Browser.
std::atomic<PosterMode> g_poster_mode{PosterMode::Frame};
// Counts calls, whatever they return, so a test can tell a fresh attempt from an answer that was
// remembered.
std::atomic<int> g_poster_calls{0};

std::optional<Bytes> test_poster(const std::filesystem::path& video, std::uint32_t size) {
  ++g_poster_calls;
  EXPECT_TRUE(video.is_absolute());
  switch (g_poster_mode.load()) {
    case PosterMode::Frame:
      // The width is capped at 96, so a larger request gets a 96 x 64 picture. The tests recognise
      // the poster by that width.
      return jpeg(std::min<std::uint32_t>(size, 96), 64);
    case PosterMode::Nothing:
      return std::nullopt;
    case PosterMode::NotAnImage:
      // Four bytes that are no image format, for a poster function that succeeds with something
      // that cannot be decoded.
      return Bytes{'n', 'o', 'p', 'e'};
    case PosterMode::ChangeTheVideo: {
      // Appends while the poster is being made, so the file is no longer the one the job was
      // created for. The picture returned is a good one, which leaves the change to the video as
      // the sole reason to refuse.
      FILE* file = std::fopen(video.c_str(), "ab");
      EXPECT_NE(file, nullptr);
      std::fputs("more", file);
      std::fclose(file);
      return jpeg(32, 32);
    }
  }
  return std::nullopt;
}

// A browser whose videos go through test_poster, with helpers that walk the same steps as a
// caller: open a folder, find a source, get a preview. One browser can hold several open folders,
// told apart by the id that open returns.
struct Browser {
  FolderBrowser browser = FolderBrowser::with_id_key_and_poster(test_key(), &test_poster);

  // Resets the globals, so what an earlier test chose or counted does not reach this one.
  Browser() {
    g_poster_mode = PosterMode::Frame;
    g_poster_calls = 0;
  }

  // Begin, run and finish must come in this order, each step consuming the result of the one
  // before. EXPECT is used because the function returns a value.
  std::string open(const TempDir& dir) {
    auto selection = browser.begin_selection(dir.path());
    EXPECT_TRUE(selection.has_value());
    auto folder = std::move(std::get<ScanJob>(*selection)).run();
    EXPECT_TRUE(folder.has_value());
    return (*browser.finish_selection(std::move(*folder)))->id;
  }

  // The id stays valid afterwards, and sources made before the rescan can still be used with it. A
  // failed ASSERT leaves this helper, not the calling test.
  void rescan(const std::string& id) {
    auto job = browser.begin_rescan(id);
    ASSERT_TRUE(job.has_value());
    auto folder = std::move(*job).run();
    ASSERT_TRUE(folder.has_value());
    ASSERT_TRUE(browser.finish_rescan(std::move(*folder)).has_value());
  }

  std::string image_id(const std::string& folder_id, std::string_view name) {
    // The qualified name is needed: inside this struct a plain `image_id` would find the member
    // itself.
    return sorvane::browser::image_id(browser.key(), folder_id, name);
  }

  // Needs a file that the scan listed; for names the scan leaves out there is loose_source.
  PreviewSource source(const std::string& folder_id, std::string_view name) {
    auto made = preview_source(browser, folder_id, image_id(folder_id, name));
    EXPECT_TRUE(made.has_value()) << name;
    return std::move(*made);
  }

  // The whole preview road: read, look up, decode and store on a miss.
  // Answers the preview and the revision of the read.
  std::expected<std::pair<Preview, std::string>, BrowseError> preview(const PreviewSource& source,
                                                                       Resolution resolution,
                                                                       bool* was_hit = nullptr) {
    auto read = source.read();
    if (!read) return std::unexpected(read.error());
    // Copied first, because the read is moved into the lookup on the next line.
    std::string revision = read->revision;
    auto lookup = preview_cached(browser, std::move(*read), resolution);
    if (!lookup) return std::unexpected(lookup.error());
    if (was_hit != nullptr) *was_hit = std::holds_alternative<Preview>(*lookup);
    if (auto* hit = std::get_if<Preview>(&*lookup)) return std::pair{*hit, revision};
    // A reference into `lookup`, which lives until the function returns, so the job is still there
    // for the store after decoding.
    const PreviewJob& job = std::get<PreviewJob>(*lookup);
    auto made = job.decode();
    // A failed decode leaves before the store, so errors never become cache entries.
    if (!made) return std::unexpected(made.error());
    // Stored under the key computed at lookup time, that is, for the revision that was read and
    // not for whatever the file holds by now.
    preview_store(browser, job, *made);
    return std::pair{*made, revision};
  }
};

// A source over `dir` without a browser, for files a scan would not list.
PreviewSource loose_source(const TempDir& dir, std::string name) {
  // Gets placeholder ids and no poster gate, so it suits names, dimensions and reads but not video
  // previews.
  auto folder = AuthorizedFolder::authorize(dir.path());
  EXPECT_TRUE(folder.has_value());
  return PreviewSource("f", "i", *folder, std::move(name), nullptr);
}

// ---- Making sources -------------------------------------------------------------------

TEST(PreviewSourceLookup, OnlyImagesOfThatOpenFolder) {
  TempDir a_dir;
  TempDir b_dir;
  a_dir.write_file("a.jpg", "a");
  b_dir.write_file("b.jpg", "b");
  Browser b;
  const std::string a = b.open(a_dir);
  const std::string other = b.open(b_dir);

  auto source = preview_source(b.browser, a, b.image_id(a, "a.jpg"));
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->folder_id(), a);
  EXPECT_EQ(source->image_id(), b.image_id(a, "a.jpg"));
  EXPECT_EQ(source->relative_path(), "a.jpg");
  // The source carries the browser's own gate, so posters asked for through different sources are
  // governed together.
  EXPECT_EQ(source->poster_gate(), b.browser.poster_gate());

  // The image id is genuine and its folder is open, but it belongs to the other folder. That is
  // refused with the same error as a folder id that is not open, tried next.
  EXPECT_EQ(preview_source(b.browser, a, b.image_id(other, "b.jpg")).error(), BrowseError::FolderUnavailable);
  EXPECT_EQ(preview_source(b.browser, "0123456789abcdef0123456789abcdef", b.image_id(a, "a.jpg")).error(),
            BrowseError::FolderUnavailable);

  // The source outlives the folder's closing: it keeps its own directory handle.
  ASSERT_TRUE(b.browser.revoke(a));
  EXPECT_EQ(source->size_bytes(), 1U);
}

TEST(PreviewSourceLookup, ExactNameBytesReachTheFile) {
  TempDir dir;
  const std::string name = "caf\xE9.jpg";  // not valid UTF-8
  dir.write_file(name, "abc");
  Browser b;
  const std::string id = b.open(dir);
  // The image id is computed from the raw name bytes. If any step turned the name into text and
  // replaced the bad byte, the id or the path would no longer match the file.
  const PreviewSource source = b.source(id, name);
  EXPECT_EQ(source.relative_path(), name);
  EXPECT_EQ(source.size_bytes(), 3U);
  EXPECT_EQ(source.content_digest(), digest_of("abc"));
}

TEST(PreviewSourceNames, KindAndContainer) {
  TempDir dir;
  struct Case {
    const char* name;
    MediaKind kind;
    std::optional<std::string> container;
  };
  // None of these files is written, since kind and container come from the name alone. The last
  // extension counts, in any letter case. A leading dot starts no extension, so ".mov" is a photo
  // without a container, while "ends." has an empty one. Lowering is for ASCII letters: J and G
  // change, the two bytes C4 9E between them stay.
  const Case cases[] = {
      {"IMG_1.JPG", MediaKind::Photo, "jpg"},    {"clip.M4V", MediaKind::Video, "m4v"},
      {"movie.MOV", MediaKind::Video, "mov"},    {".mov", MediaKind::Photo, std::nullopt},
      {"ends.", MediaKind::Photo, ""},           {"noext", MediaKind::Photo, std::nullopt},
      {"archive.tar.webm", MediaKind::Video, "webm"}, {"odd.J\xC4\x9EG", MediaKind::Photo, "j\xC4\x9Eg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreviewSource source = loose_source(dir, c.name);
    EXPECT_EQ(source.kind(), c.kind);
    EXPECT_EQ(source.container(), c.container);
  }
}

// ---- Size, digest and dimensions ------------------------------------------------------

TEST(PreviewSourceFiles, SizeAndDigestOfTheFileNow) {
  TempDir dir;
  dir.write_file("a.jpg", "first");
  Browser b;
  const std::string id = b.open(dir);
  // Made once and used through all the changes below. Size and digest are read from the disk on
  // every call, so they follow the file from 5 bytes to 7 and then to errors.
  const PreviewSource source = b.source(id, "a.jpg");
  EXPECT_EQ(source.size_bytes(), 5U);
  EXPECT_EQ(source.content_digest(), digest_of("first"));
  dir.write_file("a.jpg", "second!");
  EXPECT_EQ(source.size_bytes(), 7U);
  EXPECT_EQ(source.content_digest(), digest_of("second!"));
  ::unlink(dir.join("a.jpg").c_str());
  EXPECT_EQ(source.size_bytes().error(), BrowseError::Unreadable);
  EXPECT_EQ(source.content_digest().error(), BrowseError::Unreadable);
  // A link in its place is not followed.
  dir.write_file("target.jpg", "t");
  dir.make_symlink("target.jpg", "a.jpg");
  EXPECT_EQ(source.size_bytes().error(), BrowseError::Unreadable);
  EXPECT_EQ(source.content_digest().error(), BrowseError::Unreadable);
}

TEST(PreviewSourceFiles, DigestRefusedWhenTheFileChangesWhileHashed) {
  TempDir dir;
  dir.write_file("a.jpg", "content");
  Browser b;
  const std::string id = b.open(dir);
  const PreviewSource source = b.source(id, "a.jpg");
  const std::string path = dir.join("a.jpg");
  // The hook runs during hashing and changes the modification time but not the content. The
  // refusal therefore comes from comparing the file's state, not from a differing digest.
  set_snapshot_hash_hook_for_test([&](std::string_view) { ASSERT_TRUE(set_mtime(path, 1'000'000)); });
  const auto digest = source.content_digest();
  // Removed before the checks, because the hook is global and refers to the local `path`.
  set_snapshot_hash_hook_for_test(nullptr);
  EXPECT_EQ(digest.error(), BrowseError::Unreadable);
}

TEST(PreviewSourceFiles, DimensionsFromTheHeaderAndOrientation) {
  TempDir dir;
  const Bytes small = jpeg(16, 8);
  struct Case {
    const char* name;
    std::string content;
    std::expected<PixelSize, BrowseError> want;
  };
  // Orientations 5 to 8 lie on their side, so width and height swap: 4000 x 3000 with 6 gives 3000
  // x 4000, while 3 is a half turn and keeps the order. The claimed 4000 x 3000 sits over pixel
  // data for 16 x 8, which shows that the header is read and nothing is decoded. A PNG named .jpg
  // still works, so the content decides the format.
  const Case cases[] = {
      {"quarter_turn.jpg", text_of(with_exif(with_jpeg_size(small, 4000, 3000), 6)), PixelSize{3000, 4000}},
      {"half_turn.jpg", text_of(with_exif(with_jpeg_size(small, 4000, 3000), 3)), PixelSize{4000, 3000}},
      {"mirrored_quarter.jpg", text_of(with_exif(small, 5)), PixelSize{8, 16}},
      {"plain.jpg", text_of(small), PixelSize{16, 8}},
      {"plain.png", text_of(png(30, 20)), PixelSize{30, 20}},
      {"png_named.jpg", text_of(png(30, 20)), PixelSize{30, 20}},
      {"text.png", "just some text, no picture", std::unexpected(BrowseError::Unsupported)},
      {"empty.jpg", "", std::unexpected(BrowseError::Unsupported)},
      {"gif.jpg", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", std::unexpected(BrowseError::Unsupported)},
  };
  for (const Case& c : cases) dir.write_file(c.name, c.content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loose_source(dir, c.name).dimensions(), c.want);
  }
  // A file that cannot be opened is Unreadable, unlike one that opens but holds no supported
  // picture.
  EXPECT_EQ(loose_source(dir, "missing.jpg").dimensions().error(), BrowseError::Unreadable);
}

// ---- Reading a photo -------------------------------------------------------------------

TEST(PreviewSourceRead, PhotoBytesAndTheirDigest) {
  TempDir dir;
  const Bytes picture = jpeg(20, 10);
  dir.write_file("a.jpg", text_of(picture));
  Browser b;
  const std::string id = b.open(dir);
  const PreviewSource source = b.source(id, "a.jpg");
  auto read = source.read();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->folder_id, id);
  EXPECT_EQ(read->image_id, source.image_id());
  // A photo's revision is the digest of the very bytes handed out. It must also equal
  // content_digest, which reads and hashes the file separately.
  EXPECT_EQ(read->bytes, picture);
  EXPECT_EQ(read->revision, digest_of(text_of(picture)));
  EXPECT_EQ(read->revision, *source.content_digest());
  // A source accompanies the bytes for videos, not for photos.
  EXPECT_FALSE(read->source.has_value());
}

TEST(PreviewSourceRead, SizeLimitBeforeAndWhileReading) {
  TempDir dir;
  std::string content(k32MiB, '\0');
  // Puts a counter, wrapping at 256, at the start of each 4096-byte block. Neighbouring blocks
  // differ, so swapping or skipping some while hashing would change the digest.
  for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i / 4096);
  dir.write_file("limit.jpg", content);
  Browser b;
  const std::string id = b.open(dir);
  const PreviewSource source = b.source(id, "limit.jpg");

  // Exactly 32 MiB is read whole and hashed (on the parallel path).
  auto read = source.read();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->bytes.size(), k32MiB);
  EXPECT_EQ(read->revision, digest_of(content));

  // One byte more is refused.
  dir.append_file("limit.jpg", "!");
  EXPECT_EQ(source.read().error(), BrowseError::TooLarge);
  // The content is no picture either, so TooLarge here shows that the size is checked before
  // decoding is tried.
  EXPECT_EQ(thumbnail_of_file(source.folder(), "limit.jpg").error(), BrowseError::TooLarge);
}

TEST(PreviewSourceRead, FileChangedWhileReadIsRefused) {
  TempDir dir;
  dir.write_file("a.jpg", "0123456789");
  Browser b;
  const std::string id = b.open(dir);
  const PreviewSource source = b.source(id, "a.jpg");
  const std::string path = dir.join("a.jpg");
  // Pins the time to a known value, so a case that sets another time, or the same one again, does
  // so on purpose.
  ASSERT_TRUE(set_mtime(path, 1'500'000'000));

  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<BrowseError> want;
  };
  // Each change hides one of the signs. The rewrite keeps 10 bytes and moves the time; the append
  // makes 11 bytes and puts the time back. Both must be noticed, so neither size nor time is
  // enough by itself.
  const Case cases[] = {
      {"untouched", [] {}, std::nullopt},
      {"rewritten_same_size_new_time",
       [&] {
         dir.write_file("a.jpg", "abcdefghij");
         ASSERT_TRUE(set_mtime(path, 1'600'000'000));
       },
       BrowseError::Unreadable},
      {"grown",
       [&] {
         dir.append_file("a.jpg", "+");
         ASSERT_TRUE(set_mtime(path, 1'500'000'000));
       },
       BrowseError::Unreadable},
      // A file renamed over it is another file; the open handle still reads
      // the one it opened, unchanged, so its digest stands.
      {"replaced_by_rename",
       [&] {
         dir.write_file("other.jpg", "zzz");
         ASSERT_EQ(::rename(dir.join("other.jpg").c_str(), path.c_str()), 0);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same content and time, whatever the one before did to the file.
    dir.write_file("a.jpg", "0123456789");
    ASSERT_TRUE(set_mtime(path, 1'500'000'000));
    // Runs while the read is under way, after the file has been opened; the rename case depends on
    // that.
    set_preview_read_hook_for_test([&](std::string_view relative) {
      EXPECT_EQ(relative, "a.jpg");
      c.change();
    });
    auto read = source.read();
    // Cleared before the assertions: a failed ASSERT returns from the test, and the hook must not
    // outlive the locals it refers to.
    set_preview_read_hook_for_test(nullptr);
    if (c.want) {
      EXPECT_EQ(read.error(), *c.want);
    } else {
      ASSERT_TRUE(read.has_value());
      // Holds for the rename case too: the digest is of the ten bytes opened, not of the "zzz"
      // that now bears the name.
      EXPECT_EQ(read->revision, digest_of("0123456789"));
    }
  }
}

TEST(PreviewSourceRead, MissingOrLinkedPhotoIsUnreadable) {
  TempDir dir;
  dir.write_file("real.jpg", "x");
  dir.make_symlink("real.jpg", "link.jpg");
  dir.make_dir("folder.jpg");
  // A missing file, a link to a good file and a directory with a photo's name all end in the same
  // error.
  for (const char* name : {"missing.jpg", "link.jpg", "folder.jpg"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(loose_source(dir, name).read().error(), BrowseError::Unreadable);
  }
}

// ---- Reading a video ---------------------------------------------------------------------

TEST(PreviewSourceRead, VideoGivesItsCheapRevisionAndItself) {
  TempDir dir;
  dir.write_file("clip.mp4", mp4_lasting(5000));
  Browser b;
  const std::string id = b.open(dir);
  const PreviewSource source = b.source(id, "clip.mp4");
  auto read = source.read();
  ASSERT_TRUE(read.has_value());
  // A video is not loaded or hashed. Its revision comes from cheap_revision, and the source itself
  // travels along so that a poster can be made later.
  EXPECT_TRUE(read->bytes.empty());
  EXPECT_EQ(read->revision, *cheap_revision(source.folder(), "clip.mp4"));
  ASSERT_TRUE(read->source.has_value());
  EXPECT_EQ(read->source->image_id(), source.image_id());
  EXPECT_EQ(source.video_meta().duration, 5000U);

  ::unlink(dir.join("clip.mp4").c_str());
  EXPECT_EQ(source.read().error(), BrowseError::Unreadable);
  // Metadata has no error result: a missing file gives the default value, so callers cannot tell
  // it from a video with nothing known.
  EXPECT_EQ(source.video_meta(), video::VideoMeta{});
}

// ---- The preview road ----------------------------------------------------------------------

TEST(PreviewRoad, PhotoIsDecodedOnceThenServedFromTheCache) {
  TempDir dir;
  // Stored as 40 x 20 with a quarter turn, so the upright preview must be 20 x 40.
  dir.write_file("a.jpg", text_of(with_exif(jpeg(40, 20), 6)));
  Browser b;
  const std::string id = b.open(dir);
  const PreviewSource source = b.source(id, "a.jpg");

  // Starts as the opposite of what is expected, so the check below also proves that preview() set
  // it.
  bool hit = true;
  auto first = b.preview(source, Resolution::Thumbnail, &hit);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(hit);
  EXPECT_EQ(first->first.width, 20U);  // turned upright
  EXPECT_EQ(first->first.height, 40U);
  EXPECT_EQ(first->second, *source.content_digest());

  auto second = b.preview(source, Resolution::Thumbnail, &hit);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(hit);
  EXPECT_EQ(second->first, first->first);

  // A changed photo is another revision and another entry.
  dir.write_file("a.jpg", text_of(jpeg(30, 30)));
  auto third = b.preview(source, Resolution::Thumbnail, &hit);
  ASSERT_TRUE(third.has_value());
  EXPECT_FALSE(hit);
  EXPECT_EQ(third->first.width, 30U);
  // The entry of the old revision is not removed when the photo changes; it stays until it is
  // evicted or the folder is rescanned or closed.
  EXPECT_EQ(b.browser.find(id)->preview_cache().entries.size(), 2U);
}

TEST(PreviewRoad, PhotoThatIsNotAPictureIsUnsupported) {
  TempDir dir;
  dir.write_file("a.jpg", "not a picture");
  Browser b;
  const std::string id = b.open(dir);
  EXPECT_EQ(b.preview(b.source(id, "a.jpg"), Resolution::Detail).error(), BrowseError::Unsupported);
  // The failed decode stored nothing, so the next request would try again.
  EXPECT_TRUE(b.browser.find(id)->preview_cache().entries.empty());
}

TEST(PreviewRoad, VideoPosterThroughTheGate) {
  TempDir dir;
  dir.write_file("clip.mp4", mp4_lasting(5000));
  Browser b;
  const std::string id = b.open(dir);
  const PreviewSource source = b.source(id, "clip.mp4");

  auto made = b.preview(source, Resolution::Thumbnail);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->second, *cheap_revision(source.folder(), "clip.mp4"));
  EXPECT_EQ(made->first.width, 96U);
  // One call for the miss. The count stays at 1 after the second request, so the hit came from the
  // cache without reaching the poster function.
  EXPECT_EQ(g_poster_calls.load(), 1);
  bool hit = false;
  ASSERT_TRUE(b.preview(source, Resolution::Thumbnail, &hit).has_value());
  EXPECT_TRUE(hit);
  EXPECT_EQ(g_poster_calls.load(), 1);
}

TEST(PreviewRoad, VideoWithoutAFrameIsTriedOncePerRevision) {
  TempDir dir;
  dir.write_file("clip.mov", mp4_lasting(5000));
  Browser b;
  // Set after `b` is constructed, as its constructor puts the mode back to Frame.
  g_poster_mode = PosterMode::Nothing;
  const std::string id = b.open(dir);
  const PreviewSource source = b.source(id, "clip.mov");

  EXPECT_EQ(b.preview(source, Resolution::Detail).error(), BrowseError::NoVideoFrame);
  EXPECT_EQ(b.preview(source, Resolution::Detail).error(), BrowseError::NoVideoFrame);
  // Two requests but one call: the failure is remembered, although the preview cache has no entry
  // for it.
  EXPECT_EQ(g_poster_calls.load(), 1);
  // A new revision is tried again...
  ASSERT_TRUE(set_mtime(dir.join("clip.mov"), 1'234'567'890));
  EXPECT_EQ(b.preview(source, Resolution::Detail).error(), BrowseError::NoVideoFrame);
  EXPECT_EQ(g_poster_calls.load(), 2);
  // ...and so is every video of a rescanned folder.
  b.rescan(id);
  EXPECT_EQ(b.preview(source, Resolution::Detail).error(), BrowseError::NoVideoFrame);
  EXPECT_EQ(g_poster_calls.load(), 3);
  // A poster that is no picture counts as no frame.
  g_poster_mode = PosterMode::NotAnImage;
  // The new time gives a new revision. Without it the failure remembered from the last attempt
  // would answer, and the NotAnImage poster would not be tried.
  ASSERT_TRUE(set_mtime(dir.join("clip.mov"), 1'234'000'000));
  EXPECT_EQ(b.preview(source, Resolution::Detail).error(), BrowseError::NoVideoFrame);
}

TEST(PreviewRoad, VideoChangedWhileItsPosterIsMadeIsUnreadable) {
  TempDir dir;
  dir.write_file("clip.mp4", mp4_lasting(5000));
  Browser b;
  g_poster_mode = PosterMode::ChangeTheVideo;
  const std::string id = b.open(dir);
  // The poster was a good picture, but it may not show the video of the revision in the key, so it
  // is refused and nothing is cached.
  EXPECT_EQ(b.preview(b.source(id, "clip.mp4"), Resolution::Thumbnail).error(), BrowseError::Unreadable);
  EXPECT_TRUE(b.browser.find(id)->preview_cache().entries.empty());
}

TEST(PreviewRoad, VideoJobOfAVanishedFileIsUnreadable) {
  TempDir dir;
  dir.write_file("clip.mp4", mp4_lasting(5000));
  Browser b;
  const std::string id = b.open(dir);
  auto read = b.source(id, "clip.mp4").read();
  // The read and the lookup succeed while the file exists, so the job is already out when the file
  // disappears.
  ASSERT_TRUE(read.has_value());
  auto lookup = preview_cached(b.browser, std::move(*read), Resolution::Thumbnail);
  ASSERT_TRUE(lookup.has_value());
  ::unlink(dir.join("clip.mp4").c_str());
  EXPECT_EQ(std::get<PreviewJob>(*lookup).decode().error(), BrowseError::Unreadable);
  // The file is checked before the poster function is called, so it never sees the missing path.
  EXPECT_EQ(g_poster_calls.load(), 0);
}

// ---- Playback input ---------------------------------------------------------------------------

TEST(PlaybackInputTest, CanonicalPathDurationAndKey) {
  TempDir dir;
  dir.write_file("clip.mp4", mp4_lasting(7250));
  Browser b;
  const std::string id = b.open(dir);
  const PreviewSource source = b.source(id, "clip.mp4");

  auto input = source.playback_input();
  ASSERT_TRUE(input.has_value());
  // The expected path is resolved as well, because the temporary directory may itself be reached
  // through a link. With a null buffer realpath allocates the result, which is freed after the
  // comparison.
  char* real = ::realpath(dir.join("clip.mp4").c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(input->path, real);
  std::free(real);
  EXPECT_EQ(input->duration_ms, 7250U);
  const std::string revision = *cheap_revision(source.folder(), "clip.mp4");
  // The key is the first 32 hex digits of the digest over folder id, image id and cheap revision,
  // joined by newlines. A change to any of the three gives another key.
  EXPECT_EQ(input->key, digest_of(id + "\n" + source.image_id() + "\n" + revision).substr(0, 32));
  EXPECT_EQ(input->key.size(), 32U);

  // Touching the file gives a new key.
  ASSERT_TRUE(set_mtime(dir.join("clip.mp4"), 1'111'111'111));
  auto touched = source.playback_input();
  ASSERT_TRUE(touched.has_value());
  EXPECT_NE(touched->key, input->key);
}

TEST(PlaybackInputTest, Refusals) {
  TempDir dir;
  dir.write_file("zero.mp4", mp4_lasting(0));
  dir.write_file("photo.jpg", text_of(jpeg(8, 8)));
  dir.write_file("other.mkv", "\x1A\x45\xDF\xA3 not an ISO media file");
  dir.write_file("gone.mp4", mp4_lasting(1000));
  Browser b;
  const std::string id = b.open(dir);
  // Taken while the file is still there, so the missing file is met by the playback calls below
  // and not by the lookup.
  const PreviewSource gone = b.source(id, "gone.mp4");
  ::unlink(dir.join("gone.mp4").c_str());

  // A duration of zero, a photo and a file that is not ISO media are all FolderUnavailable: there
  // is nothing to play. A video that has vanished is Unreadable instead.
  EXPECT_EQ(b.source(id, "zero.mp4").playback_input().error(), BrowseError::FolderUnavailable);
  EXPECT_EQ(b.source(id, "photo.jpg").playback_input().error(), BrowseError::FolderUnavailable);
  EXPECT_EQ(b.source(id, "photo.jpg").open_video().error(), BrowseError::FolderUnavailable);
  EXPECT_EQ(b.source(id, "other.mkv").playback_input().error(), BrowseError::FolderUnavailable);
  EXPECT_EQ(gone.playback_input().error(), BrowseError::Unreadable);
  EXPECT_EQ(gone.open_video().error(), BrowseError::Unreadable);
}

// ---- Thumbnails by path ---------------------------------------------------------------------

TEST(ThumbnailOfFile, PhotoThumbnailAndDigest) {
  TempDir dir;
  const Bytes picture = jpeg(1000, 500);
  dir.write_file("moved.jpg", text_of(picture));
  // Works from an authorized folder alone; no browser, scan or cache takes part.
  auto folder = AuthorizedFolder::authorize(dir.path());
  ASSERT_TRUE(folder.has_value());
  auto thumbnail = thumbnail_of_file(*folder, "moved.jpg");
  ASSERT_TRUE(thumbnail.has_value());
  // The longer side is brought to 384 and the other follows: 500 * 384 / 1000 = 192.
  EXPECT_EQ(thumbnail->preview.width, 384U);
  EXPECT_EQ(thumbnail->preview.height, 192U);
  // The digest is of the whole file, not of the smaller picture made from it.
  EXPECT_EQ(thumbnail->digest, digest_of(text_of(picture)));
}

TEST(ThumbnailOfFile, Refusals) {
  TempDir dir;
  dir.write_file("clip.mp4", mp4_lasting(1000));
  dir.write_file("notes.txt", "text");
  dir.write_file("._hidden.jpg", text_of(jpeg(8, 8)));
  dir.write_file("text.jpg", "not a picture");
  dir.write_file("real.jpg", text_of(jpeg(8, 8)));
  dir.make_symlink("real.jpg", "link.jpg");
  auto folder = AuthorizedFolder::authorize(dir.path());
  ASSERT_TRUE(folder.has_value());
  struct Case {
    const char* name;
    BrowseError want;
  };
  // The "._" file and the link's target hold good pictures, so the name and the link are what get
  // them refused. Missing and linked files give FolderUnavailable here, where PreviewSource::read
  // gives Unreadable. Just "text.jpg" gets as far as decoding and ends as Unsupported.
  const Case cases[] = {
      {"clip.mp4", BrowseError::FolderUnavailable},    {"notes.txt", BrowseError::FolderUnavailable},
      {"._hidden.jpg", BrowseError::FolderUnavailable}, {"missing.jpg", BrowseError::FolderUnavailable},
      {"link.jpg", BrowseError::FolderUnavailable},     {"text.jpg", BrowseError::Unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thumbnail_of_file(*folder, c.name).error(), c.want);
  }
}

}  // namespace
}  // namespace sorvane::browser
