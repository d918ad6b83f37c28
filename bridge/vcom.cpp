#include "bridge/vcom.h"

#include <errno.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/bridge_io.h"
#include "bridge/rfc2217.h"
#include "common/sock.h"
#include "core/console.h"
#include "core/hw.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/settings.h"
#include "system/stats.h"

namespace
{

// Owner area of a client's ConnectionElement.
struct VcomConn {
    short events;         // ways the socket was ready in the last wait, less those that blocked
    short slot;           // poll slot of the socket, -1 when not polled
    uint32_t pending_off; // first byte of `to_line` the line has not taken yet
    uint32_t pending_len; // bytes of `to_line` still to write to the line
    uint32_t out_off;     // first byte of `out` not yet sent to the client
    uint32_t out_len;     // bytes of `out` waiting for the client
    // The client has gone while the line had not taken its last bytes: the
    // connection is closed when the line has taken none of them by then (ms).
    uint32_t drain_until;
    int8_t stat_slot; // its peer slot in TcpStats, -1 none
    int8_t stat_svc;  // and its service
    bool gone;        // it has closed or reset its connection
    bool ended;       // its stream has ended: nothing more to read
    // One heap block, owned: VCOM_OUT_SIZE bytes of line data for the client,
    // then VCOM_TO_LINE_SIZE of client data for the line, which each receive
    // of VCOM_RX_SIZE bytes at most extends.
    uint8_t *out;
    uint8_t *to_line;
    Rfc2217 *proto; // in the same block after to_line; null on a raw port
};

const char *const PortSignatures[VCOM_LINE_COUNT] = {"TMR-QAC310 COM1", "TMR-QAC310 COM2",
                                                     "TMR-QAC310 COM3"};
// Pause between the three announcement datagrams.
constexpr useconds_t ANNOUNCE_GAP_US = 100000;
constexpr int ANNOUNCE_TIMES = 3;
constexpr uint32_t ANNOUNCE_ADDR = 0xFFFFFFFFu; // limited broadcast
// A client that has left keeps its slot while the line takes its last
// bytes; once the line has taken nothing for this long, the rest is dropped
// and the slot is free.
constexpr uint32_t VCOM_DRAIN_MS = 500;
// Passes run back to back while they move data, at most this many before
// the next wait looks at listeners and hang-ups again.
constexpr int VCOM_BURST_PASSES = 4;
// What a socket reports when its client has closed or reset it.
constexpr short CLIENT_GONE_EVENTS = POLLRDHUP | POLLHUP | POLLERR;

const char *const VcomPaths[VCOM_LINE_COUNT] = {"/dev/ttyS5", "/dev/ttyS6", "/dev/ttyS10"};
// Port 21 of work mode 0 stays the raw 115200 8N1 bridge.
const VcomPort TelnetPort = {"/dev/ttyS6", TELNET_PORT, UART_LINE_DEFAULT, VCOM_PROTOCOL_RAW};

VcomConn *conn_of(ConnectionElement *e)
{
    return elem_owner<VcomConn>(e);
}

bool would_block(ssize_t n)
{
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// The console lines of a burst of passes go out together in one write at
// its end (or sooner when the batch is full, or before any other message of
// this thread): every chunk keeps its line, and the console, a serial line
// of its own, costs one write per burst instead of one per chunk.
void console_flush(VcomBridge *b)
{
    if (b->console_len > 0)
        console_write(b->console, b->console_len);
    b->console_len = 0;
}

__attribute__((format(printf, 2, 3))) void console_line(VcomBridge *b, const char *fmt, ...)
{
    char line[VCOM_CONSOLE_LINE_MAX];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (len <= 0)
        return;
    size_t size = static_cast<size_t>(len);
    if (size >= sizeof(line))
        size = sizeof(line) - 1;
    if (b->console_len + size > sizeof(b->console))
        console_flush(b);
    memcpy(b->console + b->console_len, line, size);
    b->console_len += size;
}

void print_to_line(VcomBridge *b, const VcomLine *l, int n)
{
    if (b->style == VCOM_STYLE_NUMBERED)
        console_line(b, "PortNumber=%d, vcom rlen =%d\r\n", l->index + 1, n);
    else
        console_line(b, "TCP to TTY =%d\r\n", n);
}

void print_to_client(VcomBridge *b, const VcomLine *l, int n)
{
    if (b->style == VCOM_STYLE_NUMBERED)
        console_line(b, "PortNumber=%d, TTL send =%d\r\n", l->index + 1, n);
    else
        console_line(b, "TTY to TCP =%d\r\n", n);
}

// What the last wait reported is kept as the descriptor's readiness for
// the passes that follow it, and a way is dropped only when it would block:
// while data flows, the passes run back to back without asking poll again.
bool ready(short events, short want)
{
    return (events & (want | POLLHUP | POLLERR)) != 0;
}

void drop_ready(short *events, short ways)
{
    *events = static_cast<short>(*events & ~ways);
}

// --- The line as an RFC 2217 client drives it ----------------------------

VcomLine *line_of(void *ctx)
{
    return static_cast<VcomLine *>(ctx);
}

// Tries a changed line; the client is told what the driver then holds,
// which is less than asked where the line cannot do it.
void try_line(VcomLine *l, const UartLine &want)
{
    bool taken = uart_line_apply(l->fd, &want) == 0;
    if (uart_line_read(l->fd, &l->now) != 0 && taken)
        l->now = want;
}

uint32_t op_baud(void *ctx, uint32_t baud)
{
    VcomLine *l = line_of(ctx);
    if (baud != 0 && uart_baud_supported(baud)) {
        UartLine want = l->now;
        want.baud = baud;
        try_line(l, want);
    }
    return l->now.baud;
}

uint8_t op_datasize(void *ctx, uint8_t size)
{
    VcomLine *l = line_of(ctx);
    if (size >= 5 && size <= 8) {
        UartLine want = l->now;
        want.data_bits = size;
        try_line(l, want);
    }
    return l->now.data_bits;
}

// RFC parity codes are UartParity plus 1 (none, odd, even, mark, space).
uint8_t op_parity(void *ctx, uint8_t parity)
{
    VcomLine *l = line_of(ctx);
    if (parity >= 1 && parity <= UART_PARITY_SPACE + 1) {
        UartLine want = l->now;
        want.parity = static_cast<uint8_t>(parity - 1);
        try_line(l, want);
    }
    return static_cast<uint8_t>(l->now.parity + 1);
}

// 1 and 2 stop bits; 1.5 (code 3) is no termios setting.
uint8_t op_stopsize(void *ctx, uint8_t stop)
{
    VcomLine *l = line_of(ctx);
    if (stop == 1 || stop == 2) {
        UartLine want = l->now;
        want.stop_bits = stop;
        try_line(l, want);
    }
    return l->now.stop_bits;
}

uint8_t flow_code(const VcomLine *l)
{
    return static_cast<uint8_t>(CPO_FLOW_NONE + l->now.flow);
}

void set_flow(VcomLine *l, uint8_t flow)
{
    UartLine want = l->now;
    want.flow = flow;
    try_line(l, want);
}

// The modem outputs are kept as the client set them: a line whose driver
// has no such output (a pseudo-terminal) still answers what it was told.
uint8_t op_control(void *ctx, uint8_t v)
{
    VcomLine *l = line_of(ctx);
    switch (v) {
    case CPO_FLOW_NONE:
    case CPO_FLOW_XONXOFF:
    case CPO_FLOW_HARDWARE:
        set_flow(l, static_cast<uint8_t>(v - CPO_FLOW_NONE));
        return flow_code(l);
    case CPO_BREAK_ON:
    case CPO_BREAK_OFF:
        if (uart_break(l->fd, v == CPO_BREAK_ON) == 0)
            l->brk = v == CPO_BREAK_ON;
        return l->brk ? CPO_BREAK_ON : CPO_BREAK_OFF;
    case CPO_BREAK_REQUEST:
        return l->brk ? CPO_BREAK_ON : CPO_BREAK_OFF;
    case CPO_DTR_ON:
    case CPO_DTR_OFF:
        l->dtr = v == CPO_DTR_ON;
        uart_modem_out(l->fd, TIOCM_DTR, l->dtr);
        return l->dtr ? CPO_DTR_ON : CPO_DTR_OFF;
    case CPO_DTR_REQUEST:
        return l->dtr ? CPO_DTR_ON : CPO_DTR_OFF;
    case CPO_RTS_ON:
    case CPO_RTS_OFF:
        l->rts = v == CPO_RTS_ON;
        uart_modem_out(l->fd, TIOCM_RTS, l->rts);
        return l->rts ? CPO_RTS_ON : CPO_RTS_OFF;
    case CPO_RTS_REQUEST:
        return l->rts ? CPO_RTS_ON : CPO_RTS_OFF;
    case CPO_INFLOW_NONE:
    case CPO_INFLOW_XONXOFF:
    case CPO_INFLOW_HARDWARE:
        // termios has one flow control for both ways of a line.
        set_flow(l, static_cast<uint8_t>(v - CPO_INFLOW_NONE));
        l->inflow = static_cast<uint8_t>(CPO_INFLOW_NONE + l->now.flow);
        return l->inflow;
    case CPO_INFLOW_REQUEST:
        return l->inflow;
    default:
        return flow_code(l); // DCD, DTR and DSR flow control: the line has none
    }
}

void op_purge(void *ctx, uint8_t which)
{
    VcomLine *l = line_of(ctx);
    if (which & 1)
        tcflush(l->fd, TCIFLUSH);
    if (which & 2)
        tcflush(l->fd, TCOFLUSH);
}

int op_modem_state(void *ctx)
{
    int bits = uart_modem_in(line_of(ctx)->fd);
    if (bits < 0)
        return -1;
    return ((bits & TIOCM_CAR) ? CPO_MODEM_CD : 0) | ((bits & TIOCM_RNG) ? CPO_MODEM_RI : 0) |
           ((bits & TIOCM_DSR) ? CPO_MODEM_DSR : 0) | ((bits & TIOCM_CTS) ? CPO_MODEM_CTS : 0);
}

// Line state bits of the RFC: 0x01 data ready, 0x20 and 0x40 transmitter
// empty. Errors and breaks arrive inside the data stream of a raw tty,
// where they are not told apart.
int op_line_state(void *ctx)
{
    int fd = line_of(ctx)->fd;
    int waiting = 0, unsent = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0 || ioctl(fd, TIOCOUTQ, &unsent) != 0)
        return -1;
    return (waiting > 0 ? 0x01 : 0) | (unsent == 0 ? 0x60 : 0);
}

// The port's own line comes back when its client leaves.
void restore_line(VcomLine *l)
{
    if (l->brk)
        uart_break(l->fd, false);
    if (!l->dtr)
        uart_modem_out(l->fd, TIOCM_DTR, true);
    if (!l->rts)
        uart_modem_out(l->fd, TIOCM_RTS, true);
    l->brk = false;
    l->dtr = l->rts = true;
    l->inflow = CPO_INFLOW_NONE;
    if (memcmp(&l->now, &l->setting, sizeof(l->now)) != 0)
        try_line(l, l->setting);
}

// Room at the end of the client's line-data buffer, moving what waits to
// the front first when there is any.
size_t out_free(VcomConn *c)
{
    if (c->out_off > 0) {
        memmove(c->out, c->out + c->out_off, c->out_len);
        c->out_off = 0;
    }
    return VCOM_OUT_SIZE - c->out_len;
}

// Answers of the protocol join the client's stream behind the line data
// already queued for it.
void queue_replies(VcomConn *c)
{
    if (c->proto == nullptr || c->proto->reply_len == 0 || c->out == nullptr)
        return;
    size_t room = out_free(c);
    c->out_len += static_cast<uint32_t>(rfc2217_take_reply(c->proto, c->out + c->out_len, room));
}

// Frees the client's output buffer with it; returns the element after it.
ConnectionElement *conn_close(VcomBridge *b, VcomLine *l, ConnectionElement *e, const char *why)
{
    console_flush(b); // the chunk lines before it come first
    VcomConn *c = conn_of(e);
    stats_peer_close(static_cast<StatsService>(c->stat_svc), c->stat_slot);
    if (c->proto != nullptr)
        restore_line(l);
    free(c->out);
    c->out = c->to_line = nullptr;
    c->proto = nullptr;
    if (why == nullptr)
        return queue_close_remove(l->queue, e);
    return bridge_close_conn(l->queue, e, why);
}

// Writes what the line takes of a client's bytes. The rest stays pending;
// while the buffer lacks room for another receive the client is not read,
// so a slow line holds the client back through TCP instead of losing data.
bool line_take_pending(VcomLine *l, VcomConn *c, uint64_t now)
{
    if (c->pending_len == 0 || l->line_blocked)
        return false;
    ssize_t w = write(l->fd, c->to_line + c->pending_off, c->pending_len);
    if (w > 0) {
        stat_add(SerialStats[l->stat_line].tx_bytes, static_cast<uint64_t>(w));
        c->pending_off += static_cast<uint32_t>(w);
        c->pending_len -= static_cast<uint32_t>(w);
        if (c->pending_len == 0)
            c->pending_off = 0;
        if (c->gone) // a line that takes the bytes keeps them coming
            c->drain_until = static_cast<uint32_t>(now) + VCOM_DRAIN_MS;
        return true;
    }
    if (!would_block(w)) {
        c->pending_len = 0; // the line is gone; its bytes cannot be kept
        c->pending_off = 0;
        line_rest(&l->rest_until, now);
    }
    l->line_blocked = true;
    return false;
}

// Room for one more receive at the end of the client's to-line bytes.
bool to_line_room(VcomConn *c)
{
    if (c->to_line == nullptr)
        return false;
    if (c->pending_off > 0 && VCOM_TO_LINE_SIZE - c->pending_off - c->pending_len < VCOM_RX_SIZE) {
        memmove(c->to_line, c->to_line + c->pending_off, c->pending_len);
        c->pending_off = 0;
    }
    return VCOM_TO_LINE_SIZE - c->pending_off - c->pending_len >= VCOM_RX_SIZE;
}

// Sends what the client's socket takes now; the rest waits for POLLOUT.
bool client_flush(ConnectionElement *e)
{
    VcomConn *c = conn_of(e);
    if (c->out_len == 0)
        return false;
    ssize_t n = send(e->socket, c->out + c->out_off, c->out_len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
        stats_peer_tx(static_cast<StatsService>(c->stat_svc), c->stat_slot,
                      static_cast<uint64_t>(n));
        c->out_off += static_cast<uint32_t>(n);
        c->out_len -= static_cast<uint32_t>(n);
        if (c->out_len == 0)
            c->out_off = 0;
        return true;
    }
    if (!would_block(n)) {
        // A client that reset its connection takes nothing more; its receive
        // side reports the end and closes it.
        c->out_off = c->out_len = 0;
    }
    drop_ready(&c->events, POLLOUT);
    return false;
}

// Room for one more line chunk at the end of the client's buffer, moving
// what waits to the front when that makes room.
size_t out_room(VcomConn *c)
{
    if (c->out == nullptr)
        return 0;
    if (c->out_off > 0 && VCOM_OUT_SIZE - c->out_off - c->out_len < VCOM_LINE_CHUNK) {
        memmove(c->out, c->out + c->out_off, c->out_len);
        c->out_off = 0;
    }
    return VCOM_OUT_SIZE - c->out_off - c->out_len;
}

// The client has room for a line chunk and has not asked for a pause.
bool takes_line_data(VcomConn *c)
{
    if (c->proto != nullptr && c->proto->suspended)
        return false;
    return out_room(c) >= VCOM_LINE_CHUNK;
}

// The client has gone (its end of stream or reset): its last bytes may go
// to the line while the line takes them. `ended`: nothing more can be read.
void client_left(VcomConn *c, uint64_t now, bool ended)
{
    if (!c->gone)
        c->drain_until = static_cast<uint32_t>(now) + VCOM_DRAIN_MS;
    c->gone = true;
    c->ended = c->ended || ended;
}

// A client whose bytes wait for the line is not read; its leaving is still
// seen, so a client that has gone does not keep the slot.
void note_gone(VcomConn *c, uint64_t now)
{
    if (c->events & CLIENT_GONE_EVENTS)
        client_left(c, now, (c->events & (POLLHUP | POLLERR)) != 0);
}

// The client watches state the line can report: it is looked at
// every VCOM_STATE_POLL_MS.
bool state_polled(const Rfc2217 *p, const VcomLine *l)
{
    if (!rfc2217_active(p))
        return false;
    return p->linestate_mask != 0 || (p->modemstate_mask != 0 && p->last_modem >= 0 && l->fd >= 0);
}

// Client to line: one receive per client and pass, idle and ended clients
// closed. While a client keeps sending whole segments its receives are
// gathered and written to the line a batch at a time; a short receive (the
// client has nothing more for now) or a full batch goes to the line at once.
bool sweep_clients(VcomBridge *b, VcomLine *l, uint64_t now)
{
    ElementQueue *q = l->queue;
    int count = q->count;
    bool moved = false;
    ConnectionElement *e = q->oldest;
    for (int i = 0; i < count && e != nullptr; i++) {
        VcomConn *c = conn_of(e);
        if (c->pending_len > 0)
            note_gone(c, now);
        int n = 0;
        size_t asked = 0;
        uint8_t *tail = nullptr;
        if (!c->ended && to_line_room(c) && ready(c->events, POLLIN | POLLRDHUP)) {
            tail = c->to_line + c->pending_off + c->pending_len;
            asked = VCOM_TO_LINE_SIZE - c->pending_off - c->pending_len;
            if (asked > VCOM_RECV_MAX)
                asked = VCOM_RECV_MAX;
            n = bridge_recv(e->socket, tail, asked);
        }
        // A short receive has emptied the socket: asking again before the
        // next wait would only be told so.
        if (n == 0 || (n > 0 && static_cast<size_t>(n) < asked))
            drop_ready(&c->events, POLLIN | POLLRDHUP);
        if (n > 0) {
            stats_peer_rx(static_cast<StatsService>(c->stat_svc), c->stat_slot,
                          static_cast<uint64_t>(n));
            size_t data = static_cast<size_t>(n);
            if (c->proto != nullptr) {
                data = rfc2217_from_client(c->proto, tail, data, tail);
                queue_replies(c);
                client_flush(e);
            }
            c->pending_len += static_cast<uint32_t>(data);
            if (static_cast<size_t>(n) < asked || c->pending_len >= VCOM_LINE_BATCH)
                line_take_pending(l, c, now);
            // One console line per segment's worth, as if each had been a receive.
            for (int left = n; left > 0; left -= static_cast<int>(VCOM_RX_SIZE))
                print_to_line(
                    b, l,
                    left < static_cast<int>(VCOM_RX_SIZE) ? left : static_cast<int>(VCOM_RX_SIZE));
            elem_set_activity(e, now, 0);
            moved = true;
            e = queue_next(q, e);
            continue;
        }
        if (n < 0)
            client_left(c, now, true); // the stream has ended: nothing more to read
        moved = line_take_pending(l, c, now) || moved;
        if (c->ended && c->pending_len == 0) {
            // All it sent has reached the line: its slot is free for a reconnect now.
            e = conn_close(b, l, e, nullptr);
            moved = true;
        } else if (c->gone && deadline_passed(c->drain_until, now)) {
            e = conn_close(b, l, e, nullptr); // the line took none of the rest in time
            moved = true;
        } else if (elem_ms_since(e, now) >= static_cast<int32_t>(VCOM_IDLE_MS)) {
            // Bytes still waiting for the line do not keep an idle client.
            e = conn_close(b, l, e, "Timeout");
            moved = true;
        } else {
            e = queue_next(q, e);
        }
    }
    return moved;
}

// Line to clients: each chunk goes to one client, the clients in turn; a
// client whose buffer is full misses its turn, and while no client has room
// the line is not read and its input waits in the serial driver.
bool sweep_line(VcomBridge *b, VcomLine *l, uint64_t now)
{
    ElementQueue *q = l->queue;
    int count = q->count;
    if (count == 0 || !ready(l->line_events, POLLIN))
        return false;
    bool moved = false;
    int pos = l->turn % count;
    ConnectionElement *e = q->oldest;
    for (int i = 0; i < pos; i++)
        e = queue_next(q, e);
    // At most one read per client and pass; a run of clients without room
    // as long as the queue ends the sweep.
    for (int dealt = 0, skipped = 0; dealt < count && skipped < count;) {
        VcomConn *c = conn_of(e);
        ConnectionElement *next = queue_next(q, e);
        pos = (pos + 1) % count;
        if (!takes_line_data(c)) {
            skipped++;
            e = next;
            continue;
        }
        uint8_t *dst = c->out + c->out_off + c->out_len;
        // An RFC 2217 chunk may double in size when its IAC bytes are escaped.
        size_t want = c->proto != nullptr ? VCOM_LINE_CHUNK / 2 : VCOM_LINE_CHUNK;
        int n = line_read(l->fd, l->line_events, dst, want, &l->rest_until, now);
        if (n == 0) {
            drop_ready(&l->line_events, POLLIN | POLLHUP | POLLERR);
            break;
        }
        stat_add(SerialStats[l->stat_line].rx_bytes, static_cast<uint64_t>(n));
        size_t sent = static_cast<size_t>(n);
        if (c->proto != nullptr)
            sent = rfc2217_escape(dst, sent);
        c->out_len += static_cast<uint32_t>(sent);
        print_to_client(b, l, n);
        client_flush(e);
        l->turn = pos;
        moved = true;
        dealt++;
        skipped = 0;
        e = next;
    }
    return moved;
}

// Line data waiting for clients whose sockets have room; answers that
// found no room before, and the modem and line state when due.
bool sweep_sends(VcomLine *l, uint64_t now)
{
    ElementQueue *q = l->queue;
    bool moved = false;
    bool poll_due = deadline_passed(l->next_poll, now);
    ConnectionElement *e = q->oldest;
    for (int i = 0; i < q->count && e != nullptr; i++, e = queue_next(q, e)) {
        VcomConn *c = conn_of(e);
        if (c->proto != nullptr) {
            if (poll_due && state_polled(c->proto, l)) {
                rfc2217_poll(c->proto);
                l->next_poll = static_cast<uint32_t>(now) + VCOM_STATE_POLL_MS;
            }
            queue_replies(c);
        }
        if (c->out_len > 0 && ready(c->events, POLLOUT))
            moved = client_flush(e) || moved;
    }
    return moved;
}

bool bridge_pass(VcomBridge *b, VcomLine *line, uint64_t now)
{
    bool moved = sweep_sends(line, now);
    moved = sweep_clients(b, line, now) || moved;
    moved = sweep_line(b, line, now) || moved;
    return moved;
}

// A client taken by the accept gets its output buffer.
void take_new_client(VcomLine *l)
{
    int accepted = my_tcp_server_accept(l->listener, l->queue, 1, l->max_clients);
    if (accepted < 0)
        stats_refused(static_cast<StatsService>(l->stat_svc));
    if (accepted != 1)
        return;
    VcomConn *c = conn_of(l->queue->newest);
    c->stat_svc = static_cast<int8_t>(l->stat_svc);
    c->stat_slot = static_cast<int8_t>(stats_peer_open(static_cast<StatsService>(l->stat_svc),
                                                       &l->queue->newest->peer, get_time_ms()));
    size_t size = VCOM_OUT_SIZE + VCOM_TO_LINE_SIZE + (l->rfc2217 ? sizeof(Rfc2217) : 0);
    c->out = static_cast<uint8_t *>(my_malloc(size, "vcom client buffer"));
    c->to_line = c->out + VCOM_OUT_SIZE;
    if (l->rfc2217) {
        static const Rfc2217Ops LineOps = {nullptr,   op_baud,        op_datasize,
                                           op_parity, op_stopsize,    op_control,
                                           op_purge,  op_modem_state, op_line_state};
        Rfc2217Ops ops = LineOps;
        ops.ctx = l;
        c->proto = reinterpret_cast<Rfc2217 *>(c->to_line + VCOM_TO_LINE_SIZE);
        rfc2217_init(c->proto, &ops, PortSignatures[l->index % VCOM_LINE_COUNT]);
    }
}

} // namespace

