#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/misc.h"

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

TEST(ResetButton, ThreeSecondHoldCounts4_3_2AndNothingElse)
{
    // Pressed at 1050, first seen by the sample at 1100.
    Shown s = hold(1050, 4050, 10000);
    EXPECT_EQ(s.counts, (Counts{{1100, 4}, {2100, 3}, {3100, 2}}));
    EXPECT_TRUE(s.resets.empty());
}

TEST(ResetButton, FiveSecondHoldCountsDownAndResetsFiveSecondsAfterTheLastRelease)
{
    Shown s = hold(1050, 7000, 7000);
    EXPECT_EQ(s.counts,
              (Counts{{1100, 4}, {2100, 3}, {3100, 2}, {4100, 1}, {5100, 0}, {6100, -1}}));
    // The last sample that saw the button released was at 1000; the reset
    // falls due exactly 5 s after it, between two samples, and each later
    // sample of the hold asks for it again (the launcher restarts at the first).
    ASSERT_FALSE(s.resets.empty());
    EXPECT_EQ(s.resets.front(), 6000u);
}

TEST(ResetButton, ReleaseBeforeTheResetStartsTheCountAgain)
{
    Shown s = hold(1050, 5050, 12000);
    EXPECT_TRUE(s.resets.empty());
    ASSERT_EQ(s.counts.size(), 4u);
    EXPECT_EQ(s.counts.back(), (std::pair<uint64_t, int>{4100, 1}));

    ButtonHold h;
    button_hold_init(&h, 0);
    button_hold_step(&h, 1, 100);
    button_hold_step(&h, 0, 200);
    EXPECT_EQ(h.count, BUTTON_COUNT_START);
    EXPECT_EQ(button_hold_step(&h, 1, 300), static_cast<unsigned>(BUTTON_COUNT_DOWN));
    EXPECT_EQ(h.count, 4);
}

TEST(ResetButton, SamplesEveryPeriodWhileReleasedAndMeetsTheHoldsOwnTimes)
{
    ButtonHold h;
    button_hold_init(&h, 0);
    EXPECT_EQ(button_hold_next_ms(&h, 0), BUTTON_SAMPLE_MS);
    button_hold_step(&h, 0, 1030);
    button_hold_step(&h, 1, 1130); // count 4; next value at 2130
    EXPECT_EQ(button_hold_next_ms(&h, 1130), 1230u);
    EXPECT_EQ(button_hold_next_ms(&h, 2080), 2130u); // the count-down's own time
    button_hold_step(&h, 1, 2130);
    button_hold_step(&h, 1, 3130);
    button_hold_step(&h, 1, 4130);
    button_hold_step(&h, 1, 5130);
    EXPECT_EQ(button_hold_next_ms(&h, 5980), 6030u); // the reset's own time
    // Times already past never make the next sample sooner than a period.
    EXPECT_EQ(button_hold_step(&h, 1, 6030), static_cast<unsigned>(BUTTON_RESET));
    EXPECT_EQ(button_hold_next_ms(&h, 6030), 6130u);
}

} // namespace
