// What the AT host sends: bytes in reads of any size, assembled into lines,
// upper-cased and logged with their secrets masked. The handlers are not run:
// they change this machine's network and settings.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "atgw/at.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int p[2];
    if (pipe2(p, O_NONBLOCK) != 0)
        return 0;
    static AtLine line;
    memset(&line, 0, sizeof(line));
    char dest[AT_LINE_SIZE];
    // Each byte below 4 ends a read, so the fuzzer chooses how the host's
    // bytes are split across reads.
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i < size && data[i] >= 4)
            continue;
        size_t len = i - start;
        if (len > 0 && write(p[1], data + start, len) != static_cast<ssize_t>(len))
            break;
        while (at_read_line_from(p[0], &line, 0, dest) == 0) {
            if (strnlen(dest, AT_LINE_SIZE) >= AT_LINE_SIZE)
                __builtin_trap();
            at_upper_command(dest);
            at_log_line(dest);
        }
        start = i + 1;
    }
    close(p[0]);
    close(p[1]);
    return 0;
}
