// Load generator for the serial bridges. It runs in the simulated LAN and
// holds the far ends of the board's serial lines (pty masters inherited as
// descriptors), so both ends of every measured path share one clock.
//
//   bridge_load modbus HOST PORT LINE_FDS UNITS MASTERS SECONDS [BYTE_US [PAUSE_MS [STALLED_UNIT]]]
//       RTU slaves on the lines (comma-separated descriptors, line 0 first),
//       MASTERS Modbus TCP masters reading 10 holding registers in turn from
//       the units (comma-separated, master i uses unit i mod count); every
//       reply checked. BYTE_US > 0: the slaves keep the wire time of a byte.
//       PAUSE_MS: each master rests that long between its requests.
//   bridge_load line-ceiling LINES SECONDS
//       the same RTU slaves on LINES pseudo-terminals of its own, each asked
//       in turn by one thread writing the RTU request straight to the line:
//       line round trips without any gateway, the machine's own ceiling.
//   bridge_load vcom-to-line HOST PORT LINE_FD BYTES
//   bridge_load vcom-from-line HOST PORT LINE_FD BYTES
//       one-way throughput of checked bytes through a virtual COM port.
//   bridge_load vcom-rtt HOST PORT LINE_FD SIZE COUNT
//       round trips of SIZE-byte messages through an echo on the line.
//   bridge_load vcom-three HOST BASE_PORT LINE_FDS SECONDS STALLED
//       three ports at once for SECONDS: bytes from line 1 to its client
//       (throughput), 1-byte round trips through an echo on line 2; with
//       STALLED 1 a client of line 0 that never reads while its line sends.
//
// A modbus run with STALLED_UNIT (after PAUSE_MS) adds a master of that unit
// that sends requests for 125 registers and never reads the replies.
//
// Each prints one line of key=value figures; the exit status is 1 when a
// reply or a byte was wrong or missing.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int REGISTERS = 10;
constexpr int REQUEST_SIZE = 8;                           // RTU read request with CRC
constexpr int REPLY_SIZE = 5 + 2 * REGISTERS;             // RTU reply with CRC
constexpr int TCP_REPLY_SIZE = 6 + 1 + 2 + 2 * REGISTERS; // MBAP + unit, fn, count, data
// An RTU slave answers after the line has been quiet for 3.5 characters.
constexpr double SILENT_CHARS = 3.5;
constexpr double WARMUP_S = 0.5;
constexpr size_t CHUNK = 65536;
constexpr int IO_WAIT_MS = 10000; // a stalled peer ends the run as a failure
// Receive buffer of a client that stops reading: full after a few replies.
constexpr int STALLED_RCVBUF = 4096;

uint64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

