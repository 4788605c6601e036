#include "engine/engine.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <string>

#include "engine/board_model.hpp"
#include "engine/limits.hpp"

namespace ck {

using namespace detail;
using bms::Command;

namespace {

using RequestId = std::uint64_t;

// A connection: a unique bus name on one bus.
struct Sender {
    std::string name;
    BusId bus;
    bool operator==(const Sender&) const = default;
};

// Whom a board command counts against for the limit and the turns: the caller's user, or its
// connection alone when the user is unknown.
struct ClientKey {
    std::optional<std::uint32_t> uid;
    Sender sender;
    bool operator==(const ClientKey&) const = default;

    static ClientKey of(const req::BoardCommand& r) {
        if (r.uid) return ClientKey{r.uid, {}};
        return ClientKey{std::nullopt, Sender{r.client, r.bus}};
    }
};

struct QueuedCommand {
    std::optional<RequestId> id;
    bms::Frame frame;
    std::uint8_t command;
};

// A client's board command, with the connection that sent it and when it arrived.
struct ClientCommand {
    QueuedCommand q;
    Sender sender;
    Millis since;
};

// One client's board commands, in the order it sent them.
struct ClientCommands {
    ClientKey client;
    std::deque<ClientCommand> commands;
};

struct Transaction {
    std::optional<RequestId> id;
    Millis sent;
    std::uint8_t command;
    bms::Frame frame;
    std::uint8_t attempt;
    std::optional<ClientKey> client;  // set for a client's board command
};

bool is_panel_switch(std::uint8_t command) {
    return command == bms::code(Command::Panel10aOn) || command == bms::code(Command::Panel10aOff);
}

struct Lease {
    std::string holder;
    BusId bus;
    Millis expiry;
    std::uint32_t handle;
    Millis on_at;  // when its switch-on may go out: its time counts from then
};

// An Acquire whose answer waits for the board's acknowledgement of Panel10aOn.
struct PendingAcquire {
    RequestId id;
    std::uint32_t handle;
    std::string client;
    Millis since;
};

Millis elapsed(Millis now, Millis then) {
    return now > then ? now - then : 0;
}

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// clang 16 does not deduce an aggregate's template arguments by itself (the fuzz build).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

struct Engine::Impl {
    BoardModel model;
    std::optional<Transaction> txn;
    std::deque<QueuedCommand> queue;          // the service's own work; panel switches in front
    std::deque<ClientCommands> client_queue;  // clients in turn, the next one in front
    unsigned own_streak = 0;  // own transactions started in a row while client commands waited

    std::optional<Lease> lease;
    std::uint32_t next_handle = 1;
    std::optional<PendingAcquire> pending_acquire;
    bool panel_wanted = false;
    std::optional<Millis> switch_on_at;  // a lease's switch-on waits for the minimum off time
    std::optional<Millis> last_off_sent;
    std::optional<Millis> link_down_since;
    std::optional<Millis> last_panel_command;
    std::optional<Millis> readback_due;
    std::uint32_t mismatches = 0;

    // Give-up bookkeeping. Silence alone proves nothing about the firmware: a ReqPowerStatus
    // given up counts as "not supported" only when the board answered the transaction before
    // it and answers the one after it. A switch-off given up while nobody wants the output is
    // sent again, and a given-up readback asked again, as soon as the board answers.
    bool previous_answered = false;     // the last finished transaction got an answer
    bool power_status_verdict = false;  // a ReqPowerStatus was given up between answers
    bool resend_off = false;
    bool recheck_power = false;

    // Transactions cut short by a panel switch: the board may still answer them, and such a
    // late answer must not pass for the answer to the transaction now in flight (a stale
    // acknowledgement of one switch-off would otherwise confirm a later one that was lost).
    struct Abandoned {
        std::uint8_t command;
        Millis until;  // its answer window
    };
    std::deque<Abandoned> abandoned;

    bool shutting_down = false;
    bool shutdown_request_seen = false;
    power::PowerPolicy policy;

