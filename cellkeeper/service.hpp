// The loop task: waits for transport events, requests and its timer, runs one engine step per
// input with the service-clock time, and carries out the step's actions in order.
#pragma once

#include <asio/awaitable.hpp>

#include "channels.hpp"
#include "engine/engine.hpp"

namespace ck {

// Runs until the transport channel or the request channel is closed. Then it drops the engine,
// the frame sender, the publication, the event sender and every reply slot still pending, so
// that each peer learns that the loop is gone.
asio::awaitable<void> run_loop(Engine engine, ServiceClock clock, RequestRx requests,
                               TransportRx transport, FrameTx frames, StatePublisher state,
                               EventTx events);

}  // namespace ck
