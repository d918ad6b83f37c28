#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/shell.h"
#include "common/sock.h"
#include "core/runtime.h"
#include "discovery/discovery.h"
#include "stdout_capture.h"
#include "system/net.h"
#include "system/settings.h"
#include "system/workmode.h"
#include "tests/unit/file_text.h"
#include "tests/unit/temp_dir.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Bit by bit, independent of the table-driven CRC under test.
uint16_t crc_bitwise(const uint8_t *data, size_t len)
{
    // CRC-16/MODBUS: the register starts at all ones and shifts right, so the lowest bit of each
    // byte goes first and 0xA001 is the bit-reversed polynomial. Empty input returns 0xFFFF.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
    }
    return crc;
}

// Which check bytes frame() appends: low byte first as the device expects, high byte first, or
// none at all.
enum Check { CHECK_GOOD, CHECK_SWAPPED, CHECK_NONE };

// A datagram as a tool sends it: the text, then its check bytes.
Bytes frame(const std::string &text, Check check = CHECK_GOOD)
{
    Bytes out(text.begin(), text.end());
    // The CRC covers the text only, so it must be taken before the check bytes are appended. For a
    // CRC of 0x19AD, CHECK_GOOD appends 0xAD and then 0x19.
    uint16_t crc = crc_bitwise(out.data(), out.size());
    uint8_t low = static_cast<uint8_t>(crc & 0xFF), high = static_cast<uint8_t>(crc >> 8);
    if (check == CHECK_GOOD) {
        out.push_back(low);
        out.push_back(high);
    } else if (check == CHECK_SWAPPED) {
        out.push_back(high);
        out.push_back(low);
    }
    return out;
}

// The value of a settings-file line, or "<none>".
std::string file_value(const std::string &text, const std::string &key)
{
    // The leading line end ties the key to the start of a line, so "IP" cannot match the tail of a
    // longer key. A key on the very first line of the text is therefore not found.
    size_t at = text.find("\r\n" + key + "=");
    if (at == std::string::npos)
        return "<none>";
    at += key.size() + 3;
    return text.substr(at, text.find("\r\n", at) - at);
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice
    // in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The last byte contains a hex letter, which lets the cases send the address as both 5A and 5a.
// SetHead spells out the same six bytes, so the two must change together.
const uint8_t BoardMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x5A};
// These strings must stay above SetCases, which uses them in its own initializer: globals of one
// source file are built in the order they are defined.
const std::string SetHead = "[AAA515] Set\r\n[MAC] 00-11-22-33-44-5A\r\n";
const std::string Alias39(39, 'a');
// One character past the longest alias that is accepted; Alias39 sits exactly on the limit.
const std::string Alias40(40, 'a');

class DiscoveryTest : public ::testing::Test
{
  protected:
    // Runs once before the first test of a suite, and again for the suite of the derived fixture.
    // The mutexes must exist before SetUp locks mx_Runtime.
    static void SetUpTestSuite() { mutex_init_all(); }

    void SetUp() override
    {
        ASSERT_TRUE(tmp.make("gw-discovery-"));
        dir = tmp.path;
        path = dir + "/tmr.ini";
        // Stores a pointer into the fixture's own string, so path must not change while a test
        // runs, and TearDown has to redirect the pointer before the string is destroyed.
        SettingsFilePath = path.c_str();
        memset(&DeviceSettings, 0, sizeof(DeviceSettings));
        // The defaults supply the values that later checks expect, such as IP 192.168.127.253. The
        // MAC and alias are set afterwards so that they stand whatever the defaults contain.
        capture_stdout([] { load_default_settings(); });
        memcpy(DeviceSettings.mac, BoardMac, sizeof(BoardMac));
        snprintf(DeviceSettings.aliasName, sizeof(DeviceSettings.aliasName), "Pump house 2");
        snprintf(ModelName, sizeof(ModelName), "QAM330");
        pthread_mutex_lock(&mx_Runtime);
        // The flags are never cleared by the program; each case starts clean.
        RestartRequest = 0;
        DefaultsRequest = 0;
        // The running address ends in .100 while the stored one ends in .253. The search reply is
        // expected to show the running one, so mixing up the two sources would fail the
        // comparison.
        CurrentIp = inet_addr("192.168.127.100");
        CurrentNetmask = inet_addr("255.255.255.0");
        CurrentGateway = inet_addr("192.168.127.254");
        pthread_mutex_unlock(&mx_Runtime);
        before = slurp(path);
    }
    void TearDown() override
    {
        SettingsFilePath = SETTINGS_FILE;
        // The reply address outlives the fixture and the derived class points it at a loopback
        // listener, so the broadcast default is put back here.
        discovery_set_reply_address(htonl(INADDR_BROADCAST), DISCOVERY_REPLY_PORT);
    }

