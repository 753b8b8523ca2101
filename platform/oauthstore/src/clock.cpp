/*
 * Keeps the process's time source behind one atomic pointer, so that another clock can be swapped
 * in while threads read the time.
 */
#include "oauthstore/clock.h"

#include <ctime>

namespace KOVAOAUTHSERVER {
namespace {

class WallClock final : public Clock {
 public:
  int64_t NowSeconds() const override { return static_cast<int64_t>(std::time(nullptr)); }
};

const WallClock kWallClock;
std::atomic<const Clock*> g_clock{&kWallClock};

}  // namespace

const Clock* SystemClock() { return &kWallClock; }

int64_t Now() { return g_clock.load(std::memory_order_acquire)->NowSeconds(); }

// Null restores the wall clock; the pointer is not owned.
const Clock* SetClock(const Clock* clock) {
  return g_clock.exchange(clock != nullptr ? clock : &kWallClock, std::memory_order_acq_rel);
}

}  // namespace KOVAOAUTHSERVER
