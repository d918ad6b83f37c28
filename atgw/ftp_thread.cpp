// my_ftp_thread: runs the upload that AT+FTP_START asks for, as one ftpput
// through the shell runner, whose ftpput parser publishes the outcome in
// FtpState. The runner's limit is the upload time-out without headway on
// eth0, so a server that accepts and never answers cannot hold the runner,
// and with it AT+FTP_START, for ever, while a slow one that still takes
// bytes is not cut.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "atgw/at_data.h"
#include "atgw/at_shell.h"
#include "common/shell.h"
#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/settings.h"

namespace
{

// Raised by ftp_thread_wake, cleared by the idle wait; made before any thread.
const int FtpWakeFd = event_open();

// Quoted words: every character may become four ('\''), plus the quotes.
constexpr size_t quoted_size(size_t text_size)
{
    return text_size * 4 + 3;
}
constexpr size_t STAGING_PATH_MAX = 256;
#define FTP_STARS "****************************************\r"

void copy_remote_name(char *out)
{
    pthread_mutex_lock(&mx_ATC);
    memcpy(out, FtpRemoteFileName, FTP_REMOTE_NAME_SIZE);
    pthread_mutex_unlock(&mx_ATC);
    out[FTP_REMOTE_NAME_SIZE - 1] = '\0';
}

// The login banner; the password shows as one "*" per character. True when
// the server address and port are usable.
bool show_profile()
{
    char remote[FTP_REMOTE_NAME_SIZE];
    copy_remote_name(remote);
    char user[FTP_USER_NAME_SIZE];
    char masked[FTP_PASSWORD_SIZE];
    pthread_mutex_lock(&mx_EEPROM);
    memcpy(user, DeviceSettings.ftpUserName, sizeof(user));
    size_t password_len = strnlen(DeviceSettings.ftpPassword, sizeof(masked) - 1);
    uint32_t ip = DeviceSettings.ftpServerIp;
    int port = DeviceSettings.ftpServerPort;
    uint8_t mode = DeviceSettings.ftpServerMode;
    pthread_mutex_unlock(&mx_EEPROM);
    user[sizeof(user) - 1] = '\0';
    memset(masked, '*', password_len);
    masked[password_len] = '\0';

    puts(FTP_STARS);
    printf("FTP Login > '%s' : '%s'\r\n", user, masked);
    printf("FTP Server > %s : %d\r\n", ip_to_str(ip), port);
    printf("FTP Mode > %s\r\n", mode == 1 ? "ACTIVE" : "PASV");
    printf("FTP File Name > '%s'\r\n", remote);
    puts(FTP_STARS);
    return ip != 0 && ip != 0xFFFFFFFFu && port != 0;
}

void run_upload()
{
    char args[SHELL_CMDLINE_SIZE];
    int n = ftp_build_upload_args(args, sizeof(args));
    if (n < 0) {
        print_red("ftpput arguments do not fit\n");
        ftp_state_write(FTP_STATE_FAILED);
        return;
    }
    printf("FTP put file len =%d\n", n);
    pthread_mutex_lock(&mx_FTP);
    int32_t timeout = FtpUploadTimeoutMs;
    pthread_mutex_unlock(&mx_FTP);
    shell_run_limited("ftpput", args, timeout);
    // A command the runner could not start has no output to parse; the
    // transfer has failed all the same, and AT+FTP_START must hear of it.
    pthread_mutex_lock(&mx_FTP);
    if (FtpState <= FTP_STATE_WORKING_MAX)
        FtpState = FTP_STATE_FAILED;
    pthread_mutex_unlock(&mx_FTP);
}

} // namespace

int32_t ftp_state_read()
{
    pthread_mutex_lock(&mx_FTP);
    int32_t s = FtpState;
    pthread_mutex_unlock(&mx_FTP);
    return s;
}

void ftp_state_write(int32_t value)
{
    pthread_mutex_lock(&mx_FTP);
    FtpState = value;
    pthread_mutex_unlock(&mx_FTP);
}

int ftp_build_upload_args(char *out, size_t out_size)
{
    char remote[FTP_REMOTE_NAME_SIZE];
    copy_remote_name(remote);
    char user_q[quoted_size(FTP_USER_NAME_SIZE)];
    char password_q[quoted_size(FTP_PASSWORD_SIZE)];
    char remote_q[quoted_size(FTP_REMOTE_NAME_SIZE)];
    char local_q[quoted_size(STAGING_PATH_MAX)];
    pthread_mutex_lock(&mx_EEPROM);
    bool quoted = shell_quote(DeviceSettings.ftpUserName, user_q, sizeof(user_q)) >= 0 &&
                  shell_quote(DeviceSettings.ftpPassword, password_q, sizeof(password_q)) >= 0;
    int port = DeviceSettings.ftpServerPort;
    uint32_t ip = DeviceSettings.ftpServerIp;
    pthread_mutex_unlock(&mx_EEPROM);
    if (!quoted || shell_quote(remote, remote_q, sizeof(remote_q)) < 0 ||
        shell_quote(FtpStagingPath, local_q, sizeof(local_q)) < 0)
        return -1;
    // "--" ends the options, so a remote name that begins with "-" is a
    // name. ftpput reports failures on standard error, which the ftpput
    // parser shows beside the exit status it judges by.
    int n = snprintf(out, out_size, " -u %s  -p %s  -P %d  -- %s  %s %s 2>&1", user_q, password_q,
                     port, ip_to_str(ip), remote_q, local_q);
    if (n < 0 || static_cast<size_t>(n) >= out_size)
        return -1;
    return n;
}

bool ftp_step(FtpThread *f)
{
    int32_t state = ftp_state_read();
    if (state > FTP_STATE_WORKING_MAX && f->phase != FTP_PHASE_WAITING) {
        puts(state == FTP_STATE_DONE ? "[FTP] Finish\r" : "[ATC Side ERROR!\r");
        f->phase = FTP_PHASE_FINISHING;
    }
    switch (f->phase) {
    case FTP_PHASE_WAITING:
        if (state != FTP_STATE_START)
            return false;
        f->phase = FTP_PHASE_CHECKING;
        return true;
    case FTP_PHASE_CHECKING:
        if (show_profile()) {
            f->phase = FTP_PHASE_TRANSFERRING;
        } else {
            ftp_state_write(FTP_STATE_FAILED);
            f->phase = FTP_PHASE_FINISHING;
        }
        return true;
    case FTP_PHASE_TRANSFERRING:
        run_upload();
        f->phase = FTP_PHASE_DONE;
        return true;
    case FTP_PHASE_DONE:
        return false; // the next step's check sees the outcome
    default:
        f->phase = FTP_PHASE_WAITING;
        return true;
    }
}

void ftp_thread_wake()
{
    event_raise(FtpWakeFd);
}

void *my_ftp_thread(void *)
{
    pthread_setname_np(pthread_self(), "ftp");
    print_banner("> FTP Thread ...");
    FtpThread f = {FTP_PHASE_WAITING};
    while (!exit_requested())
        if (!ftp_step(&f))
            event_wait(FtpWakeFd, exit_event_fd(), FTP_IDLE_WAIT_MS);
    for (;;)
        pause(); // the process is going down; nothing is left to upload
    return nullptr;
}
