// The event log ring, the exporter's documents (valid JSON whatever the
// console held), the peer slots, the CRC count of the reply search, and the
// restart reason and install record kept across a restart.
#include <gtest/gtest.h>
#define JSMN_STATIC
#include <jsmn.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/modbus_gw.h"
#include "core/console.h"
#include "system/restart.h"
#include "system/stats.h"
#include "temp_dir.h"

namespace
{

std::vector<std::string> log_texts(uint32_t after = 0)
{
    std::vector<EventLine> lines(EVENT_LOG_LINES);
    size_t n = event_log_copy(lines.data(), lines.size(), after);
    std::vector<std::string> out;
    for (size_t i = 0; i < n; i++)
        out.push_back(lines[i].text);
    return out;
}

void feed(const char *text)
{
    event_log_feed(text, strlen(text));
}

// Number of tokens of a whole JSON text, negative when it is no JSON.
int json_tokens(const char *text, size_t len)
{
    std::vector<jsmntok_t> tokens(20000);
    jsmn_parser p;
    jsmn_init(&p);
    return jsmn_parse(&p, text, len, tokens.data(), static_cast<unsigned>(tokens.size()));
}

} // namespace

TEST(EventLog, LinesLoseTheirColourCodesAndCarriageReturns)
{
    event_log_clear();
    // Codes and lines split across writes, as stdio and the prints hand them over.
    feed("\033[31mred ");
    feed("text\033[0m\r\n\033[4");
    feed("3m>> Misc Thread ...\033[40m\n\n");
    feed("partial");
    EXPECT_EQ(log_texts(), (std::vector<std::string>{"red text", ">> Misc Thread ..."}));
    feed(" line\n");
    EXPECT_EQ(log_texts().back(), "partial line");
}

TEST(EventLog, RingKeepsTheLastLinesInOrderWithTheirNumbers)
{
    event_log_clear();
    char line[32];
    for (int i = 1; i <= EVENT_LOG_LINES + 25; i++) {
        snprintf(line, sizeof(line), "line %d\n", i);
        feed(line);
    }
    std::vector<EventLine> lines(EVENT_LOG_LINES);
    size_t n = event_log_copy(lines.data(), lines.size(), 0);
    ASSERT_EQ(n, static_cast<size_t>(EVENT_LOG_LINES));
    EXPECT_STREQ(lines[0].text, "line 26");
    EXPECT_EQ(lines[0].seq, 26u);
    EXPECT_EQ(lines[n - 1].seq, static_cast<uint32_t>(EVENT_LOG_LINES + 25));
    EXPECT_EQ(log_texts(EVENT_LOG_LINES + 23), (std::vector<std::string>{"line 324", "line 325"}));
    EXPECT_TRUE(log_texts(EVENT_LOG_LINES + 25).empty());
}

TEST(EventLog, LongLineIsCutAndTheNextStandsAlone)
{
    event_log_clear();
    std::string longer(EVENT_LINE_SIZE * 2, 'a');
    feed((longer + "\nnext\n").c_str());
    auto t = log_texts();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], std::string(EVENT_LINE_SIZE - 1, 'a'));
    EXPECT_EQ(t[1], "next");
}

TEST(EventLog, DocumentIsValidJsonWhateverTheConsoleHeld)
{
    event_log_clear();
    const char hostile[] = "*** Web Page='/\"a\\b\x01\x7f\xc3\xa9</script>'\n";
    feed(hostile);
    char *doc = nullptr;
    size_t len = stats_write_events(&doc, 0);
    ASSERT_NE(doc, nullptr);
    EXPECT_GT(json_tokens(doc, len), 0) << doc;
    EXPECT_NE(strstr(doc, "\\\"a\\\\b\\u0001\\u007f\\u00c3\\u00a9</script>"), nullptr) << doc;
    free(doc);
}

TEST(Stats, StatusAndMetricsDocumentsAreWhole)
{
    char *doc = nullptr;
    size_t len = stats_write_json(&doc);
    ASSERT_NE(doc, nullptr);
    EXPECT_GT(json_tokens(doc, len), 0) << doc;
    EXPECT_EQ(strlen(doc), len);
    free(doc);
    len = stats_write_metrics(&doc);
    ASSERT_NE(doc, nullptr);
    EXPECT_NE(strstr(doc, "# TYPE gw_uptime_seconds gauge\ngw_uptime_seconds "), nullptr);
    EXPECT_EQ(doc[len - 1], '\n'); // the format ends every line
    free(doc);
}

