// Modbus TCP to Modbus RTU gateway of work mode 3: masters on TCP 502 reach
// the slaves of three serial lines, the line chosen by the unit identifier.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/equeue.h"

constexpr uint16_t MODBUS_TCP_PORT = 502;
constexpr int MODBUS_MAX_MASTERS = 10;
constexpr int MODBUS_BACKLOG = 10;
constexpr int MODBUS_LINE_COUNT = 3;
// MBAP header: transaction id, protocol id, length (bytes that follow it).
constexpr int MBAP_HEADER_SIZE = 6;
// Largest RTU frame on a line: address, PDU of at most 253 bytes, CRC.
constexpr int RTU_FRAME_MAX = 256;
// MBAP length field: unit identifier and function code at least, and no
// more than an RTU frame holds without its CRC.
constexpr int MBAP_LENGTH_MIN = 2;
constexpr int MBAP_LENGTH_MAX = RTU_FRAME_MAX - 2;
// Largest Modbus TCP frame, either way: header and the longest length.
constexpr int MODBUS_TCP_MAX = MBAP_HEADER_SIZE + MBAP_LENGTH_MAX;
// Stream bytes kept per master until they make a whole request: two of the
// largest, so a request joined to the one before it is kept whole.
constexpr int MODBUS_RX_SIZE = 2 * MODBUS_TCP_MAX;
// Deadline of each step of a transaction: request, line wait, slave reply,
// and the delivery of the reply to a master that has stopped reading.
constexpr uint32_t MODBUS_STEP_MS = 6000;

// Exception mode (Modbus-Exceptions=1): what the gateway answers itself
// instead of closing the master.
constexpr uint8_t MODBUS_EX_PATH_UNAVAILABLE = 0x0A; // the line stayed busy
constexpr uint8_t MODBUS_EX_TARGET_FAILED = 0x0B;    // the unit did not answer
// Unit 0 is a broadcast: no slave answers it, and after it the line stays
// quiet for the slaves to act before the next frame.
constexpr uint8_t MODBUS_BROADCAST_UNIT = 0;
constexpr uint32_t MODBUS_TURNAROUND_MS = 100;
// A unit that misses this many replies in a row is answered 0x0B at once
// for the back-off time, then tried again; one answer makes it live again.
constexpr uint8_t MODBUS_DEAD_AFTER = 3;
constexpr uint32_t MODBUS_DEAD_BACKOFF_MS = 10000;
constexpr int MODBUS_UNIT_COUNT = 256;

// Connection states.
enum ModbusState {
    MB_AWAIT_REQUEST = 1,
    MB_WAIT_LINE = 2,
    MB_SEND_LINE = 3,
    MB_AWAIT_REPLY = 4,
};

// Owner area of a master's ConnectionElement.
struct ModbusConn {
    int32_t line;          // index of the line this connection occupies, -1 none
    int32_t frame_len;     // bytes of the RTU frame to write
    int32_t received;      // bytes of the RTU reply read so far
    int32_t reply_off;     // first byte of the TCP reply not yet sent
    int32_t reply_len;     // bytes of the TCP reply still to send, 0 none
    int32_t rx_len;        // stream bytes in rx not yet taken as a request
    uint32_t reply_due_ms; // the reply must be delivered by then (32-bit ms)
    short events;          // poll result of the socket in the last wait
    short slot;            // poll slot of the socket, -1 when not polled
    uint8_t unit;          // slave address and function of the frame on the line,
    uint8_t function;      // kept because the reply overwrites the frame
    int8_t stat_slot;      // the master's peer slot in TcpStats, -1 none
    uint32_t sent_us;      // monotonic_us() when the frame went to the line, low 32 bits
    bool broadcast;        // the frame on the line is a broadcast: no reply comes
    // TCP request at 0 (MBAP, unit id at 6), the RTU frame and then the RTU
    // reply from offset 6, then the TCP reply: the largest RTU frame or reply
    // after the header.
    uint8_t frame[MBAP_HEADER_SIZE + RTU_FRAME_MAX];
    uint8_t rx[MODBUS_RX_SIZE]; // the master's stream, framed by MBAP lengths
};