    // Hands the bytes straight to the request handler without a socket. Returns its result and
    // leaves what it printed in console, replacing the text of the previous call.
    int set(const Bytes &datagram)
    {
        int rc = 0;
        console =
            capture_stdout([&] { rc = discovery_set_request(datagram.data(), datagram.size()); });
        return rc;
    }
    void flags(uint8_t *restart, uint8_t *defaults) { read_restart_defaults(restart, defaults); }

    TempDir tmp;
    // before is the settings file as SetUp left it, for tests that expect no write; console is the
    // output last captured by set() or by a test.
    std::string dir, path, before, console;
};

// Combines fixture values (model, alias, MAC, running addresses) with defaults and the firmware's
// version and build date. The text is 348 bytes long. If a line changes, the check bytes 0xAD 0x19
// in the two tests that use it must be recomputed, and so must the printed length if the size
// changes.
const std::string ExpectedReply = "[AAA515] QAM330\r\n"
                                  "[Alias Name] Pump house 2\r\n"
                                  "[IP Mode] 1\r\n"
                                  "[FW Version] 1.0.13\r\n"
                                  "[FW BuildDate] 20180809103301\r\n"
                                  "[MAC] 00-11-22-33-44-5A\r\n"
                                  "[IP Address] 192.168.127.100\r\n"
                                  "[Gateway] 192.168.127.254\r\n"
                                  "[Subnet Mask] 255.255.255.0\r\n"
                                  "[DNS1] 8.8.8.8\r\n"
                                  "[DNS2] 8.8.4.4\r\n"
                                  "[UART BaudRate] 7\r\n"
                                  "[UART DataLen] 1\r\n"
                                  "[UART Parity] 0\r\n"
                                  "[Customer Server IP] cloud.talmerion.com\r\n";

// The returned length includes the two check bytes, 350 here, while the printed "udp dlen" counts
// only the 348 bytes of text.
TEST_F(DiscoveryTest, SearchReplyIsTheFifteenLinesAndTheirCheckBytesLowFirst)
{
    uint8_t out[DISCOVERY_REPLY_SIZE];
    int len = 0;
    console = capture_stdout([&] { len = discovery_build_reply(out, sizeof(out)); });
    Bytes expected(ExpectedReply.begin(), ExpectedReply.end());
    expected.push_back(0xAD); // CRC-16/MODBUS of the text is 0x19AD
    expected.push_back(0x19);
    ASSERT_EQ(len, static_cast<int>(expected.size()));
    EXPECT_EQ(Bytes(out, out + len), expected);
    EXPECT_EQ(console, "udp dlen =348\n" + ExpectedReply + "\n");
}

