// The estimator on simulated time: a pack model is driven second by second and its telemetry
// fed in; the answers are compared with the pack's own future.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "engine/estimator.hpp"

namespace {

using ck::Estimator;
using ck::TimeEstimate;

constexpr double kFullMah = 8000;

// A pack with a perfect counter; the board rounds the counter and the state of charge.
struct Pack {
    double remain_mah;
    double current_ma = 0;

    bms::Telemetry telemetry() const {
        bms::Telemetry t;
        t.voltage_mv = 24000;
        t.current_ma = static_cast<std::int16_t>(std::lround(current_ma));
        t.remain_capacity_mah = static_cast<std::uint16_t>(std::lround(remain_mah));
        t.soc = static_cast<std::uint8_t>(std::lround(100 * remain_mah / kFullMah));
        t.soh = 100;
        t.cells_mv.fill(4000);
        return t;
    }
    void run(double seconds) {
        remain_mah = std::clamp(remain_mah + current_ma * seconds / 3600, 0.0, kFullMah);
    }
};

// Drives the pack one second at a time with `current(t)` and records every answer.
struct Drive {
    Estimator est;
    Pack pack{4000};
    double t = 0;  // seconds
    std::vector<TimeEstimate> answers;

    std::uint64_t now() const { return static_cast<std::uint64_t>(std::llround(t * 1000)); }
    void go(double seconds, const std::function<double(double)>& current, double every = 1) {
        for (double end = t + seconds; t < end; t += every) {
            pack.current_ma = current(t);
            est.add(pack.telemetry(), now());
            answers.push_back(est.estimate(now()));
            pack.run(every);
        }
    }
    void go_at(double seconds, double ma) {
        go(seconds, [ma](double) { return ma; });
    }
    TimeEstimate last() const { return answers.back(); }
};

double rel(double value, double truth) {
    return std::abs(value - truth) / truth;
}

TEST(Estimator, ConstantDischargeSettlesThenMatchesTheCounter) {
    Drive r;
    r.go_at(59, -2000);
    for (const auto& a : r.answers)
        EXPECT_EQ(a, TimeEstimate{}) << "withheld while the discharge settles";
    r.go_at(600, -2000);
    const double truth = r.pack.remain_mah / 2000 * 3600;
    EXPECT_LT(rel(r.last().time_to_empty_s, truth), 0.01);
    EXPECT_EQ(r.last().time_to_full_s, 0u);
    EXPECT_GE(r.last().uncertainty_s, std::abs(r.last().time_to_empty_s - truth));
    EXPECT_LT(r.last().uncertainty_s, 0.15 * truth);
}

TEST(Estimator, WithheldWhenItWouldBeGuesswork) {
    struct Case {
        const char* what;
        std::function<double(double)> current;
        double seconds;
    };
    const Case cases[] = {
        {"idle", [](double) { return 0.0; }, 600},
        {"near-zero current", [](double) { return -40.0; }, 600},
        {"a 30 s pulse, a 40 s rest, a 10 s regeneration pulse, rest",
         [](double t) { return t < 30              ? -6000.0
                               : t >= 70 && t < 80 ? 4000.0
                                                   : 0.0; }, 600},
        {"10 s regeneration between discharges",
         [](double t) { return std::fmod(t, 50) < 40 ? -3000.0 : 2000.0; }, 1200},
        {"charging and discharging in turn every 45 s",
         [](double t) { return std::fmod(t, 90) < 45 ? -3000.0 : 3000.0; }, 1200},
    };
    for (const auto& c : cases) {
        Drive r;
        r.go(c.seconds, c.current);
        for (std::size_t i = 0; i < r.answers.size(); ++i)
            ASSERT_EQ(r.answers[i], TimeEstimate{}) << c.what << " at " << i << " s";
    }
}

TEST(Estimator, StaleTelemetryWithholdsUntilSamplesComeBack) {
    Drive r;
    r.go_at(300, -2000);
    ASSERT_NE(r.last().time_to_empty_s, 0u);
    const std::uint64_t last = r.now() - 1000;
    EXPECT_NE(r.est.estimate(last + Estimator::kStaleMs).time_to_empty_s, 0u);
    EXPECT_EQ(r.est.estimate(last + Estimator::kStaleMs + 1), TimeEstimate{});
    r.t += 120;  // the board was silent for two minutes; the same discharge goes on
    r.pack.run(120);
    r.go_at(1, -2000);
    EXPECT_NE(r.last().time_to_empty_s, 0u);
}

TEST(Estimator, ChangeOfDirectionSettlesAgain) {
    Drive r;
    r.go_at(300, -2000);
    r.go_at(59, 2000);
    EXPECT_EQ(r.last(), TimeEstimate{});
    r.go_at(2, 2000);
    EXPECT_EQ(r.last().time_to_empty_s, 0u);
    EXPECT_NE(r.last().time_to_full_s, 0u);
}

TEST(Estimator, SteppedLoadMovesSmoothlyToTheNewLoad) {
    Drive r;
    r.go_at(600, -1000);
    const std::size_t step = r.answers.size();
    r.go_at(900, -3000);
    for (std::size_t i = step; i < r.answers.size(); ++i) {
        ASSERT_NE(r.answers[i].time_to_empty_s, 0u) << "a change of load is no change of direction";
        // Down by a second each second, and by at most a third more within any ten seconds.
        if (i >= step + 10) {
            EXPECT_GT(r.answers[i].time_to_empty_s, 0.75 * r.answers[i - 10].time_to_empty_s);
        }
    }
    EXPECT_LT(rel(r.last().time_to_empty_s, r.pack.remain_mah / 3000 * 3600), 0.01);
}

TEST(Estimator, SteadyPulsedLoadGivesTheAverage) {
    // Five seconds on, five off: published while the load is on, near the average load.
    Drive r;
    r.go(1800, [](double t) { return std::fmod(t, 10) < 5 ? -4000.0 : 0.0; });
    const double truth = r.pack.remain_mah / 2000 * 3600;
    std::uint32_t shown = 0;
    for (std::size_t i = r.answers.size() - 10; i < r.answers.size(); ++i)
        shown = std::max(shown, r.answers[i].time_to_empty_s);
    EXPECT_LT(rel(shown, truth), 0.1);
}

// A constant-current, constant-voltage charger: 4000 mA until the pack is within
// tau*(I - end) of full, then a current decaying with time constant tau down to `end`.
struct Charger {
    double tau_s = 300, end_ma = 150, cc_ma = 4000;
    bool done = false;
    double operator()(Pack& p) {
        if (done) return 0;
        double knee = kFullMah - tau_s * (cc_ma - end_ma) / 3600;
        if (p.remain_mah < knee) return cc_ma;
        double i = end_ma + (kFullMah - p.remain_mah) * 3600 / tau_s;
        if (i <= end_ma * 1.01) done = true;
        return done ? 0 : std::min(cc_ma, i);
    }
};

// Time until the charger stops, from the pack as it is.
double charge_truth(Pack p, Charger c) {
    double s = 0;
    while ((p.current_ma = c(p)) > 0)
        p.run(1), s += 1;
    return s;
}

TEST(Estimator, TimeToFullReflectsTheTaperAndLearnsIt) {
    Drive r;
    r.pack.remain_mah = 400;
    auto charge = [&r](std::vector<double>& errors, std::vector<double>& plain_errors) {
        Charger c;
        Pack start = r.pack;
        const double total = charge_truth(start, c);
        double elapsed = 0;
        while (!c.done) {
            const double truth = charge_truth(r.pack, c);
            r.go(1, [&](double) { return c(r.pack); });
            if (elapsed > 0.1 * total && truth > 0.3 * total && r.pack.current_ma >= c.cc_ma) {
                double plain = (kFullMah - r.pack.remain_mah) / c.cc_ma * 3600;
                errors.push_back(rel(r.last().time_to_full_s, truth));
                plain_errors.push_back(rel(plain, truth));
                EXPECT_GE(r.last().uncertainty_s, std::abs(r.last().time_to_full_s - truth));
            }
            elapsed += 1;
        }
        r.go_at(120, 0);  // the charger stops
    };
    std::vector<double> first, first_plain, second, second_plain;
    charge(first, first_plain);
    r.go_at(4 * 3600, -1800);  // down again
    charge(second, second_plain);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    // Capacity over current alone misses the taper; the model does not, and once one charge
    // ended full it knows this charger's taper.
    EXPECT_GT(worst(first_plain), 0.1);
    EXPECT_LT(worst(first), 0.1);
    EXPECT_LT(worst(second), 0.03);
}

TEST(Estimator, CounterJumpSettlesAgainAndFollowsTheNewCount) {
    Drive r;
    r.go_at(300, -2000);
    ASSERT_NE(r.last().time_to_empty_s, 0u);
    r.pack.remain_mah += 1500;  // the board recalibrated its counter
    r.go_at(30, -2000);
    EXPECT_EQ(r.last(), TimeEstimate{});
    r.go_at(60, -2000);
    EXPECT_LT(rel(r.last().time_to_empty_s, r.pack.remain_mah / 2000 * 3600), 0.01);
}

TEST(Estimator, SlowCounterIsCarriedByTheCurrent) {
    // A counter updated once a minute: between updates the remaining charge moves with the
    // current, so the estimate counts down smoothly instead of in minute steps.
    Drive r;
    double reported = r.pack.remain_mah;
    std::vector<std::uint32_t> shown;
    for (int s = 0; s < 900; ++s) {
        if (s % 60 == 0) reported = r.pack.remain_mah;
        r.pack.current_ma = -3000;
        auto t = r.pack.telemetry();
        t.remain_capacity_mah = static_cast<std::uint16_t>(std::lround(reported));
        r.est.add(t, r.now());
        shown.push_back(r.est.estimate(r.now()).time_to_empty_s);
        r.pack.run(1);
        r.t += 1;
    }
    for (std::size_t i = 200; i < shown.size(); ++i)
        EXPECT_NEAR(static_cast<double>(shown[i - 1]) - shown[i], 1.0, 3.0) << i;
}

}  // namespace
