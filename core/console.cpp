#include "core/console.h"

#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/runtime.h"
#include "core/util.h"

namespace
{

constexpr size_t RESET_LEN = sizeof(CLR_RESET) - 1;
// Longest colour code a print starts with ("\033[32m" and its kin).
constexpr size_t PRINT_COLOUR_MAX = 8;

thread_local ConsoleHold *Held = nullptr;

void write_all(const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, text, len);
        if (n <= 0)
            return; // a console that is gone must not stop the caller
        text += n;
        len -= static_cast<size_t>(n);
    }
}

// The event log's ring and the line being assembled, under their own lock:
// console writes come from every thread, and no other lock is held with it.
pthread_mutex_t mx_EventLog = PTHREAD_MUTEX_INITIALIZER;
EventLine EventRing[EVENT_LOG_LINES];
uint32_t EventNextSeq = 1; // seq of the next line to be stored
char EventPending[EVENT_LINE_SIZE];
size_t EventPendingLen = 0;
// Colour codes are skipped, also when one is split between two writes.
enum EscapeState { ESC_NONE, ESC_START, ESC_CSI };
EscapeState EventEscape = ESC_NONE;

// Local time = the process clock + this (the board's clock may differ from
// the process clock when its clock was set; 8 h before it is known).
std::atomic<int64_t> BoardOffset{8 * 3600};

void event_store_pending()
{
    EventLine *l = &EventRing[(EventNextSeq - 1) % EVENT_LOG_LINES];
    l->time = console_board_time();
    l->seq = EventNextSeq++;
    memcpy(l->text, EventPending, EventPendingLen);
    l->text[EventPendingLen] = '\0';
    EventPendingLen = 0;
}

void held_flush(ConsoleHold *h)
{
    fflush(stdout);
    write_all(h->buf, h->len);
    h->len = 0;
}

void held_at_exit()
{
    if (Held != nullptr)
        held_flush(Held);
}

// One finished piece of console text: into the hold when there is one
// (written early when it would not fit), else straight to the console; and
// into the event log. Text that comes through stdout itself has nothing of
// stdout's before it to flush.
void emit(const char *text, size_t len, bool flush_stdio = true)
{
    event_log_feed(text, len);
    ConsoleHold *h = Held;
    if (h == nullptr) {
        if (flush_stdio)
            fflush(stdout); // keep plain stdio prints before this one in order
        write_all(text, len);
        return;
    }
    if (h->len + len > h->cap)
        held_flush(h);
    if (h->len == 0)
        h->first_ms = get_time_ms();
    if (len > h->cap) {
        write_all(text, len);
        return;
    }
    memcpy(h->buf + h->len, text, len);
    h->len += len;
}

// Standard output runs through here (console_capture_start): plain prints
// reach the event log and a hold of the calling thread like the others.
ssize_t capture_write(void *, const char *buf, size_t size)
{
    emit(buf, size, false);
    return static_cast<ssize_t>(size);
}

// Colour code, message and reset code go out in one write, so a line of
// another thread can never land inside this one. The message keeps room for
// the reset code: a cut message never leaves the console coloured.
void print_coloured(const char *colour, const char *fmt, va_list ap)
{
    char buf[PRINT_COLOUR_MAX + PRINT_BUF_SIZE];
    size_t head = strlen(colour);
    if (head > PRINT_COLOUR_MAX)
        head = PRINT_COLOUR_MAX;
    memcpy(buf, colour, head);
    char *text = buf + head;
    pthread_mutex_lock(&mx_Print);
    int n = vsnprintf(text, PRINT_BUF_SIZE - RESET_LEN, fmt, ap);
    pthread_mutex_unlock(&mx_Print);
    size_t len = n < 0 ? 0 : static_cast<size_t>(n);
    if (len > PRINT_BUF_SIZE - RESET_LEN - 1)
        len = PRINT_BUF_SIZE - RESET_LEN - 1;
    memcpy(text + len, CLR_RESET, RESET_LEN);
    len += RESET_LEN;
    emit(buf, head + len);
}

} // namespace

void print_green(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    print_coloured(CLR_GREEN, fmt, ap);
    va_end(ap);
}

void print_yellow(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    print_coloured(CLR_YELLOW, fmt, ap);
    va_end(ap);
}

void print_red(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    print_coloured(CLR_RED, fmt, ap);
    va_end(ap);
}

