// Parses one generated 1,000-operation "apply_batch" request with our parser
// (JSON reading, body reading, field rules and canonicalisation) and with
// nlohmann::json::parse (JSON reading only) of the same bytes, and prints the
// ratio nlohmann time / our time. Usage: bench_parse_batch [ITERATIONS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "sorvane/protocol/messages.h"

namespace {

constexpr std::size_t kOperations = 1000;
constexpr std::size_t kTargetBytes = 250'000;

// One operation with realistic ids; `pad` lengthens the expected image
// revision so the whole message reaches the target size.
std::string operation(std::size_t i, std::size_t pad) {
  const std::string n = std::to_string(i);
  // For i = 1 and no padding this gives "v1-3007919-1700000000001000003", so the revisions differ
  // between operations.
  std::string revision = "v1-" + std::to_string(3'000'000 + i * 7919) + "-" +
                         std::to_string(1'700'000'000'000'000'000ULL + i * 1'000'003ULL);
  revision.append(pad, 'p');
  // Multiples of 3 are keeps with a folder destination, the others deletes with a null one: 334
  // keeps and 666 deletes in 1,000 operations.
  const char* action = i % 3 == 0 ? "keep" : "delete";
  const std::string destination =
      i % 3 == 0 ? R"({"kind":"folder","id":"dest-Best.of.2024"})" : "null";
  return R"({"id":"op-)" + n + R"(-6f1c2a9e","decision":{"image":{"source":{"kind":"computer","id":"folder-9c1d4e2f7a"},"id":"img-)" +
         n + R"(-IMG_)" + n + R"(.HEIC"},"revision":)" + std::to_string(1 + i % 5) +
         R"(,"expectedImageRevision":")" + revision + R"(","action":")" + action +
         R"(","destination":)" + destination + "}}";
}

std::string message(std::size_t pad) {
  std::string out =
      R"({"version":2,"requestId":"req-5f0e8c1a-batch","type":"apply_batch","batch":{"id":"batch-2c7d9e","sessionId":"session-folder-9c1d4e2f7a","source":{"kind":"computer","id":"folder-9c1d4e2f7a"},"expectedSessionRevision":41,"confirmedAt":"2024-06-01T10:20:30.456Z","operations":[)";
  for (std::size_t i = 0; i < kOperations; ++i) {
    if (i > 0) out += ',';
    out += operation(i, pad);
  }
  out += "]}}";
  return out;
}

// Averages the time of one call over each round and returns the lowest average, which drops rounds
// slowed by other work. It divides by iterations, so that must be at least 1.
template <class F>
double best_seconds(int rounds, int iterations, F&& f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) f();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / iterations);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number; max turns that, and negative counts, into 1.
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::size_t base = message(0).size();
  // Each pad byte lengthens the message by kOperations bytes, and the division rounds down, so a
  // padded body ends less than 1,000 bytes short of the target. A base of 240,500 would give a pad
  // of 9 and a body of 249,500.
  const std::size_t pad = base < kTargetBytes ? (kTargetBytes - base) / kOperations : 0;
  const std::string body = message(pad);

  // Both parsers must accept the message, or the comparison means nothing.
  const auto ours = sorvane::protocol::parse_client_message(body);
  if (!ours) {
    std::fprintf(stderr, "bench parse-batch: our parser refused the message\n");
    return 1;
  }
  // The reference points into ours, which must outlive it. std::get throws if the message was read
  // as another type.
  const auto& batch = std::get<sorvane::protocol::ClientBody::ApplyBatch>(ours->body.kind).batch;
  // nlohmann::json::parse throws on malformed text, so is_object only checks the shape of a
  // successful parse.
  if (batch.operations.size() != kOperations || !nlohmann::json::parse(body).is_object()) {
    std::fprintf(stderr, "bench parse-batch: unexpected parse result\n");
    return 1;
  }

  // Collects something from every parse and is read near the end, so the results count as used.
  std::size_t sink = 0;
  const int rounds = 5;
  // Warm both up once before measuring.
  best_seconds(1, std::max(1, iterations / 10), [&] {
    // With the default 200 iterations this runs each parser 20 times; the returned time is
    // dropped.
    sink += sorvane::protocol::parse_client_message(body).has_value();
    sink += nlohmann::json::parse(body).size();
  });
  // The result is destroyed inside the lambda, so freeing it is part of the measured time, as it
  // is for nlohmann below.
  const double our_time = best_seconds(rounds, iterations, [&] {
    auto r = sorvane::protocol::parse_client_message(body);
    sink += r.has_value();
  });
  const double nlohmann_time = best_seconds(rounds, iterations, [&] {
    auto j = nlohmann::json::parse(body);
    sink += j.size();
  });

  const double mb = static_cast<double>(body.size()) / 1e6;
  std::printf("message: %zu bytes, %zu operations; %d iterations, best of %d rounds\n",
              body.size(), kOperations, iterations, rounds);
  std::printf("parse_client_message: %.1f us per message (%.1f MB/s)\n", our_time * 1e6,
              mb / our_time);
  std::printf("nlohmann::json::parse: %.1f us per message (%.1f MB/s)\n", nlohmann_time * 1e6,
              mb / nlohmann_time);
  if (sink == 0) std::printf("(no results)\n");
  // Above 1 our parser is the faster one. 400 us for nlohmann against 800 us for ours would print
  // 0.50.
  std::printf("bench parse-batch: ratio %.2f (goal 0.5)\n", nlohmann_time / our_time);
  return 0;
}
