#include "cloud/upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/cloud_http.h"
#include "cloud/device_table.h"
#include "cloud/wait.h"
#include "common/shell.h"
#include "common/sock.h"
#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/dns.h"
#include "system/led.h"
#include "system/net.h"
#include "system/settings.h"
#include "system/stats.h"

const char *LogDirPath = LOG_DIR;

char CurrentLogFileName[LOG_PATH_MAX] = "";
uint8_t UploadMode = 0;
char UploadingFileName[LOG_PATH_MAX] = "";

namespace
{

void log_dir_measure_du()
{
    shell_run("du /log/", "");
}

// A 14-digit stamp and "-N" are at most this long; longer names are not ours.
constexpr size_t LOG_STAMP_LEN = 14;
// Suffixes tried when names keep being taken.
constexpr int LOG_SUFFIX_TRIES = 1000;

long name_suffix(const char *name)
{
    if (strlen(name) <= LOG_STAMP_LEN || name[LOG_STAMP_LEN] != '-')
        return 0;
    return strtol(name + LOG_STAMP_LEN + 1, nullptr, 10);
}

const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

bool is_aside(const LogAsideList *aside, const char *path)
{
    if (aside == nullptr)
        return false;
    for (int i = 0; i < aside->count; i++) {
        if (strcmp(aside->path[i], path) == 0)
            return true;
    }
    return false;
}

// Walks the regular files of dir; keeps the first (or last) in write order.
int log_queue_pick(const char *dir, const LogAsideList *aside, bool newest, char *out, size_t size)
{
    out[0] = '\0';
    DIR *d = opendir(dir);
    if (d == nullptr)
        return -1;
    char best[LOG_PATH_MAX] = "";
    while (struct dirent *e = readdir(d)) {
        char path[LOG_PATH_MAX];
        int n = snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(path) || static_cast<size_t>(n) >= size)
            continue; // a name that does not fit could not be opened either
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || is_aside(aside, path))
            continue;
        int c = best[0] == '\0' ? 0 : log_name_compare(e->d_name, base_name(best));
        if (best[0] == '\0' || (newest ? c > 0 : c < 0))
            memcpy(best, path, static_cast<size_t>(n) + 1);
    }
    closedir(d);
    if (best[0] == '\0')
        return -1;
    memcpy(out, best, strlen(best) + 1);
    return 0;
}

