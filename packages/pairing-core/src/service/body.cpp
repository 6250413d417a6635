// The request-body reader and its media-type test.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "sorvane/pairing/service.h"

namespace sorvane::service {

namespace {

bool visible_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7E) || b == 0x09;
  });
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The number a "content-length" value announces, when it is only digits
// after one optional "+" and fits in 64 bits; none for every other value.
std::optional<std::uint64_t> announced_length(std::string_view value) {
  if (!visible_or_tab(value)) return std::nullopt;
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Reads of the body go through a buffer of at most this many bytes.
constexpr std::size_t kReadStep = 16'384;

}  // namespace

bool is_json_content_type(const Request& request) {
  const auto value = request.first("content-type");
  if (!value || !visible_or_tab(*value)) return false;
  std::string_view piece = value->substr(0, value->find(';'));
  piece = trim(piece);
  constexpr std::string_view kJson = "application/json";
  return field_name_equals(piece, kJson);
}

asio::awaitable<std::expected<std::string, BodyFailure>> read_body(Request& request, std::size_t limit) {
  if (!is_json_content_type(request)) co_return std::unexpected(BodyFailure::Malformed);
  std::optional<std::uint64_t> announced;
  if (const auto length = request.first("content-length")) {
    announced = announced_length(*length);
    if (announced && *announced > limit) co_return std::unexpected(BodyFailure::TooLarge);
  }
  std::string body;
  BodyReader* reader = request.body();
  if (reader == nullptr) co_return body;
  for (;;) {
    // Room for one byte past the limit is enough to tell an oversize body.
    // An announced length only sizes the reads (what it leaves, plus one
    // byte, so the end is still seen); it never decides what is accepted.
    // Small control messages then need no 16 KiB zero-filled buffer.
    std::size_t room = std::min<std::size_t>(kReadStep, limit - body.size() + 1);
    if (announced && *announced >= body.size()) {
      room = std::min<std::size_t>(room, static_cast<std::size_t>(*announced - body.size()) + 1);
    }
    const std::size_t old_size = body.size();
    body.resize(old_size + room);
    const std::optional<std::size_t> got = co_await reader->read(std::span<char>(body.data() + old_size, room));
    if (!got) co_return std::unexpected(BodyFailure::Malformed);
    body.resize(old_size + std::min(*got, room));
    if (*got == 0) co_return body;
    if (body.size() > limit) co_return std::unexpected(BodyFailure::TooLarge);
  }
}

}  // namespace sorvane::service
