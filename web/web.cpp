#include "web/web.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/sock.h"
#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/auth.h"
#include "system/fw_update.h"
#include "system/stats.h"
#include "web/http.h"
#include "web/login.h"
#include "web/pages.h"

int (*WebFirmwareInstall)() = do_fw_update;

namespace
{

constexpr int32_t HEADER_TEXT_MAX = WEB_HEADER_SIZE - 1;
// Bytes of a connection's input dropped per step once its request is
// complete (an ignored request, a closing connection, a refused body); the
// kernel drops them without copying.
constexpr size_t DISCARD_CHUNK = 256 * 1024;

// Result of one read of a connection.
enum ReadResult { READ_DATA, READ_END, READ_NONE };

// One receive: buf null drops up to len bytes in the kernel (MSG_TRUNC).
ReadResult read_some(int sd, char *buf, size_t len, ssize_t *got)
{
    if (len == 0)
        return READ_END; // a full header buffer counts as a disconnect
    ssize_t n = recv(sd, buf, len, MSG_DONTWAIT | (buf == nullptr ? MSG_TRUNC : 0));
    *got = n;
    if (n > 0)
        return READ_DATA;
    if (n == 0)
        return READ_END;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return READ_NONE;
    return READ_END; // reset by the peer: nothing more will come
}

// Input after a complete request is read and dropped, so the close never
// finds unread bytes (which would reset the connection under the response).
ReadResult discard_input(int sd)
{
    ssize_t got = 0;
    return read_some(sd, nullptr, DISCARD_CHUNK, &got);
}

// The accept time, known from the activity time the accept step set, is
// taken at the connection's first step, before anything moves it.
void note_start(ConnectionElement *e)
{
    WebConnection *w = web_conn(e);
    if (w->started)
        return;
    w->started = 1;
    w->phase_ms = e->activity_ms - ACCEPT_ACTIVITY_MS;
}

// Milliseconds since the accept (RECV_HEADER) or the body's start.
int32_t ms_since_phase(const ConnectionElement *e, uint64_t now)
{
    const WebConnection *w = web_conn(e);
    uint32_t start = w->started ? w->phase_ms : e->activity_ms - ACCEPT_ACTIVITY_MS;
    return static_cast<int32_t>(static_cast<uint32_t>(now) - start);
}

// Milliseconds left until the header limit or the body's pace is missed.
int32_t phase_left_ms(const ConnectionElement *e, uint64_t now)
{
    const WebConnection *w = web_conn(e);
    int32_t since = ms_since_phase(e, now);
    if (e->state == RECV_HEADER)
        return static_cast<int32_t>(WEB_HEADER_LIMIT_MS) - since;
    // The moment the bytes so far stop being enough.
    int64_t covered = static_cast<int64_t>(WEB_BODY_PACE_GRACE_MS) +
                      static_cast<int64_t>(w->body_received) * 1000 / WEB_BODY_MIN_BYTES_PER_S;
    int64_t left = covered - since;
    return left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
}

ConnectionElement *web_close(ElementQueue *q, ConnectionElement *e)
{
    WebConnection *w = web_conn(e);
    if (w->peer_slot != 0)
        stats_peer_close(SVC_WEB, web_peer_slot(e));
    free(w->body);
    w->body = nullptr;
    web_output_free(e);
    return queue_close_remove(q, e);
}

bool idle_expired(const ConnectionElement *e, uint64_t now)
{
    if (elem_ms_since(e, now) >= static_cast<int32_t>(WEB_IDLE_MS))
        return true;
    return (e->state == RECV_HEADER || e->state == RECV_BODY) && phase_left_ms(e, now) <= 0;
}

ConnectionElement *close_idle(ElementQueue *q, ConnectionElement *e)
{
    unsigned port = ntohs(e->peer.sin_port);
    print_plain("> > Web Queue len =%d, Close connection: [%s:%u] Timeout!!!\n", q->count - 1,
                ip_to_str(e->peer.sin_addr.s_addr), port);
    return web_close(q, e);
}

ConnectionElement *close_disconnected(ElementQueue *q, ConnectionElement *e)
{
    print_yellow("client disconnect!!!\n");
    return web_close(q, e);
}

// Output handed over: the peer gets the end of the stream at once and the
// socket is closed after the linger (or when the peer closes first).
void enter_closing(ConnectionElement *e, uint64_t now)
{
    shutdown(e->socket, SHUT_WR);
    e->state = CLOSING;
    web_conn(e)->header_len = 0;
    elem_set_activity(e, now, web_conn(e)->refused ? WEB_REFUSED_DRAIN_MS : WEB_LINGER_MS);
}

ConnectionElement *step_ready(ElementQueue *q, ConnectionElement *e, uint64_t now);

ConnectionElement *step_sending(ElementQueue *q, ConnectionElement *e, uint64_t now)
{
    int progress = 0;
    int r = web_conn(e)->quiet ? 0 : web_output_write(e, &progress);
    if (r < 0)
        return web_close(q, e);
    if (r > 0) {
        web_output_free(e);
        enter_closing(e, now);
        return queue_next(q, e);
    }
    if (progress)
        elem_set_activity(e, now, 0);
    else if (idle_expired(e, now))
        return close_idle(q, e);
    return queue_next(q, e);
}

// The response made goes out now; without one the connection closes.
ConnectionElement *send_output(ElementQueue *q, ConnectionElement *e, uint64_t now)
{
    if (web_conn(e)->out == nullptr) {
        enter_closing(e, now);
        return queue_next(q, e);
    }
    // A page leaves as soon as it is ready: the first write happens now.
    e->state = SENDING;
    elem_set_activity(e, now, 0);
    return step_sending(q, e, now);
}

ConnectionElement *step_ready(ElementQueue *q, ConnectionElement *e, uint64_t now)
{
    if (http_response_entry(e) < 0)
        return web_close(q, e);
    return send_output(q, e, now);
}

// The whole body is there (possibly with the header already).
ConnectionElement *body_complete(ElementQueue *q, ConnectionElement *e, uint64_t now)
{
    WebConnection *w = web_conn(e);
    print_yellow("Web Post recv. bytes (%d)\n", w->content_length);
    if (web_auth_body_path(w->page_path)) {
        web_auth_post_body(e);
        free(w->body);
        w->body = nullptr;
        return send_output(q, e, now);
    }
    // The install prints from other modules and may reboot the board:
    // everything before it is on the console first.
    ConsoleHold *held = console_hold_end();
    web_post_get_contents(e);
    if (held != nullptr)
        console_hold_begin(held);
    free(w->body);
    w->body = nullptr;
    if (exit_requested()) {
        // An installed image: the board goes down, the upload gets no answer.
        e->state = CLOSING;
        elem_set_activity(e, now, WEB_LINGER_MS);
        return queue_next(q, e);
    }
    e->state = READY;
    elem_set_activity(e, now, 0);
    return step_ready(q, e, now);
}

// Another connection of `q` is receiving a body.
bool body_in_progress(ElementQueue *q, const ConnectionElement *self)
{
    ConnectionElement *e = q->oldest;
    for (int32_t i = 0; i < q->count && e != nullptr; i++, e = queue_next(q, e))
        if (e != self && e->state == RECV_BODY)
            return true;
    return false;
}

ConnectionElement *start_body(ElementQueue *q, ConnectionElement *e, uint64_t now)
{
    WebConnection *w = web_conn(e);
    int32_t cl = w->content_length;
    // One image in memory at a time: a second upload is answered at once
    // with the page it was sent to (the refusal page), without its body.
    if (cl > w->header_len - w->header_end && body_in_progress(q, e)) {
        print_red("%s upload refused: another one is being received\n", "web_loop");
        w->refused = 1;
        e->state = READY;
        return step_ready(q, e, now);
    }
    w->phase_ms = static_cast<uint32_t>(now);
    w->body = static_cast<char *>(my_malloc(static_cast<size_t>(cl) + 1, "HTTP Post"));
    w->body[cl] = '\0';
    int32_t early = w->header_len - w->header_end;
    if (early > cl)
        early = cl;
    memcpy(w->body, w->header + w->header_end, static_cast<size_t>(early));
    w->body_received = early;
    e->state = RECV_BODY;
    if (w->body_received == cl)
        return body_complete(q, e, now);
    return queue_next(q, e);
}

ConnectionElement *header_complete(ElementQueue *q, ConnectionElement *e, uint64_t now)
{
    WebConnection *w = web_conn(e);
    if (http_request(e) != 0)
        return web_close(q, e);
    switch (w->method) {
    case METHOD_GET:
        e->state = READY;
        return step_ready(q, e, now);
    case METHOD_POST:
        if (web_auth_post_gate(e) != 0) {
            // Refused before any body is held: the body still coming is
            // drained while the answer goes out, as for a refused upload.
            w->refused = 1;
            return send_output(q, e, now);
        }
        return start_body(q, e, now);
    default:
        // Never answered; the idle limit counts from the complete request,
        // whatever the peer sends after it.
        w->ignored = 1;
        return queue_next(q, e);
    }
}

ConnectionElement *step_recv_header(ElementQueue *q, ConnectionElement *e, uint64_t now)
{
    WebConnection *w = web_conn(e);
    ReadResult r;
    ssize_t got = 0;
    if (w->quiet)
        r = READ_NONE;
    else if (w->ignored)
        r = discard_input(e->socket);
    else
        r = read_some(e->socket, w->header + w->header_len,
                      static_cast<size_t>(HEADER_TEXT_MAX - w->header_len), &got);
    if (r == READ_END)
        return close_disconnected(q, e);
    if (got > 0)
        stats_peer_rx(SVC_WEB, web_peer_slot(e), static_cast<uint64_t>(got));
    if (r == READ_NONE || w->ignored) {
        if (idle_expired(e, now))
            return close_idle(q, e);
        return queue_next(q, e);
    }
    elem_set_activity(e, now, 0);
    w->header_len += static_cast<int32_t>(got);
    w->header[w->header_len] = '\0';
    const void *end = memmem(w->header, static_cast<size_t>(w->header_len), "\r\n\r\n", 4);
    if (end == nullptr)
        return queue_next(q, e);
    w->header_end = static_cast<int32_t>(static_cast<const char *>(end) - w->header) + 4;
    return header_complete(q, e, now);
}

ConnectionElement *step_recv_body(ElementQueue *q, ConnectionElement *e, uint64_t now)
{
    WebConnection *w = web_conn(e);
    ssize_t got = 0;
    ReadResult r = w->quiet
                       ? READ_NONE
                       : read_some(e->socket, w->body + w->body_received,
                                   static_cast<size_t>(w->content_length - w->body_received), &got);
    if (r == READ_END)
        return close_disconnected(q, e);
    if (got > 0)
        stats_peer_rx(SVC_WEB, web_peer_slot(e), static_cast<uint64_t>(got));
    if (r == READ_NONE) {
        if (idle_expired(e, now))
            return close_idle(q, e);
        return queue_next(q, e);
    }
    elem_set_activity(e, now, 0);
    w->body_received += static_cast<int32_t>(got);
    if (w->body_received == w->content_length)
        return body_complete(q, e, now);
    return queue_next(q, e);
}

ConnectionElement *step_closing(ElementQueue *q, ConnectionElement *e, uint64_t now)
{
    if ((!web_conn(e)->quiet && discard_input(e->socket) == READ_END) || elem_ms_since(e, now) >= 0)
        return web_close(q, e);
    return queue_next(q, e);
}

// One step of one connection; returns the connection to visit next.
ConnectionElement *web_step(ElementQueue *q, ConnectionElement *e, uint64_t now)
{
    note_start(e);
    switch (e->state) {
    case RECV_HEADER:
        return step_recv_header(q, e, now);
    case RECV_BODY:
        return step_recv_body(q, e, now);
    case READY:
        return step_ready(q, e, now);
    case SENDING:
        return step_sending(q, e, now);
    case CLOSING:
        return step_closing(q, e, now);
    default:
        e->state = RECV_HEADER;
        web_conn(e)->header_len = 0;
        print_red("%s UnKnow curconn->state!\n", "web_loop");
        return queue_next(q, e);
    }
}

short poll_events(int32_t state)
{
    return state == SENDING || state == READY ? POLLOUT : POLLIN;
}

// Milliseconds until the connection's time limit (0 when passed).
int ms_to_limit(const ConnectionElement *e, uint64_t now)
{
    if (e->state == READY)
        return 0;
    int32_t since = elem_ms_since(e, now);
    int32_t limit = e->state == CLOSING ? 0 : static_cast<int32_t>(WEB_IDLE_MS);
    int32_t left = since >= limit ? 0 : limit - since;
    if (e->state == RECV_HEADER || e->state == RECV_BODY) {
        int32_t phase = phase_left_ms(e, now);
        left = phase < left ? (phase < 0 ? 0 : phase) : left;
    }
    return left;
}

// How long `e` has kept a slot without getting on, for giving it up to a
// waiting client; -1 when it must keep it (an upload on its way, an answer
// being finished).
int32_t stuck_ms(const ConnectionElement *e, uint64_t now)
{
    if (e->state == RECV_HEADER)
        return ms_since_phase(e, now);
    if (e->state == SENDING)
        return elem_ms_since(e, now);
    return -1;
}

// ------------------------------------------------------------ request parsing

bool line_end(char c)
{
    return c == '\r' || c == '\n' || c == '\0';
}

// Cuts the text at p (a separator or the line end) and returns where the
// rest of the header starts.
char *cut_at(char *p)
{
    if (*p == '\0')
        return p;
    *p = '\0';
    return p + 1;
}

// Start of a header value: after the next ":" and one space. Null without ":".
char *header_value(char *name)
{
    char *colon = strchr(name, ':');
    if (colon == nullptr)
        return nullptr;
    colon++;
    if (*colon == ' ')
        colon++;
    return colon;
}

int16_t pos_of(const WebConnection *w, const char *p)
{
    return static_cast<int16_t>(p - w->header);
}

void parse_method(WebConnection *w, char **p)
{
    w->method = METHOD_OTHER;
    for (int32_t m = METHOD_GET; m <= METHOD_OTHER; m++) {
        size_t n = strlen(HttpStrings[m]);
        if (strncmp(w->header, HttpStrings[m], n) == 0) {
            w->method = m;
            *p = w->header + n;
            break;
        }
    }
    while (**p == ' ')
        (*p)++;
}

// Target and query of the request line; returns the rest of the header.
char *parse_target(WebConnection *w, char *p)
{
    w->target = pos_of(w, p);
    w->query = WEB_NO_POS;
    while (*p != '?' && *p != ' ' && !line_end(*p))
        p++;
    if (*p != '?')
        return cut_at(p);
    *p++ = '\0';
    w->query = pos_of(w, p);
    while (*p != ' ' && !line_end(*p))
        p++;
    return cut_at(p);
}

// Finds the cookie value; returns where its line is to be cut (the caller
// cuts it once the other header searches are done), or null.
char *parse_cookies(WebConnection *w, char *rest)
{
    w->cookies = WEB_NO_POS;
    char *name = strstr(rest, "Cookie");
    char *value = name != nullptr ? header_value(name) : nullptr;
    if (value == nullptr)
        return nullptr;
    w->cookies = pos_of(w, value);
    return strchr(value, '\r');
}

// Content-Length of a POST: plain decimal digits, at most WEB_POST_MAX_BYTES;
// anything else (a sign, no digits, other characters, too large) is refused,
// since the body buffer is sized from it. Returns the end of the value, or
// null when refused.
char *parse_content_length(WebConnection *w, char *value)
{
    char *p = value;
    int64_t n = 0;
    while (*p >= '0' && *p <= '9' && n <= WEB_POST_MAX_BYTES) {
        n = n * 10 + (*p - '0');
        p++;
    }
    char *end = p;
    while (*p == ' ' || *p == '\t')
        p++;
    if (end == value || !line_end(*p) || n > WEB_POST_MAX_BYTES)
        return nullptr;
    w->content_length = static_cast<int32_t>(n);
    return end;
}

int parse_post_header(WebConnection *w, char *rest)
{
    // Only the header: body bytes that came with it stay off the console.
    int shown = static_cast<int>(w->header + w->header_end - rest);
    print_plain("web post>>\n%.*s\n", shown > 0 ? shown : 0, rest);
    w->content_length = 0;
    w->boundary = WEB_NO_POS;
    char *name = strstr(rest, "Content-Length");
    if (name == nullptr)
        return 0;
    char *value = header_value(name);
    char *end = value != nullptr ? parse_content_length(w, value) : nullptr;
    if (end == nullptr) {
        print_red("%s Content-Length refused (at most %d bytes)\n", "http_request",
                  WEB_POST_MAX_BYTES);
        return -1;
    }
    print_plain("WEB content-length=%d\r\n", w->content_length);
    char *b = strstr(end, "boundary");
    char *eq = b != nullptr ? strchr(b, '=') : nullptr;
    if (eq == nullptr)
        return 0;
    char *p = eq + 1;
    while (*p == '-')
        p++;
    w->boundary = pos_of(w, p);
    while (!line_end(*p))
        p++;
    *p = '\0';
    print_plain("WEB content boundary=%s\r\n", w->header + w->boundary);
    return 0;
}

void copy_page_path(WebConnection *w)
{
    const char *target = w->header + w->target;
    size_t n = strlen(target);
    w->path_too_long = n >= static_cast<size_t>(WEB_PAGE_PATH_SIZE) ? 1 : 0;
    if (w->path_too_long)
        n = WEB_PAGE_PATH_SIZE - 1;
    memcpy(w->page_path, target, n);
    w->page_path[n] = '\0';
}

} // namespace

