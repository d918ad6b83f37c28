// AT+BROADCAST: one UDP datagram to every host of the local network. It runs
// on at_command_thread alone; the socket of one command is kept until the next.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "atgw/at.h"
#include "atgw/at_data.h"
#include "atgw/at_handlers.h"
#include "common/sock.h"
#include "core/console.h"
#include "core/util.h"

int BroadcastSocket = -1;

namespace
{

// Port 65,535 is refused as well as 0: taken as 16 bits it is what -1 becomes.
constexpr uint16_t BROADCAST_PORT_REFUSED = 65535;

// Opens the socket of this command in place of the last one's; false when
// none could be made.
bool replace_broadcast_socket()
{
    if (BroadcastSocket >= 0) {
        close(BroadcastSocket);
        BroadcastSocket = -1;
        puts("## close broadcast socket!!! \r");
    }
    BroadcastSocket = my_udp_net_create_client();
    if (BroadcastSocket < 0) {
        print_red("udp brocast sd error\r\n");
        return false;
    }
    set_close_on_exec(BroadcastSocket);
    return true;
}

} // namespace

int at_broadcast(char *args)
{
    if (args[0] == '\0')
        return at_fail(AT_ERROR);
    char *rest = at_cut(args, ',');
    if (rest == nullptr)
        return at_fail(AT_ERROR);
    uint16_t port = static_cast<uint16_t>(atoi(args));
    printf("Broadcast port =%d\r\n", port);
    if (port == 0 || port == BROADCAST_PORT_REFUSED) {
        at_reply("\r\nIllegal Port (%d)\r\nERROR\r\n", port);
        return 0;
    }
    char *hex = at_cut(rest, ',');
    if (hex == nullptr)
        return at_fail(AT_ERROR);
    int len = atoi(rest);
    printf("Broadcast dlen =%d\r\n", len);
    if (len == 0) {
        at_reply(AT_OK);
        return 1;
    }
    if (len < 0 || len > BROADCAST_MAX_LEN) {
        at_reply("\r\nIllegal Length (%d)\r\nERROR\r\n", len);
        return 0;
    }
    // Digits beyond the text are never read: a short text leaves zero bytes.
    uint8_t payload[BROADCAST_BUF_SIZE] = {};
    size_t digits = strlen(hex);
    if (digits > static_cast<size_t>(len) * 2)
        digits = static_cast<size_t>(len) * 2;
    hex_to_bytes(hex, payload, static_cast<int>(digits));

    if (!replace_broadcast_socket())
        return at_fail(AT_ERROR);
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    // No address, no route or a failed send: the datagram never left, and
    // the host must not hear that it did.
    if (sendto_blocking(BroadcastSocket, payload, static_cast<size_t>(len), &to) != 0)
        return at_fail(AT_ERROR);
    at_reply(AT_OK);
    return 1;
}
