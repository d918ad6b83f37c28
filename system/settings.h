// Settings store: the one in-memory record of the persistent settings and the
// device identity, mirrored in a text file of "Key=value\r\n" lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/hw.h"

#define SETTINGS_FILE "/tmr.ini"
#define MODBUS_SETTINGS_FILE "/tmr-modbus.ini"
// Cloud server host name until one is configured (at most 257 characters).
#define DEFAULT_CLOUD_NAME "cloud.talmerion.com"

// Text field capacities, terminator included.
constexpr size_t FTP_USER_NAME_SIZE = 80;
constexpr size_t FTP_PASSWORD_SIZE = 80;
constexpr size_t ALIAS_NAME_SIZE = 100;
constexpr size_t CLOUD_NAME_SIZE = 258;
constexpr int TCP_CLIENT_CHANNELS = 5;
// The three serial lines the bridges serve.
constexpr int BRIDGE_LINES = 3;
// Codes of VCOM-Protocol-n, written "raw" and "rfc2217".
constexpr uint8_t VCOM_PROTOCOL_RAW = 0;
constexpr uint8_t VCOM_PROTOCOL_RFC2217 = 1;
// The range Modbus-Timeout-n takes, ms: the shortest is about one minimal
// reply at the slowest rate; a master gives up long before the longest.
constexpr int32_t MODBUS_TIMEOUT_MIN_MS = 50;
constexpr int32_t MODBUS_TIMEOUT_MAX_MS = 60000;
// Factory line of the AT host: 230400 baud, eight data bits, no parity.
constexpr uint8_t DEFAULT_UART_BAUD_CODE = 7;
constexpr uint8_t DEFAULT_UART_DATA_LEN = 1;
constexpr uint8_t DEFAULT_UART_PARITY = 0;

// The file as written: 39 lines of at most key + value + CRLF each.
constexpr size_t SETTINGS_TEXT_SIZE = 2048;
// One read at load; a longer file is taken by its first 5,120 bytes, which
// hold every key a saved file has.
constexpr size_t SETTINGS_READ_MAX = 5120;
// get_setting_value output: 255 characters and the terminator.
constexpr size_t SETTING_VALUE_SIZE = 256;
// Halcor-Duration is never saved below this, seconds.
constexpr int32_t MIN_DURATION_S = 5;

// Addresses are IPv4, network byte order.
struct Settings {
    uint8_t echo;
    uint8_t dhcp;
    uint32_t dns1;
    uint32_t dns2;
    uint32_t ip;
    uint32_t netmask;
    uint32_t gateway;
    uint8_t mac[6];    // from the EEPROM, never in the file
    uint8_t serial[8]; // from the EEPROM, never in the file
    uint32_t tcpClientIp[TCP_CLIENT_CHANNELS];
    uint16_t tcpClientPort[TCP_CLIENT_CHANNELS];
    uint16_t tcpServerPort;
    char ftpUserName[FTP_USER_NAME_SIZE];
    char ftpPassword[FTP_PASSWORD_SIZE]; // a secret: never printed in the clear
    uint32_t ftpServerIp;
    uint16_t ftpServerPort;
    uint8_t ftpServerMode; // 1 active, 0 passive
    char aliasName[ALIAS_NAME_SIZE];
    uint8_t uartBaudRate; // baud-rate code 0..7
    uint8_t uartDataLen;  // 0 seven bits, 1 eight
    uint8_t uartParity;   // 0 none, 1 odd, 2 even
    char cloudName[CLOUD_NAME_SIZE];
    int32_t duration; // cloud polling and reporting period, seconds
    // Serial bridges, one each per line (keys added after the first 29).
    uint8_t vcomProtocol[BRIDGE_LINES];               // VCOM_PROTOCOL_RAW or _RFC2217
    char vcomLine[BRIDGE_LINES][UART_LINE_TEXT_SIZE]; // a uart_line_parse text
    uint8_t modbusExceptions;                         // 1: the gateway answers exception replies
    int32_t modbusTimeout[BRIDGE_LINES];              // RTU reply limit, ms
};

