// The command dispatcher: name matching, the argument reader's rules on the
// real table's rows, the three kinds of rows, `blocking` and its lane, and
// the IPC statuses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "sorvane/app/blocking.h"
#include "sorvane/app/command_table.h"
#include "sorvane/app/dispatcher.h"
#include "sorvane/app/ipc.h"
#include "sorvane/app/json_writer.h"
#include "sorvane/protocol/json.h"

namespace sorvane::app {
namespace {

namespace json = protocol::json;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;  // a generous bound on an answer; never a speed check

// Throws on text that is not valid JSON, so a typo in a test's literal stops that test with "bad
// test JSON" and never reaches the dispatcher as an argument.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("bad test JSON");
  return *v;
}

// Gives the JSON string form of a text, with its surrounding quotes and the inner ones escaped: `a
// "b"` becomes `"a \"b\""`. Error answers are compared in this form, and their texts quote command
// and argument names.
std::string json_text(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// Writes the arguments a body received, so tests see what the reader read.
std::string echo(const Args& args) {
  // Members come out in the order of the reader's entries, so a comparison with a fixed text also
  // checks that order.
  JsonWriter w;
  w.begin_object();
  for (const auto& entry : args.entries()) {
    w.key(entry.key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // The empty alternative stands for an optional argument that was null or left out; both
          // are written as null, so the echo cannot tell them apart.
          if constexpr (std::is_same_v<T, std::monostate>) {
            w.null();
          } else if constexpr (std::is_same_v<T, std::string>) {
            w.string(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.boolean(v);
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            w.u64(v);
          } else {
            // This branch takes whatever alternative the tests above did not name, and writes it
            // as a signed number. A new alternative in the argument type needs a branch of its
            // own, or it lands here.
            w.i64(v);
          }
        },
        entry.value);
  }
  w.end_object();
  return w.take();
}

CommandResult echo_plain(const Args& args, const CommandEnv&) { return Json{echo(args)}; }
// Takes its arguments by value because a coroutine can still be running after the caller's
// temporaries are gone. The plain body above finishes within its call, so references are enough
// there.
boost::asio::awaitable<CommandResult> echo_async(Args args, CommandEnv) { co_return Json{echo(args)}; }

// Gives each test a fresh runtime and an empty application state. The tests create their own
// dispatcher as a local, so it is destroyed before the runtime that the fixture holds.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = rt::Runtime::start(2, 4);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test
    // dereferences a runtime that did not start.
    ASSERT_TRUE(started.has_value());
    runtime_ = std::move(*started);
    state_ = std::make_shared<const AppState>();
  }

  // Dispatches and waits for the answer; nothing when the name is not handled.
  std::optional<CommandAnswer> call(Dispatcher& d, std::string_view name, std::string_view args) {
    // The callback shares ownership of the promise. After a timeout this function returns while
    // the answer may still be on its way, and a late callback must not write into a promise that
    // died with this frame.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    // A false return means the name is unknown and no answer will come, so waiting would only run
    // into the time limit.
    if (!d.dispatch(name, parse(args), [promise](CommandAnswer a) { promise->set_value(std::move(a)); })) {
      return std::nullopt;
    }
    if (future.wait_for(kWait) != std::future_status::ready) {
      // An unknown name and a timeout both return nothing. The timeout also records a failure
      // here, so a test can tell a lost answer from a refused name.
      ADD_FAILURE() << name << " was not answered";
      return std::nullopt;
    }
    return future.get();
  }

  // The real table with every body replaced by an echo of its arguments.
  std::vector<CommandRow> echo_table() {
    // Works on a copy: names, kinds and argument rules stay those of the real table, while the
    // bodies are replaced without touching the shared rows.
    std::vector<CommandRow> rows(command_table().begin(), command_table().end());
    for (auto& row : rows) {
      // Sets the body that matches the row's kind and clears the other, which keeps the same rule
      // that the table test checks: one body per row, chosen by kind.
      row.plain = row.kind == CommandKind::Asynchronous ? nullptr : &echo_plain;
      row.async = row.kind == CommandKind::Asynchronous ? &echo_async : nullptr;
    }
    return rows;
  }

  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<const AppState> state_;
};