void print_hex_bytes(const char *label, const uint8_t *bytes, size_t count)
{
    if (count > HEX_DUMP_MAX_BYTES)
        count = HEX_DUMP_MAX_BYTES;
    char groups[HEX_DUMP_MAX_BYTES * 4 + 1];
    for (size_t i = 0; i < count; i++)
        snprintf(groups + i * 4, 5, "[%02X]", bytes[i]);
    groups[count * 4] = '\0';
    printf("%s %s\n", label, groups);
}

void console_write(const char *text, size_t len)
{
    emit(text, len);
}

void print_plain(const char *fmt, ...)
{
    char buf[PRINT_BUF_SIZE];
    va_list ap;
    va_start(ap, fmt);
    pthread_mutex_lock(&mx_Print);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    pthread_mutex_unlock(&mx_Print);
    va_end(ap);
    size_t len = n < 0 ? 0 : static_cast<size_t>(n);
    if (len > sizeof(buf) - 1)
        len = sizeof(buf) - 1;
    emit(buf, len);
}

void console_hold_begin(ConsoleHold *h)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { atexit(held_at_exit); });
    Held = h;
}

ConsoleHold *console_hold_pause()
{
    ConsoleHold *h = Held;
    Held = nullptr;
    return h;
}

ConsoleHold *console_hold_end()
{
    ConsoleHold *h = console_hold_pause();
    if (h != nullptr)
        console_hold_flush(h);
    return h;
}

void console_hold_flush(ConsoleHold *h)
{
    if (h->len > 0)
        held_flush(h);
}

void print_banner(const char *text)
{
    printf("%s%s%s\n", CLR_BG_YELLOW, text, CLR_BG_BLACK);
}

void console_capture_start()
{
    cookie_io_functions_t io = {nullptr, capture_write, nullptr, nullptr};
    FILE *f = fopencookie(nullptr, "w", io);
    if (f == nullptr)
        return; // the console works as before, without the log
    setvbuf(f, nullptr, _IONBF, 0);
    fflush(stdout);
    stdout = f;
}

void event_log_feed(const char *text, size_t len)
{
    pthread_mutex_lock(&mx_EventLog);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // ESC "[" parameters and a final byte 0x40..0x7E; ESC and one byte otherwise.
        switch (EventEscape) {
        case ESC_START:
            EventEscape = c == '[' ? ESC_CSI : ESC_NONE;
            continue;
        case ESC_CSI:
            if (c >= 0x40 && c <= 0x7E)
                EventEscape = ESC_NONE;
            continue;
        case ESC_NONE:
            break;
        }
        if (c == 0x1B) {
            EventEscape = ESC_START;
            continue;
        }
        if (c == '\n') {
            if (EventPendingLen > 0)
                event_store_pending(); // blank lines say nothing
            continue;
        }
        if (c == '\r')
            continue;
        if (EventPendingLen < EVENT_LINE_SIZE - 1)
            EventPending[EventPendingLen++] = static_cast<char>(c);
    }
    pthread_mutex_unlock(&mx_EventLog);
}

size_t event_log_copy(EventLine *out, size_t max, uint32_t after_seq)
{
    pthread_mutex_lock(&mx_EventLog);
    uint32_t last = EventNextSeq - 1;
    uint32_t first = last >= EVENT_LOG_LINES ? last - EVENT_LOG_LINES + 1 : 1;
    if (after_seq + 1 > first)
        first = after_seq + 1;
    size_t n = 0;
    for (uint32_t s = first; s <= last && n < max; s++)
        out[n++] = EventRing[(s - 1) % EVENT_LOG_LINES];
    pthread_mutex_unlock(&mx_EventLog);
    return n;
}

void event_log_clear()
{
    pthread_mutex_lock(&mx_EventLog);
    EventNextSeq = 1;
    EventPendingLen = 0;
    EventEscape = ESC_NONE;
    pthread_mutex_unlock(&mx_EventLog);
}

void console_set_board_offset(int64_t seconds)
{
    BoardOffset.store(seconds, std::memory_order_relaxed);
}

int64_t console_board_time()
{
    return static_cast<int64_t>(time(nullptr)) + BoardOffset.load(std::memory_order_relaxed);
}

void console_format_time(int64_t t, char *out, size_t size)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    if (gmtime_r(&tt, &tm) == nullptr) {
        snprintf(out, size, "-");
        return;
    }
    snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}
