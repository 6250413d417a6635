#include "sorvane/base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sorvane {
namespace {

using namespace std::chrono_literals;

const std::string kSh = "/bin/sh";

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A fresh temporary folder, removed with its content at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "process-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// True while `pid` names a process that is neither gone nor a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Zombie children of this process (already exited, never waited for).
int zombie_children() {
  int zombies = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* e = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state == 'Z') ++zombies;
  }
  ::closedir(proc);
  return zombies;
}

// Waits (bounded) until `done` holds; the bound only keeps a broken build
// from hanging the suite.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(ChildProcess, ReportsHowTheChildEnded) {
  struct Case {
    const char* name;
    std::string script;
    ExitStatus expected;
  };
  const std::vector<Case> cases = {
      {"exit zero", "exit 0", {ExitStatus::Kind::Exited, 0}},
      {"exit code", "exit 3", {ExitStatus::Kind::Exited, 3}},
      {"killed by a signal", "kill -9 $$", {ExitStatus::Kind::Signaled, 9}},
      {"terminated", "kill -15 $$", {ExitStatus::Kind::Signaled, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::spawn(kSh, {"-c", c.script}, ChildStdout::Null);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.expected);
    EXPECT_EQ(status->success(), c.expected.code == 0 && c.expected.kind == ExitStatus::Kind::Exited);
    EXPECT_TRUE(child->reaped());
    // Once reaped, the status stays available and nothing is waited for again.
    auto again = child->try_wait();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, c.expected);
  }
}

TEST(ChildProcess, ProgramsThatCannotStartAreErrors) {
  TempDir dir;
  const std::string not_executable = dir.path() + "/plain";
  const std::string no_shebang = dir.path() + "/no-shebang";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  std::ofstream(no_shebang) << "exit 0\n";
  ::chmod(no_shebang.c_str(), 0755);

  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int os_code;  // 0: an error of the module's own making
  };
  const std::vector<Case> cases = {
      {"missing", dir.path() + "/missing", {}, ENOENT},
      {"not executable", not_executable, {}, EACCES},
      {"directory", dir.path(), {}, EACCES},
      {"script without interpreter line", no_shebang, {}, ENOEXEC},
      {"NUL inside an argument", kSh, {"-c", std::string("exit\0 0", 7)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::spawn(c.program, c.args, ChildStdout::Pipe);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().os_code(), c.os_code) << child.error().text();
  }
  EXPECT_EQ(zombie_children(), 0);
}

TEST(ChildProcess, CollectsStandardOutputOnly) {
  // Standard input is the null device (cat ends at once) and standard error
  // goes nowhere; only standard output reaches the pipe.
  auto child = ChildProcess::spawn(kSh, {"-c", "cat; echo err >&2; printf 'out %s' \"$1\"", "sh", "arg with spaces"},
                                   ChildStdout::Pipe);
  ASSERT_TRUE(child.has_value());
  auto out = child->collect_stdout(1024, 10s, 10ms);
  ASSERT_TRUE(out.status.has_value());
  EXPECT_TRUE(out.status->success());
  EXPECT_EQ(text(out.bytes), "out arg with spaces");
  EXPECT_FALSE(out.too_large);
  EXPECT_FALSE(out.timed_out);
  EXPECT_FALSE(out.read_error.has_value());
}

TEST(ChildProcess, OutputLimitIsInclusive) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t limit;
    bool too_large;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", "head -c 100000 /dev/zero", 100000, false, 100000},
      {"one byte over", "head -c 100001 /dev/zero", 100000, true, 100001},
      {"empty", "exit 0", 100, false, 0},
      // Never ends by itself: the kill on overflow is what stops it.
      {"endless", "exec yes", 4096, true, 4097},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::spawn(kSh, {"-c", c.script}, ChildStdout::Pipe);
    ASSERT_TRUE(child.has_value());
    auto out = child->collect_stdout(c.limit, 20s, 10ms);
    EXPECT_EQ(out.too_large, c.too_large);
    EXPECT_EQ(out.bytes.size(), c.kept);
    EXPECT_FALSE(out.timed_out);
    EXPECT_TRUE(child->reaped());
    if (!c.too_large) {
      ASSERT_TRUE(out.status.has_value());
      EXPECT_TRUE(out.status->success());
    }
  }
}