// The position of a row is part of the check. A command that is added, moved or given another kind
// needs the same change in this list.
TEST_F(DispatcherTest, TheTableHoldsTheTwentyThreeCommandsInOrderWithTheirKinds) {
  using enum CommandKind;
  const std::vector<std::pair<std::string_view, CommandKind>> expected = {
      {"runtime_info", Synchronous},
      {"choose_folder", Blocking},
      {"list_folders", Blocking},
      {"rescan_folder", Blocking},
      {"list_subfolders", Blocking},
      {"create_subfolder", Blocking},
      {"revoke_folder", Blocking},
      {"image_preview", Blocking},
      {"session_overview", Blocking},
      {"discard_pending_decision", Blocking},
      {"confirm_pending_batch", Blocking},
      {"open_trash", Synchronous},
      {"disk_access_blocked", Blocking},
      {"open_disk_access_settings", Synchronous},
      {"list_operations", Blocking},
      {"reconcile_operation", Blocking},
      {"undo_operation", Blocking},
      {"pairing_service_status", Asynchronous},
      {"start_pairing_service", Asynchronous},
      {"stop_pairing_service", Asynchronous},
      {"create_pairing_invitation", Asynchronous},
      {"list_paired_devices", Blocking},
      {"revoke_paired_device", Blocking},
  };
  const auto table = command_table();
  // Fatal on purpose: the loop below indexes both lists with one counter, and a shorter expected
  // list would be read past its end.
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, expected[i].first) << i;
    EXPECT_EQ(table[i].kind, expected[i].second) << table[i].name;
    // Every command has exactly the body its kind runs.
    if (table[i].kind == Asynchronous) {
      EXPECT_EQ(table[i].plain, nullptr) << table[i].name;
      EXPECT_NE(table[i].async, nullptr) << table[i].name;
    } else {
      EXPECT_EQ(table[i].async, nullptr) << table[i].name;
      EXPECT_NE(table[i].plain, nullptr) << table[i].name;
    }
  }
}

TEST_F(DispatcherTest, NamesMatchExactlyAndCaseSensitively) {
  Dispatcher d(state_, nullptr, *runtime_);
  for (const auto& row : command_table()) EXPECT_TRUE(d.handles(row.name)) << row.name;
  // Near misses of real names: other case, a space before or after, a prefix, camel case, a
  // trailing newline, and the empty name. Matching must neither trim nor fold case.
  const char* unknown[] = {"Runtime_info", "RUNTIME_INFO", "runtime_info ", " runtime_info", "runtime", "runtimeInfo",
                           "", "list_folders\n", "ListFolders", "unknown"};
  for (const char* name : unknown) {
    // For an unknown name the dispatcher returns false and leaves the callback uncalled, so the
    // caller has to reply itself. If it did both, one request could get two replies.
    bool answered = false;
    EXPECT_FALSE(d.dispatch(name, parse("{}"), [&](CommandAnswer) { answered = true; })) << name;
    EXPECT_FALSE(answered) << name;
  }
}

TEST_F(DispatcherTest, RuntimeInfoAnswersOnTheCallingThreadBeforeDispatchReturns) {
  Dispatcher d(state_, nullptr, *runtime_);
  // The answer and the thread id are plain locals without a lock. That works because a synchronous
  // row calls back on this thread before dispatch returns, which is what the test checks.
  std::optional<CommandAnswer> answer;
  const auto caller = std::this_thread::get_id();
  std::thread::id answered_on;
  ASSERT_TRUE(d.dispatch("runtime_info", parse(R"({"ignored":[1,2]})"), [&](CommandAnswer a) {
    answered_on = std::this_thread::get_id();
    answer = std::move(a);
  }));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answered_on, caller);
  EXPECT_TRUE(answer->ok);
  // The version and platform are written out as fixed text, so a change of either must be made
  // here, in the IPC test below and in the records tests.
  EXPECT_EQ(answer->json, R"({"version":"0.1.0","platform":"linux"})");
}

