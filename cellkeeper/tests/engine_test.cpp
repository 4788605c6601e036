// Scenario tests of the transaction engine on simulated time: a scripted board answers the
// frames the engine sends, and the clock jumps to the next board answer or WakeAt.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/limits.hpp"

namespace ck {
void PrintTo(const Reply& r, std::ostream* os) {
    if (r.ok) {
        *os << "success(" << r.value << ")";
    } else {
        *os << "failure(\"" << r.error << "\")";
    }
}
}  // namespace ck

namespace {

using namespace ck;
using bms::Command;

constexpr std::uint8_t kPanelBit = bms::power_bit::kPanel10aOn;

bms::Telemetry telemetry(std::int16_t current_ma = -1500, std::uint16_t voltage_mv = 25200,
                         std::uint16_t cell_mv = 4200) {
    bms::Telemetry t;
    t.voltage_mv = voltage_mv;
    t.current_ma = current_ma;
    t.remain_capacity_mah = 3000;
    t.work_state = 0x01000000;
    t.cells_mv.fill(cell_mv);
    t.temperature_c = 25;
    t.soc = 80;
    t.soh = 100;
    return t;
}

const bms::Telemetry kZeroFrame = telemetry(0, 0, 0);

// A board that answers every request after `latency` ms, except the commands in `silent`.
// Its panel output follows the switching commands unless it is stuck.
struct FakeBoard {
    std::set<Command> silent;
    Millis latency = 10;
    bool accept_on = true;
    bool ack_accepted = true;  // accepted flag of the other acknowledgements
    bool stuck = false;        // the panel output ignores Panel10aOn and Panel10aOff
    bool panel = false;
    std::uint8_t other_bits = bms::power_bit::kBatteryPresent;
    bms::Telemetry record = telemetry();
    bool key_shutdown = false;

    std::optional<bms::Response> answer(const bms::Frame& f) {
        const auto cmd = static_cast<Command>(f[1]);
        if (silent.count(cmd)) return std::nullopt;
        switch (cmd) {
            case Command::ReqVersion:
                return bms::Version{10, 17};
            case Command::ReqTelemetry:
                return record;
            case Command::ReqPowerStatus:
                return bms::PowerStatus{
                    static_cast<std::uint8_t>(other_bits | (panel ? kPanelBit : 0))};
            case Command::ReqPowerKeyState:
                return bms::PowerKeyState{key_shutdown};
            case Command::Panel10aOn:
                if (accept_on && !stuck) panel = true;
                return bms::Ack{f[1], accept_on};
            case Command::Panel10aOff:
                if (!stuck) panel = false;
                return bms::Ack{f[1], ack_accepted};
            default:
                return bms::Ack{f[1], ack_accepted};
        }
    }
};

struct Sent {
    Millis at;
    bms::Frame frame;
};

// Drives the engine as the loop task does: inputs at the current simulated time, the timer
// at WakeAt but at least 1 ms after the previous timer step, board answers when they arrive.
struct Sim {
    Engine engine;
    FakeBoard board;
    Millis now = 0;
    Millis wake = 100;
    std::optional<Millis> last_tick;
    std::uint64_t next_id = 1;

    std::vector<Sent> wire;
    std::vector<ServiceEvent> events;
    std::map<std::uint64_t, Reply> answers;
    std::vector<BoardState> published;
    std::deque<std::pair<Millis, bms::Response>> board_answers;

    std::vector<Action> step(const Input& in) {
        std::vector<Action> acts = engine.step(in, now);
        for (const Action& a : acts) {
            if (auto* s = std::get_if<act::SendFrame>(&a)) {
                wire.push_back({now, s->frame});
                if (auto r = board.answer(s->frame)) {
                    board_answers.emplace_back(now + board.latency, *r);
                }
            } else if (auto* w = std::get_if<act::WakeAt>(&a)) {
                wake = w->at;
            } else if (auto* p = std::get_if<act::PublishState>(&a)) {
                published.push_back(p->state);
            } else if (auto* an = std::get_if<act::Answer>(&a)) {
                EXPECT_FALSE(answers.count(an->id)) << "request " << an->id << " answered twice";
                answers[an->id] = an->reply;
            } else if (auto* e = std::get_if<act::Emit>(&a)) {
                events.push_back(e->event);
            }
        }
        return acts;
    }

    void run_until(Millis until) {
        for (;;) {
            const Millis tick_at = std::max({wake, last_tick ? *last_tick + 1 : 0, now});
            const Millis answer_at = board_answers.empty() ? std::numeric_limits<Millis>::max()
                                                           : board_answers.front().first;
            if (std::min(tick_at, answer_at) > until) break;
            if (answer_at <= tick_at) {
                now = answer_at;
                bms::Response r = board_answers.front().second;
                board_answers.pop_front();
                step(TransportEvent{tev::Response{r}});
            } else {
                now = tick_at;
                last_tick = now;
                step(Tick{});
            }
        }
        now = until;
    }
    void run_for(Millis d) { run_until(now + d); }

    // Inputs at the current time.
    std::vector<Action> deliver(bms::Response r) { return step(TransportEvent{tev::Response{r}}); }
    void connect() { step(TransportEvent{tev::Connected{}}); }
    void disconnect() { step(TransportEvent{tev::Disconnected{}}); }
    std::uint64_t request(RequestKind k) {
        const std::uint64_t id = next_id++;
        step(RequestInput{id, std::move(k)});
        return id;
    }
    std::uint64_t acquire(std::string client, std::uint32_t timeout_ms = 30000,
                          BusId bus = BusId::private_bus) {
        return request(req::Acquire{std::move(client), timeout_ms, bus});
    }
    std::uint64_t release(std::uint32_t handle, std::string client,
                          BusId bus = BusId::private_bus) {
        return request(req::Release{handle, std::move(client), bus});
    }

    // Link up and let the link-up sequence and its readback finish.
    void connect_and_settle() {
        connect();
        run_for(2500);
    }
    void forget() {
        wire.clear();
        events.clear();
        published.clear();
    }
    void forget_answers() { answers.clear(); }

