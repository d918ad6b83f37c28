// Configuration web server on TCP 80: its connections live in the
// maintenance thread's element queue and are served from that thread's one
// poll, never blocking on a peer. One request per connection, no keep-alive.
#pragma once

#include <poll.h>

#include <cstdint>

#include "common/equeue.h"
#include "web/conn.h"

// Appends one pollfd per open connection of `q` (the events it waits for
// now) at fds[0..max); returns how many were written.
int web_poll_fill(ElementQueue *q, struct pollfd *fds, int max);

// Takes the results of the poll that web_poll_fill's entries were in (the
// same n entries, before the queue changed): a connection the poll saw
// nothing for is not read or written in the next web_loop, only timed.
void web_poll_result(ElementQueue *q, const struct pollfd *fds, int n);

// Milliseconds until the nearest time limit of a connection of `q`; -1 when
// no connection has one.
int web_timeout_ms(ElementQueue *q);

// With every slot taken: milliseconds until some connection may give its
// slot up to a waiting client (0: one may now), -1 when none will.
int web_crowded_ms(ElementQueue *q);
// Closes the connection that gives its slot up (see WEB_CROWDED_GRACE_MS);
// 1 when one was closed, 0 when none may be.
int web_make_room(ElementQueue *q);
// A connection the accept step just added: counted and listed as an open
// peer of the web service until web_close.
void web_accepted(ConnectionElement *e, uint64_t now_ms);

// Serves every connection of `q` as far as it can go without waiting:
// reads what arrived, answers complete requests, writes pending output,
// closes what is done or idle. The listening socket is not used.
void web_loop(int listen_sd, ElementQueue *q);

// Parses the complete header of `e` (header_end set): method, target, query,
// cookies, content length, boundary, page path. 0; non-zero when the
// connection is to be closed unanswered (a Content-Length refused).
int http_request(ConnectionElement *e);

// Consumes the complete POST body of `e`: the part after the multipart part
// header goes to FirmwareTempPath, then to the installer. 0 after the
// installer was called, -1 otherwise.
int web_post_get_contents(ConnectionElement *e);

// What installs an uploaded image: do_fw_update unless a test says otherwise.
extern int (*WebFirmwareInstall)();
