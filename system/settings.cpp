#include "system/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/shell.h"
#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"

Settings DeviceSettings;

const char *SettingsFilePath = SETTINGS_FILE;
const char *ModbusFilePath = MODBUS_SETTINGS_FILE;

namespace
{

// Serialises whole saves, so that the text formatted last is the one renamed
// last and two writers never share the temporary file. Taken before mx_EEPROM.
pthread_mutex_t SaveLock = PTHREAD_MUTEX_INITIALIZER;

const char PasswordKey[] = "FTP-Server-Password=";
const char SettingsRule[] = "***** Settings ******";

const char *const VcomProtocolWords[] = {"raw", "rfc2217"};

// A line the port can be set to, as the bridge and an RFC 2217 client set it
// (the same parser): never empty, which the parser reads as the default.
bool vcom_line_form(const char *text)
{
    UartLine line;
    return text[0] != '\0' && uart_line_parse(text, &line) == 0;
}

// The longest period the cloud may set: one day. Longer ones are no polling
// any more, and the millisecond deadlines built from them must not overflow.
constexpr int32_t MAX_DURATION_S = 86400;

} // namespace

#define NUMBER(key, kind, member, min, max, def, flags)                                            \
    {                                                                                              \
        key, kind, offsetof(Settings, member), sizeof(DeviceSettings.member), min, max, nullptr,   \
            ADDR_ANY, nullptr, def, flags                                                          \
    }
#define ADDRESS(key, member, addr_class, def, flags)                                               \
    {                                                                                              \
        key, KIND_IPV4, offsetof(Settings, member), sizeof(DeviceSettings.member), 0, 0, nullptr,  \
            addr_class, nullptr, def, flags                                                        \
    }
#define WORD(key, member, words, def)                                                              \
    {                                                                                              \
        key, KIND_WORD, offsetof(Settings, member), sizeof(DeviceSettings.member), 0,              \
            static_cast<int32_t>(sizeof(words) / sizeof(words[0]) - 1), words, ADDR_ANY, nullptr,  \
            def, SF_DEFAULTED                                                                      \
    }
#define TEXT(key, member, form, def, flags)                                                        \
    {                                                                                              \
        key, KIND_TEXT, offsetof(Settings, member), sizeof(DeviceSettings.member), 0,              \
            static_cast<int32_t>(sizeof(DeviceSettings.member) - 1), nullptr, ADDR_ANY, form, def, \
            flags                                                                                  \
    }

