// The live delta and best-lap prediction against the session's earlier laps, and the candidate
// entries that tell when those laps changed.
//
// Everything that depends only on the session's laps (which laps are complete, their candidate
// order, the fastest lap, each lap's trace digest) is kept in the state's lap-reference cache and
// redone only when the engine changed a session row or the lap list was replaced, so a sample
// costs the same with 5 laps as with 200.
#include "engine/coordinator.hpp"

#include "core/digest.hpp"
#include "live/lap_rows.hpp"
#include "live/race_phase.hpp"
#include "live/reference.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace quill::engine {

namespace {

using json::array;
using json::object;
using json::value;

constexpr std::uint64_t kQuietNan = 0x7FF8000000000000ULL;

const value& member_ref(const object& obj, std::string_view key) {
  static const value null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : it->value();
}
const value& member_ref(const object&&, std::string_view key) = delete;

// A member of a value that may not be an object; nullptr when absent.
const value* member_ptr(const value& v, std::string_view key) {
  const object* obj = v.if_object();
  if (!obj) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->value();
}
const value* member_ptr(const value&&, std::string_view key) = delete;

// The same, null when absent.
const value& member_ref(const value& v, std::string_view key) {
  static const value null_value;
  const value* m = member_ptr(v, key);
  return m ? *m : null_value;
}
const value& member_ref(const value&&, std::string_view key) = delete;

void feed_double(std::vector<std::uint8_t>& bytes, double d) {
  std::uint64_t bits = std::isfinite(d) ? std::bit_cast<std::uint64_t>(d) : kQuietNan;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

std::string digest_of_points(const array* points) {
  std::vector<std::uint8_t> bytes;
  if (points) {
    bytes.reserve(points->size() * 24);
    for (const value& point : *points)
      for (std::string_view key : {"x", "z", "time_s"})
        feed_double(bytes, sessions::json_to_f64(member_ptr(point, key)));
  }
  return core::sha256_hex(std::span<const std::uint8_t>(bytes));
}


// IEEE 754 total order as an unsigned key: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::uint64_t total_order_key(double d) {
  std::uint64_t u = std::bit_cast<std::uint64_t>(d);
  return (u >> 63) ? ~u : (u | (1ULL << 63));
}

double plain_number(const value& v, std::string_view key) {
  return live::json_number(json::get(v, key));
}

// Whether two trace points feed the digest alike: only their "x", "z" and "time_s" count, so
// the rest of a point (channels and all) need not be compared.
bool same_digest_input(const value& a, const value& b) {
  for (std::string_view key : {"x", "z", "time_s"}) {
    const value* va = member_ptr(a, key);
    const value* vb = member_ptr(b, key);
    if (!va || !vb) {
      if (va != vb) return false;
    } else if (va->kind() != vb->kind() || *va != *vb) {
      return false;
    }
  }
  return true;
}

// The trace digest of a lap, from the cache when the trace under the same storage is unchanged.
const std::string& cached_digest(LapReferenceCache& cache,
                                 std::unordered_map<const void*, LapReferenceCache::Digest>& kept,
                                 const value& lap) {
  static const std::string empty_digest = digest_of_points(nullptr);
  const array* points = json::get_array(lap, "trace_points");
  if (!points || points->empty()) return empty_digest;
  const void* key = points->data();
  auto it = cache.digests.find(key);
  if (it != cache.digests.end() && it->second.points == points->size() &&
      same_digest_input(it->second.first, points->front()) &&
      same_digest_input(it->second.last, points->back())) {
    return kept.insert_or_assign(key, std::move(it->second)).first->second.hex;
  }
  LapReferenceCache::Digest d{points->size(), points->front(), points->back(),
                              digest_of_points(points)};
  return kept.insert_or_assign(key, std::move(d)).first->second.hex;
}

json::array entry_with_digest(const value& lap, std::string_view session_id,
                              std::string_view digest) {
  array entry;
  entry.reserve(7);
  entry.emplace_back(json::string(session_id));
  for (std::string_view key :
       {"lap_number", "lap_time_s", "telemetry_complete", "trajectory_continuous", "has_pit_stop"})
    entry.emplace_back(json::copy_member(lap, key));
  entry.emplace_back(json::string(digest));
  return entry;
}

// Whether `entry` is exactly what `entry_with_digest` would build for the lap; numbers count as
// equal only when stored the same way.
bool entry_describes(const value& entry, const value& lap, std::string_view session_id,
                     std::string_view digest) {
  const array* e = entry.if_array();
  if (!e || e->size() != 7) return false;
  if (!(*e)[0].is_string() || (*e)[0].get_string() != session_id) return false;
  static const value null_value;
  std::size_t k = 1;
  for (std::string_view key :
       {"lap_number", "lap_time_s", "telemetry_complete", "trajectory_continuous", "has_pit_stop"}) {
    const value* m = json::get(lap, key);
    const value& now = m ? *m : null_value;
    const value& kept = (*e)[k++];
    if (now.kind() != kept.kind() || now != kept) return false;
  }
  return (*e)[6].is_string() && (*e)[6].get_string() == digest;
}

// Re-reads the session's laps into the cache when they may have changed.
void refresh_cache(EngineState& state, std::string_view sid, const array* laps) {
  LapReferenceCache& cache = state.lap_references;
  const void* data = laps ? static_cast<const void*>(laps->data()) : nullptr;
  std::size_t size = laps ? laps->size() : 0;
  if (cache.valid && cache.rows_generation == state.rows_generation && cache.session_id == sid &&
      cache.laps_data == data && cache.laps_size == size)
    return;

  std::vector<std::size_t> complete;
  if (laps)
    for (std::size_t i = 0; i < laps->size(); ++i)
      if (live::lap_row_is_complete((*laps)[i])) complete.push_back(i);

  std::optional<std::size_t> best;
  for (std::size_t i : complete)
    if (!best || total_order_key(plain_number((*laps)[i], "lap_time_s")) <
                     total_order_key(plain_number((*laps)[*best], "lap_time_s")))
      best = i;

  std::vector<std::size_t> order = complete;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    bool ra = sessions::json_truthy(json::get((*laps)[a], "is_reference"));
    bool rb = sessions::json_truthy(json::get((*laps)[b], "is_reference"));
    if (ra != rb) return ra;
    return total_order_key(plain_number((*laps)[a], "lap_time_s")) <
           total_order_key(plain_number((*laps)[b], "lap_time_s"));
  });

  // Most refreshes follow a row update that left the laps alone: an entry of the previous list
  // that still describes its lap is taken over instead of being built again, and when every entry
  // stays in its place the list is unchanged, so the runtime's copy needs no new comparison.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> previous_place(laps ? laps->size() : 0, kNone);
  if (cache.valid && cache.order.size() == cache.candidates.size())
    for (std::size_t pos = 0; pos < cache.order.size(); ++pos)
      if (cache.order[pos] < previous_place.size()) previous_place[cache.order[pos]] = pos;
  bool same_list = cache.valid && order.size() == cache.candidates.size();

  std::unordered_map<const void*, LapReferenceCache::Digest> kept;
  array candidates;
  candidates.reserve(order.size());
  value best_key = nullptr;
  for (std::size_t i : order) {
    const std::string& digest = cached_digest(cache, kept, (*laps)[i]);
    const std::size_t was = previous_place[i];
    if (was != kNone && entry_describes(cache.candidates[was], (*laps)[i], sid, digest)) {
      if (was != candidates.size()) same_list = false;
      candidates.emplace_back(std::move(cache.candidates[was]));
    } else {
      same_list = false;
      candidates.emplace_back(entry_with_digest((*laps)[i], sid, digest));
    }
    if (best && i == *best) best_key = candidates.back();
  }

  cache.digests = std::move(kept);
  cache.candidates = std::move(candidates);
  cache.order = std::move(order);
  cache.best = best;
  cache.best_key = std::move(best_key);
  cache.session_id = std::string(sid);
  cache.laps_data = data;
  cache.laps_size = size;
  cache.rows_generation = state.rows_generation;
  if (!same_list) cache.stored_verified = false;
  cache.valid = true;
}

