// A device node for tests: a SOCK_SEQPACKET socket in a temporary directory,
// served by a thread that speaks the device messages of sim/devproto.md and
// models an I2C bus: a 256-byte EEPROM at 0x50 (one-byte word address
// pointer) and plain register groups at any other address the test fills.
// Every message is logged as text so tests can assert the wire traffic.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/hw.h"
#include "core/runtime.h"

// Nodes still in place when the process ends: a death test's child exits
// from inside a test, past every destructor, and must not leave them behind.
// A child forked without re-executing (the emulator's death-test style)
// shares them with its parent, which still serves them: only the process
// that made a node removes it.
inline std::vector<std::string> &fake_bus_leftovers()
{
    static std::vector<std::string> dirs;
    return dirs;
}

inline pid_t &fake_bus_owner()
{
    static pid_t pid = getpid();
    return pid;
}

inline void remove_fake_bus_dir(const std::string &dir)
{
    unlink((dir + "/i2c-0").c_str());
    rmdir(dir.c_str());
}

inline void remove_fake_bus_leftovers()
{
    if (getpid() != fake_bus_owner())
        return;
    for (const std::string &dir : fake_bus_leftovers())
        remove_fake_bus_dir(dir);
}

class FakeBus
{
  public:
    std::string dir, path;
    uint8_t eeprom[256];
    std::map<int, std::vector<uint8_t>> regs; // address -> bytes a read returns
    std::set<int> absent;                     // addresses that do not acknowledge
    bool reads_fail = false;                  // every read answers EIO
    int short_reads = 0;                      // the next n reads return one byte less
    int watchdog_timeout = 60;

    FakeBus()
    {
        char tmpl[] = "/tmp/devlink-fake-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        dir = tmpl;
        path = dir + "/i2c-0";
        if (fake_bus_leftovers().empty()) {
            fake_bus_owner() = getpid();
            atexit(remove_fake_bus_leftovers);
        }
        fake_bus_leftovers().push_back(dir);
        memset(eeprom, 0xFF, sizeof(eeprom));
        listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            listen(listen_fd_, 4) != 0 || pipe(stop_) != 0)
            abort();
        thread_ = std::thread([this] { serve(); });
    }

    ~FakeBus()
    {
        char b = 1;
        EXPECT_EQ(write(stop_[1], &b, 1), 1);
        thread_.join();
        close(listen_fd_);
        close(stop_[0]);
        close(stop_[1]);
        remove_fake_bus_dir(dir);
        std::vector<std::string> &left = fake_bus_leftovers();
        for (size_t i = 0; i < left.size(); i++)
            if (left[i] == dir) {
                left.erase(left.begin() + static_cast<long>(i));
                break;
            }
    }

    std::vector<std::string> log()
    {
        std::lock_guard<std::mutex> g(mu_);
        return log_;
    }
    int connections()
    {
        std::lock_guard<std::mutex> g(mu_);
        return connections_;
    }
    std::vector<uint8_t> written(int addr)
    {
        std::lock_guard<std::mutex> g(mu_);
        return written_[addr];
    }

  private:
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> log_;
    std::map<int, std::vector<uint8_t>> written_;
    int connections_ = 0;
    uint8_t pointer_ = 0;

    static void put(std::vector<uint8_t> &v, int32_t x)
    {
        for (int i = 0; i < 4; i++)
            v.push_back(static_cast<uint8_t>(static_cast<uint32_t>(x) >> (8 * i)));
    }
    static int32_t get(const uint8_t *p)
    {
        return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 |
                                    static_cast<uint32_t>(p[3]) << 24);
    }
    void note(const char *fmt, int a)
    {
        char text[64];
        snprintf(text, sizeof(text), fmt, a);
        log_.push_back(text);
    }

    void serve()
    {
        int conn = -1;
        int slave = -1;
        for (;;) {
            // One open descriptor at a time, as the code under test uses the bus.
            struct pollfd p[2] = {{stop_[0], POLLIN, 0},
                                  {conn >= 0 ? conn : listen_fd_, POLLIN, 0}};
            if (poll(p, 2, 5000) <= 0)
                continue;
            if (p[0].revents)
                break;
            if (!p[1].revents)
                continue;
            if (conn < 0) {
                conn = accept(listen_fd_, nullptr, nullptr);
                slave = -1;
                std::lock_guard<std::mutex> g(mu_);
                connections_++;
                continue;
            }
            uint8_t msg[1024];
            ssize_t n = recv(conn, msg, sizeof(msg), 0);
            if (n <= 0) {
                close(conn);
                conn = -1;
                continue;
            }
            std::vector<uint8_t> reply = handle(msg, static_cast<size_t>(n), &slave);
            if (reply.empty())
                continue; // a keep-alive: nothing answers it
            if (send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
                close(conn);
                conn = -1;
            }
        }
        if (conn >= 0)
            close(conn);
    }

    std::vector<uint8_t> handle(const uint8_t *msg, size_t n, int *slave)
    {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<uint8_t> reply;
        bool present = *slave >= 0 && absent.count(*slave) == 0;
        if (msg[0] == 3 && n == 6) { // request
            int32_t value = get(msg + 2);
            int code = msg[1];
            if (code == 1) {
                note("slave %02x", value);
                *slave = value;
            } else if (code == 2) {
                note("tenbit %d", value);
            } else if (code == 3) {
                note("retries %d", value);
            } else if (code == 4) {
                note("settimeout %d", value);
                watchdog_timeout = value;
            } else if (code == 5) {
                note("gettimeout %d", watchdog_timeout);
            } else if (code == 6) {
                note("keepalive %d", value);
                return reply;
            }
            put(reply, 0);
            put(reply, code == 4 || code == 5 ? watchdog_timeout : 0);
        } else if (msg[0] == 2) { // write
            note("write %d", static_cast<int>(n - 1));
            if (!present) {
                put(reply, -ENXIO);
                return reply;
            }
            if (*slave == 0x50 && n > 1)
                pointer_ = msg[1];
            else
                written_[*slave].assign(msg + 1, msg + n);
            put(reply, static_cast<int32_t>(n - 1));
        } else if (msg[0] == 1 && n == 3) { // read
            int count = msg[1] | msg[2] << 8;
            note("read %d", count);
            if (!present || reads_fail) {
                put(reply, present ? -EIO : -ENXIO);
                return reply;
            }
            if (short_reads > 0) {
                short_reads--;
                count--;
            }
            put(reply, count);
            for (int i = 0; i < count; i++) {
                if (*slave == 0x50) {
                    reply.push_back(eeprom[pointer_]);
                    pointer_ = static_cast<uint8_t>(pointer_ + 1);
                } else {
                    const std::vector<uint8_t> &r = regs[*slave];
                    reply.push_back(i < static_cast<int>(r.size()) ? r[static_cast<size_t>(i)]
                                                                   : 0xFF);
                }
            }
        } else {
            put(reply, -EINVAL);
        }
        return reply;
    }
};

// A test whose I2C bus is a FakeBus.
class FakeBusTest : public ::testing::Test
{
  protected:
    FakeBus bus;
    const char *saved_bus = I2cBusPath;
    void SetUp() override
    {
        mutex_init_all();
        I2cBusPath = bus.path.c_str();
    }
    void TearDown() override { I2cBusPath = saved_bus; }
};
