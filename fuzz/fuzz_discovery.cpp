// The discovery datagram as any host of the LAN may send it. The first byte
// chooses the path: odd, the rest is a set request's text and gets its check
// bytes appended (so the fuzzer reaches the fields behind the check); even,
// the rest is a raw datagram through the poll, search request included. The
// reply then built from whatever the request stored must fit and carry its
// own check bytes. Replies go to a loopback socket of this process, never to
// the broadcast address; the settings file is in the scratch directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "core/runtime.h"
#include "core/util.h"
#include "discovery/discovery.h"
#include "fuzz/fuzz_common.h"
#include "system/settings.h"

namespace
{

const uint8_t FuzzMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
int ReplySocket = -1;
// A datagram pair stands for the bound UDP socket of the misc thread.
int Datagram[2] = {-1, -1};

void drain_replies()
{
    uint8_t buf[DISCOVERY_REPLY_SIZE + 16];
    while (recv(ReplySocket, buf, sizeof(buf), MSG_DONTWAIT) >= 0) {
    }
}

void check_reply()
{
    uint8_t reply[DISCOVERY_REPLY_SIZE];
    int len = discovery_build_reply(reply, sizeof(reply));
    // The longest settings must always fit: the buffer size is part of the contract.
    if (len < 3 || static_cast<size_t>(len) > sizeof(reply))
        __builtin_trap();
    uint8_t high, low;
    size_t text = static_cast<size_t>(len) - 2;
    crc16_modbus(reply, text, &high, &low);
    if (reply[text] != low || reply[text + 1] != high)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_settings_in_scratch();
    memcpy(fuzz_initial_settings().mac, FuzzMac, sizeof(FuzzMac));

    ReplySocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    if (ReplySocket < 0 || bind(ReplySocket, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(ReplySocket, reinterpret_cast<sockaddr *>(&a), &alen) != 0)
        abort();
    discovery_set_reply_address(htonl(INADDR_LOOPBACK), ntohs(a.sin_port));
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, Datagram) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > DISCOVERY_RECV_MAX + 64)
        return 0;
    fuzz_restore_settings();

    const uint8_t *body = data + 1;
    size_t len = size - 1;
    if ((data[0] & 1) != 0) {
        uint8_t request[DISCOVERY_RECV_MAX + 64 + 2];
        memcpy(request, body, len);
        uint8_t high, low;
        crc16_modbus(request, len, &high, &low);
        request[len] = low;
        request[len + 1] = high;
        int applied = discovery_set_request(request, len + 2);
        if (applied < -1 || applied > 12)
            __builtin_trap();
    } else {
        if (send(Datagram[1], body, len, MSG_DONTWAIT) < 0)
            return 0;
        discovery_poll(Datagram[0]);
        drain_replies();
    }
    check_reply();
    return 0;
}