    std::vector<std::string> sent() const {
        std::vector<std::string> names;
        for (const Sent& s : wire)
            names.emplace_back(bms::command_name(s.frame[1]).value_or("?"));
        return names;
    }
    std::vector<Millis> sent_at(Command c) const {
        std::vector<Millis> at;
        for (const Sent& s : wire)
            if (s.frame[1] == bms::code(c)) at.push_back(s.at);
        return at;
    }
    std::size_t count(Command c) const { return sent_at(c).size(); }
    std::optional<Reply> reply(std::uint64_t id) const {
        auto it = answers.find(id);
        if (it == answers.end()) return std::nullopt;
        return it->second;
    }
    template <class E>
    std::vector<E> events_of() const {
        std::vector<E> out;
        for (const ServiceEvent& e : events)
            if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
        return out;
    }
    const BoardState& state() const { return engine.state(); }
};

Reply ok(std::uint32_t v = 0) {
    return Reply::success(v);
}
Reply fail(std::string_view text) {
    return Reply::failure(text);
}

using Names = std::vector<std::string>;

// ---- board state and link ---------------------------------------------------------------

TEST(EngineState, StartsWithoutDeviceAndPublishesOnlyChanges) {
    Sim sim;
    EXPECT_EQ(sim.state(), BoardState{});
    EXPECT_EQ(sim.state().health, Health::no_device);

    sim.run_for(1000);  // ticks with the link down change nothing
    EXPECT_TRUE(sim.published.empty());
    EXPECT_TRUE(sim.wire.empty());

    // A step that only counts still publishes.
    sim.step(TransportEvent{tev::DecodeError{bms::decode_error::BadHeader{0x55}}});
    ASSERT_EQ(sim.published.size(), 1u);
    EXPECT_EQ(sim.published.back().checksum_errors, 1u);
}

TEST(EngineState, LinkUpSwitchesOffAsksVersionThenPolls) {
    Sim sim;
    sim.run_until(100);
    sim.connect();
    EXPECT_EQ(sim.sent(), Names{"Panel10aOff"});
    EXPECT_EQ(sim.state().reconnects, 1u);
    EXPECT_EQ(sim.events_of<sev::HealthChanged>(),
              (std::vector<sev::HealthChanged>{{Health::no_device, Health::stale}}));

    sim.run_for(200);
    const Names wire = sim.sent();
    ASSERT_GE(wire.size(), 4u);
    EXPECT_EQ((Names{wire[0], wire[1]}), (Names{"Panel10aOff", "ReqVersion"}));
    const Names next{wire[2], wire[3]};
    EXPECT_TRUE(std::is_permutation(next.begin(), next.end(),
                                    Names{"ReqTelemetry", "ReqPowerKeyState"}.begin()));
    // One command on the wire at a time: every send follows the previous answer.
    for (std::size_t i = 1; i < sim.wire.size(); ++i) {
        EXPECT_GE(sim.wire[i].at, sim.wire[i - 1].at + sim.board.latency) << wire[i];
    }
    EXPECT_EQ(sim.state().fw_version, (std::array<std::uint8_t, 2>{10, 17}));
    EXPECT_EQ(sim.state().health, Health::ok);
    EXPECT_EQ(sim.state().telemetry, telemetry());
    EXPECT_EQ(sim.state().last_update_ms, sim.sent_at(Command::ReqTelemetry)[0] + 10);
}

// Only the answer to the command in flight completes it: another frame (the second answer to a
// command sent twice, say) is news about the board, and a malformed frame is neither.
TEST(EngineState, OnlyItsOwnAnswerCompletesATransactionAndMalformedFramesDoNot) {
    Sim sim;
    sim.board.silent = {Command::Panel10aOff, Command::ReqVersion, Command::SetPowerKey};
    sim.connect();  // Panel10aOff in flight at 0
    sim.run_for(300);
    sim.step(TransportEvent{tev::DecodeError{bms::decode_error::BadChecksum{1, 2}}});
    sim.run_until(499);
    EXPECT_EQ(sim.count(Command::Panel10aOff), 1u);
    sim.run_until(500);  // the malformed frame did not reset the window
    EXPECT_EQ(sim.sent_at(Command::Panel10aOff), (std::vector<Millis>{0, 500}));
    EXPECT_EQ(sim.state().checksum_errors, 1u);

    // A telemetry frame does not pass for the switch-off's acknowledgement: it is sent again.
    sim.deliver(telemetry(300));
    EXPECT_EQ(sim.state().telemetry, telemetry(300));
    sim.run_until(1000);
    EXPECT_EQ(sim.sent_at(Command::Panel10aOff), (std::vector<Millis>{0, 500, 1000}));
    sim.deliver(bms::Ack{bms::code(Command::Panel10aOff), true});
    EXPECT_EQ(sim.sent().back(), "ReqVersion");
    sim.run_for(2000);  // ReqVersion given up

    const std::uint64_t id = sim.request(req::BoardCommand{1, ":1.2", BusId::private_bus, {}});
    sim.run_for(100);
    ASSERT_EQ(sim.sent().back(), "SetPowerKey");
    sim.deliver(telemetry(300));
    sim.deliver(bms::Ack{bms::code(Command::Panel10aOn), true});
    EXPECT_FALSE(sim.reply(id));
    sim.deliver(bms::Ack{bms::code(Command::SetPowerKey), true});
    EXPECT_EQ(sim.reply(id), ok());
}

// Health after `quiet` ms without an accepted telemetry (or, for zero frames, any frame).
TEST(EngineState, StalenessBoundary) {
    struct Case {
        const char* name;
        bms::Telemetry last;
        Millis quiet;
        Health expected;
    };
    const Case cases[] = {
        {"accepted, 30000", telemetry(), 30000, Health::ok},
        {"accepted, 30001", telemetry(), 30001, Health::stale},
        {"zero frame, 30000", kZeroFrame, 30000, Health::zero_frame},
        {"zero frame, 30001", kZeroFrame, 30001, Health::stale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim;
        sim.now = 5000;
        sim.connect();
        sim.deliver(c.last);
        // A step that is not a timer step runs the staleness rule without polling.
        sim.now += c.quiet;
        sim.step(TransportEvent{tev::DecodeError{bms::decode_error::Incomplete{}}});
        EXPECT_EQ(sim.state().health, c.expected);
    }
}

TEST(EngineState, ZeroFrameKeepsTheLastGoodTelemetry) {
    struct Case {
        const char* name;
        bms::Telemetry record;
        Health health;
        bool replaces;
    };
    bms::Telemetry one_cell = kZeroFrame;
    one_cell.cells_mv[3] = 1;
    const Case cases[] = {
        {"voltage and six cells 0", kZeroFrame, Health::zero_frame, false},
        {"voltage 0, one cell not 0", one_cell, Health::ok, true},
        {"cells 0, voltage not 0", telemetry(0, 1, 0), Health::ok, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim;
        sim.now = 1000;
        sim.connect();
        sim.deliver(telemetry());
        sim.now = 2000;
        sim.deliver(c.record);
        EXPECT_EQ(sim.state().health, c.health);
        EXPECT_EQ(sim.state().telemetry, c.replaces ? c.record : telemetry());
        EXPECT_EQ(sim.state().last_update_ms, c.replaces ? 2000u : 1000u);
        EXPECT_EQ(sim.state().frames_received, 2u);
    }
}

TEST(EngineState, BoardAnsweringZeroFramesStaysZeroFrame) {
    Sim sim;
    sim.board.record = kZeroFrame;
    sim.connect();
    sim.run_for(120000);
    EXPECT_EQ(sim.state().health, Health::zero_frame);
    EXPECT_FALSE(sim.state().telemetry);
    EXPECT_EQ(sim.state().last_update_ms, std::nullopt);
}

TEST(EngineState, ChargingFlagFollowsTheSignOfTheCurrent) {
    struct Step {
        bms::Telemetry record;
        std::vector<sev::ChargingChanged> events;
    };
    const Step steps[] = {
        {telemetry(-1500), {{false}}},  // the first accepted telemetry always announces
        {telemetry(0), {}},             // 0 mA is not charging
        {telemetry(200), {{true}}},
        {telemetry(300), {}},
        {kZeroFrame, {}},  // a zero frame is not accepted
        {telemetry(-1), {{false}}},
    };
    Sim sim;
    sim.connect();
    for (const Step& s : steps) {
        sim.events.clear();
        sim.deliver(s.record);
        EXPECT_EQ(sim.events_of<sev::ChargingChanged>(), s.events) << s.record.current_ma;
    }
}

TEST(EngineState, DisconnectForgetsBoardWorkButKeepsTheLease) {
    Sim sim;
    sim.board.silent = {Command::Panel10aOff};
    sim.connect();
    const std::uint64_t queued = sim.request(req::BoardCommand{2, ":1.2", BusId::private_bus, {}});
    sim.disconnect();
    EXPECT_EQ(sim.state().health, Health::no_device);

    // While the link is down requests wait, and the loop sleeps until one of them is due (the
    // switch-on waits for the output to rest after the link-up's switch-off).
    const std::uint64_t waiting = sim.request(req::BoardCommand{0, ":1.2", BusId::private_bus, {}});
    const std::uint64_t acquire = sim.acquire(":1.7");
    EXPECT_EQ(sim.wake, detail::kMinOffMs);
    sim.forget();
    sim.run_for(50);
    EXPECT_TRUE(sim.wire.empty());
    EXPECT_EQ(sim.state().holder, ":1.7");

    sim.board.silent.clear();
    sim.connect();
    sim.run_for(100);
    const Names wire = sim.sent();
    ASSERT_GE(wire.size(), 4u);
    // The switch-on waited for the output to rest after the first link-up's switch-off and is
    // dropped with the link-up work (its switch-off first); the power-key command goes within
    // the next few transactions.
    EXPECT_EQ((Names(wire.begin(), wire.begin() + 2)), (Names{"Panel10aOff", "ReqVersion"}));
    EXPECT_EQ(sim.count(Command::Panel10aOn), 0u);
    const auto key = std::find(wire.begin(), wire.end(), "SetPowerKey");
    ASSERT_NE(key, wire.end());
    EXPECT_LE(key - wire.begin(), 3 + std::ptrdiff_t{detail::kOwnTurnsBeforeClient});
    EXPECT_EQ(sim.count(Command::RequestShutdown), 0u);     // forgotten at the link loss
    EXPECT_EQ(sim.reply(queued), fail("board link lost"));  // and its caller told at once
    EXPECT_EQ(sim.reply(waiting), ok());
    EXPECT_EQ(sim.reply(acquire), ok(1));
    // The link-up switch-off stands: the lease is kept, the output stays off.
    EXPECT_EQ(sim.state().holder, ":1.7");
    EXPECT_FALSE(sim.board.panel);
}

// ---- retries and give-up ----------------------------------------------------------------

TEST(EngineRetry, ThreeSilentSendsThenEachCommandGivesUp) {
    struct Case {
        Command command;
        std::function<std::uint64_t(Sim&)> trigger;  // returns a request id or 0
        std::optional<Reply> answer;
        std::function<void(const Sim&)> check;
    };
    const Case cases[] = {
        {Command::ReqTelemetry, [](Sim&) { return 0; }, std::nullopt,
         [](const Sim& s) { EXPECT_EQ(s.state().health, Health::no_response); }},
        {Command::ReqPowerStatus, [](Sim&) { return 0; }, std::nullopt,
         [](const Sim& s) {
             EXPECT_EQ(s.state().power_status_support, PowerStatusSupport::unsupported);
             EXPECT_EQ(s.events_of<sev::CommandUnsupported>(),
                       (std::vector<sev::CommandUnsupported>{{0x03}}));
         }},
        {Command::Panel10aOn,
         [](Sim& s) {
             s.run_for(2500);  // nothing in flight whose late answer could complete it
             return s.acquire(":1.9");
         },
         ok(1), [](const Sim& s) { EXPECT_EQ(s.state().holder, ":1.9"); }},
        {Command::RequestShutdown,
         [](Sim& s) {
             return s.request(req::BoardCommand{2, ":1.2", BusId::private_bus, {}});
         },
         fail("no response"), [](const Sim&) {}},
        {Command::SetPowerKey,
         [](Sim& s) {
             return s.request(req::BoardCommand{1, ":1.2", BusId::private_bus, {}});
         },
         fail("no response"), [](const Sim&) {}},
        {Command::AckShutdown,
         [](Sim& s) {
             s.board.key_shutdown = true;
             return 0;
         },
         std::nullopt,
         [](const Sim& s) { EXPECT_EQ(s.events_of<sev::ShutdownRequested>().size(), 1u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*bms::command_name(bms::code(c.command)));
        Sim sim;
        sim.board.silent = {c.command};
        sim.connect();
        const std::uint64_t id = c.trigger(sim);
        sim.run_for(8000);

        const std::vector<Millis> at = sim.sent_at(c.command);
        ASSERT_GE(at.size(), 3u);
        EXPECT_EQ(at[1], at[0] + 500);
        EXPECT_EQ(at[2], at[0] + 1000);
        std::vector<sev::TransactionTimeout> timeouts;
        for (const auto& t : sim.events_of<sev::TransactionTimeout>())
            if (t.command == bms::code(c.command)) timeouts.push_back(t);
        ASSERT_GE(timeouts.size(), 3u);
        for (std::uint8_t i = 0; i < 3; ++i)
            EXPECT_EQ(timeouts[i].attempt, i);
        EXPECT_EQ(sim.state().timeouts, sim.events_of<sev::TransactionTimeout>().size());
        if (id) {
            EXPECT_EQ(sim.reply(id), c.answer);
        }
        c.check(sim);
    }
}

TEST(EngineRetry, GivenUpPowerStatusIsNeverAskedAgain) {
    Sim sim;
    sim.board.silent = {Command::ReqPowerStatus};
    sim.connect();
    sim.run_for(200000);  // readback plus many fifth polls
    EXPECT_EQ(sim.count(Command::ReqPowerStatus), 3u);
    EXPECT_EQ(sim.events_of<sev::CommandUnsupported>().size(), 1u);

    // A lease asks for power status at every poll, unless it is unsupported.
    sim.acquire(":1.3", 300000);
    sim.run_for(20000);
    EXPECT_EQ(sim.count(Command::ReqPowerStatus), 3u);
}

// Under a lease every poll queues a power-status request; those still queued when the firmware
// is found to lack the command are dropped, or each would cost three sends ahead of the polls.
TEST(EngineRetry, PowerStatusRequestsQueuedWhenFoundUnsupportedAreDropped) {
    Sim sim;
    sim.board.latency = 5;
    sim.connect_and_settle();
    sim.acquire(":1.3", 300000);
    sim.run_for(12000);  // polls every second, each with a power-status request
    sim.board.silent = {Command::ReqPowerStatus};
    while (sim.events_of<sev::CommandUnsupported>().empty() && sim.now < 60000)
        sim.run_for(10);
    ASSERT_EQ(sim.events_of<sev::CommandUnsupported>().size(), 1u);
    const Millis found = sim.now;
    sim.run_for(20000);
    for (Millis t : sim.sent_at(Command::ReqPowerStatus))
        EXPECT_LE(t, found);
}

TEST(EngineRetry, NoResponseStaysUntilTelemetryArrives) {
    Sim sim;
    sim.board.silent = {Command::ReqTelemetry};
    sim.connect();
    sim.run_for(60000);
    EXPECT_EQ(sim.state().health, Health::no_response);
    sim.deliver(telemetry());
    EXPECT_EQ(sim.state().health, Health::ok);
}

// ---- silence of the whole board ---------------------------------------------------------

const std::set<Command> kEveryCommand = {
    Command::ReqVersion,  Command::ReqTelemetry,    Command::ReqPowerStatus,
    Command::Panel10aOff, Command::Panel10aOn,      Command::ReqPowerKeyState,
    Command::AckShutdown, Command::RequestShutdown, Command::SetPowerKey};

// The board goes silent (a reset, or noise failing every checksum) while a lease holds the
// output on; the holder leaves meanwhile, so the switch-off and its readback are given up.
TEST(EngineSilence, OutputLeftOnBySilenceIsSwitchedOffOnceTheBoardAnswers) {
    Sim sim;
    sim.board.latency = 5;
    sim.connect_and_settle();
    sim.acquire(":1.4", 300000);
    sim.run_for(3000);
    ASSERT_TRUE(sim.board.panel);

    sim.board.silent = kEveryCommand;
    sim.run_for(1000);
    sim.request(req::ClientGone{":1.4"});
    sim.run_for(8000);
    ASSERT_TRUE(sim.board.panel);  // nothing got through
    EXPECT_NE(sim.state().power_status_support, PowerStatusSupport::unsupported)
        << "silence says nothing about the firmware";
    EXPECT_TRUE(sim.events_of<sev::CommandUnsupported>().empty());

    sim.board.silent.clear();
    sim.forget();
    sim.run_for(5000);
    EXPECT_FALSE(sim.board.panel);
    EXPECT_GE(sim.count(Command::Panel10aOff), 1u);
    // The switch-off is verified by a readback.
    const auto off = sim.sent_at(Command::Panel10aOff);
    const auto status = sim.sent_at(Command::ReqPowerStatus);
    ASSERT_FALSE(off.empty());
    EXPECT_TRUE(std::any_of(status.begin(), status.end(), [&](Millis t) { return t > off[0]; }));
    EXPECT_EQ(sim.state().power_status_support, PowerStatusSupport::supported);
    EXPECT_FALSE(sim.state().panel_on);
    EXPECT_FALSE(sim.state().holder);
}

TEST(EngineSilence, PowerStatusIsUnsupportedOnlyWhenTheBoardAnswersAroundIt) {
    struct Case {
        const char* name;
        std::set<Command> silent;
        PowerStatusSupport expected;
    };
    const Case cases[] = {
        {"only power status silent", {Command::ReqPowerStatus}, PowerStatusSupport::unsupported},
        {"everything silent", kEveryCommand, PowerStatusSupport::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim;
        sim.board.latency = 5;
        sim.connect();
        sim.run_for(300);  // link-up switch-off and version answered
        sim.board.silent = c.silent;
        sim.run_for(20000);
        EXPECT_EQ(sim.state().power_status_support, c.expected);
        EXPECT_EQ(sim.events_of<sev::CommandUnsupported>().size(),
                  c.expected == PowerStatusSupport::unsupported ? 1u : 0u);
    }
}

// A release cuts the switch-on short; the board still acknowledges the switch-on, then goes
// deaf. That stale acknowledgement must not confirm the switch-off, which was lost: without a
// readback nothing else would notice.
TEST(EngineSilence, AStaleAcknowledgementDoesNotConfirmALostSwitchOff) {
    Sim sim;
    sim.board.latency = 20;
    sim.board.silent = {Command::ReqPowerStatus};  // firmware without power status
    sim.connect_and_settle();
    const std::uint64_t acquire = sim.acquire(":1.1");
    ASSERT_TRUE(sim.board.panel);
    sim.board.silent = kEveryCommand;
    EXPECT_EQ(sim.reply(sim.release(1, ":1.1")), ok());
    EXPECT_EQ(sim.reply(acquire), ok(1));
    sim.run_for(3000);
    ASSERT_TRUE(sim.board.panel);  // the switch-off was lost

    sim.board.silent = {Command::ReqPowerStatus};
    sim.run_for(8000);
    EXPECT_FALSE(sim.board.panel);
    EXPECT_FALSE(sim.state().holder);
}

// The output was left on by a fault (stuck); the board now refuses every switch-on while
// clients keep asking, so every readback comes right after a switch-on and is ignored.
TEST(EngineSilence, RefusedSwitchOnsDoNotLeaveTheOutputOn) {
    Sim sim;
    sim.connect_and_settle();
    sim.board.panel = true;
    sim.board.accept_on = false;
    for (int i = 0; i < 10; ++i) {
        sim.acquire(":1." + std::to_string(20 + i));
        sim.run_for(400);
    }
    sim.run_for(detail::kMinOffMs + 100);  // the last acquire's switch-on, refused
    EXPECT_FALSE(sim.board.panel);
    EXPECT_FALSE(sim.state().holder);
}

TEST(EngineSilence, PowerStatusIsAskedAgainAfterEachLinkUp) {
    Sim sim;
    sim.board.silent = {Command::ReqPowerStatus};
    sim.connect();
    sim.run_for(10000);
    ASSERT_EQ(sim.state().power_status_support, PowerStatusSupport::unsupported);

    // Another board (or new firmware) behind the next link.
    sim.disconnect();
    sim.board.silent.clear();
    sim.connect();
    sim.run_for(5000);
    EXPECT_EQ(sim.state().power_status_support, PowerStatusSupport::supported);
}

// ---- poll schedule ----------------------------------------------------------------------

std::vector<Millis> gaps(const std::vector<Millis>& at) {
    std::vector<Millis> d;
    for (std::size_t i = 1; i < at.size(); ++i)
        d.push_back(at[i] - at[i - 1]);
    return d;
}

TEST(EnginePolls, IdlePollsEveryTenSecondsAndPowerKeyEveryThree) {
    Sim sim;
    sim.board.latency = 0;
    sim.connect_and_settle();
    sim.forget();
    sim.run_for(100000);
    const auto telem = sim.sent_at(Command::ReqTelemetry);
    ASSERT_EQ(telem.size(), 10u);
    for (Millis g : gaps(telem))
        EXPECT_EQ(g, 10000u);
    for (Millis g : gaps(sim.sent_at(Command::ReqPowerKeyState)))
        EXPECT_EQ(g, 3000u);

    // Every fifth telemetry poll is followed by a power-status request.
    const Names wire = sim.sent();
    std::size_t polls = 1;  // the link-up poll
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] != "ReqTelemetry") continue;
        ++polls;
        const bool fifth = polls % 5 == 0;
        const bool status_next = i + 1 < wire.size() && wire[i + 1] == "ReqPowerStatus";
        EXPECT_EQ(status_next, fifth) << "poll " << polls;
    }
    EXPECT_EQ(sim.count(Command::ReqPowerStatus), 2u);
}

TEST(EnginePolls, LegacyCallPollsAtOnceAndFastForAMinute) {
    Sim sim;
    sim.board.latency = 0;
    sim.connect_and_settle();
    sim.run_for(3000);
    sim.forget();
    sim.step(TransportEvent{tev::DecodeError{bms::decode_error::Incomplete{}}});
    // A legacy call happens at its own time, like every other input.
    sim.now += 250;
    const Millis call = sim.now;
    sim.request(req::LegacyCall{});
    EXPECT_EQ(sim.wake, call);
    EXPECT_EQ(sim.state().legacy_calls, 1u);

    sim.run_until(call + 120000);
    const auto telem = sim.sent_at(Command::ReqTelemetry);
    ASSERT_FALSE(telem.empty());
    EXPECT_EQ(telem[0], call);  // due at once: the timer step follows at the call's time
    std::size_t fast = 0;
    for (Millis g : gaps(telem)) {
        if (g == 1000) ++fast;
    }
    EXPECT_EQ(fast, 60u);  // activity lies less than 60000 ms back for sixty polls
    EXPECT_EQ(gaps(telem).back(), 10000u);
}

TEST(EnginePolls, LeasePollsFastWithPowerStatus) {
    Sim sim;
    sim.board.latency = 0;
    sim.connect_and_settle();
    sim.run_for(10000);
    sim.acquire(":1.4", 300000);
    sim.run_for(10000);  // the slow poll still pending runs first
    sim.forget();
    sim.run_for(10000);
    const auto telem = sim.sent_at(Command::ReqTelemetry);
    ASSERT_EQ(telem.size(), 10u);
    for (Millis g : gaps(telem))
        EXPECT_EQ(g, 1000u);
    EXPECT_EQ(sim.count(Command::ReqPowerStatus), 12u);  // every poll, twice at each fifth
}

// ---- client board commands --------------------------------------------------------------

req::BoardCommand key_on(std::string client, BusId bus = BusId::private_bus) {
    return req::BoardCommand{1, std::move(client), bus, {}};
}

TEST(EngineClients, EachClientMayHaveAFewCommandsWaitingAndIsRefusedAtOnceBeyond) {
    Sim sim;
    sim.connect_and_settle();
    sim.board.silent = {Command::SetPowerKey};
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 6; ++i)
        ids.push_back(sim.request(key_on(":1.5")));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i < detail::kMaxClientCommands) {
            EXPECT_FALSE(sim.reply(ids[i])) << i;
        } else {
            EXPECT_EQ(sim.reply(ids[i]), fail("too many commands queued")) << i;
        }
    }
    // The bound is per client: another name, or the same name on the other bus, is not held up.
    const std::uint64_t other = sim.request(key_on(":1.6"));
    const std::uint64_t other_bus = sim.request(key_on(":1.5", BusId::system_bus));
    EXPECT_FALSE(sim.reply(other));
    EXPECT_FALSE(sim.reply(other_bus));

