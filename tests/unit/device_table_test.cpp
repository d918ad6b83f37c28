// Device table: the stored entry layout, the queue operations, the JSON to
// entries conversion, and the table file with its faults.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/connect.h"
#include "cloud/device_table.h"
#include "core/runtime.h"
#include "file_text.h"
#include "stdout_capture.h"
#include "system/settings.h"
#include "tests/unit/temp_dir.h"

namespace
{

// These tests build up the device table in layers: the byte layout of an entry, the linked queue
// that holds entries, the JSON parser that fills a queue, and finally the shared DeviceTable with
// its file. The parser tests use a queue of their own and copy the entries out, so they share no
// state. The file tests work on the global DeviceTable under mx_DeviceTable, with ModbusFilePath
// pointing into a temporary directory; the mutexes have to be initialised before the first of them
// runs. There a table arrives either from a cloud reply or from the saved file.
DeviceEntry entry_with(uint8_t did, const char *cmd)
{
    DeviceEntry e;
    memset(&e, 0, sizeof(e));
    e.did = did;
    snprintf(e.modbus_cmd, sizeof(e.modbus_cmd), "%s", cmd);
    return e;
}

std::vector<int> dids(DeviceQueue *q)
{
    std::vector<int> out;
    DeviceNode *n = q->oldest;
    // The walk is bounded by the count because device_queue_next wraps from the newest node back
    // to the oldest and gives no null at the end. For the shared table the caller must hold its
    // mutex.
    for (int i = 0; i < q->count; i++, n = device_queue_next(q, n))
        out.push_back(n->entry.did);
    return out;
}

// Little-endian bytes of a value at an offset of the stored entry.
template <class T> T stored_at(const DeviceEntry &e, size_t offset)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&e) + offset;
    // The value is put together byte by byte, lowest first, so the check does not depend on the
    // byte order of the host: 04 03 02 01 gives 0x01020304. T has to be a 4-byte type, since the
    // copy below takes its size from T.
    uint32_t v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    T out;
    memcpy(&out, &v, sizeof(out));
    return out;
}

TEST(DeviceEntryLayout, FieldsAtTheirStoredOffsets)
{
    DeviceEntry e = entry_with(7, "0103");
    e.reg_len = 2;
    e.rate = 0.5f;
    e.seqno = -3;
    e.device_type = 4;
    e.range_a = -100;
    // Four different bytes make the stored order visible: the lowest is expected at offset 88 and
    // the highest at 91.
    e.range_b = 0x01020304;
    e.tig = 99;
    e.cond_value = 50;
    e.cond_off_value = -1;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&e);
    EXPECT_EQ(b[0], 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + 1)), "0103");
    // The did takes byte 0 and the command text starts at byte 1, so 67 bytes lie between there
    // and this field. That is room for 66 characters and the closing zero.
    EXPECT_EQ(stored_at<int32_t>(e, 68), 2);
    EXPECT_EQ(stored_at<float>(e, 72), 0.5f);
    EXPECT_EQ(stored_at<int32_t>(e, 76), -3);
    EXPECT_EQ(stored_at<int32_t>(e, 80), 4);
    EXPECT_EQ(stored_at<int32_t>(e, 84), -100);
    EXPECT_EQ(b[88], 0x04);
    EXPECT_EQ(b[91], 0x01);
    EXPECT_EQ(b[92], 99);
    EXPECT_EQ(stored_at<int32_t>(e, 116), 50);
    EXPECT_EQ(stored_at<int32_t>(e, 204), -1);
}

// --- queue ---------------------------------------------------------------------

class DeviceQueueTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        device_queue_init(&a);
        device_queue_init(&b);
    }
    // Some tests leave a queue already empty, so clearing one a second time has to be harmless.
    void TearDown() override
    {
        device_queue_clear(&a);
        device_queue_clear(&b);
    }
    void fill(DeviceQueue *q, std::vector<int> ids)
    {
        for (int id : ids) {
            // The entry lives for one turn of the loop, so the queue must keep a copy of it and
            // not the pointer.
            DeviceEntry e = entry_with(static_cast<uint8_t>(id), "0103");
            ASSERT_EQ(device_queue_append(q, &e), 1);
        }
    }
    DeviceQueue a, b;
};

