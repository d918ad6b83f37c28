#include "app/parsers.h"

#include "atgw/at_shell.h"
#include "cloud/upload.h"
#include "system/dns.h"
#include "system/net.h"
#include "system/rtc.h"
#include "system/workmode.h"

const CommandParser GatewayParsers[] = {
    {"ps", parse_ps, 0, nullptr},
    {"ifconfig eth0", parse_ifconfig_tx, 0, nullptr},
    {"ping", parse_ping, PING_LIMIT_MS, nullptr},
    // An upload is cut only when eth0 has sent nothing for the whole limit
    // (the upload time-out): a slow transfer that still moves goes on.
    {"ftpput", parse_ftpput, 0, ftpput_progress},
    {"busybox ftpput", parse_ftpput, 0, ftpput_progress},
    {"date +%Y-%m-%d+%X", parse_sys_date, 0, nullptr},
    // The lease output names the DNS servers, but nothing here uses them.
    {"udhcpc -i eth0 -n -R", nullptr, UDHCPC_LIMIT_MS, nullptr},
    {"nslookup", parse_nslookup, NSLOOKUP_LIMIT_MS, nullptr},
    {"du /log/", parse_log_du, 0, nullptr},
    {"cat /tmr-work-mode.ini", parse_work_mode, 0, nullptr},
    {"", nullptr, 0, nullptr},
};
