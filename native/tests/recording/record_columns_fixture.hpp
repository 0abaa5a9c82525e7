// A telemetry table with every kind of cell the column encoders tell apart, long enough for two
// blocks: fractional and integral numbers, negative and very large integers, texts (some not
// ASCII), booleans, nulls, constant columns, a column equal to another, and columns whose cells
// mix kinds so that only the generic encoding fits them.
#pragma once

#include "core/json.hpp"

#include <cstdint>

namespace quill::recording::test {

inline constexpr std::size_t kMixedTableRows = 5'000;

inline json::object mixed_table() {
  json::object table;
  table["version"] = 1;
  table["nominal_hz"] = 60;
  table["columns"] = json::array{"time_s", "speed", "gear", "offset", "big",   "num_mix", "label",
                                 "flag",   "const", "none", "speed2", "count", "sign_mix"};
  json::array rows;
  for (std::size_t i = 0; i < kMixedTableRows; ++i) {
    const auto n = static_cast<std::int64_t>(i);
    json::array row;
    row.emplace_back(static_cast<double>(i) / 60.0);
    const json::value speed = i % 97 == 5 ? json::value(nullptr)
                                          : json::value(40.0 + 0.37 * static_cast<double>(i % 300));
    row.push_back(speed);
    row.emplace_back(1 + n % 6);
    row.emplace_back(n % 7 - 3);
    row.emplace_back(i % 2 ? json::value((std::uint64_t{1} << 63) + i) : json::value(1));
    row.emplace_back(i % 3 ? json::value(n) : json::value(0.25 * static_cast<double>(i)));
    row.emplace_back(i % 11 == 0  ? json::value(nullptr)
                     : i % 5 == 0 ? json::value("\xC3\xA9t\xE2\x9C\x93")
                                  : json::value(i % 2 ? "GR3" : "N300"));
    row.emplace_back(i % 4 == 1);
    row.emplace_back(2.5);
    row.emplace_back(nullptr);
    row.push_back(speed);
    row.emplace_back(7);
    row.emplace_back(i % 2 ? json::value(-1) : json::value(std::uint64_t{1} << 63));
    rows.push_back(std::move(row));
  }
  table["rows"] = std::move(rows);
  return table;
}

} // namespace quill::recording::test
