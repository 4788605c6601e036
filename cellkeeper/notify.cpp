/*
 * Sends state datagrams to the socket named by NOTIFY_SOCKET and, when a watchdog is set, repeats
 * a keep-alive. notify() finds the path and hands it to notify_socket(), which opens and closes
 * its own socket on each call, so calls share no descriptor. run_watchdog() gets its period from
 * watchdog_period() once, then loops on a timer and sends through notify(), ignoring failures.
 */
#include "notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "config.hpp"
#include "logging.hpp"
#include "os_error.hpp"

namespace ck {

namespace {

NotifyResult os_error(int err) {
    return {std::error_code(err, std::system_category()), describe_os_error(err)};
}

// Closes the descriptor when leaving scope.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

NotifyResult notify_socket(std::string_view path, std::string_view state) {
    Fd sock{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) return os_error(errno);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte stays free for the terminating NUL, which the zeroed addr supplies: with Linux's
    // 108-byte sun_path, 107 characters pass and 108 fail.
    if (path.size() >= sizeof addr.sun_path) return os_error(ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Counts the NUL too: "/run/x" gives 2 + 6 + 1 = 9 on Linux.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        return os_error(errno);
    }

    std::string datagram(state);
    datagram += '\n';
    // Never waits: a receiver whose queue is full costs this notification, not the runtime.
    const ssize_t n =
        ::send(sock.fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // errno is read before sock's destructor calls close(), which could overwrite it.
    if (n < 0) return os_error(errno);
    if (static_cast<std::size_t>(n) != datagram.size()) {
        return {std::make_error_code(std::errc::io_error), "incomplete write"};
    }
    return {};
}

NotifyResult notify(std::string_view state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    // An unset variable yields the same empty result as a successful send.
    if (path == nullptr) return {};
    return notify_socket(path, state);
}

std::optional<std::chrono::microseconds> watchdog_period(const char* usec, const char* pid,
                                                         pid_t self) {
    if (usec == nullptr || pid == nullptr) return std::nullopt;
    const auto interval = parse_u64(usec);
    if (!interval) return std::nullopt;
    const auto owner = parse_u32(pid);
    // Both sides are widened to 64 bits, so a large unsigned value cannot wrap into a matching
    // pid.
    if (!owner || static_cast<std::int64_t>(*owner) != static_cast<std::int64_t>(self)) {
        return std::nullopt;
    }
    if (*interval == 0) return std::nullopt;
    // Halved so that a keep-alive goes out well before the limit: 30000000 gives 15 s.
    return std::chrono::microseconds(*interval / 2);
}

asio::awaitable<void> run_watchdog() {
    const auto period =
        watchdog_period(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
    if (!period) co_return;

    CK_LOG(log::Level::Info, "cellkeeper", "看門狗已啟用",
           log::kv("period_ms", period->count() / 1000));

    // Very long periods are capped so that the timer's clock cannot overflow; keep-alives sent
    // more often than needed are harmless.
    const auto sleep = std::clamp(*period, kMinWatchdogSleep, kMaxWatchdogSleep);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(sleep);
        co_await timer.async_wait(asio::use_awaitable);
        (void)notify("WATCHDOG=1");
    }
}

}  // namespace ck
