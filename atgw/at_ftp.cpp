// AT commands of the FTP upload: login and server profile, remote file name,
// the staged data, and the start that waits for my_ftp_thread's outcome.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "atgw/at.h"
#include "atgw/at_data.h"
#include "atgw/at_handlers.h"
#include "atgw/at_shell.h"
#include "common/shell.h"
#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/dns.h"
#include "system/settings.h"

char FtpRemoteFileName[FTP_REMOTE_NAME_SIZE] = "";
int32_t FtpUploadTimeoutMs = FTP_UPLOAD_TIMEOUT_DEFAULT_MS;

namespace
{

// Host names of the server profile are shorter than this.
constexpr size_t FTP_HOST_LIMIT = 100;
constexpr int FTP_TIMEOUT_MIN_S = 3;
constexpr int FTP_TIMEOUT_MAX_S = 60;
// AT+FTP_START looks at the state this often, and shows the transfer's
// progress once per period.
constexpr useconds_t FTP_START_POLL_US = 10 * 1000;
constexpr uint64_t FTP_PROGRESS_PERIOD_MS = 3000;

bool remote_name_set()
{
    pthread_mutex_lock(&mx_ATC);
    bool set = FtpRemoteFileName[0] != '\0';
    pthread_mutex_unlock(&mx_ATC);
    return set;
}

// eth0's transmitted bytes as the ifconfig parser or ftpput's progress
// count last published them.
int64_t tx_bytes_read()
{
    pthread_mutex_lock(&mx_Runtime);
    int64_t bytes = EthTxBytes;
    pthread_mutex_unlock(&mx_Runtime);
    return bytes;
}

// The progress line of one period: bytes sent in it, seconds since the
// start. Stopping a transfer that stalls is the runner's limit alone.
void show_progress(int64_t *reference, uint64_t started_ms)
{
    int64_t count = tx_bytes_read();
    printf("FTP Sending...%d,%d\n", static_cast<int>(count - *reference),
           static_cast<int>((get_time_ms() - started_ms) / 1000));
    *reference = count;
}

} // namespace

int at_set_ftp_login_profile(char *args)
{
    char *password = at_cut(args, ',');
    if (password == nullptr)
        return at_fail(AT_ERROR);
    size_t user_len = strlen(args);
    if (user_len >= FTP_USER_NAME_SIZE) {
        print_red("ftp username too long :%d >= %d\r\n", static_cast<int>(user_len),
                  static_cast<int>(FTP_USER_NAME_SIZE));
        return at_fail(AT_ERROR);
    }
    size_t password_len = strlen(password);
    if (password_len >= FTP_PASSWORD_SIZE) {
        print_red("ftp password too long :%d >= %d\r\n", static_cast<int>(password_len),
                  static_cast<int>(FTP_PASSWORD_SIZE));
        return at_fail(AT_ERROR);
    }
    // Both fields are checked before either is stored: a refused command
    // must not leave a login that pairs the new user with the old password.
    if (setting_store_pair(SET_FTP_USER_NAME, setting_text(args), SET_FTP_PASSWORD,
                           setting_text(password)) == SETTING_REFUSED)
        return at_fail(AT_ERROR);
    save_eeprom();
    at_reply(AT_OK);
    return 1;
}

int at_set_ftp_connect_profile(char *args)
{
    char *port_text = at_cut(args, ':');
    if (port_text == nullptr)
        return at_fail(AT_ERROR);
    if (strlen(args) >= FTP_HOST_LIMIT)
        return at_fail(AT_ERROR);
    uint32_t addr = dns_resolve(args);
    printf("ftp ip : %08X\r\n", addr);
    uint16_t port = static_cast<uint16_t>(atoi(port_text));
    if (addr == 0 || addr == 0xFFFFFFFFu || port == 0)
        return at_fail(AT_ERROR);
    if (setting_store_pair(SET_FTP_SERVER_IP, setting_address(addr), SET_FTP_SERVER_PORT,
                           setting_number(port)) == SETTING_REFUSED)
        return at_fail(AT_ERROR);
    save_eeprom();
    at_reply(AT_OK);
    return 1;
}

int at_set_ftp_upload_file_name(char *args)
{
    if (args[0] == '\0' || strlen(args) >= FTP_REMOTE_NAME_SIZE)
        return at_fail(AT_ERROR);
    pthread_mutex_lock(&mx_ATC);
    snprintf(FtpRemoteFileName, sizeof(FtpRemoteFileName), "%s", args);
    pthread_mutex_unlock(&mx_ATC);
    at_reply(AT_OK);
    return 1;
}

