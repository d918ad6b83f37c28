#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/modbus_gw.h"
#include "core/runtime.h"
#include "tests/unit/bridge_fixture.h"

using namespace bridge_test;

namespace
{

// The pointer refers to the string's own storage, so the string must outlive its use and stay
// unchanged.
const uint8_t *u8(const std::string &s)
{
    return reinterpret_cast<const uint8_t *>(s.data());
}

// Modbus TCP request: MBAP header (protocol 0, length of what follows) and
// the unit identifier with the PDU.
std::string mbap(int tid, const std::string &unit_pdu)
{
    // The length counts the unit identifier as well as the PDU. For read2(1) it is 6, which makes
    // the whole request 12 bytes.
    return bytes({tid >> 8, tid & 0xFF, 0, 0, static_cast<int>(unit_pdu.size()) >> 8,
                  static_cast<int>(unit_pdu.size()) & 0xFF}) +
           unit_pdu;
}

// Read 2 holding registers from 0.
std::string read2(int unit)
{
    // Carries no CRC: the TCP side has none, and with_crc adds it where the frame is expected on a
    // line.
    return bytes({unit, 0x03, 0x00, 0x00, 0x00, 0x02});
}

std::string read2_reply(int unit, int a, int b)
{
    // Two registers give a byte count of 4, so the reply is 3 + 4 + 2 CRC bytes = 9. Values go
    // high byte first, the CRC low byte first.
    return with_crc(bytes({unit, 0x03, 0x04, a >> 8, a & 0xFF, b >> 8, b & 0xFF}));
}

// The Modbus TCP reply a master gets for an RTU reply: its CRC dropped.
std::string tcp_reply(int tid, const std::string &rtu)
{
    // A 9-byte RTU reply loses 2 bytes and gains a 6-byte header. That is why the tests below wait
    // for 13 bytes at the master.
    return mbap(tid, rtu.substr(0, rtu.size() - 2));
}

// ----- the protocol rules, as tables of wire bytes -----

TEST(ModbusRules, UnitIdentifierChoosesTheLine)
{
    // The table holds both sides of each boundary: 15 and 16, then 30 and 31. Units from 31 up to
    // 255 share the last line.
    const struct {
        int unit, line;
    } cases[] = {{0, 0}, {1, 0}, {15, 0}, {16, 1}, {30, 1}, {31, 2}, {247, 2}, {255, 2}};
    for (const auto &c : cases)
        EXPECT_EQ(modbus_line_of_unit(static_cast<uint8_t>(c.unit)), c.line) << c.unit;
}

TEST(ModbusRules, StreamIsCutByTheLengthField)
{
    // A result of 0 asks for more bytes, -1 marks a length that cannot be a request, and a
    // positive value is the size of the first frame alone, even when bytes of the next one follow
    // it.
    std::string req = mbap(1, read2(1)); // 12 bytes
    std::string largest = mbap(1, std::string(MBAP_LENGTH_MAX, '\x01'));
    const struct {
        const char *name;
        std::string stream;
        int size;
    } cases[] = {
        {"nothing yet", "", 0},
        {"header not whole", req.substr(0, 5), 0},
        {"header alone", req.substr(0, 6), 0},
        {"one byte short", req.substr(0, 11), 0},
        {"whole request", req, 12},
        {"request and the next one's head", req + req.substr(0, 3), 12},
        {"unit and function only", mbap(1, bytes({1, 3})), 8},
        {"largest", largest, MODBUS_TCP_MAX},
        {"length 1", mbap(1, bytes({1})), -1},
        {"length 0", mbap(1, ""), -1},
        {"length 255", mbap(1, std::string(255, '\x01')), -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(modbus_frame_length(u8(c.stream), static_cast<int>(c.stream.size())), c.size)
            << c.name;
}

TEST(ModbusRules, ReplySizeIsKnownForEveryFunctionShape)
{
    // 0 means the head is too short to tell, and -1 that the function code gives no length. A
    // register read with byte count 4 needs 3 + 4 + 2 = 9 bytes. A FIFO reply has a two-byte
    // count, so a count of 6 gives 2 + 2 + 6 + 2 = 12. Exceptions are 5 bytes whatever the
    // function.
    const struct {
        const char *name;
        std::string head;
        int size;
    } cases[] = {
        {"too short to tell", bytes({1}), 0},
        {"read registers, count not yet", bytes({1, 0x03}), 0},
        {"read 2 registers", bytes({1, 0x03, 4}), 9},
        {"read coils", bytes({1, 0x01, 1}), 6},
        {"read input registers", bytes({1, 0x04, 20}), 25},
        {"write single coil echo", bytes({1, 0x05}), 8},
        {"write single register echo", bytes({1, 0x06}), 8},
        {"write multiple coils", bytes({1, 0x0F}), 8},
        {"write multiple registers", bytes({1, 0x10}), 8},
        {"mask write register", bytes({1, 0x16}), 10},
        {"read exception status", bytes({1, 0x07}), 5},
        {"exception of read", bytes({1, 0x83}), 5},
        {"exception of write", bytes({1, 0x90}), 5},
        {"read FIFO queue, count not yet", bytes({1, 0x18, 0}), 0},
        {"read FIFO queue", bytes({1, 0x18, 0, 6}), 12},
        {"diagnostics: end by CRC", bytes({1, 0x08}), -1},
        {"encapsulated: end by CRC", bytes({1, 0x2B}), -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rtu_reply_length(u8(c.head), static_cast<int>(c.head.size())), c.size) << c.name;
}

TEST(ModbusRules, TakesOnlyAWholeCheckedReplyToTheRequest)
{
    std::string good = read2_reply(1, 10, 11);
    std::string bad_crc = good;
    // Byte 8 is the last of the nine, the high half of the CRC, so the address, function and data
    // stay valid and only the check fails.
    bad_crc[8] = static_cast<char>(bad_crc[8] ^ 0x01);
    std::string echo6 = with_crc(bytes({1, 0x06, 0, 1, 0, 3}));
    std::string diag = with_crc(bytes({1, 0x08, 0, 0, 0x12, 0x34}));
    // A found reply is moved to the front but not removed: with two noise bytes ahead, 11 bytes
    // become 9 and the reply starts at 0. Trailing bytes stay counted, as in 9 + 2 = 11. An
    // incomplete reply is kept for the next read, while one with a bad CRC is dropped.
    const struct {
        const char *name;
        std::string in;
        int function;
        int size;      // result
        size_t left;   // bytes kept in the buffer
        size_t offset; // where in `in` the reply starts (when found)
    } cases[] = {
        {"whole read reply", good, 3, 9, 9, 0},
        {"one byte missing", good.substr(0, 8), 3, 0, 8, 0},
        {"bytes beyond the reply are ignored", good + "xx", 3, 9, 11, 0},
        {"noise before the reply", bytes({0x00, 0xFF}) + good, 3, 9, 9, 2},
        {"reply of another slave first", read2_reply(2, 1, 1) + good, 3, 9, 9, 9},
        {"reply of another function first", echo6 + good, 3, 9, 9, 8},
        {"bad CRC alone is never taken", bad_crc, 3, 0, 0, 0},
        {"bad CRC, then a good reply", bad_crc + good, 3, 9, 9, 9},
        {"echo of write single register", echo6, 6, 8, 8, 0},
        {"exception", with_crc(bytes({1, 0x83, 0x02})), 3, 5, 5, 0},
        {"function ended by its CRC", diag, 8, 8, 8, 0},
        {"function ended by its CRC, partial", diag.substr(0, 7), 8, 0, 7, 0},
        {"function ended by its first checking CRC", diag + good, 8, 8, 17, 0},
    };
    for (const auto &c : cases) {
        // rtu_take_reply changes both the buffer and the count in place, so each case works on its
        // own copy.
        uint8_t buf[RTU_FRAME_MAX + 16];
        memcpy(buf, c.in.data(), c.in.size());
        int count = static_cast<int>(c.in.size());
        int size = rtu_take_reply(buf, &count, 1, static_cast<uint8_t>(c.function));
        EXPECT_EQ(size, c.size) << c.name;
        EXPECT_EQ(static_cast<size_t>(count), c.left) << c.name;
        // The offset has a meaning only when a reply was found, so the content is compared only
        // then.
        if (size > 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(size)),
                      c.in.substr(c.offset, static_cast<size_t>(size)))
                << c.name;
        }
    }
}

TEST(ModbusRules, CharacterTimeFollowsTheUartCodes)
{
    // Times are bits per character divided by the baud rate, cut down to whole nanoseconds: 10
    // bits at 115200 give 86805.5, stored as 86805. The start bit, parity bit and stop bit count
    // too, so 7E1 has 10 bits and 8O1 has 11. A baud code outside the table gives 0.
    const struct {
        int baud, data, parity;
        uint32_t ns;
    } cases[] = {
        {6, 1, 0, 86805},   // 115200 8N1: 10 bits
        {7, 1, 1, 47743},   // 230400 8O1: 11 bits
        {0, 0, 2, 4166666}, // 2400 7E1: 10 bits
        {8, 1, 0, 0},       // outside the table
        {-1, 1, 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(modbus_char_ns(c.baud, c.data, c.parity), c.ns) << c.baud;
}

// ----- the gateway over pseudo-terminal lines and loopback masters -----

class ModbusGatewayTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { mutex_init_all(); }

    void SetUp() override
    {
        fds_before_ = open_fd_count();
        for (Pty &p : line_)
            ASSERT_TRUE(pty_open(&p));
        ModbusConfig cfg = {
            {line_[0].path, line_[1].path, line_[2].path}, 0, 6, 1, 0, {0, 0, 0}, false};
        configure(&cfg);
        int failed = -1;
        ASSERT_EQ(modbus_open(&gw_, &cfg, &failed), MODBUS_OK);
        port_ = local_port(gw_.listener);
    }

    virtual void configure(ModbusConfig *) {}

    void TearDown() override
    {
        for (int s : masters_)
            close(s);
        modbus_close(&gw_);
        for (Pty &p : line_)
            pty_close(&p);
        // This must come last, after the masters, the gateway and both ends of each terminal are
        // closed; anything still open raises the count.
        EXPECT_EQ(open_fd_count(), fds_before_) << "descriptor leaked";
    }

    // One wait and pass of each line's thread, in turn.
    void step()
    {
        // The lines are stepped one after another with a short wait each, so a quiet line delays
        // the others only briefly.
        for (int line = 0; line < MODBUS_LINE_COUNT; line++)
            modbus_step(&gw_, line, 2);
    }
    // A pass of every line at `now`.
    void pass_at(uint64_t now)
    {
        // Handing in a time beyond a deadline makes it expire at once, without a real wait.
        for (int line = 0; line < MODBUS_LINE_COUNT; line++)
            modbus_gateway_pass(&gw_, line, now);
    }
    int masters() const { return modbus_master_count(&gw_); }
    ElementQueue *line0_queue() { return gw_.line[0].queue; }

    int connect_master()
    {
        // connect() can succeed before the gateway has accepted the socket, so the count is taken
        // first and the gateway is stepped until it grows. Waiting here also keeps masters in the
        // order they connected, which tests using the oldest and newest queue entries depend on.
        int before = masters();
        int s = client_connect(port_);
        masters_.push_back(s);
        EXPECT_TRUE(step_until([&] { step(); }, [&] { return masters() > before; }));
        return s;
    }

    std::string on_line(int i, size_t n)
    {
        // On a timeout this returns the bytes that did come, so a missing frame shows up as a
        // failed comparison rather than a hang. It may also return more than n if they were
        // already waiting.
        return take(line_[i].master, n, [&] { step(); });
    }
    std::string at_master(int s, size_t n)
    {
        return take(s, n, [&] { step(); });
    }
    // What arrives within QUIET_MS where nothing should.
    std::string stray_on_line(int i)
    {
        // Asking for one byte ends the watch as soon as something wrong arrives; a correct run
        // lasts the full quiet time and gives an empty string.
        return take(
            line_[i].master, 1, [&] { step(); }, QUIET_MS);
    }
    std::string stray_at_master(int s)
    {
        return take(
            s, 1, [&] { step(); }, QUIET_MS);
    }

    // Writes a late or early reply and waits until the gateway could read it.
    void line_holds(int i, const std::string &data)
    {
        put(line_[i].master, data);
        // Polls the gateway's own descriptor without stepping it, so the bytes are known to be
        // readable and stay unread until the test's next step or pass.
        pollfd p = {gw_.line[i].fd, POLLIN, 0};
        poll(&p, 1, WAIT_MS);
    }

    ModbusGateway gw_{};
    Pty line_[MODBUS_LINE_COUNT];
    std::vector<int> masters_;
    uint16_t port_ = 0;
    int fds_before_ = 0;
};

TEST_F(ModbusGatewayTest, ReadOfTwoRegistersByteForByte)
{
    int m = connect_master();
    // The bytes are written out here instead of built by the helpers, so a mistake in mbap or
    // with_crc cannot hide one in the gateway. The reply's length field becomes 7 and its CRC, 9B
    // F6, is left off.
    put(m, bytes({0x12, 0x34, 0, 0, 0, 6, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02}));
    EXPECT_EQ(on_line(0, 8), bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}));
    put(line_[0].master, bytes({0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x0B, 0x9B, 0xF6}));
    EXPECT_EQ(at_master(m, 13),
              bytes({0x12, 0x34, 0, 0, 0, 7, 0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x0B}));
}

TEST_F(ModbusGatewayTest, ReplyTricklingInAByteAtATimeIsTakenWhole)
{
    int m = connect_master();
    put(m, mbap(6, read2(1)));
    EXPECT_EQ(on_line(0, 8), with_crc(read2(1)));
    std::string reply = read2_reply(1, 0x1234, 0x5678);
    for (char byte : reply) {
        put(line_[0].master, std::string(1, byte));
        // Stepping between bytes lets the gateway see the reply in fragments, so it must gather
        // them over several passes.
        for (int i = 0; i < 3; i++)
            step();
    }
    EXPECT_EQ(at_master(m, 13), tcp_reply(6, reply));
}

TEST_F(ModbusGatewayTest, UnitBoundariesSelectTheirLines)
{
    const struct {
        int unit, line;
    } cases[] = {{15, 0}, {16, 1}, {30, 1}, {31, 2}, {0, 0}};
    // One master through all of them: each line's thread takes it over.
    int m = connect_master();
    for (const auto &c : cases) {
        put(m, mbap(c.unit, read2(c.unit)));
        EXPECT_EQ(on_line(c.line, 8), with_crc(read2(c.unit))) << c.unit;
        // The frame has already been read from its own line, so a byte on another one would mean
        // the request was sent twice or misrouted.
        for (int other = 0; other < MODBUS_LINE_COUNT; other++) {
            if (other != c.line) {
                EXPECT_EQ(stray_on_line(other), "") << c.unit;
            }
        }
        put(line_[c.line].master, read2_reply(c.unit, c.unit, 0));
        EXPECT_EQ(at_master(m, 13).size(), 13u) << c.unit;
    }
}

TEST_F(ModbusGatewayTest, RepliesWithoutByteCountCompleteWhenWhole)
{
    const struct {
        const char *name;
        std::string pdu;   // unit and PDU of the request
        std::string reply; // RTU reply, CRC included
    } cases[] = {
        {"write single coil", bytes({1, 0x05, 0, 7, 0xFF, 0}),
         with_crc(bytes({1, 0x05, 0, 7, 0xFF, 0}))},
        {"write single register", bytes({1, 0x06, 0, 1, 0, 3}),
         with_crc(bytes({1, 0x06, 0, 1, 0, 3}))},
        {"write multiple coils", bytes({1, 0x0F, 0, 0, 0, 9, 2, 0xFF, 1}),
         with_crc(bytes({1, 0x0F, 0, 0, 0, 9}))},
        {"write multiple registers", bytes({1, 0x10, 0, 0, 0, 1, 2, 0, 5}),
         with_crc(bytes({1, 0x10, 0, 0, 0, 1}))},
        {"exception", read2(1), with_crc(bytes({1, 0x83, 0x02}))},
    };
    int m = connect_master();
    for (const auto &c : cases) {
        put(m, mbap(7, c.pdu));
        // The line carries the unit and PDU plus 2 CRC bytes. On the way back the reply loses its
        // CRC and gains 6 header bytes, hence size + 4: an 8-byte echo gives 12.
        EXPECT_EQ(on_line(0, c.pdu.size() + 2), with_crc(c.pdu)) << c.name;
        // The reply comes in two pieces; only the whole one is answered.
        put(line_[0].master, c.reply.substr(0, 3));
        EXPECT_EQ(stray_at_master(m), "") << c.name;
        put(line_[0].master, c.reply.substr(3));
        EXPECT_EQ(at_master(m, c.reply.size() + 4), tcp_reply(7, c.reply)) << c.name;
    }
}

// Requests are framed by their MBAP length over the stream, whatever the
// segments: taking one segment as one request would lose every request of a
// master whose stack splits or joins them.
TEST_F(ModbusGatewayTest, RequestsAreFramedByTheirLengthNotBySegments)
{
    std::string req = mbap(1, read2(1));
    const struct {
        const char *name;
        // Offsets into the 12-byte request where a new write begins. {4} gives pieces of 4 and 8
        // bytes, and the eleven cuts of the last case give twelve single bytes.
        std::vector<size_t> cuts; // segment boundaries within the request
    } cases[] = {
        {"whole", {}},
        {"4 and 8 bytes", {4}},
        {"header split", {3}},
        {"header, then the rest", {6}},
        {"a byte at a time", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    int m = connect_master();
    int tid = 0;
    for (const auto &c : cases) {
        // A new transaction number per case, also used as register data, keeps a reply left over
        // from an earlier case from passing.
        std::string r = mbap(++tid, read2(1));
        size_t from = 0;
        for (size_t cut : c.cuts) {
            put(m, r.substr(from, cut - from));
            // The quiet watch also steps the gateway for its whole time, so each piece is read
            // before the next is written and TCP does not join them again.
            EXPECT_EQ(stray_on_line(0), "") << c.name << ": a part went to the line";
            from = cut;
        }
        put(m, r.substr(from));
        EXPECT_EQ(on_line(0, 8), with_crc(read2(1))) << c.name;
        put(line_[0].master, read2_reply(1, tid, 0));
        EXPECT_EQ(at_master(m, 13), tcp_reply(tid, read2_reply(1, tid, 0))) << c.name;
    }
}

TEST_F(ModbusGatewayTest, JoinedRequestsAreServedInOrderOneAtATime)
{
    int m = connect_master();
    // Three requests in one segment, the last for another line.
    put(m, mbap(1, read2(1)) + mbap(2, read2(2)) + mbap(3, read2(20)));
    EXPECT_EQ(on_line(0, 8), with_crc(read2(1)));
    EXPECT_EQ(stray_on_line(0), "") << "a second frame while one is outstanding";
    put(line_[0].master, read2_reply(1, 1, 1));
    EXPECT_EQ(at_master(m, 13), tcp_reply(1, read2_reply(1, 1, 1)));
    EXPECT_EQ(on_line(0, 8), with_crc(read2(2)));
    put(line_[0].master, read2_reply(2, 2, 2));
    EXPECT_EQ(at_master(m, 13), tcp_reply(2, read2_reply(2, 2, 2)));
    EXPECT_EQ(on_line(1, 8), with_crc(read2(20)));
    put(line_[1].master, read2_reply(20, 3, 3));
    EXPECT_EQ(at_master(m, 13), tcp_reply(3, read2_reply(20, 3, 3)));
}

TEST_F(ModbusGatewayTest, ImpossibleFramesNeverReachALine)
{
    std::string req = mbap(1, read2(1));
    // Only length bytes 4 and 5 are changed, so the segment still has its 12 bytes whatever length
    // it announces.
    auto with_length = [&](int length) {
        std::string r = req;
        r[4] = static_cast<char>(length >> 8);
        r[5] = static_cast<char>(length & 0xFF);
        return r;
    };
    std::string protocol1 = req;
    protocol1[2] = 1;
    const struct {
        const char *name;
        std::string segment;
    } cases[] = {
        {"length 0", with_length(0)},
        {"length 1: a unit identifier alone", with_length(1)},
        {"length 255: over the RTU limit", with_length(255)},
        {"length 65535", with_length(0xFFFF)},
        {"protocol identifier 1", protocol1},
    };
    int m = connect_master();
    for (const auto &c : cases) {
        put(m, c.segment);
        // The quiet time lets the gateway read the bad segment by itself. If any of its bytes were
        // kept, the good request that follows would be framed from the wrong place.
        EXPECT_EQ(stray_on_line(0), "") << c.name;
        // ... and the gateway still serves the master.
        put(m, req);
        EXPECT_EQ(on_line(0, 8), with_crc(read2(1))) << c.name;
        put(line_[0].master, read2_reply(1, 1, 2));
        EXPECT_EQ(at_master(m, 13), tcp_reply(1, read2_reply(1, 1, 2))) << c.name;
    }
}

// A master that sends requests but never reads its replies: once its
// socket takes no more, its next request waits, the other masters of the
// line go on at once, and after the time limit it is closed.
TEST_F(ModbusGatewayTest, MasterThatStopsReadingCostsOnlyItself)
{
    int small = 4096;
    // On Linux an accepted socket takes its send buffer size from the listener, so this has to be
    // set before the master connects. The small receive buffer below is likewise set before
    // connect(), which is why client_connect is not used here.
    setsockopt(gw_.listener, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    int stalled = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    masters_.push_back(stalled);
    ASSERT_TRUE(step_until([&] { step(); }, [&] { return masters() == 1; }));

    // Read 125 registers: 259 bytes of reply each.
    std::string req125 = bytes({1, 0x03, 0x00, 0x00, 0x00, 125});
    std::string data(250, '\x5A');
    // The RTU reply is 3 + 250 + 2 = 255 bytes; without its CRC and with the header it takes 259
    // bytes of the master's socket space.
    std::string reply125 = with_crc(bytes({1, 0x03, 250}) + data);
    int served = 0;
    capture_stdout([&] {
        // Up to 200 replies of 259 bytes, about 51 KB, are sent towards buffers of a few KB. The
        // loop ends early once a request no longer reaches the line within the wait.
        for (; served < 200; served++) {
            put(stalled, mbap(served, req125));
            if (on_line(0, 8).empty())
                break; // its last reply is still waiting: the request waits too
            put(line_[0].master, reply125);
        }
    });
    ASSERT_LT(served, 200) << "the stalled master's replies never backed up";
    int other = connect_master();
    put(other, mbap(0x77, read2(2)));
    EXPECT_EQ(on_line(0, 8), with_crc(read2(2)));
    put(line_[0].master, read2_reply(2, 7, 7));
    EXPECT_EQ(at_master(other, 13), tcp_reply(0x77, read2_reply(2, 7, 7)));

    // (The other master's own request deadline ends it here as well.)
    std::string out = capture_stdout([&] { pass_at(get_time_ms() + MODBUS_STEP_MS + 1); });
    // The search is repeated behind the first match to show that this message was printed once:
    // the other master had its reply and ends for a different reason.
    size_t at = out.find("] Reply Timeout!!!\n\r");
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("] Reply Timeout!!!", at + 1), std::string::npos) << out;
    EXPECT_EQ(masters(), 0);
}

TEST_F(ModbusGatewayTest, ReplyWithBadCrcIsNotForwarded)
{
    int m = connect_master();
    put(m, mbap(3, read2(1)));
    on_line(0, 8);
    std::string bad = read2_reply(1, 0xAA, 0xBB);
    // Only the last CRC byte is damaged. The request stays outstanding after the bad reply, so a
    // correct one sent later is still accepted.
    bad[8] = static_cast<char>(bad[8] ^ 0x40);
    put(line_[0].master, bad);
    EXPECT_EQ(stray_at_master(m), "");
    put(line_[0].master, read2_reply(1, 5, 6));
    EXPECT_EQ(at_master(m, 13), tcp_reply(3, read2_reply(1, 5, 6)));
}

TEST_F(ModbusGatewayTest, MastersOnOneLineTakeTurns)
{
    // The middle master holds the line while the masters on either side of
    // it in the queue wait: when it is done, only one of them may go next.
    int before = connect_master();
    int holder = connect_master();
    int after = connect_master();
    put(holder, mbap(0xB, read2(2)));
    // Reading the frame first proves that the holder has the line before the other two send their
    // requests.
    EXPECT_EQ(on_line(0, 8), with_crc(read2(2)));
    put(before, mbap(0xA, read2(1)));
    put(after, mbap(0xC, read2(3)));
    // Both neighbours must be queued before the holder is answered; otherwise one could arrive
    // later and the choice between two waiting masters would go untested.
    ASSERT_TRUE(step_until([&] { step(); },
                           [&] {
                               return line0_queue()->oldest->state == MB_WAIT_LINE &&
                                      line0_queue()->newest->state == MB_WAIT_LINE;
                           }));
    // Each slave answers with its own address as data.
    put(line_[0].master, read2_reply(2, 2, 2));
    for (int turn = 0; turn < 2; turn++) {
        // Which neighbour goes first is left open. The first byte of the frame is the unit, so the
        // slave answers whoever was chosen, and the size check comes first because an empty frame
        // has no such byte.
        std::string frame = on_line(0, 8);
        ASSERT_EQ(frame.size(), 8u);
        EXPECT_EQ(stray_on_line(0), "") << "a second frame while one is outstanding";
        put(line_[0].master, read2_reply(frame[0], frame[0], frame[0]));
    }
    EXPECT_EQ(at_master(before, 13), tcp_reply(0xA, read2_reply(1, 1, 1)));
    EXPECT_EQ(at_master(holder, 13), tcp_reply(0xB, read2_reply(2, 2, 2)));
    EXPECT_EQ(at_master(after, 13), tcp_reply(0xC, read2_reply(3, 3, 3)));
}

TEST_F(ModbusGatewayTest, MastersOnTwoLinesRunTogether)
{
    int a = connect_master();
    int b = connect_master();
    put(a, mbap(1, read2(1)));
    put(b, mbap(2, read2(20)));
    // Both frames are out before either slave answers.
    EXPECT_EQ(on_line(0, 8), with_crc(read2(1)));
    EXPECT_EQ(on_line(1, 8), with_crc(read2(20)));
    // The answers come in the opposite order to the requests, so neither line may depend on the
    // other having finished.
    put(line_[1].master, read2_reply(20, 3, 4));
    put(line_[0].master, read2_reply(1, 5, 6));
    EXPECT_EQ(at_master(b, 13), tcp_reply(2, read2_reply(20, 3, 4)));
    EXPECT_EQ(at_master(a, 13), tcp_reply(1, read2_reply(1, 5, 6)));
}

TEST_F(ModbusGatewayTest, ReplyAtTheDeadlineReachesItsMasterBeforeItIsClosed)
{
    // The reply completes in the pass that also grants the line to the
    // waiting master; the passes after it must not close the holder, whose
    // deadline has run out, before its reply has gone out.
    int holder = connect_master();
    int waiter = connect_master();
    put(holder, mbap(1, read2(1)));
    on_line(0, 8);
    put(waiter, mbap(2, read2(2)));
    ASSERT_TRUE(
        step_until([&] { step(); }, [&] { return line0_queue()->newest->state == MB_WAIT_LINE; }));
    line_holds(0, read2_reply(1, 4, 5));
    // The reply is already readable when the holder's time is set to run out, so the next step
    // meets both at once. Expiring it earlier would let a pass close the holder with no reply to
    // deliver.
    elem_set_activity(line0_queue()->oldest, get_time_ms(), 0);
    capture_stdout([&] { step(); });
    EXPECT_EQ(at_master(holder, 13), tcp_reply(1, read2_reply(1, 4, 5)));
    EXPECT_EQ(on_line(0, 8), with_crc(read2(2)));
}

TEST_F(ModbusGatewayTest, SilentSlaveClosesTheMasterAndFreesTheLine)
{
    int a = connect_master();
    put(a, mbap(1, read2(1)));
    on_line(0, 8);
    // The frame was read from the line first, so the master is waiting for its slave and the
    // message must be the TTY one, not the idle one.
    std::string out = capture_stdout([&] { pass_at(get_time_ms() + MODBUS_STEP_MS + 1); });
    EXPECT_NE(out.find("] TTY Timeout!!!\n\r"), std::string::npos) << out;
    EXPECT_EQ(masters(), 0);
    EXPECT_TRUE(step_until([&] { step(); }, [&] { return peer_closed(a); }));
    // The line serves the next master; the late reply is gone before its frame.
    line_holds(0, read2_reply(1, 0xDE, 0xAD));
    // The new master asks the same unit for the same registers, so the late reply would match its
    // request. Only the data tells them apart: 0xDE and 0xAD must not arrive, 7 and 8 must.
    int b = connect_master();
    put(b, mbap(9, read2(1)));
    EXPECT_EQ(on_line(0, 8), with_crc(read2(1)));
    put(line_[0].master, read2_reply(1, 7, 8));
    EXPECT_EQ(at_master(b, 13), tcp_reply(9, read2_reply(1, 7, 8)));
}

TEST_F(ModbusGatewayTest, DeadlinesCloseIdleAndWaitingMasters)
{
    int idle = connect_master();
    std::string out = capture_stdout([&] { pass_at(get_time_ms() + MODBUS_STEP_MS + 1); });
    // The bracket directly before the word keeps this from matching the "TTY Timeout" and "Wait
    // TTY Timeout" messages.
    EXPECT_NE(out.find("] Timeout!!!\n\r"), std::string::npos) << out;
    EXPECT_EQ(masters(), 0);
    EXPECT_TRUE(step_until([&] { step(); }, [&] { return peer_closed(idle); }));

    // The holder of the line keeps it; the master behind it gives up.
    int holder = connect_master();
    put(holder, mbap(1, read2(1)));
    on_line(0, 8);
    int waiter = connect_master();
    put(waiter, mbap(2, read2(2)));
    ASSERT_TRUE(
        step_until([&] { step(); }, [&] { return line0_queue()->newest->state == MB_WAIT_LINE; }));
    // Only the waiting master's time is run out. Moving the clock forward for the whole pass would
    // expire the holder too, and the test could not show that it keeps the line.
    elem_set_activity(line0_queue()->newest, get_time_ms(), 0);
    out = capture_stdout([&] { step(); });
    EXPECT_NE(out.find("] Wait TTY Timeout!!!\n\r"), std::string::npos) << out;
    EXPECT_EQ(masters(), 1);
    put(line_[0].master, read2_reply(1, 1, 1));
    EXPECT_EQ(at_master(holder, 13).size(), 13u);
}

TEST_F(ModbusGatewayTest, EndedMasterFreesItsSlotAtOnce)
{
    std::vector<int> m;
    for (int i = 0; i < MODBUS_MAX_MASTERS; i++)
        m.push_back(connect_master());
    ASSERT_EQ(masters(), MODBUS_MAX_MASTERS);
    close(m[3]);
    // A descriptor closed here must leave the list, or TearDown would close its number again, by
    // then possibly in use for the master connected next.
    masters_.erase(masters_.begin() + 3);
    EXPECT_TRUE(step_until([&] { step(); }, [&] { return masters() == MODBUS_MAX_MASTERS - 1; }));
    // This succeeds only if the slot was given back, since the count was at its limit before the
    // close.
    int late = connect_master();
    EXPECT_EQ(masters(), MODBUS_MAX_MASTERS);
    put(late, mbap(4, read2(1)));
    EXPECT_EQ(on_line(0, 8), with_crc(read2(1)));
}

TEST_F(ModbusGatewayTest, IdleGatewayWaitsInsteadOfSpinning)
{
    connect_master();
    // One step with nothing to do takes the whole wait it was given.
    uint64_t t0 = get_time_ms();
    modbus_step(&gw_, 0, 50);
    // The bound is 40 rather than 50 to leave room for clock rounding. A step that returned at
    // once would make the line's thread loop without rest.
    EXPECT_GE(get_time_ms() - t0, 40u);
}

// A line whose slaves must answer within 200 ms, exceptions off.
class ModbusShortReplyTest : public ModbusGatewayTest
{
  protected:
    void configure(ModbusConfig *cfg) override { cfg->reply_ms[0] = REPLY_MS; }
    static constexpr uint32_t REPLY_MS = 200;
};

// The reply time-out is the slave's: a master may still take its 6 s
// before its next request.
TEST_F(ModbusShortReplyTest, AMasterMayWaitLongerThanTheReplyTimeOut)
{
    int a = connect_master();
    put(a, mbap(1, read2(1)));
    EXPECT_EQ(on_line(0, 8), with_crc(read2(1)));
    put(line_[0].master, read2_reply(1, 3, 4));
    EXPECT_EQ(at_master(a, 13), tcp_reply(1, read2_reply(1, 3, 4)));
    uint64_t t0 = get_time_ms();
    std::string out = capture_stdout([&] {
        while (get_time_ms() - t0 < 3 * REPLY_MS)
            step();
    });
    EXPECT_EQ(out.find("Timeout"), std::string::npos) << out;
    EXPECT_EQ(masters(), 1);
    put(a, mbap(2, read2(1)));
    EXPECT_EQ(on_line(0, 8), with_crc(read2(1)));
}

// ----- exception mode -----

// Line 0 answers within 200 ms or not at all; line 1 keeps the 6 s.
class ModbusExceptionTest : public ModbusGatewayTest
{
  protected:
    void configure(ModbusConfig *cfg) override
    {
        cfg->exceptions = true;
        cfg->reply_ms[0] = REPLY_MS;
    }
    static constexpr uint32_t REPLY_MS = 200;

    // The gateway's exception for a read of holding registers.
    static std::string exception(int tid, int unit, int code)
    {
        return mbap(tid, bytes({unit, 0x83, code}));
    }
};

TEST_F(ModbusExceptionTest, SilentUnitGetsTargetFailedAndTheMasterStays)
{
    int a = connect_master();
    put(a, mbap(0x1234, read2(4)));
    EXPECT_EQ(on_line(0, 8), with_crc(read2(4)));
    uint64_t t0 = get_time_ms();
    std::string out =
        capture_stdout([&] { EXPECT_EQ(at_master(a, 9), exception(0x1234, 4, 0x0B)); });
    uint64_t took = get_time_ms() - t0;
    EXPECT_GE(took, REPLY_MS - 20);
    EXPECT_LT(took, REPLY_MS + 500);
    EXPECT_EQ(out.find("Close connection"), std::string::npos) << out;
    EXPECT_EQ(masters(), 1);
    // The line is free and the master keeps talking to it.
    put(a, mbap(7, read2(1)));
    EXPECT_EQ(on_line(0, 8), with_crc(read2(1)));
    put(line_[0].master, read2_reply(1, 3, 4));
    EXPECT_EQ(at_master(a, 13), tcp_reply(7, read2_reply(1, 3, 4)));
}

TEST_F(ModbusExceptionTest, BusyLinePastTheWaitLimitGetsPathUnavailable)
{
    int holder = connect_master();
    put(holder, mbap(1, read2(17))); // line 1: 6 s for its reply
    on_line(1, 8);
    int waiter = connect_master();
    put(waiter, mbap(0x0A0B, read2(18)));
    // The waiter is handed to line 1's thread, where it waits for the line.
    ElementQueue *q = gw_.line[1].queue;
    ASSERT_TRUE(step_until([&] { step(); },
                           [&] { return q->count == 2 && q->newest->state == MB_WAIT_LINE; }));
    elem_set_activity(q->newest, get_time_ms(), 0);
    EXPECT_EQ(at_master(waiter, 9), exception(0x0A0B, 18, 0x0A));
    EXPECT_EQ(masters(), 2);
    put(line_[1].master, read2_reply(17, 1, 2));
    EXPECT_EQ(at_master(holder, 13), tcp_reply(1, read2_reply(17, 1, 2)));
}

TEST_F(ModbusExceptionTest, BroadcastIsWrittenAndNothingComesBack)
{
    int a = connect_master();
    std::string write1 = bytes({0, 0x06, 0x00, 0x05, 0x12, 0x34});
    put(a, mbap(3, write1));
    EXPECT_EQ(on_line(0, 8), with_crc(write1));
    EXPECT_EQ(stray_at_master(a), "");
    // After the turnaround the line takes the next frame.
    put(a, mbap(4, read2(1)));
    EXPECT_EQ(on_line(0, 8), with_crc(read2(1)));
    put(line_[0].master, read2_reply(1, 9, 9));
    EXPECT_EQ(at_master(a, 13), tcp_reply(4, read2_reply(1, 9, 9)));
}

TEST_F(ModbusExceptionTest, DeadUnitRestsAfterItsMissesAndIsTriedAgainLater)
{
    int a = connect_master();
    for (int i = 0; i < MODBUS_DEAD_AFTER; i++) {
        put(a, mbap(i, read2(4)));
        EXPECT_EQ(on_line(0, 8), with_crc(read2(4)));
        EXPECT_EQ(at_master(a, 9), exception(i, 4, 0x0B));
    }
    // Resting: answered at once, the line untouched.
    uint64_t t0 = get_time_ms();
    put(a, mbap(50, read2(4)));
    EXPECT_EQ(at_master(a, 9), exception(50, 4, 0x0B));
    EXPECT_LT(get_time_ms() - t0, REPLY_MS / 2);
    EXPECT_EQ(stray_on_line(0), "");
    // A live unit of the same line is not held up.
    put(a, mbap(51, read2(2)));
    EXPECT_EQ(on_line(0, 8), with_crc(read2(2)));
    put(line_[0].master, read2_reply(2, 1, 1));
    EXPECT_EQ(at_master(a, 13), tcp_reply(51, read2_reply(2, 1, 1)));
    // Once the back-off is over the unit is asked again; its answer revives it.
    gw_.dead_until[4] = static_cast<uint32_t>(get_time_ms());
    put(a, mbap(52, read2(4)));
    EXPECT_EQ(on_line(0, 8), with_crc(read2(4)));
    put(line_[0].master, read2_reply(4, 5, 6));
    EXPECT_EQ(at_master(a, 13), tcp_reply(52, read2_reply(4, 5, 6)));
    EXPECT_EQ(gw_.misses[4], 0);
}

} // namespace
