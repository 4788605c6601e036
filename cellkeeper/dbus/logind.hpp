// The orderly shutdown: asks the login manager on the system bus to power the system off once
// the board's countdown runs, so that the operating system halts before the board cuts the
// power.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

namespace ck::dbus {

// Between attempts; the board cuts the power 20 s after its countdown started.
inline constexpr auto kPowerOffRetryPause = std::chrono::seconds(2);
// How long one call may wait for its answer.
inline constexpr auto kLoginCallLimit = std::chrono::seconds(5);

// On the system bus of DBUS_SYSTEM_BUS_ADDRESS (a connection of its own per attempt, so that a
// bus lost and back is simply used again): logs at WARN every block inhibitor lock on shutdown
// with who holds it, then calls org.freedesktop.login1.Manager.PowerOff(false). Not
// interactive, and without the flag that subjects root to inhibitors: a caller allowed to
// ignore inhibitors (CAP_SYS_BOOT, or polkit's power-off-ignore-inhibit) powers off through a
// block lock, which cannot stop the board's power cut anyway; delay locks get their time as
// usual. When the login manager refuses while a block lock stands, the same attempt asks the
// service manager for org.freedesktop.systemd1.Manager.StartUnit("poweroff.target",
// "replace-irreversibly") (polkit's manage-units for that unit): an orderly poweroff without
// the inhibitor locks, logged at WARN with the login manager's refusal. Ends when a call
// succeeded or the login manager says a shutdown is already under way; otherwise logs the
// failure (ERROR while the bus cannot be reached, WARN when the login
// manager refused) and tries again after kPowerOffRetryPause, for as long as the process runs.
asio::awaitable<void> power_off_system();

}  // namespace ck::dbus
