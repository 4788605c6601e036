// Figures, not a test: what the log file takes under floods of lease-expiry lines, on
// simulated time (the writer's clocks are the program's), with the writer as the service sets
// it up and with folding and the running bound switched off (as the file was written before).
//
//   log_flood [MINUTES]    (default 5)
#include "logging.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Figures {
    std::uintmax_t end = 0;      // directory total at the end
    std::uintmax_t largest = 0;  // largest directory total seen
    std::size_t files = 0;       // log files at the end
};

std::uintmax_t total(const fs::path& dir, std::size_t* files = nullptr) {
    std::uintmax_t sum = 0;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        sum += e.file_size();
        ++n;
    }
    if (files) *files = n;
    return sum;
}

// `per_second` expiry lines a second for `minutes`; `new_client` gives each a new bus name, as
// from a client that connects anew for every call.
Figures run(bool bounded, bool new_client, int per_second, int minutes) {
    char tmpl[] = "/tmp/log-flood-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const auto start = ck::log::Clock::time_point(1777777777s);
    std::chrono::nanoseconds sim{};
    ck::log::WriterSettings s;
    s.clock = [&] { return start + std::chrono::duration_cast<ck::log::Clock::duration>(sim); };
    s.steady = [&] { return std::chrono::steady_clock::time_point(sim); };
    s.sync = [](int) {};
    if (!bounded) {
        s.fold_window = 0ms;
        s.max_file_bytes = s.max_total_bytes = UINTMAX_MAX / 2;
    }
    std::string error;
    auto w = ck::log::FileWriter::open(dir, error, s);
    if (!w) {
        fmt::print(stderr, "cannot open the writer: {}\n", error);
        std::exit(1);
    }
    Figures f;
    const auto step = std::chrono::nanoseconds(1s) / per_second;
    for (int second = 0; second < minutes * 60; ++second) {
        for (int i = 0; i < per_second; ++i) {
            sim = std::chrono::seconds(second) + i * step;
            const auto client =
                fmt::format(":1.{}", new_client ? 100 + second * per_second + i : 42);
            const ck::log::Field fields[] = {ck::log::kv("client", client)};
            const auto line =
                ck::log::format_line(s.clock(), ck::log::Level::Warn, "cellkeeper::service",
                                     "租期到期，服務端已強制關閉面板電源", fields, false);
            while (!w->push(line, true, 27, line.find(": ") + 2))
                w->flush();
        }
        // A flush writes the count of a run and so ends it: the directory is looked at each
        // second only where nothing is folded.
        if (new_client) {
            w->flush();
            f.largest = std::max(f.largest, total(dir));
        }
    }
    w->stop();
    f.end = total(dir, &f.files);
    f.largest = std::max(f.largest, f.end);
    fs::remove_all(dir);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    constexpr int kPerSecond = 770;  // 23 000 expiries in 30 s, as measured on the service
    fmt::print("{} lease-expiry lines a second for {} simulated minutes\n", kPerSecond, minutes);
    fmt::print("{:<50} {:>16} {:>18} {:>6}\n", "flood / writer", "bytes per minute",
               "largest directory", "files");
    for (const bool new_client : {false, true}) {
        for (const bool bounded : {false, true}) {
            const auto f = run(bounded, new_client, kPerSecond, minutes);
            // With files pruned the directory no longer tells what was written.
            const bool pruned = f.largest > f.end;
            fmt::print("{:<50} {:>16} {:>18} {:>6}\n",
                       fmt::format("{} / {}", new_client ? "new name for each" : "one client",
                                   bounded ? "folded, bounded" : "every line, unbounded (before)"),
                       pruned ? "(pruned)" : fmt::format("{}", f.end / minutes), f.largest,
                       f.files);
        }
    }
}
