// How many threads build a page of image descriptors: internal to the source
// service, declared here so it can be checked on its own. The page counts as
// consecutive chunks of max(1, ceil(n / 4)) images and gets one thread per
// chunk; the threads then take the page's images one at a time, each the
// next one whenever it is free. Pure; safe from any thread.
#pragma once

#include <cstddef>

namespace sorvane::workspace::detail {

// At most this many threads describe one page.
inline constexpr std::size_t kMaxPageWorkers = 4;

// The threads for a page of `n` images: the number of chunks of
// max(1, ceil(n / kMaxPageWorkers)) images that cover it, so between 1 and
// kMaxPageWorkers, and none for an empty page.
std::size_t page_workers(std::size_t n);

}  // namespace sorvane::workspace::detail