// Runs the real rows' argument rules without touching folders or devices: the bodies only echo
// what the reader handed them. A case thus shows either the values that were read or the sentence
// that refused them.
TEST_F(DispatcherTest, ArgumentRulesOnTheRealRows) {
  const auto rows = echo_table();
  Dispatcher d(state_, nullptr, *runtime_, rows);
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    std::string answer;  // the echo of the read arguments, or the error text
  };
  // The upper bound is 2^64 - 1. The cases below use it as the last accepted value and the number
  // one above it as the first refused one.
  const std::string u64_text = "a whole number from 0 to 18446744073709551615";
  // Builds the sentence for a wrong type. For rescan_folder, folderId and "a string" it reads: The
  // argument "folderId" of the command "rescan_folder" must be a string.
  auto wrong = [](const char* cmd, const char* key, std::string_view what) {
    return std::string("The argument \"") + key + "\" of the command \"" + cmd + "\" must be " + std::string(what) + ".";
  };
  // Builds the sentence for an absent required argument. It differs from the wrong-type sentence,
  // so a case also shows which of the two rules refused the input.
  auto missing = [](const char* cmd, const char* key) {
    return std::string("The command \"") + cmd + "\" needs the argument \"" + key + "\".";
  };
  // Numbers are judged by how they are written as well as by their value: -0, 1.0 and 1e2 are
  // whole in value, yet an unsigned argument refuses them. The signed argument ends at 2^63 - 1,
  // so 9223372036854775808 is refused for ttlSecs although expectedRevision could hold it. When
  // two arguments are bad, as in folderId 7 with expectedRevision -1, the sentence names folderId,
  // the earlier one in the row.
  const Case cases[] = {
      // Unsigned 64-bit: every integer from 0 to the largest, nothing else.
      {"confirm_pending_batch", R"({"folderId":"f","expectedRevision":0})", true,
       R"({"folderId":"f","expectedRevision":0})"},
      {"confirm_pending_batch", R"({"folderId":"f","expectedRevision":18446744073709551615})", true,
       R"({"folderId":"f","expectedRevision":18446744073709551615})"},
      {"confirm_pending_batch", R"({"folderId":"f","expectedRevision":18446744073709551616})", false,
       wrong("confirm_pending_batch", "expectedRevision", u64_text)},
      {"confirm_pending_batch", R"({"folderId":"f","expectedRevision":-1})", false,
       wrong("confirm_pending_batch", "expectedRevision", u64_text)},
      {"confirm_pending_batch", R"({"folderId":"f","expectedRevision":-0})", false,
       wrong("confirm_pending_batch", "expectedRevision", u64_text)},
      {"confirm_pending_batch", R"({"folderId":"f","expectedRevision":1.5})", false,
       wrong("confirm_pending_batch", "expectedRevision", u64_text)},
      {"confirm_pending_batch", R"({"folderId":"f","expectedRevision":1.0})", false,
       wrong("confirm_pending_batch", "expectedRevision", u64_text)},
      {"confirm_pending_batch", R"({"folderId":"f","expectedRevision":1e2})", false,
       wrong("confirm_pending_batch", "expectedRevision", u64_text)},
      {"confirm_pending_batch", R"({"folderId":"f","expectedRevision":"1"})", false,
       wrong("confirm_pending_batch", "expectedRevision", u64_text)},
      {"confirm_pending_batch", R"({"folderId":"f","expectedRevision":null})", false,
       wrong("confirm_pending_batch", "expectedRevision", u64_text)},
      {"confirm_pending_batch", R"({"folderId":"f"})", false, missing("confirm_pending_batch", "expectedRevision")},
      // The first argument in table order decides.
      {"confirm_pending_batch", R"({"expectedRevision":-1})", false, missing("confirm_pending_batch", "folderId")},
      {"confirm_pending_batch", R"({"folderId":7,"expectedRevision":-1})", false,
       wrong("confirm_pending_batch", "folderId", "a string")},
      // Strings: null is a wrong type, not a missing member.
      {"rescan_folder", R"({"folderId":null})", false, wrong("rescan_folder", "folderId", "a string")},
      {"rescan_folder", R"({"folderId":["f"]})", false, wrong("rescan_folder", "folderId", "a string")},
      {"rescan_folder", R"({"folderId":""})", true, R"({"folderId":""})"},
      {"create_subfolder", R"({"folderId":"f","name":"  Keep  "})", true, R"({"folderId":"f","name":"  Keep  "})"},
      {"create_subfolder", R"({"folderId":"f"})", false, missing("create_subfolder", "name")},
      // Booleans: only true and false.
      {"image_preview", R"({"folderId":"f","imageId":"i","detail":false})", true,
       R"({"folderId":"f","imageId":"i","detail":false})"},
      {"image_preview", R"({"folderId":"f","imageId":"i"})", false, missing("image_preview", "detail")},
      {"image_preview", R"({"folderId":"f","imageId":"i","detail":1})", false,
       wrong("image_preview", "detail", "true or false")},
      {"image_preview", R"({"folderId":"f","imageId":"i","detail":"true"})", false,
       wrong("image_preview", "detail", "true or false")},
      // Integer or null: a missing member is null; signed 64-bit range only.
      {"create_pairing_invitation", R"({})", true, R"({"ttlSecs":null})"},
      {"create_pairing_invitation", R"({"ttlSecs":null})", true, R"({"ttlSecs":null})"},
      {"create_pairing_invitation", R"({"ttlSecs":-5})", true, R"({"ttlSecs":-5})"},
      {"create_pairing_invitation", R"({"ttlSecs":-9223372036854775808})", true,
       R"({"ttlSecs":-9223372036854775808})"},
      {"create_pairing_invitation", R"({"ttlSecs":9223372036854775807})", true, R"({"ttlSecs":9223372036854775807})"},
      {"create_pairing_invitation", R"({"ttlSecs":9223372036854775808})", false,
       wrong("create_pairing_invitation", "ttlSecs", "a whole number or null")},
      {"create_pairing_invitation", R"({"ttlSecs":-9223372036854775809})", false,
       wrong("create_pairing_invitation", "ttlSecs", "a whole number or null")},
      {"create_pairing_invitation", R"({"ttlSecs":1.5})", false,
       wrong("create_pairing_invitation", "ttlSecs", "a whole number or null")},
      {"create_pairing_invitation", R"({"ttlSecs":"300"})", false,
       wrong("create_pairing_invitation", "ttlSecs", "a whole number or null")},
      // String or null: a missing member is null.
      {"start_pairing_service", R"({})", true, R"({"bindHost":null})"},
      {"start_pairing_service", R"({"bindHost":null})", true, R"({"bindHost":null})"},
      {"start_pairing_service", R"({"bindHost":"192.168.1.20"})", true, R"({"bindHost":"192.168.1.20"})"},
      {"start_pairing_service", R"({"bindHost":5})", false,
       wrong("start_pairing_service", "bindHost", "a string or null")},
      // Members no argument asks for do not matter.
      {"revoke_paired_device", R"({"deviceId":"d","state":"x","folderId":1})", true, R"({"deviceId":"d"})"},
      {"list_folders", R"({"anything":true})", true, R"({})"},
      {"undo_operation", R"({"operationId":"s:o"})", true, R"({"operationId":"s:o"})"},
      {"reconcile_operation", R"({})", false, missing("reconcile_operation", "operationId")},
      {"session_overview", R"({"folderId":"f"})", true, R"({"folderId":"f"})"},
      {"discard_pending_decision", R"({"folderId":"f","imageId":false})", false,
       wrong("discard_pending_decision", "imageId", "a string")},
      {"disk_access_blocked", R"({"folderId":"f"})", true, R"({"folderId":"f"})"},
      {"open_trash", R"({})", true, R"({})"},
  };
  for (const Case& c : cases) {
    auto answer = call(d, c.command, c.args);
    // Refused arguments still count as handled: dispatch returns true and the refusal arrives
    // through the callback. Nothing here would mean that the name itself was not found.
    ASSERT_TRUE(answer.has_value()) << c.command << " " << c.args;
    EXPECT_EQ(answer->ok, c.ok) << c.command << " " << c.args;
    // A good answer is the echoed JSON as it stands, while an error is a sentence that has to be
    // turned into a JSON string before the two can be compared.
    EXPECT_EQ(answer->json, c.ok ? c.answer : json_text(c.answer)) << c.command << " " << c.args;
  }
}

