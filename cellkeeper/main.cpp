// Entry of the battery service: builds the runtime, starts every task in order, waits for a
// reason to stop, then stops in order.
#include <malloc.h>
#include <sys/random.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channels.hpp"
#include "config.hpp"
#include "dbus/logind.hpp"
#include "dbus/server.hpp"
#include "engine/engine.hpp"
#include "logging.hpp"
#include "notify.hpp"
#include "power_settings.hpp"
#include "runtime/spawn.hpp"
#include "runtime/wakeup.hpp"
#include "service.hpp"
#include "transport.hpp"

namespace {

using namespace std::chrono_literals;
using ck::log::Level;

constexpr std::string_view kTarget = "cellkeeper";
constexpr int kOwnMappingFrom = 256 * 1024;

[[noreturn]] void panic(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

// Lease handles start at a random value, so that a handle seen before a restart does not come
// back after it. Early at boot the kernel's pool may not be ready yet: then the library's
// random device (which does not wait) gives it.
std::uint32_t first_lease_handle() {
    std::uint32_t v = 0;
    if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v))
        v = std::random_device{}();
    return v == 0 ? 1 : v;
}

// What the start-up task waits for: the first of its stop causes.
struct StopCauses {
    explicit StopCauses(const asio::any_io_executor& ex) : wake(ex) {}
    runtime::Wakeup wake;
    bool sigterm = false;
    bool sigint = false;
    bool loop_ended = false;
    bool private_bus_lost = false;
    std::exception_ptr loop_error;
};

asio::awaitable<void> watch_loop(asio::awaitable<void> loop, std::shared_ptr<StopCauses> stop) {
    co_await std::move(loop);
    stop->loop_ended = true;
    stop->wake.notify();
}

