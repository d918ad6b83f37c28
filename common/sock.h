// IPv4 socket helpers every network service is written over. Sockets are
// non-blocking everywhere; a whole send waits for its bytes within a bounded
// time. Addresses are 32-bit values in network byte order, ports host order.
// Every socket returned belongs to the caller, who closes it.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "common/equeue.h"

// How long a connect keeps trying, and how long a whole send may take.
constexpr uint32_t TCP_CONNECT_TIMEOUT_MS = 6000;
constexpr uint32_t SEND_DEADLINE_MS = 3000;
// Pause before trying again after a refused connect, so a closed port is not
// hammered for the whole connect time.
constexpr uint32_t CONNECT_RETRY_PAUSE_MS = 100;
// Activity time given to a new connection: accept time plus this.
constexpr uint32_t ACCEPT_ACTIVITY_MS = 6000;

// Connects within TCP_CONNECT_TIMEOUT_MS, trying again after refusals.
// Connected socket (non-blocking, TCP_NODELAY, SO_KEEPALIVE when keepalive
// is non-zero) after "%s:%d Connected (%d)!"; -1 after "TCP connect timeout".
int my_tcp_connect_nonblocking(uint32_t addr_net, uint16_t port, int keepalive);
// A connect that its owner drives from its own poll loop, so that a thread
// serving other peers never waits for one address. Same rules and messages
// as my_tcp_connect_nonblocking: TCP_CONNECT_TIMEOUT_MS per attempt, a fresh
// socket CONNECT_RETRY_PAUSE_MS after each refusal.
struct TcpConnectAttempt {
    bool active;
    int socket; // -1 while waiting to retry after a refusal
    uint32_t addr_net;
    uint16_t port;
    int keepalive;
    uint64_t deadline_ms; // get_time_ms() at which the attempt times out
    uint64_t retry_ms;    // get_time_ms() of the next try after a refusal
};
enum { TCP_CONNECT_TIMED_OUT = -1, TCP_CONNECT_PENDING = 0, TCP_CONNECT_MADE = 1 };
// Starts an attempt; a->active tells whether it could (no socket: not active).
void tcp_connect_begin(TcpConnectAttempt *a, uint32_t addr_net, uint16_t port, int keepalive);
// Moves the attempt on without waiting. MADE: a->socket is the caller's, after
// "%s:%d Connected (%d)!"; TIMED_OUT: closed after "TCP connect timeout";
// either way the attempt is no longer active.
int tcp_connect_step(TcpConnectAttempt *a);
// What to wait for: poll events on a->socket (0: none, only the clock) and
// milliseconds until the attempt must be stepped again at the latest.
short tcp_connect_events(const TcpConnectAttempt *a);
int tcp_connect_wait_ms(const TcpConnectAttempt *a);
// Ends an attempt still under way: its socket is closed, nothing printed.
// After MADE the socket is left alone (it is the caller's).
void tcp_connect_cancel(TcpConnectAttempt *a);

// UDP socket bound to any address and the port, or -1 (message printed).
int my_udp_net_create_server(uint16_t port, int nonblocking);
// Non-blocking UDP socket that may broadcast; -1 when no socket could be made.
int my_udp_net_create_client();
// Listening TCP socket (SO_REUSEADDR) on any address, or -1. A failed
// SO_REUSEADDR ends the process with status 1.
int my_tcp_net_create_server(uint16_t port, int nonblocking, int backlog);
// Accepts one pending connection into a new element of `head` with the
// given state (socket non-blocking and TCP_NODELAY, activity now + 6 s,
// owner area zero-filled: the owner sets up its record). 1 accepted; 0 nothing pending or listener
// negative; -1 refused because the queue holds `max` already, or no element.
int my_tcp_server_accept(int listener, ElementQueue *head, int state, int max);

// ioctl FIONBIO on (on != 0) or off.
void socket_set_nonblocking(int s, int on);
// Sends all of data[0..len) within SEND_DEADLINE_MS. 0 all sent; -1 error,
// reset peer or deadline. The socket is left non-blocking; never raises SIGPIPE.
int tcp_send_blocking(int s, const void *data, size_t len);
// One whole datagram to dest within SEND_DEADLINE_MS; results as above.
int sendto_blocking(int s, const void *data, size_t len, const sockaddr_in *dest);
