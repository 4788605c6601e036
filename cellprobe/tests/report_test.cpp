/*
 * Pins down the tool's text and JSON output, its argument parsing and its reading of log files,
 * without a bus or a board. Apart from the log tests, the input is built in memory, with
 * telemetry_full and the helper v for property maps, and the result is compared with literal text.
 * The Logs fixture works on real files in a directory made before a test and removed after it. One
 * rule runs through the property tests: a value of another type than expected counts as absent, so
 * the callers here spell out integer widths.
 */
#include "report.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "text.hpp"

namespace cellprobe {
namespace {

// The alternative held by the Value follows from the exact argument type, which is why callers
// write std::int32_t{85} and not a bare 85.
Value v(auto x) {
    return Value{x};
}

PropMap telemetry_full() {
    Array cells;
    for (std::uint32_t mv = 3301; mv <= 3306; ++mv)
        cells.items.push_back(v(mv));
    return PropMap{{"soc", v(std::int32_t{85})},           {"soh", v(std::int32_t{97})},
                   {"voltage_mv", v(std::int32_t{24123})}, {"current_ma", v(std::int32_t{-1500})},
                   {"temperature_c", v(std::int32_t{-5})}, {"cells_mv", Value{cells}}};
}

TEST(Args, CommandWordOptionsAndPositional) {
    struct Case {
        std::vector<std::string> argv;
        bool json;
        std::string command;
        std::optional<std::string> positional;
    };
    // Without a command word the command is doctor. --json counts before or after the word, but
    // --jsonx is not taken for it. Other options are passed over when the word is looked for, so
    // stats is still found after --verbose. The first positional wins, -3 counts as one in spite
    // of its dash, and a bare -- is skipped.
    const Case cases[] = {
        {{}, false, "doctor", std::nullopt},
        {{"--json"}, true, "doctor", std::nullopt},
        {{"--json", "status"}, true, "status", std::nullopt},
        {{"status", "--json"}, true, "status", std::nullopt},
        {{"--verbose", "stats"}, false, "stats", std::nullopt},  // refused: usage_error
        {{"Status"}, false, "Status", std::nullopt},
        {{"--help"}, false, "--help", std::nullopt},
        {{"-h"}, false, "-h", std::nullopt},
        {{"hold", "5", "10"}, false, "hold", "5"},
        {{"hold", "--json", "7"}, true, "hold", "7"},
        {{"hold", "-3"}, false, "hold", "-3"},
        {{"--jsonx", "logs", "--", "12"}, false, "logs", "12"},
    };
    for (const auto& c : cases) {
        const Args a = parse_args(c.argv);
        SCOPED_TRACE(testing::PrintToString(c.argv));
        EXPECT_EQ(a.json, c.json);
        EXPECT_EQ(a.command, c.command);
        EXPECT_EQ(a.positional, c.positional);
    }
}

TEST(Args, UsageErrors) {
    struct Case {
        std::vector<std::string> argv;
        std::string error;  // empty: accepted
    };
    // The upper limits show the two widths: hold takes 32 bits, so 4294967296 is refused, while
    // logs takes 64 bits and refuses only from 18446744073709551616 on. -3 is reported as a bad
    // number and not as an unknown option, and an empty argument is quoted as it is.
    const Case cases[] = {
        {{}, ""},
        {{"--json"}, ""},
        {{"status", "--json"}, ""},
        {{"hold", "+7"}, ""},
        {{"logs", "0"}, ""},
        {{"--help"}, ""},
        {{"status", "--jsn"}, "未知的選項：--jsn"},
        {{"--verbose", "stats"}, "未知的選項：--verbose"},
        {{"status", "now"}, "多餘的參數：now"},
        {{"hold", "5", "10"}, "多餘的參數：10"},
        {{"hold", "abc"}, "秒數要是 0 到 4294967295 的整數，不是「abc」"},
        {{"hold", "-3"}, "秒數要是 0 到 4294967295 的整數，不是「-3」"},
        {{"hold", "4294967296"}, "秒數要是 0 到 4294967295 的整數，不是「4294967296」"},
        {{"logs", ""}, "行數要是 0 到 18446744073709551615 的整數，不是「」"},
        {{"logs", "18446744073709551616"},
         "行數要是 0 到 18446744073709551615 的整數，不是「18446744073709551616」"},
        // An unknown command word is reported as such, not as a usage error.
        {{"Status", "--jsn"}, ""},
        // metrics checks its own options.
        {{"metrics", "--output", "x"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        EXPECT_EQ(parse_args(c.argv).usage_error, c.error);
    }
    EXPECT_EQ(usage_error_text("未知的選項：--jsn"),
              "未知的選項：--jsn（用法見 cellprobe help）\n");
}

TEST(Args, PositionalNumbers) {
    struct Case {
        std::optional<std::string> text;
        std::uint32_t hold;
        std::uint64_t logs;
    };
    // The same text goes through both widths, with the fallbacks 30 and 40. 4294967296 is 2^32, so
    // the 32-bit reader falls back to 30 while the 64-bit one returns it; 2^64 fails in both. One
    // leading plus is accepted, but no minus, space or trailing letter.
    const Case cases[] = {
        {std::nullopt, 30, 40},
        {"5", 5, 5},
        {"+7", 7, 7},
        {"0", 0, 0},
        {"-3", 30, 40},
        {"x", 30, 40},
        {"abc", 30, 40},
        {"", 30, 40},
        {"+", 30, 40},
        {"++7", 30, 40},
        {"7s", 30, 40},
        {" 7", 30, 40},
        {"4294967295", 4294967295U, 4294967295U},
        {"4294967296", 30, 4294967296U},
        {"18446744073709551616", 30, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        EXPECT_EQ(parse_u32_or(c.text, 30), c.hold);
        EXPECT_EQ(parse_u64_or(c.text, 40), c.logs);
    }
}

// Display columns on a terminal where CJK characters take two.
std::size_t columns(std::string_view s) {
    std::size_t cols = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the sequence. The following bytes are read unchecked,
        // so s must be valid UTF-8 with no character cut off at the end.
        std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The mask drops the length bits of the lead byte. For 電, E9 9B BB, n is 3 and the mask
        // 0x0F: 9, then 0x25B, then the code point 0x96FB.
        std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k)
            cp = cp << 6 | (s[i + k] & 0x3F);
        cols += (cp >= 0x1100 && cp != 0x2014) ? 2 : 1;
        i += n;
    }
    return cols;
}

TEST(Help, LinesWithAlignedDescriptions) {
    const std::string help(HELP_TEXT);
    ASSERT_EQ(help.back(), '\n');
    std::vector<std::string> lines = split_lines(help);
    ASSERT_EQ(lines.size(), 23U);
    EXPECT_EQ(lines[0], "cellprobe — ZEVA 電池板服務診斷工具");
    for (int i : {1, 8, 20})
        EXPECT_EQ(lines[i], "");
    for (std::size_t i = 3; i < lines.size(); ++i) {
        const auto& l = lines[i];
        if (l.empty() || l.rfind("  ", 0) != 0) continue;
        // The search starts behind the two-space indent, so it finds the gap between command and
        // description. Column 23 counts from one, hence 22 columns in front of it.
        const auto gap = l.find("  ", 2);
        if (gap == std::string::npos) continue;  // a long command, its description below
        SCOPED_TRACE(l);
        // The description starts at display column 23.
        EXPECT_EQ(columns(l.substr(0, l.find_first_not_of(' ', gap))), 22U);
    }
    EXPECT_EQ(unknown_command_text("Status"), "未知指令：Status\n\n" + help + "\n");
}

TEST(Bits, NamesAndPrintedLines) {
    // The mask has a 1 for each bit without a name: 7, 9, 11, 14, 15, 17, 18, 19, 21 and 23. A
    // name added to or taken from the table needs the matching change here.
    for (int bit = 0; bit < 32; ++bit)
        EXPECT_EQ(STATUS_BIT_NAMES[bit].empty(), ((0x00AECA80U >> bit) & 1U) != 0) << bit;
    EXPECT_EQ(print_bits(0), "  （無）\n");
    // Bit 7 has no name, so a word with nothing else set prints like 0.
    EXPECT_EQ(print_bits(1U << 7), "  （無）\n");
    EXPECT_EQ(print_bits(1U | 1U << 24), "  bit0   欠壓保護\n  bit24  欠壓報警\n");
    // The unnamed bit 7 is left out together with its separator, so no 、 dangles at the end.
    EXPECT_EQ(joined_bit_names(1U | 1U << 4 | 1U << 7), "欠壓保護、放電過流");
    EXPECT_EQ(format_flags(1U << 7, 1U | 1U << 24),
              "保護（BMS 已介入切斷）\n  （無）\n\n報警（僅警示，不代表故障）\n"
              "  bit0   欠壓保護\n  bit24  欠壓報警\n");
}

TEST(Status, TextLines) {
    const PanelPower off{};
    // 29999 ms is shown as 29 seconds: the remaining lease is cut to whole seconds, not rounded.
    const PanelPower held{true, ":1.42", 29999};
    const std::optional<std::uint64_t> unknown;
    EXPECT_EQ(format_status("ok", telemetry_full(), held, 1200),
              "健康度    ok\n"
              "電池      SOC 85%  SOH 97%  24.12V  -1.500A  -5°C\n"
              "電芯      3301 / 3302 / 3303 / 3304 / 3305 / 3306 mV\n"
              "面板電源  開啟（持有者 :1.42，剩餘 29 秒）\n");
    // Only soc: the other numbers read 0 and there is no cell line.
    EXPECT_EQ(format_status("ok", PropMap{{"soc", v(std::int32_t{50})}}, off, unknown),
              "健康度    ok\n"
              "電池      SOC 50%  SOH 0%  0.00V  0.000A  0°C\n"
              "面板電源  關閉\n");
    // Any other health: the values are marked as old, with their age when it is known.
    EXPECT_EQ(format_status("no_response", PropMap{{"soc", v(std::int32_t{8})}}, off, 125'000),
              "健康度    no_response\n"
              "電池      SOC 8%  SOH 0%  0.00V  0.000A  0°C\n"
              "          ⚠️  以上是2 分 5 "
              "秒前的舊資料（電池板目前沒有送來新資料）\n"
              "面板電源  關閉\n");
    EXPECT_NE(format_status("zero_frame", PropMap{{"soc", v(std::int32_t{8})}}, off, unknown)
                  .find("以上是舊資料，時間不明"),
              std::string::npos);
    // A cell list with one element of another type is dropped whole.
    PropMap t = telemetry_full();
    // The other five cells are uint32. This one becomes an int32 of the same value, and the cell
    // line disappears instead of showing five cells.
    std::get<Array>(t["cells_mv"].data).items[2] = v(std::int32_t{3303});
    EXPECT_EQ(format_status("ok", t, off, unknown).find("電芯"), std::string::npos);
    // No telemetry yet: nothing to call old.
    EXPECT_EQ(format_status("no_device", {}, off, unknown),
              "健康度    no_device\n電池      （尚無資料）\n面板電源  關閉\n");
}

TEST(Status, Json) {
    // The JSON keeps the raw units, 24123 mV and 1500 ms, where the text has 24.12V and whole
    // seconds. No time estimates are passed, so no time fields stand between the age and the
    // warning level.
    EXPECT_EQ(format_status_json("ok", telemetry_full(), PanelPower{true, ":1.7", 1500}, 812),
              "{\"health\":\"ok\",\"soc\":85,\"soh\":97,\"voltage_mv\":24123,\"current_ma\":-1500,"
              "\"temperature_c\":-5,\"panel_power_on\":true,\"holder\":\":1.7\","
              "\"expires_in_ms\":1500,\"telemetry_age_ms\":812,\"warning_level\":null}\n");
    // Strings go in exactly as received; an unknown age is null.
    EXPECT_EQ(format_status_json("a\"b", {}, {}, std::nullopt),
              "{\"health\":\"a\"b\",\"soc\":0,\"soh\":0,\"voltage_mv\":0,\"current_ma\":0,"
              "\"temperature_c\":0,\"panel_power_on\":false,\"holder\":\"\",\"expires_in_ms\":0,"
              "\"telemetry_age_ms\":null,\"warning_level\":null}\n");
}

TEST(Status, TelemetryAgeAndItsText) {
    EXPECT_EQ(telemetry_age_ms(0, 5000), std::nullopt);  // no telemetry yet
    EXPECT_EQ(telemetry_age_ms(4000, std::nullopt), std::nullopt);
    EXPECT_EQ(telemetry_age_ms(4000, 5500), 1500U);
    // A plain unsigned 5500 - 6000 would wrap to an enormous age, so a stamp ahead of the clock
    // gives 0.
    EXPECT_EQ(telemetry_age_ms(6000, 5500), 0U);  // the clock estimate never makes it negative
    struct Case {
        std::uint64_t ms;
        std::string text;
    };
    // Fractions are cut off, so 59'999 ms is 59 seconds. From one hour on the seconds are dropped,
    // and hours do not turn into days: 90'061'000 ms is 90061 s, or 25 hours and 61 seconds, shown
    // as 25 hours 1 minute.
    const Case cases[] = {{0, "0 秒"},
                          {59'999, "59 秒"},
                          {60'000, "1 分 0 秒"},
                          {3'599'000, "59 分 59 秒"},
                          {3'600'000, "1 小時 0 分"},
                          {90'061'000, "25 小時 1 分"}};
    for (const auto& c : cases)
        EXPECT_EQ(format_age(c.ms), c.text) << c.ms;
}

TEST(Failures, MeaningAndWhatToDo) {
    struct Case {
        Error error;
        std::string holder;
        std::string starts;  // the raw text, then the advice in parentheses
        std::string contains;
    };
    // The board's own errors are recognised by their text. The cases with the text x can be told
    // apart only by the D-Bus error name, so the advice there must come from the name. An empty
    // holder turns into a general phrase for another program.
    const Case cases[] = {
        {{"panel power already held"},
         ":1.9（本 bus 上為 pid 77：panel_client）",
         "panel power already held（面板電源正由 :1.9（本 bus 上為 pid 77：panel_client） 持有",
         "等它釋放"},
        {{"panel power already held"},
         "",
         "panel power already held（面板電源正由其他程式持有",
         "等它釋放"},
        {{"board rejected 12V on"}, "", "board rejected 12V on（電池板拒絕打開面板電源", "flags"},
        {{"no response"}, "", "no response（電池板三次都沒有回應", "排線"},
        {{"too many commands queued"}, "", "too many commands queued（", "排隊"},
        {{"board link lost"}, "", "board link lost（", "排線"},
        {{"board not connected"}, "", "board not connected（電池板沒有連上", "接頭"},
        {{"Method call timed out", kNoReply},
         "",
         "Method call timed out（服務在時限內沒有回應",
         "cellprobe doctor"},
        {{"x", "org.freedesktop.DBus.Error.ServiceUnknown"}, "", "x（服務不在 bus 上", "doctor"},
        {{"x", "org.freedesktop.DBus.Error.AccessDenied"}, "", "x（bus 不允許此使用者呼叫", "群組"},
    };
    for (const auto& c : cases) {
        const std::string text = explain_failure(c.error, c.holder);
        EXPECT_TRUE(text.starts_with(c.starts)) << text;
        EXPECT_NE(text.find(c.contains), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("）")) << text;
    }
    // An error with neither a known text nor a known name comes back unchanged, without
    // parentheses.
    EXPECT_EQ(explain_failure(Error{"something new"}), "something new");
}

// Shown only when the service has the property; a value not known here is shown as it came,
// and is null in the JSON.
TEST(Status, WarningLevel) {
    const PanelPower off{};
    const PropMap soc{{"soc", v(std::int32_t{9})}};
    EXPECT_EQ(format_status("ok", soc, off, 1, std::nullopt, std::string("critical")),
              "健康度    ok\n"
              "電池      SOC 9%  SOH 0%  0.00V  0.000A  0°C\n"
              "警示等級  critical（電量嚴重不足）\n"
              "面板電源  關閉\n");
    EXPECT_EQ(format_status("ok", soc, off, 1).find("警示等級"), std::string::npos);
    // Before the first reading the level judges nothing.
    EXPECT_EQ(format_status("no_device", {}, off, 1, std::nullopt, std::string("none")),
              "健康度    no_device\n電池      （尚無資料）\n面板電源  關閉\n");
    EXPECT_TRUE(format_status_json("no_device", {}, off, 1, std::nullopt, std::string("none"))
                    .ends_with(",\"warning_level\":null}\n"));
    const struct {
        std::optional<std::string> level;
        std::string text;
        std::string json;
    } cases[] = {
        {"none", "none（正常）", "\"none\""},
        {"low", "low（電量偏低）", "\"low\""},
        {"action", "action（已到關機門檻）", "\"action\""},
        {"dire\"", "dire\"", "null"},
        {std::nullopt, "", "null"},
    };
    for (const auto& c : cases) {
        // Without a level there is no text to look up, so that case checks the JSON alone.
        if (c.level) {
            EXPECT_EQ(warning_level_text(*c.level), c.text);
        }
        // An empty TimeEstimates is not the same as none: it adds the time fields with null
        // values, time_uncertainty_s last among them, whereas nullopt leaves the fields out. The
        // doubled brace in the fmt string below stands for one literal closing brace.
        const std::string json = format_status_json("ok", soc, off, 1, TimeEstimates{}, c.level);
        EXPECT_TRUE(json.ends_with(
            fmt::format("\"time_uncertainty_s\":null,\"warning_level\":{}}}\n", c.json)))
            << json;
    }
    EXPECT_EQ(format_watch_warning_level("low"), "警示等級 → low（電量偏低）\n");
}

TEST(Watch, Lines) {
    EXPECT_EQ(format_watch_health("no_device"), "健康度 → no_device\n");
    const std::string stamp = time_stamp(0);
    // Two digits each for hours, minutes and seconds, two colons and the closing space make nine;
    // the digits themselves are not checked.
    EXPECT_EQ(stamp.size(), 9U);
    EXPECT_EQ(stamp[2], ':');
    EXPECT_EQ(stamp.back(), ' ');
    EXPECT_EQ(format_watch_telemetry(telemetry_full()), "SOC 85%  24.12V  -1.500A  -5°C\n");
}

TEST(Numbers, VoltsAndAmperes) {
    EXPECT_EQ(volts(24123), "24.12");
    EXPECT_EQ(volts(0), "0.00");
    EXPECT_EQ(volts(65000), "65.00");
    EXPECT_EQ(amperes(-1500), "-1.500");
    // The thousandths are padded with zeros, otherwise 7 mA would read as 0.7.
    EXPECT_EQ(amperes(7), "0.007");
}

TEST(Power, TextAndJson) {
    const PropMap ps{{"battery_present", v(true)},    {"pv_charging", v(false)},
                     {"charging_24v", v(true)},       {"aux_3a_on", v(true)},
                     {"power_key_enabled", v(false)}, {"panel_10a_on", v(true)}};
    // 12345 ms becomes 12 seconds here, while the JSON further down keeps the milliseconds and
    // carries only three of the board's other flags.
    EXPECT_EQ(format_power(PanelPower{true, ":1.9", 12345}, ps),
              "面板 10A   是\n"
              "持有者     :1.9，租期剩餘 12 秒\n"
              "電池在位   是\n"
              "PV 充電    否\n"
              "24V 充電   是\n"
              "3A 輸出    是（供電給主機板，本服務不控制）\n"
              "電源鍵     否\n");
    // An empty map means that the flags were not read back yet, so a single line says so instead
    // of five lines of 否.
    EXPECT_EQ(format_power({}, {}), "面板 10A   否\n持有者     （無）\n電源狀態位 （尚未回讀）\n");
    EXPECT_EQ(format_power_json(PanelPower{true, ":1.9", 12345}, ps),
              "{\"panel_10a_on\":true,\"holder\":\":1.9\",\"expires_in_ms\":12345,"
              "\"battery_present\":true,\"pv_charging\":false,\"charging_24v\":true}\n");
}

TEST(Stats, PaddedByDisplayWidthAndWarning) {
    PropMap s{{"frames_received", v(std::uint64_t{12})}, {"checksum_errors", v(std::uint64_t{1})},
              {"timeouts", v(std::uint64_t{2})},         {"reconnects", v(std::uint64_t{3})},
              {"forced_power_off", v(std::uint64_t{0})}, {"power_off_retries", v(std::uint64_t{4})},
              {"legacy_calls", v(std::uint32_t{5})}};  // wrong type reads 0
    // 16 terminal columns (a Chinese character takes two), then the separating space.
    auto row = [](std::string label, std::size_t columns, int n) {
        // The caller gives the label's width by hand, so the expected table does not rest on
        // display_width. 收到封包 takes 8 columns, which leaves 16 - 8 + 1 = 9 spaces before the
        // number.
        return label + std::string(16 - columns + 1, ' ') + std::to_string(n) + "\n";
    };
    const std::string table = row("收到封包", 8, 12) + row("校驗錯誤", 8, 1) +
                              row("交易逾時", 8, 2) + row("UART 重連", 9, 3) +
                              row("強制關閉電源軌", 14, 0) + row("關閉重送", 8, 4) +
                              row("舊介面呼叫", 10, 0);
    EXPECT_EQ(format_stats(s), table);
    EXPECT_NE(format_stats(s).find("UART 重連" + std::string(7, ' ') + " 3\n"), std::string::npos);
    s["forced_power_off"] = v(std::uint64_t{1});
    const std::string warned = format_stats(s);
    // Comparing from the last row to the end shows that the warning follows the table and that
    // nothing comes after it.
    EXPECT_EQ(warned.substr(warned.find("舊介面呼叫")),
              row("舊介面呼叫", 10, 0) +
                  "\n⚠️  強制關閉電源軌不是 "
                  "0：代表呼叫端有路徑沒有正確釋放租約。\n");
    EXPECT_EQ(format_stats_json(s),
              "{\"frames_received\":12,\"checksum_errors\":1,\"timeouts\":2,\"reconnects\":3,"
              "\"forced_power_off\":1,\"power_off_retries\":4,\"legacy_calls\":0}\n");
}

TEST(Hold, LeaseAndLines) {
    EXPECT_EQ(lease_ms(0), 0U);
    EXPECT_EQ(lease_ms(30), 30000U);
    EXPECT_EQ(lease_ms(4294967), 4294967000U);
    // 4294968 s would be 4294968000 ms, more than 32 bits hold. The lease stops at the maximum;
    // wrapped around, it would last just 704 ms.
    EXPECT_EQ(lease_ms(4294968), 4294967295U);
    EXPECT_EQ(lease_ms(4294967295U), 4294967295U);
    EXPECT_EQ(format_hold_acquired(3, 5), "已取得面板電源，租約 3，租期 5 秒\n");
    EXPECT_EQ(format_hold_tick(PanelPower{true, ":1.5", 4999}, 4),
              "  10A=開  持有者=:1.5  租期剩餘 4s（本行程剩 4s）\n");
    EXPECT_EQ(format_hold_tick({}, 0), "  10A=關  持有者=無  租期剩餘 0s（本行程剩 0s）\n");
}

TEST(Readers, ExactTypesOnly) {
    // One key for each type, with values that a conversion would accept. A reader takes its own
    // type alone: the int64 9 is not a uint64, and neither -4 nor the string 1 counts as true.
    const PropMap d{{"i", v(std::int32_t{-4})}, {"u", v(std::uint32_t{4})},
                    {"t", v(std::uint64_t{9})}, {"b", v(true)},
                    {"x", v(std::int64_t{9})},  {"s", v(std::string("1"))}};
    EXPECT_EQ(dict_i32(d, "i"), -4);
    EXPECT_EQ(dict_i32(d, "u"), 0);
    EXPECT_EQ(dict_i32(d, "missing"), 0);
    EXPECT_EQ(dict_u64(d, "t"), 9U);
    EXPECT_EQ(dict_u64(d, "x"), 0U);
    EXPECT_EQ(dict_u64(d, "u"), 0U);
    EXPECT_TRUE(dict_bool(d, "b"));
    EXPECT_FALSE(dict_bool(d, "i"));
    EXPECT_FALSE(dict_bool(d, "s"));
    EXPECT_TRUE(dict_cells(d, "u").empty());  // not an array
    // An empty array and a value that is no array give the same empty list, so a caller cannot
    // tell them apart by the result.
    EXPECT_TRUE(dict_cells(PropMap{{"c", Value{Array{}}}}, "c").empty());
}

TEST(Text, Utf8) {
    EXPECT_TRUE(valid_utf8("電池 ok"));
    EXPECT_FALSE(valid_utf8("\xff"));
    EXPECT_FALSE(valid_utf8("\xe9\x9b"));      // truncated
    EXPECT_FALSE(valid_utf8("\xc0\xaf"));      // overlong
    EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));  // surrogate
    // The literals are split because a hex escape runs on as long as hex digits follow, and b is
    // one. The invalid byte becomes U+FFFD, EF BF BD in UTF-8.
    EXPECT_EQ(decode_lossy("a\xff"
                           "b"),
              "a\xEF\xBF\xBD"
              "b");
    // The two bytes of a cut-off three-byte character give one replacement character, not two, and
    // the x behind them survives.
    EXPECT_EQ(decode_lossy("\xe9\x9b"
                           "x"),
              "\xEF\xBF\xBD"
              "x");
}

TEST(Text, PaddingByDisplayWidth) {
    struct Case {
        std::string text;
        std::size_t width;
    };
    // ✅ 正常 is 2 + 1 + 4 = 7 columns. The half-width ｱ takes one and the full-width Ａ two; the
    // combining accent adds nothing to its e, and an invalid byte counts as one.
    const Case cases[] = {
        {"", 0},  {"abc", 3}, {"收到封包", 8}, {"UART 重連", 9}, {"✅ 正常", 7},
        {"ｱ", 1}, {"Ａ", 2},  {"é", 1},        {"e\u0301", 1},   {"\xff", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(display_width(c.text), c.width) << c.text;
    EXPECT_EQ(pad_right("收到封包", 10), "收到封包  ");
    // Text already wider than the column is returned whole, never cut.
    EXPECT_EQ(pad_right("abcdefg", 3), "abcdefg");
    // The stats labels end in one column, whatever their mix of Chinese and ASCII.
    for (const auto& line : split_lines(format_stats({}))) {
        // The number holds no space, so the last space is the separator and what stands before it
        // is the padded label. An empty map gives zeros and hence no warning, which would have
        // lines of another form.
        const auto space = line.rfind(' ');
        EXPECT_EQ(display_width(std::string_view(line).substr(0, space)), 16U) << line;
    }
}

class Logs : public testing::Test {
  protected:
    void SetUp() override {
        // Pid and test name together keep parallel runs and the tests within a run apart.
        // Leftovers under the same name are cleared first, since one extra log file would change
        // which two are read.
        dir_ = std::filesystem::temp_directory_path() /
               ("cellprobe-logs-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string& name, const std::string& text) {
        // Binary mode puts \r\n and a missing last newline on disk as given. The temporary stream
        // closes at the end of the statement, so the text is there before tail reads it.
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    LogTail tail(std::uint64_t n) { return read_log_tail(dir_.string(), n); }
    std::filesystem::path dir_;
};

TEST_F(Logs, NewestTwoFilesInFileOrder) {
    write("cellkeeper.log.2024-05-01", "old1\nold2\n");
    write("cellkeeper.log.2024-05-02", "b1\nb2\n");
    write("cellkeeper.log.2024-05-03", "c1\r\nc2\nc3");
    write("notes.txt", "x\n");
    using L = std::vector<std::string>;
    EXPECT_EQ(tail(40).lines, (L{"b1", "b2", "c1", "c2", "c3"}));  // 05-01 is never read
    // The limit applies to both files together: of the five lines b1 is dropped, and the rest keep
    // their order.
    EXPECT_EQ(tail(4).lines, (L{"b2", "c1", "c2", "c3"}));
    EXPECT_EQ(tail(2).lines, (L{"c2", "c3"}));
    EXPECT_TRUE(tail(0).lines.empty());
    EXPECT_EQ(tail(0).outcome, LogTail::Outcome::ok);
}

TEST_F(Logs, UnreadableFileCountsAsOneOfTwo) {
    write("cellkeeper.log.2024-05-01", "a\n");
    write("cellkeeper.log.2024-05-02", "b\n");
    // The byte 0xff makes the file invalid UTF-8. It adds no line but still takes one of the two
    // places, so a from the oldest file does not move up.
    write("cellkeeper.log.2024-05-03", "bad \xff\n");
    EXPECT_EQ(tail(40).lines, std::vector<std::string>{"b"});
}

TEST_F(Logs, EntriesThatAreNoReadableFileCountAsOneOfTwo) {
    // A directory fails only when read, a FIFO without a writer would block the open or the
    // read: neither adds a line, neither stops the reading.
    write("cellkeeper.log.2024-05-01", "a\n");
    write("cellkeeper.log.2024-05-02", "b\n");
    std::filesystem::create_directory(dir_ / "cellkeeper.log.2024-05-03");
    EXPECT_EQ(tail(40).lines, std::vector<std::string>{"b"});
    // With a directory and a FIFO in the two newest places, the readable oldest file is out of
    // reach: the result has no lines, yet the outcome is ok, not no_log_file.
    std::filesystem::remove(dir_ / "cellkeeper.log.2024-05-02");
    ASSERT_EQ(::mkfifo((dir_ / "cellkeeper.log.2024-05-02").c_str(), 0600), 0);
    const LogTail t = tail(40);
    EXPECT_EQ(t.outcome, LogTail::Outcome::ok);
    EXPECT_TRUE(t.lines.empty());
}

TEST_F(Logs, MissingDirectoryOrFile) {
    write("other.txt", "x\n");
    EXPECT_EQ(tail(40).outcome, LogTail::Outcome::no_log_file);
    EXPECT_EQ(read_log_tail((dir_ / "nope").string(), 40).outcome, LogTail::Outcome::no_directory);
}

TEST(SplitLines, Rules) {
    using L = std::vector<std::string>;
    // A newline ends a line and does not start another, so "\n" is one empty line and "" is none.
    // A carriage return goes only when a newline follows it directly, and a last line without a
    // newline still counts.
    EXPECT_EQ(split_lines(""), L{});
    EXPECT_EQ(split_lines("\n"), L{""});
    EXPECT_EQ(split_lines("a\r\nb"), (L{"a", "b"}));
    EXPECT_EQ(split_lines("a\rb\n"), L{"a\rb"});
}

}  // namespace
}  // namespace cellprobe
