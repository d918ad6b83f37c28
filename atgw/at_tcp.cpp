// AT commands of the TCP client channels and the TCP server channel. The
// handlers never touch a socket: they set the channel state, queue a chunk
// and watch the state while my_tcp_thread does the work.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "atgw/at.h"
#include "atgw/at_data.h"
#include "atgw/at_handlers.h"
#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/dns.h"
#include "system/settings.h"

namespace
{

#define AT_TCP_DISCONNECTED "\r\nTCP DISCONNECTED\r\nERROR\r\n"

// Host names of a profile are shorter than this.
constexpr size_t PROFILE_HOST_LIMIT = 40;
// A connect request is watched this often, and answered "DISCONNECTED" after
// this long while the channel keeps trying: each attempt lasts up to 6 s and
// other channels' attempts come first, so two full attempts fit.
constexpr useconds_t CONNECT_POLL_US = 5 * 1000;
constexpr uint64_t CONNECT_WAIT_MS = 15000;
// A hand-over of data is watched this often, this many times (about 2 s).
constexpr useconds_t SEND_POLL_US = 10 * 1000;
constexpr int SEND_POLLS = 200;

// Channel number 1..5 of the text as index 0..4, or -1 after the Illegal
// Index reply.
int channel_index(const char *text)
{
    int n = atoi(text);
    if (n < 1 || n > MSGQ_CLIENT_CHANNELS) {
        at_reply("\r\nIllegal Index (%d)\r\nERROR\r\n", n);
        return -1;
    }
    return n - 1;
}

// Length of a data command: 0 and 1..TCP_TX_CHUNK_MAX with exactly twice as
// many hex digits are usable; anything else is refused. -1 refused, else the length.
int data_length(const char *length_text, const char *hex)
{
    int len = atoi(length_text);
    if (len == 0)
        return 0;
    if (len < 0 || len > TCP_TX_CHUNK_MAX || strlen(hex) != static_cast<size_t>(len) * 2)
        return -1;
    return len;
}

// Hands one chunk over through `send` and watches `state` until the TCP
// thread reports it sent (OK), the channel went down, or the wait ran out:
// then the state becomes 6 so that the thread drops the connection.
int hand_over(int32_t *state, const char *hex, int len, int (*send)(int, const uint8_t *, int),
              int ch)
{
    if (ch_is_down(atc_write_unless_down(state, CH_READY)))
        return at_fail(AT_ERROR); // went down since it was checked
    uint8_t data[CHUNK_DATA_MAX];
    hex_to_bytes(hex, data, len * 2);
    if (send(ch, data, len) != 0) {
        atc_write(state, CH_FAILED);
        return at_fail(AT_ERROR);
    }
    tcp_thread_wake();
    for (int i = 0; i < SEND_POLLS; i++) {
        usleep(SEND_POLL_US);
        int32_t s = atc_read(state);
        if (s == CH_SENT) {
            at_reply(AT_OK);
            return 1;
        }
        if (ch_is_down(s))
            return at_fail(AT_ERROR);
    }
    if (atc_replace(state, CH_READY, CH_FAILED) || ch_is_down(atc_read(state)))
        return at_fail(AT_ERROR);
    at_reply(AT_OK); // sent just as the wait ran out
    return 1;
}

int client_send(int ch, const uint8_t *data, int len)
{
    return msgq_client_tx_send(ch, data, len);
}

int server_send(int, const uint8_t *data, int len)
{
    return msgq_server_tx_send(data, len);
}

// One received chunk as "<prefix><count>,<hex>\r\n"; `empty` when none waits.
int reply_chunk(const uint8_t *data, int n, const char *prefix, const char *empty)
{
    if (n <= 0) {
        at_reply("%s", empty);
        return 1;
    }
    if (n > TCP_RX_CHUNK)
        return at_fail(AT_ERROR); // more than one reply can show; it is gone
    char hex[TCP_RX_CHUNK * 2 + 1];
    bytes_to_hex(data, hex, n);
    hex[n * 2] = '\0';
    at_reply("%s%d,%s\r\n", prefix, n, hex);
    return 1;
}

} // namespace

int at_fail(const char *reply)
{
    at_reply("%s", reply);
    return 0;
}

