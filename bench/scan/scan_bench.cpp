// scan_bench create DIR COUNT
//   Fills the (new) folder DIR with COUNT small files: photos named
//   IMG_nnnnnn.jpg, and every 50th a video VID_nnnnnn.mp4.
// scan_bench time DIR RUNS
//   Times ScanJob::run over DIR and a plain readdir + fstatat loop over the
//   same folder (the reference), taking turns, RUNS times each after one
//   untimed warm-up turn, and prints "<our best s> <reference best s>
//   <entries kept>".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include "sorvane/desktop/folder_browser.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int create(const std::string& dir, long count) {
  if (::mkdir(dir.c_str(), 0755) != 0) {
    std::perror(dir.c_str());
    return 1;
  }
  char name[64];
  for (long i = 0; i < count; ++i) {
    const bool video = i % 50 == 49;
    std::snprintf(name, sizeof name, "%s_%06ld.%s", video ? "VID" : "IMG", i, video ? "mp4" : "jpg");
    const std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, name, std::strlen(name)) < 0) {
      std::perror(path.c_str());
      return 1;
    }
    ::close(fd);
  }
  return 0;
}

// One run of the reference: every entry's status, the way a plain directory
// walker reads it. Returns the number of regular files seen.
long reference_run(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return -1;
  const int fd = ::dirfd(stream);
  long files = 0;
  while (const dirent* entry = ::readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat status;
    if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)) ++files;
  }
  ::closedir(stream);
  return files;
}

// One timed ScanJob::run; negative on failure.
double our_run(sorvane::browser::FolderBrowser& browser, const std::string& dir, std::size_t& kept) {
  auto selection = browser.begin_selection(dir);
  if (!selection || !std::holds_alternative<sorvane::browser::ScanJob>(*selection)) return -1;
  auto& job = std::get<sorvane::browser::ScanJob>(*selection);
  const auto start = Clock::now();
  auto folder = std::move(job).run();
  const double took = seconds_since(start);
  if (!folder) return -1;
  kept = folder->listing()->entries.size();
  return took;
}

// The two sides take turns, so that a slow spell of the machine falls on
// both alike; the first turn of each only warms caches.
int time_scans(const std::string& dir, int runs) {
  sorvane::hashing::Key key{};
  key.fill(0x5a);
  auto browser = sorvane::browser::FolderBrowser::with_id_key(key);
  double ours = 1e30;
  double reference = 1e30;
  std::size_t kept = 0;
  for (int run = 0; run <= runs; ++run) {
    const double took = our_run(browser, dir, kept);
    if (took < 0) {
      std::fprintf(stderr, "scan_bench: cannot scan %s\n", dir.c_str());
      return 1;
    }
    const auto start = Clock::now();
    const long files = reference_run(dir);
    const double reference_took = seconds_since(start);
    if (files < 0) {
      std::perror(dir.c_str());
      return 1;
    }
    if (run > 0) {
      ours = std::min(ours, took);
      reference = std::min(reference, reference_took);
    }
  }
  std::printf("%.6f %.6f %zu\n", ours, reference, kept);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "create") == 0) return create(argv[2], std::atol(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "time") == 0) return time_scans(argv[2], std::max(1, std::atoi(argv[3])));
  std::fprintf(stderr, "usage: scan_bench create DIR COUNT | scan_bench time DIR RUNS\n");
  return 2;
}
