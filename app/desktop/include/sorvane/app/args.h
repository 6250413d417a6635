// The shell's argument reader: how every command reads its arguments from
// the one JSON object of a call.
//
// Rules, the same for every command:
//   String        a JSON string
//   Boolean       true or false
//   U64           a JSON integer from 0 to 18446744073709551615, written
//                 without sign, fraction or exponent ("-1", "1.5", "1e3", "-0"
//                 and "18446744073709551616" are refused)
//   I64OrNull     a JSON integer within the signed 64-bit range, or null
//   StringOrNull  a JSON string, or null
// A missing member of the two nullable kinds reads as null; a missing member
// of any other kind, or a member of another JSON type, refuses the call with
// a text that names the key and the command. Arguments are read in the
// command's order and the first that fails decides. Members no argument asks
// for are ignored.
//
// Thread-safety: plain values; read_args is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sorvane::protocol::json {
class Value;
}

namespace sorvane::app {

enum class ArgType : std::uint8_t { String, Boolean, U64, I64OrNull, StringOrNull };

struct ArgDecl {
  std::string_view key;  // the camelCase member name
  ArgType type;
};

// The arguments of one call, read and checked.
class Args {
 public:
  // Accessors by key. The key must be one of the command's arguments with the
  // accessor's type: anything else is a fault in the command's code and
  // throws std::logic_error (which the dispatcher answers as a failed call).
  const std::string& string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::optional<std::int64_t> i64_or_null(std::string_view key) const;
  std::optional<std::string> string_or_null(std::string_view key) const;

  using Value = std::variant<std::monostate, std::string, bool, std::uint64_t, std::int64_t>;
  struct Entry {
    std::string_view key;
    Value value;
  };
  void add(std::string_view key, Value value) { entries_.push_back({key, std::move(value)}); }
  // Every argument read, in the order read.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  const Value& find(std::string_view key) const;

  std::vector<Entry> entries_;
};

// Reads `declared` in order from `arguments` (which must be a JSON object; the
// caller checks). The error is the shell's refusal text.
std::expected<Args, std::string> read_args(std::string_view command, std::span<const ArgDecl> declared,
                                           const protocol::json::Value& arguments);

// The shell's own texts for calls it refuses before any command runs.
std::string missing_argument_text(std::string_view command, std::string_view key);
std::string wrong_argument_text(std::string_view command, std::string_view key, ArgType type);
std::string not_an_object_text(std::string_view command);
std::string unknown_command_text(std::string_view command);

}  // namespace sorvane::app