TEST_F(DeviceQueueTest, AppendWalkAndWrap)
{
    fill(&a, {1, 2, 3});
    EXPECT_EQ(a.count, 3);
    EXPECT_EQ(dids(&a), (std::vector<int>{1, 2, 3}));
    // Wrapping is done by device_queue_next alone; the links themselves end in null on both sides,
    // as checked below.
    EXPECT_EQ(device_queue_next(&a, a.newest), a.oldest);
    EXPECT_EQ(a.oldest->received, 0);
    EXPECT_EQ(a.oldest->expected, 0);
    EXPECT_EQ(a.oldest->older, nullptr);
    EXPECT_EQ(a.newest->newer, nullptr);
}

TEST_F(DeviceQueueTest, RemoveAnywhere)
{
    fill(&a, {1, 2, 3, 4});
    // The removals go through each position in turn: a middle node, the newest, the oldest, and
    // last the only node left, where both ends must become null.
    device_queue_remove(&a, a.oldest->newer); // 2
    EXPECT_EQ(dids(&a), (std::vector<int>{1, 3, 4}));
    device_queue_remove(&a, a.newest);
    EXPECT_EQ(dids(&a), (std::vector<int>{1, 3}));
    device_queue_remove(&a, a.oldest);
    EXPECT_EQ(dids(&a), (std::vector<int>{3}));
    device_queue_remove(&a, a.oldest);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.oldest, nullptr);
    EXPECT_EQ(a.newest, nullptr);
    device_queue_remove(&a, nullptr); // an empty queue is left alone
    EXPECT_EQ(a.count, 0);
}

TEST_F(DeviceQueueTest, CopyAppendsAfterWhatTheDestinationHolds)
{
    fill(&a, {1, 2, 3});
    fill(&b, {9});
    EXPECT_EQ(mod_client_queue_copy(&a, &b), 0);
    EXPECT_EQ(dids(&b), (std::vector<int>{9, 1, 2, 3}));
    EXPECT_EQ(dids(&a), (std::vector<int>{1, 2, 3}));
    // The node after 9 is the copy of 1. Were it the same node as in the source, clearing both
    // queues would free it twice.
    EXPECT_NE(a.oldest, b.oldest->newer) << "copies are nodes of their own";
    device_queue_clear(&b);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.oldest, nullptr);
}

// --- JSON ------------------------------------------------------------------------

std::string object(const std::string &did, const std::string &cmd, const std::string &extra = "")
{
    // The did goes in without quotes, so a caller can pass a bare number or a quoted text. The key
    // reg_len comes last and completes the key set; extra text is placed behind it, when the entry
    // is already complete.
    return "{\"did\":" + did + ",\"modbus_cmd\":\"" + cmd +
           "\",\"rate\":\"0.1\",\"seqno\":\"1\",\"device_type\":2,\"range_a\":\"-10\","
           "\"range_b\":90,\"tig\":\"1\",\"cond\":\">=\",\"cond_value\":\"50\","
           "\"act_device\":\"010600010001\",\"cond_off\":\"<\",\"cond_off_value\":\"10\","
           "\"dis_device\":\"010600010000\",\"reg_len\":\"2\"" +
           extra + "}";
}

// The outcome of one parse: return code, console text, and entries copied by value so that they
// outlive the queue they came from.
struct Parsed {
    int rc;
    std::string out;
    std::vector<DeviceEntry> entries;
};

