/*
 * Makes a scratch folder with mkdtemp, fills it through small POSIX helpers and deletes the whole
 * tree in the destructor. Relative names go through join or are appended to path_, which the
 * constructor sets once, so a helper needs no other state. A failed system call in the helpers
 * that return no status ends the program through die, so a test never goes on with a half-built
 * tree. Removal is the exception: it ignores errors and clears what it can.
 */
#include "temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sorvane::testing {
namespace {

// The reason printed comes from errno, so call this straight after the failing call, before
// anything else can overwrite it.
[[noreturn]] void die(const char* what, const std::string& path) {
  std::fprintf(stderr, "TempDir: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::abort();
}

// Removes `path` and everything below it without following links; folders
// are made accessible before they are read.
void remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  // The status comes from lstat, so a link to a folder is not a folder here: it goes to unlink and
  // its target stays.
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    // Names are gathered and the stream closed before recursing, so a deep tree holds one
    // directory descriptor at a time and no entry is removed while the folder is being read.
    std::vector<std::string> children;
    if (DIR* dir = ::opendir(path.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") children.push_back(path + "/" + name);
      }
      ::closedir(dir);
    }
    for (const auto& child : children) remove_tree(child);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

void write_all(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      die("write", path);
    }
    // A write may take less than asked: of 10 bytes with 4 written, the loop goes round again with
    // the last 6.
    content.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/sorvane-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) die("mkdtemp", pattern);
  path_ = buffer.data();
}

TempDir::~TempDir() { remove_tree(path_); }

std::string TempDir::join(std::string_view relative) const { return path_ + "/" + std::string(relative); }

void TempDir::write_file(std::string_view relative, std::string_view content) const {
  std::string full = join(relative);
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open", full);
  write_all(fd, content, full);
  ::close(fd);
}

void TempDir::append_file(std::string_view relative, std::string_view content) const {
  std::string full = join(relative);
  int fd = ::open(full.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) die("open", full);
  write_all(fd, content, full);
  ::close(fd);
}

std::string TempDir::read_file(std::string_view relative) const {
  std::string full = join(relative);
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open", full);
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("read", full);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void TempDir::make_dir(std::string_view relative) const {
  std::string full = path_;
  std::string_view rest = relative;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // Skips the empty parts that leading, doubled or trailing slashes give: "a//b/" makes "a",
    // then "a/b".
    if (part.empty()) continue;
    full += "/";
    full += part;
    if (::mkdir(full.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir", full);
  }
}

void TempDir::make_symlink(std::string_view target, std::string_view relative) const {
  std::string full = join(relative);
  if (::symlink(std::string(target).c_str(), full.c_str()) != 0) die("symlink", full);
}

bool TempDir::exists(std::string_view relative) const {
  struct stat st;
  return ::lstat(join(relative).c_str(), &st) == 0;
}

bool set_mtime(const std::string& path, std::int64_t secs, long nanos) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(secs), nanos}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace sorvane::testing
