#include "sorvane/base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace sorvane {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> reaper_threads_refused{false};
std::atomic<bool> start_throws_for_test{false};

// posix_spawn's file actions and attributes, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ready_) posix_spawnattr_destroy(&attr_);
  }

  int init() {
    if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0) return rc;
    actions_ready_ = true;
    if (int rc = posix_spawnattr_init(&attr_); rc != 0) return rc;
    attr_ready_ = true;
    return 0;
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ready_ = false;
  bool attr_ready_ = false;
};

// Milliseconds from now until `deadline`, at most `cap`, rounded up so that a
// poll never wakes just before the deadline and spins.
int wait_ms(Clock::time_point deadline, std::chrono::milliseconds cap) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  auto ms = std::clamp(left, std::chrono::milliseconds(0), cap);
  return static_cast<int>(ms.count());
}

// waitpid with EINTR retried.
pid_t waitpid_retry(pid_t pid, int* status, int options) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, options);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{Kind::Signaled, WTERMSIG(status)};
  return ExitStatus{Kind::Exited, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::expected<ChildProcess, IoError> ChildProcess::spawn(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         ChildStdout out,
                                                         const std::string& working_dir) {
  // An embedded NUL would silently cut an argument short.
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(program) || has_nul(working_dir) || std::any_of(args.begin(), args.end(), has_nul)) {
    return std::unexpected(
        IoError::custom(IoError::Kind::InvalidInput, "argument contains a NUL byte"));
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  UniqueFd read_end;
  UniqueFd write_end;
  if (out == ChildStdout::Pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os());
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }

  SpawnSetup setup;
  if (int rc = setup.init(); rc != 0) return std::unexpected(IoError::os(rc));
  auto* fa = setup.actions();
  int rc = 0;
  // The pipe goes to 1 first: should it have landed on 0 or 2 (the parent's
  // own standard streams closed), the opens below would otherwise replace it.
  if (out == ChildStdout::Pipe) {
    rc = posix_spawn_file_actions_adddup2(fa, write_end.get(), STDOUT_FILENO);
  } else {
    rc = posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0 && !working_dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(fa, working_dir.c_str());
  }
  // Whoever opened the descriptors above 2 -- a library that does not ask for
  // close-on-exec, a socket accepted a moment ago on another thread -- the
  // program gets none of them: a settings window or an encoder that lives
  // for hours would otherwise keep a listening port or a phone's connection
  // open after we closed ours.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1);
  if (rc != 0) return std::unexpected(IoError::os(rc));

  // A clean signal state (ignored signals such as SIGPIPE would otherwise be
  // inherited) and a process group of the child's own, so that SIGKILL
  // reaches whatever it starts as well.
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  auto* attr = setup.attr();
  rc = posix_spawnattr_setsigmask(attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr, &all);
  if (rc == 0) rc = posix_spawnattr_setpgroup(attr, 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (rc != 0) return std::unexpected(IoError::os(rc));

  pid_t pid = -1;
  // glibc reports a failed exec here (it spawns with CLONE_VFORK), so a
  // program that cannot run never yields a ChildProcess.
  rc = ::posix_spawn(&pid, program.c_str(), fa, attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(IoError::os(rc));
  return ChildProcess(pid, std::move(read_end));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_(std::move(other.stdout_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_wait();
    pid_ = std::exchange(other.pid_, -1);
    stdout_ = std::move(other.stdout_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_wait(); }

std::expected<std::optional<ExitStatus>, IoError> ChildProcess::try_wait() {
  if (reaped()) return status_;
  int st = 0;
  pid_t r = waitpid_retry(pid_, &st, WNOHANG);
  if (r < 0) return std::unexpected(IoError::last_os());
  if (r == 0) return std::optional<ExitStatus>();
  status_ = ExitStatus::from_wait_status(st);
  return status_;
}

std::expected<ExitStatus, IoError> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "no child process"));
  }
  int st = 0;
  if (waitpid_retry(pid_, &st, 0) < 0) return std::unexpected(IoError::last_os());
  status_ = ExitStatus::from_wait_status(st);
  return *status_;
}

void ChildProcess::kill() {
  if (reaped()) return;
  // Until the leader is reaped its pid cannot be reused, so the group (and
  // the pid itself, should the child have left its group) is still ours.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

void ChildProcess::reap_blocking() {
  if (reaped()) return;
  int st = 0;
  if (waitpid_retry(pid_, &st, 0) >= 0) {
    status_ = ExitStatus::from_wait_status(st);
  } else {
    // ECHILD: someone else reaped it; there is nothing left to wait for.
    pid_ = -1;
  }
}

void ChildProcess::kill_and_wait() {
  kill();
  reap_blocking();
}

std::optional<ExitStatus> ChildProcess::wait_with_limit(std::chrono::milliseconds limit,
                                                        std::chrono::milliseconds interval) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto polled = try_wait();
    if (!polled) {
      kill_and_wait();
      return std::nullopt;
    }
    if (*polled) return *polled;
    if (Clock::now() >= deadline) {
      kill_and_wait();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(interval, deadline - Clock::now()));
  }
}

