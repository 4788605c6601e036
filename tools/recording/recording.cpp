/*
 * Turns CSV telemetry text into checked rows and back. Reading runs from a path to a stream to
 * single lines: each line is cut at its commas, every number is checked against one shared field
 * table, and the first failure ends the read with a text that gains the line number and then the
 * path on its way out. Rows come out in time order, which the binary search for the row at a given
 * time depends on.
 */
#include "recording.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>

#include <fmt/format.h>

namespace recording {
namespace {

// The fields after time_s, in header order, with their ranges.
struct Field {
    std::string_view name;
    // Both ends are allowed. long long holds negative currents as well as the full unsigned 32-bit
    // work state.
    long long lo, hi;
};
// The order is a contract: entry i is checked against column i + 1 and lands in v[i] in parse_row,
// which assigns by fixed index. A change here must be matched there, in kHeader and in format_row.
constexpr Field kFields[] = {
    {"voltage_mv", 0, 65535},
    {"current_ma", -32768, 32767},
    {"remain_capacity_mah", 0, 65535},
    {"soc", 0, 255},
    {"soh", 0, 255},
    {"temperature_c", -45, 210},
    {"charge_count", 0, 65535},
    {"work_state", 0, 0xFFFFFFFFLL},
    {"cell1_mv", 0, 65535},
    {"cell2_mv", 0, 65535},
    {"cell3_mv", 0, 65535},
    {"cell4_mv", 0, 65535},
    {"cell5_mv", 0, 65535},
    {"cell6_mv", 0, 65535},
};

// The pieces are views into the caller's line, so they last only as long as its text. Empty pieces
// are kept: "a,,b" gives three, and an empty line gives one.
std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (true) {
        std::size_t comma = line.find(',', pos);
        // With no comma left, comma is npos and the oversized count is cut to the end of the line
        // by substr.
        out.push_back(line.substr(pos, comma - pos));
        if (comma == std::string_view::npos) return out;
        pos = comma + 1;
    }
}

// Decimal, or hexadecimal with 0x (the work-state word reads naturally either way).
std::optional<long long> parse_int(std::string_view s) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2), base = 16;
    long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // Requiring the end pointer to reach the end rejects trailing text: "4.2" stops at the point.
    // from_chars skips no leading spaces, so " 0" fails too.
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<double> parse_time(std::string_view s) {
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars accepts "nan" and "inf" as doubles, so they are refused here; a NaN would also
    // defeat the order check in read, since comparisons with it are false.
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty() || !std::isfinite(v) || v < 0)
        return std::nullopt;
    return v;
}

std::string_view trim_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

std::variant<Row, Error> parse_row(std::string_view line) {
    auto parts = split(trim_line_end(line));
    // The exact count makes parts[i + 1] below valid for each table entry.
    if (parts.size() != 1 + std::size(kFields))
        return Error{fmt::format("{} fields, expected {}", parts.size(), 1 + std::size(kFields))};
    Row row;
    auto time = parse_time(parts[0]);
    if (!time) return Error{fmt::format("bad time_s '{}'", parts[0])};
    row.time_s = *time;
    long long v[std::size(kFields)];
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
        auto n = parse_int(parts[i + 1]);
        if (!n || *n < kFields[i].lo || *n > kFields[i].hi)
            return Error{fmt::format("bad {} '{}'", kFields[i].name, parts[i + 1])};
        v[i] = *n;
    }
    auto& t = row.telemetry;
    // The casts lose nothing, as each value has already passed its range in kFields.
    t.voltage_mv = static_cast<std::uint16_t>(v[0]);
    t.current_ma = static_cast<std::int16_t>(v[1]);
    t.remain_capacity_mah = static_cast<std::uint16_t>(v[2]);
    t.soc = static_cast<std::uint8_t>(v[3]);
    t.soh = static_cast<std::uint8_t>(v[4]);
    t.temperature_c = static_cast<std::int16_t>(v[5]);
    t.charge_count = static_cast<std::uint16_t>(v[6]);
    t.work_state = static_cast<std::uint32_t>(v[7]);
    for (std::size_t c = 0; c < 6; ++c)
        t.cells_mv[c] = static_cast<std::uint16_t>(v[8 + c]);
    return row;
}

std::string format_row(const Row& row) {
    const auto& t = row.telemetry;
    // Whole milliseconds, trailing zeros dropped: 12 / 12.5 / 12.125.
    std::string time = fmt::format("{:.3f}", row.time_s);
    // Three decimals are always printed, so the point stops the trimming before it reaches whole
    // digits: 100.000 becomes "100." and then "100".
    time.erase(time.find_last_not_of('0') + 1);
    if (time.back() == '.') time.pop_back();
    return fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}", time, t.voltage_mv,
                       t.current_ma, t.remain_capacity_mah, t.soc, t.soh, t.temperature_c,
                       t.charge_count, t.work_state, t.cells_mv[0], t.cells_mv[1], t.cells_mv[2],
                       t.cells_mv[3], t.cells_mv[4], t.cells_mv[5]);
}

std::variant<Recording, Error> read(std::istream& in) {
    Recording rec;
    bool header_seen = false;
    std::string line;
    // Comment lines count too, so the reported number matches the one an editor shows.
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        std::string_view l = trim_line_end(line);
        // Tested before the header, which lets comments stand above it as well as between rows.
        if (!l.empty() && l.front() == '#') {
            rec.comments.emplace_back(l);
            continue;
        }
        if (!header_seen) {
            if (l != kHeader)
                return Error{fmt::format("line {}: not the recording header", number)};
            header_seen = true;
            continue;
        }
        auto row = parse_row(l);
        if (auto* e = std::get_if<Error>(&row))
            return Error{fmt::format("line {}: {}", number, e->text)};
        auto& r = std::get<Row>(row);
        // Equal times pass; only a step back is refused.
        if (!rec.rows.empty() && r.time_s < rec.rows.back().time_s)
            return Error{fmt::format("line {}: time_s goes back", number)};
        rec.rows.push_back(r);
    }
    if (!header_seen) return Error{"no recording header"};
    return rec;
}

std::variant<Recording, Error> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return Error{fmt::format("{}: cannot open", path)};
    auto rec = read(in);
    if (auto* e = std::get_if<Error>(&rec)) return Error{fmt::format("{}: {}", path, e->text)};
    return rec;
}

std::optional<std::size_t> row_at(const std::vector<Row>& rows, double time_s) {
    // Finds the first row strictly later than time_s, so the one before it is the answer. With
    // times 10, 20, 20 and time_s 20 it gives the end, hence index 2, the last of the equal rows.
    // Rows must be sorted; an empty list yields nothing.
    auto after = std::upper_bound(rows.begin(), rows.end(), time_s,
                                  [](double t, const Row& r) { return t < r.time_s; });
    if (after == rows.begin()) return std::nullopt;
    return static_cast<std::size_t>(after - rows.begin() - 1);
}

}  // namespace recording
