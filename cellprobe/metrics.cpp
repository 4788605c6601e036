/*
 * Turns a set of battery service properties into Prometheus text, and puts text into a file by
 * atomic replacement. The argument parser takes --output out of the list before the general parser
 * judges the rest. The formatter reads the property map through typed lookups that give null for a
 * missing key or another type, and hands the samples to one text builder, where a family without
 * samples leaves no text. The writer resolves the path to a directory and a name, then works
 * relative to the opened directory. The three parts share no state.
 */
#include "metrics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "report.hpp"

namespace cellprobe {

// ---- Command line

MetricsArgs parse_metrics_args(const std::vector<std::string>& argv) {
    constexpr std::string_view kOption = "--output";
    MetricsArgs m;
    bool seen = false;
    // What --output and its file leave over. The command is judged on this list first, so that in
    // "--output a.prom metrics" the file name is not mistaken for the command word.
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == kOption) {
            seen = true;
            // A following option is not taken for the file: --output=--name names such a file.
            if (i + 1 < argv.size() && !argv[i + 1].starts_with("--") && !argv[i + 1].empty()) {
                m.output = argv[++i];
            } else {
                // This mark stays set even when a later --output does name a file; that file is
                // then dropped near the end, so "--output --output a.prom metrics" still counts as
                // a missing name.
                m.output_missing = true;
                // An empty argument is swallowed along with its option. Left in place it would
                // land in rest and be reported as a surplus word.
                if (i + 1 < argv.size() && argv[i + 1].empty()) ++i;
            }
        } else if (a.starts_with(kOption) && a[kOption.size()] == '=') {
            seen = true;
            if (a.size() > kOption.size() + 1) {
                m.output = a.substr(kOption.size() + 1);
            } else {
                m.output_missing = true;
            }
        } else {
            rest.push_back(a);
        }
    }
    if (parse_args(rest).command == "metrics") {
        m.metrics = true;
    } else if (parse_args(argv).command == "metrics") {
        // "--output metrics": the word was taken for the file, but it is the command.
        m.metrics = true;
        m.output.reset();
        m.output_missing = seen;
    }
    if (!m.metrics) return {};
    if (m.output_missing) m.output.reset();
    bool command_seen = false;
    // Stops at the first offending word, so one error is reported. A second "metrics" counts as
    // surplus.
    for (const auto& a : rest) {
        if (a == "--json") continue;
        if (a.starts_with("--")) {
            m.usage_error = fmt::format("未知的選項：{}", a);
        } else if (a == "metrics" && !command_seen) {
            command_seen = true;
            continue;
        } else {
            m.usage_error = fmt::format("多餘的參數：{}", a);
        }
        break;
    }
    return m;
}

// ---- Names and numbers

const std::array<std::string_view, 32> STATUS_BIT_LABELS = {
    "under_voltage_protection",
    "over_voltage_protection",
    "charge_over_current",
    "second_level_charge_over_current",
    "discharge_over_current",
    "second_level_discharge_over_current",
    "discharge_overload",
    "",
    "charge_short_circuit",
    "",
    "discharge_short_circuit",
    "",
    "charge_over_temperature",
    "discharge_over_temperature",
    "",
    "",
    "mosfet_over_temperature",
    "",
    "",
    "",
    "charge_time_out",
    "",
    "capacity_over_charge",
    "",
    "under_voltage_alarm",
    "over_voltage_alarm",
    "charge_low_temperature",
    "discharge_low_temperature",
    "discharge_high_temperature_alarm",
    "charge_high_temperature_alarm",
    "discharge_over_current_alarm",
    "charge_over_current_alarm",
};

std::string prom_float(double v) {
    // fmt's default form is the shortest round trip; Prometheus reads exponents too.
    return fmt::format("{}", v);
}

