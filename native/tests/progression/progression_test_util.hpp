// Small builders of session rows and laps for the progression tests.
#pragma once

#include "../engine/recording_test_util.hpp" // J and compact
#include "core/json.hpp"

#include <string>
#include <vector>

namespace quill::test {

// A complete lap (is_partial false) with the given number and time.
inline json::object lap(json::value number, double time_s) {
  return json::object{
      {"lap_number", std::move(number)}, {"lap_time_s", time_s}, {"is_partial", false}};
}

// A complete lap whose three sectors add up to its time.
inline json::object sector_lap(int number, double s1, double s2, double s3) {
  json::object l = lap(number, s1 + s2 + s3);
  l["sectors"] = json::array{s1, s2, s3};
  return l;
}

// A live session of the driver's own on one track and car, GR3.
inline json::object session(std::string id, std::string started_at, json::array laps,
                            std::string track = "Suzuka", std::string car = "Car A") {
  return json::object{{"session_id", std::move(id)},    {"started_at", std::move(started_at)},
                      {"track_name", std::move(track)}, {"car_name", std::move(car)},
                      {"car_category", "gr3"},          {"laps", std::move(laps)}};
}

inline json::array laps_of(const std::vector<double>& times, int first = 1) {
  json::array a;
  for (std::size_t i = 0; i < times.size(); ++i)
    a.emplace_back(lap(first + static_cast<int>(i), times[i]));
  return a;
}

} // namespace quill::test
