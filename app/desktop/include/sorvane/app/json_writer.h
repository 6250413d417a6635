// JsonWriter: the compact JSON writer of the command answers. Members come
// out in the order they are written, so each record's writer fixes its key
// order by the order of its calls; no white space anywhere.
//
// Texts are escaped by the protocol's one rule (quotation mark, backslash and
// control characters only; ill-formed UTF-8 replaced by U+FFFD), so writing
// never fails and never throws on a bad file name.
//
// Usage: begin an object or array, then for an object alternate key() and one
// value (a scalar, or a nested begin/end); end it. The writer does not check
// that calls are balanced: each record writer is a short straight-line
// function, and the golden-byte tests pin every one.
//
// Thread-safety: one owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::app {

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& boolean(bool value);
  JsonWriter& u64(std::uint64_t value);
  JsonWriter& i64(std::int64_t value);
  JsonWriter& string(std::string_view text);
  JsonWriter& string_or_null(const std::optional<std::string>& text);
  JsonWriter& i64_or_null(std::optional<std::int64_t> value);
  JsonWriter& u64_or_null(std::optional<std::uint64_t> value);

  // The text written so far; the writer is empty afterwards.
  std::string take();

 private:
  // Writes the "," that separates this value or key from the one before it.
  void separate();

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace sorvane::app
