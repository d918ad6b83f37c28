// Cloud HTTP client of work mode 100: the three requests the gateway sends
// (configuration query, device-table query, reading upload), one bounded
// request/reply exchange over a fresh connection, the JSON body cut out of a
// reply and the upload acknowledgement. Every request opens its own TCP connection to port 80
// of ResolvedServerAddress and closes it after the reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cloud/http_text.h"

constexpr uint16_t CLOUD_HTTP_PORT = 80;

// The MAC text that names the gateway: "%02X:%02X:%02X:%02X:%02X:%02X".
constexpr size_t CLOUD_MAC_TEXT_SIZE = 18;
// The configuration query and its reply share this buffer (10,239 bytes of
// reply text and the terminator).
constexpr size_t CLOUD_CONFIG_BUF_SIZE = 10240;
// An upload request, and the reply read back into the same buffer: the
// longest request (a 66-character command, a reading of 309 digits, a
// 257-character host) takes about 1,100 bytes.
constexpr size_t CLOUD_UPLOAD_BUF_SIZE = 1460;
// The configuration reply must be complete within this time after the send, ms.
constexpr uint32_t CLOUD_CONFIG_REPLY_MS = 3000;
// Copies the MAC of DeviceSettings as MAC text (mx_EEPROM taken inside).
// out: CLOUD_MAC_TEXT_SIZE bytes.
void cloud_copy_mac_text(char *out);
// Copies the Halcor-CloudName setting (mx_EEPROM taken inside) into out
// (cap bytes). 0, or -1 after a red message when the name is empty or holds
// a character that would break the Host header (control, space, non-ASCII).
int cloud_copy_host(char *out, size_t cap);
// The two queries, byte for byte, into out (cap bytes, terminated): the
// request length, or -1 when it does not fit.
int cloud_build_config_query(const char *mac_text, const char *host, char *out, size_t cap);
int cloud_build_table_query(const char *mac_text, const char *host, char *out, size_t cap);
// The reading upload for one stored reading (READING_RECORD_SIZE bytes, type
// word first, as taken from qid_MODBUS_RX or a log file) with an explicit
// host: the request length, or -1 after a red message when the record's
// command or time stamp could not go into a request line, or it does not fit.
int cloud_format_upload_request(const char *mac_text, const char *host, const uint8_t *record328,
                                char *out, size_t cap);
// Acknowledgement of an upload: 0 after "## ACK ##" when the reply's status
// line is "HTTP/1.x 200 OK", else -1 after red "NOT get 'HCOK'\n%s\n" with
// the reply. A refusal whose body happens to say "200 OK" is no
// acknowledgement.
int cloud_check_ack(const char *reply);

// Body extraction: from the "{" of the first "[{" up to and including the
// "}" of the first "}]\r\n" after it, terminated, into out (out_size bytes;
// a longer body is cut). 0; -1 no "[{"; -2 no "}]\r\n" after it; both after
// red "http_parser_json_body : NOT get 0x0D0A".
int http_parser_json_body(const char *reply, char *out, size_t out_size);

// Results of an exchange.
enum CloudExchangeResult {
    CLOUD_REPLY_OK = 0,       // reply complete (headers and Content-Length,
                              // chunked end, the server's close, or buffer full)
    CLOUD_NO_CONNECTION = -2, // the connect failed (message of the socket helper)
    CLOUD_SEND_FAILED = -3,   // the request could not be sent whole
    CLOUD_CLOSED_EMPTY = -4,  // the server closed before sending a byte
    CLOUD_NO_REPLY = -5,      // the deadline passed without a byte
    CLOUD_REPLY_PARTIAL = -6, // total_ms passed with an incomplete reply
    CLOUD_REPLY_QUIET = -7,   // silence_ms passed with an incomplete reply
};
// A server may answer without a length and keep the connection open: once
// a limit has passed, what arrived is all there will be.
bool cloud_reply_cut_short(int result);

// Time limits of an exchange's reply, ms from the end of the send: the reply
// ends as incomplete when silence_ms pass without data or total_ms pass in
// all, whichever comes first.
struct CloudReplyLimits {
    uint32_t silence_ms;
    uint32_t total_ms;
};

// On a connected socket (left open): sends request[0..len) whole, then reads
// the reply into reply (reply_size bytes; at most reply_size - 1 of text, always
// terminated) until it is complete or a limit passes, waiting in poll. The
// bytes received go to *reply_len (may be null). CloudExchangeResult; no
// message is printed but the socket helper's.
int cloud_http_transact(int sock, const char *request, size_t len, char *reply, size_t reply_size,
                        CloudReplyLimits limits, size_t *reply_len);
// The same over a fresh connection to addr_net:80 (connect limit of the
// socket helper, keep-alive off), closed before returning.
int cloud_http_exchange(uint32_t addr_net, const char *request, size_t len, char *reply,
                        size_t reply_size, CloudReplyLimits limits, size_t *reply_len);
// Length of the reply's HTTP message when the text holds all of it
// (headers and a Content-Length body, or a chunked body up to its last
// chunk), 0 while more is needed or when only the server's close can end it.
size_t cloud_http_complete_length(const char *text, size_t len);