    // Once one of its commands is answered, the client may send another.
    sim.run_for(1600);
    ASSERT_EQ(sim.reply(ids[0]), fail("no response"));
    const std::uint64_t again = sim.request(key_on(":1.5"));
    EXPECT_FALSE(sim.reply(again));
}

TEST(EngineClients, ClientsTakeTurnsEachInTheOrderItSent) {
    Sim sim;
    sim.connect_and_settle();
    sim.forget();
    // :1.5 fills its share with power-key commands (the first goes out at once), then :1.6
    // asks to power off: it waits for one more of :1.5's, not for all of them.
    for (int i = 0; i < 4; ++i)
        sim.request(req::BoardCommand{std::uint8_t(i % 2), ":1.5", BusId::private_bus, {}});
    sim.request(req::BoardCommand{2, ":1.6", BusId::private_bus, {}});
    sim.run_for(1000);
    std::vector<bms::Frame> order;
    for (const Sent& s : sim.wire)
        if (s.frame[1] == bms::code(Command::SetPowerKey) ||
            s.frame[1] == bms::code(Command::RequestShutdown))
            order.push_back(s.frame);
    const std::vector<bms::Frame> expected = {
        bms::encode(Command::SetPowerKey, 0), bms::encode(Command::SetPowerKey, 1),
        bms::encode(Command::RequestShutdown), bms::encode(Command::SetPowerKey, 0),
        bms::encode(Command::SetPowerKey, 1)};
    EXPECT_EQ(order, expected);
}

