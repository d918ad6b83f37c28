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
enum SettingKind {
    KIND_U8,
    KIND_U16,
    KIND_I32,
    KIND_IPV4,
    KIND_TEXT,
};

struct SettingField {
    const char *key; // with its "="
    SettingKind kind;
    size_t offset; // in Settings
    size_t size;   // bytes of the field
    bool traced;   // the client-channel addresses report their lookup
};

#define FIELD(key, kind, member, traced)                                                           \
    {                                                                                              \
        key, kind, offsetof(Settings, member), sizeof(DeviceSettings.member), traced               \
    }

// The file's lines, in file order; load searches the keys in the same order.
const SettingField SettingFields[] = {
    FIELD("Echo=", KIND_U8, echo, false),
    FIELD("DHCP=", KIND_U8, dhcp, false),
    FIELD("DNS1=", KIND_IPV4, dns1, false),
    FIELD("DNS2=", KIND_IPV4, dns2, false),
    FIELD("IP=", KIND_IPV4, ip, false),
    FIELD("NetMask=", KIND_IPV4, netmask, false),
    FIELD("Gateway=", KIND_IPV4, gateway, false),
    FIELD("TCP-Client-IP-1=", KIND_IPV4, tcpClientIp[0], true),
    FIELD("TCP-Client-Port-1=", KIND_U16, tcpClientPort[0], false),
    FIELD("TCP-Client-IP-2=", KIND_IPV4, tcpClientIp[1], true),
    FIELD("TCP-Client-Port-2=", KIND_U16, tcpClientPort[1], false),
    FIELD("TCP-Client-IP-3=", KIND_IPV4, tcpClientIp[2], true),
    FIELD("TCP-Client-Port-3=", KIND_U16, tcpClientPort[2], false),
    FIELD("TCP-Client-IP-4=", KIND_IPV4, tcpClientIp[3], true),
    FIELD("TCP-Client-Port-4=", KIND_U16, tcpClientPort[3], false),
    FIELD("TCP-Client-IP-5=", KIND_IPV4, tcpClientIp[4], true),
    FIELD("TCP-Client-Port-5=", KIND_U16, tcpClientPort[4], false),
    FIELD("TCP-Server-Port=", KIND_U16, tcpServerPort, false),
    FIELD("FTP-Server-UserName=", KIND_TEXT, ftpUserName, false),
    FIELD(PasswordKey, KIND_TEXT, ftpPassword, false),
    FIELD("FTP-Server-IP=", KIND_IPV4, ftpServerIp, false),
    FIELD("FTP-Server-Port=", KIND_U16, ftpServerPort, false),
    FIELD("FTP-Server-Mode=", KIND_U8, ftpServerMode, false),
    FIELD("AliasName=", KIND_TEXT, aliasName, false),
    FIELD("UART-BaudRate=", KIND_U8, uartBaudRate, false),
    FIELD("UART-DataLen=", KIND_U8, uartDataLen, false),
    FIELD("UART-Parity=", KIND_U8, uartParity, false),
    FIELD("Halcor-CloudName=", KIND_TEXT, cloudName, false),
    FIELD("Halcor-Duration=", KIND_I32, duration, false),
};

#undef FIELD

// The bridges' settings: written only when not at their default, checked
// on load (a value they cannot take leaves the default).
enum BridgeKind { BK_PROTOCOL, BK_LINE, BK_FLAG, BK_TIMEOUT };
struct BridgeField {
    const char *key;
    BridgeKind kind;
    int line;
};
const BridgeField BridgeFields[] = {
    {"VCOM-Protocol-1=", BK_PROTOCOL, 0}, {"VCOM-Protocol-2=", BK_PROTOCOL, 1},
    {"VCOM-Protocol-3=", BK_PROTOCOL, 2}, {"VCOM-Line-1=", BK_LINE, 0},
    {"VCOM-Line-2=", BK_LINE, 1},         {"VCOM-Line-3=", BK_LINE, 2},
    {"Modbus-Exceptions=", BK_FLAG, 0},   {"Modbus-Timeout-1=", BK_TIMEOUT, 0},
    {"Modbus-Timeout-2=", BK_TIMEOUT, 1}, {"Modbus-Timeout-3=", BK_TIMEOUT, 2},
};
const char *const ProtocolWords[] = {"raw", "rfc2217"};

const BridgeField *find_bridge_field(const char *key)
{
    for (const BridgeField &f : BridgeFields) {
        if (strcmp(f.key, key) == 0)
            return &f;
    }
    return nullptr;
}

// Decimal digits only, at most five; -1 otherwise.
long plain_number(const char *value)
{
    size_t len = strlen(value);
    if (len == 0 || len > 5 || strspn(value, "0123456789") != len)
        return -1;
    return strtol(value, nullptr, 10);
}

