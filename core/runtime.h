// Process-wide run-time state: the named mutexes, the request flags, the
// firmware identity. Every flag is read and written under its own lock and is
// never cleared once set: the process ends or the board reboots.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Named mutexes created by mutex_init_all, in this order.
extern pthread_mutex_t Mutex_Eth_Link; // EthLinkUp
extern pthread_mutex_t Mutex_Popen;    // one shell command at a time
extern pthread_mutex_t mx_AppExit;     // ExitRequest
extern pthread_mutex_t mx_ATC;         // AT channel states, last TCP peer
extern pthread_mutex_t mx_EEPROM;      // DeviceSettings
extern pthread_mutex_t mx_FTP;         // FTP transfer state
extern pthread_mutex_t mx_NET_Queue;   // every ElementQueue
extern pthread_mutex_t mx_DeviceTable; // cloud device table
extern pthread_mutex_t mx_Print;       // console formatting
extern pthread_mutex_t mx_UploadFile;  // offline upload file state
extern pthread_mutex_t mx_RTC;         // RTC bus, RtcDateTime, SystemDateTime

// Statically initialised, usable before start-up and never destroyed.
extern pthread_mutex_t mx_Runtime; // flags, LED pattern, current addresses, parser results
extern pthread_mutex_t mx_Ping;    // PingAlive

constexpr int NAMED_MUTEX_COUNT = 11;
// Creates the eleven named mutexes in order; stops at the first failure after
// printing its message. Returns the number created. They are never
// destroyed: threads may take them until the process ends.
int mutex_init_all();

extern uint8_t ExitRequest;     // mx_AppExit
extern uint8_t RestartRequest;  // mx_Runtime
extern uint8_t DefaultsRequest; // mx_Runtime
extern int32_t WorkMode;        // mx_Runtime

// Work modes as the work-mode file selects them.
enum : int32_t {
    WORK_MODE_AT = 0,
    WORK_MODE_VCOM = 1,
    WORK_MODE_NONE = 2,
    WORK_MODE_MODBUS = 3,
    WORK_MODE_CLOUD = 100,
};

extern const uint8_t FirmwareVersion[3]; // major, minor, build
extern const char FirmwareBuildDate[];   // "YYYYMMDDhhmmss"
// The version as the pages, the status and the image check show it:
// "V<major>.<minor>.<build>".
void firmware_version_text(char *out, size_t size);

// Flag accessors: each takes the flag's lock only for the copy or store.
bool exit_requested();
void request_exit();
void request_restart();
void request_defaults();
// Copies RestartRequest and DefaultsRequest under one hold of mx_Runtime.
void read_restart_defaults(uint8_t *restart, uint8_t *defaults);
int32_t read_work_mode_value();

// Each request above also wakes a thread waiting here, so loops that only
// wait for requests need not poll the flags. Returns after a request or
// `timeout_ms` (-1: none); the caller reads the flags either way.
void wait_for_request(int timeout_ms);
// The same, also returning when `fd` (ignored when negative) becomes readable;
// true when it did (or has an error to report).
bool wait_for_request_or(int fd, int timeout_ms);
// Wake-up events (eventfd counters): any thread raises one, the one thread
// that waits on it clears it. A raise on a counter that is already raised
// keeps it raised.
// A new, lowered event (non-blocking, closed on exec); -1 when refused.
int event_open();
void event_raise(int fd);
void event_clear(int fd);
// Waits up to timeout_ms for `event` or for `other` (ignored when negative)
// to become readable; clears `event` when it was raised. True when `other`
// is readable (or has an error to report).
bool event_wait(int event, int other, int timeout_ms);

// Readable from the moment ExitRequest is set, for good (never read): a
// thread that waits in poll() keeps it in its set and needs no time-out to
// notice the request. -1 when the kernel refused one; waits then time out.
int exit_event_fd();
