// The monotonic clock in milliseconds (and seconds), for intervals and deadlines inside
// one process (never for times that are stored or shown: those come from
// the store's clock, oauthstore/clock.h).
#pragma once

#include <chrono>
#include <cstdint>

namespace keywarden::base {

// Milliseconds of the steady clock since an unspecified start; never goes
// back.
inline int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The same clock in seconds, with its sub-second part.
inline double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace keywarden::base