int vcom_open(VcomBridge *b, const VcomPort *ports, int count, int max_clients, VcomStyle style,
              int *failed)
{
    memset(b, 0, sizeof(*b));
    b->count = count < VCOM_LINE_COUNT ? count : VCOM_LINE_COUNT;
    b->style = style;
    for (int i = 0; i < b->count; i++) {
        b->lines[i].index = i;
        b->lines[i].fd = -1;
        b->lines[i].listener = -1;
        b->lines[i].max_clients = max_clients;
        int line = stats_line_of_path(ports[i].path);
        b->lines[i].stat_line = line >= 0 ? line : i;
        b->lines[i].stat_svc = style == VCOM_STYLE_TELNET ? SVC_TTYS6 : SVC_VCOM1 + i;
        b->lines[i].rfc2217 = ports[i].protocol == VCOM_PROTOCOL_RFC2217;
        b->lines[i].setting = ports[i].line;
        b->lines[i].now = ports[i].line;
        b->lines[i].dtr = b->lines[i].rts = true;
        b->lines[i].inflow = CPO_INFLOW_NONE;
    }
    for (int i = 0; i < b->count; i++) {
        b->lines[i].fd = uart_open_line(ports[i].path, &ports[i].line);
        if (b->lines[i].fd >= 0)
            uart_line_read(b->lines[i].fd, &b->lines[i].now);
        if (b->lines[i].fd < 0) {
            *failed = i;
            return VCOM_ERR_LINE;
        }
        SerialStats[b->lines[i].stat_line].fd.store(b->lines[i].fd, std::memory_order_relaxed);
    }
    for (int i = 0; i < b->count; i++) {
        b->lines[i].listener = my_tcp_net_create_server(ports[i].tcp_port, 1, VCOM_BACKLOG);
        if (b->lines[i].listener < 0) {
            *failed = i;
            return VCOM_ERR_LISTENER;
        }
    }
    for (int i = 0; i < b->count; i++) {
        b->lines[i].queue = static_cast<ElementQueue *>(
            my_malloc(sizeof(ElementQueue), "Real com Queue Failed!!!"));
        queue_init(b->lines[i].queue);
    }
    return VCOM_OK;
}