// --- One road for every setting ------------------------------------------------
// Every field of Settings that the file holds has one row in SettingFields
// (settings.cpp): its key, its kind, its range (numbers and codes), its
// words (codes written as words), its address class or its length (texts),
// its default. Whoever changes a setting (the loader, AT commands, discovery,
// web forms, the cloud configuration, a restored backup) hands the value to
// setting_store*, which refuses anything outside the row: nothing outside
// its description ever reaches the record, so no reader has to guard.
// Front ends keep their own syntax and their own replies; they may be
// stricter than the row, never looser.
//
// Adding a setting (a line of the file an older build simply ignores):
//  1. a member at the end of Settings;
//  2. an id at the end of SettingId (ids run in file order);
//  3. a row at the end of SettingFields: key with its "=", kind, member,
//     range or words or address class, the default as the file writes it,
//     and SF_DEFAULTED so that a file written before the key existed loads
//     the default rather than zero;
//  4. readers take the value under mx_EEPROM as for any other field.
// The table's size is checked against SETTING_COUNT at compile time.
enum SettingId {
    SET_ECHO,
    SET_DHCP,
    SET_DNS1,
    SET_DNS2,
    SET_IP,
    SET_NETMASK,
    SET_GATEWAY,
    SET_TCP_CLIENT_IP_1,
    SET_TCP_CLIENT_PORT_1,
    SET_TCP_CLIENT_IP_2,
    SET_TCP_CLIENT_PORT_2,
    SET_TCP_CLIENT_IP_3,
    SET_TCP_CLIENT_PORT_3,
    SET_TCP_CLIENT_IP_4,
    SET_TCP_CLIENT_PORT_4,
    SET_TCP_CLIENT_IP_5,
    SET_TCP_CLIENT_PORT_5,
    SET_TCP_SERVER_PORT,
    SET_FTP_USER_NAME,
    SET_FTP_PASSWORD,
    SET_FTP_SERVER_IP,
    SET_FTP_SERVER_PORT,
    SET_FTP_SERVER_MODE,
    SET_ALIAS_NAME,
    SET_UART_BAUD_RATE,
    SET_UART_DATA_LEN,
    SET_UART_PARITY,
    SET_CLOUD_NAME,
    SET_DURATION,
    SET_VCOM_PROTOCOL_1,
    SET_VCOM_PROTOCOL_2,
    SET_VCOM_PROTOCOL_3,
    SET_VCOM_LINE_1,
    SET_VCOM_LINE_2,
    SET_VCOM_LINE_3,
    SET_MODBUS_EXCEPTIONS,
    SET_MODBUS_TIMEOUT_1,
    SET_MODBUS_TIMEOUT_2,
    SET_MODBUS_TIMEOUT_3,
    SETTING_COUNT
};

// Client channel c (0-based) of the AT gateway.
inline SettingId setting_tcp_client_ip(int c)
{
    return static_cast<SettingId>(SET_TCP_CLIENT_IP_1 + 2 * c);
}
inline SettingId setting_tcp_client_port(int c)
{
    return static_cast<SettingId>(SET_TCP_CLIENT_PORT_1 + 2 * c);
}

// Line n (0-based) of the bridges.
inline SettingId setting_vcom_protocol(int n)
{
    return static_cast<SettingId>(SET_VCOM_PROTOCOL_1 + n);
}
inline SettingId setting_vcom_line(int n)
{
    return static_cast<SettingId>(SET_VCOM_LINE_1 + n);
}
inline SettingId setting_modbus_timeout(int n)
{
    return static_cast<SettingId>(SET_MODBUS_TIMEOUT_1 + n);
}

enum SettingKind {
    KIND_U8,
    KIND_U16,
    KIND_I32,
    KIND_IPV4,
    KIND_TEXT,
    KIND_WORD, // a code 0..max in memory (8 bits), written as its word
};

// Which addresses an address field takes.
enum SettingAddrClass {
    ADDR_ANY,     // 0.0.0.0 stands for "none"
    ADDR_NOT_ALL, // anything but 255.255.255.255
    ADDR_HOST,    // neither 0.0.0.0 nor 255.255.255.255
    ADDR_MASK,    // ones, then only zeros; not 0.0.0.0
};

enum SettingFlags : uint8_t {
    SF_TRACED = 1,    // the load reports its lookup (the client channels)
    SF_SECRET = 2,    // never shown: masked on the console, left out of backups
    SF_DEFAULTED = 4, // a file without the key loads the default, not zero
};

