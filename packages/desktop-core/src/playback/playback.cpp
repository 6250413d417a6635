// The Playback service: segment requests, the encoders' bookkeeping and the
// reaper thread.
#include "sorvane/desktop/playback.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "playback/internal.h"
#include "sorvane/desktop/fsops.h"
#include "sorvane/desktop/poster.h"

namespace sorvane {
namespace {

using playback::Job;
using playback::MonotonicTime;

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The reaper: one sweep every period for as long as the Playback lives. It
// holds only a weak reference between sweeps, so the Playback can go away;
// the thread then ends at its next wake-up.
void reaper_loop(std::weak_ptr<Playback> weak, std::chrono::milliseconds period) {
  for (;;) {
    std::this_thread::sleep_for(period);
    std::shared_ptr<Playback> strong = weak.lock();
    if (!strong) return;
    if (!strong->reap()) return;
  }
}

}  // namespace

void playback::Job::stop() {
  // kill_and_wait() neither signals nor waits once the exit was observed, and
  // ignores a failed kill or wait.
  child.kill_and_wait();
}

Playback::Playback(std::string root, std::optional<std::string> ffmpeg, std::uint64_t cache_budget,
                   playback::Launcher launcher, playback::Settings settings)
    : root_(std::move(root)),
      ffmpeg_(std::move(ffmpeg)),
      cache_budget_(cache_budget),
      launcher_(std::move(launcher)),
      settings_(std::move(settings)) {}

std::shared_ptr<Playback> Playback::create(std::string root) {
  return with(std::move(root), video::find_ffmpeg(), playback::kDefaultCacheBudget,
              playback::spawn_ffmpeg);
}

std::shared_ptr<Playback> Playback::with(std::string root, std::optional<std::string> ffmpeg,
                                         std::uint64_t cache_budget, playback::Launcher launcher,
                                         playback::Settings settings) {
  const bool start_reaper = settings.start_reaper;
  const auto period = settings.reaper_period;
  std::shared_ptr<Playback> playback(new Playback(std::move(root), std::move(ffmpeg), cache_budget,
                                                  std::move(launcher), std::move(settings)));
  if (start_reaper) {
    try {
      std::thread reaper(reaper_loop, std::weak_ptr<Playback>(playback), period);
      ::pthread_setname_np(reaper.native_handle(), playback::kReaperThreadName);
      reaper.detach();
    } catch (const std::system_error&) {
      // No thread: restarts, the encoder limit and stop_all() still bound
      // the encoders.
    }
  }
  return playback;
}

Playback::~Playback() { stop_all(); }

MonotonicTime Playback::now() const {
  return settings_.now ? settings_.now() : std::chrono::steady_clock::now();
}

std::string Playback::job_folder(std::string_view key) const { return playback::join(root_, key); }

std::expected<playback::Bytes, PlaybackError> Playback::segment(std::string_view key,
                                                                const std::string& input,
                                                                std::uint64_t duration_ms,
                                                                std::uint32_t index) {
  if (index >= playback::segment_count(duration_ms)) {
    return std::unexpected(PlaybackError::OutOfRange);
  }
  // The key becomes a folder name: only hexadecimal digits may reach the
  // file system.
  if (!playback::valid_key(key) || !ffmpeg_) return std::unexpected(PlaybackError::Unavailable);

  const std::string folder = job_folder(key);
  const std::string file = playback::join(folder, playback::segment_name(index));

  if (auto bytes = playback::read_segment(file)) {
    if (auto jobs = jobs_.lock()) {
      if (auto it = (*jobs)->find(key); it != (*jobs)->end()) {
        it->second.requested = std::max(it->second.requested, index);
        it->second.last_use = now();
      }
    }
    return std::move(*bytes);
  }

  {
    auto jobs = jobs_.lock();
    if (!jobs) return std::unexpected(PlaybackError::Unavailable);
    if (!ensure_encoder(**jobs, key, input, folder, index)) {
      return std::unexpected(PlaybackError::Unavailable);
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + settings_.segment_wait;
  for (;;) {
    if (auto bytes = playback::read_segment(file)) return std::move(*bytes);
    bool running = false;
    {
      auto jobs = jobs_.lock();
      if (!jobs) break;
      running = encoder_running(**jobs, key);
    }
    if (!running || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(settings_.poll_interval);
  }
  // The encoder may have written the file just before it exited.
  if (auto bytes = playback::read_segment(file)) return std::move(*bytes);
  return std::unexpected(PlaybackError::Unavailable);
}

bool Playback::ensure_encoder(JobMap& jobs, std::string_view key, const std::string& input,
                              const std::string& folder, std::uint32_t index) {
  auto it = jobs.find(key);
  bool reuse = false;
  if (it != jobs.end()) {
    Job& job = it->second;
    auto polled = job.child.try_wait();
    const bool running = polled.has_value() && !polled->has_value();
    if (running && index >= job.start) {
      // A seek a little beyond what the encoder is producing waits for it.
      const std::uint64_t reach =
          static_cast<std::uint64_t>(playback::advance(job, folder)) + playback::kReuseWindow;
      reuse = index <= reach;
    }
  }

  if (!reuse) {
    if (it != jobs.end()) {
      it->second.stop();
      jobs.erase(it);
    }
    while (jobs.size() >= playback::kMaxEncoders) {
      // The job used longest ago gives way; among equals the first in key order.
      auto oldest = std::min_element(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) {
        return a.second.last_use < b.second.last_use;
      });
      oldest->second.stop();
      jobs.erase(oldest);
    }

    // A restart of a video keeps its existing folder without eviction;
    // only a new folder makes room first.
    if (!is_directory(folder)) {
      std::vector<std::string> live;
      live.reserve(jobs.size());
      for (const auto& entry : jobs) live.push_back(job_folder(entry.first));
      playback::evict(root_, live, cache_budget_);
      // Segments of the person's videos: private, like the rest of the data
      // folder. A cache, so nothing needs to outlive a crash.
      if (!fsops::make_private_folders(folder, fsops::NewFolders::Unsynced)) return false;
    }

    auto child = launcher_(*ffmpeg_, input, folder, index);
    if (!child) return false;
    jobs.emplace(std::string(key), Job{std::move(*child), now(), index, index, index});
  }

  Job& job = jobs.find(key)->second;
  job.requested = index;
  job.last_use = now();
  return true;
}

bool Playback::encoder_running(JobMap& jobs, std::string_view key) {
  auto it = jobs.find(key);
  if (it == jobs.end() || it->second.child.reaped()) return false;
  auto polled = it->second.child.try_wait();
  return polled.has_value() && !polled->has_value();
}

void Playback::stop_all() {
  auto jobs = jobs_.lock();
  if (!jobs) return;
  JobMap taken = std::exchange(**jobs, JobMap());
  for (auto& entry : taken) entry.second.stop();
}

bool Playback::reap() {
  auto jobs = jobs_.lock();
  if (!jobs) return false;
  const MonotonicTime at = now();
  JobMap& map = **jobs;
  for (auto it = map.begin(); it != map.end();) {
    Job& job = it->second;
    bool keep = false;
    if (!job.child.reaped()) {
      auto polled = job.child.try_wait();
      if (polled.has_value() && !polled->has_value()) {
        const bool idle = std::chrono::duration_cast<std::chrono::seconds>(at - job.last_use) >=
                          playback::kIdleLimit;
        if (!idle) {
          const std::uint32_t limit =
              job.requested > std::numeric_limits<std::uint32_t>::max() - playback::kRunawaySegments
                  ? std::numeric_limits<std::uint32_t>::max()
                  : job.requested + playback::kRunawaySegments;
          keep = playback::advance(job, job_folder(it->first)) <= limit;
        }
      }
    }
    if (keep) {
      ++it;
    } else {
      // Signals and waits only when the exit has not been observed.
      job.stop();
      it = map.erase(it);
    }
  }
  return true;
}

std::vector<playback::JobView> Playback::jobs() {
  std::vector<playback::JobView> out;
  auto jobs = jobs_.lock();
  if (!jobs) return out;
  for (const auto& [key, job] : **jobs) {
    out.push_back(
        playback::JobView{key, job.child.pid(), job.start, job.next, job.requested, job.last_use});
  }
  return out;
}

}  // namespace sorvane
