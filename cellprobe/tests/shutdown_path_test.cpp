/*
 * Checks how a shutdown policy is read from an environment block or from a settings file's text,
 * and how the drill report words and scores the result. The policy test feeds both readers and
 * compares source, policy, thresholds and rejected entries. The drill tests begin with
 * ready_facts(), a set of facts that passes, and change it row by row, so a failing row points at
 * the facts it changed. The expected texts are compared as written, so rewording a report means
 * editing these tables too.
 */
#include "shutdown_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cellprobe {
namespace {

using Source = PolicyView::Source;
using ck::power::Policy;

// Builds an environment block in which a NUL ends each entry, the last included. The NUL is
// appended as a char, because the string literal "\0" would count as empty and leave the entries
// run together.
std::string environ_of(std::initializer_list<std::string> entries) {
    std::string out;
    for (const auto& e : entries)
        out += e + '\0';
    return out;
}

// Rows that leave a threshold out expect 20, 10 or 5 in its place. XBMS_LOW_PERCENT=1 stands
// before BMS_LOW_PERCENT=30 and the row expects 30, so a name has to match from the start of its
// entry and not merely as a suffix.
TEST(Policy, FromTheServiceEnvironmentOrTheSettingsFile) {
    const struct {
        const char* name;
        PolicyView got;
        Source source;
        Policy policy;
        // Percentages in the order in which Thresholds is brace-initialised below.
        std::uint8_t low, critical, action;
        // Rejected entries in full, name and value. The vectors are compared whole, so the order
        // of the input counts as well.
        std::vector<std::string> bad;
    } cases[] = {
        {"service without settings: the defaults",
         policy_from_environ(environ_of({"A=1"})),
         Source::service,
         Policy::shutdown,
         20,
         10,
         5,
         {}},
        {"service, the first of a repeated variable as getenv() finds it",
         policy_from_environ(environ_of({"BMS_POWER_POLICY=notify", "BMS_POWER_POLICY=shutdown",
                                         "XBMS_LOW_PERCENT=1", "BMS_LOW_PERCENT=30"})),
         Source::service,
         Policy::notify,
         30,
         10,
         5,
         {}},
        {"service, bad values named, defaults used",
         policy_from_environ(environ_of({"BMS_POWER_POLICY=off", "BMS_ACTION_PERCENT=101"})),
         Source::service,
         Policy::shutdown,
         20,
         10,
         5,
         {"BMS_POWER_POLICY=off", "BMS_ACTION_PERCENT=101"}},
        {"no settings file: the service's default",
         policy_from_settings_file(std::nullopt),
         Source::settings_file,
         Policy::shutdown,
         20,
         10,
         5,
         {}},
        {"the file's lines over the unit's",
         policy_from_settings_file("BMS_POWER_POLICY=shutdown\nBMS_CRITICAL_PERCENT=12\n"),
         Source::settings_file,
         Policy::shutdown,
         20,
         12,
         5,
         {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.source, c.source) << c.name;
        EXPECT_EQ(c.got.settings.policy, c.policy) << c.name;
        EXPECT_EQ(c.got.settings.thresholds, (ck::power::Thresholds{c.low, c.critical, c.action}))
            << c.name;
        EXPECT_EQ(c.got.bad_values, c.bad) << c.name;
    }
    // A line the service manager could read otherwise: unknown rather than a guess.
    const PolicyView odd = policy_from_settings_file("BMS_POWER_POLICY=\"shutdown\n");
    EXPECT_EQ(odd.source, Source::unknown);
    // The text names the variable and its line but not the unreadable value.
    EXPECT_EQ(format_policy(odd),
              "未知（/etc/default/zeva-cellkeeper 中有無法解讀的設定：BMS_POWER_POLICY（第 1 "
              "行））");
    // Without a file the numbers are only the defaults, so the text must say where they come from
    // and that root can read the real ones.
    EXPECT_EQ(format_policy(policy_from_settings_file(std::nullopt)),
              "shutdown：低 ≤ 20%、嚴重 ≤ 10%、動作 ≤ 5%（依設定檔與 unit 的預設；以 root "
              "執行可讀到服務實際的設定）");
}

// The baseline has to stay ready: the readiness test expects status 0 from it unchanged, and each
// failing row there relies on its own change being the sole cause.
DrillFacts ready_facts() {
    DrillFacts f;
    f.health = "ok";
    f.warning_level = "none";
    f.soc = 80;
    f.policy = policy_from_environ(environ_of({"BMS_POWER_POLICY=shutdown"}));
    f.login.can_power_off = "yes";
    f.login.inhibitors = std::vector<Inhibitor>{};
    // 5 s, inside the 7 s that the readiness test finds to be the longest delay still accepted.
    f.login.inhibit_delay_max_usec = 5'000'000;
    return f;
}

// Gives the text from the label up to its line end, or an empty string when the label is missing.
// If no newline follows, the length becomes huge and substr() cuts it at the end of the text.
std::string line_of(const std::string& text, std::string_view label) {
    const auto b = text.find(label);
    if (b == std::string::npos) return {};
    return text.substr(b, text.find('\n', b) - b);
}

TEST(Drill, WhatThePolicyDoesNow) {
    const struct {
        const char* level;
        const char* policy;
        bool charging;
        const char* now;
    } cases[] = {
        {"low", "shutdown", false, "通知顯示程式（WarningLevel=low），不關機"},
        {"low", "shutdown", true, "通知顯示程式（WarningLevel=low），不關機；充電中，不會開始關機"},
        {"critical", "shutdown", false,
         "通知顯示程式；電量 ≤ 5% 持續 10 秒或欠壓保護時，送出 PowerOffRequested、電池板 "
         "RequestShutdown，並要求系統關機"},
        {"critical", "notify", false,
         "通知顯示程式；電量 ≤ 5% 持續 10 秒或欠壓保護時，把等級升到 action（notify：服務不關機）"},
        {"action", "shutdown", false, "已開始關機（每次執行只做一次，不會收回）"},
        {"action", "notify", false, "等級已是 action；notify 策略下服務不關機，由顯示程式決定"},
    };
    for (const auto& c : cases) {
        DrillFacts f = ready_facts();
        f.warning_level = c.level;
        f.charging = c.charging;
        f.policy = policy_from_environ(environ_of({std::string("BMS_POWER_POLICY=") + c.policy}));
        // Compares the complete line, so a sentence with extra words after the expected ones fails
        // too.
        EXPECT_EQ(line_of(format_drill(f).text, "現在會做"), std::string("現在會做    ") + c.now)
            << c.level << " " << c.policy;
    }
}

TEST(Drill, ReadyOnlyWhenEveryStepIs) {
    EXPECT_EQ(format_drill(ready_facts()).status, 0);
    // Exactly the allowance left is still ready; a microsecond more of delay is not.
    DrillFacts edge = ready_facts();
    edge.login.inhibit_delay_max_usec = 7'000'000;
    EXPECT_EQ(format_drill(edge).status, 0);
    edge.login.inhibit_delay_max_usec = 7'000'001;
    EXPECT_EQ(format_drill(edge).status, 1);

    const struct {
        const char* name;
        // Lambdas without captures convert to plain function pointers, which lets the table hold
        // one change per row.
        void (*change)(DrillFacts&);
        const char* reason;
    } cases[] = {
        {"board silent", [](DrillFacts& f) { f.health = "no_response"; },
         "電池板沒有回應（健康度 no_response）"},
        {"older service", [](DrillFacts& f) { f.warning_level.reset(); },
         "服務沒有 WarningLevel：舊版服務不會讓系統有序關機"},
        {"policy unknown", [](DrillFacts& f) { f.policy = PolicyView{}; },
         "不知道服務的低電量策略"},
        {"not allowed", [](DrillFacts& f) { f.login.can_power_off = "no"; },
         "logind 不會讓服務關機：給服務的使用者關機的權限"},
        {"cannot ask as the service's user",
         [](DrillFacts& f) {
             f.login.can_power_off.reset();
             f.login.can_power_off_unknown = "要以 root 執行才能以服務的使用者 uid 7 詢問";
         },
         "logind 不會讓服務關機：以 root 執行 cellprobe"},
        {"no delay limit", [](DrillFacts& f) { f.login.inhibit_delay_max_usec.reset(); },
         "不知道延遲鎖最多會讓關機等多久"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps one row's fault from showing up in the next.
        DrillFacts f = ready_facts();
        c.change(f);
        const DrillReport r = format_drill(f);
        EXPECT_EQ(r.status, 1) << c.name;
        // The reason must open a bullet but may be followed by more text, so a row can give just
        // the beginning of the sentence.
        EXPECT_NE(r.text.find(std::string("  · ") + c.reason), std::string::npos) << c.name << "\n"
                                                                                  << r.text;
    }
}

}  // namespace
}  // namespace cellprobe
