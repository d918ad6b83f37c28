#include "system/led.h"

#include <pthread.h>

#include <atomic>

#include "core/hw.h"
#include "core/runtime.h"
#include "core/util.h"

uint32_t LedFlags = 0;
LedPatternList LedPattern = {};

namespace
{

// What the LED shows for the first condition that holds, in table order. The
// pattern of the offline-send condition depends on whether a bit was just
// raised or dropped: that is how the board has always blinked.
struct LedRule {
    uint32_t bit; // 0: always holds
    LedPatternList after_set;
    LedPatternList after_clear;
};

const LedRule LedRules[] = {
    {LED_FLAG_UPLOADING, {{{50, 0}, {50, 1}}, 2}, {{{50, 0}, {50, 1}}, 2}},
    {LED_FLAG_OFFLINE_SEND, {{{100, 0}, {100, 1}}, 2}, {{{50, 0}, {50, 1}}, 2}},
    {LED_FLAG_ETH_DOWN,
     {{{100, 0}, {100, 1}, {100, 0}, {1800, 1}}, 4},
     {{{100, 0}, {100, 1}, {100, 0}, {1800, 1}}, 4}},
    {0, {{{100, 0}, {1800, 1}}, 2}, {{{100, 0}, {1800, 1}}, 2}},
};

LedPlayer MainPlayer = {LED_NOT_STARTED, {{}, 0}, 0, 0};

std::atomic_flag SetConfigPending = ATOMIC_FLAG_INIT;
std::atomic_flag ClearConfigPending = ATOMIC_FLAG_INIT;

// Each operation sets the LED line up on its own first call.
void configure_line_once(std::atomic_flag *done)
{
    if (done->test_and_set())
        return;
    my_gpio_mode_set(GPIO_LED, 0);
    my_gpio_set_level(GPIO_LED, 1);
}

void change_flags(uint32_t bits, bool set)
{
    pthread_mutex_lock(&mx_Runtime);
    LedFlags = set ? (LedFlags | bits) : (LedFlags & ~bits);
    led_choose_pattern(LedFlags, set, &LedPattern);
    pthread_mutex_unlock(&mx_Runtime);
}

size_t pattern_length()
{
    pthread_mutex_lock(&mx_Runtime);
    size_t n = LedPattern.count;
    pthread_mutex_unlock(&mx_Runtime);
    return n;
}

// Shows the next step of the cycle, starting a new cycle from LedPattern
// when this one is played out.
void take_step(LedPlayer *p, uint64_t now_ms)
{
    if (p->next >= p->cycle.count) {
        pthread_mutex_lock(&mx_Runtime);
        p->cycle = LedPattern;
        pthread_mutex_unlock(&mx_Runtime);
        p->next = 0;
    }
    if (p->cycle.count == 0)
        return;
    const LedStep &step = p->cycle.steps[p->next++];
    p->step_end_ms = now_ms + static_cast<uint64_t>(step.duration_ms > 0 ? step.duration_ms : 0);
    my_gpio_set_level(GPIO_LED, step.level);
    p->state = LED_SHOWING_STEP;
}

} // namespace

void led_player_init(LedPlayer *p)
{
    p->state = LED_NOT_STARTED;
    p->cycle.count = 0;
    p->next = 0;
    p->step_end_ms = 0;
}

void led_player_step(LedPlayer *p, uint64_t now_ms)
{
    // The step that ends and the one that follows it are one pass: the
    // level changes when the step's time is up, not a pass later.
    switch (p->state) {
    case LED_NOT_STARTED:
        p->cycle.count = 0;
        p->next = 0;
        p->state = LED_TAKE_STEP;
        take_step(p, now_ms);
        break;
    case LED_TAKE_STEP:
        take_step(p, now_ms);
        break;
    case LED_SHOWING_STEP:
        if (now_ms < p->step_end_ms)
            break;
        p->state = LED_TAKE_STEP;
        take_step(p, now_ms);
        break;
    }
}

int led_player_due_ms(const LedPlayer *p, uint64_t now_ms)
{
    switch (p->state) {
    case LED_NOT_STARTED:
        return 0;
    case LED_TAKE_STEP:
        return p->next < p->cycle.count || pattern_length() > 0 ? 0 : -1;
    case LED_SHOWING_STEP:
        return now_ms >= p->step_end_ms ? 0 : static_cast<int>(p->step_end_ms - now_ms);
    }
    return 0;
}

void led_step()
{
    led_player_step(&MainPlayer, get_time_ms());
}

int led_step_due_ms()
{
    return led_player_due_ms(&MainPlayer, get_time_ms());
}

void led_choose_pattern(uint32_t flags, bool after_set, LedPatternList *out)
{
    for (const LedRule &r : LedRules) {
        if (r.bit == 0 || (flags & r.bit) != 0) {
            *out = after_set ? r.after_set : r.after_clear;
            return;
        }
    }
}

void led_set_flags(uint32_t bits)
{
    configure_line_once(&SetConfigPending);
    change_flags(bits, true);
}

void led_clear_flags(uint32_t bits)
{
    configure_line_once(&ClearConfigPending);
    change_flags(bits, false);
}

uint32_t led_read_flags()
{
    pthread_mutex_lock(&mx_Runtime);
    uint32_t v = LedFlags;
    pthread_mutex_unlock(&mx_Runtime);
    return v;
}

void led_pattern_clear()
{
    pthread_mutex_lock(&mx_Runtime);
    LedPattern.count = 0;
    pthread_mutex_unlock(&mx_Runtime);
}
