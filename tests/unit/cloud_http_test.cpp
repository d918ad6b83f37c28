// Cloud HTTP client: the request texts byte for byte, body extraction, the
// acknowledgement, reply framing, the exchange over loopback connections and
// the configuration reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/cloud_http.h"
#include "cloud/connect.h"
#include "cloud/device_table.h"
#include "common/msgq.h"
#include "common/sock.h"
#include "core/runtime.h"
#include "core/util.h"
#include "stdout_capture.h"
#include "system/settings.h"
#include "tests/unit/file_text.h"
#include "tests/unit/temp_dir.h"

namespace
{

const char Mac[] = "00:1A:2B:3C:4D:5E";

std::string upload_request(const char *cmd, double value, int seqno, const char *stamp,
                           const char *host = "cloud.test", int *rc_out = nullptr)
{
    uint8_t device[READING_DEVICE_SIZE] = {};
    memcpy(device + 1, cmd, strlen(cmd));
    memcpy(device + 76, &seqno, sizeof(seqno));
    ReadingRecord rec;
    reading_record_build(&rec, device, value, stamp);
    uint8_t raw[READING_RECORD_SIZE];
    memcpy(raw, &rec, sizeof(raw));
    char out[CLOUD_UPLOAD_BUF_SIZE];
    int rc = 0;
    capture_stdout([&] { rc = cloud_format_upload_request(Mac, host, raw, out, sizeof(out)); });
    if (rc_out != nullptr)
        *rc_out = rc;
    return rc < 0 ? std::string() : std::string(out, static_cast<size_t>(rc));
}

TEST(CloudRequests, ConfigurationQueryByteForByte)
{
    char out[CLOUD_CONFIG_BUF_SIZE];
    int n = cloud_build_config_query(Mac, "cloud.test", out, sizeof(out));
    std::string expected =
        "GET /php/query_data.php?tblfield=gw_desc,cloud_server,baud_rate,duration,flag1"
        "&tblname=cust_gateway&macno=%2700:1A:2B:3C:4D:5E%27 HTTP/1.1\r\n"
        "Host: cloud.test\r\n\r\n";
    EXPECT_EQ(std::string(out), expected);
    EXPECT_EQ(n, static_cast<int>(expected.size()));
}

TEST(CloudRequests, DeviceTableQueryByteForByte)
{
    char out[CLOUD_CONFIG_BUF_SIZE];
    int n = cloud_build_table_query(Mac, "cloud.test", out, sizeof(out));
    std::string expected =
        "GET /php/query_data.php?tblfield=did,modbus_cmd,rate,seqno,device_type,reg_len,"
        "range_a,range_b,tig,cond,cond_value,act_device,cond_off,cond_off_value,dis_device"
        "&tblname=q_equip&macno=%2700:1A:2B:3C:4D:5E%27 HTTP/1.1\r\nHost: cloud.test\r\n\r\n";
    EXPECT_EQ(std::string(out), expected);
    EXPECT_EQ(n, static_cast<int>(expected.size()));
}

TEST(CloudRequests, UploadByteForByte)
{
    std::string expected =
        "GET /php/insert_energy_data_v3.php?ip_adrs=00:1A:2B:3C:4D:5E&modbus_cmd=010300000002C40B"
        "&value1=12.35&seqno=2&updat=2026-12-24%2009:05:59 HTTP/1.1\r\n"
        "Host: cloud.test\r\n"
        "User-Agent: Wget\r\n"
        "Connection: keep-alive\r\n"
        "Upgrade-Insecure-Requests: 1\r\n"
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,"
        "image/apng,*/*;q=0.8\r\n"
        "Accept-Encoding: deflate\r\n"
        "Accept-Language: zh-TW,zh;q=0.9,en-US;q=0.8,en;q=0.7\r\n"
        "\r\n";
    EXPECT_EQ(upload_request("010300000002C40B", 12.346, 2, "2026-12-24%2009:05:59"), expected);
}

TEST(CloudRequests, LargestUploadFitsItsBuffer)
{
    std::string host(CLOUD_NAME_SIZE - 1, 'h');
    std::string cmd(MODBUS_CMD_SIZE - 1, 'A');
    int rc = 0;
    std::string req = upload_request(cmd.c_str(), -1.7e308, -2147483647, "2099-12-31%2023:59:59",
                                     host.c_str(), &rc);
    EXPECT_GT(rc, 0);
    EXPECT_LT(req.size(), CLOUD_UPLOAD_BUF_SIZE);
}

// Values that would add headers, requests or query parameters of their own.
TEST(CloudRequests, UnsafeTextsRefuseTheUpload)
{
    const char *commands[] = {"0103 0000", "0103\r\nX-Evil: 1", "0103&value1=99", "0103#",
                              "01\x7f",    "01\xc3\xa9"};
    for (const char *cmd : commands) {
        int rc = 0;
        upload_request(cmd, 1.0, 1, "2026-01-01%2000:00:00", "cloud.test", &rc);
        EXPECT_EQ(rc, -1) << cmd;
    }
    int rc = 0;
    upload_request("0103", 1.0, 1, "2026-01-01 00:00:00", "cloud.test", &rc);
    EXPECT_EQ(rc, -1) << "a stamp with a blank";
}

TEST(CloudRequests, HostNameIsCheckedBeforeUse)
{
    mutex_init_all();
    Settings saved = DeviceSettings;
    const struct {
        const char *name;
        int rc;
    } cases[] = {
        {"cloud.test", 0},    {"", -1}, {"cloud.test\r\nX: y", -1}, {"cloud test", -1},
        {"cloud.test\t", -1},
    };
    for (const auto &c : cases) {
        snprintf(DeviceSettings.cloudName, sizeof(DeviceSettings.cloudName), "%s", c.name);
        char host[CLOUD_NAME_SIZE];
        int rc = 0;
        capture_stdout([&] { rc = cloud_copy_host(host, sizeof(host)); });
        EXPECT_EQ(rc, c.rc) << c.name;
    }
    DeviceSettings = saved;
}

TEST(CloudReplies, BodyExtraction)
{
    const struct {
        const char *reply;
        int rc;
        const char *body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n[{\"a\":1},{\"b\":\"2\"}]\r\n", 0,
         "{\"a\":1},{\"b\":\"2\"}"},
        {"junk [{\"a\":1}]\r\ntrailer", 0, "{\"a\":1}"},
        {"HTTP/1.1 200 OK\r\n\r\n[]\r\n", -1, ""},
        {"HTTP/1.1 200 OK\r\n\r\n[{\"a\":1}]", -2, ""},
        {"HTTP/1.1 200 OK\r\n\r\n[{\"a\":1}] \r\n", -2, ""},
    };
    for (const auto &c : cases) {
        char out[256];
        int rc = 0;
        std::string printed =
            capture_stdout([&] { rc = http_parser_json_body(c.reply, out, sizeof(out)); });
        EXPECT_EQ(rc, c.rc) << c.reply;
        EXPECT_STREQ(out, c.body) << c.reply;
        if (rc != 0) {
            EXPECT_NE(printed.find("http_parser_json_body : NOT get 0x0D0A\n"), std::string::npos);
        }
    }
}

TEST(CloudReplies, BodyLongerThanTheBufferIsCut)
{
    char out[8];
    capture_stdout([&] { http_parser_json_body("[{\"abcdefgh\":1}]\r\n", out, sizeof(out)); });
    EXPECT_STREQ(out, "{\"abcde");
}

TEST(CloudReplies, AcknowledgementLooksAtTheStatusLineOnly)
{
    const struct {
        const char *reply;
        int rc;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nFAIL", 0},
        {"HTTP/1.0 200 OK\r\n\r\n", 0},
        {"HTTP/1.1 500 Internal Server Error\r\n\r\n", -1},
        {"HTTP/1.1 500 Internal Server Error\r\n\r\n200 OK", -1},
        {"HTTP/1.1 404 Not Found\r\nX-Note: 200 OK\r\n\r\n", -1},
        {"HCOK", -1},
        {"", -1},
    };
    for (const auto &c : cases) {
        int rc = 0;
        std::string printed = capture_stdout([&] { rc = cloud_check_ack(c.reply); });
        EXPECT_EQ(rc, c.rc) << c.reply;
        EXPECT_EQ(printed.find("## ACK ##") != std::string::npos, c.rc == 0) << printed;
        if (c.rc != 0) {
            EXPECT_NE(printed.find(std::string("NOT get 'HCOK'\n") + c.reply), std::string::npos);
        }
    }
}

TEST(CloudReplies, CompleteLength)
{
    const size_t Whole = static_cast<size_t>(-1); // complete at the text's end
    const struct {
        const char *text;
        size_t length; // 0: more is needed
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab", Whole},
        {"HTTP/1.1 200 OK\r\ncontent-length:  2\r\n\r\nab", Whole},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabEXTRA", 40},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab", 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", 0},
        {"HTTP/1.1 200 OK\r\n\r\nuntil the close", 0},
        {"HTTP/1.1 204 No Content\r\n\r\n", Whole},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", Whole},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", Whole},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n", 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nff\r\nabc", 0},
    };
    for (const auto &c : cases) {
        size_t expected = c.length == Whole ? strlen(c.text) : c.length;
        EXPECT_EQ(cloud_http_complete_length(c.text, strlen(c.text)), expected) << c.text;
    }
}

