#include "common/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/console.h"
#include "core/util.h"

namespace
{

int set_int_option(int s, int level, int name, int value)
{
    return setsockopt(s, level, name, &value, sizeof(value));
}

// A short reply must leave at once, never wait for the peer's delayed ACK.
void set_nodelay(int s)
{
    set_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1);
}

void add_status_flag(int s, int flag)
{
    int flags = fcntl(s, F_GETFL, 0);
    if (flags >= 0)
        fcntl(s, F_SETFL, flags | flag);
}

sockaddr_in ipv4_address(uint32_t addr_net, uint16_t port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = addr_net;
    return a;
}

int remaining_ms(uint64_t deadline)
{
    uint64_t now = get_time_ms();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// Result of one connect attempt's look.
enum ConnectOutcome { CONNECT_MADE, CONNECT_FAILED, CONNECT_PENDING };

// A TCP socket, non-blocking, with keep-alive when asked; -1 on failure.
int new_client_socket(int keepalive)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0)
        return -1;
    if (keepalive && set_int_option(s, SOL_SOCKET, SO_KEEPALIVE, 1) != 0) {
        print_red("%s setsockopt() failed\n", "my_tcp_connect_nonblocking");
        close(s);
        return -1;
    }
    socket_set_nonblocking(s, 1);
    set_nodelay(s);
    return s;
}

ConnectOutcome start_connect(int s, const sockaddr_in *to)
{
    if (connect(s, reinterpret_cast<const sockaddr *>(to), sizeof(*to)) == 0)
        return CONNECT_MADE;
    return errno == EINPROGRESS || errno == EINTR ? CONNECT_PENDING : CONNECT_FAILED;
}

// Looks, without waiting, whether the attempt has ended. Writable with no
// pending error is a connection, even when the peer has already sent data.
ConnectOutcome look_connect(int s)
{
    pollfd p = {s, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0)
        return CONNECT_PENDING;
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if ((p.revents & POLLOUT) && err == 0)
        return CONNECT_MADE;
    return CONNECT_FAILED;
}

// A fresh socket and its connect; a refusal at once waits for the retry.
ConnectOutcome try_connect(TcpConnectAttempt *a)
{
    a->socket = new_client_socket(a->keepalive);
    if (a->socket < 0)
        return CONNECT_FAILED;
    const sockaddr_in to = ipv4_address(a->addr_net, a->port);
    return start_connect(a->socket, &to);
}

// A refused attempt leaves the socket unusable for another connect, so each
// retry takes a fresh socket; the pause between retries keeps the attempt
// from spinning against a closed port.
void schedule_retry(TcpConnectAttempt *a)
{
    if (a->socket >= 0)
        close(a->socket);
    a->socket = -1;
    a->retry_ms = get_time_ms() + CONNECT_RETRY_PAUSE_MS;
}

// Waits for room to send until the deadline; 0 ready, -1 deadline or error.
int wait_writable(int s, uint64_t deadline)
{
    for (;;) {
        int left = remaining_ms(deadline);
        if (left == 0)
            return -1;
        pollfd p = {s, POLLOUT, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0 && (p.revents & POLLOUT) ? 0 : -1;
    }
}

bool send_must_wait(ssize_t n)
{
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

} // namespace

void tcp_connect_begin(TcpConnectAttempt *a, uint32_t addr_net, uint16_t port, int keepalive)
{
    a->addr_net = addr_net;
    a->port = port;
    a->keepalive = keepalive;
    a->deadline_ms = get_time_ms() + TCP_CONNECT_TIMEOUT_MS;
    a->retry_ms = 0;
    a->active = false;
    ConnectOutcome outcome = try_connect(a);
    if (a->socket < 0)
        return;
    a->active = true;
    if (outcome == CONNECT_FAILED)
        schedule_retry(a);
}

int tcp_connect_step(TcpConnectAttempt *a)
{
    if (!a->active)
        return TCP_CONNECT_TIMED_OUT;
    ConnectOutcome outcome = CONNECT_PENDING;
    if (a->socket >= 0)
        outcome = look_connect(a->socket);
    else if (get_time_ms() >= a->retry_ms && get_time_ms() < a->deadline_ms)
        outcome = try_connect(a);
    if (outcome == CONNECT_MADE) {
        a->active = false;
        printf("%s:%d Connected (%d)!\r\n", ip_to_str(a->addr_net), a->port, a->socket);
        return TCP_CONNECT_MADE;
    }
    if (outcome == CONNECT_FAILED)
        schedule_retry(a);
    if (get_time_ms() < a->deadline_ms)
        return TCP_CONNECT_PENDING;
    print_red("TCP connect timeout\n");
    tcp_connect_cancel(a);
    return TCP_CONNECT_TIMED_OUT;
}

short tcp_connect_events(const TcpConnectAttempt *a)
{
    return a->active && a->socket >= 0 ? POLLOUT : 0;
}

int tcp_connect_wait_ms(const TcpConnectAttempt *a)
{
    if (!a->active)
        return 0;
    uint64_t next = a->socket < 0 && a->retry_ms < a->deadline_ms ? a->retry_ms : a->deadline_ms;
    return remaining_ms(next);
}

void tcp_connect_cancel(TcpConnectAttempt *a)
{
    // A made connection's socket is its owner's now: closing the number
    // again would close whatever descriptor another thread got under it.
    if (a->active && a->socket >= 0)
        close(a->socket);
    a->socket = -1;
    a->active = false;
}

int my_tcp_connect_nonblocking(uint32_t addr_net, uint16_t port, int keepalive)
{
    TcpConnectAttempt a;
    tcp_connect_begin(&a, addr_net, port, keepalive);
    if (!a.active)
        return -1;
    for (;;) {
        int r = tcp_connect_step(&a);
        if (r == TCP_CONNECT_MADE)
            return a.socket;
        if (r == TCP_CONNECT_TIMED_OUT)
            return -1;
        pollfd p = {a.socket, tcp_connect_events(&a), 0};
        if (p.events != 0)
            poll(&p, 1, tcp_connect_wait_ms(&a));
        else
            usleep(static_cast<useconds_t>(tcp_connect_wait_ms(&a)) * 1000);
    }
}

int my_udp_net_create_server(uint16_t port, int nonblocking)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) {
        print_red("Failed to create udp server socket\n");
        return -1;
    }
    socket_set_nonblocking(s, nonblocking);
    const sockaddr_in any = ipv4_address(htonl(INADDR_ANY), port);
    if (bind(s, reinterpret_cast<const sockaddr *>(&any), sizeof(any)) != 0) {
        print_red("%s unable to bind server\n", "my_udp_net_create_server");
        close(s);
        return -1;
    }
    return s;
}

