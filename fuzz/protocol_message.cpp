// libFuzzer target: arbitrary bytes through the control request parser. Every
// input must end in a message or one of the three parse failures; a canonical
// message must also pass its own rules a second time unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sorvane/protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto result = sorvane::protocol::parse_client_message(body);
  if (result) {
    // Canonicalisation is idempotent: an accepted body is accepted again as is.
    sorvane::protocol::ClientBody again = result->body;
    if (!again.canonicalize() || !(again == result->body)) std::abort();
  } else {
    const auto& failure = result.error();
    using Kind = sorvane::protocol::ParseFailure::Kind;
    if (failure.request_id && failure.kind != Kind::VersionMismatch) std::abort();
    if (failure.kind == Kind::TooLarge && size <= sorvane::protocol::kMaxRequestBytes) std::abort();
  }
  return 0;
}
