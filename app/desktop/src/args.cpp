/*
 * Turns the JSON arguments of a command into typed values, or into a sentence saying why they were
 * refused. read_args goes through the declarations in order, has read_one check each value, and
 * stops at the first refusal. The accessors then look values up by key; asking for an undeclared
 * key or another type is a mistake in the calling code, so it throws std::logic_error instead of
 * giving a text.
 */
#include "sorvane/app/args.h"

#include <stdexcept>

#include "sorvane/protocol/json.h"

namespace sorvane::app {

namespace json = protocol::json;

namespace {

// Each phrase has to read on after "must be " in wrong_argument_text, which adds the full stop.
std::string_view expectation(ArgType type) {
  switch (type) {
    case ArgType::String:
      return "a string";
    case ArgType::Boolean:
      return "true or false";
    case ArgType::U64:
      return "a whole number from 0 to 18446744073709551615";
    case ArgType::I64OrNull:
      return "a whole number or null";
    case ArgType::StringOrNull:
      return "a string or null";
  }
  return "valid";
}

// Reads one argument into `out`; false when it is refused. `member` is null
// when the object has no member of that key.
bool read_one(ArgType type, const json::Value* member, Args::Value& out) {
  const bool nullable = type == ArgType::I64OrNull || type == ArgType::StringOrNull;
  // A missing member and an explicit null count the same here: a nullable type takes both as
  // std::monostate, the others refuse both.
  if (member == nullptr || member->is_null()) {
    out = std::monostate{};
    return nullable;
  }
  switch (type) {
    case ArgType::String:
    case ArgType::StringOrNull:
      if (const std::string* s = member->as_string()) {
        out = *s;
        return true;
      }
      return false;
    case ArgType::Boolean:
      if (auto b = member->as_bool()) {
        out = *b;
        return true;
      }
      return false;
    case ArgType::U64:
      // as_u64 takes only a plain unsigned literal that fits: no sign (so no
      // "-0"), no fraction, no exponent.
      if (auto n = member->as_u64()) {
        out = *n;
        return true;
      }
      return false;
    case ArgType::I64OrNull:
      // The number kind is checked before as_i64, so a number of kind Other is refused whatever
      // as_i64 would make of it.
      if (member->is_number() && member->number_kind() != json::NumberKind::Other) {
        if (auto n = member->as_i64()) {
          out = *n;
          return true;
        }
      }
      return false;
  }
  return false;
}

}  // namespace

std::string missing_argument_text(std::string_view command, std::string_view key) {
  std::string text = "The command \"";
  text += command;
  text += "\" needs the argument \"";
  text += key;
  text += "\".";
  return text;
}

std::string wrong_argument_text(std::string_view command, std::string_view key, ArgType type) {
  std::string text = "The argument \"";
  text += key;
  text += "\" of the command \"";
  text += command;
  text += "\" must be ";
  text += expectation(type);
  text += ".";
  return text;
}

std::string not_an_object_text(std::string_view command) {
  std::string text = "The arguments of the command \"";
  text += command;
  text += "\" must be one JSON object.";
  return text;
}

std::string unknown_command_text(std::string_view command) {
  std::string text = "There is no command named \"";
  text += command;
  text += "\".";
  return text;
}

// Only declared keys are looked up, so extra members such as {"extra":1} are ignored without an
// error.
std::expected<Args, std::string> read_args(std::string_view command, std::span<const ArgDecl> declared,
                                           const json::Value& arguments) {
  Args args;
  for (const ArgDecl& decl : declared) {
    const json::Value* member = arguments.find(decl.key);
    Args::Value value;
    if (!read_one(decl.type, member, value)) {
      // read_one refuses both cases alike, so the pointer picks the text: for a String key, {}
      // gives the "needs the argument" text and a null value gives "must be a string".
      if (member == nullptr) return std::unexpected(missing_argument_text(command, decl.key));
      return std::unexpected(wrong_argument_text(command, decl.key, decl.type));
    }
    // An absent nullable argument is added too, as std::monostate, so a later find succeeds
    // instead of throwing.
    args.add(decl.key, std::move(value));
  }
  return args;
}

// The reference points into entries_, so it must not outlive this Args.
const Args::Value& Args::find(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.key == key) return e.value;
  }
  throw std::logic_error("a command read an argument it does not declare");
}

// Also reads a StringOrNull argument that holds text, but throws if it was null or absent.
const std::string& Args::string(std::string_view key) const {
  if (const auto* s = std::get_if<std::string>(&find(key))) return *s;
  throw std::logic_error("argument read with the wrong type");
}

bool Args::boolean(std::string_view key) const {
  if (const auto* b = std::get_if<bool>(&find(key))) return *b;
  throw std::logic_error("argument read with the wrong type");
}

std::uint64_t Args::u64(std::string_view key) const {
  if (const auto* n = std::get_if<std::uint64_t>(&find(key))) return *n;
  throw std::logic_error("argument read with the wrong type");
}

// Null is tested first to keep it apart from a wrong type. Nothing is converted: a value stored as
// U64 throws here even if it would fit.
std::optional<std::int64_t> Args::i64_or_null(std::string_view key) const {
  const Value& v = find(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  throw std::logic_error("argument read with the wrong type");
}

std::optional<std::string> Args::string_or_null(std::string_view key) const {
  const Value& v = find(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  throw std::logic_error("argument read with the wrong type");
}

}  // namespace sorvane::app
