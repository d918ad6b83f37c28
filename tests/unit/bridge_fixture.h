// Peers for the bridge tests: pseudo-terminals stand for the serial lines
// (the test holds the master end, the bridge opens the slave by its path),
// loopback sockets for the TCP clients. The bridge and its peers run in the
// test's own thread: each wait below steps the bridge while it reads.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/util.h"
#include "tests/unit/stdout_capture.h"

namespace bridge_test
{

// Longest a test waits for bytes that must come.
constexpr int WAIT_MS = 2000;
// How long a test watches for bytes that must not come.
constexpr int QUIET_MS = 100;

struct Pty {
    int master = -1;
    int slave = -1; // kept open so the line stays up while the bridge reopens it
    char path[64] = {};
};

inline bool pty_open(Pty *p)
{
    if (openpty(&p->master, &p->slave, p->path, nullptr, nullptr) != 0)
        return false;
    fcntl(p->master, F_SETFL, fcntl(p->master, F_GETFL) | O_NONBLOCK);
    return true;
}

inline void pty_close(Pty *p)
{
    if (p->master >= 0)
        close(p->master);
    if (p->slave >= 0)
        close(p->slave);
    p->master = p->slave = -1;
}

inline uint16_t local_port(int listener)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// A connected loopback client (non-blocking, no Nagle delay), or -1.
inline int client_connect(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    return s;
}

inline void put(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else
            poll(nullptr, 0, 1);
    }
}

// Steps the bridge and reads fd until `want` bytes came or `ms` passed.
template <class Step> std::string take(int fd, size_t want, Step step, int ms = WAIT_MS)
{
    std::string got;
    uint64_t end = get_time_ms() + static_cast<uint64_t>(ms);
    while (got.size() < want && get_time_ms() < end) {
        step();
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Steps the bridge until pred() holds or `ms` passed; returns pred().
template <class Step, class Pred> bool step_until(Step step, Pred pred, int ms = WAIT_MS)
{
    uint64_t end = get_time_ms() + static_cast<uint64_t>(ms);
    while (!pred() && get_time_ms() < end)
        step();
    return pred();
}

// True when the peer has closed the connection (end of stream or reset).
inline bool peer_closed(int s)
{
    char c;
    ssize_t n = recv(s, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

inline int open_fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

inline std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

// Frame bytes with their CRC appended low byte first.
inline std::string with_crc(const std::string &frame)
{
    uint8_t high, low;
    crc16_modbus(reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), &high, &low);
    return frame + static_cast<char>(low) + static_cast<char>(high);
}

} // namespace bridge_test