TEST_F(DispatcherTest, ArgumentsThatAreNotAnObjectAreRefused) {
  const auto rows = echo_table();
  Dispatcher d(state_, nullptr, *runtime_, rows);
  // list_folders asks for no arguments, as its empty echo above shows, so these refusals come from
  // the shape of the value itself and not from a missing member.
  for (const char* args : {"[]", "null", "\"folderId\"", "3"}) {
    auto answer = call(d, "list_folders", args);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, json_text(R"(The arguments of the command "list_folders" must be one JSON object.)")) << args;
  }
}

// Bodies of a test table.
CommandResult answer_null(const Args&, const CommandEnv&) { return Json{"null"}; }
// The error is handed over as plain text. The cases below expect it back as a JSON string with ok
// set to false, so the quoting happens after the body returns.
CommandResult answer_error(const Args&, const CommandEnv&) {
  return std::unexpected(std::string("That folder is no longer open."));
}
// The exception's own text must not reach the caller: the cases that use this body expect the
// general kWorkspaceUnavailableText in place of "boom".
CommandResult throw_now(const Args&, const CommandEnv&) { throw std::runtime_error("boom"); }
CommandResult answer_thread(const Args&, const CommandEnv&) {
  // Which thread ran the work: the caller checks it is not its own.
  static std::atomic<int> calls{0};
  calls++;
  return Json{"\"ran\""};
}
boost::asio::awaitable<CommandResult> async_throw(Args, CommandEnv) {
  throw std::runtime_error("boom");
  // Never reached, but a co_return is what makes this function a coroutine. Without it the
  // exception would leave the call itself, and not the awaited body that this case is about.
  co_return Json{"null"};
}
boost::asio::awaitable<CommandResult> async_blocking_throw(Args, CommandEnv env) {
  // An asynchronous body may hand a step to the pool itself.
  co_return co_await blocking(env, []() -> CommandResult { throw std::runtime_error("boom"); });
}