// A client sends 128 power-key commands and leaves at once, and the board leaves them all
// unanswered: the client's share is taken, the rest refused, and what had not gone out when it
// left is withdrawn. The polls go on, and a long press of the power key is reported in time.
TEST(EngineClients, ABurstFromADepartedClientNeitherRunsOnNorStarvesThePolls) {
    Sim sim;
    sim.connect_and_settle();
    sim.forget();
    sim.board.silent = {Command::SetPowerKey};
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 128; ++i)
        ids.push_back(sim.request(key_on(":1.5")));
    sim.request(req::ClientGone{":1.5", BusId::private_bus});
    std::size_t refused = 0, withdrawn = 0;
    for (std::uint64_t id : ids) {
        if (sim.reply(id) == fail("too many commands queued")) ++refused;
        if (sim.reply(id) == fail("client gone")) ++withdrawn;
    }
    EXPECT_EQ(refused, 128 - detail::kMaxClientCommands);
    EXPECT_EQ(withdrawn, detail::kMaxClientCommands - 1);  // the one on the wire runs its course

    sim.run_for(4000);
    sim.board.key_shutdown = true;
    const Millis pressed = sim.now;
    while (sim.events_of<sev::ShutdownRequested>().empty() && sim.now < pressed + 20000)
        sim.run_for(10);
    EXPECT_LE(sim.now - pressed, 5000u);
    sim.run_for(30000);
    EXPECT_EQ(sim.count(Command::SetPowerKey), 3u);  // one command, three sends
    EXPECT_EQ(sim.state().health, Health::ok);
}

