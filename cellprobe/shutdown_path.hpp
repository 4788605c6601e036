// What the orderly shutdown rests on, found from outside the service: the low-battery policy it
// runs with, and what the login manager on the system bus says (may the service power the
// system off, who holds inhibitor locks, how long delay locks may hold a shutdown back). The
// doctor shows part of it; the drill all of it, with what the policy would do now. Nothing here
// powers anything off: PowerOff is never called.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "engine/power_policy.hpp"
#include "proxy.hpp"

namespace cellprobe {

// ---- The low-battery policy

// The settings file that the service's unit reads over its own Environment= lines.
inline constexpr const char* kSettingsFile = "/etc/default/zeva-cellkeeper";

struct PolicyView {
    // service: the running service's own environment; settings_file: the settings file over the
    // service's defaults, which the packaged unit leaves as they are (a drop-in or a change since
    // the service started is not seen);
    // unknown: neither could be read.
    enum class Source { service, settings_file, unknown } source = Source::unknown;
    ck::power::Settings settings;
    // What the service names at start-up as a bad value ("BMS_LOW_PERCENT=abc"), whose default
    // it uses instead.
    std::vector<std::string> bad_values;
    // Why the policy is unknown.
    std::string why_unknown;
};

// From the text of /proc/PID/environ of the service (NUL-separated VAR=value).
PolicyView policy_from_environ(std::string_view text);
// From the settings file's text, or nothing when the file does not exist.
PolicyView policy_from_settings_file(const std::optional<std::string>& text);

// The service's own environment when this process may read it (root, or the service's user),
// else the settings file; the service's process is the owner of its name on `p`'s bus.
asio::awaitable<PolicyView> read_policy(Proxy& p);

// "shutdown：低 ≤ 20%、嚴重 ≤ 10%、動作 ≤ 5%（服務的環境）", or "未知（…）".
std::string format_policy(const PolicyView& v);

// ---- The login manager

struct Inhibitor {
    std::string what, who, why, mode;
    std::uint32_t uid = 0, pid = 0;
};

struct LoginFacts {
    // Why the system bus or the login manager could not be asked; empty when it answered.
    std::string failure;
    // CanPowerOff as the service's user gets it: "yes", "challenge", "no", "na"; nothing when
    // it could not be asked that way (the reason in `can_power_off_unknown`).
    std::optional<std::string> can_power_off;
    std::string can_power_off_unknown;
    // The drill's part: ListInhibitors and InhibitDelayMaxUSec.
    std::optional<std::vector<Inhibitor>> inhibitors;
    std::optional<std::uint64_t> inhibit_delay_max_usec;
};

// The user the service runs as: the owner of its name on `p`'s bus, as the bus daemon knows it.
asio::awaitable<std::optional<std::uint32_t>> service_user(Proxy& p);

// Address of the system bus: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
std::string system_bus_address();

// Asks the login manager. CanPowerOff is asked as the service's user (`service_uid`, the owner
// of its name): directly when this process runs as that user; by a child that takes that user
// when this process is root; not at all otherwise. With `full`, also the inhibitors and the
// delay limit.
asio::awaitable<LoginFacts> ask_login_manager(asio::any_io_executor ex,
                                              std::optional<std::uint32_t> service_uid, bool full);

// "✅ yes" and the like, for the report line; `advice` holds what to do when it is not yes.
std::string format_can_power_off(const LoginFacts& f);
std::string can_power_off_advice(const LoginFacts& f);

// ---- The drill

// The board's countdown from its start to the cut, the poll that sees the power key, and what
// the stop of the services and the halt are given at least.
inline constexpr std::uint64_t kCountdownS = 20;
inline constexpr std::uint64_t kKeyPollS = 3;
inline constexpr std::uint64_t kHaltAllowanceS = 10;

struct DrillFacts {
    std::string health;
    std::optional<std::string> warning_level;
    std::optional<std::int32_t> soc;
    bool charging = false;
    PolicyView policy;
    LoginFacts login;
};

struct DrillReport {
    std::string text;
    int status = 1;  // 0 only when the path from the countdown to the halt is ready
};

DrillReport format_drill(const DrillFacts& f);

// The whole drill on a connected service.
asio::awaitable<DrillReport> run_drill(Proxy& p);

}  // namespace cellprobe
