/*
 * Reads the three time estimates from the proxy and turns them into a status line, durations for
 * people or JSON members, with 0 meaning unknown from the read to the output.
 */
#include "times.hpp"

#include <fmt/format.h>

namespace cellprobe {

asio::awaitable<TimeEstimates> read_times(Proxy& p) {
    TimeEstimates t;
    // The reads run one after another, so the three values are not one snapshot.
    t.to_empty_s = value_or_default(co_await get_u64(p, "TimeToEmpty"));
    t.to_full_s = value_or_default(co_await get_u64(p, "TimeToFull"));
    t.uncertainty_s = value_or_default(co_await get_u64(p, "TimeUncertainty"));
    co_return t;
}

std::string format_duration(std::uint64_t s) {
    if (s < 120) return fmt::format("{} 秒", s);
    // Rounds to the nearest minute before the split into hours, so 3599 s gives 1 hour 0 minutes
    // and not 60 minutes.
    const std::uint64_t minutes = (s + 30) / 60;
    if (minutes < 60) return fmt::format("{} 分", minutes);
    return fmt::format("{} 小時 {} 分", minutes / 60, minutes % 60);
}

std::string format_times(const TimeEstimates& t) {
    const auto line = [&](std::string_view label, std::uint64_t s) {
        if (t.uncertainty_s == 0) return fmt::format("{}  約 {}\n", label, format_duration(s));
        return fmt::format("{}  約 {} ± {}\n", label, format_duration(s),
                           format_duration(t.uncertainty_s));
    };
    // Time to empty wins should both be set.
    if (t.to_empty_s != 0) return line("剩餘時間", t.to_empty_s);
    if (t.to_full_s != 0) return line("充滿時間", t.to_full_s);
    return "剩餘時間  未知\n";
}

std::string format_times_json(const TimeEstimates& t) {
    const auto number = [](std::uint64_t s) { return s ? std::to_string(s) : std::string("null"); };
    return fmt::format(R"("time_to_empty_s":{},"time_to_full_s":{},"time_uncertainty_s":{})",
                       number(t.to_empty_s), number(t.to_full_s), number(t.uncertainty_s));
}

}  // namespace cellprobe