// Twenty clients keep four power-key commands each waiting, which the board never answers
// (two minutes of work at 1.5 s each): the polls keep their schedule meanwhile, and every
// command is still answered in its turn.
TEST(EngineClients, CommandsTheBoardLeavesUnansweredDoNotStarveThePolls) {
    Sim sim;
    sim.connect_and_settle();
    sim.forget();
    sim.board.silent = {Command::SetPowerKey};
    std::vector<std::uint64_t> ids;
    for (int c = 0; c < 20; ++c)
        for (int i = 0; i < 4; ++i)
            ids.push_back(sim.request(key_on(":1." + std::to_string(100 + c))));
    sim.run_for(60000);
    const auto within = [](const std::vector<Millis>& at, Millis period) {
        for (Millis g : gaps(at))
            EXPECT_LE(g, period + 3500) << "poll period " << period;
    };
    within(sim.sent_at(Command::ReqTelemetry), detail::kSlowPollMs);
    within(sim.sent_at(Command::ReqPowerKeyState), detail::kPowerKeyPollMs);
    EXPECT_GE(sim.count(Command::ReqTelemetry), 6u);
    EXPECT_EQ(sim.state().health, Health::ok);

    sim.run_for(80000);
    for (std::uint64_t id : ids)
        EXPECT_EQ(sim.reply(id), fail("no response")) << id;
}

TEST(EngineClients, ALinkLossAnswersEveryCommandItDrops) {
    Sim sim;
    sim.connect_and_settle();
    sim.board.silent = {Command::SetPowerKey};
    const std::uint64_t in_flight = sim.request(key_on(":1.5"));
    const std::uint64_t waiting = sim.request(key_on(":1.5"));
    const std::uint64_t other = sim.request(req::BoardCommand{2, ":1.6", BusId::system_bus, {}});
    sim.disconnect();
    for (std::uint64_t id : {in_flight, waiting, other})
        EXPECT_EQ(sim.reply(id), fail("board link lost")) << id;
}

req::BoardCommand command_of(std::uint8_t command, std::string client,
                             std::optional<std::uint32_t> uid, BusId bus = BusId::private_bus) {
    return req::BoardCommand{command, std::move(client), bus, uid};
}

// The limit counts a user's commands over all its connections and both buses; a connection of
// an unknown user counts alone, and a connection that leaves takes only its own commands.
TEST(EngineClients, TheLimitIsPerUserAcrossConnectionsAndBuses) {
    Sim sim;
    sim.connect_and_settle();
    sim.board.silent = {Command::SetPowerKey};
    struct Case {
        const char* name;
        std::optional<std::uint32_t> uid;
        BusId bus;
        bool refused;
    };
    const Case cases[] = {
        {":1.5", 1000, BusId::private_bus, false},
        {":1.6", 1000, BusId::private_bus, false},
        {":1.6", 1000, BusId::private_bus, false},
        {":1.7", 1000, BusId::system_bus, false},
        {":1.8", 1000, BusId::private_bus, true},  // the fifth of user 1000
        {":1.9", 1001, BusId::private_bus, false},
        {":1.10", std::nullopt, BusId::system_bus, false},
    };
    std::map<std::string, std::uint64_t> last;
    for (const Case& c : cases) {
        const std::uint64_t id = sim.request(command_of(1, c.name, c.uid, c.bus));
        last[c.name] = id;
        if (c.refused) {
            EXPECT_EQ(sim.reply(id), fail("too many commands queued")) << c.name;
        } else {
            EXPECT_FALSE(sim.reply(id)) << c.name;
        }
    }
    // :1.6 leaves: its two waiting commands are withdrawn, the others of its user stay, and the
    // user may send two more.
    sim.request(req::ClientGone{":1.6", BusId::private_bus});
    EXPECT_EQ(sim.reply(last[":1.6"]), fail("client gone"));
    EXPECT_FALSE(sim.reply(last[":1.7"]));
    EXPECT_FALSE(sim.reply(sim.request(command_of(1, ":1.8", 1000))));
    EXPECT_FALSE(sim.reply(sim.request(command_of(1, ":1.8", 1000))));
    EXPECT_EQ(sim.reply(sim.request(command_of(1, ":1.8", 1000))),
              fail("too many commands queued"));
}

// One user fills its share from 32 connections with commands the board leaves unanswered
// (1.5 s each); another user's single command goes out after at most the one in flight and
// one more of the first user's, and is answered within (N + 2) x 1.5 s for N = 1 other user.
TEST(EngineClients, ManyConnectionsOfOneUserDoNotHoldUpAnother) {
    Sim sim;
    sim.connect_and_settle();
    sim.forget();
    sim.board.silent = {Command::SetPowerKey, Command::RequestShutdown};
    std::size_t refused = 0;
    for (int c = 0; c < 32; ++c)
        for (int i = 0; i < 4; ++i) {
            const std::uint64_t id =
                sim.request(command_of(1, ":1." + std::to_string(100 + c), 1000));
            if (sim.reply(id) == fail("too many commands queued")) ++refused;
        }
    EXPECT_EQ(refused, 32 * 4 - detail::kMaxClientCommands);

    const Millis asked = sim.now;
    const std::uint64_t power_off = sim.request(command_of(2, ":1.200", 1001));
    sim.run_for(3 * 1500 + 200);
    const auto sent = sim.sent_at(Command::RequestShutdown);
    ASSERT_FALSE(sent.empty());
    EXPECT_LE(sent.front() - asked, 2 * 1500u + 100u);
    EXPECT_EQ(sim.reply(power_off), fail("no response"));
}

// A command sent while the serial link is down waits a few seconds for the board: one that
// comes back in time gets it, otherwise the caller is told the board is not connected.
TEST(EngineClients, ACommandWaitsABoundedTimeForAMissingBoard) {
    struct Case {
        std::optional<Millis> back_after;  // when the board comes back, if it does
        Reply answer;
        std::size_t frames;
    };
    const Case cases[] = {
        {1000, ok(), 1},
        {detail::kNoBoardWaitMs - 10, ok(), 1},
        {std::nullopt, fail("board not connected"), 0},
        {detail::kNoBoardWaitMs + 500, fail("board not connected"), 0},
    };
    for (const Case& c : cases) {
        Sim sim;
        sim.connect_and_settle();
        sim.disconnect();
        sim.run_for(300);
        sim.forget();
        const Millis asked = sim.now;
        const std::uint64_t id = sim.request(command_of(2, ":1.5", 1000));
        if (c.back_after) {
            sim.run_for(*c.back_after);
            sim.connect();
        }
        sim.run_until(asked + detail::kNoBoardWaitMs + 1000);
        EXPECT_EQ(sim.reply(id), c.answer) << c.back_after.value_or(0);
        EXPECT_EQ(sim.count(Command::RequestShutdown), c.frames) << c.back_after.value_or(0);
    }
}

TEST(EngineClients, AMissingBoardAnswersAtTheEndOfTheWaitExactly) {
    Sim sim;
    sim.connect_and_settle();
    sim.disconnect();
    const std::uint64_t command = sim.request(command_of(0, ":1.5", 1000));
    const std::uint64_t acquire = sim.acquire(":1.6");
    sim.run_for(detail::kNoBoardWaitMs - 1);
    EXPECT_FALSE(sim.reply(command));
    EXPECT_FALSE(sim.reply(acquire));
    sim.run_for(1);
    EXPECT_EQ(sim.reply(command), fail("board not connected"));
    EXPECT_EQ(sim.reply(acquire), ok(1));  // the lease stands, as at a link loss
    EXPECT_EQ(sim.state().holder, ":1.6");
}

// ---- lease ------------------------------------------------------------------------------

struct Lease : ::testing::Test {
    Sim sim;
    void SetUp() override {
        sim.connect_and_settle();
        sim.forget();
    }
    // Grants a lease and lets the board acknowledge it.
    std::uint32_t hold(const std::string& client, std::uint32_t timeout = 30000,
                       BusId bus = BusId::private_bus) {
        const std::uint64_t id = sim.acquire(client, timeout, bus);
        sim.run_for(50);
        EXPECT_TRUE(sim.reply(id) && sim.reply(id)->ok);
        return sim.reply(id) ? sim.reply(id)->value : 0;
    }
};

TEST_F(Lease, GrantSwitchesOnAndAnswersAtTheAcknowledgement) {
    const std::uint64_t id = sim.acquire(":1.5", 30000);
    EXPECT_EQ(sim.sent(), Names{"Panel10aOn"});  // in the same step
    EXPECT_FALSE(sim.reply(id));
    EXPECT_EQ(sim.state().holder, ":1.5");
    EXPECT_EQ(sim.state().expires_in_ms, 30000u);
    sim.run_for(10);
    EXPECT_EQ(sim.reply(id), ok(1));
    sim.run_for(3000);  // readback after 2100 ms
    EXPECT_TRUE(sim.state().panel_on);
    sim.step(TransportEvent{tev::DecodeError{bms::decode_error::Incomplete{}}});
    EXPECT_EQ(sim.state().expires_in_ms, 30000u - 3010u);
    EXPECT_EQ(sim.state().power_off_retries, 0u);
}

