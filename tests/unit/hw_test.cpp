#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/watchdog.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/devlink.h"
#include "core/hw.h"
#include "core/runtime.h"
#include "tests/unit/devlink_fake.h"
#include "tests/unit/gpio_fixture.h"
#include "tests/unit/stdout_capture.h"
#include "tests/unit/temp_dir.h"

namespace
{

std::string red(const std::string &text)
{
    return "\033[31m" + text + "\033[0m";
}

// --- serial lines ---------------------------------------------------------------

struct Pty {
    int master = -1, slave = -1;
    char name[64] = "";
    Pty() { EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0); }
    ~Pty()
    {
        close(master);
        close(slave);
    }
};

struct UartCase {
    int baud_code, data_len_code, parity_code;
    speed_t speed;
    tcflag_t csize, parity; // parity: 0, PARENB or PARENB | PARODD
};

const UartCase UartCases[] = {
    {7, 1, 0, B230400, CS8, 0},               // 230400 8N1
    {6, 1, 1, B115200, CS8, PARENB | PARODD}, // odd
    {2, 1, 2, B9600, CS8, PARENB},            // even
    {0, 1, 9, B2400, CS8, PARENB},            // any other parity code: even
    {5, 0, 0, B57600, CS7, 0},                // seven bits
    {3, 0, 1, B19200, CS7, PARENB | PARODD},
};

void expect_raw_line(const struct termios &t, speed_t speed)
{
    EXPECT_EQ(cfgetospeed(&t), speed);
    EXPECT_EQ(cfgetispeed(&t), speed);
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), CREAD | CLOCAL);
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST(UartOpen, SettingsFollowTheCodes)
{
    for (const UartCase &c : UartCases) {
        SCOPED_TRACE(c.baud_code * 100 + c.data_len_code * 10 + c.parity_code);
        struct termios t;
        ASSERT_EQ(uart_termios(c.baud_code, c.data_len_code, c.parity_code, &t), 0);
        expect_raw_line(t, c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, c.csize);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD), c.parity);
    }
}

// A pseudo-terminal always shows eight bits and no parity enable (the kernel's
// pty forces both), so on the line the speed, the raw modes and the odd-parity
// bit are what can be seen.
TEST(UartOpen, TheLineShowsTheSettings)
{
    for (const UartCase &c : UartCases) {
        SCOPED_TRACE(c.baud_code * 100 + c.data_len_code * 10 + c.parity_code);
        Pty pty;
        int fd = uart_open(pty.name, c.baud_code, c.data_len_code, c.parity_code);
        ASSERT_GE(fd, 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        expect_raw_line(t, c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & PARODD, c.parity & PARODD); // the one parity bit a pty keeps
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        close(fd);
    }
}

TEST(UartOpen, DropsStaleInputAndReadsRawBytesAtOnce)
{
    Pty pty;
    // A fresh pty echoes in cooked mode, and that echo of the stale bytes can
    // reach the master after the line is raw; only uart_open's own settings
    // may decide what comes back.
    struct termios quiet;
    ASSERT_EQ(tcgetattr(pty.slave, &quiet), 0);
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &quiet), 0);
    ASSERT_EQ(write(pty.master, "stale", 5), 5);
    int fd = uart_open(pty.name, 6, 1, 0);
    ASSERT_GE(fd, 0);
    char buf[16];
    EXPECT_LE(read(fd, buf, sizeof(buf)), 0); // returns at once with nothing

    // No line end needed and no echo: each byte arrives as sent.
    ASSERT_EQ(write(pty.master, "\x03x", 2), 2);
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_EQ(read(fd, buf, sizeof(buf)), 2);
    EXPECT_EQ(memcmp(buf, "\x03x", 2), 0);
    p = {pty.master, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0);
    close(fd);
}

TEST(UartOpen, RefusesMissingLinesAndBaudCodesOutsideTheTable)
{
    EXPECT_EQ(uart_open("/nonexistent/ttyS5", 6, 1, 0), -1);
    Pty pty;
    for (int code : {-1, 8, 100}) {
        std::string out = capture_stdout([&] { EXPECT_EQ(uart_open(pty.name, code, 1, 0), -1); });
        EXPECT_NE(out.find("uart_open"), std::string::npos);
    }
}

// --- GPIO -------------------------------------------------------------------------

