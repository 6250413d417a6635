// ChildProcess: sole owner of one started outside program.
//
// Programs are started from an argument vector with posix_spawn, never through
// a shell. The child's standard input and standard error are the null device;
// its standard output is either the null device or a pipe whose read end the
// owner takes. A started program holds descriptors 0, 1 and 2 and nothing
// else: every other descriptor of this process, whoever opened it and
// whether or not it is close-on-exec, is closed in the child before the
// program runs. The child is the leader of a process
// group of its own, so that a kill also reaches anything it started.
//
// Lifetime: a ChildProcess that is destroyed while its program has not been
// reaped kills the program's group with SIGKILL and waits for it (blocking),
// so no zombie is ever left behind. spawn_and_reap() is the one way to start a
// program that nobody waits for; it still reaps the program on a thread of its
// own, and never waits for it on the caller's thread. This module never
// changes the disposition of SIGCHLD.
//
// Thread-safety: like any value; one owner at a time. Moving transfers the
// child and its pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sorvane/base/io_error.h"
#include "sorvane/base/unique_fd.h"

namespace sorvane {

// How a reaped child ended.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  // The exit code (Exited) or the signal number (Signaled).
  int code = 0;

  // Exited normally with exit code 0.
  bool success() const { return kind == Kind::Exited && code == 0; }
  static ExitStatus from_wait_status(int status);
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Where the child's standard output goes.
enum class ChildStdout { Null, Pipe };

// What collect_stdout() gathered from one run.
struct CollectedOutput {
  // The exit status; absent when the child had to be killed (time limit
  // reached, output over the limit, or the child could not be queried).
  // The output is complete only when this is present and `timed_out`,
  // `too_large` and `read_error` are not set.
  std::optional<ExitStatus> status;
  // At most `limit` + 1 bytes of the child's standard output.
  std::vector<std::uint8_t> bytes;
  // More than `limit` bytes arrived; the child was killed.
  bool too_large = false;
  // The time limit passed before the child exited and its output ended.
  bool timed_out = false;
  // A read of the pipe failed (other than EINTR).
  std::optional<IoError> read_error;
};

class ChildProcess {
 public:
  // Starts `program` (an absolute path; no search path is consulted) with
  // `args` as argv[1..]; argv[0] is `program`. The child gets the caller's
  // environment, an empty signal mask and default signal dispositions.
  // Fails when the program cannot be started (missing, not executable, no
  // interpreter, out of resources); no child is left in that case.
  // A non-empty `working_dir` becomes the child's current folder before the
  // program starts (failing the start when it cannot be entered); `program`
  // must then be absolute, since it is looked up after the change.
  static std::expected<ChildProcess, IoError> spawn(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    ChildStdout out,
                                                    const std::string& working_dir = std::string());

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills (SIGKILL) and reaps the child if it has not been reaped yet.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // True once the child has been reaped.
  bool reaped() const { return status_.has_value() || pid_ <= 0; }
  // The status the child was reaped with, if it has been.
  std::optional<ExitStatus> status() const { return status_; }

  // The read end of the stdout pipe (ChildStdout::Pipe), once; afterwards an
  // invalid descriptor. The caller owns it from then on.
  UniqueFd take_stdout() { return std::move(stdout_); }

  // Asks without blocking whether the child has exited; reaps it if so.
  // Answers the status once reaped (also on later calls), nothing while the
  // child runs, or the error of waitpid.
  std::expected<std::optional<ExitStatus>, IoError> try_wait();
  // Blocks until the child exits and reaps it.
  std::expected<ExitStatus, IoError> wait();
  // Sends SIGKILL to the child's process group unless it has been reaped.
  // Does not wait.
  void kill();
  // kill(), then wait() until the child is reaped. Nothing is left running
  // from this child afterwards.
  void kill_and_wait();

  // Polls try_wait() every `interval` until the child exits. Once `limit` has
  // passed since the call (or when the query fails) the child is killed and
  // reaped, and nothing is answered.
  std::optional<ExitStatus> wait_with_limit(std::chrono::milliseconds limit,
                                            std::chrono::milliseconds interval);

  // Reads the stdout pipe until its end while polling the child at least
  // every `interval`, keeping at most `limit` + 1 bytes. The child is killed
  // and reaped as soon as more than `limit` bytes have arrived, when
  // `time_limit` has passed since the call before it exited, or when querying
  // it fails. If it exited but its output has not ended by then (something it
  // started still holds the pipe), reading stops with `timed_out`. Always
  // returns with the child reaped and the pipe closed. Without an untaken
  // pipe it only waits, like wait_with_limit().
  CollectedOutput collect_stdout(std::size_t limit, std::chrono::milliseconds time_limit,
                                 std::chrono::milliseconds interval);

 private:
  friend std::expected<void, IoError> spawn_and_reap(const std::string& program,
                                                     const std::vector<std::string>& args);
  ChildProcess(pid_t pid, UniqueFd out) : pid_(pid), stdout_(std::move(out)) {}
  void reap_blocking();

  pid_t pid_ = -1;
  UniqueFd stdout_;
  std::optional<ExitStatus> status_;
};

// Starts `program` like ChildProcess::spawn with standard output on the null
// device, and returns without waiting; a detached thread reaps it when it
// exits. The thread is made before the program starts, and ends by itself
// when nothing could be started: where none can be made, nothing is started
// and the call fails with EAGAIN, so a caller on a
// window's main thread never waits for the program (a settings window can
// stay open for hours). For fire-and-forget commands such as opening a folder
// in the file manager.
std::expected<void, IoError> spawn_and_reap(const std::string& program,
                                            const std::vector<std::string>& args);

// Test seam: while set, spawn_and_reap() behaves as if no thread could be
// started. Process-wide; for tests only.
void refuse_reaper_threads_for_test(bool refuse);

// Test seam: while set, starting the program in spawn_and_reap() throws as
// an allocation that fails would; the call answers ENOMEM. Process-wide;
// for tests only.
void fail_program_starts_for_test(bool fail);

}  // namespace sorvane
