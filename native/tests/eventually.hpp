// Waiting in a test for a condition, never for time: the condition is asked again until it holds,
// within an overall limit so far beyond what any condition here takes, even on a machine whose
// every core is busy, that only a fault reaches it.
#pragma once

#include <chrono>
#include <thread>

namespace quill::test {

inline constexpr std::chrono::seconds kPatience{60};

// True once `done()` holds; false when `limit` passes first. Each look may take its time (a curl
// or sqlite3 call): the limit is on the clock, not on a count of looks.
template <class F>
bool eventually(F done, std::chrono::steady_clock::duration limit = kPatience,
                std::chrono::milliseconds between = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(between);
  }
  return true;
}

} // namespace quill::test
