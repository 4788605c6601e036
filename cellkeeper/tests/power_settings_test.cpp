/*
 * Checks how the power settings are built from raw environment strings, passed in as arguments so
 * that the real environment stays untouched. Each table row gives five texts, the settings they
 * must produce and the warnings for whatever was replaced. One loop runs the rows, flattening the
 * warnings into short strings so that their content and order can be compared at once.
 */
#include "power_settings.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ck::power::Policy;

// A null pointer means that the variable is unset, which gives the default quietly. An empty
// string means set but unusable, which gives the same default with a warning.
struct Case {
    const char* policy;
    const char* low;
    const char* critical;
    const char* action;
    Policy want_policy;
    ck::power::Thresholds want;
    std::vector<std::string> warned;  // "VARIABLE=value->default" per warning
    // Defaulted so that rows about the percentages can leave out both time fields; unset means 0,
    // which is off.
    const char* time_to_empty = nullptr;
    std::uint32_t want_time_to_empty = 0;
};

TEST(PowerSettings, FromEnvironment) {
    // Numbers may have a plus sign or leading zeros, so "0012" is 12, but spaces, minus signs and
    // units are refused. Bad values are replaced one by one before the order is checked: with low
    // 4 and critical "nan", critical becomes 10, and 4, 10, 5 then fails as a whole. Equal
    // neighbours fail as well. A byte that is not valid UTF-8 appears in the warning as the
    // replacement character.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, Policy::shutdown, {20, 10, 5}, {}},
        {"shutdown", "30", "15", "8", Policy::shutdown, {30, 15, 8}, {}},
        {"notify", "+25", "0012", "0", Policy::notify, {25, 12, 0}, {}},
        {"notify", "100", "99", "98", Policy::notify, {100, 99, 98}, {}},
        {"Notify",
         nullptr,
         nullptr,
         nullptr,
         Policy::shutdown,
         {20, 10, 5},
         {"BMS_POWER_POLICY=Notify->shutdown"}},
        {"",
         nullptr,
         nullptr,
         nullptr,
         Policy::shutdown,
         {20, 10, 5},
         {"BMS_POWER_POLICY=->shutdown"}},
        {nullptr,
         "abc",
         nullptr,
         nullptr,
         Policy::shutdown,
         {20, 10, 5},
         {"BMS_LOW_PERCENT=abc->20"}},
        {nullptr,
         "101",
         nullptr,
         nullptr,
         Policy::shutdown,
         {20, 10, 5},
         {"BMS_LOW_PERCENT=101->20"}},
        {nullptr,
         nullptr,
         "-5",
         nullptr,
         Policy::shutdown,
         {20, 10, 5},
         {"BMS_CRITICAL_PERCENT=-5->10"}},
        {nullptr,
         nullptr,
         nullptr,
         " 3",
         Policy::shutdown,
         {20, 10, 5},
         {"BMS_ACTION_PERCENT= 3->5"}},
        {nullptr, nullptr, nullptr, "", Policy::shutdown, {20, 10, 5}, {"BMS_ACTION_PERCENT=->5"}},
        {nullptr,
         "3\xff",
         nullptr,
         nullptr,
         Policy::shutdown,
         {20, 10, 5},
         {"BMS_LOW_PERCENT=3\xEF\xBF\xBD->20"}},
        // A good value beside a bad one is kept.
        {nullptr,
         "30",
         "x",
         nullptr,
         Policy::shutdown,
         {30, 10, 5},
         {"BMS_CRITICAL_PERCENT=x->10"}},
        // Not ordered action < critical < low: all three defaults.
        {nullptr,
         "8",
         nullptr,
         nullptr,
         Policy::shutdown,
         {20, 10, 5},
         {"BMS_LOW_PERCENT,BMS_CRITICAL_PERCENT,BMS_ACTION_PERCENT=8,10,5->20,10,5"}},
        {nullptr,
         "20",
         "20",
         "5",
         Policy::shutdown,
         {20, 10, 5},
         {"BMS_LOW_PERCENT,BMS_CRITICAL_PERCENT,BMS_ACTION_PERCENT=20,20,5->20,10,5"}},
        {nullptr,
         nullptr,
         nullptr,
         "10",
         Policy::shutdown,
         {20, 10, 5},
         {"BMS_LOW_PERCENT,BMS_CRITICAL_PERCENT,BMS_ACTION_PERCENT=20,10,10->20,10,5"}},
        // Both kinds at once: the bad value is named, then the order.
        {"off",
         "4",
         "nan",
         nullptr,
         Policy::shutdown,
         {20, 10, 5},
         {"BMS_POWER_POLICY=off->shutdown", "BMS_CRITICAL_PERCENT=nan->10",
          "BMS_LOW_PERCENT,BMS_CRITICAL_PERCENT,BMS_ACTION_PERCENT=4,10,5->20,10,5"}},
        // The time to empty: off unless set, whole seconds up to a day; a bad one stays off.
        {nullptr, nullptr, nullptr, nullptr, Policy::shutdown, {20, 10, 5}, {}, "0", 0},
        {nullptr, nullptr, nullptr, nullptr, Policy::shutdown, {20, 10, 5}, {}, "600", 600},
        {nullptr, nullptr, nullptr, nullptr, Policy::shutdown, {20, 10, 5}, {}, "86400", 86400},
        {nullptr,
         nullptr,
         nullptr,
         nullptr,
         Policy::shutdown,
         {20, 10, 5},
         {"BMS_ACTION_TIME_TO_EMPTY_S=86401->0"},
         "86401",
         0},
        {nullptr,
         nullptr,
         nullptr,
         nullptr,
         Policy::shutdown,
         {20, 10, 5},
         {"BMS_ACTION_TIME_TO_EMPTY_S=10m->0"},
         "10m",
         0},
        {nullptr,
         nullptr,
         nullptr,
         nullptr,
         Policy::shutdown,
         {20, 10, 5},
         {"BMS_ACTION_TIME_TO_EMPTY_S=-1->0"},
         "-1",
         0},
        {nullptr,
         nullptr,
         nullptr,
         nullptr,
         Policy::shutdown,
         {20, 10, 5},
         {"BMS_ACTION_TIME_TO_EMPTY_S=->0"},
         "",
         0},
        // A bad percentage leaves a good time alone, and the other way round.
        {"notify",
         "x",
         nullptr,
         nullptr,
         Policy::notify,
         {20, 10, 5},
         {"BMS_LOW_PERCENT=x->20"},
         "300",
         300},
        {nullptr,
         "30",
         nullptr,
         nullptr,
         Policy::shutdown,
         {30, 10, 5},
         {"BMS_ACTION_TIME_TO_EMPTY_S=4294967296->0"},
         "4294967296",
         0},
    };
    for (const auto& c : cases) {
        // Names the row by its inputs, with a dash for an unset one, because a null pointer cannot
        // be streamed as text.
        SCOPED_TRACE(testing::Message()
                     << (c.policy ? c.policy : "-") << " " << (c.low ? c.low : "-") << " "
                     << (c.critical ? c.critical : "-") << " " << (c.action ? c.action : "-") << " "
                     << (c.time_to_empty ? c.time_to_empty : "-"));
        const auto r =
            ck::power_settings_from(c.policy, c.low, c.critical, c.action, c.time_to_empty);
        EXPECT_EQ(r.settings.policy, c.want_policy);
        EXPECT_EQ(r.settings.thresholds, c.want);
        EXPECT_EQ(r.settings.action_time_to_empty_s, c.want_time_to_empty);
        std::vector<std::string> warned;
        for (const auto& w : r.warnings) {
            // Variable, value and fallback are compared exactly. The message is only required to
            // be present, so its wording can change without touching the table.
            warned.push_back(w.variable + "=" + w.value + "->" + w.fallback);
            EXPECT_FALSE(w.message.empty());
        }
        // Order counts: the policy comes first, then single percentages, then the ordering check.
        // An unexpected extra warning fails the row too.
        EXPECT_EQ(warned, c.warned);
    }
}

}  // namespace