void vcom_close(VcomBridge *b)
{
    for (int i = 0; i < b->count; i++) {
        VcomLine *l = &b->lines[i];
        if (l->queue != nullptr) {
            ConnectionElement *e = l->queue->oldest;
            for (int k = 0; k < l->queue->count && e != nullptr; k++, e = e->newer) {
                free(conn_of(e)->out);
                conn_of(e)->out = nullptr;
            }
            queue_close_all(l->queue);
            free(l->queue);
            l->queue = nullptr;
        }
        if (l->listener >= 0)
            close(l->listener);
        if (l->fd >= 0)
            close(l->fd);
        l->listener = -1;
        l->fd = -1;
    }
}

void vcom_step(VcomBridge *b, int max_wait_ms)
{
    PollSet set;
    set.count = 0;
    int listen_slot[VCOM_LINE_COUNT];
    int line_slot[VCOM_LINE_COUNT];
    uint64_t now = get_time_ms();
    int64_t timeout = static_cast<int64_t>(max_wait_ms) * 1000;
    for (int i = 0; i < b->count; i++) {
        VcomLine *l = &b->lines[i];
        listen_slot[i] = poll_add(&set, l->listener, POLLIN);
        short line_wants = 0;
        ConnectionElement *e = l->queue->oldest;
        for (int k = 0; k < l->queue->count && e != nullptr; k++, e = queue_next(l->queue, e)) {
            VcomConn *c = conn_of(e);
            short wants = c->out_len > 0 ? POLLOUT : 0;
            if (c->pending_len > 0)
                line_wants |= POLLOUT;
            if (c->gone)
                timeout = us_until(c->drain_until, now, timeout);
            // A client that has gone is read for what it sent before it
            // left (its end of stream is always readable, so only while there
            // is room); one that has not is watched for its leaving even
            // while its bytes wait.
            if (!c->ended && to_line_room(c))
                wants |= c->gone ? POLLIN : POLLIN | POLLRDHUP;
            else if (!c->gone)
                wants |= POLLRDHUP;
            // The line is read only while a client has room for its data.
            if (takes_line_data(c))
                line_wants |= POLLIN;
            if (c->proto != nullptr && state_polled(c->proto, l))
                timeout = us_until(l->next_poll, now, timeout);
            c->slot = static_cast<short>(poll_add(&set, e->socket, wants));
            timeout = us_until(e->activity_ms + VCOM_IDLE_MS, now, timeout);
        }
        if (line_resting(l->rest_until, now))
            line_wants = 0;
        line_slot[i] = line_wants ? poll_add(&set, l->fd, line_wants) : -1;
    }
    // Console lines wait in the batch while data keeps coming, and go out
    // once the thread has had nothing to do for VCOM_CONSOLE_HOLD_MS.
    int64_t hold = static_cast<int64_t>(VCOM_CONSOLE_HOLD_MS) * 1000;
    if (b->console_len > 0 && hold < timeout) {
        poll_wait(&set, hold);
        if (!poll_any(&set)) {
            console_flush(b);
            poll_wait(&set, timeout - hold);
        }
    } else {
        console_flush(b);
        poll_wait(&set, timeout);
    }

    for (int i = 0; i < b->count; i++) {
        VcomLine *l = &b->lines[i];
        l->line_events = poll_result(&set, line_slot[i]);
        if (l->line_events & (POLLOUT | POLLHUP | POLLERR))
            l->line_blocked = false;
        ConnectionElement *e = l->queue->oldest;
        for (int k = 0; k < l->queue->count && e != nullptr; k++, e = queue_next(l->queue, e)) {
            VcomConn *c = conn_of(e);
            c->events = poll_result(&set, c->slot);
        }
    }
    // While data flows, passes follow each other without a wait: the next
    // chunk is usually there by the time a pass ends.
    bool moved = true;
    for (int pass = 0; pass < VCOM_BURST_PASSES && moved; pass++) {
        moved = false;
        now = get_time_ms();
        for (int i = 0; i < b->count; i++)
            moved = bridge_pass(b, &b->lines[i], now) || moved;
    }
    for (int i = 0; i < b->count; i++) {
        VcomLine *l = &b->lines[i];
        // After the pass, which has freed the slot of a client that left: a
        // client that reconnects at once is not refused for a dead slot.
        if (poll_result(&set, listen_slot[i]) & POLLIN) {
            console_flush(b); // the accept message follows the lines before it
            take_new_client(l);
        }
    }
}

