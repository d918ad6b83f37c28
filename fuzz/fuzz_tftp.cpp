// TFTP packets from two clients of the LAN through the port-69 handler:
// write requests, data blocks in and out of sequence, acks, errors and
// garbage. Each packet is a 2-byte head (top bit: the second client; the
// other 15 bits: the length, cut to what is left) and its bytes. Everything
// goes over loopback sockets of this process; the image lands in the
// scratch directory and a finished transfer calls a stand-in for the
// install, which would reboot.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "discovery/tftp.h"
#include "fuzz/fuzz_common.h"
#include "system/fw_update.h"

namespace
{

int Server = -1;
int Clients[2] = {-1, -1};
sockaddr_in ServerAddr;

int no_install()
{
    return FW_NO_IMAGE;
}

int loopback_socket(sockaddr_in *bound)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        abort();
    if (bound != nullptr)
        *bound = a;
    return s;
}

void drain(int s)
{
    uint8_t buf[TFTP_DATAGRAM_MAX + 16];
    while (recv(s, buf, sizeof(buf), MSG_DONTWAIT) >= 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_console();
    static std::string image = fuzz_scratch_dir() + "/firmware.tmp";
    FirmwareTempPath = image.c_str();
    static std::string installed = fuzz_scratch_dir() + "/fw.bin";
    FirmwareInstallPath = installed.c_str();
    TftpImageDone = no_install;
    Server = loopback_socket(&ServerAddr);
    Clients[0] = loopback_socket(nullptr);
    Clients[1] = loopback_socket(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tftp_reset();
    size_t at = 0;
    while (at + 2 <= size) {
        int client = data[at] >> 7;
        size_t len = static_cast<size_t>((data[at] & 0x7F) << 8 | data[at + 1]);
        at += 2;
        if (len > size - at)
            len = size - at;
        if (sendto(Clients[client], data + at, len, 0, reinterpret_cast<sockaddr *>(&ServerAddr),
                   sizeof(ServerAddr)) < 0)
            break;
        at += len;
        tftp_poll(Server);
        drain(Clients[0]);
        drain(Clients[1]);
        // The handler waits for a datagram or a deadline, never less than nothing.
        if (tftp_timeout_ms() < -1)
            __builtin_trap();
    }
    drain(Server);
    tftp_reset();
    return 0;
}
