// The transaction engine: a pure state machine that owns all board work.
//
// Call contract:
//   - step(input, now) applies one input at service-clock time `now` and returns the ordered
//     actions the caller must carry out (SendFrame, WakeAt, PublishState, Answer, Emit).
//   - `now` never goes backwards between calls. The engine reads no clock and does no I/O.
//   - Requests carry the caller's request id; Answer actions name that id. A request may be
//     answered in a later step, or never (work dropped at a link loss or at shutdown).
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
