#include "engine_sim.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "engine/limits.hpp"

namespace ck::sim {

namespace {

using bms::Command;
constexpr Millis kNever = std::numeric_limits<Millis>::max();
constexpr std::size_t kTranscriptLines = 400;

// What the board sends back for one request frame, and when.
struct BoardAnswer {
    Millis at;
    TransportEvent event;
};

struct Client {
    std::string name;
    BusId bus;
    std::optional<std::uint32_t> uid;     // its user; unknown for some
    std::optional<std::uint32_t> handle;  // the handle its last Acquire was answered with
};

struct Outstanding {
    Millis since;
    RequestKind kind;
};

enum Op : std::uint8_t {
    kAdvance,
    kAcquire,
    kRelease,
    kReleaseByClient,
    kClientGone,
    kSilence,
    kNoise,
    kLinkDrop,
    kLegacyCall,
    kBoardCommand,
    kLatency,
    kRefuseOn,
    kShutdown,
    kCommandBurst,
    kIgnoreCommands,
    kOpCount
};

// A board answering within this is prompt: the poll promise is judged while it is.
constexpr Millis kPromptLatencyMs = 100;

}  // namespace

struct World::Impl {
    Engine engine;
    Millis now = 0;
    Millis wake = 100;
    std::optional<Millis> last_tick;
    std::uint64_t next_id = 1;

    // The board.
    bool link_up = false;
    Millis reconnect_at = kNever;
    Millis silent_until = 0;
    Millis noisy_until = 0;
    Millis latency = 20;
    bool refuse_on = false;
    bool ignores_commands = false;  // SetPowerKey and RequestShutdown go unanswered
    bool has_power_status = true;
    bool output = false;
    std::deque<BoardAnswer> answers;  // in arrival order
    // Since when the board has answered every request (link up, no silence, no noise, in time).
    std::optional<Millis> answering_since;
    std::optional<Millis> prompt_since;  // answering polls within kPromptLatencyMs since
    std::optional<Millis> off_since;     // since when no lease holds

    // The service side.
    std::vector<Client> clients;
    std::set<std::string> gone;  // names of clients that left
    std::uint32_t next_client = 1;
    std::map<std::uint64_t, Outstanding> outstanding;
    std::optional<Millis> last_link_event;
    std::optional<Millis> link_down_since;
    std::optional<Millis> last_off_sent;
    std::optional<Millis> last_send;
    std::optional<Millis> last_answer;
    std::map<std::uint8_t, Millis> last_poll;  // when each kind of poll last went out
    std::set<std::uint64_t> refused_now;       // requests refused for too many commands
    Millis worst_late = 0;
    bool shut_down = false;

    std::deque<std::string> lines;
    std::optional<std::string> broken;

    void note(std::string line) {
        lines.push_back(fmt::format("{:>8} {}", now, line));
        if (lines.size() > kTranscriptLines) lines.pop_front();
    }

    void fail(std::string what) {
        if (!broken) broken = fmt::format("at {} ms: {}", now, what);
    }

    bool board_hears() const { return link_up && now >= silent_until; }
    bool board_answers_well() const {
        return board_hears() && now >= noisy_until && latency < detail::kAnswerWindowMs;
    }
    void track_answering() {
        if (board_answers_well()) {
            if (!answering_since) answering_since = now;
        } else {
            answering_since.reset();
        }
        // A firmware without power status leaves that poll unanswered until the engine gives it
        // up: the board does not answer every poll promptly until then.
        const bool status_answered = has_power_status || engine.state().power_status_support ==
                                                             PowerStatusSupport::unsupported;
        if (board_answers_well() && latency < kPromptLatencyMs && status_answered) {
            if (!prompt_since) prompt_since = now;
        } else {
            prompt_since.reset();
        }
    }

    // ---- the board -------------------------------------------------------------------------

    void board_receives(const bms::Frame& f) {
        if (!board_hears()) return;
        const auto cmd = static_cast<Command>(f[1]);
        const bool was_on = output;
        switch_output(cmd);
        if (output != was_on) note(output ? "board output on" : "board output off");
        if (cmd == Command::ReqPowerStatus && !has_power_status) return;  // old firmware
        if (ignores_commands && (cmd == Command::SetPowerKey || cmd == Command::RequestShutdown))
            return;
        TransportEvent ev = tev::Response{response_to(cmd, f[1])};
        if (now < noisy_until) ev = tev::DecodeError{bms::decode_error::BadChecksum{0, 1}};
        const Millis at = std::max(now + latency, answers.empty() ? 0 : answers.back().at);
        answers.push_back({at, std::move(ev)});
    }

