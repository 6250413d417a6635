// The fixed tables of the port records.
#include "sorvane/pairing/ports.h"

#include <array>

namespace sorvane::pairing {

namespace {

// Indexed by the position of the ServiceError variant.
constexpr std::array<protocol::ErrorCode, kServiceErrorCount> kServiceErrorCodes = {
    protocol::ErrorCode::Unavailable,        // NotFound
    protocol::ErrorCode::StaleRevision,      // StaleRevision
    protocol::ErrorCode::Unavailable,        // Unavailable
    protocol::ErrorCode::PosterUnavailable,  // PosterUnavailable
};

// Same order as the code table above, since index_of serves both; a new variant needs its row at
// the same position in each.
constexpr std::array<std::string_view, kServiceErrorCount> kServiceErrorNames = {
    "not_found", "stale_revision", "unavailable", "poster_unavailable"};

std::size_t index_of(ServiceError e) {
  const auto i = static_cast<std::size_t>(e);
  // A value outside the enumeration reads as Unavailable, the safe answer.
  return i < kServiceErrorCount ? i : static_cast<std::size_t>(ServiceError::Unavailable);
}

}  // namespace

std::string_view service_error_name(ServiceError e) { return kServiceErrorNames[index_of(e)]; }

// NotFound and Unavailable share one protocol code, so only service_error_name still tells them
// apart.
protocol::ErrorCode service_error_code(ServiceError e) { return kServiceErrorCodes[index_of(e)]; }

// A stale revision counts as not found here. An out-of-range value has become Unavailable in
// index_of and so answers false.
bool playback_error_is_not_found(ServiceError e) {
  const auto i = index_of(e);
  return i == static_cast<std::size_t>(ServiceError::NotFound) ||
         i == static_cast<std::size_t>(ServiceError::StaleRevision);
}

// Any value other than Webp is reported as JPEG.
std::string_view preview_media_type_text(PreviewMediaType t) {
  return t == PreviewMediaType::Webp ? "image/webp" : "image/jpeg";
}

// The pointer refers into this reply, so it holds only while the reply lives and its kind is
// unchanged; other kinds give null.
const protocol::json::Value* ControlReply::message_value() const {
  const auto* message = std::get_if<Message>(&kind);
  return message == nullptr ? nullptr : &message->value;
}

// Accepts one leading '+' and leading zeros: "+12" is 12 and "007" is 7, while "", "+" and "++1"
// are refused.
std::optional<std::uint64_t> parse_page_cursor(std::string_view cursor) {
  if (!cursor.empty() && cursor.front() == '+') cursor.remove_prefix(1);
  if (cursor.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : cursor) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked: 18446744073709551615 still fits, and the same number ending in 6
    // overflows in the addition.
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace sorvane::pairing
