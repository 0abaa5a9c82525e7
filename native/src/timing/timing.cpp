/*
 * Names the sector basis of a runtime and runs single timing steps from a JSON request. The
 * dispatcher copies state and sample out of the request, lets the step named by "op" change those
 * copies in place, and answers the changed state beside the step's value and the sample's extras.
 * The request itself is never changed.
 */
#include "timing/timing.hpp"

#include "core/compat.hpp"
#include "timing/timing_support.hpp"
#include "timing/tracks.hpp"

namespace quill::timing {

using namespace detail;

// The text is compared for equality in timing_update_best_sectors, so any change to its content or
// order makes stored best sectors start afresh.
std::string timing_sector_basis(const json::value& runtime) {
  auto name = json::get_string(runtime, "inferred_track_name");
  const json::value& thresholds = track_sector_thresholds(name ? *name : std::string_view{});
  json::array basis;
  basis.push_back(copy_of(runtime, "inferred_track_name"));
  const json::array* t = thresholds.if_array();
  basis.push_back(t && t->size() >= 2 ? (*t)[1] : json::value(nullptr));
  basis.push_back(t && !t->empty() ? (*t)[0] : json::value(nullptr));
  const json::value* sig = member(runtime, "active_track_signature_ref");
  basis.emplace_back(sig && !sig->is_null() ? "signature" : "lap_distance");
  return core::canonical_json_text(basis, false);
}

json::Result timing_dispatch(const json::value& request) {
  json::value state = copy_of(request, "state");
  json::value sample = copy_of(request, "sample");
  auto op = json::get_string(request, "op");
  if (!op) return std::unexpected(std::string("Unknown timing operation"));

  // Stays null for the steps that answer nothing and whose effect lies in the state and the
  // extras.
  json::value value;
  if (*op == "timing_begin") {
    value = timing_begin_sample(state, sample, number_of(request, "now"));
  } else if (*op == "timing_reset") {
    timing_reset_lap(state, sample, number_of(request, "now"), truth_of(request, "keep_best"));
  } else if (*op == "timing_finish") {
    auto progress = timing_finish_sample(state, sample, copy_of(request, "context"),
                                         copy_of(request, "first"));
    value = progress ? json::num(*progress) : json::value(nullptr);
  } else if (*op == "timing_incomplete") {
    auto reason = json::get_string(request, "reason");
    timing_mark_incomplete(state, reason ? *reason : std::string_view{}, sample,
                           copy_of(request, "gap"));
  } else if (*op == "timing_best_sectors") {
    // A missing basis must stay none, because an empty text would be taken as a basis of its own.
    auto basis = json::get_string(request, "basis");
    timing_update_best_sectors(state, copy_of(request, "sectors"), number_of(request, "time"),
                               basis ? std::optional<std::string>(std::string(*basis))
                                     : std::nullopt);
  } else {
    return std::unexpected(std::string("Unknown timing operation"));
  }

  json::object result;
  result["value"] = std::move(value);
  // Read after the step has run, since beginning a sample or resetting a lap writes
  // "lap_elapsed_s" into the extras.
  result["extras"] = copy_of(sample, "extras");
  json::object reply;
  reply["state"] = std::move(state);
  reply["result"] = std::move(result);
  return reply;
}

}  // namespace quill::timing