bool vcom_bridge_pass(VcomBridge *b, VcomLine *line, uint64_t now)
{
    bool moved = bridge_pass(b, line, now);
    console_flush(b);
    return moved;
}

void vcom_console_flush(VcomBridge *b)
{
    console_flush(b);
}

void vcom_serve(VcomBridge *b)
{
    while (!exit_requested())
        vcom_step(b, BRIDGE_IDLE_WAIT_MS);
    console_flush(b);
}

namespace
{

// Opens the bridge or ends the process as the thread bodies must, then
// serves until ExitRequest. The work-mode-0 bridge also lets go of its line
// and listener when it stops.
[[noreturn]] void vcom_thread_body(const VcomPort *ports, int count, int max_clients,
                                   VcomStyle style)
{
    VcomBridge b;
    int failed = 0;
    int r = vcom_open(&b, ports, count, max_clients, style, &failed);
    if (r == VCOM_ERR_LINE) {
        if (style == VCOM_STYLE_NUMBERED)
            print_red("tty_fd[%d] open failed\n", failed);
        else
            print_red("tty_fd6 open failed\n");
        exit(-1);
    }
    if (r == VCOM_ERR_LISTENER) {
        print_red("Real com SD Failed!!!\n");
        exit(-1);
    }
    puts("> Virtual COM Port Telent Thread ...");
    vcom_serve(&b);
    if (style == VCOM_STYLE_TELNET) {
        close(b.lines[0].listener);
        close(b.lines[0].fd);
    }
    bridge_idle_forever();
}

} // namespace

