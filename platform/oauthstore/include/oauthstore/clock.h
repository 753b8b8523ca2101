// The one source of "now" for the OAuth store and the OAuth endpoints.
//
// Every expiry, lifetime, throttle window and log timestamp that the store or
// platform/authserver computes reads Now(), never time() itself, so a test
// can replace the clock once for the whole process and move time instead of
// sleeping or rewriting stored expiry times. New code in either library that
// needs the time calls Now() too.
//
// The clock lives in libkovaoauthserver, so the store, the authserver and a
// test binary that links them all see the same one. Safe across threads:
// Now() and SetClock() may race; a reader sees either the old or the new
// clock, never a torn one.
#pragma once

#include <atomic>
#include <cstdint>

namespace KOVAOAUTHSERVER {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch. Must be safe to call from any thread.
  virtual int64_t NowSeconds() const = 0;
};

// The system's wall clock. Never null; lives as long as the process.
const Clock* SystemClock();

// The clock's current reading: SystemClock() unless SetClock replaced it.
int64_t Now();

// Makes `clock` the process's clock and returns the one it replaces;
// nullptr restores SystemClock(). Not owned: `clock` must stay alive until it
// is replaced again.
const Clock* SetClock(const Clock* clock);

// A clock that stands still until told to move. For tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t now) : now_(now) {}
  int64_t NowSeconds() const override { return now_.load(); }
  void Set(int64_t now) { now_.store(now); }
  void Advance(int64_t seconds) { now_.fetch_add(seconds); }

 private:
  std::atomic<int64_t> now_;
};

// Installs a clock for the scope of one test and restores the previous one
// on leaving it.
class ScopedClock {
 public:
  explicit ScopedClock(const Clock* clock) : previous_(SetClock(clock)) {}
  ~ScopedClock() { SetClock(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* previous_;
};

}  // namespace KOVAOAUTHSERVER
