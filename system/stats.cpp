#include "system/stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/fw_update.h"
#include "system/net.h"
#include "system/restart.h"
#include "system/settings.h"
#include "system/workmode.h"

LineStats SerialStats[STATS_LINE_COUNT];
const char *const SerialStatsPath[STATS_LINE_COUNT] = {"/dev/ttyS5", "/dev/ttyS6", "/dev/ttyS10"};
ServiceStats TcpStats[SVC_COUNT];
const char *const TcpStatsName[SVC_COUNT] = {"web",   "modbus", "vcom1",   "vcom2",
                                             "vcom3", "ttyS6",  "atserver"};
const uint16_t TcpStatsPort[SVC_COUNT] = {80, 502, 54784, 54785, 54786, 21, 0};
UnitStats ModbusUnitStats[256];
CloudStats CloudCounters;
MaintStats MaintCounters;
const char *StatsLogDir = "/log";
const char *StatsInstalledPath = STATS_INSTALLED_FILE;

namespace
{

constexpr std::memory_order RELAXED = std::memory_order_relaxed;
// Uptime counts from the process start, not from the kernel's.
const uint64_t StartMs = get_time_ms();
// A document starts at this size and doubles as it needs.
constexpr size_t DOC_START_SIZE = 8192;
constexpr size_t VERSION_TEXT_SIZE = 9;

// A growing text; a failed growth stops the text where it is (the reader
// sees a shorter document, never a broken process).
struct Doc {
    char *data;
    size_t len;
    size_t cap;
    bool full;
};

void doc_init(Doc *d)
{
    d->data = static_cast<char *>(malloc(DOC_START_SIZE));
    d->cap = d->data != nullptr ? DOC_START_SIZE : 0;
    d->len = 0;
    d->full = d->data == nullptr;
    if (d->data != nullptr)
        d->data[0] = '\0';
}

bool doc_room(Doc *d, size_t need)
{
    if (d->full)
        return false;
    if (d->len + need + 1 <= d->cap)
        return true;
    size_t cap = d->cap * 2;
    while (cap < d->len + need + 1)
        cap *= 2;
    char *bigger = static_cast<char *>(realloc(d->data, cap));
    if (bigger == nullptr) {
        d->full = true;
        return false;
    }
    d->data = bigger;
    d->cap = cap;
    return true;
}

void doc_printf(Doc *d, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void doc_printf(Doc *d, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n > 0 && doc_room(d, static_cast<size_t>(n))) {
        vsnprintf(d->data + d->len, d->cap - d->len, fmt, again);
        d->len += static_cast<size_t>(n);
    }
    va_end(again);
}

// A JSON string of outside text: quotes, backslashes, control characters
// and every byte above 0x7E escaped, so the document is valid whatever the
// text holds.
void doc_json_string(Doc *d, const char *s)
{
    static const char hex[] = "0123456789abcdef";
    size_t len = strlen(s);
    if (!doc_room(d, len * 6 + 2))
        return;
    char *o = d->data + d->len;
    *o++ = '"';
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; p++) {
        if (*p == '"' || *p == '\\') {
            *o++ = '\\';
            *o++ = static_cast<char>(*p);
        } else if (*p < 0x20 || *p > 0x7E) {
            memcpy(o, "\\u00", 4);
            o[4] = hex[*p >> 4];
            o[5] = hex[*p & 0xF];
            o += 6;
        } else {
            *o++ = static_cast<char>(*p);
        }
    }
    *o++ = '"';
    *o = '\0';
    d->len = static_cast<size_t>(o - d->data);
}

size_t doc_finish(Doc *d, char **out)
{
    *out = d->data;
    return d->data != nullptr ? d->len : 0;
}

void text_time(int64_t t, char *out, size_t size)
{
    if (t == 0)
        snprintf(out, size, "-");
    else
        console_format_time(t, out, size);
}

void unpack_version(uint64_t packed, char *out)
{
    for (size_t i = 0; i < VERSION_TEXT_SIZE - 1; i++)
        out[i] = static_cast<char>((packed >> (8 * i)) & 0xFF);
    out[VERSION_TEXT_SIZE - 1] = '\0';
}