std::string escape_label_value(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // A single pass over the input, so the backslashes added here are not escaped a second time.
    for (char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// HELP texts escape backslash and line feed only.
std::string escape_help(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

struct Sample {
    std::string labels;  // "" or "{name=\"value\",...}"
    std::string value;
};

// Collects the text in call order. The samples of a family must stay together under one HELP and
// TYPE pair, so family() is to be called once per name. Labels arrive with braces and escaping
// already done. take() moves the text out and is the last call on an object.
class Exposition {
  public:
    // One family; nothing at all when it has no sample.
    void family(std::string_view name, std::string_view type, std::string_view help,
                const std::vector<Sample>& samples) {
        if (samples.empty()) return;
        text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escape_help(help), name, type);
        for (const auto& s : samples)
            text_ += fmt::format("{}{} {}\n", name, s.labels, s.value);
    }
    void gauge(std::string_view name, std::string_view help, std::optional<std::string> value) {
        if (value) family(name, "gauge", help, {{"", std::move(*value)}});
    }
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

std::string label(std::string_view name, std::string_view value) {
    return fmt::format("{}=\"{}\"", name, escape_label_value(value));
}

std::string flag(bool b) {
    return b ? "1" : "0";
}

// The pointer leads into d and is good only while that map lives unchanged. The type must match
// exactly: an int32 entry asked for as uint32 gives null, the same as a missing key.
template <class T>
const T* entry(const PropMap& d, std::string_view key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second.get_if<T>();
}

// The dictionary property `name`, or nothing when it is missing, not a dictionary or empty.
std::optional<PropMap> dict_property(const PropMap& props, std::string_view name) {
    auto it = props.find(name);
    if (it == props.end()) return std::nullopt;
    auto d = to_prop_map(it->second);
    if (!d || d->empty()) return std::nullopt;
    return d;
}

// An int32 telemetry entry divided by `divisor`, when present.
std::optional<std::string> scaled(const PropMap& t, std::string_view key, double divisor) {
    const auto* v = entry<std::int32_t>(t, key);
    if (v == nullptr) return std::nullopt;
    // The division is done in double: 25200 with divisor 1000 gives "25.2", and 87 with 100 gives
    // "0.87".
    return prom_float(*v / divisor);
}

constexpr std::array<std::string_view, 4> WARNING_LEVELS = {"none", "low", "critical", "action"};

// Reads from two maps: t is the Telemetry dictionary with the measured values, props the full
// property set with the time estimates, the warning level and the status words.
void battery_families(Exposition& e, const PropMap& props, const PropMap& t) {
    e.gauge("cellkeeper_battery_voltage_volts", "電池組電壓（伏特）",
            scaled(t, "voltage_mv", 1000));

    std::vector<Sample> cells;
    if (const auto* a = entry<Array>(t, "cells_mv")) {
        for (std::size_t i = 0; i < a->items.size(); ++i) {
            const auto* mv = a->items[i].get_if<std::uint32_t>();
            if (mv == nullptr) {
                cells.clear();
                break;
            }
            // Labels count from 1 while the array counts from 0: a first item of 4187 becomes
            // {cell="1"} with 4.187.
            cells.push_back(
                {"{" + label("cell", std::to_string(i + 1)) + "}", prom_float(*mv / 1000.0)});
        }
    }
    e.family("cellkeeper_battery_cell_voltage_volts", "gauge", "各電芯電壓（伏特），cell 1 起",
             cells);

    e.gauge("cellkeeper_battery_current_amperes", "電池電流（安培），充電為正、放電為負",
            scaled(t, "current_ma", 1000));
    e.gauge("cellkeeper_battery_temperature_celsius", "電池溫度（攝氏度）",
            scaled(t, "temperature_c", 1));
    // mAh × 3.6 as (mAh × 36) / 10: one rounding, so 1234 mAh reads 4442.4 and not
    // 4442.400000000001.
    std::optional<std::string> coulombs;
    // The product is taken in 64 bits because 36 times an int32 can pass the int32 range. It stays
    // far below 2^53, so the step to double is exact and the division is the one rounding.
    if (const auto* mah = entry<std::int32_t>(t, "remain_capacity_mah"))
        coulombs = prom_float(static_cast<double>(std::int64_t{*mah} * 36) / 10);
    e.gauge("cellkeeper_battery_remaining_charge_coulombs", "剩餘電量（庫侖，即 mAh × 3.6）",
            coulombs);
    e.gauge("cellkeeper_battery_charge_cycles", "電池板回報的充電次數",
            scaled(t, "charge_count", 1));
    e.gauge("cellkeeper_battery_state_of_charge_ratio", "電量 SOC（0 到 1）",
            scaled(t, "soc", 100));
    e.gauge("cellkeeper_battery_state_of_health_ratio", "健康度 SOH（0 到 1）",
            scaled(t, "soh", 100));

    // The time estimates: a series only while the service gives one (0 on the bus is unknown).
    const auto seconds = [&](std::string_view property) -> std::optional<std::string> {
        const auto it = props.find(property);
        const auto* v = it == props.end() ? nullptr : it->second.get_if<std::uint64_t>();
        if (v == nullptr || *v == 0) return std::nullopt;
        return std::to_string(*v);
    };
    e.gauge("cellkeeper_battery_time_to_empty_seconds", "預估放完電的剩餘時間（秒），放電中才有",
            seconds("TimeToEmpty"));
    e.gauge("cellkeeper_battery_time_to_full_seconds", "預估充滿的剩餘時間（秒），充電中才有",
            seconds("TimeToFull"));
    e.gauge("cellkeeper_battery_time_uncertainty_seconds",
            "上述預估的誤差（秒）：十次中至少九次真實值落在預估 ± 此值內",
            seconds("TimeUncertainty"));

    // The low-battery level, one-hot. A service without the property (or with a level not known
    // here) gives no series.
    std::vector<Sample> levels;
    const auto* level = entry<std::string>(props, "WarningLevel");
    if (level &&
        std::find(WARNING_LEVELS.begin(), WARNING_LEVELS.end(), *level) != WARNING_LEVELS.end()) {
        // With the level "low" the four series read none 0, low 1, critical 0 and action 0.
        for (auto l : WARNING_LEVELS)
            levels.push_back({"{" + label("level", l) + "}", flag(*level == l)});
    }
    e.family("cellkeeper_battery_warning_level", "gauge",
             "低電量警示等級：目前的等級為 1，其餘為 0（action：已到關機門檻）", levels);

    // Gives one series per named bit in first..last. Bit numbers count over the whole 32-bit word,
    // so Alarms is read at bits 24 to 31 and not 0 to 7. A Protections word of 5 has bits 0 and 2
    // set: under_voltage_protection and charge_over_current read 1, the other named bits 0.
    const auto bits = [&](std::string_view property, int first, int last) {
        std::vector<Sample> out;
        const auto it = props.find(property);
        const auto* word = it == props.end() ? nullptr : it->second.get_if<std::uint32_t>();
        if (word == nullptr) return out;
        for (int bit = first; bit <= last; ++bit) {
            if (STATUS_BIT_LABELS[bit].empty()) continue;
            out.push_back({"{" + label("bit", std::to_string(bit)) + "," +
                               label("name", STATUS_BIT_LABELS[bit]) + "}",
                           flag((*word >> bit & 1U) != 0)});
        }
        return out;
    };
    e.family("cellkeeper_battery_protection", "gauge",
             "保護位元（工作狀態 bit0~23）：1 代表 BMS 已介入切斷", bits("Protections", 0, 23));
    e.family("cellkeeper_battery_alarm", "gauge",
             "報警位元（工作狀態 bit24~31）：1 代表警示，不代表故障", bits("Alarms", 24, 31));
}

constexpr std::array<std::string_view, 7> POWER_STATUS_FLAGS = {
    "pv_charging",     "charging_24v",      "panel_10a_on",  "aux_3a_on",
    "battery_present", "power_key_enabled", "shutting_down",
};

// The key is used twice, as the entry looked up in Stats and inside the metric name, so "timeouts"
// yields cellkeeper_timeouts_total.
struct CounterFamily {
    std::string_view key;
    std::string_view help;
};
constexpr std::array<CounterFamily, 7> COUNTER_FAMILIES = {{
    {"frames_received", "收到的電池板封包數"},
    {"checksum_errors", "丟棄的錯誤封包數（校驗錯誤等）"},
    {"timeouts", "電池板交易逾時次數"},
    {"reconnects", "UART 連線建立次數（啟動後第一次也算）"},
    {"forced_power_off", "服務端強制關閉面板電源的次數；會增加代表呼叫端有路徑沒有正確釋放租約"},
    {"power_off_retries", "回讀仍開啟而重送的面板電源關閉指令數"},
    {"legacy_calls", "舊介面 org.battery.ZEVA_6S1P 的方法呼叫數"},
}};

constexpr std::array<std::string_view, 5> HEALTH_STATES = {"ok", "zero_frame", "stale",
                                                           "no_response", "no_device"};

}  // namespace

// The text starts with cellkeeper_up, and without properties it ends there. Otherwise the blocks
// follow in a fixed order, and a missing property does not hold back the blocks after it.
std::string format_metrics(const std::optional<PropMap>& properties) {
    Exposition e;
    e.gauge("cellkeeper_up", "電池服務 cellkeeper 是否回應（1 有回應，0 連不上）",
            flag(properties.has_value()));
    if (!properties) return e.take();
    const PropMap& p = *properties;

    const auto* fw = entry<std::string>(p, "FwVersion");
    const auto* iface = entry<std::uint32_t>(p, "InterfaceVersion");
    e.family("cellkeeper_info", "gauge",
             "服務資訊：電池板韌體版本（電池板尚未回應時為空）與介面版本，值恆為 1",
             {{"{" + label("firmware", fw ? *fw : "") + "," +
                   label("interface_version", iface ? std::to_string(*iface) : "") + "}",
               "1"}});

    std::vector<Sample> health;
    // A Health word outside HEALTH_STATES still yields the five series, all of them 0; without the
    // property there is no series.
    if (const auto* h = entry<std::string>(p, "Health")) {
        for (auto state : HEALTH_STATES)
            health.push_back({"{" + label("state", state) + "}", flag(*h == state)});
    }
    e.family("cellkeeper_board_health", "gauge", "電池板連線健康度：目前的狀態為 1，其餘為 0",
             health);

    // Telemetry is the gate for the whole battery group: without it the warning level, the time
    // estimates and the status bits are left out too, even if their properties are present.
    if (auto t = dict_property(p, "Telemetry")) battery_families(e, p, *t);

    if (auto ps = dict_property(p, "PowerStatus")) {
        std::vector<Sample> flags;
        for (auto key : POWER_STATUS_FLAGS) {
            if (const auto* b = entry<bool>(*ps, key))
                flags.push_back({"{" + label("flag", key) + "}", flag(*b)});
        }
        e.family("cellkeeper_power_status", "gauge", "電源狀態位元的回讀值", flags);
    }

    const auto pp = p.find("PanelPower");
    if (auto panel = pp == p.end() ? std::nullopt : to_panel_power(pp->second)) {
        e.gauge("cellkeeper_panel_power_on", "面板 10A 輸出是否開啟", flag(panel->on));
        e.gauge("cellkeeper_panel_lease_held", "面板電源租約是否有人持有",
                flag(!panel->holder.empty()));
        e.gauge("cellkeeper_panel_lease_remaining_seconds", "面板電源租約剩餘秒數",
                prom_float(panel->expires_in_ms / 1000.0));
    }

    const auto stats = p.find("Stats");
    if (auto s = stats == p.end() ? std::nullopt : to_prop_map(stats->second)) {
        for (const auto& c : COUNTER_FAMILIES) {
            if (const auto* n = entry<std::uint64_t>(*s, c.key))
                e.family(fmt::format("cellkeeper_{}_total", c.key), "counter", c.help,
                         {{"", std::to_string(*n)}});
        }
    }
    return e.take();
}

// ---- Atomic write

namespace {

std::string os_error(int err) {
    return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

// Closes the descriptor at the end of the scope, on early returns too. Do not copy one: both
// copies would close the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Whether a link found in `dir` can be trusted by root: only root could have put it there.
bool root_placed(const std::filesystem::path& dir, const struct stat& link) {
    struct stat d {};
    if (::lstat(dir.c_str(), &d) != 0) return false;
    if (d.st_uid == 0 && (d.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    // In a sticky directory others may add entries but may not rename or remove those of root. For
    // a root-owned /tmp with mode 1777, a link owned by root passes and one owned by uid 1000 does
    // not.
    return (d.st_mode & S_ISVTX) != 0 && d.st_uid == 0 && link.st_uid == 0;
}

// The directory (absolute, without links) and the file name a write to `path` replaces: every
// link on the way, the last component's included, is resolved.
Expected<std::pair<std::filesystem::path, std::string>> resolve(const std::string& path,
                                                                bool guard_links) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path start = fs::absolute(path, ec);
    if (ec) return Error{os_error(ec.value())};
    std::vector<std::string> todo;  // components still to walk, the next one last
    for (const auto& c : start.relative_path())
        todo.insert(todo.begin(), c.string());
    // Each component was inserted at the front, so front() is the last one of the path. A path
    // ending in a slash, "." or ".." names a directory, which a file cannot replace.
    if (todo.empty() || todo.front().empty() || todo.front() == "." || todo.front() == "..")
        return Error{os_error(EISDIR)};
    fs::path dir = "/";
    for (int hops = 0; !todo.empty();) {
        const std::string c = todo.back();
        todo.pop_back();
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            dir = dir.parent_path();
            continue;
        }
        const fs::path here = dir / c;
        struct stat st {};
        // A component that cannot be examined is taken as an ordinary one. As the last it may be a
        // file yet to be created; further up, open_directory() reports the error.
        if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            if (todo.empty()) return std::make_pair(dir, c);
            dir = here;
            continue;
        }
        // Ends a loop of links: 40 are followed, the 41st fails.
        if (++hops > 40) return Error{os_error(ELOOP)};
        if (guard_links && !root_placed(dir, st))
            return Error{fmt::format(
                "不跟隨連結 {}：它所在的目錄其他使用者也能寫入，以 root 執行時不跟隨這種連結",
                here.string())};
        fs::path target = fs::read_symlink(here, ec);
        if (ec) return Error{os_error(ec.value())};
        // An absolute target starts again at the root; a relative one goes on from dir, the
        // directory that holds the link.
        if (target.is_absolute()) dir = "/";
        std::vector<std::string> parts;
        for (const auto& t : target.relative_path())
            parts.push_back(t.string());
        // Pushed in reverse, so that the first component of the target is popped next, ahead of
        // what was left of the path.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            todo.push_back(*it);
        if (parts.empty() && todo.empty()) return Error{os_error(EISDIR)};
    }
    return Error{os_error(EISDIR)};
}

// `dir` opened one component at a time, never through a link.
Expected<int> open_directory(const std::filesystem::path& dir) {
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error{os_error(errno)};
    for (const auto& c : dir.relative_path()) {
        if (c.empty()) continue;
        // O_DIRECTORY makes a link in this place fail; with O_PATH and O_NOFOLLOW alone the link
        // itself would be opened.
        const int next = ::openat(fd, c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved before close(), which may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (next < 0) return Error{os_error(err)};
        fd = next;
    }
    return fd;
}

}  // namespace

Expected<std::monostate> write_file_atomically(const std::string& path, std::string_view text) {
    return write_file_atomically(path, text, ::geteuid() == 0);
}

Expected<std::monostate> write_file_atomically(const std::string& path, std::string_view text,
                                               bool guard_links) {
    auto target = resolve(path, guard_links);
    if (!target) return target.error();
    const auto& [dir_path, name] = target.value();
    auto opened = open_directory(dir_path);
    if (!opened) return opened.error();
    Fd dir{opened.value()};

    // Hidden and without the .prom ending, so that node_exporter never reads it.
    std::random_device rd;
    std::string tmp;
    int fd = -1;
    // A clash with an existing name is retried with a new random number, up to 100 times; another
    // error ends the attempt at once. For cell.prom the name may be .cell.prom.0a1b2c3d.
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        tmp = fmt::format(".{}.{:08x}", name, rd());
        fd = ::openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
        if (fd < 0 && errno != EEXIST) return Error{os_error(errno)};
    }
    if (fd < 0) return Error{os_error(EEXIST)};

    int err = 0;
    for (std::size_t done = 0; done < text.size() && err == 0;) {
        // write() may take just a part, so done moves on by what was taken. After EINTR none of
        // the branches below applies and the loop tries again.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            err = errno;
        } else if (n == 0) {
            err = EIO;
        }
    }
    // The file starts as 0600 and is opened to readers once its content is complete. fchmod sets
    // the mode exactly, whereas a mode given at creation is cut down by the umask.
    if (err == 0 && ::fchmod(fd, 0644) != 0) err = errno;
    // No fsync: the file is rewritten every few seconds, and a sync each time would wear the
    // device's flash for a value that is stale by the next run anyway.
    if (::close(fd) != 0 && err == 0) err = errno;
    // rename replaces the name itself: a link put there meanwhile is replaced, not followed.
    if (err == 0 && ::renameat(dir.fd, tmp.c_str(), dir.fd, name.c_str()) != 0) err = errno;
    if (err != 0) {
        (void)::unlinkat(dir.fd, tmp.c_str(), 0);
        return Error{os_error(err)};
    }
    return std::monostate{};
}

}  // namespace cellprobe
