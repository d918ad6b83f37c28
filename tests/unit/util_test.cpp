#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"
#include "tests/unit/temp_dir.h"

namespace
{

// Runs `fn` with standard output sent to a pipe and returns what it wrote.
template <class Fn> std::string capture_stdout(Fn fn)
{
    // Text already waiting in stdio has to leave through the real descriptor first, or it would
    // turn up in the captured string.
    fflush(stdout);
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    int saved = dup(STDOUT_FILENO);
    dup2(pipefd[1], STDOUT_FILENO);
    fn();
    // Output to a pipe may still sit in the stdio buffer; it must be flushed before descriptor 1
    // is restored, or it would go to the real output and be missing from the result.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // The dup2 above closed the copy in descriptor 1, and this closes the last write end. With one
    // left open, the read loop would block instead of seeing the end.
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    return out;
}

class UtilTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { mutex_init_all(); }
};

TEST_F(UtilTest, ColouredPrintsFrameTheMessage)
{
    EXPECT_EQ(capture_stdout([] { print_red("x"); }), "\033[31mx\033[0m");
    EXPECT_EQ(capture_stdout([] { print_green("%d", 7); }), "\033[32m7\033[0m");
    EXPECT_EQ(capture_stdout([] { print_yellow("a\n"); }), "\033[33ma\n\033[0m");
}

TEST_F(UtilTest, OverlongColouredMessageIsCutButStillReset)
{
    std::string big(PRINT_BUF_SIZE * 2, 'z');
    std::string out = capture_stdout([&] { print_red("%s", big.c_str()); });
    // The colour code takes 5 bytes and the reset 4, so 9 is the least a framed message can have.
    // The check is fatal because the substr calls below rely on that length.
    ASSERT_GE(out.size(), 9u);
    EXPECT_EQ(out.substr(0, 5), "\033[31m");
    EXPECT_EQ(out.substr(out.size() - 4), "\033[0m");
    // Without the 5-byte colour code, the cut text and its reset together stay within the buffer
    // less its terminator.
    EXPECT_LE(out.size() - 5, PRINT_BUF_SIZE - 1);
}

// Each write to a datagram-like socket is one record: what one print writes
// at a time can be read back write by write.
template <class Fn> std::vector<std::string> capture_writes(Fn fn)
{
    fflush(stdout);
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    int saved = dup(STDOUT_FILENO);
    dup2(sv[1], STDOUT_FILENO);
    fn();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(sv[1]);
    std::vector<std::string> writes;
    // A record longer than the read buffer would lose its tail, so this leaves room beyond the
    // longest expected write of 5 + PRINT_BUF_SIZE - 1 bytes.
    char buf[PRINT_BUF_SIZE * 2];
    ssize_t n;
    while ((n = read(sv[0], buf, sizeof(buf))) > 0)
        writes.emplace_back(buf, static_cast<size_t>(n));
    close(sv[0]);
    return writes;
}

TEST_F(UtilTest, ColouredMessageIsOneWrite)
{
    // Two writes would let another thread's line fall between the colour
    // code and the text.
    std::string big(PRINT_BUF_SIZE * 2, 'z');
    // Sizes are colour code, text and reset: "a line\n" has 7 bytes, giving 16. In the cut case
    // the reset is already inside PRINT_BUF_SIZE - 1, so no further 4 is added.
    const struct {
        const char *name;
        std::function<void()> print;
        size_t size;
    } cases[] = {
        {"red", [] { print_red("x"); }, 5 + 1 + 4},
        {"green", [] { print_green("%s\n", "a line"); }, 5 + 7 + 4},
        {"cut to the buffer", [&] { print_yellow("%s", big.c_str()); }, 5 + PRINT_BUF_SIZE - 1},
    };
    for (const auto &c : cases) {
        std::vector<std::string> w = capture_writes(c.print);
        ASSERT_EQ(w.size(), 1u) << c.name;
        EXPECT_EQ(w[0].size(), c.size) << c.name;
        EXPECT_EQ(w[0].substr(w[0].size() - 4), "\033[0m") << c.name;
    }
}