TEST_F(Lease, RenewConflictAndNextHandle) {
    const std::uint32_t h = hold(":1.5");
    sim.forget();
    sim.run_for(1000);
    const std::uint64_t renew = sim.acquire(":1.5", 4000000);
    EXPECT_EQ(sim.reply(renew), ok(h));  // at once
    EXPECT_EQ(sim.state().expires_in_ms, 330000u);
    EXPECT_EQ(sim.count(Command::Panel10aOn), 0u);

    // The same unique name on the other bus is another client.
    EXPECT_EQ(sim.reply(sim.acquire(":1.6")), fail("panel power already held"));
    EXPECT_EQ(sim.reply(sim.acquire(":1.5", 1000, BusId::system_bus)),
              fail("panel power already held"));

    EXPECT_EQ(sim.reply(sim.release(h, ":1.5")), ok());
    sim.run_for(detail::kMinOffMs);
    EXPECT_EQ(hold(":1.6"), h + 1);
}

TEST_F(Lease, OnlyTheHolderReleasesAndForeignCallersSeeInvalidHandle) {
    const std::uint32_t h = hold(":1.5");
    struct Case {
        const char* name;
        std::uint32_t handle;
        std::string client;
        BusId bus;
    };
    const Case refused[] = {
        {"wrong handle", h + 1, ":1.5", BusId::private_bus},
        {"handle 0", 0, ":1.5", BusId::private_bus},
        {"another client with the right handle", h, ":1.8", BusId::private_bus},
        {"same name on the other bus", h, ":1.5", BusId::system_bus},
    };
    sim.forget();
    for (const Case& c : refused) {
        EXPECT_EQ(sim.reply(sim.release(c.handle, c.client, c.bus)), fail("invalid handle"))
            << c.name;
    }
    EXPECT_TRUE(sim.wire.empty());
    EXPECT_EQ(sim.state().holder, ":1.5");

    EXPECT_EQ(sim.reply(sim.release(h, ":1.5")), ok());
    EXPECT_EQ(sim.sent(), Names{"Panel10aOff"});
    EXPECT_FALSE(sim.state().holder);
    EXPECT_EQ(sim.state().expires_in_ms, 0u);
    EXPECT_EQ(sim.state().forced_power_off, 0u);
    EXPECT_EQ(sim.reply(sim.release(h, ":1.5")), fail("invalid handle"));  // already gone
}

TEST_F(Lease, ReleaseByClientAndClientGoneCompareBusAndName) {
    hold(":1.5");
    sim.forget();
    const std::uint64_t other = sim.request(req::ReleaseByClient{":1.5", BusId::system_bus});
    sim.request(req::ClientGone{":1.5", BusId::system_bus});
    sim.request(req::ClientGone{":1.6", BusId::private_bus});
    EXPECT_EQ(sim.state().holder, ":1.5");
    EXPECT_TRUE(sim.wire.empty());
    EXPECT_TRUE(sim.events.empty());
    EXPECT_FALSE(sim.reply(other));  // the loop answers these itself

    const std::uint64_t mine = sim.request(req::ReleaseByClient{":1.5", BusId::private_bus});
    EXPECT_FALSE(sim.reply(mine));
    EXPECT_EQ(sim.sent(), Names{"Panel10aOff"});
    EXPECT_FALSE(sim.state().holder);
    EXPECT_EQ(sim.state().forced_power_off, 0u);
}

TEST_F(Lease, HolderGoneForcesOff) {
    hold(":1.5");
    sim.forget();
    sim.request(req::ClientGone{":1.5", BusId::private_bus});
    EXPECT_EQ(sim.events_of<sev::HolderGone>(), std::vector<sev::HolderGone>{{":1.5"}});
    EXPECT_EQ(sim.sent(), Names{"Panel10aOff"});
    EXPECT_EQ(sim.state().forced_power_off, 1u);
    EXPECT_FALSE(sim.state().holder);
}

TEST_F(Lease, ZeroTimeoutExpiresAtTheNextTimerStep) {
    const std::uint64_t id = sim.acquire(":1.5", 0);
    EXPECT_EQ(sim.wake, sim.now);  // the expiry is due at once
    sim.run_for(1);
    EXPECT_EQ(sim.events_of<sev::LeaseExpired>(), std::vector<sev::LeaseExpired>{{":1.5"}});
    EXPECT_EQ(sim.state().forced_power_off, 1u);
    EXPECT_EQ(sim.sent(), (Names{"Panel10aOn", "Panel10aOff"}));
    sim.run_for(20);
    // The acknowledgement of the dropped switch-on still answers the acquirer.
    EXPECT_EQ(sim.reply(id), ok(1));
}

TEST_F(Lease, ExpiryWakesTheLoopOnTime) {
    hold(":1.5", 4321);
    const Millis granted = sim.now - 50;
    sim.run_for(10000);
    ASSERT_EQ(sim.events_of<sev::LeaseExpired>().size(), 1u);
    EXPECT_EQ(sim.sent_at(Command::Panel10aOff).back(), granted + 4321);
}

TEST_F(Lease, RejectedSwitchOnDropsTheLease) {
    sim.board.accept_on = false;
    const std::uint64_t id = sim.acquire(":1.5");
    sim.run_for(50);
    EXPECT_EQ(sim.reply(id), fail("board rejected 12V on"));
    EXPECT_FALSE(sim.state().holder);
    // The refusal does not show the output off (it may have been stuck on): switched off.
    EXPECT_EQ(sim.count(Command::Panel10aOff), 1u);
    EXPECT_EQ(sim.state().forced_power_off, 0u);
    // The only trace of the refusal in the log, with whom it concerned.
    ASSERT_EQ(sim.events.size(), 1u);
    EXPECT_EQ(sim.events_of<sev::SwitchOnRejected>(),
              (std::vector<sev::SwitchOnRejected>{{":1.5", 1}}));
    sim.board.accept_on = true;
    sim.run_for(detail::kMinOffMs);
    EXPECT_EQ(hold(":1.6"), 2u);
}

TEST_F(Lease, ReleaseBeforeTheAcknowledgementSwitchesOffAtOnce) {
    const std::uint64_t id = sim.acquire(":1.5");
    EXPECT_EQ(sim.reply(sim.release(1, ":1.5")), ok());
    EXPECT_EQ(sim.sent(), (Names{"Panel10aOn", "Panel10aOff"}));
    sim.run_for(50);
    EXPECT_EQ(sim.reply(id), ok(1));
    sim.run_for(3000);
    EXPECT_FALSE(sim.board.panel);
    EXPECT_FALSE(sim.state().panel_on);
}

// An acquire whose switch-on was lost with the link is answered once its lease is over and a
// new one starts, instead of keeping its caller's reply slot for good.
TEST(LeaseAnswers, AnAcquireWhoseSwitchOnWasLostIsAnsweredNotDropped) {
    Sim sim;
    sim.connect_and_settle();
    sim.board.silent = {Command::Panel10aOn};
    const std::uint64_t first = sim.acquire(":1.5");
    sim.disconnect();
    sim.connect();
    sim.request(req::ClientGone{":1.5"});
    sim.board.silent.clear();
    const std::uint64_t second = sim.acquire(":1.6");
    sim.run_for(3000);
    EXPECT_EQ(sim.reply(first), ok(1));
    EXPECT_EQ(sim.reply(second), ok(2));
}

TEST_F(Lease, SwitchOnSlowerThanASwitchOffIsWithdrawn) {
    // A power-key command is in flight, so the switch-on waits in the queue; the holder
    // leaves before it goes out. The switch-off must not be followed by the switch-on.
    sim.board.silent = {Command::SetPowerKey};
    const std::uint64_t key = sim.request(req::BoardCommand{1, ":1.2", BusId::private_bus, {}});
    const std::uint64_t acq = sim.acquire(":1.5");
    EXPECT_EQ(sim.sent(), Names{"SetPowerKey"});  // a command with a requester keeps running
    sim.request(req::ClientGone{":1.5", BusId::private_bus});
    EXPECT_EQ(sim.reply(key), fail("preempted by power-off"));
    EXPECT_EQ(sim.reply(acq), ok(1));
    sim.run_for(5000);
    EXPECT_EQ(sim.count(Command::Panel10aOn), 0u);
    EXPECT_EQ(sim.count(Command::SetPowerKey), 1u);  // not re-sent
    EXPECT_FALSE(sim.board.panel);
    EXPECT_EQ(sim.state().power_off_retries, 0u);
}

TEST_F(Lease, SwitchOnDisplacesAPollButNotAWaitingCommand) {
    sim.run_for(7000);
    // Step until a telemetry poll is in flight.
    sim.forget();
    while (sim.count(Command::ReqTelemetry) == 0)
        sim.run_for(1);
    ASSERT_EQ(sim.sent().back(), "ReqTelemetry");
    sim.forget();
    sim.acquire(":1.5");
    EXPECT_EQ(sim.sent(), Names{"Panel10aOn"});
}

