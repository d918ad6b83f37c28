// The real-time clock (an S-35390A on the I2C bus) and the policy that keeps
// it and the system clock in line. The RTC holds local time, the system clock
// UTC; local time is UTC + 8 h without daylight saving.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/shell.h"
#include "core/util.h"

// Field order of RtcDateTime and SystemDateTime.
enum RtcField { RTC_YEAR, RTC_MONTH, RTC_DAY, RTC_HOUR, RTC_MINUTE, RTC_SECOND, RTC_FIELD_COUNT };

// Last reading of the RTC: years since 2000, month, day, hour, minute,
// second; zeros until the first good read. Guarded by mx_RTC.
extern int32_t RtcDateTime[RTC_FIELD_COUNT];

constexpr int64_t LOCAL_TIME_OFFSET_S = 28800; // local time = UTC + 8 h
// A system time after 2018-06-28 11:30:00 counts as set.
extern const PackedDateTime ClockValidThreshold;

// Chip addresses: 0x30 + command; two registers are used.
constexpr uint8_t RTC_ADDR_STATUS1 = 0x30;   // status register 1, 1 byte
constexpr uint8_t RTC_ADDR_REALTIME1 = 0x32; // year .. second, 7 bytes
constexpr int RTC_REALTIME1_LEN = 7;
constexpr uint8_t RTC_STATUS1_24H = 0x40; // as received from the bus

// The chip moves each byte least significant bit first.
uint8_t rtc_bit_reverse(uint8_t b);
// Two BCD digits to 0..99 (digits above 9 are taken as they come).
int rtc_bcd_to_bin(uint8_t bcd);
// 0..99 to BCD; values above 99 are stored as 99, below 0 as 0.
uint8_t rtc_bin_to_bcd(int value);
// The 7 real-time bytes as received to year .. second (day of week dropped).
void rtc_decode_datetime(const uint8_t raw[RTC_REALTIME1_LEN], int32_t out[RTC_FIELD_COUNT]);
// year .. second to the 7 bytes to send (day of week 1).
void rtc_encode_datetime(const int32_t in[RTC_FIELD_COUNT], uint8_t raw[RTC_REALTIME1_LEN]);

// One register read (kept from the second of two reads) / one write at chip
// address `addr`. Returns 0, -1 when the bus cannot be opened or set up, -3
// after a short transfer ("failed(2)"). The caller owns the buffers.
int rtc_s35390a_read_cmd(uint8_t addr, uint8_t *buf, int len);
int rtc_s35390a_write_cmd(uint8_t addr, const uint8_t *data, int len);

// Reads the RTC into RtcDateTime (unchanged on failure) and prints
// "[RTC DT] ...". Returns 0 or the read's error.
int rtc_read_datetime();
// Writes the local date and time into the RTC. Returns 0 or the write's error.
int rtc_write_datetime(int year, int month, int day, int hour, int minute, int second);
// Runs "date +%Y-%m-%d+%X" through the shell runner, whose parser fills
// SystemDateTime and prints "[SYS DT] ...".
void sys_read_datetime();

// Packs year .. second; a reading that is no date (month 0, hour 24, ...) or
// lies beyond the stamp's range (early 2088) packs as 0, the earliest stamp,
// so that it never wins a comparison.
PackedDateTime rtc_pack_fields(const int32_t f[RTC_FIELD_COUNT]);
// Start-up decision: the system clock is written into the RTC when it is
// valid and ahead of it.
bool rtc_boot_prefers_system(PackedDateTime sys, PackedDateTime rtc);
// Upkeep decision: a valid system clock more than 3 s away from the RTC.
bool rtc_upkeep_needs_write(PackedDateTime sys, PackedDateTime rtc);
// "date -s 20YY.MM.DD-hh:mm:ss" in UTC for the RTC's local time `rtc`, into
// `out` (caller's, `size` bytes), by the calendar. Returns the length, or -1
// when the RTC holds no date (30 February included) or one before
// 2000-01-01 08:00:00 (no UTC time in this scheme).
int rtc_system_set_command(const int32_t rtc[RTC_FIELD_COUNT], char *out, size_t size);

// Start-up step: RTC into 24-hour mode, then either the system clock from the
// RTC or the RTC from a valid system clock that is ahead.
void rtc_boot_sync();
// Launcher-loop step (modes 3 and 100): once a minute, copies a valid system
// time into the RTC when the two differ by more than 3 s.
void clock_upkeep();

// NTP server of the "-setrtc" run; a build option may replace it.
#ifndef GW_NTP_SERVER
#define GW_NTP_SERVER "pool.ntp.org"
#endif
// The "-setrtc" run: one DHCP attempt, NTP into the system clock, system
// clock into the RTC, both clocks shown. Returns; the caller exits with 0.
void rtc_setrtc_run();

// Local time as the system clock gives it (mx_RTC): year-2000, month, day,
// h, m, s.
extern int32_t SystemDateTime[6];
// Parser of "date +%Y-%m-%d+%X" (UTC, shown +8 h): SystemDateTime.
void parse_sys_date(const ShellResult *r);
