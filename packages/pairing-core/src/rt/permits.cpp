// The non-waiting counting semaphore.
#include "sorvane/pairing/permits.h"

#include <utility>

namespace sorvane::pairing {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    count_ = std::move(other.count_);
  }
  return *this;
}

void Permit::release() {
  // Empty after a release or a move, so a permit adds its one back at most once.
  if (count_ == nullptr) return;
  count_->fetch_add(1, std::memory_order_acq_rel);
  count_.reset();
}

Semaphore::Semaphore(std::uint64_t limit)
    : free_(std::make_shared<std::atomic<std::uint64_t>>(limit)), limit_(limit) {}

std::optional<Permit> Semaphore::try_acquire() const {
  std::uint64_t current = free_->load(std::memory_order_acquire);
  while (current > 0) {
    // A failed exchange reloads current and the loop tests for zero again, so the count cannot
    // wrap below it: with one left and two callers, one gets nullopt unless a permit comes back
    // meanwhile.
    if (free_->compare_exchange_weak(current, current - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return Permit(free_);
    }
  }
  return std::nullopt;
}

}  // namespace sorvane::pairing
