#include <pthread.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "system/led.h"
#include "tests/unit/gpio_fixture.h"

namespace
{

using Steps = std::vector<std::pair<int32_t, int>>; // (ms, level)

const Steps STEADY = {{100, 0}, {1800, 1}};
const Steps NO_LINK = {{100, 0}, {100, 1}, {100, 0}, {1800, 1}};
const Steps FAST = {{50, 0}, {50, 1}};
const Steps OFFLINE = {{100, 0}, {100, 1}};

Steps pattern_now()
{
    Steps out;
    pthread_mutex_lock(&mx_Runtime);
    for (size_t i = 0; i < LedPattern.count; i++)
        out.push_back({LedPattern.steps[i].duration_ms, LedPattern.steps[i].level});
    pthread_mutex_unlock(&mx_Runtime);
    return out;
}

void set_pattern(const Steps &steps)
{
    pthread_mutex_lock(&mx_Runtime);
    LedPattern.count = steps.size();
    for (size_t i = 0; i < steps.size(); i++)
        LedPattern.steps[i] = {steps[i].first, static_cast<uint8_t>(steps[i].second)};
    pthread_mutex_unlock(&mx_Runtime);
}

class Led : public Gpio
{
  protected:
    void SetUp() override
    {
        Gpio::SetUp();
        put("/gpio10/value", "");
        no_flags();
    }
    static void no_flags()
    {
        pthread_mutex_lock(&mx_Runtime);
        LedFlags = 0;
        pthread_mutex_unlock(&mx_Runtime);
        led_pattern_clear();
    }
    // The level the player wrote since the last look ("" for none).
    std::string written()
    {
        std::string v = file("/gpio10/value");
        put("/gpio10/value", "");
        return v;
    }
};

// --- flags and the pattern they choose ---------------------------------------------

struct FlagChange {
    bool set;
    uint32_t bits;
};

TEST_F(Led, EachChangeOfFlagsChoosesThePatternOfTheFirstConditionThatHolds)
{
    const struct {
        const char *name;
        std::vector<FlagChange> changes;
        Steps pattern;
    } cases[] = {
        {"cloud mode at start", {{true, 1}}, STEADY},
        {"link lost", {{true, 2}}, NO_LINK},
        {"link back", {{true, 2}, {false, 2}}, STEADY},
        {"uploading", {{true, 4}}, FAST},
        {"offline queue raised", {{true, 8}}, OFFLINE},
        {"offline queue, upload dropped", {{true, 8}, {false, 4}}, FAST},
        {"offline queue over a lost link", {{true, 2}, {true, 8}}, OFFLINE},
        {"upload over the offline queue", {{true, 8}, {true, 4}}, FAST},
        {"offline queue dropped, link still lost", {{true, 2}, {true, 8}, {false, 8}}, NO_LINK},
        {"link back under the offline queue", {{true, 2}, {true, 8}, {false, 2}}, FAST},
    };
    for (const auto &c : cases) {
        no_flags();
        for (const FlagChange &f : c.changes)
            (f.set ? led_set_flags : led_clear_flags)(f.bits);
        EXPECT_EQ(pattern_now(), c.pattern) << c.name;
    }
}

TEST_F(Led, FirstSetAndFirstClearEachConfigureTheLineAsAnOutputAtLevel1)
{
    // The process-wide first-call flags may have been used by another test
    // of this run; the line is then left alone, and only the choice shows.
    led_set_flags(LED_FLAG_ETH_DOWN);
    led_clear_flags(LED_FLAG_ETH_DOWN);
    std::string direction = file("/gpio10/direction");
    if (direction != "<missing>") {
        EXPECT_EQ(direction, "out");
        EXPECT_EQ(file("/gpio10/value"), "1");
    }
    EXPECT_EQ(led_read_flags(), 0u);
}

// --- the player -----------------------------------------------------------------

TEST_F(Led, PlayerHoldsEachStepForItsDurationAndRepeatsThePattern)
{
    set_pattern(STEADY);
    LedPlayer p;
    led_player_init(&p);
    EXPECT_EQ(led_player_due_ms(&p, 1000), 0);
    led_player_step(&p, 1000);
    EXPECT_EQ(written(), "0");
    EXPECT_EQ(led_player_due_ms(&p, 1000), 100);
    led_player_step(&p, 1099); // early wake-ups change nothing
    EXPECT_EQ(written(), "");
    EXPECT_EQ(led_player_due_ms(&p, 1099), 1);
    led_player_step(&p, 1100);
    EXPECT_EQ(written(), "1");
    EXPECT_EQ(led_player_due_ms(&p, 1100), 1800);
    led_player_step(&p, 2900); // the next cycle begins
    EXPECT_EQ(written(), "0");
    led_player_step(&p, 3010); // a late pass: the next step counts from it
    EXPECT_EQ(written(), "1");
    EXPECT_EQ(led_player_due_ms(&p, 3010), 1800);
}

TEST_F(Led, NewPatternStartsWithTheNextCycle)
{
    set_pattern(STEADY);
    LedPlayer p;
    led_player_init(&p);
    led_player_step(&p, 0);
    EXPECT_EQ(written(), "0");
    set_pattern(NO_LINK);
    led_player_step(&p, 100);
    EXPECT_EQ(written(), "1"); // the old cycle's second step, 1800 ms
    EXPECT_EQ(led_player_due_ms(&p, 100), 1800);
    std::string levels;
    for (uint64_t t = 1900; t < 4000; t += 100) {
        led_player_step(&p, t);
        levels += written();
    }
    // 0 1 0 for 100 ms each, then 1 held: the steps at 2200..3900 write nothing.
    EXPECT_EQ(levels, "0101");
}

TEST_F(Led, EmptyPatternLeavesTheLineAloneUntilOneExists)
{
    LedPlayer p;
    led_player_init(&p);
    led_player_step(&p, 0);
    EXPECT_EQ(written(), "");
    EXPECT_EQ(led_player_due_ms(&p, 0), -1); // nothing to wake up for
    led_player_step(&p, 500);
    EXPECT_EQ(written(), "");
    set_pattern(FAST);
    EXPECT_EQ(led_player_due_ms(&p, 600), 0);
    led_player_step(&p, 600);
    EXPECT_EQ(written(), "0");
    EXPECT_EQ(led_player_due_ms(&p, 600), 50);
}

} // namespace
