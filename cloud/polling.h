// Modbus RTU polling of the cloud gateway: once per polling period, from the
// 59th second of a minute on, every device-table request goes out on
// /dev/ttyS5; the replies are scaled into readings for the upload thread and
// the entries' trigger rules may queue further frames on the same line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cloud/device_table.h"

// The line of the meters; tests point it at a pseudo-terminal.
#define POLLING_LINE "/dev/ttyS5"
extern const char *PollingLinePath;

// A reply must be complete this long after its request, ms; the line rests
// this long after each complete reply before the next request, ms.
constexpr uint32_t POLL_REPLY_TIMEOUT_MS = 1500;
constexpr uint32_t POLL_GAP_MS = 5;
// The first cycle starts at this second of the RTC's minute.
constexpr int POLL_START_SECOND = 59;
// Time-stamp text: "20yy-mm-dd%20hh:mm:ss" and its terminator.
constexpr size_t POLL_STAMP_SIZE = 32;

// Reply length a request asks for: 5 + 2 * q for function 3 or 4, where q
// is the low byte of the quantity (request byte 5); 0 (any length) for other
// functions or a request shorter than 6 bytes.
int polling_expected_length(const uint8_t *request, int len);

// Why a meter reply is refused before it is decoded.
enum PollReplyFault {
    POLL_REPLY_GOOD = 0,
    POLL_REPLY_LENGTH = 1,   // more (or, with no length known, fewer) bytes than a frame
    POLL_REPLY_ADDRESS = 2,  // another slave's address
    POLL_REPLY_FUNCTION = 3, // another function (an exception reply included)
    POLL_REPLY_COUNT = 4,    // a read reply whose byte count is not the one asked for
    POLL_REPLY_CRC = 5,      // the frame's CRC does not match its bytes
};
// Checks a reply of `received` bytes to a request for `unit` and `function`
// that expects `expected` bytes (0: any length): address, function, byte
// count of a read, CRC. A reply longer than expected is refused too: noise
// or a second frame on the line makes its bytes untrustworthy.
PollReplyFault polling_check_reply(uint8_t unit, uint8_t function, int expected,
                                   const uint8_t *reply, int received);
// Name of a fault for the console ("length", "address", ...).
const char *polling_reply_fault_name(PollReplyFault fault);
// Replies refused since start (polling thread's count, any thread may read).
uint32_t polling_refused_replies();

// Raw value of entry e in a reply of `received` bytes: 32 bits big-endian
// from 3 + 4 * (seqno - 1) when reg_len is 2, else 16 bits from
// 3 + 2 * (seqno - 1). 0; -1 position negative (red "Illegal JSON seqno
// =%d"); -2 the value lies beyond the bytes received (red message), so
// nothing is read from outside the reply.
int polling_raw_value(const DeviceEntry *e, const uint8_t *reply, int received, uint32_t *raw);

// The reading of a raw value by the entry's device_type (0..4, with their
// console lines). Any other kind prints red "Illegal JSON Device =%d" and
// gives the unscaled value raw / rate, which is still uploaded and compared.
double polling_scale(const DeviceEntry *e, uint32_t raw);

// Whether the rule "reading <cond> threshold" holds: ">", ">=", "<", "<=";
// any other comparison text never holds.
bool trigger_rule_holds(const char *cond, int32_t threshold, double reading);

// The entry a trigger action is sent as: did 1, the frame text, rate 1,
// seqno 1, device_type 0, tig 99; everything else zero.
void trigger_action_entry(const char *frame_text, DeviceEntry *out);

// "20%02d-%02d-%02d%%20%02d:%02d:%02d" of year-2000 .. second into out
// (size bytes). The length, or -1 when it does not fit.
int polling_format_stamp(const int32_t dt[6], char *out, size_t size);

// Everything a reply of node n yields, time-stamped `stamp`: for a trigger
// action the "[Tirgger Event]" line; otherwise a reading for every entry of
// `decode` with n's command text (sent to qid_MODBUS_RX, waiting while the
// queue is full until ExitRequest), each entry's rules evaluated, actions
// appended to `prepare`. Returns the readings queued.
int polling_decode_reply(const DeviceNode *n, DeviceQueue *decode, DeviceQueue *prepare,
                         const char *stamp);

// Thread body of the work-mode-100 launcher (after the connect-cloud thread);
// it never returns. A line that cannot be opened ends the process (255).
void *my_halcort_modbus_rtu_polling_task(void *);
