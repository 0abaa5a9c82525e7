/*
 * Splits an instant into whole seconds and microseconds and prints both as UTC text.
 */
#include "core/time_text.hpp"

#include <cstdio>
#include <ctime>

namespace quill::core {

std::string rfc3339_micros_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
  long frac = static_cast<long>(us % 1'000'000);
  // Division rounds toward zero, so times before 1970 leave a negative remainder: -1,500,000 gives
  // -1 and -500,000, corrected to -2 and 500,000.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld+00:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

} // namespace quill::core
