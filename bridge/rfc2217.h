// Telnet COM-PORT-OPTION (RFC 2217) of a virtual COM port: a byte-in,
// byte-out state machine. Client bytes go in; the data for the line comes
// out, and the answers for the client gather in a small buffer that the
// bridge sends ahead of further line data. The line itself is reached only
// through the operations, so the machine runs on tables of wire bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Telnet (RFC 854, 855) and the option's command codes; the access server
// answers a client command with its code plus 100.
enum : uint8_t {
    TELNET_SE = 240,
    TELNET_NOP = 241,
    TELNET_SB = 250,
    TELNET_WILL = 251,
    TELNET_WONT = 252,
    TELNET_DO = 253,
    TELNET_DONT = 254,
    TELNET_IAC = 255,
    TELNET_OPT_BINARY = 0,
    TELNET_OPT_ECHO = 1,
    TELNET_OPT_SGA = 3,
    TELNET_OPT_COM_PORT = 44,
};

enum : uint8_t {
    CPO_SIGNATURE = 0,
    CPO_SET_BAUDRATE = 1,
    CPO_SET_DATASIZE = 2,
    CPO_SET_PARITY = 3,
    CPO_SET_STOPSIZE = 4,
    CPO_SET_CONTROL = 5,
    CPO_NOTIFY_LINESTATE = 6,
    CPO_NOTIFY_MODEMSTATE = 7,
    CPO_FLOWCONTROL_SUSPEND = 8,
    CPO_FLOWCONTROL_RESUME = 9,
    CPO_SET_LINESTATE_MASK = 10,
    CPO_SET_MODEMSTATE_MASK = 11,
    CPO_PURGE_DATA = 12,
    CPO_SERVER_OFFSET = 100,
};

// SET-CONTROL values (the request codes are 0, 4, 7, 10 and 13).
enum : uint8_t {
    CPO_FLOW_REQUEST = 0,
    CPO_FLOW_NONE = 1,
    CPO_FLOW_XONXOFF = 2,
    CPO_FLOW_HARDWARE = 3,
    CPO_BREAK_REQUEST = 4,
    CPO_BREAK_ON = 5,
    CPO_BREAK_OFF = 6,
    CPO_DTR_REQUEST = 7,
    CPO_DTR_ON = 8,
    CPO_DTR_OFF = 9,
    CPO_RTS_REQUEST = 10,
    CPO_RTS_ON = 11,
    CPO_RTS_OFF = 12,
    CPO_INFLOW_REQUEST = 13,
    CPO_INFLOW_NONE = 14,
    CPO_INFLOW_XONXOFF = 15,
    CPO_INFLOW_HARDWARE = 16,
};

// Initial masks of a session, as the RFC sets them.
constexpr uint8_t CPO_LINESTATE_MASK_INITIAL = 0;
constexpr uint8_t CPO_MODEMSTATE_MASK_INITIAL = 255;
// Modem state bits 3..0 are the deltas of bits 7..4 (bit 2: trailing edge
// of the ring indicator).
constexpr uint8_t CPO_MODEM_DELTA_CTS = 0x01, CPO_MODEM_DELTA_DSR = 0x02;
constexpr uint8_t CPO_MODEM_TRAIL_RI = 0x04, CPO_MODEM_DELTA_CD = 0x08;
constexpr uint8_t CPO_MODEM_CTS = 0x10, CPO_MODEM_DSR = 0x20, CPO_MODEM_RI = 0x40;
constexpr uint8_t CPO_MODEM_CD = 0x80;

// The line behind the port. Each setter takes the RFC's value (0 asks) and
// returns the value in effect afterwards, which is what the client is told.
struct Rfc2217Ops {
    void *ctx;
    uint32_t (*baud)(void *ctx, uint32_t baud);
    uint8_t (*datasize)(void *ctx, uint8_t size);
    uint8_t (*parity)(void *ctx, uint8_t parity);
    uint8_t (*stopsize)(void *ctx, uint8_t stop);
    uint8_t (*control)(void *ctx, uint8_t value);
    // 1 the line's input, 2 its output, 3 both.
    void (*purge)(void *ctx, uint8_t which);
    // Modem inputs as the state's bits 7..4, line state as the RFC's
    // LINESTATE byte; -1 where the line has none.
    int (*modem_state)(void *ctx);
    int (*line_state)(void *ctx);
};

// Longest subnegotiation kept (a signature text is the longest command).
constexpr size_t RFC2217_SB_MAX = 64;
// Answers waiting for the client. Each answer is small; a client that
// floods commands without reading loses the answers that find no room.
constexpr size_t RFC2217_REPLY_MAX = 512;

enum Rfc2217RxState {
    RFC_DATA,    // plain data
    RFC_IAC,     // after IAC
    RFC_OPTION,  // after IAC WILL/WONT/DO/DONT: the option byte
    RFC_SB,      // after IAC SB: the option byte
    RFC_SB_BODY, // inside a subnegotiation
    RFC_SB_IAC,  // IAC inside a subnegotiation
};

struct Rfc2217 {
    Rfc2217Ops ops;
    const char *signature; // told to a client that asks for it
    Rfc2217RxState rx;
    uint8_t verb;      // WILL/WONT/DO/DONT of RFC_OPTION
    uint8_t sb_option; // option of the subnegotiation
    bool sb_overflow;  // too long: dropped whole
    uint8_t sb_len;
    uint8_t sb[RFC2217_SB_MAX];
    // Options agreed: ours (we WILL) and the client's (it WILL), a bit per
    // option we support.
    uint8_t ours, theirs;
    uint8_t linestate_mask, modemstate_mask;
    int last_modem; // modem inputs last told (bits 7..4), -1 none yet
    int last_line;  // line state last told, -1 none yet
    bool suspended; // the client asked for a pause of the data to it
    size_t reply_len;
    uint8_t reply[RFC2217_REPLY_MAX];
};

void rfc2217_init(Rfc2217 *p, const Rfc2217Ops *ops, const char *signature);
// Takes `len` client bytes; writes the data for the line to `data` (which
// may be `in` itself: it never runs ahead of the input) and returns its
// length. Answers are appended to p->reply.
size_t rfc2217_from_client(Rfc2217 *p, const uint8_t *in, size_t len, uint8_t *data);
// Doubles every IAC of buf[0..len) in place; buf holds 2 * len bytes.
// Returns the new length.
size_t rfc2217_escape(uint8_t *buf, size_t len);
// Compares the modem and line state with what was last told and queues a
// notification where a masked bit changed.
void rfc2217_poll(Rfc2217 *p);
// True when the client has negotiated the option, so polls are due.
bool rfc2217_active(const Rfc2217 *p);
// Moves at most `room` answer bytes to `out`; returns how many.
size_t rfc2217_take_reply(Rfc2217 *p, uint8_t *out, size_t room);
