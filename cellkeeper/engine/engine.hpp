// The transaction engine: a pure state machine that owns all board work.
//
// Call contract:
//   - step(input, now) applies one input at service-clock time `now` and returns the ordered
//     actions the caller must carry out (SendFrame, WakeAt, PublishState, Answer, Emit).
//   - `now` never goes backwards between calls. The engine reads no clock and does no I/O.
//   - Requests carry the caller's request id; Answer actions name that id. A request may be
//     answered in a later step, or never (work dropped at a link loss or at shutdown).
//   - Every step except the one for req::Shutdown ends with exactly one WakeAt; the caller
//     sleeps until then (at least 1 ms) unless another input arrives first.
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