// A line and the masters its thread serves: those whose request is for this
// line, and those awaiting their next request whose last one was (line 0
// also takes every new master). Each line has its own thread, so requests
// for different lines never wait for each other; a master whose request is
// for another line is handed over to that line's thread.
struct ModbusLine {
    int fd;              // serial line, raw non-blocking; -1 closed
    int wake_fd;         // eventfd raised when masters are handed over; -1 none
    ElementQueue *queue; // served masters; owned (my_malloc) by the gateway
    ElementQueue inbox;  // masters handed over by other lines' threads
    short events;        // poll result of the line in the last wait
    uint32_t rest_until; // a hung-up line rests (ms)
    // The rest of a reply of known size cannot come before its wire time:
    // the line is not watched until then (monotonic_us), 0 when watched.
    uint64_t quiet_until_us;
    // The last read in this step left the line empty: nothing is there to
    // discard before the next frame.
    bool drained;
};

struct ModbusGateway {
    ModbusLine line[MODBUS_LINE_COUNT];
    int listener; // TCP 502, served by line 0's thread; -1 closed
    // Masters connected, on every line and in hand-over (the limit of 10
    // holds for the gateway, not per line).
    std::atomic<int> masters;
    uint32_t char_ns;                     // wire time of one character at the UART settings
    uint32_t reply_ms[MODBUS_LINE_COUNT]; // slave reply time-out of each line
    bool exceptions;                      // exception mode
    // Replies missed in a row, and the end of a dead unit's back-off (ms,
    // 32-bit). A unit belongs to one line, so only that line's thread
    // touches its entry.
    uint8_t misses[MODBUS_UNIT_COUNT];
    uint32_t dead_until[MODBUS_UNIT_COUNT];
};

struct ModbusConfig {
    const char *line_path[MODBUS_LINE_COUNT];
    uint16_t tcp_port;
    int baud_code, data_len_code, parity_code; // uart_open codes
    uint32_t reply_ms[MODBUS_LINE_COUNT];      // 0: MODBUS_STEP_MS
    bool exceptions;
};

enum { MODBUS_OK = 0, MODBUS_ERR_LINE = -1, MODBUS_ERR_LISTENER = -2 };

// Opens the lines in order, then the listener (backlog 10), then the queues.
// On MODBUS_ERR_LINE *failed is the line index; modbus_close releases the rest.
int modbus_open(ModbusGateway *gw, const ModbusConfig *cfg, int *failed);
// Closes listener, lines, connections and queues; safe on a partial open.
void modbus_close(ModbusGateway *gw);

// One wait and pass of the thread of `line`: waits at most max_wait_ms (0
// when a connection can move at once, less when a deadline falls due) for
// its awaiting masters, its line when busy, masters handed over and, on line
// 0, the listener; then runs gateway passes (further passes at once while a
// pass ends by granting the line) and, on line 0, accepts at most one master.
void modbus_step(ModbusGateway *gw, int line, int max_wait_ms);
// Advances every connection of the line's queue by at most one step. `now`
// is get_time_ms(). Returns 1 when the pass ended early because it granted
// the line, else 0.
int modbus_gateway_pass(ModbusGateway *gw, int line, uint64_t now);
// Masters connected to the gateway.
int modbus_master_count(const ModbusGateway *gw);
// Wire time of one character in ns (start, data, parity and stop bits) for
// the uart_open codes; 0 for a baud code outside the table.
uint32_t modbus_char_ns(int baud_code, int data_len_code, int parity_code);

// Line index of a unit identifier: 0..15 -> 0, 16..30 -> 1, 31..255 -> 2.
int modbus_line_of_unit(uint8_t unit);
// Size of the Modbus TCP frame that begins the stream bytes buf[0..len):
// > 0 the frame is whole (header and the bytes its length field names), 0
// more bytes are needed, -1 the length field is impossible (under 2 or over
// 254), so no frame boundary can be found in what has arrived.
int modbus_frame_length(const uint8_t *buf, int len);
// Expected size (CRC included) of the RTU reply that begins in reply[0..count):
// > 0 the size, 0 more bytes are needed to tell, -1 a function whose replies
// carry no length (their end is found by the CRC).
int rtu_reply_length(const uint8_t *reply, int count);
// Looks for a whole reply to (unit, function) at the start of buf[0..*count),
// dropping leading bytes that cannot begin one (noise, stale input, a reply
// whose CRC fails). Returns the reply's size with the CRC, or 0 while more
// bytes are needed; *count and buf are updated in place.
// *bad_crc (when given) counts the whole replies to the request whose CRC failed.
int rtu_take_reply(uint8_t *buf, int *count, uint8_t unit, uint8_t function,
                   uint32_t *bad_crc = nullptr);

// Thread body of work mode 3: lines with the UART settings, TCP 502. A line or
// the listener that cannot be opened ends the process with status 255. It
// serves line 0 and the listener and starts a thread for each other line.
void *modbus_thread(void *);
