#include "core/devlink.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/watchdog.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace
{

// Operations of a request message; see sim/devproto.md.
enum : uint8_t {
    OP_READ = 0x01,
    OP_WRITE = 0x02,
    OP_REQUEST = 0x03,
};

constexpr size_t RESULT_LEN = 4;   // int32 result at the start of every reply
constexpr size_t REQUEST_LEN = 6;  // op, code, int32 value
constexpr size_t READ_REQ_LEN = 3; // op, uint16 count
constexpr size_t MSG_MAX = 1 + DEVLINK_XFER_MAX;

struct RequestCode {
    unsigned long request;
    uint8_t code; // wire code, independent of the architecture's numbering
};

const RequestCode RequestCodes[] = {
    {I2C_SLAVE, 1},        {I2C_TENBIT, 2},       {I2C_RETRIES, 3},
    {WDIOC_SETTIMEOUT, 4}, {WDIOC_GETTIMEOUT, 5}, {WDIOC_KEEPALIVE, 6},
};

int request_code(unsigned long request)
{
    for (const RequestCode &r : RequestCodes)
        if (r.request == request)
            return r.code;
    return -1;
}

bool is_socket(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

void put_i32(uint8_t *p, int32_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(u >> (8 * i));
}

int32_t get_i32(const uint8_t *p)
{
    uint32_t u = 0;
    for (int i = 0; i < 4; i++)
        u |= static_cast<uint32_t>(p[i]) << (8 * i);
    return static_cast<int32_t>(u);
}

// Sends one request and waits a bounded time for its reply. Returns the
// reply length, or -1 with errno set (EIO when the emulator is gone or late).
ssize_t exchange(int fd, const uint8_t *req, size_t req_len, uint8_t *reply, size_t reply_size)
{
    if (send(fd, req, req_len, MSG_NOSIGNAL) != static_cast<ssize_t>(req_len)) {
        errno = EIO;
        return -1;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, DEVLINK_REPLY_TIMEOUT_MS);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
        errno = EIO;
        return -1;
    }
    ssize_t n = recv(fd, reply, reply_size, 0);
    if (n < static_cast<ssize_t>(RESULT_LEN)) {
        errno = EIO;
        return -1;
    }
    return n;
}

// A negative result carries the device's errno.
int32_t reply_result(const uint8_t *reply)
{
    int32_t result = get_i32(reply);
    if (result < 0)
        errno = -result;
    return result;
}

int connect_node(const char *path)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(addr.sun_path, path);
    // Non-blocking: the simulator reads some nodes only now and then, and a
    // message it has not read yet must never stall the caller (a full queue
    // fails the call, as a dead device would); replies are waited for with
    // poll() all the same.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int socket_request(int fd, unsigned long request, int32_t in, int32_t *out)
{
    int code = request_code(request);
    if (code < 0) {
        errno = ENOTTY;
        return -1;
    }
    uint8_t req[REQUEST_LEN];
    req[0] = OP_REQUEST;
    req[1] = static_cast<uint8_t>(code);
    put_i32(req + 2, in);
    // A keep-alive is answered by nothing on the board either: it cannot
    // fail once the device is open, and waiting for a reply would cost the
    // feeding loop a wake-up per feed that the board's call does not.
    if (request == WDIOC_KEEPALIVE)
        return send(fd, req, sizeof(req), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(req)) ? 0
                                                                                             : -1;
    uint8_t reply[RESULT_LEN + 4];
    if (exchange(fd, req, sizeof(req), reply, sizeof(reply)) != static_cast<ssize_t>(sizeof(reply)))
        return -1;
    if (reply_result(reply) < 0)
        return -1;
    if (out != nullptr)
        *out = get_i32(reply + RESULT_LEN);
    return 0;
}

} // namespace

int devlink_open(const char *path, int flags, mode_t mode)
{
    struct stat st;
    if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        return connect_node(path);
    return open(path, flags | O_CLOEXEC, mode);
}

ssize_t devlink_read(int fd, void *buf, size_t len)
{
    if (!is_socket(fd))
        return read(fd, buf, len);
    if (len > DEVLINK_XFER_MAX) {
        errno = EINVAL;
        return -1;
    }
    uint8_t req[READ_REQ_LEN] = {OP_READ, static_cast<uint8_t>(len & 0xFF),
                                 static_cast<uint8_t>(len >> 8)};
    uint8_t reply[RESULT_LEN + DEVLINK_XFER_MAX];
    ssize_t n = exchange(fd, req, sizeof(req), reply, sizeof(reply));
    if (n < 0)
        return -1;
    int32_t result = reply_result(reply);
    if (result < 0)
        return -1;
    // Never report more than arrived or than was asked for.
    size_t got = static_cast<size_t>(n) - RESULT_LEN;
    size_t count = static_cast<size_t>(result);
    if (count > got)
        count = got;
    if (count > len)
        count = len;
    memcpy(buf, reply + RESULT_LEN, count);
    return static_cast<ssize_t>(count);
}

ssize_t devlink_write(int fd, const void *buf, size_t len)
{
    if (!is_socket(fd))
        return write(fd, buf, len);
    if (len > DEVLINK_XFER_MAX) {
        errno = EINVAL;
        return -1;
    }
    uint8_t req[MSG_MAX];
    req[0] = OP_WRITE;
    memcpy(req + 1, buf, len);
    uint8_t reply[RESULT_LEN];
    if (exchange(fd, req, len + 1, reply, sizeof(reply)) < 0)
        return -1;
    int32_t result = reply_result(reply);
    if (result < 0)
        return -1;
    return result > static_cast<int32_t>(len) ? static_cast<ssize_t>(len) : result;
}

int devlink_ioctl(int fd, unsigned long request, int value)
{
    if (!is_socket(fd))
        // The kernel reads the argument as a full unsigned long.
        return ioctl(fd, request, static_cast<unsigned long>(value)) < 0 ? -1 : 0;
    return socket_request(fd, request, value, nullptr);
}

int devlink_ioctl(int fd, unsigned long request, int *value)
{
    if (!is_socket(fd))
        return ioctl(fd, request, value) < 0 ? -1 : 0;
    return socket_request(fd, request, *value, value);
}

void devlink_close(int fd)
{
    if (fd >= 0)
        close(fd);
}
