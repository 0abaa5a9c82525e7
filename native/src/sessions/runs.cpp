// The run operation handler.
#include "sessions/runs.hpp"

namespace quill::sessions {

namespace {

using json::member_or_null;

// The span points into the request's own array, so it is valid only while the request lives
// unchanged; without a "laps" array it is empty.
std::span<const json::value> laps_of(const json::value& request) {
  const json::array* laps = json::get_array(request, "laps");
  return laps ? std::span<const json::value>(laps->data(), laps->size())
              : std::span<const json::value>();
}
// Rejects a temporary request at compile time, since the returned span would outlive the array it
// views.
std::span<const json::value> laps_of(const json::value&&) = delete;

// A reference index counts only as a non-negative JSON integer (no fraction, no exponent).
std::optional<std::size_t> reference_index_of(const json::value& request) {
  const json::value* v = json::get(request, "reference_index");
  if (!v) return std::nullopt;
  // An integer can be held signed or unsigned, so both kinds are tried: 3 gives 3, while -1, 2.0
  // and "3" give no index.
  if (v->is_uint64()) return static_cast<std::size_t>(v->get_uint64());
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::size_t>(v->get_int64());
  return std::nullopt;
}

} // namespace

json::Result runs_dispatch(const json::value& request) {
  const auto op = json::get_string(request, "op");
  if (op == "run_stats") return runs_compute_stats(laps_of(request));
  if (op == "run_summary") {
    auto summary = runs_summarize_row(member_or_null(request, "row"));
    if (!summary) return std::unexpected(std::move(summary.error()));
    return std::move(*summary);
  }
  if (op == "run_refresh") {
    const auto laps = laps_of(request);
    // The request is const and the refresh writes into the laps it is given, so it works on a copy
    // that becomes the answer.
    json::array copy(laps.begin(), laps.end());
    runs_refresh_laps(copy, member_or_null(request, "reference"), reference_index_of(request));
    return copy;
  }
  if (op == "run_sanitize") {
    const json::value& keep = member_or_null(request, "keep_full");
    // A missing or non-boolean "keep_full" counts as true, so full telemetry is dropped only on an
    // explicit false.
    return runs_sanitize_laps(member_or_null(request, "laps"),
                              keep.is_bool() ? keep.get_bool() : true);
  }
  if (op == "run_completed_lap") {
    const json::array* samples = json::get_array(request, "samples");
    auto reply = runs_analyze_completed_lap(
        samples ? std::span<const json::value>(samples->data(), samples->size())
                : std::span<const json::value>(),
        request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(*reply);
  }
  return std::unexpected(std::string("Unknown run operation"));
}

} // namespace quill::sessions