// The file's lines, in file order (SettingId order); load searches the keys
// in the same order.
const SettingField SettingFields[SETTING_COUNT] = {
    NUMBER("Echo=", KIND_U8, echo, 0, 1, "0", 0),
    NUMBER("DHCP=", KIND_U8, dhcp, 0, 1, "1", 0),
    ADDRESS("DNS1=", dns1, ADDR_NOT_ALL, "8.8.8.8", 0),
    ADDRESS("DNS2=", dns2, ADDR_NOT_ALL, "8.8.4.4", 0),
    ADDRESS("IP=", ip, ADDR_HOST, "192.168.127.253", 0),
    ADDRESS("NetMask=", netmask, ADDR_MASK, "255.255.255.0", 0),
    ADDRESS("Gateway=", gateway, ADDR_NOT_ALL, "192.168.127.254", 0),
    ADDRESS("TCP-Client-IP-1=", tcpClientIp[0], ADDR_ANY, "0.0.0.0", SF_TRACED),
    NUMBER("TCP-Client-Port-1=", KIND_U16, tcpClientPort[0], 0, 65535, "0", 0),
    ADDRESS("TCP-Client-IP-2=", tcpClientIp[1], ADDR_ANY, "0.0.0.0", SF_TRACED),
    NUMBER("TCP-Client-Port-2=", KIND_U16, tcpClientPort[1], 0, 65535, "0", 0),
    ADDRESS("TCP-Client-IP-3=", tcpClientIp[2], ADDR_ANY, "0.0.0.0", SF_TRACED),
    NUMBER("TCP-Client-Port-3=", KIND_U16, tcpClientPort[2], 0, 65535, "0", 0),
    ADDRESS("TCP-Client-IP-4=", tcpClientIp[3], ADDR_ANY, "0.0.0.0", SF_TRACED),
    NUMBER("TCP-Client-Port-4=", KIND_U16, tcpClientPort[3], 0, 65535, "0", 0),
    ADDRESS("TCP-Client-IP-5=", tcpClientIp[4], ADDR_ANY, "0.0.0.0", SF_TRACED),
    NUMBER("TCP-Client-Port-5=", KIND_U16, tcpClientPort[4], 0, 65535, "0", 0),
    NUMBER("TCP-Server-Port=", KIND_U16, tcpServerPort, 0, 65535, "0", 0),
    TEXT("FTP-Server-UserName=", ftpUserName, nullptr, "", 0),
    TEXT(PasswordKey, ftpPassword, nullptr, "", SF_SECRET),
    ADDRESS("FTP-Server-IP=", ftpServerIp, ADDR_ANY, "0.0.0.0", 0),
    NUMBER("FTP-Server-Port=", KIND_U16, ftpServerPort, 0, 65535, "0", 0),
    NUMBER("FTP-Server-Mode=", KIND_U8, ftpServerMode, 0, 1, "0", 0),
    TEXT("AliasName=", aliasName, nullptr, "", 0),
    NUMBER("UART-BaudRate=", KIND_U8, uartBaudRate, 0, BAUD_CODE_COUNT - 1, "7", 0),
    NUMBER("UART-DataLen=", KIND_U8, uartDataLen, 0, 1, "1", 0),
    NUMBER("UART-Parity=", KIND_U8, uartParity, 0, 2, "0", 0),
    TEXT("Halcor-CloudName=", cloudName, nullptr, DEFAULT_CLOUD_NAME, 0),
    // Below MIN_DURATION_S is taken and raised by the save, as it always was.
    NUMBER("Halcor-Duration=", KIND_I32, duration, 0, MAX_DURATION_S, "30", 0),
    WORD("VCOM-Protocol-1=", vcomProtocol[0], VcomProtocolWords, "raw"),
    WORD("VCOM-Protocol-2=", vcomProtocol[1], VcomProtocolWords, "raw"),
    WORD("VCOM-Protocol-3=", vcomProtocol[2], VcomProtocolWords, "raw"),
    TEXT("VCOM-Line-1=", vcomLine[0], vcom_line_form, "115200,8,N,1", SF_DEFAULTED),
    TEXT("VCOM-Line-2=", vcomLine[1], vcom_line_form, "115200,8,N,1", SF_DEFAULTED),
    TEXT("VCOM-Line-3=", vcomLine[2], vcom_line_form, "115200,8,N,1", SF_DEFAULTED),
    NUMBER("Modbus-Exceptions=", KIND_U8, modbusExceptions, 0, 1, "0", SF_DEFAULTED),
    NUMBER("Modbus-Timeout-1=", KIND_I32, modbusTimeout[0], MODBUS_TIMEOUT_MIN_MS,
           MODBUS_TIMEOUT_MAX_MS, "6000", SF_DEFAULTED),
    NUMBER("Modbus-Timeout-2=", KIND_I32, modbusTimeout[1], MODBUS_TIMEOUT_MIN_MS,
           MODBUS_TIMEOUT_MAX_MS, "6000", SF_DEFAULTED),
    NUMBER("Modbus-Timeout-3=", KIND_I32, modbusTimeout[2], MODBUS_TIMEOUT_MIN_MS,
           MODBUS_TIMEOUT_MAX_MS, "6000", SF_DEFAULTED),
};

#undef NUMBER
#undef ADDRESS
#undef WORD
#undef TEXT