// --- exchanges over loopback --------------------------------------------------

// A connected loopback pair: `client` as the gateway holds it (non-blocking),
// `server` the plain blocking peer the test scripts.
struct LoopbackPair {
    int client = -1;
    int server = -1;
    LoopbackPair()
    {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        listen(listener, 1);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        server = accept(listener, nullptr, nullptr);
        close(listener);
        socket_set_nonblocking(client, 1);
    }
    ~LoopbackPair()
    {
        if (client >= 0)
            close(client);
        if (server >= 0)
            close(server);
    }
    void reply(const std::string &text) const
    {
        ASSERT_EQ(send(server, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    std::string request() const
    {
        char buf[2048];
        ssize_t n = recv(server, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

struct Exchange {
    int rc;
    std::string reply;
    size_t length;
    long elapsed_ms;
};

// The gateway's side of one exchange on the pair, with `server` run by a
// thread of its own meanwhile.
template <class Server>
Exchange transact(LoopbackPair &pair, CloudReplyLimits limits, Server server, size_t cap = 1024)
{
    std::thread peer(server);
    std::string buf(cap, '\0');
    Exchange ex = {};
    auto start = std::chrono::steady_clock::now();
    ex.rc = cloud_http_transact(pair.client, "GET / HTTP/1.1\r\n\r\n", 18, &buf[0], cap, limits,
                                &ex.length);
    ex.elapsed_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    peer.join();
    ex.reply = buf.c_str();
    return ex;
}

const char TwoSegmentReply1[] = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n[{\"baud_rate\":";
const char TwoSegmentReply2[] = "1}]\r\n";

TEST(CloudExchange, ReplyInTwoSegmentsIsReadWhole)
{
    LoopbackPair pair;
    Exchange ex = transact(pair, {3000, 3000}, [&] {
        EXPECT_EQ(pair.request(), "GET / HTTP/1.1\r\n\r\n");
        pair.reply(TwoSegmentReply1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pair.reply(TwoSegmentReply2);
    });
    EXPECT_EQ(ex.rc, CLOUD_REPLY_OK);
    EXPECT_EQ(ex.reply, std::string(TwoSegmentReply1) + TwoSegmentReply2);
    EXPECT_EQ(ex.length, ex.reply.size());
    EXPECT_LT(ex.elapsed_ms, 2000) << "a complete reply ends the wait";
}

TEST(CloudExchange, ServerCloseEndsAReplyWithoutLength)
{
    LoopbackPair pair;
    Exchange ex = transact(pair, {3000, 3000}, [&] {
        pair.request();
        pair.reply("HTTP/1.1 200 OK\r\n\r\n[{\"a\":1}]\r\n");
        shutdown(pair.server, SHUT_WR);
    });
    EXPECT_EQ(ex.rc, CLOUD_REPLY_OK);
    EXPECT_EQ(ex.reply, "HTTP/1.1 200 OK\r\n\r\n[{\"a\":1}]\r\n");
}

TEST(CloudExchange, CloseWithoutAByte)
{
    LoopbackPair pair;
    Exchange ex = transact(pair, {3000, 3000}, [&] {
        pair.request();
        shutdown(pair.server, SHUT_WR);
    });
    EXPECT_EQ(ex.rc, CLOUD_CLOSED_EMPTY);
    EXPECT_EQ(ex.reply, "");
}

TEST(CloudExchange, SilentServerTimesOutAtTheLimit)
{
    LoopbackPair pair;
    Exchange ex = transact(pair, {300, 300}, [&] { pair.request(); });
    EXPECT_EQ(ex.rc, CLOUD_NO_REPLY);
    EXPECT_GE(ex.elapsed_ms, 290);
    EXPECT_LT(ex.elapsed_ms, 2000);
}

TEST(CloudExchange, UnfinishedReplyIsPartial)
{
    LoopbackPair pair;
    Exchange ex = transact(pair, {300, 300}, [&] {
        pair.request();
        pair.reply("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[{");
    });
    EXPECT_EQ(ex.rc, CLOUD_REPLY_PARTIAL);
    EXPECT_EQ(ex.reply, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[{");
}

// A server that sends no length and keeps the connection open: its reply
// ends with the silence limit, and is told apart from one cut by the total.
TEST(CloudExchange, ReplyWithoutLengthOnAnOpenConnectionEndsInSilence)
{
    LoopbackPair pair;
    Exchange ex = transact(pair, {200, 3000}, [&] {
        pair.request();
        pair.reply("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n[{\"did\":1}]\r\n");
    });
    EXPECT_EQ(ex.rc, CLOUD_REPLY_QUIET);
    EXPECT_TRUE(cloud_reply_cut_short(ex.rc));
    EXPECT_EQ(ex.reply, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n[{\"did\":1}]\r\n");
    EXPECT_GE(ex.elapsed_ms, 190);
    EXPECT_LT(ex.elapsed_ms, 2000);
    EXPECT_FALSE(cloud_reply_cut_short(CLOUD_NO_REPLY));
    EXPECT_FALSE(cloud_reply_cut_short(CLOUD_REPLY_OK));
}

// A peer that trickles bytes keeps renewing the silence limit; the total
// limit still ends the wait.
TEST(CloudExchange, TricklingServerMeetsTheTotalLimit)
{
    LoopbackPair pair;
    Exchange ex = transact(pair, {200, 600}, [&] {
        pair.request();
        for (int i = 0; i < 10; i++) {
            pair.reply("x");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    EXPECT_EQ(ex.rc, CLOUD_REPLY_PARTIAL);
    EXPECT_LT(ex.elapsed_ms, 950);
}

TEST(CloudExchange, FullBufferEndsTheReply)
{
    LoopbackPair pair;
    Exchange ex = transact(
        pair, {3000, 3000},
        [&] {
            pair.request();
            pair.reply("HTTP/1.1 200 OK\r\n\r\n0123456789abcdef");
        },
        17);
    EXPECT_EQ(ex.rc, CLOUD_REPLY_OK);
    EXPECT_EQ(ex.reply, "HTTP/1.1 200 OK\r");
}

// --- configuration -----------------------------------------------------------------

class CloudConfigTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { mutex_init_all(); }
    void SetUp() override
    {
        saved = DeviceSettings;
        ASSERT_TRUE(tmp.make("gw-cloudcfg-"));
        dir = tmp.path;
        path = dir + "/tmr.ini";
        SettingsFilePath = path.c_str();
        DeviceSettings.uartBaudRate = 6;
        DeviceSettings.duration = 30;
    }
    void TearDown() override
    {
        SettingsFilePath = SETTINGS_FILE;
        DeviceSettings = saved;
    }
    // The whole road of a configuration reply: body, parse, settings, save.
    std::string apply(const char *reply)
    {
        return capture_stdout([&] {
            char body[CLOUD_CONFIG_BUF_SIZE];
            CloudConfig config = {};
            if (http_parser_json_body(reply, body, sizeof(body)) == 0)
                cloud_parse_config(body, &config);
            cloud_apply_config(&config);
        });
    }
    Settings saved;
    TempDir tmp;
    std::string dir, path;
};

TEST_F(CloudConfigTest, StringsAndNumbersAlike)
{
    const char *replies[] = {
        "HTTP/1.1 200 "
        "OK\r\n\r\n[{\"gw_desc\":\"x\",\"baud_rate\":\"19200\",\"duration\":\"60\"}]\r\n",
        "HTTP/1.1 200 OK\r\n\r\n[{\"gw_desc\":\"x\",\"baud_rate\":19200,\"duration\":60}]\r\n",
    };
    for (const char *reply : replies) {
        DeviceSettings.uartBaudRate = 6;
        DeviceSettings.duration = 30;
        std::string out = apply(reply);
        EXPECT_EQ(DeviceSettings.uartBaudRate, 3) << reply;
        EXPECT_EQ(DeviceSettings.duration, 60) << reply;
        EXPECT_NE(out.find("baudrate =19200, duration =60\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Unexpected key: gw_desc\n"), std::string::npos) << out;
        EXPECT_TRUE(std::filesystem::exists(path));
    }
}

TEST_F(CloudConfigTest, UnknownBaudRateStores9600)
{
    std::string out = apply("HTTP/1.1 200 OK\r\n\r\n[{\"baud_rate\":1200}]\r\n");
    EXPECT_EQ(DeviceSettings.uartBaudRate, 2);
    EXPECT_NE(out.find("UnKnow BaudRate '1200' \n"), std::string::npos) << out;
    EXPECT_EQ(DeviceSettings.duration, 30);
}

TEST_F(CloudConfigTest, DurationZeroIsSavedAsFive)
{
    apply("HTTP/1.1 200 OK\r\n\r\n[{\"duration\":\"0\"}]\r\n");
    EXPECT_EQ(DeviceSettings.duration, MIN_DURATION_S);
    char value[SETTING_VALUE_SIZE];
    std::string text = slurp(path);
    ASSERT_EQ(get_setting_value(text.c_str(), "Halcor-Duration=", value), 0);
    EXPECT_STREQ(value, "5");
}

TEST_F(CloudConfigTest, MissingValuesLeaveTheSettingsButTheFileIsWritten)
{
    const char *replies[] = {
        "HTTP/1.1 200 OK\r\n\r\n[{\"gw_desc\":\"x\",\"cloud_server\":\"evil.test\"}]\r\n",
        "HTTP/1.1 200 OK\r\n\r\n[]\r\n",
        "HTTP/1.1 200 OK\r\n\r\n[{\"baud_rate\":}]\r\n",
        "HTTP/1.1 500 Internal Server Error\r\n\r\n",
    };
    snprintf(DeviceSettings.cloudName, sizeof(DeviceSettings.cloudName), "cloud.test");
    for (const char *reply : replies) {
        std::filesystem::remove(path);
        apply(reply);
        EXPECT_EQ(DeviceSettings.uartBaudRate, 6) << reply;
        EXPECT_EQ(DeviceSettings.duration, 30) << reply;
        EXPECT_STREQ(DeviceSettings.cloudName, "cloud.test") << reply;
        EXPECT_TRUE(std::filesystem::exists(path)) << reply;
    }
}

TEST_F(CloudConfigTest, StoredCodeOutsideTheTableIsNotLookedUp)
{
    DeviceSettings.uartBaudRate = 200;
    std::string out = apply("HTTP/1.1 200 OK\r\n\r\n[{\"duration\":7}]\r\n");
    EXPECT_NE(out.find("baudrate =0, duration =7\n"), std::string::npos) << out;
    EXPECT_EQ(DeviceSettings.uartBaudRate, 200);
}

TEST_F(CloudConfigTest, LastObjectWins)
{
    apply("HTTP/1.1 200 OK\r\n\r\n[{\"baud_rate\":4800,\"duration\":10},"
          "{\"baud_rate\":\"115200\"}]\r\n");
    EXPECT_EQ(DeviceSettings.uartBaudRate, 6);
    EXPECT_EQ(DeviceSettings.duration, 10);
}

TEST_F(CloudConfigTest, ReplyCutBeforeTheBodyEndsChangesNothing)
{
    std::string out = apply(TwoSegmentReply1);
    EXPECT_EQ(DeviceSettings.uartBaudRate, 6);
    EXPECT_NE(out.find("NOT get 0x0D0A"), std::string::npos);
}

} // namespace
