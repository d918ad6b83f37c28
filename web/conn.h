// A connection of the configuration web server as every part of the server
// sees it: its states, its limits and its record in the element's owner
// area. The connection loop (web/web.h), the pages, the responses and the
// login all work on this record; it depends on none of them.
#pragma once

#include <cstdint>

#include "common/equeue.h"
#include "system/fw_update.h"

// Connection states (ConnectionElement::state). SENDING is this server's
// own: the response waits in the connection's output until the peer takes it.
enum WebState : int32_t {
    RECV_HEADER = 0,
    READY = 1,
    CLOSING = 2,
    RECV_BODY = 3,
    SENDING = 4,
};

// Method index, the position of the method word in HttpStrings.
enum WebMethod : int32_t {
    METHOD_GET = 0,
    METHOD_HEAD = 1,
    METHOD_POST = 2,
    METHOD_OTHER = 3,
};

// The accept step admits at most this many connections.
constexpr int WEB_MAX_CONNECTIONS = 10;
// A request header is at most one Ethernet segment's payload: 1459 bytes
// and the terminating zero.
constexpr int32_t WEB_HEADER_SIZE = 1460;
// Request target as a page: 39 characters and the terminator.
constexpr int32_t WEB_PAGE_PATH_SIZE = 40;
// Silence that ends a connection in any state that waits for its peer.
constexpr uint32_t WEB_IDLE_MS = 5000;
// A request header must be complete this long after the accept, however
// its bytes trickle in: the limit a silent client already has (the accept's
// 6 s and the idle limit's 5 s), so a client that sends a byte now and then
// holds its slot no longer than one that sends nothing.
constexpr uint32_t WEB_HEADER_LIMIT_MS = 11000;
// A POST body must keep this pace: after a grace of WEB_BODY_PACE_GRACE_MS
// from the complete header (the idle limit, so a body that stops is still
// closed by that limit), at least WEB_BODY_MIN_BYTES_PER_S for every
// further second (a 4 MiB image may take 133 s). A LAN or a slow WAN link
// is far faster; a body that falls behind is closed like an idle one.
constexpr uint32_t WEB_BODY_PACE_GRACE_MS = WEB_IDLE_MS;
constexpr uint32_t WEB_BODY_MIN_BYTES_PER_S = 32 * 1024;
// While every slot is taken and a client waits to be accepted, a
// connection that has waited this long for its header since the accept, or
// whose answer the peer has not read for this long, gives its slot up (the
// one that waited longest first), so slow or stalled peers never keep
// fresh clients out for more than a moment. A browser's header arrives
// within milliseconds of its connect.
constexpr uint32_t WEB_CROWDED_GRACE_MS = 500;
// A second upload while one is being received is answered at once without
// its body; what it still sends is read and dropped for at most this long,
// so its answer is not lost to a reset.
constexpr uint32_t WEB_REFUSED_DRAIN_MS = 1000;
// Time between the last response byte handed to the kernel and the close.
constexpr uint32_t WEB_LINGER_MS = 5;
// Largest POST body taken: the largest image the firmware install accepts
// and room for the multipart part header and closing delimiter around it.
// The body is held whole in memory, so a larger, negative or non-numeric
// Content-Length closes the connection before anything is allocated.
constexpr int32_t WEB_POST_PART_OVERHEAD = 4096;
constexpr int32_t WEB_POST_MAX_BYTES =
    static_cast<int32_t>(FW_IMAGE_MAX_BYTES) + WEB_POST_PART_OVERHEAD;
// A header position that is not there.
constexpr int16_t WEB_NO_POS = -1;

struct WebOutput; // a response on its way out (web/http.h)

// The web server's layout of a connection element's owner area.
struct WebConnection {
    int32_t header_len;                 // bytes held in header
    char header[WEB_HEADER_SIZE];       // request as received, always zero-terminated
    int32_t header_end;                 // offset just past the blank line; 0 until it came
    int32_t method;                     // WebMethod
    int32_t content_length;             // of a POST, bytes; 0 when absent
    int32_t body_received;              // bytes of body held
    int16_t target;                     // header offsets, cut by http_request; WEB_NO_POS: none
    int16_t query;                      //
    int16_t cookies;                    //
    int16_t boundary;                   // multipart boundary of a POST, logged only
    uint8_t ignored;                    // 1: a request never answered (HEAD, unknown method)
    uint8_t path_too_long;              // 1: the target did not fit page_path
    uint8_t started;                    // 1: phase_ms holds the accept time
    uint8_t refused;                    // 1: a POST answered without its body
    uint8_t quiet;                      // 1: the last poll saw nothing for it
    int8_t peer_slot;                   // status counter slot + 1; 0: not counted
    char page_path[WEB_PAGE_PATH_SIZE]; // copy of the target
    uint32_t phase_ms;                  // get_time_ms of the accept, then of the body's start
    char *body;                         // content_length + 1 bytes (zero at the end), owned
    WebOutput *out;                     // response being sent, owned; null when none
};

inline WebConnection *web_conn(ConnectionElement *e)
{
    return elem_owner<WebConnection>(e);
}
inline const WebConnection *web_conn(const ConnectionElement *e)
{
    return elem_owner<WebConnection>(const_cast<ConnectionElement *>(e));
}
inline const char *web_header_at(const WebConnection *w, int16_t pos)
{
    return pos == WEB_NO_POS ? nullptr : w->header + pos;
}

// Its counter slot (-1: none), for the byte counts.
inline int web_peer_slot(ConnectionElement *e)
{
    return web_conn(e)->peer_slot - 1;
}
