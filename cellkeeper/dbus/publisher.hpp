// The change publisher of the private bus.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

#include "channels.hpp"
#include "dbus/bridge.hpp"

namespace ck::dbus {

struct ServiceObject;

// What the bus may still have to read of the connection's output before the next round of
// announcements.
inline constexpr std::size_t kMaxUnreadOutput = 64 * 1024;

// The shortest time between two rounds of announcements: at most ten a second.
inline constexpr std::chrono::milliseconds kRoundInterval{100};

// Announces changes of the board state on c as rounds of PropertiesChanged for
// org.kovra.Battery1. A round is one signal carrying every announced property (those declared
// announced in battery1_interface(), in declaration order) whose value, read through its own
// getter with `object` as userdata, differs from the value last announced; the first round
// compares with the values at the start. A round goes out at the earliest `interval` after the
// previous one, with the values of that moment, so any number of changes in between makes one
// round; a change that leaves every announced value as it was makes none. While the bus has
// not read more than kMaxUnreadOutput of the connection's output, the round waits as well.
// Other signals never wait for this. Ends when the state publication closes.
asio::awaitable<void> publish_changes(
    std::shared_ptr<Connection> c, StateSubscriber state, ServiceObject* object,
    std::chrono::steady_clock::duration interval = kRoundInterval);

}  // namespace ck::dbus
