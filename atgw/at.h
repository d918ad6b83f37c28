// AT-command interpreter of work mode 0: assembles command lines from the
// host's serial port, looks them up in AtCommandTable and lets the handler
// answer on the same port.
#pragma once

#include <cstddef>
#include <cstdint>

// Descriptor of the host's serial port, -1 until the thread has opened it.
extern int nATC_Fd;

#define AT_PORT_PATH "/dev/ttyS5"
// A line holds up to 1,199 characters plus its terminator.
constexpr size_t AT_LINE_SIZE = 1200;
constexpr size_t AT_LINE_MAX_CHARS = AT_LINE_SIZE - 1;
// The port is read in chunks of this many bytes.
constexpr size_t AT_READ_CHUNK = 256;
// Longest reply: a 600-byte data read as hex (1,200) plus its frame, 1,219
// characters; the rest is headroom so the reply is never cut.
constexpr size_t AT_REPLY_SIZE = 1280;
// Entries examined by the dispatcher at most.
constexpr int AT_TABLE_MAX = 100;
// Longest wait of the thread for bytes, ms; the exit request ends it early.
constexpr int AT_IDLE_POLL_MS = 60000;
// Pause after the port reports a hang-up, which it does at once in every poll.
constexpr int AT_HANGUP_REST_MS = 500;
// Longest wait for the port to take a reply when the host stops reading, ms.
constexpr int AT_REPLY_WAIT_MS = 2000;
// Console log of a dispatched line: whole up to this length, else cut.
constexpr size_t AT_LOG_WHOLE_MAX = 29;
constexpr size_t AT_LOG_CUT_CHARS = 30;

// The common replies.
#define AT_OK "\r\nOK\r\n"
#define AT_ERROR "\r\nERROR\r\n"
#define AT_ILLEGAL "\r\nIllegal Command\r\nERROR\r\n"

// A handler gets the text after the command text (may cut it in place),
// writes its reply with at_reply, returns 1 on success, 0 or -1 on failure.
typedef int (*AtHandler)(char *args);

struct AtCommand {
    const char *text; // nullptr ends the table
    AtHandler handler;
};
extern const AtCommand AtCommandTable[];

// Line under assembly; survives between reads.
struct AtLine {
    char text[AT_LINE_SIZE];
    size_t fill;
};

// Thread body: opens the port (exit 255 when it cannot), greets the host and
// serves lines until ExitRequest, then idles.
void *at_command_thread(void *);

// One read of up to AT_READ_CHUNK bytes from `fd` into `line`; echoed back
// first when `echo` is non-zero. 0 when a line was completed and copied to
// `dest` (AT_LINE_SIZE bytes, terminated), -1 when none is complete yet.
int at_read_line_from(int fd, AtLine *line, uint8_t echo, char *dest);
// The same on nATC_Fd with the thread's line and the Echo setting.
int at_read_line(char *dest);

// Upper-cases the command part: the text before the first "=" when that is
// not the first character, else the whole line.
void at_upper_command(char *line);
// "atcomm >> %s\n" (cut after 30 characters as "*atcomm >> %s\r\n"), with
// secrets of the line masked.
void at_log_line(const char *line);
// Handler result of the first entry whose text starts the line; else the
// Illegal Command reply and -1.
int at_dispatch(char *line);

// printf-formatted reply written whole to nATC_Fd (cut at AT_REPLY_SIZE - 1).
void at_reply(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
