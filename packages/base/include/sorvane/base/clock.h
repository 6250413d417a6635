// Clock: the one source of the current time, in whole seconds since
// 1970-01-01T00:00:00Z, and clock::format_utc, the one writer of UTC timestamp
// texts that travel to phones or to the interface.
//
// Thread-safety: every implementation must be callable from any thread at once;
// format_utc is a pure function.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace sorvane {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_unix() const = 0;
};

// The wall clock; the fraction of a second is dropped and a time before 1970 reads as 0.
class SystemClock final : public Clock {
 public:
  std::int64_t now_unix() const override;
};

// A clock that answers a settable time; for tests and tools.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t now) : now_(now) {}
  std::int64_t now_unix() const override { return now_.load(); }
  void set(std::int64_t now) { now_.store(now); }
  void advance(std::int64_t secs) { now_.fetch_add(secs); }

 private:
  std::atomic<std::int64_t> now_;
};

namespace clock {

// "YYYY-MM-DDTHH:MM:SSZ" in the proleptic Gregorian calendar. The year is
// zero-padded after its sign to four characters ("-001"); any time outside
// -9999-01-01T00:00:00Z ..= 9999-12-31T23:59:59Z gives "1970-01-01T00:00:00Z".
std::string format_utc(std::int64_t secs);

}  // namespace clock
}  // namespace sorvane
