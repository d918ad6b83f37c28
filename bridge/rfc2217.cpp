#include "bridge/rfc2217.h"

#include <cstring>

namespace
{

// The options the port agrees to, one bit each in Rfc2217::ours/theirs.
// Binary is agreed but changes nothing: the port passes every byte as it
// is either way (no CR NUL padding), which is what serial data needs.
struct OptionBit {
    uint8_t option;
    uint8_t bit;
};
const OptionBit Supported[] = {
    {TELNET_OPT_BINARY, 0x01},
    {TELNET_OPT_SGA, 0x02},
    {TELNET_OPT_COM_PORT, 0x04},
};
constexpr uint8_t COM_PORT_BIT = 0x04;

uint8_t option_bit(uint8_t option)
{
    for (const OptionBit &o : Supported) {
        if (o.option == option)
            return o.bit;
    }
    return 0;
}

// An answer goes whole or not at all: half a subnegotiation would garble
// the client's parser.
void put_reply(Rfc2217 *p, const uint8_t *bytes, size_t n)
{
    if (p->reply_len + n > sizeof(p->reply))
        return;
    memcpy(p->reply + p->reply_len, bytes, n);
    p->reply_len += n;
}

void put_option(Rfc2217 *p, uint8_t verb, uint8_t option)
{
    const uint8_t bytes[3] = {TELNET_IAC, verb, option};
    put_reply(p, bytes, sizeof(bytes));
}

// IAC SB COM-PORT-OPTION <code> <value, IAC doubled> IAC SE.
void put_sub(Rfc2217 *p, uint8_t code, const uint8_t *value, size_t n)
{
    uint8_t bytes[4 + 2 * RFC2217_SB_MAX + 2];
    size_t len = 0;
    bytes[len++] = TELNET_IAC;
    bytes[len++] = TELNET_SB;
    bytes[len++] = TELNET_OPT_COM_PORT;
    bytes[len++] = code;
    for (size_t i = 0; i < n && i < RFC2217_SB_MAX; i++) {
        bytes[len++] = value[i];
        if (value[i] == TELNET_IAC)
            bytes[len++] = TELNET_IAC;
    }
    bytes[len++] = TELNET_IAC;
    bytes[len++] = TELNET_SE;
    put_reply(p, bytes, len);
}

void put_sub_byte(Rfc2217 *p, uint8_t code, uint8_t value)
{
    put_sub(p, code, &value, 1);
}

void notify_modem(Rfc2217 *p, bool forced)
{
    if (p->ops.modem_state == nullptr)
        return;
    int now = p->ops.modem_state(p->ops.ctx);
    if (now < 0)
        return;
    uint8_t state = static_cast<uint8_t>(now & 0xF0);
    uint8_t last = p->last_modem < 0 ? state : static_cast<uint8_t>(p->last_modem);
    uint8_t changed = static_cast<uint8_t>(state ^ last);
    if (changed & CPO_MODEM_CTS)
        state |= CPO_MODEM_DELTA_CTS;
    if (changed & CPO_MODEM_DSR)
        state |= CPO_MODEM_DELTA_DSR;
    if (changed & CPO_MODEM_CD)
        state |= CPO_MODEM_DELTA_CD;
    if ((changed & CPO_MODEM_RI) && (last & CPO_MODEM_RI))
        state |= CPO_MODEM_TRAIL_RI;
    p->last_modem = now & 0xF0;
    uint8_t told = static_cast<uint8_t>(state & p->modemstate_mask);
    if (forced || (changed != 0 && told != 0))
        put_sub_byte(p, CPO_NOTIFY_MODEMSTATE + CPO_SERVER_OFFSET, told);
}

void notify_line(Rfc2217 *p, bool forced)
{
    if (p->ops.line_state == nullptr)
        return;
    int now = p->ops.line_state(p->ops.ctx);
    if (now < 0)
        return;
    uint8_t state = static_cast<uint8_t>(now);
    bool changed = p->last_line < 0 || state != static_cast<uint8_t>(p->last_line);
    p->last_line = state;
    uint8_t told = static_cast<uint8_t>(state & p->linestate_mask);
    if (forced || (changed && told != 0))
        put_sub_byte(p, CPO_NOTIFY_LINESTATE + CPO_SERVER_OFFSET, told);
}

// A client command of the COM-PORT-OPTION, sb[0] its code. Commands too
// short for their value are dropped: there is nothing sound to answer.
void com_port_command(Rfc2217 *p)
{
    const uint8_t *v = p->sb + 1;
    size_t n = p->sb_len - 1u;
    uint8_t code = p->sb[0];
    uint8_t answer = static_cast<uint8_t>(code + CPO_SERVER_OFFSET);
    const Rfc2217Ops &ops = p->ops;
    switch (code) {
    case CPO_SIGNATURE:
        // A client that names itself is only heard; an empty one asks for ours.
        if (n == 0)
            put_sub(p, answer, reinterpret_cast<const uint8_t *>(p->signature),
                    strlen(p->signature));
        break;
    case CPO_SET_BAUDRATE: {
        if (n < 4)
            break;
        uint32_t want = (static_cast<uint32_t>(v[0]) << 24) | (static_cast<uint32_t>(v[1]) << 16) |
                        (static_cast<uint32_t>(v[2]) << 8) | v[3];
        uint32_t got = ops.baud(ops.ctx, want);
        const uint8_t value[4] = {static_cast<uint8_t>(got >> 24), static_cast<uint8_t>(got >> 16),
                                  static_cast<uint8_t>(got >> 8), static_cast<uint8_t>(got)};
        put_sub(p, answer, value, sizeof(value));
        break;
    }
    case CPO_SET_DATASIZE:
        if (n >= 1)
            put_sub_byte(p, answer, ops.datasize(ops.ctx, v[0]));
        break;
    case CPO_SET_PARITY:
        if (n >= 1)
            put_sub_byte(p, answer, ops.parity(ops.ctx, v[0]));
        break;
    case CPO_SET_STOPSIZE:
        if (n >= 1)
            put_sub_byte(p, answer, ops.stopsize(ops.ctx, v[0]));
        break;
    case CPO_SET_CONTROL:
        if (n >= 1)
            put_sub_byte(p, answer, ops.control(ops.ctx, v[0]));
        break;
    case CPO_NOTIFY_LINESTATE: // asked by the client: the state now
        notify_line(p, true);
        break;
    case CPO_NOTIFY_MODEMSTATE:
        notify_modem(p, true);
        break;
    case CPO_FLOWCONTROL_SUSPEND: // a notice, not a request: no answer
        p->suspended = true;
        break;
    case CPO_FLOWCONTROL_RESUME:
        p->suspended = false;
        break;
    case CPO_SET_LINESTATE_MASK:
        if (n >= 1) {
            p->linestate_mask = v[0];
            put_sub_byte(p, answer, v[0]);
        }
        break;
    case CPO_SET_MODEMSTATE_MASK:
        if (n >= 1) {
            p->modemstate_mask = v[0];
            put_sub_byte(p, answer, v[0]);
        }
        break;
    case CPO_PURGE_DATA:
        if (n >= 1 && v[0] >= 1 && v[0] <= 3) {
            ops.purge(ops.ctx, v[0]);
            put_sub_byte(p, answer, v[0]);
        }
        break;
    default:
        break; // codes of later drafts: not ours to guess at
    }
}

void subnegotiation_end(Rfc2217 *p)
{
    if (p->sb_overflow || p->sb_option != TELNET_OPT_COM_PORT || p->sb_len == 0)
        return;
    // Commands before the option was agreed are not the option's yet.
    if (((p->ours | p->theirs) & COM_PORT_BIT) == 0)
        return;
    com_port_command(p);
}

// WILL/WONT/DO/DONT: answer only what changes an option's state, so that
// two ends never echo each other for ever (RFC 854's loop rule).
void negotiate(Rfc2217 *p, uint8_t verb, uint8_t option)
{
    uint8_t bit = option_bit(option);
    bool was_active = ((p->ours | p->theirs) & COM_PORT_BIT) != 0;
    switch (verb) {
    case TELNET_WILL:
        if (bit == 0)
            put_option(p, TELNET_DONT, option);
        else if ((p->theirs & bit) == 0) {
            p->theirs |= bit;
            put_option(p, TELNET_DO, option);
        }
        break;
    case TELNET_WONT:
        if (p->theirs & bit) {
            p->theirs &= static_cast<uint8_t>(~bit);
            put_option(p, TELNET_DONT, option);
        }
        break;
    case TELNET_DO:
        if (bit == 0)
            put_option(p, TELNET_WONT, option);
        else if ((p->ours & bit) == 0) {
            p->ours |= bit;
            put_option(p, TELNET_WILL, option);
        }
        break;
    case TELNET_DONT:
        if (p->ours & bit) {
            p->ours &= static_cast<uint8_t>(~bit);
            put_option(p, TELNET_WONT, option);
        }
        break;
    default:
        break;
    }
    // A client that has just taken up the option learns the modem lines.
    if (!was_active && ((p->ours | p->theirs) & COM_PORT_BIT) != 0)
        notify_modem(p, true);
}

} // namespace

