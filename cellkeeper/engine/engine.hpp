// The transaction engine: a pure state machine that owns all board work.
//
// Call contract:
//   - step(input, now) applies one input at service-clock time `now` and returns the ordered
//     actions the caller must carry out (SendFrame, WakeAt, PublishState, Answer, Emit).
//   - `now` never goes backwards between calls. The engine reads no clock and does no I/O.
//   - Requests carry the caller's request id; Answer actions name that id. Every request is
//     answered exactly once, in this step or a later one, except the board work that a
//     req::Shutdown step drops (the process ends right after it). Work dropped at a link loss
//     is answered failure::kLinkLost in that step; commands of a connection that is gone
//     (req::ClientGone) and have not gone out are answered failure::kClientGone. A board
//     command that arrives while the link is down and is still waiting kNoBoardWaitMs (5 s)
//     later is answered failure::kNotConnected at that time; an acquire waiting as long for
//     its switch-on is answered with its handle (the lease stands, as at a link loss). A board
//     that comes back within that time gets the command.
//   - Board work, one command on the wire at a time. Panel switches go first (a switch-off cuts
//     the command in flight short). Otherwise the service's own work (telemetry, power-status
//     and power-key polls, readbacks, the version request, shutdown acknowledgements) goes
//     before the clients' board commands, except that while client commands wait, at most
//     kOwnTurnsBeforeClient own transactions run in a row. Client commands are taken one client
//     at a time in turn, each client's in the order sent. A client is a user: the uid of
//     req::BoardCommand, whatever connection or bus it comes from; without a uid the connection
//     (unique name on one bus) is a client of its own. A client may have kMaxClientCommands
//     commands waiting or in flight; more are answered failure::kTooManyCommands at once. A
//     poll of a kind already waiting (telemetry and power key: or in flight) is not queued
//     again.
//     So a poll, once due, waits for the transaction in flight, the own work queued before it
//     and at most one client command per kOwnTurnsBeforeClient of those: while the board answers
//     polls promptly (the power-status poll too, until it is given up as unsupported), a due
//     telemetry or power-key poll is sent within 5 s however many client commands wait and
//     whether the board answers them or not (panel switches excepted; the random sessions of
//     tests/engine_sim check it).
//     Worst wait of a client that sends one command at a time, with N other clients that keep
//     the most commands waiting and a board that ignores client commands (3 sends x 500 ms =
//     1.5 s each) but answers polls promptly: the command in flight, then at most one command
//     of each other client, then its own: (N + 2) x 1.5 s, plus a few ms per own transaction
//     between them (one user with 32 connections: N = 1, 4.5 s). With a board that answers
//     nothing, up to kOwnTurnsBeforeClient own transactions of 1.5 s run before each client
//     command: 1.5 s + (N + 1) x 7.5 s (N = 1: 16.5 s, under the usual 25 s D-Bus time-out
//     for N <= 2).
//   - Leases: a switch-on goes out at least kMinOffMs (2 s) after the last switch-off went out.
//     An acquire that comes sooner is granted at once but its switch-on waits; the lease's time
//     counts from the moment the switch-on may go out, and the acquire is answered at the
//     switch-on's acknowledgement (or when its lease ends first). Handles count up from the
//     first handle given at construction (the service picks a random one, so that a handle
//     does not come back after a restart), skipping 0.
//   - Memory: what the engine keeps is bounded whatever the board does: the own queue holds
//     each kind of work at most a few times, the client commands kMaxClientCommands per
//     client, transactions cut short at most kMaxCutShort, each only for its answer window
//     (footprint()).
//   - Every step except the one for req::Shutdown ends with exactly one WakeAt; the caller
//     runs a Tick step at that time unless another input arrives first, but never two Tick
//     steps less than 1 ms apart. Other inputs do not postpone a due Tick.
//   - A step whose `now` is older than the engine's (a caller's clock read late) keeps the
//     engine's time.
//   - Publication: a step yields PublishState only when the board state changed.
//   - Low battery: every accepted telemetry is a sample of the power policy (charging: current
//     above 0; the time to empty and its uncertainty as computed from that very telemetry) and
//     every Tick step a tick of it (engine/power_policy.hpp); the board state
//     carries its warning level, and each change of level is emitted (WarningLevelChanged).
//     When the policy starts the action (only under Policy::shutdown, at most once): the
//     readings are emitted (LowBatteryShutdown), then ShutdownRequested unless the board's
//     countdown was already seen, and RequestShutdown goes to the board as the service's own
//     work. ShutdownRequested comes at most once per engine: for the power key seen by its
//     poll, for an accepted acknowledgement of RequestShutdown (a client's power-off), or for
//     the low-battery action, whichever is first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/power_policy.hpp"
#include "engine/types.hpp"

namespace ck {

class Engine {
  public:
    Engine();                                    // first handle 1
    explicit Engine(std::uint32_t first_handle,  // 0 counts as 1
                    power::Settings power = {});
    ~Engine();
    Engine(Engine&&) noexcept;
    Engine& operator=(Engine&&) noexcept;

    std::vector<Action> step(const Input& input, Millis now);

    // The current board state (what the last PublishState carried, or the initial state).
    const BoardState& state() const;

    // What the engine keeps between steps, in entries.
    struct Footprint {
        std::size_t own_queue = 0;
        std::size_t client_commands = 0;
        std::size_t clients = 0;
        std::size_t cut_short = 0;
    };
    Footprint footprint() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ck