// Each call starts from an empty queue. The entries are copied out before the queue is cleared,
// because clearing frees its nodes.
Parsed parse(const std::string &json)
{
    DeviceQueue q;
    device_queue_init(&q);
    Parsed p;
    p.out = capture_stdout([&] { p.rc = device_table_parse(json.c_str(), &q); });
    DeviceNode *n = q.oldest;
    for (int i = 0; i < q.count; i++, n = n->newer)
        p.entries.push_back(n->entry);
    device_queue_clear(&q);
    return p;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(DeviceTableParse, OneObjectAllFields)
{
    Parsed p = parse(object("5", "010300000002C40B"));
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(p.entries.size(), 1u) << p.out;
    const DeviceEntry &e = p.entries[0];
    EXPECT_EQ(e.did, 5);
    EXPECT_STREQ(e.modbus_cmd, "010300000002C40B");
    // The field is single precision, so the expected value has to be narrowed as well; a plain 0.1
    // would not compare equal.
    EXPECT_EQ(e.rate, static_cast<float>(0.1));
    EXPECT_EQ(e.seqno, 1);
    EXPECT_EQ(e.device_type, 2);
    EXPECT_EQ(e.range_a, -10);
    EXPECT_EQ(e.range_b, 90);
    EXPECT_EQ(e.tig, 1);
    EXPECT_STREQ(e.cond, ">=");
    EXPECT_EQ(e.cond_value, 50);
    EXPECT_STREQ(e.act_device, "010600010001");
    EXPECT_STREQ(e.cond_off, "<");
    EXPECT_EQ(e.cond_off_value, 10);
    EXPECT_STREQ(e.dis_device, "010600010000");
    EXPECT_EQ(e.reg_len, 2);
    // The length printed already includes the entry just added.
    EXPECT_NE(p.out.find("queue->len =1 ,devicetype =2 : 010300000002C40B ,seqno =1\n"),
              std::string::npos)
        << p.out;
    EXPECT_EQ(occurrences(p.out, "Unexpected key"), 0u) << p.out;
}

TEST(DeviceTableParse, KeysInAnyOrder)
{
    // The did stands last here, so it is the key that completes the set. An entry is taken when no
    // key is missing, whichever one comes last.
    std::string reversed = "{\"reg_len\":1,\"dis_device\":\"D\",\"cond_off_value\":3,"
                           "\"cond_off\":\"<=\",\"act_device\":\"A\",\"cond_value\":4,"
                           "\"cond\":\">\",\"tig\":0,\"range_b\":100,\"range_a\":0,"
                           "\"device_type\":1,\"seqno\":2,\"rate\":10,\"modbus_cmd\":\"0104\","
                           "\"did\":9}";
    Parsed p = parse(reversed);
    ASSERT_EQ(p.entries.size(), 1u) << p.out;
    EXPECT_EQ(p.entries[0].did, 9);
    EXPECT_EQ(p.entries[0].seqno, 2);
    EXPECT_EQ(p.entries[0].rate, 10.0f);
    EXPECT_STREQ(p.entries[0].dis_device, "D");
}

TEST(DeviceTableParse, ThreeObjectsInReplyOrder)
{
    // The objects follow each other with commas and no surrounding brackets, which is the form the
    // parser takes and the table file holds.
    Parsed p = parse(object("1", "0103") + "," + object("2", "0104") + "," + object("3", "0105"));
    ASSERT_EQ(p.entries.size(), 3u) << p.out;
    EXPECT_STREQ(p.entries[0].modbus_cmd, "0103");
    EXPECT_STREQ(p.entries[1].modbus_cmd, "0104");
    EXPECT_STREQ(p.entries[2].modbus_cmd, "0105");
    EXPECT_NE(p.out.find("queue->len =3 "), std::string::npos);
}

// The key set is not tied to an object: the second object's reg_len
// completes the first one's keys.
TEST(DeviceTableParse, KeySetCompletedAcrossObjects)
{
    std::string first = object("4", "0103");
    first.erase(first.find(",\"reg_len\":\"2\""), strlen(",\"reg_len\":\"2\""));
    // The first object lacks just reg_len. The second one's reg_len completes the set and the
    // entry is stored with did 4. The did 8 that follows begins a new set, which is never
    // completed, so there is one entry and not two.
    Parsed p = parse(first + ",{\"reg_len\":2,\"did\":8}");
    ASSERT_EQ(p.entries.size(), 1u) << p.out;
    EXPECT_EQ(p.entries[0].did, 4) << "fields before the completing key come from the first";
    EXPECT_EQ(p.entries[0].reg_len, 2);
    EXPECT_STREQ(p.entries[0].modbus_cmd, "0103");
}

TEST(DeviceTableParse, ExtraKeyIsReportedTwice)
{
    Parsed p = parse(object("1", "0103", ",\"note\":\"meter\""));
    ASSERT_EQ(p.entries.size(), 1u) << p.out;
    // The value after an unknown key is not skipped but looked up as a key itself, so "note" and
    // "meter" are each reported. The entry is unaffected, as reg_len had completed it before.
    EXPECT_EQ(occurrences(p.out, "Unexpected key: "), 2u) << p.out;
    EXPECT_NE(p.out.find("Unexpected key: note\n"), std::string::npos);
    EXPECT_NE(p.out.find("Unexpected key: meter\n"), std::string::npos);
}

TEST(DeviceTableParse, NumbersAsStringsOrBareAlike)
{
    std::string bare = object("1", "0103");
    // Each pattern starts inside the key, after its opening quote, and includes the quoted value.
    // device_type and range_b are missing from the list because object() writes them bare already.
    for (const char *key : {"rate\":\"0.1\"", "seqno\":\"1\"", "range_a\":\"-10\"", "tig\":\"1\"",
                            "cond_value\":\"50\"", "cond_off_value\":\"10\"", "reg_len\":\"2\""}) {
        std::string k = key;
        size_t at = bare.find(k);
        ASSERT_NE(at, std::string::npos) << key;
        std::string unquoted = k;
        // Removes the quote behind the colon, and the next line the closing one: rate":"0.1"
        // becomes rate":0.1.
        unquoted.erase(unquoted.find(":\"") + 1, 1);
        unquoted.pop_back();
        bare.replace(at, k.size(), unquoted);
    }
    Parsed s = parse(object("1", "0103"));
    Parsed n = parse(bare);
    ASSERT_EQ(n.entries.size(), 1u) << n.out;
    ASSERT_EQ(s.entries.size(), 1u) << s.out;
    // Comparing the raw memory covers the bytes behind each string's end too, so the parser must
    // leave these the same on every run.
    EXPECT_EQ(memcmp(&s.entries[0], &n.entries[0], sizeof(DeviceEntry)), 0);
}

TEST(DeviceTableParse, DidAndTigKeepTheirLowByte)
{
    Parsed p = parse(object("300", "0103"));
    ASSERT_EQ(p.entries.size(), 1u);
    // 300 is 0x12C, and its low byte 0x2C is 44.
    EXPECT_EQ(p.entries[0].did, 44);
    EXPECT_EQ(p.entries[0].rate, 0.1f);
    EXPECT_NE(static_cast<double>(p.entries[0].rate), 0.1) << "single precision";
    // Beyond 64 bits the value saturates before it is cut: no overflow.
    Parsed huge = parse(object("99999999999999999999", "0103"));
    ASSERT_EQ(huge.entries.size(), 1u);
    // The largest 64-bit value ends in the byte 0xFF, signed or not, hence 255.
    EXPECT_EQ(huge.entries[0].did, 255);
    Parsed words = parse(object("\"seven\"", "0103"));
    ASSERT_EQ(words.entries.size(), 1u);
    EXPECT_EQ(words.entries[0].did, 0) << "no leading digits";
}

TEST(DeviceTableParse, NotJsonOrNoObject)
{
    // The first text breaks off after a colon and the second holds a control character where a
    // value belongs; each has its own error code. The last two pass that stage but contain no
    // object.
    const struct {
        const char *text;
        const char *printed;
    } cases[] = {
        {"{\"did\":1,\"modbus_cmd\":", "Failed to parse JSON: -3\n"},
        {"{\"did\":\x01}", "Failed to parse JSON: -2\n"},
        {"\"did\"", "Object expected\n"},
        {"", "Object expected\n"},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.text);
        // The caller sees -1 in all these cases; the reason is given in the console text alone.
        EXPECT_EQ(p.rc, -1) << c.text;
        EXPECT_TRUE(p.entries.empty());
        EXPECT_NE(p.out.find(c.printed), std::string::npos) << p.out;
    }
}

