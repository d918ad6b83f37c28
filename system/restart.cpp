#include "system/restart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"

const char *RestartReasonPath = RESTART_REASON_FILE;
char LastRestartReason[RESTART_REASON_SIZE] = "power";
int64_t LastRestartTime = 0;

namespace
{

// The watchdog driver's reset flag, where the board's driver shows it.
const char *const WatchdogBootStatus[] = {
    "/sys/class/watchdog/watchdog2/bootstatus",
    "/sys/class/watchdog/watchdog0/bootstatus",
};
constexpr long WDIOF_CARDRESET_BIT = 0x0020;

bool watchdog_reset()
{
    for (const char *path : WatchdogBootStatus) {
        FILE *f = fopen(path, "r");
        if (f == nullptr)
            continue;
        long v = 0;
        int got = fscanf(f, "%ld", &v);
        fclose(f);
        if (got == 1)
            return (v & WDIOF_CARDRESET_BIT) != 0;
    }
    return false;
}

} // namespace

void restart_sequence()
{
    uint8_t restart = 0, defaults = 0;
    read_restart_defaults(&restart, &defaults);
    restart_record(defaults ? "defaults" : "restart");
    request_exit();
    printf("\n\nReboot.\n\n");
    reboot_after_exit(nullptr);
}

void reboot_after_exit(const char *last_command)
{
    sleep(1);
    // Straight to the shell: the runner's lock may be held by a thread that
    // has not yet seen the exit request.
    // Its result is no reason to stay up ("rm" of an empty glob fails).
    if (last_command != nullptr) {
        int rc = system(last_command);
        (void)rc;
    }
    if (system("reboot") != 0)
        print_red("reboot failed\n");
}

int restart_record(const char *reason)
{
    char text[RESTART_REASON_SIZE + 32];
    int n = snprintf(text, sizeof(text), "%.*s %" PRId64 "\n",
                     static_cast<int>(RESTART_REASON_SIZE - 1), reason, console_board_time());
    // A reboot follows at once: the record is whole on the flash first.
    return replace_file(RestartReasonPath, text, static_cast<size_t>(n), 0644);
}

void restart_reason_load()
{
    snprintf(LastRestartReason, sizeof(LastRestartReason), "%s",
             watchdog_reset() ? "watchdog" : "power");
    LastRestartTime = 0;
    FILE *f = fopen(RestartReasonPath, "r");
    if (f == nullptr)
        return;
    char line[RESTART_REASON_SIZE + 32];
    bool got = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    unlink(RestartReasonPath);
    if (!got)
        return;
    // "<reason words> <time>": the time is the last word.
    char *sp = strrchr(line, ' ');
    if (sp == nullptr)
        return;
    *sp = '\0';
    LastRestartTime = strtoll(sp + 1, nullptr, 10);
    if (line[0] != '\0')
        snprintf(LastRestartReason, sizeof(LastRestartReason), "%.*s",
                 static_cast<int>(RESTART_REASON_SIZE - 1), line);
}
