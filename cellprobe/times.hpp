// The service's time estimates (TimeToEmpty, TimeToFull, TimeUncertainty) as the tool reads and
// shows them.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "proxy.hpp"

namespace cellprobe {

// Seconds; 0 = unknown, as on the bus.
struct TimeEstimates {
    std::uint64_t to_empty_s = 0;
    std::uint64_t to_full_s = 0;
    std::uint64_t uncertainty_s = 0;
    bool operator==(const TimeEstimates&) const = default;
};

// The three properties; one that cannot be read counts as unknown.
asio::awaitable<TimeEstimates> read_times(Proxy& p);

// A duration for people, coarser as it grows: "45 秒", "12 分", "3 小時 5 分".
std::string format_duration(std::uint64_t seconds);

// The status line: "剩餘時間  約 1 小時 20 分 ± 6 分\n" while discharging, "充滿時間  …" while
// charging, "剩餘時間  未知\n" while neither is known.
std::string format_times(const TimeEstimates& t);

// The JSON members, without braces: "time_to_empty_s":N,"time_to_full_s":N,
// "time_uncertainty_s":N, each null while unknown.
std::string format_times_json(const TimeEstimates& t);

}  // namespace cellprobe
