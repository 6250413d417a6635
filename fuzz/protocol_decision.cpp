// libFuzzer target: arbitrary bytes through the stored-decision reader and the
// JSON reader beneath it. Nothing may crash; a text that reads as a decision
// must write back to bytes that read as the same decision and write the same
// bytes again; any JSON text that reads must survive its own compact writing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sorvane/protocol/json.h"
#include "sorvane/protocol/records.h"

namespace json = sorvane::protocol::json;
using sorvane::protocol::PendingDecision;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decision = PendingDecision::deserialize(text)) {
    const std::string bytes = decision->serialize();
    auto again = PendingDecision::deserialize(bytes);
    if (!again || !again->eq(*decision)) std::abort();
    if (again->serialize() != bytes) std::abort();
    // The value form holds the same record.
    if (PendingDecision::read(decision->to_value()) != decision) std::abort();
  }

  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::KeepAll;
  if (auto value = json::parse(text, options)) {
    const std::string compact = json::to_compact(*value);
    auto back = json::parse(compact, options);
    if (!back || !(*back == *value)) std::abort();
    // The sorted form is a fixed point of reading and writing.
    const std::string sorted = json::to_sorted(*value);
    auto sorted_back = json::parse(sorted);
    if (!sorted_back || json::to_sorted(*sorted_back) != sorted) std::abort();
  }
  return 0;
}