    std::optional<Millis> last_legacy_activity;
    Millis next_poll_due = 0;
    std::uint64_t poll_counter = 0;
    Millis next_power_key_poll = 0;
    Millis now = 0;

    // Actions of the step being run.
    std::vector<Action> out;

    BoardState& bs() { return model.state(); }
    bool power_status_unsupported() const {
        return model.state().power_status_support == PowerStatusSupport::unsupported;
    }

    void answer(RequestId id, Reply reply) { out.emplace_back(act::Answer{id, std::move(reply)}); }
    void emit(ServiceEvent e) { out.emplace_back(act::Emit{std::move(e)}); }
    void send(const bms::Frame& f) { out.emplace_back(act::SendFrame{f}); }

    // ---- command queue -------------------------------------------------------------------

    void queue_back(Command c, std::uint8_t arg = 0, std::optional<RequestId> id = std::nullopt) {
        queue.push_back(QueuedCommand{id, bms::encode(c, arg), bms::code(c)});
    }

    // A switch-off goes first and cuts the transaction in flight short.
    void queue_front_off() {
        bool on_cut = false;
        if (txn) {
            if (txn->id) answer(*txn->id, Reply::failure(failure::kPreempted));
            on_cut = txn->command == bms::code(Command::Panel10aOn);
            abandon();
        }
        // A switch-on still waiting behind would turn the output back on right after this
        // switch-off; it is withdrawn. Its acquirer gets the answer the acknowledgement would
        // have given, so the call is not left hanging; the same when the switch-on in flight
        // is cut short (its late acknowledgement then settles nothing).
        const auto on = std::remove_if(queue.begin(), queue.end(), [](const QueuedCommand& q) {
            return q.command == bms::code(Command::Panel10aOn);
        });
        if (on != queue.end()) {
            queue.erase(on, queue.end());
            on_cut = true;
        }
        if (on_cut) answer_pending_acquire();
        if (!queue.empty() && queue.front().command == bms::code(Command::Panel10aOff)) return;
        queue.push_front(QueuedCommand{std::nullopt, bms::encode(Command::Panel10aOff),
                                       bms::code(Command::Panel10aOff)});
    }

    // The acquire whose switch-on will not be acknowledged gets the answer the acknowledgement
    // would have given: the lease was granted.
    void answer_pending_acquire() {
        if (!pending_acquire) return;
        answer(pending_acquire->id, Reply::success(pending_acquire->handle));
        pending_acquire.reset();
    }

    // A switch-on goes first; it displaces a poll in flight but not a command someone waits for.
    void queue_front_on() {
        if (txn && !txn->id) abandon();
        queue.push_front(QueuedCommand{std::nullopt, bms::encode(Command::Panel10aOn),
                                       bms::code(Command::Panel10aOn)});
    }

    void abandon() {
        prune_abandoned();
        abandoned.push_back({txn->command, txn->sent + kAnswerWindowMs});
        if (abandoned.size() > kMaxCutShort) abandoned.pop_front();
        txn.reset();
    }

    // A board that stays silent never answers what was cut short: the record keeps only what may
    // still be answered.
    void prune_abandoned() {
        std::erase_if(abandoned, [&](const Abandoned& a) { return now > a.until; });
    }

    // The command a response answers.
    static std::uint8_t answered_command(const bms::Response& r) {
        return std::visit(
            Overloaded{
                [](const bms::Version&) { return bms::code(Command::ReqVersion); },
                [](const bms::Telemetry&) { return bms::code(Command::ReqTelemetry); },
                [](const bms::PowerStatus&) { return bms::code(Command::ReqPowerStatus); },
                [](const bms::Ack& a) { return a.command; },
                [](const bms::PowerKeyState&) { return bms::code(Command::ReqPowerKeyState); },
            },
            r);
    }

    // Whether r is the late answer of a transaction cut short (consumed if so).
    bool late_answer(const bms::Response& r) {
        prune_abandoned();
        const std::uint8_t command = answered_command(r);
        auto it = std::find_if(abandoned.begin(), abandoned.end(),
                               [&](const Abandoned& a) { return a.command == command; });
        if (it == abandoned.end()) return false;
        abandoned.erase(it);
        return true;
    }

