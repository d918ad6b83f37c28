#include "core/misc.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/equeue.h"
#include "common/sock.h"
#include "core/console.h"
#include "core/devlink.h"
#include "core/hw.h"
#include "core/runtime.h"
#include "core/util.h"
#include "discovery/discovery.h"
#include "discovery/tftp.h"
#include "web/web.h"

namespace
{

// State the accept step gives a new web connection: the web server's first.
constexpr int WEB_CONNECTION_NEW = 0;
// Without an exit event the thread still has to see ExitRequest within the
// restart sequence's grace second.
constexpr int EXIT_CHECK_FALLBACK_MS = 100;
// A poll that fails for want of memory must not turn the loop into a spin.
constexpr useconds_t POLL_FAILURE_PAUSE_US = 1000;

// Slots of the maintenance poll ahead of the web connections.
enum MiscSlot { SLOT_EXIT, SLOT_DISCOVERY, SLOT_TFTP, SLOT_WEB_LISTEN, SLOT_FIXED };

ElementQueue *pWebQueue = nullptr;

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

struct MiscSockets {
    int discovery;
    int tftp;
    int web_listen;
};

// The maintenance sockets are the board's only way to be found and mended on
// the network; without one of them the process ends rather than run a
// gateway that cannot be reached for service.
[[noreturn]] void misc_setup_failed()
{
    exit(0);
}

MiscSockets misc_open_sockets()
{
    MiscSockets s;
    s.discovery = my_udp_net_create_server(MISC_DISCOVERY_PORT, 1);
    if (s.discovery < 0) {
        print_red("sd_search failed\r\n");
        misc_setup_failed();
    }
    s.tftp = my_udp_net_create_server(MISC_TFTP_PORT, 1);
    if (s.tftp < 0) {
        print_red("tftp_sd null\n");
        misc_setup_failed();
    }
    pWebQueue = static_cast<ElementQueue *>(my_malloc(sizeof(ElementQueue), "pWebQueue"));
    queue_init(pWebQueue);
    s.web_listen = my_tcp_net_create_server(MISC_WEB_PORT, 1, MISC_WEB_BACKLOG);
    if (s.web_listen < 0) {
        print_red("%s web_sd failed!\n", "my_misc_thread");
        misc_setup_failed();
    }
    return s;
}

// Sleeps until a socket or a web connection has something to do, a time
// limit of the TFTP receiver or of a web connection falls due, or
// ExitRequest is set. What woke the thread is not needed: every step of the
// pass returns at once when it has nothing to do.
void misc_wait(const MiscSockets &s)
{
    struct pollfd fds[SLOT_FIXED + MISC_WEB_MAX_CONNECTIONS];
    fds[SLOT_EXIT] = {exit_event_fd(), POLLIN, 0};
    fds[SLOT_DISCOVERY] = {s.discovery, POLLIN, 0};
    fds[SLOT_TFTP] = {s.tftp, POLLIN, 0};
    fds[SLOT_WEB_LISTEN] = {s.web_listen, POLLIN, 0};
    int count = SLOT_FIXED + web_poll_fill(pWebQueue, fds + SLOT_FIXED, MISC_WEB_MAX_CONNECTIONS);
    int timeout = nearest_wait_ms(tftp_timeout_ms(), web_timeout_ms(pWebQueue));
    if (exit_event_fd() < 0)
        timeout = nearest_wait_ms(timeout, EXIT_CHECK_FALLBACK_MS);
    if (poll(fds, static_cast<nfds_t>(count), timeout) < 0 && errno != EINTR)
        usleep(POLL_FAILURE_PAUSE_US);
}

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
    request_defaults();
    request_restart();
}

} // namespace

int nearest_wait_ms(int a, int b)
{
    if (a < 0)
        return b;
    if (b < 0)
        return a;
    return a < b ? a : b;
}

int watchdog_feed()
{
    if (MainWatchdog.first_call)
        watchdog_open();
    // Feeds keep to the button's sample times, so each rides on a sample
    // and costs no wake-up of its own; a pass just before one (an LED step)
    // may take it early.
    uint64_t now = get_time_ms();
    if (now + BUTTON_SAMPLE_MS / 2 < MainWatchdog.deadline_ms)
        return 0;
    MainWatchdog.deadline_ms = now / BUTTON_SAMPLE_MS * BUTTON_SAMPLE_MS + WATCHDOG_FEED_PERIOD_MS;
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
    // Samples keep to whole periods of the clock, so a late wake-up does not
    // push the later ones, and what rides on them stays in step.
    uint64_t next = (sampled_ms / BUTTON_SAMPLE_MS + 1) * BUTTON_SAMPLE_MS;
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
    } else if (now < MainButton.next_sample_ms) {
        return;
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

void *my_misc_thread(void *)
{
    pthread_setname_np(pthread_self(), "misc");
    MiscSockets s = misc_open_sockets();
    print_banner(">> Misc Thread ...");
    for (;;) {
        if (exit_requested()) {
            // The web socket and its connections stay as they are: the
            // board is about to reboot or the process to end.
            close(s.tftp);
            close(s.discovery);
            return nullptr;
        }
        discovery_poll(s.discovery);
        tftp_poll(s.tftp);
        my_tcp_server_accept(s.web_listen, pWebQueue, WEB_CONNECTION_NEW, MISC_WEB_MAX_CONNECTIONS);
        web_loop(s.web_listen, pWebQueue);
        misc_wait(s);
    }
}
