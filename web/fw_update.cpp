#include "web/fw_update.h"

#include "core/console.h"

// The install is not built yet: every image is refused and /fw.bin stays.
int do_fw_update()
{
    print_red("do_fw_update: not available\n");
    return -1;
}