// Lines gathered by a hold leave in one write, in the order printed; lines
// printed while it is paused go out at once, and a hold that fills is
// written before the line that does not fit.
TEST_F(UtilTest, HoldGathersLinesIntoOneWriteInOrder)
{
    char buf[64];
    ConsoleHold h = {buf, sizeof(buf), 0, 0};
    std::vector<std::string> w = capture_writes([&] {
        console_hold_begin(&h);
        print_plain("a %d\n", 1);
        print_green("b\n");
        console_write("c\n", 2);
        EXPECT_EQ(console_hold_pause(), &h);
        print_plain("direct\n");
        console_hold_begin(&h);
        print_plain("d\n");
        EXPECT_EQ(console_hold_end(), &h);
        print_plain("after\n");
    });
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], "direct\n");
    EXPECT_EQ(w[1], "a 1\n\033[32mb\n\033[0mc\nd\n");
    EXPECT_EQ(w[2], "after\n");
    EXPECT_EQ(h.len, 0u);

    char small[16];
    ConsoleHold f = {small, sizeof(small), 0, 0};
    std::string wide(20, 'w');
    w = capture_writes([&] {
        console_hold_begin(&f);
        print_plain("123456789\n");
        print_plain("abcdefghi\n");
        print_plain("%s", wide.c_str());
        console_hold_end();
    });
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], "123456789\n");
    EXPECT_EQ(w[1], "abcdefghi\n");
    EXPECT_EQ(w[2], wide);
}

TEST_F(UtilTest, HexDumpAndBanner)
{
    const uint8_t mac[] = {0x00, 0x1A, 0xFF};
    EXPECT_EQ(capture_stdout([&] { print_hex_bytes("MAC ", mac, 3); }), "MAC  [00][1A][FF]\n");
    EXPECT_EQ(capture_stdout([] { print_banner(">> Misc Thread ..."); }),
              "\033[43m>> Misc Thread ...\033[40m\n");
}

TEST(Util, IpToStrUsesMemoryOrder)
{
    uint8_t b[4] = {192, 168, 127, 253};
    uint32_t a;
    // Copying the bytes keeps their order in memory, so the expected text is the same on
    // little-endian and big-endian machines.
    memcpy(&a, b, 4);
    EXPECT_STREQ(ip_to_str(a), "192.168.127.253");
    EXPECT_STREQ(ip_to_str(0), "0.0.0.0");
    EXPECT_STREQ(ip_to_str(inet_addr("255.255.255.255")), "255.255.255.255");
}

TEST(Util, HexConversions)
{
    uint8_t out[4] = {0};
    EXPECT_EQ(hex_to_bytes("0aFF", out, 4), 2);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    // The count is in digits, not bytes: 4 digits give 2 bytes, and with 3 the unpaired last digit
    // is dropped.
    EXPECT_EQ(hex_to_bytes("0aFF", out, 3), 1);
    // Characters that are not hex digits do not fail the call. They count as zero, so "zz" yields
    // one byte that replaces the 0x0A left from above.
    EXPECT_EQ(hex_to_bytes("zz", out, 2), 1);
    EXPECT_EQ(out[0], 0x00);

    char text[5] = "....";
    const uint8_t bytes[] = {0x0A, 0xFF};
    EXPECT_EQ(bytes_to_hex(bytes, text, 2), 4);
    EXPECT_STREQ(text, "0AFF");

    // Six pairs and five colons make 17 characters, plus the terminator.
    char mac[18];
    const uint8_t m[] = {0, 1, 0xAB, 0xCD, 0xEF, 0x10};
    format_mac(m, mac);
    EXPECT_STREQ(mac, "00:01:AB:CD:EF:10");

    char up[6] = "";
    to_upper_copy("at+v1", up, 5);
    EXPECT_EQ(std::string(up, 5), "AT+V1");
}

