#include "recording/record_identity.hpp"

#include "sessions/runs.hpp"
#include "sessions/values.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::recording {

namespace {

// Orders the members of every object by key, byte by byte on their UTF-8 form, at every depth.
void sort_keys_in_place(json::value& v) {
  if (json::array* a = v.if_array()) {
    for (json::value& e : *a)
      sort_keys_in_place(e);
    return;
  }
  json::object* o = v.if_object();
  if (!o) return;
  std::vector<boost::json::key_value_pair*> members;
  members.reserve(o->size());
  bool sorted = true;
  for (boost::json::key_value_pair& m : *o) {
    sort_keys_in_place(m.value());
    // std::string_view compares as unsigned bytes, which is the UTF-8 code point order.
    if (!members.empty() && !(std::string_view(members.back()->key()) < std::string_view(m.key())))
      sorted = false;
    members.push_back(&m);
  }
  if (sorted) return;
  std::ranges::sort(
      members, {}, [](const boost::json::key_value_pair* m) { return std::string_view(m->key()); });
  json::object rebuilt(o->storage());
  rebuilt.reserve(members.size());
  for (boost::json::key_value_pair* m : members)
    rebuilt.emplace(m->key(), std::move(m->value()));
  *o = std::move(rebuilt);
}

// The sanitised form of one lap with its full telemetry, or the lap itself when the sanitiser
// drops it. The sanitiser only copies "full_telemetry" through, so it sees the lap without it and
// the table is copied once, here; member order does not matter, as the digest sorts them.
json::value sanitised_lap(const json::value& lap) {
  const json::object* source = lap.if_object();
  if (!source) return lap;
  json::array one;
  json::object& bare = one.emplace_back(json::object()).as_object();
  bare.reserve(source->size());
  const json::value* full = nullptr;
  for (const auto& m : *source) {
    if (m.key() == "full_telemetry")
      full = &m.value();
    else
      bare.emplace(m.key(), m.value());
  }
  json::array sanitised = sessions::runs_sanitize_laps(one, false);
  if (sanitised.empty()) return lap;
  json::value out = std::move(sanitised.front());
  if (full && !full->is_null()) out.as_object()["full_telemetry"] = *full;
  return out;
}

} // namespace

core::Sha256 record_lap_digest(const json::value& lap) {
  json::value digested = sanitised_lap(lap);
  if (json::object* o = digested.if_object()) {
    const json::value* full = o->if_contains("full_telemetry");
    if (const json::array* rows = full ? json::get_array(*full, "rows") : nullptr)
      (*o)["full_sample_count"] = static_cast<std::uint64_t>(rows->size());
    // Member order is settled by the sort below, so the cheaper removal serves.
    json::erase_swap_last(*o, "is_reference");
    json::erase_swap_last(*o, "delta_to_best_s");
  }
  sort_keys_in_place(digested);
  return core::sha256_digest(json::write_compact(digested));
}

json::object record_session_identity(const json::value& session) {
  json::object identity;
  identity.reserve(4);
  identity["track_name"] = json::copy_member(session, "track_name");
  identity["car_name"] = json::copy_member(session, "car_name");
  const json::value* car_id = json::get(session, "car_id");
  identity["car_id"] = sessions::json_truthy(car_id) ? *car_id : json::value(nullptr);
  const auto source = json::get_string(session, "recording_source");
  identity["recording_source"] = (source && *source == "replay") ? "replay" : "live";
  return identity;
}

} // namespace quill::recording