// Values that would not fit their field, or a command that would break
// the upload request, refuse the entry; the next good one is taken.
TEST(DeviceTableParse, UnfitEntriesAreRefused)
{
    // Swaps one piece of a valid object for another. The piece must occur in it, since replace
    // throws when given the position of a failed search.
    auto with = [](const std::string &from, const std::string &to) {
        std::string o = object("1", "0103");
        o.replace(o.find(from), from.size(), to);
        return o;
    };
    // The first case is one character longer than the command field can hold. The others with a
    // command are short enough but contain a blank, a line break, a tab or an ampersand. The last
    // two overflow other text fields.
    const struct {
        std::string first;
        const char *printed;
    } cases[] = {
        {object("1", std::string(67, 'A')), "modbus_cmd too long"},
        {object("1", "0103 0000"), "modbus_cmd holds characters"},
        {object("1", "0103\r\nX: y"), "modbus_cmd holds characters"},
        {object("1", "0103\tX"), "modbus_cmd holds characters"},
        {object("1", "0103&value1=1"), "modbus_cmd holds characters"},
        {with("\"cond\":\">=\"", "\"cond\":\"" + std::string(23, '>') + "\""), "cond too long"},
        {with("\"act_device\":\"010600010001\"",
              "\"act_device\":\"" + std::string(250, 'F') + "\""),
         "act_device too long"},
    };
    for (const auto &c : cases) {
        // Did 2 must be the one entry left, which shows that a refusal does not carry over to the
        // next object once its own values fit.
        Parsed p = parse(c.first + "," + object("2", "0104"));
        ASSERT_EQ(p.entries.size(), 1u) << c.first << p.out;
        EXPECT_EQ(p.entries[0].did, 2);
        EXPECT_NE(p.out.find(c.printed), std::string::npos) << p.out;
    }
    // 66 characters plus the closing zero fill the field exactly, so this is the longest command
    // accepted.
    Parsed longest = parse(object("1", std::string(66, 'A')));
    ASSERT_EQ(longest.entries.size(), 1u) << longest.out;
    EXPECT_EQ(strlen(longest.entries[0].modbus_cmd), 66u);
}

