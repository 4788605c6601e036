// Transaction engine fuzzer.
//
// The input is a session: every 5 bytes are one operation of the simulated world (engine_sim.hpp)
// — the first byte its kind (time passing, requests from several clients, departures, board
// answers and faults, link events, shutdown), the next four its detail. After every operation,
// and after a closing stretch of quiet time with the board answering, the engine's promises
// must hold; a broken one prints the session's transcript and aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine_sim.hpp"

namespace {

constexpr std::size_t kOpBytes = 5;
constexpr std::size_t kMaxOps = 1000;

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "engine promise broken: %s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ck::sim::World w;
    std::size_t ops = 0;
    for (std::size_t at = 0; at + kOpBytes <= size && ops < kMaxOps; at += kOpBytes, ++ops) {
        const std::uint32_t arg = std::uint32_t{data[at + 1]} | std::uint32_t{data[at + 2]} << 8 |
                                  std::uint32_t{data[at + 3]} << 16 |
                                  std::uint32_t{data[at + 4]} << 24;
        w.apply(data[at], arg);
        if (auto v = w.violation()) broken(*v);
    }
    // Quiet time with the board answering, longer than the bound within which the output must
    // be off when no lease holds: the promises about what must happen eventually.
    for (std::uint64_t quiet = 0; quiet <= ck::sim::kOffBoundMs; quiet += 3999) {
        w.apply(0, 3999);
        if (auto v = w.violation()) broken(*v);
    }
    return 0;
}
