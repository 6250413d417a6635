/*
 * Builds JSON text by appending to one string, placing commas itself. A stack holds one flag per
 * open container, saying whether its next element is the first. Callers must balance begin and end
 * calls and follow each key with one value, as the writer does not check this.
 */
#include "sorvane/app/json_writer.h"

#include <charconv>

#include "sorvane/protocol/json.h"

namespace sorvane::app {

// Called before each key, value or opening bracket. For {"a":1,"b":2}, key a clears the first
// flag, value 1 only uses up after_key_, and key b then adds the comma. At the top level the stack
// is empty and nothing is added.
void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  protocol::json::write_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::u64(std::uint64_t value) {
  separate();
  // The longest value, 18446744073709551615, has 20 digits. to_chars writes no closing NUL, so the
  // end pointer sets the length.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
  return *this;
}

JsonWriter& JsonWriter::i64(std::int64_t value) {
  separate();
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  separate();
  protocol::json::write_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::string_or_null(const std::optional<std::string>& text) {
  return text ? string(*text) : null();
}

JsonWriter& JsonWriter::i64_or_null(std::optional<std::int64_t> value) { return value ? i64(*value) : null(); }

JsonWriter& JsonWriter::u64_or_null(std::optional<std::uint64_t> value) { return value ? u64(*value) : null(); }

// Resets the nesting state along with the text, so the writer can start a new document.
std::string JsonWriter::take() {
  std::string out = std::move(out_);
  out_.clear();
  first_.clear();
  after_key_ = false;
  return out;
}

}  // namespace sorvane::app
