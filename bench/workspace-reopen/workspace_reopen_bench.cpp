// workspace_reopen_bench create ROOT FOLDERS FILES
//   Makes ROOT/photos-<n> (n < FOLDERS), each holding FILES small JPEG files,
//   and a workspace in ROOT/data that remembers every one of them.
// workspace_reopen_bench time ROOT workspace|browser
//   One run of one side in this fresh process, as a workspace reopens its
//   folders once, at start-up: the workspace (open the workspace on
//   ROOT/data, start its reopen thread, wait for it) or the reference (a
//   fresh FolderBrowser scanning the same folders one after the other, as
//   the reopen does); prints "<seconds> <images open>". Repeated runs in one
//   process measured something else: the reference's scans on the main
//   thread found the memory its previous run had freed still at hand, while
//   each workspace's reopen thread started with a heap of its own.
// workspace_reopen_bench memory ROOT
//   In a fresh process: VmHWM before, the workspace opened and its reopen
//   finished, VmHWM after; prints "<bytes per image> <images open>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sorvane/desktop/preview_decode.h"
#include "sorvane/workspace/desktop.h"

namespace {

using Clock = std::chrono::steady_clock;
using sorvane::workspace::Desktop;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string folder_path(const std::string& root, int index) { return root + "/photos-" + std::to_string(index); }

std::vector<std::uint8_t> small_jpeg() {
  sorvane::browser::RgbImage image{16, 12, std::vector<std::uint8_t>(16 * 12 * 3, 0x80)};
  sorvane::browser::BoundedOutput out;
  if (!sorvane::browser::encode_jpeg(image, 80, out)) return {};
  return out.take();
}

int create(const std::string& root, int folders, long files) {
  const std::vector<std::uint8_t> jpeg = small_jpeg();
  if (jpeg.empty() || ::mkdir(root.c_str(), 0755) != 0) {
    std::perror(root.c_str());
    return 1;
  }
  char name[64];
  for (int f = 0; f < folders; ++f) {
    const std::string dir = folder_path(root, f);
    if (::mkdir(dir.c_str(), 0755) != 0) {
      std::perror(dir.c_str());
      return 1;
    }
    for (long i = 0; i < files; ++i) {
      std::snprintf(name, sizeof name, "/IMG_%06ld.jpg", i);
      const std::string path = dir + name;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, jpeg.data(), jpeg.size()) != static_cast<ssize_t>(jpeg.size())) {
        std::perror(path.c_str());
        return 1;
      }
      ::close(fd);
    }
  }
  auto desktop = Desktop::open_with_user_trash(root + "/data", std::nullopt);
  if (!desktop) {
    std::fprintf(stderr, "workspace_reopen_bench: %s\n", std::string(error_text(desktop.error())).c_str());
    return 1;
  }
  for (int f = 0; f < folders; ++f) {
    if (!(*desktop)->authorize_selection(folder_path(root, f))) {
      std::fprintf(stderr, "workspace_reopen_bench: cannot open %s\n", folder_path(root, f).c_str());
      return 1;
    }
  }
  return 0;
}

// Opens the workspace, runs its reopen thread to its end; the images open, or -1.
long workspace_run(const std::string& root) {
  auto desktop = Desktop::open_with_user_trash(root + "/data", std::nullopt);
  if (!desktop) return -1;
  auto thread = Desktop::reopen_in_background(*desktop);
  if (!thread) return -1;
  thread->join();
  auto listings = (*desktop)->listings();
  if (!listings) return -1;
  long images = 0;
  for (const auto& listing : *listings) images += static_cast<long>(listing->entries.size());
  return images;
}

// The remembered folders, found as they were made.
std::vector<std::string> folders_of(const std::string& root) {
  std::vector<std::string> out;
  struct stat status {};
  for (int f = 0; ::stat(folder_path(root, f).c_str(), &status) == 0; ++f) out.push_back(folder_path(root, f));
  return out;
}

// The reference: the browser scanning each folder and adding it; the images open, or -1.
long reference_run(const std::vector<std::string>& folders) {
  sorvane::hashing::Key key{};
  key.fill(0x5a);
  auto browser = sorvane::browser::FolderBrowser::with_id_key(key);
  long images = 0;
  for (const std::string& path : folders) {
    auto selection = browser.begin_selection(path);
    if (!selection || !std::holds_alternative<sorvane::browser::ScanJob>(*selection)) return -1;
    auto folder = std::move(std::get<sorvane::browser::ScanJob>(*selection)).run();
    if (!folder) return -1;
    auto listing = browser.finish_selection(std::move(*folder));
    if (!listing) return -1;
    images += static_cast<long>((*listing)->entries.size());
  }
  return images;
}

int time_run(const std::string& root, bool workspace) {
  const std::vector<std::string> folders = folders_of(root);
  const auto start = Clock::now();
  const long images = workspace ? workspace_run(root) : reference_run(folders);
  const double seconds = seconds_since(start);
  if (images < 0) {
    std::fprintf(stderr, "workspace_reopen_bench: the %s failed\n", workspace ? "workspace" : "browser");
    return 1;
  }
  std::printf("%.6f %ld\n", seconds, images);
  return 0;
}

// The process's peak resident size in bytes ("VmHWM"), or -1.
long peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
  }
  return -1;
}

int memory(const std::string& root) {
  const long before = peak_resident_bytes();
  auto desktop = Desktop::open_with_user_trash(root + "/data", std::nullopt);
  if (!desktop) return 1;
  auto thread = Desktop::reopen_in_background(*desktop);
  if (!thread) return 1;
  thread->join();
  const long after = peak_resident_bytes();
  auto listings = (*desktop)->listings();
  long images = 0;
  if (listings) {
    for (const auto& listing : *listings) images += static_cast<long>(listing->entries.size());
  }
  if (before < 0 || after < 0 || images == 0) return 1;
  std::printf("%ld %ld\n", (after - before) / images, images);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "create") == 0) {
    return create(argv[2], std::atoi(argv[3]), std::atol(argv[4]));
  }
  if (argc == 4 && std::strcmp(argv[1], "time") == 0 &&
      (std::strcmp(argv[3], "workspace") == 0 || std::strcmp(argv[3], "browser") == 0)) {
    return time_run(argv[2], std::strcmp(argv[3], "workspace") == 0);
  }
  if (argc == 3 && std::strcmp(argv[1], "memory") == 0) return memory(argv[2]);
  std::fprintf(stderr,
               "usage: workspace_reopen_bench create ROOT FOLDERS FILES | time ROOT workspace|browser | "
               "memory ROOT\n");
  return 2;
}
