/*
 * Pins the wording, the conclusions and the exit status of the doctor's reports, and what
 * run_capture returns for a child process. The online tests start from all_well(), change a few
 * facts and compare the output of format_online; the offline tests fill OfflineFacts by hand for
 * format_offline. Both formatters get plain facts, so no service, bus or board is needed.
 * conclusions() cuts the advice out of a report, so a test can check that nothing more was
 * concluded than expected. The run_capture tests do start real programs, on an event loop made for
 * each call.
 */
#include "doctor.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "runtime/spawn.hpp"

namespace cellprobe {
namespace {

// Value{x} is built from the exact type of x, so callers spell out std::int32_t or std::uint64_t
// to match the type under which the formatter looks a number up.
Value v(auto x) {
    return Value{x};
}

// The healthy baseline: its report has no conclusions and status 0. Fields not set here keep their
// defaults, meaning no protections, no alarms and a panel that is off.
OnlineFacts all_well() {
    OnlineFacts f;
    f.health = "ok";
    f.interface_version = 1;
    f.telemetry = {{"soc", v(std::int32_t{80})},
                   {"voltage_mv", v(std::int32_t{24123})},
                   {"current_ma", v(std::int32_t{-1500})},
                   {"temperature_c", v(std::int32_t{25})}};
    f.power_status = {{"battery_present", v(true)}};
    f.stats = {{"frames_received", v(std::uint64_t{100})},
               {"checksum_errors", v(std::uint64_t{1})},
               {"timeouts", v(std::uint64_t{2})},
               {"reconnects", v(std::uint64_t{3})},
               {"forced_power_off", v(std::uint64_t{0})}};
    return f;
}

// The lines after "結論：" (the heading excluded).
std::vector<std::string> conclusions(const std::string& text) {
    // The heading is searched together with its line break, so the healthy "結論：正常。" does not match
    // and gives an empty list.
    std::vector<std::string> out;
    auto pos = text.find("\n結論：\n");
    if (pos == std::string::npos) return out;
    pos += std::string("\n結論：\n").size();
    // Expects the report to end in a line break: after the last line, `nl` + 1 equals the size and
    // the loop stops.
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

// Compares the whole text, so spacing and line order are fixed too. It also shows the units: 24123
// mV becomes 24.12V and −1500 mA becomes −1.500A.
TEST(DoctorOnline, AllWell) {
    const DoctorReport r = format_online(all_well());
    EXPECT_EQ(r.text,
              "服務        ✅ 執行中（介面版本 1）\n"
              "UART        ✅ 正常\n"
              "電池        ✅ SOC 80%  24.12V  -1.500A  25°C\n"
              "面板電源    ✅ 關閉\n"
              "統計        收 100 幀 · 校驗錯誤 1 · 逾時 2 · 重連 3 · 強制關閉電源軌 0\n"
              "\n"
              "結論：正常。\n");
    EXPECT_EQ(r.status, 0);
}

TEST(DoctorOnline, LinkLineAndConclusionByHealth) {
    struct Case {
        std::string health;
        bool absent;
        std::string line;
        std::vector<std::string> conclusions;
    };
    // Named because it is used twice in the table and again in the loop, to recognise the rows
    // where absence is the conclusion.
    const std::string absent = "  · 電池板回報電池不在位：請檢查電池接頭。";
    const Case cases[] = {
        {"stale",
         false,
         "UART        ⚠️  資料過期\n",
         {"  · 電池板最近沒有回應，請檢查排線是否鬆脫。"}},
        {"stale", true, "UART        ⚠️  資料過期\n", {absent}},
        {"no_response",
         false,
         "UART        ❌ 電池板無回應\n",
         {"  · 串列埠正常但電池板不回應：請檢查電池板電源與排線。"}},
        // The link is down: the power status is old, so the battery is not called absent.
        {"no_response",
         true,
         "UART        ❌ 電池板無回應\n",
         {"  · 串列埠正常但電池板不回應：請檢查電池板電源與排線。"}},
        {"zero_frame",
         false,
         "UART        ⚠️  電池板回傳全 0（有回應，但沒有資料）\n",
         {"  · 電池板有回應但數值全 0：多半是沒有接電池，或電池板本身異常。"}},
        {"zero_frame",
         true,
         "UART        ⚠️  電池板回傳全 0（有回應，但沒有資料）\n",
         {absent}},
        {"weird", false, "UART        ⚠️  weird\n", {}},
    };
    // Each case starts from a fresh baseline, so a change made for one row cannot leak into the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.health + (c.absent ? " absent" : ""));
        OnlineFacts f = all_well();
        f.health = c.health;
        if (c.absent) f.power_status["battery_present"] = v(false);
        const DoctorReport r = format_online(f);
        EXPECT_NE(r.text.find("\n" + c.line), std::string::npos) << r.text;
        // Ties two parts of the report together: the line about the missing battery appears
        // exactly when its absence is also the only conclusion. For "no_response" with an absent
        // battery, neither may appear.
        EXPECT_EQ(r.text.find("電池在位    ❌ 電池板回報未偵測到電池\n") != std::string::npos,
                  c.conclusions.size() == 1 && c.conclusions[0] == absent);
        EXPECT_EQ(conclusions(r.text), c.conclusions);
        // Status follows the conclusions, not the warning sign: the unknown health "weird" is
        // printed with ⚠️ but concludes nothing and gives 0.
        EXPECT_EQ(r.status, c.conclusions.empty() ? 0 : 1);
    }
}

// The same health, "no_device", leads to two different pieces of advice depending on whether the
// device file exists: look for the cable, or find out who holds the port. Only the start of the
// line is compared, which leaves the rest of the wording free.
TEST(DoctorOnline, UnpluggedBoardPointsAtTheCable) {
    OnlineFacts f = all_well();
    f.health = "no_device";
    f.telemetry.clear();
    f.device = "/dev/ttyLP3";
    f.device_exists = false;
    auto c = conclusions(format_online(f).text);
    ASSERT_EQ(c.size(), 1U);
    EXPECT_TRUE(c[0].starts_with("  · 找不到串列埠 /dev/ttyLP3：電池板的排線或接頭")) << c[0];
    f.device_exists = true;
    c = conclusions(format_online(f).text);
    ASSERT_EQ(c.size(), 1U);
    EXPECT_TRUE(c[0].starts_with("  · 串列埠 /dev/ttyLP3 在，但服務打不開它：請檢查電池板排線"))
        << c[0];
    EXPECT_NE(c[0].find("fuser -v /dev/ttyLP3"), std::string::npos);
}

// A silent board or one sending zero frames: the last values are shown as old, with their
// age, and nothing is concluded from them.
TEST(DoctorOnline, OldValuesAreShownAsOldAndConcludeNothing) {
    struct Case {
        std::string health;
        // Empty means the age is not known, which the note has to say instead of giving a time.
        std::optional<std::uint64_t> age_ms;
        std::string note;
        std::string link_conclusion;
    };
    // Ages are in milliseconds: 42,000 prints as 42 seconds, and 600,000 as 10 minutes and 0
    // seconds, with the zero kept.
    const Case cases[] = {
        {"zero_frame", 42'000, "42 秒前的舊資料",
         "  · 電池板有回應但數值全 0：多半是沒有接電池，或電池板本身異常。"},
        {"no_response", 600'000, "10 分 0 秒前的舊資料",
         "  · 串列埠正常但電池板不回應：請檢查電池板電源與排線。"},
        {"stale", std::nullopt, "舊資料，時間不明", "  · 電池板最近沒有回應，請檢查排線是否鬆脫。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.health);
        OnlineFacts f = all_well();
        f.health = c.health;
        f.telemetry_age_ms = c.age_ms;
        // Values that would each raise a conclusion on a live link: a charge below 20% and two
        // protection bits. That makes the final check meaningful, where the link's own conclusion
        // must be the only one.
        f.telemetry["soc"] = v(std::int32_t{8});
        f.protections = 1U | 1U << 4;
        f.alarms = 1U << 24;
        const DoctorReport r = format_online(f);
        EXPECT_NE(
            r.text.find("電池        ⚠️  " + c.note + "：SOC 8%  24.12V  -1.500A  25°C\n"),
            std::string::npos)
            << r.text;
        EXPECT_NE(r.text.find("保護        ⚠️  欠壓保護、放電過流（" + c.note +
                              "，電池板恢復回應後再確認）\n"),
                  std::string::npos)
            << r.text;
        EXPECT_NE(r.text.find("警示        ⚠️  欠壓報警（" + c.note + "）\n"),
                  std::string::npos);
        EXPECT_EQ(conclusions(r.text), std::vector<std::string>{c.link_conclusion});
    }
}

// Checks both sides of the limit: 20% is still fine, 19% brings the warning sign and the
// conclusion.
TEST(DoctorOnline, LowCharge) {
    OnlineFacts f = all_well();
    f.telemetry["soc"] = v(std::int32_t{20});
    EXPECT_NE(format_online(f).text.find("電池        ✅ SOC 20%"), std::string::npos);
    f.telemetry["soc"] = v(std::int32_t{19});
    const DoctorReport r = format_online(f);
    EXPECT_NE(r.text.find("電池        ⚠️  SOC 19%  24.12V"), std::string::npos);
    EXPECT_EQ(conclusions(r.text),
              std::vector<std::string>{"  · 電量偏低（19%），請確認充電是否正常。"});
}

TEST(DoctorOnline, NoDataAndPowerStatusNotReadBack) {
    OnlineFacts f = all_well();
    f.health = "zero_frame";
    f.telemetry.clear();
    f.power_status.clear();
    // One string for both lines, so the search below also proves their place: directly after the
    // battery line and before the panel line.
    const std::string not_read =
        "電源狀態    …  尚未回讀（若持續如此，代表此板韌體不支援 0x03，\n"
        "                面板電源狀態將以指令推定、無法閉環驗證）\n";
    DoctorReport r = format_online(f);
    EXPECT_NE(r.text.find("電池        ⚠️  尚無資料\n" + not_read + "面板電源"),
              std::string::npos)
        << r.text;
    // The battery cannot be known absent: the zero-frame conclusion stays.
    EXPECT_EQ(conclusions(r.text).size(), 1U);
    // Once the board is known to support the read-back, an empty power status no longer brings up
    // the hint about its firmware.
    f.power_status_supported = true;
    r = format_online(f);
    EXPECT_EQ(r.text.find("尚未回讀"), std::string::npos);
}

TEST(DoctorOnline, PanelProtectionsAlarmsAndConclusionOrder) {
    OnlineFacts f = all_well();
    // The remaining lease is cut to whole seconds, not rounded: 12,999 ms prints as 12.
    f.panel = PanelPower{true, ":1.3", 12999};
    EXPECT_NE(format_online(f).text.find("面板電源    ⏳ 開啟中（持有者 :1.3，剩餘 12 秒）\n"),
              std::string::npos);

    // Everything but the link goes wrong at once, so the comparison below fixes the order of the
    // conclusions: charge, battery, panel, protection, forced power-off.
    f.telemetry["soc"] = v(std::int32_t{5});
    f.power_status["battery_present"] = v(false);
    f.panel = PanelPower{true, "", 0};
    f.protections = 1U | 1U << 4;
    // Two alarm bits are set but one name is printed, so a bit without a name is passed over.
    // Alarms add no conclusion either, as the list below shows.
    f.alarms = 1U << 24 | 1U << 7;
    f.stats["forced_power_off"] = v(std::uint64_t{2});
    const DoctorReport r = format_online(f);
    EXPECT_NE(
        r.text.find("面板電源    ❌ 開啟中但無人持有租約\n"
                    "保護        ❌ 欠壓保護、放電過流\n"
                    "警示        ⚠️  欠壓報警（僅提示，未觸發保護）\n"
                    "統計        收 100 幀 · 校驗錯誤 1 · 逾時 2 · 重連 3 · 強制關閉電源軌 2\n"),
        std::string::npos)
        << r.text;
    EXPECT_EQ(conclusions(r.text),
              (std::vector<std::string>{
                  "  · 電量偏低（5%），請確認充電是否正常。",
                  "  · 電池板回報電池不在位：請檢查電池接頭。",
                  "  · 面板 10A "
                  "輸出開著卻沒有持有者，裝置會持續耗電。服務會自動重試關閉；若持續出現請回報。",
                  "  · 電池進入保護狀態（欠壓保護、放電過流），請勿繼續使用並回報。",
                  "  · 服務曾 2 "
                  "次自行關閉面板電源，代表顯示程式有路徑沒有正確釋放（電源軌已被兜底關閉，不會持續"
                  "耗電）。",
              }));
    EXPECT_EQ(r.status, 1);
}

// A protection bit without a name leaves the list of names empty, but the protection line and its
// conclusion must still appear: an unknown protection is not the same as none.
TEST(DoctorOnline, UnnamedProtectionBitsOnly) {
    OnlineFacts f = all_well();
    f.protections = 1U << 7;
    const DoctorReport r = format_online(f);
    EXPECT_NE(r.text.find("保護        ❌ \n"), std::string::npos);
    EXPECT_EQ(conclusions(r.text),
              std::vector<std::string>{"  · 電池進入保護狀態（），請勿繼續使用並回報。"});
}

TEST(DoctorOffline, ConclusionsByServiceState) {
    // The advice for a service that is simply not running. Only the last of the three reports
    // below may give it.
    const std::string start =
        "  · 服務沒有執行：systemctl start zeva-cellkeeper\n"
        "  · 若啟動失敗：journalctl -u zeva-cellkeeper -n 50\n";
    using Reason = OfflineFacts::Reason;
    // The states carry the line break that a command's output ends with, and the holders have
    // blanks around them; the report must show both trimmed.
    OfflineFacts f{Reason::not_on_bus, "服務沒有回應（x）", "active\n", "/dev/ttyLP3", true,
                   "  pid 42  \n",     "active\n"};
    EXPECT_EQ(format_offline(f).text,
              "服務        ❌ 服務沒有回應（x）\n"
              "systemd     active\n"
              "串列埠      ✅ /dev/ttyLP3 存在\n"
              "佔用者      pid 42\n"
              "舊版服務    ⚠️  zeva-charging-board.service 正在執行\n"
              "\n結論：\n"
              "  · 服務在跑但 D-Bus 連不上，請看 journalctl -u zeva-cellkeeper -n 50\n");
    // With the service stopped and the old one active, the advice to start the service gives way
    // to the note about the old one. Holders made of blanks only drop their line altogether.
    f.state = "inactive\n";
    f.holders = " \n";
    EXPECT_EQ(format_offline(f).text,
              "服務        ❌ 服務沒有回應（x）\n"
              "systemd     inactive\n"
              "串列埠      ✅ /dev/ttyLP3 存在\n"
              "舊版服務    ⚠️  zeva-charging-board.service 正在執行\n"
              "\n結論：\n"
              "  · 這台仍在跑舊版 C 服務。新版尚未安裝或已被停用。\n");
    // Nothing else explains the failure here: the old service is inactive and the state is
    // "failed", so the start advice appears. The state without a line break must work as well.
    f = OfflineFacts{Reason::no_bus, "m", "failed\n", "/dev/x", false, "", "inactive"};
    const DoctorReport r = format_offline(f);
    EXPECT_EQ(r.text,
              "服務        ❌ m\n"
              "systemd     failed\n"
              "串列埠      ❌ 找不到 /dev/x\n"
              "\n結論：\n" +
                  start);
    EXPECT_EQ(r.status, 1);
}

// What systemctl says when it cannot answer, and a service that does not answer, each with
// what to do instead of the start advice.
TEST(DoctorOffline, UnknownStatesAndAServiceThatDoesNotAnswer) {
    using Reason = OfflineFacts::Reason;
    struct Case {
        Reason reason;
        std::string state;
        std::string systemd_line;
        std::string conclusion_start;
    };
    // The first state has the form run_capture returns when a program cannot be started. The
    // second is an error text of two lines, printed in full behind a failure mark. The last two
    // differ only in the state and share their conclusion: a service that is on the bus but silent
    // outweighs what systemctl says.
    const Case cases[] = {
        {Reason::no_bus, "（無法執行 systemctl）", "systemd     （無法執行 systemctl）\n",
         "  · 找不到 systemctl，無法確認服務狀態：用 pgrep -a cellkeeper"},
        {Reason::no_bus,
         "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
         "Failed to connect to bus: Host is down\n",
         "systemd     ⚠️  查詢失敗：System has not been booted with systemd as init "
         "system "
         "(PID "
         "1). Can't operate.\nFailed to connect to bus: Host is down\n",
         "  · 無法向 systemd 查詢服務狀態：這台可能不是以 systemd 開機"},
        {Reason::no_answer, "active\n", "systemd     active\n",
         "  · 服務在 bus 上但沒有回應：它卡住了，或被暫停（kill -STOP）。先看 journalctl"},
        {Reason::no_answer, "inactive\n", "systemd     inactive\n", "  · 服務在 bus 上但沒有回應"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        const OfflineFacts f{c.reason, "m", c.state, "/dev/x", false, "", "inactive\n"};
        const DoctorReport r = format_offline(f);
        EXPECT_NE(r.text.find("\n" + c.systemd_line), std::string::npos) << r.text;
        const auto lines = conclusions(r.text);
        // Exactly one line proves that the start advice, which has two, was not added.
        ASSERT_EQ(lines.size(), 1U) << r.text;
        EXPECT_TRUE(lines[0].starts_with(c.conclusion_start)) << lines[0];
        EXPECT_EQ(r.status, 1);
    }
}

// Only a leading dash gets "./" in front, so a program given the result reads it as a path and not
// as an option. Absolute paths and relative ones without a dash stay as they are.
TEST(DoctorOffline, DevicePathNeverAnOption) {
    EXPECT_EQ(path_argument("/dev/ttyLP3"), "/dev/ttyLP3");
    EXPECT_EQ(path_argument("-k"), "./-k");
    EXPECT_EQ(path_argument("--all"), "./--all");
    EXPECT_EQ(path_argument("dev/x"), "dev/x");
}

// `argv` is taken by value so that the coroutine owns it across its suspensions. `out` is a
// reference, so the caller's string must live until the coroutine has finished.
asio::awaitable<void> capture_into(std::vector<std::string> argv, std::string& out) {
    out = co_await run_capture(co_await asio::this_coro::executor, std::move(argv));
}

// Makes the asynchronous run_capture usable in a plain test: io.run() returns once no work is
// left, so `out` is filled before it is returned and outlives the coroutine that writes to it.
std::string capture(std::vector<std::string> argv) {
    asio::io_context io;
    std::string out;
    runtime::spawn(io.get_executor(), capture_into(std::move(argv), out));
    io.run();
    return out;
}

TEST(RunCapture, OutputThenErrorsNoInputAndStartFailure) {
    // Standard error is appended after standard output, whatever the order of writing.
    EXPECT_EQ(capture({"sh", "-c", "printf err >&2; printf out"}), "outerr");
    // No input: cat sees end of file at once.
    EXPECT_EQ(capture({"cat"}), "");
    // Invalid UTF-8 is replaced.
    EXPECT_EQ(capture({"printf", "a\\377b"}),
              "a\xEF\xBF\xBD"
              "b");
    // The exit status is not looked at.
    EXPECT_EQ(capture({"sh", "-c", "echo x; exit 3"}), "x\n");
    // A program that cannot be started gives a text in place of its output, not an error, so the
    // caller can tell the cases apart only by that text.
    EXPECT_EQ(capture({"cellprobe-no-such-program"}), "（無法執行 cellprobe-no-such-program）");
    // Arguments are passed as they are, never through a shell.
    EXPECT_EQ(capture({"printf", "%s|", "a b", "$(id)", ";"}), "a b|$(id)|;|");
}

}  // namespace
}  // namespace cellprobe