    bms::Response response_to(Command cmd, std::uint8_t code) const {
        switch (cmd) {
            case Command::ReqVersion:
                return bms::Version{10, 17};
            case Command::ReqTelemetry: {
                bms::Telemetry t;
                t.voltage_mv = 25200;
                t.current_ma = -1500;
                t.cells_mv.fill(4200);
                t.soc = 80;
                t.soh = 100;
                return t;
            }
            case Command::ReqPowerStatus:
                return bms::PowerStatus{static_cast<std::uint8_t>(
                    bms::power_bit::kBatteryPresent | (output ? bms::power_bit::kPanel10aOn : 0))};
            case Command::ReqPowerKeyState:
                return bms::PowerKeyState{false};
            case Command::Panel10aOn:
                return bms::Ack{code, !refuse_on};
            default:
                return bms::Ack{code, true};
        }
    }

    void switch_output(Command cmd) {
        if (cmd == Command::Panel10aOn && !refuse_on) output = true;
        if (cmd == Command::Panel10aOff) output = false;
    }

    // ---- the loop ------------------------------------------------------------------------

    void step(const Input& in) {
        const bool tick = std::holds_alternative<Tick>(in);
        const auto* request = std::get_if<RequestInput>(&in);
        const std::optional<std::string> holder_before = engine.state().holder;
        std::vector<Action> acts = engine.step(in, now);

        bool ended = false;
        bool off_sent = false;
        for (const Action& a : acts) {
            if (const auto* s = std::get_if<act::SendFrame>(&a)) {
                check_send(s->frame);
                check_poll(s->frame[1], true);
                check_rest(s->frame[1]);
                if (s->frame[1] == bms::code(Command::Panel10aOff)) off_sent = true;
                last_send = now;
                note(fmt::format("send {}{}", bms::command_name(s->frame[1]).value_or("?"),
                                 board_hears() ? "" : " (lost)"));
                board_receives(s->frame);
            } else if (const auto* w = std::get_if<act::WakeAt>(&a)) {
                wake = w->at;
            } else if (const auto* an = std::get_if<act::Answer>(&a)) {
                on_answer(an->id, an->reply);
            } else if (const auto* e = std::get_if<act::Emit>(&a)) {
                if (std::holds_alternative<sev::LeaseExpired>(e->event) ||
                    std::holds_alternative<sev::HolderGone>(e->event)) {
                    ended = true;
                }
            }
        }
        if (ended && link_up && !off_sent) fail("a lease ended without a switch-off going out");

        const BoardState& s = engine.state();
        if (s.holder) {
            off_since.reset();
            if (tick && s.expires_in_ms == 0) fail("a lease outlived its expiry at a timer step");
        } else if (!off_since) {
            off_since = now;
        }
        if (request && std::holds_alternative<req::ClientGone>(request->kind)) {
            const auto& g = std::get<req::ClientGone>(request->kind);
            if (holder_before == g.name && s.holder == g.name)
                fail("the holder's departure reached the engine and the lease stayed");
        }
        check_holder();
        check_output();
        check_footprint();
    }

    // The output rests kMinOffMs after a switch-off before it is switched on again.
    void check_rest(std::uint8_t code) {
        if (code == bms::code(Command::Panel10aOff)) last_off_sent = now;
        if (code == bms::code(Command::Panel10aOn) && last_off_sent &&
            now < *last_off_sent + detail::kMinOffMs)
            fail(fmt::format("switch-on {} ms after a switch-off", now - *last_off_sent));
    }

    // What the engine keeps stays bounded whatever the board and the clients do.
    void check_footprint() {
        const Engine::Footprint f = engine.footprint();
        if (f.cut_short > detail::kMaxCutShort)
            fail(fmt::format("{} transactions cut short remembered", f.cut_short));
        if (f.own_queue > 16) fail(fmt::format("{} own commands queued", f.own_queue));
        if (f.client_commands > f.clients * detail::kMaxClientCommands)
            fail(fmt::format("{} client commands for {} clients", f.client_commands, f.clients));
    }