namespace
{

static_assert(DEFAULT_UART_BAUD_CODE < BAUD_CODE_COUNT, "the default baud code is a code");

unsigned char *field_at(const SettingField &f)
{
    return reinterpret_cast<unsigned char *>(&DeviceSettings) + f.offset;
}

bool is_number_kind(SettingKind k)
{
    return k == KIND_U8 || k == KIND_U16 || k == KIND_I32 || k == KIND_WORD;
}

// Numbers as they are written; the field's own width decides the value.
int64_t field_number(const SettingField &f)
{
    const unsigned char *p = field_at(f);
    uint8_t u8;
    uint16_t u16;
    int32_t i32;
    switch (f.kind) {
    case KIND_U8:
    case KIND_WORD:
        memcpy(&u8, p, sizeof(u8));
        return u8;
    case KIND_U16:
        memcpy(&u16, p, sizeof(u16));
        return u16;
    default:
        memcpy(&i32, p, sizeof(i32));
        return i32;
    }
}

uint32_t field_address(const SettingField &f)
{
    uint32_t addr;
    memcpy(&addr, field_at(f), sizeof(addr));
    return addr;
}

// One field's value as the file writes it. Caller holds mx_EEPROM.
void format_value(const SettingField &f, char *out, size_t size)
{
    int64_t n;
    switch (f.kind) {
    case KIND_IPV4:
        snprintf(out, size, "%s", ip_to_str(field_address(f)));
        break;
    case KIND_TEXT: {
        // A line break inside a value would start a line of its own and
        // could pose as another key at the next load: end the value there.
        const char *value = reinterpret_cast<const char *>(field_at(f));
        int vlen = static_cast<int>(strcspn(value, "\r\n"));
        snprintf(out, size, "%.*s", vlen, value);
        break;
    }
    case KIND_WORD:
        n = field_number(f);
        snprintf(out, size, "%s", n >= 0 && n <= f.max ? f.words[n] : "");
        break;
    default:
        snprintf(out, size, "%lld", static_cast<long long>(field_number(f)));
        break;
    }
}

// One line per field into `text`; the length, or -1 when it does not fit.
// Caller holds mx_EEPROM.
int format_settings(char *text, size_t size, bool with_secrets)
{
    size_t len = 0;
    for (const SettingField &f : SettingFields) {
        if ((f.flags & SF_SECRET) != 0 && !with_secrets)
            continue;
        char value[CLOUD_NAME_SIZE];
        format_value(f, value, sizeof(value));
        int n = snprintf(text + len, size - len, "%s%s\r\n", f.key, value);
        if (n < 0 || static_cast<size_t>(n) >= size - len)
            return -1;
        len += static_cast<size_t>(n);
    }
    return static_cast<int>(len);
}

bool address_in_class(uint32_t addr_net, SettingAddrClass c)
{
    uint32_t h = ntohl(addr_net);
    switch (c) {
    case ADDR_ANY:
        return true;
    case ADDR_NOT_ALL:
        return h != 0xFFFFFFFFu;
    case ADDR_HOST:
        return h != 0 && h != 0xFFFFFFFFu;
    case ADDR_MASK:
        return h != 0 && ((~h + 1) & ~h) == 0; // ones, then only zeros
    }
    return false;
}

// Texts go into a line of the file, a shell word, an HTTP header or a page:
// no control byte but the tab.
bool text_printable(const char *text, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    }
    return true;
}

int check_field(const SettingField &f, const SettingValue &v)
{
    if (is_number_kind(f.kind))
        return v.number >= f.min && v.number <= f.max ? 0 : -1;
    if (f.kind == KIND_IPV4)
        return address_in_class(v.addr, f.addr_class) ? 0 : -1;
    if (v.text == nullptr || v.len > static_cast<size_t>(f.max) || !text_printable(v.text, v.len) ||
        memchr(v.text, '\0', v.len) != nullptr)
        return -1;
    if (f.text_form != nullptr) {
        char copy[SETTING_VALUE_SIZE];
        if (v.len >= sizeof(copy))
            return -1;
        memcpy(copy, v.text, v.len);
        copy[v.len] = '\0';
        if (!f.text_form(copy))
            return -1;
    }
    return 0;
}

// Stores a checked value. Caller holds mx_EEPROM.
int put_field(const SettingField &f, const SettingValue &v)
{
    unsigned char *p = field_at(f);
    uint8_t u8 = static_cast<uint8_t>(v.number);
    uint16_t u16 = static_cast<uint16_t>(v.number);
    int32_t i32 = static_cast<int32_t>(v.number);
    const void *bytes = nullptr;
    size_t n = 0;
    char text[CLOUD_NAME_SIZE];
    switch (f.kind) {
    case KIND_U8:
    case KIND_WORD:
        bytes = &u8;
        n = sizeof(u8);
        break;
    case KIND_U16:
        bytes = &u16;
        n = sizeof(u16);
        break;
    case KIND_I32:
        bytes = &i32;
        n = sizeof(i32);
        break;
    case KIND_IPV4:
        bytes = &v.addr;
        n = sizeof(v.addr);
        break;
    case KIND_TEXT:
        if (f.size > sizeof(text))
            return SETTING_REFUSED; // a row wider than the widest text field
        memset(text, 0, f.size);
        memcpy(text, v.text, v.len);
        bytes = text;
        n = f.size;
        break;
    }
    if (memcmp(p, bytes, n) == 0)
        return SETTING_SAME;
    memcpy(p, bytes, n);
    return SETTING_CHANGED;
}