void *my_vcom_thread(void *)
{
    pthread_setname_np(pthread_self(), "vcom");
    VcomPort ports[VCOM_LINE_COUNT];
    pthread_mutex_lock(&mx_EEPROM);
    for (int i = 0; i < VCOM_LINE_COUNT; i++) {
        // The store took the text only when this parser did.
        UartLine line = UART_LINE_DEFAULT;
        uart_line_parse(DeviceSettings.vcomLine[i], &line);
        ports[i] = {VcomPaths[i], static_cast<uint16_t>(VCOM_BASE_PORT + i), line,
                    DeviceSettings.vcomProtocol[i]};
    }
    pthread_mutex_unlock(&mx_EEPROM);
    vcom_thread_body(ports, VCOM_LINE_COUNT, VCOM_MAX_CLIENTS, VCOM_STYLE_NUMBERED);
}

void *my_telnet_thread(void *)
{
    pthread_setname_np(pthread_self(), "telnet");
    vcom_thread_body(&TelnetPort, 1, TELNET_MAX_CLIENTS, VCOM_STYLE_TELNET);
}

int vcom_build_announcement(char *out, size_t size, const uint8_t mac[6], int base_port)
{
    int n = snprintf(out, size,
                     "[VCOM] TMR-QAC310\r\n"
                     "[ID] %02X%02X%02X%02X%02X%02X\r\n"
                     "[PORT-NUMBER] 3\r\n"
                     "[PROTOCOL-1] 57600,N,8,1\r\n"
                     "[PROTOCOL-2] 115200,N,8,1\r\n"
                     "[PROTOCOL-3] 230400,N,8,1\r\n"
                     "[VERSION] 1.0.0\r\n"
                     "[TCP-PORT-1] %d\r\n"
                     "[TCP-PORT-2] %d\r\n"
                     "[TCP-PORT-3] %d\r\n",
                     mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], base_port, base_port + 1,
                     base_port + 2);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return -1;
    return n;
}

