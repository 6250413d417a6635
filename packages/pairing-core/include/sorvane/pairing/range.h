// Byte ranges of the media route: reading a phone's "range" header into one
// inclusive span of a file, and the header texts that describe the answer.
//
// Only single ranges exist here. A value that asks for several ranges, uses
// another unit, a sign, or anything the rules below do not name is
// unsatisfiable, and the route answers 416; nothing is ever guessed.
//
// Thread-safety: every function is pure; any thread may call any of them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane::media {

// One inclusive span of a file: start <= end < the file's length.
struct RangeSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  std::uint64_t length() const { return end - start + 1; }
  friend bool operator==(const RangeSpan&, const RangeSpan&) = default;
};

// The one way a range fails: nothing of the file can be answered.
struct Unsatisfiable {
  friend bool operator==(const Unsatisfiable&, const Unsatisfiable&) = default;
};

// The span to answer for the range text `range` (none: no "range" header) of
// a file of `length` bytes, never wider than max(max_span, 1) bytes.
//
//  - length 0: unsatisfiable, whatever the range;
//  - no range: from 0 to the end of the file;
//  - otherwise, after trimming white space, the text is "bytes=" (exactly,
//    lowercase) followed by one "a-b", "a-" or "-n" where each number is 1 to
//    19 ASCII digits (leading zeros allowed), each side trimmed of white
//    space. "a-b" needs a < length and b >= a, and ends at min(b, length - 1);
//    "a-" needs a < length; "-n" is the last n bytes (the whole file when n is
//    not below the length) and n = 0 is unsatisfiable. Anything else,
//    "bytes=-" and lists of ranges included, is unsatisfiable.
//  - the span is then cut to at most max(max_span, 1) bytes from its start.
//    Pass UINT64_MAX for "no span limit": the sum saturates, never overflows.
std::expected<RangeSpan, Unsatisfiable> resolve_range(std::optional<std::string_view> range, std::uint64_t length,
                                                      std::uint64_t max_span);

// True when every byte of a header value is visible ASCII (0x20..0x7E) or a
// horizontal tab. The media route refuses any other "range" value at once.
bool is_visible_header_text(std::string_view value);

// "bytes <start>-<end>/<total>", the "content-range" of a 206 answer.
std::string content_range(const RangeSpan& span, std::uint64_t total);

// "bytes */<total>", the "content-range" of a 416 answer whose length is known.
std::string unsatisfied_content_range(std::uint64_t total);

}  // namespace sorvane::media