    // The next transaction, by the rule of the engine's header: panel switches first, then
    // the service's own work, with a client command after every kOwnTurnsBeforeClient own
    // transactions while clients wait; clients take turns.
    void start_next() {
        if (txn || !model.link_up()) return;
        const bool panel_first = !queue.empty() && is_panel_switch(queue.front().command);
        const bool client_turn =
            !client_queue.empty() && (queue.empty() || own_streak >= kOwnTurnsBeforeClient);
        QueuedCommand q{};
        std::optional<ClientKey> client;
        if (!panel_first && client_turn) {
            ClientCommands turn = std::move(client_queue.front());
            client_queue.pop_front();
            q = std::move(turn.commands.front().q);
            turn.commands.pop_front();
            client = turn.client;
            if (!turn.commands.empty()) client_queue.push_back(std::move(turn));
            own_streak = 0;
        } else if (!queue.empty()) {
            q = queue.front();
            queue.pop_front();
            if (!client_queue.empty()) ++own_streak;
        } else {
            return;
        }
        if (is_panel_switch(q.command)) {
            last_panel_command = now;
            readback_due = now + kReadbackDelayMs;
        }
        if (q.command == bms::code(Command::Panel10aOff)) last_off_sent = now;
        txn = Transaction{q.id, now, q.command, q.frame, 0, std::move(client)};
        send(q.frame);
    }

    // Board commands of `client` waiting or in flight.
    std::size_t commands_of(const ClientKey& client) const {
        std::size_t n = txn && txn->client == client ? 1 : 0;
        for (const ClientCommands& c : client_queue)
            if (c.client == client) n += c.commands.size();
        return n;
    }

    // Whether a command with this code waits in the own queue (or, with in_flight, is on the
    // wire as the transaction in flight).
    bool own_waiting(Command c, bool in_flight) const {
        if (in_flight && txn && txn->command == bms::code(c)) return true;
        return std::any_of(queue.begin(), queue.end(),
                           [&](const QueuedCommand& q) { return q.command == bms::code(c); });
    }

    // Answers every request whose command waits (and the one in flight) with `why`, and forgets
    // them.
    void drop_board_work(std::string_view why) {
        if (txn && txn->id) answer(*txn->id, Reply::failure(why));
        txn.reset();
        for (const QueuedCommand& q : queue)
            if (q.id) answer(*q.id, Reply::failure(why));
        queue.clear();
        for (const ClientCommands& c : client_queue)
            for (const ClientCommand& cc : c.commands)
                if (cc.q.id) answer(*cc.q.id, Reply::failure(why));
        client_queue.clear();
        own_streak = 0;
    }

    // ---- lease ---------------------------------------------------------------------------

    bool holds(std::string_view client, BusId bus) const {
        return lease && lease->bus == bus && lease->holder == client;
    }

    void end_lease(bool forced) {
        lease.reset();
        // A lease that ends before its switch-on went out was granted all the same.
        if (switch_on_at) {
            switch_on_at.reset();
            answer_pending_acquire();
        }
        if (forced) ++bs().forced_power_off;
        panel_wanted = false;
        mismatches = 0;
        queue_front_off();
    }

    void on_acquire(RequestId id, const req::Acquire& r) {
        if (shutting_down) {
            answer(id, Reply::failure(failure::kShuttingDown));
            return;
        }
        const Millis timeout = std::min<Millis>(r.timeout_ms, kMaxLeaseMs);
        if (holds(r.client, r.bus)) {
            lease->expiry = std::max(now, lease->on_at) + timeout;
            answer(id, Reply::success(lease->handle));
            return;
        }
        if (lease) {
            answer(id, Reply::failure(failure::kAlreadyHeld));
            return;
        }
        const std::uint32_t handle = next_handle;
        next_handle = handle_after(handle);
        // The output rests kMinOffMs after a switch-off before it is switched on again; the
        // lease's time starts then.
        const Millis on_at = last_off_sent ? std::max(now, *last_off_sent + kMinOffMs) : now;
        lease = Lease{r.client, r.bus, on_at + timeout, handle, on_at};
        panel_wanted = true;
        resend_off = false;
        mismatches = 0;
        if (on_at <= now) {
            queue_front_on();
        } else {
            switch_on_at = on_at;
        }
        // An earlier acquire still waiting (its switch-on lost with the link) is answered, not
        // dropped: its caller's reply slot would otherwise be kept for good.
        answer_pending_acquire();
        pending_acquire = PendingAcquire{id, handle, r.client, now};
    }

