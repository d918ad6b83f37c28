#include "core/led.h"

#include <pthread.h>

#include <atomic>

#include "core/hw.h"
#include "core/runtime.h"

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

} // namespace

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
