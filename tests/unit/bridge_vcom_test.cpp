#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bridge/rfc2217.h"
#include "bridge/vcom.h"
#include "core/runtime.h"
#include "system/settings.h"
#include "tests/unit/bridge_fixture.h"

using namespace bridge_test;

namespace
{

// A bridge over pseudo-terminal lines with listeners on free loopback ports.
class VcomBridgeTest : public ::testing::Test
{
  protected:
    // gtest calls this once for each derived suite, and the datagram test calls the same function
    // itself, so it must bear repeated calls in one process.
    static void SetUpTestSuite() { mutex_init_all(); }

    void open_bridge(int lines, int max_clients, VcomStyle style, uint8_t protocol = 0,
                     UartLine line = UART_LINE_DEFAULT)
    {
        fds_before_ = open_fd_count();
        VcomPort ports[VCOM_LINE_COUNT];
        for (int i = 0; i < lines; i++) {
            ASSERT_TRUE(pty_open(&line_[i]));
            ports[i] = {line_[i].path, 0, line, protocol};
        }
        lines_ = lines;
        int failed = -1;
        ASSERT_EQ(vcom_open(&b_, ports, lines, max_clients, style, &failed), VCOM_OK);
    }

    // The count comes last, after clients, bridge and lines are closed; a descriptor still open at
    // that point fails the test.
    void TearDown() override
    {
        for (int s : clients_)
            close(s);
        vcom_close(&b_);
        for (int i = 0; i < lines_; i++)
            pty_close(&line_[i]);
        EXPECT_EQ(open_fd_count(), fds_before_) << "descriptor leaked";
    }

    void step() { vcom_step(&b_, 5); }
    ElementQueue *queue(int i) { return b_.lines[i].queue; }

    // The kernel completes the connection by itself, so success here does not mean the bridge has
    // taken the client. Tests of refused clients use this directly.
    int connect_client(int i)
    {
        int s = client_connect(local_port(b_.lines[i].listener));
        clients_.push_back(s);
        return s;
    }
    // A client the bridge has taken into the line's queue.
    int accepted_client(int i)
    {
        // Waits for growth rather than for a fixed count, so it also works when the line already
        // has clients.
        int before = queue(i)->count;
        int s = connect_client(i);
        EXPECT_TRUE(step_until([&] { step(); }, [&] { return queue(i)->count > before; }));
        return s;
    }
    // The descriptor must leave the list as well: TearDown would otherwise close the number again,
    // and by then it could belong to something else.
    void forget(int s)
    {
        close(s);
        for (size_t k = 0; k < clients_.size(); k++) {
            if (clients_[k] == s)
                clients_.erase(clients_.begin() + static_cast<long>(k));
        }
    }

    std::string on_line(int i, size_t n)
    {
        return take(line_[i].master, n, [&] { step(); });
    }
    std::string at(int s, size_t n)
    {
        return take(s, n, [&] { step(); });
    }
    // Asks for one byte and gives up after QUIET_MS, so an empty string means nothing arrived in
    // that time.
    std::string stray_at(int s)
    {
        return take(
            s, 1, [&] { step(); }, QUIET_MS);
    }

