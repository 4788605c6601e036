/*
 * Each reading first updates, per level, the time since which readings have qualified without a
 * break; then the current level is lowered as far as it no longer holds, and last a higher level
 * is raised if its run is old enough. tick() acts on the age of the last reading alone and can
 * lift the level no further than critical.
 */
#include "engine/power_policy.hpp"

namespace ck::power {

namespace {

// Maps low, critical and action to 0, 1 and 2. The level none has no slot and must not be passed.
constexpr std::size_t slot(WarningLevel level) {
    return static_cast<std::size_t>(level) - 1;
}

// Highest first: sample() raises the first level whose run is long enough and stops at the current
// one.
constexpr WarningLevel kRaisable[] = {WarningLevel::action, WarningLevel::critical,
                                      WarningLevel::low};

}  // namespace

std::string_view warning_level_text(WarningLevel level) {
    switch (level) {
        case WarningLevel::none:
            return "none";
        case WarningLevel::low:
            return "low";
        case WarningLevel::critical:
            return "critical";
        case WarningLevel::action:
            return "action";
    }
    return "none";
}

std::string_view policy_text(Policy policy) {
    return policy == Policy::notify ? "notify" : "shutdown";
}

PowerPolicy::PowerPolicy(Settings settings) : settings_(settings) {}

bool PowerPolicy::time_runs_out(const Reading& r) const {
    const std::uint64_t limit = settings_.action_time_to_empty_s;
    if (limit == 0 || r.time_to_empty_s == 0) return false;
    // Added in 64 bits so that the sum cannot wrap. With a limit of 300, 250 + 40 qualifies and
    // 250 + 60 does not.
    return std::uint64_t{r.time_to_empty_s} + r.time_uncertainty_s <= limit;
}

// Tests run from the highest level down, so the first match is the answer; charging comes before
// them and outweighs even the alarm bits.
WarningLevel PowerPolicy::qualifies(const Reading& r) const {
    if (r.charging) return WarningLevel::none;
    const Thresholds& t = settings_.thresholds;
    if (r.soc <= t.action || (r.work_state & kUndervoltageProtectionBit) || time_runs_out(r)) {
        return WarningLevel::action;
    }
    if (r.soc <= t.critical || (r.work_state & kUndervoltageAlarmBit)) {
        return WarningLevel::critical;
    }
    if (r.soc <= t.low) return WarningLevel::low;
    return WarningLevel::none;
}

bool PowerPolicy::holds(WarningLevel level, const Reading& r) const {
    if (r.charging) return level == WarningLevel::none;
    // Covers what hysteresis does not: an alarm bit keeps a level whatever the charge is.
    if (qualifies(r) >= level) return true;
    const Thresholds& t = settings_.thresholds;
    switch (level) {
        case WarningLevel::none:
            return true;
        case WarningLevel::low:
            return r.soc <= t.low + kHysteresis;
        case WarningLevel::critical:
            return r.soc <= t.critical + kHysteresis;
        case WarningLevel::action:
            return true;  // never left
    }
    return true;
}

Verdict PowerPolicy::raise_to(WarningLevel level) {
    level_ = level;
    const bool start = level == WarningLevel::action && settings_.policy == Policy::shutdown;
    return Verdict{level_, start};
}

Verdict PowerPolicy::sample(const Reading& r, Millis now) {
    if (now > now_) now_ = now;
    // Must run before last_reading_ is overwritten. A gap of exactly 30000 ms keeps the runs,
    // 30001 ms starts them anew.
    if (last_reading_ && now_ - *last_reading_ > kDeadTimeMs) {
        for (auto& s : since_)
            s.reset();
    }
    last_reading_ = now_;
    const WarningLevel q = qualifies(r);
    last_qualified_ = q;
    for (WarningLevel l : kRaisable) {
        auto& since = since_[slot(l)];
        // A reading that qualifies for a level also continues the runs of the levels below it.
        if (q < l) {
            since.reset();
        } else if (!since) {
            since = now_;
        }
    }
    if (level_ == WarningLevel::action) return Verdict{level_, false};

    // Steps down one level at a time, so a fall can stop halfway: with the default thresholds,
    // critical at 14 % drops to low, and at 24 % to none.
    while (level_ != WarningLevel::none && !holds(level_, r)) {
        level_ = static_cast<WarningLevel>(static_cast<std::uint8_t>(level_) - 1);
    }
    if (q == WarningLevel::action && (r.work_state & kUndervoltageProtectionBit)) {
        return raise_to(WarningLevel::action);
    }
    for (WarningLevel l : kRaisable) {
        if (l <= level_) break;
        const auto& since = since_[slot(l)];
        // At 9 % from time 0, the reading at 10000 raises critical directly, though the run for
        // low is just as old.
        if (since && now_ - *since >= kHoldMs) return raise_to(l);
    }
    return Verdict{level_, false};
}

Verdict PowerPolicy::tick(Millis now) {
    if (now > now_) now_ = now;
    const bool silent = last_reading_ && now_ - *last_reading_ >= kDeadTimeMs;
    const bool was_low = level_ >= WarningLevel::low || last_qualified_ >= WarningLevel::low;
    // Sets the level without raise_to(), so no shutdown starts. After a charging reading both
    // conditions for was_low are false, and silence changes nothing.
    if (silent && was_low && level_ < WarningLevel::critical) {
        level_ = WarningLevel::critical;
    }
    return Verdict{level_, false};
}

}  // namespace ck::power
