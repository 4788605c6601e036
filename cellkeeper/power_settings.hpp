// The low-battery policy's settings from the environment: BMS_POWER_POLICY (shutdown|notify,
// default shutdown), BMS_LOW_PERCENT, BMS_CRITICAL_PERCENT, BMS_ACTION_PERCENT (defaults 20, 10,
// 5), BMS_ACTION_TIME_TO_EMPTY_S (seconds, default 0: off).
//
// A bad value never stops the service (refusing to start would cost the panel its power): it
// gives the default and a warning to log at WARN. A percentage is the strict unsigned decimal of
// config.hpp, at most 100; the three must be ordered action < critical < low, else all three
// take their defaults with one warning naming all three. The time is the same kind of decimal,
// at most kMaxActionTimeToEmptyS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/power_policy.hpp"

namespace ck {

// One WARN line: a fixed message and its fields `variable`, `value` and `default`.
struct SettingWarning {
    std::string_view message;
    std::string variable;
    std::string value;
    std::string fallback;
    bool operator==(const SettingWarning&) const = default;
};

inline constexpr std::string_view kBadPolicyMessage = "電源策略設定無效，改用預設值";
inline constexpr std::string_view kBadPercentMessage =
    "電量門檻設定無效（須為 0 到 100 的整數），改用預設值";
inline constexpr std::string_view kBadTimeMessage =
    "剩餘時間門檻設定無效（須為 0 到 86400 的整數秒數），改用預設值";
inline constexpr std::uint32_t kMaxActionTimeToEmptyS = 86400;
inline constexpr std::string_view kUnorderedMessage =
    "電量門檻順序無效（須為 動作 < 嚴重 < 低電量），三者改用預設值";

struct PowerSettingsResult {
    power::Settings settings;
    std::vector<SettingWarning> warnings;
};

// The raw values of BMS_POWER_POLICY, BMS_LOW_PERCENT, BMS_CRITICAL_PERCENT,
// BMS_ACTION_PERCENT and BMS_ACTION_TIME_TO_EMPTY_S (nullptr: unset, which gives the default
// silently).
PowerSettingsResult power_settings_from(const char* policy, const char* low, const char* critical,
                                        const char* action, const char* action_time_to_empty);

// power_settings_from() over the process environment.
PowerSettingsResult read_power_settings();

}  // namespace ck
