// The time estimates in the engine's published state, on simulated time: a board whose pack
// follows its current answers every request; the clock jumps to the next answer or WakeAt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "engine/engine.hpp"
#include "engine/estimator.hpp"
#include "engine/limits.hpp"
#include "engine_rig.hpp"

namespace {

using namespace ck;

constexpr double kFullMah = 8000;
using sim::kLatencyMs;

struct Published {
    Millis at;
    BoardState state;
};

struct Sim : sim::Rig {
    std::vector<Published> published;
    std::vector<Millis> telemetry_at;  // when the engine received each accepted telemetry
    std::vector<sev::LowBatteryShutdown> actions;

    // The pack: remaining charge moved by the current, at `current_ma` from `since`.
    double remain_mah = 4000;
    double current_ma = 0;
    Millis since = 0;
    bool silent = false;   // telemetry requests go unanswered
    bool zeroes = false;   // telemetry requests get zero frames
    bool charger = false;  // with a charger the current tapers at the top

    double remain_at(Millis t) const {
        return std::clamp(remain_mah + current_ma * static_cast<double>(t - since) / 3.6e6, 0.0,
                          kFullMah);
    }
    void set_current(double ma) {
        remain_mah = remain_at(now);
        since = now;
        current_ma = ma;
    }

    bms::Telemetry telemetry() const {
        bms::Telemetry t;
        if (zeroes) return t;
        const double remain = remain_at(now);
        t.voltage_mv = 24000;
        t.current_ma = static_cast<std::int16_t>(std::lround(current_ma));
        t.remain_capacity_mah = static_cast<std::uint16_t>(std::lround(remain));
        t.soc = static_cast<std::uint8_t>(std::lround(100 * remain / kFullMah));
        t.soh = 100;
        t.temperature_c = 25;
        t.cells_mv.fill(4000);
        return t;
    }

    std::optional<bms::Telemetry> board_telemetry() const override {
        if (silent) return std::nullopt;
        return telemetry();
    }

    void observe(const Input& in, const std::vector<Action>& out) override {
        for (const Action& a : out) {
            if (auto* p = std::get_if<act::PublishState>(&a)) published.push_back({now, p->state});
            const auto* e = std::get_if<act::Emit>(&a);
            if (auto* low = e ? std::get_if<sev::LowBatteryShutdown>(&e->event) : nullptr)
                actions.push_back(*low);
        }
        const auto* ev = std::get_if<TransportEvent>(&in);
        const auto* r = ev ? std::get_if<tev::Response>(ev) : nullptr;
        const auto* t = r ? std::get_if<bms::Telemetry>(&r->record) : nullptr;
        if (t && t->voltage_mv != 0) telemetry_at.push_back(now);
    }