    void check_send(const bms::Frame& f) {
        // One frame in flight: a new one goes out only after an answer, a time-out, a link
        // event, or to switch the panel (which cuts the transaction in flight short).
        if (!last_send) return;
        const bool panel =
            f[1] == bms::code(Command::Panel10aOn) || f[1] == bms::code(Command::Panel10aOff);
        const bool answered = last_answer && *last_answer >= *last_send;
        const bool timed_out = now >= *last_send + detail::kAnswerWindowMs;
        const bool link_event = last_link_event && *last_link_event >= *last_send;
        if (!panel && !answered && !timed_out && !link_event)
            fail(fmt::format("{} sent while another frame was in flight",
                             bms::command_name(f[1]).value_or("?")));
    }

    // The poll promise: while the link stays up and the board answers polls promptly, a
    // telemetry or power-key poll goes out at most kPollLateBoundMs after it was due, however
    // many client commands wait. `sent`: one goes out now; otherwise a check for one overdue.
    void check_poll(std::uint8_t code, bool sent) {
        const Millis period = code == bms::code(Command::ReqTelemetry) ? detail::kSlowPollMs
                              : code == bms::code(Command::ReqPowerKeyState)
                                  ? detail::kPowerKeyPollMs
                                  : 0;
        if (period == 0) return;
        auto it = last_poll.find(code);
        if (it != last_poll.end()) {
            const Millis prev = it->second;
            const bool judged = link_up && !shut_down && prompt_since && *prompt_since <= prev &&
                                !(last_link_event && *last_link_event >= prev);
            if (judged && now > prev + period) {
                const Millis late = now - prev - period;
                if (sent) worst_late = std::max(worst_late, late);
                if (late > kPollLateBoundMs)
                    fail(fmt::format("{} went out {} ms after it was due (the previous at {})",
                                     bms::command_name(code).value_or("?"), late, prev));
            }
        }
        if (sent) last_poll[code] = now;
    }

    // Board commands waiting of the connection, or with `per_user`, of its user (the connection
    // alone when its user is unknown).
    std::size_t board_commands_waiting(const Client& c, bool per_user) const {
        std::size_t n = 0;
        for (const auto& [id, o] : outstanding)
            if (const auto* b = std::get_if<req::BoardCommand>(&o.kind)) {
                const bool same_user = per_user && c.uid && b->uid == c.uid;
                if (same_user || (b->client == c.name && b->bus == c.bus)) ++n;
            }
        return n;
    }

    // One board command from c: refused at once exactly when its user already has the most it
    // may have waiting.
    void board_command(const Client& c, std::uint8_t command) {
        const std::size_t before = board_commands_waiting(c, true);
        const std::uint64_t id = request(req::BoardCommand{command, c.name, c.bus, c.uid});
        const bool refused = refused_now.count(id) != 0;
        // (After a shutdown the engine has forgotten work the outstanding list still holds.)
        if (!shut_down && refused != (before >= detail::kMaxClientCommands))
            fail(fmt::format("board command {} of {} with {} waiting was {}", id, c.name, before,
                             refused ? "refused" : "taken"));
    }

    void leave(std::size_t i) {
        const Client c = clients[i];
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        gone.insert(c.name);
        note(fmt::format("gone {}", c.name));
        request(req::ClientGone{c.name, c.bus}, false);
        // Its commands that have not gone out are withdrawn; at most the one on the wire stays.
        if (!shut_down && board_commands_waiting(c, false) > 1)
            fail(fmt::format("commands of {} kept after it left", c.name));
    }

    void on_answer(std::uint64_t id, const Reply& reply) {
        auto it = outstanding.find(id);
        if (it == outstanding.end()) {
            fail(fmt::format("request {} answered twice or never asked", id));
            return;
        }
        if (const auto* a = std::get_if<req::Acquire>(&it->second.kind)) {
            for (Client& c : clients)
                if (c.name == a->client && c.bus == a->bus && reply.ok) c.handle = reply.value;
        }
        if (!reply.ok && reply.error == failure::kTooManyCommands) refused_now.insert(id);
        note(fmt::format("answer {} {}", id,
                         reply.ok ? fmt::format("ok {}", reply.value) : reply.error));
        outstanding.erase(it);
    }