    // The deferred switch-on of a lease, once the output has rested long enough.
    void switch_on_when_rested() {
        if (!switch_on_at || now < *switch_on_at) return;
        // A switch-off sent again meanwhile (its retries) starts the rest anew; the lease's
        // time moves with its switch-on.
        if (last_off_sent && now < *last_off_sent + kMinOffMs) {
            const Millis later = *last_off_sent + kMinOffMs;
            if (lease) {
                lease->expiry += later - lease->on_at;
                lease->on_at = later;
            }
            switch_on_at = later;
            return;
        }
        switch_on_at.reset();
        if (lease && panel_wanted) queue_front_on();
    }

    void on_release(RequestId id, const req::Release& r) {
        // Only the holder may release: handles are small sequential numbers, and another
        // client must not be able to cut the panel power. A foreign caller sees the same
        // failure as an unknown handle, so handles do not leak.
        if (lease && lease->handle == r.handle && holds(r.client, r.bus)) {
            end_lease(false);
            answer(id, Reply::success());
        } else {
            answer(id, Reply::failure(failure::kInvalidHandle));
        }
    }

    void on_release_by_client(const req::ReleaseByClient& r) {
        // The loop has already answered this request.
        if (holds(r.client, r.bus)) end_lease(false);
    }

    void on_client_gone(const req::ClientGone& r) {
        // Nobody can receive the answers of a departed client's commands: they are withdrawn
        // (the one in flight is on the wire already and runs to its end).
        // Other connections of the same user keep theirs.
        const Sender gone{r.name, r.bus};
        for (ClientCommands& c : client_queue) {
            std::erase_if(c.commands, [&](const ClientCommand& cc) {
                if (cc.sender != gone) return false;
                if (cc.q.id) answer(*cc.q.id, Reply::failure(failure::kClientGone));
                return true;
            });
        }
        std::erase_if(client_queue, [](const ClientCommands& c) { return c.commands.empty(); });
        if (!holds(r.name, r.bus)) return;
        emit(sev::HolderGone{lease->holder});
        end_lease(true);
    }

    void check_lease_expiry() {
        if (!lease || now < lease->expiry) return;
        emit(sev::LeaseExpired{lease->holder});
        end_lease(true);
    }

    void settle_acquire(bool accepted) {
        if (!pending_acquire) return;
        const PendingAcquire p = *pending_acquire;
        pending_acquire.reset();
        if (accepted) {
            answer(p.id, Reply::success(p.handle));
            return;
        }
        // The board refused: the lease ends, and like every lease that ends it switches the
        // output off. The refusal says this send switched nothing on, not that the output is
        // off: an earlier send whose acknowledgement was lost, or an output that was stuck on,
        // may have left it on, and a readback right after a switch-on would be ignored.
        if (lease && lease->handle == p.handle) lease.reset();
        panel_wanted = false;
        emit(sev::SwitchOnRejected{p.client, p.handle});
        answer(p.id, Reply::failure(failure::kRejected));
        queue_front_off();
    }

    void verify_readback(std::uint8_t bits) {
        const bool on = (bits & bms::power_bit::kPanel10aOn) != 0;
        const bool recent =
            last_panel_command && elapsed(now, *last_panel_command) < kSwitchSettleMs;
        if (on == panel_wanted) {
            if (!recent) mismatches = 0;
            return;
        }
        if (recent) return;  // the board may still be switching
        ++mismatches;
        if (!panel_wanted) {
            ++bs().power_off_retries;
            queue_front_off();
            if (mismatches <= 2) {
                emit(sev::ReadbackMismatch{mismatches});
            } else {
                emit(sev::PanelOffFailed{});
            }
        } else if (!switch_on_at) {
            queue_front_on();
        }
    }

