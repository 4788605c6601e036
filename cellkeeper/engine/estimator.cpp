#include "engine/estimator.hpp"

#include <algorithm>
#include <cmath>

namespace ck {
namespace {

constexpr double kMinQuietMa = 50;           // below this no board current means anything
constexpr double kQuietPerHour = 1.0 / 100;  // and below a hundredth of the capacity per hour
constexpr double kTaperStart = 0.9;  // a charge tapers once its load falls below this of its peak
constexpr double kAtConstantCurrent = 0.97;  // a current this close to the peak is still constant
constexpr double kTaperFromFull = 0.7;  // and the pack holds at least this share of its capacity
constexpr double kTopSoc = 95;          // a charge that ends at this soc or above ended full
// Chargers end a charge when the current falls to between a tenth and a fiftieth of the
// capacity per hour; until a charge has ended full here, a fortieth.
constexpr double kTerminationPerHour = 1.0 / 40;
constexpr double kJumpMinMah = 20;
constexpr double kJumpShareOfFull = 0.02;
constexpr double kJumpShareOfMoved = 0.25;

// Uncertainty, from independent sources added as a root sum of squares: a share of the estimate
// (the counter and the current measurement), what the load moves, how well the full capacity is
// known, and a share of the taper's time (larger while the charger is not learned yet); plus a
// fixed floor for the sampling.
constexpr double kRelFloor = 0.03;
constexpr double kAbsFloorS = 20;
constexpr double kTaperShareLearned = 0.25;
constexpr double kTaperSharePrior = 0.45;
constexpr double kMaxSeconds = 30.0 * 24 * 3600;

double seconds_between(std::uint64_t from, std::uint64_t to) {
    return to > from ? static_cast<double>(to - from) / 1000.0 : 0.0;
}

std::uint32_t whole_seconds(double s) {
    if (!(s > 0)) return 0;
    return static_cast<std::uint32_t>(std::lround(std::min(s, kMaxSeconds)));
}

}  // namespace

double Estimator::full_mah() const {
    if (full_at_top_mah_ > 0) return full_at_top_mah_;
    if (full_hi_mah_ > 0) return (full_lo_mah_ + full_hi_mah_) / 2;
    return 0;
}

double Estimator::quiet_ma() const {
    return std::max(kMinQuietMa, full_mah() * kQuietPerHour);
}

// The counter, plus what the current moved since the counter last changed (within the window).
double Estimator::charge_mah(std::uint64_t now) const {
    std::uint64_t until = std::min(now, remain_changed_ms_ + kDeadReckonMs);
    double since_sample = seconds_between(last_ms_, until);
    return std::max(0.0, remain_mah_ + moved_mah_ + last_current_ma_ * since_sample / 3600);
}

void Estimator::start_flow(Flow f, double current_ma, std::uint64_t now) {
    flow_ = f;
    flow_start_ms_ = now;
    load_ma_ = trend_ma_ = current_ma;
    peak_ma_ = f == Flow::charging ? current_ma : 0;
    tapering_ = false;
    cc_last_ms_ = now;
    cc_last_mah_ = remain_mah_;
}

// A charge ended: when it ended full after a taper, it tells the charger's termination current,
// the taper's time constants (for its duration and for its charge, which differ when the taper
// is not a pure exponential) and the full capacity.
void Estimator::end_charge() {
    if (!tapering_ || soc_ < kTopSoc || remain_mah_ <= 0) return;
    const double from = peak_ma_, to = last_charge_ma_;
    const double seconds = seconds_between(taper_start_ms_, last_active_ms_);
    const double charge = remain_mah_ - taper_start_mah_;
    if (from > to * 1.05 && seconds > 0 && charge > 0) {
        taper_time_tau_s_ = seconds / std::log(from / to);
        taper_charge_tau_s_ = charge * 3600 / (from - to);
    }
    termination_ma_ = to;
    full_at_top_mah_ = remain_mah_;
}

void Estimator::add(const bms::Telemetry& t, std::uint64_t now) {
    const double current = t.current_ma;
    const double remain = t.remain_capacity_mah;
    if (!have_sample_) {
        have_sample_ = true;
        last_ms_ = remain_changed_ms_ = now;
        remain_mah_ = remain;
    }
    now = std::max(now, last_ms_);
    const double dt = seconds_between(last_ms_, now);

    // The counter: what the current moved since the counter's last change, checked against the
    // counter when it changes. A change far from that is a jump (a recalibrating board, a swapped
    // pack): the capacity is learned again and the estimate settles again.
    std::uint64_t until = std::min(now, remain_changed_ms_ + kDeadReckonMs);
    moved_mah_ += last_current_ma_ * seconds_between(last_ms_, until) / 3600;
    if (remain != remain_mah_) {
        double delta = remain - remain_mah_;
        double tolerance = std::max({kJumpMinMah, kJumpShareOfFull * std::max(full_mah(), remain),
                                     kJumpShareOfMoved * std::abs(moved_mah_)});
        if (std::abs(delta - moved_mah_) > tolerance) {
            flow_start_ms_ = now;
            full_lo_mah_ = full_hi_mah_ = full_at_top_mah_ = 0;
        }
        remain_mah_ = remain;
        remain_changed_ms_ = now;
        moved_mah_ = 0;
    }

    // The full capacity from the state of charge (whether the board rounds, floors or ceils it).
    soc_ = t.soc;
    if (t.soc >= 10 && t.soc <= 100 && remain > 0) {
        double lo = remain * 100 / (t.soc + 1.0), hi = remain * 100 / (t.soc - 1.0);
        if (full_hi_mah_ == 0 || std::max(lo, full_lo_mah_) > std::min(hi, full_hi_mah_)) {
            full_lo_mah_ = lo, full_hi_mah_ = hi;
        } else {
            full_lo_mah_ = std::max(lo, full_lo_mah_), full_hi_mah_ = std::min(hi, full_hi_mah_);
        }
    }
    if (full_at_top_mah_ > 0 && remain > full_at_top_mah_) full_at_top_mah_ = remain;

    // The flow: which way the current goes, and its smoothed value.
    const double quiet = quiet_ma();
    const Flow f = current > quiet    ? Flow::charging
                   : current < -quiet ? Flow::discharging
                                      : Flow::idle;
    bool started = false;
    if (f != Flow::idle) {
        if (f != flow_) {
            if (flow_ == Flow::charging) end_charge();
            start_flow(f, current, now);
            started = true;
        }
        last_active_ms_ = now;
        if (f == Flow::charging) last_charge_ma_ = current;
    } else if (flow_ != Flow::idle && now - last_active_ms_ > kIdleEndsMs) {
        if (flow_ == Flow::charging) end_charge();
        flow_ = Flow::idle;
    }
    if (flow_ != Flow::idle && !started) {
        load_ma_ += (1 - std::exp(-dt / kLoadTauS)) * (current - load_ma_);
        trend_ma_ += (1 - std::exp(-dt / kTrendTauS)) * (current - trend_ma_);
    }
    if (flow_ == Flow::charging) {
        peak_ma_ = std::max(peak_ma_, load_ma_);
        const double full = full_mah();
        // The taper began when the current last stood at the charge's constant current.
        if (!tapering_ && current >= kAtConstantCurrent * peak_ma_) {
            cc_last_ms_ = now;
            cc_last_mah_ = remain;
        }
        if (!tapering_ && now - flow_start_ms_ >= kSettleMs && load_ma_ < kTaperStart * peak_ma_ &&
            full > 0 && remain >= kTaperFromFull * full) {
            tapering_ = true;
            taper_start_ms_ = cc_last_ms_;
            taper_start_mah_ = cc_last_mah_;
        }
    }

    last_ms_ = now;
    last_current_ma_ = current;
}

// Seconds to full at `charge`; `taper_s` gets the part spent in the taper.
std::optional<double> Estimator::time_to_full_s(double charge, double& taper_s) const {
    const double full = full_mah();
    const double missing = full - charge;
    if (full <= 0 || missing <= 0) return std::nullopt;
    const double end = termination_ma_ > 0 ? termination_ma_ : full * kTerminationPerHour;
    const double time_tau = taper_time_tau_s_ > 0 ? taper_time_tau_s_ : kTaperTauPriorS;
    const double charge_tau = taper_charge_tau_s_ > 0 ? taper_charge_tau_s_ : kTaperTauPriorS;
    // In the taper the current itself says how far it has to go; before it, the smoothed load.
    const double current = tapering_ ? last_current_ma_ : std::abs(load_ma_);
    if (current <= end * 1.02) {
        taper_s = tapering_ ? missing * 3600 / current : 0;
        return missing * 3600 / current;
    }
    const double taper_charge = charge_tau * (current - end) / 3600;
    if (!tapering_ && missing > taper_charge) {
        taper_s = time_tau * std::log(current / end);
        return (missing - taper_charge) * 3600 / current + taper_s;
    }
    // In the taper: its charge time constant from what is missing, scaled to time.
    const double tau_now = missing * 3600 / (current - end);
    taper_s = tau_now * (time_tau / charge_tau) * std::log(current / end);
    return taper_s;
}

TimeEstimate Estimator::estimate(std::uint64_t now) const {
    if (!have_sample_ || flow_ == Flow::idle || now < last_ms_ || now - last_ms_ > kStaleMs)
        return {};
    if (now < flow_start_ms_ + kSettleMs) return {};
    const bool charging = flow_ == Flow::charging;
    if ((last_current_ma_ > 0) != charging || std::abs(last_current_ma_) <= quiet_ma()) return {};

    const double charge = charge_mah(now);
    const double load = std::abs(load_ma_);
    const double moving = std::abs(load_ma_ - trend_ma_) / load;
    TimeEstimate e;
    if (!charging) {
        double tte = charge * 3600 / load;
        e.time_to_empty_s = whole_seconds(tte);
        if (e.time_to_empty_s == 0) return {};
        e.uncertainty_s = whole_seconds(std::hypot(tte * kRelFloor, tte * moving) + kAbsFloorS);
        return e;
    }
    double taper_s = 0;
    auto ttf = time_to_full_s(charge, taper_s);
    if (!ttf) return {};
    e.time_to_full_s = whole_seconds(*ttf);
    if (e.time_to_full_s == 0) return {};
    const double capacity_s =
        full_at_top_mah_ > 0 ? 0 : (full_hi_mah_ - full_lo_mah_) / 2 * 3600 / load;
    const double taper_share = taper_time_tau_s_ > 0 ? kTaperShareLearned : kTaperSharePrior;
    const double spread = std::sqrt(std::pow(*ttf * kRelFloor, 2) + std::pow(*ttf * moving, 2) +
                                    std::pow(capacity_s, 2) + std::pow(taper_share * taper_s, 2));
    e.uncertainty_s = whole_seconds(spread + kAbsFloorS);
    return e;
}

std::optional<std::uint64_t> Estimator::next_change(std::uint64_t now) const {
    if (!have_sample_ || flow_ == Flow::idle) return std::nullopt;
    const std::uint64_t settled = flow_start_ms_ + kSettleMs;
    if (now < settled) return settled;
    const std::uint64_t stale = last_ms_ + kStaleMs + 1;
    if (now < stale) return stale;
    return std::nullopt;
}

}  // namespace ck
