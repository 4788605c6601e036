// Cost of one estimator step: a telemetry sample in, the estimate out.
#include <benchmark/benchmark.h>

#include "engine/estimator.hpp"

namespace {

void BM_EstimatorStep(benchmark::State& st) {
    ck::Estimator e;
    bms::Telemetry t;
    t.voltage_mv = 24000;
    t.current_ma = -2000;
    t.remain_capacity_mah = 60000;
    t.soc = 75;
    t.cells_mv.fill(4000);
    std::uint64_t now = 1000;
    for (auto _ : st) {
        now += 1000;
        t.remain_capacity_mah = static_cast<std::uint16_t>(60000 - now / 1800000);
        e.add(t, now);
        auto answer = e.estimate(now);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_EstimatorStep);

}  // namespace
