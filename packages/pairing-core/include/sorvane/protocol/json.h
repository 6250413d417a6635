// A small JSON document model with a strict reader and two writers, made for
// the phone protocol.
//
// Why our own: the protocol stores and compares the compact bytes of some
// records, so their keys must come out in declaration order with one fixed
// escaping rule, and a reader must be able to tell a repeated key, a
// byte-order mark or too deep a nesting apart from other faults. The model
// therefore keeps an object's members as an ORDERED list (duplicates
// included, when asked for) and keeps every number with its lexical kind and
// its exact text.
//
// Reading (`parse`): exactly one RFC 8259 value, UTF-8 throughout, optionally
// surrounded by space, tab, line feed and carriage return; no byte-order mark;
// no raw control characters in strings; escapes must form Unicode scalar
// values (a lone surrogate escape is a fault); no trailing commas. Faults are
// checked in this order, so a caller can order its own checks around them:
// the size cap first (before any byte is looked at), then a leading
// byte-order mark, then the text itself in one pass, where a syntax fault, too
// deep a nesting or (when refused) a repeated key ends the read at the first
// one met.
//
// Writing: `write_compact` keeps the members in their stored order (the
// declaration order of the record writers); `write_sorted` writes every object
// at every depth with its members in ascending byte order of their keys and,
// like a map, keeps only the last member of a repeated key. Both are compact
// (no white space) and share one escaping rule for texts: '"' and '\' get a
// backslash; 0x08 0x09 0x0A 0x0C 0x0D become \b \t \n \f \r; every other byte
// below 0x20 becomes \u00XX with lower-case hex digits; everything else,
// 0x7F, "/" and non-ASCII included, is copied unchanged. Writers never fail
// and never throw: a text that is not valid UTF-8 is written with each
// ill-formed part replaced by U+FFFD.
//
// Thread-safety: a Value is a plain value type; const methods may be called
// from several threads at once, anything else needs external synchronisation.
// The free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::protocol::json {

// The lexical kind of a number as it was written.
enum class NumberKind : std::uint8_t {
  Unsigned,  // digits only: no sign, no fraction, no exponent ("0", "42").
  Negative,  // "-" and digits only, "-0" included.
  Other,     // anything with a fraction or an exponent ("2.0", "2e0", "-1.5").
};

struct Member;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  // Null. The constructors, the destructor and the assignments are defined out
  // of line: the member list holds a type that is complete only after this
  // class, and some compilers instantiate them eagerly.
  Value();
  ~Value();
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;

  static Value null();
  static Value from_bool(bool b);
  static Value from_u64(std::uint64_t n);
  // Unsigned kind when n >= 0, Negative otherwise.
  static Value from_i64(std::int64_t n);
  static Value from_string(std::string text);
  // A number given by its text, taken as is. The caller vouches that `text` is
  // a valid RFC 8259 number of the given kind; the parser is the usual source.
  static Value from_number_text(NumberKind kind, std::string text);
  static Value empty_array();
  static Value empty_object();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Typed views; none when the value is of another kind.
  std::optional<bool> as_bool() const;
  // Only a number of kind Unsigned whose value fits; never "2.0", "-0", "2e0".
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::uint32_t> as_u32() const;
  // A number of kind Unsigned or Negative whose value fits ("-0" reads as 0).
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::int32_t> as_i32() const;
  // The string's text; none for every other kind.
  const std::string* as_string() const;

  // Number details. Precondition: is_number().
  NumberKind number_kind() const { return number_kind_; }
  const std::string& number_text() const { return text_; }

  // Array elements. Empty for every other kind; push_back turns a
  // non-array value into an array first.
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  void push_back(Value v);

  // Object members in their stored order. Empty for every other kind.
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // The value of the LAST member named `key` (so a repeated key reads as its
  // last value), or null when there is none or this is not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // How many members are named `key`.
  std::size_t count(std::string_view key) const;
  // True when two members of this object (not of nested ones) share a key.
  bool has_duplicate_keys() const;

  // Sets `key` to `v`: the first member named `key` takes the value and every
  // later member of that name is removed; without one, a member is appended.
  // A non-object value is turned into an empty object first.
  void set(std::string key, Value v);
  // Appends a member without looking for an existing one (keeps duplicates).
  // A non-object value is turned into an empty object first.
  void append(std::string key, Value v);
  // Removes every member named `key`; answers how many were removed.
  std::size_t erase(std::string_view key);

  // Structural equality: same kind; numbers by kind and text; strings byte for
  // byte; arrays element by element; objects member by member in stored order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  NumberKind number_kind_ = NumberKind::Unsigned;
  std::string text_;  // the string, or the number's text
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

// ---------------------------------------------------------------------------
// Reading

// What a repeated key within one object does.
enum class DuplicateKeys : std::uint8_t {
  KeepLast,  // the later value replaces the earlier one; no fault.
  Refuse,    // the read fails with ParseError::DuplicateKey.
  KeepAll,   // both members are kept, in order (see Value::has_duplicate_keys).
};

struct ParseOptions {
  // Longest accepted text in bytes; a longer one fails with TooLarge before any
  // byte is examined.
  std::size_t max_bytes = 262'144;
  // Deepest accepted nesting of arrays and objects, the outermost counting as
  // one; one level more fails with TooDeep. Also bounds the reader's recursion.
  std::uint32_t max_depth = 127;
  DuplicateKeys duplicates = DuplicateKeys::KeepLast;
};

enum class ParseError : std::uint8_t {
  TooLarge,       // longer than max_bytes
  ByteOrderMark,  // starts with EF BB BF
  Syntax,         // not exactly one well-formed JSON value
  InvalidUtf8,    // ill-formed UTF-8 or a lone surrogate escape in a string
  TooDeep,        // nesting deeper than max_depth
  DuplicateKey,   // a repeated key under DuplicateKeys::Refuse
};

// Fixed English texts of the parse errors (never sent to a phone).
std::string_view parse_error_text(ParseError e);

std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

// ---------------------------------------------------------------------------
// Writing

// Appends the quoted, escaped form of `text` to `out`.
void write_string(std::string& out, std::string_view text);

// Appends the compact form of `v`, object members in stored order.
void write_compact(std::string& out, const Value& v);
std::string to_compact(const Value& v);

// Appends the compact form of `v`, object members in ascending byte order of
// their keys at every depth, the last of a repeated key only. This is the form
// of every reply to a phone.
void write_sorted(std::string& out, const Value& v);
std::string to_sorted(const Value& v);

}  // namespace sorvane::protocol::json
