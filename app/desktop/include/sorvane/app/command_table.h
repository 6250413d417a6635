// The command table: the 23 commands of the desktop interface, each one row
// with its name, its kind, its arguments and its body. The table is the only
// place that says which commands exist; the dispatcher (dispatcher.h) serves
// whatever rows it is given.
//
// Kinds:
//   Synchronous   the dispatcher runs the body on the calling thread (the
//                 window's main thread) and answers at once.
//   Blocking      the body is the work: the dispatcher runs it through
//                 `blocking` (blocking.h) on the runtime's blocking pool.
//   Asynchronous  the body is a coroutine on a runtime worker; it awaits the
//                 pairing host's operations itself.
//
// A body receives its arguments (read and checked by the argument reader,
// args.h, before it runs) and a CommandEnv holding shared references to the
// application state, the folder picker and the runtime; it copies what it
// needs into its work, so nothing it uses dies before it ends. It answers a
// Json value (compact text written by records.h) or an error text, which the
// dispatcher sends unchanged as a JSON string. A row without a body answers
// not_available_text() after its arguments were read.
//
// Adding a command's body: write it as a function of one of the two body
// types below (in its own source file) and name it in its row of
// command_table() (commands.cpp). Nothing in the dispatcher changes.
//
// Included only by the command sources and the dispatcher: it pulls in
// Boost.Asio's awaitable.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sorvane/app/app_state.h"
#include "sorvane/app/args.h"
#include "sorvane/app/folder_picker.h"

namespace sorvane::app {

class BlockingLane;

// A command's value as compact JSON text.
struct Json {
  std::string text;
};

// The answer of a command body: its value, or its error text.
using CommandResult = std::expected<Json, std::string>;

// What every command body may use. Copies share the same objects.
struct CommandEnv {
  std::shared_ptr<const AppState> state;
  std::shared_ptr<FolderPicker> picker;
  // The shared runtime; outlives every command (the process).
  rt::Runtime* runtime = nullptr;
  // Bounds how much of the runtime's blocking pool the interface's work takes.
  std::shared_ptr<BlockingLane> lane;
};

enum class CommandKind : std::uint8_t { Synchronous, Blocking, Asynchronous };

// Synchronous rows: runs on the main thread. Blocking rows: runs on a
// blocking-pool thread.
using PlainBody = CommandResult (*)(const Args& args, const CommandEnv& env);
// Asynchronous rows: runs as a task on a runtime worker.
using AsyncBody = boost::asio::awaitable<CommandResult> (*)(Args args, CommandEnv env);

struct CommandRow {
  std::string_view name;
  CommandKind kind;
  std::span<const ArgDecl> args;
  PlainBody plain = nullptr;  // Synchronous and Blocking rows
  AsyncBody async = nullptr;  // Asynchronous rows
};

// The answer of a row that has no body yet.
std::string not_available_text(std::string_view command);

// The 23 commands, in the order they are registered.
std::span<const CommandRow> command_table();

}  // namespace sorvane::app
