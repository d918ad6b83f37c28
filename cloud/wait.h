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
// A thread whose work ended with ExitRequest sleeps here until the process
// ends (the launcher reboots the board).
[[noreturn]] void cloud_thread_stop();