TEST_F(Gpio, ModeSetExportsAndSetsDirectionAlsoWhenExported)
{
    EXPECT_EQ(my_gpio_mode_set(202, 1), 0);
    EXPECT_EQ(file("/export"), "202");
    EXPECT_EQ(file("/gpio202/direction"), "in");
    // A second export of the line is accepted; only the direction matters.
    EXPECT_EQ(my_gpio_mode_set(10, 0), 0);
    EXPECT_EQ(my_gpio_mode_set(10, 0), 0);
    EXPECT_EQ(file("/gpio10/direction"), "out");
}

TEST_F(Gpio, SetLevelWritesOneCharacter)
{
    const struct {
        int level;
        const char *text;
    } cases[] = {{1, "1"}, {0, "0"}, {7, "1"}, {-1, "1"}};
    for (const auto &c : cases) {
        EXPECT_EQ(my_gpio_set_level(10, c.level), 0);
        EXPECT_EQ(file("/gpio10/value"), c.text) << c.level;
    }
}

TEST_F(Gpio, GetLevelIsZeroOnlyForZero)
{
    const struct {
        const char *text;
        int level;
    } cases[] = {{"1\n", 1}, {"0\n", 0}, {"0", 0}, {"", 1}, {"x", 1}};
    for (const auto &c : cases) {
        put("/gpio202/value", c.text);
        EXPECT_EQ(my_gpio_get_level(202), c.level) << '"' << c.text << '"';
    }
}

TEST_F(Gpio, MissingFilesAreReportedWithTheirPath)
{
    std::string v = dir + "/gpio99/value";
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(my_gpio_set_level(99, 1), -1); }),
              red("my_gpio_set_level fopen " + v + " fp null\n"));
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(my_gpio_get_level(99), -1); }),
              red("my_gpio_get_level fopen " + v + " fp null\n"));
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(my_gpio_mode_set(99, 0), -1); }),
              red("my_gpio_mode_set fopen " + dir + "/gpio99/direction fp null\n"));
    std::string gone = dir + "/nowhere";
    GpioSysfsDir = gone.c_str();
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(my_gpio_mode_set(10, 0), -1); }),
              red("my_gpio_mode_set fopen " + gone + "/export fp null\n"));
}

// Open descriptors of this process.
int open_fds()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            n++;
        closedir(d);
    }
    return n;
}

// The launcher loop samples the button and steps the LED all the life of
// the board: the value files stay open and every access sees the line as
// it is now, written and read at the start of the file.
TEST_F(Gpio, ValueFilesStayOpenAndFollowTheLine)
{
    put("/gpio202/value", "1\n");
    EXPECT_EQ(my_gpio_get_level(202), 1);
    EXPECT_EQ(my_gpio_set_level(10, 1), 0);
    const int fds = open_fds();
    for (int i = 0; i < 50; i++) {
        put("/gpio202/value", i % 2 ? "1\n" : "0\n");
        EXPECT_EQ(my_gpio_get_level(202), i % 2) << i;
        EXPECT_EQ(my_gpio_set_level(10, i % 2), 0);
        EXPECT_EQ(file("/gpio10/value"), i % 2 ? "1" : "0") << i;
    }
    EXPECT_EQ(open_fds(), fds);
    // A level written over an input's "0\n" leaves one character changed.
    put("/gpio202/value", "0\n");
    EXPECT_EQ(my_gpio_set_level(202, 1), 0);
    EXPECT_EQ(file("/gpio202/value"), "1\n");
    EXPECT_EQ(my_gpio_get_level(202), 1);
}

// An unexport and export make the value file anew; the export is where the
// old descriptors go.
TEST_F(Gpio, AnExportOpensTheValueFilesAnew)
{
    put("/gpio202/value", "0\n");
    EXPECT_EQ(my_gpio_get_level(202), 0);
    EXPECT_EQ(my_gpio_set_level(10, 1), 0);
    for (const char *v : {"/gpio202/value", "/gpio10/value"})
        ASSERT_EQ(unlink((dir + v).c_str()), 0);
    put("/gpio202/value", "1\n");
    EXPECT_EQ(my_gpio_mode_set(202, 1), 0);
    EXPECT_EQ(my_gpio_get_level(202), 1);
    EXPECT_EQ(my_gpio_mode_set(10, 0), 0);
    EXPECT_EQ(my_gpio_set_level(10, 0), 0);
    EXPECT_EQ(file("/gpio10/value"), "0");
}

