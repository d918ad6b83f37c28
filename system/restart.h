// The end of the process by a reboot: the restart sequence the launcher
// loops run and the reboot that a firmware install ends in.
#pragma once

// Sets ExitRequest and reboots through reboot_after_exit.
void restart_sequence();
// The end of every reboot, once ExitRequest is set: one second for the
// threads, `last_command` (nullptr: none) and "reboot", both run directly
// with the shell. The named mutexes are left to the process's end: threads
// may still take them until the board goes down.
void reboot_after_exit(const char *last_command);