    // Client names are unique across both buses here, so the name alone tells the holder.
    void check_holder() {
        const BoardState& s = engine.state();
        if (s.holder && gone.count(*s.holder))
            fail("a lease is held by a client that left: " + *s.holder);
    }

    void check_output() {
        if (!output || shut_down) return;
        if (!off_since || !answering_since) return;
        const Millis calm = std::max(*off_since, *answering_since);
        if (now >= calm + kOffBoundMs)
            fail(fmt::format("output on {} ms after the board answered with no lease held",
                             now - calm));
    }

    // Every request is answered, a link loss included; only a shutdown drops board work. A
    // board command that arrived with the link down is answered within kNoBoardWaitMs while
    // the link stays down (a timer step at most 1 ms late).
    void check_outstanding() {
        for (const auto& [id, o] : outstanding) {
            if (shut_down) continue;
            if (now >= o.since + kAnswerBoundMs) fail(fmt::format("request {} never answered", id));
            const bool unlinked = link_down_since && *link_down_since <= o.since;
            if (unlinked && std::holds_alternative<req::BoardCommand>(o.kind) &&
                now > o.since + detail::kNoBoardWaitMs + 1)
                fail(fmt::format("board command {} waited {} ms for a missing board", id,
                                 now - o.since));
        }
    }

    // Runs the loop until `until`: board answers, reconnects and timer steps in time order.
    void run_until(Millis until) {
        for (;;) {
            const Millis tick_at = std::max({wake, last_tick ? *last_tick + 1 : 0, now});
            const Millis answer_at = answers.empty() ? kNever : answers.front().at;
            const Millis next = std::min({tick_at, answer_at, reconnect_at});
            if (next > until || broken) break;
            now = next;
            track_answering();
            if (reconnect_at == next) {
                reconnect_at = kNever;
                connect();
            } else if (answer_at == next) {
                TransportEvent ev = std::move(answers.front().event);
                answers.pop_front();
                if (std::holds_alternative<tev::Response>(ev)) last_answer = now;
                step(Input{std::move(ev)});
            } else {
                last_tick = now;
                step(Input{Tick{}});
            }
        }
        if (!broken) now = std::max(now, until);
        track_answering();
        check_output();
        check_outstanding();
        check_poll(bms::code(Command::ReqTelemetry), false);
        check_poll(bms::code(Command::ReqPowerKeyState), false);
    }

    void connect() {
        link_up = true;
        link_down_since.reset();
        last_link_event = now;
        note("link up");
        track_answering();
        step(Input{TransportEvent{tev::Connected{}}});
    }

    std::uint64_t request(RequestKind kind, bool replied = true) {
        const std::uint64_t id = next_id++;
        refused_now.clear();
        if (replied) outstanding.emplace(id, Outstanding{now, kind});
        step(Input{RequestInput{id, std::move(kind), false}});
        return id;
    }

    Client& client(std::uint32_t arg) {
        // A new client now and then; names are never reused, as on a real bus.
        if (clients.empty() || (arg & 0x7) == 0) {
            const BusId bus = (arg & 0x8) ? BusId::system_bus : BusId::private_bus;
            // Three users with several connections each, and connections of unknown users.
            const std::uint32_t user = (arg >> 24) % 4;
            const std::optional<std::uint32_t> uid =
                user == 3 ? std::nullopt : std::optional<std::uint32_t>(1000 + user);
            clients.push_back({fmt::format(":1.{}", next_client++), bus, uid, std::nullopt});
        }
        return clients[(arg >> 4) % clients.size()];
    }

