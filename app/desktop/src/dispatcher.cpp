/*
 * Looks up a command by name, checks its arguments and runs its body in the way the row's kind
 * asks for. Synchronous bodies run inside dispatch itself, while the other kinds become a detached
 * coroutine on the runtime's executor. Each path reports through one shared AnswerOnce, which
 * turns results, refusals and exceptions into a single answer. Tasks take their own copy of the
 * environment, but they point into the command table and the runtime, so both must outlive them.
 * BlockingLane limits how many permits are out at once.
 */
#include "sorvane/app/dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "sorvane/app/blocking.h"
#include "sorvane/app/command_table.h"
#include "sorvane/protocol/json.h"

namespace sorvane::app {

namespace asio = boost::asio;
namespace json = protocol::json;

namespace {

// Holds a call's sink and makes sure it is answered exactly once: a task that
// ends without answering (its frame destroyed unrun, a fault in the frame
// itself) answers kWorkspaceUnavailableText, so no page waits forever.
class AnswerOnce {
 public:
  explicit AnswerOnce(AnswerSink sink) : sink_(std::move(sink)) {}
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;
  // Runs when the last shared owner lets go; after a normal send the sink is already empty and
  // nothing happens.
  ~AnswerOnce() {
    if (sink_) send(error_answer(kWorkspaceUnavailableText));
  }

  void send(CommandAnswer answer) noexcept {
    // The sink is taken out before it is called, so a second send finds nothing to call. The
    // explicit nullptr matters because a moved-from function wrapper has no guaranteed state.
    auto sink = std::move(sink_);
    sink_ = nullptr;
    if (!sink) return;
    try {
      sink(std::move(answer));
    } catch (...) {
      // A sink must not throw; there is no one left to tell.
    }
  }

  void send(CommandResult result) noexcept {
    if (result) {
      // A successful result already holds JSON text and goes out as it is; an error is plain text
      // and is first encoded as a JSON string.
      send(CommandAnswer{true, std::move(result->text)});
    } else {
      send(error_answer(result.error()));
    }
  }

  static CommandAnswer error_answer(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return CommandAnswer{false, std::move(out)};
  }

