#include "atgw/at.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "atgw/at_handlers.h"
#include "core/console.h"
#include "core/hw.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/settings.h"
#include "system/stats.h"

int nATC_Fd = -1;

// Order matters: lines are matched by prefix in this order, so "AT", which
// begins every command, comes last and catches whatever nothing else took.
const AtCommand AtCommandTable[] = {
    {"AT+GET_DNS1", at_get_dns1},
    {"AT+SET_DNS1=", at_set_dns1},
    {"AT+GET_DNS2", at_get_dns2},
    {"AT+SET_DNS2=", at_set_dns2},
    {"AT+GET_IP_MODE", at_get_ip_mode},
    {"AT+SET_IP_MODE=", at_set_ip_mode},
    {"AT+GET_IP_ADDR", at_get_ip_addr},
    {"AT+SET_IP_ADDR=", at_set_ip_addr},
    {"AT+GET_NETMASK", at_get_netmask},
    {"AT+SET_NETMASK=", at_set_netmask},
    {"AT+GET_GATEWAY", at_get_gateway},
    {"AT+SET_GATEWAY=", at_set_gateway},
    {"AT+GET_MAC", at_get_mac},
    {"AT+GET_TCP_PROFILE=", at_get_tcp_profile},
    {"AT+SET_TCP_PROFILE=", at_set_tcp_profile},
    {"AT+GET_TCP_CONNECT=", at_get_tcp_connect},
    {"AT+SET_TCP_CONNECT=", at_set_tcp_connect},
    {"AT+GET_TCP_DATA=", at_get_tcp_data},
    {"AT+SET_TCP_DATA=", at_set_tcp_data},
    {"AT+GET_SERVER_PORT", at_get_server_port},
    {"AT+SET_SERVER_PORT=", at_set_server_port},
    {"AT+GET_SERVER_STATUS", at_get_server_status},
    {"AT+SET_SERVER_ENABLE=", at_set_server_enable},
    {"AT+GET_TCP_SERVER_DATA", at_get_tcp_server_data},
    {"AT+SET_TCP_SERVER_DATA=", at_set_tcp_server_data},
    {"AT+BROADCAST=", at_broadcast},
    {"AT+GET_DNS_IP=", at_get_dns_ip},
    {"AT+SET_FTP_LOGIN_PROFILE=", at_set_ftp_login_profile},
    {"AT+SET_FTP_CONNECT_PROFILE=", at_set_ftp_connect_profile},
    {"AT+SET_FTP_UPLOAD_FILE_NAME=", at_set_ftp_upload_file_name},
    {"AT+SET_FTP_MODE=", at_set_ftp_mode},
    {"AT+SET_FTP_DATA=", at_set_ftp_data},
    {"AT+FTP_START=", at_ftp_start},
    {"AT+SET_FTP_TIMEOUT=", at_set_ftp_timeout},
    {"AT+PING=", at_ping},
    {"AT+AUTH", at_auth},
    {"AT+ECHO=", at_echo},
    {"AT+DEFAULT", at_default},
    {"AT+VER", at_ver},
    {"AT+RESET", at_reset},
    {"AT+SET_ADMIN_PASSWORD=", at_set_admin_password},
    {"AT", at_attention},
    {nullptr, nullptr},
};

namespace
{

AtLine PortLine; // the thread's line under assembly

// Commands whose argument after `separator` (the whole argument when it is
// '\0') must never reach the console.
struct SecretArgument {
    const char *command;
    char separator;
};
const SecretArgument SecretArguments[] = {
    {"AT+SET_FTP_LOGIN_PROFILE=", ','},
    {"AT+SET_ADMIN_PASSWORD=", '\0'},
};

// Whole write on a non-blocking descriptor; a host that stops reading costs
// at most AT_REPLY_WAIT_MS, after which the rest is dropped.
int write_whole(int fd, const char *data, size_t len)
{
    uint64_t deadline = get_time_ms() + AT_REPLY_WAIT_MS;
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n > 0) {
            stat_add(SerialStats[0].tx_bytes, static_cast<uint64_t>(n)); // the host's line
            data += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        uint64_t now = get_time_ms();
        if (now >= deadline)
            return -1;
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(deadline - now));
    }
    return 0;
}

uint8_t read_echo_setting()
{
    pthread_mutex_lock(&mx_EEPROM);
    uint8_t echo = DeviceSettings.echo;
    pthread_mutex_unlock(&mx_EEPROM);
    return echo;
}

// True when bytes wait on the port. A port whose far end is gone reports
// hang-up at once on every poll, so that case sleeps instead of spinning.
bool wait_for_input(int fd)
{
    // The exit request wakes the wait, so an idle host line costs nothing.
    struct pollfd p[2] = {{fd, POLLIN, 0}, {exit_event_fd(), POLLIN, 0}};
    int rc = poll(p, p[1].fd >= 0 ? 2 : 1, AT_IDLE_POLL_MS);
    if (rc <= 0)
        return false;
    if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))
        usleep(AT_HANGUP_REST_MS * 1000);
    return (p[0].revents & POLLIN) != 0;
}

