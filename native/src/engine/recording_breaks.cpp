// Where a recorded trace is broken: the elapsed time between two samples and the position jump.
#include "engine/recording.hpp"

#include "engine/recording_detail.hpp"

#include "live/race_phase.hpp"
#include "live/sample_distance_3d.hpp"
#include "sessions/values.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

namespace quill::engine {

namespace {

// Only whole JSON numbers count as a packet counter here; a float or a text falls back to the
// time stamps rather than guessing.
std::optional<std::int64_t> integer_packet_id(const json::value* id) {
  return id ? json::as_int(*id) : std::nullopt;
}

} // namespace

double packet_elapsed_between(const json::value* packet_id_a, const json::value* packet_id_b,
                              const json::value& a, const json::value& b) {
  const auto id_a = integer_packet_id(packet_id_a);
  const auto id_b = integer_packet_id(packet_id_b);
  if (id_a && id_b) {
    // The game's counter wraps at 32 bits and advances 60 times a second.
    const auto steps = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*id_b) -
                                                  static_cast<std::uint64_t>(*id_a));
    return static_cast<double>(steps) / 60.0;
  }
  return sessions::sample_seconds_between(b, a);
}

double recording_packet_elapsed(const json::value& a, const json::value& b) {
  return packet_elapsed_between(extras_member(a, "packet_id"), extras_member(b, "packet_id"), a, b);
}

bool recording_position_break(const json::value& a, const json::value& b) {
  if (sessions::json_truthy(extras_member(b, "position_discontinuity"))) return true;
  const double distance = live::sample_distance_3d(a, b);
  // fmax keeps the one readable speed when the other is not a number.
  const double speed_kph = std::fmax(live::json_number(json::get(a, "speed_kph")),
                                     live::json_number(json::get(b, "speed_kph")));
  double seconds = sessions::sample_seconds_between(b, a);
  if (!(seconds >= 0.0)) seconds = 0.0;
  double allowed = speed_kph / 3.6 * seconds + 10.0;
  if (!(allowed >= 10.0)) allowed = 10.0;
  return distance > allowed;
}

bool recording_is_trace_break(const json::value& a, const json::value& b) {
  if (recording_position_break(a, b)) return true;
  if (sessions::json_truthy(extras_member(b, "trace_break"))) return true;
  const double elapsed = recording_packet_elapsed(a, b);
  return !(elapsed > 0.0 && elapsed <= 0.5);
}

std::vector<std::size_t> recording_trace_breaks(std::span<const json::value> samples) {
  std::vector<std::size_t> breaks;
  for (std::size_t i = 1; i < samples.size(); ++i)
    if (recording_is_trace_break(samples[i - 1], samples[i])) breaks.push_back(i);
  return breaks;
}

} // namespace quill::engine
