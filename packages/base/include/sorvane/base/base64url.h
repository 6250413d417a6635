// Unpadded URL-safe Base64 (RFC 4648 section 5 without '='), the form of every
// token, credential, device id and preview id the system writes.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::base64url {

std::string encode(std::span<const std::uint8_t> bytes);

// Appends the encoding of `bytes` to `out` (any container of char with
// push_back), so a caller can keep secret text in a buffer it wipes.
template <typename Out>
void encode_into(std::span<const std::uint8_t> bytes, Out& out) {
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
  out.push_back(alphabet[(v >> 18) & 63]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
}

// Strict decoding: only the URL-safe alphabet, no padding, no whitespace, and
// the unused low bits of the last character must be zero (so each byte string
// has exactly one accepted text). Nothing on any flaw.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace sorvane::base64url
