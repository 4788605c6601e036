/*
 * Checks how a set of property values becomes Prometheus text, how the command line for that
 * output is parsed, and how the text reaches a file. The helpers build typed property maps. The
 * formatter tests start from one complete map, replace single entries, pass the result to
 * `format_metrics` and look up sample lines in the returned text. The file tests call
 * `write_file_atomically` inside a fresh temporary directory and then inspect content, mode, links
 * and leftover names. Tests share no state apart from the process umask, which one of them changes
 * and puts back.
 */
#include "metrics.hpp"

#include "ck_test/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <fmt/format.h>

namespace cellprobe {
namespace {

namespace fs = std::filesystem;

// The type of the argument becomes the type the Value holds, and the formatter tells `int32_t`
// from `uint32_t`. That is why callers spell out types such as `std::int32_t{25}`, and wrap text
// in `std::string` so that no `const char*` is deduced.
Value v(auto x) {
    return Value{x};
}

// Turns the map into a nested Dict value, wrapping each key as a string Value and taking the
// values over as they are. An empty map gives an empty Dict, which is a present property without
// entries, not a missing one.
Value dict(const PropMap& m) {
    Dict d;
    for (const auto& [k, val] : m)
        d.entries.push_back({v(k), val});
    return Value{d};
}

// Elements are `uint32_t`, unlike the `int32_t` scalars beside them in the telemetry. The
// formatter expects exactly this, so a list built with another element type would lose its cell
// series.
Value cells(std::initializer_list<std::uint32_t> mv) {
    Array a;
    for (auto x : mv)
        a.items.push_back(v(x));
    return Value{a};
}

// Raw values in the units the keys carry: 25200 mV is expected back as 25.2 V, and -1500 mA as
// -1.5 A. The six cell voltages all differ, so a swapped or shifted cell label shows up in the
// comparison.
PropMap telemetry() {
    return {{"voltage_mv", v(std::int32_t{25200})},
            {"current_ma", v(std::int32_t{-1500})},
            {"remain_capacity_mah", v(std::int32_t{8000})},
            {"charge_count", v(std::int32_t{12})},
            {"temperature_c", v(std::int32_t{25})},
            {"soc", v(std::int32_t{80})},
            {"soh", v(std::int32_t{100})},
            {"cells_mv", cells({4200, 4201, 4202, 4203, 4204, 4205})}};
}

// Counters are `uint64_t`. `forced` is a parameter so that one test can push a single counter to
// the top of its range while the others keep their values.
PropMap stats(std::uint64_t forced = 0) {
    return {{"frames_received", v(std::uint64_t{42})}, {"checksum_errors", v(std::uint64_t{1})},
            {"timeouts", v(std::uint64_t{3})},         {"reconnects", v(std::uint64_t{1})},
            {"forced_power_off", v(forced)},           {"power_off_retries", v(std::uint64_t{0})},
            {"legacy_calls", v(std::uint64_t{7})}};
}

// The properties of one GetAll of a service that has read the board.
PropMap reading() {
    // The baseline that other tests copy and alter, so a changed value here also changes
    // expectations elsewhere. Protections 0x00000005 sets bits 0 and 2, Alarms 0x81000000 sets
    // bits 24 and 31. PanelPower holds the on flag, the lease holder and the remaining
    // milliseconds, in that order. There is no WarningLevel entry, which lets this map also stand
    // for a service that does not offer one.
    return {
        {"Health", v(std::string("ok"))},
        {"FwVersion", v(std::string("10.17"))},
        {"InterfaceVersion", v(std::uint32_t{1})},
        {"Telemetry", dict(telemetry())},
        {"Protections", v(std::uint32_t{0x00000005})},
        {"Alarms", v(std::uint32_t{0x81000000})},
        {"PowerStatus", dict({{"pv_charging", v(false)},
                              {"charging_24v", v(false)},
                              {"panel_10a_on", v(true)},
                              {"aux_3a_on", v(false)},
                              {"battery_present", v(true)},
                              {"power_key_enabled", v(true)},
                              {"shutting_down", v(false)}})},
        {"PanelPower", Value{Struct{{v(true), v(std::string(":1.7")), v(std::uint32_t{29500})}}}},
        {"Stats", dict(stats())},
        {"LastUpdateMs", v(std::uint64_t{1234})},
        {"PowerStatusSupported", v(true)}};
}

// The properties right after start-up, before any board answer.
PropMap before_the_board() {
    // Every property is present with its usual type. What marks the missing board is the empty
    // Telemetry and PowerStatus dictionaries. Stats stays filled, because those counters are
    // expected in the output even without board data.
    return {{"Health", v(std::string("no_device"))},
            {"FwVersion", v(std::string())},
            {"InterfaceVersion", v(std::uint32_t{1})},
            {"Telemetry", dict({})},
            {"Protections", v(std::uint32_t{0})},
            {"Alarms", v(std::uint32_t{0})},
            {"PowerStatus", dict({})},
            {"PanelPower", Value{Struct{{v(false), v(std::string()), v(std::uint32_t{0})}}}},
            {"Stats", dict(stats())},
            {"LastUpdateMs", v(std::uint64_t{0})},
            {"PowerStatusSupported", v(false)}};
}

// The sample lines of a text (no comments), in order.
std::vector<std::string> samples(const std::string& text) {
    // Only lines starting with "#" are dropped. A stray blank line stays in the result as an empty
    // string, so a comparison with the full list would notice it.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("#")) out.push_back(line);
    return out;
}

// The value of the sample whose name and labels are exactly `series`, or "absent".
std::string value_of(const std::string& text, const std::string& series) {
    // The added space ends the match at the full series name: "cellkeeper_up" finds "cellkeeper_up
    // 1" but would not find a longer name with the same beginning. Labels must be written as they
    // appear in the text, in the same order and with escapes. The first match wins, so duplicates
    // are caught only by the test that compares the whole list.
    for (const auto& line : samples(text))
        if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
    // A word that is no sample value, so a missing series can never be mistaken for one that reads
    // 0.
    return "absent";
}

// No property map at all is a different case from a map without board data: only the `up` family
// remains. The whole text is compared, so any further family, comment or blank line fails the
// test.
TEST(Metrics, ServiceNotReachedIsUpZeroAndNothingElse) {
    EXPECT_EQ(format_metrics(std::nullopt),
              "# HELP cellkeeper_up 電池服務 cellkeeper 是否回應（1 有回應，0 連不上）\n"
              "# TYPE cellkeeper_up gauge\n"
              "cellkeeper_up 0\n");
}

// The whole contract on one reading: names, types, labels, their order and the values.
TEST(Metrics, FullReading) {
    // Checked in two passes over the same text: first the TYPE lines, then the sample lines.
    // Adding, renaming or moving a family means changing both lists.
    const std::string text = format_metrics(reading());
    std::vector<std::string> types;
    std::istringstream in(text);
    // "# TYPE " is 7 characters long, so `substr(7)` leaves the family name and its kind, such as
    // "cellkeeper_up gauge".
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("# TYPE ")) types.push_back(line.substr(7));
    const std::vector<std::string> expected_types = {
        "cellkeeper_up gauge",
        "cellkeeper_info gauge",
        "cellkeeper_board_health gauge",
        "cellkeeper_battery_voltage_volts gauge",
        "cellkeeper_battery_cell_voltage_volts gauge",
        "cellkeeper_battery_current_amperes gauge",
        "cellkeeper_battery_temperature_celsius gauge",
        "cellkeeper_battery_remaining_charge_coulombs gauge",
        "cellkeeper_battery_charge_cycles gauge",
        "cellkeeper_battery_state_of_charge_ratio gauge",
        "cellkeeper_battery_state_of_health_ratio gauge",
        "cellkeeper_battery_protection gauge",
        "cellkeeper_battery_alarm gauge",
        "cellkeeper_power_status gauge",
        "cellkeeper_panel_power_on gauge",
        "cellkeeper_panel_lease_held gauge",
        "cellkeeper_panel_lease_remaining_seconds gauge",
        "cellkeeper_frames_received_total counter",
        "cellkeeper_checksum_errors_total counter",
        "cellkeeper_timeouts_total counter",
        "cellkeeper_reconnects_total counter",
        "cellkeeper_forced_power_off_total counter",
        "cellkeeper_power_off_retries_total counter",
        "cellkeeper_legacy_calls_total counter",
    };
    EXPECT_EQ(types, expected_types);
    // Every family has its HELP line right before its TYPE line.
    for (const auto& t : expected_types) {
        // Cuts the kind off again: "cellkeeper_up gauge" becomes "cellkeeper_up". The searches
        // below put a space after the name so that a longer family name with the same beginning
        // does not match.
        const std::string name = t.substr(0, t.find(' '));
        EXPECT_NE(text.find("# HELP " + name + " "), std::string::npos) << name;
        // Compares offsets in the text, so the HELP line of a family has to come earlier than its
        // TYPE line.
        EXPECT_LT(text.find("# HELP " + name + " "), text.find("# TYPE " + name + " ")) << name;
    }