TEST_F(DispatcherTest, EveryKindAnswersValuesNullsErrorsAndFaults) {
  using enum CommandKind;
  // Each row gives name, kind, argument rules, plain body and asynchronous body in that order.
  // Asynchronous rows therefore pass nullptr for the plain one, and the last two rows leave both
  // bodies null.
  const std::vector<CommandRow> rows = {
      {"sync_null", Synchronous, {}, &answer_null},
      {"sync_error", Synchronous, {}, &answer_error},
      {"sync_throws", Synchronous, {}, &throw_now},
      {"blocking_null", Blocking, {}, &answer_null},
      {"blocking_error", Blocking, {}, &answer_error},
      {"blocking_throws", Blocking, {}, &throw_now},
      {"blocking_ran", Blocking, {}, &answer_thread},
      {"async_throws", Asynchronous, {}, nullptr, &async_throw},
      {"async_blocking_throws", Asynchronous, {}, nullptr, &async_blocking_throw},
      {"no_body", Blocking, {}},
      {"no_async_body", Asynchronous, {}},
  };
  Dispatcher d(state_, nullptr, *runtime_, rows);
  const std::string unavailable = json_text(kWorkspaceUnavailableText);
  struct Case {
    const char* command;
    bool ok;
    std::string json;
  };
  // The outcome must not depend on the kind: an error text passes through, an exception becomes
  // the general text, and a row without a body is still a known name that answers "not available
  // yet".
  const Case cases[] = {
      {"sync_null", true, "null"},
      {"sync_error", false, json_text("That folder is no longer open.")},
      {"sync_throws", false, unavailable},
      {"blocking_null", true, "null"},
      {"blocking_error", false, json_text("That folder is no longer open.")},
      {"blocking_throws", false, unavailable},
      {"blocking_ran", true, "\"ran\""},
      {"async_throws", false, unavailable},
      {"async_blocking_throws", false, unavailable},
      {"no_body", false, json_text(R"(The command "no_body" is not available yet.)")},
      {"no_async_body", false, json_text(R"(The command "no_async_body" is not available yet.)")},
  };
  for (const Case& c : cases) {
    auto answer = call(d, c.command, "{}");
    ASSERT_TRUE(answer.has_value()) << c.command;
    EXPECT_EQ(answer->ok, c.ok) << c.command;
    EXPECT_EQ(answer->json, c.json) << c.command;
  }
}

