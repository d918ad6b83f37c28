// Replies of the AT commands as the host sees them on its end of the line.
// The settings file lives in a directory of the test's own; the commands that
// reboot, remove files or ping run on the simulated board only.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "at_port_fixture.h"
#include "atgw/at.h"
#include "core/runtime.h"
#include "stdout_capture.h"
#include "system/settings.h"
#include "tests/unit/file_text.h"
#include "tests/unit/temp_dir.h"

namespace
{

const uint8_t TestMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

class AtCommandTest : public ::testing::Test
{
  protected:
    HostPort ends;
    TempDir tmp;
    std::string dir;
    std::string ini;

    static void SetUpTestSuite() { mutex_init_all(); }

    void SetUp() override
    {
        ends.open_pair();
        nATC_Fd = ends.port;

        ASSERT_TRUE(tmp.make("gw_at_"));
        dir = tmp.path;
        ini = dir + "/tmr.ini";
        SettingsFilePath = ini.c_str();

        set_at_test_settings(TestMac);
    }
    void TearDown() override
    {
        ends.close_pair();
        nATC_Fd = -1;
        SettingsFilePath = SETTINGS_FILE;
    }

    // The line as the interpreter hands it over, and what the host reads back.
    std::string command(const char *text)
    {
        char line[AT_LINE_SIZE];
        snprintf(line, sizeof(line), "%s", text);
        at_upper_command(line);
        capture_stdout([&] { at_dispatch(line); }); // save messages stay off the report
        return host_received();
    }
    std::string host_received() { return ends.received(); }
    bool saved() { return access(ini.c_str(), F_OK) == 0; }
    std::string ini_text() { return slurp(ini); }
};

struct ReplyCase {
    const char *line;
    const char *reply;
};

TEST_F(AtCommandTest, RepliesByteForByte)
{
    const ReplyCase cases[] = {
        {"AT", "\r\nOK\r\n"},
        {"at", "\r\nOK\r\n"},
        {"ATI", "\r\nIllegal Command\r\nERROR\r\n"},
        {"ATE0", "\r\nIllegal Command\r\nERROR\r\n"},
        {"HELLO", "\r\nIllegal Command\r\nERROR\r\n"},
        {"", "\r\nIllegal Command\r\nERROR\r\n"},
        {"AT+GET_DNS1", "\r\n8.8.8.8\r\nOK\r\n"},
        {"AT+GET_DNS1X", "\r\n8.8.8.8\r\nOK\r\n"},
        {"at+get_dns2", "\r\n8.8.4.4\r\nOK\r\n"},
        {"AT+GET_IP_ADDR", "\r\n192.168.127.253\r\nOK\r\n"},
        {"AT+GET_NETMASK", "\r\n255.255.255.0\r\nOK\r\n"},
        {"AT+GET_GATEWAY", "\r\n192.168.127.254\r\nOK\r\n"},
        {"AT+GET_IP_MODE", "\r\nDHCP\r\nOK\r\n"},
        {"at+get_mac", "\r\n00-1A-2B-3C-4D-5E\r\nOK\r\n"},
        {"AT+VER", "FW V1.0B013.0\r\n20180809103301\r\n"},
        {"AT+GET_DNS_IP=localhost", "\r\n127.0.0.1\r\nOK\r\n"},
        {"AT+GET_DNS_IP=10.20.30.40", "\r\n10.20.30.40\r\nOK\r\n"},
        {"AT+SET_NETMASK=255.255.255.255", "\r\nERROR\r\n"},
        {"AT+SET_DNS1=abc", "\r\nERROR\r\n"},
        {"AT+SET_DNS1=", "\r\nERROR\r\n"},
        {"AT+SET_DNS2=0.0.0.0", "\r\nERROR\r\n"},
        {"AT+SET_IP_ADDR=1.2.3.256", "\r\nERROR\r\n"},
        {"AT+SET_GATEWAY=", "\r\nERROR\r\n"},
        {"AT+SET_IP_MODE=2", "\r\nParametr (2)\r\nERROR\r\n"},
        {"AT+SET_IP_MODE=-7", "\r\nParametr (-7)\r\nERROR\r\n"},
        {"AT+ECHO=2", "\r\nERROR\r\n"},
        {"AT+ECHO=", "\r\nERROR\r\n"},
    };
    for (const ReplyCase &c : cases)
        EXPECT_EQ(command(c.line), c.reply) << c.line;
    EXPECT_FALSE(saved()) << "getters and refusals never write the settings";
}

TEST_F(AtCommandTest, AuthNamesAContactWithoutOk)
{
    std::string r = command("AT+AUTH=anything");
    ASSERT_GT(r.size(), 10u);
    EXPECT_EQ(r.substr(0, 8), "\r\nAuth: ");
    EXPECT_EQ(r.substr(r.size() - 2), "\r\n");
    EXPECT_EQ(r.find("OK"), std::string::npos);
}

struct SetterCase {
    const char *set;
    const char *get;
    const char *value;
};

TEST_F(AtCommandTest, AddressSettersSaveOnlyOnChange)
{
    const SetterCase cases[] = {
        {"AT+SET_DNS1=", "AT+GET_DNS1", "1.2.3.4"},
        {"AT+SET_DNS2=", "AT+GET_DNS2", "9.9.9.9"},
        {"AT+SET_IP_ADDR=", "AT+GET_IP_ADDR", "192.168.1.10"},
        {"AT+SET_NETMASK=", "AT+GET_NETMASK", "255.255.0.0"},
        {"AT+SET_GATEWAY=", "AT+GET_GATEWAY", "192.168.1.1"},
    };
    for (const SetterCase &c : cases) {
        SCOPED_TRACE(c.set);
        std::string set = std::string(c.set) + c.value;
        unlink(ini.c_str());
        EXPECT_EQ(command(set.c_str()), "\r\nOK\r\n");
        ASSERT_TRUE(saved());
        EXPECT_EQ(command(c.get), std::string("\r\n") + c.value + "\r\nOK\r\n");

        unlink(ini.c_str());
        EXPECT_EQ(command(set.c_str()), "\r\nOK\r\n");
        EXPECT_FALSE(saved()) << "an unchanged value writes nothing";
    }
    command("AT+SET_IP_ADDR=192.168.1.11");
    EXPECT_NE(ini_text().find("\r\nIP=192.168.1.11\r\n"), std::string::npos);
}

TEST_F(AtCommandTest, ModeAndEchoSaveOnlyOnChange)
{
    EXPECT_EQ(command("AT+SET_IP_MODE=1"), "\r\nOK\r\n");
    EXPECT_FALSE(saved());
    EXPECT_EQ(command("AT+SET_IP_MODE="), "\r\nOK\r\n"); // empty reads as 0: static
    EXPECT_TRUE(saved());
    EXPECT_EQ(command("AT+GET_IP_MODE"), "\r\nStatic IP\r\nOK\r\n");
    EXPECT_NE(ini_text().find("DHCP=0\r\n"), std::string::npos);

    unlink(ini.c_str());
    EXPECT_EQ(command("AT+ECHO=0"), "\r\nOK\r\n");
    EXPECT_FALSE(saved());
    EXPECT_EQ(command("AT+ECHO=1"), "\r\nOK\r\n");
    EXPECT_TRUE(saved());
    EXPECT_NE(ini_text().find("Echo=1\r\n"), std::string::npos);
    unlink(ini.c_str());
    EXPECT_EQ(command("AT+ECHO=1"), "\r\nOK\r\n");
    EXPECT_EQ(command("AT+ECHO=5"), "\r\nERROR\r\n");
    EXPECT_FALSE(saved());
    pthread_mutex_lock(&mx_EEPROM);
    EXPECT_EQ(DeviceSettings.echo, 1);
    pthread_mutex_unlock(&mx_EEPROM);
}

TEST_F(AtCommandTest, LongReplyLeavesInOneWholeWrite)
{
    std::string data(1219 - 10, 'A');
    at_reply("\r\n%s\r\nOK\r\n", data.c_str());
    EXPECT_EQ(host_received(), "\r\n" + data + "\r\nOK\r\n");
}

TEST_F(AtCommandTest, HostThatStopsReadingDoesNotHoldTheThread)
{
    std::string block(AT_REPLY_SIZE - 1, 'x');
    while (write(nATC_Fd, block.data(), block.size()) > 0) {
    }                              // the line is full
    at_reply("%s", block.c_str()); // returns although nobody reads
    EXPECT_GT(host_received().size(), 0u);
}

struct LogCase {
    const char *line;
    const char *console;
};

TEST(AtLogLine, ShortLinesWholeLongLinesCutSecretsMasked)
{
    const LogCase cases[] = {
        {"AT", "atcomm >> AT\n"},
        {"AT+SET_IP_ADDR=192.168.127.25", "atcomm >> AT+SET_IP_ADDR=192.168.127.25\n"},
        {"AT+SET_IP_ADDR=192.168.127.253", "*atcomm >> AT+SET_IP_ADDR=192.168.127.253\r\n"},
        {"AT+SET_TCP_DATA=1,10,00112233445566778899",
         "*atcomm >> AT+SET_TCP_DATA=1,10,001122334\r\n"},
        {"AT+SET_FTP_LOGIN_PROFILE=u,pw", "atcomm >> AT+SET_FTP_LOGIN_PROFILE=u,**\n"},
        {"AT+SET_FTP_LOGIN_PROFILE=u,secret", "*atcomm >> AT+SET_FTP_LOGIN_PROFILE=u,***\r\n"},
        {"AT+SET_FTP_LOGIN_PROFILE=nocomma", "*atcomm >> AT+SET_FTP_LOGIN_PROFILE=nocom\r\n"},
    };
    for (const LogCase &c : cases)
        EXPECT_EQ(capture_stdout([&] { at_log_line(c.line); }), c.console) << c.line;
}

} // namespace
