// Track inference from the positions of one finished lap.
#include "timing/inference.hpp"

#include "core/strip_text.hpp"
#include "timing/tracks.hpp"
#include "timing/tracks_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace quill::timing {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A position member: a JSON number (true 1, false 0); anything else NaN.
double position_number(const json::value* v) {
  if (!v) return kNaN;
  if (v->is_bool()) return v->get_bool() ? 1.0 : 0.0;
  return json::as_number(*v).value_or(kNaN);
}

// A trace-signature member: a missing or non-number member is NaN, so it can never pass a test.
double trace_number(const json::value& trace, std::string_view key) {
  return position_number(json::get(trace, key));
}

double record_number(const json::value& record, std::string_view key) {
  return track_number(json::get(record, key));
}

using json::member_or_null;

// Whole numbers that are not negative, in whatever JSON kind they are stored.
std::optional<json::value> next_vote(const json::value* old) {
  // An absent, negative, fractional or non-numeric count gives nothing, which makes count_vote
  // restart that name at 1.
  if (!old) return std::nullopt;
  if (old->is_int64() && old->get_int64() >= 0) return json::value(old->get_int64() + 1);
  if (old->is_uint64()) return json::value(old->get_uint64() + 1);
  if (old->is_double()) {
    const double d = old->get_double();
    // A whole double stays a double: 3.0 becomes 4.0, while 2.5, NaN and infinity are refused.
    if (std::isfinite(d) && d >= 0 && d == std::trunc(d)) return json::value(d + 1);
  }
  return std::nullopt;
}

// Adds one vote for `name` in the runtime section, creating the table on first use. Other names
// keep their counts.
void count_vote(json::object& runtime, const std::string& name) {
  json::value& votes = runtime["signature_votes"];
  if (votes.is_null()) votes = json::object();
  if (!votes.is_object()) return;  // another writer's value: leave it alone
  json::object& table = votes.get_object();
  auto it = table.find(name);
  json::value next = next_vote(it != table.end() ? &it->value() : nullptr).value_or(json::value(1));
  if (it != table.end())
    it->value() = std::move(next);
  else
    table[name] = std::move(next);
}

}  // namespace

// Sums the straight steps between neighbouring samples in the x/z plane. 0.0 stands for "no usable
// length", and inference_update turns such a lap away because it wants more than 500.
double inference_trace_length(std::span<const json::value> samples) {
  if (samples.size() < 20) return 0.0;
  double sum = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const double dx = position_number(json::get(samples[i], "pos_x")) -
                      position_number(json::get(samples[i - 1], "pos_x"));
    const double dz = position_number(json::get(samples[i], "pos_z")) -
                      position_number(json::get(samples[i - 1], "pos_z"));
    const double step = std::hypot(dx, dz);
    // One missing position or one jump above 150 discards the whole lap; skipping just that step
    // would give a length that is too short yet looks valid.
    if (!std::isfinite(step) || step > 150.0) return 0.0;
    sum += step;
  }
  return sum;
}

// The difference is relative to the span of `b`, so the order of the arguments matters: spans of
// 1100 and 1000 give 0.1, swapped about 0.091. The scorer passes the table row as `b`.
std::pair<double, double> signature_extent_mismatch(const json::value& a, const json::value& b,
                                                    std::string_view min_key,
                                                    std::string_view max_key) {
  auto span_of = [&](const json::value& v) {
    const double s = record_number(v, max_key) - record_number(v, min_key);
    // The floor also keeps the divisor below from being zero or negative.
    return s >= 1.0 ? s : 1.0;  // a NaN span becomes 1 m too
  };
  const double sa = span_of(a);
  const double sb = span_of(b);
  return {std::fabs(sa - sb) / sb, sb};
}

// Scores a trace against one table row from 0 to 1, with -1 for a row that is ruled out. It weighs
// relative length error, distance between the centres and extent mismatch. NaN is possible too, so
// callers must test `score >= 0` and not `score != -1`.
double inference_score_candidate(const json::value& trace, const json::value& record) {
  const double lc = record_number(record, "length_m");
  if (!std::isfinite(lc) || !(lc > 0)) return -1;
  const double e = std::fabs(trace_number(trace, "length_m") - lc) / lc;
  // A NaN error passes this test and the one on `g`, but it carries through into the score, which
  // the caller then drops.
  if (e > 0.18) return -1;
  auto centre = [](double lo, double hi) { return (lo + hi) / 2; };
  const double g =
      (std::fabs(centre(trace_number(trace, "min_x"), trace_number(trace, "max_x")) -
                 centre(record_number(record, "min_x"), record_number(record, "max_x"))) +
       std::fabs(centre(trace_number(trace, "min_z"), trace_number(trace, "max_z")) -
                 centre(record_number(record, "min_z"), record_number(record, "max_z")))) /
      2;
  if (g > 220) return -1;
  const double inside = (signature_extent_mismatch(trace, record, "min_x", "max_x").first +
                         signature_extent_mismatch(trace, record, "min_z", "max_z").first) /
                        2;
  if (inside > 0.32) return -1;
  // With e = 0.02, g = 22 and inside = 0.05 the score is 1 - 0.036 - 0.09 - 0.06 = 0.814. Near all
  // three limits the sum goes below zero; the clamp makes that 0, still a candidate and not a
  // rejection.
  const double score = 1 - 1.8 * e - 0.9 * std::min(g / 220, 1.0) - 1.2 * inside;
  if (std::isnan(score)) return score;
  return std::clamp(score, 0.0, 1.0);
}

