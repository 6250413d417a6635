// How many threads build a page of image descriptors -- one per run of the
// page -- internal to the source service, declared here so it can be checked
// on its own. (The threads then take the page's images one at a time, each
// the next one whenever it is free.) Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <vector>

namespace sorvane::workspace::detail {

// At most this many threads describe one page.
inline constexpr std::size_t kMaxPageWorkers = 4;

// One thread's share of a page: the positions [begin, end).
struct PageRun {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const PageRun&) const = default;
};

// The runs of a page of `n` images, in page order: consecutive runs of
// max(1, ceil(n / kMaxPageWorkers)) positions, the last one shorter when n
// does not divide evenly; so never more than kMaxPageWorkers runs, and none
// for an empty page.
std::vector<PageRun> page_runs(std::size_t n);

}  // namespace sorvane::workspace::detail
