/*
 * Turns key-value pairs into line-based text and back. Writer puts a header on the first line and
 * adds one line per pair, escaping percent signs and line breaks in values so that a value stays
 * on its line. Reader::parse demands the same header, undoes the escapes and keeps the pairs in
 * order for get. Keys are not escaped, only asserted to be plain, so callers must pass fixed,
 * simple ones.
 */
#include "sorvane/desktop/codec.h"

#include <cassert>

namespace sorvane::codec {
namespace {

// Unescapes one value; nothing when a "%" is not followed by exactly "25",
// "0A" or "0D" (uppercase only).
std::optional<std::string> unescape(std::string_view escaped) {
  std::string value;
  value.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c != kEscape) {
      value.push_back(c);
      continue;
    }
    // The count includes the "%" itself: a value ending in "%0" has 2 characters left and is
    // refused.
    if (escaped.size() - i < 3) return std::nullopt;
    const std::string_view code = escaped.substr(i, 3);
    if (code == kEscapedPercent) {
      value.push_back('%');
    } else if (code == kEscapedLf) {
      value.push_back('\n');
    } else if (code == kEscapedCr) {
      value.push_back('\r');
    } else {
      return std::nullopt;
    }
    // The loop's own ++i takes the third character: for "%0A" at 0, i becomes 2, then 3.
    i += 2;
  }
  return value;
}

}  // namespace

Writer::Writer(std::string_view header) {
  assert(header.find('\n') == std::string_view::npos);
  text_.reserve(header.size() + 1);
  text_.append(header);
  text_.push_back('\n');
}

void Writer::put(std::string_view key, std::string_view value) {
  assert(key.find_first_of("=%\r\n") == std::string_view::npos);
  text_.append(key);
  text_.push_back('=');
  for (const char c : value) {
    switch (c) {
      case '%':
        text_.append(kEscapedPercent);
        break;
      case '\r':
        text_.append(kEscapedCr);
        break;
      case '\n':
        text_.append(kEscapedLf);
        break;
      default:
        text_.push_back(c);
    }
  }
  text_.push_back('\n');
}

std::string Writer::finish() {
  std::string done = std::move(text_);
  text_.clear();
  return done;
}

std::optional<Reader> Reader::parse(std::string_view text, std::string_view header) {
  const std::size_t first_lf = text.find('\n');
  const std::string_view first_line = text.substr(0, first_lf);
  if (first_line != header) return std::nullopt;

  Reader reader;
  // A header alone, without a line feed, is a valid record with no pairs.
  if (first_lf == std::string_view::npos) return reader;
  std::string_view rest = text.substr(first_lf + 1);
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.empty()) continue;
    // Only the first "=" separates, so "a=b=c" gives key "a" and value "b=c".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto value = unescape(line.substr(eq + 1));
    if (!value) return std::nullopt;
    reader.pairs_.emplace_back(std::string(line.substr(0, eq)), std::move(*value));
  }
  return reader;
}

// With duplicate keys the first one in the text wins.
std::optional<std::string> Reader::get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace sorvane::codec
