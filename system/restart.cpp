#include "system/restart.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/console.h"
#include "core/runtime.h"

void restart_sequence()
{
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
