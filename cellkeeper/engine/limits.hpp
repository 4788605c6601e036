// Timing and lease limits of the transaction engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "engine/types.hpp"

namespace ck::detail {

inline constexpr Millis kAnswerWindowMs = 500;   // per send of a command
inline constexpr std::uint8_t kLastAttempt = 2;  // attempts 0, 1, 2: three sends
inline constexpr Millis kFastPollMs = 1000;      // during a lease or legacy activity
inline constexpr Millis kSlowPollMs = 10000;
inline constexpr Millis kLegacyActiveMs = 60000;
inline constexpr Millis kPowerKeyPollMs = 3000;
inline constexpr std::uint64_t kPowerStatusEveryNthPoll = 5;
inline constexpr Millis kReadbackDelayMs = 2100;  // after a switching command goes out
inline constexpr Millis kSwitchSettleMs = 2000;   // readbacks younger than this are ignored
inline constexpr Millis kMaxLeaseMs = 330000;

// Board commands of one client waiting or in flight; more are refused at once with
// failure::kTooManyCommands. A client is a user (the caller's uid), whatever its connections and
// buses; a connection whose user is unknown counts as a client of its own.
inline constexpr std::size_t kMaxClientCommands = 4;
// While client commands wait, the service's own work takes at most this many transactions in a
// row before the next client command goes.
inline constexpr unsigned kOwnTurnsBeforeClient = 4;

// The panel output stays off at least this long after a switch-off went out before a new lease
// switches it on again: the acquire waits, and the lease's time starts when the switch-on goes.
inline constexpr Millis kMinOffMs = 2000;

// A client's board command that arrives while the serial link is down waits this long for the
// board to come back, then is answered failure::kNotConnected; so does an acquire's answer (with
// its handle: the lease stands, as at a link loss).
inline constexpr Millis kNoBoardWaitMs = 5000;

// Transactions cut short by a panel switch are remembered for their answer window, and at most
// this many at once (the oldest forgotten first).
inline constexpr std::size_t kMaxCutShort = 8;

// Lease handles count up from the engine's first handle and skip 0 when they wrap.
constexpr std::uint32_t handle_after(std::uint32_t handle) {
    return handle == std::numeric_limits<std::uint32_t>::max() ? 1 : handle + 1;
}

}  // namespace ck::detail