// Up to SETTINGS_READ_MAX bytes of the file, terminated; bytes read or -1
// (text "" then).
ssize_t read_settings_file(char *text)
{
    text[0] = '\0';
    int fd = open(SettingsFilePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t total = 0;
    while (total < SETTINGS_READ_MAX) {
        ssize_t n = read(fd, text + total, SETTINGS_READ_MAX - total);
        if (n < 0) {
            close(fd);
            text[0] = '\0';
            return -1;
        }
        if (n == 0)
            break;
        total += static_cast<size_t>(n);
    }
    close(fd);
    text[total] = '\0';
    return static_cast<ssize_t>(total);
}

// The file as read, with every password value blotted out.
void echo_settings(const char *text)
{
    char shown[SETTINGS_READ_MAX + 1];
    snprintf(shown, sizeof(shown), "%s", text);
    for (char *p = strstr(shown, PasswordKey); p != nullptr; p = strstr(p, PasswordKey)) {
        p += sizeof(PasswordKey) - 1;
        size_t len = strcspn(p, "\r\n");
        memset(p, '*', len);
        p += len;
    }
    size_t len = strlen(shown);
    puts(SettingsRule);
    fputs(shown, stdout);
    if (len > 0 && shown[len - 1] != '\n')
        putchar('\n');
    puts(SettingsRule);
}

// Commands run directly by the shell; their status tells nothing the caller
// acts on, only a shell that cannot start is worth a line.
void run_direct(const char *command)
{
    if (system(command) == -1)
        print_red("%s: cannot start the shell\n", command);
}

// A key counts only where it starts a line (the text's start or just after
// a CRLF, the line end the store writes): inside another key's value it is
// text, so a user name such as "UART-BaudRate=0" stays a user name.
const char *find_key_line(const char *text, const char *key)
{
    size_t key_len = strlen(key);
    for (const char *line = text; *line != '\0';) {
        if (strncmp(line, key, key_len) == 0)
            return line;
        const char *end = strstr(line, "\r\n");
        if (end == nullptr)
            return nullptr;
        line = end + 2;
    }
    return nullptr;
}

// Where the value of the line that starts with `key` lies in `text`: false
// when no line starts with the key or no CRLF ends it.
bool find_value(const char *text, const char *key, const char **start, size_t *len)
{
    const char *p = find_key_line(text, key);
    if (p == nullptr)
        return false;
    p += strlen(key);
    const char *end = strstr(p, "\r\n");
    if (end == nullptr)
        return false;
    *start = p;
    *len = static_cast<size_t>(end - p);
    return true;
}

// The value as a refusal message shows it, cut to `size`; a secret shows
// as "***", whatever its length.
void shown_value(const SettingField &f, const char *value, size_t len, char *out, size_t size)
{
    if ((f.flags & SF_SECRET) != 0) {
        snprintf(out, size, "***");
        return;
    }
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(out, value, n);
    out[n] = '\0';
}

// Parses and checks one value of a settings text; stores it when it passes.
// Caller holds mx_EEPROM. The result of setting_store_locked.
int apply_value(SettingId id, const char *value, size_t len)
{
    char copy[SETTING_VALUE_SIZE];
    size_t n = len < sizeof(copy) - 1 ? len : sizeof(copy) - 1;
    memcpy(copy, value, n);
    copy[n] = '\0';
    SettingValue v = setting_parse(id, copy);
    if (SettingFields[id].kind == KIND_TEXT) {
        // The whole value counts: one cut to the buffer would pass a text
        // longer than its field.
        v.text = value;
        v.len = len;
    }
    return setting_store_locked(id, v);
}

void store_default_locked(SettingId id)
{
    const SettingField &f = SettingFields[id];
    put_field(f, setting_parse(id, f.def));
}

} // namespace

SettingValue setting_number(int64_t n)
{
    SettingValue v = {n, 0, nullptr, 0};
    return v;
}

SettingValue setting_address(uint32_t addr_net)
{
    SettingValue v = {0, addr_net, nullptr, 0};
    return v;
}

SettingValue setting_text(const char *text)
{
    SettingValue v = {0, 0, text, strlen(text)};
    return v;
}

int setting_check(SettingId id, const SettingValue &v)
{
    if (id < 0 || id >= SETTING_COUNT)
        return -1;
    return check_field(SettingFields[id], v);
}

