// The strict reader. One pass over the bytes, recursive descent; the recursion
// depth is bounded by ParseOptions::max_depth, checked before each descent.
#include <string>
#include <unordered_map>
#include <utility>

#include "sorvane/protocol/json.h"

namespace sorvane::protocol::json {

namespace {

// Reads one JSON text into a Value tree, or reports a single ParseError. parse checks the size and
// the byte-order mark, then runs a Parser, whose parse_value picks a reader by the first byte and
// recurses through arrays and objects. The readers share the cursor pos_, which only moves
// forward, and they answer false after storing the cause in error_, so the first fault ends the
// whole parse. Numbers stay as text, while strings are unescaped and their UTF-8 is checked on the
// way.
class Parser {
 public:
  // Both the text and the options are borrowed, so they must outlive the Parser; parse below keeps
  // it as a temporary within one expression.
  Parser(std::string_view text, const ParseOptions& options) : text_(text), options_(options) {}

  std::expected<Value, ParseError> run() {
    skip_ws();
    Value v;
    // The top value sits at depth 0 and a container adds 1 on entry. With max_depth 1, [] is read
    // and [[]] gives TooDeep.
    if (!parse_value(v, 0)) return std::unexpected(error_);
    skip_ws();
    // Anything but whitespace after the first value is refused, so "1 2" or "{}x" is a Syntax
    // error.
    if (pos_ != text_.size()) return std::unexpected(ParseError::Syntax);
    return v;
  }

 private:
  // Returns false so that a reader can record the cause and leave in one statement; run reads
  // error_ only after such a false.
  bool fail(ParseError e) {
    error_ = e;
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise be negative and
  // pass for a control character. The caller checks at_end first.
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  void skip_ws() {
    while (!at_end()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool consume_literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off "tru" compares unequal instead of reading
    // past the end.
    if (text_.substr(pos_, word.size()) != word) return fail(ParseError::Syntax);
    pos_ += word.size();
    return true;
  }

  bool parse_value(Value& out, std::uint32_t depth) {
    if (at_end()) return fail(ParseError::Syntax);
    switch (text_[pos_]) {
      case '{': return parse_object(out, depth + 1);
      case '[': return parse_array(out, depth + 1);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = Value::from_string(std::move(s));
        return true;
      }
      case 't':
        if (!consume_literal("true")) return false;
        out = Value::from_bool(true);
        return true;
      case 'f':
        if (!consume_literal("false")) return false;
        out = Value::from_bool(false);
        return true;
      case 'n':
        if (!consume_literal("null")) return false;
        out = Value::null();
        return true;
      // Stray bytes land here too; parse_number refuses whatever does not start with a minus sign
      // or a digit.
      default: return parse_number(out);
    }
  }

  bool parse_array(Value& out, std::uint32_t depth) {
    if (depth > options_.max_depth) return fail(ParseError::TooDeep);
    ++pos_;  // '['
    out = Value::empty_array();
    skip_ws();
    // An empty array is accepted only here, before the loop. In "[1,]" the bracket after the comma
    // goes to parse_value and fails, so trailing commas are refused.
    if (!at_end() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      Value element;
      // Passes its own depth on unchanged; parse_value adds the 1 if the element is itself a
      // container.
      if (!parse_value(element, depth)) return false;
      out.items().push_back(std::move(element));
      skip_ws();
      if (at_end()) return fail(ParseError::Syntax);
      const char c = text_[pos_++];
      if (c == ']') return true;
      if (c != ',') return fail(ParseError::Syntax);
    }
  }

  bool parse_object(Value& out, std::uint32_t depth) {
    if (depth > options_.max_depth) return fail(ParseError::TooDeep);
    ++pos_;  // '{'
    out = Value::empty_object();
    skip_ws();
    if (!at_end() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    // Key -> member index, so a large object never costs a quadratic scan.
    std::unordered_map<std::string, std::size_t> index;
    // Taken only after out has become an object. out is not assigned again below, so the reference
    // stays good while nested values are parsed into their own locals.
    auto& members = out.members();
    for (;;) {
      skip_ws();
      // A key must follow a comma as well as the opening brace, which is what refuses {"a":1,}.
      if (at_end() || text_[pos_] != '"') return fail(ParseError::Syntax);
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (at_end() || text_[pos_] != ':') return fail(ParseError::Syntax);
      ++pos_;
      skip_ws();
      Value value;
      if (!parse_value(value, depth)) return false;
      // Repeats are stored side by side in this mode, and the index stays empty.
      if (options_.duplicates == DuplicateKeys::KeepAll) {
        members.push_back(Member{std::move(key), std::move(value)});
      } else {
        // key is passed as an lvalue, so the map copies it and the string can still be moved into
        // the member below. The stored number is the position the new member is about to take.
        auto [it, inserted] = index.try_emplace(key, members.size());
        if (inserted) {
          members.push_back(Member{std::move(key), std::move(value)});
        } else if (options_.duplicates == DuplicateKeys::Refuse) {
          // The repeated member's value has been parsed by now, so a fault inside that value is
          // reported instead of the duplicate.
          return fail(ParseError::DuplicateKey);
        } else {
          // The later value takes the earlier member's place: {"a":1,"b":2,"a":3} becomes a=3, b=2
          // in that order.
          members[it->second].value = std::move(value);
        }
      }
      skip_ws();
      if (at_end()) return fail(ParseError::Syntax);
      const char c = text_[pos_++];
      if (c == '}') return true;
      if (c != ',') return fail(ParseError::Syntax);
    }
  }

  bool parse_number(Value& out) {
    const std::size_t start = pos_;
    bool negative = false;
    bool other = false;
    if (text_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end()) return fail(ParseError::Syntax);
    // A leading zero ends the integer part. For "01" the number is 0 and the leftover 1 is refused
    // by whoever reads on.
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    } else {
      return fail(ParseError::Syntax);
    }
    if (!at_end() && text_[pos_] == '.') {
      other = true;
      ++pos_;
      // A point needs a digit after it, so "1." fails; the exponent has the same rule below, so
      // "1e" and "1e+" fail too.
      if (at_end() || !is_digit(text_[pos_])) return fail(ParseError::Syntax);
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      other = true;
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (at_end() || !is_digit(text_[pos_])) return fail(ParseError::Syntax);
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    // A fraction or exponent outranks the sign: -1.5 and 1e2 are Other, -7 and -0 are Negative, 7
    // is Unsigned.
    const NumberKind kind = other ? NumberKind::Other : negative ? NumberKind::Negative : NumberKind::Unsigned;
    // The source spelling is kept as it is, so no digits are lost and range checks wait until a
    // caller asks for an integer type.
    out = Value::from_number_text(kind, std::string(text_.substr(start, pos_ - start)));
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; pos_ is on the first digit.
  bool read_hex4(std::uint32_t& out) {
    // pos_ never exceeds the size here, so the unsigned subtraction cannot wrap.
    if (text_.size() - pos_ < 4) return fail(ParseError::Syntax);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(text_[pos_ + i]);
      if (d < 0) return fail(ParseError::Syntax);
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    pos_ += 4;
    out = v;
    return true;
  }

  // Writes one code point in the shortest form. U+00E9 takes the second branch: 0xE9 >> 6 is 3,
  // giving 0xC3, and the low six bits 0x29 give 0xA9. Surrogates must be resolved by the caller.
  static void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Length of the well-formed UTF-8 sequence starting at pos_ (a byte >= 0x80),
  // or 0 when it is ill-formed: no overlongs, no surrogates, nothing above
  // U+10FFFF, no truncation.
  std::size_t utf8_sequence_length() const {
    // Past the end this yields 0, which is no continuation byte, so a truncated sequence fails the
    // ordinary tests without a separate length check.
    const auto at = [&](std::size_t i) -> unsigned {
      return pos_ + i < text_.size() ? static_cast<unsigned char>(text_[pos_ + i]) : 0u;
    };
    const auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
    const unsigned b0 = at(0);
    // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      const unsigned b1 = at(1);
      // The second byte's range carries the special cases: after 0xE0 the raised floor shuts out
      // overlongs, and after 0xED the lowered ceiling shuts out the surrogates D800 to DFFF.
      const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
      const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
      return (b1 >= lo && b1 <= hi && cont(at(2))) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      const unsigned b1 = at(1);
      // Likewise, 0xF0 needs at least 0x90 to avoid overlongs, and 0xF4 stops at 0x8F, which is
      // U+10FFFF.
      const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
      const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
      return (b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3))) ? 4 : 0;
    }
    return 0;
  }

