// SHA-256 digests when the crypto library runs out of memory: hash_secret
// and certificate_fingerprint answer an error instead of ending the process,
// and work again once memory is there (a thread whose digest context could
// not be made tries again).
//
// A program of its own: the library's allocator can only be replaced before
// its first allocation, which a static initializer here makes sure of.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/base/text.h"
#include "sorvane/pairing/identity.h"
#include "sorvane/pairing/secret.h"

namespace sorvane::pairing {
namespace {

// While set, every allocation of the crypto library fails.
std::atomic<bool> g_out_of_memory{false};

void* failing_malloc(std::size_t size, const char*, int) {
  return g_out_of_memory.load() ? nullptr : std::malloc(size);
}
void* failing_realloc(void* block, std::size_t size, const char*, int) {
  return g_out_of_memory.load() ? nullptr : std::realloc(block, size);
}
void plain_free(void* block, const char*, int) { std::free(block); }

const bool g_allocator_replaced = CRYPTO_set_mem_functions(failing_malloc, failing_realloc, plain_free) == 1;

// Makes the crypto library's allocations fail while it lives.
struct OutOfMemory {
  OutOfMemory() { g_out_of_memory = true; }
  ~OutOfMemory() { g_out_of_memory = false; }
  OutOfMemory(const OutOfMemory&) = delete;
  OutOfMemory& operator=(const OutOfMemory&) = delete;
};

const std::string kDigestFailedText = "i/o error: SHA-256 digest failed";

TEST(PairingDigest, FailedAllocationIsAnErrorAndLaterDigestsWork) {
  ASSERT_TRUE(g_allocator_replaced);
  const std::string secret = "a-secret-of-some-length";
  const auto reference = secret::hash_secret(secret::kInvitationTokenLabel, secret);  // warms the library up
  ASSERT_TRUE(reference.has_value());
  const std::vector<std::uint8_t> certificate = {1, 2, 3};
  const auto fingerprint = identity::certificate_fingerprint(certificate);
  ASSERT_TRUE(fingerprint.has_value());

  // On a fresh thread the digest context is made on its first use: that
  // first use fails, and the same thread's next use succeeds.
  std::thread([&] {
    {
      OutOfMemory no_memory;
      const auto failed = secret::hash_secret(secret::kInvitationTokenLabel, secret);
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().text(), kDigestFailedText);
      const auto no_fingerprint = identity::certificate_fingerprint(certificate);
      ASSERT_FALSE(no_fingerprint.has_value());
      EXPECT_EQ(no_fingerprint.error().text(), kDigestFailedText);
    }
    const auto again = secret::hash_secret(secret::kInvitationTokenLabel, secret);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(*again, *reference);
    EXPECT_EQ(identity::certificate_fingerprint(certificate).value(), *fingerprint);
  }).join();
}

}  // namespace
}  // namespace sorvane::pairing
