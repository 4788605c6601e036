// Board recordings: telemetry samples in a CSV file, one row per sample, as the board sent them.
//
// The header line is kHeader exactly; lines starting with '#' are comments (source, licence,
// scaling) and may appear anywhere. `time_s` counts seconds from the start of the recording
// (fractions allowed, never decreasing); every other field is the board's own value, the current
// signed and positive while charging. The reader, the writer, the replaying simulator and the
// estimator's replay tool share this code.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bms/response.hpp"

namespace recording {

inline constexpr std::string_view kHeader =
    "time_s,voltage_mv,current_ma,remain_capacity_mah,soc,soh,temperature_c,charge_count,"
    "work_state,cell1_mv,cell2_mv,cell3_mv,cell4_mv,cell5_mv,cell6_mv";

struct Row {
    double time_s = 0;
    bms::Telemetry telemetry;
    bool operator==(const Row&) const = default;
};

// A failure, with a text that names the line.
struct Error {
    std::string text;
};

// One data line (no comment, no header) into a row; the error text names the bad field.
std::variant<Row, Error> parse_row(std::string_view line);

// One data line for `row`, without the line end. `time_s` is written with up to three decimals.
std::string format_row(const Row& row);

// A whole recording: the header first (comments may come before it), rows in time order.
struct Recording {
    std::vector<std::string> comments;  // the comment lines, '#' included
    std::vector<Row> rows;
};
std::variant<Recording, Error> read(std::istream& in);
std::variant<Recording, Error> read_file(const std::string& path);

// Index of the row in force at `time_s`: the latest one at or before it, nothing before the
// first row.
std::optional<std::size_t> row_at(const std::vector<Row>& rows, double time_s);

}  // namespace recording
