// The document model: construction, typed views and object member handling.
#include <limits>
#include <utility>

#include "sorvane/protocol/json.h"

namespace sorvane::protocol::json {

namespace {

// Digits of an Unsigned-kind number text (or the part after "-") as a u64;
// none on overflow or on anything but digits.
std::optional<std::uint64_t> digits_value(std::string_view digits) {
  // Reached by a number text of just "-", whose remainder is empty.
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With n =
    // 1844674407370955161 a final 5 gives exactly the maximum and passes, while a final 6 lowers
    // the quotient to 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept = default;

Value Value::null() { return Value(); }

Value Value::from_bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::from_u64(std::uint64_t n) {
  return from_number_text(NumberKind::Unsigned, std::to_string(n));
}

Value Value::from_i64(std::int64_t n) {
  // Zero and above are tagged Unsigned, so as_u64 can read them back and they equal the same
  // number made by from_u64.
  return from_number_text(n < 0 ? NumberKind::Negative : NumberKind::Unsigned, std::to_string(n));
}

Value Value::from_string(std::string text) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(text);
  return v;
}

// The text is not checked against the kind. The integer views rescan it and answer none if it does
// not fit, but the writers emit it as it stands.
Value Value::from_number_text(NumberKind kind, std::string text) {
  Value v;
  v.kind_ = Kind::Number;
  v.number_kind_ = kind;
  v.text_ = std::move(text);
  return v;
}

Value Value::empty_array() {
  Value v;
  v.kind_ = Kind::Array;
  return v;
}

Value Value::empty_object() {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}

std::optional<bool> Value::as_bool() const {
  if (kind_ != Kind::Bool) return std::nullopt;
  return bool_;
}

std::optional<std::uint64_t> Value::as_u64() const {
  // Goes by the spelling, not the numeric value: 1.0 and 1e2 are Other and -0 is Negative, so all
  // three answer none.
  if (kind_ != Kind::Number || number_kind_ != NumberKind::Unsigned) return std::nullopt;
  return digits_value(text_);
}

std::optional<std::uint32_t> Value::as_u32() const {
  const auto n = as_u64();
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::int64_t> Value::as_i64() const {
  if (kind_ != Kind::Number) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (number_kind_ == NumberKind::Unsigned) {
    const auto n = digits_value(text_);
    if (!n || *n > kMax) return std::nullopt;
    return static_cast<std::int64_t>(*n);
  }
  if (number_kind_ == NumberKind::Negative) {
    if (text_.empty() || text_[0] != '-') return std::nullopt;
    const auto n = digits_value(std::string_view(text_).substr(1));
    // The negative side reaches one further: 9223372036854775808 is allowed after a minus sign but
    // not without it.
    if (!n || *n > kMax + 1) return std::nullopt;
    // That magnitude does not fit a positive int64, so it cannot be cast and negated like the
    // rest.
    if (*n == kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*n);
  }
  return std::nullopt;
}

std::optional<std::int32_t> Value::as_i32() const {
  const auto n = as_i64();
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*n);
}

const std::string* Value::as_string() const {
  // Numbers keep their spelling in text_ too, so the kind must be tested. The pointer refers into
  // this Value and lasts no longer than its text.
  return kind_ == Kind::String ? &text_ : nullptr;
}

void Value::push_back(Value v) {
  // Pushing onto anything but an array throws away what was held and starts a new array.
  if (kind_ != Kind::Array) *this = empty_array();
  items_.push_back(std::move(v));
}

const Value* Value::find(std::string_view key) const {
  // Searches from the back so that the last of several equal keys wins, as in the sorted writer.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // as_const selects the const overload; without it this function would call itself forever.
  // Casting the const away is sound because this object is not const here.
  return const_cast<Value*>(std::as_const(*this).find(key));
}

std::size_t Value::count(std::string_view key) const {
  std::size_t n = 0;
  for (const auto& m : members_) n += (m.key == key) ? 1 : 0;
  return n;
}

bool Value::has_duplicate_keys() const {
  // Objects built here are small; the parser's own duplicate handling uses a
  // hash index, so this quadratic scan only serves callers' checks.
  for (std::size_t i = 0; i < members_.size(); ++i) {
    for (std::size_t j = i + 1; j < members_.size(); ++j) {
      if (members_[i].key == members_[j].key) return true;
    }
  }
  return false;
}

void Value::set(std::string key, Value v) {
  if (kind_ != Kind::Object) *this = empty_object();
  // The size stands for "not found", as no member can have that index.
  std::size_t first = members_.size();
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].key == key) {
      first = i;
      break;
    }
  }
  if (first == members_.size()) {
    members_.push_back(Member{std::move(key), std::move(v)});
    return;
  }
  members_[first].value = std::move(v);
  // Drop the later members of the same name, keeping the order of the rest.
  std::size_t out = first + 1;
  for (std::size_t i = first + 1; i < members_.size(); ++i) {
    if (members_[i].key == key) continue;
    // Closes the gaps in place. Setting a in a, b, a, c skips the second a, moves c from index 3
    // to 2, and the resize then cuts the list to three. The test avoids moving a member onto
    // itself.
    if (out != i) members_[out] = std::move(members_[i]);
    ++out;
  }
  members_.resize(out);
}

void Value::append(std::string key, Value v) {
  if (kind_ != Kind::Object) *this = empty_object();
  // Does not look for an existing key, so unlike set it can create duplicates; in exchange it
  // needs no scan.
  members_.push_back(Member{std::move(key), std::move(v)});
}

std::size_t Value::erase(std::string_view key) {
  return std::erase_if(members_, [&](const Member& m) { return m.key == key; });
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.bool_ == b.bool_;
    // Compares spelling, so 100 and 1e2 differ.
    case Value::Kind::Number: return a.number_kind_ == b.number_kind_ && a.text_ == b.text_;
    case Value::Kind::String: return a.text_ == b.text_;
    case Value::Kind::Array: return a.items_ == b.items_;
    // Order counts: {"a":1,"b":2} and {"b":2,"a":1} are not equal.
    case Value::Kind::Object: return a.members_ == b.members_;
  }
  return false;
}

}  // namespace sorvane::protocol::json
