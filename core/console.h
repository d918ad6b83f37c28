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
