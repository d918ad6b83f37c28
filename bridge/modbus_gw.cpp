#include "bridge/modbus_gw.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/bridge_io.h"
#include "common/sock.h"
#include "core/console.h"
#include "core/hw.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/settings.h"
#include "system/stats.h"

namespace
{

// Unit identifiers up to these values go to lines 0 and 1; the rest to line 2.
constexpr uint8_t LINE0_LAST_UNIT = 15;
constexpr uint8_t LINE1_LAST_UNIT = 30;
// An exception reply: address, function | 0x80, exception code, CRC.
constexpr uint8_t EXCEPTION_BIT = 0x80;
constexpr int EXCEPTION_REPLY_SIZE = 5;
// The smallest frame the CRC can end: address, function, CRC.
constexpr int RTU_MIN_FRAME = 4;
constexpr int RTU_CRC_SIZE = 2;

const char *const LineOpenFailText[MODBUS_LINE_COUNT] = {
    "tty_fd5 open failed\n",
    "tty_fd6 open failed\n",
    "tty_fd10 open failed\n",
};

// How the size of a normal reply is told from its first bytes.
enum ReplyShape {
    REPLY_FIXED,      // always `size` bytes (echoes and fixed records)
    REPLY_BYTE_COUNT, // byte count at offset 2, then data and CRC
    REPLY_WORD_COUNT, // 16-bit byte count at offsets 2..3 (read FIFO queue)
};

struct ReplyRule {
    uint8_t function;
    ReplyShape shape;
    int size; // REPLY_FIXED: the whole reply with its CRC
};

// Functions missing here (diagnostics, encapsulated transport, user codes)
// carry no length their reply can be sized by: their end is the first CRC
// that checks.
const ReplyRule ReplyRules[] = {
    {0x01, REPLY_BYTE_COUNT, 0}, // read coils
    {0x02, REPLY_BYTE_COUNT, 0}, // read discrete inputs
    {0x03, REPLY_BYTE_COUNT, 0}, // read holding registers
    {0x04, REPLY_BYTE_COUNT, 0}, // read input registers
    {0x05, REPLY_FIXED, 8},      // write single coil: echo
    {0x06, REPLY_FIXED, 8},      // write single register: echo
    {0x07, REPLY_FIXED, 5},      // read exception status
    {0x0B, REPLY_FIXED, 8},      // get comm event counter
    {0x0C, REPLY_BYTE_COUNT, 0}, // get comm event log
    {0x0F, REPLY_FIXED, 8},      // write multiple coils: address and quantity
    {0x10, REPLY_FIXED, 8},      // write multiple registers: address and quantity
    {0x11, REPLY_BYTE_COUNT, 0}, // report server id
    {0x14, REPLY_BYTE_COUNT, 0}, // read file record
    {0x15, REPLY_BYTE_COUNT, 0}, // write file record
    {0x16, REPLY_FIXED, 10},     // mask write register: echo
    {0x17, REPLY_BYTE_COUNT, 0}, // read/write multiple registers
    {0x18, REPLY_WORD_COUNT, 0}, // read FIFO queue
};

const ReplyRule *find_reply_rule(uint8_t function)
{
    for (const ReplyRule &r : ReplyRules) {
        if (r.function == function)
            return &r;
    }
    return nullptr;
}

bool crc_checks(const uint8_t *frame, int len)
{
    uint8_t high, low;
    crc16_modbus(frame, static_cast<size_t>(len - RTU_CRC_SIZE), &high, &low);
    return frame[len - 2] == low && frame[len - 1] == high;
}

// Shortest length (CRC included) of buf[0..n) at which a frame's CRC
// checks, or 0: one running CRC over the growing frame, one pass over the
// buffer instead of a whole CRC at every length.
int crc_ended_length(const uint8_t *buf, int n)
{
    uint16_t crc = CRC16_MODBUS_INIT;
    for (int body = 0; body + RTU_CRC_SIZE <= n; body++) {
        if (body + RTU_CRC_SIZE >= RTU_MIN_FRAME && buf[body] == (crc & 0xFF) &&
            buf[body + 1] == (crc >> 8))
            return body + RTU_CRC_SIZE;
        crc = crc16_modbus_update(crc, buf[body]);
    }
    return 0;
}

ModbusConn *conn_of(ConnectionElement *e)
{
    return elem_owner<ModbusConn>(e);
}

// Only the line's own queue can hold the connection that occupies it.
bool line_busy(ElementQueue *q, int line)
{
    ConnectionElement *e = q->oldest;
    for (int i = 0; i < q->count && e != nullptr; i++, e = queue_next(q, e)) {
        if (conn_of(e)->line == line)
            return true;
    }
    return false;
}

int request_line(ConnectionElement *e)
{
    return modbus_line_of_unit(conn_of(e)->frame[MBAP_HEADER_SIZE]);
}

// Entry actions of each state.
void set_state(ConnectionElement *e, ModbusState state, uint64_t now)
{
    ModbusConn *c = conn_of(e);
    switch (state) {
    case MB_AWAIT_REQUEST:
        c->line = -1;
        break;
    case MB_WAIT_LINE:
        elem_set_activity(e, now, MODBUS_STEP_MS);
        break;
    case MB_SEND_LINE:
        // The grant itself occupies the line: a connection visited before
        // this one in the next pass must not be granted it as well.
        c->line = request_line(e);
        break;
    case MB_AWAIT_REPLY:
        c->received = 0;
        elem_set_activity(e, now, MODBUS_STEP_MS);
        break;
    }
    e->state = state;
}

// The gateway's own exception reply to the request in the frame (its MBAP
// header still at 0): the transaction identifier and unit of the request,
// function | 0x80, the code. The master stays; its idle limit starts again.
void answer_exception(ConnectionElement *e, uint8_t unit, uint8_t function, uint8_t code,
                      uint64_t now)
{
    ModbusConn *c = conn_of(e);
    c->frame[4] = 0;
    c->frame[5] = 3;
    c->frame[6] = unit;
    c->frame[7] = static_cast<uint8_t>(function | EXCEPTION_BIT);
    c->frame[8] = code;
    c->reply_off = 0;
    c->reply_len = MBAP_HEADER_SIZE + 3;
    c->reply_due_ms = static_cast<uint32_t>(now) + MODBUS_STEP_MS;
    set_state(e, MB_AWAIT_REQUEST, now);
    elem_set_activity(e, now, MODBUS_STEP_MS);
}

bool unit_resting(const ModbusGateway *gw, uint8_t unit, uint64_t now)
{
    return gw->misses[unit] >= MODBUS_DEAD_AFTER && !deadline_passed(gw->dead_until[unit], now);
}

// A time-out more in a row; the unit rests once it has missed enough.
void unit_missed(ModbusGateway *gw, uint8_t unit, uint64_t now)
{
    if (gw->misses[unit] < MODBUS_DEAD_AFTER)
        gw->misses[unit]++;
    if (gw->misses[unit] >= MODBUS_DEAD_AFTER)
        gw->dead_until[unit] = static_cast<uint32_t>(now) + MODBUS_DEAD_BACKOFF_MS;
}

ConnectionElement *close_master(ModbusGateway *gw, ElementQueue *q, ConnectionElement *e,
                                const char *why)
{
    gw->masters.fetch_sub(1);
    stats_peer_close(SVC_MODBUS, conn_of(e)->stat_slot);
    if (why == nullptr)
        return queue_close_remove(q, e);
    return bridge_close_conn(q, e, why);
}

// The request is for another line: its thread takes the master over.
ConnectionElement *hand_over(ModbusGateway *gw, ElementQueue *q, ConnectionElement *e, int to)
{
    ModbusLine *target = &gw->line[to];
    ConnectionElement *next = queue_move_elem(q, e, &target->inbox);
    event_raise(target->wake_fd);
    return next;
}

// Takes the next whole request off the front of the master's stream into
// the frame: true when one was taken. A frame that is no Modbus request
// (protocol identifier not 0) is dropped by its length; an impossible
// length leaves no boundary to find, so all that has arrived is dropped.
bool take_request(ModbusConn *c)
{
    for (;;) {
        int size = modbus_frame_length(c->rx, c->rx_len);
        if (size == 0)
            return false;
        if (size < 0) {
            c->rx_len = 0;
            return false;
        }
        bool modbus = c->rx[2] == 0 && c->rx[3] == 0;
        if (modbus)
            memcpy(c->frame, c->rx, static_cast<size_t>(size));
        c->rx_len -= size;
        memmove(c->rx, c->rx + size, static_cast<size_t>(c->rx_len));
        if (modbus)
            return true;
    }
}

// Stream bytes to the master's buffer as far as it has room; -1 when the
// master has gone.
int receive_stream(ConnectionElement *e)
{
    ModbusConn *c = conn_of(e);
    int room = MODBUS_RX_SIZE - c->rx_len;
    if (room <= 0)
        return 0;
    int n = bridge_recv(e->socket, c->rx + c->rx_len, static_cast<size_t>(room));
    if (n > 0) {
        c->rx_len += n;
        stats_peer_rx(SVC_MODBUS, c->stat_slot, static_cast<uint64_t>(n));
    }
    return n;
}

ConnectionElement *await_request(ModbusGateway *gw, int line, ConnectionElement *e, uint64_t now)
{
    ElementQueue *q = gw->line[line].queue;
    ModbusConn *c = conn_of(e);
    if (c->reply_len > 0) {
        // One request at a time: the next waits until this reply is out. A
        // master that does not take its reply costs only itself.
        if (deadline_passed(c->reply_due_ms, now))
            return close_master(gw, q, e, "Reply Timeout");
        return queue_next(q, e);
    }
    int n = 0;
    if (c->events & (POLLIN | POLLHUP | POLLERR))
        n = receive_stream(e);
    c->events = 0;
    if (n < 0)
        return close_master(gw, q, e, nullptr); // the master has gone: free its slot now
    if (take_request(c)) {
        uint8_t high, low;
        int pdu_len = modbus_frame_length(c->frame, MODBUS_TCP_MAX) - MBAP_HEADER_SIZE;
        crc16_modbus(c->frame + MBAP_HEADER_SIZE, static_cast<size_t>(pdu_len), &high, &low);
        c->frame[MBAP_HEADER_SIZE + pdu_len] = low;
        c->frame[MBAP_HEADER_SIZE + pdu_len + 1] = high;
        c->frame_len = pdu_len + RTU_CRC_SIZE;
        set_state(e, MB_WAIT_LINE, now);
        int to = request_line(e);
        if (to != line)
            return hand_over(gw, q, e, to);
        return queue_next(q, e);
    }
    if (elem_ms_since(e, now) >= 0)
        return close_master(gw, q, e, "Timeout");
    return queue_next(q, e);
}

// A grant ends the pass (*end): the frame goes out in the next one.
ConnectionElement *wait_line(ModbusGateway *gw, int line, ConnectionElement *e, uint64_t now,
                             bool *end)
{
    ElementQueue *q = gw->line[line].queue;
    ModbusConn *c = conn_of(e);
    uint8_t unit = c->frame[MBAP_HEADER_SIZE];
    uint8_t function = c->frame[MBAP_HEADER_SIZE + 1];
    // A resting dead unit costs its line nothing: it is answered at once.
    if (gw->exceptions && unit_resting(gw, unit, now)) {
        answer_exception(e, unit, function, MODBUS_EX_TARGET_FAILED, now);
        return queue_next(q, e);
    }
    if (!line_busy(q, line)) {
        set_state(e, MB_SEND_LINE, now);
        *end = true;
        return e;
    }
    if (elem_ms_since(e, now) >= 0) {
        if (!gw->exceptions)
            return close_master(gw, q, e, "Wait TTY Timeout");
        answer_exception(e, unit, function, MODBUS_EX_PATH_UNAVAILABLE, now);
    }
    return queue_next(q, e);
}

ConnectionElement *send_line(ModbusGateway *gw, int line, ConnectionElement *e, uint64_t now)
{
    ModbusLine *l = &gw->line[line];
    ModbusConn *c = conn_of(e);
    // A reply that came too late for an earlier request must not pass for
    // the reply to this one.
    if (!l->drained)
        line_discard_input(l->fd);
    l->drained = false;
    c->unit = c->frame[MBAP_HEADER_SIZE];
    c->function = c->frame[MBAP_HEADER_SIZE + 1];
    ssize_t w = write(l->fd, c->frame + MBAP_HEADER_SIZE, static_cast<size_t>(c->frame_len));
    // A frame the line did not take goes unanswered: the deadline ends it.
    if (w > 0)
        stat_add(SerialStats[line].tx_bytes, static_cast<uint64_t>(w));
    stat_add(ModbusUnitStats[c->unit].requests);
    c->sent_us = static_cast<uint32_t>(monotonic_us());
    l->events = 0; // what the line reported came before the frame
    l->quiet_until_us = 0;
    set_state(e, MB_AWAIT_REPLY, now);
    c->broadcast = gw->exceptions && c->unit == MODBUS_BROADCAST_UNIT;
    // The slave's reply time-out of this line (6 s unless Modbus-Timeout-n
    // sets it), or the turnaround of a broadcast.
    elem_set_activity(e, now, c->broadcast ? MODBUS_TURNAROUND_MS : gw->reply_ms[line]);
    return queue_next(l->queue, e);
}

void count_bad_crc(int line, uint8_t unit, uint32_t n)
{
    stat_add(ModbusUnitStats[unit].crc_errors, n);
    stat_add(SerialStats[line].crc_errors, n);
}

// The reply is whole in c->frame (unit identifier at MBAP_HEADER_SIZE).
void count_reply(int line, const ModbusConn *c)
{
    UnitStats &u = ModbusUnitStats[c->unit];
    stat_add(u.replies);
    stat_add(SerialStats[line].frames);
    if (c->frame[MBAP_HEADER_SIZE + 1] & EXCEPTION_BIT)
        stat_add(u.exceptions);
    // Wrap-safe over 71 minutes, far beyond a transaction's deadline.
    uint32_t rtt = static_cast<uint32_t>(monotonic_us()) - c->sent_us;
    u.last_rtt_us.store(rtt, std::memory_order_relaxed);
}

// A line delivers a reply a character at a time; waking for each costs
// more than the rest of the transaction. When the reply's size is known,
// the missing characters need their wire time, so the line is left alone
// until the last of them is due.
void quiet_until_reply_whole(ModbusLine *l, uint32_t char_ns, const uint8_t *reply, int received)
{
    int size = rtu_reply_length(reply, received);
    int missing = size - received;
    if (size <= 0 || missing < 2 || char_ns == 0)
        return;
    uint64_t wait_us = static_cast<uint64_t>(missing - 1) * char_ns / 1000u;
    l->quiet_until_us = monotonic_us() + wait_us;
}

ConnectionElement *await_reply(ModbusGateway *gw, int line, ConnectionElement *e, uint64_t now)
{
    ModbusLine *l = &gw->line[line];
    ModbusConn *c = conn_of(e);
    if (c->broadcast) {
        // Nothing answers a broadcast and nothing goes back to the master;
        // whatever the line holds by the next frame is discarded then.
        if (elem_ms_since(e, now) < 0)
            return queue_next(l->queue, e);
        c->broadcast = false;
        set_state(e, MB_AWAIT_REQUEST, now);
        elem_set_activity(e, now, MODBUS_STEP_MS);
        return queue_next(l->queue, e);
    }
    short events = l->events;
    if (events & (POLLIN | POLLHUP | POLLERR)) {
        l->events = 0;
        uint8_t *reply = c->frame + MBAP_HEADER_SIZE;
        size_t room = static_cast<size_t>(RTU_FRAME_MAX - c->received);
        int n = line_read(l->fd, events, reply + c->received, room, &l->rest_until, now);
        c->received += n;
        l->drained = static_cast<size_t>(n) < room;
        if (n > 0)
            stat_add(SerialStats[line].rx_bytes, static_cast<uint64_t>(n));
        uint32_t bad_crc = 0;
        int size = rtu_take_reply(reply, &c->received, c->unit, c->function, &bad_crc);
        if (bad_crc > 0)
            count_bad_crc(line, c->unit, bad_crc);
        if (size == 0)
            quiet_until_reply_whole(l, gw->char_ns, reply, c->received);
        if (size > 0) {
            int body = size - RTU_CRC_SIZE; // unit identifier and PDU
            c->frame[4] = static_cast<uint8_t>(body >> 8);
            c->frame[5] = static_cast<uint8_t>(body & 0xFF);
            // Sent after the pass: the next frame for the line goes out first,
            // so the slave works while the reply travels to its master.
            c->reply_off = 0;
            c->reply_len = MBAP_HEADER_SIZE + body;
            c->reply_due_ms = static_cast<uint32_t>(now) + MODBUS_STEP_MS;
            count_reply(line, c);
            set_state(e, MB_AWAIT_REQUEST, now);
            gw->misses[c->unit] = 0;
            // The master's idle limit counts from its reply in exception
            // mode and from its request otherwise, 6 s either way: a line's
            // shorter reply time-out is the slave's, never the master's.
            uint32_t since_ms = (static_cast<uint32_t>(monotonic_us()) - c->sent_us) / 1000;
            if (gw->exceptions)
                since_ms = 0;
            elem_set_activity(e, now, since_ms < MODBUS_STEP_MS ? MODBUS_STEP_MS - since_ms : 0);
            return queue_next(l->queue, e);
        }
    }
    if (elem_ms_since(e, now) >= 0) {
        stat_add(ModbusUnitStats[c->unit].timeouts);
        stat_add(SerialStats[line].timeouts);
        if (!gw->exceptions)
            return close_master(gw, l->queue, e, "TTY Timeout"); // frees the line with it
        unit_missed(gw, c->unit, now);
        answer_exception(e, c->unit, c->function, MODBUS_EX_TARGET_FAILED, now); // frees the line
    }
    return queue_next(l->queue, e);
}

// Whether the connection can move in the very next pass.
bool can_move_now(ElementQueue *q, int line, ConnectionElement *e)
{
    if (e->state == MB_SEND_LINE)
        return true;
    ModbusConn *c = conn_of(e);
    if (e->state == MB_AWAIT_REQUEST)
        return c->reply_len == 0 && modbus_frame_length(c->rx, c->rx_len) != 0;
    return e->state == MB_WAIT_LINE && !line_busy(q, line);
}

// Masters handed over by the other lines' threads join the queue. The
// wake-up is cleared before the take: a hand-over after the take raises it
// again, and the next wait returns at once.
void take_handed_over(ModbusLine *l, bool woken)
{
    if (woken)
        event_clear(l->wake_fd);
    queue_take_all(&l->inbox, l->queue);
}

// Replies go to their masters as far as each socket takes them; the rest
// waits for POLLOUT. A reply that cannot go at all (the master reset the
// connection) is lost, and the master's next receive ends it.
void send_replies(ElementQueue *q)
{
    ConnectionElement *e = q->oldest;
    for (int i = 0; i < q->count && e != nullptr; i++, e = queue_next(q, e)) {
        ModbusConn *c = conn_of(e);
        if (c->reply_len == 0)
            continue;
        ssize_t n = send(e->socket, c->frame + c->reply_off, static_cast<size_t>(c->reply_len),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            stats_peer_tx(SVC_MODBUS, c->stat_slot, static_cast<uint64_t>(n));
            c->reply_off += static_cast<int32_t>(n);
            c->reply_len -= static_cast<int32_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            c->reply_len = 0;
        }
    }
}

// Passes until one ends without granting the line (a pass that grants it
// ends there, and the next one writes the frame without another wait), then
// the replies completed in them go out.
void run_passes(ModbusGateway *gw, int line)
{
    for (int i = 0; i <= MODBUS_MAX_MASTERS; i++) {
        if (!modbus_gateway_pass(gw, line, get_time_ms()))
            break;
    }
    send_replies(gw->line[line].queue);
}

struct LineThreadArg {
    ModbusGateway *gw;
    int line;
};

// Loop of a line's thread until the exit request.
void serve_line(ModbusGateway *gw, int line)
{
    while (!exit_requested())
        modbus_step(gw, line, BRIDGE_IDLE_WAIT_MS);
    close(gw->line[line].fd);
}

void *modbus_line_thread(void *arg)
{
    auto *a = static_cast<LineThreadArg *>(arg);
    char name[16];
    snprintf(name, sizeof(name), "modbus%d", a->line);
    pthread_setname_np(pthread_self(), name);
    serve_line(a->gw, a->line);
    bridge_idle_forever();
}

} // namespace

