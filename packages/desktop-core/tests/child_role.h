// Child roles: this test program started again, as a process of its own, to
// do one job a test needs done elsewhere -- typically to be killed part way
// through a change.
//
// A test never forks itself: a fork of a process with threads copies every
// lock one of its threads held at that moment, and nothing in the child can
// ever release it (the sanitizers' allocator lock is one, and a child stuck
// on it hangs for good). A child role starts with posix_spawn and exec of
// /proc/self/exe instead, so it begins with a fresh image and no inherited
// lock.
//
// A program with child roles has a main() of its own that hands its
// arguments to run_role_or_tests(): "<program> <role> <args...>" runs the
// role; any other command line runs the tests.
//
// Thread-safety: the functions may be called from any thread; the child's
// end is observed by the caller alone.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvane/base/process.h"

namespace sorvane::testing {

// A role's work: the arguments after its name in, the exit code out. A role
// that is to be killed usually never returns.
using ChildRole = int (*)(const std::vector<std::string>& args);

// Runs the role that argv[1] names (its standard error joins its standard
// output, so that what it or a sanitizer says reaches the test), or else
// the tests with GoogleTest; answers the program's exit code.
int run_role_or_tests(int argc, char** argv, std::initializer_list<std::pair<std::string_view, ChildRole>> roles);

// Starts this program in `role` with `args`; its standard output (and error)
// come through the pipe that take_stdout() gives. Fails the test when the
// program cannot be started.
std::optional<ChildProcess> start_role(std::string_view role, const std::vector<std::string>& args);

// How a role that ran to its end (or was killed) ended, and all it wrote.
struct RoleEnd {
  std::optional<ExitStatus> status;  // none when it had to be stopped (see run_role)
  std::string output;
};

// Runs this program in `role` until it ends. A child that has not ended
// after several minutes (far beyond any role's work: only a hang) is killed
// and reported without a status, so that no stray process outlives the test.
RoleEnd run_role(std::string_view role, const std::vector<std::string>& args);

// True when the role was killed by SIGKILL, as a role that stops itself at a
// chosen point is; otherwise adds a test failure with how it ended and its
// output.
bool killed_by_sigkill(const RoleEnd& end);

}  // namespace sorvane::testing
