#include "system/rtc.h"

#include <linux/i2c-dev.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/shell.h"
#include "core/console.h"
#include "core/devlink.h"
#include "core/hw.h"
#include "core/runtime.h"

int32_t RtcDateTime[RTC_FIELD_COUNT] = {0, 0, 0, 0, 0, 0};

const PackedDateTime ClockValidThreshold = dt_pack(18, 6, 28, 11, 30, 0);

namespace
{

constexpr int RTC_BUS_RETRIES = 2;
constexpr int64_t UPKEEP_WINDOW_S = 3;       // clocks this close count as equal
constexpr uint64_t UPKEEP_PERIOD_MS = 60000; // once a minute
// 2000-01-01 00:00:00 UTC, the first time the stamps can hold.
constexpr time_t FIRST_UTC_S = 946684800;
// "date -s 20YY.MM.DD-hh:mm:ss" and the "ntpdate" line with a quoted host.
constexpr size_t CLOCK_CMD_SIZE = 320;

// Where each field sits in the real-time data and which bits carry it; the
// hour mask drops the AM/PM flag, the day of week (byte 3) is not used.
struct RealtimeField {
    int raw_index;
    uint8_t mask;
};
const RealtimeField RealtimeFields[RTC_FIELD_COUNT] = {
    {0, 0xFF}, {1, 0x1F}, {2, 0x3F}, {4, 0x3F}, {5, 0x7F}, {6, 0x7F},
};
constexpr int RAW_DAY_OF_WEEK = 3;
constexpr uint8_t WRITTEN_DAY_OF_WEEK = 1;

struct FieldRange {
    int32_t low, high;
};
const FieldRange FieldRanges[RTC_FIELD_COUNT] = {
    {0, 99}, {1, 12}, {1, 31}, {0, 23}, {0, 59}, {0, 59},
};
// The stamp keeps the day number in 15 bits: early 2088 is its last day.
constexpr int32_t STAMP_DAY_MAX = 0x7FFF;
constexpr int32_t STAMP_DAYS_PER_YEAR = 372, STAMP_DAYS_PER_MONTH = 31;

// Opens the bus with the chip command `addr` selected.
int rtc_bus_open(uint8_t addr, bool set_retries)
{
    int fd = i2c_bus_open(addr);
    if (fd >= 0 && set_retries)
        devlink_ioctl(fd, I2C_RETRIES, RTC_BUS_RETRIES); // a bus without retries still works
    return fd;
}

void copy_fields(int32_t *dst, const int32_t *src)
{
    memcpy(dst, src, sizeof(int32_t) * RTC_FIELD_COUNT);
}

// Both clocks as they were last read, and their stamps.
struct ClockPair {
    int32_t rtc[RTC_FIELD_COUNT], sys[RTC_FIELD_COUNT];
    PackedDateTime rtc_stamp, sys_stamp;
};

// Copied under one hold of mx_RTC.
ClockPair read_both_clocks()
{
    ClockPair c;
    pthread_mutex_lock(&mx_RTC);
    copy_fields(c.rtc, RtcDateTime);
    copy_fields(c.sys, SystemDateTime);
    pthread_mutex_unlock(&mx_RTC);
    c.rtc_stamp = rtc_pack_fields(c.rtc);
    c.sys_stamp = rtc_pack_fields(c.sys);
    return c;
}

int write_fields(const int32_t f[RTC_FIELD_COUNT])
{
    return rtc_write_datetime(f[RTC_YEAR], f[RTC_MONTH], f[RTC_DAY], f[RTC_HOUR], f[RTC_MINUTE],
                              f[RTC_SECOND]);
}

// A chip that lost its settings runs in 12-hour mode; the hour mask only
// reads it right in 24-hour mode.
void rtc_ensure_24h()
{
    uint8_t status = 0;
    pthread_mutex_lock(&mx_RTC);
    int rc = rtc_s35390a_read_cmd(RTC_ADDR_STATUS1, &status, 1);
    pthread_mutex_unlock(&mx_RTC);
    if (rc != 0)
        return; // nothing was read, so there is nothing to decide on
    if (status & RTC_STATUS1_24H) {
        printf("RTC is 24H [%02X]\n", status);
        return;
    }
    const uint8_t mode = RTC_STATUS1_24H;
    pthread_mutex_lock(&mx_RTC);
    rc = rtc_s35390a_write_cmd(RTC_ADDR_STATUS1, &mode, 1);
    pthread_mutex_unlock(&mx_RTC);
    if (rc == 0)
        printf("RTC Change to 24H\n");
}

void run_clock_command(const char *cmd)
{
    // The command's own messages are the report; a refused date leaves the
    // system clock as it was.
    int rc = system(cmd);
    (void)rc;
}

} // namespace