int modbus_line_of_unit(uint8_t unit)
{
    if (unit <= LINE0_LAST_UNIT)
        return 0;
    if (unit <= LINE1_LAST_UNIT)
        return 1;
    return 2;
}

int modbus_frame_length(const uint8_t *buf, int len)
{
    if (len < MBAP_HEADER_SIZE)
        return 0;
    int length = (buf[4] << 8) | buf[5];
    if (length < MBAP_LENGTH_MIN || length > MBAP_LENGTH_MAX)
        return -1;
    return len < MBAP_HEADER_SIZE + length ? 0 : MBAP_HEADER_SIZE + length;
}

int rtu_reply_length(const uint8_t *reply, int count)
{
    if (count < 2)
        return 0;
    uint8_t function = reply[1];
    if (function & EXCEPTION_BIT)
        return EXCEPTION_REPLY_SIZE;
    const ReplyRule *rule = find_reply_rule(function);
    if (rule == nullptr)
        return -1;
    switch (rule->shape) {
    case REPLY_FIXED:
        return rule->size;
    case REPLY_BYTE_COUNT:
        // address, function, byte count, data, CRC
        return count < 3 ? 0 : reply[2] + 5;
    case REPLY_WORD_COUNT:
        // address, function, two count bytes, data, CRC
        return count < 4 ? 0 : ((reply[2] << 8) | reply[3]) + 6;
    }
    return -1;
}

