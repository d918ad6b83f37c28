// Reading upload and the offline file queue of the cloud gateway: every
// reading leaves as one HTTP request of its own; readings that cannot be
// uploaded are kept in files under /log and sent later, file by file, in the
// order they were written.
#pragma once

#include <ctime>

#include <cstddef>
#include <cstdint>

#include "common/msgq.h"
#include "common/shell.h"
#include "core/util.h"

// A log file is a plain run of whole stored readings (no header); a save
// starts a new file once the current one holds 60 of them.
constexpr size_t LOG_RECORD_SIZE = READING_RECORD_SIZE; // 328
constexpr int LOG_FILE_RECORDS = 60;
constexpr long long LOG_FILE_FULL_BYTES =
    static_cast<long long>(LOG_RECORD_SIZE) * LOG_FILE_RECORDS;
// Pause between the records of one save, ms.
constexpr uint32_t LOG_SAVE_RECORD_PAUSE_MS = 5;
// Reply limits of a reading upload and of a file record, ms.
constexpr uint32_t UPLOAD_ACK_TIMEOUT_MS = 1000;
constexpr uint32_t FILE_RECORD_ACK_TIMEOUT_MS = 2000;
// Pauses of the upload threads: between passes of a burst, between idle
// passes, while no file can be sent, and after a file upload failed, ms.
constexpr uint32_t UPLOAD_BUSY_PAUSE_MS = 1;
constexpr uint32_t UPLOAD_IDLE_PAUSE_MS = 1000;
constexpr uint32_t FILE_WAIT_MS = 5000;
constexpr uint32_t FILE_RETRY_PAUSE_MS = 5000;
// An uploaded file that could not be deleted is never sent again; its
// deletion is tried again this often, ms.
constexpr uint32_t LOG_REMOVE_RETRY_MS = 60000;

// The log directory: LOG_DIR unless tests point it elsewhere.
extern const char *LogDirPath;
// How a save learns whether the directory is over its 160 MiB: runs
// "du /log/", whose parser sets LogDirOverLimit. Tests replace it.
extern void (*LogDirMeasure)();

// Shared state of the offline queue, all under mx_UploadFile.
extern char CurrentLogFileName[LOG_PATH_MAX]; // the file saves append to; "" at start
extern uint8_t UploadMode;                    // 1 while a file is being uploaded
extern char UploadingFileName[LOG_PATH_MAX];  // that file, while UploadMode is 1

// Write order of two log file names: by their 14-digit time stamp, then by
// the number of the "-N" suffix a taken name gets (none counts as 0), then
// as text. <0, 0, >0 like strcmp.
int log_name_compare(const char *a, const char *b);

// Log files set aside by the file-upload thread: uploaded ones that could
// not be deleted (never sent again; deletion retried) and unreadable ones
// (picked again once their pause is over).
constexpr int LOG_ASIDE_MAX = 16;
struct LogAsideList {
    char path[LOG_ASIDE_MAX][LOG_PATH_MAX];
    bool uploaded[LOG_ASIDE_MAX];
    int count;
    uint64_t retry_at_ms; // get_time_ms of the next retry
};
// Adds a path (false when the list is full).
bool log_aside_add(LogAsideList *list, const char *path, bool uploaded);
// When the retry is due: deletes the uploaded files again and forgets
// those gone and every unreadable one.
void log_aside_retry(LogAsideList *list);

// Path of the regular file of `dir` written first (log_name_compare), not
// in `aside` (may be null), after "'%s' --> is file" with its name. 0, or
// -1 with out "" when there is none or the directory cannot be read.
// out: size bytes.
int log_queue_first(const char *dir, const LogAsideList *aside, char *out, size_t size);

// Creates a new log file in `dir` named by `now` ("%04d%02d%02d%02d%02d%02d"),
// exclusively: when that name is taken, or an existing file would sort after
// it (a clock set back), the name takes the newest file's stamp with the
// next "-N" suffix, so the new file sorts after every file in the directory.
// Returns a descriptor open for appending, and the path in out (size
// bytes); -1 when no file could be made.
int log_file_create(const char *dir, const struct tm *now, char *out, size_t size);

// Results of save_to_log_file.
enum SaveResult {
    SAVE_OK = 0,
    SAVE_DROPPED = -1,    // /log over its limit: the reading dropped, the queue left
    SAVE_NOT_STORED = -2, // no file could be made, opened or written (a full
                          // /log): msg328 holds the reading that was not
                          // stored, the ones before it are, the rest still queued
};
// Pause before a reading that could not be stored is tried again, ms.
constexpr uint32_t SAVE_RETRY_PAUSE_MS = 5000;

// Stores msg328 (one reading, READING_RECORD_SIZE bytes, caller's; reused as
// the buffer) and every reading still waiting in qid_MODBUS_RX, all in one
// file. A write that fails part-way is cut off again, so the file keeps
// whole records only. Reading-upload thread only.
SaveResult save_to_log_file(uint8_t *msg328);

// One stored record's upload request (len bytes in buf, size bytes) over a
// fresh connection; the reply then overwrites the request in buf. 0
// acknowledged; -1 no server address; -2 no connection; -3 send failed; -4
// reply without acknowledgement; -5 no (complete) reply in time.
int upload_file_record_send(char *buf, size_t size, size_t len);

// Thread bodies of the work-mode-100 launcher (after the polling thread);
// they never return.
void *my_halcort_upload_task(void *);
void *my_halcort_upload_file_task(void *);

// 1 when /log holds more than 160 MiB (mx_Runtime).
extern uint8_t LogDirOverLimit;
// Parser of "du /log/": LogDirOverLimit from "<KiB>\t/log/\n".
void parse_log_du(const ShellResult *r);
