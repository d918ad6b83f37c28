#include "common/msgq.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/console.h"
#include "core/runtime.h"

int qid_TCP_CLIENT_TX[MSGQ_CLIENT_CHANNELS] = {-1, -1, -1, -1, -1};
int qid_TCP_CLIENT_RX[MSGQ_CLIENT_CHANNELS] = {-1, -1, -1, -1, -1};
int qid_TCP_SERVER_TX = -1;
int qid_TCP_SERVER_RX = -1;
int qid_RESERVED = -1;
int qid_MODBUS_RX = -1;

namespace
{

constexpr int MSGQ_PERMS = 0600;
constexpr long MSG_TYPE = 1;
// While a queue is full a sender tries again this often until MSGQ_SEND_WAIT_MS.
constexpr useconds_t SEND_RETRY_US = 10 * 1000;

// The kernel's view of a reading: its own `long` type, then the body.
struct ReadingMsg {
    long mtype;
    uint8_t body[READING_BODY_SIZE];
};

// Sends without ever blocking for good: a reader that stops taking messages
// must not freeze the writer thread (the TCP thread serves every channel).
int send_bounded(int qid, const void *msg, size_t body_size)
{
    for (int waited_us = 0;; waited_us += SEND_RETRY_US) {
        if (msgsnd(qid, msg, body_size, IPC_NOWAIT) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN || waited_us >= MSGQ_SEND_WAIT_MS * 1000)
            return -2;
        usleep(SEND_RETRY_US);
    }
}

// Takes one message of any type without waiting. MSG_NOERROR cuts an
// oversized message (left by some other program) instead of leaving it at the
// head of the queue, where it would block every later receive.
ssize_t recv_now(int qid, void *msg, size_t body_size)
{
    for (;;) {
        ssize_t n = msgrcv(qid, msg, body_size, 0, IPC_NOWAIT | MSG_NOERROR);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

int chunk_send(int qid, const uint8_t *data, int len)
{
    if (len < 0 || len > CHUNK_DATA_MAX || (len > 0 && data == nullptr))
        return -1;
    DataChunk chunk;
    chunk.mtype = MSG_TYPE;
    chunk.body.length = len;
    if (len > 0)
        memcpy(chunk.body.data, data, static_cast<size_t>(len));
    // The unused tail is sent too; clear it so no stack bytes leave the thread.
    memset(chunk.body.data + len, 0, static_cast<size_t>(CHUNK_DATA_MAX - len));
    return send_bounded(qid, &chunk, CHUNK_BODY_SIZE);
}

int chunk_recv(int qid, uint8_t *out)
{
    DataChunk chunk;
    ssize_t n = recv_now(qid, &chunk, CHUNK_BODY_SIZE);
    if (n < static_cast<ssize_t>(sizeof(chunk.body.length)))
        return 0;
    int32_t len = chunk.body.length;
    // A length the message does not carry comes from a foreign writer.
    if (len <= 0 || len > CHUNK_DATA_MAX || len > n - static_cast<ssize_t>(sizeof(int32_t)))
        return 0;
    memcpy(out, chunk.body.data, static_cast<size_t>(len));
    return len;
}

bool channel_ok(int ch)
{
    return ch >= 0 && ch < MSGQ_CLIENT_CHANNELS;
}

// Queues in creation order, each with the body size it is drained with.
struct QueueSlot {
    int *qid;
    size_t body_size;
};
const QueueSlot QueueSlots[MSGQ_COUNT] = {
    {&qid_TCP_CLIENT_TX[0], CHUNK_BODY_SIZE}, {&qid_TCP_CLIENT_RX[0], CHUNK_BODY_SIZE},
    {&qid_TCP_CLIENT_TX[1], CHUNK_BODY_SIZE}, {&qid_TCP_CLIENT_RX[1], CHUNK_BODY_SIZE},
    {&qid_TCP_CLIENT_TX[2], CHUNK_BODY_SIZE}, {&qid_TCP_CLIENT_RX[2], CHUNK_BODY_SIZE},
    {&qid_TCP_CLIENT_TX[3], CHUNK_BODY_SIZE}, {&qid_TCP_CLIENT_RX[3], CHUNK_BODY_SIZE},
    {&qid_TCP_CLIENT_TX[4], CHUNK_BODY_SIZE}, {&qid_TCP_CLIENT_RX[4], CHUNK_BODY_SIZE},
    {&qid_TCP_SERVER_TX, CHUNK_BODY_SIZE},    {&qid_TCP_SERVER_RX, CHUNK_BODY_SIZE},
    {&qid_RESERVED, CHUNK_BODY_SIZE},         {&qid_MODBUS_RX, READING_BODY_SIZE},
};

void drain(int qid, size_t body_size)
{
    DataChunk buf; // the larger of the two records
    static_assert(sizeof(buf.body) >= READING_BODY_SIZE, "drain buffer fits both records");
    while (recv_now(qid, &buf, body_size) >= 0) {
    }
}

} // namespace

void reading_record_build(ReadingRecord *rec, const uint8_t *device_block272, double reading,
                          const char *timestamp)
{
    memset(rec, 0, sizeof(*rec));
    rec->type = static_cast<int32_t>(MSG_TYPE);
    memcpy(rec->device, device_block272, READING_DEVICE_SIZE);
    memcpy(rec->value, &reading, sizeof(reading));
    if (timestamp != nullptr) {
        size_t n = strnlen(timestamp, READING_STAMP_SIZE - 1);
        memcpy(rec->stamp, timestamp, n);
    }
}

double reading_record_value(const ReadingRecord *rec)
{
    double v;
    memcpy(&v, rec->value, sizeof(v));
    return v;
}

int msgq_create_and_drain_from(key_t base_key)
{
    for (int i = 0; i < MSGQ_COUNT; i++) {
        int qid = msgget(base_key + i, IPC_CREAT | MSGQ_PERMS);
        if (qid < 0)
            return -1;
        *QueueSlots[i].qid = qid;
    }
    for (const QueueSlot &slot : QueueSlots)
        drain(*slot.qid, slot.body_size);
    print_green("Clear qid_MODBUS_RX Queue!\n");
    return 0;
}

int msgq_create_and_drain()
{
    if (msgq_create_and_drain_from(MSGQ_BASE_KEY) == 0)
        return 0;
    print_red("message queue create faild!\n");
    request_exit();
    // Start-up must not go on without its queues; the SIGINT sequence or a
    // reboot ends the process from here.
    for (;;)
        pause();
}

int msgq_client_tx_send(int ch, const uint8_t *data, int len)
{
    return channel_ok(ch) ? chunk_send(qid_TCP_CLIENT_TX[ch], data, len) : -1;
}

int msgq_client_rx_send(int ch, const uint8_t *data, int len)
{
    return channel_ok(ch) ? chunk_send(qid_TCP_CLIENT_RX[ch], data, len) : -1;
}

int msgq_server_tx_send(const uint8_t *data, int len)
{
    return chunk_send(qid_TCP_SERVER_TX, data, len);
}

int msgq_server_rx_send(const uint8_t *data, int len)
{
    return chunk_send(qid_TCP_SERVER_RX, data, len);
}

int msgq_reserved_send(const uint8_t *data, int len)
{
    return chunk_send(qid_RESERVED, data, len);
}

int msgq_client_tx_recv(int ch, uint8_t *out)
{
    return channel_ok(ch) ? chunk_recv(qid_TCP_CLIENT_TX[ch], out) : 0;
}

int msgq_client_rx_recv(int ch, uint8_t *out)
{
    return channel_ok(ch) ? chunk_recv(qid_TCP_CLIENT_RX[ch], out) : 0;
}

int msgq_server_tx_recv(uint8_t *out)
{
    return chunk_recv(qid_TCP_SERVER_TX, out);
}

int msgq_server_rx_recv(uint8_t *out)
{
    return chunk_recv(qid_TCP_SERVER_RX, out);
}

int msgq_reserved_recv(uint8_t *out)
{
    return chunk_recv(qid_RESERVED, out);
}

int msgq_reading_send(const uint8_t *device_block272, double reading, const char *timestamp)
{
    ReadingRecord rec;
    reading_record_build(&rec, device_block272, reading, timestamp);
    ReadingMsg msg;
    msg.mtype = rec.type;
    memcpy(msg.body, reinterpret_cast<const uint8_t *>(&rec) + sizeof(rec.type), READING_BODY_SIZE);
    return send_bounded(qid_MODBUS_RX, &msg, READING_BODY_SIZE);
}

int msgq_reading_recv(uint8_t *out328)
{
    ReadingMsg msg;
    memset(&msg, 0, sizeof(msg)); // a short foreign message leaves no stack bytes
    if (recv_now(qid_MODBUS_RX, &msg, READING_BODY_SIZE) < 0)
        return -1;
    // Whatever its type in the kernel, the stored record carries the 4-byte 1.
    int32_t type = static_cast<int32_t>(MSG_TYPE);
    memcpy(out328, &type, sizeof(type));
    memcpy(out328 + sizeof(type), msg.body, READING_BODY_SIZE);
    return 0;
}