TEST(ChildProcess, TimeLimitKillsAndReaps) {
  auto waited = ChildProcess::spawn(kSh, {"-c", "exec sleep 60"}, ChildStdout::Null);
  ASSERT_TRUE(waited.has_value());
  const pid_t pid = waited->pid();
  EXPECT_FALSE(waited->wait_with_limit(200ms, 10ms).has_value());
  EXPECT_TRUE(waited->reaped());
  EXPECT_EQ(waited->status(), (ExitStatus{ExitStatus::Kind::Signaled, SIGKILL}));
  EXPECT_FALSE(alive(pid));

  auto collected = ChildProcess::spawn(kSh, {"-c", "printf partial; exec sleep 60"}, ChildStdout::Pipe);
  ASSERT_TRUE(collected.has_value());
  auto out = collected->collect_stdout(1024, 200ms, 10ms);
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.status.has_value());
  EXPECT_EQ(text(out.bytes), "partial");
  EXPECT_TRUE(collected->reaped());
}

TEST(ChildProcess, KillReachesWhatTheChildStarted) {
  TempDir dir;
  const std::string pid_file = dir.path() + "/grandchild";
  // The grandchild holds the pipe's write end; only a kill of the whole group
  // lets the read end see its end.
  auto child = ChildProcess::spawn(kSh, {"-c", "sleep 60 & echo $! > \"$1\"; wait", "sh", pid_file},
                                   ChildStdout::Pipe);
  ASSERT_TRUE(child.has_value());
  auto out = child->collect_stdout(1024, 300ms, 10ms);
  EXPECT_TRUE(out.timed_out);
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
}

TEST(ChildProcess, OutputHeldOpenAfterExitEndsAtTheTimeLimit) {
  TempDir dir;
  const std::string pid_file = dir.path() + "/grandchild";
  // The child exits at once but leaves a process holding the pipe; reading
  // must not wait for that process.
  auto child = ChildProcess::spawn(kSh, {"-c", "sleep 60 & echo $! > \"$1\"; exit 0", "sh", pid_file},
                                   ChildStdout::Pipe);
  ASSERT_TRUE(child.has_value());
  auto out = child->collect_stdout(1024, 300ms, 10ms);
  EXPECT_TRUE(out.timed_out);
  ASSERT_TRUE(out.status.has_value());
  EXPECT_TRUE(out.status->success());
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
}

