// The time estimates in status, JSON and metrics.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "metrics.hpp"
#include "report.hpp"
#include "times.hpp"

namespace cellprobe {
namespace {

// The pairs sit on both sides of each switch. 119 stays in seconds and 120 is the first in
// minutes; 149 + 30 = 179 gives 2 minutes while 150 + 30 = 180 gives 3; 3570 rounds to 60 minutes
// and so already prints as an hour.
TEST(Times, DurationsForPeople) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 秒"},
        {45, "45 秒"},
        {119, "119 秒"},
        {120, "2 分"},
        {149, "2 分"},
        {150, "3 分"},
        {3569, "59 分"},
        {3570, "1 小時 0 分"},
        {4800, "1 小時 20 分"},
        {90061, "25 小時 1 分"},
    };
    for (const auto& [s, text] : cases)
        EXPECT_EQ(format_duration(s), text) << s;
}

TEST(Times, StatusLineAndJsonMembers) {
    // The estimates are listed as time to empty, time to full, uncertainty. An uncertainty of 95
    // stays in seconds because it is below 120, and one of 0 drops the ± part.
    struct Case {
        TimeEstimates t;
        const char* line;
        const char* json;
    };
    const Case cases[] = {
        {{},
         "剩餘時間  未知\n",
         R"("time_to_empty_s":null,"time_to_full_s":null,"time_uncertainty_s":null)"},
        {{4800, 0, 360},
         "剩餘時間  約 1 小時 20 分 ± 6 分\n",
         R"("time_to_empty_s":4800,"time_to_full_s":null,"time_uncertainty_s":360)"},
        {{0, 2700, 95},
         "充滿時間  約 45 分 ± 95 秒\n",
         R"("time_to_empty_s":null,"time_to_full_s":2700,"time_uncertainty_s":95)"},
        {{600, 0, 0},
         "剩餘時間  約 10 分\n",
         R"("time_to_empty_s":600,"time_to_full_s":null,"time_uncertainty_s":null)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_times(c.t), c.line);
        EXPECT_EQ(format_times_json(c.t), c.json);
    }

    // In the status report: after the battery lines; the JSON stays one object.
    const PropMap telemetry{{"soc", Value{std::int32_t{50}}}};
    const std::string text = format_status("ok", telemetry, {}, 0, TimeEstimates{4800, 0, 360});
    EXPECT_NE(text.find("SOC 50%"), std::string::npos);
    EXPECT_LT(text.find("SOC 50%"), text.find("剩餘時間  約 1 小時 20 分 ± 6 分\n"));
    EXPECT_LT(text.find("剩餘時間"), text.find("面板電源"));
    // Unknown estimates keep their keys with null values, so a reader of the JSON finds the same
    // members either way.
    const std::string json = format_status_json("ok", telemetry, {}, 0, TimeEstimates{});
    EXPECT_TRUE(
        json.ends_with(R"("telemetry_age_ms":0,"time_to_empty_s":null,"time_to_full_s":null,)"
                       R"("time_uncertainty_s":null,"warning_level":null})"
                       "\n"))
        << json;
}

TEST(Times, MetricsOnlyWhileKnown) {
    Dict telemetry;
    telemetry.entries.push_back({Value{std::string("soc")}, Value{std::int32_t{50}}});
    // Varies just the three estimates; health and telemetry stay the same, so differences between
    // the outputs come from the estimates.
    const auto metrics = [&](std::uint64_t empty, std::uint64_t full, std::uint64_t spread) {
        return format_metrics(PropMap{{"Health", Value{std::string("ok")}},
                                      {"Telemetry", Value{telemetry}},
                                      {"TimeToEmpty", Value{empty}},
                                      {"TimeToFull", Value{full}},
                                      {"TimeUncertainty", Value{spread}}});
    };
    const std::string known = metrics(4800, 0, 360);
    // The space after the name makes sure the HELP line goes on to a text and belongs to this
    // metric, not to a longer name.
    EXPECT_NE(known.find("# HELP cellkeeper_battery_time_to_empty_seconds "), std::string::npos);
    EXPECT_NE(known.find("# TYPE cellkeeper_battery_time_to_empty_seconds gauge\n"
                         "cellkeeper_battery_time_to_empty_seconds 4800\n"),
              std::string::npos);
    // The leading newline ties the match to a sample line, since HELP and TYPE lines have other
    // text before the name.
    EXPECT_NE(known.find("\ncellkeeper_battery_time_uncertainty_seconds 360\n"), std::string::npos);
    // Searching for the bare name rules out the HELP and TYPE lines as well as the sample.
    EXPECT_EQ(known.find("cellkeeper_battery_time_to_full_seconds"), std::string::npos);

    const std::string unknown = metrics(0, 0, 0);
    // The shared prefix covers the three time metrics at once.
    EXPECT_EQ(unknown.find("cellkeeper_battery_time_"), std::string::npos);
    // The other metrics stay: a charge of 50 percent is published as the ratio 0.5.
    EXPECT_NE(unknown.find("cellkeeper_battery_state_of_charge_ratio 0.5\n"), std::string::npos);
}

}  // namespace
}  // namespace cellprobe
