// Every test works on its own set of queues at a random high key and removes
// them afterwards, so the queues of a gateway on this machine are never touched.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/msgq.h"
#include "core/console.h"
#include "core/runtime.h"
#include "stdout_capture.h"

namespace
{

// Identifiers in creation order, as the keys are handed out.
std::vector<int> qids_in_key_order()
{
    std::vector<int> v;
    for (int ch = 0; ch < MSGQ_CLIENT_CHANNELS; ch++) {
        v.push_back(qid_TCP_CLIENT_TX[ch]);
        v.push_back(qid_TCP_CLIENT_RX[ch]);
    }
    for (int q : {qid_TCP_SERVER_TX, qid_TCP_SERVER_RX, qid_RESERVED, qid_MODBUS_RX})
        v.push_back(q);
    return v;
}

struct ChunkRole {
    std::string name;
    std::function<int(const uint8_t *, int)> send;
    std::function<int(uint8_t *)> recv;
};

std::vector<ChunkRole> chunk_roles()
{
    std::vector<ChunkRole> roles;
    for (int ch = 0; ch < MSGQ_CLIENT_CHANNELS; ch++) {
        roles.push_back({"client tx " + std::to_string(ch),
                         [ch](const uint8_t *d, int n) { return msgq_client_tx_send(ch, d, n); },
                         [ch](uint8_t *o) { return msgq_client_tx_recv(ch, o); }});
        roles.push_back({"client rx " + std::to_string(ch),
                         [ch](const uint8_t *d, int n) { return msgq_client_rx_send(ch, d, n); },
                         [ch](uint8_t *o) { return msgq_client_rx_recv(ch, o); }});
    }
    roles.push_back({"server tx", msgq_server_tx_send, msgq_server_tx_recv});
    roles.push_back({"server rx", msgq_server_rx_send, msgq_server_rx_recv});
    roles.push_back({"reserved", msgq_reserved_send, msgq_reserved_recv});
    return roles;
}

class MsgqTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { mutex_init_all(); }

    void SetUp() override
    {
        std::random_device rd;
        base = static_cast<key_t>(0x50000000 + (rd() % 0x0FFFFF00));
        std::string out = capture_stdout([&] { ASSERT_EQ(msgq_create_and_drain_from(base), 0); });
        EXPECT_EQ(out, CLR_GREEN "Clear qid_MODBUS_RX Queue!\n" CLR_RESET);
    }

    void TearDown() override
    {
        for (int qid : qids_in_key_order())
            msgctl(qid, IPC_RMID, nullptr);
        for (int ch = 0; ch < MSGQ_CLIENT_CHANNELS; ch++)
            qid_TCP_CLIENT_TX[ch] = qid_TCP_CLIENT_RX[ch] = -1;
        qid_TCP_SERVER_TX = qid_TCP_SERVER_RX = qid_RESERVED = qid_MODBUS_RX = -1;
    }

    key_t base = 0;
};

TEST_F(MsgqTest, QueuesTakeConsecutiveKeysInCreationOrder)
{
    std::vector<int> qids = qids_in_key_order();
    ASSERT_EQ(qids.size(), static_cast<size_t>(MSGQ_COUNT));
    for (int i = 0; i < MSGQ_COUNT; i++)
        EXPECT_EQ(msgget(base + i, 0), qids[i]) << "key offset " << i;
    msqid_ds info;
    ASSERT_EQ(msgctl(qid_MODBUS_RX, IPC_STAT, &info), 0);
    EXPECT_EQ(info.msg_perm.mode & 0777, 0600u);
}

// Each role sends a chunk of its own; each role's receive must find exactly
// its own chunk, so no two roles share a queue or read the wrong one.
TEST_F(MsgqTest, EachRoleReadsOnlyItsOwnQueue)
{
    std::vector<ChunkRole> roles = chunk_roles();
    for (size_t i = 0; i < roles.size(); i++) {
        std::vector<uint8_t> data(i + 1, static_cast<uint8_t>(0x40 + i));
        ASSERT_EQ(roles[i].send(data.data(), static_cast<int>(data.size())), 0) << roles[i].name;
    }
    for (size_t i = 0; i < roles.size(); i++) {
        SCOPED_TRACE(roles[i].name);
        uint8_t out[CHUNK_DATA_MAX];
        ASSERT_EQ(roles[i].recv(out), static_cast<int>(i + 1));
        EXPECT_EQ(out[0], 0x40 + i);
        EXPECT_EQ(out[i], 0x40 + i);
        EXPECT_EQ(roles[i].recv(out), 0) << "empty queue gives 0";
    }
}

TEST_F(MsgqTest, ChunkSizeLimit)
{
    struct Case {
        int len;
        int send_result;
        int recv_result;
    };
    const Case cases[] = {
        {CHUNK_DATA_MAX, 0, CHUNK_DATA_MAX}, {CHUNK_DATA_MAX + 1, -1, 0}, {1, 0, 1}, {-1, -1, 0}};
    std::vector<uint8_t> data(CHUNK_DATA_MAX + 1);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        // Guard bytes after the 1,200-byte destination catch an overlong copy.
        uint8_t out[CHUNK_DATA_MAX + 16];
        memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(msgq_server_rx_send(data.data(), c.len), c.send_result);
        ASSERT_EQ(msgq_server_rx_recv(out), c.recv_result);
        EXPECT_EQ(memcmp(out, data.data(), static_cast<size_t>(c.recv_result)), 0);
        for (size_t g = CHUNK_DATA_MAX; g < sizeof(out); g++)
            ASSERT_EQ(out[g], 0xEE);
    }
}