void web_accepted(ConnectionElement *e, uint64_t now_ms)
{
    web_conn(e)->peer_slot = static_cast<int8_t>(stats_peer_open(SVC_WEB, &e->peer, now_ms) + 1);
}

int http_request(ConnectionElement *e)
{
    WebConnection *w = web_conn(e);
    char *p = w->header;
    parse_method(w, &p);
    char *rest = parse_target(w, p);
    w->cookies = WEB_NO_POS;
    w->boundary = WEB_NO_POS;
    // An upload needs the session too once the board has a password.
    char *cookie_end = nullptr;
    if (w->method == METHOD_GET || (w->method == METHOD_POST && auth_enabled()))
        cookie_end = parse_cookies(w, rest);
    if (w->method == METHOD_POST && parse_post_header(w, rest) != 0)
        return -1;
    if (cookie_end != nullptr)
        *cookie_end = '\0';
    copy_page_path(w);
    print_plain("*** Web Page='%s'\n", w->page_path);
    if (w->query != WEB_NO_POS)
        print_plain("*** Web Params='%s'\n", w->header + w->query);
    if (w->cookies != WEB_NO_POS)
        print_plain("*** Web Cookies='%s'\n", w->header + w->cookies);
    print_plain("*** Web Content Length='%d'\n", w->content_length);
    return 0;
}

