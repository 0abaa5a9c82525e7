// The bounded cache of finished lap-telemetry answers: JSON texts keyed by session id, the
// session's revision when the text was computed and the lap number, least recently used first.
// An edit moves the session's revision on, so its old entries are never found again and leave by
// eviction. Plain data: the caller holds the cache's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quill::service {

struct LapTelemetryKey {
  std::string session_id;
  std::uint64_t revision = 0;
  std::int64_t lap_number = 0;
  friend bool operator==(const LapTelemetryKey&, const LapTelemetryKey&) = default;
};

inline constexpr std::uint64_t kLapTelemetryCacheBytes = 33'554'432;
inline constexpr std::size_t kLapTelemetryCacheEntries = 16;

struct LapTelemetryCache {
  struct Entry {
    LapTelemetryKey key;
    // Shared so that a hit hands the text out without copying it under the lock.
    std::shared_ptr<const std::string> answer;
  };
  std::deque<Entry> entries; // least recently used first
  std::uint64_t total_size = 0;
  std::uint64_t size_limit = kLapTelemetryCacheBytes;

  // The entry's text, made the most recently used; nothing on a miss.
  std::shared_ptr<const std::string> find(const LapTelemetryKey& key);
  // Stores a text (replacing an entry of the same key), evicting the least recently used until
  // it fits the size limit and at most 16 entries remain; a text above the limit is not stored.
  void insert(LapTelemetryKey key, std::shared_ptr<const std::string> answer);
  // No entries, total size 0, the same limit.
  void clear();
};

} // namespace quill::service
