// Virtual COM ports: raw byte bridges between serial lines and TCP clients.
// Work mode 1 offers the three lines on TCP 54784..54786 (one client each);
// work mode 0 offers /dev/ttyS6 on TCP 21 to up to five clients.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "common/equeue.h"
#include "core/hw.h"

// Base TCP port of the virtual COM ports; line i listens on the base plus i.
constexpr uint16_t VCOM_BASE_PORT = 54784;
constexpr int VCOM_LINE_COUNT = 3;
constexpr int VCOM_MAX_CLIENTS = 1;
constexpr uint16_t TELNET_PORT = 21;
constexpr int TELNET_MAX_CLIENTS = 5;
constexpr int VCOM_BACKLOG = 5;
// Client data is counted on the console in chunks of one Ethernet TCP
// segment; a receive takes as many as have arrived, up to a line batch.
constexpr size_t VCOM_RX_SIZE = 1460;
// Line data is read in chunks of up to this size, each dealt to one client.
// A tty keeps up to 4 KiB of input; taking it in one read means one read,
// one send and one console line per buffer instead of four.
constexpr size_t VCOM_LINE_CHUNK = 4096;
// Line data waiting for one client, bytes: two line chunks, so the line is
// read again while the last chunk is still on its way. A client that stops
// reading fills it, and then only its own line waits (in the serial driver).
constexpr size_t VCOM_OUT_SIZE = 2 * VCOM_LINE_CHUNK;
// Client data waiting for the line, bytes. Receives of whole segments are
// gathered and written a batch at a time: a pty or UART write costs the
// same per call for 1,460 bytes as for 4,096.
constexpr size_t VCOM_TO_LINE_SIZE = 16384;
constexpr size_t VCOM_LINE_BATCH = 8192;
// A receive takes at most this much: one batch, so that one receive and
// one write to the line carry it, as a plain copy loop would.
constexpr size_t VCOM_RECV_MAX = VCOM_LINE_BATCH;
// An RFC 2217 client's modem and line state are looked at this often.
constexpr uint32_t VCOM_STATE_POLL_MS = 100;
// Idle limit after the last data a client sent.
constexpr uint32_t VCOM_IDLE_MS = 30000;
// Destination and size limit of the port announcement.
constexpr uint16_t VCOM_ANNOUNCE_PORT = 9090;
constexpr size_t VCOM_ANNOUNCE_SIZE = 512;

// Console wording: work mode 1 numbers its lines, work mode 0 has one line.
enum VcomStyle { VCOM_STYLE_NUMBERED, VCOM_STYLE_TELNET };

// One serial line, its listener and its clients.
struct VcomLine {
    int index;           // line index; mode-1 messages show it plus 1
    int fd;              // serial line, raw and non-blocking; -1 when closed
    int listener;        // listening socket; -1 when closed
    int max_clients;     // connections kept at a time
    ElementQueue *queue; // connections; owned (my_malloc) by the bridge
    int turn;            // queue position of the client due the next line chunk
    short line_events;   // ways the line was ready in the last wait, less those that blocked
    bool line_blocked;   // a write to the line would block; cleared by POLLOUT
    uint32_t rest_until; // a line that hung up is not polled until then (ms)
    int stat_line;       // its counters: SerialStats and TcpStats indexes
    int stat_svc;
    bool rfc2217;       // clients speak the Telnet COM-PORT-OPTION
    UartLine setting;   // the port's own line, restored when a client leaves
    UartLine now;       // the line in effect
    bool dtr, rts, brk; // modem outputs and break as the client set them
    uint8_t inflow;     // inbound flow control a client asked for (CPO_INFLOW_*)
    uint32_t next_poll; // next look at the modem and line state (ms)
};

// Console lines of the chunks, gathered while data flows and written
// together when the batch is full, before any other message of the bridge
// thread, or once the thread has had nothing to do for the hold time: the
// console is a serial line, and each write to it costs as much as a chunk.
constexpr size_t VCOM_CONSOLE_BATCH = 4096;
constexpr size_t VCOM_CONSOLE_LINE_MAX = 64;
constexpr int VCOM_CONSOLE_HOLD_MS = 10;

struct VcomBridge {
    VcomLine lines[VCOM_LINE_COUNT];
    int count;
    VcomStyle style;
    size_t console_len;
    char console[VCOM_CONSOLE_BATCH];
};

struct VcomPort {
    const char *path; // serial device
    uint16_t tcp_port;
    UartLine line;    // what the line opens with
    uint8_t protocol; // VCOM_PROTOCOL_RAW or VCOM_PROTOCOL_RFC2217 (system/settings.h)
};

enum { VCOM_OK = 0, VCOM_ERR_LINE = -1, VCOM_ERR_LISTENER = -2 };

// Opens every line with its port's line setting, then every listener (backlog 5), then the
// queues. On failure *failed is the index of the line or listener and the
// result VCOM_ERR_LINE or VCOM_ERR_LISTENER; vcom_close releases the rest.
int vcom_open(VcomBridge *b, const VcomPort *ports, int count, int max_clients, VcomStyle style,
              int *failed);
// Closes lines, listeners, connections and queues; safe on a partial open.
void vcom_close(VcomBridge *b);

// Waits at most max_wait_ms (less when an idle limit falls due) for any line,
// listener or client, then runs passes over the lines, back to back while
// they move data, and accepts on a listener when a client is waiting.
void vcom_step(VcomBridge *b, int max_wait_ms);
// One bridge pass over one line on what the last wait reported: client data
// to the line, line data dealt out to the clients' buffers and sent as their
// sockets take it, idle and ended clients closed. `now` is get_time_ms().
// True when it moved data or closed a client.
bool vcom_bridge_pass(VcomBridge *b, VcomLine *line, uint64_t now);
// Writes the console lines still gathered (vcom_step holds them up to
// VCOM_CONSOLE_HOLD_MS while data flows).
void vcom_console_flush(VcomBridge *b);
// Steps until ExitRequest is set.
void vcom_serve(VcomBridge *b);

// Thread bodies: work mode 1 (three lines) and work mode 0 (/dev/ttyS6 on 21).
// A line or listener that cannot be opened ends the process with status 255.
void *my_vcom_thread(void *);
void *my_telnet_thread(void *);

// The announcement text (MAC first byte first, ports base..base+2) into
// `out` (size bytes, zero-terminated); returns its length without the zero,
// or -1 when it does not fit.
int vcom_build_announcement(char *out, size_t size, const uint8_t mac[6], int base_port);
// Sends the text with its zero byte three times, 100 ms apart, to `dest`.
// Returns 0 when all three went out, -1 otherwise.
int vcom_announce_to(const sockaddr_in *dest);
// The work-mode-1 announcement: vcom_announce_to 255.255.255.255:9090.
int vcom_send_announcement();
