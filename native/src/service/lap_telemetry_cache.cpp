/*
 * Keeps finished answers in a deque ordered by use, with total_size always the sum of the held
 * texts' lengths.
 */
#include "service/lap_telemetry_cache.hpp"

#include <algorithm>

namespace quill::service {

std::shared_ptr<const std::string> LapTelemetryCache::find(const LapTelemetryKey& key) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const Entry& e) { return e.key == key; });
  if (it == entries.end()) return nullptr;
  // Moved out before the erase, which invalidates the iterator.
  Entry hit = std::move(*it);
  entries.erase(it);
  entries.push_back(std::move(hit));
  return entries.back().answer;
}

void LapTelemetryCache::insert(LapTelemetryKey key, std::shared_ptr<const std::string> answer) {
  if (!answer) return;
  const std::uint64_t length = answer->size();
  if (length > size_limit) return;
  auto same = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.key == key; });
  // The replaced text leaves the total first, so it cannot cause needless evictions below.
  if (same != entries.end()) {
    total_size -= same->answer->size();
    entries.erase(same);
  }
  // Makes room before adding: with 16 entries held, 16 > 15 drops the front one, and the new entry
  // makes 16 again.
  while (!entries.empty() &&
         (total_size + length > size_limit || entries.size() > kLapTelemetryCacheEntries - 1)) {
    total_size -= entries.front().answer->size();
    entries.pop_front();
  }
  total_size += length;
  entries.push_back(Entry{std::move(key), std::move(answer)});
}

void LapTelemetryCache::clear() {
  entries.clear();
  total_size = 0;
}

} // namespace quill::service