TEST_F(DiscoveryTest, SearchReplyHoldsTheLongestAliasAndCloudName)
{
    // One character less than each array leaves room for the terminator, which the copies below
    // include through size() + 1.
    std::string alias(ALIAS_NAME_SIZE - 1, 'A'), cloud(CLOUD_NAME_SIZE - 1, 'c');
    memcpy(DeviceSettings.aliasName, alias.c_str(), alias.size() + 1);
    memcpy(DeviceSettings.cloudName, cloud.c_str(), cloud.size() + 1);
    for (int i = 0; i < 6; i++)
        DeviceSettings.mac[i] = 0xAB;
    DeviceSettings.dhcp = 255;
    // Dotted all-ones addresses take 15 characters, the longest form. inet_addr also returns this
    // value for an error, but here it is exactly the value wanted.
    DeviceSettings.dns1 = DeviceSettings.dns2 = inet_addr("255.255.255.255");
    pthread_mutex_lock(&mx_Runtime);
    CurrentIp = CurrentNetmask = CurrentGateway = inet_addr("255.255.255.255");
    pthread_mutex_unlock(&mx_Runtime);

    uint8_t out[DISCOVERY_REPLY_SIZE + 8];
    memset(out, 0xEE, sizeof(out)); // guard bytes beyond the buffer handed over
    int len = 0;
    capture_stdout([&] { len = discovery_build_reply(out, DISCOVERY_REPLY_SIZE); });
    // Must stop the test on failure: with a length of -1, the len - 2 below would turn into a huge
    // size_t.
    ASSERT_GT(len, 2);
    std::string text(reinterpret_cast<char *>(out), static_cast<size_t>(len - 2));
    EXPECT_NE(text.find("[Alias Name] " + alias + "\r\n"), std::string::npos);
    // 23 is the 21 characters of "[Customer Server IP] " plus the two of the line end, so this
    // compares the whole last line.
    EXPECT_EQ(text.substr(text.size() - cloud.size() - 23),
              "[Customer Server IP] " + cloud + "\r\n");
    uint16_t crc = crc_bitwise(out, static_cast<size_t>(len - 2));
    EXPECT_EQ(out[len - 2], crc & 0xFF);
    EXPECT_EQ(out[len - 1], crc >> 8);
    for (size_t i = DISCOVERY_REPLY_SIZE; i < sizeof(out); i++)
        EXPECT_EQ(out[i], 0xEE);

    // A buffer one byte short of the reply is refused, not overrun.
    memset(out, 0xEE, sizeof(out));
    int short_len = 0;
    capture_stdout([&] { short_len = discovery_build_reply(out, static_cast<size_t>(len - 1)); });
    EXPECT_EQ(short_len, -1);
    // The buffer was declared as len - 1 bytes, so this index is the first byte outside it and
    // must keep its fill value.
    EXPECT_EQ(out[len - 1], 0xEE);
}

// One set request and its expected effects. The result is -1 when the datagram is ignored whole, 0
// when it is for this board but changes nothing, and otherwise the number of fields that took
// effect. It can exceed saves, because "[Default] 1" counts as a field but writes no file.
struct SetCase {
    const char *name;
    Bytes datagram;
    int result;                                            // of discovery_set_request
    size_t saves;                                          // settings saves it made
    uint8_t restart, defaults;                             // flags afterwards
    std::vector<std::pair<std::string, std::string>> file; // settings-file values afterwards
};

