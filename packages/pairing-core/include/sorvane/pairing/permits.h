// Semaphore: the counting semaphore behind every limit of the pairing service
// (connections, requests, jobs, media streams). Nobody ever waits on it: a
// permit is taken with `try_acquire`, which answers at once, and a `Permit`
// gives its slot back when it is released or destroyed.
//
// Copying a Semaphore copies a reference: every copy sees the same count. A
// Permit keeps the count alive, so it may outlive every Semaphore handle and
// move to another thread (a media producer, a blocking job).
//
// Thread-safety: every method of both classes may be called from any thread;
// the count is one atomic updated by compare-and-swap. A single Permit object
// must not be used by two threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace sorvane::pairing {

class Semaphore;

// One taken slot of a Semaphore; move-only.
class Permit {
 public:
  Permit() = default;  // holds nothing
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  bool held() const { return count_ != nullptr; }
  // Gives the slot back now; does nothing when nothing is held.
  void release();

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<std::atomic<std::uint64_t>> count) : count_(std::move(count)) {}
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

class Semaphore {
 public:
  // `limit` free permits.
  explicit Semaphore(std::uint64_t limit);

  // One permit when one is free, none at once otherwise.
  std::optional<Permit> try_acquire() const;

  std::uint64_t available() const { return free_->load(std::memory_order_acquire); }
  std::uint64_t limit() const { return limit_; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> free_;
  std::uint64_t limit_;
};

}  // namespace sorvane::pairing