void rfc2217_init(Rfc2217 *p, const Rfc2217Ops *ops, const char *signature)
{
    memset(p, 0, sizeof(*p));
    p->ops = *ops;
    p->signature = signature;
    p->rx = RFC_DATA;
    p->linestate_mask = CPO_LINESTATE_MASK_INITIAL;
    p->modemstate_mask = CPO_MODEMSTATE_MASK_INITIAL;
    p->last_modem = -1;
    p->last_line = -1;
}

size_t rfc2217_from_client(Rfc2217 *p, const uint8_t *in, size_t len, uint8_t *data)
{
    size_t out = 0;
    size_t i = 0;
    while (i < len) {
        uint8_t c = in[i];
        switch (p->rx) {
        case RFC_DATA: {
            // Runs of plain data move in one piece.
            const void *iac = memchr(in + i, TELNET_IAC, len - i);
            size_t run = iac != nullptr
                             ? static_cast<size_t>(static_cast<const uint8_t *>(iac) - (in + i))
                             : len - i;
            if (data + out != in + i)
                memmove(data + out, in + i, run);
            out += run;
            i += run;
            if (i < len) {
                p->rx = RFC_IAC;
                i++;
            }
            continue;
        }
        case RFC_IAC:
            if (c == TELNET_IAC) {
                data[out++] = TELNET_IAC;
                p->rx = RFC_DATA;
            } else if (c >= TELNET_WILL) {
                p->verb = c;
                p->rx = RFC_OPTION;
            } else if (c == TELNET_SB) {
                p->rx = RFC_SB;
            } else {
                p->rx = RFC_DATA; // NOP, DM, BRK, AYT and the rest carry nothing for the line
            }
            break;
        case RFC_OPTION:
            negotiate(p, p->verb, c);
            p->rx = RFC_DATA;
            break;
        case RFC_SB:
            p->sb_option = c;
            p->sb_len = 0;
            p->sb_overflow = false;
            p->rx = RFC_SB_BODY;
            break;
        case RFC_SB_BODY:
            if (c == TELNET_IAC) {
                p->rx = RFC_SB_IAC;
            } else if (p->sb_len < sizeof(p->sb)) {
                p->sb[p->sb_len++] = c;
            } else {
                p->sb_overflow = true;
            }
            break;
        case RFC_SB_IAC:
            if (c == TELNET_IAC) {
                if (p->sb_len < sizeof(p->sb))
                    p->sb[p->sb_len++] = c;
                else
                    p->sb_overflow = true;
                p->rx = RFC_SB_BODY;
            } else if (c == TELNET_SE) {
                subnegotiation_end(p);
                p->rx = RFC_DATA;
            } else {
                // IAC and anything but IAC or SE inside a subnegotiation: the
                // subnegotiation was cut off; the command byte is taken as such.
                p->rx = RFC_IAC;
                continue;
            }
            break;
        }
        i++;
    }
    return out;
}