int setting_store_locked(SettingId id, const SettingValue &v)
{
    if (setting_check(id, v) != 0)
        return SETTING_REFUSED;
    return put_field(SettingFields[id], v);
}

int setting_store(SettingId id, const SettingValue &v)
{
    pthread_mutex_lock(&mx_EEPROM);
    int r = setting_store_locked(id, v);
    pthread_mutex_unlock(&mx_EEPROM);
    return r;
}

int setting_store_pair(SettingId a, const SettingValue &va, SettingId b, const SettingValue &vb)
{
    if (setting_check(a, va) != 0 || setting_check(b, vb) != 0)
        return SETTING_REFUSED;
    pthread_mutex_lock(&mx_EEPROM);
    int ra = setting_store_locked(a, va);
    int rb = setting_store_locked(b, vb);
    pthread_mutex_unlock(&mx_EEPROM);
    return ra == SETTING_CHANGED || rb == SETTING_CHANGED ? SETTING_CHANGED : SETTING_SAME;
}

SettingValue setting_parse(SettingId id, const char *text)
{
    const SettingField &f = SettingFields[id];
    SettingValue v = setting_text(text);
    switch (f.kind) {
    case KIND_IPV4:
        v.addr = inet_addr(text);
        break;
    case KIND_TEXT:
        break;
    case KIND_WORD:
        v.number = -1;
        for (int32_t i = 0; i <= f.max; i++)
            if (strcmp(text, f.words[i]) == 0)
                v.number = i;
        break;
    default:
        // Leading digits as atoi reads them, but never cut to the field's
        // width: 300 is no baud code, and must not pass as code 44.
        v.number = strtoll(text, nullptr, 10);
        break;
    }
    return v;
}

void setting_range_text(SettingId id, char *out, size_t size)
{
    const SettingField &f = SettingFields[id];
    size_t len = 0;
    switch (f.kind) {
    case KIND_IPV4: {
        static const char *const Classes[] = {"an address", "an address but 255.255.255.255",
                                              "a host address", "a netmask"};
        snprintf(out, size, "%s", Classes[f.addr_class]);
        break;
    }
    case KIND_TEXT:
        snprintf(out, size, "at most %d printable characters%s", static_cast<int>(f.max),
                 f.text_form != nullptr ? " of its form" : "");
        break;
    case KIND_WORD:
        out[0] = '\0';
        for (int32_t i = 0; i <= f.max && len + 1 < size; i++) {
            int n = snprintf(out + len, size - len, "%s%s", i > 0 ? "|" : "", f.words[i]);
            if (n < 0)
                break;
            len += static_cast<size_t>(n);
        }
        break;
    default:
        snprintf(out, size, "%d..%d", static_cast<int>(f.min), static_cast<int>(f.max));
        break;
    }
}

void setting_format(SettingId id, char *out, size_t size)
{
    pthread_mutex_lock(&mx_EEPROM);
    format_value(SettingFields[id], out, size);
    pthread_mutex_unlock(&mx_EEPROM);
}

int setting_find(const char *key)
{
    size_t len = strcspn(key, "=");
    for (int i = 0; i < SETTING_COUNT; i++) {
        const char *k = SettingFields[i].key;
        if (strlen(k) == len + 1 && strncmp(k, key, len) == 0)
            return i;
    }
    return -1;
}

int settings_apply_text(const char *text, SettingsReport *report)
{
    report->stored = 0;
    report->refused = 0;
    report->len = 0;
    report->text[0] = '\0';
    for (int i = 0; i < SETTING_COUNT; i++) {
        const SettingField &f = SettingFields[i];
        const char *value;
        size_t len;
        if (!find_value(text, f.key, &value, &len))
            continue;
        pthread_mutex_lock(&mx_EEPROM);
        int r = apply_value(static_cast<SettingId>(i), value, len);
        pthread_mutex_unlock(&mx_EEPROM);
        if (r != SETTING_REFUSED) {
            report->stored++;
            continue;
        }
        report->refused++;
        char shown[64], range[96];
        shown_value(f, value, len, shown, sizeof(shown));
        setting_range_text(static_cast<SettingId>(i), range, sizeof(range));
        size_t room = sizeof(report->text) - report->len;
        int n = snprintf(report->text + report->len, room, "%s%s: takes %s\n", f.key, shown, range);
        if (n > 0 && static_cast<size_t>(n) < room)
            report->len += static_cast<size_t>(n);
    }
    return report->refused;
}

