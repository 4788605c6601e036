/*
 * Keeps the published board state up to date from decoded records and link changes, and appends
 * events to the caller's action list when charging or health changes. Telemetry sets the readings
 * and marks the time estimate as due; refresh_estimate() then computes it as a separate step.
 * Health depends on two times, that of the last frame and that of the last good telemetry.
 */
#include <algorithm>

#include "engine/board_model.hpp"

namespace ck {

std::string_view health_text(Health h) {
    switch (h) {
        case Health::ok:
            return "ok";
        case Health::zero_frame:
            return "zero_frame";
        case Health::stale:
            return "stale";
        case Health::no_response:
            return "no_response";
        case Health::no_device:
            return "no_device";
    }
    return "unknown";
}

namespace detail {

namespace {

// One cell or a pack voltage above zero is enough to make the record a real reading.
bool is_zero_frame(const bms::Telemetry& t) {
    return t.voltage_mv == 0 && std::all_of(t.cells_mv.begin(), t.cells_mv.end(),
                                            [](std::uint16_t c) { return c == 0; });
}

void emit(std::vector<Action>& out, ServiceEvent e) {
    out.emplace_back(act::Emit{std::move(e)});
}

// now - then, or 0 when then lies after now.
Millis elapsed(Millis now, Millis then) {
    // The times are unsigned, so a plain subtraction would wrap to a huge age.
    return now > then ? now - then : 0;
}

}  // namespace

void BoardModel::note_frame(Millis now) {
    ++state_.frames_received;
    last_frame_ = now;
}

void BoardModel::note_decode_error() {
    ++state_.checksum_errors;
}

void BoardModel::apply_version(const bms::Version& v) {
    state_.fw_version = {{v.first, v.second}};
}

// Returns whether the record was taken as a reading. After false, the telemetry, its time stamp
// and the charging flag are unchanged, and the estimator has not seen the record.
bool BoardModel::apply_telemetry(const bms::Telemetry& t, Millis now, std::vector<Action>& out) {
    if (is_zero_frame(t)) {
        // The board answers but measures nothing: keep the last good data, report the condition.
        set_health(Health::zero_frame, out);
        return false;
    }
    // Zero current counts as not charging.
    const bool charging = t.current_ma > 0;
    if (charging_ != charging) {
        charging_ = charging;
        emit(out, sev::ChargingChanged{charging});
    }
    state_.telemetry = t;
    state_.work_state = t.work_state;
    state_.last_update_ms = now;
    last_good_telemetry_ = now;
    estimator_.add(t, now);
    estimate_due_ = true;
    set_health(Health::ok, out);
    return true;
}

// Between samples the estimates keep the value computed at the last one (the board's next
// sample brings the next), so a poll of something else announces no change.
void BoardModel::refresh_estimate(Millis now) {
    // Recomputes after a new sample, or once the time named by next_change() has come, when the
    // estimate turns on or off without one.
    if (!estimate_due_ && !(estimate_wake_ && now >= *estimate_wake_)) return;
    const TimeEstimate e = estimator_.estimate(now);
    state_.time_to_empty_s = e.time_to_empty_s;
    state_.time_to_full_s = e.time_to_full_s;
    state_.time_uncertainty_s = e.uncertainty_s;
    estimate_due_ = false;
    estimate_wake_ = estimator_.next_change(now);
}

// Any answer proves that the board supports the query, whatever the bits say.
void BoardModel::apply_power_status(std::uint8_t bits) {
    state_.power_status = bits;
    state_.power_status_support = PowerStatusSupport::supported;
    state_.panel_on = (bits & bms::power_bit::kPanel10aOn) != 0;
}

void BoardModel::set_health(Health h, std::vector<Action>& out) {
    if (h == state_.health) return;
    // The event must be built before the assignment below, while state_.health still holds the old
    // value.
    emit(out, sev::HealthChanged{state_.health, h});
    state_.health = h;
}

void BoardModel::evaluate_health(Millis now, std::vector<Action>& out) {
    // While the link is down or the board is not responding, the passage of time must not replace
    // that more specific condition with stale.
    if (!link_up_ || state_.health == Health::no_response) return;
    // A board that keeps sending frames stays at zero_frame, however old its last good telemetry
    // is; only when frames stop too can it become stale.
    if (state_.health == Health::zero_frame && last_frame_ &&
        elapsed(now, *last_frame_) <= kStaleAfterMs) {
        return;
    }
    // Before any good telemetry, the quiet time counts from the start of the service clock.
    const Millis quiet = last_good_telemetry_ ? elapsed(now, *last_good_telemetry_) : now;
    if (quiet > kStaleAfterMs) set_health(Health::stale, out);
}

void BoardModel::link_up_event(std::vector<Action>& out) {
    ++state_.reconnects;
    link_up_ = true;
    // A restored link proves no reading yet, so health starts at stale, and the next good
    // telemetry makes it ok.
    set_health(Health::stale, out);
}

void BoardModel::link_down_event(std::vector<Action>& out) {
    link_up_ = false;
    set_health(Health::no_device, out);
}

}  // namespace detail
}  // namespace ck
