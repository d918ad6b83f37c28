// The offline file queue in a temporary log directory: record layout, file
// names in write order, saves that never truncate, the size and directory
// limits, and files set aside after their upload.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/device_table.h"
#include "cloud/upload.h"
#include "common/shell.h"
#include "core/console.h"
#include "file_text.h"
#include "reading_queue_fixture.h"
#include "stdout_capture.h"
#include "tests/unit/temp_dir.h"

namespace
{

// These tests exercise the on-disk queue that holds readings until they can be uploaded. A save
// takes the reading in the caller's buffer plus whatever waits in the message queue and appends
// them to the file named in CurrentLogFileName, or to a new one; log_queue_first then picks the
// oldest file for upload. The fixture points LogDirPath at a temporary directory and resets the
// globals that carry state from one save to the next, so its SetUp has to run before any save.
// Names sort by time stamp first and by the number after the dash second.
TEST(LogNameCompare, StampThenSuffixNumber)
{
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"20260101120000", "20260101120001", -1},      {"20260101120000", "20260101120000-1", -1},
        {"20260101120000-2", "20260101120000-10", -1}, {"20251231235959-9", "20260101000000", -1},
        {"20260101120000", "20260101120000", 0},
    };
    // Only the sign of the result matters, so it is reduced to -1, 0 or 1, and each pair is also
    // compared the other way round. The pair -2 and -10 shows that suffixes compare as numbers:
    // plain text order would put -10 first.
    for (const Case &c : cases) {
        int r = log_name_compare(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
        int back = log_name_compare(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

// Installed as LogDirMeasure, so a call through that hook leaves LogDirOverLimit at the value the
// test gave it.
void no_measure() {}

// A log directory of the test's own, and the shared queue state reset.
class LogQueueTest : public ReadingQueueTest
{
  protected:
    void SetUp() override
    {
        ReadingQueueTest::SetUp();
        // If the directory cannot be made, this fatal failure keeps the test body from running,
        // while TearDown still runs.
        ASSERT_TRUE(tmp.make("logq-"));
        dir = tmp.path;
        // LogDirPath borrows the characters of dir, so dir must not change while a test runs.
        LogDirPath = dir.c_str();
        LogDirMeasure = no_measure;
        LogDirOverLimit = 0;
        CurrentLogFileName[0] = '\0';
        UploadingFileName[0] = '\0';
        UploadMode = 0;
    }
    void TearDown() override
    {
        // The fixture's string dies with the fixture, so the global goes back to the constant path
        // first.
        LogDirPath = LOG_DIR;
        ReadingQueueTest::TearDown();
    }
    // Names come back in plain byte order, which is not the queue's own order: -10 would come
    // before -2. Directories are listed too; just names starting with a dot are left out.
    std::vector<std::string> files()
    {
        std::vector<std::string> v;
        DIR *d = opendir(dir.c_str());
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.')
                v.push_back(e->d_name);
        }
        closedir(d);
        std::sort(v.begin(), v.end());
        return v;
    }
    // The bytes are filler and not valid records, so this suits tests that look at names and sizes
    // alone.
    void put_file(const std::string &name, size_t bytes)
    {
        spit(dir + "/" + name, std::string(bytes, 'x'));
    }
    // One stored reading of entry `did` with `value`.
    static std::string record(uint8_t did, double value)
    {
        DeviceEntry e;
        // Clearing the whole entry first gives unset fields and unused bytes a known value of
        // zero.
        memset(&e, 0, sizeof(e));
        e.did = did;
        snprintf(e.modbus_cmd, sizeof(e.modbus_cmd), "010300000002C40B");
        e.rate = 10.0f;
        e.seqno = 1;
        ReadingRecord r;
        reading_record_build(&r, reinterpret_cast<const uint8_t *>(&e), value,
                             "2018-08-09%2010:33:01");
        // The length is passed explicitly because the record contains zero bytes that would end a
        // C string early.
        return std::string(reinterpret_cast<const char *>(&r), sizeof(r));
    }
    static void queue_reading(uint8_t did, double value)
    {
        std::string r = record(did, value);
        // The first 4 bytes of a record are its type, which the send does not take. The entry
        // starts right behind them, and the stamp offset counts from there as well.
        ASSERT_EQ(msgq_reading_send(reinterpret_cast<const uint8_t *>(r.data()) + 4, value,
                                    r.c_str() + 4 + READING_STAMP_OFFSET),
                  0);
    }
    int save(uint8_t did, double value, std::string *out = nullptr)
    {
        // The save gets a private copy because it may overwrite its buffer: when it runs out of
        // room, the buffer holds a different reading afterwards. A test that needs to see this has
        // to call save_to_log_file itself.
        std::string r = record(did, value);
        uint8_t buf[LOG_RECORD_SIZE];
        memcpy(buf, r.data(), sizeof(buf));
        int result = 0;
        std::string console = capture_stdout([&] { result = save_to_log_file(buf); });
        if (out != nullptr)
            *out = console;
        return result;
    }
    // struct tm counts years from 1900 and months from zero, so January 2026 is stored as year
    // 126, month 0.
    struct tm at(int y, int mo, int d, int h, int mi, int s)
    {
        struct tm t;
        memset(&t, 0, sizeof(t));
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        t.tm_sec = s;
        return t;
    }
    // Leaves an empty file behind and returns its bare name, cutting off the directory and the
    // slash after it.
    std::string create(const struct tm &t)
    {
        char path[LOG_PATH_MAX];
        int fd = log_file_create(dir.c_str(), &t, path, sizeof(path));
        EXPECT_GE(fd, 0);
        close(fd);
        return std::string(path).substr(dir.size() + 1);
    }
    TempDir tmp;
    std::string dir;
};

TEST_F(LogQueueTest, StoredRecordLayout)
{
    // Queued before the save, so that one call has to write both readings, the one in hand first.
    queue_reading(9, 2.5);
    std::string console;
    ASSERT_EQ(save(8, 1234.5, &console), 0);
    std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].size(), 14u);
    EXPECT_EQ(names[0].find_first_not_of("0123456789"), std::string::npos);
    std::string path = dir + "/" + names[0];
    // The number in the message counts the records written by this call, here the one in hand and
    // the queued one.
    EXPECT_EQ(console, "Save '" + path + "' file to Flash (num 2)\n");
    std::string data = slurp(path);
    ASSERT_EQ(data.size(), 2 * LOG_RECORD_SIZE);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(data.data());
    int32_t type;
    memcpy(&type, p, 4);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(p[4], 8);                                                      // did
    EXPECT_STREQ(reinterpret_cast<const char *>(p + 5), "010300000002C40B"); // modbus_cmd
    float rate;
    // The entry begins after the 4-byte type, so a field at offset 72 of the entry is at byte 76
    // of the record.
    memcpy(&rate, p + 4 + 72, 4);
    EXPECT_EQ(rate, 10.0f);
    double v;
    memcpy(&v, p + 280, 8);
    EXPECT_EQ(v, 1234.5);
    EXPECT_STREQ(reinterpret_cast<const char *>(p + 288), "2018-08-09%2010:33:01");
    // The queued reading follows the one in hand.
    EXPECT_EQ(p[LOG_RECORD_SIZE + 4], 9);
    memcpy(&v, p + LOG_RECORD_SIZE + 280, 8);
    EXPECT_EQ(v, 2.5);
    // The save also emptied the message queue.
    EXPECT_EQ(queued(), 0u);
}