char *at_cut(char *text, char sep)
{
    char *p = strchr(text, sep);
    if (p == nullptr)
        return nullptr;
    *p = '\0';
    return p + 1;
}

int at_get_tcp_profile(char *args)
{
    if (args[0] == '\0')
        return at_fail(AT_ERROR);
    int c = channel_index(args);
    if (c < 0)
        return 0;
    pthread_mutex_lock(&mx_EEPROM);
    uint32_t addr = DeviceSettings.tcpClientIp[c];
    int port = DeviceSettings.tcpClientPort[c];
    pthread_mutex_unlock(&mx_EEPROM);
    at_reply("\r\n%d,%s:%d\r\nOK\r\n", c + 1, ip_to_str(addr), port);
    return 1;
}

int at_set_tcp_profile(char *args)
{
    char *host = at_cut(args, ',');
    if (host == nullptr)
        return at_fail(AT_ERROR);
    int c = channel_index(args);
    if (c < 0)
        return 0;
    char *port_text = at_cut(host, ':');
    if (port_text == nullptr || strlen(host) >= PROFILE_HOST_LIMIT)
        return at_fail(AT_ERROR);
    printf("RL : %s\r\n", host);
    uint32_t addr = dns_resolve(host);
    printf("ip : %08X\r\n", addr);
    uint16_t port = static_cast<uint16_t>(atoi(port_text));
    if (addr == 0 || port == 0)
        return at_fail(AT_ERROR);

    int r = setting_store_pair(setting_tcp_client_ip(c), setting_address(addr),
                               setting_tcp_client_port(c), setting_number(port));
    if (r == SETTING_REFUSED)
        return at_fail(AT_ERROR);
    if (r == SETTING_CHANGED)
        save_eeprom();
    at_reply(AT_OK);
    return 1;
}

int at_get_tcp_connect(char *args)
{
    if (args[0] == '\0')
        return at_fail(AT_ERROR);
    int c = channel_index(args);
    if (c < 0)
        return 0;
    int32_t s = atc_read(&ClientChannelState[c]);
    if (ch_is_down(s))
        at_reply("\r\nDISCONNECTED\r\nOK\r\n");
    else if (s == CH_READY || s == CH_SENT)
        at_reply("\r\nCONNECETED\r\nOK\r\n");
    else
        at_reply("\r\nCONNECETING\r\nOK\r\n");
    return 1;
}

int at_set_tcp_connect(char *args)
{
    char *value_text = at_cut(args, ',');
    if (value_text == nullptr)
        return at_fail(AT_ERROR);
    int c = channel_index(args);
    if (c < 0)
        return 0;
    int value = atoi(value_text);
    if (value != 0 && value != 1)
        return at_fail(AT_ERROR);
    int32_t *state = &ClientChannelState[c];
    if (value == 0) {
        atc_write(state, CH_CLOSED);
        at_reply(AT_OK);
        return 1;
    }
    pthread_mutex_lock(&mx_ATC);
    int32_t found = *state;
    bool already = found == CH_REQUESTED || found == CH_READY || found == CH_SENT;
    if (!already)
        *state = CH_REQUESTED;
    pthread_mutex_unlock(&mx_ATC);
    tcp_thread_wake();
    if (already) {
        at_reply("\r\nCONNECETED\r\nOK\r\n");
        return 1;
    }
    printf("TCP Connect %d,%d\n", c + 1, 1);
    uint64_t deadline = get_time_ms() + CONNECT_WAIT_MS;
    for (;;) {
        usleep(CONNECT_POLL_US);
        int32_t s = atc_read(state);
        if (s == CH_READY || s == CH_SENT) {
            at_reply("\r\nCONNECETED\r\nOK\r\n");
            return 1;
        }
        // Past the deadline the channel stays requested and keeps trying.
        if (ch_is_down(s) || get_time_ms() >= deadline) {
            at_reply("\r\nDISCONNECTED\r\nOK\r\n");
            return 0;
        }
    }
}

