// Builds a trust store with one paired device in a temporary folder, then
// times TrustStore::authenticate of its bearer token against a reference made
// in the same run on the same database file: one SHA-256 of the token and one
// SELECT of the device row by its primary key, on a second connection opened
// with the store's own pragmas and a statement prepared once.
// Prints the ratio reference time / our time.
// Usage: bench_authenticate [ITERATIONS]
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "sorvane/base/clock.h"
#include "sorvane/base/sqlite.h"
#include "sorvane/pairing/trust_store.h"
#include "sorvane/pairing/trust_store_format.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fmt = sorvane::pairing::trust_format;

// Best seconds per call over several rounds (the least disturbed round).
template <class F>
double best_per_call(int rounds, int iterations, F&& f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) f();
    const std::chrono::duration<double> spent = Clock::now() - start;
    best = std::min(best, spent.count() / iterations);
  }
  return best;
}

struct TempFolder {
  std::string path;
  TempFolder() {
    char name[] = "/tmp/bench-authenticate-XXXXXX";
    if (mkdtemp(name) != nullptr) path = name;
  }
  ~TempFolder() {
    if (path.empty()) return;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const std::string file = path + "/" + std::string(fmt::kFileName) + suffix;
      unlink(file.c_str());
    }
    rmdir(path.c_str());
  }
};

int fail(const char* what) {
  std::fprintf(stderr, "bench authenticate: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  constexpr int kRounds = 7;

  TempFolder folder;
  if (folder.path.empty()) return fail("no temporary folder");
  const std::string db_path = folder.path + "/" + std::string(fmt::kFileName);

  auto clock = std::make_shared<sorvane::SystemClock>();
  auto store = sorvane::pairing::TrustStore::open(db_path, clock);
  if (!store) return fail("store did not open");
  const std::vector<std::string> sources = {"folder-a", "folder-b", "folder-c"};
  auto invitation = (*store)->create_invitation(600, sources);
  if (!invitation) return fail("no invitation");
  auto issued = (*store)->redeem_invitation(invitation->token.view(), "Bench phone", 7'776'000);
  if (!issued || !issued->has_value()) return fail("no device");
  const std::string token(issued->value().credential.view());
  const std::string device_id = issued->value().device_id;
  if (!(*store)->authenticate(token)) return fail("token refused");

  // Reference connection: same file, same pragmas, statement prepared once.
  auto conn = sorvane::sqlite::Connection::open(db_path, sorvane::sqlite::Connection::default_flags());
  if (!conn || !conn->busy_timeout(fmt::kBusyTimeoutMs) || !conn->exec(fmt::kConnectionPragmas)) {
    return fail("reference connection did not open");
  }
  auto select = conn->prepare(fmt::kDeviceCredential);
  if (!select) return fail("reference statement did not prepare");

  volatile std::size_t sink = 0;
  auto reference = [&] {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
    if (!select->bind(1, device_id)) std::abort();
    auto row = select->step();
    if (!row || !*row) std::abort();
    const std::string stored = select->column_text(0);
    sink = sink + stored.size() + static_cast<std::size_t>(select->column_int64(1)) + digest[0];
    if (!select->reset()) std::abort();
  };
  // For the report only: the same reference preparing its statement per call,
  // which is what a store without a statement cache pays.
  auto reference_prepared_per_call = [&] {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
    auto once = conn->prepare(fmt::kDeviceCredential);
    if (!once || !once->bind(1, device_id)) std::abort();
    auto row = once->step();
    if (!row || !*row) std::abort();
    sink = sink + once->column_text(0).size() + digest[0];
  };
  auto ours = [&] {
    auto principal = (*store)->authenticate(token);
    if (!principal) std::abort();
    sink = sink + principal->sources.size();
  };

  // Warm both paths (page cache, statement compilation paths).
  for (int i = 0; i < 1000; ++i) {
    reference();
    ours();
  }
  // Interleave the rounds so that drift affects both alike.
  double ref_best = 1e300;
  double our_best = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    ref_best = std::min(ref_best, best_per_call(1, iterations, reference));
    our_best = std::min(our_best, best_per_call(1, iterations, ours));
  }
  const double per_call_prepare = best_per_call(kRounds, iterations, reference_prepared_per_call);
  const double ratio = ref_best / our_best;
  std::printf("authenticate: %.2f us per call (device with %zu sources)\n", our_best * 1e6, sources.size());
  std::printf("reference (SHA-256 + one prepared indexed SELECT): %.2f us per call\n", ref_best * 1e6);
  std::printf("(for comparison: the reference preparing its statement per call: %.2f us per call)\n",
              per_call_prepare * 1e6);
  std::printf("bench authenticate: ratio %.2f (goal 0.67)\n", ratio);
  return 0;
}
