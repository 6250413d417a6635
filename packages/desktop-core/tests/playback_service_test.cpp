// Playback::segment, the encoders' bookkeeping and the reaper, driven by
// small shell scripts standing in for ffmpeg.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/desktop/playback.h"
#include "temp_dir.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using playback::Bytes;
using sorvane::testing::TempDir;

const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kKeyB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kKeyC = "cccccccccccccccccccccccccccccccc";
// Long enough for 100 segments.
constexpr std::uint64_t kDuration = 200000;

// A monotonic clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::function<playback::MonotonicTime()> function() const {
    auto counter = ms;
    return [counter] {
      return playback::MonotonicTime{} + std::chrono::milliseconds(counter->load());
    };
  }
  void advance(std::chrono::milliseconds by) { ms->fetch_add(by.count()); }
};

// What a stand-in encoder does after noting its start index in "starts".
const std::string kWritesThree =
    "i=$start; while [ $i -lt $((start + 3)) ]; do\n"
    "  printf 'seg%s' $i > $i.ts.tmp && mv $i.ts.tmp $i.ts; i=$((i + 1))\n"
    "done\nexec sleep 1000";
const std::string kSilent = "exec sleep 1000";
const std::string kExitsAtOnce = "exit 3";
constexpr std::chrono::milliseconds kShortWait = 300ms;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Polls `condition` for up to 20 seconds (a bound for slow machines, not a
// timing expectation).
template <typename F>
bool eventually(F condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

std::string text(const std::expected<Bytes, PlaybackError>& r) {
  if (!r) return r.error() == PlaybackError::OutOfRange ? "<out of range>" : "<unavailable>";
  return std::string(r->begin(), r->end());
}

class PlaybackService : public ::testing::Test {
 protected:
  // An executable stand-in for ffmpeg: it runs in the job folder, finds its
  // start index after "-start_number", appends it to "starts" and runs `body`.
  std::string script(const std::string& body) {
    const std::string path = dir_.join("ffmpeg-" + std::to_string(++scripts_));
    dir_.write_file(path.substr(dir_.path().size() + 1),
                    "#!/bin/sh\nstart=0; prev=\n"
                    "for a in \"$@\"; do [ \"$prev\" = -start_number ] && start=$a; prev=$a; done\n"
                    "echo $start >> '" +
                        dir_.join("starts") + "'\n" + body + "\n");
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  std::shared_ptr<Playback> make(std::optional<std::string> ffmpeg,
                                 playback::Launcher launcher = playback::spawn_ffmpeg,
                                 std::uint64_t budget = playback::kDefaultCacheBudget,
                                 std::chrono::milliseconds wait = 20s) {
    playback::Settings settings;
    // Encoders that write get the production wait, so that a slow machine
    // cannot fail the test; silent ones make their requests give up sooner.
    settings.segment_wait = wait;
    settings.poll_interval = 5ms;
    settings.now = clock_.function();
    settings.start_reaper = false;
    return Playback::with(root(), std::move(ffmpeg), budget, std::move(launcher), settings);
  }

  std::string root() const { return dir_.join("data/playback"); }
  std::string job(const std::string& key, const std::string& name = "") const {
    return root() + "/" + key + (name.empty() ? "" : "/" + name);
  }
  void put_segment(const std::string& key, std::uint32_t index, const std::string& content) {
    dir_.make_dir("data/playback/" + key);
    dir_.write_file("data/playback/" + key + "/" + std::to_string(index) + ".ts", content);
  }
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.join("starts"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir dir_;
  ManualClock clock_;
  int scripts_ = 0;
};

TEST_F(PlaybackService, RequestChecksTable) {
  struct Case {
    const char* name;
    std::string key;
    std::uint64_t duration_ms;
    std::uint32_t index;
    bool has_ffmpeg;
    std::string expected;
  };
  // Segment 2 of every key below is on disk; the launcher always fails.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  const std::vector<Case> cases = {
      {"cached segment", kKey, 4300, 2, true, "cached"},
      {"upper-case key", upper, 4300, 2, true, "cached"},
      {"index equal to the count", kKey, 4300, 3, true, "<out of range>"},
      {"out of range even without ffmpeg", kKey, 4300, 3, false, "<out of range>"},
      {"one-segment video asked for 1", kKey, 0, 1, true, "<out of range>"},
      {"no ffmpeg, even when cached", kKey, 4300, 2, false, "<unavailable>"},
      {"key of 15", kKey.substr(0, 15), 4300, 2, true, "<unavailable>"},
      {"key of 65", kKey + kKey + "0", 4300, 2, true, "<unavailable>"},
      {"non-hex key", "0123456789abcdeg", 4300, 2, true, "<unavailable>"},
      {"path in the key", "../../../../etc/passwd", 4300, 2, true, "<unavailable>"},
      {"not cached, encoder cannot start", kKey, 4300, 1, true, "<unavailable>"},
  };
  for (const auto& c : cases) {
    if (playback::valid_key(c.key)) put_segment(c.key, 2, "cached");
  }
  int launches = 0;
  auto failing = [&](const std::string&, const std::string&, const std::string&,
                     std::uint32_t) -> std::expected<ChildProcess, IoError> {
    ++launches;
    return std::unexpected(IoError::os(ENOENT));
  };
  auto with_ffmpeg = make(dir_.join("no-such-ffmpeg"), failing);
  auto without_ffmpeg = make(std::nullopt, failing);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& playback = c.has_ffmpeg ? with_ffmpeg : without_ffmpeg;
    EXPECT_EQ(text(playback->segment(c.key, "/v.mp4", c.duration_ms, c.index)), c.expected);
  }
  EXPECT_EQ(launches, 1);
  EXPECT_TRUE(with_ffmpeg->jobs().empty());
  // The failed start leaves the folder it made for the encoder.
  struct stat st {};
  EXPECT_EQ(::stat(job(kKey).c_str(), &st), 0);
}

TEST_F(PlaybackService, JobFolderThatCannotBeMadeIsUnavailable) {
  dir_.make_dir("data");
  dir_.write_file("data/playback", "a file where the cache folder should be");
  auto playback = make(script(kWritesThree));
  EXPECT_EQ(text(playback->segment(kKey, "/v.mp4", kDuration, 0)), "<unavailable>");
  EXPECT_TRUE(starts().empty());
}

TEST_F(PlaybackService, EncoderOutputIsServedAndCached) {
  auto playback = make(script(kWritesThree));
  EXPECT_EQ(text(playback->segment(kKey, "/v.mp4", kDuration, 0)), "seg0");
  ASSERT_EQ(playback->jobs().size(), 1u);
  const auto first = playback->jobs()[0];
  EXPECT_EQ(first.key, kKey);
  EXPECT_EQ(first.start, 0u);
  EXPECT_EQ(first.requested, 0u);
  // Segments of the person's videos: the cache and each video's folder are
  // private, whatever the umask.
  for (const std::string& folder : {dir_.join("data/playback"), job(kKey)}) {
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0) << folder;
    EXPECT_EQ(status.st_mode & 07777, 0700u) << folder;
  }

  // Cache hits raise the requested index only upwards and start nothing.
  clock_.advance(5s);
  EXPECT_EQ(text(playback->segment(kKey, "/v.mp4", kDuration, 2)), "seg2");
  EXPECT_EQ(text(playback->segment(kKey, "/v.mp4", kDuration, 1)), "seg1");
  const auto after = playback->jobs()[0];
  EXPECT_EQ(after.pid, first.pid);
  EXPECT_EQ(after.requested, 2u);
  EXPECT_EQ(after.last_use, playback::MonotonicTime{} + 5s);
  EXPECT_EQ(starts(), std::vector<std::string>{"0"});

  // The segments stay on disk after every encoder is gone, and are served
  // without one.
  playback->stop_all();
  EXPECT_FALSE(alive(first.pid));
  EXPECT_TRUE(playback->jobs().empty());
  EXPECT_EQ(text(playback->segment(kKey, "/v.mp4", kDuration, 1)), "seg1");
  EXPECT_EQ(starts(), std::vector<std::string>{"0"});
}

TEST_F(PlaybackService, ConcurrentRequestsForOneVideoShareOneEncoder) {
  // Whichever request comes second finds the first one's encoder (or its
  // file); none starts another.
  auto playback = make(script(kWritesThree));
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back(
        [&, i] { results[i] = text(playback->segment(kKey, "/v.mp4", kDuration, 0)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(results, (std::vector<std::string>(4, "seg0")));
  EXPECT_EQ(starts(), std::vector<std::string>{"0"});
}

TEST_F(PlaybackService, EncoderThatExitsWithoutOutputIsReaped) {
  auto playback = make(script(kExitsAtOnce));
  EXPECT_EQ(text(playback->segment(kKey, "/v.mp4", kDuration, 0)), "<unavailable>");
  // The wait saw the exit and reaped the encoder; the next sweep drops it.
  ASSERT_EQ(playback->jobs().size(), 1u);
  EXPECT_FALSE(alive(playback->jobs()[0].pid));
  EXPECT_TRUE(playback->reap());
  EXPECT_TRUE(playback->jobs().empty());
  // A new request for it starts a new encoder, and no eviction runs.
  EXPECT_EQ(text(playback->segment(kKey, "/v.mp4", kDuration, 0)), "<unavailable>");
  EXPECT_EQ(starts(), (std::vector<std::string>{"0", "0"}));
}

TEST_F(PlaybackService, SilentEncoderOutlivesTheRequestUntilIdle) {
  auto playback =
      make(script(kSilent), playback::spawn_ffmpeg, playback::kDefaultCacheBudget, kShortWait);
  EXPECT_EQ(text(playback->segment(kKey, "/v.mp4", kDuration, 0)), "<unavailable>");
  ASSERT_EQ(playback->jobs().size(), 1u);
  const pid_t pid = playback->jobs()[0].pid;
  EXPECT_TRUE(alive(pid));

  clock_.advance(29999ms);  // 29 whole seconds: not idle yet
  EXPECT_TRUE(playback->reap());
  ASSERT_EQ(playback->jobs().size(), 1u);
  EXPECT_TRUE(alive(pid));

  clock_.advance(1ms);
  EXPECT_TRUE(playback->reap());
  EXPECT_TRUE(playback->jobs().empty());
  EXPECT_FALSE(alive(pid));  // killed and reaped: no zombie is left either
}

TEST_F(PlaybackService, ReleasingThePlaybackStopsItsEncoders) {
  auto playback =
      make(script(kSilent), playback::spawn_ffmpeg, playback::kDefaultCacheBudget, kShortWait);
  (void)playback->segment(kKey, "/v.mp4", kDuration, 0);
  (void)playback->segment(kKeyB, "/v.mp4", kDuration, 0);
  std::vector<pid_t> pids;
  for (const auto& j : playback->jobs()) pids.push_back(j.pid);
  ASSERT_EQ(pids.size(), 2u);
  playback.reset();
  for (pid_t pid : pids) EXPECT_FALSE(alive(pid));
}

TEST_F(PlaybackService, RunawayEncoderIsStopped) {
  struct Case {
    const char* name;
    std::uint32_t files_up_to;  // segments 10 ..= files_up_to are on disk
    bool kept;
  };
  const std::vector<Case> cases = {
      {"next 40 with requested 10", 39, true},
      {"next 41 with requested 10", 40, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = kKey.substr(0, 31) + (c.kept ? "1" : "2");
    auto playback =
        make(script(kSilent), playback::spawn_ffmpeg, playback::kDefaultCacheBudget, kShortWait);
    (void)playback->segment(key, "/v.mp4", kDuration, 10);
    for (std::uint32_t i = 10; i <= c.files_up_to; ++i) put_segment(key, i, "x");
    const pid_t pid = playback->jobs().at(0).pid;
    EXPECT_TRUE(playback->reap());
    EXPECT_EQ(playback->jobs().size(), c.kept ? 1u : 0u);
    EXPECT_EQ(alive(pid), c.kept);
  }
}

TEST_F(PlaybackService, SeekWithinReachReusesTheEncoder) {
  struct Case {
    const char* name;
    std::uint32_t index;
    bool reused;
  };
  // An encoder started at 10 whose next file is 14.
  const std::vector<Case> cases = {
      {"three beyond next", 17, true},
      {"four beyond next", 18, false},
      {"before its start", 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    auto playback =
        Playback::with(fresh.join("playback"), script(kSilent), 0, playback::spawn_ffmpeg, [&] {
          playback::Settings s;
          s.segment_wait = kShortWait;
          s.poll_interval = 5ms;
          s.start_reaper = false;
          return s;
        }());
    (void)playback->segment(kKey, "/v.mp4", kDuration, 10);
    for (std::uint32_t i = 10; i < 14; ++i) {
      fresh.write_file("playback/" + kKey + "/" + std::to_string(i) + ".ts", "x");
    }
    // Budget 0: an eviction would remove every folder but the live one.
    fresh.make_dir("playback/" + kKeyC);
    fresh.write_file("playback/" + kKeyC + "/0.ts", "other");
    const pid_t old_pid = playback->jobs().at(0).pid;

    EXPECT_EQ(text(playback->segment(kKey, "/v.mp4", kDuration, c.index)), "<unavailable>");
    const auto jobs = playback->jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].requested, c.index);
    if (c.reused) {
      EXPECT_EQ(jobs[0].pid, old_pid);
      EXPECT_EQ(jobs[0].start, 10u);
      EXPECT_EQ(jobs[0].next, 14u);
    } else {
      EXPECT_NE(jobs[0].pid, old_pid);
      EXPECT_FALSE(alive(old_pid));
      EXPECT_EQ(jobs[0].start, c.index);
    }
    // The segments already made stay, and a restart of the same video runs
    // no eviction.
    EXPECT_TRUE(fresh.exists("playback/" + kKey + "/13.ts"));
    EXPECT_TRUE(fresh.exists("playback/" + kKeyC + "/0.ts"));
  }
}

TEST_F(PlaybackService, AtMostTwoEncodersTheLeastRecentlyUsedGivesWay) {
  // Each encoder counts the encoders alive (itself included) when it starts.
  dir_.make_dir("pids");
  const std::string pids = dir_.join("pids");
  const std::string log = dir_.join("alive");
  auto playback =
      make(script("echo $$ > '" + pids +
                  "'/$$\n"
                  "n=0; for f in '" +
                  pids +
                  "'/*; do kill -0 \"$(cat \"$f\")\" 2>/dev/null && n=$((n + 1)); done\n"
                  "echo $n >> '" +
                  log + "'\n" + kWritesThree));
  EXPECT_EQ(text(playback->segment(kKey, "/a.mp4", kDuration, 0)), "seg0");
  clock_.advance(1s);
  EXPECT_EQ(text(playback->segment(kKeyB, "/b.mp4", kDuration, 0)), "seg0");
  clock_.advance(1s);
  EXPECT_EQ(text(playback->segment(kKey, "/a.mp4", kDuration, 1)), "seg1");  // A used last
  clock_.advance(1s);
  auto before = playback->jobs();
  ASSERT_EQ(before.size(), 2u);

  EXPECT_EQ(text(playback->segment(kKeyC, "/c.mp4", kDuration, 0)), "seg0");
  auto after = playback->jobs();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].key, kKey);
  EXPECT_EQ(after[0].pid, before[0].pid);
  EXPECT_EQ(after[1].key, kKeyC);
  EXPECT_FALSE(alive(before[1].pid));  // B's encoder

  // Restarting B now stops A (used before C).
  clock_.advance(1s);
  EXPECT_EQ(text(playback->segment(kKeyB, "/b.mp4", kDuration, 10)), "seg10");
  after = playback->jobs();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].key, kKeyB);
  EXPECT_EQ(after[1].key, kKeyC);
  EXPECT_FALSE(alive(before[0].pid));

  std::ifstream in(log);
  std::vector<int> counts;
  for (int n; in >> n;) counts.push_back(n);
  ASSERT_EQ(counts.size(), 4u);
  EXPECT_LE(*std::max_element(counts.begin(), counts.end()), 2);
}