// insert_or_assign: an existing member takes the value in
// its place, a new one is appended.
template <class V>
void set_member(object& obj, std::string_view key, V&& v) {
  if (auto it = obj.find(key); it != obj.end())
    it->value() = std::forward<V>(v);
  else
    obj.insert_or_assign(key, std::forward<V>(v));
}

std::string_view session_id_of(const value& sample) {
  const value& id = member_ref(sample, "session_id");
  return id.is_string() ? std::string_view(id.get_string()) : std::string_view();
}
std::string_view session_id_of(const value&&) = delete;

std::uint64_t revision_of(const value& v) {
  if (v.is_int64()) return v.get_int64() < 0 ? 0 : static_cast<std::uint64_t>(v.get_int64());
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_double()) {
    double d = std::trunc(v.get_double());
    if (!(d > 0)) return 0;
    if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  return 0;
}

value whole_number(std::uint64_t n) {
  if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return value(static_cast<std::int64_t>(n));
  return value(n);
}

}  // namespace

std::string reference_trace_digest(const json::value& lap) {
  return digest_of_points(json::get_array(lap, "trace_points"));
}

json::array reference_candidate_entry(const json::value& lap, std::string_view session_id) {
  return entry_with_digest(lap, session_id, reference_trace_digest(lap));
}

