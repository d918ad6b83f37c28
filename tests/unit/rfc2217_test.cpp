#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/rfc2217.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// A line that keeps what it was told and counts purges.
struct FakeLine {
    uint32_t baud = 115200;
    uint8_t datasize = 8, parity = 1, stopsize = 1, flow = CPO_FLOW_NONE;
    bool dtr = true, rts = true, brk = false;
    int modem = -1, line = -1;
    std::vector<int> purges;
};

FakeLine *fake(void *ctx)
{
    return static_cast<FakeLine *>(ctx);
}

const Rfc2217Ops FakeOps = {
    nullptr,
    [](void *c, uint32_t v) -> uint32_t {
        if (v == 9600 || v == 19200 || v == 115200)
            fake(c)->baud = v;
        return fake(c)->baud;
    },
    [](void *c, uint8_t v) -> uint8_t {
        if (v >= 5 && v <= 8)
            fake(c)->datasize = v;
        return fake(c)->datasize;
    },
    [](void *c, uint8_t v) -> uint8_t {
        if (v >= 1 && v <= 5)
            fake(c)->parity = v;
        return fake(c)->parity;
    },
    [](void *c, uint8_t v) -> uint8_t {
        if (v == 1 || v == 2)
            fake(c)->stopsize = v;
        return fake(c)->stopsize;
    },
    [](void *c, uint8_t v) -> uint8_t {
        FakeLine *l = fake(c);
        if (v >= 1 && v <= 3)
            l->flow = v;
        if (v == CPO_DTR_ON || v == CPO_DTR_OFF)
            l->dtr = v == CPO_DTR_ON;
        if (v == CPO_RTS_ON || v == CPO_RTS_OFF)
            l->rts = v == CPO_RTS_ON;
        if (v == CPO_BREAK_ON || v == CPO_BREAK_OFF)
            l->brk = v == CPO_BREAK_ON;
        if (v >= CPO_BREAK_REQUEST && v <= CPO_BREAK_OFF)
            return l->brk ? CPO_BREAK_ON : CPO_BREAK_OFF;
        if (v >= CPO_DTR_REQUEST && v <= CPO_DTR_OFF)
            return l->dtr ? CPO_DTR_ON : CPO_DTR_OFF;
        if (v >= CPO_RTS_REQUEST && v <= CPO_RTS_OFF)
            return l->rts ? CPO_RTS_ON : CPO_RTS_OFF;
        return l->flow;
    },
    [](void *c, uint8_t which) { fake(c)->purges.push_back(which); },
    [](void *c) { return fake(c)->modem; },
    [](void *c) { return fake(c)->line; },
};

class Rfc2217Test : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Rfc2217Ops ops = FakeOps;
        ops.ctx = &line_;
        rfc2217_init(&p_, &ops, "TEST");
    }
    // Feeds the bytes; returns the line's data, answers into `reply`.
    Bytes feed(const Bytes &in, Bytes *reply)
    {
        Bytes buf = in;
        size_t n = rfc2217_from_client(&p_, buf.data(), buf.size(), buf.data());
        buf.resize(n);
        uint8_t out[RFC2217_REPLY_MAX];
        size_t r = rfc2217_take_reply(&p_, out, sizeof(out));
        reply->assign(out, out + r);
        return buf;
    }
    void agree()
    {
        Bytes reply;
        feed({255, 251, 44}, &reply);
        ASSERT_EQ(reply, (Bytes{255, 253, 44}));
    }
    FakeLine line_;
    Rfc2217 p_;
};

struct WireCase {
    const char *what;
    Bytes in;
    Bytes data;  // to the line
    Bytes reply; // to the client
};

TEST_F(Rfc2217Test, NegotiationAnswersEachChangeOnce)
{
    const WireCase cases[] = {
        {"client WILL COM-PORT: DO", {255, 251, 44}, {}, {255, 253, 44}},
        {"repeated WILL: no answer", {255, 251, 44}, {}, {}},
        {"client DO COM-PORT: WILL", {255, 253, 44}, {}, {255, 251, 44}},
        {"DO ECHO refused", {255, 253, 1}, {}, {255, 252, 1}},
        {"WILL SGA and DO SGA", {255, 251, 3, 255, 253, 3}, {}, {255, 253, 3, 255, 251, 3}},
        {"WILL BINARY", {255, 251, 0}, {}, {255, 253, 0}},
        {"unknown option refused", {255, 251, 24}, {}, {255, 254, 24}},
        {"WONT of an agreed option", {255, 252, 0}, {}, {255, 254, 0}},
        {"WONT of an option never agreed", {255, 252, 5}, {}, {}},
        {"DONT SGA", {255, 254, 3}, {}, {255, 252, 3}},
        {"NOP and IAC IAC among data",
         {'a', 255, 241, 'b', 255, 255, 'c'},
         {'a', 'b', 255, 'c'},
         {}},
    };
    for (const WireCase &c : cases) {
        Bytes reply;
        EXPECT_EQ(feed(c.in, &reply), c.data) << c.what;
        EXPECT_EQ(reply, c.reply) << c.what;
    }
}