// Without a socket the caller gets -1 and its sends fail one by one; a
// failed SO_BROADCAST still leaves a socket good for directed datagrams.
int my_udp_net_create_client()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) {
        puts("Failed to create udp client socket");
        return -1;
    }
    add_status_flag(s, O_NONBLOCK);
    if (set_int_option(s, SOL_SOCKET, SO_BROADCAST, 1) != 0)
        puts("Setsockopt - SO_SOCKET Fail!!");
    return s;
}

int my_tcp_net_create_server(uint16_t port, int nonblocking, int backlog)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        print_red("Failed to create server socket : %d\n", errno);
        return -1;
    }
    if (nonblocking)
        add_status_flag(s, O_NONBLOCK);
    if (set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1) != 0) {
        print_red("setsockopt failed");
        exit(1);
    }
    const sockaddr_in any = ipv4_address(htonl(INADDR_ANY), port);
    if (bind(s, reinterpret_cast<const sockaddr *>(&any), sizeof(any)) != 0) {
        printf("socket(): unable to bind server socket : %d\n", errno);
        close(s);
        return -1;
    }
    if (listen(s, backlog) != 0) {
        printf("socket(): unable to listen on port: %d\n", port);
        close(s);
        return -1;
    }
    return s;
}

int my_tcp_server_accept(int listener, ElementQueue *head, int state, int max)
{
    if (listener < 0)
        return 0;
    sockaddr_in peer;
    memset(&peer, 0, sizeof(peer));
    socklen_t len = sizeof(peer);
    // Non-blocking from the start: the same socket as a later FIONBIO gives,
    // one system call fewer per connection.
    int c =
        accept4(listener, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0)
        return 0;
    unsigned peer_port = ntohs(peer.sin_port);
    if (head->count >= max) {
        close(c);
        printf(">>>Refuse socket connection! [%s:%u] => Over max connection\n\r",
               ip_to_str(peer.sin_addr.s_addr), peer_port);
        return -1;
    }
    ConnectionElement *e = queue_new_elem(head);
    if (e == nullptr) {
        printf("%s :newconn poor =%d\r\n", "my_tcp_server_accept", head->count);
        close(c);
        return -1;
    }
    e->socket = c;
    e->peer = peer;
    e->state = state;
    elem_set_activity(e, get_time_ms(), ACCEPT_ACTIVITY_MS);
    print_plain(">>>Accept [%s:%d], connection established: [%d/%d]\n\r",
                ip_to_str(peer.sin_addr.s_addr), static_cast<int>(peer_port), head->count, max);
    set_nodelay(c);
    return 1;
}

void socket_set_nonblocking(int s, int on)
{
    int arg = on ? 1 : 0;
    ioctl(s, FIONBIO, &arg);
}

// The socket stays non-blocking and the wait happens in poll, so the whole
// send has one deadline: a peer that stops reading costs at most
// SEND_DEADLINE_MS, and a reset peer is an error result, never a signal.
int tcp_send_blocking(int s, const void *data, size_t len)
{
    if (s < 0)
        return -1;
    socket_set_nonblocking(s, 1);
    if (len > 0 && data == nullptr)
        return -1;
    uint64_t deadline = get_time_ms() + SEND_DEADLINE_MS;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        ssize_t n = send(s, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
        } else if (!(n < 0 && errno == EINTR) &&
                   !(send_must_wait(n) && wait_writable(s, deadline) == 0)) {
            return -1;
        }
    }
    return 0;
}

int sendto_blocking(int s, const void *data, size_t len, const sockaddr_in *dest)
{
    if (s < 0 || dest == nullptr || (len > 0 && data == nullptr))
        return -1;
    socket_set_nonblocking(s, 1);
    uint64_t deadline = get_time_ms() + SEND_DEADLINE_MS;
    for (;;) {
        ssize_t n = sendto(s, data, len, MSG_NOSIGNAL | MSG_DONTWAIT,
                           reinterpret_cast<const sockaddr *>(dest), sizeof(*dest));
        if (n >= 0)
            return static_cast<size_t>(n) == len ? 0 : -1;
        if (errno == EINTR)
            continue;
        if (!send_must_wait(n) || wait_writable(s, deadline) != 0)
            return -1;
    }
}
