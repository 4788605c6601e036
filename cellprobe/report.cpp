/*
 * Reads the tool's command line into Args and builds its report texts as strings, leaving the
 * printing to the caller. The format functions look fields up by key in property maps, so the text
 * and JSON forms of a report share their inputs but not their layout. Status words go through one
 * bit-name table, and the status and watch lines share the volt and ampere helpers. Nothing is
 * kept between calls. read_log_tail alone touches files: it reads them whole and cuts out the last
 * lines.
 */
#include "report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "text.hpp"

namespace cellprobe {

// ---- Command line

namespace {
// One leading plus is allowed, but "+" alone and "++5" fail. from_chars reports a value too large
// for T as an error, so "4294967296" is nothing for 32 bits and a number for 64.
template <class T>
std::optional<T> parse_unsigned(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    T out{};
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return out;
}

// An absent and a malformed number both give the fallback, so a typing error has to be found
// earlier; check_line does that for hold and logs.
template <class T>
T parse_unsigned_or(const std::optional<std::string>& s, T fallback) {
    if (!s) return fallback;
    return parse_unsigned<T>(*s).value_or(fallback);
}

// Decides whether parse_args checks the line at all. record is not in the list, so its line gets
// no usage_error here; parse_record_args applies its own rules.
bool known_command(std::string_view c) {
    constexpr std::string_view kCommands[] = {"help",  "-h",    "--help",  "doctor", "status",
                                              "watch", "flags", "power",   "stats",  "poweroff",
                                              "hold",  "logs",  "metrics", "drill"};
    return std::find(std::begin(kCommands), std::end(kCommands), c) != std::end(kCommands);
}

// The first thing wrong with a line whose command word is known, or an empty text.
std::string check_line(const std::vector<std::string>& argv, const Args& a) {
    const bool takes_number = a.command == "hold" || a.command == "logs";
    bool command_seen = false, positional_seen = false;
    for (const auto& s : argv) {
        if (s == "--json") continue;
        // Counts as the command word only while none has been seen: "--help" alone passes, but in
        // "status --help" it is an unknown option.
        if (s == "--help" && !command_seen) {
            command_seen = true;
            continue;
        }
        if (s.starts_with("--")) return fmt::format("未知的選項：{}", s);
        if (!command_seen) {
            command_seen = true;
            continue;
        }
        if (!takes_number || positional_seen) return fmt::format("多餘的參數：{}", s);
        positional_seen = true;
    }
    // hold takes 32 bits and logs 64, so 4294967296 is refused as seconds and accepted as a line
    // count.
    if (a.positional && a.command == "hold" && !parse_unsigned<std::uint32_t>(*a.positional))
        return fmt::format("秒數要是 0 到 4294967295 的整數，不是「{}」", *a.positional);
    if (a.positional && a.command == "logs" && !parse_unsigned<std::uint64_t>(*a.positional))
        return fmt::format("行數要是 0 到 18446744073709551615 的整數，不是「{}」", *a.positional);
    return {};
}
}  // namespace

// Picks the command and its number by position and passes over other options; check_line walks the
// words again to complain about them. "--json logs 50" gives json, logs and 50, while "--json"
// alone leaves the default doctor.
Args parse_args(const std::vector<std::string>& argv) {
    Args a;
    bool have_command = false;
    for (const auto& s : argv) {
        if (s == "--json") a.json = true;
        const bool option = s.rfind("--", 0) == 0 && s != "--help";
        if (!have_command) {
            if (!option) {
                a.command = s;
                have_command = true;
            }
        } else if (!a.positional && s.rfind("--", 0) != 0) {
            // A single dash makes no option: in "logs -5" the -5 lands here, and check_line then
            // refuses it as a number.
            a.positional = s;
        }
    }
    // An unknown command leaves usage_error empty, so an empty text does not prove that the
    // command exists.
    if (known_command(a.command) && a.command != "metrics") a.usage_error = check_line(argv, a);
    return a;
}

std::string usage_error_text(std::string_view problem) {
    return fmt::format("{}（用法見 cellprobe help）\n", problem);
}

std::uint32_t parse_u32_or(const std::optional<std::string>& s, std::uint32_t fallback) {
    return parse_unsigned_or<std::uint32_t>(s, fallback);
}
std::uint64_t parse_u64_or(const std::optional<std::string>& s, std::uint64_t fallback) {
    return parse_unsigned_or<std::uint64_t>(s, fallback);
}

// The extern declaration in the header gives this constant external linkage; without it, a const
// at namespace scope would be private to this translation unit. The same holds for
// STATUS_BIT_NAMES.
const std::string_view HELP_TEXT =
    "cellprobe — ZEVA 電池板服務診斷工具\n"
    "\n"
    "現場維護：\n"
    "  doctor              一頁診斷：健康度、電池、面板電源、統計與結論\n"
    "  status              目前狀態摘要\n"
    "  watch               持續輸出狀態變化\n"
    "  drill               關機演練：低電量策略現在會做什麼、logind 是否讓服務關機、\n"
    "                      誰持有抑制鎖、倒數 20 秒內的時間預算（不會關機，也不會斷電）\n"
    "\n"
    "開發：\n"
    "  flags               解碼保護與報警位元\n"
    "  power               面板電源狀態、持有者、租期\n"
    "  stats               完整統計計數器\n"
    "  poweroff            通知電源板關機（20 秒後斷電）\n"
    "  hold [秒數]         取得面板電源並持有（預設 30 秒），用來實測電源軌與量電流\n"
    "                      按 Ctrl-C 或直接 kill 本行程，服務端都會關閉電源軌\n"
    "  logs [行數]         看持久化的日誌檔（重開機後仍在，journal 會被清空）\n"
    "  record 檔案 [--seconds 秒數]\n"
    "                      把遙測逐筆記錄成電池板記錄檔（CSV），交給開發者重播；\n"
    "                      到時間或按 Ctrl-C 結束，檔案都是完整的\n"
    "\n"
    "選項：\n"
    "  --json              以 JSON 輸出（status / stats / power）\n";

std::string unknown_command_text(std::string_view word) {
    return fmt::format("未知指令：{}\n\n{}\n", word, HELP_TEXT);
}

// ---- Status words

const std::array<std::string_view, 32> STATUS_BIT_NAMES = {
    "欠壓保護",
    "過壓保護",
    "充電過流",
    "二級充電過流",
    "放電過流",
    "二級放電過流",
    "放電過載",
    "",
    "充電短路",
    "",
    "放電短路",
    "",
    "充電過溫",
    "放電過溫",
    "",
    "",
    "MOS 過溫",
    "",
    "",
    "",
    "充電超時",
    "",
    "容量過充",
    "",
    "欠壓報警",
    "過壓報警",
    "充電低溫",
    "放電低溫",
    "放電高溫報警",
    "充電高溫報警",
    "放電過流報警",
    "充電過流報警",
};

// Walks from bit 0 upward, which fixes the order in the reports. A set bit without a name is
// dropped: 0x81 has bits 0 and 7, and only bit 0 comes back. A word other than zero can therefore
// give an empty list.
std::vector<std::pair<int, std::string_view>> bit_names(std::uint32_t word) {
    std::vector<std::pair<int, std::string_view>> out;
    for (int bit = 0; bit < 32; ++bit) {
        if ((word >> bit & 1U) != 0 && !STATUS_BIT_NAMES[bit].empty())
            out.emplace_back(bit, STATUS_BIT_NAMES[bit]);
    }
    return out;
}

std::string joined_bit_names(std::uint32_t word) {
    std::string out;
    for (const auto& [bit, name] : bit_names(word)) {
        if (!out.empty()) out += "、";
        out += name;
    }
    return out;
}

// The text for none means no named bit, not a word of zero: 0x80 prints it too. Padding the number
// to two places keeps the names in one column.
std::string print_bits(std::uint32_t word) {
    auto names = bit_names(word);
    if (names.empty()) return "  （無）\n";
    std::string out;
    for (const auto& [bit, name] : names)
        out += fmt::format("  bit{}  {}\n", pad_right(std::to_string(bit), 2), name);
    return out;
}

// ---- Reports

std::string volts(std::int32_t mv) {
    // Dividing by 1000.0 keeps the fraction that integer division would cut off: 13250 gives
    // 13.25.
    return fmt::format("{:.2f}", mv / 1000.0);
}
std::string amperes(std::int32_t ma) {
    return fmt::format("{:.3f}", ma / 1000.0);
}

namespace {
const char* json_bool(bool b) {
    return b ? "true" : "false";
}
const char* yes_no(bool b) {
    return b ? "是" : "否";
}

struct Counter {
    std::string_view key;
    std::string_view label;
};
// The one list behind both stats formats. Its order is the order of output, and each key serves as
// dictionary key and as JSON name, so a renamed key changes both. The array size is written out
// and must follow the entries.
constexpr std::array<Counter, 7> COUNTERS = {{
    {"frames_received", "收到封包"},
    {"checksum_errors", "校驗錯誤"},
    {"timeouts", "交易逾時"},
    {"reconnects", "UART 重連"},
    {"forced_power_off", "強制關閉電源軌"},
    {"power_off_retries", "關閉重送"},
    {"legacy_calls", "舊介面呼叫"},
}};
}  // namespace

std::optional<std::uint64_t> telemetry_age_ms(std::uint64_t last_update_ms,
                                              std::optional<std::uint64_t> service_now_ms) {
    if (last_update_ms == 0 || !service_now_ms) return std::nullopt;
    // A service clock behind the last update gives 0, where the plain unsigned subtraction would
    // wrap to a huge age. Clock 5000 with update 5200 gives 0; clock 8000 with update 5000 gives
    // 3000.
    return *service_now_ms > last_update_ms ? *service_now_ms - last_update_ms : 0;
}

// Each division rounds down: 59999 ms is 59 秒, 125000 ms is 2 分 5 秒, and 11520000 ms is 3 小時 12 分.
// From one hour on the seconds are left out.
std::string format_age(std::uint64_t ms) {
    const std::uint64_t s = ms / 1000;
    if (s < 60) return fmt::format("{} 秒", s);
    if (s < 3600) return fmt::format("{} 分 {} 秒", s / 60, s % 60);
    return fmt::format("{} 小時 {} 分", s / 3600, s / 60 % 60);
}

namespace {
std::string old_data_note(std::optional<std::uint64_t> age_ms) {
    return age_ms ? fmt::format("{}前的舊資料", format_age(*age_ms)) : "舊資料，時間不明";
}
}  // namespace

std::string warning_level_text(std::string_view level) {
    struct Meaning {
        std::string_view level;
        std::string_view text;
    };
    static constexpr Meaning kMeanings[] = {
        {"none", "正常"},
        {"low", "電量偏低"},
        {"critical", "電量嚴重不足"},
        {"action", "已到關機門檻"},
    };
    // A known level returns with its meaning added and so differs from the input, and
    // format_status_json tests for that difference. Returning a known level bare would turn it
    // into null in the JSON.
    for (const auto& m : kMeanings)
        if (level == m.level) return fmt::format("{}（{}）", m.level, m.text);
    return decode_lossy(level);
}

std::string format_status(std::string_view health, const PropMap& t, const PanelPower& panel,
                          std::optional<std::uint64_t> age_ms,
                          const std::optional<TimeEstimates>& times,
                          const std::optional<std::string>& warning_level) {
    std::string out = fmt::format("健康度    {}\n", health);
    // With an empty map the time estimates and the warning level are left out as well, even when
    // the caller passed them.
    if (!t.empty()) {
        out += fmt::format("電池      SOC {}%  SOH {}%  {}V  {}A  {}°C\n", dict_i32(t, "soc"),
                           dict_i32(t, "soh"), volts(dict_i32(t, "voltage_mv")),
                           amperes(dict_i32(t, "current_ma")), dict_i32(t, "temperature_c"));
        auto cells = dict_cells(t, "cells_mv");
        if (!cells.empty()) out += fmt::format("電芯      {} mV\n", fmt::join(cells, " / "));
        if (times) out += format_times(*times);
        if (warning_level) out += fmt::format("警示等級  {}\n", warning_level_text(*warning_level));
        if (!telemetry_current(health))
            out += fmt::format(
                "          ⚠️  以上是{}（電池板目前沒有送來新資料）\n",
                old_data_note(age_ms));
    } else {
        out += "電池      （尚無資料）\n";
    }
    std::string holder;
    // Whole seconds, rounded down: 1999 ms left reads as 1.
    if (!panel.holder.empty())
        holder = fmt::format("（持有者 {}，剩餘 {} 秒）", panel.holder, panel.expires_in_ms / 1000);
    out += fmt::format("面板電源  {}{}\n", panel.on ? "開啟" : "關閉", holder);
    return out;
}

std::string format_status_json(std::string_view health, const PropMap& t, const PanelPower& panel,
                               std::optional<std::uint64_t> age_ms,
                               const std::optional<TimeEstimates>& times,
                               const std::optional<std::string>& warning_level) {
    std::string json = fmt::format(
        "{{\"health\":\"{}\",\"soc\":{},\"soh\":{},\"voltage_mv\":{},\"current_ma\":{},"
        "\"temperature_c\":{},\"panel_power_on\":{},\"holder\":\"{}\",\"expires_in_ms\":{},"
        "\"telemetry_age_ms\":{}}}\n",
        health, dict_i32(t, "soc"), dict_i32(t, "soh"), dict_i32(t, "voltage_mv"),
        dict_i32(t, "current_ma"), dict_i32(t, "temperature_c"), json_bool(panel.on), panel.holder,
        panel.expires_in_ms, age_ms ? std::to_string(*age_ms) : std::string("null"));
    // The text ends in a closing brace and a line feed, so size() - 2 is the place just before the
    // brace. Both inserts rely on that ending; this one runs first, so the times stand before
    // warning_level.
    if (times) json.insert(json.size() - 2, "," + format_times_json(*times));
    // The four levels the service defines, once it has read the board; anything else is not
    // known here and is null.
    const bool known =
        warning_level && !t.empty() && warning_level_text(*warning_level) != *warning_level;
    json.insert(json.size() - 2,
                fmt::format(",\"warning_level\":{}",
                            known ? fmt::format("\"{}\"", *warning_level) : std::string("null")));
    return json;
}

std::string time_stamp(std::time_t t) {
    std::tm tm{};
    // The fallback has the same nine characters as a real stamp, so the watch lines stay aligned.
    if (::localtime_r(&t, &tm) == nullptr) return "??:??:?? ";
    return fmt::format("{:02}:{:02}:{:02} ", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string format_watch_health(std::string_view health) {
    return fmt::format("健康度 → {}\n", health);
}

std::string format_watch_telemetry(const PropMap& t) {
    return fmt::format("SOC {}%  {}V  {}A  {}°C\n", dict_i32(t, "soc"),
                       volts(dict_i32(t, "voltage_mv")), amperes(dict_i32(t, "current_ma")),
                       dict_i32(t, "temperature_c"));
}

std::string format_watch_warning_level(std::string_view level) {
    return fmt::format("警示等級 → {}\n", warning_level_text(level));
}

std::string format_power(const PanelPower& panel, const PropMap& ps) {
    std::string out = fmt::format("面板 10A   {}\n", yes_no(panel.on));
    if (!panel.holder.empty()) {
        out += fmt::format("持有者     {}，租期剩餘 {} 秒\n", panel.holder,
                           panel.expires_in_ms / 1000);
    } else {
        out += "持有者     （無）\n";
    }
    // Without this test, an empty map would be printed as a list of answers although the bits have
    // not been read back.
    if (!ps.empty()) {
        out += fmt::format("電池在位   {}\n", yes_no(dict_bool(ps, "battery_present")));
        out += fmt::format("PV 充電    {}\n", yes_no(dict_bool(ps, "pv_charging")));
        out += fmt::format("24V 充電   {}\n", yes_no(dict_bool(ps, "charging_24v")));
        out += fmt::format("3A 輸出    {}（供電給主機板，本服務不控制）\n",
                           yes_no(dict_bool(ps, "aux_3a_on")));
        out += fmt::format("電源鍵     {}\n", yes_no(dict_bool(ps, "power_key_enabled")));
    } else {
        out += "電源狀態位 （尚未回讀）\n";
    }
    return out;
}

// Carries fewer fields than the text form: aux_3a_on and power_key_enabled appear only there.
std::string format_power_json(const PanelPower& panel, const PropMap& ps) {
    return fmt::format(
        "{{\"panel_10a_on\":{},\"holder\":\"{}\",\"expires_in_ms\":{},\"battery_present\":{},"
        "\"pv_charging\":{},\"charging_24v\":{}}}\n",
        json_bool(panel.on), panel.holder, panel.expires_in_ms,
        json_bool(dict_bool(ps, "battery_present")), json_bool(dict_bool(ps, "pv_charging")),
        json_bool(dict_bool(ps, "charging_24v")));
}

std::string format_stats(const PropMap& stats) {
    std::string out;
    for (const auto& c : COUNTERS)
        out += fmt::format("{} {}\n", pad_right(c.label, 16), dict_u64(stats, c.key));
    if (dict_u64(stats, "forced_power_off") != 0)
        out +=
            "\n⚠️  強制關閉電源軌不是 "
            "0：代表呼叫端有路徑沒有正確釋放租約。\n";
    return out;
}

std::string format_stats_json(const PropMap& stats) {
    std::string out = "{";
    for (const auto& c : COUNTERS) {
        // Length 1 is the opening brace alone, so the first entry gets no comma.
        if (out.size() > 1) out += ',';
        out += fmt::format("\"{}\":{}", c.key, dict_u64(stats, c.key));
    }
    out += "}\n";
    return out;
}

// Both words go through the same name table, so a bit has one name whichever word it is set in.
std::string format_flags(std::uint32_t protections, std::uint32_t alarms) {
    return "保護（BMS 已介入切斷）\n" + print_bits(protections) + "\n報警（僅警示，不代表故障）\n" +
           print_bits(alarms);
}

std::uint32_t lease_ms(std::uint32_t seconds) {
    // Widened before multiplying, or 4294968 seconds would wrap to 704 ms. 4294967 seconds still
    // fit as 4294967000; from 4294968 on the result is the 32-bit maximum.
    const std::uint64_t ms = std::uint64_t{seconds} * 1000;
    return ms > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(ms);
}

std::string format_hold_acquired(std::uint32_t handle, std::uint32_t seconds) {
    return fmt::format("已取得面板電源，租約 {}，租期 {} 秒\n", handle, seconds);
}

std::string format_hold_interrupted(int signo) {
    const char* name = signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "signal";
    return fmt::format("收到 {}，已釋放面板電源。\n", name);
}

std::string explain_failure(const Error& e, std::string_view holder) {
    struct Advice {
        std::string_view text;
        std::string_view advice;
    };
    // Compared with the whole text, character for character, so a reworded service message loses
    // its advice here without any error.
    static constexpr Advice kAdvice[] = {
        {"board rejected 12V on",
         "電池板拒絕打開面板電源：多半是電池在保護中或電量太低。先看 cellprobe flags 與 "
         "cellprobe doctor，稍後再試；一直被拒絕請回報"},
        {"no response",
         "電池板三次都沒有回應這個指令：檢查電池板電源與排線，等 cellprobe status 的健康度回到 "
         "ok 再試"},
        {"too many commands queued", "這個連線已有四個電池板指令在排隊：等前面的指令完成再試"},
        {"board link lost", "指令送出後與電池板的連線斷了：檢查排線，等健康度回到 ok 再試"},
        {"board not connected",
         "電池板沒有連上（串列埠不在）：檢查電池板的排線與接頭是否插好，cellprobe doctor 看詳情"},
        {"service shutting down", "服務正在停止：等它重新啟動後再試"},
        {"service stopped",
         "服務的電池板迴圈已停止：等服務重新啟動，或看 systemctl status zeva-cellkeeper"},
        {"preempted by power-off", "被面板電源的關閉打斷而沒有送出：可以直接再試"},
        {"invalid handle", "這個租約已經結束（到期或被服務收回），面板電源不再由本行程持有"},
    };
    // Exact texts are tried before error names, so a known text wins over the general advice for
    // its name. This one stands outside the table because its advice contains the holder.
    if (e.text == "panel power already held") {
        const std::string who =
            holder.empty() ? std::string("其他程式") : fmt::format(" {} ", holder);
        return fmt::format(
            "{}（面板電源正由{}持有：等它釋放後再試；若是顯示程式持有，先讓它關閉螢幕或停下它）",
            e.text, who);
    }
    for (const auto& a : kAdvice)
        if (e.text == a.text) return fmt::format("{}（{}）", e.text, a.advice);
    if (e.name == kNoReply)
        return fmt::format("{}（服務在時限內沒有回應：它可能卡住或被暫停，執行 cellprobe doctor）",
                           e.text);
    if (e.name == "org.freedesktop.DBus.Error.AccessDenied")
        return fmt::format("{}（bus 不允許此使用者呼叫：需要 root 或 {} 群組）", e.text,
                           kPowerGroup);
    if (not_on_bus(e))
        return fmt::format("{}（服務不在 bus 上：它沒在跑或正在重啟，執行 cellprobe doctor）",
                           e.text);
    return e.text;
}

// The two countdowns need not agree: one is the lease left according to the panel, the other the
// seconds the caller passes for this process.
std::string format_hold_tick(const PanelPower& panel, std::uint32_t remaining) {
    return fmt::format("  10A={}  持有者={}  租期剩餘 {}s（本行程剩 {}s）\n",
                       panel.on ? "開" : "關", panel.holder.empty() ? "無" : panel.holder,
                       panel.expires_in_ms / 1000, remaining);
}

// ---- Logs

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Only a carriage return with a line feed after it is dropped; one at the end of an
        // unterminated last line stays. "a\r\n\nb" gives "a", an empty line and "b".
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out.emplace_back(line);
        // Has to come before the next step: npos + 1 is 0, so nothing would be removed and the
        // loop would never end.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

namespace {
// The whole file as valid UTF-8 text, or nothing when it cannot be opened, is not a regular
// file (a directory, a FIFO that would block, a device that never ends), cannot be read to
// its end or is not valid UTF-8.
std::optional<std::string> read_text_file(const std::string& path) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the fstat below
    // can refuse it. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Checks the open descriptor, not the path, so the file tested is the file read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A read interrupted by a signal is repeated; another error gives up the whole file,
            // including what was already read.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    if (!valid_utf8(data)) return std::nullopt;
    return data;
}
}  // namespace

LogTail read_log_tail(const std::string& dir, std::uint64_t count) {
    namespace fs = std::filesystem;
    LogTail tail;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        tail.outcome = LogTail::Outcome::no_directory;
        return tail;
    }
    std::vector<std::string> paths;
    // On an error increment(ec) makes the iterator the end iterator, so the loop stops as if
    // finished. Only the test of ec after it reveals a partial listing, which is then thrown away.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (valid_utf8(name) && name.rfind("cellkeeper.log", 0) == 0)
            paths.push_back((fs::path(dir) / name).string());
    }
    if (ec) {
        tail.outcome = LogTail::Outcome::no_directory;
        return tail;
    }
    if (paths.empty()) {
        tail.outcome = LogTail::Outcome::no_log_file;
        return tail;
    }
    // Age is judged by name alone, without a look at file times: the greatest name counts as
    // newest, so the names have to sort by age.
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> lines;
    int files = 0;
    // files counts attempts, so a file that cannot be read uses up one of the two.
    for (auto p = paths.rbegin(); p != paths.rend() && files < 2; ++p, ++files) {
        if (auto text = read_text_file(*p)) {
            auto more = split_lines(*text);
            // The older file's lines go in front of those already held, so the result reads from
            // old to new across both files.
            lines.insert(lines.begin(), std::make_move_iterator(more.begin()),
                         std::make_move_iterator(more.end()));
        }
        if (lines.size() >= count) break;
    }
    // The minimum is taken in 64 bits because count may be far larger than the lines at hand. It
    // never exceeds lines.size(), which keeps the start iterator in range: asked for 50 of 12
    // lines, it keeps 12.
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(count, lines.size()));
    tail.lines.assign(std::make_move_iterator(lines.end() - static_cast<std::ptrdiff_t>(keep)),
                      std::make_move_iterator(lines.end()));
    return tail;
}

}  // namespace cellprobe
