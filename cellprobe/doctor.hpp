// The doctor: one-page diagnosis of the battery service, online over D-Bus or, when the
// service cannot be reached, offline through the service manager and fuser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "proxy.hpp"
#include "shutdown_path.hpp"

namespace cellprobe {

// What the report is made of and the exit status it calls for (0 only for "結論：正常。").
struct DoctorReport {
    std::string text;
    int status = 1;
};

// Everything the online report reads from the service, after the fallbacks.
struct OnlineFacts {
    std::string health;
    PropMap telemetry;
    PanelPower panel;
    PropMap power_status;
    PropMap stats;
    std::uint32_t alarms = 0;
    std::uint32_t protections = 0;
    std::uint32_t interface_version = 0;
    // Read only when power_status is empty; true only when that read returned true.
    bool power_status_supported = false;
    // Age of the telemetry (LastUpdateMs against the service's clock), when known.
    std::optional<std::uint64_t> telemetry_age_ms;
    // The serial device (BMS_UART) and whether it exists here, for a link without a device.
    std::string device;
    bool device_exists = false;
    // The low-battery policy and whether the login manager lets the service power the system
    // off; left out of the report when not read.
    std::optional<PolicyView> policy;
    std::optional<LoginFacts> login;
};

// Conclusions come only from current data: the battery's values, protections and alarms only
// with the health "ok" (otherwise they are shown as old, with their age), the battery's
// presence only while the board link is up (ok, stale, zero_frame).

DoctorReport format_online(const OnlineFacts& f);

// What the offline report is made of: the reason, the two service states and the serial
// device with the fuser output (nothing when the device does not exist).
struct OfflineFacts {
    // No bus, the service's name not on it, or a service that did not answer in time.
    enum class Reason { no_bus, not_on_bus, no_answer } reason = Reason::no_bus;
    std::string message;
    std::string state;
    std::string device;
    bool device_exists = false;
    std::string holders;
    std::string legacy;
};

DoctorReport format_offline(const OfflineFacts& f);

// The argument that names `path` to fuser: a path that begins with "-" gets a "./" prefix so
// that it cannot be taken for an option.
std::string path_argument(const std::string& path);

// Starts `argv[0]` (found through PATH) with no input, waits for its end on the event loop
// and returns its standard output followed by its standard error, invalid UTF-8 replaced; or
// "（無法執行 {}）" when the program cannot be started.
asio::awaitable<std::string> run_capture(asio::any_io_executor ex, std::vector<std::string> argv);

// The whole doctor command: the report to print and its exit status.
asio::awaitable<DoctorReport> run_doctor(asio::any_io_executor ex);

}  // namespace cellprobe