// The file a save writes to, under mx_UploadFile: the current one while it
// has room, is not being uploaded and ends on a whole record; a new one
// otherwise. Descriptor, or -1.
int open_save_file(const struct tm *now)
{
    bool fresh = CurrentLogFileName[0] == '\0';
    if (!fresh && UploadMode == 1 && strcmp(CurrentLogFileName, UploadingFileName) == 0)
        fresh = true;
    if (!fresh) {
        long long size = file_size(CurrentLogFileName);
        if (size >= LOG_FILE_FULL_BYTES) {
            print_green("File sizes over %d\n", static_cast<int>(LOG_FILE_FULL_BYTES));
            fresh = true;
        } else if (size > 0 && size % static_cast<long long>(LOG_RECORD_SIZE) != 0) {
            // A short write left part of a record: appending would shift
            // every later record off its place.
            print_yellow("'%s' ends in a partial record, new file\n", CurrentLogFileName);
            fresh = true;
        }
    }
    if (fresh)
        return log_file_create(LogDirPath, now, CurrentLogFileName, sizeof(CurrentLogFileName));
    int fd = open(CurrentLogFileName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        print_red("save_to_log_file : open '%s' failed\n", CurrentLogFileName);
    return fd;
}

void copy_link_and_address(uint8_t *link, uint32_t *addr)
{
    pthread_mutex_lock(&Mutex_Eth_Link);
    *link = EthLinkUp;
    pthread_mutex_unlock(&Mutex_Eth_Link);
    pthread_mutex_lock(&mx_Runtime);
    *addr = ResolvedServerAddress;
    pthread_mutex_unlock(&mx_Runtime);
}

bool address_usable(uint32_t addr)
{
    return addr != 0 && addr != 0xFFFFFFFFu;
}

// Results of build_request.
enum BuildResult { BUILD_OK = 0, BUILD_RECORD_REFUSED = -1, BUILD_NO_HOST = -2 };

// The upload request of a stored reading, its length in *len. A record that
// cannot go into a request (its own texts) is told apart from a host name
// that cannot: the first is never uploadable, the second only until the
// setting is mended, so its readings are kept.
BuildResult build_request(const char *mac, const uint8_t *record, char *buf, size_t size, int *len)
{
    char host[CLOUD_NAME_SIZE];
    if (cloud_copy_host(host, sizeof(host)) != 0)
        return BUILD_NO_HOST;
    *len = cloud_format_upload_request(mac, host, record, buf, size);
    return *len < 0 ? BUILD_RECORD_REFUSED : BUILD_OK;
}

void print_reading(const char *format, int counter, const uint8_t *record)
{
    DeviceEntry e;
    device_entry_from_record(record, &e);
    double value;
    memcpy(&value, record + 4 + READING_VALUE_OFFSET, sizeof(value));
    printf(format, counter, e.did, value, static_cast<double>(e.rate));
}

void set_upload_mode(uint8_t mode, const char *path)
{
    pthread_mutex_lock(&mx_UploadFile);
    UploadMode = mode;
    if (path != nullptr)
        snprintf(UploadingFileName, sizeof(UploadingFileName), "%s", path);
    pthread_mutex_unlock(&mx_UploadFile);
}

// --- reading upload -------------------------------------------------------------

enum UploadState { UP_IDLE, UP_CHECK, UP_CONNECT, UP_SEND, UP_NEXT, UP_OFFLINE };

struct Uploader {
    char mac[CLOUD_MAC_TEXT_SIZE];
    uint8_t msg[LOG_RECORD_SIZE];
    char request[CLOUD_UPLOAD_BUF_SIZE];
    char reply[CLOUD_UPLOAD_BUF_SIZE];
    UploadState state;
    bool busy;
    int counter; // readings of the current burst
    uint32_t addr;
    int sock;
};

// Stores the reading in hand (and the queue behind it). One that finds no
// room stays in hand: after a pause it is tried again from the top, so it
// goes up if the cloud came back and into a file if room came back, and the
// polling waits meanwhile behind the full queue instead of losing readings.
void go_offline(Uploader *u)
{
    if (save_to_log_file(u->msg) == SAVE_NOT_STORED) {
        u->state = UP_CHECK;
        cloud_sleep_ms(SAVE_RETRY_PAUSE_MS);
        return;
    }
    u->state = UP_OFFLINE;
}

void close_upload(Uploader *u)
{
    close(u->sock);
    u->sock = -1;
    led_clear_flags(LED_FLAG_UPLOADING);
}

// Sends the request and waits for the whole reply. Whatever does not end in
// an acknowledgement keeps the reading: a refusal, a close without a reply
// and a reply that does not come in time alike (the server may have stored
// it all the same and see it twice; the file queue already works that way).
void upload_send(Uploader *u)
{
    int len = 0;
    BuildResult built = build_request(u->mac, u->msg, u->request, sizeof(u->request), &len);
    if (built == BUILD_RECORD_REFUSED) {
        // Such a reading could never be uploaded, from a file neither.
        print_red("Reading dropped: no request can carry it\n");
        close_upload(u);
        u->state = UP_NEXT;
        return;
    }
    if (built == BUILD_NO_HOST) {
        close_upload(u);
        go_offline(u);
        return;
    }
    CloudReplyLimits limits = {UPLOAD_ACK_TIMEOUT_MS, UPLOAD_ACK_TIMEOUT_MS};
    int r = cloud_http_transact(u->sock, u->request, static_cast<size_t>(len), u->reply,
                                sizeof(u->reply), limits, nullptr);
    // A reply whose end never comes is judged by its status line.
    if (cloud_reply_cut_short(r))
        r = CLOUD_REPLY_OK;
    switch (r) {
    case CLOUD_REPLY_OK:
        if (cloud_check_ack(u->reply) == 0) {
            stat_add(CloudCounters.uploaded);
            close(u->sock);
            u->sock = -1;
            u->state = UP_NEXT;
            return;
        }
        close_upload(u);
        break;
    case CLOUD_SEND_FAILED:
        print_red("%s : Send Failed!!!\n", "my_hc_upload_queue_http_mode");
        close_upload(u);
        break;
    case CLOUD_CLOSED_EMPTY:
        print_red("Server disconnect!\n");
        close_upload(u);
        break;
    default:
        close_upload(u);
        print_green("Upload Server ACK Timeout!!!\n");
        break;
    }
    go_offline(u);
}

void upload_pass(Uploader *u)
{
    switch (u->state) {
    case UP_IDLE:
        if (msgq_reading_recv(u->msg) != 0) {
            u->busy = false;
            return;
        }
        u->counter++;
        print_reading("[S%04d] did =%d, f =%4.2f ,rate =%4.2f\n", u->counter, u->msg);
        u->busy = true;
        u->state = UP_CHECK;
        return;
    case UP_CHECK: {
        uint8_t link;
        copy_link_and_address(&link, &u->addr);
        if (!address_usable(u->addr) || link == 0) {
            go_offline(u);
            return;
        }
        printf("Halcort Server IP : %s\n", ip_to_str(u->addr));
        u->state = UP_CONNECT;
        return;
    }
    case UP_CONNECT:
        u->sock = my_tcp_connect_nonblocking(u->addr, CLOUD_HTTP_PORT, 0);
        if (u->sock < 0) {
            print_yellow("Cann't Connect to Cloud ,so We need to save to File!\n");
            go_offline(u);
            return;
        }
        led_set_flags(LED_FLAG_UPLOADING);
        u->state = UP_SEND;
        return;
    case UP_SEND:
        upload_send(u);
        return;
    case UP_NEXT:
        if (msgq_reading_recv(u->msg) == 0) {
            u->counter++;
            print_reading("[%04d] did =%d, f =%4.2f ,rate =%4.2f\n", u->counter, u->msg);
            u->state = UP_CONNECT;
            return;
        }
        print_yellow("Upload Real Data OK!\n");
        u->counter = 0;
        led_clear_flags(LED_FLAG_UPLOADING);
        u->state = UP_IDLE;
        return;
    case UP_OFFLINE:
        if (msgq_reading_recv(u->msg) == 0)
            go_offline(u); // drains the rest of the queue too
        else
            u->state = UP_IDLE;
        return;
    }
    print_red("Unknow State :%d\n", static_cast<int>(u->state));
    u->state = UP_IDLE;
}

// --- file upload ----------------------------------------------------------------

enum FileState { FU_IDLE, FU_PICK, FU_RECORD };

struct FileUploader {
    char mac[CLOUD_MAC_TEXT_SIZE];
    uint8_t record[LOG_RECORD_SIZE];
    char buf[CLOUD_UPLOAD_BUF_SIZE];
    char path[LOG_PATH_MAX];
    FileState state;
    bool busy;
    bool sent;    // the last pass sent a record: the next one goes out at once
    bool no_file; // the last pass found no file and none set aside
    int fd;
    int index; // records read from the file
    LogAsideList aside;
};

void file_abandon(FileUploader *f)
{
    set_upload_mode(0, nullptr);
    led_clear_flags(LED_FLAG_OFFLINE_SEND);
    close(f->fd);
    f->fd = -1;
    // The file stays whole and is sent again from its first record, after a
    // pause rather than back to back while the server keeps refusing.
    f->busy = false;
    f->state = FU_IDLE;
    cloud_sleep_ms(FILE_RETRY_PAUSE_MS);
}

void file_done(FileUploader *f, ssize_t partial)
{
    if (partial > 0)
        print_red("MsgQ File sizes error (%d)\n", static_cast<int>(partial));
    close(f->fd);
    f->fd = -1;
    printf("File read over : '%s'\n", f->path);
    pthread_mutex_lock(&mx_UploadFile);
    int removed = unlink(f->path);
    UploadMode = 0;
    pthread_mutex_unlock(&mx_UploadFile);
    if (removed == 0) {
        printf("[REMOVE] '%s'\n", f->path);
    } else {
        print_red("[REMOVE] '%s' Failed!!!\n", f->path);
        // Never uploaded again; the deletion is tried again later.
        if (!log_aside_add(&f->aside, f->path, true)) {
            f->state = FU_IDLE;
            return;
        }
    }
    f->state = FU_PICK;
}

void file_record(FileUploader *f)
{
    // A whole record, or the count of a short read at the end.
    ssize_t n = read_full(f->fd, f->record, LOG_RECORD_SIZE);
    f->index++;
    if (n < 0) {
        print_red("'%s' read failed\n", f->path);
        file_abandon(f);
        return;
    }
    if (static_cast<size_t>(n) != LOG_RECORD_SIZE) {
        file_done(f, n);
        return;
    }
    int len = 0;
    BuildResult built = build_request(f->mac, f->record, f->buf, sizeof(f->buf), &len);
    printf("File read index =%d\n", f->index);
    if (built == BUILD_RECORD_REFUSED) {
        print_red("Record %d of '%s' skipped: no request can carry it\n", f->index, f->path);
        return;
    }
    if (built == BUILD_NO_HOST) {
        file_abandon(f);
        return;
    }
    if (upload_file_record_send(f->buf, sizeof(f->buf), static_cast<size_t>(len)) < 0) {
        file_abandon(f);
        return;
    }
    f->sent = true;
}

bool cloud_reachable()
{
    uint8_t link;
    uint32_t addr;
    copy_link_and_address(&link, &addr);
    return link != 0 && address_usable(addr);
}

void file_pass(FileUploader *f)
{
    f->sent = false;
    switch (f->state) {
    case FU_IDLE: {
        log_aside_retry(&f->aside);
        // With no room to set another file aside, an undeletable one would
        // be sent again: uploads wait until a retry has freed room.
        bool found = f->aside.count < LOG_ASIDE_MAX &&
                     log_queue_first(LogDirPath, &f->aside, f->path, sizeof(f->path)) == 0;
        if (!found || !cloud_reachable()) {
            f->busy = false;
            // Files come only from saves, which tell of them; files set
            // aside and a cloud out of reach are looked at again.
            if (!found && f->aside.count == 0)
                f->no_file = true;
            else
                cloud_sleep_ms(FILE_WAIT_MS);
            return;
        }
        f->busy = true;
        f->state = FU_PICK;
        return;
    }
    case FU_PICK:
        if (log_queue_first(LogDirPath, &f->aside, f->path, sizeof(f->path)) != 0) {
            print_green("File Queue Upload Success\n");
            led_clear_flags(LED_FLAG_OFFLINE_SEND);
            set_upload_mode(0, nullptr);
            cloud_sleep_ms(FILE_WAIT_MS);
            f->state = FU_IDLE;
            return;
        }
        set_upload_mode(1, f->path);
        f->fd = open(f->path, O_RDONLY | O_CLOEXEC);
        if (f->fd < 0) {
            print_red("'%s' open failed\n", f->path);
            set_upload_mode(0, nullptr);
            if (!log_aside_add(&f->aside, f->path, false))
                f->state = FU_IDLE;
            return; // the next file, if any
        }
        f->index = 0;
        f->state = FU_RECORD;
        return;
    case FU_RECORD:
        file_record(f);
        return;
    }
    print_red("Unknow State :%d\n", static_cast<int>(f->state));
    f->state = FU_IDLE;
}

} // namespace