int check_bridge_value(const BridgeField &f, const char *value)
{
    UartLine line;
    long n;
    switch (f.kind) {
    case BK_PROTOCOL:
        for (const char *w : ProtocolWords) {
            if (strcmp(w, value) == 0)
                return 0;
        }
        return -1;
    case BK_LINE:
        return value[0] != '\0' && uart_line_parse(value, &line) == 0 ? 0 : -1;
    case BK_FLAG:
        return strcmp(value, "0") == 0 || strcmp(value, "1") == 0 ? 0 : -1;
    case BK_TIMEOUT:
        n = plain_number(value);
        return n >= MODBUS_TIMEOUT_MIN_MS && n <= MODBUS_TIMEOUT_MAX_MS ? 0 : -1;
    }
    return -1;
}

// Caller holds mx_EEPROM; the value has passed check_bridge_value.
void store_bridge_value(const BridgeField &f, const char *value)
{
    Settings &s = DeviceSettings;
    UartLine line;
    switch (f.kind) {
    case BK_PROTOCOL:
        s.vcomProtocol[f.line] = strcmp(value, "rfc2217") == 0 ? VCOM_PROTOCOL_RFC2217 : 0;
        break;
    case BK_LINE: // kept as the line's own spelling: "9600,7,e,1" is "9600,7,E,1"
        if (uart_line_parse(value, &line) == 0)
            uart_line_format(&line, s.vcomLine[f.line]);
        break;
    case BK_FLAG:
        s.modbusExceptions = value[0] == '1' ? 1 : 0;
        break;
    case BK_TIMEOUT:
        s.modbusTimeout[f.line] = static_cast<int32_t>(strtol(value, nullptr, 10));
        break;
    }
}

