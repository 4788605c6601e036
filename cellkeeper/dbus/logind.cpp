#include "dbus/logind.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "dbus/bridge.hpp"
#include "logging.hpp"
#include "os_error.hpp"
#include "runtime/spawn.hpp"

namespace ck::dbus {

namespace {

using ck::log::kv;
using ck::log::Level;

constexpr const char* kTarget = "cellkeeper::logind";
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// The login manager's answer while a shutdown or sleep is already under way.
constexpr std::string_view kInProgress = "org.freedesktop.login1.OperationInProgress";
constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";

std::string system_bus() {
    const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return a ? a : "unix:path=/var/run/dbus/system_bus_socket";
}

struct Inhibitor {
    std::string what, who, why, mode;
    std::uint32_t uid = 0, pid = 0;
};

// The entries of ListInhibitors' a(ssssuu), or the error text.
std::optional<std::string> read_inhibitors(sd_bus_message* m, std::vector<Inhibitor>& out) {
    int r = sd_bus_message_enter_container(m, 'a', "(ssssuu)");
    if (r < 0) return describe_os_error(r);
    for (;;) {
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        std::uint32_t uid = 0, pid = 0;
        r = sd_bus_message_read(m, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
        if (r < 0) return describe_os_error(r);
        if (r == 0) break;
        out.push_back(Inhibitor{what, who, why, mode, uid, pid});
    }
    return std::nullopt;
}

// Logs who holds a block lock on shutdown (the power-off goes through it) and returns how many
// there are. Failures are logged, not fatal: the power-off is what matters.
asio::awaitable<std::size_t> log_block_inhibitors(Connection& c) {
    std::vector<Inhibitor> locks;
    AsyncCall call(c.executor());
    call.check = [&locks](sd_bus_message* m) { return read_inhibitors(m, locks); };
    int r = sd_bus_call_method_async(c.bus(), call.slot(), kLogin, kLoginPath, kManager,
                                     "ListInhibitors", AsyncCall::on_reply, &call, "");
    if (r < 0) co_return 0;
    c.flush();
    if (auto error = co_await call.outcome(kLoginCallLimit)) {
        CK_LOG(Level::Debug, kTarget, "無法列出關機抑制鎖", kv("error", *error));
        co_return 0;
    }
    std::size_t blocking = 0;
    for (const Inhibitor& l : locks) {
        if (l.mode != "block" || l.what.find("shutdown") == std::string::npos) continue;
        ++blocking;
        CK_LOG(Level::Warn, kTarget, "有程式以封鎖型抑制鎖阻擋關機，關機請求將越過它",
               kv("who", l.who), kv("why", l.why), kv("uid", l.uid), kv("pid", l.pid));
    }
    co_return blocking;
}

// One PowerOff(false) call; nullopt once the login manager accepted it.
asio::awaitable<std::optional<std::string>> call_power_off(Connection& c) {
    AsyncCall call(c.executor());
    int r = sd_bus_call_method_async(c.bus(), call.slot(), kLogin, kLoginPath, kManager, "PowerOff",
                                     AsyncCall::on_reply, &call, "b", 0);
    if (r < 0) co_return describe_os_error(r);
    c.flush();
    co_return co_await call.outcome(kLoginCallLimit);
}

// StartUnit("poweroff.target", "replace-irreversibly") of the service manager: the same
// orderly poweroff, without the login manager's inhibitor locks; nullopt once accepted.
asio::awaitable<std::optional<std::string>> call_start_poweroff_target(Connection& c) {
    AsyncCall call(c.executor());
    int r = sd_bus_call_method_async(c.bus(), call.slot(), kSystemd, kSystemdPath, kSystemdManager,
                                     "StartUnit", AsyncCall::on_reply, &call, "ss",
                                     "poweroff.target", "replace-irreversibly");
    if (r < 0) co_return describe_os_error(r);
    c.flush();
    co_return co_await call.outcome(kLoginCallLimit);
}

}  // namespace

asio::awaitable<void> power_off_system() {
    using asio::experimental::as_tuple;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    const std::string address = system_bus();
    for (std::uint32_t attempt = 1;; ++attempt) {
        std::string error;
        bool bus_gone = true;
        if (auto conn = Connection::start(ex, address, "logind", error)) {
            runtime::spawn(ex, run_bridge(conn));
            const std::size_t blocking = co_await log_block_inhibitors(*conn);
            auto failed = co_await call_power_off(*conn);
            if (!failed) {
                conn->close();
                CK_LOG(Level::Warn, kTarget, "已要求系統關機", kv("attempt", attempt));
                co_return;
            }
            if (std::string_view(*failed).substr(0, kInProgress.size()) == kInProgress) {
                conn->close();
                CK_LOG(Level::Warn, kTarget, "系統已在關機或休眠流程中", kv("attempt", attempt));
                co_return;
            }
            // A login manager may refuse to go past a block lock although it would be allowed
            // to (systemd 252 answers ESTALE when the call needs more than one polkit decision).
            // The board cuts the power anyway, so the service manager is asked directly.
            if (blocking > 0 && conn->ready() && !conn->lost()) {
                auto refused = co_await call_start_poweroff_target(*conn);
                if (!refused) {
                    conn->close();
                    CK_LOG(
                        Level::Warn, kTarget,
                        "登入管理員因封鎖型抑制鎖拒絕關機，已直接請 systemd 啟動 poweroff.target",
                        kv("attempt", attempt), kv("login_error", *failed));
                    co_return;
                }
                *failed += "; StartUnit: " + *refused;
            }
            bus_gone = !conn->ready() || conn->lost();
            conn->close();
            error = std::move(*failed);
        }
        CK_LOG(bus_gone ? Level::Error : Level::Warn, kTarget,
               bus_gone ? "無法連上 system bus，要求系統關機失敗，稍後重試"
                        : "系統關機請求未被接受，稍後重試",
               kv("attempt", attempt), kv("error", error),
               kv("retry_in_s", std::chrono::seconds(kPowerOffRetryPause).count()));
        pause.expires_after(kPowerOffRetryPause);
        (void)co_await pause.async_wait(as_tuple(asio::use_awaitable));
    }
}

}  // namespace ck::dbus
