/*
 * Reads a record command line into RecordArgs, then follows four properties of a Proxy and writes
 * complete samples to a file as formatted rows. parse_record_args only fills the struct;
 * record_telemetry takes it, opens the file and loops. Subscriptions, signals and the time limit
 * meet in one shared Wakeup: the loop drains what has arrived, writes at most one row, checks its
 * reasons to stop and sleeps again. record_row turns the loosely typed dictionary into the fixed
 * telemetry struct or refuses the sample whole.
 */
#include "record.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>

#include "runtime/wakeup.hpp"

namespace cellprobe {

namespace {

// The limit of 10 characters keeps n below 10^10, so the 64-bit sum cannot overflow before the
// range check. Leading zeros count towards it. "4294967296" has 10 digits but is refused, as it
// does not fit 32 bits.
std::optional<std::uint32_t> parse_seconds(std::string_view v) {
    if (v.empty() || v.size() > 10) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n == 0 || n > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// A missing key and a value of another type both come back as null, so record_row needs one test
// per field. The pointer refers into the map and lasts only as long as the entry.
template <class T>
const T* entry(const PropMap& d, std::string_view key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second.get_if<T>();
}

std::string local_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (::localtime_r(&now, &tm) == nullptr) return "?";
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// unique_ptr calls this only for a non-null pointer, so a failed fopen never reaches fclose.
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

RecordArgs parse_record_args(const std::vector<std::string>& argv) {
    RecordArgs a;
    std::size_t i = 0;
    // The command word as for every command: the first word that is --help or no option.
    while (i < argv.size() && argv[i].starts_with("--") && argv[i] != "--help")
        ++i;
    if (i == argv.size() || argv[i] != "record") return a;
    a.record = true;
    // Keeps only the first problem, so later checks may call it freely, as the missing-path check
    // does after a bare --seconds has ended the loop.
    const auto fail = [&](std::string text) {
        if (a.usage_error.empty()) a.usage_error = std::move(text);
    };
    bool have_path = false;
    for (std::size_t k = 0; k < argv.size(); ++k) {
        const std::string& s = argv[k];
        // Skips the command word by position, not by text, so "record record" writes to a file
        // named record.
        if (k == i) continue;
        std::optional<std::string> value;
        if (s == "--seconds") {
            if (k + 1 == argv.size()) {
                fail("--seconds 後面要接秒數");
                break;
            }
            value = argv[++k];
        } else if (s.starts_with("--seconds=")) {
            value = s.substr(10);
        } else if (s.starts_with("--")) {
            fail(fmt::format("未知的選項：{}", s));
        } else if (have_path) {
            fail(fmt::format("多餘的參數：{}", s));
        } else {
            a.path = s;
            have_path = true;
        }
        if (value) {
            a.seconds = parse_seconds(*value);
            if (!a.seconds)
                fail(fmt::format("秒數要是 1 到 4294967295 的整數，不是「{}」", *value));
        }
    }
    if (!have_path) fail("record 要接檔案路徑");
    if (have_path && a.path.empty()) fail("檔案路徑不能是空字串");
    return a;
}

std::optional<recording::Row> record_row(const PropMap& t, std::uint32_t work_state,
                                         std::uint64_t last_update_ms, std::uint64_t first_ms) {
    recording::Row row;
    row.time_s = static_cast<double>(last_update_ms - first_ms) / 1000.0;
    bms::Telemetry& b = row.telemetry;
    const auto* voltage = entry<std::int32_t>(t, "voltage_mv");
    const auto* current = entry<std::int32_t>(t, "current_ma");
    const auto* remain = entry<std::int32_t>(t, "remain_capacity_mah");
    const auto* count = entry<std::int32_t>(t, "charge_count");
    const auto* temperature = entry<std::int32_t>(t, "temperature_c");
    const auto* soc = entry<std::int32_t>(t, "soc");
    const auto* soh = entry<std::int32_t>(t, "soh");
    const auto cells = dict_cells(t, "cells_mv");
    // The equal length also keeps the copy loop below inside the fixed cells_mv array.
    if (!voltage || !current || !remain || !count || !temperature || !soc || !soh ||
        cells.size() != b.cells_mv.size())
        return std::nullopt;
    b.voltage_mv = static_cast<std::uint16_t>(*voltage);
    b.current_ma = static_cast<std::int16_t>(*current);
    b.remain_capacity_mah = static_cast<std::uint16_t>(*remain);
    b.charge_count = static_cast<std::uint16_t>(*count);
    b.temperature_c = static_cast<std::int16_t>(*temperature);
    b.soc = static_cast<std::uint8_t>(*soc);
    b.soh = static_cast<std::uint8_t>(*soh);
    b.work_state = work_state;
    for (std::size_t i = 0; i < cells.size(); ++i)
        b.cells_mv[i] = static_cast<std::uint16_t>(cells[i]);
    return row;
}

// proxy and args are references held across suspensions, so the caller must keep both alive until
// the coroutine has finished.
asio::awaitable<int> record_telemetry(Proxy& proxy, const RecordArgs& args, RecordOutput io) {
    auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<runtime::Wakeup>(ex);
    // SIGINT and SIGTERM end the recording with the file complete, not the process mid-row.
    asio::signal_set signals(ex, SIGINT, SIGTERM);
    // Shared, like wake, because the handler can run after this coroutine's frame is gone:
    // cancelling the wait queues the handler with an error and does not drop it.
    auto caught = std::make_shared<int>(0);
    signals.async_wait([caught, wake](const std::error_code& ec, int signo) {
        if (ec) return;
        *caught = signo;
        wake->notify();
    });

    auto last_update = proxy.subscribe("LastUpdateMs", wake);
    auto telemetry = proxy.subscribe("Telemetry", wake);
    auto protections = proxy.subscribe("Protections", wake);
    auto alarms = proxy.subscribe("Alarms", wake);
    co_await proxy.load();

    // Must run directly after the failed call, since other calls may change errno. The callers set
    // errno to 0 beforehand, so a failure that leaves it alone is reported as EIO and not with a
    // stale code.
    const auto write_failed = [&] {
        const int e = errno != 0 ? errno : EIO;
        io.err(fmt::format("❌ 無法寫入 {}：{} (os error {})\n", args.path, std::strerror(e), e));
    };
    errno = 0;
    // Mode w empties an existing file, which happens only after the load has completed. The e asks
    // for close-on-exec.
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(args.path.c_str(), "we"));
    if (!file) {
        write_failed();
        signals.cancel();
        co_return 1;
    }
    const std::string head = fmt::format(
        "# cellprobe record: telemetry of the battery service, started {} (local time)\n"
        "# time_s: seconds from the first row, from the service's LastUpdateMs\n{}\n",
        local_time_text(), recording::kHeader);
    errno = 0;
    // fputs may only fill the stdio buffer, so a full disk can show first in fflush; both results
    // are needed.
    if (std::fputs(head.c_str(), file.get()) < 0 || std::fflush(file.get()) != 0) {
        write_failed();
        signals.cancel();
        co_return 1;
    }
    const std::string limit =
        args.seconds ? fmt::format("{} 秒或 Ctrl-C 結束", *args.seconds) : "Ctrl-C 結束";
    io.out(fmt::format("記錄中：{}（{}）…\n", args.path, limit));

    // The time runs from here, after the load and the header. Without a limit the deadline is the
    // clock's greatest value, so one comparison and one wait serve both cases.
    const auto deadline = args.seconds
                              ? runtime::Wakeup::clock::now() + std::chrono::seconds(*args.seconds)
                              : runtime::Wakeup::clock::time_point::max();
    PropMap values;
    std::uint32_t protection_bits = 0, alarm_bits = 0;
    std::uint64_t written_update = 0;
    std::optional<std::uint64_t> first_ms;
    std::size_t rows = 0;
    int status = 0;
    for (;;) {
        // Every value that came with an announcement is taken in before its LastUpdateMs.
        if (auto v = std::exchange(telemetry->latest, std::nullopt))
            if (auto d = to_prop_map(*v)) values = std::move(*d);
        if (auto v = std::exchange(protections->latest, std::nullopt))
            if (const auto* w = v->get_if<std::uint32_t>()) protection_bits = *w;
        if (auto v = std::exchange(alarms->latest, std::nullopt))
            if (const auto* w = v->get_if<std::uint32_t>()) alarm_bits = *w;
        if (auto v = std::exchange(last_update->latest, std::nullopt)) {
            const auto* ms = v->get_if<std::uint64_t>();
            if (ms != nullptr && *ms != 0 && *ms != written_update) {
                auto row =
                    record_row(values, protection_bits | alarm_bits, *ms, first_ms.value_or(*ms));
                if (row) {
                    // The origin is set only once a row could be built. If the sample at 5000 is
                    // incomplete and the one at 6000 complete, the latter gets time 0, and one at
                    // 7500 gets 1.5.
                    if (!first_ms) first_ms = *ms;
                    const std::string line = recording::format_row(*row) + "\n";
                    errno = 0;
                    if (std::fputs(line.c_str(), file.get()) < 0 || std::fflush(file.get()) != 0) {
                        write_failed();
                        status = 1;
                        break;
                    }
                    written_update = *ms;
                    ++rows;
                }
            }
        }
        // The stop checks follow the drain, so a sample that is already here is written first. The
        // signal is looked at before the end of changes, so when both are true the status is 0.
        if (*caught != 0) break;
        if (proxy.changes_ended()) {
            io.err(fmt::format("❌ 服務已離開匯流排，記錄停止（已記錄 {} 筆）\n", rows));
            status = 1;
            break;
        }
        if (runtime::Wakeup::clock::now() >= deadline) break;
        co_await wake->wait_until(deadline);
    }
    signals.cancel();
    if (status == 0) io.out(fmt::format("已記錄 {} 筆到 {}\n", rows, args.path));
    co_return status;
}

}  // namespace cellprobe
