// Output of the board's commands as the parsers receive it: the first byte
// picks the parser, the rest is the output text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "atgw/at_shell.h"
#include "cloud/upload.h"
#include "common/shell.h"
#include "fuzz/fuzz_common.h"
#include "system/dns.h"
#include "system/rtc.h"

namespace
{
// The work-mode parser is left out: an unknown model ends the process by design.
const ShellParser Parsers[] = {
    parse_ps,       parse_ifconfig_tx, parse_ping,   parse_ftpput,
    parse_sys_date, parse_nslookup,    parse_log_du,
};
constexpr size_t PARSER_COUNT = sizeof(Parsers) / sizeof(Parsers[0]);
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_console();
    static std::string staging = fuzz_scratch_dir() + "/ftp-staging";
    FtpStagingPath = staging.c_str();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    ShellParser parse = Parsers[data[0] % PARSER_COUNT];
    // The runner hands over a terminated, writable copy of the output.
    char *out = static_cast<char *>(malloc(size));
    memcpy(out, data + 1, size - 1);
    out[size - 1] = '\0';
    // How the command ended is fuzzed too: every parser must take any end.
    uint8_t end = size > 1 ? data[1] : 0;
    ShellResult r = {out, (end & 1) != 0, end >> 2, (end & 2) != 0};
    parse(&r);
    free(out);
    return 0;
}
