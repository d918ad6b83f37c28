// Inter-thread message queues: bulk data between threads travels through
// fourteen System V queues with fixed keys, each with one writer thread and
// one reader thread. Readers never wait; writers send whole fixed-size
// records. The queues outlive the process, so start-up drains them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// First key; every further queue takes the next one, in creation order.
constexpr key_t MSGQ_BASE_KEY = 59785978; // 0x39042FA
constexpr int MSGQ_COUNT = 14;
constexpr int MSGQ_CLIENT_CHANNELS = 5; // AT TCP client channels 0..4

// Identifiers, valid for the life of the process once created.
extern int qid_TCP_CLIENT_TX[MSGQ_CLIENT_CHANNELS];
extern int qid_TCP_CLIENT_RX[MSGQ_CLIENT_CHANNELS];
extern int qid_TCP_SERVER_TX;
extern int qid_TCP_SERVER_RX;
extern int qid_RESERVED;
extern int qid_MODBUS_RX;

// Largest chunk: what one AT data command carries.
constexpr int CHUNK_DATA_MAX = 1200;
constexpr size_t CHUNK_BODY_SIZE = 4 + CHUNK_DATA_MAX;

// The whole body goes through the kernel whatever the length.
struct DataChunk {
    long mtype; // always 1
    struct {
        int32_t length; // bytes of data used, 0..1200
        uint8_t data[CHUNK_DATA_MAX];
    } body;
};
static_assert(sizeof(DataChunk::body) == CHUNK_BODY_SIZE, "chunk body size");

// A reading as the offline file queue stores it: a 4-byte type (1) and the
// 324-byte body, 328 bytes on every host. The kernel's message header holds
// a `long` type (8 bytes on 64-bit hosts), so the queue operations convert
// between this layout and the kernel's; only the body crosses the kernel.
constexpr size_t READING_DEVICE_SIZE = 272; // a DeviceEntry, byte for byte
constexpr size_t READING_STAMP_SIZE = 40;   // terminated text
constexpr size_t READING_BODY_SIZE = 324;
constexpr size_t READING_RECORD_SIZE = 4 + READING_BODY_SIZE;
// Offsets inside the body.
constexpr size_t READING_VALUE_OFFSET = 276;
constexpr size_t READING_STAMP_OFFSET = 284;

struct ReadingRecord {
    int32_t type;                        // always 1
    uint8_t device[READING_DEVICE_SIZE]; // body offset 0
    uint8_t padding[4];                  // body offset 272, zero
    uint8_t value[8];                    // body offset 276: IEEE 754 double, host order
    char stamp[READING_STAMP_SIZE];      // body offset 284: "20yy-mm-dd%20hh:mm:ss"
};
static_assert(sizeof(ReadingRecord) == READING_RECORD_SIZE, "stored reading layout");
static_assert(offsetof(ReadingRecord, value) - 4 == READING_VALUE_OFFSET, "value offset");
static_assert(offsetof(ReadingRecord, stamp) - 4 == READING_STAMP_OFFSET, "stamp offset");

// Fills a record: type 1, the device block, the reading, the time stamp
// (cut to 39 characters; null means empty).
void reading_record_build(ReadingRecord *rec, const uint8_t *device_block272, double reading,
                          const char *timestamp);
// The reading kept in a record.
double reading_record_value(const ReadingRecord *rec);

// Start-up step: creates (or opens) the fourteen queues with msgget(key,
// IPC_CREAT | 0600) and drains them, then prints "Clear qid_MODBUS_RX Queue!".
// If a queue cannot be created it prints "message queue create faild!" in
// red, sets ExitRequest and never returns (it waits for signals).
int msgq_create_and_drain();
// The same from another base key (tests), and it returns -1 instead of
// halting when a queue cannot be created; 0 otherwise.
int msgq_create_and_drain_from(key_t base_key);

// Chunk sends: data[0..len) as one DataChunk. 0 sent; -1 len outside 0..1200
// or a bad channel (nothing sent); -2 the queue stayed full for
// MSGQ_SEND_WAIT_MS or the send failed (data lost). Never blocks longer.
constexpr int MSGQ_SEND_WAIT_MS = 1000;
int msgq_client_tx_send(int ch, const uint8_t *data, int len);
int msgq_client_rx_send(int ch, const uint8_t *data, int len);
int msgq_server_tx_send(const uint8_t *data, int len);
int msgq_server_rx_send(const uint8_t *data, int len);
int msgq_reserved_send(const uint8_t *data, int len);

// Chunk receives, never waiting: copies one chunk's bytes into `out` (at
// least CHUNK_DATA_MAX bytes, caller's) and returns their count; 0 when the
// queue is empty, the channel is bad or on any error (nothing copied).
int msgq_client_tx_recv(int ch, uint8_t *out);
int msgq_client_rx_recv(int ch, uint8_t *out);
int msgq_server_tx_recv(uint8_t *out);
int msgq_server_rx_recv(uint8_t *out);
int msgq_reserved_recv(uint8_t *out);

// Puts one reading into qid_MODBUS_RX. 0 sent; -2 as for chunks.
int msgq_reading_send(const uint8_t *device_block272, double reading, const char *timestamp);
// Takes one reading without waiting into out328 (READING_RECORD_SIZE bytes,
// the stored layout of ReadingRecord). 0 taken, -1 queue empty.
int msgq_reading_recv(uint8_t *out328);
