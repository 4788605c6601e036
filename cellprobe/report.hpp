// Command line and report texts of the tool, built from plain values (no bus, no I/O except the
// log-file reader).
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy.hpp"
#include "times.hpp"

namespace cellprobe {

// ---- Command line

struct Args {
    bool json = false;
    std::string command = "doctor";
    std::optional<std::string> positional;
    // What is wrong with the line for a known command, as one line for standard error (exit
    // status 2): an unknown option, an argument the command does not take, a malformed number.
    // Empty when the line is fine. The metrics command's own options are checked by
    // parse_metrics_args.
    std::string usage_error;
};

Args parse_args(const std::vector<std::string>& argv);

// "{problem}（用法見 cellprobe help）\n", for standard error with exit status 2.
std::string usage_error_text(std::string_view problem);

// The positional number: optional "+", ASCII digits only, within the type; else `fallback`.
std::uint32_t parse_u32_or(const std::optional<std::string>& s, std::uint32_t fallback);
std::uint64_t parse_u64_or(const std::optional<std::string>& s, std::uint64_t fallback);

extern const std::string_view HELP_TEXT;

// "未知指令：{}\n\n{}\n" with the word and the help text.
std::string unknown_command_text(std::string_view word);

// ---- Status words

// Name of each bit of the 32-bit protection / alarm words; empty for unnamed bits.
extern const std::array<std::string_view, 32> STATUS_BIT_NAMES;

std::vector<std::pair<int, std::string_view>> bit_names(std::uint32_t word);
// The names of `bit_names` joined by "、".
std::string joined_bit_names(std::uint32_t word);
// One "  bit{:<2}  {}\n" line per named set bit, or "  （無）\n".
std::string print_bits(std::uint32_t word);

// ---- Reports

// Age of the last telemetry: the service's clock minus LastUpdateMs; nothing before the first
// telemetry (LastUpdateMs 0) or when the service's clock is not known.
std::optional<std::uint64_t> telemetry_age_ms(std::uint64_t last_update_ms,
                                              std::optional<std::uint64_t> service_now_ms);

// An age for people: "8 秒", "2 分 5 秒", "3 小時 12 分".
std::string format_age(std::uint64_t ms);

// Only the health "ok" says that the telemetry is current.
inline bool telemetry_current(std::string_view health) {
    return health == "ok";
}

// The status report. With a health other than ok the battery values are marked as old, with
// their age when it is known; the JSON carries telemetry_age_ms (null when not known). With
// `times` the report carries the time estimates too (format_times, format_times_json).
// With `warning_level` (the WarningLevel property, absent from older services) and telemetry
// (the level judges readings: before the first one it says nothing) the report carries the
// warning level; the JSON's warning_level is null otherwise.
std::string format_status(std::string_view health, const PropMap& telemetry,
                          const PanelPower& panel, std::optional<std::uint64_t> age_ms,
                          const std::optional<TimeEstimates>& times = std::nullopt,
                          const std::optional<std::string>& warning_level = std::nullopt);
std::string format_status_json(std::string_view health, const PropMap& telemetry,
                               const PanelPower& panel, std::optional<std::uint64_t> age_ms,
                               const std::optional<TimeEstimates>& times = std::nullopt,
                               const std::optional<std::string>& warning_level = std::nullopt);

// A WarningLevel for people: "low（電量偏低）"; a value not known here is shown as it came.
std::string warning_level_text(std::string_view level);

// watch lines, each behind a time stamp "HH:MM:SS " (local time).
std::string format_watch_health(std::string_view health);
std::string format_watch_telemetry(const PropMap& telemetry);
std::string format_watch_warning_level(std::string_view level);
std::string time_stamp(std::time_t t);

// What a failure text of the service (or of the bus) means and what to do, appended to it:
// "panel power already held（面板電源正由 … 持有：…）". `holder` names the holder for
// "panel power already held" when known. Texts not known here are returned unchanged.
std::string explain_failure(const Error& e, std::string_view holder = {});

std::string format_power(const PanelPower& panel, const PropMap& power_status);
std::string format_power_json(const PanelPower& panel, const PropMap& power_status);

std::string format_stats(const PropMap& stats);
std::string format_stats_json(const PropMap& stats);

std::string format_flags(std::uint32_t protections, std::uint32_t alarms);

// Lease time of `hold`: seconds × 1000, saturating at the uint32 maximum.
std::uint32_t lease_ms(std::uint32_t seconds);
// hold asks for a lease of this length and renews it every second, so that a hold that is
// stopped (SIGSTOP, a hung terminal) leaves the output on for at most this long.
inline constexpr std::uint32_t kHoldLeaseMs = 10'000;
std::string format_hold_acquired(std::uint32_t handle, std::uint32_t seconds);
std::string format_hold_tick(const PanelPower& panel, std::uint32_t remaining);
inline constexpr std::string_view HOLD_DONE_TEXT = "時間到，已釋放面板電源。\n";
// hold ended by a signal: "收到 SIGINT，已釋放面板電源。\n".
std::string format_hold_interrupted(int signo);

// Battery line numbers: volts and amperes with 2 and 3 decimals.
std::string volts(std::int32_t mv);
std::string amperes(std::int32_t ma);

// ---- Logs

struct LogTail {
    enum class Outcome { ok, no_directory, no_log_file } outcome = Outcome::ok;
    std::vector<std::string> lines;
};

// The last `count` lines of the newest one or two "cellkeeper.log*" files in `dir`.
LogTail read_log_tail(const std::string& dir, std::uint64_t count);

// Lines of a text: a line feed ends a line (a carriage return before it is dropped), text
// after the last line feed is a last line.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace cellprobe
