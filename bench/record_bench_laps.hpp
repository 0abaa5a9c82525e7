// The generated laps of the recording tests as full-telemetry tables, for the record codec and
// telemetry block benchmarks. The long lap is built in pieces of 7,200 samples, so the samples
// of the whole lap are never held at once; every piece has the same columns.
#pragma once

#include "engine/recording.hpp"
#include "engine/recording_lap_fixture.hpp" // the tests' generated lap

#include <chrono>
#include <stdexcept>

namespace quill::bench {

inline json::object generated_table(std::size_t n) {
  constexpr std::size_t kPiece = 7200;
  json::object table;
  json::array rows;
  rows.reserve(n);
  for (std::size_t first = 0; first < n; first += kPiece) {
    json::array samples;
    for (std::size_t i = first; i < std::min(n, first + kPiece); ++i)
      samples.push_back(test::generated_lap_sample(i));
    json::object piece = engine::recording_table_from_samples(samples);
    json::array& piece_rows = piece.at("rows").as_array();
    for (json::value& row : piece_rows)
      rows.push_back(std::move(row));
    json::erase_keep_order(piece, "rows");
    if (table.empty()) {
      table = std::move(piece);
    } else if (piece != table) {
      throw std::runtime_error("the pieces of the generated lap have different headers");
    }
  }
  table["rows"] = std::move(rows);
  return table;
}

// The header of a table: every member but "rows", in order.
inline json::object table_header(const json::object& table) {
  json::object header;
  for (const auto& m : table)
    if (m.key() != "rows") header.emplace(m.key(), m.value());
  return header;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace quill::bench
