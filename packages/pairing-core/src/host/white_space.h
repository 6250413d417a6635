// Trimming of Unicode white space (the White_Space property) at both ends of
// a UTF-8 text, for the texts the person at the Mac or a file gives the
// pairing host. Invalid UTF-8 is never white space and stops the trim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sorvane::pairing::host_text {

inline bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence that fills `s` exactly;
// none otherwise. Only the short forms white space needs are decoded exactly;
// anything else simply is not white space.
inline std::optional<std::uint32_t> decode_exact(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const auto cont = [&](std::size_t i) { return (b(i) & 0xC0) == 0x80; };
  if (s.size() == 1 && b(0) < 0x80) return b(0);
  if (s.size() == 2 && b(0) >= 0xC2 && b(0) <= 0xDF && cont(1)) return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  if (s.size() == 3 && (b(0) & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    const std::uint32_t c = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (c >= 0x800) return c;
  }
  return std::nullopt;
}

// Length of the UTF-8 sequence a lead byte announces (1 for anything else).
inline std::size_t sequence_length(std::uint8_t lead) {
  if (lead >= 0xC0 && lead < 0xE0) return 2;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  return 1;
}

inline std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = sequence_length(static_cast<std::uint8_t>(text.front()));
    if (n > text.size()) break;
    const auto c = decode_exact(text.substr(0, n));
    if (!c || !is_white_space(*c)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // The last sequence starts at the last byte that is not a continuation
    // byte, at most three bytes back.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const auto c = decode_exact(text.substr(start));
    if (!c || !is_white_space(*c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace sorvane::pairing::host_text