const std::vector<SetCase> SetCases = {
    {"address and gateway",
     frame(SetHead + "[IP Address] 192.168.0.50\r\n[Gateway] 192.168.0.1\r\n"),
     2,
     2,
     1,
     0,
     {{"IP", "192.168.0.50"}, {"Gateway", "192.168.0.1"}, {"NetMask", "255.255.255.0"}}},
    {"lower-case MAC",
     frame("[AAA515] Set\r\n[MAC] 00-11-22-33-44-5a\r\n[IP Mode] 0\r\n"),
     1,
     1,
     1,
     0,
     {{"DHCP", "0"}}},
    {"fields in any order, set line anywhere",
     frame("[DNS2] 1.0.0.1\r\n[MAC] 00-11-22-33-44-5A\r\n[UART Parity] 2\r\n[AAA515] Set\r\n"),
     2,
     2,
     1,
     0,
     {{"DNS2", "1.0.0.1"}, {"UART-Parity", "2"}}},
    {"numbers outside their range are never cut to 8 bits",
     frame(SetHead + "[UART BaudRate] 300\r\n[UART DataLen] 0\r\n[IP Mode] 1x\r\n"),
     2,
     2,
     1,
     0,
     {{"UART-BaudRate", "7"}, {"UART-DataLen", "0"}, {"DHCP", "1"}}},
    {"baud code 8 is outside the table",
     frame(SetHead + "[UART BaudRate] 8\r\n"),
     0,
     0,
     0,
     0,
     {{"UART-BaudRate", "7"}}},
    {"baud code 9, data length 2, parity 3, IP mode 2",
     frame(SetHead + "[UART BaudRate] 9\r\n[UART DataLen] 2\r\n[UART Parity] 3\r\n"
                     "[IP Mode] 2\r\n"),
     0,
     0,
     0,
     0,
     {{"UART-BaudRate", "7"}, {"UART-DataLen", "1"}, {"UART-Parity", "0"}, {"DHCP", "1"}}},
    {"a netmask that is no mask",
     frame(SetHead + "[Subnet Mask] 255.0.255.0\r\n"),
     0,
     0,
     0,
     0,
     {{"NetMask", "255.255.255.0"}}},
    {"text of 39 characters",
     frame(SetHead + "[Alias Name] " + Alias39 + "\r\n"),
     1,
     1,
     1,
     0,
     {{"AliasName", Alias39}}},
    {"empty alias", frame(SetHead + "[Alias Name] \r\n"), 1, 1, 1, 0, {{"AliasName", ""}}},
    {"cloud name",
     frame(SetHead + "[Customer Server IP] cloud.example.net\r\n"),
     1,
     1,
     1,
     0,
     {{"Halcor-CloudName", "cloud.example.net"}}},
    {"default 1 saves nothing", frame(SetHead + "[Default] 1\r\n"), 1, 0, 1, 1, {}},
    {"first of two lines with one tag counts",
     frame(SetHead + "[DNS1] 9.9.9.9\r\n[DNS1] 1.1.1.1\r\n"),
     1,
     1,
     1,
     0,
     {{"DNS1", "9.9.9.9"}}},
    {"an all-ones netmask is a netmask",
     frame(SetHead + "[Subnet Mask] 255.255.255.255\r\n"),
     1,
     1,
     1,
     0,
     {{"NetMask", "255.255.255.255"}}},

    // Ignored whole: nothing saved, no restart.
    {"swapped check bytes",
     frame(SetHead + "[IP Address] 192.168.0.50\r\n", CHECK_SWAPPED),
     -1,
     0,
     0,
     0,
     {{"IP", "192.168.127.253"}}},
    {"no check bytes",
     frame(SetHead + "[IP Address] 192.168.0.50\r\n", CHECK_NONE),
     -1,
     0,
     0,
     0,
     {{"IP", "192.168.127.253"}}},
    {"another MAC",
     frame("[AAA515] Set\r\n[MAC] 00-11-22-33-44-5B\r\n[IP Mode] 0\r\n"),
     -1,
     0,
     0,
     0,
     {{"DHCP", "1"}}},
    {"MAC without its separators",
     frame("[AAA515] Set\r\n[MAC] 00112233445A\r\n[IP Mode] 0\r\n"),
     -1,
     0,
     0,
     0,
     {{"DHCP", "1"}}},
    {"MAC with a non-hex digit",
     frame("[AAA515] Set\r\n[MAC] 00-11-22-33-44-5G\r\n[IP Mode] 0\r\n"),
     -1,
     0,
     0,
     0,
     {{"DHCP", "1"}}},
    {"MAC without its line end",
     frame("[AAA515] Set\r\n[IP Mode] 0\r\n[MAC] 00-11-22-33-44-5A"),
     -1,
     0,
     0,
     0,
     {{"DHCP", "1"}}},
    {"no set line",
     frame("[AAA515] Sat\r\n[MAC] 00-11-22-33-44-5A\r\n[IP Mode] 0\r\n"),
     -1,
     0,
     0,
     0,
     {{"DHCP", "1"}}},
    {"search request with a line end",
     frame("[AAA515] Who are you?\r\n", CHECK_NONE),
     -1,
     0,
     0,
     0,
     {}},
    {"empty datagram", Bytes{}, -1, 0, 0, 0, {}},
    {"one byte", Bytes{'['}, -1, 0, 0, 0, {}},

    // For this board, but no field takes effect.
    {"default 0 alone", frame(SetHead + "[Default] 0\r\n"), 0, 0, 0, 0, {}},
    {"no known field", frame(SetHead + "[Work Mode] 3\r\n"), 0, 0, 0, 0, {}},
    {"field without its line end",
     frame(SetHead + "[IP Address] 192.168.0.50"),
     0,
     0,
     0,
     0,
     {{"IP", "192.168.127.253"}}},
    {"tag in the middle of a line",
     frame(SetHead + "x[IP Address] 6.6.6.6\r\n"),
     0,
     0,
     0,
     0,
     {{"IP", "192.168.127.253"}}},
    {"invalid address, three parts",
     frame(SetHead + "[IP Address] 192.168.0\r\n"),
     0,
     0,
     0,
     0,
     {{"IP", "192.168.127.253"}}},
    {"invalid address, part over 255",
     frame(SetHead + "[Gateway] 192.168.0.256\r\n"),
     0,
     0,
     0,
     0,
     {{"Gateway", "192.168.127.254"}}},
    {"invalid address, words",
     frame(SetHead + "[DNS1] dns.example\r\n"),
     0,
     0,
     0,
     0,
     {{"DNS1", "8.8.8.8"}}},
    {"invalid address, trailing blank",
     frame(SetHead + "[DNS2] 1.1.1.1 \r\n"),
     0,
     0,
     0,
     0,
     {{"DNS2", "8.8.4.4"}}},
    {"all ones is never the board's address",
     frame(SetHead + "[IP Address] 255.255.255.255\r\n"),
     0,
     0,
     0,
     0,
     {{"IP", "192.168.127.253"}}},
    {"text of 40 characters",
     frame(SetHead + "[Alias Name] " + Alias40 + "\r\n"),
     0,
     0,
     0,
     0,
     {{"AliasName", ""}}},
    {"line feed in a cloud name",
     frame(SetHead + "[Customer Server IP] evil\nHost: x\r\n"),
     0,
     0,
     0,
     0,
     {{"Halcor-CloudName", "cloud.talmerion.com"}}},
    {"carriage return in a cloud name",
     frame(SetHead + "[Customer Server IP] a\rb\r\n"),
     0,
     0,
     0,
     0,
     {{"Halcor-CloudName", "cloud.talmerion.com"}}},
    {"tab in an alias", frame(SetHead + "[Alias Name] a\tb\r\n"), 0, 0, 0, 0, {{"AliasName", ""}}},
    {"zero byte in an alias",
     frame(SetHead + std::string("[Alias Name] a\0b\r\n", 18)),
     0,
     0,
     0,
     0,
     {{"AliasName", ""}}},
    {"delete in a cloud name",
     frame(SetHead + "[Customer Server IP] a\x7f\r\n"),
     0,
     0,
     0,
     0,
     {{"Halcor-CloudName", "cloud.talmerion.com"}}},
};

