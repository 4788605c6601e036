// Bus bring-up: the private bus (mandatory) and the system bus (optional).
#pragma once

#include <asio/awaitable.hpp>

#include "channels.hpp"

namespace ck::dbus {

// Connects to the private bus, registers both interfaces at /org/battery/ZEVA_6S1P, takes the
// well-known name and starts the change publisher, the name-owner watcher and the event relay;
// then starts a task that tries the same on the system bus (bounded in time; the private bus
// answers meanwhile). Returns with the private bus ready, or ends the process with exit status
// 1 when the private bus cannot be used or does not answer within a few seconds. Nothing here
// blocks the thread: bus traffic is carried by the bridge tasks.
asio::awaitable<void> bring_up(StateSubscriber state, RequestTx requests, EventRx events);

}  // namespace ck::dbus
