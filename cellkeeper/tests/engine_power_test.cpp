// The low-battery policy inside the engine, on simulated time: a board whose readings follow a
// script answers every request; the clock jumps to the next answer or WakeAt. Each scenario
// asserts the levels published, the events and the RequestShutdown frames the board received.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "engine/engine.hpp"
#include "engine_rig.hpp"

namespace {

using namespace ck;
using bms::Command;
using power::WarningLevel;

// From `from` on, the board reads this (until the next segment).
struct Segment {
    Millis from;
    std::uint8_t soc;
    std::int16_t current_ma = -1500;
    std::uint32_t work_state = 0;
};

struct Sim : sim::Rig {
    explicit Sim(power::Settings settings, std::vector<Segment> script)
        : Rig(Engine(1, settings)), script(std::move(script)) {
        step(TransportEvent{tev::Connected{}});
    }

    std::vector<Segment> script;
    std::vector<WarningLevel> levels{WarningLevel::none};  // each level published, in order
    std::vector<ServiceEvent> events;
    std::vector<Millis> shutdown_frames;  // when RequestShutdown went to the board

    const Segment& reading() const {
        const Segment* s = &script.front();
        for (const Segment& seg : script)
            if (seg.from <= now) s = &seg;
        return *s;
    }

    std::optional<bms::Telemetry> board_telemetry() const override {
        bms::Telemetry t;
        const Segment& s = reading();
        t.voltage_mv = 22000;
        t.current_ma = s.current_ma;
        t.soc = s.soc;
        t.work_state = s.work_state;
        t.cells_mv.fill(3700);
        return t;
    }

    void observe(const Input&, const std::vector<Action>& out) override {
        for (const Action& a : out) {
            if (auto* s = std::get_if<act::SendFrame>(&a)) {
                if (s->frame[1] == bms::code(Command::RequestShutdown))
                    shutdown_frames.push_back(now);
            } else if (auto* p = std::get_if<act::PublishState>(&a)) {
                if (p->state.warning_level != levels.back())
                    levels.push_back(p->state.warning_level);
            } else if (auto* e = std::get_if<act::Emit>(&a)) {
                events.push_back(e->event);
            }
        }
    }

    template <class E>
    std::size_t count() const {
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(),
                          [](const ServiceEvent& e) { return std::holds_alternative<E>(e); }));
    }
};

power::Settings with(power::Policy policy) {
    power::Settings s;
    s.policy = policy;
    return s;
}

constexpr std::uint32_t kAlarm = power::kUndervoltageAlarmBit;
constexpr std::uint32_t kProtection = power::kUndervoltageProtectionBit;

TEST(EnginePower, LevelsEventsAndTheBoardsCountdown) {
    struct Case {
        const char* name;
        power::Policy policy;
        std::vector<Segment> script;
        std::vector<WarningLevel> levels;  // published, in order, from none
        std::size_t shutdown_frames;       // RequestShutdown sent to the board
        std::size_t countdowns;            // ShutdownRequested emitted
    };
    using enum WarningLevel;
    const auto shutdown = power::Policy::shutdown;
    const auto notify = power::Policy::notify;
    const Case cases[] = {
        {"held low reading, then critical, then action",
         shutdown,
         {{0, 50}, {30000, 15}, {90000, 8}, {150000, 4}},
         {none, low, critical, action},
         1,
         1},
        {"notify: the same levels, nothing sent",
         notify,
         {{0, 50}, {30000, 15}, {90000, 8}, {150000, 4}},
         {none, low, critical, action},
         0,
         0},
        {"a two-second dip to 2 %", shutdown, {{0, 40}, {60000, 2}, {62000, 40}}, {none}, 0, 0},
        {"a single reading of 6 % between readings of 40 %",
         shutdown,
         {{0, 40}, {59000, 6}, {61000, 40}},
         {none},
         0,
         0},
        {"the undervoltage alarm held", shutdown, {{0, 60, -1500, kAlarm}}, {none, critical}, 0, 0},
        {"the undervoltage protection: at once",
         shutdown,
         {{0, 60}, {30000, 60, -1500, kProtection}},
         {none, action},
         1,
         1},
        {"charging at 4 %: no level, no action", shutdown, {{0, 4, 800}}, {none}, 0, 0},
        {"a charger during critical cancels it",
         shutdown,
         {{0, 8}, {60000, 8, 800}, {120000, 4, 800}},
         {none, critical, none},
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim(with(c.policy), c.script);
        sim.run_until(400000);
        EXPECT_EQ(sim.levels, c.levels);
        EXPECT_EQ(sim.shutdown_frames.size(), c.shutdown_frames);
        EXPECT_EQ(sim.count<sev::ShutdownRequested>(), c.countdowns);
        EXPECT_EQ(sim.count<sev::LowBatteryShutdown>(),
                  c.policy == shutdown && c.levels.back() == action ? 1u : 0u);
        EXPECT_EQ(sim.count<sev::WarningLevelChanged>(), c.levels.size() - 1);
        EXPECT_EQ(sim.engine.state().warning_level, c.levels.back());
    }
}

TEST(EnginePower, ActionCarriesTheReadingsAndComesBeforeTheFrame) {
    Sim sim(with(power::Policy::shutdown), {{0, 4}});
    sim.run_until(12000);
    // The hold starts with the first sample (the link-up poll); it is not over yet.
    EXPECT_TRUE(sim.shutdown_frames.empty());
    sim.run_until(60000);
    ASSERT_EQ(sim.shutdown_frames.size(), 1u);
    const auto it = std::find_if(sim.events.begin(), sim.events.end(), [](const ServiceEvent& e) {
        return std::holds_alternative<sev::LowBatteryShutdown>(e);
    });
    ASSERT_NE(it, sim.events.end());
    EXPECT_EQ(std::get<sev::LowBatteryShutdown>(*it),
              (sev::LowBatteryShutdown{4, 22000, -1500, 0}));
    // The readings first, then the countdown is announced.
    ASSERT_NE(it + 1, sim.events.end());
    EXPECT_TRUE(std::holds_alternative<sev::ShutdownRequested>(*(it + 1)));
}

TEST(EnginePower, OneCountdownWhateverStartsIt) {
    // The power key first: the low-battery action later neither announces nor requests a
    // second countdown.
    Sim key(with(power::Policy::shutdown), {{0, 50}, {60000, 3}});
    key.key_pressed = true;
    key.run_until(200000);
    EXPECT_EQ(key.count<sev::ShutdownRequested>(), 1u);
    EXPECT_EQ(key.count<sev::LowBatteryShutdown>(), 1u);
    EXPECT_TRUE(key.shutdown_frames.empty());

    // A client's power-off, acknowledged by the board, is the countdown too: announced once,
    // also when the same client asks again.
    Sim client(with(power::Policy::notify), {{0, 50}});
    client.run_until(5000);
    for (std::uint64_t id : {100, 101}) {
        client.step(RequestInput{id, req::BoardCommand{2, ":1.5", BusId::private_bus, 1000}});
        client.run_until(client.now + 5000);
    }
    EXPECT_EQ(client.shutdown_frames.size(), 2u);
    EXPECT_EQ(client.count<sev::ShutdownRequested>(), 1u);
}

}  // namespace
