// cellprobe: diagnostic command-line tool of the battery service.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "doctor.hpp"
#include "metrics.hpp"
#include "proxy.hpp"
#include "record.hpp"
#include "report.hpp"
#include "runtime/spawn.hpp"
#include "runtime/wakeup.hpp"
#include "shutdown_path.hpp"
#include "text.hpp"
#include "times.hpp"

namespace cellprobe {
namespace {

// Standard output. The first failed write is remembered: nothing more is written, the
// commands that keep printing (watch, hold) end, and the run ends with a message and status 1.
int stdout_error = 0;

bool stdout_failed() {
    stdout_error = errno != 0 ? errno : EIO;
    return false;
}
bool out(std::string_view s) {
    if (stdout_error != 0) return false;
    errno = 0;
    if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size()) return stdout_failed();
    return true;
}
bool flush_out() {
    if (stdout_error != 0) return false;
    errno = 0;
    if (std::fflush(stdout) != 0) return stdout_failed();
    return true;
}
bool out_now(std::string_view s) {
    return out(s) && flush_out();
}
void err(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

// Ends the connection when a command is done, so that the event loop runs out of work.
struct CloseBus {
    std::shared_ptr<Proxy> proxy;
    ~CloseBus() { proxy->bus().close(); }
};

// Connects to the service and runs `body` on its proxy. A service that cannot be reached, is
// not on the bus or does not answer is reported on standard error with the reason, and ends
// with status 1: status words it "❌ {reason}（…試試 cellprobe doctor）", the others
// "❌ 無法連上服務（{reason}）".
template <class Body>
asio::awaitable<int> on_service(Body body, bool status_wording = false) {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await connect_service(ex);
    if (!p) {
        if (!status_wording) {
            err(fmt::format("❌ 無法連上服務（{}）\n", p.error().text));
        } else if (p.error().name == kNoReply) {
            err(fmt::format("❌ {}（服務可能卡住或被暫停，試試 cellprobe doctor）\n",
                            p.error().text));
        } else {
            err(fmt::format("❌ {}（服務可能沒在跑，試試 cellprobe doctor）\n", p.error().text));
        }
        co_return 1;
    }
    CloseBus closer{p.value()};
    co_return co_await body(*p.value());
}

asio::awaitable<int> status_report(Proxy& proxy, bool json) {
    auto health = co_await get_string(proxy, "Health");
    if (!health) {
        // Zeros and "panel off" would be a report of nothing: say what failed instead.
        err(fmt::format("❌ 讀不到服務的狀態：{}（試試 cellprobe doctor）\n", health.error().text));
        co_return 1;
    }
    const PropMap telemetry = value_or_default(co_await get_dict(proxy, "Telemetry"));
    const PanelPower panel = value_or_default(co_await get_panel_power(proxy));
    const std::uint64_t last_update = value_or_default(co_await get_u64(proxy, "LastUpdateMs"));
    const auto age = telemetry_age_ms(last_update, co_await service_clock_ms(proxy));
    const TimeEstimates times = co_await read_times(proxy);
    // An older service has no WarningLevel: the report then says nothing of it.
    auto level = co_await get_string(proxy, "WarningLevel");
    std::optional<std::string> warning_level;
    if (level) warning_level = std::move(level.value());
    out(json ? format_status_json(health.value(), telemetry, panel, age, times, warning_level)
             : format_status(health.value(), telemetry, panel, age, times, warning_level));
    co_return 0;
}

asio::awaitable<int> watch_changes(Proxy& proxy) {
    auto ex = co_await asio::this_coro::executor;
    if (!out_now("監看中（Ctrl-C 結束）…\n")) co_return 1;
    auto wake = std::make_shared<runtime::Wakeup>(ex);
    auto health = proxy.subscribe("Health", wake);
    auto telemetry = proxy.subscribe("Telemetry", wake);
    auto to_empty = proxy.subscribe("TimeToEmpty", wake);
    auto to_full = proxy.subscribe("TimeToFull", wake);
    auto uncertainty = proxy.subscribe("TimeUncertainty", wake);
    auto warning_level = proxy.subscribe("WarningLevel", wake);
    co_await proxy.load();

    // Each prints its pending notification when it differs from the last line of its kind,
    // behind a time stamp; false when standard output failed.
    std::string last_health, last_telemetry, last_times, last_level;
    TimeEstimates times;
    auto show = [](std::string& last, std::string line) {
        if (line == last) return true;
        last = std::move(line);
        return out_now(time_stamp(std::time(nullptr)) + last);
    };
    auto show_health = [&] {
        auto v = std::exchange(health->latest, std::nullopt);
        if (!v) return true;
        const auto* s = v->get_if<std::string>();
        return s == nullptr || show(last_health, format_watch_health(*s));
    };
    auto show_telemetry = [&] {
        auto v = std::exchange(telemetry->latest, std::nullopt);
        if (!v) return true;
        auto d = to_prop_map(*v);
        return !d || show(last_telemetry, format_watch_telemetry(*d));
    };
    auto show_level = [&] {
        auto v = std::exchange(warning_level->latest, std::nullopt);
        const auto* s = v ? v->get_if<std::string>() : nullptr;
        return s == nullptr || show(last_level, format_watch_warning_level(*s));
    };
    // The three estimates change together: one line once all that arrived is taken in.
    auto show_times = [&] {
        bool changed = false;
        for (auto [sub, field] :
             {std::pair{&to_empty, &times.to_empty_s}, std::pair{&to_full, &times.to_full_s},
              std::pair{&uncertainty, &times.uncertainty_s}}) {
            auto v = std::exchange((*sub)->latest, std::nullopt);
            const auto* s = v ? v->get_if<std::uint64_t>() : nullptr;
            if (s == nullptr) continue;
            *field = *s;
            changed = true;
        }
        return !changed || show(last_times, format_times(times));
    };
    std::mt19937 rng{std::random_device{}()};
    for (;;) {
        // Both ready: which one is looked at first is drawn on every pass.
        const bool written = ((rng() & 1U) ? show_health() && show_telemetry()
                                           : show_telemetry() && show_health()) &&
                             show_times() && show_level();
        if (!written) co_return 1;
        if (proxy.changes_ended()) break;
        co_await wake->wait();
    }
    co_return 0;
}

// drill: the shutdown path looked at, nothing done; status 1 unless it is ready.
asio::awaitable<int> drill(Proxy& proxy) {
    const DrillReport report = co_await run_drill(proxy);
    out(report.text);
    co_return report.status;
}

asio::awaitable<int> power_report(Proxy& proxy, bool json) {
    const PanelPower panel = value_or_default(co_await get_panel_power(proxy));
    const PropMap power_status = value_or_default(co_await get_dict(proxy, "PowerStatus"));
    out(json ? format_power_json(panel, power_status) : format_power(panel, power_status));
    co_return 0;
}

asio::awaitable<int> stats_report(Proxy& proxy, bool json) {
    const PropMap stats = value_or_default(co_await get_dict(proxy, "Stats"));
    out(json ? format_stats_json(stats) : format_stats(stats));
    co_return 0;
}

asio::awaitable<int> flags_report(Proxy& proxy) {
    const std::uint32_t protections = value_or_default(co_await get_u32(proxy, "Protections"));
    const std::uint32_t alarms = value_or_default(co_await get_u32(proxy, "Alarms"));
    out(format_flags(protections, alarms));
    co_return 0;
}

asio::awaitable<int> power_off(Proxy& proxy) {
    auto r = co_await request_power_off(proxy);
    if (!r) {
        err(fmt::format("失敗：{}\n", explain_failure(r.error())));
        co_return 1;
    }
    out("已通知電源板，20 秒後斷電。\n");
    co_return 0;
}

// Who holds the panel power, for the failure of an acquisition: the holder's unique name with
// its process, or nothing.
asio::awaitable<std::string> panel_holder(Proxy& proxy) {
    const PanelPower panel = value_or_default(co_await get_panel_power(proxy));
    if (panel.holder.empty()) co_return std::string();
    co_return co_await describe_connection(proxy.bus(), panel.holder);
}

// hold: takes the lease for kHoldLeaseMs and renews it every second for `seconds`, then gives it
// back with ReleasePanelPower, also when SIGINT or SIGTERM ends it early (status 128 + the
// signal), so that the service counts no forced power-off.
asio::awaitable<int> hold_power(Proxy& proxy, std::uint32_t seconds) {
    using asio::experimental::as_tuple;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    asio::signal_set signals(ex, SIGINT, SIGTERM);
    auto caught = std::make_shared<int>(0);
    signals.async_wait([caught, &timer](const std::error_code& ec, int signo) {
        if (ec) return;
        *caught = signo;
        timer.cancel();
    });

    auto acquired = co_await acquire_panel_power(proxy, kHoldLeaseMs);
    if (!acquired) {
        // Not a co_await inside a conditional expression: g++ 12 mishandles those.
        std::string holder;
        if (acquired.error().text == "panel power already held")
            holder = co_await panel_holder(proxy);
        err(fmt::format("取得失敗：{}\n", explain_failure(acquired.error(), holder)));
        co_return 1;
    }
    std::uint32_t handle = acquired.value();
    int status = 0;
    if (*caught == 0 && !out_now(format_hold_acquired(handle, seconds))) status = 1;
    for (std::uint32_t remaining = seconds; remaining > 0 && *caught == 0 && status == 0;) {
        --remaining;
        auto renewed = co_await acquire_panel_power(proxy, kHoldLeaseMs);
        if (!renewed) {
            err(fmt::format("續約失敗：{}\n", explain_failure(renewed.error())));
            status = 1;
            break;
        }
        if (renewed.value() != handle) {
            // The lease ended in between (the process was stopped longer than the lease) and
            // this renewal took a new one.
            handle = renewed.value();
            if (!out_now(fmt::format("  ⚠️  租約曾中斷，已重新取得：租約 {}\n",
                                     handle)))
                status = 1;
        }
        const PanelPower panel = value_or_default(co_await get_panel_power(proxy));
        if (!out_now(format_hold_tick(panel, remaining))) status = 1;
        timer.expires_after(std::chrono::seconds(1));
        (void)co_await timer.async_wait(as_tuple(asio::use_awaitable));
    }
    signals.cancel();
    auto released = co_await release_panel_power(proxy, handle);
    if (!released) {
        err(fmt::format("釋放失敗：{}\n", explain_failure(released.error())));
        co_return 1;
    }
    if (*caught != 0) {
        out(format_hold_interrupted(*caught));
        co_return 128 + *caught;
    }
    if (status == 0) out(HOLD_DONE_TEXT);
    co_return status;
}

int cmd_logs(std::uint64_t count) {
    const std::string dir = env_or("BMS_LOG_DIR", "/var/lib/zeva-cellkeeper/logs");
    const LogTail tail = read_log_tail(dir, count);
    switch (tail.outcome) {
        case LogTail::Outcome::no_directory:
            err(fmt::format("找不到日誌目錄：{}\n", dir));
            return 1;
        case LogTail::Outcome::no_log_file:
            err(fmt::format("{} 裡還沒有日誌檔\n", dir));
            return 1;
        case LogTail::Outcome::ok:
            break;
    }
    for (const auto& line : tail.lines) {
        if (!out(line) || !out("\n")) break;
    }
    return 0;
}

// metrics: one GetAll; a service that cannot be reached is reported as cellkeeper_up 0, and the
// run succeeds once that is written. Only a failed write ends with status 1.
asio::awaitable<int> write_metrics(MetricsArgs m) {
    if (m.output_missing) {
        err(METRICS_OUTPUT_MISSING_TEXT);
        co_return 2;
    }
    if (!m.usage_error.empty()) {
        err(usage_error_text(m.usage_error));
        co_return 2;
    }
    auto ex = co_await asio::this_coro::executor;
    std::optional<PropMap> properties;
    auto bus = co_await connect_bus(ex);
    if (bus) {
        auto proxy = open_battery_proxy(bus.value());
        if (proxy) {
            auto all = co_await proxy.value()->get_all();
            if (all) properties = std::move(all.value());
        }
        bus.value()->close();
    }
    const std::string text = format_metrics(properties);
    if (!m.output) {
        out(text);
        co_return 0;
    }
    auto written = write_file_atomically(*m.output, text);
    if (!written) {
        err(fmt::format("無法寫入 {}：{}\n", *m.output, written.error().text));
        co_return 1;
    }
    co_return 0;
}

asio::awaitable<void> run_command(Args a, MetricsArgs m, RecordArgs r, int& status) {
    auto ex = co_await asio::this_coro::executor;
    const std::string& c = a.command;
    if (m.metrics) {
        status = co_await write_metrics(std::move(m));
    } else if (r.record) {
        if (!r.usage_error.empty()) {
            err(usage_error_text(r.usage_error));
            status = 2;
        } else {
            status = co_await on_service([&](Proxy& p) {
                return record_telemetry(p, r, RecordOutput{out_now, err});
            });
        }
    } else if (!a.usage_error.empty()) {
        err(usage_error_text(a.usage_error));
        status = 2;
    } else if (c == "help" || c == "-h" || c == "--help") {
        out(HELP_TEXT);
        out("\n");
        status = 0;
    } else if (c == "doctor") {
        const DoctorReport report = co_await run_doctor(ex);
        out(report.text);
        status = report.status;
    } else if (c == "status") {
        status = co_await on_service([&](Proxy& p) { return status_report(p, a.json); }, true);
    } else if (c == "watch") {
        status = co_await on_service([](Proxy& p) { return watch_changes(p); });
    } else if (c == "drill") {
        status = co_await on_service([](Proxy& p) { return drill(p); });
    } else if (c == "flags") {
        status = co_await on_service([](Proxy& p) { return flags_report(p); });
    } else if (c == "power") {
        status = co_await on_service([&](Proxy& p) { return power_report(p, a.json); });
    } else if (c == "stats") {
        status = co_await on_service([&](Proxy& p) { return stats_report(p, a.json); });
    } else if (c == "poweroff") {
        status = co_await on_service([](Proxy& p) { return power_off(p); });
    } else if (c == "hold") {
        const std::uint32_t seconds = parse_u32_or(a.positional, 30);
        status = co_await on_service([seconds](Proxy& p) { return hold_power(p, seconds); });
    } else if (c == "logs") {
        status = cmd_logs(parse_u64_or(a.positional, 40));
    } else {
        err(unknown_command_text(c));
        status = 2;
    }
}

// A standard descriptor that is closed would be handed to the first socket or file the run
// opens, and reports would be written into it: each closed one gets /dev/null, and a closed
// standard output counts as one that cannot be written.
void reserve_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) stdout_error = EBADF;
        // The lower descriptors are open, so this one is taken.
        (void)::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
}

