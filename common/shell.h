// Shell command runner: runs a BusyBox command line through the shell, keeps
// its standard output and hands it to the parser that CommandParserTable
// assigns to the command. The parsers publish what they read in the globals
// below, each under its own lock, for the threads that act on them.
#pragma once

#include <cstddef>
#include <cstdint>

// Output kept per command: 10,239 bytes and the terminator. Output beyond is
// dropped by closing the pipe, which ends a command that keeps writing.
constexpr size_t SHELL_OUTPUT_SIZE = 10240;
// Whole command line. The longest unquoted one is the ftpput upload (471
// characters); quoting its three outside values can at most quadruple them.
constexpr size_t SHELL_CMDLINE_SIZE = 4096;

// Longest run of a command without a limit of its own, ms.
constexpr int SHELL_DEFAULT_LIMIT_MS = 30000;
// How often the end of a command is looked for where the kernel cannot
// report it, ms.
constexpr int SHELL_REAP_STEP_MS = 10;
// Seconds ping waits for its answer (its -W).
constexpr int PING_WAIT_S = 3;

// Sizes of the published texts, terminator included.
constexpr size_t MODEL_NAME_SIZE = 7;      // "QAM330"
constexpr size_t WEB_ROOT_SIZE = 12;       // "/web/hc_web"
constexpr size_t LOG_HEAD_NAME_SIZE = 256; // one directory entry name
// "Date: " + weekday + ", " + day, month, year, time (19 each, spaced) + " GMT"
constexpr size_t HTTP_DATE_FIELD_MAX = 19;
constexpr size_t HTTP_DATE_TEXT_SIZE = 128;

// The FTP service appends the upload here; a silent ftpput removes it.
#define FTP_STAGING_FILE "/tmp/ftp.tmp"
// The path both sides use; FTP_STAGING_FILE unless the process points it elsewhere.
extern const char *FtpStagingPath;

// FtpState values the ftpput parser sets.
constexpr int32_t FTP_STATE_DONE = 6;   // idle, last transfer succeeded
constexpr int32_t FTP_STATE_FAILED = 8; // last transfer reported an error

// Values the parsers publish (lock in the comment).
extern int32_t FtpProcessId;                   // mx_Runtime; ftpput's pid, -1 when not running
extern int64_t EthTxBytes;                     // mx_Runtime; eth0 transmitted bytes
extern int32_t PingAlive;                      // mx_Ping; 1 alive, -1 not, 0 not yet known
extern int32_t FtpState;                       // mx_FTP
extern uint8_t EthLinkUp;                      // Mutex_Eth_Link; 1 link, 0 none
extern int32_t SystemDateTime[6];              // mx_RTC; local time: year-2000, month, day, h, m, s
extern uint32_t ResolvedServerAddress;         // mx_Runtime; network byte order
extern char LogHeadName[LOG_HEAD_NAME_SIZE];   // mx_Runtime; first line of "ls /log/ | head"
extern uint8_t LogDirOverLimit;                // mx_Runtime; 1 when /log holds more than 160 MiB
extern char ModelName[MODEL_NAME_SIZE];        // written once at start, then read freely
extern char WebRoot[WEB_ROOT_SIZE];            // written once at start, then read freely
extern char HttpDateText[HTTP_DATE_TEXT_SIZE]; // mx_Runtime; "Date: Thu, 9 Aug 2018 10:33:01 GMT"

// A parser takes the terminated output, which it may cut in place.
typedef void (*ShellParser)(char *out);
struct CommandParser {
    const char *command; // compared whole with the caller's command
    ShellParser parse;   // nullptr: the output is not used
};
// Ends with an entry whose command is "".
extern const CommandParser CommandParserTable[];
// Entry for `command`, or nullptr when the table has none.
const CommandParser *find_command_parser(const char *command);

// "%s %s" of command and arguments into `out`; length, or -1 when it does not fit.
int shell_format_command(const char *command, const char *arguments, char *out, size_t out_size);
// Runs "command arguments" through the shell and parses its output, all under
// Mutex_Popen, so commands run one at a time. `arguments` may be "". Outside
// values in `arguments` must each be one shell_quote word. Every command has
// a time limit (its own for ping, nslookup and udhcpc, else
// SHELL_DEFAULT_LIMIT_MS): past it the command and everything it started are
// killed and the output so far is parsed, so the lock is never held longer.
void shell_run(const char *command, const char *arguments);
// The same with the caller's limit in ms (ftpput: the upload time-out).
void shell_run_limited(const char *command, const char *arguments, int limit_ms);

// `value` as one POSIX shell word ('...' with ' as '\''): length written, or
// -1 when it does not fit `out_size` (out is then "" if it has room).
int shell_quote(const char *value, char *out, size_t out_size);

// Process id (field 1) of the first process-list line whose field 5 is
// `name`, after "Get pid =%d"; -1 when none. `list` is not changed.
int find_pid_by_name(const char *list, const char *name);

// The parsers; the runner calls them under Mutex_Popen.
void parse_ps(char *out);           // dump (ftpput password masked), FtpProcessId
void parse_ifconfig_tx(char *out);  // EthTxBytes from "TX bytes:"
void parse_ping(char *out);         // PingAlive from ", 0% packet loss"
void parse_ftpput(char *out);       // FtpState; removes FtpStagingPath on silence
void parse_ethtool_link(char *out); // EthLinkUp from "Link detected: ", on change
void parse_sys_date(char *out);     // SystemDateTime from "Y-m-d+H:M:S" UTC (+8 h)
void parse_nslookup(char *out);     // ResolvedServerAddress from the answer's "Address 1: "
void parse_log_head(char *out);     // LogHeadName
void parse_log_du(char *out);       // LogDirOverLimit from "<KiB>\t/log/\n"
void parse_work_mode(char *out);    // WorkMode, ModelName, WebRoot; unknown: exit 255
void parse_rm_eeprom(char *out);    // prints the output
void parse_http_date(char *out);    // HttpDateText from the default date output

// Forgets the last reported link state, so the next ethtool reading reports
// and publishes whatever it finds (as after start). Takes Mutex_Popen.
void reset_eth_link_report();