// A client loops on AcquirePanelPower, each acquire as soon as the previous one is answered,
// for 30 s: the output rests kMinOffMs between a switch-off and the next switch-on, and every
// lease still gets its whole time with the output on.
TEST(LeaseSwitching, AnAcquireLoopSwitchesTheOutputAtMostOnceARest) {
    for (const std::uint32_t timeout : {0u, 1u, 100u, 1500u}) {
        Sim sim;
        sim.connect_and_settle();
        sim.forget();
        const Millis start = sim.now;
        while (sim.now < start + 30000) {
            const std::uint64_t id = sim.acquire(":1.5", timeout);
            // Answered, then a new acquire as soon as the lease has ended.
            for (int i = 0; i < 10000 && (!sim.reply(id) || sim.state().holder); ++i)
                sim.run_for(1);
            ASSERT_FALSE(sim.state().holder);
            sim.forget_answers();
        }
        // In the order sent: each switch-on after the rest, each switch-off of its lease after
        // the lease's time.
        std::optional<Millis> last_off, last_on;
        std::size_t ons = 0;
        for (const Sent& w : sim.wire) {
            if (w.frame[1] == bms::code(Command::Panel10aOn)) {
                ++ons;
                last_on = w.at;
                if (last_off) {
                    EXPECT_GE(w.at - *last_off, detail::kMinOffMs) << timeout;
                }
            } else if (w.frame[1] == bms::code(Command::Panel10aOff)) {
                if (last_on) {
                    EXPECT_GE(w.at - *last_on, Millis{timeout}) << timeout;
                }
                last_off = w.at;
                last_on.reset();
            }
        }
        EXPECT_LE(ons, 30000 / detail::kMinOffMs + 1) << timeout;
        if (timeout >= 100) {
            EXPECT_GE(ons, 30000 / (detail::kMinOffMs + timeout)) << timeout;
        }
    }
}

// The lease's time counts from its switch-on: an acquire within the rest is granted at once,
// shows its whole time plus the rest still to come, and is answered at the switch-on's
// acknowledgement.
TEST(LeaseSwitching, AnAcquireWithinTheRestWaitsAndKeepsItsWholeTime) {
    Sim sim;
    sim.connect_and_settle();
    const std::uint64_t first = sim.acquire(":1.5", 30000);
    sim.run_for(50);
    sim.release(sim.reply(first)->value, ":1.5");
    const Millis off_at = sim.now;
    sim.run_for(500);
    sim.forget();
    const std::uint64_t id = sim.acquire(":1.6", 10000);
    EXPECT_EQ(sim.state().holder, ":1.6");
    EXPECT_EQ(sim.state().expires_in_ms, 10000u + 1500u);
    EXPECT_EQ(sim.count(Command::Panel10aOn), 0u);
    EXPECT_EQ(sim.wake, off_at + detail::kMinOffMs);
    sim.run_until(off_at + detail::kMinOffMs + 50);
    EXPECT_EQ(sim.sent_at(Command::Panel10aOn), std::vector<Millis>{off_at + detail::kMinOffMs});
    EXPECT_EQ(sim.reply(id), ok(2));
    sim.step(TransportEvent{tev::DecodeError{bms::decode_error::Incomplete{}}});
    EXPECT_EQ(sim.state().expires_in_ms, 10000u - 50u);
}

// With the board silent, a client loops on AcquirePanelPower(0) for ten minutes: what the
// engine remembers of the transactions it cut short stays bounded.
TEST(LeaseSwitching, ASilentBoardUnderAnAcquireLoopKeepsTheEngineSmall) {
    for (const std::uint32_t timeout : {0u, 50u, 700u}) {
        Sim sim;
        sim.connect_and_settle();
        sim.board.silent = kEveryCommand;
        Engine::Footprint most;
        const Millis start = sim.now;
        while (sim.now < start + 600000) {
            const std::uint64_t id = sim.acquire(":1.5", timeout);
            for (int i = 0; i < 10000 && (!sim.reply(id) || sim.state().holder); ++i)
                sim.run_for(1);
            ASSERT_FALSE(sim.state().holder);
            sim.forget();
            sim.forget_answers();
            const Engine::Footprint f = sim.engine.footprint();
            most.own_queue = std::max(most.own_queue, f.own_queue);
            most.cut_short = std::max(most.cut_short, f.cut_short);
        }
        EXPECT_LE(most.cut_short, detail::kMaxCutShort) << timeout;
        EXPECT_LE(most.own_queue, 8u) << timeout;
    }
}

TEST(LeaseHandles, CountFromTheFirstHandleGiven) {
    struct Case {
        std::uint32_t first, granted, next;
    };
    const Case cases[] = {{0, 1, 2},
                          {1, 1, 2},
                          {3141592653u, 3141592653u, 3141592654u},
                          {4294967295u, 4294967295u, 1}};
    for (const Case& c : cases) {
        Sim sim;
        sim.engine = Engine(c.first);
        sim.connect_and_settle();
        const std::uint64_t a = sim.acquire(":1.5");
        sim.run_for(50);
        EXPECT_EQ(sim.reply(a), ok(c.granted)) << c.first;
        sim.release(c.granted, ":1.5");
        sim.run_for(detail::kMinOffMs + 50);
        const std::uint64_t b = sim.acquire(":1.6");
        sim.run_for(50);
        EXPECT_EQ(sim.reply(b), ok(c.next)) << c.first;
    }
}