int rtu_take_reply(uint8_t *buf, int *count, uint8_t unit, uint8_t function, uint32_t *bad_crc)
{
    for (;;) {
        int n = *count;
        if (n == 0)
            return 0;
        if (buf[0] == unit) {
            if (n < 2)
                return 0;
            if ((buf[1] & ~EXCEPTION_BIT) == function) {
                int size = rtu_reply_length(buf, n);
                if (size == 0)
                    return 0;
                if (size > 0 && size <= RTU_FRAME_MAX) {
                    if (n < size)
                        return 0;
                    if (crc_checks(buf, size))
                        return size;
                    if (bad_crc != nullptr)
                        (*bad_crc)++;
                } else if (size < 0) {
                    int len = crc_ended_length(buf, n);
                    if (len > 0)
                        return len;
                    if (n < RTU_FRAME_MAX)
                        return 0;
                }
            }
        }
        // No reply to this request starts at buf[0]: look one byte further.
        memmove(buf, buf + 1, static_cast<size_t>(n - 1));
        *count = n - 1;
    }
}

uint32_t modbus_char_ns(int baud_code, int data_len_code, int parity_code)
{
    if (baud_code < 0 || baud_code >= BAUD_CODE_COUNT)
        return 0;
    int bits = 1 + (data_len_code == 0 ? 7 : 8) + (parity_code != 0 ? 1 : 0) + 1;
    return static_cast<uint32_t>(static_cast<uint64_t>(bits) * 1000000000u /
                                 static_cast<uint64_t>(BaudRateTable[baud_code]));
}

