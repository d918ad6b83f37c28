#include "system/maint.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/console.h"
#include "core/devlink.h"
#include "core/hw.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/auth.h"

namespace
{

// Watchdog, fed by the launcher loop; opened at its first feed and never
// closed, so a loop that stops feeding gets the board reset.
struct Watchdog {
    bool first_call;
    int fd;
    uint64_t deadline_ms;
};
Watchdog MainWatchdog = {true, -1, 0};

// Reset button of the launcher loop.
struct ResetButton {
    bool first_call;
    ButtonHold hold;
    uint64_t next_sample_ms;
};
ResetButton MainButton = {true, {0, 0, BUTTON_COUNT_START}, 0};

int ms_until(uint64_t when_ms, uint64_t now_ms)
{
    return now_ms >= when_ms ? 0 : static_cast<int>(when_ms - now_ms);
}

void watchdog_open()
{
    MainWatchdog.fd = devlink_open(WATCHDOG_PATH, O_RDWR);
    if (MainWatchdog.fd < 0) {
        print_red("watchdog open failed!!!\n");
        exit(1);
    }
    MainWatchdog.first_call = false;
    int timeout = WATCHDOG_TIMEOUT_S;
    devlink_ioctl(MainWatchdog.fd, WDIOC_SETTIMEOUT, &timeout);
    devlink_ioctl(MainWatchdog.fd, WDIOC_GETTIMEOUT, &timeout);
    printf("%s>> Open watchdog ok  (%d)...%s\n", "\033[43m", timeout, "\033[40m");
}

// The hold is over: the offline queue goes, and the launcher removes the
// settings files and restarts the board in this same pass.
void button_reset()
{
    request_exit();
    if (system("rm /log/*") == -1)
        print_red("rm /log/* failed\n");
    // Factory state: the device password goes too (only here, where the
    // hand on the button proves physical access).
    auth_factory_reset();
    request_defaults();
    request_restart();
}

} // namespace

int watchdog_feed()
{
    if (MainWatchdog.first_call)
        watchdog_open();
    uint64_t now = get_time_ms();
    if (now + WATCHDOG_FEED_EARLY_MS < MainWatchdog.deadline_ms)
        return 0;
    MainWatchdog.deadline_ms = now + WATCHDOG_FEED_PERIOD_MS;
    devlink_ioctl(MainWatchdog.fd, WDIOC_KEEPALIVE, 0);
    return 0;
}

int watchdog_due_ms()
{
    return MainWatchdog.first_call ? 0 : ms_until(MainWatchdog.deadline_ms, get_time_ms());
}

void button_hold_init(ButtonHold *h, uint64_t now_ms)
{
    h->press_start_ms = now_ms;
    h->next_count_ms = now_ms;
    h->count = BUTTON_COUNT_START;
}

unsigned button_hold_step(ButtonHold *h, int pressed, uint64_t now_ms)
{
    if (!pressed) {
        button_hold_init(h, now_ms);
        return BUTTON_NOTHING;
    }
    // The hold is timed from the first sample that saw it, so it takes its
    // whole time however late in a sample period the press came, and the
    // reset falls on the step after the count of 0.
    if (h->count == BUTTON_COUNT_START)
        h->press_start_ms = now_ms;
    unsigned todo = BUTTON_NOTHING;
    if (now_ms >= h->press_start_ms + BUTTON_HOLD_MS)
        todo |= BUTTON_RESET;
    // Values fall due whole steps after the hold began, so a late sample
    // does not push the later ones (and the -1 comes with the reset).
    if (now_ms >= h->next_count_ms) {
        h->count--;
        h->next_count_ms =
            h->press_start_ms +
            static_cast<uint64_t>(BUTTON_COUNT_START - h->count) * BUTTON_COUNT_STEP_MS;
        todo |= BUTTON_COUNT_DOWN;
    }
    return todo;
}

uint64_t button_hold_next_ms(const ButtonHold *h, uint64_t sampled_ms)
{
    uint64_t next = sampled_ms + BUTTON_SAMPLE_MS;
    if (h->count == BUTTON_COUNT_START)
        return next; // released at the last sample
    // During a hold the count-down and the reset keep their own times
    // instead of waiting for the next sample after them.
    // Times already past (a reset that is running) bring nothing forward.
    uint64_t reset = h->press_start_ms + BUTTON_HOLD_MS;
    if (h->next_count_ms > sampled_ms && h->next_count_ms < next)
        next = h->next_count_ms;
    if (reset > sampled_ms && reset < next)
        next = reset;
    return next;
}

void reset_button_poll()
{
    uint64_t now = get_time_ms();
    if (MainButton.first_call) {
        MainButton.first_call = false;
        my_gpio_mode_set(GPIO_BUTTON, 1);
        my_gpio_set_level(GPIO_BUTTON, 1);
        button_hold_init(&MainButton.hold, now);
    }
    // An unreadable line (-1) counts as released, as any level but 0 does.
    unsigned todo = button_hold_step(&MainButton.hold, my_gpio_get_level(GPIO_BUTTON) == 0, now);
    MainButton.next_sample_ms = button_hold_next_ms(&MainButton.hold, now);
    if (todo & BUTTON_RESET)
        button_reset();
    if (todo & BUTTON_COUNT_DOWN)
        printf("[Default] Count down =%d\n", MainButton.hold.count);
}

int reset_button_due_ms()
{
    return MainButton.first_call ? 0 : ms_until(MainButton.next_sample_ms, get_time_ms());
}
