// Values that cross the transaction engine's boundary: the board state it publishes, the
// requests and transport events it takes, the service events and actions it yields.
// Plain data only: no I/O, no clock, no runtime.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bms/decoder.hpp"
#include "bms/frame.hpp"
#include "bms/response.hpp"

namespace ck {

// Milliseconds on the service clock (monotonic, since start-up).
using Millis = std::uint64_t;

enum class Health : std::uint8_t {
    ok = 0,
    zero_frame = 1,
    stale = 2,
    no_response = 3,
    no_device = 4
};

// "ok", "zero_frame", "stale", "no_response", "no_device".
std::string_view health_text(Health h);

enum class PowerStatusSupport : std::uint8_t { unknown, supported, unsupported };

namespace power {
// How close the battery is to empty, by the low-battery policy (engine/power_policy.hpp).
enum class WarningLevel : std::uint8_t { none, low, critical, action };
}  // namespace power

// The published picture of the board.
struct BoardState {
    std::optional<Millis> last_update_ms;
    std::optional<std::string> holder;
    std::uint32_t expires_in_ms = 0;
    bool panel_on = false;
    std::optional<bms::Telemetry> telemetry;
    std::uint64_t frames_received = 0;
    std::uint64_t checksum_errors = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t reconnects = 0;
    std::uint64_t forced_power_off = 0;
    std::uint64_t power_off_retries = 0;
    std::uint64_t legacy_calls = 0;
    std::uint32_t work_state = 0;
    std::optional<std::uint8_t> power_status;
    std::optional<std::array<std::uint8_t, 2>> fw_version;
    PowerStatusSupport power_status_support = PowerStatusSupport::unknown;
    Health health = Health::no_device;
    // The time estimates of the telemetry (seconds, 0 = unknown); see engine/estimator.hpp.
    std::uint32_t time_to_empty_s = 0;
    std::uint32_t time_to_full_s = 0;
    std::uint32_t time_uncertainty_s = 0;
    power::WarningLevel warning_level = power::WarningLevel::none;

    bool operator==(const BoardState&) const = default;
};

// Answer to a request: success with a value, or failure with a fixed English text.
struct Reply {
    bool ok = true;
    std::uint32_t value = 0;
    std::string error;

