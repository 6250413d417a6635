/*
 * Decides whether a string may serve as a single file name, refusing with InvalidFilename
 * otherwise. The name must be one normal path component; it is then decoded to code points, which
 * are checked for forbidden characters, for a trailing space or dot, and for a device name such as
 * CON before the first dot. Nothing is repaired or rewritten: the caller gets success or a
 * refusal.
 */
#include "sorvane/desktop/safe_names.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sorvane/base/text.h"
#include "sorvane/desktop/fsops.h"

namespace sorvane {
namespace {

// Code points of well-formed UTF-8 (the output of utf8_lossy).
std::vector<char32_t> code_points(std::string_view utf8) {
  std::vector<char32_t> out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    auto byte = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the sequence length and how many of its bits count. C3 A9 has length 2:
    // 0x03 shifted left by 6, plus 0x29, gives U+00E9.
    int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? byte : length == 2 ? (byte & 0x1F) : length == 3 ? (byte & 0x0F) : (byte & 0x07);
    for (int k = 1; k < length && i + static_cast<size_t>(k) < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]) & 0x3F);
    }
    out.push_back(cp);
    i += static_cast<size_t>(length);
  }
  return out;
}

bool is_forbidden(char32_t c) {
  switch (c) {
    case U'\0': case U'"': case U'*': case U'/': case U':':
    case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return c < 0x20;
  }
}

bool stem_is(const std::vector<char32_t>& stem, std::u32string_view word) {
  return stem.size() == word.size() && std::equal(stem.begin(), stem.end(), word.begin());
}

// Takes a copy so that upper-casing stays local. Only ASCII letters are folded, so "con" and "Con"
// both match.
bool is_reserved(std::vector<char32_t> stem) {
  for (auto& c : stem) {
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  }
  if (stem_is(stem, U"CON") || stem_is(stem, U"PRN") || stem_is(stem, U"AUX") || stem_is(stem, U"NUL")) {
    return true;
  }
  if (stem.size() != 4) return false;
  bool com = stem[0] == U'C' && stem[1] == U'O' && stem[2] == U'M';
  bool lpt = stem[0] == U'L' && stem[1] == U'P' && stem[2] == U'T';
  if (!com && !lpt) return false;
  char32_t last = stem[3];
  // COM1 to COM9 and the superscript digits one to three are reserved, likewise for LPT. COM0
  // passes here, and COM10 already failed the length test.
  return (last >= U'1' && last <= U'9') || last == U'\u00B9' || last == U'\u00B2' || last == U'\u00B3';
}

}  // namespace

std::expected<void, SafetyError> validate_filename(std::string_view name) {
  const auto refuse = std::unexpected(SafetyError(SafetyErrorKind::InvalidFilename));

  auto parts = fsops::components(name);
  if (parts.size() != 1 || parts.front().kind != fsops::ComponentKind::Normal) return refuse;

  std::vector<char32_t> chars = code_points(utf8_lossy(name));
  for (char32_t c : chars) {
    if (is_forbidden(c)) return refuse;
  }
  // Not empty: the component rule above needs one normal name.
  if (chars.back() == U' ' || chars.back() == U'.') return refuse;

  // The stem ends at the first dot, not the last: "nul.tar.gz" gives "nul" and is refused, while
  // ".nul" gives an empty stem and passes.
  std::vector<char32_t> stem;
  for (char32_t c : chars) {
    if (c == U'.') break;
    stem.push_back(c);
  }
  if (is_reserved(std::move(stem))) return refuse;
  return {};
}

}  // namespace sorvane