// Lines of another GPIO directory are files of their own.
TEST_F(Gpio, AnotherDirectoryIsOpenedAnew)
{
    put("/gpio202/value", "0\n");
    EXPECT_EQ(my_gpio_get_level(202), 0);
    TempDir other;
    ASSERT_TRUE(other.make("gpio-other-"));
    ASSERT_EQ(mkdir((other.path + "/gpio202").c_str(), 0755), 0);
    FILE *fp = fopen((other.path + "/gpio202/value").c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs("1\n", fp);
    fclose(fp);
    GpioSysfsDir = other.path.c_str();
    EXPECT_EQ(my_gpio_get_level(202), 1);
    GpioSysfsDir = dir.c_str();
    EXPECT_EQ(my_gpio_get_level(202), 0);
}

// A value file without offsets takes each level as one character written
// on: a FIFO, or a socket node (the simulated board's LED), where each write
// is one message.
TEST_F(Gpio, ValueFilesWithoutOffsetsGetEveryLevel)
{
    for (bool socket_node : {false, true}) {
        SCOPED_TRACE(socket_node ? "socket node" : "FIFO");
        std::string v = dir + "/gpio10/value";
        unlink(v.c_str());
        int reader = -1;
        int listener = -1;
        if (socket_node) {
            listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
            struct sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", v.c_str());
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
            ASSERT_EQ(listen(listener, 1), 0);
        } else {
            ASSERT_EQ(mkfifo(v.c_str(), 0644), 0);
            reader = open(v.c_str(), O_RDONLY | O_NONBLOCK);
        }
        my_gpio_mode_set(10, 0); // the line's file is new: let go of the last one
        for (int level : {1, 0, 1, 1, 0})
            EXPECT_EQ(my_gpio_set_level(10, level), 0);
        std::string got;
        if (socket_node) {
            reader = accept(listener, nullptr, nullptr);
            char c;
            while (recv(reader, &c, 1, MSG_DONTWAIT) == 1)
                got += c;
            close(listener);
        } else {
            char buf[16];
            ssize_t n = read(reader, buf, sizeof(buf));
            got.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
        }
        EXPECT_EQ(got, "10110");
        close(reader);
    }
}

// --- EEPROM -------------------------------------------------------------------------

using Eeprom = FakeBusTest;

TEST_F(Eeprom, ReadsTheIdentityAreasFromTheirWordAddresses)
{
    const uint8_t mac[EEPROM_MAC_LEN] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const uint8_t serial[EEPROM_SERIAL_LEN] = {18, 8, 9, 10, 33, 1, 0xAB, 0xCD};
    memcpy(bus.eeprom + EEPROM_MAC_WORD, mac, sizeof(mac));
    memcpy(bus.eeprom + EEPROM_SERIAL_WORD, serial, sizeof(serial));

    int fd = eeprom_open();
    ASSERT_GE(fd, 0);
    uint8_t got[EEPROM_SERIAL_LEN + 2];
    memset(got, 0xEE, sizeof(got));
    a24cxx_eeprom_read(fd, EEPROM_MAC_WORD, got, EEPROM_MAC_LEN);
    EXPECT_EQ(memcmp(got, mac, sizeof(mac)), 0);
    EXPECT_EQ(got[EEPROM_MAC_LEN], 0xEE); // nothing beyond the length
    a24cxx_eeprom_read(fd, EEPROM_SERIAL_WORD, got, EEPROM_SERIAL_LEN);
    EXPECT_EQ(memcmp(got, serial, sizeof(serial)), 0);
    devlink_close(fd);

    const std::vector<std::string> wire = {"slave 50", "tenbit 0", "write 1",
                                           "read 6",   "write 1",  "read 8"};
    EXPECT_EQ(bus.log(), wire);
}

TEST_F(Eeprom, MissingBusIsReportedAndReadsAreSkipped)
{
    std::string gone = bus.dir + "/none";
    I2cBusPath = gone.c_str();
    int fd = 0;
    EXPECT_EQ(capture_stdout([&] { fd = eeprom_open(); }), red("Open i2c-0 Failed!\n"));
    EXPECT_EQ(fd, -1);
    uint8_t buf[6] = {0};
    EXPECT_EQ(capture_stdout([&] { a24cxx_eeprom_read(fd, 250, buf, 6); }), "");
    EXPECT_EQ(buf[0], 0);
}

TEST_F(Eeprom, ADeviceThatRefusesTheRequestsIsClosed)
{
    // A character device that is no I2C bus takes the plain ioctl path.
    I2cBusPath = "/dev/null";
    int fd = 0;
    EXPECT_EQ(capture_stdout([&] { fd = eeprom_open(); }), "Changed SLAVE ADDR Failed!\n");
    EXPECT_EQ(fd, -1);
}

TEST_F(Eeprom, FailedTransfersEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, GW_DEATH_TEST_STYLE);
    uint8_t buf[6];
    // The console is standard output; the death test reads standard error.
    bus.absent.insert(0x50);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            a24cxx_eeprom_read(eeprom_open(), 250, buf, 6);
        },
        ::testing::ExitedWithCode(255), "a24cxx_eeprom_read failed\\(1\\)");
    bus.absent.clear();
    bus.reads_fail = true;
    EXPECT_EXIT(
        {
            dup2(2, 1);
            a24cxx_eeprom_read(eeprom_open(), 250, buf, 6);
        },
        ::testing::ExitedWithCode(255), "a24cxx_eeprom_read failed\\(2\\)");
}

