// What the AT gateway reads from the shell: ftpput's report, the process
// list, eth0's byte counter and ping's answer, each published under its lock.
#pragma once

#include <cstdint>

// The FTP service appends the upload here; a silent ftpput removes it.
#define FTP_STAGING_FILE "/tmp/ftp.tmp"
// The path both sides use; FTP_STAGING_FILE unless the process points it elsewhere.
extern const char *FtpStagingPath;

// FtpState values the ftpput parser sets.
constexpr int32_t FTP_STATE_DONE = 6;   // idle, last transfer succeeded
constexpr int32_t FTP_STATE_FAILED = 8; // last transfer reported an error

// Seconds ping waits for its answer (its -W).
constexpr int PING_WAIT_S = 3;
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
void parse_ps(char *out);          // dump (ftpput password masked), FtpProcessId
void parse_ifconfig_tx(char *out); // EthTxBytes from "TX bytes:"
void parse_ping(char *out);        // PingAlive from ", 0% packet loss"
void parse_ftpput(char *out);      // FtpState; removes FtpStagingPath on silence
