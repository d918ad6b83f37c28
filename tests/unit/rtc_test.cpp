#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hw.h"
#include "core/runtime.h"
#include "system/rtc.h"
#include "tests/unit/devlink_fake.h"
#include "tests/unit/stdout_capture.h"

namespace
{

// 2018-08-09 (Thursday) 18:33:01 as the chip holds it in 24-hour mode: BCD,
// with the PM flag that the chip raises for any afternoon hour.
const uint8_t ChipRegisters[RTC_REALTIME1_LEN] = {0x18, 0x08, 0x09, 0x04, 0x58, 0x33, 0x01};

std::vector<uint8_t> on_the_bus(const uint8_t *regs, size_t n)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i < n; i++)
        v.push_back(rtc_bit_reverse(regs[i]));
    return v;
}

TEST(RtcCodec, BitReversal)
{
    const struct {
        uint8_t in, out;
    } cases[] = {{0x00, 0x00}, {0x01, 0x80}, {0x40, 0x02},
                 {0x12, 0x48}, {0xF0, 0x0F}, {0x99, 0x99}};
    for (const auto &c : cases)
        EXPECT_EQ(rtc_bit_reverse(c.in), c.out) << int(c.in);
    for (int b = 0; b < 256; b++)
        ASSERT_EQ(rtc_bit_reverse(rtc_bit_reverse(static_cast<uint8_t>(b))), b);
}

TEST(RtcCodec, BcdBothWaysWithTheClamp)
{
    const struct {
        int value;
        uint8_t bcd;
    } cases[] = {{0, 0x00},  {9, 0x09},   {10, 0x10},  {59, 0x59},
                 {99, 0x99}, {100, 0x99}, {123, 0x99}, {-5, 0x00}};
    for (const auto &c : cases)
        EXPECT_EQ(rtc_bin_to_bcd(c.value), c.bcd) << c.value;
    for (int v = 0; v <= 99; v++)
        ASSERT_EQ(rtc_bcd_to_bin(rtc_bin_to_bcd(v)), v);
}

TEST(RtcCodec, DecodeMasksFlagsAndSkipsTheWeekday)
{
    int32_t f[RTC_FIELD_COUNT];
    std::vector<uint8_t> raw = on_the_bus(ChipRegisters, RTC_REALTIME1_LEN);
    rtc_decode_datetime(raw.data(), f);
    EXPECT_EQ(std::vector<int32_t>(f, f + RTC_FIELD_COUNT),
              (std::vector<int32_t>{18, 8, 9, 18, 33, 1}));

    // Bits outside each field's mask are not part of the value.
    const uint8_t noisy[RTC_REALTIME1_LEN] = {0x18, 0xE8, 0xC9, 0xFF, 0xD8, 0xB3, 0x81};
    raw = on_the_bus(noisy, RTC_REALTIME1_LEN);
    rtc_decode_datetime(raw.data(), f);
    EXPECT_EQ(std::vector<int32_t>(f, f + RTC_FIELD_COUNT),
              (std::vector<int32_t>{18, 8, 9, 18, 33, 1}));
}

TEST(RtcCodec, EncodeWritesWeekdayOneAndClampsTo99)
{
    const int32_t f[RTC_FIELD_COUNT] = {18, 8, 9, 18, 33, 1};
    uint8_t raw[RTC_REALTIME1_LEN];
    rtc_encode_datetime(f, raw);
    const uint8_t want[RTC_REALTIME1_LEN] = {0x18, 0x08, 0x09, 0x01, 0x18, 0x33, 0x01};
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + RTC_REALTIME1_LEN),
              on_the_bus(want, RTC_REALTIME1_LEN));

    const int32_t big[RTC_FIELD_COUNT] = {123, 8, 9, 18, 33, 1};
    rtc_encode_datetime(big, raw);
    EXPECT_EQ(rtc_bit_reverse(raw[0]), 0x99);
}

// --- decisions ------------------------------------------------------------------------

PackedDateTime stamp(int y, int mo, int d, int h, int mi, int s)
{
    const int32_t f[RTC_FIELD_COUNT] = {y, mo, d, h, mi, s};
    return rtc_pack_fields(f);
}