// --- device layer ---------------------------------------------------------------------

TEST(Devlink, WatchdogRequestsCarryTheirValues)
{
    FakeBus node;
    int fd = devlink_open(node.path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int timeout = 10;
    EXPECT_EQ(devlink_ioctl(fd, WDIOC_SETTIMEOUT, &timeout), 0);
    EXPECT_EQ(timeout, 10);
    // Nothing answers a keep-alive, so no reply is left over for the next
    // request to take for its own.
    EXPECT_EQ(devlink_ioctl(fd, WDIOC_KEEPALIVE, 0), 0);
    timeout = 0;
    EXPECT_EQ(devlink_ioctl(fd, WDIOC_GETTIMEOUT, &timeout), 0);
    EXPECT_EQ(timeout, 10);
    EXPECT_EQ(devlink_ioctl(fd, TIOCGWINSZ, 0), -1); // no such request on a device
    EXPECT_EQ(errno, ENOTTY);
    devlink_close(fd);
    const std::vector<std::string> wire = {"settimeout 10", "keepalive 0", "gettimeout 10"};
    EXPECT_EQ(node.log(), wire);
}

// A node whose reader does not keep up (the simulator reads some only now
// and then) fails the call once its queue is full instead of stalling the
// caller: the launcher loop feeding the watchdog must never hang on it.
TEST(Devlink, AFullNodeFailsTheCallInsteadOfBlocking)
{
    TempDir dir;
    ASSERT_TRUE(dir.make("devlink-full-"));
    std::string path = dir.path + "/watchdog";
    int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int fd = devlink_open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    int sent = 0;
    while (sent < 100000 && devlink_ioctl(fd, WDIOC_KEEPALIVE, 0) == 0)
        sent++;
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 100000); // the queue filled and the call said so
    devlink_close(fd);
    close(listener);
}

TEST(Devlink, PlainFilesAreReadAndWrittenDirectly)
{
    char path[] = "/tmp/devlink-file-XXXXXX";
    int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    close(tmp);
    int fd = devlink_open(path, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(devlink_write(fd, "abc", 3), 3);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    char buf[8];
    EXPECT_EQ(devlink_read(fd, buf, sizeof(buf)), 3);
    devlink_close(fd);
    unlink(path);
}

// The emulator side of a socketpair, answering by hand.
struct Pair {
    int gw = -1, dev = -1;
    Pair()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        gw = sv[0];
        dev = sv[1];
    }
    ~Pair()
    {
        close(gw);
        if (dev >= 0)
            close(dev);
    }
};

TEST(Devlink, AnOverlongReplyNeverOverrunsTheCallersBuffer)
{
    Pair p;
    // Answer before asking: the reply waits in the socket for the request.
    uint8_t reply[4 + 16] = {16, 0, 0, 0};
    memset(reply + 4, 0x77, 16);
    ASSERT_EQ(send(p.dev, reply, sizeof(reply), 0), static_cast<ssize_t>(sizeof(reply)));
    uint8_t buf[4 + 4];
    memset(buf, 0xEE, sizeof(buf));
    EXPECT_EQ(devlink_read(p.gw, buf, 4), 4);
    EXPECT_EQ(buf[3], 0x77);
    EXPECT_EQ(buf[4], 0xEE);
}

