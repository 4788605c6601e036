/*
 * Diagnoses a battery service and renders the findings as a text report with a status of 0 or 1.
 * run_doctor works through the D-Bus connection, the proxy, a ping and the Health property, and
 * the first failure sets the offline text and its reason. If all succeed, the remaining properties
 * fill OnlineFacts for format_online. Otherwise run_capture collects the output of system tools
 * into OfflineFacts for format_offline. The two formatters do no I/O and depend on the facts
 * passed in, so wording and decisions can be checked without a service or device.
 */
#include "doctor.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "report.hpp"
#include "text.hpp"

extern char** environ;

namespace cellprobe {

namespace {

// An empty map means that no power status was obtained, which is not evidence of a missing
// battery. Only a map with content can report absence.
bool battery_absent(const PropMap& power_status) {
    return !power_status.empty() && !dict_bool(power_status, "battery_present");
}

// The board answers over the link in these states, so its power status is its current word.
bool link_up(std::string_view health) {
    return health == "ok" || health == "stale" || health == "zero_frame";
}

// Whether the device node exists separates the two causes: without it the advice is about cabling,
// with it about cabling or another program holding the port.
std::string no_device_conclusion(const OnlineFacts& f) {
    if (!f.device_exists)
        return fmt::format(
            "找不到串列埠 {}：電池板的排線或接頭多半沒插好或鬆脫，請檢查排線兩端的接頭"
            "（用 USB 轉接時，也確認轉接線插上）。",
            f.device);
    return fmt::format(
        "串列埠 {0} 在，但服務打不開它：請檢查電池板排線與接頭；若排線正常，可能被其他程式佔用"
        "（fuser -v {0}；舊版服務 zeva-charging-board 是否還在跑？）。",
        f.device);
}

std::string old_data(const OnlineFacts& f) {
    return f.telemetry_age_ms ? fmt::format("{}前的舊資料", format_age(*f.telemetry_age_ms))
                              : std::string("舊資料，時間不明");
}

}  // namespace

DoctorReport format_online(const OnlineFacts& f) {
    // These decide the result as well as the closing text: one entry is enough for status 1. A
    // warning line that adds no conclusion leaves the status at 0.
    std::vector<std::string> conclusions;
    const bool current = telemetry_current(f.health);
    // Absence is believed only while the link is up, since otherwise the power status may be left
    // over from before the board went silent.
    const bool absent = link_up(f.health) && battery_absent(f.power_status);
    std::string out = fmt::format("服務        ✅ 執行中（介面版本 {}）\n", f.interface_version);

    if (f.health == "ok") {
        out += "UART        ✅ 正常\n";
    } else if (f.health == "stale") {
        out += "UART        ⚠️  資料過期\n";
        // An absent battery gets its own conclusion further down, so the cable advice is withheld
        // here to avoid pointing at two causes for one fault.
        if (!absent) conclusions.emplace_back("電池板最近沒有回應，請檢查排線是否鬆脫。");
    } else if (f.health == "no_response") {
        out += "UART        ❌ 電池板無回應\n";
        conclusions.emplace_back("串列埠正常但電池板不回應：請檢查電池板電源與排線。");
    } else if (f.health == "no_device") {
        out += "UART        ❌ 串列埠不可用\n";
        conclusions.push_back(no_device_conclusion(f));
    } else if (f.health == "zero_frame") {
        out += "UART        ⚠️  電池板回傳全 0（有回應，但沒有資料）\n";
        if (!absent)
            conclusions.emplace_back(
                "電池板有回應但數值全 0：多半是沒有接電池，或電池板本身異常。");
    } else {
        // A health value not listed above is printed as it came and adds no conclusion.
        out += fmt::format("UART        ⚠️  {}\n", f.health);
    }

    // Readings that are not current are shown with their age but not judged, so an old charge of
    // 5% raises no low-charge conclusion.
    if (!f.telemetry.empty() && !current) {
        out += fmt::format("電池        ⚠️  {}：SOC {}%  {}V  {}A  {}°C\n", old_data(f),
                           dict_i32(f.telemetry, "soc"), volts(dict_i32(f.telemetry, "voltage_mv")),
                           amperes(dict_i32(f.telemetry, "current_ma")),
                           dict_i32(f.telemetry, "temperature_c"));
    } else if (!f.telemetry.empty()) {
        // The threshold is inclusive: 20 is shown as good, 19 gets the warning mark and a
        // conclusion.
        const std::int32_t soc = dict_i32(f.telemetry, "soc");
        out += fmt::format("電池        {} SOC {}%  {}V  {}A  {}°C\n", soc >= 20 ? "✅" : "⚠️ ",
                           soc, volts(dict_i32(f.telemetry, "voltage_mv")),
                           amperes(dict_i32(f.telemetry, "current_ma")),
                           dict_i32(f.telemetry, "temperature_c"));
        if (soc < 20)
            conclusions.push_back(fmt::format("電量偏低（{}%），請確認充電是否正常。", soc));
    } else {
        out += "電池        ⚠️  尚無資料\n";
    }

    // Both conditions are needed because run_doctor asks for the support flag only when the status
    // map is empty. With a filled map the flag may simply not have been fetched.
    if (f.power_status.empty() && !f.power_status_supported) {
        out += "電源狀態    …  尚未回讀（若持續如此，代表此板韌體不支援 0x03，\n";
        out += "                面板電源狀態將以指令推定、無法閉環驗證）\n";
    }

    if (absent) {
        out += "電池在位    ❌ 電池板回報未偵測到電池\n";
        conclusions.emplace_back("電池板回報電池不在位：請檢查電池接頭。");
    }

    // Being on is normal as long as somebody holds the lease. On without a holder is the state
    // that adds a conclusion.
    if (!f.panel.on) {
        out += "面板電源    ✅ 關閉\n";
    } else if (!f.panel.holder.empty()) {
        out += fmt::format("面板電源    ⏳ 開啟中（持有者 {}，剩餘 {} 秒）\n", f.panel.holder,
                           f.panel.expires_in_ms / 1000);
    } else {
        out += "面板電源    ❌ 開啟中但無人持有租約\n";
        conclusions.emplace_back(
            "面板 10A 輸出開著卻沒有持有者，裝置會持續耗電。服務會自動重試關閉；若持續出現請回報"
            "。");
    }

    // Old protection bits are displayed for information only. Current ones add a conclusion and so
    // turn the status to 1.
    if (f.protections != 0 && !current) {
        out += fmt::format("保護        ⚠️  {}（{}，電池板恢復回應後再確認）\n",
                           joined_bit_names(f.protections), old_data(f));
    } else if (f.protections != 0) {
        const std::string names = joined_bit_names(f.protections);
        out += fmt::format("保護        ❌ {}\n", names);
        conclusions.push_back(fmt::format("電池進入保護狀態（{}），請勿繼續使用並回報。", names));
    }
    // Alarms are advisory and add no conclusion, whether current or old.
    if (f.alarms != 0)
        out += fmt::format("警示        ⚠️  {}（{}）\n", joined_bit_names(f.alarms),
                           current ? std::string("僅提示，未觸發保護") : old_data(f));

    const std::uint64_t forced = dict_u64(f.stats, "forced_power_off");
    out +=
        fmt::format("統計        收 {} 幀 · 校驗錯誤 {} · 逾時 {} · 重連 {} · 強制關閉電源軌 {}\n",
                    dict_u64(f.stats, "frames_received"), dict_u64(f.stats, "checksum_errors"),
                    dict_u64(f.stats, "timeouts"), dict_u64(f.stats, "reconnects"), forced);
    // This is a counter, not a present state, so one forced shut-off keeps producing the
    // conclusion for as long as the service reports a non-zero count.
    if (forced != 0)
        conclusions.push_back(fmt::format(
            "服務曾 {} 次自行關閉面板電源，代表顯示程式有路徑沒有正確釋放（電源軌已被兜底關閉，"
            "不會持續耗電）。",
            forced));

    if (f.policy) {
        out += fmt::format("低電量策略  {}\n", format_policy(*f.policy));
        if (!f.policy->bad_values.empty())
            conclusions.push_back(
                fmt::format("低電量設定有無效的值（{}）：服務改用預設值，請修正 {}。",
                            fmt::join(f.policy->bad_values, "、"), kSettingsFile));
    }
    if (f.login) {
        out += fmt::format("系統關機權  {}\n", format_can_power_off(*f.login));
        // A policy of unknown source does not count as shutdown, so no advice about power-off
        // rights is built on a setting that could not be established.
        const bool shutdown = f.policy && f.policy->source != PolicyView::Source::unknown &&
                              f.policy->settings.policy == ck::power::Policy::shutdown;
        // Anything other than an exact "yes" counts as unconfirmed, including logind's
        // "challenge", which needs an interactive authorisation that a service cannot give.
        if (shutdown && f.login->can_power_off != "yes")
            conclusions.push_back(
                fmt::format("策略是 shutdown，但無法確定 logind 會讓服務關機：{}（cellprobe drill "
                            "看整條路徑）。",
                            can_power_off_advice(*f.login)));
    }

    out += "\n";
    if (conclusions.empty()) {
        out += "結論：正常。\n";
        return {out, 0};
    }
    out += "結論：\n";
    for (const auto& c : conclusions)
        out += fmt::format("  · {}\n", c);
    return {out, 1};
}

namespace {
// What `systemctl is-active` prints for a unit; anything else is an error of systemctl itself.
bool unit_state(std::string_view s) {
    // The whole text must match. run_capture appends standard error to the output, so "inactive"
    // is accepted while a state followed by an error message is not.
    constexpr std::string_view kStates[] = {"active",      "inactive",     "failed",
                                            "activating",  "deactivating", "reloading",
                                            "maintenance", "refreshing"};
    return std::find(std::begin(kStates), std::end(kStates), s) != std::end(kStates);
}
}  // namespace

DoctorReport format_offline(const OfflineFacts& f) {
    std::string out = fmt::format("服務        ❌ {}\n", f.message);
    // Command output ends in a newline, which would defeat the exact comparisons below.
    const std::string_view state = trim(f.state);
    const std::string_view legacy = trim(f.legacy);
    // Recognises the text run_capture returns when a program cannot be started. The two strings
    // must be kept in step, or a missing systemctl would be reported as a failed query.
    const bool cannot_run = state.starts_with("（無法執行");
    const bool known = unit_state(state);
    if (known || cannot_run) {
        out += fmt::format("systemd     {}\n", state);
    } else {
        out += fmt::format("systemd     ⚠️  查詢失敗：{}\n", state);
    }
    if (f.device_exists) {
        out += fmt::format("串列埠      ✅ {} 存在\n", f.device);
        const std::string_view holders = trim(f.holders);
        if (!holders.empty()) out += fmt::format("佔用者      {}\n", holders);
    } else {
        out += fmt::format("串列埠      ❌ 找不到 {}\n", f.device);
    }
    if (legacy == "active")
        out += "舊版服務    ⚠️  zeva-charging-board.service 正在執行\n";
    out += "\n結論：\n";
    // The order of the tests matters. A hung service is usually still "active" to systemd, so
    // testing the state first would give the advice for a D-Bus problem instead of the one for a
    // service that is stuck.
    if (f.reason == OfflineFacts::Reason::no_answer) {
        out +=
            "  · 服務在 bus 上但沒有回應：它卡住了，或被暫停（kill -STOP）。先看 journalctl -u "
            "zeva-cellkeeper -n 50，再 systemctl restart zeva-cellkeeper（systemd 的看門狗逾時後"
            "也會自行重啟它）\n";
    } else if (state == "active") {
        out += "  · 服務在跑但 D-Bus 連不上，請看 journalctl -u zeva-cellkeeper -n 50\n";
    } else if (legacy == "active") {
        out += "  · 這台仍在跑舊版 C 服務。新版尚未安裝或已被停用。\n";
    } else if (cannot_run) {
        out +=
            "  · 找不到 systemctl，無法確認服務狀態：用 pgrep -a cellkeeper 看服務有沒有在跑，"
            "cellprobe logs 看它的日誌\n";
    } else if (!known) {
        out +=
            "  · 無法向 systemd 查詢服務狀態：這台可能不是以 systemd 開機（容器、救援模式），或 "
            "systemd 本身出了問題。用 pgrep -a cellkeeper 看服務有沒有在跑，cellprobe logs 看它"
            "的日誌\n";
    } else {
        // What remains is a recognised state other than "active", such as "inactive" or "failed".
        out += "  · 服務沒有執行：systemctl start zeva-cellkeeper\n";
        out += "  · 若啟動失敗：journalctl -u zeva-cellkeeper -n 50\n";
    }
    return {out, 1};
}

std::string path_argument(const std::string& path) {
    // Keeps a relative path from being read as an option: "-x" becomes "./-x", which names the
    // same file. Absolute and empty paths pass unchanged.
    if (!path.empty() && path.front() == '-') return "./" + path;
    return path;
}

namespace {

// Closes what it holds unless released.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Used where ownership moves on, either to a stream descriptor or to an explicit close.
    // Without the reset to -1 the destructor would close the number a second time, possibly after
    // it had been reused.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& in) {
    std::string out;
    std::vector<char> buf(4096);
    for (;;) {
        auto [ec, n] = co_await in.async_read_some(
            asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
        out.append(buf.data(), n);
        if (ec) break;  // end of file (or a read error: what was read is kept)
    }
    co_return out;
}

}  // namespace

// Runs a program found through PATH and returns its standard output followed by its standard
// error. The exit status is not reported, and a failure to start comes back as text instead of an
// exception. The argument list must not be empty, because at(0) throws then.
asio::awaitable<std::string> run_capture(asio::any_io_executor ex, std::vector<std::string> argv) {
    const std::string cannot_start = fmt::format("（無法執行 {}）", argv.at(0));
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 onto 1
    // and 2 do not carry the flag, so those are what the child keeps.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) co_return cannot_start;
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) co_return cannot_start;
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With an empty standard input the child cannot sit waiting for the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
    // The pointers refer to the strings in argv, which this coroutine owns by value, so argv must
    // not be changed before the spawn. The list has to end in a null pointer.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number directly, so the result is tested rather than errno.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) co_return cannot_start;
    // The child holds the write ends now; end of file arrives when it closes them.
    ::close(out_w.release());
    ::close(err_w.release());