LapReferenceViews coordinator_update_live_delta(EngineState& state, const json::object& rows,
                                                const json::value& sample) {
  object delta;
  delta.reserve(4);
  delta.emplace("live_delta_s", nullptr);
  delta.emplace("reference_progress_ratio", nullptr);
  delta.emplace("reference_lap_number", nullptr);
  delta.emplace("reference_id", nullptr);
  object prediction;
  prediction.reserve(2);
  prediction.emplace("best_lap_time_s", nullptr);
  prediction.emplace("best_lap_delta_s", nullptr);

  if (state.runtime.is_null()) state.runtime.emplace_object();
  object* rtp = state.runtime.if_object();
  if (!rtp) return {value(std::move(delta)), value(std::move(prediction))};
  object& rt = *rtp;

  // 1. The session's laps. The sample outlives this call, so its texts are read in place.
  const std::string_view sid = session_id_of(sample);
  const array* laps = nullptr;
  if (auto it = rows.find(sid); it != rows.end()) laps = json::get_array(it->value(), "laps");

  // 2. Eligibility of the running lap.
  bool eligible = !sessions::json_truthy(member_ref(rt, "ignore_first_lap_completion")) &&
                  sessions::json_truthy(member_ref(rt, "lap_telemetry_complete")) &&
                  sessions::json_truthy(member_ref(rt, "lap_trajectory_continuous"));
  if (eligible) {
    const value& race_state = member_ref(rt, "race_state");
    eligible = race_state.is_string() &&
               (race_state.get_string() == "running" || race_state.get_string() == "paused");
  }

  // 3. Candidates.
  refresh_cache(state, sid, laps);
  LapReferenceCache& cache = state.lap_references;

  // 4. Lap change clears both progress values.
  const value& lap_number = member_ref(sample, "lap_number");
  for (auto [lap_key, progress_key] :
       {std::pair{"delta_lap_number", "delta_progress"},
        std::pair{"prediction_lap_number", "prediction_progress"}}) {
    if (member_ref(rt, lap_key) != lap_number) {
      set_member(rt, lap_key, lap_number);
      set_member(rt, progress_key, nullptr);
    }
  }

  double x = live::json_number(&member_ref(sample, "pos_x"));
  double z = live::json_number(&member_ref(sample, "pos_z"));
  double lap_time = live::json_number(&member_ref(rt, "current_lap_time_s"));

  if (eligible) {
    // 5. Delta reference choice when the candidates changed.
    const array* stored = member_ref(rt, "delta_reference_candidates").if_array();
    bool same = stored && cache.stored_verified && stored->data() == cache.stored_data &&
                stored->size() == cache.candidates.size();
    if (!same && stored && *stored == cache.candidates) same = true;
    if (!same) {
      value reference = nullptr;
      const value* chosen = nullptr;
      for (std::size_t i : cache.order) {
        reference = live::live_reference_from_lap((*laps)[i]);
        if (!reference.is_null()) {
          chosen = &(*laps)[i];
          break;
        }
      }
      set_member(rt, "delta_reference_candidates", cache.candidates);
      std::uint64_t revision = revision_of(member_ref(rt, "delta_reference_revision"));
      set_member(rt, "delta_reference_revision",
                          whole_number(revision == std::numeric_limits<std::uint64_t>::max()
                                           ? revision
                                           : revision + 1));
      set_member(rt, "delta_progress", nullptr);
      if (chosen) {
        object ref_lap;
        ref_lap["lap_number"] = json::copy_member(*chosen, "lap_number");
        set_member(rt, "delta_reference", std::move(reference));
        set_member(rt, "delta_reference_lap", std::move(ref_lap));
      } else {
        set_member(rt, "delta_reference", nullptr);
        set_member(rt, "delta_reference_lap", nullptr);
      }
      stored = member_ref(rt, "delta_reference_candidates").if_array();
    }
    if (stored) {
      cache.stored_data = stored->data();
      cache.stored_verified = true;
    }

    // 6. Live delta.
    if (const value& reference = member_ref(rt, "delta_reference"); !reference.is_null()) {
      const value& ref_lap_number = member_ref(member_ref(rt, "delta_reference_lap"), "lap_number");
      std::string id(sid);
      id += ':';
      id += json::write_compact(ref_lap_number);
      id += ':';
      id += json::write_compact(member_ref(rt, "delta_reference_revision"));
      delta["reference_id"] = std::string_view(id);
      delta["reference_lap_number"] = ref_lap_number;
      if (auto r = live::live_reference_locate(reference, x, z, member_ref(rt, "delta_progress"),
                                               lap_time, state.reference_points)) {
        value progress = json::num(r->progress);
        set_member(rt, "delta_progress", progress);
        delta["reference_progress_ratio"] = std::move(progress);
        delta["live_delta_s"] = json::num(lap_time - r->time);
      }
    }
  } else {
    set_member(rt, "delta_progress", nullptr);
  }

  // 7. Prediction reference follows the fastest complete lap.
  if (member_ref(rt, "prediction_reference_key") != cache.best_key) {
    set_member(rt, "prediction_reference_key", cache.best_key);
    set_member(rt, "prediction_reference",
                        cache.best ? live::live_reference_from_lap((*laps)[*cache.best])
                                   : value(nullptr));
    set_member(rt, "prediction_progress", nullptr);
  }

  // 8. Prediction.
  if (cache.best) {
    prediction["best_lap_time_s"] = member_ref((*laps)[*cache.best], "lap_time_s");
  }
  if (eligible) {
    if (const value& reference = member_ref(rt, "prediction_reference"); !reference.is_null()) {
      if (auto r = live::live_reference_locate(reference, x, z,
                                               member_ref(rt, "prediction_progress"), lap_time,
                                               state.reference_points)) {
        set_member(rt, "prediction_progress", json::num(r->progress));
        prediction["best_lap_delta_s"] = json::num(lap_time - r->time);
      }
    }
  } else {
    set_member(rt, "prediction_progress", nullptr);
  }

  return {value(std::move(delta)), value(std::move(prediction))};
}

}  // namespace quill::engine
