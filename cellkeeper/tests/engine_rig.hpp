// The loop task around the engine on simulated time, for scenario tests: a board that answers
// every frame kLatencyMs after it went out (telemetry as the test's board says, or not at all),
// the clock jumping to the next answer or WakeAt, timer steps at least 1 ms apart.
//
//   struct Sim : ck::sim::Rig {
//       std::optional<bms::Telemetry> board_telemetry() const override { ... }
//       void observe(const Input& in, const std::vector<Action>& out) override { ... }
//   };
//   sim.step(TransportEvent{tev::Connected{}});
//   sim.run_until(60000);
#pragma once

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "engine/engine.hpp"

namespace ck::sim {

inline constexpr Millis kLatencyMs = 10;

class Rig {
  public:
    explicit Rig(Engine e = Engine()) : engine(std::move(e)) {}
    virtual ~Rig() = default;
    Rig(Rig&&) noexcept = default;
    Rig& operator=(Rig&&) noexcept = default;

    Engine engine;
    Millis now = 0;
    Millis wake = 0;
    std::optional<Millis> last_tick;
    std::deque<std::pair<Millis, bms::Response>> answers;
    bool key_pressed = false;  // what the board answers to a power-key poll

    // What the board answers to a telemetry request now; nothing: it stays silent.
    virtual std::optional<bms::Telemetry> board_telemetry() const = 0;
    // Every step's input and actions, after the rig took its frames and WakeAt.
    virtual void observe(const Input&, const std::vector<Action>&) {}

    std::optional<bms::Response> answer(const bms::Frame& f) const {
        switch (static_cast<bms::Command>(f[1])) {
            case bms::Command::ReqVersion:
                return bms::Version{10, 20};
            case bms::Command::ReqTelemetry:
                if (auto t = board_telemetry()) return *t;
                return std::nullopt;
            case bms::Command::ReqPowerStatus:
                return bms::PowerStatus{bms::power_bit::kBatteryPresent};
            case bms::Command::ReqPowerKeyState:
                return bms::PowerKeyState{key_pressed};
            default:
                return bms::Ack{f[1], true};
        }
    }

    void step(const Input& in) {
        const std::vector<Action> out = engine.step(in, now);
        for (const Action& a : out) {
            if (auto* s = std::get_if<act::SendFrame>(&a)) {
                if (auto r = answer(s->frame)) answers.emplace_back(now + kLatencyMs, *r);
            } else if (auto* w = std::get_if<act::WakeAt>(&a)) {
                wake = w->at;
            }
        }
        observe(in, out);
    }

    void run_until(Millis until) {
        for (;;) {
            const Millis tick_at = std::max({wake, last_tick ? *last_tick + 1 : 0, now});
            const Millis answer_at =
                answers.empty() ? std::numeric_limits<Millis>::max() : answers.front().first;
            if (std::min(tick_at, answer_at) > until) break;
            if (answer_at <= tick_at) {
                now = answer_at;
                const bms::Response r = answers.front().second;
                answers.pop_front();
                step(TransportEvent{tev::Response{r}});
            } else {
                now = last_tick.emplace(tick_at);
                step(Tick{});
            }
        }
        now = until;
    }
};

}  // namespace ck::sim
