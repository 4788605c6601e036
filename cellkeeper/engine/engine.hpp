// The transaction engine: a pure state machine that owns all board work.
//
// Call contract:
//   - step(input, now) applies one input at service-clock time `now` and returns the ordered
//     actions the caller must carry out (SendFrame, WakeAt, PublishState, Answer, Emit).
//   - `now` never goes backwards between calls. The engine reads no clock and does no I/O.
//   - Requests carry the caller's request id; Answer actions name that id. Every request is
//     answered exactly once, in this step or a later one, except the board work that a
//     req::Shutdown step drops (the process ends right after it). Work dropped at a link loss
//     is answered failure::kLinkLost in that step; commands of a client that is gone
//     (req::ClientGone) and have not gone out are answered failure::kClientGone.
//   - Board work, one command on the wire at a time. Panel switches go first (a switch-off cuts
//     the command in flight short). Otherwise the service's own work (telemetry, power-status
//     and power-key polls, readbacks, the version request, shutdown acknowledgements) goes
//     before the clients' board commands, except that while client commands wait, at most
//     kOwnTurnsBeforeClient own transactions run in a row. Client commands are taken one client
//     at a time in turn, each client's in the order sent. A client (unique name on one bus)
//     may have kMaxClientCommands commands waiting or in flight; more are answered
//     failure::kTooManyCommands at once. A poll of a kind already waiting (telemetry and power
//     key: or in flight) is not queued again.
//     So a poll, once due, waits for the transaction in flight, the own work queued before it
//     and at most one client command per kOwnTurnsBeforeClient of those: while the board answers
//     polls promptly, a due telemetry or power-key poll is sent within 5 s however many client
//     commands wait and whether the board answers them or not (panel switches excepted; the
//     random sessions of tests/engine_sim check it).
//   - Every step except the one for req::Shutdown ends with exactly one WakeAt; the caller
//     runs a Tick step at that time unless another input arrives first, but never two Tick
//     steps less than 1 ms apart. Other inputs do not postpone a due Tick.
//   - A step whose `now` is older than the engine's (a caller's clock read late) keeps the
//     engine's time.
//   - Publication: a step yields PublishState only when the board state changed.
#pragma once

#include <memory>
#include <vector>

#include "engine/types.hpp"

namespace ck {

class Engine {
  public:
    Engine();
    ~Engine();
    Engine(Engine&&) noexcept;
    Engine& operator=(Engine&&) noexcept;

    std::vector<Action> step(const Input& input, Millis now);

    // The current board state (what the last PublishState carried, or the initial state).
    const BoardState& state() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ck