TEST(LeaseHandles, WrapSkipsZero) {
    struct Case {
        std::uint32_t handle, next;
    };
    const Case cases[] = {{1, 2}, {41, 42}, {4294967294u, 4294967295u}, {4294967295u, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(detail::handle_after(c.handle), c.next) << c.handle;
}

// ---- readback ---------------------------------------------------------------------------

TEST_F(Lease, StuckOutputIsSwitchedOffAgainAtEveryReadback) {
    const std::uint32_t h = hold(":1.5");
    sim.run_for(3000);
    sim.board.stuck = true;  // the output stays on
    sim.release(h, ":1.5");
    const Millis off = sim.now;
    sim.forget();
    sim.run_for(2100 * 5 + 500);

    // Each switch-off is verified 2100 ms after it went out and re-sent at once.
    const auto offs = sim.sent_at(Command::Panel10aOff);
    ASSERT_GE(offs.size(), 5u);
    EXPECT_EQ(offs[0], off + 2100 + 10);
    for (Millis g : gaps(offs))
        EXPECT_EQ(g, 2110u);
    EXPECT_EQ(sim.state().power_off_retries, offs.size());

    EXPECT_EQ(sim.events_of<sev::ReadbackMismatch>(),
              (std::vector<sev::ReadbackMismatch>{{1}, {2}}));
    EXPECT_EQ(sim.events_of<sev::PanelOffFailed>().size(), offs.size() - 2);
    EXPECT_TRUE(sim.state().panel_on);

    // Once the board follows, the cycle ends.
    sim.board.stuck = false;
    sim.run_for(5000);
    sim.forget();
    sim.run_for(20000);
    EXPECT_EQ(sim.count(Command::Panel10aOff), 0u);
    EXPECT_FALSE(sim.state().panel_on);

    // A readback that agreed started the count afresh.
    sim.deliver(bms::PowerStatus{kPanelBit});
    EXPECT_EQ(sim.events_of<sev::ReadbackMismatch>(), std::vector<sev::ReadbackMismatch>{{1}});
    EXPECT_TRUE(sim.events_of<sev::PanelOffFailed>().empty());
}

TEST_F(Lease, ReadbackRightAfterASwitchIsIgnored) {
    hold(":1.5");
    sim.forget();
    sim.deliver(bms::PowerStatus{0});  // the board may still be switching on
    EXPECT_TRUE(sim.wire.empty());
    EXPECT_FALSE(sim.state().panel_on);  // panel_on reports what the board said

    sim.now += 2000;
    sim.board_answers.clear();
    sim.deliver(bms::PowerStatus{0});  // no longer recent: switch on again, no event
    EXPECT_EQ(sim.sent(), Names{"Panel10aOn"});
    EXPECT_TRUE(sim.events_of<sev::ReadbackMismatch>().empty());
}

TEST_F(Lease, OutputFoundOnWithoutALeaseIsSwitchedOff) {
    sim.run_for(5000);
    sim.forget();
    sim.deliver(bms::PowerStatus{kPanelBit});
    EXPECT_EQ(sim.sent(), Names{"Panel10aOff"});
    EXPECT_EQ(sim.state().power_off_retries, 1u);
    EXPECT_EQ(sim.events_of<sev::ReadbackMismatch>(), std::vector<sev::ReadbackMismatch>{{1}});
}

TEST(LeaseWithoutPowerStatus, PanelOnFollowsTheLease) {
    Sim sim;
    sim.board.silent = {Command::ReqPowerStatus};
    sim.connect();
    sim.run_for(5000);
    ASSERT_EQ(sim.state().power_status_support, PowerStatusSupport::unsupported);

    const std::uint64_t id = sim.acquire(":1.5");
    ASSERT_FALSE(sim.published.empty());
    EXPECT_TRUE(sim.published.back().panel_on);  // right after Acquire
    sim.run_for(50);
    const std::uint32_t h = sim.reply(id)->value;
    sim.release(h, ":1.5");
    EXPECT_FALSE(sim.published.back().panel_on);
}

TEST(LeaseWithUnknownPowerStatus, PanelOnKeepsItsValue) {
    Sim sim;
    sim.board.silent = {Command::Panel10aOn};
    sim.connect();
    sim.acquire(":1.5");  // still unknown: nothing asked yet
    EXPECT_EQ(sim.state().power_status_support, PowerStatusSupport::unknown);
    EXPECT_FALSE(sim.state().panel_on);
}

// ---- power-off and power key ------------------------------------------------------------

TEST_F(Lease, BoardCommandsSendTheirFramesAndAnswerAtTheNextFrame) {
    struct Case {
        std::uint8_t command;
        bms::Frame frame;
    };
    const Case cases[] = {
        {2, {0xA0, 0x31, 0x05, 0x00, 0xD6}},
        {1, {0xA0, 0xF1, 0x05, 0x01, 0x97}},
        {0, {0xA0, 0xF1, 0x05, 0x00, 0x96}},
    };
    sim.board.ack_accepted = false;  // the accepted flag is not examined
    for (const Case& c : cases) {
        sim.forget();
        const BoardState before = sim.state();
        const std::uint64_t id =
            sim.request(req::BoardCommand{c.command, ":1.2", BusId::private_bus, {}});
        ASSERT_EQ(sim.wire.size(), 1u);
        EXPECT_EQ(sim.wire[0].frame, c.frame);
        sim.run_for(10);
        EXPECT_EQ(sim.reply(id), ok()) << int(c.command);
        BoardState expected = before;
        expected.frames_received += 1;
        EXPECT_EQ(sim.state(), expected);
    }
    EXPECT_EQ(sim.reply(sim.request(req::BoardCommand{7, ":1.2", BusId::private_bus, {}})),
              fail("invalid board command"));
}

TEST_F(Lease, SwitchOffPreemptsAWaitingCommand) {
    const std::uint32_t h = hold(":1.5");
    sim.board.silent = {Command::SetPowerKey};
    const std::uint64_t key = sim.request(req::BoardCommand{0, ":1.2", BusId::private_bus, {}});
    sim.forget();
    sim.release(h, ":1.5");
    EXPECT_EQ(sim.reply(key), fail("preempted by power-off"));
    EXPECT_EQ(sim.sent(), Names{"Panel10aOff"});
    sim.run_for(5000);
    EXPECT_EQ(sim.count(Command::SetPowerKey), 0u);
}

TEST_F(Lease, PowerKeyShutdownIsAcknowledgedOnce) {
    sim.board.key_shutdown = true;
    sim.run_for(3000);
    EXPECT_EQ(sim.events_of<sev::ShutdownRequested>().size(), 1u);
    EXPECT_EQ(sim.count(Command::AckShutdown), 1u);
    const Names wire = sim.sent();
    const auto key = std::find(wire.begin(), wire.end(), "ReqPowerKeyState");
    ASSERT_NE(key, wire.end());
    EXPECT_EQ(*(key + 1), "AckShutdown");

    sim.run_for(30000);  // ten more presses reported
    EXPECT_GE(sim.count(Command::ReqPowerKeyState), 10u);
    EXPECT_EQ(sim.events_of<sev::ShutdownRequested>().size(), 1u);
    EXPECT_EQ(sim.count(Command::AckShutdown), 1u);
}

TEST_F(Lease, ShutdownDuringALeaseSwitchesOffWithoutForcing) {
    hold(":1.5");
    sim.board.silent = {Command::SetPowerKey};
    const std::uint64_t key = sim.request(req::BoardCommand{1, ":1.2", BusId::private_bus, {}});
    const std::uint64_t queued = sim.request(req::BoardCommand{2, ":1.2", BusId::private_bus, {}});
    sim.forget();
    const BoardState before = sim.state();

    sim.now += 5;
    const std::vector<Action> acts = sim.step(RequestInput{99, req::Shutdown{}});
    ASSERT_EQ(acts.size(), 2u);  // the preempted answer and the switch-off; nothing else
    EXPECT_EQ(std::get<act::Answer>(acts[0]), (act::Answer{key, fail("preempted by power-off")}));
    EXPECT_EQ(std::get<act::SendFrame>(acts[1]).frame, bms::encode(Command::Panel10aOff));
    EXPECT_EQ(sim.state(), before);

    sim.run_for(5000);
    EXPECT_TRUE(sim.events_of<sev::LeaseExpired>().empty());
    EXPECT_TRUE(sim.events_of<sev::HolderGone>().empty());
    EXPECT_EQ(sim.state().forced_power_off, 0u);
    EXPECT_FALSE(sim.state().holder);
    EXPECT_EQ(sim.count(Command::RequestShutdown), 0u);
    EXPECT_FALSE(sim.reply(queued));
    EXPECT_EQ(sim.reply(sim.acquire(":1.6")), fail("service shutting down"));
    EXPECT_EQ(sim.count(Command::Panel10aOn), 0u);
}

TEST(EngineShutdown, WithTheLinkDownNothingIsSent) {
    Engine engine;
    EXPECT_TRUE(engine.step(RequestInput{1, req::Shutdown{}}, 50).empty());
    EXPECT_EQ(engine.state(), BoardState{});
}

// ---- log lines --------------------------------------------------------------------------

TEST(EngineEvents, LogLines) {
    using F = std::vector<std::pair<std::string_view, std::string>>;
    struct Case {
        ServiceEvent event;
        EventLevel level;
        std::string_view message;
        F fields;
    };
    const Case cases[] = {
        {sev::LeaseExpired{":1.5"}, EventLevel::Warn, "租期到期，服務端已強制關閉面板電源",
         F{{"client", ":1.5"}}},
        {sev::HolderGone{":1.6"}, EventLevel::Warn, "租約持有者已離線，服務端已強制關閉面板電源",
         F{{"client", ":1.6"}}},
        {sev::ReadbackMismatch{2}, EventLevel::Warn, "回讀顯示面板電源未關閉，重送關閉指令",
         F{{"attempt", "2"}}},
        {sev::PanelOffFailed{}, EventLevel::Warn,
         "面板電源連續多次未能關閉——需要人工介入，裝置將持續耗電", F{}},
        {sev::TransactionTimeout{1, 0x02}, EventLevel::Debug, "交易逾時",
         F{{"command", "ReqTelemetry"}, {"attempt", "1"}}},
        {sev::CommandUnsupported{0x03}, EventLevel::Warn,
         "電池板韌體不支援此指令，已停止輪詢；面板電源狀態將無法閉環驗證",
         F{{"command", "ReqPowerStatus"}}},
        {sev::ShutdownRequested{}, EventLevel::Warn, "電池板回報關機流程已啟動，20 秒後斷電", F{}},
        {sev::ChargingChanged{true}, EventLevel::Info, "充放電狀態變化", F{{"charging", "true"}}},
        {sev::ChargingChanged{false}, EventLevel::Info, "充放電狀態變化", F{{"charging", "false"}}},
        {sev::SwitchOnRejected{":1.7", 3}, EventLevel::Warn, "電池板拒絕開啟面板電源，租約已取消",
         F{{"client", ":1.7"}, {"handle", "3"}}},
        {sev::HealthChanged{Health::no_device, Health::stale}, EventLevel::Info, "健康度變化",
         F{{"from", "no_device"}, {"to", "stale"}}},
        {sev::HealthChanged{Health::ok, Health::zero_frame}, EventLevel::Info, "健康度變化",
         F{{"from", "ok"}, {"to", "zero_frame"}}},
        {sev::HealthChanged{Health::stale, Health::no_response}, EventLevel::Info, "健康度變化",
         F{{"from", "stale"}, {"to", "no_response"}}},
    };
    for (const Case& c : cases) {
        const EventLine line = describe(c.event);
        EXPECT_EQ(line.level, c.level) << c.message;
        EXPECT_EQ(line.message, c.message);
        EXPECT_EQ(line.fields, c.fields) << c.message;
    }
}

}  // namespace