TEST(Util, Crc16ModbusCheckValues)
{
    // The explicit length 6 keeps the zero bytes of the second row in the string. Empty input
    // leaves the start value 0xFFFF untouched.
    struct {
        std::string bytes;
        uint8_t high, low;
    } cases[] = {
        {"123456789", 0x4B, 0x37},
        {std::string("\x01\x03\x00\x00\x00\x01", 6), 0x0A, 0x84},
        {"", 0xFF, 0xFF},
    };
    for (const auto &c : cases) {
        uint8_t hi = 0, lo = 0;
        crc16_modbus(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), &hi, &lo);
        EXPECT_EQ(hi, c.high) << c.bytes;
        EXPECT_EQ(lo, c.low) << c.bytes;
        // Feeding the bytes singly must give the same CRC as the block call, with the high byte on
        // top: 0x4B and 0x37 make 0x4B37.
        uint16_t crc = CRC16_MODBUS_INIT;
        for (char ch : c.bytes)
            crc = crc16_modbus_update(crc, static_cast<uint8_t>(ch));
        EXPECT_EQ(crc, (c.high << 8) | c.low) << c.bytes;
    }
}

TEST_F(UtilTest, BaudCodes)
{
    const int rates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(baud_to_index(rates[i]), i);
    std::string out = capture_stdout([] { EXPECT_EQ(baud_to_index(1200), -1); });
    EXPECT_EQ(out, "\033[31mUnKnow BaudRate '1200' \n\033[0m");
}

// A garbled clock reading ("8--+900810:33:01" from the date parser) gives a
// wrong stamp; under the sanitizers it used to be a signed overflow.
TEST(Util, PackedDateTimeOfGarbledFieldsIsDefined)
{
    EXPECT_EQ(dt_second(dt_pack(18, 1, 1, 0, 0, 59)), 59);
    // An hour of 900810 times 3600 is 3242916000, above the largest 32-bit signed value; the other
    // rows use a large negative hour and the largest minute and second.
    const int garbled[][6] = {
        {8, 0, 0, 900810, 33, 1},
        {0, 1, 1, -1305424328, 0, 0},
        {0, 1, 1, 0, 2147483647, 2147483647},
    };
    for (const auto &g : garbled)
        (void)dt_pack(g[0], g[1], g[2], g[3], g[4], g[5]);
}

TEST(Util, PackedDateTimeOrderAndFields)
{
    PackedDateTime later = dt_pack(18, 6, 28, 11, 30, 0);
    EXPECT_GT(later, dt_pack(18, 6, 27, 23, 59, 59));
    EXPECT_EQ(dt_year(later), 18);
    EXPECT_EQ(dt_month(later), 6);
    EXPECT_EQ(dt_day(later), 28);
    EXPECT_EQ(dt_hour(later), 11);
    EXPECT_EQ(dt_minute(later), 30);
    EXPECT_EQ(dt_second(later), 0);
    // 87 years of 372 days plus 371 make day 32735, which still fits in the 15 bits above the 17
    // bits of time.
    PackedDateTime top = dt_pack(87, 12, 31, 23, 59, 59);
    EXPECT_EQ(dt_year(top), 87);
    EXPECT_EQ(dt_second(top), 59);
}

TEST(Util, AddSecondsAcrossYearEnd)
{
    PackedDateTime fwd = dt_add_seconds(dt_pack(18, 12, 31, 20, 0, 0), 28800);
    // The upper bits count days in years of 372, twelve months of 31, and the lower 17 bits hold
    // the second of the day. Here 72000 + 28800 = 100800, less 86400 leaves 14400 on the next day.
    EXPECT_EQ(fwd >> 17, 19u * 372u);
    EXPECT_EQ(fwd & 0x1FFFF, 14400u);
    EXPECT_EQ(fwd, dt_pack(19, 1, 1, 4, 0, 0));

    // Going back borrows a day: 10800 - 28800 = -18000, plus 86400 is 68400, which is 19:00.
    PackedDateTime back = dt_add_seconds(dt_pack(18, 1, 1, 3, 0, 0), -28800);
    EXPECT_EQ(dt_year(back), 17);
    EXPECT_EQ(dt_month(back), 12);
    EXPECT_EQ(dt_day(back), 31);
    EXPECT_EQ(dt_hour(back), 19);

    // Several days at once, and a whole day exactly.
    EXPECT_EQ(dt_add_seconds(dt_pack(18, 1, 1, 0, 0, 0), 3 * 86400 + 61),
              dt_pack(18, 1, 4, 0, 1, 1));
    EXPECT_EQ(dt_add_seconds(dt_pack(18, 1, 1, 23, 59, 59), 1), dt_pack(18, 1, 2, 0, 0, 0));
}