// Runs each row from the same starting point and compares the result, the save count, both flags
// and the file.
TEST_F(DiscoveryTest, SetRequests)
{
    // The alias of the fixture would hide whether a refused alias changed it.
    DeviceSettings.aliasName[0] = '\0';
    // Writes the emptied alias to the file too, so that the file and the in-memory record describe
    // the same state when they are copied below.
    capture_stdout([] { save_eeprom(); });
    const std::string start = slurp(path);
    const Settings record = DeviceSettings;
    for (const SetCase &c : SetCases) {
        SCOPED_TRACE(c.name);
        // Memory and file are both put back, since an accepted request changes both and would
        // otherwise leak into the next row.
        DeviceSettings = record;
        spit(path, start);
        pthread_mutex_lock(&mx_Runtime);
        RestartRequest = DefaultsRequest = 0;
        pthread_mutex_unlock(&mx_Runtime);

        EXPECT_EQ(set(c.datagram), c.result);
        // Each save prints one such line, so counting them counts the saves. set() must have run
        // first, because it fills console.
        EXPECT_EQ(count_of(console, "EEPROM file len ="), c.saves) << console;
        uint8_t restart, defaults;
        flags(&restart, &defaults);
        EXPECT_EQ(restart, c.restart);
        EXPECT_EQ(defaults, c.defaults);
        std::string text = slurp(path);
        // With no save the whole file must be unchanged, which also catches a change to a key the
        // row does not list.
        if (c.saves == 0) {
            EXPECT_EQ(text, start);
        }
        for (const auto &kv : c.file)
            EXPECT_EQ(file_value(text, kv.first), kv.second) << kv.first;
    }
}

// A tag counts only at the start of a line. Here "[IP Address]" is part of the alias value, so one
// field takes effect and the address stays the same in the file and in memory.
TEST_F(DiscoveryTest, EmbeddedTagChangesOnlyTheAliasThatHoldsIt)
{
    EXPECT_EQ(set(frame(SetHead + "[Alias Name] [IP Address] 6.6.6.6\r\n")), 1);
    std::string text = slurp(path);
    EXPECT_EQ(file_value(text, "AliasName"), "[IP Address] 6.6.6.6");
    EXPECT_EQ(file_value(text, "IP"), "192.168.127.253");
    EXPECT_EQ(DeviceSettings.ip, inet_addr("192.168.127.253"));
}