// Asks track_dispatch for a strict match first. If that names no track, it ranks the table rows by
// score and has track_dispatch confirm the winner. `threshold` applies to the ranked route only.
std::optional<InferenceMatch> inference_match_trace(std::span<const json::value> samples,
                                                    double trace_length, double threshold) {
  if (samples.empty() || !std::isfinite(trace_length)) return std::nullopt;
  json::array path;
  path.reserve(samples.size());
  // Starting from NaN lets the first real position set each bound; with no real position the
  // bounds stay NaN.
  double min_x = kNaN, max_x = kNaN, min_z = kNaN, max_z = kNaN;
  for (const json::value& s : samples) {
    const json::value& x = member_or_null(s, "pos_x");
    const json::value& z = member_or_null(s, "pos_z");
    path.push_back(json::array{x, z});
    // fmin/fmax pass NaN over, so missing positions leave the extent alone.
    const double px = position_number(&x), pz = position_number(&z);
    min_x = std::fmin(min_x, px);
    max_x = std::fmax(max_x, px);
    min_z = std::fmin(min_z, pz);
    max_z = std::fmax(max_z, pz);
  }
  json::object signature;
  signature["length_m"] = json::num(trace_length);
  signature["min_x"] = json::num(min_x);
  signature["max_x"] = json::num(max_x);
  signature["min_z"] = json::num(min_z);
  signature["max_z"] = json::num(max_z);

  json::object request;
  request["op"] = "track_match";
  // Copied, not moved: the scoring below still needs the signature.
  request["signature"] = signature;
  request["path"] = std::move(path);
  json::value strict_request(std::move(request));
  auto strict = track_dispatch(strict_request);
  if (!strict) return std::nullopt;
  if (strict->is_string()) return InferenceMatch{std::string(strict->get_string()), 0.95, 0.12};

  const json::value trace(std::move(signature));
  // Holds pointers into the table rows, which must stay in place until the best name has been
  // used.
  std::vector<std::pair<double, const json::value*>> scored;
  for (const json::value& row : track_signature_rows()) {
    auto name = json::get_string(row, "official_name");
    if (!name || core::trim_unicode_white_space(*name).empty()) continue;
    const double score = inference_score_candidate(trace, row);
    if (score >= 0) scored.emplace_back(score, &row);
  }
  // Best score first; equal scores keep their table order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return total_order_less(b.first, a.first);
  });
  if (scored.empty()) return std::nullopt;
  const double best = scored[0].first;
  // A lone candidate is measured against 0, so its margin is its whole score. With 0.84 and 0.82
  // the margin of 0.02 is too small and nothing is returned.
  const double second = scored.size() > 1 ? scored[1].first : 0.0;
  if (best < threshold || best - second < 0.03) return std::nullopt;

  // The best-ranked layout alone: compatibility, group endpoints and direction still apply.
  const json::value& best_name = member_or_null(*scored[0].second, "official_name");
  json::array rows;
  for (const json::value& row : track_signature_rows())
    if (member_or_null(row, "official_name") == best_name) rows.push_back(row);
  strict_request.get_object()["rows"] = std::move(rows);
  auto focused = track_dispatch(strict_request);
  if (!focused || !focused->is_string()) return std::nullopt;
  // The name comes from the confirming call, the confidence and margin from the ranking.
  return InferenceMatch{std::string(focused->get_string()), best, best - second};
}

// Changes only the votes and the confidence in `runtime`; the name and its source go back in the
// answer.
std::optional<InferenceAnswer> inference_update(json::object& runtime,
                                                std::span<const json::value> samples,
                                                double trace_length, const json::value& hint) {
  const json::value* known = runtime.if_contains("inferred_track_name");
  if (known && !known->is_null()) {
    const json::value* source = runtime.if_contains("inferred_track_source");
    const bool from_signature = source && source->is_string() &&
                                std::string_view(source->get_string()).starts_with("signature");
    // A name from any other source is final, while one whose source starts with "signature" can be
    // revised by a later lap.
    if (!from_signature) return std::nullopt;
  }
  // Written as a negation so that a NaN length is refused as well.
  if (samples.size() < 20 || !(trace_length > 500)) return std::nullopt;

  auto m = inference_match_trace(samples, trace_length, 0.72);
  if (!m) return std::nullopt;
  // Counted before the checks below, so a match that they refuse still leaves its vote.
  count_vote(runtime, m->name);

  std::string_view source;
  if (hint.is_string() && !hint.get_string().empty()) {
    // A hint can only confirm the match, never replace it. Agreement spares the match the stricter
    // 0.76 below: a confidence of 0.74 is accepted with a matching hint and refused without one.
    if (track_name_key(hint.get_string()) != track_name_key(m->name)) return std::nullopt;
    source = "signature_after_first_full_lap";
  } else {
    if (!(m->confidence >= 0.76 && m->margin >= 0.03)) return std::nullopt;
    source = "signature_after_stability_check";
  }
  runtime["inferred_track_confidence"] = json::num(m->confidence);
  return InferenceAnswer{std::move(m->name), source};
}

}  // namespace quill::timing
