#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "stdout_capture.h"
#include "system/settings.h"
#include "tests/unit/file_text.h"
#include "tests/unit/temp_dir.h"

namespace
{

// Lines of a CRLF text; a piece without its CRLF is returned with a marker.
std::vector<std::string> crlf_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        // For "a\r\nb" the first pass stores "a" and moves to offset 3, and the second finds no
        // CRLF and stores "<unterminated>b". A text that ends in CRLF gives no empty last entry,
        // because the offset then equals the size.
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back("<unterminated>" + text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

class SettingsTest : public ::testing::Test
{
  protected:
    // GoogleTest calls this once before the first test of the suite, so the runtime's mutexes are
    // set up before any load or save.
    static void SetUpTestSuite() { mutex_init_all(); }

    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, which would otherwise run with
        // SettingsFilePath still naming the default file.
        ASSERT_TRUE(tmp.make("gw-settings-"));
        dir = tmp.path;
        path = dir + "/tmr.ini";
        // The global borrows the buffer of the member string, so path must stay unmodified during
        // a test. TearDown points the global back at the constant before the fixture and its
        // string are destroyed.
        SettingsFilePath = path.c_str();
        memset(&DeviceSettings, 0, sizeof(DeviceSettings));
    }
    void TearDown() override { SettingsFilePath = SETTINGS_FILE; }

    std::string load()
    {
        return capture_stdout([] { load_eeprom(); });
    }
    int save()
    {
        int rc = 0;
        // The result leaves the capture through a reference, and the printed text is dropped.
        // Tests that need both call save_eeprom inside their own capture.
        capture_stdout([&] { rc = save_eeprom(); });
        return rc;
    }

    TempDir tmp;
    std::string dir;
    std::string path;
};

TEST_F(SettingsTest, MissingFileGetsTheDefaults)
{
    load();
    std::string text = slurp(path);
    std::vector<std::string> lines = crlf_lines(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(SETTING_COUNT)) << text;
    EXPECT_EQ(lines[0], "Echo=0");
    EXPECT_EQ(lines[4], "IP=192.168.127.253");
    EXPECT_EQ(lines[7], "TCP-Client-IP-1=0.0.0.0");
    EXPECT_EQ(lines[8], "TCP-Client-Port-1=0");
    EXPECT_EQ(lines[16], "TCP-Client-Port-5=0");
    EXPECT_EQ(lines[27], "Halcor-CloudName=" DEFAULT_CLOUD_NAME);
    EXPECT_EQ(lines[28], "Halcor-Duration=30");
    // The bridge keys follow the first 29 lines, where an older build
    // never looks for a key of its own.
    const std::vector<std::string> added(lines.begin() + 29, lines.end());
    EXPECT_EQ(added, (std::vector<std::string>{
                         "VCOM-Protocol-1=raw", "VCOM-Protocol-2=raw", "VCOM-Protocol-3=raw",
                         "VCOM-Line-1=115200,8,N,1", "VCOM-Line-2=115200,8,N,1",
                         "VCOM-Line-3=115200,8,N,1", "Modbus-Exceptions=0", "Modbus-Timeout-1=6000",
                         "Modbus-Timeout-2=6000", "Modbus-Timeout-3=6000"}));
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1); // no bare line feeds
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), SETTING_COUNT);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    EXPECT_EQ(DeviceSettings.dhcp, 1);
    EXPECT_EQ(DeviceSettings.gateway, inet_addr("192.168.127.254"));
    EXPECT_EQ(DeviceSettings.uartBaudRate, 7);
    EXPECT_EQ(DeviceSettings.duration, 30);
}