// What the board runs and holds, copied under the locks of their owners.
struct BoardView {
    int32_t mode;
    uint64_t uptime_ms;
    int64_t time;
    int link;
    uint32_t ip, mask, gw, bcast;
    uint8_t dhcp;
    uint32_t st_ip, st_mask, st_gw, dns1, dns2;
    uint8_t baud, data_len, parity;
    uint64_t mem_free_kib, mem_total_kib;
    char installed_version[32];
    int64_t installed_time;
    long long installed_size;
};

void mem_figures(uint64_t *free_kib, uint64_t *total_kib)
{
    *free_kib = 0;
    *total_kib = 0;
    FILE *f = fopen("/proc/meminfo", "r");
    if (f != nullptr) {
        char line[128];
        unsigned long long v = 0;
        while (fgets(line, sizeof(line), f) != nullptr) {
            if (sscanf(line, "MemTotal: %llu", &v) == 1)
                *total_kib = v;
            else if (sscanf(line, "MemAvailable: %llu", &v) == 1)
                *free_kib = v;
        }
        fclose(f);
    }
}

void read_installed(BoardView *b)
{
    b->installed_version[0] = '\0';
    b->installed_time = 0;
    b->installed_size = 0;
    FILE *f = fopen(StatsInstalledPath, "r");
    if (f == nullptr)
        return;
    char version[32];
    long long size = 0, t = 0;
    if (fscanf(f, "%31s %lld %lld", version, &size, &t) == 3) {
        snprintf(b->installed_version, sizeof(b->installed_version), "%s", version);
        b->installed_size = size;
        b->installed_time = t;
    }
    fclose(f);
}

void board_view(BoardView *b)
{
    b->mode = read_work_mode_value();
    b->uptime_ms = get_time_ms() - StartMs;
    b->time = console_board_time();
    pthread_mutex_lock(&Mutex_Eth_Link);
    b->link = EthLinkUp;
    pthread_mutex_unlock(&Mutex_Eth_Link);
    read_current_addresses(&b->ip, &b->mask, &b->gw, &b->bcast);
    pthread_mutex_lock(&mx_EEPROM);
    b->dhcp = DeviceSettings.dhcp;
    b->st_ip = DeviceSettings.ip;
    b->st_mask = DeviceSettings.netmask;
    b->st_gw = DeviceSettings.gateway;
    b->dns1 = DeviceSettings.dns1;
    b->dns2 = DeviceSettings.dns2;
    b->baud = DeviceSettings.uartBaudRate;
    b->data_len = DeviceSettings.uartDataLen;
    b->parity = DeviceSettings.uartParity;
    pthread_mutex_unlock(&mx_EEPROM);
    mem_figures(&b->mem_free_kib, &b->mem_total_kib);
    read_installed(b);
}

// Which parts of the document a work mode has.
struct ModeParts {
    int32_t mode;
    uint8_t lines;     // bit per line
    uint32_t services; // bit per StatsService
    bool units, cloud, maint;
};
const ModeParts ModePartsTable[] = {
    {WORK_MODE_AT, 0x3, 1u << SVC_WEB | 1u << SVC_TTYS6 | 1u << SVC_AT_SERVER, false, false, true},
    {WORK_MODE_VCOM, 0x7, 1u << SVC_VCOM1 | 1u << SVC_VCOM2 | 1u << SVC_VCOM3, false, false, false},
    {WORK_MODE_MODBUS, 0x7, 1u << SVC_WEB | 1u << SVC_MODBUS, true, false, true},
    {WORK_MODE_CLOUD, 0x1, 1u << SVC_WEB, false, true, true},
};
const ModeParts NoParts = {-1, 0, 0, false, false, false};

const ModeParts &parts_of(int32_t mode)
{
    for (const ModeParts &p : ModePartsTable)
        if (p.mode == mode)
            return p;
    return NoParts;
}

