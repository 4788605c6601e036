// The record command: the service's telemetry written to a board recording as it arrives, one
// row per new LastUpdateMs, so that a battery that misbehaves in the field can be replayed by
// the developers (boardsim --replay, estimate-replay).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "proxy.hpp"
#include "recording.hpp"

namespace cellprobe {

// Command line of record: "record FILE [--seconds N]" (also "--seconds=N").
struct RecordArgs {
    bool record = false;  // the command word is record
    std::string path;
    std::optional<std::uint32_t> seconds;  // until interrupted when absent
    std::string usage_error;               // for standard error with status 2; empty when fine
};

RecordArgs parse_record_args(const std::vector<std::string>& argv);

// The row for one sample: the Telemetry dictionary, the work-state word (Protections |
// Alarms), and LastUpdateMs against that of the first row. Nothing when the dictionary lacks a
// field of the board's or holds it with another type.
std::optional<recording::Row> record_row(const PropMap& telemetry, std::uint32_t work_state,
                                         std::uint64_t last_update_ms, std::uint64_t first_ms);

// Where record reports: its start and end lines, and its failures.
struct RecordOutput {
    bool (*out)(std::string_view);
    void (*err)(std::string_view);
};

// Records until the time is up, SIGINT or SIGTERM (status 0), or the service leaves the bus
// (status 1); the file holds every row written so far at any moment (a row is flushed as it is
// written). A file that cannot be written: status 1.
asio::awaitable<int> record_telemetry(Proxy& proxy, const RecordArgs& args, RecordOutput io);

}  // namespace cellprobe
