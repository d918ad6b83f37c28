// AT data services of work mode 0: five outgoing TCP channels and one TCP
// server channel, all sockets owned by my_tcp_thread; the UDP broadcast; the
// FTP upload run by my_ftp_thread. The AT handlers (at_handlers.h) meet the
// threads only through the states below and the message queues (msgq.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/equeue.h"
#include "common/msgq.h"
#include "common/sock.h"

// Writes `reply` (a complete reply text) and returns 0: how a handler refuses.
int at_fail(const char *reply);
// Cuts `text` at its first `sep`; the text after it, or nullptr when absent.
char *at_cut(char *text, char sep);

// ------------------------------------------------------------ channel states

// Values of ClientChannelState and ServerChannelState. 0 and 2 are never set.
enum : int32_t {
    CH_REQUESTED = 1, // connection or switch-on requested by the host
    CH_READY = 3,     // connected (listening), or data handed over for sending
    CH_SENT = 4,      // connected (listening), last data sent
    CH_CLOSED = 5,    // disconnected or off; a close request
    CH_FAILED = 6,    // the connection broke or could not be used
};
inline bool ch_is_down(int32_t state)
{
    return state == CH_CLOSED || state == CH_FAILED;
}

// Under mx_ATC. The client states read 0 until my_tcp_thread has started.
extern int32_t ClientChannelState[MSGQ_CLIENT_CHANNELS];
extern int32_t ServerChannelState; // initial CH_CLOSED

// Each is one short hold of mx_ATC; the writers also wake my_tcp_thread.
int32_t atc_read(const int32_t *state);
void atc_write(int32_t *state, int32_t value);
// Stores `value` unless the state is 5 or 6: a close request or a failure
// that came meanwhile stands. Returns the state found.
int32_t atc_write_unless_down(int32_t *state, int32_t value);
// Stores `to` only while the state is `from`; true when it did.
bool atc_replace(int32_t *state, int32_t from, int32_t to);

// ------------------------------------------------------------ TCP thread

// Bytes taken from a socket per receive: what one AT data reply can show
// (600 bytes as 1,200 hex digits), so no received byte is ever refused.
constexpr int TCP_RX_CHUNK = 600;
// Longest data of one AT data command.
constexpr int TCP_TX_CHUNK_MAX = 600;
// Server channel: backlog of the listener, peers kept at a time.
constexpr int TCP_SERVER_BACKLOG = 1;
constexpr int TCP_SERVER_MAX_PEERS = 3;
// Longest wait of a pass that moved nothing, ms. Sockets, wake-ups and the
// exit request end it at once; it is a safety net, not a polling period.
constexpr int TCP_IDLE_WAIT_MS = 5000;

enum : int {
    TCP_PHASE_IDLE = 0,
    TCP_PHASE_CONNECTING = 1, // client: connecting; server: starting
    TCP_PHASE_CONNECTED = 2,  // client: connected; server: running
    TCP_PHASE_CLOSING = 255,
};

// A chunk taken from a transmit queue and the part of it the socket has
// not taken yet: it is sent as the socket takes it, inside the thread's one
// poll, so a peer that stops reading holds up only its own channel.
struct PendingChunk {
    int off;
    int len; // bytes still to send, 0 none
    uint8_t data[CHUNK_DATA_MAX];
};
struct ClientChannel {
    int phase;
    int socket;                // -1 when none
    TcpConnectAttempt connect; // while connecting: the attempt under way
    PendingChunk tx;
};
struct ServerChannel {
    int phase;
    int listener;       // -1 when none
    ElementQueue peers; // oldest first; every chunk goes to the oldest
    PendingChunk tx;    // for the oldest peer
};
// Private to the thread that runs the passes.
struct TcpThread {
    ClientChannel clients[MSGQ_CLIENT_CHANNELS];
    ServerChannel server;
};