void (*LogDirMeasure)() = log_dir_measure_du;

int log_name_compare(const char *a, const char *b)
{
    int c = strncmp(a, b, LOG_STAMP_LEN);
    if (c != 0)
        return c;
    long sa = name_suffix(a), sb = name_suffix(b);
    if (sa != sb)
        return sa < sb ? -1 : 1;
    return strcmp(a, b);
}

bool log_aside_add(LogAsideList *list, const char *path, bool uploaded)
{
    if (list->count >= LOG_ASIDE_MAX)
        return false;
    if (list->count == 0)
        list->retry_at_ms = get_time_ms() + LOG_REMOVE_RETRY_MS;
    snprintf(list->path[list->count], LOG_PATH_MAX, "%s", path);
    list->uploaded[list->count] = uploaded;
    list->count++;
    return true;
}

void log_aside_retry(LogAsideList *list)
{
    if (list->count == 0 || get_time_ms() < list->retry_at_ms)
        return;
    int kept = 0;
    for (int i = 0; i < list->count; i++) {
        bool gone = !list->uploaded[i] || unlink(list->path[i]) == 0 || errno == ENOENT;
        if (gone) {
            if (list->uploaded[i])
                printf("[REMOVE] '%s'\n", list->path[i]);
            continue;
        }
        if (kept != i) {
            memcpy(list->path[kept], list->path[i], LOG_PATH_MAX);
            list->uploaded[kept] = list->uploaded[i];
        }
        kept++;
    }
    list->count = kept;
    list->retry_at_ms = get_time_ms() + LOG_REMOVE_RETRY_MS;
}

