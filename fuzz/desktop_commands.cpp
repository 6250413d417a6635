// libFuzzer target: any bytes as the body of any command of the window,
// through the IPC endpoint, the dispatcher's checks and the argument reader,
// against a workspace that refuses everything: the real table's rows (names,
// kinds, arguments) with bodies that read every argument they declare with the
// accessor of its type and then refuse. No workspace is opened, so nothing is
// read or written on disk.
//
// The first byte picks the row and how the rest makes the body:
//   0x00-0x7F  the rest is the body, as it is;
//   0x80-0xFE  the rest, cut at each NUL byte, gives the text of each declared
//              argument in turn (an empty piece leaves that member out; one
//              that starts with 0x01 is the rest written as a JSON string),
//              put into one object under the real keys -- so the reader's
//              type rules are reached without first guessing the key names;
//   0xFF       the command name is the rest up to the first newline and the
//              body what follows, so unknown names are tried too.
//
// Every input must be answered exactly once, and the answer must be the one
// the rules allow: 404 with the shell's text for an unknown name, 400 with
// "must be one JSON object" for a body that is not one, 400 with the reader's
// refusal naming one declared argument, or the body's own refusal when every
// argument was read -- and then what the body read must be what the page sent,
// in the form the reader's rules allow. Calling the dispatcher directly with
// the same JSON value gives the same answer.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sorvane/app/app_state.h"
#include "sorvane/app/args.h"
#include "sorvane/app/command_table.h"
#include "sorvane/app/dispatcher.h"
#include "sorvane/app/ipc.h"
#include "sorvane/pairing/runtime.h"
#include "sorvane/protocol/json.h"

namespace {

using namespace sorvane;
using namespace sorvane::app;
namespace json = protocol::json;

// A fault found: stop with a message libFuzzer keeps beside the input.
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "desktop_commands: %s\n", what);
  std::abort();
}

constexpr std::string_view kRefused = "This workspace refuses everything.";
// Far longer than any call takes; only a call never answered reaches it.
constexpr auto kAnswerBound = std::chrono::seconds(60);

// The JSON value of the call being made. Set before each call and read by
// the bodies (on whatever thread runs them) while the caller waits for the
// answer, so one call at a time.
const json::Value* g_arguments = nullptr;
const CommandRow* g_row = nullptr;

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// What a body read for one argument against the member the page sent, under
// the reader's rules (args.h).
void check_argument(const Args& args, const ArgDecl& decl) {
  const json::Value* member = g_arguments->find(decl.key);
  const bool absent = member == nullptr || member->is_null();
  switch (decl.type) {
    case ArgType::String: {
      if (member == nullptr || member->as_string() == nullptr) fault("a string argument read from a non-string");
      if (args.string(decl.key) != *member->as_string()) fault("a string argument read differently");
      break;
    }
    case ArgType::Boolean: {
      if (member == nullptr || !member->as_bool()) fault("a boolean argument read from a non-boolean");
      if (args.boolean(decl.key) != *member->as_bool()) fault("a boolean argument read differently");
      break;
    }
    case ArgType::U64: {
      if (member == nullptr || !member->is_number()) fault("a whole number read from a non-number");
      // No sign, fraction or exponent, and no leading zero: the number's text
      // is exactly the decimal form of the value read.
      const std::uint64_t value = args.u64(decl.key);
      if (!all_digits(member->number_text()) || member->number_text() != std::to_string(value)) {
        fault("a whole number read from a text the rules refuse");
      }
      break;
    }
    case ArgType::I64OrNull: {
      const std::optional<std::int64_t> value = args.i64_or_null(decl.key);
      if (absent) {
        if (value) fault("a missing or null number read as a value");
        break;
      }
      if (!value || !member->is_number()) fault("a number read from a non-number");
      const std::string& text = member->number_text();
      const std::string_view digits = text.starts_with('-') ? std::string_view(text).substr(1) : text;
      if (!all_digits(digits) || (text != std::to_string(*value) && !(text == "-0" && *value == 0))) {
        fault("a signed number read from a text the rules refuse");
      }
      break;
    }
    case ArgType::StringOrNull: {
      const std::optional<std::string> value = args.string_or_null(decl.key);
      if (absent) {
        if (value) fault("a missing or null string read as a value");
        break;
      }
      if (!value || member->as_string() == nullptr || *value != *member->as_string()) {
        fault("a string-or-null argument read differently");
      }
      break;
    }
  }
}

// The body of every row: reads what the row declares, exactly as the real
// bodies do, then refuses. A read with the wrong accessor would throw, which
// the dispatcher answers with kWorkspaceUnavailableText: a fault below.
CommandResult refuse(const Args& args) {
  if (g_row == nullptr || g_arguments == nullptr) fault("a body ran outside a call");
  if (args.entries().size() != g_row->args.size()) fault("the body got another number of arguments");
  for (const ArgDecl& decl : g_row->args) check_argument(args, decl);
  return std::unexpected(std::string(kRefused));
}
CommandResult refuse_plain(const Args& args, const CommandEnv&) { return refuse(args); }
boost::asio::awaitable<CommandResult> refuse_async(Args args, CommandEnv) { co_return refuse(args); }

// One call's answer, waited for on the calling thread.
template <class T>
class Call : public std::enable_shared_from_this<Call<T>> {
 public:
  // The sink to hand over; it shares this waiter, which the caller may leave
  // before a worker is quite done with the sink.
  auto sink() {
    return [self = this->shared_from_this()](T value) { self->set(std::move(value)); };
  }
  T wait() {
    std::unique_lock lock(mutex_);
    if (!answered_.wait_for(lock, kAnswerBound, [&] { return value_.has_value(); })) fault("a call was never answered");
    return *value_;
  }