    static Reply success(std::uint32_t v = 0) { return Reply{true, v, {}}; }
    static Reply failure(std::string_view text) { return Reply{false, 0, std::string(text)}; }
    bool operator==(const Reply&) const = default;
};

// Failure texts that reach D-Bus callers.
namespace failure {
inline constexpr std::string_view kAlreadyHeld = "panel power already held";
inline constexpr std::string_view kShuttingDown = "service shutting down";
inline constexpr std::string_view kInvalidHandle = "invalid handle";
inline constexpr std::string_view kPreempted = "preempted by power-off";
inline constexpr std::string_view kNoResponse = "no response";
inline constexpr std::string_view kRejected = "board rejected 12V on";
inline constexpr std::string_view kServiceStopped = "service stopped";
// A client asked for more board commands than may wait for it at once.
inline constexpr std::string_view kTooManyCommands = "too many commands queued";
// The serial link went down before the board answered.
inline constexpr std::string_view kLinkLost = "board link lost";
// The serial link stayed down while the command waited for the board.
inline constexpr std::string_view kNotConnected = "board not connected";
// The client left the bus before its command went out; nobody receives this answer.
inline constexpr std::string_view kClientGone = "client gone";
}  // namespace failure

// Which bus a client name belongs to. Unique names are only unique on their own bus, so a
// lease remembers the bus of its holder as well as the name.
enum class BusId : std::uint8_t { private_bus = 0, system_bus = 1 };

// Requests from the D-Bus side, the name-owner watchers and start-up.
namespace req {
struct Acquire {
    std::string client;  // the caller's unique bus name
    std::uint32_t timeout_ms = 0;
    BusId bus = BusId::private_bus;
};
struct Release {
    std::uint32_t handle = 0;
    std::string client;  // the caller's unique bus name: only the holder may release
    BusId bus = BusId::private_bus;
};
struct ReleaseByClient {
    std::string client;
    BusId bus = BusId::private_bus;
};
struct BoardCommand {
    std::uint8_t command = 0;  // 0 power key off, 1 power key on, 2 power off
    std::string client;        // the caller's unique bus name
    BusId bus = BusId::private_bus;
    // The caller's user: its commands on every connection and bus count as one client. Unknown:
    // the connection counts as a client of its own.
    std::optional<std::uint32_t> uid;
};
struct ClientGone {
    std::string name;  // a unique name that left the bus
    BusId bus = BusId::private_bus;
};
struct LegacyCall {};
struct Shutdown {};
}  // namespace req

using RequestKind =
    std::variant<req::Acquire, req::Release, req::ReleaseByClient, req::BoardCommand,
                 req::ClientGone, req::LegacyCall, req::Shutdown>;

// Events from the UART transport.
namespace tev {
struct Response {
    bms::Response record;
};
struct Connected {};
struct Disconnected {};
struct DecodeError {
    bms::DecodeError error;
};
}  // namespace tev

using TransportEvent =
    std::variant<tev::Response, tev::Connected, tev::Disconnected, tev::DecodeError>;

// Events for the log and the event relay.
namespace sev {
struct LeaseExpired {
    std::string holder;
    bool operator==(const LeaseExpired&) const = default;
};
struct HolderGone {
    std::string holder;
    bool operator==(const HolderGone&) const = default;
};
struct ReadbackMismatch {
    std::uint32_t attempt = 0;
    bool operator==(const ReadbackMismatch&) const = default;
};
struct PanelOffFailed {
    bool operator==(const PanelOffFailed&) const = default;
};
struct TransactionTimeout {
    std::uint8_t attempt = 0;
    std::uint8_t command = 0;
    bool operator==(const TransactionTimeout&) const = default;
};
struct HealthChanged {
    Health from = Health::no_device;
    Health to = Health::no_device;
    bool operator==(const HealthChanged&) const = default;
};
struct CommandUnsupported {
    std::uint8_t command = 0;
    bool operator==(const CommandUnsupported&) const = default;
};
struct ShutdownRequested {
    bool operator==(const ShutdownRequested&) const = default;
};
struct ChargingChanged {
    bool charging = false;
    bool operator==(const ChargingChanged&) const = default;
};
// The low-battery policy moved to another warning level; the readings that moved it.
struct WarningLevelChanged {
    power::WarningLevel from = power::WarningLevel::none;
    power::WarningLevel to = power::WarningLevel::none;
    std::uint8_t soc = 0;
    std::uint32_t work_state = 0;
    bool operator==(const WarningLevelChanged&) const = default;
};
// The low-battery policy starts the orderly shutdown, with the readings that made it.
struct LowBatteryShutdown {
    std::uint8_t soc = 0;
    std::uint16_t voltage_mv = 0;
    std::int16_t current_ma = 0;
    std::uint32_t work_state = 0;
    // The time estimate of the same sample (seconds, 0 = unknown).
    std::uint32_t time_to_empty_s = 0;
    std::uint32_t time_uncertainty_s = 0;
    bool operator==(const LowBatteryShutdown&) const = default;
};
// The board acknowledged a switch-on with its accepted flag clear; the lease it was for ended.
struct SwitchOnRejected {
    std::string client;
    std::uint32_t handle = 0;
    bool operator==(const SwitchOnRejected&) const = default;
};
}  // namespace sev

using ServiceEvent =
    std::variant<sev::LeaseExpired, sev::HolderGone, sev::ReadbackMismatch, sev::PanelOffFailed,
                 sev::TransactionTimeout, sev::HealthChanged, sev::CommandUnsupported,
                 sev::ShutdownRequested, sev::ChargingChanged, sev::SwitchOnRejected,
                 sev::WarningLevelChanged, sev::LowBatteryShutdown>;

// The log line the loop writes for an event: level, fixed message, fields as text.
enum class EventLevel { Debug, Info, Warn };
struct EventLine {
    EventLevel level;
    std::string_view message;
    std::vector<std::pair<std::string_view, std::string>> fields;
};
EventLine describe(const ServiceEvent& e);

// Engine inputs.
struct Tick {};
struct RequestInput {
    std::uint64_t id = 0;  // the loop's request id
    RequestKind kind;
    // A legacy method's work: counted as a LegacyCall first, in the same step, so that no
    // other request can come between the count and the work.
    bool legacy_call = false;
};
using Input = std::variant<Tick, TransportEvent, RequestInput>;

// Engine actions, carried out in order by the loop task.
namespace act {
struct SendFrame {
    bms::Frame frame;
    bool operator==(const SendFrame&) const = default;
};
struct WakeAt {
    Millis at = 0;
    bool operator==(const WakeAt&) const = default;
};
struct PublishState {
    BoardState state;
    bool operator==(const PublishState&) const = default;
};
struct Answer {
    std::uint64_t id = 0;
    Reply reply;
    bool operator==(const Answer&) const = default;
};
struct Emit {
    ServiceEvent event;
    bool operator==(const Emit&) const = default;
};
}  // namespace act

using Action = std::variant<act::SendFrame, act::WakeAt, act::PublishState, act::Answer, act::Emit>;

}  // namespace ck
