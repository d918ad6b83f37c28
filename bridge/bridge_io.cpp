#include "bridge/bridge_io.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "common/sock.h"
#include "core/runtime.h"
#include "core/util.h"

namespace
{

// A chattering line must not keep the gateway in the discard for ever:
// 16 reads of 256 bytes hold several frames of stale input.
constexpr int DISCARD_READS_MAX = 16;
constexpr size_t DISCARD_CHUNK = 256;

} // namespace

uint64_t monotonic_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

bool deadline_passed(uint32_t deadline, uint64_t now)
{
    return static_cast<int32_t>(static_cast<uint32_t>(now) - deadline) >= 0;
}

int64_t us_until(uint32_t deadline, uint64_t now, int64_t cap_us)
{
    int32_t left_ms = static_cast<int32_t>(deadline - static_cast<uint32_t>(now));
    if (left_ms <= 0)
        return 0;
    int64_t left_us = static_cast<int64_t>(left_ms) * 1000;
    return left_us < cap_us ? left_us : cap_us;
}

int poll_add(PollSet *set, int fd, short events)
{
    if (fd < 0 || set->count >= BRIDGE_POLL_MAX)
        return -1;
    set->fds[set->count] = {fd, events, 0};
    return set->count++;
}

short poll_result(const PollSet *set, int slot)
{
    return slot < 0 ? 0 : set->fds[slot].revents;
}

void poll_wait(PollSet *set, int64_t timeout_us)
{
    // The exit request ends the wait; its slot is taken off again so the
    // caller's slots keep their meaning.
    int exit_slot = poll_add(set, exit_event_fd(), POLLIN);
    timespec t;
    t.tv_sec = static_cast<time_t>(timeout_us / 1000000);
    t.tv_nsec = static_cast<long>(timeout_us % 1000000) * 1000;
    if (ppoll(set->fds, static_cast<nfds_t>(set->count), &t, nullptr) < 0) {
        for (int i = 0; i < set->count; i++)
            set->fds[i].revents = 0;
    }
    if (exit_slot >= 0)
        set->count = exit_slot;
}

bool poll_any(const PollSet *set)
{
    for (int i = 0; i < set->count; i++) {
        if (set->fds[i].revents != 0)
            return true;
    }
    return false;
}

int bridge_recv(int s, uint8_t *buf, size_t size)
{
    ssize_t n = recv(s, buf, size, MSG_DONTWAIT);
    if (n > 0)
        return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    return -1;
}

ConnectionElement *bridge_close_conn(ElementQueue *queue, ConnectionElement *e, const char *why)
{
    printf(">>>Close connection: [%s:%u] %s!!!\n\r", ip_to_str(e->peer.sin_addr.s_addr),
           static_cast<unsigned>(ntohs(e->peer.sin_port)), why);
    return queue_close_remove(queue, e);
}

void bridge_idle_forever()
{
    for (;;)
        pause();
}

int line_discard_input(int fd)
{
    uint8_t junk[DISCARD_CHUNK];
    int total = 0;
    for (int i = 0; i < DISCARD_READS_MAX; i++) {
        ssize_t n = read(fd, junk, sizeof(junk));
        if (n <= 0)
            break;
        total += static_cast<int>(n);
    }
    return total;
}

int line_read(int fd, short events, uint8_t *buf, size_t size, uint32_t *rest_until, uint64_t now)
{
    // A raw line with VMIN 0 reads 0 bytes when it holds none. A line that
    // has gone (a pseudo-terminal whose other end closed) reads 0 or fails,
    // and its poll reports the hang-up at once, over and over.
    ssize_t n = read(fd, buf, size);
    if (n > 0)
        return static_cast<int>(n);
    bool failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    if (failed || (events & (POLLHUP | POLLERR)))
        line_rest(rest_until, now);
    return 0;
}

void line_rest(uint32_t *rest_until, uint64_t now)
{
    // 0 means "not resting", so a rest that would end at 0 ends at 1.
    uint32_t until = static_cast<uint32_t>(now) + BRIDGE_LINE_REST_MS;
    *rest_until = until != 0 ? until : 1;
}

bool line_resting(uint32_t rest_until, uint64_t now)
{
    return rest_until != 0 && !deadline_passed(rest_until, now);
}