 private:
  void set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) fault("a call was answered twice");
    value_ = std::move(value);
    answered_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<T> value_;
};

struct World {
  std::unique_ptr<rt::Runtime> runtime;
  std::vector<CommandRow> rows;
  // Every call's work holds a copy of it while it runs.
  std::shared_ptr<const AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
};

// Waits until no call's work holds the state any more (this world and the
// dispatcher do): no work outlives its call, and what one input's work
// allocated is (nearly all) freed before the next input starts.
void wait_until_quiet(const World& w) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
  while (w.state.use_count() > 2) {
    if (std::chrono::steady_clock::now() > deadline) fault("a call's work never ended");
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

World& world() {
  static World* w = [] {
    auto* made = new World;
    auto started = rt::Runtime::start(2, 4);
    if (!started) fault("the runtime did not start");
    made->runtime = std::move(*started);
    made->rows.assign(command_table().begin(), command_table().end());
    for (CommandRow& row : made->rows) {
      const bool async = row.kind == CommandKind::Asynchronous;
      row.plain = async ? nullptr : &refuse_plain;
      row.async = async ? &refuse_async : nullptr;
    }
    // An empty state: no workspace, no pairing host; no body touches it.
    made->state = std::make_shared<const AppState>();
    made->dispatcher = std::make_unique<Dispatcher>(made->state, nullptr, *made->runtime, made->rows);
    return made;
  }();
  return *w;
}

std::string json_string(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// The texts a call to `row` may be refused with before its body runs, for an
// object of arguments.
bool is_reader_refusal(const CommandRow& row, const std::string& body) {
  for (const ArgDecl& decl : row.args) {
    if (body == json_string(missing_argument_text(row.name, decl.key))) return true;
    if (body == json_string(wrong_argument_text(row.name, decl.key, decl.type))) return true;
  }
  return false;
}

// `{"key":piece,...}` for the declared arguments of `row`, each piece the
// next NUL-separated part of `pieces` taken as raw JSON text, or after a
// leading 0x01 as the text of a JSON string.
std::string members_body(const CommandRow& row, std::string_view pieces) {
  std::string out = "{";
  for (const ArgDecl& decl : row.args) {
    if (pieces.empty()) break;
    const std::size_t end = pieces.find('\0');
    const std::string_view piece = pieces.substr(0, end);
    pieces = end == std::string_view::npos ? std::string_view() : pieces.substr(end + 1);
    if (piece.empty()) continue;
    if (out.size() > 1) out += ',';
    out += '"';
    out += decl.key;
    out += "\":";
    if (piece.front() == '\x01') {
      json::write_string(out, piece.substr(1));
    } else {
      out += piece;
    }
  }
  out += '}';
  return out;
}

// One call through the endpoint and, when the body is JSON, the same call
// straight to the dispatcher; `row` is the table's row of `name`, if any.
void check_call(World& w, const std::string& name, const CommandRow* row, std::string_view body,
                const json::Value* parsed) {
  auto reply = std::make_shared<Call<HttpReply>>();
  serve_ipc(*w.dispatcher, name, body, reply->sink());
  const HttpReply got = reply->wait();
  wait_until_quiet(w);

  if (row == nullptr) {
    if (got.status != 404 || got.body != json_string(unknown_command_text(name))) fault("an unknown name misanswered");
    return;
  }
  if (got.status != 400) fault("a refusing workspace answered success");
  if (parsed == nullptr || !parsed->is_object()) {
    if (got.body != json_string(not_an_object_text(row->name))) fault("arguments that are no object misanswered");
  } else if (got.body != json_string(kRefused) && !is_reader_refusal(*row, got.body)) {
    fault("an answer the rules do not allow");
  }
  if (parsed == nullptr) return;

  auto answer = std::make_shared<Call<CommandAnswer>>();
  if (!w.dispatcher->dispatch(name, *parsed, answer->sink())) fault("a command of the table was not handled");
  const CommandAnswer direct = answer->wait();
  wait_until_quiet(w);
  if (direct.ok || direct.json != got.body) fault("the dispatcher and the endpoint disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string name;
  std::string built;
  std::string_view body;
  if (data[0] == 0xFF) {
    const std::size_t end = input.find('\n');
    name = std::string(input.substr(0, end));
    body = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  } else if (data[0] >= 0x80) {
    const CommandRow& chosen = w.rows[(data[0] & 0x7F) % w.rows.size()];
    name = std::string(chosen.name);
    built = members_body(chosen, input);
    body = built;
  } else {
    name = std::string(w.rows[data[0] % w.rows.size()].name);
    body = input;
  }

  const CommandRow* row = nullptr;
  for (const CommandRow& candidate : w.rows) {
    if (candidate.name == name) row = &candidate;
  }
  if (w.dispatcher->handles(name) != (row != nullptr)) fault("handles disagrees with the table");

  json::ParseOptions options;
  options.max_bytes = kMaxIpcBodyBytes;
  const auto parsed = json::parse(body, options);
  g_row = row;
  g_arguments = parsed ? &*parsed : nullptr;
  check_call(w, name, row, body, parsed ? &*parsed : nullptr);
  g_row = nullptr;
  g_arguments = nullptr;
  return 0;
}