int web_post_get_contents(ConnectionElement *e)
{
    WebConnection *w = web_conn(e);
    if (w->body == nullptr)
        return -1;
    if (strcmp(w->page_path, RESTORE_PAGE_PATH) == 0)
        return web_restore_settings(w->body, static_cast<size_t>(w->content_length)) < 0 ? -1 : 0;
    const void *end = memmem(w->body, static_cast<size_t>(w->content_length), "\r\n\r\n", 4);
    if (end == nullptr) {
        print_red("Iellgal POST head!\n");
        return -1;
    }
    int32_t head_len = static_cast<int32_t>(static_cast<const char *>(end) - w->body) + 4;
    int32_t image_len = w->content_length - head_len;
    print_green("head len=%d\n", head_len);
    print_green("Real Fw dlen=%d\n", image_len);
    // One image in flight: a TFTP transfer that is receiving keeps the
    // staging file, and this upload gets the refusal page.
    if (!fw_stage_claim(FW_STAGER_WEB)) {
        print_red("%s: %s\n", "web_post_get_contents", fw_result_text(FW_STAGE_BUSY));
        return -1;
    }
    FILE *f = fopen(FirmwareTempPath, "wb");
    size_t written = 0;
    if (f != nullptr) {
        written = fwrite(w->body + head_len, 1, static_cast<size_t>(image_len), f);
        if (fclose(f) != 0)
            written = 0;
    }
    if (f == nullptr || written != static_cast<size_t>(image_len)) {
        print_red("%s fread error\n", "web_post_get_contents");
        fw_stage_release(FW_STAGER_WEB);
        return -1;
    }
    WebFirmwareInstall();
    fw_stage_release(FW_STAGER_WEB);
    return 0;
}