int modbus_open(ModbusGateway *gw, const ModbusConfig *cfg, int *failed)
{
    gw->char_ns = modbus_char_ns(cfg->baud_code, cfg->data_len_code, cfg->parity_code);
    for (int i = 0; i < MODBUS_LINE_COUNT; i++)
        gw->reply_ms[i] = cfg->reply_ms[i] != 0 ? cfg->reply_ms[i] : MODBUS_STEP_MS;
    gw->exceptions = cfg->exceptions;
    memset(gw->misses, 0, sizeof(gw->misses));
    memset(gw->dead_until, 0, sizeof(gw->dead_until));
    gw->listener = -1;
    gw->masters.store(0);
    for (ModbusLine &l : gw->line) {
        l.fd = -1;
        l.wake_fd = -1;
        l.queue = nullptr;
        l.events = 0;
        l.rest_until = 0;
        l.quiet_until_us = 0;
        l.drained = false;
        queue_init(&l.inbox);
    }
    for (int i = 0; i < MODBUS_LINE_COUNT; i++) {
        gw->line[i].fd =
            uart_open(cfg->line_path[i], cfg->baud_code, cfg->data_len_code, cfg->parity_code);
        if (gw->line[i].fd < 0) {
            *failed = i;
            return MODBUS_ERR_LINE;
        }
        SerialStats[i].fd.store(gw->line[i].fd, std::memory_order_relaxed);
    }
    gw->listener = my_tcp_net_create_server(cfg->tcp_port, 1, MODBUS_BACKLOG);
    if (gw->listener < 0)
        return MODBUS_ERR_LISTENER;
    for (ModbusLine &l : gw->line) {
        l.queue = static_cast<ElementQueue *>(
            my_malloc(sizeof(ElementQueue), "Real com Queue Failed!!!"));
        queue_init(l.queue);
        l.wake_fd = event_open();
    }
    return MODBUS_OK;
}

