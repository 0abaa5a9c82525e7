// The parts of the FullTelemetry table check that do not need the table as JSON rows, for readers
// that hold a table by column and must refuse exactly what recording_parse_column_table refuses.
#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quill::engine {

// What a table's header (the table without "rows") and its row count decide: the place of the
// "time_s" column, or "invalid_import".
std::expected<std::size_t, std::string> recording_check_table_header(const json::object& table,
                                                                     std::size_t rows);
// The rule for each row's time after the one before (`previous` starts at -1 and follows it).
bool recording_time_follows(std::optional<double> time, double& previous);
// Whether a text is short enough for a table cell.
bool recording_text_cell_accepted(std::string_view text);

} // namespace quill::engine
