#include "core/startup.h"

#include <cstdio>
#include <string_view>

#include "core/runtime.h"

void print_version_block()
{
    char version[16];
    snprintf(version, sizeof(version), "v%d.%d.%d\n", FirmwareVersion[0], FirmwareVersion[1],
             FirmwareVersion[2]);
    char block[96];
    snprintf(block, sizeof(block), "%s[FW Version] %s\n[FW BuildDate] %s\n", version, version,
             FirmwareBuildDate);
    puts(block);
}

int gateway_main(int argc, char **argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "-v") {
        print_version_block();
        return 0;
    }
    return 0;
}