TEST_F(LogQueueTest, NewFilesNeverTruncateAndSortInWriteOrder)
{
    const struct tm noon = at(2026, 1, 1, 12, 0, 0);
    put_file("20260101120000", 100); // a file of the same second, already there
    // The plain name is taken, so the first free suffix is used, then the next one.
    EXPECT_EQ(create(noon), "20260101120000-1");
    EXPECT_EQ(create(noon), "20260101120000-2");
    EXPECT_EQ(slurp(dir + "/20260101120000").size(), 100u);
    // A clock set back names files after the newest one all the same.
    EXPECT_EQ(create(at(2025, 6, 1, 8, 0, 0)), "20260101120000-3");
    // Later time: a plain name again.
    EXPECT_EQ(create(at(2026, 1, 1, 12, 0, 1)), "20260101120001");

    char first[LOG_PATH_MAX];
    std::string out = capture_stdout(
        [&] { ASSERT_EQ(log_queue_first(dir.c_str(), nullptr, first, sizeof(first)), 0); });
    // The plain name counts as older than the same stamp with a suffix, so it is uploaded first.
    EXPECT_EQ(std::string(first), dir + "/20260101120000");
    EXPECT_EQ(out, "'20260101120000' --> is file\n");
    for (int i = 1; i <= 3; i++)
        put_file("20260101120000-" + std::to_string(i), 0);
    // With the plain file gone, the lowest suffix is next in line.
    ASSERT_EQ(unlink((dir + "/20260101120000").c_str()), 0);
    capture_stdout([&] { log_queue_first(dir.c_str(), nullptr, first, sizeof(first)); });
    EXPECT_EQ(std::string(first), dir + "/20260101120000-1");
}

