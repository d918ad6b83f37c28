#include "app/misc.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/equeue.h"
#include "common/sock.h"
#include "core/console.h"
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

// What the last wait saw; every step runs on the first pass.
struct MiscReady {
    bool discovery;
    bool tftp;
    bool web_listen; // a client waits to be accepted
};

// Console lines of the web steps gather for at most WEB_CONSOLE_HOLD_MS (or
// until half the buffer is used) and go out in one write: under load one
// write carries the lines of dozens of requests, and a line is never more
// than a moment late.
constexpr size_t WEB_CONSOLE_HOLD_BYTES = 16 * 1024;
constexpr uint64_t WEB_CONSOLE_HOLD_MS = 10;

// Milliseconds until the held web lines are due; -1 when none are held.
int web_console_due_ms(const ConsoleHold &h)
{
    if (h.len == 0)
        return -1;
    uint64_t due = h.first_ms + WEB_CONSOLE_HOLD_MS, now = get_time_ms();
    return now >= due ? 0 : static_cast<int>(due - now);
}

// Sleeps until a socket or a web connection has something to do, a time
// limit of the TFTP receiver or of a web connection falls due, or
// ExitRequest is set. The listening socket is watched only while a client
// could be admitted: a slot is free, or a connection may give its slot up
// (otherwise a waiting client would wake the thread again and again, and it
// waits in the kernel's listen queue instead). Each web connection learns
// whether the poll saw anything for it, so the next pass touches only the
// ready ones.
MiscReady misc_wait(const MiscSockets &s, const ConsoleHold &held)
{
    struct pollfd fds[SLOT_FIXED + MISC_WEB_MAX_CONNECTIONS];
    bool room = pWebQueue->count < MISC_WEB_MAX_CONNECTIONS;
    int crowded = room ? -1 : web_crowded_ms(pWebQueue);
    fds[SLOT_EXIT] = {exit_event_fd(), POLLIN, 0};
    fds[SLOT_DISCOVERY] = {s.discovery, POLLIN, 0};
    fds[SLOT_TFTP] = {s.tftp, POLLIN, 0};
    fds[SLOT_WEB_LISTEN] = {room || crowded == 0 ? s.web_listen : -1, POLLIN, 0};
    int web = web_poll_fill(pWebQueue, fds + SLOT_FIXED, MISC_WEB_MAX_CONNECTIONS);
    int count = SLOT_FIXED + web;
    int timeout = nearest_wait_ms(tftp_timeout_ms(), web_timeout_ms(pWebQueue));
    if (crowded > 0)
        timeout = nearest_wait_ms(timeout, crowded);
    timeout = nearest_wait_ms(timeout, web_console_due_ms(held));
    if (exit_event_fd() < 0)
        timeout = nearest_wait_ms(timeout, EXIT_CHECK_FALLBACK_MS);
    if (poll(fds, static_cast<nfds_t>(count), timeout) < 0) {
        if (errno != EINTR)
            usleep(POLL_FAILURE_PAUSE_US);
        return {true, true, true}; // nothing known: every step looks
    }
    web_poll_result(pWebQueue, fds + SLOT_FIXED, web);
    return {fds[SLOT_DISCOVERY].revents != 0, fds[SLOT_TFTP].revents != 0,
            fds[SLOT_WEB_LISTEN].revents != 0};
}

// A client waits: admitted into a free slot, or into one that a slow peer
// gives up; with neither it stays in the listen queue (never accepted only
// to be refused).
void web_admit(const MiscSockets &s)
{
    if (pWebQueue->count >= MISC_WEB_MAX_CONNECTIONS)
        web_make_room(pWebQueue);
    if (pWebQueue->count < MISC_WEB_MAX_CONNECTIONS &&
        my_tcp_server_accept(s.web_listen, pWebQueue, WEB_CONNECTION_NEW,
                             MISC_WEB_MAX_CONNECTIONS) == 1)
        web_accepted(pWebQueue->newest, get_time_ms());
}

} // namespace

void *my_misc_thread(void *)
{
    pthread_setname_np(pthread_self(), "misc");
    MiscSockets s = misc_open_sockets();
    print_banner(">> Misc Thread ...");
    MiscReady ready = {true, true, true};
    char held_lines[WEB_CONSOLE_HOLD_BYTES];
    ConsoleHold hold = {held_lines, sizeof(held_lines), 0, 0};
    for (;;) {
        if (exit_requested()) {
            console_hold_flush(&hold);
            // The web socket and its connections stay as they are: the
            // board is about to reboot or the process to end.
            close(s.tftp);
            close(s.discovery);
            return nullptr;
        }
        // A step with nothing to do would only learn so from a system call.
        if (ready.discovery)
            discovery_poll(s.discovery);
        if (ready.tftp || tftp_timeout_ms() == 0)
            tftp_poll(s.tftp);
        console_hold_begin(&hold);
        if (ready.web_listen)
            web_admit(s);
        web_loop(s.web_listen, pWebQueue);
        console_hold_pause();
        if (hold.len >= hold.cap / 2 || web_console_due_ms(hold) == 0)
            console_hold_flush(&hold);
        ready = misc_wait(s, hold);
    }
}