int vcom_announce_to(const sockaddr_in *dest)
{
    uint8_t mac[6];
    pthread_mutex_lock(&mx_EEPROM);
    memcpy(mac, DeviceSettings.mac, sizeof(mac));
    pthread_mutex_unlock(&mx_EEPROM);
    char text[VCOM_ANNOUNCE_SIZE];
    int len = vcom_build_announcement(text, sizeof(text), mac, VCOM_BASE_PORT);
    if (len < 0)
        return -1;
    int s = my_udp_net_create_client();
    if (s < 0)
        return -1;
    int failures = 0;
    for (int i = 0; i < ANNOUNCE_TIMES; i++) {
        // The zero byte goes too: listeners take the datagram as a C string.
        if (sendto_blocking(s, text, static_cast<size_t>(len) + 1, dest) != 0)
            failures++;
        if (i + 1 < ANNOUNCE_TIMES)
            usleep(ANNOUNCE_GAP_US);
    }
    close(s);
    return failures == 0 ? 0 : -1;
}

int vcom_send_announcement()
{
    sockaddr_in dest;
    memset(&dest, 0, sizeof(dest));
    dest.sin_family = AF_INET;
    dest.sin_port = htons(VCOM_ANNOUNCE_PORT);
    dest.sin_addr.s_addr = htonl(ANNOUNCE_ADDR);
    return vcom_announce_to(&dest);
}
