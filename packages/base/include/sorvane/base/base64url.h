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

// Strict decoding: only the URL-safe alphabet, no padding, no whitespace, and
// the unused low bits of the last character must be zero (so each byte string
// has exactly one accepted text). Nothing on any flaw.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace sorvane::base64url