void modbus_close(ModbusGateway *gw)
{
    for (ModbusLine &l : gw->line) {
        if (l.queue != nullptr) {
            queue_close_all(l.queue);
            free(l.queue);
            l.queue = nullptr;
        }
        queue_close_all(&l.inbox);
        if (l.wake_fd >= 0)
            close(l.wake_fd);
        l.wake_fd = -1;
        if (l.fd >= 0)
            close(l.fd);
        l.fd = -1;
        SerialStats[&l - gw->line].fd.store(-1, std::memory_order_relaxed);
    }
    if (gw->listener >= 0)
        close(gw->listener);
    gw->listener = -1;
    gw->masters.store(0);
}

int modbus_master_count(const ModbusGateway *gw)
{
    return gw->masters.load();
}

void modbus_step(ModbusGateway *gw, int line, int max_wait_ms)
{
    ModbusLine *l = &gw->line[line];
    ElementQueue *q = l->queue;
    take_handed_over(l, false);
    l->drained = false; // the line may fill while the thread waits
    PollSet set;
    set.count = 0;
    int line_slot = -1;
    uint64_t now = get_time_ms();
    uint64_t now_us = monotonic_us();
    int64_t timeout = static_cast<int64_t>(max_wait_ms) * 1000;
    int listen_slot = line == 0 ? poll_add(&set, gw->listener, POLLIN) : -1;
    int wake_slot = poll_add(&set, l->wake_fd, POLLIN);
    ConnectionElement *e = q->oldest;
    for (int i = 0; i < q->count && e != nullptr; i++, e = queue_next(q, e)) {
        ModbusConn *c = conn_of(e);
        c->slot = -1;
        if (can_move_now(q, line, e))
            timeout = 0;
        else
            timeout = us_until(e->activity_ms, now, timeout);
        if (e->state == MB_AWAIT_REQUEST && c->reply_len > 0) {
            c->slot = static_cast<short>(poll_add(&set, e->socket, POLLOUT));
            timeout = us_until(c->reply_due_ms, now, timeout);
        } else if (e->state == MB_AWAIT_REQUEST) {
            c->slot = static_cast<short>(poll_add(&set, e->socket, POLLIN));
        } else if (e->state == MB_AWAIT_REPLY) {
            // One connection at a time awaits a reply on the line.
            uint64_t quiet = l->quiet_until_us;
            if (quiet > now_us) {
                int64_t left = static_cast<int64_t>(quiet - now_us);
                timeout = left < timeout ? left : timeout;
            } else if (!conn_of(e)->broadcast && !line_resting(l->rest_until, now)) {
                line_slot = poll_add(&set, l->fd, POLLIN);
            }
        }
    }
    poll_wait(&set, timeout);

    l->events = poll_result(&set, line_slot);
    // A quiet line whose time is up is read in this pass.
    if (l->quiet_until_us != 0 && l->quiet_until_us <= monotonic_us()) {
        l->quiet_until_us = 0;
        l->events |= POLLIN;
    }
    e = q->oldest;
    for (int i = 0; i < q->count && e != nullptr; i++, e = queue_next(q, e))
        conn_of(e)->events = poll_result(&set, conn_of(e)->slot);
    run_passes(gw, line);
    // Handed-over masters are polled from the next wait on.
    if (poll_result(&set, wake_slot) & POLLIN)
        take_handed_over(l, true);
    // After the pass, which has freed the slots of masters that left: one
    // that reconnects at once is not refused for a slot that is dead. The
    // limit counts the masters of every line.
    if (poll_result(&set, listen_slot) & POLLIN) {
        int room = MODBUS_MAX_MASTERS - gw->masters.load();
        int accepted = my_tcp_server_accept(gw->listener, q, MB_AWAIT_REQUEST, q->count + room);
        if (accepted == 1) {
            ModbusConn *c = conn_of(q->newest);
            c->line = -1; // a new master occupies no line yet
            c->stat_slot =
                static_cast<int8_t>(stats_peer_open(SVC_MODBUS, &q->newest->peer, get_time_ms()));
            gw->masters.fetch_add(1);
        } else if (accepted < 0) {
            stats_refused(SVC_MODBUS);
        }
    }
}