    // ---- board commands and power key ----------------------------------------------------

    void on_board_command(RequestId id, const req::BoardCommand& r) {
        if (r.command > 2) {
            answer(id, Reply::failure("invalid board command"));
            return;
        }
        ClientKey client = ClientKey::of(r);
        if (commands_of(client) >= kMaxClientCommands) {
            answer(id, Reply::failure(failure::kTooManyCommands));
            return;
        }
        const Command c = r.command == 2 ? Command::RequestShutdown : Command::SetPowerKey;
        const std::uint8_t arg = r.command == 2 ? 0 : r.command;
        ClientCommand q{QueuedCommand{id, bms::encode(c, arg), bms::code(c)},
                        Sender{r.client, r.bus}, now};
        auto it = std::find_if(client_queue.begin(), client_queue.end(),
                               [&](const ClientCommands& x) { return x.client == client; });
        if (it != client_queue.end()) {
            it->commands.push_back(std::move(q));
        } else {
            client_queue.push_back(ClientCommands{std::move(client), {std::move(q)}});
        }
    }

    void on_power_key_state(const bms::PowerKeyState& k) {
        if (!k.shutdown_started || shutdown_request_seen) return;
        countdown_started();
        queue_back(Command::AckShutdown);
    }

    // The board's countdown runs: told once.
    void countdown_started() {
        if (shutdown_request_seen) return;
        shutdown_request_seen = true;
        emit(sev::ShutdownRequested{});
    }

    // ---- low battery ---------------------------------------------------------------------

    // The policy reads the time estimate of this very sample, so it is brought up to date first.
    void on_power_sample(const bms::Telemetry& t) {
        model.refresh_estimate(now);
        const BoardState& s = bs();
        const power::Reading r{t.soc, t.work_state, t.current_ma > 0, s.time_to_empty_s,
                               s.time_uncertainty_s};
        apply_verdict(policy.sample(r, now), &t);
    }

    // t: the telemetry of this step, if any (else the last accepted one gives the readings).
    void apply_verdict(const power::Verdict& v, const bms::Telemetry* t) {
        if (!t && bs().telemetry) t = &*bs().telemetry;
        const bms::Telemetry none{};
        const bms::Telemetry& r = t ? *t : none;
        if (v.level != bs().warning_level) {
            emit(sev::WarningLevelChanged{bs().warning_level, v.level, r.soc, r.work_state});
            bs().warning_level = v.level;
        }
        if (!v.start_action || shutting_down) return;
        emit(sev::LowBatteryShutdown{r.soc, r.voltage_mv, r.current_ma, r.work_state,
                                     bs().time_to_empty_s, bs().time_uncertainty_s});
        if (shutdown_request_seen) return;  // the board's countdown already runs
        countdown_started();
        queue_back(Command::RequestShutdown);
    }

    void on_shutdown(Millis t) {
        now = t;
        shutting_down = true;
        lease.reset();
        panel_wanted = false;
        switch_on_at.reset();
        queue.clear();
        client_queue.clear();
        own_streak = 0;
        queue_front_off();
        start_next();
    }

    // ---- transport events ----------------------------------------------------------------

