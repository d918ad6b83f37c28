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
// Factory line of the AT host: 230400 baud, eight data bits, no parity.
constexpr uint8_t DEFAULT_UART_BAUD_CODE = 7;
constexpr uint8_t DEFAULT_UART_DATA_LEN = 1;
constexpr uint8_t DEFAULT_UART_PARITY = 0;

// The file as written: 29 lines of at most key + value + CRLF each.
constexpr size_t SETTINGS_TEXT_SIZE = 2560;
// One read at load; a longer file is taken by its first 5,120 bytes, which
// hold every key a saved file has.
constexpr size_t SETTINGS_READ_MAX = 5120;
// get_setting_value output: 255 characters and the terminator.
constexpr size_t SETTING_VALUE_SIZE = 256;
// Halcor-Duration is never saved below this, seconds.
constexpr int32_t MIN_DURATION_S = 5;

// Serial lines of the bridges, and the choices of their settings.
constexpr int BRIDGE_LINES = 3;
enum : uint8_t { VCOM_PROTOCOL_RAW = 0, VCOM_PROTOCOL_RFC2217 = 1 };
// Modbus-Timeout-n when the file has none, and the range it may take.
constexpr uint16_t DEFAULT_MODBUS_TIMEOUT_MS = 6000;
constexpr uint16_t MODBUS_TIMEOUT_MIN_MS = 50;
constexpr uint16_t MODBUS_TIMEOUT_MAX_MS = 60000;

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
    uint8_t uartDataLen;  // 0 seven bits, else eight
    uint8_t uartParity;   // 0 none, 1 odd, else even
    char cloudName[CLOUD_NAME_SIZE];
    int32_t duration; // cloud polling and reporting period, seconds
    // The serial bridges' own settings. Zero (or "") is each one's default,
    // so a file written before they existed loads as it always did, and a
    // value at its default is not written: the file stays as it was.
    uint8_t vcomProtocol[BRIDGE_LINES];               // VCOM_PROTOCOL_*
    char vcomLine[BRIDGE_LINES][UART_LINE_TEXT_SIZE]; // "9600,7,E,1"; "" 115200,8,N,1
    uint8_t modbusExceptions;                         // 1: exception replies, 0: disconnect
    int32_t modbusTimeout[BRIDGE_LINES];              // slave reply time-out, ms; 0 the default
};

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

// The bridge settings' one check: 0 when `value` (the file's syntax) is one
// the key takes, -1 when it is not or the key is no bridge key. Keys carry
// their "=": "VCOM-Protocol-1=" "raw" or "rfc2217"; "VCOM-Line-1=" a line
// text (uart_line_parse); "Modbus-Exceptions=" "0" or "1";
// "Modbus-Timeout-1=" milliseconds 50..60000.
int bridge_setting_check(const char *key, const char *value);
// What the bridges run with, the defaults filled in. Caller holds mx_EEPROM.
uint8_t vcom_protocol_of(int line);
UartLine vcom_line_of(int line);
uint32_t modbus_timeout_of(int line);
