/*
 * Makes a still picture of a video by running an external program and collecting the image bytes
 * it leaves. poster_with() first tries an ffmpeg lying beside the running executable, at a seek
 * position worked out from the probed duration; without a picture from it, os_poster() checks the
 * file's signature and runs the configured thumbnailer in a temporary folder of its own. Failure
 * at any step is an empty optional, so a caller learns that there is no poster but not why. The
 * overloads without a PosterTools argument use a default-constructed one.
 */
#include "sorvane/desktop/poster.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "sorvane/base/process.h"
#include "sorvane/base/random.h"
#include "sorvane/base/read_to_end.h"
#include "sorvane/base/unique_fd.h"
#include "sorvane/desktop/video.h"

namespace sorvane::video {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kFfmpegPoll{10};
constexpr std::chrono::milliseconds kThumbnailerPoll{25};
// In seconds; seek_seconds() reaches it at a duration of 300000 ms, five minutes.
constexpr double kSeekCap = 30.0;
// Above zero on purpose: ffmpeg_poster() makes its second try, at the very start, only after a
// first try at a positive position.
constexpr double kSeekUnknown = 1.0;

// ffmpeg may read only local files, and only with demuxers of the video
// containers the system lists; every content-chosen demuxer that follows
// references to other files or URLs (playlists, concat scripts, ...) is off.
constexpr const char* kProtocolWhitelist = "file";
// The same container families as has_video_signature() accepts on the thumbnailer path; a family
// added here alone has no fallback there.
constexpr const char* kFormatWhitelist = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,asf";

// Longest signature checked by has_video_signature().
constexpr std::size_t kSignatureBytes = 16;

// Opens `path` for reading without blocking on special files and without
// becoming its controlling terminal.
UniqueFd open_for_reading(const std::string& path, int extra_flags = 0) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so callers that need a
  // real file still have to ask is_regular(). An error other than EINTR comes back as an invalid
  // UniqueFd.
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags);
    if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
  }
}

// Asks the open descriptor, not the path, so the answer holds for the file that is then read even
// if the path is replaced meanwhile.
bool is_regular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Reads at most `limit` bytes from the start of `fd`; nothing on a read error.
std::optional<std::vector<std::uint8_t>> read_prefix(int fd, std::size_t limit) {
  std::vector<std::uint8_t> out;
  if (!read_to_end(fd, out, limit, std::min<std::size_t>(limit, 1 << 20))) return std::nullopt;
  return out;
}

