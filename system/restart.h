// The end of the process by a reboot: the restart sequence the launcher
// loops run and the reboot that a firmware install ends in; and the reason
// of the last restart, kept across it in a small file.
#pragma once

#include <cstddef>
#include <cstdint>

// Sets ExitRequest and reboots through reboot_after_exit.
void restart_sequence();
// The end of every reboot, once ExitRequest is set: one second for the
// threads, `last_command` (nullptr: none) and "reboot", both run directly
// with the shell. The named mutexes are left to the process's end: threads
// may still take them until the board goes down.
void reboot_after_exit(const char *last_command);

// Why the board last started: what the process before wrote on its way
// down ("restart", "defaults", "firmware install"), else "watchdog" when
// the watchdog reports the reset, else "power".
#define RESTART_REASON_FILE "/tmr-restart-reason"
extern const char *RestartReasonPath;
constexpr size_t RESTART_REASON_SIZE = 24;
// Written by the process that goes down: the reason and the board time.
// 0, or -1 when the file could not be written.
int restart_record(const char *reason);
// At start, before any thread: takes the record of the process before into
// LastRestartReason and LastRestartTime (0 when not known) and removes it,
// so a power cut later reads as one.
void restart_reason_load();
extern char LastRestartReason[RESTART_REASON_SIZE];
extern int64_t LastRestartTime;