TEST_F(Rfc2217Test, ComPortCommandsAnsweredWithValueInEffect)
{
    agree();
    const WireCase cases[] = {
        {"baud 9600",
         {255, 250, 44, 1, 0, 0, 0x25, 0x80, 255, 240},
         {},
         {255, 250, 44, 101, 0, 0, 0x25, 0x80, 255, 240}},
        {"baud asked",
         {255, 250, 44, 1, 0, 0, 0, 0, 255, 240},
         {},
         {255, 250, 44, 101, 0, 0, 0x25, 0x80, 255, 240}},
        {"baud the line lacks: the rate kept",
         {255, 250, 44, 1, 0, 0, 0x30, 0x39, 255, 240},
         {},
         {255, 250, 44, 101, 0, 0, 0x25, 0x80, 255, 240}},
        {"data size 7", {255, 250, 44, 2, 7, 255, 240}, {}, {255, 250, 44, 102, 7, 255, 240}},
        {"parity even", {255, 250, 44, 3, 3, 255, 240}, {}, {255, 250, 44, 103, 3, 255, 240}},
        {"stop size 2", {255, 250, 44, 4, 2, 255, 240}, {}, {255, 250, 44, 104, 2, 255, 240}},
        {"stop size 1.5 not there: 2 kept",
         {255, 250, 44, 4, 3, 255, 240},
         {},
         {255, 250, 44, 104, 2, 255, 240}},
        {"hardware flow", {255, 250, 44, 5, 3, 255, 240}, {}, {255, 250, 44, 105, 3, 255, 240}},
        {"DTR off", {255, 250, 44, 5, 9, 255, 240}, {}, {255, 250, 44, 105, 9, 255, 240}},
        {"RTS asked", {255, 250, 44, 5, 10, 255, 240}, {}, {255, 250, 44, 105, 11, 255, 240}},
        {"break on", {255, 250, 44, 5, 5, 255, 240}, {}, {255, 250, 44, 105, 5, 255, 240}},
        {"purge both", {255, 250, 44, 12, 3, 255, 240}, {}, {255, 250, 44, 112, 3, 255, 240}},
        {"purge of no buffer: dropped", {255, 250, 44, 12, 4, 255, 240}, {}, {}},
        {"line state mask",
         {255, 250, 44, 10, 0x10, 255, 240},
         {},
         {255, 250, 44, 110, 0x10, 255, 240}},
        {"modem state mask 255 doubled",
         {255, 250, 44, 11, 255, 255, 255, 240},
         {},
         {255, 250, 44, 111, 255, 255, 255, 240}},
        {"signature asked",
         {255, 250, 44, 0, 255, 240},
         {},
         {255, 250, 44, 100, 'T', 'E', 'S', 'T', 255, 240}},
        {"signature told: heard only", {255, 250, 44, 0, 'x', 255, 240}, {}, {}},
        {"suspend: no answer", {255, 250, 44, 8, 255, 240}, {}, {}},
        {"short baud dropped", {255, 250, 44, 1, 0, 255, 240}, {}, {}},
        {"unknown code dropped", {255, 250, 44, 40, 1, 255, 240}, {}, {}},
        {"other option's subnegotiation ignored", {255, 250, 24, 1, 255, 240, 'z'}, {'z'}, {}},
    };
    for (const WireCase &c : cases) {
        Bytes reply;
        EXPECT_EQ(feed(c.in, &reply), c.data) << c.what;
        EXPECT_EQ(reply, c.reply) << c.what;
    }
    EXPECT_EQ(line_.baud, 9600u);
    EXPECT_EQ(line_.datasize, 7);
    EXPECT_EQ(line_.parity, 3);
    EXPECT_EQ(line_.stopsize, 2);
    EXPECT_EQ(line_.flow, CPO_FLOW_HARDWARE);
    EXPECT_FALSE(line_.dtr);
    EXPECT_TRUE(line_.brk);
    EXPECT_EQ(line_.purges, (std::vector<int>{3}));
    EXPECT_TRUE(p_.suspended);
    Bytes reply;
    feed({255, 250, 44, 9, 255, 240}, &reply);
    EXPECT_FALSE(p_.suspended);
    EXPECT_TRUE(reply.empty());
}

TEST_F(Rfc2217Test, CommandsBeforeAgreementAreIgnored)
{
    Bytes reply;
    feed({255, 250, 44, 1, 0, 0, 0x25, 0x80, 255, 240}, &reply);
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(line_.baud, 115200u);
}

