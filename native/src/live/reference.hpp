// The live reference: a clean recorded lap turned into a path whose every point carries the time
// at which the reference car passed it, and the reference time and lap progress at the car's
// current position on that path.
#pragma once

#include "core/json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quill::live {

// {"points": [[x, z, time, distance], ...], "length_m"} from a clean lap whose trace (at least 16
// points, closed, starting at the lap start, spanning about the lap time) covers the whole lap;
// the times are rescaled to run from 0 to exactly the lap time. Null for any other lap.
json::value live_reference_from_lap(const json::value& lap);

// [reference time, progress] at the place of the reference nearest to (x, z), at most 50 m away.
// `previous` is the progress answered for the previous sample (null at the start of a lap): the
// answer may then move back 0.025 or forward 0.1 at most. Without it, `time` (the car's lap time,
// NaN when unknown) prefers places the reference car passed at about the same time. Null when no
// place qualifies.
json::value live_reference_time(const json::value& reference, double x, double z,
                                const json::value& previous, double time);

// The place `live_reference_time` finds, before it is written as JSON; either member may be
// non-finite (the JSON answer writes such a member as null).
struct ReferencePlace {
  double time;
  double progress;
};

struct ReferencePoint {
  double x, z, t, d;
};

// A reference's points decoded once, for the samples that follow along the same reference.
struct DecodedReference {
  bool filled = false;
  std::uint64_t last_use = 0;
  // What the points list is recognised by (besides a spread of probe points).
  std::uintptr_t storage = 0;
  std::size_t size = 0;
  std::uint64_t length_bits = 0;
  std::vector<ReferencePoint> points;
  // Set when every distance is finite and none falls and the length is finite and positive: the
  // progress then never falls from one segment to the next.
  bool ordered = false;
  std::vector<double> progress; // distance / length of each point, when ordered
  double slack = 0.0;           // bound on how far rounding moves a segment's progress past these
};

// Decoded references kept by one engine between samples: the delta and the prediction each
// follow their own reference, sample after sample.
struct ReferencePointsCache {
  std::array<DecodedReference, 2> entries;
  std::uint64_t uses = 0;
};

// `live_reference_time` without building the JSON answer: nothing where that answers null.
// The points of a reference are decoded once into `cache` and kept for the following calls: a
// points list is recognised by its storage, its length, its "length_m" and a spread of its
// points, so a list that is replaced is decoded anew. The engine only ever replaces its
// references whole, never edits them in place.
std::optional<ReferencePlace> live_reference_locate(const json::value& reference, double x,
                                                    double z, const json::value& previous,
                                                    double time, ReferencePointsCache& cache);

// `live_reference_time` reading the points through `cache`.
json::value live_reference_time(const json::value& reference, double x, double z,
                                const json::value& previous, double time,
                                ReferencePointsCache& cache);

} // namespace quill::live