TEST_F(PlaybackService, NewVideoEvictsOldFoldersButNotTheOtherRunningOne) {
  // Budget 4000 → the cache may hold 3000 bytes when a new video starts.
  auto playback = make(script(kWritesThree), playback::spawn_ffmpeg, 4000);
  EXPECT_EQ(text(playback->segment(kKeyB, "/b.mp4", kDuration, 0)), "seg0");
  const std::string old_key = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  put_segment(old_key, 0, std::string(2000, 'o'));
  put_segment(kKeyB, 5, std::string(3000, 'b'));  // the running video: never evicted
  timespec past[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, job(old_key).c_str(), past, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, job(kKeyB).c_str(), past, 0), 0);

  EXPECT_EQ(text(playback->segment(kKeyC, "/c.mp4", kDuration, 0)), "seg0");
  EXPECT_FALSE(dir_.exists("data/playback/" + old_key));
  EXPECT_TRUE(dir_.exists("data/playback/" + kKeyB + "/5.ts"));
}

TEST_F(PlaybackService, PoisonedJobsStillServeTheCache) {
  auto playback = make(script(kWritesThree));
  EXPECT_EQ(text(playback->segment(kKey, "/v.mp4", kDuration, 0)), "seg0");
  const pid_t pid = playback->jobs().at(0).pid;
  // The encoder writes its second segment just after the first; once the
  // jobs are poisoned only what is on disk can be served.
  ASSERT_TRUE(eventually([&] { return dir_.exists("data/playback/" + kKey + "/1.ts"); }));
  playback->poison_jobs_for_test();
  EXPECT_EQ(text(playback->segment(kKey, "/v.mp4", kDuration, 1)), "seg1");
  EXPECT_EQ(text(playback->segment(kKeyB, "/v.mp4", kDuration, 0)), "<unavailable>");
  EXPECT_FALSE(playback->reap());
  playback->stop_all();  // does nothing
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(starts(), std::vector<std::string>{"0"});
  // Releasing the Playback still ends the encoder with its handle.
  playback.reset();
  EXPECT_FALSE(alive(pid));
}

// Threads of this process whose name is `name`.
int threads_named(const std::string& name) {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  ::closedir(tasks);
  return count;
}

TEST_F(PlaybackService, ReaperThreadSweepsAndEndsWithThePlayback) {
  playback::Settings settings;
  settings.segment_wait = kShortWait;
  settings.poll_interval = 5ms;
  settings.reaper_period = 10ms;
  auto playback = Playback::with(root(), script(kExitsAtOnce), playback::kDefaultCacheBudget,
                                 playback::spawn_ffmpeg, settings);
  EXPECT_TRUE(eventually([] { return threads_named(playback::kReaperThreadName) == 1; }));
  EXPECT_EQ(text(playback->segment(kKey, "/v.mp4", kDuration, 0)), "<unavailable>");
  EXPECT_TRUE(eventually([&] { return playback->jobs().empty(); }));

  std::weak_ptr<Playback> weak = playback;
  playback.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));  // the reaper holds it only for a sweep
  EXPECT_TRUE(eventually([] { return threads_named(playback::kReaperThreadName) == 0; }));
}

}  // namespace
}  // namespace sorvane
