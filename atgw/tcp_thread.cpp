// my_tcp_thread: the sockets of the five AT client channels and of the server
// channel. The AT handlers ask through the channel states and move data
// through the message queues; nothing here ever touches the serial port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "atgw/at_data.h"
#include "common/sock.h"
#include "core/console.h"
#include "core/runtime.h"
#include "system/settings.h"
#include "system/stats.h"

int32_t ClientChannelState[MSGQ_CLIENT_CHANNELS] = {0, 0, 0, 0, 0};
int32_t ServerChannelState = CH_CLOSED;

namespace
{

// Raised by tcp_thread_wake, cleared by the idle wait. Made before any thread
// exists, so every side finds it ready.
const int TcpWakeFd = event_open();

} // namespace

void tcp_thread_wake()
{
    event_raise(TcpWakeFd);
}

void set_close_on_exec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int32_t atc_read(const int32_t *state)
{
    pthread_mutex_lock(&mx_ATC);
    int32_t v = *state;
    pthread_mutex_unlock(&mx_ATC);
    return v;
}

void atc_write(int32_t *state, int32_t value)
{
    pthread_mutex_lock(&mx_ATC);
    *state = value;
    pthread_mutex_unlock(&mx_ATC);
    tcp_thread_wake();
}

int32_t atc_write_unless_down(int32_t *state, int32_t value)
{
    pthread_mutex_lock(&mx_ATC);
    int32_t found = *state;
    if (!ch_is_down(found))
        *state = value;
    pthread_mutex_unlock(&mx_ATC);
    tcp_thread_wake();
    return found;
}

bool atc_replace(int32_t *state, int32_t from, int32_t to)
{
    pthread_mutex_lock(&mx_ATC);
    bool match = *state == from;
    if (match)
        *state = to;
    pthread_mutex_unlock(&mx_ATC);
    tcp_thread_wake();
    return match;
}

bool chunk_queue_has_room(int qid)
{
    msqid_ds ds;
    if (msgctl(qid, IPC_STAT, &ds) != 0)
        return true; // let the send itself report the fault
    return ds.msg_cbytes + CHUNK_BODY_SIZE <= ds.msg_qbytes;
}

int chunk_queue_drain(int qid)
{
    DataChunk chunk;
    int count = 0;
    while (msgrcv(qid, &chunk, CHUNK_BODY_SIZE, 0, IPC_NOWAIT | MSG_NOERROR) >= 0)
        count++;
    return count;
}

