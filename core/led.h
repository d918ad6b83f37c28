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