void sleep_until_ns(uint64_t when)
{
    timespec t;
    t.tv_sec = static_cast<time_t>(when / 1000000000u);
    t.tv_nsec = static_cast<long>(when % 1000000000u);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

uint16_t crc16(const uint8_t *p, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

uint16_t register_value(int unit, int address)
{
    return static_cast<uint16_t>((unit << 8) + address);
}

std::vector<int> int_list(const char *text)
{
    std::vector<int> out;
    for (const char *p = text; *p;) {
        out.push_back(atoi(p));
        const char *comma = strchr(p, ',');
        if (comma == nullptr)
            break;
        p = comma + 1;
    }
    return out;
}

bool wait_fd(int fd, short events)
{
    pollfd p = {fd, events, 0};
    return poll(&p, 1, IO_WAIT_MS) > 0;
}

// Moves all of buf through fd (reads or writes), waiting when it would block.
bool transfer_all(int fd, uint8_t *buf, size_t len, bool writing)
{
    while (len > 0) {
        ssize_t n = writing ? write(fd, buf, len) : read(fd, buf, len);
        if (n > 0) {
            buf += n;
            len -= static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_fd(fd, writing ? POLLOUT : POLLIN))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

bool write_all(int fd, const uint8_t *data, size_t len)
{
    return transfer_all(fd, const_cast<uint8_t *>(data), len, true);
}

bool read_exact(int fd, uint8_t *out, size_t len)
{
    return transfer_all(fd, out, len, false);
}

// A connected client; a receive buffer of `rcvbuf` bytes when not 0 (set
// before the connect, so the window it offers is small from the start).
int tcp_connect(const char *host, int port, int rcvbuf = 0)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        perror("connect");
        exit(1);
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return s;
}

double percentile(std::vector<uint32_t> &v, double p)
{
    if (v.empty())
        return 0;
    size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k] / 1000.0;
}

// ----- Modbus -----

std::atomic<bool> stop_all{false};

// One RTU slave line: answers every unit's read of holding registers.
void rtu_slave(int fd, double byte_us)
{
    prctl(PR_SET_TIMERSLACK, 1); // wire timing needs microsecond sleeps
    uint8_t buf[512];
    size_t have = 0;
    uint64_t first_byte = 0;
    while (!stop_all.load(std::memory_order_relaxed)) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = read(fd, buf + have, sizeof(buf) - have);
        if (n <= 0)
            continue;
        if (have == 0)
            first_byte = now_ns();
        have += static_cast<size_t>(n);
        while (have >= REQUEST_SIZE) {
            uint16_t crc = crc16(buf, 6);
            bool ok = buf[1] == 0x03 && buf[6] == (crc & 0xFF) && buf[7] == (crc >> 8);
            if (!ok) { // not a request of ours: resynchronise byte by byte
                memmove(buf, buf + 1, --have);
                continue;
            }
            int unit = buf[0];
            int start = (buf[2] << 8) | buf[3];
            int count = (buf[4] << 8) | buf[5];
            uint8_t reply[256];
            reply[0] = static_cast<uint8_t>(unit);
            reply[1] = 0x03;
            reply[2] = static_cast<uint8_t>(2 * count);
            for (int i = 0; i < count; i++) {
                uint16_t v = register_value(unit, start + i);
                reply[3 + 2 * i] = static_cast<uint8_t>(v >> 8);
                reply[4 + 2 * i] = static_cast<uint8_t>(v & 0xFF);
            }
            size_t len = 3 + 2 * static_cast<size_t>(count);
            crc = crc16(reply, len);
            reply[len++] = static_cast<uint8_t>(crc & 0xFF);
            reply[len++] = static_cast<uint8_t>(crc >> 8);
            if (byte_us > 0) {
                // The request took its wire time, the line stays quiet for
                // 3.5 characters, then each reply byte arrives when its
                // last bit would have.
                double byte_ns = byte_us * 1000.0;
                uint64_t t =
                    first_byte + static_cast<uint64_t>((REQUEST_SIZE + SILENT_CHARS) * byte_ns);
                for (size_t i = 0; i < len; i++) {
                    sleep_until_ns(t + static_cast<uint64_t>((i + 1) * byte_ns));
                    write_all(fd, reply + i, 1);
                }
            } else {
                write_all(fd, reply, len);
            }
            have -= REQUEST_SIZE;
            memmove(buf, buf + REQUEST_SIZE, have);
            first_byte = now_ns();
        }
    }
}

struct MasterResult {
    uint64_t total = 0;    // transactions, warm-up included
    uint64_t measured = 0; // transactions in the measured window
    uint64_t errors = 0;
    std::vector<uint32_t> latency_ns;
};

void modbus_master(const char *host, int port, int unit, uint64_t measure_from, uint64_t measure_to,
                   int pause_ms, MasterResult *r)
{
    int s = tcp_connect(host, port);
    uint16_t tid = 0;
    int start = 0;
    while (now_ns() < measure_to) {
        tid++;
        start = (start + 1) % 100;
        uint8_t req[12] = {static_cast<uint8_t>(tid >> 8),
                           static_cast<uint8_t>(tid & 0xFF),
                           0,
                           0,
                           0,
                           6,
                           static_cast<uint8_t>(unit),
                           0x03,
                           0,
                           static_cast<uint8_t>(start),
                           0,
                           REGISTERS};
        uint64_t t0 = now_ns();
        uint8_t rep[TCP_REPLY_SIZE];
        if (!write_all(s, req, sizeof(req)) || !read_exact(s, rep, sizeof(rep))) {
            r->errors++;
            break;
        }
        uint64_t t1 = now_ns();
        bool ok = rep[0] == req[0] && rep[1] == req[1] && rep[2] == 0 && rep[3] == 0 &&
                  rep[4] == 0 && rep[5] == TCP_REPLY_SIZE - 6 && rep[6] == unit && rep[7] == 0x03 &&
                  rep[8] == 2 * REGISTERS;
        for (int i = 0; ok && i < REGISTERS; i++) {
            uint16_t v = static_cast<uint16_t>((rep[9 + 2 * i] << 8) | rep[10 + 2 * i]);
            ok = v == register_value(unit, start + i);
        }
        if (!ok) {
            r->errors++;
            break;
        }
        r->total++;
        if (t0 >= measure_from && t1 <= measure_to) {
            r->measured++;
            r->latency_ns.push_back(static_cast<uint32_t>(t1 - t0));
        }
        if (pause_ms > 0)
            sleep_until_ns(
                std::min(now_ns() + static_cast<uint64_t>(pause_ms) * 1000000u, measure_to));
    }
    close(s);
}

// Sends requests for 125 registers as fast as its socket takes them and
// never reads a reply; its receive buffer is small, so it stalls soon.
void stalled_master(const char *host, int port, int unit, uint64_t until)
{
    int s = tcp_connect(host, port, STALLED_RCVBUF);
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    uint16_t tid = 0;
    while (now_ns() < until) {
        uint8_t req[12] = {static_cast<uint8_t>(tid >> 8),
                           static_cast<uint8_t>(tid & 0xFF),
                           0,
                           0,
                           0,
                           6,
                           static_cast<uint8_t>(unit),
                           0x03,
                           0,
                           0,
                           0,
                           125};
        // The gateway closes it in the end: that must not end the run.
        ssize_t n = send(s, req, sizeof(req), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN)
            break;
        if (n == static_cast<ssize_t>(sizeof(req))) {
            tid++;
            continue;
        }
        pollfd p = {s, POLLOUT, 0};
        poll(&p, 1, 100);
    }
    close(s);
}

int run_modbus(int argc, char **argv)
{
    if (argc < 8) {
        fprintf(stderr, "modbus HOST PORT LINE_FDS UNITS MASTERS SECONDS [BYTE_US [PAUSE_MS]]\n");
        return 2;
    }
    const char *host = argv[2];
    int port = atoi(argv[3]);
    std::vector<int> lines = int_list(argv[4]);
    std::vector<int> units = int_list(argv[5]);
    int masters = atoi(argv[6]);
    double seconds = atof(argv[7]);
    double byte_us = argc > 8 ? atof(argv[8]) : 0;
    int pause_ms = argc > 9 ? atoi(argv[9]) : 0;
    int stalled_unit = argc > 10 ? atoi(argv[10]) : 0;

    std::vector<std::thread> slaves;
    for (int fd : lines)
        slaves.emplace_back(rtu_slave, fd, byte_us);
    uint64_t t0 = now_ns();
    uint64_t from = t0 + static_cast<uint64_t>(WARMUP_S * 1e9);
    uint64_t to = from + static_cast<uint64_t>(seconds * 1e9);
    std::vector<MasterResult> results(static_cast<size_t>(masters));
    std::vector<std::thread> threads;
    if (stalled_unit > 0)
        threads.emplace_back(stalled_master, host, port, stalled_unit, to);
    for (int i = 0; i < masters; i++)
        threads.emplace_back(modbus_master, host, port,
                             units[static_cast<size_t>(i) % units.size()], from, to, pause_ms,
                             &results[static_cast<size_t>(i)]);
    for (std::thread &t : threads)
        t.join();
    stop_all = true;
    for (std::thread &t : slaves)
        t.join();

    MasterResult all;
    for (MasterResult &r : results) {
        all.total += r.total;
        all.measured += r.measured;
        all.errors += r.errors;
        all.latency_ns.insert(all.latency_ns.end(), r.latency_ns.begin(), r.latency_ns.end());
    }
    double p50 = percentile(all.latency_ns, 0.50);
    double p99 = percentile(all.latency_ns, 0.99);
    printf("transactions=%llu measured=%llu rate=%.1f p50_us=%.1f p99_us=%.1f errors=%llu\n",
           static_cast<unsigned long long>(all.total),
           static_cast<unsigned long long>(all.measured),
           static_cast<double>(all.measured) / seconds, p50, p99,
           static_cast<unsigned long long>(all.errors));
    return all.errors == 0 && all.measured > 0 ? 0 : 1;
}

// A raw pseudo-terminal pair: *far for the slave, *near for the asker.
bool open_line_pair(int *far, int *near)
{
    *far = posix_openpt(O_RDWR | O_NOCTTY);
    if (*far < 0 || grantpt(*far) != 0 || unlockpt(*far) != 0)
        return false;
    *near = open(ptsname(*far), O_RDWR | O_NOCTTY);
    if (*near < 0)
        return false;
    for (int fd : {*far, *near}) {
        termios t;
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return true;
}

// Asks unit 1 of the line for 10 registers in turn, straight on the line.
void line_asker(int fd, uint64_t measure_from, uint64_t measure_to, MasterResult *r)
{
    int start = 0;
    while (now_ns() < measure_to) {
        start = (start + 1) % 100;
        uint8_t req[REQUEST_SIZE] = {1, 0x03, 0, static_cast<uint8_t>(start), 0, REGISTERS};
        uint16_t crc = crc16(req, 6);
        req[6] = static_cast<uint8_t>(crc & 0xFF);
        req[7] = static_cast<uint8_t>(crc >> 8);
        uint64_t t0 = now_ns();
        uint8_t rep[REPLY_SIZE];
        if (!write_all(fd, req, sizeof(req)) || !read_exact(fd, rep, sizeof(rep)) || rep[0] != 1 ||
            rep[2] != 2 * REGISTERS) {
            r->errors++;
            break;
        }
        uint64_t t1 = now_ns();
        r->total++;
        if (t0 >= measure_from && t1 <= measure_to)
            r->measured++;
    }
}

int run_line_ceiling(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "line-ceiling LINES SECONDS\n");
        return 2;
    }
    int lines = atoi(argv[2]);
    double seconds = atof(argv[3]);
    std::vector<int> fds;
    std::vector<std::thread> slaves, askers;
    std::vector<MasterResult> results(static_cast<size_t>(lines));
    uint64_t from = now_ns() + static_cast<uint64_t>(WARMUP_S * 1e9);
    uint64_t to = from + static_cast<uint64_t>(seconds * 1e9);
    for (int i = 0; i < lines; i++) {
        int far, near;
        if (!open_line_pair(&far, &near)) {
            perror("pseudo-terminal");
            return 1;
        }
        fds.push_back(far);
        fds.push_back(near);
        slaves.emplace_back(rtu_slave, far, 0.0);
        askers.emplace_back(line_asker, near, from, to, &results[static_cast<size_t>(i)]);
    }
    for (std::thread &t : askers)
        t.join();
    stop_all = true;
    for (std::thread &t : slaves)
        t.join();
    uint64_t measured = 0, errors = 0;
    for (const MasterResult &r : results) {
        measured += r.measured;
        errors += r.errors;
    }
    for (int fd : fds)
        close(fd);
    printf("rate=%.1f errors=%llu\n", static_cast<double>(measured) / seconds,
           static_cast<unsigned long long>(errors));
    return errors == 0 && measured > 0 ? 0 : 1;
}