TEST_F(DiscoveryTest, EveryFieldAtOnceIsOneSavePerStoredField)
{
    std::string text = "[AAA515] Set\r\n"
                       "[MAC] 00-11-22-33-44-5a\r\n"
                       "[IP Mode] 0\r\n"
                       "[IP Address] 10.0.0.7\r\n"
                       "[Subnet Mask] 255.255.0.0\r\n"
                       "[Gateway] 10.0.0.1\r\n"
                       "[Alias Name] Boiler room\r\n"
                       "[UART BaudRate] 2\r\n"
                       "[UART DataLen] 0\r\n"
                       "[UART Parity] 1\r\n"
                       "[Customer Server IP] meters.example.org\r\n"
                       "[Default] 1\r\n"
                       "[DNS1] 10.0.0.2\r\n"
                       "[DNS2] 10.0.0.3\r\n";
    // Twelve fields follow the set and MAC lines, and "[Default] 1" is the one that is not stored,
    // hence eleven saves.
    EXPECT_EQ(set(frame(text)), 12);
    EXPECT_EQ(count_of(console, "EEPROM file len ="), 11u);
    // The request text is echoed without its check bytes and with one more line end after it.
    EXPECT_NE(console.find(">> " + text + "\r\n"), std::string::npos);
    EXPECT_NE(console.find("HC SERVER NAME :meters.example.org\n"), std::string::npos);
    // The notice follows the store and comes before the save of that field.
    EXPECT_LT(console.find("HC SERVER NAME"),
              console.find("EEPROM file len =", console.find("HC SERVER NAME")));
    std::string file = slurp(path);
    const std::pair<const char *, const char *> expected[] = {
        {"DHCP", "0"},
        {"IP", "10.0.0.7"},
        {"NetMask", "255.255.0.0"},
        {"Gateway", "10.0.0.1"},
        {"AliasName", "Boiler room"},
        {"UART-BaudRate", "2"},
        {"UART-DataLen", "0"},
        {"UART-Parity", "1"},
        {"Halcor-CloudName", "meters.example.org"},
        {"DNS1", "10.0.0.2"},
        {"DNS2", "10.0.0.3"},
    };
    for (const auto &kv : expected)
        EXPECT_EQ(file_value(file, kv.first), kv.second) << kv.first;
    // Asking for defaults only raises the flag: the file checked above still holds the values sent
    // in the same request.
    uint8_t restart, defaults;
    flags(&restart, &defaults);
    EXPECT_EQ(restart, 1);
    EXPECT_EQ(defaults, 1);
}

// Loopback sockets stand in for the LAN: the reply address is pointed at a
// listener of the test, never at this machine's broadcast address.
class DiscoveryPollTest : public DiscoveryTest
{
  protected:
    // The listener has to be bound before its address can be read back and set as the reply
    // target. That call takes the address in network byte order but the port in host order, hence
    // the ntohs.
    void SetUp() override
    {
        DiscoveryTest::SetUp();
        server = udp_socket();
        listener = udp_socket();
        sender = udp_socket();
        ASSERT_GE(server, 0);
        socket_set_nonblocking(server, 1);
        server_addr = bound_address(server);
        sockaddr_in reply = bound_address(listener);
        discovery_set_reply_address(reply.sin_addr.s_addr, ntohs(reply.sin_port));
    }
    void TearDown() override
    {
        close(server);
        close(listener);
        close(sender);
        DiscoveryTest::TearDown();
    }

    static int udp_socket()
    {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a;
        // The zeroed port makes the kernel choose a free one, so test runs side by side do not
        // collide. bound_address() finds out which port it was.
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        return s;
    }
    static sockaddr_in bound_address(int s)
    {
        sockaddr_in a;
        // getsockname reads this as the space available, so it must hold the structure's size
        // before the call.
        socklen_t len = sizeof(a);
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        return a;
    }
    // Returns void because the ASSERT macros need that. The datagram then waits in the server
    // socket's queue until poll_once() is called; no thread is involved.
    void send_to_board(const Bytes &datagram)
    {
        ASSERT_EQ(sendto(sender, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<sockaddr *>(&server_addr), sizeof(server_addr)),
                  static_cast<ssize_t>(datagram.size()));
    }
    // Makes a single discovery_poll call and returns what it printed, so each call shows the
    // handling of at most one datagram.
    std::string poll_once()
    {
        return capture_stdout([&] { discovery_poll(server); });
    }
    // A reply within `timeout_ms`, or empty.
    Bytes reply(int timeout_ms)
    {
        // The wait is bounded so that a missing reply fails the test instead of hanging it. The ::
        // prefix names the system call.
        pollfd p = {listener, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1)
            return {};
        uint8_t buf[2048];
        ssize_t n = recv(listener, buf, sizeof(buf), 0);
        // Errors and zero-length datagrams also give an empty result, so empty means that no
        // usable reply came.
        return n > 0 ? Bytes(buf, buf + n) : Bytes{};
    }