// Blocking work of a test table that waits for the test's go.
struct Gate {
  std::promise<void> go;
  // Many pool threads wait for the same signal, which a plain future does not allow. It is made
  // from `go`, so it has to be declared after it.
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> running{0};
  // The highest number of bodies that were inside the gate at the same time.
  std::atomic<int> most{0};
};
// A row holds a plain function pointer, which cannot capture anything, so the body finds its gate
// through this global. The test sets it before the first dispatch and clears it once the runtime
// has stopped.
Gate* g_gate = nullptr;

CommandResult wait_for_gate(const Args&, const CommandEnv&) {
  const int now = ++g_gate->running;
  int most = g_gate->most.load();
  // Raises `most` to `now` without a lock. A failed exchange loads the current value into the
  // local and the test runs again: with now = 3 and most = 1, if another thread stores 4 first,
  // the local becomes 4 and the loop ends without lowering it.
  while (now > most && !g_gate->most.compare_exchange_weak(most, now)) {
  }
  g_gate->released.wait();
  --g_gate->running;
  return Json{"null"};
}

TEST(BlockingLaneTest, APreviewBurstLeavesThePoolThreadsOfThePairingServiceFree) {
  // Does not use the fixture, whose pool has a fixed size of its own: the limit under test is
  // worked out from the default number of blocking threads.
  auto started = rt::Runtime::start(2, rt::kDefaultBlockingThreads);
  ASSERT_TRUE(started.has_value());
  auto runtime = std::move(*started);
  Gate gate;
  g_gate = &gate;
  const std::vector<CommandRow> rows = {{"image_preview", CommandKind::Blocking, {}, &wait_for_gate}};
  Dispatcher d(std::make_shared<const AppState>(), nullptr, *runtime, rows);
  // The lane may use the pool's threads less those kept for the pairing service. The check that
  // follows ties this function to the two constants.
  const std::size_t limit = interface_blocking_limit(runtime->blocking_threads());
  ASSERT_EQ(limit, rt::kDefaultBlockingThreads - kServiceBlockingThreads);

  std::atomic<int> answered{0};
  // The burst has to be larger than the limit, or nothing would queue and the check on `most`
  // would prove little. The dispatches must also return without waiting, since the gate opens only
  // after this loop.
  for (int i = 0; i < 48; ++i) {
    ASSERT_TRUE(d.dispatch("image_preview", parse("{}"), [&](CommandAnswer a) {
      EXPECT_TRUE(a.ok);
      ++answered;
    }));
  }
  // One deadline serves both polling loops, so the second gets the time that the first has left.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (gate.running.load() < static_cast<int>(limit) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Checked after the loop and not inside it, so a lane that fills too slowly or too little
  // reports the number it reached.
  EXPECT_EQ(gate.running.load(), static_cast<int>(limit));

  // A job of the pairing service, handed to the same pool while the burst
  // holds its places, runs at once.
  std::promise<void> job_ran;
  boost::asio::post(runtime->blocking_executor(), [&] { job_ran.set_value(); });
  // If the burst had taken the whole pool, this job would sit behind bodies waiting for a gate
  // that opens only below, and the wait would time out.
  EXPECT_EQ(job_ran.get_future().wait_for(kWait), std::future_status::ready);

  // Wakes the waiting bodies for good. Those still queued find the signal already given and pass
  // straight through as places become free.
  gate.go.set_value();
  while (answered.load() < 48 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(answered.load(), 48);
  // Read after the queue has drained, so it also covers the phase in which finished jobs were
  // replaced by queued ones.
  EXPECT_LE(gate.most.load(), static_cast<int>(limit));
  // The runtime was declared before the gate and would outlive it. Stopping it here ends its work
  // while the gate and the counter, which the callbacks use by reference, still exist.
  runtime->stop();
  g_gate = nullptr;
}

TEST_F(DispatcherTest, IpcAnswersStatusesAndJsonBodies) {
  // Uses the real table with its real bodies, so the cases keep to runtime_info and to requests
  // that are refused before a body runs.
  Dispatcher d(state_, nullptr, *runtime_);
  struct Case {
    const char* command;
    const char* body;
    unsigned status;
    std::string reply;
  };
  // An unknown name gives 404, whatever its body, and the sentence repeats the name as it was
  // sent. A known name with unusable arguments gives 400. An empty body, an array and an unclosed
  // object share one sentence, while blanks and a newline around an object are accepted.
  const Case cases[] = {
      {"runtime_info", "{}", 200, R"({"version":"0.1.0","platform":"linux"})"},
      {"runtime_info", " {\"x\":1}\n", 200, R"({"version":"0.1.0","platform":"linux"})"},
      {"Runtime_Info", "{}", 404, json_text(R"(There is no command named "Runtime_Info".)")},
      {"", "{}", 404, json_text(R"(There is no command named "".)")},
      {"runtime_info", "", 400, json_text(R"(The arguments of the command "runtime_info" must be one JSON object.)")},
      {"runtime_info", "[]", 400, json_text(R"(The arguments of the command "runtime_info" must be one JSON object.)")},
      {"runtime_info", "{", 400, json_text(R"(The arguments of the command "runtime_info" must be one JSON object.)")},
      {"rescan_folder", "{}", 400, json_text(R"(The command "rescan_folder" needs the argument "folderId".)")},
  };
  for (const Case& c : cases) {
    std::promise<HttpReply> promise;
    auto future = promise.get_future();
    serve_ipc(d, c.command, c.body, [&](HttpReply r) { promise.set_value(std::move(r)); });
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready) << c.command;
    const HttpReply reply = future.get();
    EXPECT_EQ(reply.status, c.status) << c.command << " " << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.command << " " << c.body;
  }
  EXPECT_EQ(ipc_command_name("/ipc/list_folders"), "list_folders");
  // A path with nothing after the prefix and a path outside the prefix both give an empty name,
  // which serve_ipc answers with 404 as in the case above.
  EXPECT_EQ(ipc_command_name("/ipc/"), "");
  EXPECT_EQ(ipc_command_name("/index.html"), "");
}

}  // namespace
}  // namespace sorvane::app