int log_queue_first(const char *dir, const LogAsideList *aside, char *out, size_t size)
{
    if (log_queue_pick(dir, aside, false, out, size) != 0)
        return -1;
    printf("'%s' --> is file\n", base_name(out));
    return 0;
}

int log_file_create(const char *dir, const struct tm *now, char *out, size_t size)
{
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "%04d%02d%02d%02d%02d%02d", now->tm_year + 1900, now->tm_mon + 1,
             now->tm_mday, now->tm_hour, now->tm_min, now->tm_sec);
    long suffix = 0;
    char newest[LOG_PATH_MAX];
    if (log_queue_pick(dir, nullptr, true, newest, sizeof(newest)) == 0) {
        const char *name = base_name(newest);
        if (log_name_compare(stamp, name) <= 0) {
            snprintf(stamp, sizeof(stamp), "%.*s", static_cast<int>(LOG_STAMP_LEN), name);
            suffix = name_suffix(name) + 1;
        }
    }
    for (int i = 0; i < LOG_SUFFIX_TRIES; i++, suffix++) {
        int n = suffix == 0 ? snprintf(out, size, "%s/%s", dir, stamp)
                            : snprintf(out, size, "%s/%s-%ld", dir, stamp, suffix);
        if (n < 0 || static_cast<size_t>(n) >= size)
            break;
        int fd = open(out, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            break;
    }
    print_red("save_to_log_file : no new file in '%s'\n", dir);
    out[0] = '\0';
    return -1;
}

