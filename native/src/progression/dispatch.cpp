// The progression module's operation entry: reads the request members each operation needs and
// answers the computation's result unchanged.
#include "progression/challenge.hpp"
#include "progression/keys.hpp"
#include "progression/read.hpp"
#include "progression/view.hpp"

#include <span>
#include <string>

namespace quill::progression {

namespace {

// A "rows" member that is not an array counts as no rows.
std::span<const json::value> rows_of(const json::value& request) {
  // The span borrows the request's own array, so whoever uses the result must keep the request
  // alive and unchanged until the computation has read its rows.
  if (const json::array* rows = member(request, "rows").if_array())
    return {rows->data(), rows->size()};
  return {};
}
// Deleted so that a temporary request cannot be passed: the span would point into an array
// destroyed at the end of the calling expression.
std::span<const json::value> rows_of(const json::value&&) = delete;

json::object progression_keys(const json::value& row) {
  auto combination = progression_combination_key(row);
  json::object out;
  // A row without a combination still gets the member, holding null, so both members are present
  // in every answer.
  out.emplace("combination", combination ? combination_key_value(*combination) : json::value());
  out.emplace("comparison", progression_comparison_key(row));
  return out;
}

} // namespace

json::Result progression_dispatch(const json::value& request) {
  const json::value& op = member(request, "op");
  // Names are compared exactly, so case and surrounding spaces count; the view borrows the text
  // held by the request.
  const std::string_view name = op.is_string() ? std::string_view(op.get_string()) : "";
  if (name == "build_progression") return build_progression_view(rows_of(request));
  if (name == "challenge_metrics")
    return progression_challenge_metrics(rows_of(request), member(request, "baseline_records"),
                                         member(request, "baseline_sectors"));
  if (name == "sector_baselines") return progression_sector_baselines(rows_of(request));
  if (name == "progression_keys") return progression_keys(member(request, "row"));
  if (name == "recommend_goal")
    return progression_recommend_goal(member(request, "progress"), member(request, "last_goal"));
  // Reached when none of the names above matched, and the only error created in this function
  // itself.
  return std::unexpected(std::string("Unknown progression operation"));
}

} // namespace quill::progression