TEST(ChildProcess, PipesAreNotInheritedByOtherChildren) {
  auto first = ChildProcess::spawn(kSh, {"-c", "printf done"}, ChildStdout::Pipe);
  ASSERT_TRUE(first.has_value());
  // A second child started while the first one's pipe is open must not hold
  // the first pipe's write end, or the first output would never end.
  auto second = ChildProcess::spawn(kSh, {"-c", "exec sleep 60"}, ChildStdout::Pipe);
  ASSERT_TRUE(second.has_value());
  UniqueFd second_out = second->take_stdout();
  ASSERT_TRUE(second_out.valid());
  EXPECT_EQ(::fcntl(second_out.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  auto out = first->collect_stdout(1024, 10s, 10ms);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(text(out.bytes), "done");
}

// Descriptors a library opened without close-on-exec, as Boost.Asio opens its
// listeners and accepted connections: a program started while they are open
// must not hold them, or a settings window left open would keep a listening
// port, and an encoder a phone's connection, after the app let them go.
TEST(ChildProcess, StartedProgramsHoldOnlyTheStandardDescriptors) {
  // A listener, a connection to it and the accepted end, none close-on-exec.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted.valid());
  for (int fd : {listener.get(), client.get(), accepted.get()}) {
    ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }

  // The shell lists the descriptors it holds once the glob's own is closed.
  const std::string list = "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && printf '%s ' \"${f##*/}\"; done; :";
  for (ChildStdout out : {ChildStdout::Pipe, ChildStdout::Null}) {
    TempDir dir;
    const std::string report = dir.path() + "/fds";
    // With the null device as standard output the list goes to a file.
    const std::string script = out == ChildStdout::Pipe ? list : "exec > \"$1\"; " + list;
    auto child = ChildProcess::spawn(kSh, {"-c", script, "sh", report}, out);
    ASSERT_TRUE(child.has_value());
    auto collected = child->collect_stdout(4096, 10s, 10ms);
    ASSERT_TRUE(collected.status && collected.status->success());
    std::string seen = text(collected.bytes);
    if (out == ChildStdout::Null) std::getline(std::ifstream(report), seen);
    EXPECT_EQ(seen, "0 1 2 ") << "descriptors of the started program";
  }
}

TEST(ChildProcess, DestructionKillsAndReaps) {
  pid_t pid = 0;
  {
    auto child = ChildProcess::spawn(kSh, {"-c", "exec sleep 60"}, ChildStdout::Pipe);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    // Moving keeps one owner: the moved-from object kills nothing.
    ChildProcess owner = std::move(*child);
    EXPECT_TRUE(alive(pid));
  }
  EXPECT_FALSE(alive(pid));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, IgnoredSignalsAreNotInherited) {
  struct sigaction old {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  auto child = ChildProcess::spawn("/bin/grep", {"SigIgn", "/proc/self/status"}, ChildStdout::Pipe);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(child.has_value());
  auto out = child->collect_stdout(1024, 10s, 10ms);
  const std::string line = text(out.bytes);
  ASSERT_EQ(line.rfind("SigIgn:\t", 0), 0u) << line;
  const unsigned long long ignored = std::stoull(line.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
}

TEST(SpawnAndReap, StartsWithoutWaitingAndLeavesNoZombie) {
  TempDir dir;
  const std::string marker = dir.path() + "/ran";
  ASSERT_TRUE(spawn_and_reap(kSh, {"-c", "echo ran > \"$1\"", "sh", marker}).has_value());
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));

  auto missing = spawn_and_reap(dir.path() + "/missing", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

// Where no reaper thread can be made the launch is refused with nothing
// started: waiting for the program instead would freeze a window's main loop
// for as long as the program (a settings window) stays open.
TEST(SpawnAndReap, WithoutAReaperThreadNothingStartsAndNothingIsWaitedFor) {
  TempDir dir;
  const std::string marker = dir.path() + "/ran";
  refuse_reaper_threads_for_test(true);
  auto refused = spawn_and_reap(kSh, {"-c", "echo ran > \"$1\"", "sh", marker});
  refuse_reaper_threads_for_test(false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().os_code(), EAGAIN);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(zombie_children(), 0);

  // Once threads can be made again, launches work as before.
  ASSERT_TRUE(spawn_and_reap(kSh, {"-c", "echo ran > \"$1\"", "sh", marker}).has_value());
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));
}

// A start that throws (memory runs out before the program starts) answers
// an error, starts nothing, and leaves no reaper thread waiting for a
// program that never comes.
TEST(SpawnAndReap, AStartThatThrowsLeavesNoThreadBehind) {
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  const auto before = threads();
  TempDir dir;
  const std::string marker = dir.path() + "/ran";
  fail_program_starts_for_test(true);
  auto failed = spawn_and_reap(kSh, {"-c", "echo ran > \"$1\"", "sh", marker});
  fail_program_starts_for_test(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().os_code(), ENOMEM);
  EXPECT_TRUE(eventually([&] { return threads() == before; })) << "a reaper thread is left waiting";
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace sorvane