// The field's line into text when it is not at its default: its length,
// 0 at the default, -1 when it does not fit. Caller holds mx_EEPROM.
int format_bridge_field(const BridgeField &f, char *text, size_t size)
{
    const Settings &s = DeviceSettings;
    int n = 0;
    switch (f.kind) {
    case BK_PROTOCOL:
        if (s.vcomProtocol[f.line] == VCOM_PROTOCOL_RFC2217)
            n = snprintf(text, size, "%srfc2217\r\n", f.key);
        break;
    case BK_LINE:
        if (s.vcomLine[f.line][0] != '\0')
            n = snprintf(text, size, "%s%s\r\n", f.key, s.vcomLine[f.line]);
        break;
    case BK_FLAG:
        if (s.modbusExceptions != 0)
            n = snprintf(text, size, "%s1\r\n", f.key);
        break;
    case BK_TIMEOUT:
        if (s.modbusTimeout[f.line] != 0 && s.modbusTimeout[f.line] != DEFAULT_MODBUS_TIMEOUT_MS)
            n = snprintf(text, size, "%s%u\r\n", f.key,
                         static_cast<unsigned>(s.modbusTimeout[f.line]));
        break;
    }
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

void reset_bridge_fields()
{
    Settings &s = DeviceSettings;
    memset(s.vcomProtocol, 0, sizeof(s.vcomProtocol));
    memset(s.vcomLine, 0, sizeof(s.vcomLine));
    s.modbusExceptions = 0;
    memset(s.modbusTimeout, 0, sizeof(s.modbusTimeout));
}

unsigned char *field_at(const SettingField &f)
{
    return reinterpret_cast<unsigned char *>(&DeviceSettings) + f.offset;
}

// Numbers as they are written; the field's own width decides the value.
long field_number(const SettingField &f)
{
    const unsigned char *p = field_at(f);
    uint8_t u8;
    uint16_t u16;
    int32_t i32;
    switch (f.kind) {
    case KIND_U8:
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

// One line per field into `text`; the length, or -1 when it does not fit.
// Caller holds mx_EEPROM.
int format_settings(char *text, size_t size)
{
    size_t len = 0;
    for (const SettingField &f : SettingFields) {
        const unsigned char *p = field_at(f);
        int n;
        if (f.kind == KIND_IPV4) {
            uint32_t addr;
            memcpy(&addr, p, sizeof(addr));
            n = snprintf(text + len, size - len, "%s%s\r\n", f.key, ip_to_str(addr));
        } else if (f.kind == KIND_TEXT) {
            // A line break inside a value would start a line of its own and
            // could pose as another key at the next load: end the value there.
            const char *value = reinterpret_cast<const char *>(p);
            int vlen = static_cast<int>(strcspn(value, "\r\n"));
            n = snprintf(text + len, size - len, "%s%.*s\r\n", f.key, vlen, value);
        } else {
            n = snprintf(text + len, size - len, "%s%ld\r\n", f.key, field_number(f));
        }
        if (n < 0 || static_cast<size_t>(n) >= size - len)
            return -1;
        len += static_cast<size_t>(n);
    }
    for (const BridgeField &f : BridgeFields) {
        int n = format_bridge_field(f, text + len, size - len);
        if (n < 0)
            return -1;
        len += static_cast<size_t>(n);
    }
    return static_cast<int>(len);
}

// Stores a value read from the file in its field. Caller holds mx_EEPROM.
void store_field(const SettingField &f, const char *value)
{
    unsigned char *p = field_at(f);
    long number = strtol(value, nullptr, 10);
    uint8_t u8 = static_cast<uint8_t>(number);
    uint16_t u16 = static_cast<uint16_t>(number);
    int32_t i32 = static_cast<int32_t>(number);
    uint32_t addr;
    switch (f.kind) {
    case KIND_U8:
        memcpy(p, &u8, sizeof(u8));
        break;
    case KIND_U16:
        memcpy(p, &u16, sizeof(u16));
        break;
    case KIND_I32:
        memcpy(p, &i32, sizeof(i32));
        break;
    case KIND_IPV4:
        addr = inet_addr(value);
        memcpy(p, &addr, sizeof(addr));
        break;
    case KIND_TEXT:
        snprintf(reinterpret_cast<char *>(p), f.size, "%s", value);
        break;
    }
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

} // namespace

int get_setting_value(const char *text, const char *key, char *out)
{
    out[0] = '\0';
    const char *p = find_key_line(text, key);
    if (p == nullptr)
        return -1;
    p += strlen(key);
    const char *end = strstr(p, "\r\n");
    if (end == nullptr)
        return -1;
    size_t len = static_cast<size_t>(end - p);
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
    int len = format_settings(text, sizeof(text));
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
    Settings &s = DeviceSettings;
    s.echo = 0;
    s.dhcp = 1;
    s.dns1 = inet_addr("8.8.8.8");
    s.dns2 = inet_addr("8.8.4.4");
    s.ip = inet_addr("192.168.127.253");
    s.netmask = inet_addr("255.255.255.0");
    s.gateway = inet_addr("192.168.127.254");
    for (int i = 0; i < TCP_CLIENT_CHANNELS; i++) {
        s.tcpClientIp[i] = 0;
        s.tcpClientPort[i] = 0;
    }
    s.tcpServerPort = 0;
    memset(s.ftpUserName, 0, sizeof(s.ftpUserName));
    memset(s.ftpPassword, 0, sizeof(s.ftpPassword));
    s.ftpServerIp = 0;
    s.ftpServerPort = 0;
    s.ftpServerMode = 0;
    memset(s.aliasName, 0, sizeof(s.aliasName));
    s.uartBaudRate = DEFAULT_UART_BAUD_CODE;
    s.uartDataLen = DEFAULT_UART_DATA_LEN;
    s.uartParity = DEFAULT_UART_PARITY;
    snprintf(s.cloudName, sizeof(s.cloudName), "%s", DEFAULT_CLOUD_NAME);
    s.duration = 30;
    reset_bridge_fields();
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

    for (const SettingField &f : SettingFields) {
        char value[SETTING_VALUE_SIZE];
        if (f.traced)
            printf("tmpBuf =%s\n", f.key);
        if (get_setting_value(text, f.key, value) != 0)
            continue;
        if (f.traced)
            printf("szSection =%s\n", value);
        pthread_mutex_lock(&mx_EEPROM);
        store_field(f, value);
        pthread_mutex_unlock(&mx_EEPROM);
    }
    pthread_mutex_lock(&mx_EEPROM);
    reset_bridge_fields(); // keys the file lacks are at their defaults
    pthread_mutex_unlock(&mx_EEPROM);
    for (const BridgeField &f : BridgeFields) {
        char value[SETTING_VALUE_SIZE];
        if (get_setting_value(text, f.key, value) != 0)
            continue;
        if (check_bridge_value(f, value) != 0) {
            print_red("%s %s%s refused, default kept\n", "load_eeprom", f.key, value);
            continue;
        }
        pthread_mutex_lock(&mx_EEPROM);
        store_bridge_value(f, value);
        pthread_mutex_unlock(&mx_EEPROM);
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

int bridge_setting_check(const char *key, const char *value)
{
    const BridgeField *f = find_bridge_field(key);
    return f != nullptr ? check_bridge_value(*f, value) : -1;
}

uint8_t vcom_protocol_of(int line)
{
    return DeviceSettings.vcomProtocol[line];
}

UartLine vcom_line_of(int line)
{
    UartLine l = UART_LINE_DEFAULT;
    if (uart_line_parse(DeviceSettings.vcomLine[line], &l) != 0)
        l = UART_LINE_DEFAULT;
    return l;
}

uint32_t modbus_timeout_of(int line)
{
    int32_t ms = DeviceSettings.modbusTimeout[line];
    return ms > 0 ? static_cast<uint32_t>(ms) : DEFAULT_MODBUS_TIMEOUT_MS;
}