// The exit status of the run: flushes standard output; when it could not be written, says so
// on standard error (not for a reader that went away) and ends with status 1.
int finish(int status) {
    flush_out();
    if (stdout_error == 0) return status;
    if (stdout_error != EPIPE)
        err(fmt::format("無法寫入標準輸出：{} (os error {})\n",
                        std::generic_category().message(stdout_error), stdout_error));
    return 1;
}

}  // namespace
}  // namespace cellprobe

int main(int argc, char** argv) {
    // Writing into a closed pipe ends the process quietly.
    std::signal(SIGPIPE, SIG_DFL);
    cellprobe::reserve_standard_descriptors();

    std::optional<asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        return 1;
    }

    const std::vector<std::string> words(argv + 1, argv + argc);
    const cellprobe::Args args = cellprobe::parse_args(words);
    const cellprobe::MetricsArgs metrics = cellprobe::parse_metrics_args(words);
    const cellprobe::RecordArgs record = cellprobe::parse_record_args(words);
    int status = 1;
    runtime::spawn(io->get_executor(), cellprobe::run_command(args, metrics, record, status));
    try {
        io->run();
    } catch (const std::exception& e) {
        cellprobe::finish(1);
        std::fprintf(stderr, "cellprobe: %s\n", e.what());
        return 1;
    }
    return cellprobe::finish(status);
}