    VcomBridge b_{};
    Pty line_[VCOM_LINE_COUNT];
    int lines_ = 0;
    std::vector<int> clients_;
    int fds_before_ = 0;
};

// All lines are open here, and the second client on a line is refused.
class VcomPortTest : public VcomBridgeTest
{
  protected:
    void SetUp() override { open_bridge(VCOM_LINE_COUNT, VCOM_MAX_CLIENTS, VCOM_STYLE_NUMBERED); }
};

// One line shared by several clients, whose chunks are dealt out in turn.
class TelnetBridgeTest : public VcomBridgeTest
{
  protected:
    void SetUp() override { open_bridge(1, TELNET_MAX_CLIENTS, VCOM_STYLE_TELNET); }
};

TEST_F(VcomPortTest, BytesCrossUnchangedBothWays)
{
    int c = accepted_client(1);
    // Every byte value is sent once, so terminal processing left on, such as newline conversion or
    // control characters, would show as a difference.
    std::string all(256, '\0');
    for (int i = 0; i < 256; i++)
        all[static_cast<size_t>(i)] = static_cast<char>(i);
    std::string out = capture_stdout([&] {
        put(c, all);
        EXPECT_EQ(on_line(1, all.size()), all);
        put(line_[1].master, "world");
        EXPECT_EQ(at(c, 5), "world");
        // Flushed inside the capture, so that console text still held by the bridge lands in the
        // captured string. Line index 1 is printed as port 2.
        vcom_console_flush(&b_);
    });
    EXPECT_NE(out.find("PortNumber=2, vcom rlen =256\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PortNumber=2, TTL send =5\r\n"), std::string::npos) << out;
    EXPECT_EQ(take(
                  line_[0].master, 1, [&] { step(); }, QUIET_MS),
              "")
        << "another line";
}

TEST_F(VcomPortTest, ALargeReceiveIsCountedInSegmentSizedConsoleLines)
{
    int c = accepted_client(0);
    std::string data(7000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 7);
    std::string got;
    std::string out = capture_stdout([&] {
        put(c, data);
        usleep(20000); // the whole write waits in the socket: one receive takes it
        got = on_line(0, data.size());
        vcom_console_flush(&b_);
    });
    EXPECT_EQ(got, data);
    std::vector<int> counts;
    for (size_t at = out.find("PortNumber=1, vcom rlen ="); at != std::string::npos;
         at = out.find("PortNumber=1, vcom rlen =", at + 1))
        counts.push_back(atoi(out.c_str() + at + strlen("PortNumber=1, vcom rlen =")));
    int sum = 0;
    for (int n : counts) {
        EXPECT_LE(n, static_cast<int>(VCOM_RX_SIZE)) << out;
        sum += n;
    }
    EXPECT_EQ(sum, 7000) << out;
    EXPECT_EQ(counts, (std::vector<int>{1460, 1460, 1460, 1460, 1160})) << out;
}

TEST_F(VcomPortTest, SecondClientIsRefusedAndTheFirstKeepsWorking)
{
    int first = accepted_client(0);
    int second = connect_client(0);
    // The refusal reaches the client as a close after a successful connect.
    EXPECT_TRUE(step_until([&] { step(); }, [&] { return peer_closed(second); }));
    EXPECT_EQ(queue(0)->count, 1);
    put(first, "still here");
    EXPECT_EQ(on_line(0, 10), "still here");
}

TEST_F(VcomPortTest, ClosedClientFreesItsSlotAtOnce)
{
    int first = accepted_client(0);
    forget(first);
    EXPECT_TRUE(step_until([&] { step(); }, [&] { return queue(0)->count == 0; }));
    int again = accepted_client(0);
    EXPECT_FALSE(peer_closed(again));
    put(line_[0].master, "back");
    EXPECT_EQ(at(again, 4), "back");
}

// The clock is an argument of vcom_bridge_pass, so the test hands in future times instead of
// waiting for the limit.
TEST_F(VcomPortTest, IdleLimitCountsFromTheLastDataSent)
{
    accepted_client(0);
    uint64_t accepted = get_time_ms();
    // The accept gives 6 s more than the idle limit.
    vcom_bridge_pass(&b_, &b_.lines[0], accepted + VCOM_IDLE_MS + 1);
    EXPECT_EQ(queue(0)->count, 1);
    std::string out = capture_stdout(
        [&] { vcom_bridge_pass(&b_, &b_.lines[0], accepted + 6000 + VCOM_IDLE_MS + 100); });
    EXPECT_NE(out.find("] Timeout!!!\n\r"), std::string::npos) << out;
    EXPECT_EQ(queue(0)->count, 0);

    // Once data has passed, the limit runs from that moment without the extra 6 s. If the accept
    // still counted, this client would survive the check at +100 ms.
    int talker = accepted_client(0);
    put(talker, "x");
    // Waits until the byte is on the line, so the time read next is not earlier than the transfer.
    on_line(0, 1);
    uint64_t sent = get_time_ms();
    vcom_bridge_pass(&b_, &b_.lines[0], sent + VCOM_IDLE_MS - 100);
    EXPECT_EQ(queue(0)->count, 1);
    vcom_bridge_pass(&b_, &b_.lines[0], sent + VCOM_IDLE_MS + 100);
    EXPECT_EQ(queue(0)->count, 0);
}

TEST_F(VcomPortTest, LineBytesWaitForTheNextClient)
{
    put(line_[2].master, "early");
    // Gives the bridge ten chances to read the bytes and lose them while no client is there.
    for (int i = 0; i < 10; i++)
        step();
    int c = accepted_client(2);
    EXPECT_EQ(at(c, 5), "early");
}

TEST_F(VcomPortTest, ClientDataWaitsWhileTheLineIsFull)
{
    constexpr size_t TOTAL = 2 << 20;
    std::string data(TOTAL, '\0');
    // The pattern repeats every 251 bytes, which does not divide a power of two: a lost block of
    // 4096 bytes would shift the rest by 80 places and show up.
    for (size_t i = 0; i < TOTAL; i++)
        data[i] = static_cast<char>(i * 7 % 251);
    int c = accepted_client(0);
    size_t sent = 0;
    std::string got;
    // The send must not block, because this same thread steps the bridge that empties the socket.
    // A refused send leaves the count alone and is tried again on the next call.
    auto push = [&] {
        ssize_t n = send(c, data.data() + sent, TOTAL - sent, MSG_DONTWAIT);
        if (n > 0)
            sent += static_cast<size_t>(n);
        step();
    };
    capture_stdout([&] {
        // Nobody reads the line at first: it fills and must hold the client back.
        uint64_t end = get_time_ms() + 300;
        while (get_time_ms() < end)
            push();
        // Passing push as the step keeps the client sending while the line is being read.
        got = take(line_[0].master, TOTAL, push, 20000);
    });
    EXPECT_EQ(sent, TOTAL);
    ASSERT_EQ(got.size(), TOTAL);
    EXPECT_TRUE(got == data) << "bytes changed or lost";
}

// A client of line 0 that has stopped reading (a small receive buffer, so
// it is full at once) while the line keeps sending: the client of line 1
// must go on exchanging data, and line 0's bytes must all arrive, in order,
// once the stalled client reads again.
TEST_F(VcomPortTest, StalledClientHoldsBackOnlyItsOwnLine)
{
    // Built by hand because the receive buffer has to be set before connect to limit the window
    // from the start.
    int stalled = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(local_port(b_.lines[0].listener));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    clients_.push_back(stalled);
    ASSERT_TRUE(step_until([&] { step(); }, [&] { return queue(0)->count == 1; }));
    int talker = accepted_client(1);

    std::string pushed;
    uint32_t seq = 0;
    auto push_line0 = [&] {
        char buf[512];
        for (char &ch : buf)
            ch = static_cast<char>(seq++ * 13 % 251);
        ssize_t n = write(line_[0].master, buf, sizeof(buf));
        if (n > 0)
            pushed.append(buf, static_cast<size_t>(n));
        // Goes back to the first byte the line did not take. With 1000 bytes pushed and 200 of the
        // next 512 accepted, seq falls from 1512 to 1200, so the stream has no gap.
        seq = static_cast<uint32_t>(pushed.size());
    };
    capture_stdout([&] {
        for (int round = 0; round < 50; round++) {
            for (int k = 0; k < 8; k++)
                push_line0();
            put(talker, "ping");
            std::string got = take(line_[1].master, 4, [&] {
                push_line0();
                step();
            });
            // A failed ASSERT leaves only the lambda; the test body goes on after the capture.
            ASSERT_EQ(got, "ping") << "round " << round;
            put(line_[1].master, "pong");
            ASSERT_EQ(at(talker, 4), "pong") << "round " << round;
        }
    });
    // The stalled line's input waits in the kernel, not in the gateway.
    ASSERT_GT(pushed.size(), 4 * VCOM_OUT_SIZE);
    // A blocking read on an empty socket would stop the thread that has to step the bridge.
    fcntl(stalled, F_SETFL, fcntl(stalled, F_GETFL) | O_NONBLOCK);
    std::string got;
    capture_stdout([&] {
        got = take(
            stalled, pushed.size(), [&] { step(); }, 10000);
    });
    ASSERT_EQ(got.size(), pushed.size());
    EXPECT_TRUE(got == pushed) << "line bytes changed or lost";
}

// The line takes nothing (it is full and nobody reads its far end), so the
// client's last bytes wait in the bridge: neither the client's leaving (end
// of stream or reset) nor the idle limit may wait for them.
TEST_F(VcomPortTest, ClientWithBytesStuckForTheLineStillFreesItsSlot)
{
    enum Way { END_OF_STREAM, RESET, IDLE };
    // All three ways share one bridge and one line, so each round must leave the slot free and the
    // line empty for the next.
    for (Way way : {END_OF_STREAM, RESET, IDLE}) {
        SCOPED_TRACE(way == END_OF_STREAM ? "end of stream" : way == RESET ? "reset" : "idle");
        int c = accepted_client(0);
        // Filled from the slave end, the direction in which the bridge writes to the line.
        int slave = line_[0].slave;
        fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
        char fill[4096] = {};
        // The pty moves its input on in the background: full means a round
        // of writes after a pause takes nothing at all.
        for (size_t took = 1; took > 0;) {
            took = 0;
            // Halves the size from 4096 down to 1, since a line that refuses a large write may
            // still take a small one.
            for (size_t size = sizeof(fill); size > 0; size /= 2) {
                ssize_t n;
                while ((n = write(slave, fill, size)) > 0)
                    took += static_cast<size_t>(n);
            }
            // With no descriptors to watch, this is a plain 20 ms sleep.
            poll(nullptr, 0, 20);
        }
        put(c, "stuck");
        // Lets the bridge take the client's bytes and find that the line accepts none of them.
        capture_stdout([&] {
            for (int k = 0; k < 5; k++)
                step();
        });
        std::string out;
        if (way == IDLE) {
            out = capture_stdout(
                [&] { vcom_bridge_pass(&b_, &b_.lines[0], get_time_ms() + VCOM_IDLE_MS + 100); });
            EXPECT_NE(out.find("] Timeout!!!\n\r"), std::string::npos) << out;
            EXPECT_TRUE(step_until([&] { step(); }, [&] { return peer_closed(c); }));
            forget(c);
        } else {
            if (way == RESET) {
                // Linger switched on with zero seconds makes close send a reset instead of a
                // normal end of stream.
                linger now = {1, 0};
                setsockopt(c, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
            }
            forget(c);
            bool freed = false;
            capture_stdout(
                [&] { freed = step_until([&] { step(); }, [&] { return queue(0)->count == 0; }); });
            EXPECT_TRUE(freed);
        }
        EXPECT_EQ(queue(0)->count, 0);
        // The next client is taken, not refused for a dead slot.
        int next = accepted_client(0);
        EXPECT_FALSE(peer_closed(next));
        forget(next);
        ASSERT_TRUE(step_until([&] { step(); }, [&] { return queue(0)->count == 0; }));
        char junk[4096];
        // Empties the line for the next round; the loop ends when the master has nothing more to
        // give.
        while (read(line_[0].master, junk, sizeof(junk)) > 0) {
        }
    }
}

// A client that sends more than the line holds and leaves at once: a line
// that goes on taking the bytes, however slowly, gets every one of them.
TEST_F(VcomPortTest, ClientGoneBehindASlowLineLosesNothing)
{
    std::string data(64 * 1024, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 11 % 253);
    int c = accepted_client(0);
    put(c, data);
    // Closed before the bridge has made a single step, so the end of stream is already on its way
    // behind the data.
    forget(c);
    std::string got;
    capture_stdout([&] {
        uint64_t end = get_time_ms() + 10000;
        // At most 2048 bytes per 100 ms means at least 32 reads, over 3 s, for the 64 KiB; the 10
        // s limit leaves room for shorter reads.
        while (got.size() < data.size() && get_time_ms() < end) {
            // The far end reads a little, then nothing for a while.
            char buf[2048];
            ssize_t n = read(line_[0].master, buf, sizeof(buf));
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            uint64_t pause = get_time_ms() + 100;
            while (get_time_ms() < pause)
                step();
        }
    });
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes changed or lost";
    EXPECT_TRUE(step_until([&] { step(); }, [&] { return queue(0)->count == 0; }));
}

TEST_F(VcomPortTest, HungUpLineRestsInsteadOfSpinning)
{
    accepted_client(0);
    // TearDown calls pty_close on this line a second time, so that function must accept an already
    // closed one.
    pty_close(&line_[0]); // the far end of the line is gone for good
    int steps = 0;
    uint64_t end = get_time_ms() + 300;
    while (get_time_ms() < end) {
        vcom_step(&b_, 50);
        steps++;
    }
    // Steps that wait their full 50 ms come to about 6 in 300 ms. A hung-up descriptor reports
    // ready all the time, so a loop that kept polling it would go far beyond 30.
    EXPECT_LT(steps, 30) << "the loop spins on the hung-up line";
}

TEST_F(TelnetBridgeTest, LineChunksAreDealtToTheClientsInTurn)
{
    int a = accepted_client(0);
    int b = accepted_client(0);
    const struct {
        const char *chunk;
        int to_a;
    } turns[] = {{"one", 1}, {"two", 0}, {"three", 1}, {"four", 0}};
    std::string out = capture_stdout([&] {
        for (const auto &t : turns) {
            put(line_[0].master, t.chunk);
            int to = t.to_a ? a : b;
            int other = t.to_a ? b : a;
            // Each chunk is received before the next is written; two writes in a row could be read
            // as one chunk and upset the turns.
            EXPECT_EQ(at(to, strlen(t.chunk)), t.chunk);
            EXPECT_EQ(stray_at(other), "") << t.chunk;
        }
        put(a, "A");
        put(b, "B");
        std::string line = on_line(0, 2);
        // The two clients use separate connections, so either byte may reach the line first.
        EXPECT_TRUE(line == "AB" || line == "BA") << line;
        vcom_console_flush(&b_);
    });
    // The 5 is the length of "three"; the 1 below is a single "A" or "B".
    EXPECT_NE(out.find("TTY to TCP =5\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("TCP to TTY =1\r\n"), std::string::npos) << out;
}

TEST_F(TelnetBridgeTest, KeepsFiveClients)
{
    for (int i = 0; i < TELNET_MAX_CLIENTS; i++)
        accepted_client(0);
    // Not accepted_client: the queue is full, so its wait for a higher count would fail.
    int sixth = connect_client(0);
    EXPECT_TRUE(step_until([&] { step(); }, [&] { return peer_closed(sixth); }));
    EXPECT_EQ(queue(0)->count, TELNET_MAX_CLIENTS);
}

TEST(VcomAnnouncement, TextNamesTheIdAndThePorts)
{
    // Includes a zero byte and values with letters, to show that the ID keeps leading zeros and
    // uses capitals.
    const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xEF};
    char text[VCOM_ANNOUNCE_SIZE];
    int n = vcom_build_announcement(text, sizeof(text), mac, VCOM_BASE_PORT);
    EXPECT_EQ(std::string(text), "[VCOM] TMR-QAC310\r\n"
                                 "[ID] 001A2B3C4DEF\r\n"
                                 "[PORT-NUMBER] 3\r\n"
                                 "[PROTOCOL-1] 57600,N,8,1\r\n"
                                 "[PROTOCOL-2] 115200,N,8,1\r\n"
                                 "[PROTOCOL-3] 230400,N,8,1\r\n"
                                 "[VERSION] 1.0.0\r\n"
                                 "[TCP-PORT-1] 54784\r\n"
                                 "[TCP-PORT-2] 54785\r\n"
                                 "[TCP-PORT-3] 54786\r\n");
    // The returned length leaves out the terminating zero, so a buffer of exactly n bytes is one
    // too small and gives -1.
    EXPECT_EQ(n, static_cast<int>(strlen(text)));
    EXPECT_EQ(vcom_build_announcement(text, static_cast<size_t>(n), mac, VCOM_BASE_PORT), -1)
        << "no room for the zero byte";
}

TEST(VcomAnnouncement, ThreeDatagramsEachEndingInItsZero)
{
    mutex_init_all();
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&at), sizeof(at)), 0);
    // The socket was bound to port 0, so the port the system chose is filled in before the address
    // serves as the destination.
    at.sin_port = htons(local_port(rx));
    ASSERT_EQ(vcom_announce_to(&at), 0);
    for (int i = 0; i < 3; i++) {
        char buf[VCOM_ANNOUNCE_SIZE];
        // Does not wait: the datagrams must already be queued when vcom_announce_to returns, and a
        // missing one fails at once instead of hanging.
        ssize_t n = recv(rx, buf, sizeof(buf), MSG_DONTWAIT);
        ASSERT_GT(n, 0) << "datagram " << i;
        EXPECT_EQ(buf[n - 1], '\0');
        // The zero counts in the datagram's length, and being the first one found it proves there
        // is none earlier in the text.
        EXPECT_EQ(strlen(buf), static_cast<size_t>(n - 1));
        EXPECT_EQ(std::string(buf).rfind("[VCOM] TMR-QAC310\r\n", 0), 0u);
    }
    char extra;
    EXPECT_LT(recv(rx, &extra, 1, MSG_DONTWAIT), 0) << "more than three";
    close(rx);
}

} // namespace