    void apply(std::uint8_t kind, std::uint32_t arg) {
        if (broken) return;
        if (now == 0 && !link_up) {
            reconnect_at = kNever;
            connect();
        }
        switch (static_cast<Op>(kind % kOpCount)) {
            case kAdvance: {
                const Millis d = arg % 4000;
                note(fmt::format("advance {}", d));
                run_until(now + d);
                return;
            }
            case kAcquire: {
                Client& c = client(arg);
                const std::uint32_t timeout =
                    (arg >> 8) % 4 == 0 ? (arg >> 10) : (arg >> 10) % 20000;
                note(fmt::format("acquire {} {}", c.name, timeout));
                request(req::Acquire{c.name, timeout, c.bus});
                break;
            }
            case kRelease: {
                Client& c = client(arg);
                const std::uint32_t handle =
                    (c.handle && (arg & 0x100) == 0) ? *c.handle : (arg >> 9) % 8;
                note(fmt::format("release {} {}", c.name, handle));
                request(req::Release{handle, c.name, c.bus});
                break;
            }
            case kReleaseByClient: {
                Client& c = client(arg);
                note(fmt::format("release-by-client {}", c.name));
                request(req::ReleaseByClient{c.name, c.bus}, false);
                break;
            }
            case kClientGone: {
                if (clients.empty()) break;
                leave(arg % clients.size());
                break;
            }
            case kSilence: {
                silent_until = now + arg % 15000;
                note(fmt::format("silent until {}", silent_until));
                break;
            }
            case kNoise: {
                noisy_until = now + arg % 10000;
                note(fmt::format("noise until {}", noisy_until));
                break;
            }
            case kLinkDrop: {
                if (!link_up) break;
                link_up = false;
                answers.clear();
                last_link_event = now;
                link_down_since = now;
                // Mostly back soon; now and then gone for longer than a command waits for it.
                reconnect_at = now + ((arg >> 16) % 4 == 0 ? 4000 + arg % 6000 : arg % 3000);
                note(fmt::format("link down until {}", reconnect_at));
                step(Input{TransportEvent{tev::Disconnected{}}});
                break;
            }
            case kLegacyCall:
                note("legacy call");
                request(req::LegacyCall{}, false);
                break;
            case kBoardCommand: {
                const Client c = client(arg);
                const auto command = static_cast<std::uint8_t>((arg >> 12) % 3);
                note(fmt::format("board command {} {}", c.name, command));
                board_command(c, command);
                break;
            }
            case kCommandBurst: {
                // Many commands at once, often from a client that leaves right after.
                const Client c = client(arg);
                const unsigned n = 1 + (arg >> 12) % 40;
                const auto command = static_cast<std::uint8_t>((arg >> 20) % 3);
                note(fmt::format("burst of {} board commands {} from {}", n, command, c.name));
                for (unsigned i = 0; i < n && !broken; ++i)
                    board_command(c, command);
                if ((arg >> 28) & 1) {
                    for (std::size_t i = 0; i < clients.size(); ++i)
                        if (clients[i].name == c.name) {
                            leave(i);
                            break;
                        }
                }
                break;
            }
            case kIgnoreCommands:
                ignores_commands = !ignores_commands;
                note(fmt::format("board ignores power-key and power-off commands: {}",
                                 ignores_commands));
                break;
            case kLatency:
                latency = (arg % 8 == 0) ? 400 + arg % 400 : arg % 80;
                note(fmt::format("latency {}", latency));
                break;
            case kRefuseOn:
                refuse_on = !refuse_on;
                if ((arg & 0xff) == 0) has_power_status = !has_power_status;
                note(fmt::format("refuse-on {} power-status {}", refuse_on, has_power_status));
                break;
            case kShutdown:
                // Rare: most sessions should run long without it.
                if (arg % 16 != 0 || shut_down) break;
                note("shutdown");
                shut_down = true;
                request(req::Shutdown{}, false);
                break;
            case kOpCount:
                break;
        }
        track_answering();
        check_outstanding();
    }
};

World::World() : impl_(std::make_unique<Impl>()) {}
World::~World() = default;
World::World(World&&) noexcept = default;
World& World::operator=(World&&) noexcept = default;

void World::apply(std::uint8_t kind, std::uint32_t arg) {
    impl_->apply(kind, arg);
}

std::optional<std::string> World::violation() const {
    if (!impl_->broken) return std::nullopt;
    return *impl_->broken + "\n" + transcript();
}

std::string World::transcript() const {
    std::string out;
    for (const std::string& l : impl_->lines)
        out += l + "\n";
    return out;
}

std::uint64_t World::now() const {
    return impl_->now;
}

std::uint64_t World::worst_poll_lateness() const {
    return impl_->worst_late;
}

}  // namespace ck::sim