 private:
  AnswerSink sink_;
};

// Turns an exception from the body into an error result, so a synchronous command cannot throw
// into the caller of dispatch.
CommandResult run_plain(const CommandRow& row, const Args& args, const CommandEnv& env) {
  if (row.plain == nullptr) return std::unexpected(not_available_text(row.name));
  try {
    return row.plain(args, env);
  } catch (...) {
    return std::unexpected(std::string(kWorkspaceUnavailableText));
  }
}

asio::awaitable<CommandResult> run_async(const CommandRow& row, Args args, CommandEnv env) {
  if (row.async == nullptr) co_return std::unexpected(not_available_text(row.name));
  auto task = row.async(std::move(args), std::move(env));
  co_return co_await std::move(task);
}

// One asynchronous or blocking call, on a runtime worker.
asio::awaitable<void> run_task(const CommandRow* row, Args args, CommandEnv env, std::shared_ptr<AnswerOnce> answer) {
  // Starts as a failure and is replaced on success. Both the try block and the handler only set
  // it, which leaves one send at the end.
  CommandResult result = std::unexpected(std::string(kWorkspaceUnavailableText));
  try {
    if (row->kind == CommandKind::Blocking) {
      if (row->plain == nullptr) {
        result = std::unexpected(not_available_text(row->name));
      } else {
        // The closure owns the arguments and a copy of the environment, so the body does not
        // depend on references into this frame.
        auto work = [body = row->plain, args = std::move(args), env]() { return body(args, env); };
        result = co_await blocking(env, std::move(work));
      }
    } else {
      // Only Asynchronous rows get here, because dispatch has already finished the Synchronous
      // ones.
      result = co_await run_async(*row, std::move(args), env);
    }
  } catch (...) {
    result = std::unexpected(std::string(kWorkspaceUnavailableText));
  }
  answer->send(std::move(result));
}

}  // namespace

std::string not_available_text(std::string_view command) {
  std::string text = "The command \"";
  text += command;
  text += "\" is not available yet.";
  return text;
}

Dispatcher::Dispatcher(std::shared_ptr<const AppState> state, std::shared_ptr<FolderPicker> picker,
                       rt::Runtime& runtime)
    : Dispatcher(std::move(state), std::move(picker), runtime, command_table()) {}

// The rows are viewed, not copied: a caller passing its own table must keep it alive for the
// dispatcher and for tasks still running.
Dispatcher::Dispatcher(std::shared_ptr<const AppState> state, std::shared_ptr<FolderPicker> picker,
                       rt::Runtime& runtime, std::span<const CommandRow> table)
    : env_(std::make_unique<CommandEnv>()), table_(table) {
  env_->state = std::move(state);
  env_->picker = std::move(picker);
  env_->runtime = &runtime;
  env_->lane = std::make_shared<BlockingLane>(runtime.executor(), interface_blocking_limit(runtime.blocking_threads()));
}

Dispatcher::~Dispatcher() = default;

// A linear scan with an exact, case-sensitive comparison; the result points into the table.
const CommandRow* Dispatcher::find(std::string_view name) const {
  for (const CommandRow& row : table_) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

bool Dispatcher::handles(std::string_view name) const { return find(name) != nullptr; }

// Returns false only for an unknown name, and then the sink is not called. True means the call was
// taken on, even if it was refused; the answer may come before or after this returns.
bool Dispatcher::dispatch(std::string_view name, const json::Value& arguments, AnswerSink sink) {
  const CommandRow* row = find(name);
  if (row == nullptr) return false;
  auto answer = std::make_shared<AnswerOnce>(std::move(sink));
  if (!arguments.is_object()) {
    answer->send(AnswerOnce::error_answer(not_an_object_text(row->name)));
    return true;
  }
  // The arguments are read here, before the task starts: reading is cheap and
  // a refusal then never costs a task.
  auto args = read_args(row->name, row->args, arguments);
  if (!args) {
    answer->send(AnswerOnce::error_answer(args.error()));
    return true;
  }
  if (row->kind == CommandKind::Synchronous) {
    answer->send(run_plain(*row, *args, *env_));
    return true;
  }
  try {
    // This function keeps its own reference to answer, so if the spawn throws, the handler below
    // can still send.
    asio::co_spawn(env_->runtime->executor(), run_task(row, std::move(*args), *env_, answer), asio::detached);
  } catch (...) {
    answer->send(AnswerOnce::error_answer(kWorkspaceUnavailableText));
  }
  return true;
}

// ---------------------------------------------------------------------------
// BlockingLane

std::size_t interface_blocking_limit(std::size_t pool_threads) {
  // Leaves kServiceBlockingThreads threads free for other work, but never returns 0, which would
  // stop every permit. A pool with four threads more than that constant gives 4; a pool of equal
  // or smaller size gives 1.
  return pool_threads > kServiceBlockingThreads ? pool_threads - kServiceBlockingThreads : 1;
}

// The channel serves as a counting semaphore: its buffer holds up to limit messages, one for each
// permit in use.
BlockingLane::BlockingLane(asio::any_io_executor executor, std::size_t limit)
    : slots_(std::move(executor), limit), limit_(limit) {}

asio::awaitable<BlockingLane::Permit> BlockingLane::acquire() {
  // The permit carries a shared owner of the lane, so the lane must itself be held by a
  // shared_ptr, as the Dispatcher constructor does with make_shared.
  auto self = shared_from_this();
  // Completes at once while the buffer has room and otherwise suspends without holding a thread.
  // With a limit of 2, the third caller waits here until a release.
  auto [error] = co_await slots_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  (void)error;  // the channel is never closed
  co_return Permit(std::move(self));
}

void BlockingLane::release() noexcept {
  try {
    // Taking one message out frees a place and lets a waiting sender continue. Which message it is
    // does not matter, since they are all alike.
    slots_.try_receive([](boost::system::error_code) {});
  } catch (...) {
  }
}

}  // namespace sorvane::app
