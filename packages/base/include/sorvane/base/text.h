// Text helpers shared by every package: lossy UTF-8 display, strict UTF-8
// checks, the escaped form of paths that are not UTF-8, and lowercase
// hexadecimal.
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

// The longest leading part of `utf8` (well-formed UTF-8, such as a display
// form) that holds at most `max_bytes` bytes and ends between two
// characters: a name cut to fit a limit never ends in half a character.
std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes);

// The escaped form of a path's bytes, for a record that holds text but must
// give back the exact path (a name on Linux is any bytes but "/"): every byte
// that is "%", a control character (below 0x20, or 0x7F) or not ASCII (0x80
// and above) becomes "%" and two uppercase hexadecimal digits; every other
// byte stays. The result is printable ASCII, so "Holiday Photos \xE9" reads
// "Holiday Photos %E9".
std::string escape_path_bytes(std::string_view bytes);
// The bytes of an escaped text. Strict, so that each byte string has exactly
// one accepted text: nothing for a "%" without two uppercase hexadecimal
// digits, an escape of a byte that stays as it is, or a byte that should have
// been escaped.
std::optional<std::string> unescape_path_bytes(std::string_view text);

// Lowercase hexadecimal of `bytes`.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);
// Decodes hexadecimal of either case; nothing for odd lengths or other characters.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace sorvane
