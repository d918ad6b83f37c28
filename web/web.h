// Configuration web server on TCP 80: its connections live in the
// maintenance thread's element queue and are served from that thread's one
// poll, never blocking on a peer.
#pragma once

#include <poll.h>

#include "common/equeue.h"

// Appends one pollfd per open connection of `q` (the events it waits for
// now) at fds[0..max); returns how many were written.
int web_poll_fill(ElementQueue *q, struct pollfd *fds, int max);

// Milliseconds until the nearest time limit of a connection of `q`; -1 when
// no connection has one.
int web_timeout_ms(ElementQueue *q);

// Serves every connection of `q` as far as it can go without waiting:
// reads what arrived, answers complete requests, writes pending output,
// closes what is done or idle. The listening socket is not used.
void web_loop(int listen_sd, ElementQueue *q);
