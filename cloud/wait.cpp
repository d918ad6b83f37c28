#include "cloud/wait.h"

#include <poll.h>
#include <unistd.h>

#include <climits>

#include "core/runtime.h"
#include "core/util.h"

namespace
{

const int CloudEvents[CLOUD_EVENT_COUNT] = {event_open(), event_open(), event_open()};

} // namespace

void cloud_event_raise(CloudEvent which)
{
    if (CloudEvents[which] >= 0)
        event_raise(CloudEvents[which]);
}

int cloud_event_fd(CloudEvent which)
{
    return CloudEvents[which];
}

int cloud_wait_until(int fd, uint64_t deadline_ms)
{
    for (;;) {
        uint64_t now = get_time_ms();
        if (now >= deadline_ms || exit_requested())
            return 0;
        uint64_t left = deadline_ms - now;
        struct pollfd p[2] = {{exit_event_fd(), POLLIN, 0}, {fd, POLLIN, 0}};
        int r = poll(p, 2, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (r > 0 && fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            return 1;
        if (r > 0 && (p[0].revents & POLLIN) != 0)
            return 0;
        // EINTR or a time-out: the loop head decides
    }
}

void cloud_sleep_ms(uint32_t ms)
{
    cloud_wait_until(-1, get_time_ms() + ms);
}

void cloud_wait_event(int event, uint32_t fallback_ms)
{
    if (event < 0) {
        cloud_sleep_ms(fallback_ms);
        return;
    }
    if (!exit_requested())
        event_wait(event, exit_event_fd(), -1);
}

void cloud_thread_stop()
{
    for (;;)
        pause();
}
