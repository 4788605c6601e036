// estimate-replay: runs a board recording through the service's estimator on simulated time.
//
// The recording is polled as the service polls the board: every CADENCE seconds (1 s by
// default, the service's rate during a lease; 10 s is its idle rate) the row in force at that
// time (the latest at or before it) is handed to the estimator as an accepted telemetry sample,
// and one CSV line with the estimate at that time goes to standard output. With --as-recorded
// every row is one sample at its own time instead: a recording the service's own telemetry
// made (one row per accepted sample) then gives the figures the service computed. Standard
// output holds the header and those lines only; the summary goes to standard error.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "engine/estimator.hpp"
#include "recording.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: estimate-replay FILE [--cadence SECONDS | --as-recorded]\n"
    "Prints time_s,time_to_empty_s,time_to_full_s,uncertainty_s for every poll of the board\n"
    "recording FILE (0 = unknown), polled every SECONDS (default 1), or for every row at its\n"
    "own time; a summary on standard error.\n";

int usage_error(const std::string& text) {
    std::fprintf(stderr, "estimate-replay: %s\n%s", text.c_str(), kUsage);
    return 2;
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    double cadence_s = 1;
    bool as_recorded = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--cadence") {
            if (i + 1 >= argc) return usage_error("--cadence needs a value");
            char* end = nullptr;
            cadence_s = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(cadence_s >= 0.001 && cadence_s <= 3600))
                return usage_error("--cadence takes seconds from 0.001 to 3600");
            continue;
        }
        if (arg == "--as-recorded") {
            as_recorded = true;
            continue;
        }
        if (!arg.empty() && arg[0] == '-') return usage_error("unknown option " + arg);
        if (!path.empty()) return usage_error("one recording only");
        path = arg;
    }
    if (path.empty()) return usage_error("no recording given");
    if (as_recorded && cadence_s != 1) return usage_error("--cadence or --as-recorded, not both");

    auto read = recording::read_file(path);
    if (auto* e = std::get_if<recording::Error>(&read)) {
        std::fprintf(stderr, "estimate-replay: %s\n", e->text.c_str());
        return 1;
    }
    const auto& rows = std::get<recording::Recording>(read).rows;
    if (rows.empty()) {
        std::fprintf(stderr, "estimate-replay: %s: no rows\n", path.c_str());
        return 1;
    }

    const double start_cpu = cpu_seconds();
    ck::Estimator estimator;
    std::string out = "time_s,time_to_empty_s,time_to_full_s,uncertainty_s\n";
    const double first = rows.front().time_s, last = rows.back().time_s;
    std::size_t polls = 0, with_empty = 0, with_full = 0;
    for (std::size_t k = 0;; ++k) {
        const double t = as_recorded ? (k < rows.size() ? rows[k].time_s : last + 1)
                                     : first + static_cast<double>(k) * cadence_s;
        if (t > last + 1e-9) break;
        const auto index =
            as_recorded ? std::optional<std::size_t>(k) : recording::row_at(rows, t + 1e-9);
        const auto now = static_cast<std::uint64_t>(std::llround(t * 1000));
        estimator.add(rows[*index].telemetry, now);
        const auto e = estimator.estimate(now);
        std::string time = fmt::format("{:.3f}", t);
        time.erase(time.find_last_not_of('0') + 1);
        if (time.back() == '.') time.pop_back();
        fmt::format_to(std::back_inserter(out), "{},{},{},{}\n", time, e.time_to_empty_s,
                       e.time_to_full_s, e.uncertainty_s);
        ++polls;
        with_empty += e.time_to_empty_s != 0;
        with_full += e.time_to_full_s != 0;
        if (out.size() > (1u << 16)) std::fputs(out.c_str(), stdout), out.clear();
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    std::fprintf(stderr,
                 "estimate-replay: %s: %zu rows, %.2f h replayed in %zu polls %s; time to empty "
                 "given in %zu, time to full in %zu; %.3f s of CPU\n",
                 path.c_str(), rows.size(), (last - first) / 3600, polls,
                 as_recorded ? "as recorded" : fmt::format("every {} s", cadence_s).c_str(),
                 with_empty, with_full, cpu_seconds() - start_cpu);
    return 0;
}
