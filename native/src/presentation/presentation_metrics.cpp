// The fuel, chassis, course and engine views of one sample.
#include "presentation/presentation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace quill::presentation {

namespace {

// This order is also the order of the suspension and temperature arrays: index 0 is "fl" and index
// 3 is "rr".
constexpr std::array<std::string_view, 4> kWheels = {"fl", "fr", "rl", "rr"};

// The finite value of the member `prefix` + `wheel`.
std::optional<double> wheel_value(const json::value& extras, std::string_view prefix,
                                  std::string_view wheel) {
  // Member names are short; the buffer keeps this off the heap.
  char name[32];
  // Cuts the prefix, never the wheel, if both would not fit. The longest name built here,
  // "suspension_mm_" plus two letters, takes 16 of the 32 characters. The subtraction needs a
  // wheel no longer than the buffer.
  std::size_t n = std::min(prefix.size(), sizeof name - wheel.size());
  std::copy_n(prefix.data(), n, name);
  std::copy_n(wheel.data(), wheel.size(), name + n);
  return read::first_finite(extras, {std::string_view(name, n + wheel.size())});
}

// A race position or car count: a whole number from 1 to 99.
std::optional<std::int64_t> course_count(std::optional<double> d) {
  // Gives nothing for 0, 3.5 and 100. NaN fails the comparison with its own truncation and
  // infinity fails a range test, so the cast below only sees whole numbers from 1 to 99.
  if (!d || *d != std::trunc(*d) || *d < 1.0 || *d >= 100.0) return std::nullopt;
  return static_cast<std::int64_t>(*d);
}

} // namespace

json::value presentation_fuel_metrics(const json::value& state, const json::value& sample) {
  const json::value& extras = read::member(sample, "extras");
  auto level =
      read::first_finite(extras, {"fuel_level", "fuel_remaining_l", "fuel", "fuel_liters"});
  auto capacity = read::first_finite(extras, {"fuel_capacity", "fuel_total_l", "fuel_capacity_l"});
  std::optional<double> percent;
  // A level of 30 in a capacity of 60 gives 50. A level of 66 would give 110 and is held at 100,
  // while level_l still shows the 66. A capacity of zero or less leaves the percentage null and
  // avoids the division.
  if (level && capacity && *capacity > 0.0)
    percent = std::min(100.0, std::max(0.0, *level / *capacity * 100.0));
  const json::array* history = read::member(state, "fuel_history_l").if_array();

  json::object o;
  o.reserve(14);
  o.emplace("level_l", read::optional_number(level));
  o.emplace("capacity_l", read::optional_number(capacity));
  o.emplace("percent", read::optional_number(percent));
  // Counts the entries of the engine's fuel history; a missing history or one that is not an array
  // counts as 0.
  o.emplace("valid_laps", static_cast<std::uint64_t>(history ? history->size() : 0));
  // Each pair is the name in the payload, then the name in the engine state. The values are passed
  // on as they stand, and a name missing from the state shows as null.
  static constexpr std::pair<std::string_view, std::string_view> kCopied[] = {
      {"per_lap_last_l", "fuel_last_lap_used_l"}, {"per_lap_last_pct", "fuel_last_lap_used_pct"},
      {"per_lap_avg_l", "fuel_avg_lap_l"},        {"per_lap_avg_pct", "fuel_avg_lap_pct"},
      {"per_lap_ema_l", "fuel_ema_lap_l"},        {"per_lap_ema_pct", "fuel_ema_lap_pct"},
      {"per_lap_est_l", "fuel_lap_est_l"},        {"per_lap_est_pct", "fuel_lap_est_pct"},
      {"last_lap_valid", "fuel_last_lap_valid"},  {"last_lap_refuel", "fuel_last_lap_refuel"},
  };
  for (const auto& [to, from] : kCopied)
    o.emplace(to, read::member(state, from));
  return o;
}

std::optional<double> chassis_wheel_suspension(const json::value& extras, std::string_view wheel) {
  return wheel_value(extras, "suspension_mm_", wheel);
}

std::optional<double> chassis_wheel_temperature(const json::value& extras, std::string_view wheel) {
  // The prefixes are tried in this order for each wheel on its own, so one wheel may be read from
  // "tyre_temp_" and another from "temp_".
  for (std::string_view prefix : {"tyre_temp_", "tire_temp_", "temp_"})
    if (auto t = wheel_value(extras, prefix, wheel)) return t;
  return std::nullopt;
}

json::value presentation_chassis_metrics(const json::value& sample) {
  const json::value& extras = read::member(sample, "extras");
  json::array suspension, temps;
  suspension.reserve(4);
  temps.reserve(4);
  for (std::string_view wheel : kWheels) {
    // A wheel without a reading adds null instead of being skipped, so both arrays keep four
    // entries and an index always means the same wheel.
    suspension.push_back(read::optional_number(chassis_wheel_suspension(extras, wheel)));
    temps.push_back(read::optional_number(chassis_wheel_temperature(extras, wheel)));
  }
  auto height = read::first_finite(extras, {"body_height_m"});

  json::object o;
  o.reserve(6);
  // No load is read from the sample: the zeros only hold the four places, and loads_available
  // tells the reader not to take them as measurements.
  o.emplace("loads", json::array{0.0, 0.0, 0.0, 0.0});
  o.emplace("loads_available", false);
  o.emplace("suspension_mm", std::move(suspension));
  o.emplace("temps", std::move(temps));
  o.emplace("balance", 0.0);
  // Metres to millimetres; a product too large to be finite cannot be shown.
  o.emplace("ride_height_mm", height ? json::num(*height * 1000.0) : json::value(nullptr));
  return o;
}

json::value presentation_course_metrics(const json::value& sample) {
  const json::value& extras = read::member(sample, "extras");
  // The range check follows the choice of name: a race_position of 0 is finite, so it is chosen
  // and then refused, and "position" is not tried.
  auto position = course_count(read::first_finite(extras, {"race_position", "position"}));
  auto total = course_count(read::first_finite(extras, {"race_total", "car_count", "total_cars"}));
  json::object o;
  o.reserve(2);
  // A position beyond the field is dropped: 5 of 4 shows a null position with a total of 4. With
  // no known total the position is shown unchecked.
  if (position && (!total || *position <= *total))
    o.emplace("position", *position);
  else
    o.emplace("position", nullptr);
  o.emplace("total_cars", total ? json::value(*total) : json::value(nullptr));
  return o;
}

json::value presentation_engine_metrics(const json::value& sample) {
  const json::value& extras = read::member(sample, "extras");
  json::object o;
  o.reserve(2);
  // The first finite name wins and its value is passed on without any unit conversion, whichever
  // name it came from.
  o.emplace("turbo_bar",
            read::optional_number(read::first_finite(extras, {"turbo_bar", "boost", "boost_bar"})));
  o.emplace("oil_pressure_bar", read::optional_number(read::first_finite(
                                    extras, {"oil_pressure_bar", "oil_pressure"})));
  return o;
}

} // namespace quill::presentation