    // Returns the request id of the transaction the frame completed, if it had one.
    std::optional<RequestId> on_response(const bms::Response& r) {
        model.note_frame(now);
        std::optional<RequestId> done;
        // A late answer is still news about the board, but completes nothing; nor does an
        // answer to another command than the one in flight (a second answer to an earlier
        // command sent twice must not pass for the acknowledgement of a lost switch-off).
        const bool late = late_answer(r);
        if (txn && !late && answered_command(r) == txn->command) {
            done = txn->id;
            const bool was_power_status = txn->command == bms::code(Command::ReqPowerStatus);
            txn.reset();
            if (power_status_verdict && !was_power_status) mark_power_status_unsupported();
            power_status_verdict = false;
            previous_answered = true;
        }
        board_answers_again();
        std::visit(Overloaded{
                       [&](const bms::Version& v) { model.apply_version(v); },
                       [&](const bms::Telemetry& t) {
                           if (model.apply_telemetry(t, now, out)) on_power_sample(t);
                       },
                       [&](const bms::PowerStatus& p) {
                           model.apply_power_status(p.bits);
                           verify_readback(p.bits);
                       },
                       [&](const bms::Ack& a) {
                           if (a.command == bms::code(Command::Panel10aOn) && !late)
                               settle_acquire(a.accepted);
                           if (a.command == bms::code(Command::RequestShutdown) && a.accepted)
                               countdown_started();
                       },
                       [&](const bms::PowerKeyState& k) { on_power_key_state(k); },
                   },
                   r);
        return done;
    }

    void on_connected() {
        model.link_up_event(out);
        // Another link may lead to another board or firmware: ask for the power status again.
        if (power_status_unsupported()) bs().power_status_support = PowerStatusSupport::unknown;
        forget_give_ups();
        // Every link-up starts with the output off, whatever the board did meanwhile.
        panel_wanted = false;
        if (switch_on_at) {
            // The switch-on that waited for the output to rest is dropped with the rest of the
            // lease's output: the lease stands, and its acquirer is answered.
            switch_on_at.reset();
            answer_pending_acquire();
        }
        link_down_since.reset();
        queue_back(Command::Panel10aOff);
        queue_back(Command::ReqVersion);
        next_poll_due = now;
    }

    void on_disconnected() {
        // Everything queued for the board is lost with the link; its callers are told now
        // rather than left waiting for their own time-out. An acquire waiting for its switch-on
        // gets the answer a given-up switch-on gives: its lease stands.
        drop_board_work(failure::kLinkLost);
        answer_pending_acquire();
        switch_on_at.reset();
        link_down_since = now;
        forget_give_ups();
        model.link_down_event(out);
    }

    // Link-up starts with a switch-off and a readback of its own; what silence left open on
    // the old link no longer matters.
    void forget_give_ups() {
        abandoned.clear();
        previous_answered = false;
        power_status_verdict = false;
        resend_off = false;
        recheck_power = false;
    }

    void mark_power_status_unsupported() {
        if (power_status_unsupported()) return;
        bs().power_status_support = PowerStatusSupport::unsupported;
        emit(sev::CommandUnsupported{bms::code(Command::ReqPowerStatus)});
        // The requests still queued would each cost three unanswered sends ahead of the polls.
        std::erase_if(queue, [](const QueuedCommand& q) {
            return q.command == bms::code(Command::ReqPowerStatus);
        });
    }

    // The board answered a frame: redo what its silence made the engine give up.
    void board_answers_again() {
        if (resend_off) {
            resend_off = false;
            if (!panel_wanted && !shutting_down) queue_front_off();
        }
        if (recheck_power) {
            recheck_power = false;
            if (!power_status_unsupported() && !readback_due) readback_due = now;
        }
    }

    // While the link is down, what waits for the board gets its answer once it has waited
    // kNoBoardWaitMs: a board command fails, an acquire gets its handle (its lease stands).
    void answer_while_unlinked() {
        if (model.link_up()) return;
        for (ClientCommands& c : client_queue) {
            std::erase_if(c.commands, [&](const ClientCommand& cc) {
                if (now < cc.since + kNoBoardWaitMs) return false;
                if (cc.q.id) answer(*cc.q.id, Reply::failure(failure::kNotConnected));
                return true;
            });
        }
        std::erase_if(client_queue, [](const ClientCommands& c) { return c.commands.empty(); });
        if (pending_acquire && now >= pending_acquire->since + kNoBoardWaitMs)
            answer_pending_acquire();
    }

    // When the oldest wait of answer_while_unlinked ends.
    std::optional<Millis> unlinked_deadline() const {
        if (model.link_up()) return std::nullopt;
        std::optional<Millis> at;
        const auto earliest = [&](Millis t) { at = at ? std::min(*at, t) : t; };
        for (const ClientCommands& c : client_queue)
            if (!c.commands.empty()) earliest(c.commands.front().since + kNoBoardWaitMs);
        if (pending_acquire) earliest(pending_acquire->since + kNoBoardWaitMs);
        return at;
    }