int modbus_gateway_pass(ModbusGateway *gw, int line, uint64_t now)
{
    ElementQueue *q = gw->line[line].queue;
    int count = q->count;
    ConnectionElement *e = q->oldest;
    for (int i = 0; i < count && e != nullptr; i++) {
        bool end = false;
        switch (e->state) {
        case MB_AWAIT_REQUEST:
            e = await_request(gw, line, e, now);
            break;
        case MB_WAIT_LINE:
            e = wait_line(gw, line, e, now, &end);
            break;
        case MB_SEND_LINE:
            e = send_line(gw, line, e, now);
            break;
        case MB_AWAIT_REPLY:
            e = await_reply(gw, line, e, now);
            break;
        default:
            printf("modbus connection in state %d reset\n", e->state);
            set_state(e, MB_AWAIT_REQUEST, now);
            e = queue_next(q, e);
            break;
        }
        if (end)
            return 1;
    }
    return 0;
}

void *modbus_thread(void *)
{
    pthread_setname_np(pthread_self(), "modbus");
    ModbusConfig cfg = {
        {"/dev/ttyS5", "/dev/ttyS6", "/dev/ttyS10"}, MODBUS_TCP_PORT, 0, 0, 0, {0, 0, 0}, false};
    pthread_mutex_lock(&mx_EEPROM);
    cfg.baud_code = DeviceSettings.uartBaudRate;
    cfg.data_len_code = DeviceSettings.uartDataLen;
    cfg.parity_code = DeviceSettings.uartParity;
    for (int i = 0; i < MODBUS_LINE_COUNT; i++)
        cfg.reply_ms[i] = static_cast<uint32_t>(DeviceSettings.modbusTimeout[i]);
    cfg.exceptions = DeviceSettings.modbusExceptions != 0;
    pthread_mutex_unlock(&mx_EEPROM);

    // The other lines' threads use it until the process ends.
    static ModbusGateway gw;
    int failed = 0;
    int r = modbus_open(&gw, &cfg, &failed);
    if (r == MODBUS_ERR_LINE) {
        print_red("%s", LineOpenFailText[failed]);
        exit(-1);
    }
    if (r == MODBUS_ERR_LISTENER) {
        print_red("Real com SD Failed!!!\n");
        exit(-1);
    }
    static LineThreadArg args[MODBUS_LINE_COUNT];
    for (int i = 1; i < MODBUS_LINE_COUNT; i++) {
        args[i] = {&gw, i};
        pthread_t tid;
        if (pthread_create(&tid, nullptr, modbus_line_thread, &args[i]) != 0) {
            puts("create modbus_thread err");
            exit(1);
        }
        pthread_detach(tid);
    }
    printf("%s>> MODBUS Thread ...%s\n", "\33[43m", "\33[40m");
    serve_line(&gw, 0);
    close(gw.listener);
    bridge_idle_forever();
}
