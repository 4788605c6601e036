// Service-manager notification (NOTIFY_SOCKET) and the watchdog keep-alive task.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

namespace ck {

// Outcome of one notification: success, or the failed step's error and its text.
struct NotifyResult {
    std::error_code error;  // empty on success
    std::string text;       // empty on success; "No such file or directory (os error 2)"
    bool ok() const { return !error; }
};

// Sends "<state>\n" as one datagram to the socket at path (taken unchanged as a file-system
// path; a leading '@' is not an abstract name). A fresh socket is used and closed every time.
// Never waits for the receiver: when its queue is full the datagram is not sent and the result
// is the would-block error.
NotifyResult notify_socket(std::string_view path, std::string_view state);

// notify_socket() to NOTIFY_SOCKET; success without sending when it is unset.
NotifyResult notify(std::string_view state);

// Shortest sleep between two keep-alives, whatever the interval asks for.
inline constexpr std::chrono::microseconds kMinWatchdogSleep{1000};
// Longest sleep between two keep-alives (about a century).
inline constexpr std::chrono::microseconds kMaxWatchdogSleep = std::chrono::hours(24 * 365 * 100);

// The keep-alive period (half of WATCHDOG_USEC) for the raw WATCHDOG_USEC and WATCHDOG_PID
// values (nullptr: unset) and this process's id; nullopt when the watchdog is disabled
// (malformed values, another process's watchdog, or an interval of 0).
std::optional<std::chrono::microseconds> watchdog_period(const char* usec, const char* pid,
                                                         pid_t self);

// Reads the watchdog variables; when enabled, logs "看門狗已啟用" and then sends "WATCHDOG=1"
// every period (at least kMinWatchdogSleep apart) until cancelled. Ends at once when disabled.
asio::awaitable<void> run_watchdog();

}  // namespace ck
