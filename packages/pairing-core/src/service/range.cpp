/*
 * Turns an optional range header and a total length into one inclusive span of bytes, and formats
 * the matching content-range texts. resolve_range accepts a single range in the forms first-last,
 * first- and -suffix, then shortens the span to the caller's maximum. Input it cannot use,
 * including an empty resource, gives Unsatisfiable, for which unsatisfied_content_range supplies
 * the text with the total alone.
 */
#include "sorvane/pairing/range.h"

#include <algorithm>
#include <limits>

namespace sorvane::media {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMaxDigits = 19;  // 19 nines still fit in 64 bits

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// 1 to 19 ASCII digits and nothing else; none otherwise.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // The digit limit also rules out overflow in the loop below, so no check is needed at each step.
  if (text.empty() || text.size() > kMaxDigits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

std::expected<RangeSpan, Unsatisfiable> resolve_range(std::optional<std::string_view> range, std::uint64_t length,
                                                      std::uint64_t max_span) {
  if (length == 0) return std::unexpected(Unsatisfiable{});
  std::uint64_t start = 0;
  std::uint64_t end_limit = length - 1;
  if (range.has_value()) {
    std::string_view text = trim(*range);
    constexpr std::string_view kUnit = "bytes=";
    if (!text.starts_with(kUnit)) return std::unexpected(Unsatisfiable{});
    text.remove_prefix(kUnit.size());
    // Only the first dash separates the two sides. For "bytes=0-1,5-6" the right side is "1,5-6",
    // which is not a number, so a list of ranges is refused.
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) return std::unexpected(Unsatisfiable{});
    const std::string_view left = trim(text.substr(0, dash));
    const std::string_view right = trim(text.substr(dash + 1));
    if (!left.empty()) {
      const auto first = parse_number(left);
      if (!first || *first >= length) return std::unexpected(Unsatisfiable{});
      start = *first;
      if (!right.empty()) {
        const auto last = parse_number(right);
        if (!last || *last < start) return std::unexpected(Unsatisfiable{});
        // An end past the resource is shortened, not refused: "bytes=900-2000" of 1000 bytes ends
        // at 999.
        end_limit = std::min(*last, length - 1);
      }
    } else {
      if (right.empty()) return std::unexpected(Unsatisfiable{});
      const auto suffix = parse_number(right);
      if (!suffix || *suffix == 0) return std::unexpected(Unsatisfiable{});
      // A suffix counts from the end: -300 of 1000 bytes starts at 700. One longer than the
      // resource means all of it, and the test keeps the subtraction from wrapping.
      start = *suffix < length ? length - *suffix : 0;
    }
  }
  // The last offset a span of max(max_span, 1) bytes may reach, saturating one
  // below the largest value instead of wrapping.
  const std::uint64_t width = std::max<std::uint64_t>(max_span, 1) - 1;
  // With a maximum of 100 the width is 99, so a start of 200 reaches 299.
  const std::uint64_t reach = start > kMaxU64 - 1 - width ? kMaxU64 - 1 : start + width;
  return RangeSpan{start, std::min(end_limit, reach)};
}

bool is_visible_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed. An empty value
    // passes.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

std::string content_range(const RangeSpan& span, std::uint64_t total) {
  return "bytes " + std::to_string(span.start) + "-" + std::to_string(span.end) + "/" + std::to_string(total);
}

std::string unsatisfied_content_range(std::uint64_t total) { return "bytes */" + std::to_string(total); }

}  // namespace sorvane::media
