// Socket helpers over loopback only.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sock.h"
#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"
#include "stdout_capture.h"

namespace
{

// Drives the TCP and UDP socket helpers against real loopback sockets and checks return values,
// socket options, console text and descriptor counts. Setup counts the open descriptors, then
// opens a listener on a kernel-chosen port and prepares an empty connection queue. Tests connect
// plain clients to that port, or point the helpers at it. Sockets that outlive a test body go into
// the fixture's list or the queue. Teardown closes both and the listener, then expects the
// starting count again, so a descriptor lost on some path fails its test.
const uint32_t LOOPBACK = htonl(INADDR_LOOPBACK);

// The directory stream has a descriptor of its own, which is counted too. That adds the same one
// to each call, so differences between two counts are exact. Without a readable /proc the result
// is -1.
int open_fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

// Asks the kernel which port the socket got, since sockets here are mostly bound to port 0. The
// result is in host byte order, so it needs htons before going back into an address.
uint16_t local_port(int s)
{
    sockaddr_in a;
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

int int_option(int s, int level, int name)
{
    // A failed getsockopt leaves the -1 in place, which matches neither 0 nor 1 in the callers'
    // checks.
    int v = -1;
    socklen_t len = sizeof(v);
    getsockopt(s, level, name, &v, &len);
    return v;
}

bool is_nonblocking(int s)
{
    return (fcntl(s, F_GETFL) & O_NONBLOCK) != 0;
}

// True also when a listener has a connection to accept or when the peer has closed, because poll
// reports both as readable. A timeout (0) and an error (-1) both give false.
bool wait_readable(int s, int ms)
{
    pollfd p = {s, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// A TCP socket bound to a free loopback port.
int bound_loopback_socket()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = LOOPBACK;
    // The port field is still zero here, which makes the kernel pick a free one.
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    return s;
}

// A loopback port that nothing listens on: bound once, then released.
uint16_t closed_port()
{
    int s = bound_loopback_socket();
    // Read before the close, as getsockname needs the open socket.
    uint16_t port = local_port(s);
    close(s);
    return port;
}

// Plain blocking client connected to the loopback port.
int plain_connect(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = LOOPBACK;
    // The socket is closed on failure, so a -1 result leaves the caller nothing to release.
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

class SockTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { mutex_init_all(); }

    void SetUp() override
    {
        // Taken before the listener exists, so teardown must close the listener as well before it
        // compares.
        fds_before = open_fd_count();
        capture_stdout([&] { listener = my_tcp_net_create_server(0, 1, 10); });
        ASSERT_GE(listener, 0);
        port = local_port(listener);
        queue_init(&q);
    }

    void TearDown() override
    {
        // Connections accepted into the queue are owned by it and not listed in `extra`; a
        // descriptor in both would be closed twice.
        capture_stdout([&] { queue_close_all(&q); });
        for (int fd : extra)
            close(fd);
        close(listener);
        EXPECT_EQ(open_fd_count(), fds_before) << "descriptor leaked";
    }

    // A connected pair: the helper-side socket (accepted) and its peer.
    void connected_pair(int *mine, int *peer)
    {
        *peer = plain_connect(port);
        ASSERT_GE(*peer, 0);
        // The listener is non-blocking, so an accept made before the handshake has arrived would
        // fail instead of waiting.
        ASSERT_TRUE(wait_readable(listener, 5000));
        *mine = accept(listener, nullptr, nullptr);
        ASSERT_GE(*mine, 0);
        // The peer goes in last. The closed-peer test relies on this order when it drops the peer
        // with pop_back.
        extra.push_back(*mine);
        extra.push_back(*peer);
    }

    int fds_before = 0;
    int listener = -1;
    uint16_t port = 0;
    ElementQueue q;
    std::vector<int> extra; // closed at teardown
};

// Nothing accepts these connections: the kernel completes the handshake from the listener's queue,
// which is enough for connect to succeed.
TEST_F(SockTest, ConnectMakesANonBlockingNoDelaySocket)
{
    for (int keepalive : {0, 1}) {
        SCOPED_TRACE(keepalive);
        int s = -1;
        std::string out =
            capture_stdout([&] { s = my_tcp_connect_nonblocking(LOOPBACK, port, keepalive); });
        ASSERT_GE(s, 0);
        extra.push_back(s);
        // The message ends with the descriptor number, so the expected text can be built only
        // after the call.
        EXPECT_EQ(out, "127.0.0.1:" + std::to_string(port) + " Connected (" + std::to_string(s) +
                           ")!\r\n");
        EXPECT_TRUE(is_nonblocking(s));
        EXPECT_EQ(int_option(s, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(int_option(s, SOL_SOCKET, SO_KEEPALIVE), keepalive);
    }
}

// A listener whose accept queue is full drops new handshakes, which looks
// to a client like a host that does not answer.
int silent_listener()
{
    int s = bound_loopback_socket();
    listen(s, 0);
    return s;
}

TEST_F(SockTest, ConnectGivesUpAfterItsTimeWithoutLeak)
{
    int silent = silent_listener();
    extra.push_back(silent);
    // Fill the accept queue (backlog 0 holds one); nothing is ever accepted.
    int filler = plain_connect(local_port(silent));
    ASSERT_GE(filler, 0);
    extra.push_back(filler);
    struct Case {
        const char *name;
        uint16_t port;
    };
    // Bound but not listening: refused, and held for the whole test, so that
    // neither another test nor one of the retries' own source ports (a
    // loopback self-connect) can take it.
    int unlistened = bound_loopback_socket();
    extra.push_back(unlistened);
    for (const Case &c :
         {Case{"refused", local_port(unlistened)}, Case{"no answer", local_port(silent)}}) {
        SCOPED_TRACE(c.name);
        int fds = open_fd_count();
        int s = 0;
        uint64_t start = get_time_ms();
        std::string out =
            capture_stdout([&] { s = my_tcp_connect_nonblocking(LOOPBACK, c.port, 1); });
        uint64_t took = get_time_ms() - start;
        EXPECT_EQ(s, -1);
        EXPECT_EQ(out, CLR_RED "TCP connect timeout\n" CLR_RESET);
        EXPECT_EQ(open_fd_count(), fds);
        // Refusals do not end the attempt early, and the attempt does end.
        EXPECT_GE(took, TCP_CONNECT_TIMEOUT_MS - 50);
        EXPECT_LT(took, 3 * TCP_CONNECT_TIMEOUT_MS);
    }
}

// A refused attempt is retried on a fresh socket, so a server that comes up
// within the connect time is reached.
TEST_F(SockTest, ConnectReachesServerThatStartsLate)
{
    uint16_t late = closed_port();
    int late_listener = -1;
    std::thread starter([&] {
        // Half a second of refusals comes first, so the first attempt cannot be the one that
        // succeeds.
        usleep(500 * 1000);
        late_listener = my_tcp_net_create_server(late, 0, 1); // silent on success
    });
    int s = -1;
    capture_stdout([&] { s = my_tcp_connect_nonblocking(LOOPBACK, late, 0); });
    // The join must come before `late_listener` is read, because the other thread writes it.
    starter.join();
    ASSERT_GE(late_listener, 0);
    extra.push_back(late_listener);
    EXPECT_GE(s, 0);
    if (s >= 0)
        extra.push_back(s);
}

// Once made, the connection belongs to the caller: ending the attempt
// afterwards (as a channel's close does) must not close that descriptor, whose
// number another thread may hold by then.
TEST_F(SockTest, CancelAfterTheConnectionIsMadeLeavesItsSocket)
{
    TcpConnectAttempt a;
    int r = TCP_CONNECT_PENDING;
    capture_stdout([&] {
        tcp_connect_begin(&a, LOOPBACK, port, 0);
        // A fatal check inside a lambda leaves only the lambda. `r` then still says pending, and
        // the check after the capture stops the test.
        ASSERT_TRUE(a.active);
        uint64_t end = get_time_ms() + 5000;
        // The step runs before the clock is looked at, so a result reached on the last pass still
        // counts. The five seconds only bound a failure.
        while ((r = tcp_connect_step(&a)) == TCP_CONNECT_PENDING && get_time_ms() < end)
            usleep(1000);
    });
    ASSERT_EQ(r, TCP_CONNECT_MADE);
    int s = a.socket;
    // Listed before the cancel: from here on the test owns the descriptor and teardown closes it.
    extra.push_back(s);
    tcp_connect_cancel(&a);
    EXPECT_EQ(a.socket, -1);
    // F_GETFD fails with -1 on a closed descriptor, so a result of 0 or more shows it is still
    // open.
    EXPECT_GE(fcntl(s, F_GETFD), 0) << "the connection's descriptor was closed";

    // Under way, the attempt's socket is closed with it.
    TcpConnectAttempt pending;
    // With its accept queue filled, this listener leaves the handshake unanswered, which keeps the
    // second attempt pending until it is cancelled.
    int silent = silent_listener();
    extra.push_back(silent);
    int filler = plain_connect(local_port(silent));
    extra.push_back(filler);
    capture_stdout([&] { tcp_connect_begin(&pending, LOOPBACK, local_port(silent), 0); });
    ASSERT_TRUE(pending.active);
    // This count includes the pending attempt's socket, so a correct cancel lowers it by exactly
    // one.
    int fds = open_fd_count();
    tcp_connect_cancel(&pending);
    EXPECT_EQ(open_fd_count(), fds - 1);
}

TEST_F(SockTest, AcceptKeepsToTheLimit)
{
    struct Case {
        int max;
        int clients;
    };
    for (const Case &c : {Case{1, 2}, Case{3, 4}}) {
        SCOPED_TRACE(c.max);
        std::vector<int> clients;
        std::string want;
        std::string out;
        for (int i = 0; i < c.clients; i++) {
            int cl = plain_connect(port);
            ASSERT_GE(cl, 0);
            clients.push_back(cl);
            ASSERT_TRUE(wait_readable(listener, 5000));
            int r = 0;
            out += capture_stdout([&] { r = my_tcp_server_accept(listener, &q, 7, c.max); });
            std::string peer = "127.0.0.1:" + std::to_string(local_port(cl));
            if (i < c.max) {
                EXPECT_EQ(r, 1);
                want += ">>>Accept [" + peer + "], connection established: [" +
                        std::to_string(i + 1) + "/" + std::to_string(c.max) + "]\n\r";
            } else {
                EXPECT_EQ(r, -1);
                want += ">>>Refuse socket connection! [" + peer + "] => Over max connection\n\r";
            }
        }
        EXPECT_EQ(out, want);
        EXPECT_EQ(q.count, c.max);
        // The refused client sees its connection closed.
        int refused = clients.back();
        ASSERT_TRUE(wait_readable(refused, 5000));
        char b;
        EXPECT_EQ(recv(refused, &b, 1, 0), 0);

        uint64_t now = get_time_ms();
        ConnectionElement *e = q.oldest;
        for (int i = 0; i < c.max; i++, e = e->newer) {
            EXPECT_TRUE(is_nonblocking(e->socket));
            EXPECT_EQ(int_option(e->socket, IPPROTO_TCP, TCP_NODELAY), 1);
            EXPECT_EQ(e->state, 7);
            EXPECT_EQ(e->peer.sin_addr.s_addr, LOOPBACK);
            EXPECT_EQ(ntohs(e->peer.sin_port), local_port(clients[i]));
            int32_t since = elem_ms_since(e, now);
            EXPECT_LE(since, -5000);
            EXPECT_GE(since, -static_cast<int32_t>(ACCEPT_ACTIVITY_MS));
            for (size_t k = 0; k < CONNECTION_OWNER_SIZE; k++)
                ASSERT_EQ(e->owner[k], 0);
        }
        for (int cl : clients)
            close(cl);
        capture_stdout([&] { queue_close_all(&q); });
    }
}

// Zero is the result for nothing to accept, distinct from 1 (taken) and -1 (refused). A listener
// of -1 gives it too.
TEST_F(SockTest, AcceptWithNothingPendingReturnsZero)
{
    EXPECT_EQ(my_tcp_server_accept(listener, &q, 1, 3), 0);
    EXPECT_EQ(my_tcp_server_accept(-1, &q, 1, 3), 0);
    EXPECT_EQ(q.count, 0);
}

TEST_F(SockTest, CreatedSocketsHonourTheNonBlockingFlag)
{
    for (int nb : {0, 1}) {
        SCOPED_TRACE(nb);
        int u = my_udp_net_create_server(0, nb);
        int t = -1;
        capture_stdout([&] { t = my_tcp_net_create_server(0, nb, 1); });
        ASSERT_GE(u, 0);
        ASSERT_GE(t, 0);
        EXPECT_EQ(is_nonblocking(u), nb == 1);
        EXPECT_EQ(is_nonblocking(t), nb == 1);
        EXPECT_EQ(int_option(t, SOL_SOCKET, SO_REUSEADDR), 1);
        // Closed here and not put in `extra`, so a failed check above that leaves early would also
        // show up as a leak.
        close(u);
        close(t);
    }
    int c = my_udp_net_create_client();
    ASSERT_GE(c, 0);
    EXPECT_TRUE(is_nonblocking(c));
    EXPECT_EQ(int_option(c, SOL_SOCKET, SO_BROADCAST), 1);
    close(c);
}

TEST_F(SockTest, PortInUseIsReportedAndNothingLeaks)
{
    int udp = my_udp_net_create_server(0, 1);
    ASSERT_GE(udp, 0);
    extra.push_back(udp);
    int r = 0;
    std::string out = capture_stdout([&] { r = my_udp_net_create_server(local_port(udp), 1); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(out, CLR_RED "my_udp_net_create_server unable to bind server\n" CLR_RESET);

    // The fixture's listener holds this port. SO_REUSEADDR does not let a second socket bind a
    // port that is being listened on, so the bind fails with EADDRINUSE.
    out = capture_stdout([&] { r = my_tcp_net_create_server(port, 1, 1); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(out, "socket(): unable to bind server socket : " + std::to_string(EADDRINUSE) + "\n");
}

TEST_F(SockTest, WholeSendLeavesSocketNonBlocking)
{
    int mine, peer;
    connected_pair(&mine, &peer);
    std::vector<uint8_t> big(4 << 20);
    // The multiplier repeats every 256 bytes, and the shifted term adds one per 4096. Offset 0
    // holds 0 and offset 4096 holds 1, so a chunk lost or moved by 4096 bytes shows up in the
    // comparison.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    for (size_t len : {size_t{0}, size_t{5}, big.size()}) {
        SCOPED_TRACE(len);
        // Made blocking before each send, so the non-blocking state found afterwards must come
        // from the send itself.
        socket_set_nonblocking(mine, 0);
        std::vector<uint8_t> got;
        // The peer has to be drained while the send runs, because 4 MiB may exceed what the socket
        // buffers hold. For length 0 the loop ends at once.
        std::thread reader([&] {
            std::vector<uint8_t> buf(65536);
            while (got.size() < len) {
                ssize_t n = recv(peer, buf.data(), buf.size(), 0);
                if (n <= 0)
                    break;
                got.insert(got.end(), buf.begin(), buf.begin() + n);
            }
        });
        EXPECT_EQ(tcp_send_blocking(mine, big.data(), len), 0);
        reader.join();
        EXPECT_TRUE(is_nonblocking(mine));
        ASSERT_EQ(got.size(), len);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin()));
    }
}

TEST_F(SockTest, PeerThatStopsReadingCostsABoundedTime)
{
    int mine, peer;
    connected_pair(&mine, &peer);
    // Small buffers so the stall shows after a few kilobytes.
    const int small = 4096;
    setsockopt(mine, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::vector<uint8_t> big(16 << 20);
    uint64_t start = get_time_ms();
    // The peer never reads, so the 16 MiB cannot all be taken. The send has to give up with -1 and
    // still leave the socket non-blocking.
    EXPECT_EQ(tcp_send_blocking(mine, big.data(), big.size()), -1);
    EXPECT_LT(get_time_ms() - start, 3 * SEND_DEADLINE_MS);
    EXPECT_TRUE(is_nonblocking(mine));
}

// With SIGPIPE at its default a send without protection would end the
// test process here.
TEST_F(SockTest, SendToClosedPeerFailsAndProcessLives)
{
    struct Case {
        const char *name;
        int linger_zero; // 1: the peer resets, 0: it closes normally
    };
    for (const Case &c : {Case{"reset", 1}, Case{"closed", 0}}) {
        SCOPED_TRACE(c.name);
        int mine, peer;
        connected_pair(&mine, &peer);
        if (c.linger_zero) {
            // Linger switched on with zero seconds makes close send a reset instead of the normal
            // end of stream.
            linger l = {1, 0};
            setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        }
        close(peer);
        // The peer is the last entry and already closed. Left in the list, its number would be
        // closed again at teardown, when another socket might have it.
        extra.pop_back();
        // After a normal close the first send may still be taken; the peer's
        // reset then fails the next one.
        const char msg[] = "ping";
        int r = 0;
        // Tries for about half a second at most: 50 sends, 10 ms apart.
        for (int i = 0; i < 50 && r == 0; i++) {
            r = tcp_send_blocking(mine, msg, sizeof(msg));
            if (r == 0)
                usleep(10 * 1000);
        }
        EXPECT_EQ(r, -1);
    }
}

TEST_F(SockTest, DatagramSend)
{
    int server = my_udp_net_create_server(0, 1);
    int client = my_udp_net_create_client();
    ASSERT_GE(server, 0);
    ASSERT_GE(client, 0);
    extra.push_back(server);
    extra.push_back(client);
    sockaddr_in dest = {};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(local_port(server));
    dest.sin_addr.s_addr = LOOPBACK;

    for (size_t len : {size_t{0}, size_t{512}}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> data(len, 0x5A);
        EXPECT_EQ(sendto_blocking(client, data.data(), len, &dest), 0);
        // Needed for the empty datagram above all: its recv returns 0, and only the wait shows
        // that something arrived.
        ASSERT_TRUE(wait_readable(server, 5000));
        uint8_t buf[1024];
        EXPECT_EQ(recv(server, buf, sizeof(buf), 0), static_cast<ssize_t>(len));
    }
    std::vector<uint8_t> too_big(70000);
    // An IPv4 datagram carries at most 65507 bytes of UDP payload, so 70000 is refused by the
    // kernel.
    EXPECT_EQ(sendto_blocking(client, too_big.data(), too_big.size(), &dest), -1);
    EXPECT_EQ(sendto_blocking(client, "x", 1, nullptr), -1);
    EXPECT_TRUE(is_nonblocking(client));
}

} // namespace