// A cut field stays refused until a later object gives it a value that fits.
TEST(DeviceTableParse, RefusalFollowsTheFieldNotTheObject)
{
    std::string bad = object("1", std::string(80, 'A'));
    // The first object completes its key set with an overlong command and is refused. In the
    // second the command comes last, so the set completes just as the field gets a value that
    // fits, and that entry is taken. Empty texts for the conditions and devices are accepted.
    Parsed p = parse(bad + ",{\"reg_len\":1,\"seqno\":1,\"did\":2,\"rate\":1,\"device_type\":0,"
                           "\"range_a\":0,\"range_b\":1,\"tig\":0,\"cond\":\"\",\"cond_value\":0,"
                           "\"act_device\":\"\",\"cond_off\":\"\",\"cond_off_value\":0,"
                           "\"dis_device\":\"\",\"modbus_cmd\":\"0103\"}");
    ASSERT_EQ(p.entries.size(), 1u) << p.out;
    EXPECT_STREQ(p.entries[0].modbus_cmd, "0103");
}

// --- the file and the table ------------------------------------------------------

class DeviceTableFileTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { mutex_init_all(); }
    void SetUp() override
    {
        ASSERT_TRUE(tmp.make("gw-devtable-"));
        dir = tmp.path;
        path = dir + "/tmr-modbus.ini";
        ModbusFilePath = path.c_str();
        pthread_mutex_lock(&mx_DeviceTable);
        device_queue_clear(&DeviceTable);
        pthread_mutex_unlock(&mx_DeviceTable);
        buf.assign(DEVICE_TABLE_BUF_SIZE, '\0');
    }
    void TearDown() override
    {
        pthread_mutex_lock(&mx_DeviceTable);
        device_queue_clear(&DeviceTable);
        pthread_mutex_unlock(&mx_DeviceTable);
        ModbusFilePath = MODBUS_SETTINGS_FILE;
    }
    std::vector<int> table()
    {
        pthread_mutex_lock(&mx_DeviceTable);
        std::vector<int> out = dids(&DeviceTable);
        pthread_mutex_unlock(&mx_DeviceTable);
        return out;
    }
    std::string take(const std::string &reply)
    {
        return capture_stdout([&] { device_table_take_reply(reply.c_str()); });
    }
    static std::string reply_of(const std::string &array)
    {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + array + "\r\n";
    }
    TempDir tmp;
    std::string dir, path, buf;
};

