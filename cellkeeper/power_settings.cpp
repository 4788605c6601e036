/*
 * Builds the low-battery settings from five raw strings and collects a warning for each fallback.
 * The policy word is matched first, then each percentage is parsed on its own, then the three are
 * checked together, and the time limit comes last, so warnings follow that order. Parsing never
 * fails as a whole: the result starts from the defaults and only accepted values replace them.
 */
#include "power_settings.hpp"

#include <cstdlib>
#include <optional>

#include "config.hpp"
#include "runtime/utf8.hpp"

namespace ck {

namespace {

// The value as it can be shown in a log line: bytes that are not UTF-8 become U+FFFD.
std::string shown(std::string_view raw) {
    std::string out;
    while (!raw.empty()) {
        const std::size_t n = runtime::utf8_sequence_length(raw);
        // Length 0 means no valid sequence starts here. Dropping just one byte keeps valid text
        // right after it and makes the loop advance on every pass.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            raw.remove_prefix(1);
        } else {
            out.append(raw.substr(0, n));
            raw.remove_prefix(n);
        }
    }
    return out;
}

// The first two members are both C strings, so swapping them in an initializer would still
// compile.
struct Percent {
    const char* variable;
    const char* raw;
    std::uint8_t fallback;
};

std::uint8_t read_percent(const Percent& p, std::vector<SettingWarning>& warnings) {
    if (p.raw == nullptr) return p.fallback;
    if (is_valid_text(p.raw)) {
        // The limit is tested on the 32-bit value before narrowing: 256 is rejected here, where a
        // cast first would turn it into 0.
        if (auto v = parse_u32(p.raw); v && *v <= 100) return static_cast<std::uint8_t>(*v);
    }
    warnings.push_back({kBadPercentMessage, p.variable, shown(p.raw), std::to_string(p.fallback)});
    return p.fallback;
}

std::uint32_t read_seconds(const char* variable, const char* raw, std::uint32_t fallback,
                           std::vector<SettingWarning>& warnings) {
    if (raw == nullptr) return fallback;
    if (is_valid_text(raw)) {
        if (auto v = parse_u32(raw); v && *v <= kMaxActionTimeToEmptyS) return *v;
    }
    warnings.push_back({kBadTimeMessage, variable, shown(raw), std::to_string(fallback)});
    return fallback;
}

}  // namespace

PowerSettingsResult power_settings_from(const char* policy, const char* low, const char* critical,
                                        const char* action, const char* action_time_to_empty) {
    PowerSettingsResult r;
    const power::Settings defaults;
    if (policy != nullptr) {
        const std::string_view p = policy;
        if (p == "notify") {
            r.settings.policy = power::Policy::notify;
        } else if (p != "shutdown") {
            // The match is exact, so an empty string or "Shutdown" also lands here and the default
            // policy stays.
            r.warnings.push_back({kBadPolicyMessage, "BMS_POWER_POLICY", shown(p),
                                  std::string(power::policy_text(defaults.policy))});
        }
    }

    const power::Thresholds d = defaults.thresholds;
    power::Thresholds t;
    t.low = read_percent({"BMS_LOW_PERCENT", low, d.low}, r.warnings);
    t.critical = read_percent({"BMS_CRITICAL_PERCENT", critical, d.critical}, r.warnings);
    t.action = read_percent({"BMS_ACTION_PERCENT", action, d.action}, r.warnings);
    // The check covers values after their own fallback, so one valid setting can break the order:
    // low 8 with the others unset gives 8, 10, 5, and 10 < 8 fails. The thresholds then keep their
    // defaults.
    if (t.action < t.critical && t.critical < t.low) {
        r.settings.thresholds = t;
    } else {
        auto triple = [](const power::Thresholds& x) {
            return std::to_string(x.low) + "," + std::to_string(x.critical) + "," +
                   std::to_string(x.action);
        };
        // The value shown is the parsed triple, so a percentage already rejected appears as its
        // default.
        r.warnings.push_back({kUnorderedMessage,
                              "BMS_LOW_PERCENT,BMS_CRITICAL_PERCENT,BMS_ACTION_PERCENT", triple(t),
                              triple(d)});
    }
    r.settings.action_time_to_empty_s =
        read_seconds("BMS_ACTION_TIME_TO_EMPTY_S", action_time_to_empty,
                     defaults.action_time_to_empty_s, r.warnings);
    return r;
}

PowerSettingsResult read_power_settings() {
    return power_settings_from(std::getenv("BMS_POWER_POLICY"), std::getenv("BMS_LOW_PERCENT"),
                               std::getenv("BMS_CRITICAL_PERCENT"),
                               std::getenv("BMS_ACTION_PERCENT"),
                               std::getenv("BMS_ACTION_TIME_TO_EMPTY_S"));
}

}  // namespace ck