    asio::posix::stream_descriptor out_s(ex, out_r.release());
    asio::posix::stream_descriptor err_s(ex, err_r.release());
    using namespace asio::experimental::awaitable_operators;
    // Both pipes are drained at the same time. Read one after the other, a child that filled the
    // standard error pipe would block, and the end of its standard output would never come.
    auto [out, err] = co_await (read_all(out_s) && read_all(err_s));
    int status = 0;
    // Reaps the child, which would otherwise stay behind as a zombie. It comes after both streams
    // have ended, and a signal merely restarts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    co_return decode_lossy(out) + decode_lossy(err);
}

namespace {
// Argument lists are built outside the coroutine: g++ 12 mishandles braced lists of string
// literals inside coroutine bodies.
std::vector<std::string> systemctl_is_active(const char* unit) {
    return {"systemctl", "is-active", unit};
}
std::vector<std::string> fuser_verbose(const std::string& device) {
    return {"fuser", "-v", path_argument(device)};
}
}  // namespace

asio::awaitable<DoctorReport> run_doctor(asio::any_io_executor ex) {
    using Reason = OfflineFacts::Reason;
    // Once this is set, the offline report is chosen at the end, whichever step failed. The reason
    // matters to format_offline, which treats no_answer apart from the others.
    std::optional<std::string> offline;
    Reason reason = Reason::no_bus;
    std::shared_ptr<Proxy> proxy;
    auto bus = co_await connect_bus(ex);
    if (!bus) {
        offline = fmt::format("無法連上服務的 D-Bus（{}）", bus.error().text);
    } else if (auto p = open_battery_proxy(bus.value()); !p) {
        offline = fmt::format("D-Bus 上找不到服務（{}）", p.error().text);
        reason = Reason::not_on_bus;
    } else if (auto ping = co_await ping_service(*p.value()); !ping) {
        if (not_on_bus(ping.error())) {
            offline = fmt::format("D-Bus 上找不到服務（bus 上沒有 {}）", kServiceName);
            reason = Reason::not_on_bus;
        } else if (ping.error().name == kNoReply) {
            offline = fmt::format("服務沒有回應（{} 秒內沒有回答）", kCallTimeoutUsec / 1'000'000);
            reason = Reason::no_answer;
        } else {
            offline = fmt::format("服務沒有回應（{}）", ping.error().text);
            reason = Reason::no_answer;
        }
    } else {
        proxy = p.value();
    }

    OnlineFacts f;
    if (proxy) {
        // Health is the one property whose failure switches to the offline report. A failed read
        // of the plain properties below yields a default instead, such as an empty map or zero,
        // and the report is still produced.
        auto health = co_await get_string(*proxy, "Health");
        if (!health) {
            offline = fmt::format("服務沒有回應（{}）", health.error().text);
            reason = Reason::no_answer;
        } else {
            f.health = health.value();
            f.telemetry = value_or_default(co_await get_dict(*proxy, "Telemetry"));
            f.panel = value_or_default(co_await get_panel_power(*proxy));
            f.power_status = value_or_default(co_await get_dict(*proxy, "PowerStatus"));
            f.stats = value_or_default(co_await get_dict(*proxy, "Stats"));
            f.alarms = value_or_default(co_await get_u32(*proxy, "Alarms"));
            f.protections = value_or_default(co_await get_u32(*proxy, "Protections"));
            f.interface_version = value_or_default(co_await get_u32(*proxy, "InterfaceVersion"));
            if (f.power_status.empty())
                f.power_status_supported =
                    value_or_default(co_await get_bool(*proxy, "PowerStatusSupported"));
            const std::uint64_t last = value_or_default(co_await get_u64(*proxy, "LastUpdateMs"));
            // The age is measured against the clock obtained for the service, which belongs with
            // the timestamp it reported.
            f.telemetry_age_ms = telemetry_age_ms(last, co_await service_clock_ms(*proxy));
            f.policy = co_await read_policy(*proxy);
            const auto uid = co_await service_user(*proxy);
            f.login = co_await ask_login_manager(ex, uid, false);
        }
    }
    // Also closes the connection when a later step failed. The remaining checks are local and do
    // not use this bus.
    if (bus) bus.value()->close();

    // The path comes from this process's own environment or the default, not from the service. The
    // existence test follows symbolic links and does not open the device.
    const std::string device = env_or("BMS_UART", "/dev/ttyLP3");
    struct stat st {};
    const bool device_exists = ::stat(device.c_str(), &st) == 0;
    DoctorReport report;
    if (!offline) {
        f.device = device;
        f.device_exists = device_exists;
        report = format_online(f);
    } else {
        OfflineFacts o;
        o.reason = reason;
        o.message = *offline;
        o.state = co_await run_capture(ex, systemctl_is_active("zeva-cellkeeper.service"));
        o.device = device;
        o.device_exists = device_exists;
        // Asking who holds a node makes sense only if it exists. Otherwise holders stays empty and
        // its line is left out.
        if (o.device_exists) o.holders = co_await run_capture(ex, fuser_verbose(o.device));
        o.legacy = co_await run_capture(ex, systemctl_is_active("zeva-charging-board.service"));
        report = format_offline(o);
    }
    co_return report;
}

}  // namespace cellprobe
