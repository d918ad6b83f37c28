// Pieces both serial bridges share: wrap-safe deadlines on the 32-bit
// activity time, the poll set of a pass, receives that tell an ended
// connection from an empty one, and sends that do not stall on a fast peer.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

#include "common/equeue.h"

// Longest wait of an idle bridge. The exit request wakes every wait at once
// (poll_wait watches exit_event_fd), so this is no polling period: an idle
// board should not wake at all.
constexpr int BRIDGE_IDLE_WAIT_MS = 60000;
// Time a line that has hung up stays out of the poll set.
constexpr int BRIDGE_LINE_REST_MS = 900;
// Listeners, connections and lines of the largest bridge, with room to spare.
constexpr int BRIDGE_POLL_MAX = 32;

// Microseconds of the monotonic clock, for waits finer than get_time_ms.
uint64_t monotonic_us();
// True when `now` (get_time_ms) has reached `deadline` (a 32-bit activity
// time, which wraps after 49 days of uptime).
bool deadline_passed(uint32_t deadline, uint64_t now);
// Microseconds from `now` (get_time_ms) until `deadline`, 0 when due, at
// most `cap_us`.
int64_t us_until(uint32_t deadline, uint64_t now, int64_t cap_us);

struct PollSet {
    pollfd fds[BRIDGE_POLL_MAX];
    int count;
};
// Adds fd for events; returns its slot, or -1 (fd negative or set full).
int poll_add(PollSet *set, int fd, short events);
// revents of a slot from poll_add; 0 for slot -1.
short poll_result(const PollSet *set, int slot);
// Waits on the set for at most timeout_us; EINTR counts as nothing ready.
void poll_wait(PollSet *set, int64_t timeout_us);
// True when the last wait on the set found anything ready.
bool poll_any(const PollSet *set);

// Receive without waiting: > 0 bytes, 0 nothing yet, -1 the connection has
// ended (end of stream, reset or another error).
int bridge_recv(int s, uint8_t *buf, size_t size);
// ">>>Close connection: [%s:%u] <why>!!!\n\r" with the peer, then the element
// is closed and removed; returns the element after it (Close and remove).
ConnectionElement *bridge_close_conn(ElementQueue *queue, ConnectionElement *e, const char *why);
// Where a thread stays after ExitRequest: it sleeps until the process ends.
[[noreturn]] void bridge_idle_forever();
// Reads and drops whatever a line holds unread (bounded); returns the bytes.
int line_discard_input(int fd);
// Reads at most size bytes from a line whose last poll gave `events`;
// returns the bytes (0: none). A line that failed or hung up is put to rest.
int line_read(int fd, short events, uint8_t *buf, size_t size, uint32_t *rest_until, uint64_t now);
// A line that has hung up reports it at once in every poll; it is left out
// of the poll for BRIDGE_LINE_REST_MS so that the loop does not spin.
void line_rest(uint32_t *rest_until, uint64_t now);
bool line_resting(uint32_t rest_until, uint64_t now);