size_t rfc2217_escape(uint8_t *buf, size_t len)
{
    size_t iacs = 0;
    for (const uint8_t *s = buf, *end = buf + len;
         (s = static_cast<const uint8_t *>(memchr(s, TELNET_IAC, static_cast<size_t>(end - s)))) !=
         nullptr;
         s++)
        iacs++;
    if (iacs == 0)
        return len;
    // From the end, so that no byte is overwritten before it has moved.
    size_t w = len + iacs;
    for (size_t r = len; r-- > 0;) {
        buf[--w] = buf[r];
        if (buf[r] == TELNET_IAC)
            buf[--w] = TELNET_IAC;
    }
    return len + iacs;
}

void rfc2217_poll(Rfc2217 *p)
{
    if (!rfc2217_active(p))
        return;
    notify_modem(p, false);
    if (p->linestate_mask != 0)
        notify_line(p, false);
}

bool rfc2217_active(const Rfc2217 *p)
{
    return ((p->ours | p->theirs) & COM_PORT_BIT) != 0;
}

size_t rfc2217_take_reply(Rfc2217 *p, uint8_t *out, size_t room)
{
    size_t n = p->reply_len < room ? p->reply_len : room;
    memcpy(out, p->reply, n);
    memmove(p->reply, p->reply + n, p->reply_len - n);
    p->reply_len -= n;
    return n;
}
