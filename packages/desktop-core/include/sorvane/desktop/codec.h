// Key-value records: the small versioned text format in which the journal
// stores what a planned operation will do and what an applied one did.
//
// Format (UTF-8 text):
//   <header> LF
//   <key> "=" <escaped value> LF      (zero or more lines)
//
// The header names the record kind and its version. Keys are fixed words
// (lowercase letters and underscores) chosen by the record kinds and are
// written unchanged. In a value exactly three characters are escaped, with
// uppercase hexadecimal: "%" as "%25", CR as "%0D", LF as "%0A"; everything
// else, "=" included, is written as is.
//
// A reader accepts exactly one header and rejects a record as a whole on any
// flaw: there is never a partial result.
//
// Thread-safety: Writer and Reader are plain values with no shared state;
// const methods may be called from several threads, anything else needs
// external synchronisation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvane::codec {

// The escapes of the value alphabet; the whole of the format's quoting.
inline constexpr char kEscape = '%';
inline constexpr std::string_view kEscapedPercent = "%25";
inline constexpr std::string_view kEscapedCr = "%0D";
inline constexpr std::string_view kEscapedLf = "%0A";

// Builds one record text. Writing cannot fail.
class Writer {
 public:
  // Starts the text with `header` followed by LF. The header must not hold an
  // LF (it is one line); record kinds pass fixed texts.
  explicit Writer(std::string_view header);

  // Appends the line key "=" escaped(value) LF. Pairs appear in call order.
  // Precondition: `key` holds none of "=", "%", CR, LF (keys are fixed words
  // and are never escaped).
  void put(std::string_view key, std::string_view value);

  // Returns the finished text and leaves the writer empty.
  std::string finish();

 private:
  std::string text_;
};

// One parsed record: its (key, value) pairs in line order, values unescaped,
// repeated keys all kept.
class Reader {
 public:
  using Pair = std::pair<std::string, std::string>;

  // Parses `text` as a record whose first line is exactly `header`. Nothing
  // when the header differs (a CR before the LF makes it differ), when a
  // non-empty line holds no "=", or when a value holds a "%" not followed by
  // "25", "0A" or "0D". Empty lines are skipped; the last line needs no LF.
  static std::optional<Reader> parse(std::string_view text, std::string_view header);

  // The value of the first pair whose key equals `key`; later duplicates are
  // never seen.
  std::optional<std::string> get(std::string_view key) const;

  const std::vector<Pair>& pairs() const { return pairs_; }

 private:
  std::vector<Pair> pairs_;
};

}  // namespace sorvane::codec