TEST_F(SettingsTest, SavedRecordLoadsBackTheSame)
{
    capture_stdout([] { load_default_settings(); });
    Settings &s = DeviceSettings;
    s.echo = 1;
    s.dns1 = inet_addr("10.1.2.3");
    s.tcpClientIp[4] = inet_addr("172.16.0.9");
    s.tcpClientPort[4] = 65535;
    s.tcpServerPort = 4001;
    snprintf(s.ftpUserName, sizeof(s.ftpUserName), "user name");
    snprintf(s.ftpPassword, sizeof(s.ftpPassword), "p=ss word");
    s.ftpServerMode = 1;
    memset(s.aliasName, 'a', sizeof(s.aliasName) - 1);
    snprintf(s.cloudName, sizeof(s.cloudName), "example.invalid");
    s.duration = 600;
    s.mac[0] = 0x11;
    int len = save();
    std::string first = slurp(path);
    EXPECT_EQ(len, static_cast<int>(first.size()));
    EXPECT_EQ(first.find("\r\nFTP-Server-Password=p=ss word\r\n") != std::string::npos, true);

    memset(&DeviceSettings, 0, sizeof(DeviceSettings));
    load();
    EXPECT_STREQ(DeviceSettings.ftpPassword, "p=ss word");
    EXPECT_EQ(strlen(DeviceSettings.aliasName), sizeof(DeviceSettings.aliasName) - 1);
    EXPECT_EQ(DeviceSettings.tcpClientPort[4], 65535);
    EXPECT_EQ(DeviceSettings.mac[0], 0); // the identity never travels through the file
    save();
    EXPECT_EQ(slurp(path), first);
}