TEST(Devlink, ErrorsOfTheDeviceAndAGoneDeviceFailTheCall)
{
    Pair p;
    uint8_t nack[4] = {static_cast<uint8_t>(-ENXIO), 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(send(p.dev, nack, sizeof(nack), 0), 4);
    EXPECT_EQ(devlink_write(p.gw, "\x01", 1), -1);
    EXPECT_EQ(errno, ENXIO);
    close(p.dev);
    p.dev = -1;
    uint8_t buf[4];
    EXPECT_EQ(devlink_read(p.gw, buf, sizeof(buf)), -1);
    EXPECT_EQ(devlink_ioctl(p.gw, I2C_SLAVE, 0x50), -1);
}

TEST(Devlink, ASilentDeviceFailsTheCallInsteadOfHanging)
{
    Pair p;
    uint8_t buf[4];
    EXPECT_EQ(devlink_read(p.gw, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EIO);
}

} // namespace

TEST(UartLineText, ParsesWhatTheDriverCanSet)
{
    struct Case {
        const char *text;
        int rc;
        UartLine line;
        const char *formatted;
    };
    const Case cases[] = {
        {"", 0, UART_LINE_DEFAULT, "115200,8,N,1"},
        {"9600,7,E,1", 0, {9600, 7, UART_PARITY_EVEN, 1, UART_FLOW_NONE}, "9600,7,E,1"},
        {"19200,8,o,2", 0, {19200, 8, UART_PARITY_ODD, 2, UART_FLOW_NONE}, "19200,8,O,2"},
        {"921600,5,S,1,H",
         0,
         {921600, 5, UART_PARITY_SPACE, 1, UART_FLOW_RTSCTS},
         "921600,5,S,1,H"},
        {"2400,8,N,1,X", 0, {2400, 8, UART_PARITY_NONE, 1, UART_FLOW_XONXOFF}, "2400,8,N,1,X"},
        {"12345,8,N,1", -1, {}, nullptr},
        {"9600,9,N,1", -1, {}, nullptr},
        {"9600,4,N,1", -1, {}, nullptr},
        {"9600,8,Q,1", -1, {}, nullptr},
        {"9600,8,N,3", -1, {}, nullptr},
        {"9600,8,N", -1, {}, nullptr},
        {"9600,8,N,1,", -1, {}, nullptr},
        {"9600,8,N,1 ", -1, {}, nullptr},
        {"-9600,8,N,1", -1, {}, nullptr},
        {"999999999999,8,N,1", -1, {}, nullptr},
    };
    for (const Case &c : cases) {
        UartLine got = {1, 1, 1, 1, 1};
        ASSERT_EQ(uart_line_parse(c.text, &got), c.rc) << c.text;
        if (c.rc != 0) {
            EXPECT_EQ(got.baud, 1u) << "left untouched: " << c.text;
            continue;
        }
        EXPECT_EQ(got.baud, c.line.baud) << c.text;
        EXPECT_EQ(got.data_bits, c.line.data_bits) << c.text;
        EXPECT_EQ(got.parity, c.line.parity) << c.text;
        EXPECT_EQ(got.stop_bits, c.line.stop_bits) << c.text;
        EXPECT_EQ(got.flow, c.line.flow) << c.text;
        char text[UART_LINE_TEXT_SIZE];
        uart_line_format(&got, text);
        EXPECT_STREQ(text, c.formatted);
    }
}

TEST(UartLineText, TermiosOfALine)
{
    termios tio;
    UartLine l = {9600, 7, UART_PARITY_EVEN, 2, UART_FLOW_RTSCTS};
    ASSERT_EQ(uart_line_termios(&l, &tio), 0);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
    EXPECT_TRUE(tio.c_cflag & PARENB);
    EXPECT_FALSE(tio.c_cflag & PARODD);
    EXPECT_TRUE(tio.c_cflag & CSTOPB);
    EXPECT_TRUE(tio.c_cflag & CRTSCTS);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    // The default is what uart_open gives for 115200 8N1.
    termios legacy;
    ASSERT_EQ(uart_termios(6, 1, 0, &legacy), 0);
    ASSERT_EQ(uart_line_termios(&UART_LINE_DEFAULT, &tio), 0);
    EXPECT_EQ(tio.c_cflag, legacy.c_cflag);
    EXPECT_EQ(tio.c_iflag, legacy.c_iflag);
    EXPECT_EQ(cfgetispeed(&tio), cfgetispeed(&legacy));
}