namespace
{

// A receive that found the connection gone: closed by the peer (0) or an
// error other than "nothing yet" (a reset peer reports ECONNRESET once).
bool receive_ended(ssize_t n)
{
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// One attempt at a time, stepped from the thread's one loop: the other
// channels and the server go on while it waits for its address. An attempt
// that times out is followed by a new one, as long as the host asks.
bool client_connect(int c, ClientChannel *ch)
{
    if (!ch->connect.active) {
        pthread_mutex_lock(&mx_EEPROM);
        uint32_t addr = DeviceSettings.tcpClientIp[c];
        uint16_t port = DeviceSettings.tcpClientPort[c];
        pthread_mutex_unlock(&mx_EEPROM);
        if (addr == 0 || addr == INADDR_NONE || port == 0) {
            atc_write(&ClientChannelState[c], CH_FAILED);
            ch->phase = TCP_PHASE_CLOSING;
            return true;
        }
        tcp_connect_begin(&ch->connect, addr, port, 1);
        if (!ch->connect.active)
            return true; // no socket now: the next pass tries again
    }
    int r = tcp_connect_step(&ch->connect);
    if (r == TCP_CONNECT_PENDING)
        return false;
    if (r == TCP_CONNECT_TIMED_OUT)
        return true;
    ch->socket = ch->connect.socket;
    ch->phase = TCP_PHASE_CONNECTED;
    // A close request made during the attempt stands; the next pass acts on it.
    atc_write_unless_down(&ClientChannelState[c], CH_READY);
    return true;
}

void client_fail(int c, ClientChannel *ch, const char *message)
{
    puts(message);
    atc_write(&ClientChannelState[c], CH_FAILED);
    ch->phase = TCP_PHASE_CLOSING;
}

// Sends what the socket takes of the chunk now. 1 all of it has gone, 0
// some is left for the next POLLOUT, -1 the connection failed. *moved tells
// whether any byte went.
int pending_send(int s, PendingChunk *p, bool *moved)
{
    while (p->len > 0) {
        ssize_t n =
            send(s, p->data + p->off, static_cast<size_t>(p->len), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            p->off += static_cast<int>(n);
            p->len -= static_cast<int>(n);
            *moved = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        } else if (!(n < 0 && errno == EINTR)) {
            p->len = 0;
            return -1;
        }
    }
    return 1;
}

// Takes the next chunk of the queue unless one is still being sent.
int take_chunk(PendingChunk *p, int n)
{
    p->off = 0;
    p->len = n > 0 ? n : 0;
    return p->len;
}

// One chunk each way at most. A chunk the peer does not take at once is
// sent as its socket takes it; the next waits until it has gone.
bool client_move_data(int c, ClientChannel *ch)
{
    uint8_t data[CHUNK_DATA_MAX];
    bool moved = false;
    if (ch->tx.len == 0) {
        int n = take_chunk(&ch->tx, msgq_client_tx_recv(c, ch->tx.data));
        if (n > 0) {
            printf("[%d] TXD Len =%d\r\n", c, n);
            moved = true;
        }
    }
    if (ch->tx.len > 0) {
        int r = pending_send(ch->socket, &ch->tx, &moved);
        if (r < 0) {
            client_fail(c, ch, "## disconnect\r");
            return true;
        }
        // Only the handler's hand-over is answered; a time-out it declared stands.
        if (r == 1)
            atc_replace(&ClientChannelState[c], CH_READY, CH_SENT);
    }
    if (!chunk_queue_has_room(qid_TCP_CLIENT_RX[c]))
        return moved;
    ssize_t got = recv(ch->socket, data, TCP_RX_CHUNK, MSG_DONTWAIT);
    if (got > 0) {
        if (msgq_client_rx_send(c, data, static_cast<int>(got)) != 0)
            print_red("[FATAL] atc tcp rx queue overfull!\n");
        return true;
    }
    if (receive_ended(got)) {
        client_fail(c, ch, "Server Disconnect\r");
        return true;
    }
    return moved;
}

void client_close(int c, ClientChannel *ch)
{
    tcp_connect_cancel(&ch->connect);
    ch->tx.len = 0;
    if (ch->socket >= 0)
        close(ch->socket);
    printf("Close -%d\r\n", c);
    ch->socket = -1;
    ch->phase = TCP_PHASE_IDLE;
}

void server_start(ServerChannel *s)
{
    queue_init(&s->peers);
    pthread_mutex_lock(&mx_EEPROM);
    uint16_t port = DeviceSettings.tcpServerPort;
    pthread_mutex_unlock(&mx_EEPROM);
    int l = my_tcp_net_create_server(port, 1, TCP_SERVER_BACKLOG);
    if (l < 0) {
        print_red("tcp server sd failed\n");
        atc_write(&ServerChannelState, CH_FAILED);
        s->phase = TCP_PHASE_CLOSING;
        return;
    }
    printf("TCP Sd =%d\n", l);
    set_close_on_exec(l);
    s->listener = l;
    s->phase = TCP_PHASE_CONNECTED;
    atc_write_unless_down(&ServerChannelState, CH_READY);
}

// Received data from every peer, then queued chunks to the oldest peer.
bool server_move_data(ServerChannel *s)
{
    uint8_t data[CHUNK_DATA_MAX];
    bool moved = false;
    ConnectionElement *e = s->peers.oldest;
    for (int i = s->peers.count; i > 0 && e != nullptr; i--) {
        ConnectionElement *newer = e->newer;
        if (!chunk_queue_has_room(qid_TCP_SERVER_RX))
            break;
        ssize_t got = recv(e->socket, data, TCP_RX_CHUNK, MSG_DONTWAIT);
        if (got > 0) {
            if (msgq_server_rx_send(data, static_cast<int>(got)) != 0)
                print_red("[FATAL] atc tcp rx queue overfull!\n");
            moved = true;
        } else if (receive_ended(got)) {
            queue_close_remove(&s->peers, e);
            atc_write(&ServerChannelState, CH_CLOSED);
            puts("tcp client close\r");
            moved = true;
        }
        e = newer;
    }
    for (int i = s->peers.count; i > 0; i--) {
        if (s->tx.len == 0 && take_chunk(&s->tx, msgq_server_tx_recv(s->tx.data)) == 0)
            break;
        moved = true;
        int r = pending_send(s->peers.oldest->socket, &s->tx, &moved);
        if (r < 0) {
            print_red("[FATAL] tcp_send_blocking failed!!!\n");
            atc_write(&ServerChannelState, CH_FAILED);
            break;
        }
        if (r == 0)
            break; // the rest goes when the oldest peer takes it
        atc_replace(&ServerChannelState, CH_READY, CH_SENT);
    }
    return moved;
}

void server_stop(ServerChannel *s)
{
    s->tx.len = 0;
    queue_close_all(&s->peers);
    if (s->listener >= 0)
        close(s->listener);
    s->listener = -1;
    s->phase = TCP_PHASE_IDLE;
}

// Sockets worth waking for: connections whose receive queue has room, and
// the listener. A socket with data but a full queue would wake at once.
int collect_wait_set(const TcpThread *t, pollfd *fds, int max)
{
    int n = 0;
    for (int c = 0; c < MSGQ_CLIENT_CHANNELS && n < max; c++) {
        const ClientChannel *ch = &t->clients[c];
        short connecting = tcp_connect_events(&ch->connect);
        if (ch->phase == TCP_PHASE_CONNECTING && connecting != 0)
            fds[n++] = {ch->connect.socket, connecting, 0};
        else if (ch->phase == TCP_PHASE_CONNECTED) {
            short events =
                static_cast<short>((chunk_queue_has_room(qid_TCP_CLIENT_RX[c]) ? POLLIN : 0) |
                                   (ch->tx.len > 0 ? POLLOUT : 0));
            if (events != 0)
                fds[n++] = {ch->socket, events, 0};
        }
    }
    const ServerChannel *s = &t->server;
    if (s->phase != TCP_PHASE_CONNECTED)
        return n;
    if (n < max)
        fds[n++] = {s->listener, POLLIN, 0};
    if (s->tx.len > 0 && s->peers.oldest != nullptr && n < max)
        fds[n++] = {s->peers.oldest->socket, POLLOUT, 0};
    if (!chunk_queue_has_room(qid_TCP_SERVER_RX))
        return n;
    for (const ConnectionElement *e = s->peers.oldest; e != nullptr && n < max; e = e->newer)
        fds[n++] = {e->socket, POLLIN, 0};
    return n;
}

// The wake-up, client sockets, the listener, the oldest peer's sending and the peers.
constexpr int WAIT_SET_MAX = 2 + MSGQ_CLIENT_CHANNELS + 2 + TCP_SERVER_MAX_PEERS; // + wake, exit

} // namespace

void tcp_thread_start(TcpThread *t)
{
    print_banner("> TCP Thread ...");
    for (int c = 0; c < MSGQ_CLIENT_CHANNELS; c++) {
        t->clients[c].phase = TCP_PHASE_IDLE;
        t->clients[c].socket = -1;
        t->clients[c].connect.active = false;
        t->clients[c].connect.socket = -1;
        t->clients[c].tx.len = 0;
        atc_write(&ClientChannelState[c], CH_CLOSED);
    }
    t->server.phase = TCP_PHASE_IDLE;
    t->server.listener = -1;
    t->server.tx.len = 0;
    queue_init(&t->server.peers);
}

bool tcp_client_step(TcpThread *t, int c)
{
    ClientChannel *ch = &t->clients[c];
    int32_t state = atc_read(&ClientChannelState[c]);
    if (ch_is_down(state) && ch->phase != TCP_PHASE_IDLE) {
        if (state == CH_CLOSED)
            puts("[ATC] Finish\r");
        else
            printf("[ATC Side ERROR!] %d\r\n", ch->phase);
        ch->phase = TCP_PHASE_CLOSING;
    }
    switch (ch->phase) {
    case TCP_PHASE_IDLE:
        if (state != CH_REQUESTED)
            return false;
        // The handlers wait for every chunk they queue, so whatever is left
        // belonged to an earlier connection and must not reach this one.
        chunk_queue_drain(qid_TCP_CLIENT_TX[c]);
        ch->phase = TCP_PHASE_CONNECTING;
        return true;
    case TCP_PHASE_CONNECTING:
        return client_connect(c, ch);
    case TCP_PHASE_CONNECTED:
        return client_move_data(c, ch);
    default:
        client_close(c, ch);
        return true;
    }
}

bool tcp_server_step(TcpThread *t)
{
    ServerChannel *s = &t->server;
    int32_t state = atc_read(&ServerChannelState);
    switch (s->phase) {
    case TCP_PHASE_IDLE:
        if (state != CH_REQUESTED)
            return false;
        puts("TCP Server On");
        chunk_queue_drain(qid_TCP_SERVER_TX); // as for the clients: no stale chunk
        s->phase = TCP_PHASE_CONNECTING;
        return true;
    case TCP_PHASE_CONNECTING:
        server_start(s);
        return true;
    case TCP_PHASE_CONNECTED: {
        if (ch_is_down(state)) {
            printf("tcp server set off =%d\n", state);
            queue_close_all(&s->peers);
            TcpStats[SVC_AT_SERVER].open.store(0, std::memory_order_relaxed);
            s->phase = TCP_PHASE_CLOSING;
            return true;
        }
        int accepted = my_tcp_server_accept(s->listener, &s->peers, 1, TCP_SERVER_MAX_PEERS);
        if (accepted == 1)
            set_close_on_exec(s->peers.newest->socket);
        if (accepted != 0)
            stat_add(accepted > 0 ? TcpStats[SVC_AT_SERVER].accepted
                                  : TcpStats[SVC_AT_SERVER].refused);
        bool moved = server_move_data(s);
        // The server's peers are this thread's own: their count is the figure.
        TcpStats[SVC_AT_SERVER].open.store(s->peers.count, std::memory_order_relaxed);
        return accepted != 0 || moved;
    }
    default:
        server_stop(s);
        return true;
    }
}

void tcp_thread_pass(TcpThread *t)
{
    bool busy = false;
    for (int c = 0; c < MSGQ_CLIENT_CHANNELS; c++)
        busy = tcp_client_step(t, c) || busy;
    busy = tcp_server_step(t) || busy;
    if (busy)
        return;
    pollfd fds[WAIT_SET_MAX];
    fds[0] = {TcpWakeFd, POLLIN, 0};
    fds[1] = {exit_event_fd(), POLLIN, 0};
    int n = 2 + collect_wait_set(t, fds + 2, WAIT_SET_MAX - 2);
    // A connect under way is looked at again by its own deadline.
    int timeout = TCP_IDLE_WAIT_MS;
    for (const ClientChannel &ch : t->clients) {
        if (ch.phase == TCP_PHASE_CONNECTING && ch.connect.active) {
            int left = tcp_connect_wait_ms(&ch.connect);
            timeout = left < timeout ? left : timeout;
        }
    }
    // The next pass looks at everything, so only the wake-up is cleared here.
    if (poll(fds, static_cast<nfds_t>(n), timeout) > 0 && (fds[0].revents & POLLIN))
        event_clear(TcpWakeFd);
}

void tcp_thread_stop(TcpThread *t)
{
    for (int c = 0; c < MSGQ_CLIENT_CHANNELS; c++) {
        tcp_connect_cancel(&t->clients[c].connect);
        if (t->clients[c].socket >= 0)
            close(t->clients[c].socket);
        t->clients[c].socket = -1;
    }
    server_stop(&t->server);
}

void *my_tcp_thread(void *)
{
    pthread_setname_np(pthread_self(), "tcp");
    TcpThread t;
    tcp_thread_start(&t);
    while (!exit_requested())
        tcp_thread_pass(&t);
    tcp_thread_stop(&t);
    for (;;)
        pause(); // the process is going down; nothing is left to serve
    return nullptr;
}