TEST_F(Rfc2217Test, CommandSplitAtEveryByteBoundary)
{
    agree();
    const Bytes in = {'a', 255, 250, 44, 2, 6, 255, 240, 255, 255, 'b'};
    for (size_t cut = 0; cut <= in.size(); cut++) {
        line_.datasize = 8;
        Bytes r1, r2;
        Bytes d = feed(Bytes(in.begin(), in.begin() + static_cast<long>(cut)), &r1);
        Bytes d2 = feed(Bytes(in.begin() + static_cast<long>(cut), in.end()), &r2);
        d.insert(d.end(), d2.begin(), d2.end());
        r1.insert(r1.end(), r2.begin(), r2.end());
        EXPECT_EQ(d, (Bytes{'a', 255, 'b'})) << "cut " << cut;
        EXPECT_EQ(r1, (Bytes{255, 250, 44, 102, 6, 255, 240})) << "cut " << cut;
        EXPECT_EQ(line_.datasize, 6);
    }
}

TEST_F(Rfc2217Test, OverlongSubnegotiationDroppedAndStreamResumes)
{
    agree();
    Bytes in = {255, 250, 44, 0};
    in.insert(in.end(), 200, 'x');
    in.insert(in.end(), {255, 240, 'k'});
    Bytes reply;
    EXPECT_EQ(feed(in, &reply), (Bytes{'k'}));
    EXPECT_TRUE(reply.empty());
}

TEST_F(Rfc2217Test, ModemAndLineStateNotifiedThroughTheMasks)
{
    line_.modem = CPO_MODEM_CTS | CPO_MODEM_DSR;
    Bytes reply;
    feed({255, 251, 44}, &reply);
    // On agreement the client learns the lines as they are.
    EXPECT_EQ(reply,
              (Bytes{255, 253, 44, 255, 250, 44, 107, CPO_MODEM_CTS | CPO_MODEM_DSR, 255, 240}));
    rfc2217_poll(&p_);
    EXPECT_EQ(p_.reply_len, 0u) << "nothing changed";
    line_.modem = CPO_MODEM_DSR | CPO_MODEM_CD;
    rfc2217_poll(&p_);
    uint8_t out[64];
    size_t n = rfc2217_take_reply(&p_, out, sizeof(out));
    EXPECT_EQ(
        Bytes(out, out + n),
        (Bytes{255, 250, 44, 107,
               CPO_MODEM_DSR | CPO_MODEM_CD | CPO_MODEM_DELTA_CTS | CPO_MODEM_DELTA_CD, 255, 240}));
    // A mask that hides every changed bit keeps the change to itself.
    feed({255, 250, 44, 11, CPO_MODEM_RI, 255, 240}, &reply);
    line_.modem = CPO_MODEM_DSR;
    rfc2217_poll(&p_);
    EXPECT_EQ(p_.reply_len, 0u);
    // Line state: nothing while its mask is 0 (the initial one).
    line_.line = 0x60;
    rfc2217_poll(&p_);
    EXPECT_EQ(p_.reply_len, 0u);
    feed({255, 250, 44, 10, 0x10, 255, 240}, &reply);
    line_.line = 0x70; // break detected
    rfc2217_poll(&p_);
    n = rfc2217_take_reply(&p_, out, sizeof(out));
    EXPECT_EQ(Bytes(out, out + n), (Bytes{255, 250, 44, 106, 0x10, 255, 240}));
}

TEST_F(Rfc2217Test, RepliesFindingNoRoomAreDroppedWhole)
{
    agree();
    Bytes flood;
    for (int i = 0; i < 200; i++)
        flood.insert(flood.end(), {255, 250, 44, 0, 255, 240});
    Bytes buf = flood;
    rfc2217_from_client(&p_, buf.data(), buf.size(), buf.data());
    EXPECT_LE(p_.reply_len, RFC2217_REPLY_MAX);
    EXPECT_EQ(p_.reply_len % 10, 0u) << "only whole answers";
}

TEST(Rfc2217Escape, DoublesEveryIac)
{
    const std::vector<std::pair<Bytes, Bytes>> cases = {
        {{}, {}},
        {{1, 2, 3}, {1, 2, 3}},
        {{255}, {255, 255}},
        {{255, 0, 255, 255}, {255, 255, 0, 255, 255, 255, 255}},
        {{'a', 255}, {'a', 255, 255}},
    };
    for (const auto &c : cases) {
        Bytes buf = c.first;
        buf.resize(2 * c.first.size() + 1);
        size_t n = rfc2217_escape(buf.data(), c.first.size());
        buf.resize(n);
        EXPECT_EQ(buf, c.second);
    }
}

} // namespace