struct SettingField {
    const char *key; // with its "="
    SettingKind kind;
    size_t offset; // in Settings
    size_t size;   // bytes of the field
    int32_t min;   // numbers and codes: the range
    int32_t max;
    const char *const *words;            // KIND_WORD: the words of codes 0..max
    SettingAddrClass addr_class;         // KIND_IPV4
    bool (*text_form)(const char *text); // KIND_TEXT: the form a value must have, or null
    const char *def;                     // the default, as the file writes it
    uint8_t flags;
};

extern const SettingField SettingFields[SETTING_COUNT];

// A value on its way to a field: number (codes included) for the number
// kinds and KIND_WORD, addr for KIND_IPV4, text/len for KIND_TEXT.
struct SettingValue {
    int64_t number;
    uint32_t addr;
    const char *text;
    size_t len;
};
SettingValue setting_number(int64_t n);
SettingValue setting_address(uint32_t addr_net);
SettingValue setting_text(const char *text); // terminated text

// Results of a store.
constexpr int SETTING_REFUSED = -1;
constexpr int SETTING_SAME = 0;
constexpr int SETTING_CHANGED = 1;

// The one check: 0 when the value lies inside the field's description, else -1.
int setting_check(SettingId id, const SettingValue &v);
// Checks and stores under mx_EEPROM (not held by the caller); SETTING_CHANGED,
// SETTING_SAME (nothing written) or SETTING_REFUSED (field untouched). Never
// saves: the caller saves once after its changes.
int setting_store(SettingId id, const SettingValue &v);
// The same for a caller that holds mx_EEPROM (several fields in one hold:
// check them all first, then store).
int setting_store_locked(SettingId id, const SettingValue &v);
// Two fields that belong together (an address and its port, a user and its
// password): both checked before either is stored, then stored in one hold,
// so a refusal never leaves a new one paired with an old one. SETTING_CHANGED
// when either changed.
int setting_store_pair(SettingId a, const SettingValue &va, SettingId b, const SettingValue &vb);
// A value in the file's own syntax ("7", "10.0.0.5", "raw", text) into the
// form setting_check takes; texts point into `text`. Numbers are read as
// decimal leading digits (none reads 0), addresses with inet_addr.
SettingValue setting_parse(SettingId id, const char *text);
// What the field takes, for refusal messages: "0..7", "raw|rfc2217",
// "at most 99 printable characters", "a host address", "a netmask".
void setting_range_text(SettingId id, char *out, size_t size);
// The field's current value as the file writes it (mx_EEPROM taken inside).
void setting_format(SettingId id, char *out, size_t size);
// Id of a file key (with or without its "="), or -1.
int setting_find(const char *key);

// Settings in the file's text form applied field by field through the one
// check (a restored backup): each key the text holds is stored or refused;
// keys it lacks keep their values. Returns how many were refused; each one is
// described on a line "Key=value: takes ...\n" in `refused` (secret values
// shown masked). Stores; does not save.
struct SettingsReport {
    int stored;  // keys found and taken (changed or the same)
    int refused; // keys found and refused
    char text[1024];
    size_t len;
};
int settings_apply_text(const char *text, SettingsReport *report);
// The file's text of the record, secret lines left out unless asked for;
// its length, or -1 when it does not fit.
int settings_export(char *out, size_t size, bool with_secrets);

extern Settings DeviceSettings; // mx_EEPROM

// Files the store reads, writes and removes; SETTINGS_FILE and
// MODBUS_SETTINGS_FILE unless the process points them elsewhere.
extern const char *SettingsFilePath;
extern const char *ModbusFilePath;

// Fills DeviceSettings from the settings file; a missing or unreadable file
// is replaced by the defaults first. Prints the file with the password masked.
void load_eeprom();
// Writes every setting to the file (replaced whole, owner-only); the text's
// length in bytes, or -1 with the old file kept. Call without mx_EEPROM held.
int save_eeprom();
// Every field but mac and serial to its default, then save_eeprom.
void load_default_settings();
// Deletes the modbus and settings files and syncs; memory is left as it is.
void remove_settings_files();
// Value of the first line that starts with `key` (which includes its "=")
// up to the CRLF that ends it into `out` (SETTING_VALUE_SIZE bytes, longer
// values cut); a line starts the text or follows a CRLF. 0, or -1 with out
// "" when no line starts with the key or its CRLF is missing.
int get_setting_value(const char *text, const char *key, char *out);