// Runs the service; the process's exit status: 1 when it stopped because the private bus was
// lost (the service manager then starts it again), 0 otherwise.
asio::awaitable<int> start_up() {
    auto ex = co_await asio::this_coro::executor;

    ck::log::Guard log_guard = ck::log::setup();

    const auto config = ck::read_config();
    CK_LOG(Level::Info, kTarget, "ZEVA BMS 服務啟動", ck::log::kv("uart", config.uart),
           ck::log::kv("baud", config.baud));

    auto [frame_tx, frame_rx] = runtime::make_channel<bms::Frame>(ex, ck::kFrameCapacity);
    auto [transport_tx, transport_rx] =
        runtime::make_channel<ck::TransportEvent>(ex, ck::kTransportCapacity);
    auto [event_tx, event_rx] = runtime::make_channel<ck::ServiceEvent>(ex, ck::kEventCapacity);
    auto [request_tx, request_rx] = runtime::make_channel<ck::Request>(ex, ck::kRequestCapacity);
    ck::StatePublisher state(ex, ck::BoardState{});
    const ck::PowerSettingsResult power = ck::read_power_settings();
    for (const ck::SettingWarning& w : power.warnings) {
        CK_LOG(Level::Warn, kTarget, w.message, ck::log::kv("variable", w.variable),
               ck::log::kv("value", w.value), ck::log::kv("default", w.fallback));
    }
    const ck::power::Thresholds& limits = power.settings.thresholds;
    CK_LOG(Level::Info, kTarget, "低電量策略",
           ck::log::kv("policy", ck::power::policy_text(power.settings.policy)),
           ck::log::kv("low", limits.low), ck::log::kv("critical", limits.critical),
           ck::log::kv("action", limits.action),
           ck::log::kv("action_time_to_empty_s", power.settings.action_time_to_empty_s));
    ck::Engine engine(first_lease_handle(), power.settings);
    ck::ServiceClock clock;
    auto stop = std::make_shared<StopCauses>(ex);

    // Taken before the buses come up: a SIGTERM while they do goes through the stop sequence
    // too, instead of ending the process at once.
    asio::signal_set sigterm(ex);
    std::error_code ec;
    sigterm.add(SIGTERM, ec);
    if (ec) panic("sigterm");
    sigterm.async_wait([stop](std::error_code e, int) {
        if (e) return;
        stop->sigterm = true;
        stop->wake.notify();
    });
    asio::signal_set sigint(ex);
    sigint.add(SIGINT, ec);
    if (!ec) {
        sigint.async_wait([stop](std::error_code e, int) {
            if (e) return;
            stop->sigint = true;
            stop->wake.notify();
        });
    }

    {
        // Arguments in named variables: g++ 12 mishandles temporaries inside co_await.
        auto bus_state = state.subscribe();
        std::function<void()> bus_lost = [stop] {
            stop->private_bus_lost = true;
            stop->wake.notify();
        };
        // Under the shutdown policy every countdown of the board ends in an orderly poweroff,
        // asked for once the applications have heard PowerOffRequested.
        std::function<void()> countdown_started;
        if (power.settings.policy == ck::power::Policy::shutdown) {
            countdown_started = [ex, asked = false]() mutable {
                if (asked) return;
                asked = true;
                runtime::spawn(ex, ck::dbus::power_off_system());
            };
        }
        auto bring_up = ck::dbus::bring_up(std::move(bus_state), request_tx, std::move(event_rx),
                                           std::move(bus_lost), std::move(countdown_started));
        co_await std::move(bring_up);
    }

    runtime::spawn(ex, ck::run_transport(config.uart, config.baud, std::move(frame_rx),
                                         std::move(transport_tx)));
    runtime::spawn(ex, ck::run_watchdog());
    (void)ck::notify("READY=1");

    runtime::spawn(ex,
                   watch_loop(ck::run_loop(std::move(engine), clock, std::move(request_rx),
                                           std::move(transport_rx), std::move(frame_tx),
                                           std::move(state), std::move(event_tx)),
                              stop),
                   [stop](std::exception_ptr e) {
                       stop->loop_error = e;
                       stop->loop_ended = true;
                       stop->wake.notify();
                   });

    std::minstd_rand rng(std::random_device{}());
    for (bool stopping = false; !stopping;) {
        co_await stop->wake.wait();
        const unsigned first = static_cast<unsigned>(rng() % 4);
        for (unsigned k = 0; k < 4 && !stopping; ++k) {
            switch ((first + k) % 4) {
                case 0:
                    if (stop->sigterm) {
                        CK_LOG(Level::Info, kTarget, "收到 SIGTERM");
                        stopping = true;
                    }
                    break;
                case 1:
                    if (stop->sigint) {
                        CK_LOG(Level::Info, kTarget, "收到 Ctrl-C");
                        stopping = true;
                    }
                    break;
                case 2:
                    // Logged at ERROR, with the reason, where the loss was seen.
                    stopping = stop->private_bus_lost;
                    break;
                default:
                    if (stop->loop_ended) {
                        if (stop->loop_error) {
                            std::string what = "unknown exception";
                            try {
                                std::rethrow_exception(stop->loop_error);
                            } catch (const std::exception& e) {
                                what = e.what();
                            } catch (...) {
                            }
                            CK_LOG(Level::Error, kTarget, "服務主迴圈結束",
                                   ck::log::kv("error", what));
                        } else {
                            CK_LOG(Level::Error, kTarget, "服務主迴圈結束");
                        }
                        stopping = true;
                    }
                    break;
            }
        }
    }

    (void)ck::notify("STOPPING=1");
    {
        // No reply slot; when the loop is gone the request is dropped, as nobody is there to
        // act. A named value: g++ 12 mishandles temporaries inside co_await.
        ck::Request shutdown{ck::req::Shutdown{}, {}};
        (void)co_await request_tx.send(std::move(shutdown));
    }

    asio::steady_timer grace(ex, 800ms);
    co_await grace.async_wait(asio::use_awaitable);
    CK_LOG(Level::Info, kTarget, "已結束");
    co_return stop->private_bus_lost ? 1 : 0;
}

asio::awaitable<void> run_service(asio::io_context& io, int& status) {
    status = co_await start_up();
    // Whatever still runs is cancelled when the runtime goes.
    io.stop();
}

}  // namespace

int main() {
    // A reader of standard output that goes away (a lost journal stream, the end of a pipe)
    // makes writes fail with EPIPE instead of ending the process; logging ignores the failure.
    std::signal(SIGPIPE, SIG_IGN);
    // Blocks of 256 KiB and more (a bus message of megabytes) get mappings of their own, which
    // go back to the system when freed. By default glibc raises this threshold to the size of
    // the first such block freed, and the later ones stay in the heap for good.
    (void)mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
    std::optional<asio::io_context> io;
    try {
        io.emplace(1);
    } catch (...) {
        panic("Failed building the Runtime");
    }
    int status = 0;
    runtime::spawn(io->get_executor(), run_service(*io, status));
    io->run();
    io.reset();
    return status;
}