void mask_secrets(char *text)
{
    for (const SecretArgument &s : SecretArguments) {
        size_t n = strlen(s.command);
        if (strncmp(text, s.command, n) != 0)
            continue;
        char *sep = s.separator != '\0' ? strchr(text + n, s.separator) : text + n - 1;
        if (sep == nullptr)
            continue;
        for (char *p = sep + 1; *p != '\0'; p++)
            *p = '*';
    }
}

} // namespace

int at_read_line_from(int fd, AtLine *line, uint8_t echo, char *dest)
{
    uint8_t chunk[AT_READ_CHUNK];
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0)
        return -1;
    stat_add(SerialStats[0].rx_bytes, static_cast<uint64_t>(n));
    if (echo != 0)
        write_whole(fd, reinterpret_cast<const char *>(chunk), static_cast<size_t>(n));
    for (ssize_t i = 0; i < n; i++) {
        uint8_t c = chunk[i];
        if (c == 0x08) {
            if (line->fill > 0)
                line->fill--;
        } else if (c >= 0x20 && c <= 0x7E) {
            if (line->fill >= AT_LINE_MAX_CHARS)
                line->fill = 0; // a full line is dropped, the new byte starts the next
            line->text[line->fill++] = static_cast<char>(c);
        } else if (c == 0x0D || c == 0x0A) {
            memcpy(dest, line->text, line->fill);
            dest[line->fill] = '\0';
            line->fill = 0;
            return 0; // the rest of this read is discarded
        }
    }
    return -1;
}

int at_read_line(char *dest)
{
    return at_read_line_from(nATC_Fd, &PortLine, read_echo_setting(), dest);
}

void at_upper_command(char *line)
{
    const char *eq = strchr(line, '=');
    size_t count = (eq != nullptr && eq != line) ? static_cast<size_t>(eq - line) : strlen(line);
    to_upper_copy(line, line, static_cast<int>(count));
}

void at_log_line(const char *line)
{
    char shown[AT_LINE_SIZE];
    size_t len = strlen(line);
    bool whole = len <= AT_LOG_WHOLE_MAX;
    if (!whole)
        len = AT_LOG_CUT_CHARS;
    memcpy(shown, line, len);
    shown[len] = '\0';
    mask_secrets(shown);
    if (whole)
        printf("atcomm >> %s\n", shown);
    else
        printf("*atcomm >> %s\r\n", shown);
}

int at_dispatch(char *line)
{
    for (int i = 0; i < AT_TABLE_MAX && AtCommandTable[i].text != nullptr; i++) {
        const AtCommand &c = AtCommandTable[i];
        size_t n = strlen(c.text);
        if (strncmp(line, c.text, n) == 0)
            return c.handler(line + n);
    }
    at_reply(AT_ILLEGAL);
    return -1;
}

void at_reply(const char *fmt, ...)
{
    char text[AT_REPLY_SIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (n <= 0)
        return;
    size_t len = static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1;
    write_whole(nATC_Fd, text, len);
}

void *at_command_thread(void *)
{
    pthread_setname_np(pthread_self(), "at");
    pthread_mutex_lock(&mx_EEPROM);
    int baud = DeviceSettings.uartBaudRate;
    int data_len = DeviceSettings.uartDataLen;
    int parity = DeviceSettings.uartParity;
    pthread_mutex_unlock(&mx_EEPROM);
    // A code outside the table can only come from a hand-edited settings
    // file; refusing it would stop the AT gateway at every boot, leaving the
    // host no way to reach the board, so the line runs at the default rate.
    if (baud < 0 || baud >= BAUD_CODE_COUNT) {
        print_red("UART-BaudRate code %d unknown, using %d\n", baud, DEFAULT_UART_BAUD_CODE);
        baud = DEFAULT_UART_BAUD_CODE;
    }

    nATC_Fd = uart_open(AT_PORT_PATH, baud, data_len, parity);
    if (nATC_Fd < 0) {
        print_red("nATC_Fd open failed\n");
        exit(-1);
    }
    print_banner("> AT Command Thread ...");
    at_reply("\r\n\r\nAT Command Ready\r\n\r\n");

    char line[AT_LINE_SIZE];
    while (!exit_requested()) {
        if (!wait_for_input(nATC_Fd) || at_read_line(line) != 0)
            continue;
        at_upper_command(line);
        at_log_line(line);
        at_dispatch(line);
    }
    close(nATC_Fd);
    nATC_Fd = -1;
    for (;;)
        pause(); // the process is going down; this thread has nothing left to do
    return nullptr;
}