    int server = -1, listener = -1, sender = -1;
    sockaddr_in server_addr;
};

TEST_F(DiscoveryPollTest, SearchRequestGetsOneReply)
{
    const std::string search = "[AAA515] Who are you?";
    send_to_board(Bytes(search.begin(), search.end()));
    std::string out = poll_once();
    // rfind with position 0 can match only at the start, which makes this a prefix test; more
    // output may follow. The search text is 21 bytes long.
    EXPECT_EQ(out.rfind("Search recvlen =21\r\n", 0), 0u) << out;
    Bytes got = reply(2000);
    // Must stop the test on a wrong size, because the lines below index from the end of the reply.
    ASSERT_EQ(got.size(), ExpectedReply.size() + 2);
    EXPECT_EQ(std::string(got.begin(), got.end() - 2), ExpectedReply);
    EXPECT_EQ(got[got.size() - 2], 0xAD);
    EXPECT_EQ(got[got.size() - 1], 0x19);
    // Waits a little longer for a second datagram, to show that the search was answered just once.
    EXPECT_TRUE(reply(100).empty());
}

// A search must match exactly: a line end, appended check bytes or lower case each make it
// something else. A valid set request is applied but not answered either.
TEST_F(DiscoveryPollTest, OtherDatagramsGetNoReply)
{
    const std::string lower = "[aaa515] who are you?";
    const Bytes datagrams[] = {
        frame("[AAA515] Who are you?\r\n", CHECK_NONE),
        frame("[AAA515] Who are you?", CHECK_GOOD),
        Bytes(lower.begin(), lower.end()),
        frame(SetHead + "[IP Mode] 0\r\n"),
    };
    for (const Bytes &d : datagrams) {
        send_to_board(d);
        std::string out = poll_once();
        // The printed length includes the check bytes: the set request here is 52 characters of
        // text plus 2, so 54.
        EXPECT_EQ(out.rfind("Search recvlen =" + std::to_string(d.size()) + "\r\n", 0), 0u) << out;
    }
    // One wait after the loop covers all four datagrams, since a reply to an earlier one would
    // still be queued at the listener.
    EXPECT_TRUE(reply(200).empty());
    uint8_t restart, defaults;
    flags(&restart, &defaults);
    EXPECT_EQ(restart, 1); // the last one, a set for this board
}

TEST_F(DiscoveryPollTest, OneDatagramPerPollAndNothingWaitingReturnsAtOnce)
{
    EXPECT_EQ(poll_once(), "");
    send_to_board(frame(SetHead + "[IP Mode] 0\r\n"));
    send_to_board(frame(SetHead + "[UART Parity] 1\r\n"));
    EXPECT_EQ(count_of(poll_once(), "Search recvlen"), 1u);
    // Parity is still at its default 0, which shows that the first poll left the second datagram
    // in the queue.
    EXPECT_EQ(DeviceSettings.uartParity, 0);
    EXPECT_EQ(count_of(poll_once(), "Search recvlen"), 1u);
    EXPECT_EQ(DeviceSettings.uartParity, 1);
    EXPECT_EQ(poll_once(), "");
}

TEST_F(DiscoveryPollTest, LongDatagramIsCutAndFailsItsCheck)
{
    // 659 bytes in all: 55 of header and alias lines, 600 blanks, a line end and the check bytes.
    // The 511 bytes kept hold the complete alias line but end in blanks where the check bytes
    // should be, so the check is what keeps the alias from being stored.
    Bytes d = frame(SetHead + "[Alias Name] x\r\n" + std::string(600, ' ') + "\r\n");
    send_to_board(d);
    std::string out = poll_once();
    EXPECT_EQ(out, "Search recvlen =511\r\n");
    // Compares with the snapshot from SetUp, so a write of any setting would show.
    EXPECT_EQ(slurp(path), before);
}

} // namespace