std::string temp_root(const PosterTools& tools) {
  if (!tools.temp_dir.empty()) return tools.temp_dir;
  // An empty TMPDIR counts as unset; join() would otherwise turn it into a folder directly under
  // "/".
  if (const char* env = std::getenv("TMPDIR"); env != nullptr && env[0] != '\0') return env;
  return "/tmp";
}

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The temporary folder of one thumbnailer run: created 0700 (never an
// existing one) and removed with its content when the run ends.
class PosterFolder {
 public:
  // mkdir fails when the name exists in any form, a link included. An object is made only after
  // mkdir succeeded, so the destructor can't remove a folder that this run didn't create.
  static std::optional<PosterFolder> create(const PosterTools& tools) {
    auto uuid = uuid_v4();
    if (!uuid) return std::nullopt;
    std::string path = join(temp_root(tools), std::string(kPosterFolderPrefix) + *uuid);
    if (::mkdir(path.c_str(), 0700) != 0) return std::nullopt;
    return PosterFolder(std::move(path));
  }
  // The source's path is emptied explicitly, because a moved-from string has no promised content
  // and the source's destructor would otherwise delete the folder now owned by the new object.
  PosterFolder(PosterFolder&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  PosterFolder& operator=(PosterFolder&&) = delete;
  PosterFolder(const PosterFolder&) = delete;
  PosterFolder& operator=(const PosterFolder&) = delete;
  ~PosterFolder() {
    if (path_.empty()) return;
    // remove_all does not follow links inside the folder; a failure leaves
    // the result unchanged.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit PosterFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The length test comes first, so a short head is a mismatch and not a read past its end: four
// bytes at offset 4 need a head of at least 8.
bool starts_with(std::span<const std::uint8_t> head, std::size_t at, std::span<const std::uint8_t> sig) {
  return head.size() >= at + sig.size() && std::equal(sig.begin(), sig.end(), head.begin() + at);
}

}  // namespace

// A tenth of the duration, in seconds: 60000 ms gives 6.0, while 600000 ms gives 60.0 and is cut
// to 30.0. A duration of 0 gives 0.0, after which ffmpeg_poster() makes no second run.
double seek_seconds(std::optional<std::uint64_t> duration_ms) {
  if (!duration_ms) return kSeekUnknown;
  return std::min(static_cast<double>(*duration_ms) / 10000.0, kSeekCap);
}

std::string format_seek(double seconds) {
  // to_chars ignores the locale, so the point stays a point under any
  // LC_NUMERIC the window toolkit may have set.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
  // A number too long for the buffer becomes the start of the video rather than an argument cut
  // short.
  if (ec != std::errc()) return "0.000";
  return std::string(buf, end);
}

// The order matters: ffmpeg applies options to the next file named, so the seek and both
// whitelists must stand before "-i". The "file:" prefix keeps a path with a colon or a leading
// dash from being taken for a protocol or an option. The scale filter fits the frame into a square
// and keeps its shape: with size 384, a 1920x1080 frame becomes 384x216.
std::vector<std::string> ffmpeg_arguments(const std::string& path, std::uint32_t size, double seek) {
  const std::string s = std::to_string(size);
  return {"-nostdin",
          "-hide_banner",
          "-loglevel",
          "error",
          "-ss",
          format_seek(seek),
          "-protocol_whitelist",
          kProtocolWhitelist,
          "-format_whitelist",
          kFormatWhitelist,
          "-i",
          "file:" + path,
          "-frames:v",
          "1",
          "-vf",
          "scale=" + s + ":" + s + ":force_original_aspect_ratio=decrease",
          "-f",
          "image2pipe",
          "-vcodec",
          "mjpeg",
          "pipe:1"};
}

// Works on the text alone, without touching the disk. Empty parts and "." are passed over, so
// "/a/b.mp4/." gives "b.mp4"; a path whose last real part is ".." names no file and gives nothing.
std::optional<std::string> file_name(const std::string& path) {
  std::optional<std::string> last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") last = std::move(part);
    pos = slash + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// "ftyp" is looked for at offset 4 because the box size comes first. RIFF alone is not enough,
// since other formats such as WAV use it too, so the form type at offset 8 must match as well.
bool has_video_signature(std::span<const std::uint8_t> head) {
  static constexpr std::uint8_t kFtyp[] = {'f', 't', 'y', 'p'};
  static constexpr std::uint8_t kEbml[] = {0x1A, 0x45, 0xDF, 0xA3};
  static constexpr std::uint8_t kRiff[] = {'R', 'I', 'F', 'F'};
  static constexpr std::uint8_t kAvi[] = {'A', 'V', 'I', ' '};
  static constexpr std::uint8_t kAsf[] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                          0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  return starts_with(head, 4, kFtyp) || starts_with(head, 0, kEbml) ||
         (starts_with(head, 0, kRiff) && starts_with(head, 8, kAvi)) || starts_with(head, 0, kAsf);
}

std::optional<std::string> find_ffmpeg() { return find_ffmpeg(PosterTools{}); }

std::optional<std::string> find_ffmpeg(const PosterTools& tools) {
  std::string exe = tools.executable;
  if (exe.empty()) {
    std::error_code ec;
    // The link's target is the running binary on Linux. Only its folder is used below:
    // "/opt/app/main" leads to "/opt/app/ffmpeg", and PATH is not consulted.
    auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    exe = link.string();
  }
  const std::size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string candidate = exe.substr(0, slash + 1) + "ffmpeg";
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return candidate;
}

std::optional<PosterImage> run_ffmpeg(const std::string& ffmpeg, const std::string& path, std::uint32_t size,
                                      double seek) {
  return run_ffmpeg(PosterTools{}, ffmpeg, path, size, seek);
}

std::optional<PosterImage> run_ffmpeg(const PosterTools& tools, const std::string& ffmpeg,
                                      const std::string& path, std::uint32_t size, double seek) {
  auto child = ChildProcess::spawn(ffmpeg, ffmpeg_arguments(path, size, seek), ChildStdout::Pipe);
  if (!child) return std::nullopt;
  CollectedOutput out = child->collect_stdout(kMaxFfmpegOutput, tools.time_limit, kFfmpegPoll);
  // The bytes count as a picture only if the run ended well and they are complete; output cut off
  // by the size or time limit is dropped, however much of it arrived.
  const bool complete = out.status && out.status->success() && !out.too_large && !out.timed_out &&
                        !out.read_error && !out.bytes.empty() && out.bytes.size() <= kMaxFfmpegOutput;
  if (!complete) return std::nullopt;
  return std::move(out.bytes);
}

std::optional<PosterImage> ffmpeg_poster(const std::string& ffmpeg, const std::string& path,
                                         std::uint32_t size) {
  return ffmpeg_poster(PosterTools{}, ffmpeg, path, size);
}

std::optional<PosterImage> ffmpeg_poster(const PosterTools& tools, const std::string& ffmpeg,
                                         const std::string& path, std::uint32_t size) {
  // A file that can't be opened here, or whose duration probe() can't tell, doesn't end the
  // attempt; it only leaves the default position.
  double seek = kSeekUnknown;
  if (UniqueFd fd = open_for_reading(path); fd.valid()) {
    seek = seek_seconds(probe(fd.get()).duration);
  }
  if (auto image = run_ffmpeg(tools, ffmpeg, path, size, seek)) return image;
  // A position past the last frame yields no picture: a half-second clip of unknown duration fails
  // at 1.0 and gets its frame from this run. After a first try at 0.0 the same run would only be
  // repeated.
  if (seek > 0.0) return run_ffmpeg(tools, ffmpeg, path, size, 0.0);
  return std::nullopt;
}

std::optional<PosterImage> os_poster(const std::string& path, std::uint32_t size) {
  return os_poster(PosterTools{}, path, size);
}

std::optional<PosterImage> os_poster(const PosterTools& tools, const std::string& path, std::uint32_t size) {
  // Names the output file inside the temporary folder: "clip.mp4" becomes "clip.mp4.png".
  const auto name = file_name(path);
  if (!name) return std::nullopt;
  {
    // The thumbnailer picks its demuxer from the content with no whitelist;
    // only real video containers may reach it.
    UniqueFd video = open_for_reading(path);
    if (!video.valid() || !is_regular(video.get())) return std::nullopt;
    std::uint8_t head[kSignatureBytes] = {};
    ssize_t got = -1;
    do {
      got = ::pread(video.get(), head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    // The span covers only the bytes read, so a file shorter than the longest signature is judged
    // by what it has and not by the zeros behind it.
    if (got <= 0 || !has_video_signature(std::span<const std::uint8_t>(head, static_cast<std::size_t>(got)))) {
      return std::nullopt;
    }
  }

  // Must outlive both the child and the read of its output: the destructor removes the folder on
  // every return below, after the image has been copied into memory.
  auto folder = PosterFolder::create(tools);
  if (!folder) return std::nullopt;
  const std::string output = join(folder->path(), *name + ".png");
  auto child = ChildProcess::spawn(tools.thumbnailer,
                                   {"-i", path, "-o", output, "-s", std::to_string(size), "-c", "png"},
                                   ChildStdout::Null);
  if (!child) return std::nullopt;
  auto status = child->wait_with_limit(tools.time_limit, kThumbnailerPoll);
  if (!status || !status->success()) return std::nullopt;

  // The exit status doesn't prove that a picture was written, so a missing output, a link or a
  // special file under that name also ends without a poster.
  UniqueFd image = open_for_reading(output, O_NOFOLLOW);
  if (!image.valid() || !is_regular(image.get())) return std::nullopt;
  return read_prefix(image.get(), kMaxThumbnailRead);
}

std::optional<PosterImage> poster(const std::string& path, std::uint32_t size) {
  return poster_with(PosterTools{}, path, size);
}

// One call may start three programs in turn, two ffmpeg runs and the thumbnailer, and
// tools.time_limit is passed to each run separately, so the total wait can exceed it.
std::optional<PosterImage> poster_with(const PosterTools& tools, const std::string& path, std::uint32_t size) {
  if (auto ffmpeg = find_ffmpeg(tools)) {
    if (auto image = ffmpeg_poster(tools, *ffmpeg, path, size)) return image;
  }
  return os_poster(tools, path, size);
}

}  // namespace sorvane::video