uint8_t rtc_bit_reverse(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1u << i))
            r = static_cast<uint8_t>(r | (0x80u >> i));
    return r;
}

int rtc_bcd_to_bin(uint8_t bcd)
{
    return (bcd >> 4) * 10 + (bcd & 0x0F);
}

uint8_t rtc_bin_to_bcd(int value)
{
    if (value > 99)
        value = 99;
    if (value < 0)
        value = 0;
    return static_cast<uint8_t>((value / 10) << 4 | value % 10);
}

void rtc_decode_datetime(const uint8_t raw[RTC_REALTIME1_LEN], int32_t out[RTC_FIELD_COUNT])
{
    for (int i = 0; i < RTC_FIELD_COUNT; i++) {
        const RealtimeField &f = RealtimeFields[i];
        out[i] = rtc_bcd_to_bin(rtc_bit_reverse(raw[f.raw_index]) & f.mask);
    }
}

void rtc_encode_datetime(const int32_t in[RTC_FIELD_COUNT], uint8_t raw[RTC_REALTIME1_LEN])
{
    for (int i = 0; i < RTC_FIELD_COUNT; i++)
        raw[RealtimeFields[i].raw_index] = rtc_bit_reverse(rtc_bin_to_bcd(in[i]));
    raw[RAW_DAY_OF_WEEK] = rtc_bit_reverse(rtc_bin_to_bcd(WRITTEN_DAY_OF_WEEK));
}

int rtc_s35390a_read_cmd(uint8_t addr, uint8_t *buf, int len)
{
    int fd = rtc_bus_open(addr, true);
    if (fd < 0)
        return -1;
    // The second of two readings is kept; only its failure fails the call.
    int rc = 0;
    for (int pass = 0; pass < 2; pass++) {
        rc = 0;
        if (devlink_read(fd, buf, static_cast<size_t>(len)) != len) {
            print_red("%s failed(2)\n", "rtc_s35390a_read_cmd");
            rc = -3;
        }
    }
    devlink_close(fd);
    return rc;
}

int rtc_s35390a_write_cmd(uint8_t addr, const uint8_t *data, int len)
{
    int fd = rtc_bus_open(addr, false);
    if (fd < 0)
        return -1;
    int rc = 0;
    if (devlink_write(fd, data, static_cast<size_t>(len)) != len) {
        print_red("%s failed(2)\n", "rtc_s35390a_write_cmd");
        rc = -3;
    }
    devlink_close(fd);
    return rc;
}

int rtc_read_datetime()
{
    uint8_t raw[RTC_REALTIME1_LEN];
    int32_t f[RTC_FIELD_COUNT];
    pthread_mutex_lock(&mx_RTC);
    int rc = rtc_s35390a_read_cmd(RTC_ADDR_REALTIME1, raw, RTC_REALTIME1_LEN);
    if (rc == 0) {
        rtc_decode_datetime(raw, RtcDateTime);
        copy_fields(f, RtcDateTime);
    }
    pthread_mutex_unlock(&mx_RTC);
    if (rc != 0)
        return rc;
    print_yellow("[RTC DT] ");
    printf("%02d/%02d/%02d %02d:%02d:%02d\r\n", f[RTC_YEAR], f[RTC_MONTH], f[RTC_DAY], f[RTC_HOUR],
           f[RTC_MINUTE], f[RTC_SECOND]);
    return 0;
}

