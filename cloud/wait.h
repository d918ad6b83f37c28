// Waits of the polling and upload threads: each ends at its deadline, when
// a descriptor becomes readable, or as soon as ExitRequest is set, so no
// thread needs a short time-out to notice the end.
#pragma once

#include <cstdint>

// Until get_time_ms() reaches deadline_ms, `fd` (ignored when negative) is
// readable, or ExitRequest is set. 1 when fd is readable, else 0.
int cloud_wait_until(int fd, uint64_t deadline_ms);
// cloud_wait_until(-1, now + ms).
void cloud_sleep_ms(uint32_t ms);
// What one cloud thread tells the one other that waits for it.
enum CloudEvent {
    CLOUD_EVENT_TABLE,    // DeviceTable was filled (the polling waits for a table)
    CLOUD_EVENT_READING,  // a reading went into qid_MODBUS_RX (the reading upload)
    CLOUD_EVENT_LOG_FILE, // a save wrote a log file (the file upload)
    CLOUD_EVENT_COUNT,
};
void cloud_event_raise(CloudEvent which);
// The event's descriptor for cloud_wait_event, -1 when the kernel refused one.
int cloud_event_fd(CloudEvent which);

// Until the wake-up event `event` (core/runtime.h) is raised, which clears
// it, or ExitRequest is set; without the event (-1), fallback_ms.
void cloud_wait_event(int event, uint32_t fallback_ms);
// A thread whose work ended with ExitRequest sleeps here until the process
// ends (the launcher reboots the board).
[[noreturn]] void cloud_thread_stop();