int settings_export(char *out, size_t size, bool with_secrets)
{
    pthread_mutex_lock(&mx_EEPROM);
    int len = format_settings(out, size, with_secrets);
    pthread_mutex_unlock(&mx_EEPROM);
    return len;
}

int get_setting_value(const char *text, const char *key, char *out)
{
    out[0] = '\0';
    const char *p;
    size_t len;
    if (!find_value(text, key, &p, &len))
        return -1;
    if (len > SETTING_VALUE_SIZE - 1)
        len = SETTING_VALUE_SIZE - 1;
    memcpy(out, p, len);
    out[len] = '\0';
    return 0;
}

int save_eeprom()
{
    char text[SETTINGS_TEXT_SIZE];
    pthread_mutex_lock(&SaveLock);
    pthread_mutex_lock(&mx_EEPROM);
    if (DeviceSettings.duration < MIN_DURATION_S)
        DeviceSettings.duration = MIN_DURATION_S;
    int len = format_settings(text, sizeof(text), true);
    pthread_mutex_unlock(&mx_EEPROM);

    int rc = -1;
    if (len >= 0) {
        printf("EEPROM file len =%d\n", len);
        // Owner-only: the file holds the FTP password.
        if (replace_file(SettingsFilePath, text, static_cast<size_t>(len), 0600) == 0)
            rc = len;
    }
    if (rc < 0)
        print_red("%s fread error\n", "save_eeprom");
    pthread_mutex_unlock(&SaveLock);
    return rc;
}

void load_default_settings()
{
    pthread_mutex_lock(&mx_EEPROM);
    for (int i = 0; i < SETTING_COUNT; i++)
        store_default_locked(static_cast<SettingId>(i));
    pthread_mutex_unlock(&mx_EEPROM);
    save_eeprom();
}

void load_eeprom()
{
    if (access(SettingsFilePath, F_OK) != 0) {
        load_default_settings();
        return;
    }
    char text[SETTINGS_READ_MAX + 1];
    ssize_t n = read_settings_file(text);
    // A zero byte inside the file shows as a text shorter than what was read.
    if (n < 0 || static_cast<size_t>(n) != strlen(text)) {
        print_red("%s fread error (%d)\n", "load_eeprom", static_cast<int>(n));
        load_default_settings();
        read_settings_file(text);
    }
    echo_settings(text);

    for (int i = 0; i < SETTING_COUNT; i++) {
        const SettingField &f = SettingFields[i];
        SettingId id = static_cast<SettingId>(i);
        const char *value;
        size_t len;
        if ((f.flags & SF_TRACED) != 0)
            printf("tmpBuf =%s\n", f.key);
        bool found = find_value(text, f.key, &value, &len);
        if (!found) {
            // Keys of older builds keep the field (zero at start); keys added
            // since load their default from a file written before them.
            if ((f.flags & SF_DEFAULTED) != 0) {
                pthread_mutex_lock(&mx_EEPROM);
                store_default_locked(id);
                pthread_mutex_unlock(&mx_EEPROM);
            }
            continue;
        }
        if ((f.flags & SF_TRACED) != 0)
            printf("szSection =%.*s\n", static_cast<int>(len < 255 ? len : 255), value);
        pthread_mutex_lock(&mx_EEPROM);
        int r = apply_value(id, value, len);
        // A value outside its description (a file written elsewhere or by
        // hand) is never stored: the service that reads it runs at the
        // default instead of failing at every boot.
        if (r == SETTING_REFUSED)
            store_default_locked(id);
        pthread_mutex_unlock(&mx_EEPROM);
        if (r == SETTING_REFUSED) {
            char shown[64], range[96];
            shown_value(f, value, len, shown, sizeof(shown));
            setting_range_text(id, range, sizeof(range));
            print_red("%s%s refused (takes %s), using %s\n", f.key, shown, range,
                      (f.flags & SF_SECRET) != 0 ? "the default" : f.def);
        }
    }
    puts("Load EEPROM OK!");
}

void remove_settings_files()
{
    char cmd[PATH_MAX + 8];
    snprintf(cmd, sizeof(cmd), "rm -f %s", ModbusFilePath);
    run_direct(cmd);
    puts(cmd);
    // Through the runner: its parser reports what rm printed.
    snprintf(cmd, sizeof(cmd), "rm -f %s", SETTINGS_FILE);
    shell_run(cmd, "");
    puts(cmd);
    run_direct("sync");
}
