// Device table of the cloud gateway: what to poll. One DeviceEntry per
// measured quantity, carried in DeviceQueue lists of heap nodes; the shared
// table DeviceTable is filled from the cloud's JSON and kept on flash in
// /tmr-modbus.ini. Entries are stored byte for byte in the offline log files,
// so their layout is a file format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/msgq.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "entries are stored little-endian exactly as they lie in memory");

// Text field capacities, terminator included.
constexpr size_t MODBUS_CMD_SIZE = 67;
constexpr size_t COND_SIZE = 23;
constexpr size_t ACT_DEVICE_SIZE = 64;
constexpr size_t COND_OFF_SIZE = 20;
constexpr size_t DIS_DEVICE_SIZE = 64;
constexpr size_t DEVICE_ENTRY_SIZE = 272;

// tig values.
constexpr uint8_t TIG_RULES = 1;   // the entry's trigger rules are evaluated
constexpr uint8_t TIG_ACTION = 99; // the entry is a trigger action

// The fields of one polled quantity, each filled from the JSON key of its name.
struct DeviceEntry {
    uint8_t did;                      // 0: device number, shown on the console only
    char modbus_cmd[MODBUS_CMD_SIZE]; // 1: request frame as hex text, CRC included
    int32_t reg_len;                  // 68: 2 = 32-bit value, else 16-bit
    float rate;                       // 72: divisor of the raw value
    int32_t seqno;                    // 76: 1-based position of the value in the reply
    int32_t device_type;              // 80: scaling kind 0..4
    int32_t range_a;                  // 84: lower end of the measuring range
    int32_t range_b;                  // 88: upper end of the measuring range
    uint8_t tig;                      // 92: TIG_RULES, TIG_ACTION or none
    char cond[COND_SIZE];             // 93: ">", ">=", "<", "<=" of the "on" rule
    int32_t cond_value;               // 116
    char act_device[ACT_DEVICE_SIZE]; // 120: hex frame sent when "on" holds
    char cond_off[COND_OFF_SIZE];     // 184: comparison of the "off" rule
    int32_t cond_off_value;           // 204
    char dis_device[DIS_DEVICE_SIZE]; // 208: hex frame sent when "off" holds
};
static_assert(sizeof(DeviceEntry) == DEVICE_ENTRY_SIZE, "stored entry size");
static_assert(DEVICE_ENTRY_SIZE == READING_DEVICE_SIZE, "a reading carries one whole entry");
static_assert(offsetof(DeviceEntry, modbus_cmd) == 1, "modbus_cmd offset");
static_assert(offsetof(DeviceEntry, reg_len) == 68, "reg_len offset");
static_assert(offsetof(DeviceEntry, rate) == 72, "rate offset");
static_assert(offsetof(DeviceEntry, seqno) == 76, "seqno offset");
static_assert(offsetof(DeviceEntry, device_type) == 80, "device_type offset");
static_assert(offsetof(DeviceEntry, range_a) == 84, "range_a offset");
static_assert(offsetof(DeviceEntry, range_b) == 88, "range_b offset");
static_assert(offsetof(DeviceEntry, tig) == 92, "tig offset");
static_assert(offsetof(DeviceEntry, cond) == 93, "cond offset");
static_assert(offsetof(DeviceEntry, cond_value) == 116, "cond_value offset");
static_assert(offsetof(DeviceEntry, act_device) == 120, "act_device offset");
static_assert(offsetof(DeviceEntry, cond_off) == 184, "cond_off offset");
static_assert(offsetof(DeviceEntry, cond_off_value) == 204, "cond_off_value offset");
static_assert(offsetof(DeviceEntry, dis_device) == 208, "dis_device offset");
static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE 754 widths");

// The entry inside a stored reading (READING_RECORD_SIZE bytes, type word
// first); memcpy, because the record bytes carry no alignment of their own.
inline void device_entry_from_record(const uint8_t *record328, DeviceEntry *out)
{
    memcpy(out, record328 + 4, sizeof(*out));
}

