// Housekeeping the launcher loop of modes 3 and 100 does between its waits:
// the hardware watchdog and the reset button.
#pragma once

#include <cstdint>

// The watchdog device and its timeout, seconds; fed once per period, ms.
#define WATCHDOG_PATH "/dev/watchdog2"
constexpr int WATCHDOG_TIMEOUT_S = 10;
constexpr uint64_t WATCHDOG_FEED_PERIOD_MS = 1000;
// A feed may come this much before its deadline, so that it rides on a pass
// the loop takes anyway (a button sample, an LED step) instead of waking the
// loop on its own: feeds are then 750..1000 ms apart, never further.
constexpr uint64_t WATCHDOG_FEED_EARLY_MS = 250;
// Opens and arms the watchdog at the first call (a missing device ends the
// process with status 1), then feeds it once per WATCHDOG_FEED_PERIOD_MS.
// Main thread only. Returns 0.
int watchdog_feed();
// Milliseconds until the latest time of the next feed (0 when due now).
int watchdog_due_ms();

// Reset button timing, ms: the longest time between two samples of the
// line, how long a hold takes to reset, the count-down step. The line is
// sampled at every pass of the loop (one read of an open file); a pass of
// its own is a wake-up of the main thread that an idle board pays for all
// its life, so one is taken only when no LED step or feed came for this
// long. Only a hold of whole seconds does anything: half a second shows the
// first count-down value within half a second of the press, and the hold
// itself is timed from the sample that saw it, its values and the reset at
// their own times (so it lasts its five seconds to the pass). A press
// shorter than a period may go unseen, as it would do nothing.
constexpr uint64_t BUTTON_SAMPLE_MS = 500;
constexpr uint64_t BUTTON_HOLD_MS = 5000;
constexpr uint64_t BUTTON_COUNT_STEP_MS = 1000;
constexpr int BUTTON_COUNT_START = 5;

// Hold timing of the button, apart from its line and its effects.
struct ButtonHold {
    uint64_t press_start_ms; // first sample of the hold (while released: the last sample)
    uint64_t next_count_ms;  // when the next count-down value falls due
    int count;               // last value printed; BUTTON_COUNT_START while released
};
// What a sample calls for, as bits: print h->count, trigger the reset.
enum : unsigned { BUTTON_NOTHING = 0, BUTTON_COUNT_DOWN = 1, BUTTON_RESET = 2 };
// A hold state as of `now_ms`, the button released.
void button_hold_init(ButtonHold *h, uint64_t now_ms);
// One sample at `now_ms`; `pressed` non-zero while the button is down.
// Returns the BUTTON_ bits.
unsigned button_hold_step(ButtonHold *h, int pressed, uint64_t now_ms);
// Latest time of the sample after one taken at `sampled_ms`: a sample
// period later, or sooner where a count-down value or the reset falls due
// during a hold.
uint64_t button_hold_next_ms(const ButtonHold *h, uint64_t sampled_ms);

// Samples the button (GPIO 202, 0 while pressed; unreadable counts as
// released) at each call, at least once per BUTTON_SAMPLE_MS; prints "[Default] Count down =%d"
// during a hold and, after BUTTON_HOLD_MS, sets ExitRequest, runs
// "rm /log/*" and sets DefaultsRequest and RestartRequest. Main thread only.
void reset_button_poll();
// Milliseconds until reset_button_poll has work (0 when due now).
int reset_button_due_ms();
