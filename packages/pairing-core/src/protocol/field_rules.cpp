// Text and number rules of the phone protocol. Every rule walks the text once
// and allocates nothing; a text that is not valid UTF-8 is refused.
#include "sorvane/protocol/field_rules.h"

#include <array>

namespace sorvane::protocol {
namespace {

// Decodes one scalar value starting at `text[pos]`, advancing `pos`. Answers
// false (and leaves `pos` unspecified) on any ill-formed sequence: stray
// continuation bytes, truncated sequences, overlong forms, surrogates and
// values above U+10FFFF.
bool next_scalar(std::string_view text, std::size_t& pos, char32_t& out) {
  // Plain char may be signed, and a byte such as 0xE2 would then compare as negative; the range
  // checks need it unsigned. The caller must ensure that `pos` is inside the text.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    out = lead;
    pos += 1;
    return true;
  }
  std::size_t len = 0;
  char32_t value = 0;
  // These bounds apply to the second byte only; later bytes may use the full range 0x80 to 0xBF.
  // Narrowing them for certain lead bytes is enough to exclude overlong forms, surrogates and
  // values that are too high.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which have a
  // one-byte form.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return false;
  }
  // Checked before the loop so that byte(pos + i) cannot read past the end of a truncated
  // sequence.
  if (text.size() - pos < len) return false;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char c = byte(pos + i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (c < min || c > max) return false;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (c & 0x3F);
  }
  out = value;
  pos += len;
  return true;
}

