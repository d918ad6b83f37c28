// Status LED flags: which conditions the LED shows. Any thread may raise or
// drop a condition; the pattern player of the launcher loop turns the pattern
// chosen here into GPIO levels.
#pragma once

#include <cstddef>
#include <cstdint>

// Bits of LedFlags.
constexpr uint32_t LED_FLAG_CLOUD_MODE = 1;   // set once by the cloud launcher
constexpr uint32_t LED_FLAG_ETH_DOWN = 2;     // no Ethernet link
constexpr uint32_t LED_FLAG_UPLOADING = 4;    // cloud upload in progress
constexpr uint32_t LED_FLAG_OFFLINE_SEND = 8; // offline file queue being sent

struct LedStep {
    int32_t duration_ms;
    uint8_t level; // GPIO level, 0 or 1
};

// The longest pattern has four steps.
constexpr size_t LED_PATTERN_MAX = 4;
struct LedPatternList {
    LedStep steps[LED_PATTERN_MAX];
    size_t count;
};

extern uint32_t LedFlags;         // mx_Runtime
extern LedPatternList LedPattern; // mx_Runtime; emptied at start

// Set or clear `bits` in LedFlags and choose the pattern for the new flags.
// The first call of each configures the LED line as an output at level 1.
// Callable from any thread.
void led_set_flags(uint32_t bits);
void led_clear_flags(uint32_t bits);
// Pattern for `flags` right after a set (or a clear) of bits, into *out.
void led_choose_pattern(uint32_t flags, bool after_set, LedPatternList *out);
// Copy of LedFlags under mx_Runtime.
uint32_t led_read_flags();
// Empties LedPattern under mx_Runtime (start-up).
void led_pattern_clear();

// Player of the pattern: plays the steps of one cycle from a copy, and takes
// a new copy of LedPattern when the cycle is over, so a new pattern shows
// from the next cycle on.
enum LedPlayerState { LED_NOT_STARTED, LED_TAKE_STEP, LED_SHOWING_STEP };
struct LedPlayer {
    LedPlayerState state;
    LedPatternList cycle; // the copy being played
    size_t next;          // index in `cycle` of the step to show next
    uint64_t step_end_ms; // end of the step being shown
};
// A player that has not started.
void led_player_init(LedPlayer *p);
// Advances `p` at `now_ms` by at most one step, writing the new step's
// level to the LED line. An empty pattern leaves the line as it is.
void led_player_step(LedPlayer *p, uint64_t now_ms);
// Milliseconds from `now_ms` until `p` has work: 0 now, -1 while there is
// no pattern to play.
int led_player_due_ms(const LedPlayer *p, uint64_t now_ms);
// The player of the launcher loop (main thread only), at get_time_ms().
void led_step();
int led_step_due_ms();