    // Values are converted to base units: 4201 mV gives 4.201, 8000 mAh times 3.6 gives 28800
    // coulombs, 80 percent gives 0.8 and 29500 ms gives 29.5. Cells are numbered from 1.
    // Protection and alarm bits keep their position in the 32-bit word as label, and positions
    // without a name, such as 7 and 9, have no line. The lease counts as held because the holder
    // ":1.7" is not empty.
    const std::vector<std::string> expected = {
        "cellkeeper_up 1",
        "cellkeeper_info{firmware=\"10.17\",interface_version=\"1\"} 1",
        "cellkeeper_board_health{state=\"ok\"} 1",
        "cellkeeper_board_health{state=\"zero_frame\"} 0",
        "cellkeeper_board_health{state=\"stale\"} 0",
        "cellkeeper_board_health{state=\"no_response\"} 0",
        "cellkeeper_board_health{state=\"no_device\"} 0",
        "cellkeeper_battery_voltage_volts 25.2",
        "cellkeeper_battery_cell_voltage_volts{cell=\"1\"} 4.2",
        "cellkeeper_battery_cell_voltage_volts{cell=\"2\"} 4.201",
        "cellkeeper_battery_cell_voltage_volts{cell=\"3\"} 4.202",
        "cellkeeper_battery_cell_voltage_volts{cell=\"4\"} 4.203",
        "cellkeeper_battery_cell_voltage_volts{cell=\"5\"} 4.204",
        "cellkeeper_battery_cell_voltage_volts{cell=\"6\"} 4.205",
        "cellkeeper_battery_current_amperes -1.5",
        "cellkeeper_battery_temperature_celsius 25",
        "cellkeeper_battery_remaining_charge_coulombs 28800",
        "cellkeeper_battery_charge_cycles 12",
        "cellkeeper_battery_state_of_charge_ratio 0.8",
        "cellkeeper_battery_state_of_health_ratio 1",
        "cellkeeper_battery_protection{bit=\"0\",name=\"under_voltage_protection\"} 1",
        "cellkeeper_battery_protection{bit=\"1\",name=\"over_voltage_protection\"} 0",
        "cellkeeper_battery_protection{bit=\"2\",name=\"charge_over_current\"} 1",
        "cellkeeper_battery_protection{bit=\"3\",name=\"second_level_charge_over_current\"} 0",
        "cellkeeper_battery_protection{bit=\"4\",name=\"discharge_over_current\"} 0",
        "cellkeeper_battery_protection{bit=\"5\",name=\"second_level_discharge_over_current\"} 0",
        "cellkeeper_battery_protection{bit=\"6\",name=\"discharge_overload\"} 0",
        "cellkeeper_battery_protection{bit=\"8\",name=\"charge_short_circuit\"} 0",
        "cellkeeper_battery_protection{bit=\"10\",name=\"discharge_short_circuit\"} 0",
        "cellkeeper_battery_protection{bit=\"12\",name=\"charge_over_temperature\"} 0",
        "cellkeeper_battery_protection{bit=\"13\",name=\"discharge_over_temperature\"} 0",
        "cellkeeper_battery_protection{bit=\"16\",name=\"mosfet_over_temperature\"} 0",
        "cellkeeper_battery_protection{bit=\"20\",name=\"charge_time_out\"} 0",
        "cellkeeper_battery_protection{bit=\"22\",name=\"capacity_over_charge\"} 0",
        "cellkeeper_battery_alarm{bit=\"24\",name=\"under_voltage_alarm\"} 1",
        "cellkeeper_battery_alarm{bit=\"25\",name=\"over_voltage_alarm\"} 0",
        "cellkeeper_battery_alarm{bit=\"26\",name=\"charge_low_temperature\"} 0",
        "cellkeeper_battery_alarm{bit=\"27\",name=\"discharge_low_temperature\"} 0",
        "cellkeeper_battery_alarm{bit=\"28\",name=\"discharge_high_temperature_alarm\"} 0",
        "cellkeeper_battery_alarm{bit=\"29\",name=\"charge_high_temperature_alarm\"} 0",
        "cellkeeper_battery_alarm{bit=\"30\",name=\"discharge_over_current_alarm\"} 0",
        "cellkeeper_battery_alarm{bit=\"31\",name=\"charge_over_current_alarm\"} 1",
        "cellkeeper_power_status{flag=\"pv_charging\"} 0",
        "cellkeeper_power_status{flag=\"charging_24v\"} 0",
        "cellkeeper_power_status{flag=\"panel_10a_on\"} 1",
        "cellkeeper_power_status{flag=\"aux_3a_on\"} 0",
        "cellkeeper_power_status{flag=\"battery_present\"} 1",
        "cellkeeper_power_status{flag=\"power_key_enabled\"} 1",
        "cellkeeper_power_status{flag=\"shutting_down\"} 0",
        "cellkeeper_panel_power_on 1",
        "cellkeeper_panel_lease_held 1",
        "cellkeeper_panel_lease_remaining_seconds 29.5",
        "cellkeeper_frames_received_total 42",
        "cellkeeper_checksum_errors_total 1",
        "cellkeeper_timeouts_total 3",
        "cellkeeper_reconnects_total 1",
        "cellkeeper_forced_power_off_total 0",
        "cellkeeper_power_off_retries_total 0",
        "cellkeeper_legacy_calls_total 7",
    };
    // Vector equality covers order and length too, so an extra or repeated sample fails as well as
    // a wrong one.
    EXPECT_EQ(samples(text), expected);
    // Needs its own check: `getline` returns the last line the same way with or without a final
    // newline, so the lists above cannot show whether it is there.
    EXPECT_TRUE(text.ends_with("\n"));
}

// Before the board has answered: the board's families are left out, not zero.
TEST(Metrics, BoardFamiliesLeftOutWithoutData) {
    // Searching the raw text for the name prefix also covers HELP and TYPE lines, so a family must
    // vanish completely and not leave a header without samples.
    const std::string text = format_metrics(before_the_board());
    EXPECT_EQ(text.find("cellkeeper_battery_"), std::string::npos) << text;
    EXPECT_EQ(text.find("cellkeeper_power_status"), std::string::npos) << text;
    EXPECT_EQ(value_of(text, "cellkeeper_up"), "1");
    // An unknown firmware version leaves an empty label; the info series itself stays.
    EXPECT_EQ(value_of(text, "cellkeeper_info{firmware=\"\",interface_version=\"1\"}"), "1");
    EXPECT_EQ(value_of(text, "cellkeeper_board_health{state=\"no_device\"}"), "1");
    EXPECT_EQ(value_of(text, "cellkeeper_board_health{state=\"ok\"}"), "0");
    EXPECT_EQ(value_of(text, "cellkeeper_panel_lease_held"), "0");
    // The panel families do not depend on telemetry. With an empty holder the lease reads as not
    // held, with 0 seconds left, instead of being absent.
    EXPECT_EQ(value_of(text, "cellkeeper_panel_lease_remaining_seconds"), "0");
    EXPECT_EQ(value_of(text, "cellkeeper_frames_received_total"), "42");
}

// One-hot, all four series; none for an older service, a level not known here or a service
// without telemetry yet.
TEST(Metrics, WarningLevelOneHot) {
    const std::string family = "cellkeeper_battery_warning_level";
    // Doubled braces are fmt's escape for literal ones, so "low" gives
    // cellkeeper_battery_warning_level{level="low"}.
    const auto series = [&](std::string_view level) {
        return fmt::format("{}{{level=\"{}\"}}", family, level);
    };
    // The loop variable is a `std::string` on purpose: `v(level)` then stores a string and not a
    // pointer to characters. Each level is set in turn and all four series are read back, so
    // exactly the set one must be 1 and the other three 0.
    for (std::string level : {"none", "low", "critical", "action"}) {
        PropMap p = reading();
        p["WarningLevel"] = v(level);
        const std::string text = format_metrics(p);
        EXPECT_NE(text.find("# TYPE " + family + " gauge\n"), std::string::npos) << text;
        for (std::string other : {"none", "low", "critical", "action"})
            EXPECT_EQ(value_of(text, series(other)), other == level ? "1" : "0") << level;
    }
    PropMap unknown = reading();
    unknown["WarningLevel"] = v(std::string("dire"));
    PropMap wrong_type = reading();
    wrong_type["WarningLevel"] = v(std::uint32_t{2});
    // The level itself is a valid one here. Only the empty Telemetry dictionary explains why the
    // family has to stay away.
    PropMap no_board = before_the_board();
    no_board["WarningLevel"] = v(std::string("none"));
    // The untouched `reading()` covers a service without the property. A level outside the four
    // gives no family at all, not four zeros.
    for (const auto& p : {reading(), unknown, wrong_type, no_board})
        EXPECT_EQ(format_metrics(p).find(family), std::string::npos);
}

// Values in Prometheus's float form at the ends of each source range, without rounding.
TEST(Metrics, ValuesAtTheEndsOfTheirRanges) {
    struct Case {
        std::string key;
        Value value;
        std::string series;
        std::string expected;
    };
    // The values are the ends of a signed 16-bit range, although they are held in `int32_t`, the
    // type the formatter accepts for current. As amperes they become -32.768 and 32.767.
    const std::int32_t i32max = 32767, i32min = -32768;
    // Each case replaces one telemetry entry and names the one series to read back. Charge is
    // multiplied by 3.6, so 1234 mAh must print as 4442.4 and 65535 mAh as 235926, with no binary
    // rounding digits. Ratios are not clamped: a charge of 255 percent gives 2.55. In the cell
    // cases the label counts from 1, so cell 3 is the third element, 65535 mV. Zero is a real
    // reading and prints as "0", unlike a wrongly typed value.
    const Case cases[] = {
        {"voltage_mv", v(std::int32_t{65535}), "cellkeeper_battery_voltage_volts", "65.535"},
        {"voltage_mv", v(std::int32_t{24123}), "cellkeeper_battery_voltage_volts", "24.123"},
        {"voltage_mv", v(std::int32_t{0}), "cellkeeper_battery_voltage_volts", "0"},
        {"current_ma", v(i32min), "cellkeeper_battery_current_amperes", "-32.768"},
        {"current_ma", v(i32max), "cellkeeper_battery_current_amperes", "32.767"},
        {"current_ma", v(std::int32_t{1}), "cellkeeper_battery_current_amperes", "0.001"},
        {"current_ma", v(std::int32_t{0}), "cellkeeper_battery_current_amperes", "0"},
        {"temperature_c", v(std::int32_t{-45}), "cellkeeper_battery_temperature_celsius", "-45"},
        {"temperature_c", v(std::int32_t{210}), "cellkeeper_battery_temperature_celsius", "210"},
        {"remain_capacity_mah", v(std::int32_t{1234}),
         "cellkeeper_battery_remaining_charge_coulombs", "4442.4"},
        {"remain_capacity_mah", v(std::int32_t{1}), "cellkeeper_battery_remaining_charge_coulombs",
         "3.6"},
        {"remain_capacity_mah", v(std::int32_t{65535}),
         "cellkeeper_battery_remaining_charge_coulombs", "235926"},
        {"charge_count", v(std::int32_t{65535}), "cellkeeper_battery_charge_cycles", "65535"},
        {"soc", v(std::int32_t{85}), "cellkeeper_battery_state_of_charge_ratio", "0.85"},
        {"soc", v(std::int32_t{7}), "cellkeeper_battery_state_of_charge_ratio", "0.07"},
        {"soc", v(std::int32_t{255}), "cellkeeper_battery_state_of_charge_ratio", "2.55"},
        {"soh", v(std::int32_t{0}), "cellkeeper_battery_state_of_health_ratio", "0"},
        {"cells_mv", cells({3301, 1, 65535, 0, 3306, 4200}),
         "cellkeeper_battery_cell_voltage_volts{cell=\"3\"}", "65.535"},
        {"cells_mv", cells({3301, 1, 65535, 0, 3306, 4200}),
         "cellkeeper_battery_cell_voltage_volts{cell=\"2\"}", "0.001"},
        // A value of another type leaves its series out, never a made-up 0.
        {"voltage_mv", v(std::uint32_t{25200}), "cellkeeper_battery_voltage_volts", "absent"},
        {"soc", v(std::string("80")), "cellkeeper_battery_state_of_charge_ratio", "absent"},
        {"cells_mv", cells({}), "cellkeeper_battery_cell_voltage_volts{cell=\"1\"}", "absent"},
    };
    for (const auto& c : cases) {
        // Starts again from the complete maps for each case, so no case sees the change of an
        // earlier one. Telemetry is nested, so the altered inner map has to be wrapped with `dict`
        // and put back into the outer one.
        PropMap t = telemetry();
        t.insert_or_assign(c.key, c.value);
        PropMap p = reading();
        p.insert_or_assign("Telemetry", dict(t));
        SCOPED_TRACE(c.key + " " + c.series);
        EXPECT_EQ(value_of(format_metrics(p), c.series), c.expected);
    }

    // A cell list with one element of another type leaves the cell family out.
    Array mixed;
    // Both elements hold the number 4200 and only their types differ. One bad element drops the
    // whole family, since skipping it alone would leave a partial list of cells. The pack voltage
    // must still print, so the damage stays within the one family.
    mixed.items = {v(std::uint32_t{4200}), v(std::int32_t{4200})};
    PropMap t = telemetry();
    t.insert_or_assign("cells_mv", Value{mixed});
    PropMap p = reading();
    p.insert_or_assign("Telemetry", dict(t));
    const auto text = format_metrics(p);
    EXPECT_EQ(text.find("cellkeeper_battery_cell_voltage_volts"), std::string::npos);
    EXPECT_EQ(value_of(text, "cellkeeper_battery_voltage_volts"), "25.2");
}

TEST(Metrics, PanelCountersAndLabels) {
    struct Case {
        std::string property;
        Value value;
        std::string series;
        std::string expected;
    };
    // Argument order matches the PanelPower struct: on flag, lease holder, remaining milliseconds.
    // An empty holder means no lease, whatever the on flag says.
    const auto panel = [](bool on, std::string holder, std::uint32_t ms) {
        return Value{Struct{{v(on), v(std::move(holder)), v(ms)}}};
    };
    // The largest counter value has to print digit for digit as 18446744073709551615. A double
    // cannot hold it exactly, so a conversion through floating point would fail this case.
    const std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
    // A wrong type has different effects by property. PanelPower, Stats entries and Health lose
    // their series, while InterfaceVersion only empties its label and the info series remains. An
    // unknown Health string still prints the states, with "ok" at 0. The firmware case needs the
    // quote, backslash and newline escaped: a raw newline would split the sample over two lines
    // and the lookup would miss it. Protections 0x00000080 sets only bit 7, which has no name, so
    // bit 0 must still print as 0.
    const Case cases[] = {
        {"PanelPower", panel(true, "", 0), "cellkeeper_panel_power_on", "1"},
        {"PanelPower", panel(true, "", 0), "cellkeeper_panel_lease_held", "0"},
        {"PanelPower", panel(false, ":1.9", 4294967295U),
         "cellkeeper_panel_lease_remaining_seconds", "4294967.295"},
        {"PanelPower", panel(false, ":1.9", 1), "cellkeeper_panel_lease_remaining_seconds",
         "0.001"},
        {"PanelPower", v(std::string("x")), "cellkeeper_panel_power_on", "absent"},
        {"Stats", dict(stats(u64max)), "cellkeeper_forced_power_off_total", "18446744073709551615"},
        {"Stats", dict({{"timeouts", v(std::uint32_t{3})}}), "cellkeeper_timeouts_total", "absent"},
        {"Health", v(std::string("stale")), "cellkeeper_board_health{state=\"stale\"}", "1"},
        {"Health", v(std::string("stale")), "cellkeeper_board_health{state=\"ok\"}", "0"},
        {"Health", v(std::string("unheard of")), "cellkeeper_board_health{state=\"ok\"}", "0"},
        {"Health", v(std::uint32_t{0}), "cellkeeper_board_health{state=\"ok\"}", "absent"},
        {"FwVersion", v(std::string("a\"b\\c\nd")),
         "cellkeeper_info{firmware=\"a\\\"b\\\\c\\nd\",interface_version=\"1\"}", "1"},
        {"InterfaceVersion", v(std::int32_t{1}),
         "cellkeeper_info{firmware=\"10.17\",interface_version=\"\"}", "1"},
        {"Protections", v(std::uint32_t{0x00FFFFFF}),
         "cellkeeper_battery_protection{bit=\"22\",name=\"capacity_over_charge\"}", "1"},
        {"Protections", v(std::uint32_t{0x00000080}),
         "cellkeeper_battery_protection{bit=\"0\",name=\"under_voltage_protection\"}", "0"},
        {"Alarms", v(std::uint32_t{0xFF000000}),
         "cellkeeper_battery_alarm{bit=\"30\",name=\"discharge_over_current_alarm\"}", "1"},
    };
    for (const auto& c : cases) {
        PropMap p = reading();
        p.insert_or_assign(c.property, c.value);
        SCOPED_TRACE(c.property + " " + c.series);
        EXPECT_EQ(value_of(format_metrics(p), c.series), c.expected);
    }

    // Unnamed bits never show; a power-status entry of another type is left out.
    PropMap p = reading();
    // Sets bits 0 to 23, so every unnamed position in that range is on and would appear if it were
    // printed at all.
    p.insert_or_assign("Protections", v(std::uint32_t{0x00FFFFFF}));
    p.insert_or_assign("PowerStatus",
                       dict({{"panel_10a_on", v(std::int32_t{1})}, {"battery_present", v(true)}}));
    const auto text = format_metrics(p);
    // The quotes belong to the search text: bit="7" cannot match bit="17". The alarm family does
    // not interfere, as its labels start at 24.
    for (int bit : {7, 9, 11, 14, 15, 17, 18, 19, 21, 23})
        EXPECT_EQ(text.find(fmt::format("bit=\"{}\"", bit)), std::string::npos) << bit;
    // Here the type is checked per entry: the wrongly typed flag disappears and its correctly
    // typed neighbour stays.
    EXPECT_EQ(value_of(text, "cellkeeper_power_status{flag=\"panel_10a_on\"}"), "absent");
    EXPECT_EQ(value_of(text, "cellkeeper_power_status{flag=\"battery_present\"}"), "1");
}

TEST(Metrics, CommandLine) {
    // `metrics` tells whether the arguments belong to this command; when it is false, the other
    // fields are expected at their defaults. `missing` stands for an `--output` without a usable
    // path and is kept apart from `usage`, the message for other mistakes. `usage` has a default,
    // so most rows leave it out.
    struct Case {
        std::vector<std::string> argv;
        bool metrics;
        std::optional<std::string> output;
        bool missing;
        std::string usage = {};
    };
    // Options may stand before or after the command, and the path may follow a space or "=". An
    // empty path counts as missing in both spellings, and so does a following option such as
    // "--json". In "--output metrics" the word still selects the command and the path is reported
    // missing, while "status --output metrics" belongs to another command. A surplus argument sets
    // the usage text but does not stop a later `--output` from being read.
    const Case cases[] = {
        {{"metrics"}, true, std::nullopt, false},
        {{"metrics", "--output", "/x/a.prom"}, true, "/x/a.prom", false},
        {{"--output", "/x/a.prom", "metrics"}, true, "/x/a.prom", false},
        {{"metrics", "--output=/x/a.prom"}, true, "/x/a.prom", false},
        {{"--json", "metrics", "--output", "f"}, true, "f", false},
        {{"--json", "metrics", "extra", "--output", "f"}, true, "f", false, "多餘的參數：extra"},
        {{"metrics", "--output"}, true, std::nullopt, true},
        {{"metrics", "--output="}, true, std::nullopt, true},
        {{"metrics", "--output", ""}, true, std::nullopt, true},
        {{"metrics", "--output", "--json"}, true, std::nullopt, true},
        {{"--output", "metrics"}, true, std::nullopt, true},
        {{"metrics", "--outputs", "f"}, true, std::nullopt, false, "未知的選項：--outputs"},
        {{"metrics", "--jsn"}, true, std::nullopt, false, "未知的選項：--jsn"},
        // Other commands keep their own rules.
        {{"status", "--output", "metrics"}, false, std::nullopt, false},
        {{"--output", "status"}, false, std::nullopt, false},
        {{"hold", "--output", "5"}, false, std::nullopt, false},
        {{}, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Prints the argument vector with a failure, as the rows have no names of their own.
        SCOPED_TRACE(testing::PrintToString(c.argv));
        const auto m = parse_metrics_args(c.argv);
        EXPECT_EQ(m.metrics, c.metrics);
        EXPECT_EQ(m.output, c.output);
        EXPECT_EQ(m.output_missing, c.missing);
        EXPECT_EQ(m.usage_error, c.usage);
    }
}

// ---- Atomic write

// A directory of its own for each test, removed afterwards.
struct TempDir : ck_test::TempDir {
    TempDir() : ck_test::TempDir("ck-metrics") {}
};

// A file that cannot be opened reads as an empty string, the same as an empty file. The tests
// therefore compare with text that is not empty.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lists the direct entries, hidden ones included, so a leftover temporary file would show up. A
// link is listed under its own name. Iteration order is unspecified, hence the sort before
// comparing.
std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(MetricsFile, ReplacedWholeWithModeSixFourFour) {
    TempDir d;
    const fs::path f = d.path() / "zeva-cellkeeper.prom";
    // Under this mask a file created with 0644 would end up as 0600. Finding 0644 afterwards shows
    // that the mode does not depend on the caller's umask. The mask applies to the whole process,
    // so the old one is kept and restored after the writes.
    const mode_t old_mask = ::umask(077);
    ASSERT_TRUE(write_file_atomically(f.string(), "first\n").ok());
    // The first call creates the file, this one replaces it; "first" must not survive in any part.
    ASSERT_TRUE(write_file_atomically(f.string(), "second\n").ok());
    ::umask(old_mask);
    EXPECT_EQ(read(f), "second\n");
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The mask removes the file type bits from `st_mode` and keeps the permission, setuid, setgid
    // and sticky bits, so none of the special bits may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    EXPECT_EQ(names(d.path()), std::vector<std::string>{"zeva-cellkeeper.prom"});
}

// The textfile directory holds a link to the file the collector writes: the link stays and
// its target is replaced, also when the target does not exist yet.
TEST(MetricsFile, LinksAreFollowed) {
    TempDir d;
    fs::create_directories(d.path() / "textfile");
    fs::create_directories(d.path() / "run");
    const fs::path target = d.path() / "run" / "a.prom";
    const fs::path absolute = d.path() / "textfile" / "a.prom";
    const fs::path relative = d.path() / "textfile" / "b.prom";
    fs::create_symlink(target, absolute);
    // A relative target is resolved from the directory of the link, here textfile, and not from
    // the working directory. Both links therefore lead to run/a.prom.
    fs::create_symlink("../run/a.prom", relative);

    // The target does not exist at this point, so this write has to create it through the dangling
    // link. The write through the relative link then replaces an existing file.
    ASSERT_TRUE(write_file_atomically(absolute.string(), "one\n").ok());
    EXPECT_TRUE(fs::is_symlink(absolute));
    EXPECT_EQ(read(target), "one\n");
    ASSERT_TRUE(write_file_atomically(relative.string(), "two\n").ok());
    EXPECT_TRUE(fs::is_symlink(relative));
    EXPECT_EQ(read(target), "two\n");
    // Only the target may be left in its directory; a temporary file made beside it must be gone.
    EXPECT_EQ(names(d.path() / "run"), std::vector<std::string>{"a.prom"});

    const fs::path loop = d.path() / "textfile" / "loop.prom";
    // The link points at itself, so following it never reaches a file. The write has to end with
    // an error and not run on forever; 40 is the Linux number for ELOOP.
    fs::create_symlink(loop, loop);
    auto r = write_file_atomically(loop.string(), "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "Too many levels of symbolic links (os error 40)");
}

// Run as root, a link is followed only where no other user could have put it: a user who may
// write the directory of a link could otherwise point root's write at any file.
TEST(MetricsFile, AsRootLinksOfOtherUsersAreNotFollowed) {
    // `guard` is passed as the third argument and switches the rule on regardless of the real
    // user, so most rows also run without root. `dir_mode` applies to the directory that holds the
    // link, and `followed` is the expected outcome.
    struct Case {
        std::string name;
        mode_t dir_mode;
        bool other_owner;  // the link's directory belongs to another user (needs root)
        bool guard;
        bool followed;
    };
    // With the guard on, write permission for group or others is enough to refuse the link. The
    // sticky bit in 01777 changes that, because the link there belongs to the user running the
    // test. Mode 0755 is no help when the directory has another owner, who can write to it anyway.
    // The last row repeats 0777 with the guard off and expects the link to be followed.
    const Case cases[] = {
        {"root's own directory", 0755, false, true, true},
        {"writable by others", 0777, false, true, false},
        {"writable by the group", 0775, false, true, false},
        {"sticky, link of root", 01777, false, true, true},
        {"another user's directory", 0755, true, true, false},
        {"not root: links are followed", 0777, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a directory to another user needs root, so this row is skipped for others and the
        // remaining rows still run.
        if (c.other_owner && ::geteuid() != 0) continue;
        TempDir d;
        const fs::path victim = d.path() / "shadow";
        { std::ofstream(victim) << "secret\n"; }
        fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
        const fs::path user_dir = d.path() / "user";
        fs::create_directories(user_dir);
        const fs::path link = user_dir / "zeva-cellkeeper.prom";
        fs::create_symlink(victim, link);
        // Set with `chmod` because the umask would trim the mode given at creation. The link is
        // made first, while the directory still has its default mode and owner.
        ASSERT_EQ(::chmod(user_dir.c_str(), c.dir_mode), 0);
        if (c.other_owner) {
            // Only the directory changes hands; the link inside keeps its owner. The refusal must
            // therefore come from who owns the directory, not from who owns the link.
            ASSERT_EQ(::chown(user_dir.c_str(), 65534, 65534), 0);
        }
        // Reached through a link of root's own, as in the package's layout.
        const fs::path textfile = d.path() / "textfile.prom";
        // Gives a chain of two links: textfile.prom, then the link in the user directory, then the
        // target file. The rule has to hold for each link on the way, not just for the first.
        fs::create_symlink(link, textfile);

        auto r = write_file_atomically(textfile.string(), "metrics\n", c.guard);
        EXPECT_EQ(r.ok(), c.followed);
        // On refusal the old content must be intact, so the check has to come before anything is
        // written to the target.
        EXPECT_EQ(read(victim), c.followed ? "metrics\n" : "secret\n");
        if (!c.followed) {
            // The message names the second link of the chain, the one in the shared directory, and
            // not the path the caller passed in.
            EXPECT_EQ(r.error().text, "不跟隨連結 " + link.string() +
                                          "：它所在的目錄其他使用者也能寫入，以 root "
                                          "執行時不跟隨這種連結");
        }
        EXPECT_TRUE(fs::is_symlink(link));
    }
}

// A plain file in another user's directory is replaced by a new file of root's (rename
// replaces the name, never follows it); nothing is left behind.
TEST(MetricsFile, AsRootAFileInAnotherUsersDirectoryIsReplaced) {
    TempDir d;
    const fs::path dir = d.path() / "user";
    fs::create_directories(dir);
    // This is the mode that makes a link refused in the test above. Here the final name is no
    // link, so the guard must not get in the way, neither when the file is new nor when it already
    // exists.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const fs::path f = dir / "a.prom";
    ASSERT_TRUE(write_file_atomically(f.string(), "one\n", true).ok());
    ASSERT_TRUE(write_file_atomically(f.string(), "two\n", true).ok());
    EXPECT_EQ(read(f), "two\n");
    EXPECT_FALSE(fs::is_symlink(f));
    EXPECT_EQ(names(dir), std::vector<std::string>{"a.prom"});
}

TEST(MetricsFile, FailuresLeaveNothingBehind) {
    TempDir d;
    // The parent directory is not created on demand: a missing one is reported with the system's
    // text and number, here ENOENT.
    auto r = write_file_atomically((d.path() / "missing" / "a.prom").string(), "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");

    fs::create_directories(d.path() / "a.prom");  // a directory where the file should go
    // A file cannot be renamed over a directory, so this fails with EISDIR. The listing afterwards
    // must show only that directory, which means a temporary file has to be removed on the failure
    // path as well.
    r = write_file_atomically((d.path() / "a.prom").string(), "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "Is a directory (os error 21)");
    EXPECT_EQ(names(d.path()), std::vector<std::string>{"a.prom"});
}

}  // namespace
}  // namespace cellprobe