// Built at compile time so that the check costs one lookup per byte. Bytes of 0x80 and above stay
// false, which makes text that passes pure ASCII, with byte count equal to character count.
constexpr std::array<bool, 256> make_opaque_alphabet() {
  std::array<bool, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (const char c : {'-', '.', ':', '_'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr std::array<bool, 256> kOpaqueAlphabet = make_opaque_alphabet();

// True for empty text, so callers test for emptiness themselves.
bool all_opaque_alphabet(std::string_view text) {
  for (const char c : text) {
    if (!kOpaqueAlphabet[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The shared core of free_text, short_text and is_display_name: valid UTF-8,
// 1 to `max_units` UTF-16 units, no C0 control and no DEL. C1 controls are
// allowed here on purpose.
bool plain_text(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    if (!next_scalar(text, pos, c)) return false;
    if (c < 0x20 || c == 0x7F) return false;
    // A scalar above U+FFFF takes a surrogate pair in UTF-16 and counts as two units, so 128 such
    // characters fill a limit of 256.
    units += c > 0xFFFF ? 2 : 1;
    if (units > max_units) return false;
  }
  return units >= 1;
}

// The characters with the Unicode White_Space property, including some outside ASCII such as
// U+00A0 and U+3000.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Two ASCII digits at `pos` as a number, or -1.
int two_digits(std::string_view text, std::size_t pos) {
  // Reads two bytes unchecked; callers must have made sure that pos + 1 is inside the text.
  if (!is_digit(text[pos]) || !is_digit(text[pos + 1])) return -1;
  return (text[pos] - '0') * 10 + (text[pos + 1] - '0');
}

bool is_month_number(std::string_view text, std::size_t pos) {
  const int month = two_digits(text, pos);
  return month >= 1 && month <= 12;
}

// Expects a month already checked to be 1 to 12, as the default branch answers 31 for anything
// else. By the leap rule, 2000 has a 29 February and 1900 does not.
int days_in_month(int year, int month) {
  switch (month) {
    case 2: {
      const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
      return leap ? 29 : 28;
    }
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    default:
      return 31;
  }
}

}  // namespace

// Empty text gives 0, while ill-formed text gives nullopt, so callers can tell the two apart.
std::optional<std::size_t> utf16_units(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    if (!next_scalar(text, pos, c)) return std::nullopt;
    units += c > 0xFFFF ? 2 : 1;
  }
  return units;
}

std::optional<std::size_t> char_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    if (!next_scalar(text, pos, c)) return std::nullopt;
    ++count;
  }
  return count;
}

bool is_opaque_id(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  if (!all_opaque_alphabet(text)) return false;
  if (text.find("..") != std::string_view::npos) return false;
  if (text.front() == '.') return false;
  // Refuses a start that looks like a drive letter: "c:x" fails, while "ab:x" passes.
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') return false;
  return true;
}

// Looser than is_opaque_id in form, though shorter: "..", a leading dot and a drive-like start are
// all accepted here.
bool is_source_id(std::string_view text) {
  return !text.empty() && text.size() <= 128 && all_opaque_alphabet(text);
}

bool free_text(std::string_view text) { return plain_text(text, 2048); }

bool short_text(std::string_view text) { return plain_text(text, 256); }

bool is_display_name(std::string_view text) {
  if (!plain_text(text, 128)) return false;
  if (text == "." || text == "..") return false;
  return text.find_first_of("/\\") == std::string_view::npos;
}

std::optional<std::string> clean_folder_name(std::string_view text) {
  // Find the first and last non-white-space characters, decoding as we go so
  // that an ill-formed byte anywhere refuses the name.
  std::size_t begin = std::string_view::npos;
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t c = 0;
    if (!next_scalar(text, pos, c)) return std::nullopt;
    if (!is_white_space(c)) {
      if (begin == std::string_view::npos) begin = start;
      // `pos` is already past the character, so `end` is exclusive. For "  a b " begin is 2 and
      // end is 5, which keeps the inner space and gives "a b".
      end = pos;
    }
  }
  if (begin == std::string_view::npos) return std::nullopt;
  const std::string_view trimmed = text.substr(begin, end - begin);

  // Tested after trimming, so spaces in front cannot hide a leading dot. The trimmed text holds at
  // least one character, so front() is valid.
  if (trimmed.front() == '.') return std::nullopt;
  std::size_t count = 0;
  pos = 0;
  while (pos < trimmed.size()) {
    char32_t c = 0;
    next_scalar(trimmed, pos, c);  // already validated above
    // Unlike plain_text, this also refuses the C1 controls, 0x80 to 0x9F.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\') return std::nullopt;
    // The limit counts scalar values, not bytes or UTF-16 units, so 100 emoji of one scalar each
    // still pass.
    if (++count > 100) return std::nullopt;
  }
  return std::string(trimmed);
}

bool is_utc_timestamp(std::string_view text) {
  // The two forms are "2024-02-29T12:00:00Z" with 20 bytes and "2024-02-29T12:00:00.000Z" with 24.
  if (text.size() != 20 && text.size() != 24) return false;
  if (text.back() != 'Z') return false;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    char expected = 0;
    switch (i) {
      case 4:
      case 7:
        expected = '-';
        break;
      case 10:
        expected = 'T';
        break;
      case 13:
      case 16:
        expected = ':';
        break;
      case 19:
        expected = '.';  // only reached in the 24-byte form
        break;
      default:
        break;
    }
    // Positions without a fixed separator must hold a digit, so the two_digits calls below cannot
    // return -1.
    if (expected != 0 ? text[i] != expected : !is_digit(text[i])) return false;
  }
  const int year = two_digits(text, 0) * 100 + two_digits(text, 2);
  const int month = two_digits(text, 5);
  const int day = two_digits(text, 8);
  const int hour = two_digits(text, 11);
  const int minute = two_digits(text, 14);
  const int second = two_digits(text, 17);
  if (month < 1 || month > 12) return false;
  if (day < 1 || day > days_in_month(year, month)) return false;
  // A leap second written as 60 is refused.
  return hour <= 23 && minute <= 59 && second <= 59;
}

bool is_pile_id(std::string_view text) {
  if (text == "big_videos" || text == "screenshots") return true;
  // "month:" takes 6 bytes, the year 4, the dash 1 and the month 2, making 13 as in
  // "month:2024-07". The length test also keeps the fixed indexes below in range.
  if (text.size() != 13 || !text.starts_with("month:")) return false;
  for (const std::size_t i : {6u, 7u, 8u, 9u}) {
    if (!is_digit(text[i])) return false;
  }
  return text[10] == '-' && is_month_number(text, 11);
}

bool is_safe_integer(std::uint64_t value) { return value <= kMaxSafeInteger; }

bool is_page_limit(std::uint32_t value) { return value >= 1 && value <= 100; }

// An absent offset is accepted; a given one may reach 840 minutes, or 14 hours, either way.
bool is_utc_offset(std::optional<std::int32_t> minutes) {
  return !minutes || (*minutes >= -840 && *minutes <= 840);
}

}  // namespace sorvane::protocol
