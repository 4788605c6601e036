// The low-battery policy on simulated time: readings and ticks in, levels and the one action
// out.
#include "engine/power_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <vector>

namespace {

using ck::Millis;
using namespace ck::power;
using L = WarningLevel;

constexpr std::uint32_t kProtection = kUndervoltageProtectionBit;
constexpr std::uint32_t kAlarm = kUndervoltageAlarmBit;

// Time fields keep their defaults, so these readings are judged by charge and state bits.
Reading dis(std::uint8_t soc, std::uint32_t bits = 0) {
    return Reading{soc, bits, false};
}
Reading chg(std::uint8_t soc, std::uint32_t bits = 0) {
    return Reading{soc, bits, true};
}
// Discharging at a good charge with this time estimate (seconds, 0: unknown).
Reading left(std::uint32_t time_to_empty_s, std::uint32_t uncertainty_s) {
    return Reading{60, 0, false, time_to_empty_s, uncertainty_s};
}

// One input: a reading, or a tick (nullopt) when the board said nothing.
struct Step {
    Millis at;
    std::optional<Reading> reading;
};
using Steps = std::vector<Step>;

// Both ends are included: 0 to 10000 in steps of 1000 gives 11 readings, the last exactly 10 s
// after the first. The period must be positive or the loop does not end.
Steps every(Millis from, Millis to, Millis period, Reading r) {
    Steps s;
    for (Millis t = from; t <= to; t += period)
        s.push_back({t, r});
    return s;
}
Steps at(Millis t, Reading r) {
    return {{t, r}};
}
Steps tick(Millis t) {
    return {{t, std::nullopt}};
}
// Parts are appended as given, without sorting, so callers must list them in time order; the
// policy expects time to move forward.
Steps join(std::initializer_list<Steps> parts) {
    Steps all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// One scripted scenario with its expected outcome. Level checks may name any time from the first
// step on, whereas the action list must be complete.
struct Case {
    const char* name;
    Steps steps;
    // The level after the last step at or before each time.
    std::vector<std::pair<Millis, L>> levels;
    // The times of the steps that started the action.
    std::vector<Millis> actions;
    Policy policy = Policy::shutdown;
    // Zero switches the time estimate off as a reason to act.
    std::uint32_t action_time_to_empty_s = 0;
};

// Replays a case on a fresh policy, recording the level after each step and the times at which an
// action starts, then compares both with the expectations.
void run(const Case& c) {
    SCOPED_TRACE(c.name);
    // Empty braces take the default thresholds. The cases count on low, critical and action being
    // reached at 20, 10 and 5 %, boundaries included.
    PowerPolicy p(Settings{c.policy, {}, c.action_time_to_empty_s});
    std::vector<std::pair<Millis, L>> seen;
    std::vector<Millis> actions;
    for (const Step& s : c.steps) {
        const Verdict v = s.reading ? p.sample(*s.reading, s.at) : p.tick(s.at);
        // The returned verdict and the stored level must agree after ticks as well as readings.
        EXPECT_EQ(v.level, p.level());
        seen.emplace_back(s.at, v.level);
        if (v.start_action) actions.push_back(s.at);
    }
    for (const auto& [t, want] : c.levels) {
        std::optional<L> got;
        // Steps are in time order, so the last match is the level in force at that time.
        for (const auto& [when, level] : seen)
            if (when <= t) got = level;
        // A fatal failure leaves this function alone, so the caller's remaining cases still run.
        ASSERT_TRUE(got) << "no step by " << t;
        EXPECT_EQ(warning_level_text(*got), warning_level_text(want)) << "at " << t << " ms";
    }
    // Comparing whole lists catches a missing, repeated or mistimed action, not just whether one
    // happened.
    EXPECT_EQ(actions, c.actions);
}

TEST(PowerPolicy, BlipsNeverAct) {
    // A level rises after its condition has held for 10 s, and one good reading ends the run. The
    // long dip lasts from 10000 to 19900, 100 ms too short. Readings 31 s apart do not join into a
    // run, although the 10 s slow poll does.
    const Case cases[] = {
        {"single bad frame at 2 %",
         join({every(0, 9000, 1000, dis(40)), at(10000, dis(2)),
               every(11000, 40000, 1000, dis(40))}),
         {{10000, L::none}, {40000, L::none}},
         {}},
        {"40 -> 6 -> 40 at the slow poll",
         join({at(0, dis(40)), at(10000, dis(6)), at(20000, dis(40)), at(30000, dis(6)),
               at(40000, dis(40))}),
         {{40000, L::none}},
         {}},
        {"two-second dip to 2 %",
         join({every(0, 9000, 1000, dis(40)), every(10000, 12000, 1000, dis(2)),
               every(13000, 40000, 1000, dis(40))}),
         {{12000, L::none}, {40000, L::none}},
         {}},
        {"a 9.9 s dip to 2 %",
         join({every(0, 9000, 1000, dis(40)), every(10000, 19900, 100, dis(2)),
               every(20000, 40000, 1000, dis(40))}),
         {{19900, L::none}, {40000, L::none}},
         {}},
        {"readings 31 s apart do not make a run",
         join({at(0, dis(2)), at(31000, dis(2)), at(62000, dis(2))}),
         {{62000, L::none}},
         {}},
    };
    for (const auto& c : cases)
        run(c);
}

TEST(PowerPolicy, HeldReadingsRaise) {
    // The hold counts from the first qualifying reading, separately for each level. In the falling
    // case 18 % starts at 0 and gives low at 10000, 9 % starts at 11000 and gives critical at
    // 21000, and 4 % starts at 22000 and gives action at 32000. The protection bit skips the hold.
    // Once reached, action survives charging, and a later discharge does not start it again.
    const Case cases[] = {
        {"low held for 10 s",
         every(0, 12000, 1000, dis(15)),
         {{9000, L::none}, {10000, L::low}, {12000, L::low}},
         {}},
        {"low at the slow poll",
         join({at(0, dis(20)), at(10000, dis(20))}),
         {{0, L::none}, {10000, L::low}},
         {}},
        {"critical by the charge",
         every(0, 10000, 1000, dis(10)),
         {{9000, L::none}, {10000, L::critical}},
         {}},
        {"critical by the undervoltage alarm",
         every(0, 10000, 1000, dis(60, kAlarm)),
         {{9000, L::none}, {10000, L::critical}},
         {}},
        {"falling charge climbs level by level",
         join({every(0, 10000, 1000, dis(18)), every(11000, 21000, 1000, dis(9)),
               every(22000, 32000, 1000, dis(4))}),
         {{10000, L::low},
          {20000, L::low},
          {21000, L::critical},
          {31000, L::critical},
          {32000, L::action}},
         {32000}},
        {"action once per run, never taken back",
         join({every(0, 20000, 1000, dis(5)), every(21000, 40000, 1000, chg(80)),
               every(41000, 60000, 1000, dis(3))}),
         {{9000, L::none}, {10000, L::action}, {40000, L::action}, {60000, L::action}},
         {10000}},
        {"protection bit acts at once",
         join({at(0, dis(60)), at(1000, dis(60, kProtection))}),
         {{0, L::none}, {1000, L::action}},
         {1000}},
        {"notify reaches action and starts nothing",
         every(0, 20000, 1000, dis(4)),
         {{10000, L::action}},
         {},
         Policy::notify},
    };
    for (const auto& c : cases)
        run(c);
}

// Rising takes a hold, but falling takes one reading more than 3 points above the threshold. Low
// therefore holds at 23 and falls at 24, while critical holds at 13 and falls at 14. The gap keeps
// a charge that wavers around a threshold from switching the level back and forth.
TEST(PowerPolicy, HysteresisAtEachBoundary) {
    // Ends on the very step that raises the level, so the reading added at 11000 meets a level
    // just reached.
    const Steps to_low = every(0, 10000, 1000, dis(20));
    const Steps to_critical = every(0, 10000, 1000, dis(10));
    // One reading can drop several levels: 24 % clears both critical and low. A fall also discards
    // the old run, so low readings resumed at 12000 raise the level at 22000, not sooner.
    const Case cases[] = {
        {"low holds at 23", join({to_low, at(11000, dis(23))}), {{11000, L::low}}, {}},
        {"low falls at 24", join({to_low, at(11000, dis(24))}), {{11000, L::none}}, {}},
        {"critical holds at 13",
         join({to_critical, at(11000, dis(13))}),
         {{11000, L::critical}},
         {}},
        {"critical falls to low at 14",
         join({to_critical, at(11000, dis(14))}),
         {{11000, L::low}},
         {}},
        {"critical falls through low at 24",
         join({to_critical, at(11000, dis(24))}),
         {{11000, L::none}},
         {}},
        {"alarm critical falls when the alarm clears",
         join({every(0, 10000, 1000, dis(60, kAlarm)), at(11000, dis(60))}),
         {{10000, L::critical}, {11000, L::none}},
         {}},
        {"after a fall the level needs a new hold",
         join({to_low, at(11000, dis(24)), every(12000, 22000, 1000, dis(20))}),
         {{21000, L::none}, {22000, L::low}},
         {}},
    };
    for (const auto& c : cases)
        run(c);
}

TEST(PowerPolicy, Charging) {
    // A charging reading clears low and critical at once and ends the running hold, even with the
    // protection bit set. With 4 % from 0 to 8000 and a charging reading at 9000, the hold
    // restarts at 10000 and the action comes at 20000 instead of 10000.
    const Case cases[] = {
        {"charging before critical", every(0, 30000, 1000, chg(8)), {{30000, L::none}}, {}},
        {"charging below the action point", every(0, 30000, 1000, chg(2)), {{30000, L::none}}, {}},
        {"charging with the protection bit",
         every(0, 30000, 1000, chg(2, kProtection)),
         {{30000, L::none}},
         {}},
        {"charger during critical cancels, the discharge starts over",
         join(
             {every(0, 10000, 1000, dis(8)), at(11000, chg(8)), every(12000, 32000, 1000, dis(4))}),
         {{10000, L::critical}, {11000, L::none}, {21000, L::none}, {22000, L::action}},
         {22000}},
        {"a charging reading breaks the action run",
         join({every(0, 8000, 1000, dis(4)), at(9000, chg(4)), every(10000, 19000, 1000, dis(4)),
               at(20000, dis(4))}),
         {{19000, L::none}, {20000, L::action}},
         {20000}},
    };
    for (const auto& c : cases)
        run(c);
}

TEST(PowerPolicy, SilenceOfTheBoard) {
    // The last reading is at 10000, so the 30 s of silence are up at 40000, and 39999 is the last
    // quiet millisecond.
    const Steps low_held = every(0, 10000, 1000, dis(15));
    // Silence raises the level to critical if the last reading was discharging and already at a
    // warning charge, even if that reading had not been held. It stops short of action at 4 % too,
    // because shutting down needs evidence from the board. After a good or charging reading,
    // silence changes nothing.
    const Case cases[] = {
        {"silent while discharging at low",
         join({low_held, tick(39999), tick(40000), tick(90000)}),
         {{39999, L::low}, {40000, L::critical}, {90000, L::critical}},
         {}},
        {"the next reading decides again",
         join({low_held, tick(40000), at(41000, dis(15))}),
         {{40000, L::critical}, {41000, L::low}},
         {}},
        {"one low reading, then silence",
         join({at(0, dis(15)), tick(30000)}),
         {{30000, L::critical}},
         {}},
        {"silent while charging",
         join({every(0, 10000, 1000, chg(15)), tick(100000)}),
         {{100000, L::none}},
         {}},
        {"silent at a good charge", join({at(0, dis(60)), tick(100000)}), {{100000, L::none}}, {}},
        {"silence never acts",
         join({at(0, dis(4)), tick(30000), tick(300000)}),
         {{300000, L::critical}},
         {}},
        {"a tick before any reading", tick(100000), {{100000, L::none}}, {}},
    };
    for (const auto& c : cases)
        run(c);
}

TEST(PowerPolicy, TimeToEmpty) {
    constexpr std::uint32_t k = 600;  // BMS_ACTION_TIME_TO_EMPTY_S
    // The upper end of the estimate counts: 400 + 60 = 460 s, within the limit of 600.
    const Reading short_time = left(400, 60);
    const Reading unknown = left(0, 0);
    // Withheld (0) for one reading in every ten seconds: never ten seconds in a row.
    Steps flicker;
    // The withheld readings fall at 9000, 19000 and so on, so the longest unbroken run, such as
    // 10000 to 18000, lasts 8 s.
    for (Millis t = 0; t <= 60000; t += 1000)
        flicker.push_back({t, t % 10000 == 9000 ? unknown : short_time});
    // Estimate plus uncertainty is compared with the limit, equality included: 540 + 60 = 600
    // acts, 550 + 60 = 610 does not. An uncertain estimate thus delays the action rather than
    // hastening it. The hold, charging and once-per-run rules are the same as for the charge.
    const Case cases[] = {
        {"off by default", every(0, 60000, 1000, left(60, 20)), {{60000, L::none}}, {}},
        {"a short time held for 10 s acts",
         every(0, 12000, 1000, short_time),
         {{9000, L::none}, {10000, L::action}},
         {10000},
         Policy::shutdown,
         k},
        {"the upper end at the threshold acts",
         every(0, 10000, 1000, left(540, 60)),
         {{10000, L::action}},
         {10000},
         Policy::shutdown,
         k},
        {"the estimate below, its upper end above: no action",
         every(0, 60000, 1000, left(550, 60)),
         {{60000, L::none}},
         {},
         Policy::shutdown,
         k},
        {"unknown never acts",
         every(0, 60000, 1000, unknown),
         {{60000, L::none}},
         {},
         Policy::shutdown,
         k},
        {"withheld now and then never acts", flicker, {{60000, L::none}}, {}, Policy::shutdown, k},
        {"a two-second short time",
         join({every(0, 9000, 1000, left(5000, 300)), every(10000, 11000, 1000, short_time),
               every(12000, 40000, 1000, left(5000, 300))}),
         {{40000, L::none}},
         {},
         Policy::shutdown,
         k},
        {"a charging reading breaks the run",
         join({every(0, 8000, 1000, short_time), at(9000, chg(60)),
               every(10000, 19000, 1000, short_time), at(20000, short_time)}),
         {{19000, L::none}, {20000, L::action}},
         {20000},
         Policy::shutdown,
         k},
        {"charging never acts, whatever time it carries",
         every(0, 60000, 1000, Reading{60, 0, true, 100, 10}),
         {{60000, L::none}},
         {},
         Policy::shutdown,
         k},
        {"once per run: a charger, then a short time again",
         join({every(0, 10000, 1000, short_time), every(11000, 30000, 1000, chg(60)),
               every(31000, 60000, 1000, short_time)}),
         {{10000, L::action}, {30000, L::action}, {60000, L::action}},
         {10000},
         Policy::shutdown,
         k},
        {"silence after a short time counts as critical, not action",
         join({at(0, short_time), tick(30000)}),
         {{30000, L::critical}},
         {},
         Policy::shutdown,
         k},
        {"notify reaches action and starts nothing",
         every(0, 12000, 1000, short_time),
         {{10000, L::action}},
         {},
         Policy::notify,
         k},
    };
    for (const auto& c : cases)
        run(c);
}

// Random readings, ticks and settings: the action starts only after a reading that qualified
// for it and was held for kHoldMs (or carried the protection bit), never while charging, at
// most once, and `action` is never left.
TEST(PowerPolicy, RandomSequences) {
    // The generator must reach the action both ways, or the property proves nothing.
    int by_hold = 0;
    int by_protection = 0;
    constexpr unsigned kSequences = 2000;
    for (unsigned sequence = 1; sequence <= kSequences; ++sequence) {
        SCOPED_TRACE(testing::Message() << "random sequence " << sequence);
        // Seeding with the sequence number lets a failure be repeated from its trace message.
        std::mt19937 rng(sequence);
        // Gives 0 to n - 1, so n must not be zero. Plain modulo keeps the sequences the same
        // across standard libraries, unlike the standard distributions. Adding or moving a call
        // changes everything drawn after it.
        auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
        Thresholds t;
        t.action = static_cast<std::uint8_t>(pick(20));
        // Adding at least 1 each time keeps action < critical < low. The largest values are 19, 39
        // and 69, so the narrowing casts lose nothing.
        t.critical = static_cast<std::uint8_t>(t.action + 1 + pick(20));
        t.low = static_cast<std::uint8_t>(t.critical + 1 + pick(30));
        // Time to empty as an input in half the sequences.
        const std::uint32_t limit = pick(2) == 0 ? 0 : 60 + pick(1200);
        PowerPolicy p(Settings{Policy::shutdown, t, limit});

        // Repeated entries make common poll gaps likelier. 10000 equals the hold exactly, and
        // 31000 is long enough to break a run.
        const Millis gaps[] = {100, 500, 1000, 1000, 2000, 3000, 10000, 10000, 31000};
        int soc = static_cast<int>(pick(101));
        bool charging = pick(4) == 0;
        Millis now = 0;
        int actions = 0;
        bool was_action = false;
        std::vector<std::pair<Millis, Reading>> seen;
        for (int i = 0; i < 300; ++i) {
            now += gaps[pick(std::size(gaps))];
            if (pick(6) == 0) {
                // Silence must not start the action, nor may it lower a level of action reached by
                // an earlier reading.
                const Verdict v = p.tick(now);
                ASSERT_FALSE(v.start_action);
                ASSERT_TRUE(!was_action || v.level == L::action);
                continue;
            }
            // A walk of at most 3 points per reading lingers near the thresholds, which makes full
            // holds likely; independent values would seldom give one.
            soc = std::clamp(soc + static_cast<int>(pick(7)) - 3, 0, 100);
            if (pick(20) == 0) charging = !charging;
            // One reading in 25 carries an unrelated charge without moving the walk, like a single
            // bad frame.
            Reading r{static_cast<std::uint8_t>(pick(25) == 0 ? pick(101) : soc), 0, charging};
            if (pick(40) == 0) r.work_state |= kAlarm;
            if (pick(300) == 0) r.work_state |= kProtection;
            // Flips this reading alone; the lasting charging state stays as it was.
            if (pick(30) == 0) r.charging = !r.charging;  // a stray current sign
            if (pick(3) != 0) {  // an estimate, around the threshold; else withheld
                // Ranges up to twice the limit plus 120, so estimates fall on both sides of it.
                // With a limit of 0 they still reach 120 s and must be ignored.
                r.time_to_empty_s = pick(2 * (limit + 60) + 1);
                r.time_uncertainty_s = pick(r.time_to_empty_s / 4 + 1);
            }
            // Stored before the policy sees it, so the backward walk below starts with the reading
            // that triggered the action. Ticks are not stored.
            seen.emplace_back(now, r);

            const Verdict v = p.sample(r, now);
            ASSERT_TRUE(!was_action || v.level == L::action);
            was_action = v.level == L::action;
            if (!v.start_action) continue;
            ++actions;
            ASSERT_EQ(actions, 1);
            ASSERT_FALSE(r.charging);
            // This bit acts without a hold, so the duration check does not apply.
            if (r.work_state & kProtection) {
                ++by_protection;
                continue;
            }
            ++by_hold;
            // States the action condition anew from the drawn settings, so that the policy is not
            // checked against its own bookkeeping.
            auto qualifies = [&](const Reading& x) {
                const bool by_time = limit != 0 && x.time_to_empty_s != 0 &&
                                     x.time_to_empty_s + x.time_uncertainty_s <= limit;
                return !x.charging &&
                       (x.soc <= t.action || (x.work_state & kProtection) || by_time);
            };
            // Walks back from the newest reading to the start of the unbroken qualifying run. If
            // readings at 5000, 6000 and 16000 qualify and the one before does not, first is 5000
            // and the hold is 11000 ms. Gaps are not examined, so this shows that no action came
            // early, not that every due action came.
            Millis first = now;
            for (auto it = seen.rbegin(); it != seen.rend() && qualifies(it->second); ++it)
                first = it->first;
            ASSERT_GE(now - first, kHoldMs);
        }
    }
    EXPECT_GT(by_hold, 0);
    EXPECT_GT(by_protection, 0);
    std::printf("actions: %d after a hold, %d by the protection bit, in 2000 sequences\n", by_hold,
                by_protection);
}

}  // namespace