    // ---- timer ---------------------------------------------------------------------------

    void check_timeout() {
        if (!txn || elapsed(now, txn->sent) < kAnswerWindowMs) return;
        ++bs().timeouts;
        emit(sev::TransactionTimeout{txn->attempt, txn->command});
        if (txn->attempt < kLastAttempt) {
            ++txn->attempt;
            txn->sent = now;
            if (txn->command == bms::code(Command::Panel10aOff)) last_off_sent = now;
            send(txn->frame);
            return;
        }
        const Transaction gone = *txn;
        txn.reset();
        const bool answered_before = previous_answered;
        previous_answered = false;
        power_status_verdict = false;
        if (gone.id) answer(*gone.id, Reply::failure(failure::kNoResponse));
        switch (gone.command) {
            case bms::code(Command::ReqTelemetry):
                model.set_health(Health::no_response, out);
                break;
            case bms::code(Command::ReqPowerStatus):
                // Decided by the next transaction: answered means the firmware lacks it.
                power_status_verdict = answered_before;
                recheck_power = true;
                break;
            case bms::code(Command::Panel10aOff):
                if (!panel_wanted) resend_off = true;
                break;
            case bms::code(Command::Panel10aOn):
                // The lease stands; the readback decides about the output.
                answer_pending_acquire();
                break;
            default:
                break;
        }
    }

    // A legacy client is active: count it and make a telemetry poll due at once.
    void note_legacy_call() {
        ++bs().legacy_calls;
        last_legacy_activity = now;
        next_poll_due = std::min(next_poll_due, now);
    }

    Millis poll_period() const {
        const bool legacy_active =
            last_legacy_activity && elapsed(now, *last_legacy_activity) < kLegacyActiveMs;
        return (lease || legacy_active) ? kFastPollMs : kSlowPollMs;
    }

    // Polls are queued when due, whatever is in flight (a poll that waited for an idle board
    // would wait for ever behind a stream of client commands), but never twice: a kind that
    // still waits (telemetry and power key: or is on the wire) is not queued again.
    void schedule_polls() {
        if (!model.link_up()) return;
        const bool power_status_waiting = own_waiting(Command::ReqPowerStatus, false);
        const bool ask_power_status = !power_status_unsupported() && !power_status_waiting;
        if (now >= next_poll_due) {
            if (!own_waiting(Command::ReqTelemetry, true)) queue_back(Command::ReqTelemetry);
            if (lease && ask_power_status) queue_back(Command::ReqPowerStatus);
            ++poll_counter;
            if (poll_counter % kPowerStatusEveryNthPoll == 0 && ask_power_status) {
                queue_back(Command::ReqPowerStatus);
            }
            next_poll_due = now + poll_period();
        }
        if (readback_pending() && now >= *readback_due) {
            // A power-status request still waiting goes out after the switch: it is the
            // readback.
            readback_due.reset();
            if (!power_status_waiting) queue_back(Command::ReqPowerStatus);
        }
        if (now >= next_power_key_poll) {
            if (!own_waiting(Command::ReqPowerKeyState, true)) {
                queue_back(Command::ReqPowerKeyState);
            }
            next_power_key_poll = now + kPowerKeyPollMs;
        }
    }

    // A readback is set and will be carried out when due.
    bool readback_pending() const {
        return readback_due && model.link_up() && !power_status_unsupported();
    }

    // ---- common tail ---------------------------------------------------------------------

