// The process-wide set of (folder root, journal id) pairs being worked on.
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "sorvane/desktop/executor.h"
#include "sorvane/desktop/fsops.h"

namespace sorvane::executor {
namespace {

struct Pair {
  std::string root;
  std::string journal_id;
};

// Roots compare by their path components ("/a//b/" is "/a/b"), then ids by
// their bytes.
struct PairOrder {
  bool operator()(const Pair& a, const Pair& b) const {
    const auto left = fsops::components(a.root);
    const auto right = fsops::components(b.root);
    const bool less = std::lexicographical_compare(
        left.begin(), left.end(), right.begin(), right.end(), [](const fsops::Component& x, const fsops::Component& y) {
          return std::pair(x.kind, x.text) < std::pair(y.kind, y.text);
        });
    if (less) return true;
    if (!fsops::paths_equal(a.root, b.root)) return false;
    return a.journal_id < b.journal_id;
  }
};

// Lives for the whole process (never destroyed, so guards released during
// static destruction still find it). std::mutex cannot be poisoned: a thread
// that fails while holding it cannot leave the set half changed, because the
// set is only searched, inserted into or erased from under it.
struct ActiveSet {
  std::mutex mutex;
  std::set<Pair, PairOrder> pairs;
};

ActiveSet& active() {
  static ActiveSet* set = new ActiveSet();
  return *set;
}

}  // namespace

std::optional<ActiveGuard> ActiveGuard::try_acquire(std::string_view root, std::string_view journal_id) {
  Pair pair{std::string(root), std::string(journal_id)};
  ActiveSet& set = active();
  std::lock_guard lock(set.mutex);
  if (!set.pairs.insert(pair).second) return std::nullopt;
  return ActiveGuard(std::move(pair.root), std::move(pair.journal_id));
}

ActiveGuard::ActiveGuard(ActiveGuard&& other) noexcept
    : root_(std::move(other.root_)), journal_id_(std::move(other.journal_id_)), held_(std::exchange(other.held_, false)) {}

ActiveGuard& ActiveGuard::operator=(ActiveGuard&& other) noexcept {
  if (this != &other) {
    release();
    root_ = std::move(other.root_);
    journal_id_ = std::move(other.journal_id_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

ActiveGuard::~ActiveGuard() { release(); }

void ActiveGuard::release() {
  if (!held_) return;
  held_ = false;
  ActiveSet& set = active();
  std::lock_guard lock(set.mutex);
  set.pairs.erase(Pair{root_, journal_id_});
}

}  // namespace sorvane::executor
