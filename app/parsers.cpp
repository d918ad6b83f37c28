#include "app/parsers.h"

#include "atgw/at_shell.h"
#include "cloud/upload.h"
#include "system/dns.h"
#include "system/net.h"
#include "system/rtc.h"
#include "system/workmode.h"

const CommandParser GatewayParsers[] = {
    {"ps", parse_ps, 0},
    {"ifconfig eth0", parse_ifconfig_tx, 0},
    {"ping", parse_ping, PING_LIMIT_MS},
    {"ftpput", parse_ftpput, 0},
    {"busybox ftpput", parse_ftpput, 0},
    {"date +%Y-%m-%d+%X", parse_sys_date, 0},
    // The lease output names the DNS servers, but nothing here uses them.
    {"udhcpc -i eth0 -n -R", nullptr, UDHCPC_LIMIT_MS},
    {"nslookup", parse_nslookup, NSLOOKUP_LIMIT_MS},
    {"du /log/", parse_log_du, 0},
    {"cat /tmr-work-mode.ini", parse_work_mode, 0},
    {"", nullptr, 0},
};
