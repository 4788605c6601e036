// Bus bring-up: the private bus (mandatory) and the system bus (optional).
#pragma once

#include <asio/any_io_executor.hpp>

#include "channels.hpp"

namespace ck::dbus {

// Connects to the private bus, registers both interfaces at /org/battery/ZEVA_6S1P, takes the
// well-known name and starts the change publisher, the name-owner watcher and the event relay;
// then tries the same on the system bus. Returns with the private bus ready, or ends the
// process with exit status 1 when the private bus cannot be used.
void bring_up(const asio::any_io_executor& ex, StateSubscriber state, RequestTx requests,
              EventRx events);

}  // namespace ck::dbus
