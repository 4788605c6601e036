// Thousands of random sessions of the engine on simulated time, each reproducible from its case
// number; after every step the engine's promises hold (see engine_sim.hpp). A failing case
// prints its transcript, to become a scenario test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>

#include "engine_sim.hpp"

namespace {

// CK_SIM_CASES sets the number of sessions (a longer run), CK_SIM_FIRST the first case number
// (to repeat one that failed).
unsigned env_or(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    return v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

TEST(EngineRandom, PromisesHoldInEveryRandomSession) {
    const unsigned first = env_or("CK_SIM_FIRST", 0);
    const unsigned sessions = env_or("CK_SIM_CASES", 3000);
    std::uint64_t worst_late = 0;
    for (unsigned n = first; n < first + sessions; ++n) {
        std::mt19937 rng(n);
        ck::sim::World w;
        const unsigned ops = 20 + rng() % 120;
        for (unsigned i = 0; i < ops; ++i) {
            // Time passes more often than anything else happens.
            const std::uint8_t kind = rng() % 3 == 0 ? 0 : static_cast<std::uint8_t>(rng());
            w.apply(kind, static_cast<std::uint32_t>(rng()));
        }
        // Let the session settle with the board answering: every promise must still hold.
        w.apply(0, 3999);
        for (int i = 0; i < 10; ++i)
            w.apply(0, 3999);
        if (auto v = w.violation()) {
            FAIL() << "case " << n << ": " << *v;
        }
        worst_late = std::max(worst_late, w.worst_poll_lateness());
    }
    std::cout << "latest poll after it was due, with client commands waiting: " << worst_late
              << " ms (bound " << ck::sim::kPollLateBoundMs << " ms)\n";
}

}  // namespace