TEST_F(LogQueueTest, FirstFileSkipsDirectoriesAndFilesSetAside)
{
    char first[LOG_PATH_MAX];
    // An empty directory gives -1 and an empty path, not a stale one.
    capture_stdout(
        [&] { EXPECT_EQ(log_queue_first(dir.c_str(), nullptr, first, sizeof(first)), -1); });
    EXPECT_STREQ(first, "");
    // This name sorts before both files, so it would be picked first if directories were not
    // skipped.
    ASSERT_EQ(mkdir((dir + "/00000000000000").c_str(), 0755), 0);
    put_file("20260101120000", 0);
    put_file("20260101120005", 0);
    LogAsideList aside;
    memset(&aside, 0, sizeof(aside));
    ASSERT_TRUE(log_aside_add(&aside, (dir + "/20260101120000").c_str(), true));
    capture_stdout(
        [&] { ASSERT_EQ(log_queue_first(dir.c_str(), &aside, first, sizeof(first)), 0); });
    EXPECT_EQ(std::string(first), dir + "/20260101120005");

    // The retry deletes the uploaded file once it is due, and forgets it.
    log_aside_retry(&aside);
    EXPECT_EQ(aside.count, 1) << "not due yet";
    // Setting the due time to zero makes the retry due at once, without a wait in the test.
    aside.retry_at_ms = 0;
    capture_stdout([&] { log_aside_retry(&aside); });
    EXPECT_EQ(aside.count, 0);
    // The directory and the file that was not set aside are untouched.
    EXPECT_EQ(files(), (std::vector<std::string>{"00000000000000", "20260101120005"}));
}

TEST_F(LogQueueTest, FullFileStartsANewOne)
{
    // All these saves land in one file even if the clock moves on to another second, because
    // CurrentLogFileName carries over from save to save.
    for (int i = 0; i < LOG_FILE_RECORDS; i++)
        ASSERT_EQ(save(1, i), 0);
    std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(slurp(dir + "/" + names[0]).size(), static_cast<size_t>(LOG_FILE_FULL_BYTES));
    ASSERT_EQ(save(1, 60), 0);
    names = files();
    ASSERT_EQ(names.size(), 2u);
    // If the second file was begun in the same second it carries a suffix, which still sorts after
    // the plain name.
    EXPECT_LT(log_name_compare(names[0].c_str(), names[1].c_str()), 0);
    EXPECT_EQ(slurp(dir + "/" + names[0]).size(), static_cast<size_t>(LOG_FILE_FULL_BYTES));
    EXPECT_EQ(slurp(dir + "/" + names[1]).size(), LOG_RECORD_SIZE);
}

TEST_F(LogQueueTest, FullFileMessage)
{
    put_file("20260101120000", LOG_FILE_FULL_BYTES);
    // Naming the file as the current one makes the save consider it for appending; its length
    // alone marks it as full.
    snprintf(CurrentLogFileName, sizeof(CurrentLogFileName), "%s/20260101120000", dir.c_str());
    std::string console;
    ASSERT_EQ(save(1, 1, &console), 0);
    // A match at position 0 means the console output starts with this message.
    EXPECT_EQ(console.rfind(CLR_GREEN "File sizes over 19680\n" CLR_RESET, 0), 0u) << console;
    EXPECT_EQ(files().size(), 2u);
}

TEST_F(LogQueueTest, SaveWhileTheCurrentFileIsUploadedStartsANewOne)
{
    ASSERT_EQ(save(1, 1), 0);
    // A copy is needed, since the next save puts another name in CurrentLogFileName.
    std::string uploading = CurrentLogFileName;
    UploadMode = 1;
    snprintf(UploadingFileName, sizeof(UploadingFileName), "%s", uploading.c_str());
    ASSERT_EQ(save(2, 2), 0);
    ASSERT_EQ(save(3, 3), 0);
    EXPECT_NE(std::string(CurrentLogFileName), uploading);
    EXPECT_EQ(slurp(uploading).size(), LOG_RECORD_SIZE);
    // Both saves made during the upload share one new file; the second does not start yet another.
    EXPECT_EQ(slurp(CurrentLogFileName).size(), 2 * LOG_RECORD_SIZE);
    // The uploaded file goes; the new records stay.
    ASSERT_EQ(unlink(uploading.c_str()), 0);
    UploadMode = 0;
    ASSERT_EQ(save(4, 4), 0);
    EXPECT_EQ(slurp(CurrentLogFileName).size(), 3 * LOG_RECORD_SIZE);
}

