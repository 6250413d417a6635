// Mutex<T>: a mutex that owns the data it guards and becomes poisoned when a
// holder unwinds through its guard, so that later users learn the data may be
// half-changed instead of silently using it. Callers map the poisoned case to
// their own "unavailable" answer; a poisoned mutex never aborts the process.
//
// Thread-safety: lock() may be called from any thread; the guard gives
// exclusive access to the value until it is destroyed.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace sorvane {

struct Poisoned {};

template <typename T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true);
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Mutex* owner, std::adopt_lock_t)
        : owner_(owner),
          lock_(owner->mutex_, std::adopt_lock),
          exceptions_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the mutex. A poisoned mutex is released at once and answers Poisoned.
  std::expected<Guard, Poisoned> lock() {
    Guard guard(this);
    if (poisoned_.load()) return std::unexpected(Poisoned{});
    return guard;
  }

  // Takes the mutex only if it is free; nothing when it is held by someone else.
  // Built in place: a temporary expected holding no guard would be destroyed
  // through the guard's destructor path, which GCC 12 misreads as a use of an
  // uninitialised guard.
  std::optional<std::expected<Guard, Poisoned>> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    std::optional<std::expected<Guard, Poisoned>> out;
    if (poisoned_.load()) {
      mutex_.unlock();
      out.emplace(std::unexpect);
    } else {
      out.emplace(std::in_place, Guard(this, std::adopt_lock));
    }
    return out;
  }

  bool is_poisoned() const { return poisoned_.load(); }
  // Test hook: makes every later lock() answer Poisoned, as if a holder had failed.
  void poison_for_test() { poisoned_.store(true); }

 private:
  T value_{};
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// A poisonable mutex that guards no data of its own (the workspace gate).
using Gate = Mutex<std::monostate>;

}  // namespace sorvane