TEST_F(MsgqTest, BadChannelSendsAndReadsNothing)
{
    const uint8_t b = 1;
    uint8_t out[CHUNK_DATA_MAX];
    for (int ch : {-1, MSGQ_CLIENT_CHANNELS}) {
        EXPECT_EQ(msgq_client_tx_send(ch, &b, 1), -1);
        EXPECT_EQ(msgq_client_rx_send(ch, &b, 1), -1);
        EXPECT_EQ(msgq_client_tx_recv(ch, out), 0);
        EXPECT_EQ(msgq_client_rx_recv(ch, out), 0);
    }
}

TEST_F(MsgqTest, StartUpDiscardsWhatAnEarlierRunLeft)
{
    const uint8_t data[3] = {1, 2, 3};
    for (const ChunkRole &r : chunk_roles())
        ASSERT_EQ(r.send(data, 3), 0);
    uint8_t device[READING_DEVICE_SIZE] = {};
    ASSERT_EQ(msgq_reading_send(device, 1.5, "x"), 0);
    // A message larger than any record, as another program might leave it.
    struct {
        long mtype;
        uint8_t body[4000];
    } big = {1, {}};
    ASSERT_EQ(msgsnd(qid_TCP_CLIENT_RX[0], &big, sizeof(big.body), IPC_NOWAIT), 0);

    capture_stdout([&] { ASSERT_EQ(msgq_create_and_drain_from(base), 0); });

    for (int qid : qids_in_key_order()) {
        msqid_ds info;
        ASSERT_EQ(msgctl(qid, IPC_STAT, &info), 0);
        EXPECT_EQ(info.msg_qnum, 0u) << "qid " << qid;
    }
}

TEST_F(MsgqTest, ReadingRecordRoundTrip)
{
    uint8_t device[READING_DEVICE_SIZE];
    for (size_t i = 0; i < sizeof(device); i++)
        device[i] = static_cast<uint8_t>(i);
    const char *stamp = "2018-08-09%2010:33:01";
    const double reading = -1234.5625;

    // The body the kernel carries: 324 bytes, double at 276, stamp at 284.
    ASSERT_EQ(msgq_reading_send(device, reading, stamp), 0);
    struct {
        long mtype;
        uint8_t body[READING_BODY_SIZE + 64];
    } raw;
    ASSERT_EQ(msgrcv(qid_MODBUS_RX, &raw, sizeof(raw.body), 0, IPC_NOWAIT),
              static_cast<ssize_t>(READING_BODY_SIZE));
    EXPECT_EQ(raw.mtype, 1);
    double v;
    memcpy(&v, raw.body + READING_VALUE_OFFSET, sizeof(v));
    EXPECT_EQ(v, reading);
    EXPECT_STREQ(reinterpret_cast<const char *>(raw.body + READING_STAMP_OFFSET), stamp);

    // The stored form: 328 bytes with a 4-byte type 1 on every host.
    ASSERT_EQ(msgq_reading_send(device, reading, stamp), 0);
    uint8_t out[READING_RECORD_SIZE + 16];
    memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(msgq_reading_recv(out), 0);
    int32_t type;
    memcpy(&type, out, sizeof(type));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(memcmp(out + 4, device, sizeof(device)), 0);
    memcpy(&v, out + 4 + READING_VALUE_OFFSET, sizeof(v));
    EXPECT_EQ(v, reading);
    EXPECT_STREQ(reinterpret_cast<const char *>(out + 4 + READING_STAMP_OFFSET), stamp);
    for (size_t g = READING_RECORD_SIZE; g < sizeof(out); g++)
        ASSERT_EQ(out[g], 0xEE);
    ReadingRecord rec;
    memcpy(&rec, out, sizeof(rec));
    EXPECT_EQ(reading_record_value(&rec), reading);

    EXPECT_EQ(msgq_reading_recv(out), -1) << "empty queue";
}

TEST_F(MsgqTest, OverlongStampIsCutAndTerminated)
{
    uint8_t device[READING_DEVICE_SIZE] = {};
    std::string stamp(READING_STAMP_SIZE + 10, '7');
    ReadingRecord rec;
    reading_record_build(&rec, device, 0.0, stamp.c_str());
    EXPECT_EQ(std::string(rec.stamp), stamp.substr(0, READING_STAMP_SIZE - 1));
}

// A reader that stops taking chunks must not hold the writer for good.
TEST_F(MsgqTest, SendToFullQueueGivesUpAndLaterSucceeds)
{
    msqid_ds info;
    ASSERT_EQ(msgctl(qid_TCP_CLIENT_RX[2], IPC_STAT, &info), 0);
    info.msg_qbytes = CHUNK_BODY_SIZE; // room for one chunk
    ASSERT_EQ(msgctl(qid_TCP_CLIENT_RX[2], IPC_SET, &info), 0);

    const uint8_t data[2] = {9, 8};
    ASSERT_EQ(msgq_client_rx_send(2, data, 2), 0);
    EXPECT_EQ(msgq_client_rx_send(2, data, 1), -2);
    uint8_t out[CHUNK_DATA_MAX];
    EXPECT_EQ(msgq_client_rx_recv(2, out), 2);
    EXPECT_EQ(msgq_client_rx_send(2, data, 1), 0);
    EXPECT_EQ(msgq_client_rx_recv(2, out), 1);
}

} // namespace