int at_set_ftp_mode(char *args)
{
    int mode = atoi(args);
    if (setting_store(SET_FTP_SERVER_MODE, setting_number(mode)) == SETTING_REFUSED) {
        at_reply("\r\nParametr (%d)\r\nERROR\r\n", mode);
        return 0;
    }
    save_eeprom();
    at_reply(AT_OK);
    return 1;
}

// Only whole bytes the text holds are appended: missing digits are never
// made up in the file.
int at_set_ftp_data(char *args)
{
    if (!remote_name_set())
        return at_fail("\r\nILLEGAL FTP UPLOAD FILE NAME\r\nERROR\r\n");
    char *hex = at_cut(args, ',');
    if (hex == nullptr)
        return at_fail(AT_ERROR);
    int len = atoi(args);
    if (len >= FTP_DATA_LIMIT) {
        at_reply("\r\nFTP DATA SIZES (%d >=%d)\r\nERROR\r\n", len, FTP_DATA_LIMIT);
        return 0;
    }
    if (len < 0)
        return at_fail(AT_ERROR);
    size_t count = strlen(hex) / 2;
    if (count > static_cast<size_t>(len))
        count = static_cast<size_t>(len);
    // The staging file lives in RAM: past its limit the command is refused
    // and what is staged stays as it was.
    long long staged = file_size(FtpStagingPath);
    if (staged < 0)
        staged = 0;
    if (staged + static_cast<long long>(count) > FTP_STAGING_LIMIT) {
        print_red("ftp staging file full :%lld + %d > %lld\r\n", staged, static_cast<int>(count),
                  static_cast<long long>(FTP_STAGING_LIMIT));
        return at_fail(AT_ERROR);
    }
    uint8_t data[FTP_DATA_LIMIT];
    hex_to_bytes(hex, data, static_cast<int>(count * 2));
    FILE *f = fopen(FtpStagingPath, "ab");
    if (f == nullptr)
        return at_fail(AT_ERROR);
    bool written = fwrite(data, 1, count, f) == count;
    if (fclose(f) != 0 || !written)
        return at_fail(AT_ERROR);
    at_reply(AT_OK);
    return 1;
}

int at_set_ftp_timeout(char *args)
{
    int seconds = atoi(args);
    if (args[0] == '\0' || seconds < FTP_TIMEOUT_MIN_S || seconds > FTP_TIMEOUT_MAX_S)
        return at_fail(AT_ERROR);
    pthread_mutex_lock(&mx_FTP);
    FtpUploadTimeoutMs = seconds * 1000;
    pthread_mutex_unlock(&mx_FTP);
    at_reply(AT_OK);
    return 1;
}

// Waits for the outcome: 6 is success, 8 a failure the host hears as ERROR
// at once. The runner's limit bounds every ftpput run that stops moving
// bytes, so one of the two always comes.
int at_ftp_start(char *args)
{
    if (args[0] == '\0')
        return at_fail(AT_ERROR);
    int value = atoi(args);
    if (value >= 2)
        return at_fail(AT_ERROR);
    if (value != 1) {
        ftp_state_write(FTP_STATE_DONE);
        at_reply(AT_OK);
        return 1;
    }
    if (ftp_state_read() <= FTP_STATE_WORKING_MAX)
        return at_fail("\r\nFTP IN WORKING\r\nERROR\r\n");

    shell_run("ifconfig eth0", "");
    int64_t reference = tx_bytes_read();
    ftp_state_write(FTP_STATE_START);
    ftp_thread_wake();
    uint64_t started = get_time_ms();
    uint64_t next_check = started + FTP_PROGRESS_PERIOD_MS;
    for (;;) {
        usleep(FTP_START_POLL_US);
        if (get_time_ms() >= next_check) {
            next_check = get_time_ms() + FTP_PROGRESS_PERIOD_MS;
            show_progress(&reference, started);
        }
        int32_t s = ftp_state_read();
        if (s == FTP_STATE_DONE) {
            at_reply(AT_OK);
            return 1;
        }
        if (s == FTP_STATE_FAILED || exit_requested())
            return at_fail(AT_ERROR);
    }
}
