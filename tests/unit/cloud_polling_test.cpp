// Meter polling: reply lengths, value positions, the five scalings, trigger
// rules and what one reply yields (readings, trigger actions).
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/polling.h"
#include "core/console.h"
#include "core/util.h"
#include "reading_queue_fixture.h"
#include "stdout_capture.h"

namespace
{

DeviceEntry make_entry(const char *cmd, int32_t seqno = 1, int32_t reg_len = 1, float rate = 1.0f,
                       int32_t type = 0, int32_t range_a = 0, int32_t range_b = 0)
{
    DeviceEntry e;
    memset(&e, 0, sizeof(e));
    e.did = 7;
    snprintf(e.modbus_cmd, sizeof(e.modbus_cmd), "%s", cmd);
    e.seqno = seqno;
    e.reg_len = reg_len;
    e.rate = rate;
    e.device_type = type;
    e.range_a = range_a;
    e.range_b = range_b;
    return e;
}

TEST(PollingExpectedLength, FunctionAndQuantityLowByte)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> request;
        int expected;
    } cases[] = {
        {"read holding 2", {1, 3, 0, 0, 0, 2, 0xC4, 0x0B}, 9},
        {"read input 1", {1, 4, 0, 0, 0, 1, 0x31, 0xCA}, 7},
        // 300 registers: only the low byte 44 counts.
        {"read holding 300", {1, 3, 0, 0, 0x01, 0x2C, 0, 0}, 93},
        {"read 0", {1, 3, 0, 0, 0, 0, 0, 0}, 5},
        {"write single", {1, 6, 0, 0, 0, 1, 0x48, 0x0A}, 0},
        {"write multiple", {1, 16, 0, 0, 0, 1, 2, 0, 1, 0, 0}, 0},
        {"too short", {1, 3, 0, 0, 0}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(polling_expected_length(c.request.data(), static_cast<int>(c.request.size())),
                  c.expected)
            << c.name;
}

TEST(PollingRawValue, PositionsBySeqnoAndWidth)
{
    // Reply of a read of 6 registers: address, function, count, 12 data bytes.
    const uint8_t reply[] = {1,    3,    12,   0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                             0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0,    0};
    const int n = static_cast<int>(sizeof(reply));
    struct Case {
        int32_t seqno, reg_len;
        uint32_t raw;
    } cases[] = {
        {1, 1, 0x0011},     {2, 1, 0x2233},     {6, 1, 0xAABB}, {1, 2, 0x00112233},
        {2, 2, 0x44556677}, {3, 2, 0x8899AABB}, {0, 1, 0x030C}, // position 1: the function and
                                                                // count bytes
    };
    for (const Case &c : cases) {
        DeviceEntry e = make_entry("x", c.seqno, c.reg_len);
        uint32_t raw = 0;
        ASSERT_EQ(polling_raw_value(&e, reply, n, &raw), 0) << c.seqno << "/" << c.reg_len;
        EXPECT_EQ(raw, c.raw) << c.seqno << "/" << c.reg_len;
    }
}

TEST(PollingRawValue, NegativePositionAndBeyondTheReply)
{
    const uint8_t reply[9] = {1, 3, 4, 0, 1, 0, 2, 0, 0};
    uint32_t raw = 0;
    DeviceEntry wide0 = make_entry("x", 0, 2); // 3 + 4 * -1 = -1
    std::string out =
        capture_stdout([&] { EXPECT_EQ(polling_raw_value(&wide0, reply, 9, &raw), -1); });
    EXPECT_EQ(out, CLR_RED "Illegal JSON seqno =-1\n" CLR_RESET);
    // Seqno 4 of a two-register reply would read the CRC and past it.
    DeviceEntry far = make_entry("x", 4, 1);
    capture_stdout([&] { EXPECT_EQ(polling_raw_value(&far, reply, 9, &raw), -2); });
    DeviceEntry huge = make_entry("x", 0x7FFFFFFF, 2);
    capture_stdout([&] { EXPECT_EQ(polling_raw_value(&huge, reply, 9, &raw), -2); });
    DeviceEntry lowest = make_entry("x", INT32_MIN, 1);
    capture_stdout([&] { EXPECT_EQ(polling_raw_value(&lowest, reply, 9, &raw), -1); });
}

TEST(PollingScale, FiveKindsAndTheirLines)
{
    struct Case {
        const char *name;
        int32_t type;
        float rate;
        int32_t range_a, range_b;
        uint32_t raw;
        double reading;
        const char *line;
    } cases[] = {
        {"plain with rate", 0, 10.0f, 0, 0, 1234, 123.4, ""},
        {"32-bit plain", 0, 100.0f, 0, 0, 123456789, 1234567.89, ""},
        {"loop mA at 12", 1, 100.0f, 0, 100, 1200, 50.0, "Type1 mA =50.00\n"},
        {"loop mA at 4", 1, 1.0f, 0, 100, 4, 0.0, "Type1 mA =0.00\n"},
        {"0-50 of 100", 2, 1.0f, 0, 100, 25, 50.0, "50mA =50.00\n"},
        {"range_a only in span", 2, 1.0f, 50, 150, 25, 50.0, "50mA =50.00\n"},
        {"0-10 V full count", 3, 1.0f, 0, 250, 65535, 250.0, "Volt =250.00\n"},
        {"0-10 V zero", 3, 1.0f, 0, 250, 0, 0.0, "Volt =0.00\n"},
        {"4-20 mA full count", 4, 1.0f, 0, 16, 65535, 16.0, "mA =16.00\n"},
        {"4-20 mA zero", 4, 1.0f, 0, 16, 0, 0.0, "mA =0.00\n"},
        {"unknown kind is unscaled", 9, 2.0f, 0, 100, 50, 25.0,
         CLR_RED "Illegal JSON Device =9\n" CLR_RESET},
    };
    for (const Case &c : cases) {
        DeviceEntry e = make_entry("x", 1, 1, c.rate, c.type, c.range_a, c.range_b);
        double reading = 0;
        std::string out = capture_stdout([&] { reading = polling_scale(&e, c.raw); });
        EXPECT_NEAR(reading, c.reading, 1e-6) << c.name;
        EXPECT_EQ(out, c.line) << c.name;
    }
}

TEST(PollingScale, ZeroRateOrSpanStillGivesAReading)
{
    DeviceEntry zero_rate = make_entry("x", 1, 1, 0.0f, 0);
    double r = 0;
    capture_stdout([&] { r = polling_scale(&zero_rate, 5); });
    EXPECT_TRUE(std::isinf(r));
    DeviceEntry zero_span = make_entry("x", 1, 1, 1.0f, 1, 10, 10);
    capture_stdout([&] { r = polling_scale(&zero_span, 5); });
    EXPECT_FALSE(std::isfinite(r) && r != 0.0) << r; // infinite, undefined or 0, never a crash
}

TEST(TriggerRule, ComparisonsAtTheThreshold)
{
    struct Case {
        const char *cond;
        int32_t threshold;
        double reading;
        bool holds;
    } cases[] = {
        {">", 50, 50.0, false},   {">", 50, 50.01, true},  {">=", 50, 50.0, true},
        {">=", 50, 49.99, false}, {"<", 50, 50.0, false},  {"<", 50, 49.99, true},
        {"<=", 50, 50.0, true},   {"<=", -5, -4.9, false}, {"=", 50, 50.0, false},
        {"", 50, 60.0, false},    {">>", 50, 60.0, false}, {"> ", 50, 60.0, false},
        {"=>", 50, 60.0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(trigger_rule_holds(c.cond, c.threshold, c.reading), c.holds)
            << "'" << c.cond << "' " << c.threshold << " vs " << c.reading;
}

TEST(TriggerRule, ActionEntry)
{
    DeviceEntry a;
    memset(&a, 0xAB, sizeof(a));
    trigger_action_entry("060600000001480A", &a);
    EXPECT_EQ(a.did, 1);
    EXPECT_STREQ(a.modbus_cmd, "060600000001480A");
    EXPECT_EQ(a.rate, 1.0f);
    EXPECT_EQ(a.seqno, 1);
    EXPECT_EQ(a.device_type, 0);
    EXPECT_EQ(a.tig, TIG_ACTION);
    EXPECT_EQ(a.reg_len, 0);
    EXPECT_EQ(a.act_device[0], '\0');
}

TEST(PollingStamp, UrlEncodedBlank)
{
    const int32_t dt[6] = {18, 8, 9, 10, 33, 1};
    char out[POLL_STAMP_SIZE];
    EXPECT_EQ(polling_format_stamp(dt, out, sizeof(out)), 21);
    EXPECT_STREQ(out, "2018-08-09%2010:33:01");
    char small[10];
    EXPECT_EQ(polling_format_stamp(dt, small, sizeof(small)), -1);
}

// A frame with its CRC appended, low byte first.
std::vector<uint8_t> framed(std::vector<uint8_t> body)
{
    uint8_t high = 0;
    uint8_t low = 0;
    crc16_modbus(body.data(), body.size(), &high, &low);
    body.push_back(low);
    body.push_back(high);
    return body;
}

TEST(PollingCheckReply, OnlyTheMetersOwnWholeReplyPasses)
{
    // Replies to "unit 1, read holding registers, 2 registers" (9 bytes).
    std::vector<uint8_t> good = framed({1, 3, 4, 0x12, 0x34, 0x56, 0x78});
    std::vector<uint8_t> bad_crc = good;
    bad_crc.back() ^= 0x01;
    std::vector<uint8_t> longer = good;
    longer.push_back(0x00);
    std::vector<uint8_t> shifted(good.begin(), good.end() - 1);
    shifted.insert(shifted.begin(), 0xFF);
    struct Case {
        const char *name;
        std::vector<uint8_t> reply;
        int expected;
        PollReplyFault fault;
    } cases[] = {
        {"good", good, 9, POLL_REPLY_GOOD},
        {"bad CRC", bad_crc, 9, POLL_REPLY_CRC},
        {"another unit", framed({2, 3, 4, 0x12, 0x34, 0x56, 0x78}), 9, POLL_REPLY_ADDRESS},
        {"another function", framed({1, 4, 4, 0x12, 0x34, 0x56, 0x78}), 9, POLL_REPLY_FUNCTION},
        {"wrong byte count", framed({1, 3, 2, 0x12, 0x34, 0x56, 0x78}), 9, POLL_REPLY_COUNT},
        {"over-long", longer, 9, POLL_REPLY_LENGTH},
        {"noise before the frame", shifted, 9, POLL_REPLY_ADDRESS},
        {"noise of the right length", std::vector<uint8_t>(9, 0x55), 9, POLL_REPLY_ADDRESS},
        {"any length, good echo", framed({1, 6, 0, 0, 0, 1}), 0, POLL_REPLY_GOOD},
        {"any length, a piece", {1, 6, 0}, 0, POLL_REPLY_LENGTH},
    };
    for (const Case &c : cases) {
        uint8_t fn = c.expected == 0 ? 6 : 3;
        EXPECT_EQ(polling_check_reply(1, fn, c.expected, c.reply.data(),
                                      static_cast<int>(c.reply.size())),
                  c.fault)
            << c.name;
    }
    EXPECT_STREQ(polling_reply_fault_name(POLL_REPLY_CRC), "CRC");
}

// --- one reply's readings and actions ---------------------------------------

class PollingDecodeTest : public ReadingQueueTest
{
  protected:
    void SetUp() override
    {
        ReadingQueueTest::SetUp();
        device_queue_init(&decode);
        device_queue_init(&prepare);
    }
    void TearDown() override
    {
        device_queue_clear(&decode);
        device_queue_clear(&prepare);
        ReadingQueueTest::TearDown();
    }
    // The node of a request whose reply has arrived.
    DeviceNode reply_node(const DeviceEntry &e, std::vector<uint8_t> reply)
    {
        DeviceNode n;
        memset(&n, 0, sizeof(n));
        n.entry = e;
        memcpy(n.reply, reply.data(), reply.size());
        n.received = static_cast<int32_t>(reply.size());
        return n;
    }
    struct Reading {
        DeviceEntry entry;
        double value;
        std::string stamp;
    };
    std::vector<Reading> take_readings()
    {
        std::vector<Reading> v;
        uint8_t rec[READING_RECORD_SIZE];
        while (msgq_reading_recv(rec) == 0) {
            Reading r;
            device_entry_from_record(rec, &r.entry);
            memcpy(&r.value, rec + 4 + READING_VALUE_OFFSET, sizeof(r.value));
            r.stamp = reinterpret_cast<const char *>(rec + 4 + READING_STAMP_OFFSET);
            v.push_back(r);
        }
        return v;
    }
    DeviceQueue decode;
    DeviceQueue prepare;
};

constexpr const char *READ2 = "010300000002C40B";
constexpr const char *STAMP = "2018-08-09%2010:33:01";

TEST_F(PollingDecodeTest, EntriesSharingOneRequest)
{
    DeviceEntry a = make_entry(READ2, 1), b = make_entry(READ2, 2);
    b.did = 8;
    DeviceEntry other = make_entry("010300100002C5CE", 1);
    device_queue_append(&decode, &a);
    device_queue_append(&decode, &other);
    device_queue_append(&decode, &b);
    DeviceNode n = reply_node(a, {1, 3, 4, 0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB});
    int queued = 0;
    capture_stdout([&] { queued = polling_decode_reply(&n, &decode, &prepare, STAMP); });
    EXPECT_EQ(queued, 2);
    std::vector<Reading> got = take_readings();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].entry.did, 7);
    EXPECT_EQ(got[0].value, 0x0102);
    EXPECT_EQ(got[1].entry.did, 8);
    EXPECT_EQ(got[1].value, 0x0304);
    EXPECT_EQ(got[0].stamp, STAMP);
    EXPECT_EQ(memcmp(&got[1].entry, &b, sizeof(b)), 0);
    EXPECT_EQ(prepare.count, 0);
}

TEST_F(PollingDecodeTest, NegativePositionStopsTheRest)
{
    DeviceEntry bad = make_entry(READ2, 0, 2), good = make_entry(READ2, 1);
    device_queue_append(&decode, &bad);
    device_queue_append(&decode, &good);
    DeviceNode n = reply_node(good, {1, 3, 4, 0, 1, 0, 2, 0, 0});
    capture_stdout([&] { EXPECT_EQ(polling_decode_reply(&n, &decode, &prepare, STAMP), 0); });
    EXPECT_EQ(queued(), 0u);
}

TEST_F(PollingDecodeTest, RulesQueueTheirActions)
{
    struct Case {
        const char *name;
        const char *cond;
        const char *cond_off;
        uint16_t raw;
        std::vector<std::string> actions;
    } cases[] = {
        {"on at >= threshold", ">=", "<", 50, {"ON"}}, {"nothing at > threshold", ">", "<", 50, {}},
        {"off below", ">", "<", 10, {"OFF"}},          {"both", ">=", "<=", 50, {"ON", "OFF"}},
        {"unknown comparison", "=", "", 50, {}},
    };
    for (const Case &c : cases) {
        DeviceEntry e = make_entry(READ2, 1);
        e.tig = TIG_RULES;
        snprintf(e.cond, sizeof(e.cond), "%s", c.cond);
        e.cond_value = 50;
        snprintf(e.act_device, sizeof(e.act_device), "ON");
        snprintf(e.cond_off, sizeof(e.cond_off), "%s", c.cond_off);
        e.cond_off_value = 50;
        snprintf(e.dis_device, sizeof(e.dis_device), "OFF");
        device_queue_append(&decode, &e);
        DeviceNode n = reply_node(e, {1, 3, 4, 0, static_cast<uint8_t>(c.raw), 0, 0, 0, 0});
        std::string out =
            capture_stdout([&] { polling_decode_reply(&n, &decode, &prepare, STAMP); });
        EXPECT_NE(out.find("cond_str ='" + std::string(c.cond) + "' : 50\n"), std::string::npos)
            << c.name;
        std::vector<std::string> actions;
        for (DeviceNode *a = prepare.oldest; a != nullptr; a = a->newer) {
            EXPECT_EQ(a->entry.tig, TIG_ACTION);
            EXPECT_EQ(a->entry.seqno, 1);
            actions.push_back(a->entry.modbus_cmd);
        }
        EXPECT_EQ(actions, c.actions) << c.name;
        EXPECT_EQ(take_readings().size(), 1u) << c.name; // the reading is queued either way
        device_queue_clear(&decode);
        device_queue_clear(&prepare);
    }
}

TEST_F(PollingDecodeTest, TriggerActionReplyIsAnEventNotAReading)
{
    DeviceEntry action;
    trigger_action_entry("060600050001580B", &action);
    device_queue_append(&decode, &action);
    // Bytes 3 and 4 of the echo: the register address's low byte and the
    // value's high byte.
    DeviceNode n = reply_node(action, {6, 6, 0, 5, 0, 1, 0x58, 0x0B});
    std::string out = capture_stdout([&] { polling_decode_reply(&n, &decode, &prepare, STAMP); });
    EXPECT_EQ(out, CLR_YELLOW "[Tirgger Event] 1280.000000\n" CLR_RESET);
    EXPECT_EQ(queued(), 0u);
}

} // namespace