// ----- virtual COM port -----

uint8_t pattern_byte(size_t i)
{
    return static_cast<uint8_t>((i * 131 + (i >> 12)) & 0xFF);
}

// Sends `total` pattern bytes into fd while a reader checks them at the
// other end; returns the seconds from the first send to the last byte read.
int run_one_way(int sender, int receiver, size_t total)
{
    std::atomic<bool> ok{true};
    uint64_t started = 0;
    std::thread reader([&] {
        std::vector<uint8_t> buf(CHUNK);
        size_t got = 0;
        while (got < total) {
            ssize_t n = read(receiver, buf.data(), buf.size());
            if (n > 0) {
                for (ssize_t i = 0; i < n; i++) {
                    if (buf[static_cast<size_t>(i)] != pattern_byte(got + static_cast<size_t>(i)))
                        ok = false;
                }
                got += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!wait_fd(receiver, POLLIN)) {
                    ok = false;
                    break;
                }
            } else {
                ok = false;
                break;
            }
        }
    });
    std::vector<uint8_t> data(total);
    for (size_t i = 0; i < total; i++)
        data[i] = pattern_byte(i);
    started = now_ns();
    for (size_t off = 0; off < total && ok; off += CHUNK) {
        if (!write_all(sender, data.data() + off, std::min(CHUNK, total - off)))
            ok = false;
    }
    reader.join();
    double s = static_cast<double>(now_ns() - started) / 1e9;
    printf("bytes=%zu seconds=%.4f mib_s=%.2f ok=%d\n", total, s,
           static_cast<double>(total) / (1 << 20) / s, ok ? 1 : 0);
    return ok ? 0 : 1;
}