int web_poll_fill(ElementQueue *q, struct pollfd *fds, int max)
{
    int n = 0;
    ConnectionElement *e = q->oldest;
    for (int32_t i = 0; i < q->count && e != nullptr && n < max; i++) {
        fds[n].fd = e->socket;
        fds[n].events = poll_events(e->state);
        fds[n].revents = 0;
        n++;
        e = queue_next(q, e);
    }
    return n;
}

void web_poll_result(ElementQueue *q, const struct pollfd *fds, int n)
{
    ConnectionElement *e = q->oldest;
    for (int i = 0; i < q->count && e != nullptr && i < n; i++, e = queue_next(q, e))
        web_conn(e)->quiet = fds[i].revents == 0 ? 1 : 0;
}

int web_crowded_ms(ElementQueue *q)
{
    uint64_t now = get_time_ms();
    int best = -1;
    ConnectionElement *e = q->oldest;
    for (int32_t i = 0; i < q->count && e != nullptr; i++, e = queue_next(q, e)) {
        int32_t stuck = stuck_ms(e, now);
        if (stuck < 0)
            continue;
        int32_t left = static_cast<int32_t>(WEB_CROWDED_GRACE_MS) - stuck;
        int ms = left < 0 ? 0 : left;
        if (best < 0 || ms < best)
            best = ms;
    }
    return best;
}

