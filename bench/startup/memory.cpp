/*
 * Takes one snapshot of a process tree from /proc and prints it as JSON. A map from each numeric
 * /proc entry to its parent is built first; then every process whose chain of parents reaches the
 * root adds its resident size, so helpers started by helpers count too.
 */
#include "memory.h"

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sorvane::bench {

namespace {

// In kB, as the kernel prints it. A process that has ended meanwhile has no readable status and
// counts as 0.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
  // read after the last one: "42 (a) b) S 7" leaves "S 7", parent 7.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The resident memory of `root` and all its descendants.
long tree_rss_kb(pid_t root) {
  std::map<pid_t, pid_t> parents;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end != nullptr && *end == '\0' && pid > 0) parents[static_cast<pid_t>(pid)] = parent_of(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
  }
  long total = 0;
  for (const auto& [pid, parent] : parents) {
    // A parent missing from the map ends the climb as 0; the count check keeps parents[p] from
    // inserting entries while the map is being walked.
    for (pid_t p = pid; p > 1; p = parents.count(p) ? parents[p] : 0) {
      if (p == root) {
        total += rss_kb(pid);
        break;
      }
    }
  }
  return total;
}

}  // namespace

void report_first_answer() {
  // The clock is read before the walk through /proc, so the time that walk takes is not part of
  // the reported moment.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  std::printf("{\"answeredNs\":%lld,\"uiRssKb\":%ld,\"treeRssKb\":%ld}\n", ns, rss_kb(::getpid()),
              tree_rss_kb(::getpid()));
  std::fflush(stdout);
}

}  // namespace sorvane::bench
