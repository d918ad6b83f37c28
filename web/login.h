// The login gate of the configuration site. Without a device password
// (system/auth.h) every request passes as before. With one, every request
// but the login page and the two files it loads needs a session cookie; a
// request that changes something (the set and set-ok pages, logout, the
// firmware upload, the password form) also needs the session's CSRF token
// as its "csrf=" query field. The token reaches the page scripts in a
// second cookie that scripts may read; only the session cookie is HttpOnly.
#pragma once

#include <cstddef>

#include "common/equeue.h"

#define LOGIN_PAGE "/tmr-login.html"
#define LOGIN_POST "/tmr-login"
#define LOGOUT_PAGE "/tmr-logout.html"
#define PASSWORD_POST "/tmr-password"
#define SESSION_COOKIE "tmr_sid"
#define CSRF_COOKIE "tmr_csrf"
// Largest body of the login and password forms.
constexpr int WEB_AUTH_BODY_MAX = 1024;

// A GET, before anything else of the response entry: 0 it is to be served;
// 1 answered here (the redirect to the login page, a refusal, the logout):
// the answer is the connection's output.
int web_auth_gate(ConnectionElement *e);
// A POST whose header is complete: 0 its body is to be taken; 1 refused, the
// answer is the connection's output and no body is read.
int web_auth_post_gate(ConnectionElement *e);
// True for the POST paths whose body goes to web_auth_post_body, not to the
// firmware install.
bool web_auth_body_path(const char *page_path);
// The login or password form in the complete body: answered (a redirect).
void web_auth_post_body(ConnectionElement *e);
// For the overview: who is logged in for the request being answered, or
// that the site is open. Into out (out_size bytes).
void web_auth_access_text(const ConnectionElement *e, char *out, size_t out_size);
