// Small utilities every subsystem uses: clock, allocation, conversions,
// Modbus CRC, baud-rate codes, the log directory and PackedDateTime.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Milliseconds of the monotonic clock; never wraps in the life of a device.
uint64_t get_time_ms();

// New block of `size` bytes; exhausted memory prints the label and ends the
// process with status 1, so callers never see a null pointer.
void *my_malloc(size_t size, const char *label);

// Dotted text of an address held in network byte order. The text lives in
// storage private to the calling thread, valid until its next call.
const char *ip_to_str(uint32_t addr_net);

// `length` / 2 hex pairs (either case) to bytes; returns the bytes written.
// A non-hex character counts as 0 for its half; an odd last digit is ignored.
int hex_to_bytes(const char *text, uint8_t *out, int length);
// Value of one hex digit, either case; -1 for any other character.
int hex_digit(char c);
// A form value as a browser sends it (application/x-www-form-urlencoded:
// "+" for a blank, %XX for a byte), len bytes of `in`, decoded into out
// (out_size bytes, terminated). Its length, or -1 on a broken escape or
// when it does not fit.
int form_unescape(const char *in, size_t len, char *out, size_t out_size);
// 2 * count upper-case digits, high half first; no terminator; returns 2 * count.
int bytes_to_hex(const uint8_t *bytes, char *out, int count);
void to_upper_copy(const char *in, char *out, int count);
// "%02X:%02X:%02X:%02X:%02X:%02X"; `out` holds at least 18 bytes.
void format_mac(const uint8_t *bytes, char *out);

// Size in bytes, or -1 when the file does not exist.
long long file_size(const char *path);

// Writes all of data[0..len) to a blocking descriptor; false on an error.
bool write_full(int fd, const void *data, size_t len);
// Reads into buf[0..len) from a blocking descriptor until it is full or the
// file ends: the count (short only at the end), or -1 on an error.
ssize_t read_full(int fd, void *buf, size_t len);
// Replaces `path` with data[0..len) in mode `mode`: a new file "<path>.tmp"
// beside it, written, flushed, then renamed over the old one, which therefore
// stays whole until the new bytes are safely stored (the directory entry is
// flushed too). 0, or -1 with the old file in place and no temporary left.
int replace_file(const char *path, const void *data, size_t len, unsigned mode);

// Offline log files: the directory and the longest path of one of them.
constexpr size_t LOG_PATH_MAX = 512;
#define LOG_DIR "/log"

// CRC-16/MODBUS (poly 0xA001 reflected, init 0xFFFF), table driven.
// `low` is the byte a Modbus frame carries first.
void crc16_modbus(const uint8_t *bytes, size_t count, uint8_t *high, uint8_t *low);
// The same one byte at a time, for searches over growing lengths: start
// from CRC16_MODBUS_INIT; the result is high << 8 | low.
constexpr uint16_t CRC16_MODBUS_INIT = 0xFFFF;
uint16_t crc16_modbus_update(uint16_t crc, uint8_t byte);

// Baud-rate codes 0..7: 2400 .. 230400.
constexpr int BAUD_CODE_COUNT = 8;
extern const int BaudRateTable[BAUD_CODE_COUNT];
// Code of the rate, or -1 after a red "UnKnow BaudRate" message.
int baud_to_index(int baud);

// PackedDateTime: day number (years since 2000 * 372 + (month-1) * 31 +
// day-1) in bits 31..17, second of the day in bits 16..0. Every month counts
// 31 days, so values compare in time order but are not calendar arithmetic.
typedef uint32_t PackedDateTime;
constexpr uint32_t DT_SECONDS_PER_DAY = 86400;
PackedDateTime dt_pack(int year, int month, int day, int hour, int minute, int second);
int dt_year(PackedDateTime v);
int dt_month(PackedDateTime v);
int dt_day(PackedDateTime v);
int dt_hour(PackedDateTime v);
int dt_minute(PackedDateTime v);
int dt_second(PackedDateTime v);
PackedDateTime dt_add_seconds(PackedDateTime v, int64_t seconds);
// "%02d/%02d/%02d %02d:%02d:%02d\r\n"
void dt_print(PackedDateTime v);

// Nearer of two waits in milliseconds, where -1 stands for none (poll's
// "no time-out").
int nearest_wait_ms(int a, int b);

// Copies at most `len` bytes of `src` as text into `dst` (dst_size > 0),
// cut to its size.
void copy_cut(char *dst, size_t dst_size, const char *src, size_t len);