int web_make_room(ElementQueue *q)
{
    uint64_t now = get_time_ms();
    ConnectionElement *victim = nullptr;
    int32_t longest = static_cast<int32_t>(WEB_CROWDED_GRACE_MS) - 1;
    ConnectionElement *e = q->oldest;
    for (int32_t i = 0; i < q->count && e != nullptr; i++, e = queue_next(q, e)) {
        int32_t stuck = stuck_ms(e, now);
        if (stuck > longest) {
            longest = stuck;
            victim = e;
        }
    }
    if (victim == nullptr)
        return 0;
    close_idle(q, victim);
    return 1;
}

int web_timeout_ms(ElementQueue *q)
{
    uint64_t now = get_time_ms();
    int best = -1;
    ConnectionElement *e = q->oldest;
    for (int32_t i = 0; i < q->count && e != nullptr; i++) {
        int ms = ms_to_limit(e, now);
        if (best < 0 || ms < best)
            best = ms;
        e = queue_next(q, e);
    }
    return best;
}

void web_loop(int listen_sd, ElementQueue *q)
{
    (void)listen_sd;
    uint64_t now = get_time_ms();
    int32_t count = q->count;
    ConnectionElement *e = q->oldest;
    for (int32_t i = 0; i < count && e != nullptr; i++)
        e = web_step(q, e, now);
}