// The offline queue: its files, their bytes, and how full /log is.
struct QueueView {
    uint32_t files;
    uint64_t bytes;
    int used_pct; // -1 unknown
};

void queue_view(QueueView *q)
{
    q->files = 0;
    q->bytes = 0;
    q->used_pct = -1;
    DIR *dir = opendir(StatsLogDir);
    if (dir != nullptr) {
        int dfd = dirfd(dir);
        while (dirent *de = readdir(dir)) {
            struct stat st;
            if (de->d_name[0] == '.' || fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            q->files++;
            q->bytes += static_cast<uint64_t>(st.st_size);
        }
        closedir(dir);
    }
    struct statvfs vfs;
    if (statvfs(StatsLogDir, &vfs) == 0 && vfs.f_blocks > 0) {
        uint64_t used = static_cast<uint64_t>(vfs.f_blocks - vfs.f_bfree);
        uint64_t avail = used + static_cast<uint64_t>(vfs.f_bavail);
        q->used_pct = avail > 0 ? static_cast<int>((used * 100 + avail - 1) / avail) : 0;
    }
}

const char *const ParityText[] = {"N", "O", "E"};

void uart_text(const BoardView &b, char *out, size_t size)
{
    if (b.baud < BAUD_CODE_COUNT)
        snprintf(out, size, "%d %d%s1", BaudRateTable[b.baud], b.data_len == 0 ? 7 : 8,
                 ParityText[b.parity < 2 ? b.parity : 2]);
    else
        snprintf(out, size, "code %d", b.baud);
}

void json_addr(Doc *d, const char *key, uint32_t addr, bool comma = true)
{
    doc_printf(d, "\"%s\":\"%s\"%s", key, ip_to_str(addr), comma ? "," : "");
}

void json_board(Doc *d, const BoardView &b)
{
    char now[24], since[24], installed[24], uart[24], version[16];
    console_format_time(b.time, now, sizeof(now));
    text_time(LastRestartTime, since, sizeof(since));
    uart_text(b, uart, sizeof(uart));
    firmware_version_text(version, sizeof(version));
    doc_printf(d, "\"board\":{\"model\":");
    doc_json_string(d, ModelName);
    doc_printf(d,
               ",\"mode\":%d,\"version\":\"%s\",\"build\":\"%s\",\"uptime_s\":%" PRIu64
               ",\"time\":\"%s\",\"link\":%s,",
               b.mode, version, FirmwareBuildDate, b.uptime_ms / 1000, now,
               b.link ? "true" : "false");
    json_addr(d, "ip", b.ip);
    json_addr(d, "netmask", b.mask);
    json_addr(d, "gateway", b.gw);
    doc_printf(d, "\"stored\":{\"dhcp\":%s,", b.dhcp ? "true" : "false");
    json_addr(d, "ip", b.st_ip);
    json_addr(d, "netmask", b.st_mask);
    json_addr(d, "gateway", b.st_gw);
    json_addr(d, "dns1", b.dns1);
    json_addr(d, "dns2", b.dns2);
    doc_printf(d, "\"uart\":\"%s\"},", uart);
    doc_printf(d, "\"mem_free_kib\":%" PRIu64 ",\"mem_total_kib\":%" PRIu64 ",", b.mem_free_kib,
               b.mem_total_kib);
    doc_printf(d, "\"last_restart\":{\"reason\":");
    doc_json_string(d, LastRestartReason);
    doc_printf(d, ",\"time\":\"%s\"},\"installed\":", since);
    if (b.installed_version[0] == '\0') {
        doc_printf(d, "null");
    } else {
        text_time(b.installed_time, installed, sizeof(installed));
        doc_printf(d, "{\"version\":");
        doc_json_string(d, b.installed_version);
        doc_printf(d, ",\"size\":%lld,\"time\":\"%s\"}", b.installed_size, installed);
    }
    doc_printf(d, "}");
}

void json_lines(Doc *d, uint8_t mask)
{
    doc_printf(d, ",\"lines\":[");
    bool first = true;
    for (int i = 0; i < STATS_LINE_COUNT; i++) {
        if ((mask & (1u << i)) == 0)
            continue;
        const LineStats &l = SerialStats[i];
        doc_printf(d,
                   "%s{\"device\":\"%s\",\"rx_bytes\":%" PRIu64 ",\"tx_bytes\":%" PRIu64
                   ",\"frames\":%" PRIu64 ",\"crc_errors\":%" PRIu64 ",\"timeouts\":%" PRIu64,
                   first ? "" : ",", SerialStatsPath[i], stat_get(l.rx_bytes), stat_get(l.tx_bytes),
                   stat_get(l.frames), stat_get(l.crc_errors), stat_get(l.timeouts));
        LineErrors e;
        if (stats_line_errors(l.fd.load(RELAXED), &e))
            doc_printf(d,
                       ",\"framing_errors\":%u,\"overruns\":%u,\"parity_errors\":%u,"
                       "\"breaks\":%u,\"buffer_overruns\":%u",
                       e.frame, e.overrun, e.parity, e.brk, e.buf_overrun);
        doc_printf(d, "}");
        first = false;
    }
    doc_printf(d, "]");
}

void json_services(Doc *d, uint32_t mask, uint64_t now)
{
    doc_printf(d, ",\"services\":[");
    bool first = true;
    for (int s = 0; s < SVC_COUNT; s++) {
        if ((mask & (1u << s)) == 0)
            continue;
        const ServiceStats &v = TcpStats[s];
        doc_printf(d,
                   "%s{\"name\":\"%s\",\"port\":%u,\"accepted\":%" PRIu64 ",\"refused\":%" PRIu64
                   ",\"open\":%d,\"peers\":[",
                   first ? "" : ",", TcpStatsName[s], TcpStatsPort[s], stat_get(v.accepted),
                   stat_get(v.refused), v.open.load(RELAXED));
        bool first_peer = true;
        for (const PeerStats &p : v.peer) {
            if (p.in_use.load(std::memory_order_acquire) == 0)
                continue;
            uint64_t since = p.since_ms.load(RELAXED);
            doc_printf(d,
                       "%s{\"addr\":\"%s\",\"port\":%u,\"age_s\":%" PRIu64 ",\"rx_bytes\":%" PRIu64
                       ",\"tx_bytes\":%" PRIu64 "}",
                       first_peer ? "" : ",", ip_to_str(p.addr.load(RELAXED)), p.port.load(RELAXED),
                       now > since ? (now - since) / 1000 : 0, stat_get(p.rx_bytes),
                       stat_get(p.tx_bytes));
            first_peer = false;
        }
        doc_printf(d, "]}");
        first = false;
    }
    doc_printf(d, "]");
}

void json_units(Doc *d)
{
    doc_printf(d, ",\"modbus_units\":[");
    bool first = true;
    for (int u = 0; u < 256; u++) {
        const UnitStats &x = ModbusUnitStats[u];
        if (stat_get(x.requests) == 0)
            continue;
        doc_printf(d,
                   "%s{\"unit\":%d,\"requests\":%" PRIu64 ",\"replies\":%" PRIu64
                   ",\"exceptions\":%" PRIu64 ",\"timeouts\":%" PRIu64 ",\"crc_errors\":%" PRIu64
                   ",\"last_rtt_ms\":%.1f}",
                   first ? "" : ",", u, stat_get(x.requests), stat_get(x.replies),
                   stat_get(x.exceptions), stat_get(x.timeouts), stat_get(x.crc_errors),
                   x.last_rtt_us.load(RELAXED) / 1000.0);
        first = false;
    }
    doc_printf(d, "]");
}

void json_fetch(Doc *d, const char *key, int64_t t, int32_t result)
{
    char when[24];
    text_time(t, when, sizeof(when));
    doc_printf(d, "\"%s\":{\"time\":\"%s\",\"result\":%d},", key, when, result);
}

void json_cloud(Doc *d)
{
    const CloudStats &c = CloudCounters;
    QueueView q;
    queue_view(&q);
    doc_printf(d, ",\"cloud\":{");
    json_fetch(d, "config", c.config_time.load(RELAXED), c.config_result.load(RELAXED));
    json_fetch(d, "device_table", c.table_time.load(RELAXED), c.table_result.load(RELAXED));
    doc_printf(d,
               "\"readings\":%" PRIu64 ",\"uploaded\":%" PRIu64 ",\"stored\":%" PRIu64
               ",\"refused\":%" PRIu64 ",\"queue_files\":%u,\"queue_bytes\":%" PRIu64
               ",\"log_used_pct\":%d}",
               stat_get(c.readings), stat_get(c.uploaded), stat_get(c.stored), stat_get(c.refused),
               q.files, q.bytes, q.used_pct);
}

void json_maint(Doc *d)
{
    const MaintStats &m = MaintCounters;
    char version[VERSION_TEXT_SIZE], when[24];
    unpack_version(m.image_version.load(RELAXED), version);
    text_time(m.image_time.load(RELAXED), when, sizeof(when));
    doc_printf(d,
               ",\"discovery\":{\"requests\":%" PRIu64 ",\"refused\":%" PRIu64
               "},\"tftp\":{\"requests\":%" PRIu64 ",\"refused\":%" PRIu64 ",\"last_image\":",
               stat_get(m.discovery_requests), stat_get(m.discovery_refused),
               stat_get(m.tftp_requests), stat_get(m.tftp_refused));
    if (m.image_time.load(RELAXED) == 0) {
        doc_printf(d, "null}");
        return;
    }
    doc_printf(d, "{\"version\":");
    doc_json_string(d, version);
    int32_t result = m.image_result.load(RELAXED);
    doc_printf(d, ",\"size\":%u,\"result\":%d,\"result_text\":", m.image_size.load(RELAXED),
               result);
    doc_json_string(d, result == 0 ? "installed" : fw_result_text(result));
    doc_printf(d, ",\"time\":\"%s\"}}", when);
}

// Prometheus text: one family, its help and type, then its samples.
void prom_family(Doc *d, const char *name, const char *type, const char *help)
{
    doc_printf(d, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void prom_lines(Doc *d, uint8_t mask)
{
    struct Field {
        const char *name, *help;
        StatCount LineStats::*count;
    };
    static const Field fields[] = {
        {"gw_serial_rx_bytes_total", "Bytes read from the serial line.", &LineStats::rx_bytes},
        {"gw_serial_tx_bytes_total", "Bytes written to the serial line.", &LineStats::tx_bytes},
        {"gw_serial_frames_total", "Whole frames taken from the line.", &LineStats::frames},
        {"gw_serial_crc_errors_total", "Frames whose CRC failed.", &LineStats::crc_errors},
        {"gw_serial_timeouts_total", "Requests that got no reply in time.", &LineStats::timeouts},
    };
    for (const Field &f : fields) {
        prom_family(d, f.name, "counter", f.help);
        for (int i = 0; i < STATS_LINE_COUNT; i++)
            if (mask & (1u << i))
                doc_printf(d, "%s{line=\"%s\"} %" PRIu64 "\n", f.name, SerialStatsPath[i] + 5,
                           stat_get(SerialStats[i].*f.count));
    }
    bool any = false;
    for (int i = 0; i < STATS_LINE_COUNT; i++) {
        LineErrors e;
        if ((mask & (1u << i)) == 0 || !stats_line_errors(SerialStats[i].fd.load(RELAXED), &e))
            continue;
        if (!any)
            prom_family(d, "gw_serial_kernel_errors_total", "counter",
                        "Errors the serial driver counted.");
        any = true;
        const char *line = SerialStatsPath[i] + 5;
        doc_printf(d,
                   "gw_serial_kernel_errors_total{line=\"%s\",kind=\"framing\"} %u\n"
                   "gw_serial_kernel_errors_total{line=\"%s\",kind=\"overrun\"} %u\n"
                   "gw_serial_kernel_errors_total{line=\"%s\",kind=\"parity\"} %u\n",
                   line, e.frame, line, e.overrun, line, e.parity);
    }
}

void prom_services(Doc *d, uint32_t mask)
{
    prom_family(d, "gw_tcp_accepted_total", "counter", "Connections accepted.");
    for (int s = 0; s < SVC_COUNT; s++)
        if (mask & (1u << s))
            doc_printf(d, "gw_tcp_accepted_total{service=\"%s\"} %" PRIu64 "\n", TcpStatsName[s],
                       stat_get(TcpStats[s].accepted));
    prom_family(d, "gw_tcp_refused_total", "counter", "Connections refused for want of a slot.");
    for (int s = 0; s < SVC_COUNT; s++)
        if (mask & (1u << s))
            doc_printf(d, "gw_tcp_refused_total{service=\"%s\"} %" PRIu64 "\n", TcpStatsName[s],
                       stat_get(TcpStats[s].refused));
    prom_family(d, "gw_tcp_open", "gauge", "Connections open now.");
    for (int s = 0; s < SVC_COUNT; s++)
        if (mask & (1u << s))
            doc_printf(d, "gw_tcp_open{service=\"%s\"} %d\n", TcpStatsName[s],
                       TcpStats[s].open.load(RELAXED));
}

void prom_units(Doc *d)
{
    struct Field {
        const char *name, *help;
        StatCount UnitStats::*count;
    };
    static const Field fields[] = {
        {"gw_modbus_requests_total", "Requests written to the line.", &UnitStats::requests},
        {"gw_modbus_replies_total", "Whole replies with a good CRC.", &UnitStats::replies},
        {"gw_modbus_exceptions_total", "Exception replies.", &UnitStats::exceptions},
        {"gw_modbus_timeouts_total", "Requests without a reply in time.", &UnitStats::timeouts},
        {"gw_modbus_crc_errors_total", "Replies whose CRC failed.", &UnitStats::crc_errors},
    };
    for (const Field &f : fields) {
        prom_family(d, f.name, "counter", f.help);
        for (int u = 0; u < 256; u++)
            if (stat_get(ModbusUnitStats[u].requests) > 0)
                doc_printf(d, "%s{unit=\"%d\"} %" PRIu64 "\n", f.name, u,
                           stat_get(ModbusUnitStats[u].*f.count));
    }
    prom_family(d, "gw_modbus_last_rtt_seconds", "gauge", "Round trip of the last reply.");
    for (int u = 0; u < 256; u++)
        if (stat_get(ModbusUnitStats[u].requests) > 0)
            doc_printf(d, "gw_modbus_last_rtt_seconds{unit=\"%d\"} %.6f\n", u,
                       ModbusUnitStats[u].last_rtt_us.load(RELAXED) / 1e6);
}

void prom_cloud(Doc *d)
{
    const CloudStats &c = CloudCounters;
    QueueView q;
    queue_view(&q);
    struct Field {
        const char *name, *help;
        const StatCount *count;
    };
    const Field fields[] = {
        {"gw_cloud_readings_total", "Readings taken.", &c.readings},
        {"gw_cloud_uploaded_total", "Readings the server took.", &c.uploaded},
        {"gw_cloud_stored_total", "Readings stored in the offline queue.", &c.stored},
        {"gw_cloud_refused_total", "Meter replies that were no good reply.", &c.refused},
    };
    for (const Field &f : fields) {
        prom_family(d, f.name, "counter", f.help);
        doc_printf(d, "%s %" PRIu64 "\n", f.name, stat_get(*f.count));
    }
    prom_family(d, "gw_cloud_fetch_result", "gauge", "Result of the last fetch (0 good).");
    doc_printf(d, "gw_cloud_fetch_result{fetch=\"config\"} %d\n", c.config_result.load(RELAXED));
    doc_printf(d, "gw_cloud_fetch_result{fetch=\"device_table\"} %d\n",
               c.table_result.load(RELAXED));
    prom_family(d, "gw_offline_queue_files", "gauge", "Files in the offline queue.");
    doc_printf(d, "gw_offline_queue_files %u\n", q.files);
    prom_family(d, "gw_offline_queue_bytes", "gauge", "Bytes in the offline queue.");
    doc_printf(d, "gw_offline_queue_bytes %" PRIu64 "\n", q.bytes);
    if (q.used_pct >= 0) {
        prom_family(d, "gw_log_used_ratio", "gauge", "How full /log is.");
        doc_printf(d, "gw_log_used_ratio %.2f\n", q.used_pct / 100.0);
    }
}

void prom_maint(Doc *d)
{
    const MaintStats &m = MaintCounters;
    prom_family(d, "gw_discovery_requests_total", "counter", "Discovery datagrams received.");
    doc_printf(d, "gw_discovery_requests_total %" PRIu64 "\n", stat_get(m.discovery_requests));
    prom_family(d, "gw_discovery_refused_total", "counter", "Datagrams that were no request.");
    doc_printf(d, "gw_discovery_refused_total %" PRIu64 "\n", stat_get(m.discovery_refused));
    prom_family(d, "gw_tftp_requests_total", "counter", "TFTP write requests.");
    doc_printf(d, "gw_tftp_requests_total %" PRIu64 "\n", stat_get(m.tftp_requests));
    prom_family(d, "gw_tftp_refused_total", "counter", "TFTP transfers refused.");
    doc_printf(d, "gw_tftp_refused_total %" PRIu64 "\n", stat_get(m.tftp_refused));
}

} // namespace

int stats_line_of_path(const char *path)
{
    for (int i = 0; i < STATS_LINE_COUNT; i++)
        if (strcmp(path, SerialStatsPath[i]) == 0)
            return i;
    return -1;
}

int stats_peer_open(StatsService svc, const sockaddr_in *peer, uint64_t now_ms)
{
    ServiceStats &s = TcpStats[svc];
    stat_add(s.accepted);
    s.open.fetch_add(1, RELAXED);
    for (int i = 0; i < STATS_PEER_MAX; i++) {
        uint32_t expected = 0;
        PeerStats &p = s.peer[i];
        if (!p.in_use.compare_exchange_strong(expected, 2, std::memory_order_acquire))
            continue;
        p.addr.store(peer->sin_addr.s_addr, RELAXED);
        p.port.store(ntohs(peer->sin_port), RELAXED);
        p.since_ms.store(now_ms, RELAXED);
        p.rx_bytes.store(0, RELAXED);
        p.tx_bytes.store(0, RELAXED);
        p.in_use.store(1, std::memory_order_release); // 2 while filled: not listed yet
        return i;
    }
    return -1;
}

void stats_peer_close(StatsService svc, int slot)
{
    ServiceStats &s = TcpStats[svc];
    s.open.fetch_sub(1, RELAXED);
    if (slot >= 0 && slot < STATS_PEER_MAX)
        s.peer[slot].in_use.store(0, std::memory_order_release);
}

void stats_image(const char *version, uint32_t size, int result)
{
    uint64_t packed = 0;
    for (size_t i = 0; i < VERSION_TEXT_SIZE - 1 && version[i] != '\0'; i++)
        packed |= static_cast<uint64_t>(static_cast<unsigned char>(version[i])) << (8 * i);
    MaintStats &m = MaintCounters;
    m.image_version.store(packed, RELAXED);
    m.image_size.store(size, RELAXED);
    m.image_result.store(result, RELAXED);
    m.image_time.store(console_board_time(), RELAXED);
    if (result != 0)
        return;
    // Kept across the reboot the install ends in: the status page shows it.
    char text[96];
    char shown[VERSION_TEXT_SIZE * 2];
    size_t n = 0;
    for (size_t i = 0; version[i] != '\0' && n < sizeof(shown) - 1; i++)
        if (version[i] > ' ' && version[i] < 0x7F)
            shown[n++] = version[i];
    shown[n] = '\0';
    int len = snprintf(text, sizeof(text), "%s %u %" PRId64 "\n", n > 0 ? shown : "-", size,
                       console_board_time());
    // A record that could not be stored shows no install, nothing worse.
    replace_file(StatsInstalledPath, text, static_cast<size_t>(len), 0644);
}

bool stats_line_errors(int fd, LineErrors *out)
{
    if (fd < 0)
        return false;
    serial_icounter_struct ic;
    memset(&ic, 0, sizeof(ic));
    if (ioctl(fd, TIOCGICOUNT, &ic) != 0)
        return false;
    out->frame = static_cast<uint32_t>(ic.frame);
    out->overrun = static_cast<uint32_t>(ic.overrun);
    out->parity = static_cast<uint32_t>(ic.parity);
    out->brk = static_cast<uint32_t>(ic.brk);
    out->buf_overrun = static_cast<uint32_t>(ic.buf_overrun);
    return true;
}

size_t stats_write_json(char **out)
{
    BoardView b;
    board_view(&b);
    const ModeParts &parts = parts_of(b.mode);
    Doc d;
    doc_init(&d);
    doc_printf(&d, "{");
    json_board(&d, b);
    json_lines(&d, parts.lines);
    json_services(&d, parts.services, get_time_ms());
    if (parts.units)
        json_units(&d);
    if (parts.cloud)
        json_cloud(&d);
    if (parts.maint)
        json_maint(&d);
    doc_printf(&d, "}\n");
    return doc_finish(&d, out);
}

size_t stats_write_metrics(char **out)
{
    BoardView b;
    board_view(&b);
    const ModeParts &parts = parts_of(b.mode);
    Doc d;
    doc_init(&d);
    char version[16];
    firmware_version_text(version, sizeof(version));
    prom_family(&d, "gw_info", "gauge", "What the board runs.");
    doc_printf(&d, "gw_info{model=\"");
    for (const char *p = ModelName; *p != '\0'; p++) // label values escape \ " and line ends
        if (*p == '\\' || *p == '"')
            doc_printf(&d, "\\%c", *p);
        else if (*p != '\n')
            doc_printf(&d, "%c", *p);
    doc_printf(&d, "\",version=\"%s\",mode=\"%d\"} 1\n", version, b.mode);
    prom_family(&d, "gw_uptime_seconds", "gauge", "Seconds since the gateway started.");
    doc_printf(&d, "gw_uptime_seconds %" PRIu64 "\n", b.uptime_ms / 1000);
    prom_family(&d, "gw_board_time_seconds", "gauge", "Board time, local, seconds since 1970.");
    doc_printf(&d, "gw_board_time_seconds %" PRId64 "\n", b.time);
    prom_family(&d, "gw_link_up", "gauge", "1 when eth0 has a link.");
    doc_printf(&d, "gw_link_up %d\n", b.link ? 1 : 0);
    prom_family(&d, "gw_memory_available_bytes", "gauge", "Memory the kernel can give.");
    doc_printf(&d, "gw_memory_available_bytes %" PRIu64 "\n", b.mem_free_kib * 1024);
    prom_lines(&d, parts.lines);
    prom_services(&d, parts.services);
    if (parts.units)
        prom_units(&d);
    if (parts.cloud)
        prom_cloud(&d);
    if (parts.maint)
        prom_maint(&d);
    return doc_finish(&d, out);
}

size_t stats_write_events(char **out, uint32_t after)
{
    EventLine *lines =
        static_cast<EventLine *>(my_malloc(sizeof(EventLine) * EVENT_LOG_LINES, "event log"));
    size_t count = event_log_copy(lines, EVENT_LOG_LINES, after);
    Doc d;
    doc_init(&d);
    doc_printf(&d, "{\"lines\":[");
    char when[24];
    for (size_t i = 0; i < count; i++) {
        console_format_time(lines[i].time, when, sizeof(when));
        doc_printf(&d, "%s{\"seq\":%u,\"time\":\"%s\",\"text\":", i == 0 ? "" : ",", lines[i].seq,
                   when);
        // Console text carries outside input (page paths, peers' data).
        doc_json_string(&d, lines[i].text);
        doc_printf(&d, "}");
    }
    doc_printf(&d, "]}\n");
    free(lines);
    return doc_finish(&d, out);
}