TEST_F(UtilTest, PrintsPackedDate)
{
    EXPECT_EQ(capture_stdout([] { dt_print(dt_pack(18, 8, 9, 18, 33, 1)); }),
              "18/08/09 18:33:01\r\n");
}

class LogDirTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, which with an empty dir would create its
        // entries in the file system root.
        ASSERT_TRUE(tmp.make("gwlog"));
        dir = tmp.path;
    }
    TempDir tmp;
    std::string dir;
};

TEST_F(LogDirTest, FileSizeOfAFileAndOfNone)
{
    int fd = open((dir + "/20181231200000").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    EXPECT_EQ(file_size((dir + "/20181231200000").c_str()), 3);
    EXPECT_EQ(file_size((dir + "/none").c_str()), -1);
}

// A packet socket hands out one message a read, so the reads below see the
// bytes in pieces, as from a slow device.
TEST(Util, ReadFullGathersPiecesUntilFullOrTheEnd)
{
    // Asking for 10 takes 4 + 4 + 2 bytes and stops inside the third piece, while asking for 20
    // meets the end of input and returns the 12 that came.
    struct Case {
        size_t want;
        ssize_t got;
    } cases[] = {{10, 10}, {12, 12}, {20, 12}};
    for (const Case &c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        for (const char *piece : {"abcd", "efgh", "ijkl"})
            ASSERT_TRUE(write_full(sv[1], piece, 4));
        // Without this end of input, the request for 20 bytes would wait for more.
        shutdown(sv[1], SHUT_WR);
        char buf[20] = {};
        EXPECT_EQ(read_full(sv[0], buf, c.want), c.got) << c.want;
        EXPECT_EQ(std::string(buf, static_cast<size_t>(c.got)),
                  std::string("abcdefghijkl").substr(0, static_cast<size_t>(c.got)));
        close(sv[0]);
        close(sv[1]);
    }
    char b;
    EXPECT_EQ(read_full(-1, &b, 1), -1);
}

TEST(Util, MonotonicClockAdvances)
{
    uint64_t a = get_time_ms();
    usleep(20000);
    uint64_t b = get_time_ms();
    // Allows one millisecond of slack, and sets no upper bound because a busy machine may sleep
    // longer.
    EXPECT_GE(b - a, 19u);
}

} // namespace

TEST(Util, FormValuesUnescapeOrAreRefused)
{
    struct Case {
        const char *in;
        size_t out_size;
        int rc;
        const char *out;
    } cases[] = {
        {"Hall+3%3C1%3e", 16, 9, "Hall 3<1>"},
        {"", 1, 0, ""},
        {"%", 16, -1, ""},
        {"ab%4", 16, -1, ""},
        {"%zz", 16, -1, ""},
        {"abcd", 4, -1, ""},
        {"abc", 4, 3, "abc"},
    };
    for (const Case &c : cases) {
        char out[16] = "";
        int rc = form_unescape(c.in, strlen(c.in), out, c.out_size);
        EXPECT_EQ(rc, c.rc) << c.in;
        if (rc >= 0) {
            EXPECT_STREQ(out, c.out) << c.in;
        }
    }
    // Only `len` bytes are read: a value ends at its separator, not at a zero.
    char out[8];
    EXPECT_EQ(form_unescape("a%41&b", 4, out, sizeof(out)), 2);
    EXPECT_STREQ(out, "aA");
    EXPECT_EQ(form_unescape("a%4&b", 3, out, sizeof(out)), -1);
}
