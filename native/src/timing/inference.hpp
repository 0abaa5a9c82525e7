// Track inference: recognises the track from the car's positions over a finished lap. The lap's
// samples become a trace signature (length and extent) and a path; track matching answers
// strictly, and when it cannot, the layouts are ranked by length and extent and the best one is
// matched alone. Every recognised name earns a vote; a name is accepted when it agrees with the
// track-name hint of the samples or, without a hint, when it is confident and clear.
#pragma once

#include "core/json.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quill::timing {

// A recognised layout with the confidence of the recognition and its margin over the runner-up.
struct InferenceMatch {
  std::string name;
  double confidence = 0;
  double margin = 0;
};

// An accepted name and how it was found ("signature_after_first_full_lap" with an agreeing
// hint, "signature_after_stability_check" without one).
struct InferenceAnswer {
  std::string name;
  std::string_view source;
};

// The planar length of a lap's positions; 0 for fewer than 20 samples, a jump above 150 m or a
// missing position.
double inference_trace_length(std::span<const json::value> samples);

// Runs inference for a finished lap: counts the vote of a recognised name in the runtime's
// "signature_votes" and, on acceptance, writes "inferred_track_confidence" and answers the name.
// A track known from a source other than a signature is never revisited.
std::optional<InferenceAnswer> inference_update(json::object& runtime,
                                                std::span<const json::value> samples,
                                                double trace_length, const json::value& hint);

// The strict match (confidence 0.95, margin 0.12), else the best loosely ranked layout when its
// score reaches `threshold` and beats the runner-up by 0.03, confirmed by matching it alone.
std::optional<InferenceMatch> inference_match_trace(std::span<const json::value> samples,
                                                    double trace_length, double threshold);

// Loose score in [0, 1] of a trace signature against a signature record; -1 when rejected
// outright (NaN when the trace lacks a number, which callers drop).
double inference_score_candidate(const json::value& trace, const json::value& record);

// (|span a - span b| / span b, span b) on one axis, each span at least 1 m.
std::pair<double, double> signature_extent_mismatch(const json::value& a, const json::value& b,
                                                    std::string_view min_key,
                                                    std::string_view max_key);

}  // namespace quill::timing
