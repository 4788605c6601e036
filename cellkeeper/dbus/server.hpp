// Bus bring-up: the private bus (mandatory) and the system bus (optional).
#pragma once

#include <functional>

#include <asio/awaitable.hpp>

#include "channels.hpp"

namespace ck::dbus {

// Connects to the private bus, registers both interfaces at /org/battery/ZEVA_6S1P, takes the
// well-known name and starts the change publisher, the name-owner watcher and the event relay;
// then starts a task that keeps the service on the system bus: it tries the same there
// (bounded in time; the private bus answers meanwhile) and, when that fails or the connection
// is lost later, tries again after a pause growing from 1 s to 30 s; a lost system bus counts
// every client that called the service there as gone. Returns with the private bus ready, or
// ends the process with exit status 1 when the private bus cannot be used or does not answer
// within a few seconds. When the private bus connection is lost later (the bus daemon closed
// it or went away), logs it at ERROR and calls private_bus_lost once: the service cannot do
// without that bus and should stop. Nothing here blocks the thread: bus traffic is carried by
// the bridge tasks. countdown_started (if set) runs after each ShutdownRequested event, once
// PowerOffRequested and the legacy signal are out on the private bus.
asio::awaitable<void> bring_up(StateSubscriber state, RequestTx requests, EventRx events,
                               std::function<void()> private_bus_lost,
                               std::function<void()> countdown_started = {});

}  // namespace ck::dbus