  // pos_ is on the opening quotation mark.
  bool parse_string(std::string& out) {
    ++pos_;
    for (;;) {
      // Copy the run of plain bytes in one go.
      const std::size_t run = pos_;
      while (!at_end()) {
        const unsigned char c = peek();
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_.substr(run, pos_ - run));
      if (at_end()) return fail(ParseError::Syntax);
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control bytes, a newline among them, must be written as escapes.
      if (c < 0x20) return fail(ParseError::Syntax);
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length();
        if (n == 0) return fail(ParseError::InvalidUtf8);
        out.append(text_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      // A backslash escape.
      ++pos_;
      if (at_end()) return fail(ParseError::Syntax);
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!read_hex4(cp)) return false;
          // A low surrogate is legal only as the second half of a pair, which is consumed below;
          // met here it stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(ParseError::InvalidUtf8);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The other half must follow at once as another escape.
            if (text_.substr(pos_, 2) != "\\u") return fail(ParseError::InvalidUtf8);
            pos_ += 2;
            std::uint32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail(ParseError::InvalidUtf8);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail(ParseError::Syntax);
      }
    }
  }

  std::string_view text_;
  const ParseOptions& options_;
  std::size_t pos_ = 0;
  ParseError error_ = ParseError::Syntax;
};

}  // namespace

std::string_view parse_error_text(ParseError e) {
  switch (e) {
    case ParseError::TooLarge: return "The JSON text is too large.";
    case ParseError::ByteOrderMark: return "The JSON text starts with a byte-order mark.";
    case ParseError::Syntax: return "The JSON text is not well formed.";
    case ParseError::InvalidUtf8: return "The JSON text holds invalid UTF-8 or a lone surrogate.";
    case ParseError::TooDeep: return "The JSON text is nested too deeply.";
    case ParseError::DuplicateKey: return "The JSON text repeats a key within an object.";
  }
  // Reached only for a value outside the cases above; it needs some text, and gets that of Syntax.
  return "The JSON text is not well formed.";
}

std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  if (text.size() > options.max_bytes) return std::unexpected(ParseError::TooLarge);
  // Skipped whitespace does not include the mark, so it would fail anyway; testing it here gives
  // the caller a more exact error.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(ParseError::ByteOrderMark);
  return Parser(text, options).run();
}

}  // namespace sorvane::protocol::json
