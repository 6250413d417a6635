// Dispatcher: the one handler for every command call of the interface. It
// matches the name exactly (case-sensitive) against the command table, reads
// the arguments, runs the synchronous commands itself and starts every other
// command as a task on the shared runtime; the call's answer sink receives
// exactly one answer.
//
// Answers: a command's value as compact JSON (ok), or an error as a JSON
// string (not ok): the command's own text, the argument reader's refusal, or
// kWorkspaceUnavailableText when the work ended abnormally. A name that is
// not in the table is not handled: dispatch returns false and the sink is
// dropped unanswered; the caller answers with unknown_command_text.
//
// Thread-safety: dispatch may be called from any thread (the window calls it
// on its main thread, which it never blocks: only the synchronous commands run
// there). The sink of a synchronous command or a refused call is called on
// the calling thread before dispatch returns; every other sink is called on a
// runtime worker. A sink must not throw.
//
// Lifetime: `runtime` must outlive the dispatcher and every task it started.
// The dispatcher may be destroyed while tasks run: they hold their own
// references.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sorvane/app/app_state.h"
#include "sorvane/app/folder_picker.h"

namespace sorvane::protocol::json {
class Value;
}

namespace sorvane::app {

struct CommandRow;
struct CommandEnv;

struct CommandAnswer {
  bool ok = false;
  std::string json;  // the value, or the error as a JSON string
};

using AnswerSink = std::move_only_function<void(CommandAnswer)>;

class Dispatcher {
 public:
  // Serves command_table().
  Dispatcher(std::shared_ptr<const AppState> state, std::shared_ptr<FolderPicker> picker, rt::Runtime& runtime);
  // Serves `table` (tests); the rows must outlive the dispatcher's tasks.
  Dispatcher(std::shared_ptr<const AppState> state, std::shared_ptr<FolderPicker> picker, rt::Runtime& runtime,
             std::span<const CommandRow> table);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True when `name` is a command of the table.
  bool handles(std::string_view name) const;

  // Handles one call; `arguments` is the call's JSON value (refused unless it
  // is an object). False, with `answer` dropped, for a name not in the table.
  bool dispatch(std::string_view name, const protocol::json::Value& arguments, AnswerSink answer);

 private:
  const CommandRow* find(std::string_view name) const;

  std::unique_ptr<CommandEnv> env_;
  std::span<const CommandRow> table_;
};

}  // namespace sorvane::app
