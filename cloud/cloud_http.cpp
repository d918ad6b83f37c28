#include "cloud/cloud_http.h"

#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/device_table.h"
#include "cloud/json.h"
#include "cloud/wait.h"
#include "common/msgq.h"
#include "common/shell.h"
#include "common/sock.h"
#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/dns.h"
#include "system/net.h"
#include "system/settings.h"

namespace
{

const char ConfigQueryPath[] = "/php/query_data.php?tblfield=gw_desc,cloud_server,baud_rate,"
                               "duration,flag1&tblname=cust_gateway&macno=";
const char TableQueryFields[] =
    "tblfield=did,modbus_cmd,rate,seqno,device_type,reg_len,range_a,range_b,tig,cond,cond_value,"
    "act_device,cond_off,cond_off_value,dis_device";
// What a browser of the server's first users sent; the server may rely on it.
const char UploadHeaders[] =
    "User-Agent: Wget\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,*/"
    "*;q=0.8\r\n"
    "Accept-Encoding: deflate\r\n"
    "Accept-Language: zh-TW,zh;q=0.9,en-US;q=0.8,en;q=0.7\r\n";

int fitted(int n, size_t cap)
{
    return n >= 0 && static_cast<size_t>(n) < cap ? n : -1;
}

// --- reply framing ------------------------------------------------------------

const char *find_bytes(const char *from, const char *end, const char *what)
{
    size_t n = strlen(what);
    for (const char *p = from; p + n <= end; p++) {
        if (memcmp(p, what, n) == 0)
            return p;
    }
    return nullptr;
}

// Value of the header `name` (with its ':') within head[0..end), or null.
const char *header_value(const char *head, const char *end, const char *name, size_t *vlen)
{
    size_t n = strlen(name);
    for (const char *line = head; line < end;) {
        const char *eol = find_bytes(line, end, "\r\n");
        if (eol == nullptr)
            eol = end;
        if (static_cast<size_t>(eol - line) >= n && strncasecmp(line, name, n) == 0) {
            const char *v = line + n;
            while (v < eol && (*v == ' ' || *v == '\t'))
                v++;
            *vlen = static_cast<size_t>(eol - v);
            return v;
        }
        line = eol + 2;
    }
    return nullptr;
}

// End of a chunked body starting at p, or 0 while it is incomplete.
size_t chunked_end(const char *text, const char *p, const char *end)
{
    for (;;) {
        const char *eol = find_bytes(p, end, "\r\n");
        if (eol == nullptr)
            return 0;
        char *stop = nullptr;
        unsigned long long size = strtoull(p, &stop, 16);
        if (stop == p)
            return 0; // not a chunk header: only the close ends this reply
        if (size == 0) {
            // The last chunk, then trailer lines up to an empty one.
            const char *q = eol + 2;
            for (;;) {
                const char *tl = find_bytes(q, end, "\r\n");
                if (tl == nullptr)
                    return 0;
                if (tl == q)
                    return static_cast<size_t>(tl + 2 - text);
                q = tl + 2;
            }
        }
        if (size > static_cast<unsigned long long>(end - eol))
            return 0;
        p = eol + 2 + size;
        if (p + 2 > end)
            return 0;
        p += 2;
    }
}

// --- configuration ----------------------------------------------------------------

// --- connect-cloud thread -------------------------------------------------------

} // namespace

void cloud_copy_mac_text(char *out)
{
    pthread_mutex_lock(&mx_EEPROM);
    format_mac(DeviceSettings.mac, out);
    pthread_mutex_unlock(&mx_EEPROM);
}

int cloud_copy_host(char *out, size_t cap)
{
    pthread_mutex_lock(&mx_EEPROM);
    snprintf(out, cap, "%s", DeviceSettings.cloudName);
    pthread_mutex_unlock(&mx_EEPROM);
    // The name goes into the Host header: a line break or a blank in it
    // would let it add headers or requests of its own.
    if (out[0] == '\0' || !cloud_header_safe(out)) {
        print_red("Halcor-CloudName refused: empty or not a host name\n");
        return -1;
    }
    return 0;
}

int cloud_build_config_query(const char *mac_text, const char *host, char *out, size_t cap)
{
    int n = snprintf(out, cap, "GET %s%%27%s%%27 HTTP/1.1\r\nHost: %s\r\n\r\n", ConfigQueryPath,
                     mac_text, host);
    return fitted(n, cap);
}

int cloud_build_table_query(const char *mac_text, const char *host, char *out, size_t cap)
{
    int n = snprintf(out, cap,
                     "GET /php/query_data.php?%s&tblname=q_equip&macno=%%27%s%%27 HTTP/1.1\r\n"
                     "Host: %s\r\n\r\n",
                     TableQueryFields, mac_text, host);
    return fitted(n, cap);
}

int cloud_format_upload_request(const char *mac_text, const char *host, const uint8_t *record328,
                                char *out, size_t cap)
{
    DeviceEntry entry;
    device_entry_from_record(record328, &entry);
    ReadingRecord rec;
    memcpy(&rec, record328, sizeof(rec));
    // Records come from files on flash too: every text is taken as untrusted.
    char cmd[MODBUS_CMD_SIZE];
    snprintf(cmd, sizeof(cmd), "%.*s", static_cast<int>(sizeof(entry.modbus_cmd) - 1),
             entry.modbus_cmd);
    char stamp[READING_STAMP_SIZE];
    snprintf(stamp, sizeof(stamp), "%.*s", static_cast<int>(sizeof(rec.stamp) - 1), rec.stamp);
    if (!cloud_query_value_safe(cmd) || !cloud_query_value_safe(stamp)) {
        print_red("Upload refused: modbus_cmd or time stamp cannot go into a request\n");
        return -1;
    }
    int n = snprintf(out, cap,
                     "GET /php/insert_energy_data_v3.php?ip_adrs=%s&modbus_cmd=%s&value1=%.2f&"
                     "seqno=%d&updat=%s HTTP/1.1\r\nHost: %s\r\n%s\r\n",
                     mac_text, cmd, reading_record_value(&rec), entry.seqno, stamp, host,
                     UploadHeaders);
    return fitted(n, cap);
}