TEST_F(SettingsTest, KeySearch)
{
    struct Case {
        std::string text;
        const char *key;
        // Zero means the key was found, even with an empty value as in "IP=\r\n"; -1 means it was
        // not. A key counts only at the start of the text or right after a CRLF, and its value
        // needs a closing CRLF.
        int rc;
        std::string value;
    } cases[] = {
        {"FTP-Server-IP=10.0.0.5\r\n", "IP=", -1, ""},
        {"FTP-Server-IP=10.0.0.5\r\nIP=1.2.3.4\r\n", "IP=", 0, "1.2.3.4"},
        {"IP=1.2.3.4\r\nFTP-Server-IP=10.0.0.5\r\n", "IP=", 0, "1.2.3.4"},
        {"AliasName=x IP=9.9.9.9\r\n", "IP=", -1, ""},
        {"Echo=0\nIP=1.2.3.4\r\n", "IP=", -1, ""},
        {"Echo=0\r\n\r\nIP=1.2.3.4\r\n", "IP=", 0, "1.2.3.4"},
        {"IP=1.2.3.4\n", "IP=", -1, ""},
        {"IP=1.2.3.4", "IP=", -1, ""},
        {"IP=\r\n", "IP=", 0, ""},
        {"DHCP=1\r\n", "IP=", -1, ""},
        {"AliasName=" + std::string(300, 'x') + "\r\n", "AliasName=", 0, std::string(255, 'x')},
    };
    for (const Case &c : cases) {
        // The junk shows that a failed search empties the buffer instead of leaving it untouched.
        char out[SETTING_VALUE_SIZE] = "junk";
        EXPECT_EQ(get_setting_value(c.text.c_str(), c.key, out), c.rc) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
}

TEST_F(SettingsTest, LoadedValues)
{
    struct Case {
        const char *name;
        std::string file;
        std::function<void(const Settings &)> check;
    } cases[] = {
        {"IP= is not found inside FTP-Server-IP=", "DHCP=0\r\nFTP-Server-IP=10.0.0.5\r\n",
         [](const Settings &s) {
             EXPECT_EQ(s.ip, 0u);
             EXPECT_EQ(s.ftpServerIp, inet_addr("10.0.0.5"));
         }},
        {"lines ended by a line feed alone yield nothing",
         "Echo=1\nDHCP=1\nIP=1.2.3.4\nAliasName=x\n",
         [](const Settings &s) {
             EXPECT_EQ(s.echo, 0);
             EXPECT_EQ(s.dhcp, 0);
             EXPECT_EQ(s.ip, 0u);
             EXPECT_STREQ(s.aliasName, "");
         }},
        {"numbers outside their range load the default, never a cut value",
         "UART-BaudRate=300\r\nTCP-Server-Port=70000\r\nEcho=abc\r\nUART-Parity=3\r\n"
         "Halcor-Duration=2147483647\r\n",
         [](const Settings &s) {
             EXPECT_EQ(s.uartBaudRate, DEFAULT_UART_BAUD_CODE);
             EXPECT_EQ(s.tcpServerPort, 0);
             EXPECT_EQ(s.echo, 0);
             EXPECT_EQ(s.uartParity, DEFAULT_UART_PARITY);
             EXPECT_EQ(s.duration, 30);
         }},
        {"an invalid address reads as all ones", "TCP-Client-IP-1=not.an.address\r\n",
         [](const Settings &s) { EXPECT_EQ(s.tcpClientIp[0], 0xFFFFFFFFu); }},
        {"an address outside its class loads the default",
         "Gateway=not.an.address\r\nIP=0.0.0.0\r\nNetMask=255.0.255.0\r\n",
         [](const Settings &s) {
             EXPECT_EQ(s.gateway, inet_addr("192.168.127.254"));
             EXPECT_EQ(s.ip, inet_addr("192.168.127.253"));
             EXPECT_EQ(s.netmask, inet_addr("255.255.255.0"));
         }},
        {"texts longer than their field load the default",
         "FTP-Server-UserName=" + std::string(200, 'u') +
             "\r\nHalcor-CloudName=" + std::string(300, 'c') + "\r\nAliasName=a\tb\r\n",
         [](const Settings &s) {
             EXPECT_STREQ(s.ftpUserName, "");
             EXPECT_STREQ(s.cloudName, DEFAULT_CLOUD_NAME);
             EXPECT_STREQ(s.aliasName, "a\tb");
         }},
        {"texts as long as their field load whole",
         "FTP-Server-UserName=" + std::string(79, 'u') +
             "\r\nHalcor-CloudName=" + std::string(257, 'c') + "\r\n",
         [](const Settings &s) {
             EXPECT_EQ(std::string(s.ftpUserName), std::string(79, 'u'));
             EXPECT_EQ(std::string(s.cloudName), std::string(257, 'c'));
         }},
        {"only the first 5,120 bytes are read",
         "Echo=1\r\n" + std::string(6000, '#') + "\r\nDHCP=1\r\n",
         [](const Settings &s) {
             EXPECT_EQ(s.echo, 1);
             EXPECT_EQ(s.dhcp, 0);
         }},
        {"a short duration loads as it is", "Halcor-Duration=2\r\n",
         [](const Settings &s) { EXPECT_EQ(s.duration, 2); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        memset(&DeviceSettings, 0, sizeof(DeviceSettings));
        spit(path, c.file);
        std::string out = load();
        EXPECT_NE(out.find("Load EEPROM OK!\n"), std::string::npos);
        c.check(DeviceSettings);
        EXPECT_EQ(slurp(path), c.file); // a readable file is never rewritten by a load
    }
}

TEST_F(SettingsTest, ValueThatLooksLikeAKeyStaysItsOwnValue)
{
    // Values a host or a browser may set, each holding the line of another key.
    const struct {
        const char *name;
        // Points into the global record. Zeroing and reloading change the bytes but not the
        // address, so the pointer serves both to plant the value and to read it back.
        char *field;
        size_t size;
        const char *value;
    } cases[] = {
        {"user name", DeviceSettings.ftpUserName, sizeof(DeviceSettings.ftpUserName),
         "UART-BaudRate=0"},
        {"password", DeviceSettings.ftpPassword, sizeof(DeviceSettings.ftpPassword),
         "UART-BaudRate=9"},
        {"alias", DeviceSettings.aliasName, sizeof(DeviceSettings.aliasName), "IP=1.1.1.1\tDHCP=0"},
        {"cloud name", DeviceSettings.cloudName, sizeof(DeviceSettings.cloudName),
         "Halcor-Duration=5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        memset(&DeviceSettings, 0, sizeof(DeviceSettings));
        // Starts from known defaults, so a value wrongly taken for a key would show up as a
        // changed baud code, address, DHCP flag or duration.
        capture_stdout([] { load_default_settings(); });
        snprintf(c.field, c.size, "%s", c.value);
        save();
        memset(&DeviceSettings, 0, sizeof(DeviceSettings));
        load();
        EXPECT_STREQ(c.field, c.value);
        EXPECT_EQ(DeviceSettings.uartBaudRate, DEFAULT_UART_BAUD_CODE);
        EXPECT_EQ(DeviceSettings.dhcp, 1);
        EXPECT_EQ(DeviceSettings.ip, inet_addr("192.168.127.253"));
        EXPECT_EQ(DeviceSettings.duration, 30);
    }
}

TEST_F(SettingsTest, ShortDurationIsSavedAsFive)
{
    spit(path, "Halcor-Duration=2\r\n");
    load();
    EXPECT_EQ(DeviceSettings.duration, 2);
    save();
    EXPECT_EQ(DeviceSettings.duration, 5);
    EXPECT_EQ(crlf_lines(slurp(path))[SET_DURATION], "Halcor-Duration=5");
}

TEST_F(SettingsTest, EchoMasksThePassword)
{
    spit(path, "Echo=1\r\nFTP-Server-Password=s3cr3t\r\nFTP-Server-UserName=bob\r\n");
    std::string out = load();
    // The echo repeats the file text between two banners and replaces the password by six
    // asterisks, whatever its length. The record and the file keep the real value.
    EXPECT_NE(out.find("***** Settings ******\nEcho=1\r\nFTP-Server-Password=******\r\n"
                       "FTP-Server-UserName=bob\r\n***** Settings ******\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
    EXPECT_STREQ(DeviceSettings.ftpPassword, "s3cr3t");
    EXPECT_NE(slurp(path).find("s3cr3t"), std::string::npos);

    // A value ended by a bare line feed is not loaded but is masked all the same.
    spit(path, "FTP-Server-Password=hidden\nEcho=0\r\n");
    out = load();
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
}

TEST_F(SettingsTest, ClientChannelsReportTheirLookups)
{
    spit(path, "TCP-Client-IP-2=10.0.0.2\r\n");
    std::string out = load();
    // Each channel prints the key it looks for, and a value line follows just for a key that was
    // found. Channel 1 is absent from the file, so the next key comes directly after it.
    EXPECT_NE(out.find("tmpBuf =TCP-Client-IP-1=\ntmpBuf =TCP-Client-IP-2=\nszSection =10.0.0.2\n"
                       "tmpBuf =TCP-Client-IP-3=\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(DeviceSettings.tcpClientIp[1], inet_addr("10.0.0.2"));
}

TEST_F(SettingsTest, ZeroByteInsideTheFileBringsTheDefaults)
{
    const std::string broken("Echo=1\r\nDHCP=0\0\r\nIP=1.2.3.4\r\n", 29);
    spit(path, broken);
    std::string out = load();
    EXPECT_NE(out.find("\033[31mload_eeprom fread error (29)\n\033[0m"), std::string::npos) << out;
    EXPECT_EQ(DeviceSettings.echo, 0);
    EXPECT_EQ(DeviceSettings.dhcp, 1);
    EXPECT_EQ(DeviceSettings.ip, inet_addr("192.168.127.253"));
    EXPECT_EQ(crlf_lines(slurp(path)).size(), static_cast<size_t>(SETTING_COUNT));
}

TEST_F(SettingsTest, FailedSaveKeepsTheOldFile)
{
    const std::string old_text = "Echo=1\r\n";
    capture_stdout([] { load_default_settings(); });
    // Loading the defaults writes the file too, which gives the length that the final save must
    // return.
    const int expected_len = static_cast<int>(slurp(path).size());
    struct Case {
        const char *name;
        std::function<void()> block; // makes the save fail
        std::string target;          // what SettingsFilePath names
    } cases[] = {
        // The temporary name is taken by a directory: nothing can be created.
        {"temporary file cannot be created",
         [&] { std::filesystem::create_directory(path + ".tmp"); }, path},
        // The target is a directory: the rename fails after the write.
        {"rename fails", [&] { std::filesystem::create_directories(dir + "/d.ini/x"); },
         dir + "/d.ini"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path + ".tmp");
        spit(path, old_text);
        c.block();
        SettingsFilePath = c.target.c_str();
        int rc = 0;
        std::string out = capture_stdout([&] { rc = save_eeprom(); });
        // Restored before the checks, so the last save of the test goes to the ordinary path
        // again.
        SettingsFilePath = path.c_str();
        EXPECT_EQ(rc, -1);
        EXPECT_NE(out.find("\033[31msave_eeprom fread error\n\033[0m"), std::string::npos) << out;
        EXPECT_EQ(slurp(path), old_text);
        // Asks for a regular file, not mere existence, because in the first case the test itself
        // put a directory under that name.
        EXPECT_FALSE(std::filesystem::is_regular_file(c.target + ".tmp"));
    }
    // With the way clear again the same record saves.
    std::filesystem::remove_all(path + ".tmp");
    EXPECT_EQ(save(), expected_len);
}

TEST_F(SettingsTest, LineBreakInATextValueCannotForgeAKey)
{
    capture_stdout([] { load_default_settings(); });
    snprintf(DeviceSettings.aliasName, sizeof(DeviceSettings.aliasName), "x\r\nUART-BaudRate=0");
    save();
    std::vector<std::string> lines = crlf_lines(slurp(path));
    ASSERT_EQ(lines.size(), static_cast<size_t>(SETTING_COUNT));
    EXPECT_EQ(lines[23], "AliasName=x");
    memset(&DeviceSettings, 0, sizeof(DeviceSettings));
    load();
    EXPECT_EQ(DeviceSettings.uartBaudRate, 7);
}

TEST_F(SettingsTest, ConcurrentSavesAllSucceed)
{
    capture_stdout([] { load_default_settings(); });
    const int expected_len = static_cast<int>(slurp(path).size());
    std::vector<int> results;
    std::mutex results_lock;
    capture_stdout([&] {
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; t++)
            writers.emplace_back([&] {
                for (int i = 0; i < 25; i++) {
                    int rc = save_eeprom();
                    std::lock_guard<std::mutex> g(results_lock);
                    results.push_back(rc);
                }
            });
        for (std::thread &w : writers)
            w.join();
    });
    for (int rc : results)
        EXPECT_EQ(rc, expected_len);
    EXPECT_EQ(crlf_lines(slurp(path)).size(), static_cast<size_t>(SETTING_COUNT));
}

} // namespace

namespace
{

TEST_F(SettingsTest, EveryDefaultPassesItsOwnCheck)
{
    for (int i = 0; i < SETTING_COUNT; i++) {
        SettingId id = static_cast<SettingId>(i);
        SCOPED_TRACE(SettingFields[i].key);
        EXPECT_EQ(setting_check(id, setting_parse(id, SettingFields[i].def)), 0);
        EXPECT_EQ(setting_find(SettingFields[i].key), i);
    }
    EXPECT_EQ(setting_find("UART-BaudRate"), SET_UART_BAUD_RATE);
    EXPECT_EQ(setting_find("No-Such-Key="), -1);
}

TEST_F(SettingsTest, StoreRefusesWhatLiesOutsideTheField)
{
    capture_stdout([] { load_default_settings(); });
    const Settings before = DeviceSettings;
    const std::string alias100(100, 'a'), alias99(99, 'a');
    const struct {
        SettingId id;
        SettingValue value;
        const char *range;
    } refused[] = {
        {SET_UART_BAUD_RATE, setting_number(8), "0..7"},
        {SET_UART_BAUD_RATE, setting_number(300), "0..7"},
        {SET_UART_BAUD_RATE, setting_number(-1), "0..7"},
        {SET_UART_PARITY, setting_number(3), "0..2"},
        {SET_TCP_SERVER_PORT, setting_number(65536), "0..65535"},
        {SET_DURATION, setting_number(2147483647), "0..86400"},
        {SET_DURATION, setting_number(-5), "0..86400"},
        {SET_IP, setting_address(0), "a host address"},
        {SET_IP, setting_address(0xFFFFFFFFu), "a host address"},
        {SET_NETMASK, setting_address(inet_addr("255.0.255.0")), "a netmask"},
        {SET_GATEWAY, setting_address(0xFFFFFFFFu), "an address but 255.255.255.255"},
        {SET_ALIAS_NAME, setting_text(alias100.c_str()), "at most 99 printable characters"},
        {SET_CLOUD_NAME, setting_text("a\r\nHost: b"), "at most 257 printable characters"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(SettingFields[c.id].key);
        EXPECT_EQ(setting_store(c.id, c.value), SETTING_REFUSED);
        char range[96];
        setting_range_text(c.id, range, sizeof(range));
        EXPECT_STREQ(range, c.range);
    }
    EXPECT_EQ(memcmp(&before, &DeviceSettings, sizeof(before)), 0);

    EXPECT_EQ(setting_store(SET_UART_BAUD_RATE, setting_number(7)), SETTING_SAME);
    EXPECT_EQ(setting_store(SET_UART_BAUD_RATE, setting_number(3)), SETTING_CHANGED);
    EXPECT_EQ(setting_store(SET_DURATION, setting_number(2)), SETTING_CHANGED); // raised at save
    EXPECT_EQ(setting_store(SET_ALIAS_NAME, setting_text(alias99.c_str())), SETTING_CHANGED);
    EXPECT_EQ(DeviceSettings.uartBaudRate, 3);
    EXPECT_EQ(strlen(DeviceSettings.aliasName), 99u);
}

TEST_F(SettingsTest, AppliedTextListsWhatWasRefusedAndKeepsItsField)
{
    capture_stdout([] { load_default_settings(); });
    SettingsReport report;
    const std::string text_in =
        "UART-BaudRate=9\r\nAliasName=Hall 3\r\nFTP-Server-Password=" + std::string(90, 'p') +
        "\r\nNo-Such-Key=1\r\n";
    int refused = settings_apply_text(text_in.c_str(), &report);
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(report.stored, 1);
    EXPECT_EQ(std::string(report.text, report.len),
              "FTP-Server-Password=***: takes at most 79 printable characters\n"
              "UART-BaudRate=9: takes 0..7\n");
    EXPECT_EQ(DeviceSettings.uartBaudRate, DEFAULT_UART_BAUD_CODE);
    EXPECT_STREQ(DeviceSettings.aliasName, "Hall 3");
    EXPECT_STREQ(DeviceSettings.ftpPassword, "");

    char text[SETTINGS_TEXT_SIZE];
    snprintf(DeviceSettings.ftpPassword, sizeof(DeviceSettings.ftpPassword), "s3cr3t");
    int len = settings_export(text, sizeof(text), false);
    ASSERT_GT(len, 0);
    EXPECT_EQ(std::string(text).find("FTP-Server-Password"), std::string::npos);
    EXPECT_NE(std::string(text).find("\r\nAliasName=Hall 3\r\n"), std::string::npos);
    EXPECT_GT(settings_export(text, sizeof(text), true), len);
    EXPECT_NE(std::string(text).find("\r\nFTP-Server-Password=s3cr3t\r\n"), std::string::npos);
}

TEST_F(SettingsTest, RefusedValuesAtLoadAreNamedInRed)
{
    spit(path, "UART-BaudRate=9\r\nFTP-Server-Password=" + std::string(90, 'x') + "\r\n");
    std::string out = load();
    EXPECT_NE(out.find("\033[31mUART-BaudRate=9 refused (takes 0..7), using 7\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("FTP-Server-Password=*** refused"), std::string::npos) << out;
    EXPECT_EQ(out.find("xxxx"), std::string::npos) << "a secret is never shown";
}

} // namespace

namespace
{

TEST_F(SettingsTest, BridgeKeysLoadTheirDefaultsFromAnOlderFileAndTheirChecks)
{
    // A file of the first 29 keys only, as an older build writes it.
    capture_stdout([] { load_default_settings(); });
    std::string text = slurp(path);
    std::string older = text.substr(0, text.find("VCOM-Protocol-1="));
    spit(path, older);
    memset(&DeviceSettings, 0, sizeof(DeviceSettings));
    load();
    EXPECT_EQ(slurp(path), older); // a load never rewrites
    for (int n = 0; n < BRIDGE_LINES; n++) {
        EXPECT_EQ(DeviceSettings.vcomProtocol[n], VCOM_PROTOCOL_RAW);
        EXPECT_STREQ(DeviceSettings.vcomLine[n], "115200,8,N,1");
        EXPECT_EQ(DeviceSettings.modbusTimeout[n], 6000);
    }
    EXPECT_EQ(DeviceSettings.modbusExceptions, 0);

    spit(path, older + "VCOM-Protocol-2=rfc2217\r\nVCOM-Line-3=9600,7,E,1\r\n"
                       "Modbus-Exceptions=1\r\nModbus-Timeout-1=250\r\n"
                       "VCOM-Protocol-3=telnet\r\nVCOM-Line-1=9600,9,E,1\r\n"
                       "Modbus-Timeout-2=0\r\n");
    std::string out = load();
    EXPECT_EQ(DeviceSettings.vcomProtocol[1], VCOM_PROTOCOL_RFC2217);
    EXPECT_STREQ(DeviceSettings.vcomLine[2], "9600,7,E,1");
    EXPECT_EQ(DeviceSettings.modbusExceptions, 1);
    EXPECT_EQ(DeviceSettings.modbusTimeout[0], 250);
    EXPECT_EQ(DeviceSettings.vcomProtocol[2], VCOM_PROTOCOL_RAW);
    EXPECT_STREQ(DeviceSettings.vcomLine[0], "115200,8,N,1");
    EXPECT_EQ(DeviceSettings.modbusTimeout[1], 6000);
    EXPECT_NE(out.find("VCOM-Protocol-3=telnet refused (takes raw|rfc2217), using raw"),
              std::string::npos)
        << out;
    save();
    EXPECT_NE(slurp(path).find("\r\nVCOM-Protocol-2=rfc2217\r\n"), std::string::npos);

    // The row's check is the line parser of the ports and of RFC 2217 clients.
    const char *const lines[] = {
        "9600,7,E,1", "230400,8,N,2",   "2400,8,O,1",    "9600,6,N,1",      "1200,8,M,1",
        "1200,8,S,2", "115200,8,N,1,H", "19200,8,E,1,X", "2000000,8,N,1,N", "9600,7,e,1"};
    for (const char *l : lines)
        EXPECT_EQ(setting_check(SET_VCOM_LINE_2, setting_text(l)), 0) << l;
    const char *const bad[] = {"9600,7,E",   "9601,8,N,1",   " 9600,8,N,1",  "9600,8,N,1 ",
                               "9600,4,N,1", "9600,8,X,1",   "9600,8,N,3",   "",
                               "9600,8,,1",  "9600,8,N,1,R", "9600,8,N,1,H,"};
    for (const char *l : bad)
        EXPECT_EQ(setting_check(SET_VCOM_LINE_2, setting_text(l)), -1) << l;
}

} // namespace