int rtc_write_datetime(int year, int month, int day, int hour, int minute, int second)
{
    const int32_t f[RTC_FIELD_COUNT] = {year, month, day, hour, minute, second};
    uint8_t raw[RTC_REALTIME1_LEN];
    rtc_encode_datetime(f, raw);
    pthread_mutex_lock(&mx_RTC);
    int rc = rtc_s35390a_write_cmd(RTC_ADDR_REALTIME1, raw, RTC_REALTIME1_LEN);
    pthread_mutex_unlock(&mx_RTC);
    return rc;
}

void sys_read_datetime()
{
    shell_run("date +%Y-%m-%d+%X", "");
}

namespace
{
// Every field within the chip's own range (years 2000 to 2099).
bool rtc_fields_in_range(const int32_t f[RTC_FIELD_COUNT])
{
    for (int i = 0; i < RTC_FIELD_COUNT; i++)
        if (f[i] < FieldRanges[i].low || f[i] > FieldRanges[i].high)
            return false;
    return true;
}
} // namespace

PackedDateTime rtc_pack_fields(const int32_t f[RTC_FIELD_COUNT])
{
    if (!rtc_fields_in_range(f))
        return 0;
    int32_t day_number = f[RTC_YEAR] * STAMP_DAYS_PER_YEAR +
                         (f[RTC_MONTH] - 1) * STAMP_DAYS_PER_MONTH + f[RTC_DAY] - 1;
    if (day_number > STAMP_DAY_MAX)
        return 0;
    return dt_pack(f[RTC_YEAR], f[RTC_MONTH], f[RTC_DAY], f[RTC_HOUR], f[RTC_MINUTE],
                   f[RTC_SECOND]);
}

bool rtc_boot_prefers_system(PackedDateTime sys, PackedDateTime rtc)
{
    return sys > ClockValidThreshold && sys > rtc;
}

bool rtc_upkeep_needs_write(PackedDateTime sys, PackedDateTime rtc)
{
    if (sys <= ClockValidThreshold)
        return false;
    int64_t diff = static_cast<int64_t>(sys) - static_cast<int64_t>(rtc);
    return diff > UPKEEP_WINDOW_S || diff < -UPKEEP_WINDOW_S;
}

