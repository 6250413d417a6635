// The harness's stand-in workspace.
#include "fixture_workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "sorvane/base/unique_fd.h"

namespace sorvane::harness {

namespace {

using pairing::ServiceError;

// Counts only granted folders, because session_catalog tests it against the sessions already
// collected.
constexpr std::size_t kMaxSessions = 8;
// Entries must be lower case, since list_files compares them with a lower-cased extension. Each
// one also has a case in media_type_for; an extension added only here would be served as
// application/octet-stream.
constexpr std::array<std::string_view, 8> kVideoExtensions = {"mp4", "m4v", "mov", "mkv", "avi", "wmv", "3gp", "webm"};

// Changes only the ASCII letters A to Z, whatever the locale, so the bytes of a UTF-8 name pass
// through untouched.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Trailing slashes go first, so that "/photos/trip/" gives "trip" rather than an empty name. A
// path without a slash is returned whole.
std::string base_name(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Expects the extension without its dot and already lower-cased, as list_files stores it in
// Image::container.
std::string media_type_for(std::string_view extension) {
  if (extension == "mp4" || extension == "m4v") return "video/mp4";
  if (extension == "mov") return "video/quicktime";
  if (extension == "mkv") return "video/x-matroska";
  if (extension == "avi") return "video/x-msvideo";
  if (extension == "wmv") return "video/x-ms-wmv";
  if (extension == "3gp") return "video/3gpp";
  if (extension == "webm") return "video/webm";
  return "application/octet-stream";
}

// Works in two passes: the directory is read in whatever order the system gives, then sorted, and
// only then numbered. A folder that cannot be opened gives an empty list, not an error.
std::vector<FixtureWorkspace::Image> list_files(const std::string& folder) {
  std::vector<FixtureWorkspace::Image> images;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return images;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // The leading-dot test also drops the "." and ".." entries.
    if (name.empty() || name.front() == '.') continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is left out even when it points to a regular
    // file. A file that vanishes between readdir and this call is skipped too.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    FixtureWorkspace::Image image;
    image.filename = name;
    image.path = path;
    image.size = static_cast<std::uint64_t>(st.st_size);
    // Widened to 64 bits before multiplying, so the product is not computed in a narrower time
    // type. 2 s and 5 ns give 2'000'000'005.
    image.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // Only the part after the last dot counts: "trip.old.MP4" gives "mp4". A name without a dot
    // gives an empty extension and so counts as a photo.
    const auto dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : lower(name.substr(dot + 1));
    image.video = std::find(kVideoExtensions.begin(), kVideoExtensions.end(), extension) != kVideoExtensions.end();
    if (image.video) image.container = extension;
    images.push_back(std::move(image));
  }
  closedir(dir);
  // Plain byte order, so "IMG_10" comes before "IMG_2". Names within one directory are unique,
  // which leaves no ties.
  std::sort(images.begin(), images.end(), [](const auto& a, const auto& b) { return a.filename < b.filename; });
  // Ids must be given after the sort, as they are positions in name order. They hold for this
  // listing only: a new file early in the order shifts the later ids at the next start.
  for (std::size_t i = 0; i < images.size(); ++i) images[i].id = "image-" + std::to_string(i + 1);
  return images;
}

// A positioned reader over one opened file.
class FileRead final : public pairing::MediaRead {
 public:
  // Takes ownership of the descriptor. The length is fixed here and does not follow a file that
  // later grows or shrinks.
  FileRead(UniqueFd fd, std::uint64_t length) : fd_(std::move(fd)), length_(length) {}
  std::uint64_t len() const override { return length_; }
  // pread takes its own offset and leaves the descriptor's position alone, so reads at different
  // offsets do not disturb each other. The count may be less than the buffer's size, and is 0 at
  // the end of the file.
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    const std::size_t want = std::min<std::size_t>(buffer.size(), 2'147'483'647);
    const ssize_t n = pread(fd_.get(), buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(IoError::last_os());
    return static_cast<std::size_t>(n);
  }

 private:
  UniqueFd fd_;
  std::uint64_t length_;
};

}  // namespace

// Ids follow the position in the argument list, counted from 1. A folder that cannot be listed
// still takes its number, so the ids after it do not shift.
FixtureWorkspace::FixtureWorkspace(const std::vector<std::string>& folder_paths) {
  for (std::size_t i = 0; i < folder_paths.size(); ++i) {
    Folder folder;
    folder.id = "folder-" + std::to_string(i + 1);
    folder.name = base_name(folder_paths[i]);
    folder.path = folder_paths[i];
    folder.images = list_files(folder_paths[i]);
    folders_.push_back(std::move(folder));
  }
}

// The pointer leads into folders_, which stays valid because the list is not changed after
// construction.
const FixtureWorkspace::Folder* FixtureWorkspace::find_folder(std::string_view source_id) const {
  for (const Folder& folder : folders_) {
    if (folder.id == source_id) return &folder;
  }
  return nullptr;
}

std::expected<std::vector<pairing::DestinationView>, std::string> FixtureWorkspace::folder_names() {
  std::vector<pairing::DestinationView> names;
  for (const Folder& folder : folders_) names.push_back({folder.id, folder.name});
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
    // The id breaks ties between folders of the same name, compared as text: "folder-10" sorts
    // before "folder-2".
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  return names;
}

std::expected<std::vector<protocol::DiscoveredSession>, ServiceError> FixtureWorkspace::session_catalog(
    std::string_view, const std::set<std::string>& granted) {
  std::vector<protocol::DiscoveredSession> sessions;
  auto names = folder_names();
  // folder_names has no failing path here, so the result is used unchecked. Its name order also
  // decides which sessions survive the limit: with ten granted folders, the first eight by name.
  for (const pairing::DestinationView& folder : *names) {
    if (sessions.size() == kMaxSessions) break;
    if (granted.count(folder.id) == 0) continue;
    protocol::DiscoveredSession session;
    session.session_id = "session-" + folder.id;
    session.source = protocol::SourceRef{protocol::SourceKind::Computer, folder.id};
    session.name = folder.name;
    sessions.push_back(std::move(session));
  }
  return sessions;
}

// Undoes the id built in session_catalog: "session-folder-2" gives "folder-2". It checks neither
// grants nor the session limit, only that the folder exists.
std::optional<std::string> FixtureWorkspace::session_source(std::string_view session_id) {
  constexpr std::string_view kPrefix = "session-";
  if (!session_id.starts_with(kPrefix)) return std::nullopt;
  const Folder* folder = find_folder(session_id.substr(kPrefix.size()));
  if (folder == nullptr) return std::nullopt;
  return folder->id;
}

std::expected<pairing::ImagePage, ServiceError> FixtureWorkspace::list_images(std::string_view source_id,
                                                                              std::string_view,
                                                                              std::optional<std::string_view> cursor,
                                                                              std::uint32_t limit,
                                                                              std::optional<std::string_view> pile,
                                                                              std::int32_t) {
  const Folder* folder = find_folder(source_id);
  if (folder == nullptr) return std::unexpected(ServiceError::NotFound);
  std::uint64_t offset = 0;
  // No cursor starts at the first image; one that cannot be parsed is answered like an unknown
  // folder.
  if (cursor) {
    const auto parsed = pairing::parse_page_cursor(*cursor);
    if (!parsed) return std::unexpected(ServiceError::NotFound);
    offset = *parsed;
  }
  // The fixture sorts nothing into piles: every pile is empty.
  const std::vector<Image> none;
  // Both choices are const lvalues, so this binds a reference and copies no image list.
  const std::vector<Image>& images = pile ? none : folder->images;
  pairing::ImagePage page;
  const std::uint64_t total = images.size();
  // Comparing i - offset with the limit avoids computing offset + limit, which could wrap for a
  // huge cursor. An offset past the end gives an empty page.
  for (std::uint64_t i = offset; i < total && i - offset < limit; ++i) {
    const Image& image = images[static_cast<std::size_t>(i)];
    protocol::ImageDescriptor d;
    d.image = protocol::ImageRef{protocol::SourceRef{protocol::SourceKind::Computer, folder->id}, image.id};
    d.filename = image.filename;
    // Built from the size and time read at the start, so it stays the same for the whole run: 2048
    // bytes and time 5 give "v1-2048-5".
    d.revision = "v1-" + std::to_string(image.size) + "-" + std::to_string(image.mtime_ns);
    // The fixture decodes nothing; the smallest size the protocol allows.
    d.width = 1;
    d.height = 1;
    d.size_bytes = image.size;
    if (image.video) {
      d.kind = protocol::ImageKind::Video;
      d.container = image.container;
      d.playable = false;
    } else {
      d.kind = protocol::ImageKind::Photo;
    }
    page.images.push_back(std::move(d));
  }
  // With 5 images and a limit of 2, offset 0 gives cursor "2", and offset 4 gives none. Testing
  // offset < total first keeps the unsigned subtraction from wrapping.
  if (offset < total && total - offset > limit) page.next_cursor = std::to_string(offset + limit);
  // Counts the whole list, not this page, and stays unset when it does not fit in 32 bits.
  if (total <= UINT32_MAX) page.total_count = static_cast<std::uint32_t>(total);
  return page;
}

std::expected<std::vector<std::string>, ServiceError> FixtureWorkspace::list_months(std::string_view source_id,
                                                                                   std::string_view, std::int32_t) {
  // An unknown folder is an error, while a known one has an empty list of months.
  if (find_folder(source_id) == nullptr) return std::unexpected(ServiceError::NotFound);
  return std::vector<std::string>{};
}

std::expected<pairing::PreviewData, ServiceError> FixtureWorkspace::preview(std::string_view, std::string_view,
                                                                            Resolution) {
  return std::unexpected(ServiceError::Unavailable);
}

std::expected<pairing::PreviewData, ServiceError> FixtureWorkspace::operation_preview(std::string_view,
                                                                                      std::string_view) {
  return std::unexpected(ServiceError::NotFound);
}

std::expected<pairing::OpenedMedia, ServiceError> FixtureWorkspace::open_media(std::string_view source_id,
                                                                               std::string_view image_id) {
  const Folder* folder = find_folder(source_id);
  if (folder == nullptr) return std::unexpected(ServiceError::NotFound);
  const auto image = std::find_if(folder->images.begin(), folder->images.end(),
                                  [&](const Image& i) { return i.id == image_id; });
  if (image == folder->images.end()) return std::unexpected(ServiceError::NotFound);
  // The photo exists but is not served as media, hence a different error from an unknown id.
  if (!image->video) return std::unexpected(ServiceError::Unavailable);
  // O_NOFOLLOW keeps the rule of the listing: a file replaced by a link since then is refused.
  UniqueFd fd(::open(image->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(ServiceError::Unavailable);
  struct stat st {};
  // Checks the opened file itself, since the path may have changed hands since the listing. The
  // reader's length comes from here too, not from Image::size.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(ServiceError::Unavailable);
  return pairing::OpenedMedia{std::make_unique<FileRead>(std::move(fd), static_cast<std::uint64_t>(st.st_size)),
                              media_type_for(image->container)};
}

std::expected<std::vector<std::uint8_t>, ServiceError> FixtureWorkspace::playback_playlist(std::string_view,
                                                                                           std::string_view) {
  return std::unexpected(ServiceError::Unavailable);
}

std::expected<std::vector<std::uint8_t>, ServiceError> FixtureWorkspace::playback_segment(std::string_view,
                                                                                          std::string_view,
                                                                                          std::uint32_t) {
  return std::unexpected(ServiceError::Unavailable);
}

pairing::ControlReply FixtureWorkspace::control(std::string_view, std::string_view, const protocol::ClientBody&) {
  return pairing::ControlReply::unavailable();
}

}  // namespace sorvane::harness