    Millis wake_time() const {
        // Polls wait for the link; without it the loop sleeps until something else is due.
        Millis wake = model.link_up() ? std::min(std::max(next_poll_due, now),
                                                 std::max(next_power_key_poll, now))
                                      : now + kSlowPollMs;
        if (txn) wake = std::min(wake, txn->sent + kAnswerWindowMs);
        if (lease) wake = std::min(wake, lease->expiry);
        if (switch_on_at) wake = std::min(wake, *switch_on_at);
        if (auto at = unlinked_deadline()) wake = std::min(wake, *at);
        // The readback is queued on the timer step, so the timer must fire when it is due.
        if (readback_pending()) wake = std::min(wake, *readback_due);
        // The time estimates appear when they have settled and vanish when the data turns stale.
        if (auto at = model.estimate_wake()) wake = std::min(wake, *at);
        return std::max(wake, now);
    }

    void refresh_lease_view() {
        BoardState& s = bs();
        if (lease) {
            s.holder = lease->holder;
            const Millis left = elapsed(lease->expiry, now);
            s.expires_in_ms = static_cast<std::uint32_t>(
                std::min<Millis>(left, std::numeric_limits<std::uint32_t>::max()));
        } else {
            s.holder.reset();
            s.expires_in_ms = 0;
        }
        if (power_status_unsupported()) s.panel_on = panel_wanted;
    }

    void handle(const Input& input) {
        std::optional<RequestId> completed;
        std::visit(
            Overloaded{
                [&](const Tick&) {
                    apply_verdict(policy.tick(now), nullptr);
                    check_timeout();
                    switch_on_when_rested();
                    check_lease_expiry();
                    answer_while_unlinked();
                    schedule_polls();
                },
                [&](const TransportEvent& ev) {
                    std::visit(
                        Overloaded{
                            [&](const tev::Response& r) { completed = on_response(r.record); },
                            [&](const tev::Connected&) { on_connected(); },
                            [&](const tev::Disconnected&) { on_disconnected(); },
                            [&](const tev::DecodeError&) { model.note_decode_error(); },
                        },
                        ev);
                },
                [&](const RequestInput& r) {
                    if (r.legacy_call) note_legacy_call();
                    std::visit(Overloaded{
                                   [&](const req::Acquire& a) { on_acquire(r.id, a); },
                                   [&](const req::Release& a) { on_release(r.id, a); },
                                   [&](const req::ReleaseByClient& a) { on_release_by_client(a); },
                                   [&](const req::BoardCommand& a) { on_board_command(r.id, a); },
                                   [&](const req::ClientGone& a) { on_client_gone(a); },
                                   [&](const req::LegacyCall&) { note_legacy_call(); },
                                   [&](const req::Shutdown&) {},  // handled before the step
                               },
                               r.kind);
                },
            },
            input);

        if (completed) answer(*completed, Reply::success());
        prune_abandoned();
        start_next();
        model.evaluate_health(now, out);
        model.refresh_estimate(now);
        refresh_lease_view();
    }
};

Engine::Engine() : impl_(std::make_unique<Impl>()) {}
Engine::Engine(std::uint32_t first_handle, power::Settings power) : Engine() {
    impl_->next_handle = first_handle == 0 ? 1 : first_handle;
    impl_->policy = power::PowerPolicy(power);
}
Engine::~Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;

const BoardState& Engine::state() const {
    return impl_->model.state();
}

Engine::Footprint Engine::footprint() const {
    const Impl& e = *impl_;
    std::size_t client_commands = 0;
    for (const auto& c : e.client_queue)
        client_commands += c.commands.size();
    return Footprint{e.queue.size(), client_commands, e.client_queue.size(), e.abandoned.size()};
}

std::vector<Action> Engine::step(const Input& input, Millis now) {
    Impl& e = *impl_;
    e.out.clear();
    e.out.reserve(4);

    const auto* request = std::get_if<RequestInput>(&input);
    if (request && std::holds_alternative<req::Shutdown>(request->kind)) {
        // The stop step: no health evaluation, no lease view, no publication, no wake time.
        e.on_shutdown(now);
        return std::move(e.out);
    }
    e.now = std::max(e.now, now);

    const BoardState before = e.model.state();
    e.handle(input);
    if (e.model.state() != before) e.out.emplace_back(act::PublishState{e.model.state()});
    e.out.emplace_back(act::WakeAt{e.wake_time()});
    return std::move(e.out);
}

}  // namespace ck
