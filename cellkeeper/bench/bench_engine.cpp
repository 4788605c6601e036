// Cost of one engine step for the inputs the loop sees most.
#include <benchmark/benchmark.h>

#include "engine/engine.hpp"

namespace {

using namespace ck;

bms::Telemetry telemetry(std::int16_t current_ma) {
    bms::Telemetry t;
    t.voltage_mv = 25200;
    t.current_ma = current_ma;
    t.cells_mv.fill(4200);
    return t;
}

// An engine with the link up, the link-up work answered, nothing in flight and nothing due.
Engine idle_engine(Millis& now) {
    Engine e;
    now = 1000;
    e.step(TransportEvent{tev::Connected{}}, now);
    e.step(TransportEvent{tev::Response{bms::Ack{0x11, true}}}, now);
    e.step(TransportEvent{tev::Response{bms::Version{10, 17}}}, now);
    e.step(Tick{}, ++now);  // telemetry and power-key polls go out
    e.step(TransportEvent{tev::Response{telemetry(-1500)}}, now);
    e.step(TransportEvent{tev::Response{bms::PowerKeyState{false}}}, now);
    e.step(Tick{}, now += 2200);  // the readback goes out
    e.step(TransportEvent{tev::Response{bms::PowerStatus{0x08}}}, now);
    return e;
}

void BM_TickNothingDue(benchmark::State& st) {
    Millis now = 0;
    Engine e = idle_engine(now);
    if (e.step(Tick{}, now).size() != 1) st.SkipWithError("a tick with work to do");
    for (auto _ : st) {
        auto actions = e.step(Tick{}, now);
        benchmark::DoNotOptimize(actions);
    }
}
BENCHMARK(BM_TickNothingDue);

void BM_TelemetryResponsePublishes(benchmark::State& st) {
    Millis now = 0;
    Engine e = idle_engine(now);
    if (!std::holds_alternative<act::PublishState>(
            e.step(TransportEvent{tev::Response{telemetry(0)}}, ++now).front())) {
        st.SkipWithError("telemetry did not publish");
    }
    std::int16_t current = 1;
    for (auto _ : st) {
        // A new time stamp and a changed current: the state is published every step.
        current = static_cast<std::int16_t>(current % 3000 + 1);
        auto actions = e.step(TransportEvent{tev::Response{telemetry(current)}}, ++now);
        benchmark::DoNotOptimize(actions);
    }
}
BENCHMARK(BM_TelemetryResponsePublishes);

// The holder renews its lease: answered at once, nothing sent.
void BM_AcquireRenew(benchmark::State& st) {
    Millis now = 0;
    Engine e = idle_engine(now);
    e.step(RequestInput{1, req::Acquire{":1.42", 300000, BusId::private_bus}}, now);
    std::uint64_t id = 2;
    for (auto _ : st) {
        auto actions =
            e.step(RequestInput{id++, req::Acquire{":1.42", 300000, BusId::private_bus}}, now);
        benchmark::DoNotOptimize(actions);
    }
}
BENCHMARK(BM_AcquireRenew);

// A new lease (switch-on sent) and its release (switch-off sent): two steps per iteration.
void BM_AcquireGrantAndRelease(benchmark::State& st) {
    Millis now = 0;
    Engine e = idle_engine(now);
    std::uint64_t id = 1;
    std::uint32_t handle = 1;
    for (auto _ : st) {
        auto a = e.step(RequestInput{id++, req::Acquire{":1.42", 30000, BusId::private_bus}}, now);
        auto r =
            e.step(RequestInput{id++, req::Release{handle++, ":1.42", BusId::private_bus}}, now);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(r);
    }
    st.SetItemsProcessed(st.iterations() * 2);
}
BENCHMARK(BM_AcquireGrantAndRelease);

}  // namespace
