// The change publisher of the private bus.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "channels.hpp"
#include "dbus/bridge.hpp"

namespace ck::dbus {

// What the bus may still have to read of the connection's output before the next board-state
// change is announced.
inline constexpr std::size_t kMaxUnreadOutput = 64 * 1024;

// Announces every change of the board state on c: marks the current version as seen, then
// emits the eight PropertiesChanged signals of kAnnouncedProperties with the current values.
// While the bus daemon has not read more than kMaxUnreadOutput of what the connection already
// wrote, the next announcement waits; changes made meanwhile are announced once, with the latest
// values. A busy bus daemon thus gets at most one set of signals ahead of every reply instead of
// an unbounded pile (sd-bus gives its socket a send buffer of megabytes), and a Peer.Ping or a
// method return queued behind them stays prompt. Ends when the state publication closes.
asio::awaitable<void> publish_changes(std::shared_ptr<Connection> c, StateSubscriber state);

}  // namespace ck::dbus
