// The low-battery policy: turns the board's readings into a warning level and decides, once
// per service run, when the orderly shutdown starts.
//
// Call contract:
//   - A pure state machine: no clock, no I/O. Every call passes the service-clock time `now`;
//     `now` never goes backwards between calls (an older `now` counts as the newest one seen).
//   - sample(reading, now) for every accepted telemetry (not for zero frames, which carry no
//     reading); tick(now) whenever the caller has nothing else to give (its timer step), so
//     that the silence of the board is noticed. Both return the verdict after the input.
//   - Levels, for thresholds low > critical > action (percent of charge):
//       low       charge <= low
//       critical  charge <= critical, or the undervoltage alarm (work-state bit 24)
//       action    charge <= action, or the undervoltage protection (work-state bit 0), or
//                 (only when Settings::action_time_to_empty_s is not 0) a known time to empty
//                 whose upper end, time_to_empty_s + time_uncertainty_s, is at or below it
//     The uncertainty is added so that the action never starts while the true time may still
//     lie above the threshold; a time to empty of 0 (the estimator does not know, or withholds
//     its estimate) qualifies for nothing by time.
//     A level is raised only when every reading for at least kHoldMs qualified for it (the
//     first qualifying reading and the latest are kHoldMs or more apart, none in between fell
//     short and no two were more than kDeadTimeMs apart); the protection bit raises `action`
//     at once, since the board has already cut the load off.
//   - A level falls at once when the charge rises above its threshold plus kHysteresis
//     (`low` at 20 % holds up to 23 % and falls at 24 %) and neither alarm bit holds it.
//   - A charging battery (current above 0) cancels `low` and `critical` at once, qualifies for
//     no level, and never starts the action.
//   - A board that stays silent for kDeadTimeMs after a reading that was discharging at `low` or
//     worse (by the level or by that reading alone) counts as `critical` (a dead board cannot be
//     trusted to be fine); the next reading decides again by the rules above. Silence never starts
//     the action.
//   - `action` is reached at most once per run and is never left. Verdict::start_action is
//     true in exactly the call that reaches it, and only under Policy::shutdown; under
//     Policy::notify the level still reaches `action` (the application is to act) but the
//     service starts nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/types.hpp"

namespace ck::power {

// WarningLevel: engine/types.hpp (the board state carries it).

// "none", "low", "critical", "action": the value of the WarningLevel property.
std::string_view warning_level_text(WarningLevel level);

enum class Policy : std::uint8_t { shutdown, notify };

std::string_view policy_text(Policy policy);

struct Thresholds {
    std::uint8_t low = 20;
    std::uint8_t critical = 10;
    std::uint8_t action = 5;
    bool operator==(const Thresholds&) const = default;
};

struct Settings {
    Policy policy = Policy::shutdown;
    Thresholds thresholds;
    // Seconds of time to empty that qualify for `action`; 0: time to empty is not an input.
    std::uint32_t action_time_to_empty_s = 0;
    bool operator==(const Settings&) const = default;
};

inline constexpr Millis kHoldMs = 10000;
inline constexpr Millis kDeadTimeMs = 30000;
inline constexpr std::uint8_t kHysteresis = 3;

inline constexpr std::uint32_t kUndervoltageProtectionBit = 1u << 0;
inline constexpr std::uint32_t kUndervoltageAlarmBit = 1u << 24;

// What the policy reads from one accepted telemetry record, with the time estimate computed
// from it (engine/estimator.hpp: seconds, 0 while unknown).
struct Reading {
    std::uint8_t soc = 0;
    std::uint32_t work_state = 0;
    bool charging = false;
    std::uint32_t time_to_empty_s = 0;
    std::uint32_t time_uncertainty_s = 0;
};

struct Verdict {
    WarningLevel level = WarningLevel::none;
    bool start_action = false;
    bool operator==(const Verdict&) const = default;
};

class PowerPolicy {
  public:
    explicit PowerPolicy(Settings settings = {});

    Verdict sample(const Reading& reading, Millis now);
    Verdict tick(Millis now);

    WarningLevel level() const { return level_; }
    bool action_taken() const { return level_ == WarningLevel::action; }
    const Settings& settings() const { return settings_; }

  private:
    // The highest level this reading qualifies for, before holding and hysteresis.
    WarningLevel qualifies(const Reading& r) const;
    // Whether the reading's time to empty, at its upper end, is within the action's threshold.
    bool time_runs_out(const Reading& r) const;
    // Whether the current level still holds for this reading (hysteresis).
    bool holds(WarningLevel level, const Reading& r) const;
    Verdict raise_to(WarningLevel level);

    Settings settings_;
    WarningLevel level_ = WarningLevel::none;
    Millis now_ = 0;
    // First reading of the unbroken run that qualified for low, critical, action.
    std::optional<Millis> since_[3];
    std::optional<Millis> last_reading_;
    // The level the last reading qualified for (none when it was charging).
    WarningLevel last_qualified_ = WarningLevel::none;
};

}  // namespace ck::power