TEST(RtcPolicy, ReadingsThatAreNoDatePackAsTheEarliestStamp)
{
    EXPECT_EQ(stamp(18, 8, 9, 18, 33, 1), dt_pack(18, 8, 9, 18, 33, 1));
    EXPECT_EQ(stamp(87, 12, 31, 23, 59, 59), dt_pack(87, 12, 31, 23, 59, 59));
    const int32_t bad[][RTC_FIELD_COUNT] = {
        {0, 0, 0, 0, 0, 0},     {18, 13, 1, 0, 0, 0}, {18, 1, 32, 0, 0, 0},
        {18, 1, 1, 24, 0, 0},   {18, 1, 1, 0, 60, 0}, {18, 1, 1, 0, 0, 60},
        {-1, 1, 1, 0, 0, 0},    {99, 1, 1, 0, 0, 0}, // past the 15-bit day number
        {165, 15, 45, 0, 0, 0},                      // a bus that reads all ones
    };
    for (const auto &f : bad)
        EXPECT_EQ(rtc_pack_fields(f), 0u) << f[0] << "-" << f[1] << "-" << f[2];
}

TEST(RtcPolicy, UpkeepWritesOnlyAValidClockMoreThanThreeSecondsAway)
{
    const PackedDateTime rtc = stamp(18, 8, 9, 18, 33, 0);
    const struct {
        int64_t sys_minus_rtc;
        bool write;
    } cases[] = {{10, true}, {4, true},   {3, false}, {2, false},
                 {0, false}, {-3, false}, {-4, true}, {-10, true}};
    for (const auto &c : cases)
        EXPECT_EQ(rtc_upkeep_needs_write(dt_add_seconds(rtc, c.sys_minus_rtc), rtc), c.write)
            << c.sys_minus_rtc;
    // An unset system clock is never copied, whatever the RTC says.
    EXPECT_FALSE(rtc_upkeep_needs_write(stamp(0, 1, 1, 8, 0, 10), stamp(0, 1, 1, 8, 0, 0)));
    EXPECT_FALSE(rtc_upkeep_needs_write(ClockValidThreshold, 0));
    // An RTC that holds no date is repaired.
    EXPECT_TRUE(rtc_upkeep_needs_write(rtc, 0));
}

TEST(RtcPolicy, BootPrefersAValidSystemClockThatIsAhead)
{
    const PackedDateTime rtc = stamp(18, 8, 9, 18, 33, 1);
    EXPECT_TRUE(rtc_boot_prefers_system(dt_add_seconds(rtc, 1), rtc));
    EXPECT_FALSE(rtc_boot_prefers_system(rtc, rtc));
    EXPECT_FALSE(rtc_boot_prefers_system(dt_add_seconds(rtc, -1), rtc));
    // 1970 reads as 2000-01-01 08:00 local: not set, though ahead of a reset RTC.
    EXPECT_FALSE(rtc_boot_prefers_system(stamp(0, 1, 1, 8, 0, 0), stamp(0, 1, 1, 0, 0, 0)));
    EXPECT_FALSE(rtc_boot_prefers_system(ClockValidThreshold, 0));
    EXPECT_TRUE(rtc_boot_prefers_system(dt_add_seconds(ClockValidThreshold, 1), 0));
}

TEST(RtcPolicy, SystemClockCommandIsTheRtcTimeInUtc)
{
    const struct {
        int32_t rtc[RTC_FIELD_COUNT];
        const char *cmd; // nullptr: the RTC time has no UTC time
    } cases[] = {
        {{18, 8, 9, 18, 33, 1}, "date -s 2018.08.09-10:33:01"},
        {{18, 1, 1, 3, 0, 0}, "date -s 2017.12.31-19:00:00"},   // crosses the year
        {{18, 3, 1, 7, 59, 59}, "date -s 2018.02.28-23:59:59"}, // not the stamp's 31-day month
        {{20, 3, 1, 3, 0, 0}, "date -s 2020.02.29-19:00:00"},
        {{18, 5, 1, 0, 0, 0}, "date -s 2018.04.30-16:00:00"},
        {{0, 1, 1, 8, 0, 0}, "date -s 2000.01.01-00:00:00"},
        {{0, 1, 1, 7, 59, 59}, nullptr},
        {{0, 0, 0, 0, 0, 0}, nullptr},
        {{18, 1, 1, 25, 0, 0}, nullptr},
        {{18, 2, 30, 12, 0, 0}, nullptr},
        // Past the 32-bit time_t limit (2038-01-19 03:14:07 UTC) and up to
        // the chip's last year: a board in service then still sets its clock.
        {{38, 1, 19, 11, 14, 7}, "date -s 2038.01.19-03:14:07"},
        {{38, 1, 19, 11, 14, 8}, "date -s 2038.01.19-03:14:08"},
        {{50, 7, 1, 12, 0, 0}, "date -s 2050.07.01-04:00:00"},
        {{96, 2, 29, 7, 0, 0}, "date -s 2096.02.28-23:00:00"},
        {{99, 12, 31, 23, 59, 59}, "date -s 2099.12.31-15:59:59"},
        {{0, 1, 1, 0, 0, 0}, nullptr}, // the chip's 2000 is 1999 in UTC
    };
    for (const auto &c : cases) {
        char out[64];
        int n = rtc_system_set_command(c.rtc, out, sizeof(out));
        if (c.cmd == nullptr) {
            EXPECT_EQ(n, -1) << c.rtc[0] << "/" << c.rtc[1] << "/" << c.rtc[2];
            continue;
        }
        ASSERT_EQ(n, static_cast<int>(strlen(c.cmd))) << c.cmd;
        EXPECT_STREQ(out, c.cmd);
    }
    char tiny[8];
    const int32_t f[RTC_FIELD_COUNT] = {18, 8, 9, 18, 33, 1};
    EXPECT_EQ(rtc_system_set_command(f, tiny, sizeof(tiny)), -1);
}

