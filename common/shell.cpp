#include "common/shell.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"

const char *FtpStagingPath = FTP_STAGING_FILE;

int32_t FtpProcessId = -1;
int64_t EthTxBytes = 0;
int32_t PingAlive = 0;
int32_t FtpState = FTP_STATE_DONE;
uint8_t EthLinkUp = 0;
int32_t SystemDateTime[6] = {0, 0, 0, 0, 0, 0};
uint32_t ResolvedServerAddress = 0;
char LogHeadName[LOG_HEAD_NAME_SIZE] = "";
uint8_t LogDirOverLimit = 0;
char ModelName[MODEL_NAME_SIZE] = "";
char WebRoot[WEB_ROOT_SIZE] = "";
char HttpDateText[HTTP_DATE_TEXT_SIZE] = "";

namespace
{

// Both live under Mutex_Popen: one command runs at a time, so one buffer of
// each serves every caller and nothing is allocated per command.
char CommandLine[SHELL_CMDLINE_SIZE];
char CommandOutput[SHELL_OUTPUT_SIZE];
// Copy of a process list with the FTP password blotted out, for the dump.
char PsDump[SHELL_OUTPUT_SIZE];

// Last link state the ethtool parser reported: -1 none yet, so the first
// reading always reports. Under Mutex_Popen like the parser itself.
int EthLinkReported = -1;

// Process-list lines and fields as the pid search takes them; longer ones
// are cut, which keeps the pid and command columns at the start of a line.
constexpr size_t PS_LINE_MAX = 255;
constexpr size_t PS_FIELD_MAX = 99;
constexpr int PS_FIELDS_MAX = 15;
constexpr int PS_PID_FIELD = 1;
constexpr int PS_COMMAND_FIELD = 5;

// du reports KiB; above 160 MiB the offline queue stops growing.
constexpr int64_t LOG_DIR_LIMIT_BYTES = 160LL * 1024 * 1024;

// Local time is UTC plus eight hours, without daylight saving.
constexpr int64_t LOCAL_OFFSET_S = 28800;

void store_i32(pthread_mutex_t *lock, int32_t *dst, int32_t v)
{
    pthread_mutex_lock(lock);
    *dst = v;
    pthread_mutex_unlock(lock);
}

// Copies at most `len` bytes of `src` as text into `dst`, cut to its size.
void copy_cut(char *dst, size_t dst_size, const char *src, size_t len)
{
    if (len > dst_size - 1)
        len = dst_size - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

// Masks, in every process-list line that runs ftpput, the text from after
// the first " -p " up to the last " -P " (or the line end). Stopping at the
// last port option rather than the next space keeps a password with spaces
// covered; anything else it covers is harmless to hide.
void mask_ftp_passwords(char *text)
{
    static const char PasswordOpt[] = " -p ";
    char *line = text;
    while (*line != '\0') {
        char *end = strchr(line, '\n');
        if (end == nullptr)
            end = line + strlen(line);
        char saved = *end;
        *end = '\0';
        // Everything after the option goes: a password may itself hold " -P "
        // or be cut by the listing's column limit, so no later marker can be
        // trusted to end it.
        char *pw = strstr(line, "ftpput") ? strstr(line, PasswordOpt) : nullptr;
        if (pw != nullptr) {
            pw += sizeof(PasswordOpt) - 1;
            memset(pw, '*', static_cast<size_t>(end - pw));
        }
        *end = saved;
        line = saved == '\0' ? end : end + 1;
    }
}

// Reads up to five separated integers ("2018-08-09+10:33:01"); false when a
// separator is missing.
bool read_date_fields(char *text, int v[6])
{
    static const char Seps[] = "--+::";
    char *p = text;
    for (int i = 0; i < 5; i++) {
        char *sep = strchr(p, Seps[i]);
        if (sep == nullptr)
            return false;
        *sep = '\0';
        v[i] = atoi(p);
        p = sep + 1;
    }
    v[5] = atoi(p);
    return true;
}

// Next space-separated field of `*p` (runs of spaces count as one, which
// takes the padded day of month " 9"); false when absent or too long.
bool next_date_field(const char **p, char *field, bool to_line_end)
{
    const char *s = *p;
    while (*s == ' ')
        s++;
    size_t len = to_line_end ? strcspn(s, "\n") : strcspn(s, " \n");
    if (len == 0 || len > HTTP_DATE_FIELD_MAX)
        return false;
    memcpy(field, s, len);
    field[len] = '\0';
    *p = s + len;
    return true;
}

struct WorkModeRow {
    const char *mode_string;
    int32_t mode;
    const char *model;
    const char *web_root;
};

// Tested in this order as substrings; the first that occurs decides, so a
// file holding both "CUS-HALCOR" and "TMR-QA310" selects work mode 0.
const WorkModeRow WorkModeTable[] = {
    {"TMR-QA310", WORK_MODE_AT, "QA310", "/web/QA310"},
    {"TMR-QAM310", WORK_MODE_NONE, "QAM310", "/web/QAM310"},
    {"TMR-QAC310", WORK_MODE_VCOM, "QAC310", "/web/QAC310"},
    {"CUS-HALCOR", WORK_MODE_CLOUD, "QAM310", "/web/hc_web"},
    {"TMR-QAM330", WORK_MODE_MODBUS, "QAM330", "/web/QAM330"},
};

} // namespace

const CommandParser CommandParserTable[] = {
    {"ps", parse_ps},
    {"ifconfig eth0", parse_ifconfig_tx},
    {"ping", parse_ping},
    {"ftpput", parse_ftpput},
    {"busybox ftpput", parse_ftpput},
    {"ethtool eth0", parse_ethtool_link},
    {"date +%Y-%m-%d+%X", parse_sys_date},
    // The lease output names the DNS servers, but nothing here uses them.
    {"udhcpc -i eth0 -n -R", nullptr},
    {"nslookup", parse_nslookup},
    {"ls /log/ | head", parse_log_head},
    {"du /log/", parse_log_du},
    {"cat /tmr-work-mode.ini", parse_work_mode},
    {"rm -f /tmr.ini", parse_rm_eeprom},
    {"date", parse_http_date},
    {"", nullptr},
};

const CommandParser *find_command_parser(const char *command)
{
    for (const CommandParser *e = CommandParserTable; e->command[0] != '\0'; e++)
        if (strcmp(e->command, command) == 0)
            return e;
    return nullptr;
}

int shell_format_command(const char *command, const char *arguments, char *out, size_t out_size)
{
    int n = snprintf(out, out_size, "%s %s", command, arguments);
    if (n < 0 || static_cast<size_t>(n) >= out_size) {
        if (out_size > 0)
            out[0] = '\0';
        return -1;
    }
    return n;
}

namespace
{

// Time limits of the commands the services run, ms. Each is what the
// command needs with room to spare: ping ends by its own -W, nslookup has
// no time-out of its own, udhcpc tries for a while before it gives up.
struct ShellLimit {
    const char *command;
    int limit_ms;
};
const ShellLimit ShellLimits[] = {
    {"ping", PING_WAIT_S * 1000 + 2000},
    {"nslookup", 5000},
    {"udhcpc -i eth0 -n -R", 60000},
};

int limit_of(const char *command)
{
    for (const ShellLimit &l : ShellLimits) {
        if (strcmp(l.command, command) == 0)
            return l.limit_ms;
    }
    return SHELL_DEFAULT_LIMIT_MS;
}

int ms_left(uint64_t deadline)
{
    uint64_t now = get_time_ms();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// The command runs as "sh -c line" in a process group of its own, so that
// a limit that runs out ends it with everything it started.
pid_t spawn_shell(const char *line, int out_fd)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    char sh[] = "sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(line), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Output until the command closes it, the buffer is full or the deadline;
// terminated. A full buffer or a deadline closes the pipe (*fd = -1).
size_t read_output(int *fd, uint64_t deadline)
{
    size_t total = 0;
    while (total < sizeof(CommandOutput) - 1) {
        pollfd p = {*fd, POLLIN, 0};
        int r = poll(&p, 1, ms_left(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        ssize_t n = read(*fd, CommandOutput + total, sizeof(CommandOutput) - 1 - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    CommandOutput[total] = '\0';
    close(*fd);
    *fd = -1;
    return total;
}

// Waits for the command's end until the deadline; true when it ended. The
// kernel tells the end through a process descriptor where it has them;
// elsewhere the wait looks every SHELL_REAP_STEP_MS.
bool reap_by(pid_t pid, uint64_t deadline)
{
    int status = 0;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            if (pidfd >= 0)
                close(pidfd);
            return true;
        }
        int left = ms_left(deadline);
        if (left == 0)
            break;
        if (pidfd >= 0) {
            pollfd p = {pidfd, POLLIN, 0};
            poll(&p, 1, left);
        } else {
            usleep(static_cast<useconds_t>(left < SHELL_REAP_STEP_MS ? left : SHELL_REAP_STEP_MS) *
                   1000);
        }
    }
    if (pidfd >= 0)
        close(pidfd);
    return false;
}

} // namespace

void shell_run(const char *command, const char *arguments)
{
    shell_run_limited(command, arguments, limit_of(command));
}

void shell_run_limited(const char *command, const char *arguments, int limit_ms)
{
    pthread_mutex_lock(&Mutex_Popen);
    // Only the command is named in messages: the arguments may hold a password.
    if (shell_format_command(command, arguments, CommandLine, sizeof(CommandLine)) < 0) {
        print_red("%s: command line too long, not run\n", command);
        pthread_mutex_unlock(&Mutex_Popen);
        return;
    }
    uint64_t deadline = get_time_ms() + static_cast<uint64_t>(limit_ms > 0 ? limit_ms : 0);
    int pipe_fd[2];
    pid_t pid = -1;
    if (pipe2(pipe_fd, O_CLOEXEC) == 0) {
        pid = spawn_shell(CommandLine, pipe_fd[1]);
        close(pipe_fd[1]);
        if (pid < 0)
            close(pipe_fd[0]);
    }
    if (pid < 0) {
        print_red("%s: cannot start the shell\n", command);
        pthread_mutex_unlock(&Mutex_Popen);
        return;
    }
    read_output(&pipe_fd[0], deadline);
    if (!reap_by(pid, deadline)) {
        // The limit is up: the command and whatever it started end now, and
        // the output it gave so far is parsed as its answer.
        kill(-pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        print_red("%s: no end within %d ms, stopped\n", command, limit_ms);
    }

    const CommandParser *entry = find_command_parser(command);
    if (entry != nullptr && entry->parse != nullptr)
        entry->parse(CommandOutput);
    pthread_mutex_unlock(&Mutex_Popen);
}

int shell_quote(const char *value, char *out, size_t out_size)
{
    size_t n = 0;
    auto put = [&](const char *s) {
        size_t len = strlen(s);
        if (n + len >= out_size)
            return false;
        memcpy(out + n, s, len);
        n += len;
        return true;
    };
    bool ok = put("'");
    for (const char *p = value; ok && *p != '\0'; p++) {
        // A single quote cannot appear inside '...': close, escape it, reopen.
        char one[2] = {*p, '\0'};
        ok = put(*p == '\'' ? "'\\''" : one);
    }
    ok = ok && put("'");
    if (!ok) {
        if (out_size > 0)
            out[0] = '\0';
        return -1;
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

int find_pid_by_name(const char *list, const char *name)
{
    for (const char *p = list; const char *nl = strchr(p, '\n'); p = nl + 1) {
        // Collapse runs of spaces while copying; the line is cut at its limit.
        char line[PS_LINE_MAX + 1];
        size_t len = 0;
        for (const char *c = p; c < nl && len < PS_LINE_MAX; c++)
            if (*c != ' ' || len == 0 || line[len - 1] != ' ')
                line[len++] = *c;
        line[len] = '\0';

        char fields[PS_FIELDS_MAX][PS_FIELD_MAX + 1];
        int count = 0;
        for (const char *f = line;; count++) {
            if (count == PS_FIELDS_MAX) {
                puts("over size");
                break;
            }
            const char *sp = strchr(f, ' ');
            size_t flen = sp != nullptr ? static_cast<size_t>(sp - f) : strlen(f);
            copy_cut(fields[count], sizeof(fields[count]), f, flen);
            if (sp == nullptr) {
                count++;
                break;
            }
            f = sp + 1;
        }
        if (count > PS_COMMAND_FIELD && strcmp(fields[PS_COMMAND_FIELD], name) == 0) {
            int pid = atoi(fields[PS_PID_FIELD]);
            printf("Get pid =%d\n", pid);
            return pid;
        }
    }
    return -1;
}

void parse_ps(char *out)
{
    copy_cut(PsDump, sizeof(PsDump), out, strlen(out));
    mask_ftp_passwords(PsDump);
    printf("p#####\n%s\n", PsDump);
    store_i32(&mx_Runtime, &FtpProcessId, find_pid_by_name(out, "ftpput"));
}

void parse_ifconfig_tx(char *out)
{
    static const char Marker[] = "TX bytes:";
    const char *p = strstr(out, Marker);
    if (p == nullptr) {
        puts("illegal format!");
        return;
    }
    int64_t bytes = strtoll(p + sizeof(Marker) - 1, nullptr, 10);
    pthread_mutex_lock(&mx_Runtime);
    EthTxBytes = bytes;
    pthread_mutex_unlock(&mx_Runtime);
}

void parse_ping(char *out)
{
    store_i32(&mx_Ping, &PingAlive, strstr(out, ", 0% packet loss") != nullptr ? 1 : -1);
}

// ftpput is silent on success; whatever it prints is its error report.
void parse_ftpput(char *out)
{
    if (out[0] != '\0') {
        printf("FTP ERR '%s'\n", out);
        store_i32(&mx_FTP, &FtpState, FTP_STATE_FAILED);
        return;
    }
    store_i32(&mx_FTP, &FtpState, FTP_STATE_DONE);
    char word[SHELL_CMDLINE_SIZE / 2];
    char cmd[SHELL_CMDLINE_SIZE];
    if (shell_quote(FtpStagingPath, word, sizeof(word)) < 0 ||
        snprintf(cmd, sizeof(cmd), "rm -rf %s", word) < 0)
        return;
    if (system(cmd) != 0)
        print_red("%s: cannot remove %s\n", "parse_ftpput", FtpStagingPath);
}

void parse_ethtool_link(char *out)
{
    static const char Marker[] = "Link detected: ";
    const char *p = strstr(out, Marker);
    if (p == nullptr) {
        print_red("NOT Find string \"Link detected\"!!!\n");
        return;
    }
    int up = strstr(p + sizeof(Marker) - 1, "yes") != nullptr ? 1 : 0;
    if (up == EthLinkReported)
        return;
    EthLinkReported = up;
    if (up)
        print_green("Ethernet Cable Connect\n");
    else
        print_red("Ethernet Cable Disconnect!!!\n");
    pthread_mutex_lock(&Mutex_Eth_Link);
    EthLinkUp = static_cast<uint8_t>(up);
    pthread_mutex_unlock(&Mutex_Eth_Link);
}

void reset_eth_link_report()
{
    pthread_mutex_lock(&Mutex_Popen);
    EthLinkReported = -1;
    pthread_mutex_unlock(&Mutex_Popen);
}

void parse_sys_date(char *out)
{
    int v[6];
    if (!read_date_fields(out, v))
        return;
    // An unset clock reads 1970; it counts as the start of the stamp range.
    if (v[0] == 1970)
        v[0] = 0;
    else if (v[0] >= 2000)
        v[0] -= 2000;
    PackedDateTime local =
        dt_add_seconds(dt_pack(v[0], v[1], v[2], v[3], v[4], v[5]), LOCAL_OFFSET_S);
    pthread_mutex_lock(&mx_RTC);
    SystemDateTime[0] = dt_year(local);
    SystemDateTime[1] = dt_month(local);
    SystemDateTime[2] = dt_day(local);
    SystemDateTime[3] = dt_hour(local);
    SystemDateTime[4] = dt_minute(local);
    SystemDateTime[5] = dt_second(local);
    pthread_mutex_unlock(&mx_RTC);
    print_yellow("[SYS DT] ");
    dt_print(local);
}

// The first "Address 1: " is the name server's, the next one the answer's.
void parse_nslookup(char *out)
{
    static const char Marker[] = "Address 1: ";
    char *p = strstr(out, Marker);
    if (p == nullptr)
        return;
    p = strstr(p + sizeof(Marker) - 1, Marker);
    if (p == nullptr)
        return;
    char *addr = p + sizeof(Marker) - 1;
    // The address ends at the space before the host name, or at the line end
    // when the answer carries no name.
    char *end = addr + strcspn(addr, " \n");
    if (*end == '\0')
        return;
    *end = '\0';
    uint32_t a = inet_addr(addr);
    pthread_mutex_lock(&mx_Runtime);
    ResolvedServerAddress = a;
    pthread_mutex_unlock(&mx_Runtime);
    printf("nslookup : '%s'\n", addr);
}

void parse_log_head(char *out)
{
    puts(out);
    const char *nl = strchr(out, '\n');
    pthread_mutex_lock(&mx_Runtime);
    copy_cut(LogHeadName, sizeof(LogHeadName), out,
             nl != nullptr ? static_cast<size_t>(nl - out) : 0);
    pthread_mutex_unlock(&mx_Runtime);
}

void parse_log_du(char *out)
{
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

void parse_work_mode(char *out)
{
    printf("[MODE] %s\n", out);
    for (const WorkModeRow &row : WorkModeTable) {
        if (strstr(out, row.mode_string) == nullptr)
            continue;
        store_i32(&mx_Runtime, &WorkMode, row.mode);
        copy_cut(ModelName, sizeof(ModelName), row.model, strlen(row.model));
        copy_cut(WebRoot, sizeof(WebRoot), row.web_root, strlen(row.web_root));
        return;
    }
    print_red("Unknow work mode!\n");
    fflush(stdout);
    exit(-1);
}

void parse_rm_eeprom(char *out)
{
    printf("[RM EEPROM] %s\n", out);
}

// "Thu Aug  9 10:33:01 UTC 2018" -> "Date: Thu, 9 Aug 2018 10:33:01 GMT";
// the zone is dropped because the header always claims GMT.
void parse_http_date(char *out)
{
    char weekday[HTTP_DATE_FIELD_MAX + 1], month[HTTP_DATE_FIELD_MAX + 1];
    char day[HTTP_DATE_FIELD_MAX + 1], time[HTTP_DATE_FIELD_MAX + 1];
    char zone[HTTP_DATE_FIELD_MAX + 1], year[HTTP_DATE_FIELD_MAX + 1];
    const char *p = out;
    if (!next_date_field(&p, weekday, false) || !next_date_field(&p, month, false) ||
        !next_date_field(&p, day, false) || !next_date_field(&p, time, false) ||
        !next_date_field(&p, zone, false) || !next_date_field(&p, year, true))
        return;
    pthread_mutex_lock(&mx_Runtime);
    snprintf(HttpDateText, sizeof(HttpDateText), "Date: %s, %s %s %s %s GMT", weekday, day, month,
             year, time);
    pthread_mutex_unlock(&mx_Runtime);
}
