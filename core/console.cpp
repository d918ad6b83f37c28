#include "core/console.h"

#include <unistd.h>

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
// (written early when it would not fit), else straight to the console.
void emit(const char *text, size_t len)
{
    ConsoleHold *h = Held;
    if (h == nullptr) {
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
