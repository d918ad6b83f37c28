#include "core/runtime.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>

pthread_mutex_t Mutex_Eth_Link;
pthread_mutex_t Mutex_Popen;
pthread_mutex_t mx_AppExit;
pthread_mutex_t mx_ATC;
pthread_mutex_t mx_EEPROM;
pthread_mutex_t mx_FTP;
pthread_mutex_t mx_NET_Queue;
pthread_mutex_t mx_DeviceTable;
pthread_mutex_t mx_Print;
pthread_mutex_t mx_UploadFile;
pthread_mutex_t mx_RTC;

pthread_mutex_t mx_Runtime = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mx_Ping = PTHREAD_MUTEX_INITIALIZER;

uint8_t ExitRequest = 0;
uint8_t RestartRequest = 0;
uint8_t DefaultsRequest = 0;
int32_t WorkMode = 0;

const uint8_t FirmwareVersion[3] = {1, 0, 13};
const char FirmwareBuildDate[] = "20180809103301";

void firmware_version_text(char *out, size_t size)
{
    snprintf(out, size, "V%d.%d.%d", FirmwareVersion[0], FirmwareVersion[1], FirmwareVersion[2]);
}

namespace
{

struct NamedMutex {
    pthread_mutex_t *mutex;
    const char *init_failure; // as the board has always reported it
};

// Entries 6 and 8 report the text of the mutex before them; tools that watch
// the console know these lines as they are.
const NamedMutex NamedMutexTable[NAMED_MUTEX_COUNT] = {
    {&Mutex_Eth_Link, "Mutex_Eth_Link init failed"},
    {&Mutex_Popen, "Mutex_Popen init failed"},
    {&mx_AppExit, "mx_AppExit init failed"},
    {&mx_ATC, "mx_ATC init failed"},
    {&mx_EEPROM, "mx_EEPROM init failed"},
    {&mx_FTP, "mx_EEPROM init failed"},
    {&mx_NET_Queue, "mx_NET_Queue init failed"},
    {&mx_DeviceTable, "mx_NET_Queue init failed"},
    {&mx_Print, "mx_Print init failed"},
    {&mx_UploadFile, "mx_UploadFile init failed"},
    {&mx_RTC, "mx_RTC init failed"},
};

// Created before main runs, so a request made at any point of start-up is
// never missed; -1 only when the kernel refuses, and waits then just time out.
const int RequestEventFd = event_open();
constexpr int REQUEST_RECHECK_MS = 1000;
const int ExitEventFd = event_open();

} // namespace

int mutex_init_all()
{
    for (int i = 0; i < NAMED_MUTEX_COUNT; i++) {
        if (pthread_mutex_init(NamedMutexTable[i].mutex, nullptr) != 0) {
            puts(NamedMutexTable[i].init_failure);
            return i;
        }
    }
    return NAMED_MUTEX_COUNT;
}

bool exit_requested()
{
    pthread_mutex_lock(&mx_AppExit);
    bool v = ExitRequest != 0;
    pthread_mutex_unlock(&mx_AppExit);
    return v;
}

void request_exit()
{
    pthread_mutex_lock(&mx_AppExit);
    ExitRequest = 1;
    pthread_mutex_unlock(&mx_AppExit);
    event_raise(ExitEventFd);
    event_raise(RequestEventFd);
}

void request_restart()
{
    pthread_mutex_lock(&mx_Runtime);
    RestartRequest = 1;
    pthread_mutex_unlock(&mx_Runtime);
    event_raise(RequestEventFd);
}

void request_defaults()
{
    pthread_mutex_lock(&mx_Runtime);
    DefaultsRequest = 1;
    pthread_mutex_unlock(&mx_Runtime);
    event_raise(RequestEventFd);
}

void read_restart_defaults(uint8_t *restart, uint8_t *defaults)
{
    pthread_mutex_lock(&mx_Runtime);
    *restart = RestartRequest;
    *defaults = DefaultsRequest;
    pthread_mutex_unlock(&mx_Runtime);
}

int32_t read_work_mode_value()
{
    pthread_mutex_lock(&mx_Runtime);
    int32_t v = WorkMode;
    pthread_mutex_unlock(&mx_Runtime);
    return v;
}

void wait_for_request(int timeout_ms)
{
    wait_for_request_or(-1, timeout_ms);
}

bool wait_for_request_or(int fd, int timeout_ms)
{
    // Without the event a request is only seen by looking again.
    if (RequestEventFd < 0 && (timeout_ms < 0 || timeout_ms > REQUEST_RECHECK_MS))
        timeout_ms = REQUEST_RECHECK_MS;
    return event_wait(RequestEventFd, fd, timeout_ms);
}

int event_open()
{
    return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void event_raise(int fd)
{
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof(one));
    (void)n; // only a counter at its limit refuses, and that one is raised
}

void event_clear(int fd)
{
    uint64_t count;
    ssize_t n = read(fd, &count, sizeof(count));
    (void)n; // nothing to read means nothing was raised
}

bool event_wait(int event, int other, int timeout_ms)
{
    struct pollfd p[2] = {{event, POLLIN, 0}, {other, POLLIN, 0}};
    if (poll(p, other >= 0 ? 2 : 1, timeout_ms) <= 0)
        return false;
    if (p[0].revents & POLLIN)
        event_clear(event);
    return other >= 0 && p[1].revents != 0;
}

int exit_event_fd()
{
    return ExitEventFd;
}