namespace
{

// Cuts a failed write back to the last whole record.
void cut_to_whole_records(int fd, off_t whole)
{
    if (ftruncate(fd, whole) != 0)
        print_red("%s : cannot cut '%s' back to whole records\n", "save_to_log_file",
                  CurrentLogFileName);
}

} // namespace

SaveResult save_to_log_file(uint8_t *msg328)
{
    time_t t = time(nullptr);
    struct tm now;
    localtime_r(&t, &now);
    LogDirMeasure();
    pthread_mutex_lock(&mx_Runtime);
    uint8_t over = LogDirOverLimit;
    pthread_mutex_unlock(&mx_Runtime);
    if (over) {
        print_red("/LOG Dir sizes over 160MB\n");
        return SAVE_DROPPED;
    }
    pthread_mutex_lock(&mx_UploadFile);
    int fd = open_save_file(&now);
    if (fd < 0) {
        pthread_mutex_unlock(&mx_UploadFile);
        return SAVE_NOT_STORED;
    }
    // Appending: the file ends on a whole record here (open_save_file).
    off_t whole = lseek(fd, 0, SEEK_END);
    if (whole < 0 || !write_full(fd, msg328, LOG_RECORD_SIZE)) {
        // Cut back first: whoever reads the message may look at the file.
        if (whole >= 0)
            cut_to_whole_records(fd, whole);
        print_red("%s : fwrite fail1!\n", "save_to_log_file");
        close(fd);
        pthread_mutex_unlock(&mx_UploadFile);
        return SAVE_NOT_STORED;
    }
    whole += static_cast<off_t>(LOG_RECORD_SIZE);
    int count = 1;
    SaveResult result = SAVE_OK;
    while (msgq_reading_recv(msg328) == 0) {
        if (!write_full(fd, msg328, LOG_RECORD_SIZE)) {
            cut_to_whole_records(fd, whole);
            print_red("%s : fwrite fail2!\n", "save_to_log_file");
            result = SAVE_NOT_STORED;
            break;
        }
        whole += static_cast<off_t>(LOG_RECORD_SIZE);
        count++;
        cloud_sleep_ms(LOG_SAVE_RECORD_PAUSE_MS);
    }
    // On the board the records must outlive a power cut, not only the
    // process: one the flash did not take is not stored. The reading in hand
    // comes off again so that its retry cannot store it twice.
    int kept = count; // written whole (a failed write was cut back off)
    if (result == SAVE_OK && fdatasync(fd) != 0) {
        kept = count - 1;
        cut_to_whole_records(fd, whole - static_cast<off_t>(LOG_RECORD_SIZE));
        print_red("%s : fdatasync fail!\n", "save_to_log_file");
        result = SAVE_NOT_STORED;
    }
    if (result == SAVE_OK)
        printf("Save '%s' file to Flash (num %d)\n", CurrentLogFileName, count);
    stat_add(CloudCounters.stored, static_cast<uint64_t>(kept));
    close(fd);
    pthread_mutex_unlock(&mx_UploadFile);
    cloud_event_raise(CLOUD_EVENT_LOG_FILE);
    return result;
}