TEST_F(LogQueueTest, PartialRecordAtTheEndIsNotAppendedTo)
{
    // The length is not a whole number of records. Appending here would shift each later record by
    // 100 bytes, so the reader could no longer find them at multiples of the record size.
    put_file("20260101120000", LOG_RECORD_SIZE + 100); // a save cut short
    snprintf(CurrentLogFileName, sizeof(CurrentLogFileName), "%s/20260101120000", dir.c_str());
    ASSERT_EQ(save(1, 1), 0);
    EXPECT_EQ(slurp(dir + "/20260101120000").size(), LOG_RECORD_SIZE + 100);
    EXPECT_EQ(slurp(CurrentLogFileName).size(), LOG_RECORD_SIZE);
    EXPECT_EQ(files().size(), 2u);
}

TEST_F(LogQueueTest, OverTheDirectoryLimitTheReadingIsDropped)
{
    LogDirOverLimit = 1;
    queue_reading(5, 5);
    std::string console;
    EXPECT_EQ(save(1, 1, &console), SAVE_DROPPED);
    EXPECT_EQ(console, CLR_RED "/LOG Dir sizes over 160MB\n" CLR_RESET);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(queued(), 1u); // the queue is left as it is
    LogDirOverLimit = 0;
}

TEST_F(LogQueueTest, UnwritableDirectoryFailsWithoutACrash)
{
    // The directory does not exist at all, so creating a file fails whatever rights the test runs
    // with.
    LogDirPath = "/nonexistent-log-dir";
    std::string console;
    EXPECT_EQ(save(1, 1, &console), SAVE_NOT_STORED);
    EXPECT_NE(console.find("no new file"), std::string::npos) << console;
    LogDirPath = dir.c_str();
}

// A file size limit stands in for a full flash: the write of the third
// record stops part-way.
TEST_F(LogQueueTest, WriteOutOfRoomKeepsWholeRecordsAndTheReadingInHand)
{
    queue_reading(2, 2);
    queue_reading(3, 3);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ignore = {}, before;
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
    // limit fails with an error instead.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
    struct rlimit small = old;
    // Two records fit and the third has room for 100 bytes. Only the soft limit is lowered, so it
    // can be raised again without special rights.
    small.rlim_cur = 2 * LOG_RECORD_SIZE + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string r = record(1, 1);
    uint8_t buf[LOG_RECORD_SIZE];
    memcpy(buf, r.data(), sizeof(buf));
    SaveResult result = SAVE_OK;
    std::string console = capture_stdout([&] { result = save_to_log_file(buf); });
    // The limit and the signal action apply to the whole process, so both are restored before the
    // results are checked.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &before, nullptr), 0);

    EXPECT_EQ(result, SAVE_NOT_STORED);
    EXPECT_NE(console.find("fwrite fail2!"), std::string::npos) << console;
    EXPECT_EQ(console.find("file to Flash"), std::string::npos) << console;
    // Byte 4 is the did. Readings 1 and 2 were written, and reading 3 had already left the queue,
    // so this buffer is its only copy.
    EXPECT_EQ(buf[4], 3); // the reading that did not fit is still in hand
    EXPECT_EQ(queued(), 0u);
    std::string path = CurrentLogFileName;
    // The 100 bytes of the broken record were cut off again, which lets the next save append on a
    // record boundary.
    EXPECT_EQ(slurp(path).size(), 2 * LOG_RECORD_SIZE);
    // Room again: it is appended to the same file, right behind the others.
    console = capture_stdout([&] { result = save_to_log_file(buf); });
    EXPECT_NE(console.find("file to Flash (num 1)"), std::string::npos) << console;
    EXPECT_EQ(result, SAVE_OK);
    std::string data = slurp(path);
    ASSERT_EQ(data.size(), 3 * LOG_RECORD_SIZE);
    // The dids 1, 2, 3 in file order show that nothing was lost, doubled or swapped.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(static_cast<uint8_t>(data[i * LOG_RECORD_SIZE + 4]), i + 1);
}

// A device whose writes succeed but whose data cannot be made durable:
// fdatasync on /dev/null fails as on a flash that lost a write-back.
TEST_F(LogQueueTest, SaveWhoseSyncFailsIsNotStored)
{
    snprintf(CurrentLogFileName, sizeof(CurrentLogFileName), "%s", "/dev/null");
    std::string console;
    EXPECT_EQ(save(1, 1, &console), SAVE_NOT_STORED);
    EXPECT_NE(console.find("save_to_log_file : fdatasync fail!\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("file to Flash"), std::string::npos) << console;
}

} // namespace
