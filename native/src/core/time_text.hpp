// The one formatter of UTC time stamps: RFC 3339 with exactly six fraction digits and the offset
// written "+00:00" (2026-03-01T18:05:09.250000+00:00). Sample, datagram and service time stamps
// all use it, so they compare as texts.
#pragma once

#include <chrono>
#include <string>

namespace quill::core {

// The instant truncated to whole microseconds (toward the past, also before 1970).
std::string rfc3339_micros_text(std::chrono::system_clock::time_point t);

} // namespace quill::core