TEST(Stats, PeerSlotsAreTakenAndGivenBack)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(0xC0A87F01);
    peer.sin_port = htons(4000);
    ServiceStats &s = TcpStats[SVC_AT_SERVER];
    uint64_t accepted = stat_get(s.accepted);
    int open = s.open.load();
    std::vector<int> slots;
    for (int i = 0; i < STATS_PEER_MAX + 1; i++)
        slots.push_back(stats_peer_open(SVC_AT_SERVER, &peer, 1000));
    EXPECT_EQ(slots.back(), -1); // counted, not listed
    EXPECT_EQ(stat_get(s.accepted), accepted + STATS_PEER_MAX + 1);
    EXPECT_EQ(s.open.load(), open + STATS_PEER_MAX + 1);
    stats_peer_rx(SVC_AT_SERVER, slots[3], 10);
    stats_peer_tx(SVC_AT_SERVER, slots[3], 7);
    EXPECT_EQ(stat_get(s.peer[slots[3]].rx_bytes), 10u);
    EXPECT_EQ(stat_get(s.peer[slots[3]].tx_bytes), 7u);
    EXPECT_EQ(s.peer[slots[3]].port.load(), 4000u);
    for (int slot : slots)
        stats_peer_close(SVC_AT_SERVER, slot);
    EXPECT_EQ(s.open.load(), open);
    for (const PeerStats &p : s.peer)
        EXPECT_EQ(p.in_use.load(), 0u);
    // A slot given back starts from zero for its next peer.
    int again = stats_peer_open(SVC_AT_SERVER, &peer, 2000);
    EXPECT_EQ(stat_get(s.peer[again].rx_bytes), 0u);
    stats_peer_close(SVC_AT_SERVER, again);
}

TEST(Stats, ReplySearchCountsWholeRepliesWhoseCrcFails)
{
    const uint8_t good[] = {0x01, 0x03, 0x04, 0x00, 0x0a, 0x00, 0x0b, 0x9b, 0xf6};
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int size;
        uint32_t bad;
    } cases[] = {
        {"good", std::vector<uint8_t>(good, good + 9), 9, 0},
        {"bad crc", {0x01, 0x03, 0x04, 0x00, 0x0a, 0x00, 0x0b, 0x9b, 0x00}, 0, 1},
        {"bad then good", {0x01, 0x03, 0x04, 0x00, 0x0a, 0x00, 0x0b, 0x00, 0x00}, 9, 1},
        {"half of a reply", std::vector<uint8_t>(good, good + 5), 0, 0},
    };
    cases[2].bytes.insert(cases[2].bytes.end(), good, good + 9);
    for (Case &c : cases) {
        std::vector<uint8_t> buf = c.bytes;
        buf.resize(RTU_FRAME_MAX);
        int count = static_cast<int>(c.bytes.size());
        uint32_t bad = 0;
        EXPECT_EQ(rtu_take_reply(buf.data(), &count, 1, 3, &bad), c.size) << c.name;
        EXPECT_EQ(bad, c.bad) << c.name;
    }
}

TEST(RestartReason, KeptAcrossTheRestartThenGone)
{
    TempDir dir;
    ASSERT_TRUE(dir.make("restart"));
    std::string path = dir.path + "/reason";
    const char *saved = RestartReasonPath;
    RestartReasonPath = path.c_str();
    restart_reason_load(); // no record: the power went
    EXPECT_STREQ(LastRestartReason, "power");
    EXPECT_EQ(LastRestartTime, 0);
    ASSERT_EQ(restart_record("firmware install"), 0);
    restart_reason_load();
    EXPECT_STREQ(LastRestartReason, "firmware install");
    EXPECT_GT(LastRestartTime, 0);
    restart_reason_load(); // read once: the next start without a record is a power cut
    EXPECT_STREQ(LastRestartReason, "power");
    RestartReasonPath = saved;
}

TEST(Stats, InstalledImageIsRecordedAndShown)
{
    TempDir dir;
    ASSERT_TRUE(dir.make("installed"));
    std::string path = dir.path + "/installed";
    const char *saved = StatsInstalledPath;
    StatsInstalledPath = path.c_str();
    stats_image("V9.8.7", 123456, -5); // refused: no record
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    stats_image("V9.8.7", 123456, 0);
    char *doc = nullptr;
    stats_write_json(&doc);
    ASSERT_NE(doc, nullptr);
    EXPECT_NE(strstr(doc, "\"installed\":{\"version\":\"V9.8.7\",\"size\":123456,"), nullptr)
        << doc;
    free(doc);
    StatsInstalledPath = saved;
}