// --- the chip over the bus ------------------------------------------------------------

class RtcBus : public FakeBusTest
{
  protected:
    void SetUp() override
    {
        FakeBusTest::SetUp();
        memset(RtcDateTime, 0, sizeof(RtcDateTime));
        bus.regs[RTC_ADDR_REALTIME1] = on_the_bus(ChipRegisters, RTC_REALTIME1_LEN);
    }
    std::vector<int32_t> rtc_fields() { return {RtcDateTime, RtcDateTime + RTC_FIELD_COUNT}; }
};

TEST_F(RtcBus, ReadTakesTheSecondOfTwoReadingsAndPrintsIt)
{
    std::string out = capture_stdout([] { EXPECT_EQ(rtc_read_datetime(), 0); });
    EXPECT_EQ(out, "\033[33m[RTC DT] \033[0m18/08/09 18:33:01\r\n");
    EXPECT_EQ(rtc_fields(), (std::vector<int32_t>{18, 8, 9, 18, 33, 1}));
    const std::vector<std::string> wire = {"slave 32", "tenbit 0", "retries 2", "read 7", "read 7"};
    EXPECT_EQ(bus.log(), wire);
}

TEST_F(RtcBus, AFailedReadingLeavesTheLastOneStanding)
{
    const struct {
        int short_reads;
        int rc;
    } cases[] = {{1, 0}, {2, -3}}; // the first reading short only / both short
    for (const auto &c : cases) {
        memset(RtcDateTime, 0, sizeof(RtcDateTime));
        bus.short_reads = c.short_reads;
        std::string out = capture_stdout([&] { EXPECT_EQ(rtc_read_datetime(), c.rc); });
        EXPECT_NE(out.find("rtc_s35390a_read_cmd failed(2)"), std::string::npos);
        EXPECT_EQ(out.find("[RTC DT]") != std::string::npos, c.rc == 0);
        EXPECT_EQ(RtcDateTime[RTC_YEAR], c.rc == 0 ? 18 : 0);
    }
    bus.absent.insert(RTC_ADDR_REALTIME1);
    capture_stdout([] { EXPECT_EQ(rtc_read_datetime(), -3); });
    EXPECT_EQ(RtcDateTime[RTC_YEAR], 0);
}

TEST_F(RtcBus, WriteSendsTheSevenBytesInOneTransfer)
{
    EXPECT_EQ(rtc_write_datetime(123, 8, 9, 18, 33, 1), 0);
    const uint8_t want[RTC_REALTIME1_LEN] = {0x99, 0x08, 0x09, 0x01, 0x18, 0x33, 0x01};
    EXPECT_EQ(bus.written(RTC_ADDR_REALTIME1), on_the_bus(want, RTC_REALTIME1_LEN));
    const std::vector<std::string> wire = {"slave 32", "tenbit 0", "write 7"};
    EXPECT_EQ(bus.log(), wire);

    bus.absent.insert(RTC_ADDR_REALTIME1);
    std::string out = capture_stdout([] { EXPECT_EQ(rtc_write_datetime(18, 1, 1, 0, 0, 0), -3); });
    EXPECT_EQ(out, "\033[31mrtc_s35390a_write_cmd failed(2)\n\033[0m");
}

TEST_F(RtcBus, MissingBusFailsBothDirections)
{
    std::string gone = bus.dir + "/none";
    I2cBusPath = gone.c_str();
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(rtc_read_datetime(), -1); }),
              "\033[31mOpen i2c-0 Failed!\n\033[0m");
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(rtc_write_datetime(18, 1, 1, 0, 0, 0), -1); }),
              "\033[31mOpen i2c-0 Failed!\n\033[0m");
    EXPECT_EQ(RtcDateTime[RTC_YEAR], 0);
}

} // namespace
