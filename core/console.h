// Console of the board: the process's standard output is the serial debug
// console, so every message here is part of the observable behaviour.
#pragma once

#include <cstddef>
#include <cstdint>

// ANSI codes the console understands.
#define CLR_GREEN "\033[32m"
#define CLR_YELLOW "\033[33m"
#define CLR_RED "\033[31m"
#define CLR_RESET "\033[0m"
#define CLR_BG_YELLOW "\033[43m"
#define CLR_BG_BLACK "\033[40m"

// Formatted text plus the reset code must fit this buffer; longer messages
// are cut so that the reset code always follows.
constexpr size_t PRINT_BUF_SIZE = 5120;
// One "[%02X]" group is 4 characters; this keeps a dump under one print buffer.
constexpr size_t HEX_DUMP_MAX_BYTES = 1279;

// Colour code, the formatted text, then the reset code; no line end added.
void print_green(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_yellow(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_red(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// "%s %s\n": label, then one "[%02X]" group per byte (at most 1,279 bytes).
void print_hex_bytes(const char *label, const uint8_t *bytes, size_t count);

// Writes the whole text to the console in one write (as far as the console
// takes it): ready-made lines that must not mix with other threads' lines.
void console_write(const char *text, size_t len);

// Plain text (printf's format), no colour: the same line a printf gives,
// but it honours a hold of the calling thread.
void print_plain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A hold gathers the calling thread's console lines (print_plain, print_*,
// console_write) in its buffer, in order, for one write of many lines: a
// server that prints several lines per request then pays one system call
// for the lines of many requests (a console write costs far more than the
// formatting). Between console_hold_begin and console_hold_pause or _end the
// thread's lines go into the hold; a hold that fills is written early, and
// console_hold_end writes it and ends it. Lines printed with plain printf
// join the hold too once console_capture_start has run; without it (the
// capture could not be set up) they are not held and go out first.
// A hold still in force when its thread calls exit is written by exit.
struct ConsoleHold {
    char *buf;
    size_t cap;
    size_t len;
    uint64_t first_ms; // get_time_ms when the oldest held line came
};
// Lines go into `h` from now on, after what it already holds.
void console_hold_begin(ConsoleHold *h);
// Lines go straight to the console again; `h` keeps what it holds. Returns
// the hold that was in force (null when none).
ConsoleHold *console_hold_pause();
// Writes what the hold in force gathered and ends it; returns that hold
// (null when none), for a console_hold_begin after a call outside.
ConsoleHold *console_hold_end();
// Writes what `h` holds (a hold not in force, or the one in force).
void console_hold_flush(ConsoleHold *h);

// Start banner of a thread: yellow background, text, black background, line end.
void print_banner(const char *text);

// The event log: the last EVENT_LOG_LINES console lines, colour codes and
// carriage returns stripped, each stamped with the board time, in a fixed
// ring in memory. Every console write of the process feeds it once
// console_capture_start has put the standard output through it.
constexpr int EVENT_LOG_LINES = 300;
// A longer line is kept cut to this (terminator included).
constexpr size_t EVENT_LINE_SIZE = 160;
struct EventLine {
    int64_t time; // board time, local, seconds since 1970
    uint32_t seq; // 1 for the first line since start, counting on
    char text[EVENT_LINE_SIZE];
};
// Puts stdout (unbuffered, as before) through the event log. Call once at
// start, before any thread.
void console_capture_start();
// Adds console output to the ring; lines end at "\n", the rest waits for
// the next write. The console itself is not written.
void event_log_feed(const char *text, size_t len);
// Copies at most `max` lines with seq > after_seq, oldest first; the count.
size_t event_log_copy(EventLine *out, size_t max, uint32_t after_seq);
// Empties the ring (tests).
void event_log_clear();

// The board time: the system clock as the board's clock reads it, in local
// time. The clock Part learns the board's offset from "date" and tells it
// here; until then the process clock plus the local offset is used.
void console_set_board_offset(int64_t seconds);
int64_t console_board_time();
// "YYYY-MM-DD hh:mm:ss" of a board time into out (20 bytes at least).
void console_format_time(int64_t t, char *out, size_t size);