TEST_F(DeviceTableFileTest, GoodReplyReplacesTableAndFile)
{
    std::string body = object("1", "0103") + "," + object("2", "0104");
    std::string out = take(reply_of("[" + body + "]"));
    EXPECT_EQ(table(), (std::vector<int>{1, 2})) << out;
    EXPECT_EQ(slurp(path), body) << "the body as cut out: no brackets, no newline";
    EXPECT_NE(out.find(" >> Figure JSON node from Cloud !\n"), std::string::npos);
    // A second good reply must leave did 3 alone in the table, with 1 and 2 gone.
    take(reply_of("[" + object("3", "0105") + "]"));
    EXPECT_EQ(table(), (std::vector<int>{3})) << "replaced, not merged";
}

TEST_F(DeviceTableFileTest, ReplyWithoutEntriesKeepsTableAndFile)
{
    std::string good = object("1", "0103");
    take(reply_of("[" + good + "]"));
    // In order: an empty array, broken JSON, an object without most of the keys, one with a blank
    // in its command and likewise too few keys, and an error reply without a body.
    const char *bad_replies[] = {
        "HTTP/1.1 200 OK\r\n\r\n[]\r\n",
        "HTTP/1.1 200 OK\r\n\r\n[{\"did\":1,\"modbus_cmd\":}]\r\n",
        "HTTP/1.1 200 OK\r\n\r\n[{\"did\":1}]\r\n",
        "HTTP/1.1 200 OK\r\n\r\n[{\"did\":1,\"modbus_cmd\":\"01 03\"}]\r\n",
        "HTTP/1.1 500 Internal Server Error\r\n\r\n",
    };
    // The good table is loaded once before the loop, so each reply is tried against the state that
    // the ones before it left unchanged.
    for (const char *reply : bad_replies) {
        std::string out = take(reply);
        EXPECT_EQ(table(), (std::vector<int>{1})) << reply << out;
        EXPECT_EQ(slurp(path), good) << reply;
    }
}

