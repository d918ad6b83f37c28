// What the AT gateway reads from the shell: ftpput's report, the process
// list, eth0's byte counter and ping's answer, each published under its lock.
#pragma once

#include <cstdint>

#include "common/shell.h"

// The FTP service appends the upload here; a silent ftpput removes it.
#define FTP_STAGING_FILE "/tmp/ftp.tmp"
// The path both sides use; FTP_STAGING_FILE unless the process points it elsewhere.
extern const char *FtpStagingPath;
// The kernel's interface counters; NET_DEV_FILE unless pointed elsewhere.
#define NET_DEV_FILE "/proc/net/dev"
extern const char *NetDevPath;

// FtpState values the ftpput parser sets.
constexpr int32_t FTP_STATE_DONE = 6;   // idle, last transfer succeeded
constexpr int32_t FTP_STATE_FAILED = 8; // last transfer reported an error

// Seconds ping waits for its answer (its -W): BusyBox ping's own wait, so
// a host behind a slow link (a cellular one answers in 3 to 10 s) is alive.
constexpr int PING_WAIT_S = 10;
// The runner's limit for ping: its own wait with room to spare.
constexpr int PING_LIMIT_MS = PING_WAIT_S * 1000 + 2000;

extern int32_t FtpProcessId; // mx_Runtime; ftpput's pid, -1 when not running
extern int64_t EthTxBytes;   // mx_Runtime; eth0 transmitted bytes
extern int32_t PingAlive;    // mx_Ping; 1 alive, -1 not, 0 not yet known
extern int32_t FtpState;     // mx_FTP

// Process id (field 1) of the first process-list line whose field 5 is
// `name`, after "Get pid =%d"; -1 when none. `list` is not changed.
int find_pid_by_name(const char *list, const char *name);

// The parsers; the runner calls them under Mutex_Popen.
void parse_ps(const ShellResult *r);          // dump (ftpput password masked), FtpProcessId
void parse_ifconfig_tx(const ShellResult *r); // EthTxBytes from "TX bytes:"
void parse_ping(const ShellResult *r);        // PingAlive from ", 0% packet loss"
// FtpState: done, and FtpStagingPath removed, only for a silent ftpput that
// exited with 0; output, another status or a stop by the limit is a failure.
void parse_ftpput(const ShellResult *r);
// ftpput's progress count: eth0's transmitted bytes, read from the kernel
// and published in EthTxBytes; -1 when eth0 is not listed.
int64_t ftpput_progress();
