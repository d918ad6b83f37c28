#include "web/login.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/auth.h"
#include "system/settings.h"
#include "web/conn.h"
#include "web/http.h"

namespace
{

// Served without a session: the login page and what it loads.
const char *const PublicPaths[] = {LOGIN_PAGE, LOGIN_POST, "/style.css", "/site.js"};
// Requests that change something: they also need the CSRF token.
const char *const ChangingPaths[] = {"/tmr-set.html", "/tmr-set-ok.html", LOGOUT_PAGE};

constexpr size_t COOKIE_LINES_SIZE = 320;
// One form value as sent (every byte may come as %XX).
constexpr size_t FORM_RAW_MAX = AUTH_PASSWORD_MAX * 3;

#define COOKIE_ATTRS "; Path=/; SameSite=Strict"

bool in_list(const char *path, const char *const *list, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (strcmp(path, list[i]) == 0)
            return true;
    return false;
}

// The value of `name` among "name=value" items that `sep` separates (the
// query's "&", the cookie header's ";"), spaces before a name skipped; its
// length through *len, or null.
const char *item_value(const char *text, const char *name, char sep, size_t *len)
{
    size_t n = strlen(name);
    const char *p = text;
    while (p != nullptr && *p != '\0') {
        while (*p == ' ')
            p++;
        if (strncmp(p, name, n) == 0 && p[n] == '=') {
            const char *v = p + n + 1;
            const char *end = strchr(v, sep);
            *len = end != nullptr ? static_cast<size_t>(end - v) : strlen(v);
            while (*len > 0 && (v[*len - 1] == ' ' || v[*len - 1] == '\r'))
                (*len)--;
            return v;
        }
        p = strchr(p, sep);
        if (p != nullptr)
            p++;
    }
    return nullptr;
}

// A form value URL-decoded into out (AUTH_PASSWORD_MAX + 1 bytes); its
// length, or -1 when absent, malformed or too long. An absent field and an
// empty one differ: the empty new password clears.
int form_field(const char *body, const char *name, char *out)
{
    size_t len = 0;
    const char *v = item_value(body, name, '&', &len);
    if (v == nullptr || len > FORM_RAW_MAX)
        return -1;
    return form_unescape(v, len, out, AUTH_PASSWORD_MAX + 1);
}

const char *peer_text(const ConnectionElement *e)
{
    return ip_to_str(e->peer.sin_addr.s_addr);
}

void answer(ConnectionElement *e, int status, const char *extra)
{
    char *buf = web_output_alloc(e, HTTP_HEAD_RESERVE, "web_auth");
    web_conn(e)->out->len =
        static_cast<size_t>(http_build_head_extra(buf, status, MIME_TEXT_HTML, 0, extra));
}

void redirect(ConnectionElement *e, const char *location, const char *cookies)
{
    char extra[COOKIE_LINES_SIZE + 96];
    snprintf(extra, sizeof(extra), "Location: %s\r\n%s", location, cookies);
    answer(e, HTTP_STATUS_REDIRECT, extra);
}

void refuse(ConnectionElement *e, const char *why)
{
    print_red("Web request %s from %s refused: %s\n", web_conn(e)->page_path, peer_text(e), why);
    answer(e, HTTP_STATUS_FORBIDDEN, "");
}

// The session of the request's cookie, or -1.
int request_session(const ConnectionElement *e)
{
    const WebConnection *w = web_conn(const_cast<ConnectionElement *>(e));
    const char *cookies = web_header_at(w, w->cookies);
    size_t len = 0;
    const char *token =
        cookies != nullptr ? item_value(cookies, SESSION_COOKIE, ';', &len) : nullptr;
    return token != nullptr ? auth_session_find(token, len, get_time_ms()) : -1;
}

bool csrf_ok(const WebConnection *w, int session)
{
    const char *query = web_header_at(w, w->query);
    size_t len = 0;
    const char *csrf = query != nullptr ? item_value(query, "csrf", '&', &len) : nullptr;
    return csrf != nullptr && auth_session_csrf_ok(session, csrf, len) == 1;
}

void end_cookies(char *out, size_t size)
{
    snprintf(out, size,
             "Set-Cookie: " SESSION_COOKIE "=; Max-Age=0; HttpOnly" COOKIE_ATTRS "\r\n"
             "Set-Cookie: " CSRF_COOKIE "=; Max-Age=0" COOKIE_ATTRS "\r\n");
}

void logout(ConnectionElement *e, int session)
{
    auth_session_close(session);
    print_green("Web logout from %s\n", peer_text(e));
    char cookies[COOKIE_LINES_SIZE];
    end_cookies(cookies, sizeof(cookies));
    redirect(e, LOGIN_PAGE "?bye", cookies);
}

void login(ConnectionElement *e, const char *body)
{
    uint32_t peer = e->peer.sin_addr.s_addr;
    uint64_t now = get_time_ms();
    if (!auth_enabled()) {
        redirect(e, "/tmr-overview.html", "");
        return;
    }
    uint64_t wait = auth_login_wait_ms(peer, now);
    if (wait > 0) {
        // Not even checked: a guess costs the guesser the whole wait.
        print_red("Web login from %s refused: wait %u s\n", peer_text(e),
                  static_cast<unsigned>((wait + 999) / 1000));
        redirect(e, LOGIN_PAGE "?wait", "");
        return;
    }
    char password[AUTH_PASSWORD_MAX + 1];
    int len = form_field(body, "password", password);
    bool ok = len >= 0 && auth_check_password(password, static_cast<size_t>(len)) == 1;
    sodium_memzero(password, sizeof(password));
    unsigned fails = auth_login_result(peer, ok, now);
    if (!ok) {
        uint64_t next = auth_login_wait_ms(peer, now);
        print_red("Web login failed from %s (%u in a row, next try in %u s)\n", peer_text(e), fails,
                  static_cast<unsigned>((next + 999) / 1000));
        redirect(e, LOGIN_PAGE "?failed", "");
        return;
    }
    char token[AUTH_TOKEN_HEX + 1], csrf[AUTH_TOKEN_HEX + 1];
    auth_session_open(peer, now, token, csrf);
    print_green("Web login from %s\n", peer_text(e));
    char cookies[COOKIE_LINES_SIZE];
    snprintf(cookies, sizeof(cookies),
             "Set-Cookie: " SESSION_COOKIE "=%s; HttpOnly" COOKIE_ATTRS "\r\n"
             "Set-Cookie: " CSRF_COOKIE "=%s" COOKIE_ATTRS "\r\n",
             token, csrf);
    sodium_memzero(token, sizeof(token));
    redirect(e, "/tmr-overview.html", cookies);
}

// The password form: with a password the current one is asked again (and
// its tries count as logins); the new one twice. An empty new password
// clears it; every session ends with a change.
void change_password(ConnectionElement *e, const char *body)
{
    uint32_t peer = e->peer.sin_addr.s_addr;
    uint64_t now = get_time_ms();
    char current[AUTH_PASSWORD_MAX + 1], fresh[AUTH_PASSWORD_MAX + 1],
        confirm[AUTH_PASSWORD_MAX + 1];
    int nc = form_field(body, "current", current);
    int nf = form_field(body, "password", fresh);
    int nk = form_field(body, "confirm", confirm);
    const char *result = nullptr;
    bool enabled = auth_enabled();
    if (enabled && auth_login_wait_ms(peer, now) > 0) {
        result = "/tmr-password.html?wait";
    } else if (enabled) {
        bool ok = nc >= 0 && auth_check_password(current, static_cast<size_t>(nc)) == 1;
        if (auth_login_result(peer, ok, now) > 0) {
            print_red("Web password change from %s: wrong current password\n", peer_text(e));
            result = "/tmr-password.html?failed";
        }
    }
    if (result == nullptr &&
        (nf < 0 || nf != nk || memcmp(fresh, confirm, static_cast<size_t>(nf)) != 0))
        result = "/tmr-password.html?mismatch";
    if (result == nullptr && !enabled && nf == 0)
        result = "/tmr-password.html?mismatch"; // nothing to clear
    if (result == nullptr) {
        pthread_mutex_lock(&mx_EEPROM);
        uint8_t mac[6];
        memcpy(mac, DeviceSettings.mac, sizeof(mac));
        pthread_mutex_unlock(&mx_EEPROM);
        if (auth_set_password(fresh, static_cast<size_t>(nf), mac) != 0) {
            result = "/tmr-password.html?failed";
        } else {
            print_yellow("Admin password %s from the web by %s\n", nf > 0 ? "set" : "cleared",
                         peer_text(e));
            result = nf > 0 ? LOGIN_PAGE "?changed" : "/tmr-overview.html";
        }
    }
    sodium_memzero(current, sizeof(current));
    sodium_memzero(fresh, sizeof(fresh));
    sodium_memzero(confirm, sizeof(confirm));
    char cookies[COOKIE_LINES_SIZE] = "";
    if (strcmp(result, "/tmr-password.html?failed") != 0 &&
        strcmp(result, "/tmr-password.html?mismatch") != 0 &&
        strcmp(result, "/tmr-password.html?wait") != 0)
        end_cookies(cookies, sizeof(cookies));
    redirect(e, result, cookies);
}

} // namespace