CollectedOutput ChildProcess::collect_stdout(std::size_t limit, std::chrono::milliseconds time_limit,
                                             std::chrono::milliseconds interval) {
  CollectedOutput result;
  UniqueFd pipe = take_stdout();
  if (!pipe) {
    result.status = wait_with_limit(time_limit, interval);
    result.timed_out = !result.status.has_value();
    return result;
  }
  const auto deadline = Clock::now() + time_limit;
  const std::size_t keep = limit == SIZE_MAX ? limit : limit + 1;
  constexpr std::size_t kChunk = 64 * 1024;
  bool killed = false;

  for (;;) {
    if (!reaped()) {
      auto polled = try_wait();
      if (!polled) {
        kill_and_wait();
        killed = true;
        break;
      }
    }
    if (reaped() && !pipe) break;
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      if (!reaped()) {
        kill_and_wait();
        killed = true;
      }
      break;
    }
    const int ms = wait_ms(deadline, interval);
    if (!pipe) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      continue;
    }
    pollfd p{pipe.get(), POLLIN, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.read_error = IoError::last_os();
      pipe.reset();
      continue;
    }
    if (n == 0) continue;
    std::size_t want = std::min(kChunk, keep - result.bytes.size());
    std::size_t old = result.bytes.size();
    result.bytes.resize(old + want);
    ssize_t r = ::read(pipe.get(), result.bytes.data() + old, want);
    int err = errno;
    result.bytes.resize(old + (r > 0 ? static_cast<std::size_t>(r) : 0));
    if (r < 0) {
      if (err == EINTR || err == EAGAIN) continue;
      result.read_error = IoError::os(err);
      pipe.reset();
      continue;
    }
    if (r == 0) {
      pipe.reset();
      continue;
    }
    if (result.bytes.size() > limit) {
      result.too_large = true;
      pipe.reset();
      if (!reaped()) {
        kill_and_wait();
        killed = true;
      }
      break;
    }
  }
  result.status = killed ? std::nullopt : status_;
  return result;
}

std::expected<void, IoError> spawn_and_reap(const std::string& program,
                                            const std::vector<std::string>& args) {
  // The reaper first: a program started with nobody able to reap it would
  // have to be waited for here, and the caller may be a window's main loop.
  // The pid reaches it through a promise: should this call leave without
  // handing one over (starting the program threw), the promise is broken
  // and the thread ends instead of waiting for ever.
  std::promise<pid_t> handoff;
  try {
    if (reaper_threads_refused.load()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread([started = handoff.get_future()]() mutable {
      try {
        const pid_t pid = started.get();
        int st = 0;
        if (pid > 0) waitpid_retry(pid, &st, 0);
      } catch (...) {
        // Nothing was started, or nothing leaves the thread; an unreaped
        // program stays a zombie until the process ends.
      }
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(IoError::os(EAGAIN));
  }
  std::expected<ChildProcess, IoError> child = std::unexpected(IoError::os(ENOMEM));
  try {
    if (start_throws_for_test.load()) throw std::bad_alloc();
    child = ChildProcess::spawn(program, args, ChildStdout::Null);
  } catch (const std::exception&) {
    // Out of memory before the program started: nothing runs, nothing to reap.
    return std::unexpected(IoError::os(ENOMEM));
  }
  pid_t pid = -1;
  if (child) {
    // The reaper owns the pid from here on; the ChildProcess must neither
    // kill nor wait for it.
    pid = std::exchange(child->pid_, -1);
  }
  handoff.set_value(pid);
  if (!child) return std::unexpected(child.error());
  return {};
}

void refuse_reaper_threads_for_test(bool refuse) { reaper_threads_refused.store(refuse); }

void fail_program_starts_for_test(bool fail) { start_throws_for_test.store(fail); }

}  // namespace sorvane
