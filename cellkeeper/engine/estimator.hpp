// Time to empty and time to full of the pack, with the uncertainty of the estimate.
//
// Call contract:
//   - add(telemetry, now) for every accepted telemetry sample, `now` on the service clock (ms),
//     never decreasing; estimate(now) at any time after. Nothing here reads a clock or does I/O;
//     the cost of either call is a few dozen arithmetic operations and no allocation.
//   - Every time is whole seconds; 0 means unknown. An estimate is withheld (0) rather than
//     published when it would be guesswork: before the first sample, when the last sample is
//     older than kStaleMs, while the current is near zero, for kSettleMs after the current starts
//     flowing or changes between charging and discharging (so short pulses never show one),
//     for kSettleMs after the board's remaining-capacity counter jumped, and time to full until
//     the pack's full capacity is known. Time to empty is given only while discharging, time to
//     full only while charging.
//   - Uncertainty: the estimate is meant to lie within +- uncertainty_s of the truth at least 9
//     times in 10 for a load that stays as it is on average; 0 when neither time is given.
//
// Method. The load is the board's current smoothed with a time constant of kLoadTauS (a second,
// slower average measures how much the load moves). Between counter updates the remaining
// charge moves with the measured current (for at most kDeadReckonMs). Time to empty is the
// remaining charge over the smoothed load. Time to full follows a constant-current, constant-
// voltage charge: at constant current until the voltage limit, then a current decaying
// exponentially with time constant tau down to the charger's termination current I_t. That
// phase takes tau*ln(I/I_t) and holds tau*(I - I_t) of charge, so during the constant-current
// part the time is (missing - tau*(I - I_t))/I + tau*ln(I/I_t); once the current falls, tau is
// taken from the missing charge and the current itself, tau = missing/(I - I_t). Real tapers
// are not quite exponential, so two time constants are kept, one that gives the taper's
// duration and one that gives its charge. Both and I_t start from usual values
// (kTaperTauPriorS, a fortieth of the capacity per hour) and are learned from every charge
// that ends full. The full capacity is learned from the state of
// charge against the remaining capacity, and from the counter at the end of a full charge.
#pragma once

#include <cstdint>
#include <optional>

#include "bms/response.hpp"

namespace ck {

struct TimeEstimate {
    std::uint32_t time_to_empty_s = 0;
    std::uint32_t time_to_full_s = 0;
    std::uint32_t uncertainty_s = 0;
    bool operator==(const TimeEstimate&) const = default;
};

class Estimator {
  public:
    static constexpr std::uint64_t kStaleMs = 30000;
    static constexpr std::uint64_t kSettleMs = 60000;
    static constexpr std::uint64_t kIdleEndsMs = 60000;  // quiet this long ends a charge/discharge
    static constexpr std::uint64_t kDeadReckonMs = 120000;
    static constexpr double kLoadTauS = 90;
    static constexpr double kTrendTauS = 600;
    static constexpr double kTaperTauPriorS = 360;

    void add(const bms::Telemetry& t, std::uint64_t now);
    TimeEstimate estimate(std::uint64_t now) const;
    // The next time after `now` at which estimate() turns on (the settling ends) or off (the
    // last sample turns stale) without another sample; nothing while no flow is under way.
    std::optional<std::uint64_t> next_change(std::uint64_t now) const;

  private:
    enum class Flow : std::int8_t { discharging = -1, idle = 0, charging = 1 };

    double quiet_ma() const;  // currents at or below this count as none
    double full_mah() const;  // 0 while unknown
    double charge_mah(std::uint64_t now) const;
    void start_flow(Flow f, double current_ma, std::uint64_t now);
    void end_charge();
    std::optional<double> time_to_full_s(double charge, double& taper_s) const;

    bool have_sample_ = false;
    std::uint64_t last_ms_ = 0;
    double last_current_ma_ = 0;
    std::uint8_t soc_ = 0;

    // The remaining-capacity counter and the charge moved since it last changed.
    double remain_mah_ = 0;
    std::uint64_t remain_changed_ms_ = 0;
    double moved_mah_ = 0;

    // The charge or discharge under way.
    Flow flow_ = Flow::idle;
    std::uint64_t flow_start_ms_ = 0;
    std::uint64_t last_active_ms_ = 0;
    double load_ma_ = 0;   // smoothed, signed
    double trend_ma_ = 0;  // slower average, signed
    double peak_ma_ = 0;   // largest smoothed charge current of this charge
    bool tapering_ = false;
    std::uint64_t cc_last_ms_ = 0;  // last time the current stood at the constant current
    double cc_last_mah_ = 0;
    std::uint64_t taper_start_ms_ = 0;
    double taper_start_mah_ = 0;
    double last_charge_ma_ = 0;

    // The pack's full capacity: bounds from the state of charge, and the counter at a full end.
    double full_lo_mah_ = 0;
    double full_hi_mah_ = 0;
    double full_at_top_mah_ = 0;

    // The charger, learned from charges that ended full.
    double taper_time_tau_s_ = 0;  // 0: not learned
    double taper_charge_tau_s_ = 0;
    double termination_ma_ = 0;
};

}  // namespace ck