int run_vcom_way(int argc, char **argv, bool to_line)
{
    if (argc < 6) {
        fprintf(stderr, "%s HOST PORT LINE_FD BYTES\n", argv[1]);
        return 2;
    }
    int s = tcp_connect(argv[2], atoi(argv[3]));
    int line = atoi(argv[4]);
    size_t total = static_cast<size_t>(atoll(argv[5]));
    int r = to_line ? run_one_way(s, line, total) : run_one_way(line, s, total);
    close(s);
    return r;
}

int run_vcom_rtt(int argc, char **argv)
{
    if (argc < 7) {
        fprintf(stderr, "vcom-rtt HOST PORT LINE_FD SIZE COUNT\n");
        return 2;
    }
    int s = tcp_connect(argv[2], atoi(argv[3]));
    int line = atoi(argv[4]);
    size_t size = static_cast<size_t>(atoi(argv[5]));
    int count = atoi(argv[6]);
    std::thread echo([&] {
        uint8_t buf[CHUNK];
        while (!stop_all.load(std::memory_order_relaxed)) {
            pollfd p = {line, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = read(line, buf, sizeof(buf));
            if (n > 0)
                write_all(line, buf, static_cast<size_t>(n));
        }
    });
    std::vector<uint8_t> msg(size), back(size);
    std::vector<uint32_t> lat;
    bool ok = true;
    constexpr int WARMUP_ROUNDS = 100;
    for (int i = 0; i < count + WARMUP_ROUNDS && ok; i++) {
        for (size_t k = 0; k < size; k++)
            msg[k] = static_cast<uint8_t>(i + k);
        uint64_t t0 = now_ns();
        ok = write_all(s, msg.data(), size) && read_exact(s, back.data(), size) && back == msg;
        if (i >= WARMUP_ROUNDS)
            lat.push_back(static_cast<uint32_t>(now_ns() - t0));
    }
    stop_all = true;
    echo.join();
    close(s);
    printf("size=%zu count=%zu p50_us=%.1f p99_us=%.1f ok=%d\n", size, lat.size(),
           percentile(lat, 0.50), percentile(lat, 0.99), ok ? 1 : 0);
    return ok ? 0 : 1;
}

// Writes pattern bytes into a line as fast as it takes them until `until`;
// returns how many it took.
size_t flood_line(int fd, uint64_t until)
{
    uint8_t buf[4096];
    size_t sent = 0;
    while (now_ns() < until) {
        for (size_t i = 0; i < sizeof(buf); i++)
            buf[i] = pattern_byte(sent + i);
        ssize_t n = write(fd, buf, sizeof(buf));
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 100);
    }
    return sent;
}