TEST_F(DeviceTableFileTest, SaveAndLoadRoundTrip)
{
    std::string body = object("1", "0103");
    int rc = 0;
    capture_stdout([&] { rc = save_json_to_file(body.c_str()); });
    EXPECT_EQ(rc, 0);
    // Here the buffer size is passed along with the pointer, unlike in device_table_load_file.
    capture_stdout([&] { rc = load_json_from_file(&buf[0], buf.size()); });
    EXPECT_EQ(rc, 0);
    // The buffer is larger than the text and was filled with zeros, so going through c_str() drops
    // the unused rest before the comparison.
    EXPECT_EQ(std::string(buf.c_str()), body);
    // The temporary file used for saving must not be left behind after a success.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// A flash that cannot take the file: reported, the old file stays whole and
// the process goes on (no exit request).
TEST_F(DeviceTableFileTest, UnwritableFlashKeepsTheOldFile)
{
    spit(path, "old");
    // The temporary file cannot be made: its name is taken by a directory
    // that is not empty (this holds for root too, unlike file modes).
    std::filesystem::create_directories(path + ".tmp/busy");
    int rc = 0;
    std::string out = capture_stdout([&] { rc = save_json_to_file("new"); });
    EXPECT_EQ(rc, -2);
    EXPECT_NE(out.find("save_json_to_file fread error"), std::string::npos);
    // The failure comes before the real file is touched, so the previous content can still be
    // loaded at the next start.
    EXPECT_EQ(slurp(path), "old");
    EXPECT_FALSE(exit_requested());
}

TEST_F(DeviceTableFileTest, SaveIntoAMissingDirectoryFails)
{
    std::string gone = dir + "/gone/tmr-modbus.ini";
    ModbusFilePath = gone.c_str();
    int rc = 0;
    std::string out = capture_stdout([&] { rc = save_json_to_file("x"); });
    // The string gone is local to this test, so the global must stop pointing at it before the
    // test returns.
    ModbusFilePath = path.c_str();
    EXPECT_EQ(rc, -2);
    EXPECT_NE(out.find("save_json_to_file fread error"), std::string::npos);
    EXPECT_FALSE(exit_requested());
}

TEST_F(DeviceTableFileTest, StartWithoutAFile)
{
    // Starting from -1 shows that the 0 comes from the call and not from the initial value.
    int loaded = -1;
    std::string out = capture_stdout([&] { loaded = device_table_load_file(&buf[0]); });
    EXPECT_EQ(loaded, 0);
    EXPECT_NE(out.find("NOT Find " + path + " File!!!"), std::string::npos) << out;
    EXPECT_TRUE(table().empty());
}

TEST_F(DeviceTableFileTest, StartFromAGoodFile)
{
    // The file holds the objects without brackets, just as a good reply is saved.
    spit(path, object("1", "0103") + "," + object("2", "0104"));
    int loaded = 0;
    std::string out = capture_stdout([&] { loaded = device_table_load_file(&buf[0]); });
    EXPECT_EQ(loaded, 2);
    EXPECT_EQ(table(), (std::vector<int>{1, 2}));
    EXPECT_NE(out.find(" >> Load JSON node from File."), std::string::npos);
    // A file that loads well stays in place, while a corrupt one is renamed.
    EXPECT_TRUE(std::filesystem::exists(path));
}

// A corrupt file is reported and moved aside; the gateway keeps running
// with an empty table until the first fetch.
TEST_F(DeviceTableFileTest, CorruptFileMovesAside)
{
    // The first text has a zero byte in the middle, so its length is given: 8 characters, the zero
    // and 7 more make 16. The last one is valid JSON but lacks most keys, so it yields no entry
    // and counts as corrupt too.
    const std::string cases[] = {
        std::string("{\"did\":1\0garbage", 16),
        "{\"did\":1,\"modbus_cmd\":",
        "not json at all",
        "{\"did\":1}",
    };
    for (const std::string &text : cases) {
        spit(path, text);
        // Removing the copy from the previous round makes sure that the check below sees the file
        // moved in this one.
        std::filesystem::remove(path + ".bad");
        int loaded = -1;
        std::string out = capture_stdout([&] { loaded = device_table_load_file(&buf[0]); });
        EXPECT_EQ(loaded, 0) << out;
        EXPECT_FALSE(std::filesystem::exists(path)) << out;
        // The content is moved unchanged, including what follows the zero byte in the first case.
        EXPECT_EQ(slurp(path + ".bad"), text);
        EXPECT_NE(out.find("moved aside"), std::string::npos) << out;
        EXPECT_TRUE(table().empty());
        EXPECT_FALSE(exit_requested());
    }
}

TEST_F(DeviceTableFileTest, UnreadableFileIsReported)
{
    std::filesystem::create_directory(path); // opens, but cannot be read
    int loaded = -1;
    std::string out = capture_stdout([&] { loaded = device_table_load_file(&buf[0]); });
    EXPECT_EQ(loaded, 0);
    // The open succeeds and the read fails, so the message differs from the one for a missing
    // file. The start still goes on with nothing loaded.
    EXPECT_NE(out.find("load_json_from_file fread error"), std::string::npos) << out;
    EXPECT_FALSE(exit_requested());
}

} // namespace
