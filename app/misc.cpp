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
#include "system/stats.h"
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

} // namespace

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
        int accepted = my_tcp_server_accept(s.web_listen, pWebQueue, WEB_CONNECTION_NEW,
                                            MISC_WEB_MAX_CONNECTIONS);
        if (accepted != 0)
            stat_add(accepted > 0 ? TcpStats[SVC_WEB].accepted : TcpStats[SVC_WEB].refused);
        web_loop(s.web_listen, pWebQueue);
        // The web's connections are this thread's own: their count is the figure.
        TcpStats[SVC_WEB].open.store(pWebQueue->count, std::memory_order_relaxed);
        misc_wait(s);
    }
}
