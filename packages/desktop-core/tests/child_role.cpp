/*
 * Starts the running executable again as a child process and gathers how it ended. run_role() goes
 * through start_role(), which puts the role name first among the arguments; in the child,
 * run_role_or_tests() finds that name in argv[1] and calls the role in place of the tests. The
 * collected status and output then go to killed_by_sigkill(), which turns any other ending into a
 * test failure.
 */
#include "child_role.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace sorvane::testing {
namespace {

std::string self_path() {
  // readlink() writes no terminating zero and returns the number of bytes, so the string is built
  // from that count; a failure gives an empty path.
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string describe(const RoleEnd& end) {
  if (!end.status) return "the child did not end and was stopped";
  if (end.status->kind == ExitStatus::Kind::Signaled) {
    return "the child was killed by signal " + std::to_string(end.status->code);
  }
  return "the child exited with " + std::to_string(end.status->code);
}

}  // namespace

int run_role_or_tests(int argc, char** argv, std::initializer_list<std::pair<std::string_view, ChildRole>> roles) {
  if (argc >= 2) {
    for (const auto& [name, role] : roles) {
      if (name != argv[1]) continue;
      // A spawned child's standard error is the null device; joined to the
      // pipe, a sanitizer's report reaches the test's failure message.
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
      return role(std::vector<std::string>(argv + 2, argv + argc));
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

std::optional<ChildProcess> start_role(std::string_view role, const std::vector<std::string>& args) {
  std::vector<std::string> all{std::string(role)};
  all.insert(all.end(), args.begin(), args.end());
  auto child = ChildProcess::spawn(self_path(), all, ChildStdout::Pipe);
  if (!child) {
    ADD_FAILURE() << "the child could not start: " << child.error().text();
    return std::nullopt;
  }
  return std::move(*child);
}

RoleEnd run_role(std::string_view role, const std::vector<std::string>& args) {
  auto child = start_role(role, args);
  // With no status set, killed_by_sigkill() answers false, so a failed start cannot pass for a
  // kill.
  if (!child) return {};
  auto collected = child->collect_stdout(1 << 20, std::chrono::minutes(5), std::chrono::milliseconds(20));
  return RoleEnd{collected.status, std::string(collected.bytes.begin(), collected.bytes.end())};
}

bool killed_by_sigkill(const RoleEnd& end) {
  if (end.status && *end.status == ExitStatus{ExitStatus::Kind::Signaled, SIGKILL}) return true;
  ADD_FAILURE() << describe(end) << "; it wrote:\n" << end.output;
  return false;
}

}  // namespace sorvane::testing
