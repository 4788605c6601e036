// The board-state model inside the engine: the published BoardState plus the private fields
// that drive health and the charging flag. Changed only by the engine, one step at a time;
// every change that has to be announced is appended to the step's actions.
#pragma once

#include <optional>
#include <vector>

#include "engine/estimator.hpp"
#include "engine/types.hpp"

namespace ck::detail {

// Without an accepted telemetry (or, for zero_frame, without any frame) for longer than this,
// health turns stale.
inline constexpr Millis kStaleAfterMs = 30000;

class BoardModel {
  public:
    const BoardState& state() const { return state_; }
    BoardState& state() { return state_; }
    bool link_up() const { return link_up_; }

    // A decoded frame of any kind arrived.
    void note_frame(Millis now);
    // The transport discarded a malformed frame.
    void note_decode_error();
    void apply_version(const bms::Version& v);
    // Accepts the record unless it is a zero frame; announces charging and health changes.
    // Whether it was accepted.
    bool apply_telemetry(const bms::Telemetry& t, Millis now, std::vector<Action>& out);
    // Stores the byte, marks power-status answers as supported; panel_on follows bit 5.
    void apply_power_status(std::uint8_t bits);
    void set_health(Health h, std::vector<Action>& out);
    // Turns ok and zero_frame into stale once the board has been quiet for too long.
    void evaluate_health(Millis now, std::vector<Action>& out);
    void link_up_event(std::vector<Action>& out);
    void link_down_event(std::vector<Action>& out);
    // Brings the time estimates up to date after an accepted telemetry or when they turn on or
    // off by time alone (estimate_wake()).
    void refresh_estimate(Millis now);
    // When the estimates next change without another telemetry, if ever.
    std::optional<Millis> estimate_wake() const { return estimate_wake_; }

  private:
    BoardState state_;
    std::optional<Millis> last_good_telemetry_;
    std::optional<Millis> last_frame_;
    std::optional<bool> charging_;  // unknown until the first accepted telemetry
    bool link_up_ = false;
    Estimator estimator_;
    bool estimate_due_ = false;  // a sample arrived since the estimates were last computed
    std::optional<Millis> estimate_wake_;
};

}  // namespace ck::detail