int at_set_tcp_data(char *args)
{
    char *rest = at_cut(args, ',');
    if (rest == nullptr)
        return at_fail(AT_ERROR);
    int c = channel_index(args);
    if (c < 0)
        return 0;
    int32_t *state = &ClientChannelState[c];
    if (ch_is_down(atc_read(state)))
        return at_fail(AT_TCP_DISCONNECTED);
    char *hex = at_cut(rest, ',');
    if (hex == nullptr)
        return at_fail(AT_ERROR);
    int len = data_length(rest, hex);
    if (len < 0)
        return at_fail(AT_ERROR);
    if (len == 0) {
        at_reply(AT_OK);
        return 1;
    }
    return hand_over(state, hex, len, client_send, c);
}

int at_get_tcp_data(char *args)
{
    if (args[0] == '\0')
        return at_fail(AT_ERROR);
    int c = channel_index(args);
    if (c < 0)
        return 0;
    if (ch_is_down(atc_read(&ClientChannelState[c])))
        return at_fail(AT_TCP_DISCONNECTED);
    uint8_t data[CHUNK_DATA_MAX];
    int n = msgq_client_rx_recv(c, data);
    tcp_thread_wake(); // the queue may have room again for what waits in the socket
    char prefix[32];
    char empty[32];
    snprintf(prefix, sizeof(prefix), "\r\nTCP READ:%d,", c + 1);
    snprintf(empty, sizeof(empty), "\r\nTCP READ:%d,0\r\n", c + 1);
    return reply_chunk(data, n, prefix, empty);
}

int at_get_server_port(char *args)
{
    if (args[0] != '\0')
        return at_fail(AT_ERROR);
    pthread_mutex_lock(&mx_EEPROM);
    int port = DeviceSettings.tcpServerPort;
    pthread_mutex_unlock(&mx_EEPROM);
    at_reply("\r\n%d\r\nOK\r\n", port);
    return 1;
}

// A negative number is taken modulo 65,536; one that comes out as 0 (such as
// -65536) would make the listener take any free port, so it is refused too.
int at_set_server_port(char *args)
{
    if (args[0] == '\0')
        return at_fail(AT_ERROR);
    int value = atoi(args);
    uint16_t port = static_cast<uint16_t>(value);
    if (value >= 65536 || port == 0 ||
        setting_store(SET_TCP_SERVER_PORT, setting_number(port)) == SETTING_REFUSED) {
        at_reply("\r\nParametr (%d)\r\nERROR\r\n", value);
        return 0;
    }
    save_eeprom();
    at_reply(AT_OK);
    return 1;
}

int at_get_server_status(char *args)
{
    if (args[0] != '\0')
        return at_fail(AT_ERROR);
    at_reply("\r\n%s\r\nOK\r\n", ch_is_down(atc_read(&ServerChannelState)) ? "OFF" : "ON");
    return 1;
}

int at_set_server_enable(char *args)
{
    if (args[0] == '\0')
        return at_fail(AT_ERROR);
    int value = atoi(args);
    if (value != 0 && value != 1) {
        at_reply("\r\nParametr (%d)\r\nERROR\r\n", value);
        return 0;
    }
    pthread_mutex_lock(&mx_ATC);
    bool already_on = value == 1 && ServerChannelState < CH_CLOSED;
    if (!already_on)
        ServerChannelState = value == 1 ? CH_REQUESTED : CH_CLOSED;
    pthread_mutex_unlock(&mx_ATC);
    tcp_thread_wake();
    at_reply("%s", already_on ? "\r\nTCP SERVER ALREADY ON\r\nOK\r\n" : AT_OK);
    return 1;
}

int at_get_tcp_server_data(char *args)
{
    if (args[0] != '\0' || ch_is_down(atc_read(&ServerChannelState)))
        return at_fail(AT_ERROR);
    uint8_t data[CHUNK_DATA_MAX];
    int n = msgq_server_rx_recv(data);
    tcp_thread_wake();
    return reply_chunk(data, n, "\r\nTCP READ:", "\r\nTCP READ:0\r\n");
}

int at_set_tcp_server_data(char *args)
{
    char *hex = at_cut(args, ',');
    if (hex == nullptr)
        return at_fail(AT_ERROR);
    int len = data_length(args, hex);
    if (len < 0)
        return at_fail(AT_ERROR);
    if (len == 0) {
        at_reply(AT_OK);
        return 1;
    }
    return hand_over(&ServerChannelState, hex, len, server_send, 0);
}
