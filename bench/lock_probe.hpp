// A thread that takes the archive mutex every millisecond, as the telemetry worker takes it for
// a datagram, and keeps the longest time it waited: how long other holders kept the worker out.
#pragma once

#include "service/state.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace quill::bench {

class LockProbe {
public:
  explicit LockProbe(std::shared_ptr<service::ArchiveStateLock> lock)
      : thread_([this, lock] {
          while (!stop_) {
            const auto asked = std::chrono::steady_clock::now();
            { auto held = lock->lock(); }
            const double waited =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
                    .count();
            longest_ = std::max(longest_.load(), waited);
            if (waited >= 5) ++over_5_;
            if (waited >= 20) ++over_20_;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~LockProbe() {
    stop_ = true;
    thread_.join();
  }
  double longest() const { return longest_; }
  // The waits of at least 5 and 20 ms since the last reset.
  int over_5() const { return over_5_; }
  int over_20() const { return over_20_; }
  void reset() {
    longest_ = 0;
    over_5_ = 0;
    over_20_ = 0;
  }

private:
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_{0};
  std::atomic<int> over_5_{0}, over_20_{0};
  std::thread thread_;
};

} // namespace quill::bench