    // When time to empty (or full) first became non-zero, or went back to zero, after `from`.
    std::optional<Millis> first(bool nonzero, bool empty, Millis from = 0) const {
        for (const Published& p : published) {
            const std::uint32_t v = empty ? p.state.time_to_empty_s : p.state.time_to_full_s;
            if (p.at >= from && (v != 0) == nonzero) return p.at;
        }
        return std::nullopt;
    }
};

// Link up at 0 with the pack at `current_ma` from then.
Sim started(double current_ma, power::Settings power = {}) {
    Sim sim;
    sim.engine = Engine(1, power);
    sim.current_ma = current_ma;
    sim.step(TransportEvent{tev::Connected{}});
    return sim;
}

TEST(EngineEstimate, AppearAfterSettlingOnTimeAndMatchTheEstimator) {
    struct Case {
        const char* name;
        double current_ma;
        bool empty;  // time to empty expected, else time to full
    };
    const Case cases[] = {{"discharging", -2000, true}, {"charging", 2000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim = started(c.current_ma);
        sim.run_until(200000);
        ASSERT_FALSE(sim.telemetry_at.empty());
        // The estimate appears exactly when the settling time after the first sample ends,
        // not at the next poll (10 s apart without a lease).
        const Millis settled = sim.telemetry_at.front() + Estimator::kSettleMs;
        EXPECT_EQ(sim.first(true, c.empty), settled);
        EXPECT_EQ(std::count(sim.telemetry_at.begin(), sim.telemetry_at.end(), settled), 0);
        EXPECT_FALSE(sim.first(true, !c.empty));

        // Every value published with a sample, or at the settling time, is what the estimator
        // gives for the same samples at that time.
        Estimator reference;
        Sim replay = started(c.current_ma);
        std::size_t next_sample = 0;
        for (const Published& p : sim.published) {
            while (next_sample < sim.telemetry_at.size() && sim.telemetry_at[next_sample] <= p.at) {
                replay.now = sim.telemetry_at[next_sample++];
                reference.add(replay.telemetry(), replay.now);
            }
            const bool sample = next_sample > 0 && sim.telemetry_at[next_sample - 1] == p.at;
            if (!sample && p.at != settled) continue;
            const TimeEstimate e = reference.estimate(p.at);
            EXPECT_EQ(p.state.time_to_empty_s, e.time_to_empty_s) << "at " << p.at;
            EXPECT_EQ(p.state.time_to_full_s, e.time_to_full_s) << "at " << p.at;
            EXPECT_EQ(p.state.time_uncertainty_s, e.uncertainty_s) << "at " << p.at;
        }
        const BoardState& s = sim.engine.state();
        const double truth = c.empty ? sim.remain_at(sim.now) * 3600 / 2000
                                     : (kFullMah - sim.remain_at(sim.now)) * 3600 / 2000;
        const double value = c.empty ? s.time_to_empty_s : s.time_to_full_s;
        EXPECT_GT(value, 0);
        EXPECT_GT(s.time_uncertainty_s, 0u);
        // Time to full adds the taper, so only the order of magnitude is checked here.
        EXPECT_LT(std::abs(value - truth), c.empty ? 0.05 * truth : 0.5 * truth);
    }
}

TEST(EngineEstimate, ChangesOnlyWithSamplesNotWithOtherPolls) {
    Sim sim = started(-2000);
    sim.run_until(300000);
    // Power-key polls (every 3 s) come between the telemetry polls (every 10 s): the estimate
    // changes only in steps that took a sample, or at the settling and staleness times.
    std::uint32_t last = 0;
    const Millis settled = sim.telemetry_at.front() + Estimator::kSettleMs;
    for (const Published& p : sim.published) {
        if (p.state.time_to_empty_s != last && p.at != settled) {
            EXPECT_NE(std::find(sim.telemetry_at.begin(), sim.telemetry_at.end(), p.at),
                      sim.telemetry_at.end())
                << "changed at " << p.at << " without a sample";
        }
        last = p.state.time_to_empty_s;
    }
}

TEST(EngineEstimate, WithheldWhenTelemetryStopsOrTurnsIdle) {
    struct Case {
        const char* name;
        void (*fault)(Sim&);
        bool at_stale_time;  // gone exactly when the last sample turns stale
    };
    const Case cases[] = {
        {"board silent", [](Sim& s) { s.silent = true; }, true},
        {"zero frames", [](Sim& s) { s.zeroes = true; }, true},
        {"current stops", [](Sim& s) { s.set_current(0); }, false},
        {"current reverses", [](Sim& s) { s.set_current(1500); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim = started(-2000);
        sim.run_until(120000);
        ASSERT_NE(sim.engine.state().time_to_empty_s, 0u);
        const Millis fault_at = sim.now;
        c.fault(sim);
        sim.run_until(fault_at + 100000);
        const auto gone = sim.first(false, true, fault_at);
        ASSERT_TRUE(gone);
        if (c.at_stale_time) {
            EXPECT_EQ(*gone, sim.telemetry_at.back() + Estimator::kStaleMs + 1);
        } else {
            EXPECT_LE(*gone, fault_at + detail::kSlowPollMs + kLatencyMs);
        }
        EXPECT_EQ(sim.engine.state().time_to_empty_s, 0u);
        if (c.at_stale_time) {
            EXPECT_EQ(sim.engine.state().time_uncertainty_s, 0u);
        }
    }
}

// The policy reads each sample's own estimate: a pack at half charge whose time to empty is
// short for its load reaches `action` only when time to empty is an input, only once the
// estimate has settled and then held for the policy's hold time, and only when the upper end
// of the estimate is within the threshold.
TEST(EngineEstimate, TimeToEmptyFeedsThePolicyWhenAsked) {
    struct Case {
        const char* name;
        std::uint32_t action_time_to_empty_s;
        bool acts;
    };
    // 4000 mAh at 2000 mA: about 7200 s, falling by 300 s in the 300 s run.
    const Case cases[] = {
        {"off by default", 0, false},
        {"threshold above the upper end", 8000, true},
        {"the estimate below the threshold, its upper end above", 7000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        power::Settings settings;
        settings.action_time_to_empty_s = c.action_time_to_empty_s;
        Sim sim = started(-2000, settings);
        sim.run_until(300000);
        const auto acted =
            std::find_if(sim.published.begin(), sim.published.end(), [](const Published& p) {
                return p.state.warning_level == power::WarningLevel::action;
            });
        ASSERT_EQ(acted != sim.published.end(), c.acts);
        ASSERT_EQ(sim.actions.size(), c.acts ? 1u : 0u);
        const BoardState& end = sim.engine.state();
        if (!c.acts) {
            EXPECT_EQ(end.warning_level, power::WarningLevel::none);
            if (c.action_time_to_empty_s != 0) {
                EXPECT_LT(end.time_to_empty_s, c.action_time_to_empty_s);
                EXPECT_GT(end.time_to_empty_s + end.time_uncertainty_s, c.action_time_to_empty_s);
            }
            continue;
        }
        // The first sample that carried an estimate starts the hold.
        const auto estimated =
            std::find_if(sim.published.begin(), sim.published.end(), [&](const Published& p) {
                return p.state.time_to_empty_s != 0 &&
                       std::count(sim.telemetry_at.begin(), sim.telemetry_at.end(), p.at) == 1;
            });
        ASSERT_NE(estimated, sim.published.end());
        EXPECT_GE(estimated->at, sim.telemetry_at.front() + Estimator::kSettleMs);
        EXPECT_GE(acted->at, estimated->at + power::kHoldMs);
        EXPECT_LE(acted->state.time_to_empty_s + acted->state.time_uncertainty_s,
                  c.action_time_to_empty_s);
        ASSERT_TRUE(acted->state.telemetry);
        EXPECT_GT(acted->state.telemetry->soc, 40);
        // The action's readings name the estimate that started it.
        EXPECT_EQ(sim.actions[0].time_to_empty_s, acted->state.time_to_empty_s);
        EXPECT_EQ(sim.actions[0].time_uncertainty_s, acted->state.time_uncertainty_s);
    }
}

}  // namespace