namespace
{

// RFC 2217 ports whose own line is 9600 7E1.
class Rfc2217PortTest : public VcomBridgeTest
{
  protected:
    void SetUp() override
    {
        UartLine l = {9600, 7, UART_PARITY_EVEN, 1, UART_FLOW_NONE};
        open_bridge(VCOM_LINE_COUNT, VCOM_MAX_CLIENTS, VCOM_STYLE_NUMBERED, VCOM_PROTOCOL_RFC2217,
                    l);
    }
    termios line_termios(int i)
    {
        termios t{};
        tcgetattr(line_[i].slave, &t);
        return t;
    }
};

TEST_F(Rfc2217PortTest, ClientSetsTheLineAndItsOwnComesBackWhenItLeaves)
{
    termios t = line_termios(0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    int c = accepted_client(0);
    // Rate 19200, 7 data bits, no parity, 2 stop bits; the answers carry what
    // the line holds afterwards.
    std::string got;
    capture_stdout([&] {
        put(c, bytes({255, 251, 44,  255, 250, 44, 1,   0,   0,   0x4B, 0x00, 255,
                      240, 255, 250, 44,  2,   7,  255, 240, 255, 250,  44,   3,
                      1,   255, 240, 255, 250, 44, 4,   2,   255, 240}));
        got = at(c, 3 + 10 + 7 * 3);
    });
    EXPECT_EQ(got, bytes({255, 253, 44,  255, 250, 44,  101, 0,   0,   0x4B, 0x00, 255, 240, 255,
                          250, 44,  102, 8,   255, 240, // a pseudo-terminal keeps 8 bits
                          255, 250, 44,  103, 1,   255, 240, 255, 250, 44,   104,  2,   255, 240}));
    t = line_termios(0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
    EXPECT_TRUE(t.c_cflag & CSTOPB);

    // Binary data with IAC bytes, both ways, byte for byte.
    std::string all(256, '\0');
    for (int i = 0; i < 256; i++)
        all[static_cast<size_t>(i)] = static_cast<char>(i);
    std::string doubled = all + std::string(1, '\xff');
    std::string on_the_line, back;
    capture_stdout([&] {
        put(c, doubled);
        on_the_line = on_line(0, all.size());
        put(line_[0].master, all);
        back = at(c, doubled.size());
    });
    EXPECT_EQ(on_the_line, all);
    EXPECT_EQ(back, doubled);

    close(c);
    clients_.clear();
    capture_stdout([&] { step_until([&] { step(); }, [&] { return queue(0)->count == 0; }); });
    t = line_termios(0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_FALSE(t.c_cflag & CSTOPB);
}

} // namespace