// Prints "> TCP Thread ...", clears the channels, sets the client states to 5.
void tcp_thread_start(TcpThread *t);
// One step of client channel c (0..4) / of the server channel; true when it
// changed something or moved data, false when it found nothing to do.
bool tcp_client_step(TcpThread *t, int c);
bool tcp_server_step(TcpThread *t);
// Every step once; after a pass that did nothing, waits up to
// TCP_IDLE_WAIT_MS for data on the open sockets or a wake-up.
void tcp_thread_pass(TcpThread *t);
// Ends the TCP thread's idle wait: a handler queued or took a chunk or
// changed a state. Callable from any thread, at any time.
void tcp_thread_wake();
// Closes every socket of the thread (clients, listener, peers).
void tcp_thread_stop(TcpThread *t);
// Thread body: passes until ExitRequest, then closes and idles.
void *my_tcp_thread(void *);

// True when the queue can take one more chunk; a receive is left in the
// socket (the peer waits) rather than lost to a full queue.
bool chunk_queue_has_room(int qid);
// Takes every chunk waiting in the queue; returns their count.
int chunk_queue_drain(int qid);
// Descriptors of the gateway must not live on in the shell commands it runs
// (a copy held by a long ftpput would keep a closed connection open).
void set_close_on_exec(int fd);

// ------------------------------------------------------------ broadcast

// The socket of the last AT+BROADCAST, -1 before the first; at_command_thread only.
extern int BroadcastSocket;
constexpr int BROADCAST_MAX_LEN = 700;
// The payload buffer is zero-filled, so missing hex digits send zero bytes.
constexpr size_t BROADCAST_BUF_SIZE = 1200;

// ------------------------------------------------------------ FTP upload

// Remote file name: 255 characters and the terminator. Under mx_ATC.
constexpr size_t FTP_REMOTE_NAME_SIZE = 256;
extern char FtpRemoteFileName[FTP_REMOTE_NAME_SIZE];
// Longest time one ftpput may go without eth0 sending a byte, ms
// (AT+SET_FTP_TIMEOUT). Under mx_FTP.
constexpr int32_t FTP_UPLOAD_TIMEOUT_DEFAULT_MS = 10000;
extern int32_t FtpUploadTimeoutMs;
// Data bytes of one AT+SET_FTP_DATA must stay below this.
constexpr int FTP_DATA_LIMIT = 1200;
// Largest staging file, bytes. /tmp is RAM on the board and shared with the
// whole system; 1 MiB is a large upload for a serial host (over 45 s of
// data at 230400 baud as hex text) and a small part of any board's RAM.
constexpr int64_t FTP_STAGING_LIMIT = 1024 * 1024;
// FtpState while a transfer is requested or running; up to this value the
// handlers count a transfer as under way.
constexpr int32_t FTP_STATE_START = 0;
constexpr int32_t FTP_STATE_WORKING_MAX = 5;
// Longest wait of a step that found nothing to do (a start request and the
// exit request end it at once), ms.
constexpr int FTP_IDLE_WAIT_MS = 5000;

enum : int {
    FTP_PHASE_WAITING = 0,
    FTP_PHASE_CHECKING = 1,
    FTP_PHASE_TRANSFERRING = 2,
    FTP_PHASE_DONE = 3,
    FTP_PHASE_FINISHING = 255,
};
struct FtpThread {
    int phase;
};

// FtpState (shell.h), each one short hold of mx_FTP.
int32_t ftp_state_read();
void ftp_state_write(int32_t value);
// Argument text of the ftpput run into `out` (SHELL_CMDLINE_SIZE bytes):
// user, password, port, server, remote name and staging file, each outside
// value one quoted word, standard error joined to the output. Length, or -1
// when it does not fit.
int ftp_build_upload_args(char *out, size_t out_size);
// One FTP step; true when it changed something, false when it found nothing to do.
bool ftp_step(FtpThread *f);
// Ends the FTP thread's idle wait (a start request). Callable at any time.
void ftp_thread_wake();
// Thread body: "> FTP Thread ...", steps until ExitRequest, then idles.
void *my_ftp_thread(void *);