int cloud_check_ack(const char *reply)
{
    // Only the status line counts: "200 OK" anywhere else (a refusal's body,
    // a header) acknowledges nothing, and a reading taken for uploaded
    // would be lost.
    bool ok = strncmp(reply, "HTTP/1.", 7) == 0 && reply[7] != '\0' &&
              strncmp(reply + 8, " 200 OK", 7) == 0;
    if (ok) {
        puts("## ACK ##");
        return 0;
    }
    print_red("NOT get 'HCOK'\n%s\n", reply);
    return -1;
}

int http_parser_json_body(const char *reply, char *out, size_t out_size)
{
    out[0] = '\0';
    const char *start = strstr(reply, "[{");
    if (start == nullptr) {
        print_red("%s : NOT get 0x0D0A\n", "http_parser_json_body");
        return -1;
    }
    start++;
    const char *end = strstr(start, "}]\r\n");
    if (end == nullptr) {
        print_red("%s : NOT get 0x0D0A\n", "http_parser_json_body");
        return -2;
    }
    size_t len = static_cast<size_t>(end + 1 - start);
    if (len > out_size - 1)
        len = out_size - 1;
    memcpy(out, start, len);
    out[len] = '\0';
    return 0;
}

size_t cloud_http_complete_length(const char *text, size_t len)
{
    const char *end = text + len;
    const char *msg = text;
    for (;;) {
        const char *head_end = find_bytes(msg, end, "\r\n\r\n");
        if (head_end == nullptr)
            return 0;
        const char *body = head_end + 4;
        // An interim answer (100 Continue) is followed by the real one.
        if (end - msg > 10 && strncmp(msg, "HTTP/1.", 7) == 0 && msg[9] == '1') {
            msg = body;
            continue;
        }
        if (end - msg > 12 && strncmp(msg, "HTTP/1.", 7) == 0 &&
            (strncmp(msg + 9, "204", 3) == 0 || strncmp(msg + 9, "304", 3) == 0))
            return static_cast<size_t>(body - text);
        size_t vlen = 0;
        const char *v = header_value(msg, head_end, "Content-Length:", &vlen);
        if (v != nullptr) {
            char *stop = nullptr;
            unsigned long long body_len = strtoull(v, &stop, 10);
            if (stop == v)
                return 0;
            if (body_len > static_cast<unsigned long long>(end - body))
                return 0;
            return static_cast<size_t>(body - text) + static_cast<size_t>(body_len);
        }
        v = header_value(msg, head_end, "Transfer-Encoding:", &vlen);
        if (v != nullptr && vlen >= 7 && strncasecmp(v, "chunked", 7) == 0)
            return chunked_end(text, body, end);
        return 0;
    }
}

int cloud_http_transact(int sock, const char *request, size_t len, char *reply, size_t reply_size,
                        CloudReplyLimits limits, size_t *reply_len)
{
    size_t got = 0;
    reply[0] = '\0';
    if (reply_len != nullptr)
        *reply_len = 0;
    if (tcp_send_blocking(sock, request, len) != 0)
        return CLOUD_SEND_FAILED;
    uint64_t start = get_time_ms();
    uint64_t last = start;
    for (;;) {
        uint64_t now = get_time_ms();
        uint64_t total_end = start + limits.total_ms;
        uint64_t silence_end = last + limits.silence_ms;
        uint64_t until = total_end < silence_end ? total_end : silence_end;
        if (now >= until) {
            if (got == 0)
                return CLOUD_NO_REPLY;
            return now >= total_end ? CLOUD_REPLY_PARTIAL : CLOUD_REPLY_QUIET;
        }
        pollfd p = {sock, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(until - now));
        if (ready < 0 && errno != EINTR)
            return got > 0 ? CLOUD_REPLY_PARTIAL : CLOUD_NO_REPLY;
        if (ready <= 0)
            continue; // time-out (checked above) or a signal
        ssize_t n = recv(sock, reply + got, reply_size - 1 - got, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n <= 0) // closed or reset by the server: that ends the reply
            return got > 0 ? CLOUD_REPLY_OK : CLOUD_CLOSED_EMPTY;
        got += static_cast<size_t>(n);
        reply[got] = '\0';
        if (reply_len != nullptr)
            *reply_len = got;
        last = get_time_ms();
        if (got == reply_size - 1 || cloud_http_complete_length(reply, got) > 0)
            return CLOUD_REPLY_OK;
    }
}

bool cloud_reply_cut_short(int result)
{
    return result == CLOUD_REPLY_PARTIAL || result == CLOUD_REPLY_QUIET;
}

int cloud_http_exchange(uint32_t addr_net, const char *request, size_t len, char *reply,
                        size_t reply_size, CloudReplyLimits limits, size_t *reply_len)
{
    reply[0] = '\0';
    if (reply_len != nullptr)
        *reply_len = 0;
    int sock = my_tcp_connect_nonblocking(addr_net, CLOUD_HTTP_PORT, 0);
    if (sock < 0)
        return CLOUD_NO_CONNECTION;
    int rc = cloud_http_transact(sock, request, len, reply, reply_size, limits, reply_len);
    close(sock);
    return rc;
}