int run_vcom_three(int argc, char **argv)
{
    if (argc < 7) {
        fprintf(stderr, "vcom-three HOST BASE_PORT LINE_FDS SECONDS STALLED\n");
        return 2;
    }
    const char *host = argv[2];
    int base = atoi(argv[3]);
    std::vector<int> lines = int_list(argv[4]);
    double seconds = atof(argv[5]);
    bool stalled = atoi(argv[6]) != 0;
    uint64_t from = now_ns() + static_cast<uint64_t>(WARMUP_S * 1e9);
    uint64_t to = from + static_cast<uint64_t>(seconds * 1e9);
    std::atomic<bool> ok{true};

    // Line 0: a client that connects and never reads while its line floods.
    size_t stalled_bytes = 0;
    std::thread stall;
    int stall_s = -1;
    if (stalled) {
        stall_s = tcp_connect(host, base, STALLED_RCVBUF);
        stall = std::thread([&] { stalled_bytes = flood_line(lines[0], to); });
    }

    // Line 1 to its client: checked bytes, counted inside the window.
    int bulk = tcp_connect(host, base + 1);
    size_t window_bytes = 0;
    std::thread writer([&] { flood_line(lines[1], to); });
    std::thread reader([&] {
        std::vector<uint8_t> buf(CHUNK);
        size_t got = 0;
        fcntl(bulk, F_SETFL, fcntl(bulk, F_GETFL) | O_NONBLOCK);
        while (now_ns() < to) {
            ssize_t n = read(bulk, buf.data(), buf.size());
            if (n > 0) {
                for (ssize_t i = 0; i < n; i++) {
                    if (buf[static_cast<size_t>(i)] != pattern_byte(got + static_cast<size_t>(i)))
                        ok = false;
                }
                got += static_cast<size_t>(n);
                uint64_t t = now_ns();
                if (t >= from && t <= to)
                    window_bytes += static_cast<size_t>(n);
            } else {
                pollfd p = {bulk, POLLIN, 0};
                poll(&p, 1, 100);
            }
        }
    });

    // Line 2: 1-byte round trips through an echo.
    int rtt = tcp_connect(host, base + 2);
    std::thread echo([&] {
        uint8_t buf[CHUNK];
        while (now_ns() < to + 200000000u) {
            pollfd p = {lines[2], POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = read(lines[2], buf, sizeof(buf));
            if (n > 0)
                write_all(lines[2], buf, static_cast<size_t>(n));
        }
    });
    std::vector<uint32_t> lat;
    for (int i = 0; now_ns() < to && ok; i++) {
        uint8_t msg = static_cast<uint8_t>(i), back = 0;
        uint64_t t0 = now_ns();
        ok = write_all(rtt, &msg, 1) && read_exact(rtt, &back, 1) && back == msg;
        if (t0 >= from)
            lat.push_back(static_cast<uint32_t>(now_ns() - t0));
    }
    writer.join();
    reader.join();
    echo.join();
    if (stall.joinable())
        stall.join();
    close(bulk);
    close(rtt);
    if (stall_s >= 0)
        close(stall_s);
    printf("mib_s=%.2f p50_us=%.1f p99_us=%.1f round_trips=%zu stalled_line_bytes=%zu ok=%d\n",
           static_cast<double>(window_bytes) / (1 << 20) / seconds, percentile(lat, 0.50),
           percentile(lat, 0.99), lat.size(), stalled_bytes, ok ? 1 : 0);
    return ok && !lat.empty() && window_bytes > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "modbus")
        return run_modbus(argc, argv);
    if (cmd == "line-ceiling")
        return run_line_ceiling(argc, argv);
    if (cmd == "vcom-to-line")
        return run_vcom_way(argc, argv, true);
    if (cmd == "vcom-from-line")
        return run_vcom_way(argc, argv, false);
    if (cmd == "vcom-rtt")
        return run_vcom_rtt(argc, argv);
    if (cmd == "vcom-three")
        return run_vcom_three(argc, argv);
    fprintf(stderr, "usage: bridge_load modbus|line-ceiling|vcom-to-line|vcom-from-line|vcom-rtt|"
                    "vcom-three ...\n");
    return 2;
}
