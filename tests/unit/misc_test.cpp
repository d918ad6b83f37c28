#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/maint.h"

namespace
{

// What a button held from press_ms to release_ms shows when it is sampled
// as the launcher loop samples it, from a release at time 0 on.
struct Shown {
    std::vector<std::pair<uint64_t, int>> counts; // (ms, value printed)
    std::vector<uint64_t> resets;                 // ms of each reset
};

Shown hold(uint64_t press_ms, uint64_t release_ms, uint64_t until_ms)
{
    Shown out;
    ButtonHold h;
    button_hold_init(&h, 0);
    for (uint64_t t = 0; t < until_ms; t = button_hold_next_ms(&h, t)) {
        unsigned todo = button_hold_step(&h, t >= press_ms && t < release_ms, t);
        if (todo & BUTTON_RESET)
            out.resets.push_back(t);
        if (todo & BUTTON_COUNT_DOWN)
            out.counts.push_back({t, h.count});
    }
    return out;
}

using Counts = std::vector<std::pair<uint64_t, int>>;

constexpr uint64_t P = BUTTON_SAMPLE_MS;
// A press at 1050 ms is first seen by the next sample (the loop takes no
// other pass here, so a sample comes a period after the one before).
constexpr uint64_t PRESS = 1050;
constexpr uint64_t SEEN = (PRESS / P + 1) * P;

TEST(ResetButton, ThreeSecondHoldCounts4_3_2AndNothingElse)
{
    Shown s = hold(PRESS, PRESS + 3000, 10000);
    EXPECT_EQ(s.counts, (Counts{{SEEN, 4}, {SEEN + 1000, 3}, {SEEN + 2000, 2}}));
    EXPECT_TRUE(s.resets.empty());
}

TEST(ResetButton, FiveSecondHoldCountsDownToTheResetAtFiveSeconds)
{
    Shown s = hold(PRESS, PRESS + 5500, PRESS + 5500);
    EXPECT_EQ(s.counts, (Counts{{SEEN, 4},
                                {SEEN + 1000, 3},
                                {SEEN + 2000, 2},
                                {SEEN + 3000, 1},
                                {SEEN + 4000, 0},
                                {SEEN + 5000, -1}}));
    // Timed from the first sample of the hold: the reset comes with the -1,
    // and each later sample of the hold asks for it again (the launcher
    // restarts at the first).
    ASSERT_FALSE(s.resets.empty());
    EXPECT_EQ(s.resets.front(), SEEN + 5000);
}

TEST(ResetButton, ReleaseBeforeTheResetStartsTheCountAgain)
{
    Shown s = hold(PRESS, SEEN + 4500, 12000);
    EXPECT_TRUE(s.resets.empty());
    ASSERT_EQ(s.counts.size(), 5u);
    EXPECT_EQ(s.counts.back(), (std::pair<uint64_t, int>{SEEN + 4000, 0}));

    ButtonHold h;
    button_hold_init(&h, 0);
    button_hold_step(&h, 1, 100);
    button_hold_step(&h, 0, 200);
    EXPECT_EQ(h.count, BUTTON_COUNT_START);
    EXPECT_EQ(button_hold_step(&h, 1, 300), static_cast<unsigned>(BUTTON_COUNT_DOWN));
    EXPECT_EQ(h.count, 4);
}

TEST(ResetButton, SamplesAPeriodAfterTheLastAndMeetsTheHoldsOwnTimes)
{
    ButtonHold h;
    button_hold_init(&h, 0);
    EXPECT_EQ(button_hold_next_ms(&h, 0), P);
    EXPECT_EQ(button_hold_next_ms(&h, P + 30), 2 * P + 30); // from the sample taken
    button_hold_step(&h, 0, 10 * P);
    button_hold_step(&h, 1, 11 * P + 30); // a late sample: count 4, next value 1 s on
    EXPECT_EQ(button_hold_next_ms(&h, 11 * P + 30), 12 * P + 30);
    const uint64_t count_at = 11 * P + 30 + 1000;
    EXPECT_EQ(button_hold_next_ms(&h, count_at / P * P), count_at); // the count's own time
    // A late count-down does not move the next one.
    button_hold_step(&h, 1, count_at + 7);
    EXPECT_EQ(h.next_count_ms, count_at + 1000);
    for (uint64_t t = count_at + 1000; t < count_at + 4000; t += 1000)
        button_hold_step(&h, 1, t);
    const uint64_t reset_at = 11 * P + 30 + 5000;
    EXPECT_EQ(button_hold_next_ms(&h, reset_at / P * P), reset_at); // the reset's own time
    // Times already past never make the next sample sooner than a period.
    EXPECT_EQ(button_hold_step(&h, 1, reset_at), BUTTON_RESET | BUTTON_COUNT_DOWN);
    EXPECT_EQ(button_hold_next_ms(&h, reset_at), reset_at + P);
}

} // namespace