int rtc_system_set_command(const int32_t rtc[RTC_FIELD_COUNT], char *out, size_t size)
{
    // Real calendar arithmetic: the stamp's 31-day months would turn the first
    // hours of 1 March into "02.31", a date the system refuses or moves.
    struct tm local = {};
    local.tm_year = rtc[RTC_YEAR] + 100;
    local.tm_mon = rtc[RTC_MONTH] - 1;
    local.tm_mday = rtc[RTC_DAY];
    local.tm_hour = rtc[RTC_HOUR];
    local.tm_min = rtc[RTC_MINUTE];
    local.tm_sec = rtc[RTC_SECOND];
    time_t local_s = timegm(&local);
    struct tm check;
    gmtime_r(&local_s, &check);
    // The chip's range, not the stamp's: the stamp ends in 2087, the chip
    // and the system clock go on to 2099.
    if (!rtc_fields_in_range(rtc) || check.tm_mday != rtc[RTC_DAY] || check.tm_mon != local.tm_mon)
        return -1; // no date, or a day the month does not have
    time_t utc_s = local_s - LOCAL_TIME_OFFSET_S;
    if (utc_s < FIRST_UTC_S)
        return -1;
    struct tm utc;
    gmtime_r(&utc_s, &utc);
    int n = snprintf(out, size, "date -s %04d.%02d.%02d-%02d:%02d:%02d", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

void rtc_boot_sync()
{
    rtc_ensure_24h();
    sys_read_datetime();
    rtc_read_datetime();

    ClockPair c = read_both_clocks();
    if (rtc_boot_prefers_system(c.sys_stamp, c.rtc_stamp)) {
        write_fields(c.sys);
        print_yellow("[NTP set to RTC] CurDT =%08X : SysDT =%08X\n", ClockValidThreshold,
                     c.sys_stamp);
        return;
    }
    char cmd[CLOCK_CMD_SIZE];
    if (rtc_system_set_command(c.rtc, cmd, sizeof(cmd)) < 0) {
        // A reset or unreadable RTC has no time worth giving the system.
        print_yellow("[RTC set to System] RTC holds no time, system clock kept\n");
        return;
    }
    run_clock_command(cmd);
    print_yellow("[RTC set to System] %s\n", cmd);
}

void clock_upkeep()
{
    static uint64_t deadline = 0;
    uint64_t now = get_time_ms();
    if (now < deadline)
        return;
    deadline = now + UPKEEP_PERIOD_MS;

    rtc_read_datetime();
    sys_read_datetime();
    ClockPair c = read_both_clocks();
    if (!rtc_upkeep_needs_write(c.sys_stamp, c.rtc_stamp))
        return;
    write_fields(c.sys);
    print_yellow("[NTP set to RTC] RtcDT =%08X : SysDT =%08X\n", c.rtc_stamp, c.sys_stamp);
    rtc_read_datetime();
}

void rtc_setrtc_run()
{
    run_clock_command("udhcpc -i eth0 -n -q");
    char host[CLOCK_CMD_SIZE / 2];
    char cmd[CLOCK_CMD_SIZE];
    if (shell_quote(GW_NTP_SERVER, host, sizeof(host)) >= 0) {
        snprintf(cmd, sizeof(cmd), "ntpdate %s", host);
        run_clock_command(cmd);
    }
    sys_read_datetime();
    rtc_read_datetime();

    // Without an answer from the time server the system clock still reads
    // 1970; copying that would wipe the time the RTC kept.
    ClockPair c = read_both_clocks();
    if (c.sys_stamp > ClockValidThreshold) {
        write_fields(c.sys);
        print_yellow("[NTP set to RTC] ...\n");
    } else {
        print_red("[NTP set to RTC] system clock not set, RTC kept\n");
    }
    sys_read_datetime();
    rtc_read_datetime();
}

int32_t SystemDateTime[6] = {0, 0, 0, 0, 0, 0};

namespace
{

// Local time is UTC plus eight hours, without daylight saving.
constexpr int64_t LOCAL_OFFSET_S = 28800;

// Reads up to five separated integers ("2018-08-09+10:33:01"); false when a
// separator is missing.
bool read_date_fields(char *text, int v[6])
{
    static const char Seps[] = "--+::";
    char *p = text;
    for (int i = 0; i < 5; i++) {
        char *sep = strchr(p, Seps[i]);
        if (sep == nullptr)
            return false;
        *sep = '\0';
        v[i] = atoi(p);
        p = sep + 1;
    }
    v[5] = atoi(p);
    return true;
}

// The console's stamps follow the board's clock from its latest reading.
void board_offset_from(PackedDateTime local)
{
    if (dt_year(local) == 0)
        return; // an unset clock: the stamps stay on the process clock
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = dt_year(local) + 100;
    tm.tm_mon = dt_month(local) - 1;
    tm.tm_mday = dt_day(local);
    tm.tm_hour = dt_hour(local);
    tm.tm_min = dt_minute(local);
    tm.tm_sec = dt_second(local);
    time_t t = timegm(&tm);
    if (t != static_cast<time_t>(-1))
        console_set_board_offset(static_cast<int64_t>(t) - static_cast<int64_t>(time(nullptr)));
}

} // namespace

void parse_sys_date(const ShellResult *r)
{
    char *out = r->output;
    int v[6];
    if (!read_date_fields(out, v))
        return;
    // An unset clock reads 1970; it counts as the start of the stamp range.
    if (v[0] == 1970)
        v[0] = 0;
    else if (v[0] >= 2000)
        v[0] -= 2000;
    PackedDateTime local =
        dt_add_seconds(dt_pack(v[0], v[1], v[2], v[3], v[4], v[5]), LOCAL_OFFSET_S);
    pthread_mutex_lock(&mx_RTC);
    SystemDateTime[0] = dt_year(local);
    SystemDateTime[1] = dt_month(local);
    SystemDateTime[2] = dt_day(local);
    SystemDateTime[3] = dt_hour(local);
    SystemDateTime[4] = dt_minute(local);
    SystemDateTime[5] = dt_second(local);
    pthread_mutex_unlock(&mx_RTC);
    board_offset_from(local);
    print_yellow("[SYS DT] ");
    dt_print(local);
}