// Reply space of a node: a Modbus RTU frame is at most 256 bytes.
constexpr size_t DEVICE_REPLY_SIZE = 256;

// One heap block per entry in a queue, zero-filled when made. reply,
// received and expected belong to the polling thread.
struct DeviceNode {
    DeviceNode *older; // null for the oldest
    DeviceNode *newer; // null for the newest
    DeviceEntry entry;
    uint8_t reply[DEVICE_REPLY_SIZE]; // request bytes first, then the reply
    int32_t received;                 // reply bytes so far
    int32_t expected;                 // reply length wanted; 0: any
};

// A list of nodes with the element queue's linking; it takes no lock of its
// own: its owner locks it when it is shared.
struct DeviceQueue {
    DeviceNode *oldest; // null when empty
    DeviceNode *newest; // null when empty
    int32_t count;
};

// The shared table, in the order of the cloud's reply. mx_DeviceTable.
extern DeviceQueue DeviceTable;

// Makes the head empty (nodes are not freed).
void device_queue_init(DeviceQueue *head);
// Copies the entry into a new zero-filled node at the newest end: 1, or 0
// after red "%s : Newconn null!" when there is no memory (queue unchanged).
int device_queue_append(DeviceQueue *head, const DeviceEntry *entry);
// Unlinks and frees the node; nothing when the count is 0 or less.
void device_queue_remove(DeviceQueue *head, DeviceNode *node);
// Newer neighbour of the node; after the newest comes the oldest again.
DeviceNode *device_queue_next(DeviceQueue *head, DeviceNode *node);
// Removes (frees) count nodes, oldest first.
void device_queue_clear(DeviceQueue *head);
// Appends a copy of every entry of src, oldest first, after what dst holds.
// 0, or -1 after red "mod_client_queue_copy : null" (copies made stay).
int mod_client_queue_copy(DeviceQueue *src, DeviceQueue *dst);

// Buffers of the device-table fetch: the reply and its extracted body,
// 102,399 bytes of text and the terminator each.
constexpr size_t DEVICE_TABLE_BUF_SIZE = 102400;
// Each value passes through a text buffer of this size (199 characters).
constexpr size_t DEVICE_VALUE_TEXT_SIZE = 200;
// How long the table reply may fall silent before it is taken as ended, and
// how long it may take as a whole, ms.
constexpr uint32_t DEVICE_TABLE_SILENCE_MS = 3000;
constexpr uint32_t DEVICE_TABLE_REPLY_MAX_MS = 30000;

// Appends an entry to dst each time all fifteen keys have been read since
// the last append (keys need not stay within one object). An entry whose
// value does not fit its field, or whose modbus_cmd could not go into a
// request line, is refused with a red message. 0, or -1 when the text is not
// JSON or holds no object. Caller locks dst when it is shared.
int device_table_parse(const char *json, DeviceQueue *dst);

// Replaces /tmr-modbus.ini (ModbusFilePath) with the body (no terminator):
// temporary file, flushed, renamed. 0, or -2 after red
// "save_json_to_file fread error"; the old file then stays whole.
int save_json_to_file(const char *body);
// The file into buf (at most size - 1 bytes, terminated). 0; -3 after red
// "NOT Find /tmr-modbus.ini File!!!"; after red "load_json_from_file fread
// error": -2 when it cannot be read, -4 when it holds a zero byte (corrupt).
// Nothing else happens: the gateway keeps running without the file.
int load_json_from_file(char *buf, size_t size);
// A file whose text gives no entry is moved aside (to the path plus
// ".bad"), so that the next fetch writes a fresh one; 0, or -1.
int modbus_file_move_aside();

// Start-up of the connect-cloud thread: the table from the file, when the
// file gives entries (else the file moves aside and the table stays empty).
// buf: DEVICE_TABLE_BUF_SIZE bytes, caller's. Returns the entries loaded.
int device_table_load_file(char *buf);

// Puts the nodes of `fresh` in place of DeviceTable's under mx_DeviceTable;
// the old nodes are freed after the lock is released. `fresh` ends empty.
void device_table_replace(DeviceQueue *fresh);
