// Datagrams are text lines "[Tag] value\r\n"; a set request ends in the
// CRC-16/MODBUS of its text. Everything here runs on the misc thread only.
#include "discovery/discovery.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/shell.h"
#include "common/sock.h"
#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/auth.h"
#include "system/net.h"
#include "system/settings.h"
#include "system/stats.h"
#include "system/workmode.h"

namespace
{

const char SearchRequest[] = "[AAA515] Who are you?";
const char SetLine[] = "[AAA515] Set\r\n";
const char MacTag[] = "[MAC] ";
const char LineEnd[] = "\r\n";
constexpr size_t LINE_END_LEN = 2;
constexpr size_t CHECK_BYTES = 2;
constexpr size_t MAC_BYTES = 6;
// "XX-XX-XX-XX-XX-XX"
constexpr size_t MAC_TEXT_LEN = 17;
// Number and address values are read from their first 31 characters: a
// dotted address has at most 15, and more digits overflow any number anyway.
constexpr size_t SHORT_VALUE_SIZE = 32;

// With a device password a set request carries a counter above every one
// the board accepted and, as its last line, the keyed tag of all the text
// before that line; the search reply then tells the last counter taken.
// Boards without a password and tools without one never see the two lines.
const char AuthCounterTag[] = "[Auth Counter] ";
const char AuthTagTag[] = "[Auth Tag] ";
constexpr size_t AUTH_TAG_HEX = AUTH_DISCOVERY_TAG_BYTES * 2;
constexpr size_t AUTH_TAG_LINE_LEN = sizeof(AuthTagTag) - 1 + AUTH_TAG_HEX + LINE_END_LEN;
// A 64-bit counter in decimal.
constexpr size_t AUTH_COUNTER_DIGITS_MAX = 20;
// The reply's counter line.
constexpr size_t REPLY_AUTH_MAX = 48;

constexpr size_t REPLY_TAGS_MAX = 256;
constexpr size_t REPLY_NUMBERS_MAX = 160;
static_assert(REPLY_TAGS_MAX + REPLY_NUMBERS_MAX + REPLY_AUTH_MAX + MODEL_NAME_SIZE +
                      ALIAS_NAME_SIZE + CLOUD_NAME_SIZE + CHECK_BYTES <=
                  DISCOVERY_REPLY_SIZE,
              "the reply buffer must hold the longest reply");
static_assert(DISCOVERY_TEXT_MAX < ALIAS_NAME_SIZE && DISCOVERY_TEXT_MAX < CLOUD_NAME_SIZE,
              "a text value must fit every text setting it may go to");

// Who sent the datagram being handled, for the console.
char RequestFrom[INET_ADDRSTRLEN] = "";

uint32_t ReplyAddr = htonl(INADDR_BROADCAST);
uint16_t ReplyPort = DISCOVERY_REPLY_PORT;

enum FieldKind {
    FIELD_NUMBER,  // decimal
    FIELD_ADDRESS, // dotted decimal
    FIELD_HOST,    // dotted decimal, and never all ones: the board's own address
    FIELD_TEXT,    // printable, at most DISCOVERY_TEXT_MAX characters
    FIELD_DEFAULT, // 1 asks for the defaults
};

struct SetField {
    const char *tag; // with its one space
    FieldKind kind;
    SettingId id;       // unused for FIELD_DEFAULT
    const char *notice; // printed with the new value after the store, or null
};

// In the order the fields are applied.
const SetField SetFields[] = {
    {"[IP Mode] ", FIELD_NUMBER, SET_DHCP, nullptr},
    {"[IP Address] ", FIELD_HOST, SET_IP, nullptr},
    {"[Subnet Mask] ", FIELD_ADDRESS, SET_NETMASK, nullptr},
    {"[Gateway] ", FIELD_ADDRESS, SET_GATEWAY, nullptr},
    {"[Alias Name] ", FIELD_TEXT, SET_ALIAS_NAME, nullptr},
    {"[UART BaudRate] ", FIELD_NUMBER, SET_UART_BAUD_RATE, nullptr},
    {"[UART DataLen] ", FIELD_NUMBER, SET_UART_DATA_LEN, nullptr},
    {"[UART Parity] ", FIELD_NUMBER, SET_UART_PARITY, nullptr},
    {"[Customer Server IP] ", FIELD_TEXT, SET_CLOUD_NAME, "HC SERVER NAME :%s\n"},
    {"[Default] ", FIELD_DEFAULT, SETTING_COUNT, nullptr},
    {"[DNS1] ", FIELD_ADDRESS, SET_DNS1, nullptr},
    {"[DNS2] ", FIELD_ADDRESS, SET_DNS2, nullptr},
};

// A value as found in the text: its bytes up to, not including, the CRLF.
struct Value {
    const char *start;
    size_t len;
};

const char *find_bytes(const char *text, size_t len, const char *what, size_t what_len)
{
    if (what_len > len)
        return nullptr;
    for (size_t i = 0; i + what_len <= len; i++) {
        if (memcmp(text + i, what, what_len) == 0)
            return text + i;
    }
    return nullptr;
}

// Start of the first line of the text that begins with `tag`, or null. A tag
// inside another line's value (an alias naming a field) is not a field.
const char *find_line(const char *text, size_t len, const char *tag)
{
    size_t tag_len = strlen(tag);
    size_t at = 0;
    while (at < len) {
        if (len - at >= tag_len && memcmp(text + at, tag, tag_len) == 0)
            return text + at;
        const char *end = find_bytes(text + at, len - at, LineEnd, LINE_END_LEN);
        if (end == nullptr)
            return nullptr;
        at = static_cast<size_t>(end - text) + LINE_END_LEN;
    }
    return nullptr;
}

// The value of the line that starts with `tag`; false when there is no such
// line or no CRLF ends it.
bool line_value(const char *text, size_t len, const char *tag, Value *out)
{
    const char *line = find_line(text, len, tag);
    if (line == nullptr)
        return false;
    const char *start = line + strlen(tag);
    size_t rest = len - static_cast<size_t>(start - text);
    const char *end = find_bytes(start, rest, LineEnd, LINE_END_LEN);
    if (end == nullptr)
        return false;
    out->start = start;
    out->len = static_cast<size_t>(end - start);
    return true;
}

// The value as terminated text in `out` (SHORT_VALUE_SIZE bytes); false when
// it is longer.
bool short_value(const Value &v, char *out)
{
    if (v.len >= SHORT_VALUE_SIZE)
        return false;
    memcpy(out, v.start, v.len);
    out[v.len] = '\0';
    return true;
}

// Decimal leading digits as atoi reads them; 0 when there are none.
long value_number(const Value &v)
{
    char text[SHORT_VALUE_SIZE];
    if (!short_value(v, text)) {
        memcpy(text, v.start, SHORT_VALUE_SIZE - 1);
        text[SHORT_VALUE_SIZE - 1] = '\0';
    }
    return strtol(text, nullptr, 10);
}

// Strict dotted decimal, four parts of 0..255; false otherwise, so that a
// typing error never turns into 255.255.255.255.
bool value_address(const Value &v, uint32_t *addr_net)
{
    char text[SHORT_VALUE_SIZE];
    in_addr a;
    if (!short_value(v, text) || inet_pton(AF_INET, text, &a) != 1)
        return false;
    *addr_net = a.s_addr;
    return true;
}

// Printable text only: a line break or other control byte would be carried
// into the settings file, a shell command or an HTTP header.
bool value_text_ok(const Value &v)
{
    if (v.len > DISCOVERY_TEXT_MAX)
        return false;
    for (size_t i = 0; i < v.len; i++) {
        uint8_t c = static_cast<uint8_t>(v.start[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

// Stores one field's value and saves; true when it took effect. A value that
// is not of its field's form, or that the settings store refuses (a baud
// code outside the table would stop the serial services at every boot), is
// taken as absent.
bool apply_field(const SetField &f, const Value &v)
{
    char text[DISCOVERY_TEXT_MAX + 1] = "";
    SettingValue value = setting_number(0);
    uint32_t addr = 0;
    switch (f.kind) {
    case FIELD_NUMBER:
        value = setting_number(value_number(v));
        break;
    case FIELD_HOST:
        if (!value_address(v, &addr) || addr == htonl(INADDR_BROADCAST))
            return false;
        value = setting_address(addr);
        break;
    case FIELD_ADDRESS:
        if (!value_address(v, &addr))
            return false;
        value = setting_address(addr);
        break;
    case FIELD_TEXT:
        if (!value_text_ok(v))
            return false;
        memcpy(text, v.start, v.len);
        value = setting_text(text);
        break;
    case FIELD_DEFAULT:
        if (value_number(v) != 1)
            return false;
        request_defaults();
        return true;
    }
    if (setting_store(f.id, value) == SETTING_REFUSED) {
        char range[64];
        setting_range_text(f.id, range, sizeof(range));
        print_red("%s%.*s refused (takes %s)\n", f.tag, static_cast<int>(v.len), v.start, range);
        return false;
    }
    if (f.notice != nullptr)
        printf(f.notice, text);
    save_eeprom();
    return true;
}

// "XX-XX-XX-XX-XX-XX", either letter case, into six bytes; false otherwise.
bool parse_mac(const Value &v, uint8_t mac[MAC_BYTES])
{
    if (v.len != MAC_TEXT_LEN)
        return false;
    for (size_t i = 0; i < MAC_BYTES; i++) {
        const char *group = v.start + 3 * i;
        if (!isxdigit(static_cast<unsigned char>(group[0])) ||
            !isxdigit(static_cast<unsigned char>(group[1])) ||
            (i + 1 < MAC_BYTES && group[2] != '-'))
            return false;
        hex_to_bytes(group, &mac[i], 2);
    }
    return true;
}

bool is_this_board(const uint8_t mac[MAC_BYTES])
{
    pthread_mutex_lock(&mx_EEPROM);
    bool same = memcmp(mac, DeviceSettings.mac, MAC_BYTES) == 0;
    pthread_mutex_unlock(&mx_EEPROM);
    return same;
}

bool hex_bytes(const char *text, size_t count, uint8_t *out)
{
    for (size_t i = 0; i < 2 * count; i++)
        if (!isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    hex_to_bytes(text, out, static_cast<int>(2 * count));
    return true;
}

bool counter_value(const char *text, size_t len, uint64_t *out)
{
    Value v;
    if (!line_value(text, len, AuthCounterTag, &v) || v.len == 0 || v.len > AUTH_COUNTER_DIGITS_MAX)
        return false;
    uint64_t n = 0;
    for (size_t i = 0; i < v.len; i++) {
        char c = v.start[i];
        if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10)
            return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = n;
    return true;
}

// Null when the request may take effect on a board with a password, else
// why it may not.
const char *auth_refusal(const char *text, size_t len)
{
    const char *missing = "no authentication";
    if (len < AUTH_TAG_LINE_LEN)
        return missing;
    size_t at = len - AUTH_TAG_LINE_LEN;
    const char *line = text + at;
    uint8_t tag[AUTH_DISCOVERY_TAG_BYTES];
    uint64_t counter = 0;
    bool line_start = at >= LINE_END_LEN && memcmp(line - LINE_END_LEN, LineEnd, LINE_END_LEN) == 0;
    if (!line_start || memcmp(line, AuthTagTag, sizeof(AuthTagTag) - 1) != 0 ||
        memcmp(text + len - LINE_END_LEN, LineEnd, LINE_END_LEN) != 0 ||
        !hex_bytes(line + sizeof(AuthTagTag) - 1, sizeof(tag), tag) ||
        !counter_value(text, at, &counter))
        return missing;
    switch (auth_discovery_verify(reinterpret_cast<const uint8_t *>(text), at, tag, counter)) {
    case 0:
        return nullptr;
    case -2:
        return "wrong authentication";
    case -3:
        return "counter already used (replay)";
    default:
        return "counter not stored";
    }
}

void send_reply(const uint8_t *reply, size_t len)
{
    int s = my_udp_net_create_client();
    if (s < 0)
        return;
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(ReplyPort);
    to.sin_addr.s_addr = ReplyAddr;
    sendto_blocking(s, reply, len, &to);
    close(s);
}

void answer_search()
{
    uint8_t reply[DISCOVERY_REPLY_SIZE];
    int len = discovery_build_reply(reply, sizeof(reply));
    if (len > 0)
        send_reply(reply, static_cast<size_t>(len));
}

} // namespace

void discovery_set_reply_address(uint32_t addr_net, uint16_t port)
{
    ReplyAddr = addr_net;
    ReplyPort = port;
}

int discovery_build_reply(uint8_t *out, size_t size)
{
    if (size < CHECK_BYTES + 1)
        return -1;
    uint32_t ip, netmask, gateway, broadcast;
    read_current_addresses(&ip, &netmask, &gateway, &broadcast);

    // The DNS settings are read with the others under mx_EEPROM, the lock
    // that guards them; the addresses in use came from mx_Runtime above.
    pthread_mutex_lock(&mx_EEPROM);
    const Settings s = DeviceSettings;
    pthread_mutex_unlock(&mx_EEPROM);

    char ip_text[INET_ADDRSTRLEN], gw_text[INET_ADDRSTRLEN], mask_text[INET_ADDRSTRLEN];
    char dns1_text[INET_ADDRSTRLEN], dns2_text[INET_ADDRSTRLEN];
    snprintf(ip_text, sizeof(ip_text), "%s", ip_to_str(ip));
    snprintf(gw_text, sizeof(gw_text), "%s", ip_to_str(gateway));
    snprintf(mask_text, sizeof(mask_text), "%s", ip_to_str(netmask));
    snprintf(dns1_text, sizeof(dns1_text), "%s", ip_to_str(s.dns1));
    snprintf(dns2_text, sizeof(dns2_text), "%s", ip_to_str(s.dns2));

    char *text = reinterpret_cast<char *>(out);
    size_t room = size - CHECK_BYTES;
    int n = snprintf(text, room,
                     "[AAA515] %s\r\n"
                     "[Alias Name] %s\r\n"
                     "[IP Mode] %d\r\n"
                     "[FW Version] %d.%d.%d\r\n"
                     "[FW BuildDate] %s\r\n"
                     "[MAC] %02X-%02X-%02X-%02X-%02X-%02X\r\n"
                     "[IP Address] %s\r\n"
                     "[Gateway] %s\r\n"
                     "[Subnet Mask] %s\r\n"
                     "[DNS1] %s\r\n"
                     "[DNS2] %s\r\n"
                     "[UART BaudRate] %d\r\n"
                     "[UART DataLen] %d\r\n"
                     "[UART Parity] %d\r\n"
                     "[Customer Server IP] %s\r\n",
                     ModelName, s.aliasName, s.dhcp, FirmwareVersion[0], FirmwareVersion[1],
                     FirmwareVersion[2], FirmwareBuildDate, s.mac[0], s.mac[1], s.mac[2], s.mac[3],
                     s.mac[4], s.mac[5], ip_text, gw_text, mask_text, dns1_text, dns2_text,
                     s.uartBaudRate, s.uartDataLen, s.uartParity, s.cloudName);
    if (n < 0 || static_cast<size_t>(n) >= room)
        return -1;
    if (auth_enabled()) {
        int m = snprintf(text + n, room - static_cast<size_t>(n), "%s%" PRIu64 "\r\n",
                         AuthCounterTag, auth_discovery_counter());
        if (m < 0 || static_cast<size_t>(m) >= room - static_cast<size_t>(n))
            return -1;
        n += m;
    }
    printf("udp dlen =%d\n%s\n", n, text);
    size_t len = static_cast<size_t>(n);
    crc16_modbus(out, len, &out[len + 1], &out[len]);
    return static_cast<int>(len + CHECK_BYTES);
}

int discovery_set_request(const uint8_t *data, size_t len)
{
    if (len < CHECK_BYTES)
        return -1;
    size_t text_len = len - CHECK_BYTES;
    uint8_t high, low;
    crc16_modbus(data, text_len, &high, &low);
    if (data[text_len] != low || data[text_len + 1] != high)
        return -1;

    char text[DISCOVERY_RECV_MAX + 1];
    if (text_len > DISCOVERY_RECV_MAX)
        return -1;
    memcpy(text, data, text_len);
    text[text_len] = '\0';
    printf(">> %s\r\n", text);

    Value mac_value;
    uint8_t mac[MAC_BYTES];
    if (find_line(text, text_len, SetLine) == nullptr ||
        !line_value(text, text_len, MacTag, &mac_value) || !parse_mac(mac_value, mac) ||
        !is_this_board(mac))
        return -1;
    if (auth_enabled()) {
        const char *why = auth_refusal(text, text_len);
        if (why != nullptr) {
            print_red("Discovery set refused%s%s: %s\n", RequestFrom[0] ? " from " : "",
                      RequestFrom, why);
            return -1;
        }
    }

    int applied = 0;
    for (const SetField &f : SetFields) {
        Value v;
        if (line_value(text, text_len, f.tag, &v) && apply_field(f, v))
            applied++;
    }
    if (applied > 0)
        request_restart();
    return applied;
}

void discovery_poll(int sd)
{
    uint8_t buf[DISCOVERY_RECV_MAX + 1];
    sockaddr_in from;
    socklen_t from_len = sizeof(from);
    memset(&from, 0, sizeof(from));
    ssize_t n = recvfrom(sd, buf, DISCOVERY_RECV_MAX, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0)
        return;
    inet_ntop(AF_INET, &from.sin_addr, RequestFrom, sizeof(RequestFrom));
    printf("Search recvlen =%d\r\n", static_cast<int>(n));
    stat_add(MaintCounters.discovery_requests);
    size_t len = static_cast<size_t>(n);
    if (len == sizeof(SearchRequest) - 1 && memcmp(buf, SearchRequest, len) == 0) {
        answer_search();
        return;
    }
    if (discovery_set_request(buf, len) < 0)
        stat_add(MaintCounters.discovery_refused);
}
