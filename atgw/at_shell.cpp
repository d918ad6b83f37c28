#include "atgw/at_shell.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/shell.h"
#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"

const char *FtpStagingPath = FTP_STAGING_FILE;
const char *NetDevPath = NET_DEV_FILE;

int32_t FtpProcessId = -1;
int64_t EthTxBytes = 0;
int32_t PingAlive = 0;
int32_t FtpState = FTP_STATE_DONE;

namespace
{

// Copy of a process list with the FTP password blotted out, for the dump.
// Under Mutex_Popen like the parser.
char PsDump[SHELL_OUTPUT_SIZE];
// The kernel's interface table, read under Mutex_Popen (ftpput's progress).
char NetDevText[4096];
// Fields after "eth0:" up to the transmitted bytes, counted from 0.
constexpr int NET_DEV_TX_BYTES_FIELD = 8;

// Process-list lines and fields as the pid search takes them; longer ones
// are cut, which keeps the pid and command columns at the start of a line.
constexpr size_t PS_LINE_MAX = 255;
constexpr size_t PS_FIELD_MAX = 99;
constexpr int PS_FIELDS_MAX = 15;
constexpr int PS_PID_FIELD = 1;
constexpr int PS_COMMAND_FIELD = 5;

void store_i32(pthread_mutex_t *lock, int32_t *dst, int32_t v)
{
    pthread_mutex_lock(lock);
    *dst = v;
    pthread_mutex_unlock(lock);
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

} // namespace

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

void parse_ps(const ShellResult *r)
{
    const char *out = r->output;
    copy_cut(PsDump, sizeof(PsDump), out, strlen(out));
    mask_ftp_passwords(PsDump);
    printf("p#####\n%s\n", PsDump);
    store_i32(&mx_Runtime, &FtpProcessId, find_pid_by_name(out, "ftpput"));
}

void parse_ifconfig_tx(const ShellResult *r)
{
    const char *out = r->output;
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

void parse_ping(const ShellResult *r)
{
    store_i32(&mx_Ping, &PingAlive, strstr(r->output, ", 0% packet loss") != nullptr ? 1 : -1);
}

// ftpput is silent on success; whatever it prints is its error report, and
// a run that was stopped or ended with another status has failed however
// little it said.
void parse_ftpput(const ShellResult *r)
{
    if (r->output[0] != '\0' || r->stopped || !r->exited || r->status != 0) {
        printf("FTP ERR '%s'\n", r->output);
        if (r->exited && r->status != 0)
            print_red("ftpput exit %d\n", r->status);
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

int64_t ftpput_progress()
{
    // The kernel's own table, which ifconfig reads too: no command to run
    // while ftpput holds the runner.
    int fd = open(NetDevPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, NetDevText, sizeof(NetDevText) - 1);
    close(fd);
    NetDevText[n > 0 ? n : 0] = '\0';
    // "  eth0: rx bytes, packets, errs, drop, fifo, frame, compressed,
    // multicast, then tx bytes"
    const char *p = strstr(NetDevText, " eth0:");
    if (p == nullptr)
        return -1;
    p += strlen(" eth0:");
    int64_t value = -1;
    for (int i = 0; i <= NET_DEV_TX_BYTES_FIELD; i++) {
        char *end = nullptr;
        value = strtoll(p, &end, 10);
        if (end == p)
            return -1;
        p = end;
    }
    pthread_mutex_lock(&mx_Runtime);
    EthTxBytes = value;
    pthread_mutex_unlock(&mx_Runtime);
    return value;
}
