// Placeholder until the bus bring-up lands: the service runs without D-Bus.
#include "dbus/server.hpp"

namespace ck::dbus {
void bring_up(const asio::any_io_executor&, StateSubscriber, RequestTx, EventRx) {}
}  // namespace ck::dbus