int upload_file_record_send(char *buf, size_t size, size_t len)
{
    pthread_mutex_lock(&mx_Runtime);
    uint32_t addr = ResolvedServerAddress;
    pthread_mutex_unlock(&mx_Runtime);
    if (!address_usable(addr))
        return -1;
    int sock = my_tcp_connect_nonblocking(addr, CLOUD_HTTP_PORT, 0);
    if (sock < 0)
        return -2;
    led_set_flags(LED_FLAG_OFFLINE_SEND);
    static char reply[CLOUD_UPLOAD_BUF_SIZE]; // the file-upload thread's own
    CloudReplyLimits limits = {FILE_RECORD_ACK_TIMEOUT_MS, FILE_RECORD_ACK_TIMEOUT_MS};
    int r = cloud_http_transact(sock, buf, len, reply, sizeof(reply), limits, nullptr);
    close(sock);
    if (cloud_reply_cut_short(r))
        r = CLOUD_REPLY_OK;
    if (r == CLOUD_SEND_FAILED) {
        print_yellow("TCP Send FAILED ...\n");
        return -3;
    }
    if (r != CLOUD_REPLY_OK) {
        print_green("TCP upload Timeout!!!\n");
        return -5;
    }
    snprintf(buf, size, "%s", reply);
    if (cloud_check_ack(buf) != 0)
        return -4;
    stat_add(CloudCounters.uploaded);
    return 0;
}

void *my_halcort_upload_task(void *)
{
    pthread_setname_np(pthread_self(), "upload");
    static Uploader u;
    cloud_copy_mac_text(u.mac);
    print_banner(">> Halcort upload Thread ...");
    u.state = UP_IDLE;
    u.busy = false;
    u.counter = 0;
    u.sock = -1;
    for (;;) {
        if (exit_requested())
            cloud_thread_stop();
        upload_pass(&u);
        // Idle, the thread sleeps until the polling queues a reading.
        if (u.busy)
            cloud_sleep_ms(UPLOAD_BUSY_PAUSE_MS);
        else
            cloud_wait_event(cloud_event_fd(CLOUD_EVENT_READING), UPLOAD_IDLE_PAUSE_MS);
    }
    return nullptr;
}

void *my_halcort_upload_file_task(void *)
{
    pthread_setname_np(pthread_self(), "upload_file");
    static FileUploader f;
    cloud_copy_mac_text(f.mac);
    print_banner(">> Halcort Upload File ...");
    f.state = FU_IDLE;
    f.busy = false;
    f.fd = -1;
    for (;;) {
        if (exit_requested())
            cloud_thread_stop();
        file_pass(&f);
        // A record that was sent waited for its reply already; with no file
        // at all the thread sleeps until a save writes one.
        if (f.no_file) {
            f.no_file = false;
            cloud_wait_event(cloud_event_fd(CLOUD_EVENT_LOG_FILE),
                             FILE_WAIT_MS + UPLOAD_IDLE_PAUSE_MS);
        } else if (!f.sent) {
            cloud_sleep_ms(f.busy ? UPLOAD_BUSY_PAUSE_MS : UPLOAD_IDLE_PAUSE_MS);
        }
    }
    return nullptr;
}

uint8_t LogDirOverLimit = 0;

namespace
{

// du reports KiB; above 160 MiB the offline queue stops growing.
constexpr int64_t LOG_DIR_LIMIT_BYTES = 160LL * 1024 * 1024;

} // namespace

void parse_log_du(const ShellResult *r)
{
    char *out = r->output;
    char *tab = strchr(out, '\t');
    char *nl = tab != nullptr ? strchr(tab, '\n') : nullptr;
    if (nl == nullptr) {
        print_red("du command illegal format!!!\n");
        return;
    }
    *nl = '\0';
    if (strcmp(tab + 1, "/log/") != 0) {
        print_red("du command illegal format!!!\n");
        return;
    }
    *tab = '\0';
    // A byte count wraps (at 2 GiB in 32 bits, past 8 EiB of a garbled line in
    // 64) and then reads as under the limit, so the queue would grow without
    // end: compare in du's own KiB.
    long long kib = strtoll(out, nullptr, 10);
    pthread_mutex_lock(&mx_Runtime);
    LogDirOverLimit = kib > LOG_DIR_LIMIT_BYTES / 1024 ? 1 : 0;
    pthread_mutex_unlock(&mx_Runtime);
}
