// Text helpers shared by every package: lossy UTF-8 display, strict UTF-8
// checks and lowercase hexadecimal.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The display form of arbitrary bytes: every maximal ill-formed subpart is
// replaced by U+FFFD, exactly as the Unicode "substitution of maximal subparts"
// practice (and Rust's from_utf8_lossy) does.
std::string utf8_lossy(std::string_view bytes);

// Lowercase hexadecimal of `bytes`.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);
// Decodes hexadecimal of either case; nothing for odd lengths or other characters.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace sorvane