int web_auth_gate(ConnectionElement *e)
{
    WebConnection *w = web_conn(e);
    if (!auth_enabled()) {
        if (strcmp(w->page_path, LOGOUT_PAGE) != 0)
            return 0;
        redirect(e, "/tmr-overview.html", "");
        return 1;
    }
    if (in_list(w->page_path, PublicPaths, sizeof(PublicPaths) / sizeof(PublicPaths[0])))
        return 0;
    int session = request_session(e);
    if (session < 0) {
        redirect(e, LOGIN_PAGE, "");
        return 1;
    }
    if (in_list(w->page_path, ChangingPaths, sizeof(ChangingPaths) / sizeof(ChangingPaths[0])) &&
        !csrf_ok(w, session)) {
        refuse(e, "no or wrong CSRF token");
        return 1;
    }
    if (strcmp(w->page_path, LOGOUT_PAGE) == 0) {
        logout(e, session);
        return 1;
    }
    return 0;
}

int web_auth_post_gate(ConnectionElement *e)
{
    WebConnection *w = web_conn(e);
    bool form = web_auth_body_path(w->page_path);
    if (form && w->content_length > WEB_AUTH_BODY_MAX) {
        refuse(e, "form too long");
        return 1;
    }
    if (!auth_enabled() || strcmp(w->page_path, LOGIN_POST) == 0)
        return 0;
    int session = request_session(e);
    if (session < 0) {
        refuse(e, "no session");
        return 1;
    }
    if (!csrf_ok(w, session)) {
        refuse(e, "no or wrong CSRF token");
        return 1;
    }
    return 0;
}

bool web_auth_body_path(const char *page_path)
{
    return strcmp(page_path, LOGIN_POST) == 0 || strcmp(page_path, PASSWORD_POST) == 0;
}

void web_auth_post_body(ConnectionElement *e)
{
    WebConnection *w = web_conn(e);
    const char *body = w->body != nullptr ? w->body : "";
    if (strcmp(w->page_path, LOGIN_POST) == 0)
        login(e, body);
    else
        change_password(e, body);
    if (w->body != nullptr)
        sodium_memzero(w->body, static_cast<size_t>(w->content_length));
}

void web_auth_access_text(const ConnectionElement *e, char *out, size_t out_size)
{
    uint32_t peer = 0;
    char csrf[AUTH_TOKEN_HEX + 1];
    if (!auth_enabled())
        snprintf(out, out_size, "%s",
                 "Open: no device password is set, so anyone on this network can change these "
                 "settings. Set one on the password page or with AT+SET_ADMIN_PASSWORD.");
    else if (auth_session_info(request_session(e), csrf, &peer) == 0)
        snprintf(out, out_size, "Logged in as admin from %s.", ip_to_str(peer));
    else
        snprintf(out, out_size, "%s", "");
}
