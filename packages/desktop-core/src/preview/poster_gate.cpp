// PosterGate and the preview cache's reset; see preview.h.
#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "sorvane/desktop/preview.h"

namespace sorvane::browser {

void PreviewCache::clear() noexcept {
  entries.clear();
  total_bytes = 0;
}

std::size_t PosterKeyHash::operator()(const PosterKey& key) const noexcept {
  const std::hash<std::string> h;
  std::size_t seed = h(key.folder_id);
  for (const std::string* part : {&key.image_id, &key.revision}) {
    seed ^= h(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

// Holds the gate's mutex; marks the state poisoned when an exception unwinds
// through it, so no later user trusts half-changed collections.
class PosterGate::Locked {
 public:
  explicit Locked(const PosterGate& gate)
      : gate_(gate), lock_(gate.mutex_), exceptions_(std::uncaught_exceptions()) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() {
    if (std::uncaught_exceptions() > exceptions_) gate_.poisoned_ = true;
  }
  std::unique_lock<std::mutex>& lock() { return lock_; }

 private:
  const PosterGate& gate_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

PosterGate::PosterGate(PosterFunction poster) : poster_(poster) {}

void PosterGate::forget_folder(std::string_view folder_id) {
  Locked locked(*this);
  if (poisoned_) return;
  std::erase_if(failures_, [&](const PosterKey& k) { return k.folder_id == folder_id; });
}

std::expected<std::vector<std::uint8_t>, BrowseError> PosterGate::extract(const PosterKey& key,
                                                                          const std::filesystem::path& video,
                                                                          std::uint32_t size) {
  // Enter: wait until the key is neither failed nor in flight, then claim it.
  try {
    Locked locked(*this);
    for (;;) {
      if (poisoned_) return std::unexpected(BrowseError::FolderUnavailable);
      if (std::ranges::find(failures_, key) != failures_.end()) {
        return std::unexpected(BrowseError::NoVideoFrame);
      }
      if (!in_flight_.contains(key)) break;
      // Both tests are made again after every wake-up, so spurious ones are harmless.
      wake_up_.wait(locked.lock());
    }
    in_flight_.insert(key);
  } catch (...) {
    return std::unexpected(BrowseError::FolderUnavailable);
  }

  std::optional<std::vector<std::uint8_t>> poster;
  if (poster_ != nullptr) {
    try {
      poster = poster_(video, size);
    } catch (...) {
      poster.reset();  // an escaping exception counts as "no frame"
    }
  }

  // Leave: drop the claim and remember a failure; wake every waiter whatever happened.
  try {
    Locked locked(*this);
    if (!poisoned_) {
      in_flight_.erase(key);
      if (!poster) {
        std::erase_if(failures_, [&](const PosterKey& k) {
          return k.folder_id == key.folder_id && k.image_id == key.image_id;
        });
        if (failures_.size() >= kMaxFailures) failures_.pop_front();
        failures_.push_back(key);
      }
    }
  } catch (...) {
    // The Locked guard has poisoned the state; waiters learn it when they wake.
  }
  wake_up_.notify_all();

  if (!poster) return std::unexpected(BrowseError::NoVideoFrame);
  return std::move(*poster);
}

std::vector<PosterKey> PosterGate::failures() const {
  Locked locked(*this);
  if (poisoned_) return {};
  return {failures_.begin(), failures_.end()};
}

std::vector<PosterKey> PosterGate::in_flight() const {
  Locked locked(*this);
  if (poisoned_) return {};
  return {in_flight_.begin(), in_flight_.end()};
}

void PosterGate::poison_for_test() {
  {
    Locked locked(*this);
    poisoned_ = true;
  }
  wake_up_.notify_all();
}

}  // namespace sorvane::browser
