#include "web/pages.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/shell.h"
#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/auth.h"
#include "system/net.h"
#include "system/settings.h"
#include "system/stats.h"
#include "system/workmode.h"
#include "web/conn.h"
#include "web/http.h"
#include "web/login.h"

const char *SaveRestartPath = SAVE_RESTART_FILE;

const WebPage WebPageTable[] = {
    {"/tmr-overview.html", pfn_overview_page},
    {"/tmr-genset.html", pfn_general_page},
    {"/tmr-ethernet.html", pfn_ethernet_page},
    {"/tmr-set.html", pfn_set_page},
    {"/tmr-set-ok.html", pfn_set_ok_page},
    {"/tmr-uart.html", pfn_uart_page},
    {"/tmr-bridges.html", pfn_bridges_page},
    // Beside the pages above: what the last form did, the settings backup
    // and its restore.
    {"/tmr-set-result.html", pfn_set_result_page},
    {"/tmr-backup.txt", pfn_backup_page},
    {"/tmr-restore.html", pfn_restore_page},
    // The live figures and the event log, made in memory.
    {"/status.json", pfn_status_json},
    {"/metrics", pfn_metrics},
    {"/events.json", pfn_events_json},
    {"", nullptr},
};

namespace
{

// The table is searched no further than this, whatever it holds.
constexpr int WEB_PAGE_TABLE_MAX = 100;
// One formatted value (a tag, an address, the serial number, the version).
constexpr size_t TAG_TEXT_SIZE = 32;
// An escaped value: the longest setting text, each character as "&quot;".
constexpr size_t ESCAPED_VALUE_SIZE = ALIAS_NAME_SIZE * 6;
// Slack kept after the text when it has to grow.
constexpr size_t TEXT_GROW_STEP = 1024;

constexpr int CODE_NETWORK = 10;
constexpr int CODE_UART = 11;
constexpr int CODE_ALIAS = 12;   // the general page's alias
constexpr int CODE_BRIDGES = 14; // the serial bridges' page
constexpr int CODE_RESTART = 98; // the restart the result page offers
constexpr int CODE_DEFAULTS = 99;

// What the last applied form did, for the result page: its state and one
// line per refused or missing field.
struct FormOutcome {
    const char *state; // "none", "saved", "refused", "restart", "defaults"
    char lines[768];
    size_t len;
};
FormOutcome LastForm = {"none", "", 0};

// The last restore of a backup, for the restore page that answers it.
struct RestoreOutcome {
    const char *state; // "none", "restored", "refused", "empty"
    SettingsReport report;
};
RestoreOutcome LastRestore = {"none", {0, 0, "", 0}};

void outcome_line(FormOutcome *o, const char *fmt, const char *key, const char *value,
                  const char *why)
{
    size_t room = sizeof(o->lines) - o->len;
    int n = snprintf(o->lines + o->len, room, fmt, key, value, why);
    if (n > 0 && static_cast<size_t>(n) < room)
        o->len += static_cast<size_t>(n);
}

// A field that is absent or has no "&" after it.
int form_missing(const char *key, int result)
{
    outcome_line(&LastForm, "%s%s: %s\n", key, "", "missing");
    return result;
}

// A field whose value is refused: the value as sent and what the field takes.
int form_refused(const char *text, const char *key, const char *takes, int result)
{
    char value[FORM_VALUE_MAX + 1];
    web_form_value(text, key, value);
    value[64] = '\0'; // enough to recognise it
    outcome_line(&LastForm, "%s%s: takes %s\n", key, value, takes);
    return result;
}

int form_refused_setting(const char *text, const char *key, SettingId id, int result)
{
    char takes[96];
    setting_range_text(id, takes, sizeof(takes));
    return form_refused(text, key, takes, result);
}
// A form code is read up to this; the settings store decides what it takes.
constexpr int FORM_CODE_MAX = 99999;
// Codes of each UART selection the page shows.
constexpr int DATA_LEN_CODES = 2;
constexpr int PARITY_CODES = 3;

#define LABEL_OVERVIEW "pfn_overview_page"
#define LABEL_PAGE "pfn_ethernet_page"

struct EscapeEntry {
    char c;
    const char *ref;
};
const EscapeEntry EscapeTable[] = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"},
};

const char *escape_of(char c)
{
    for (const EscapeEntry &x : EscapeTable)
        if (x.c == c)
            return x.ref;
    return nullptr;
}

// The text as the connection's output, behind its header.
int send_text(ConnectionElement *e, const WebText *t, int mime_index)
{
    char *buf = web_output_alloc(e, t->len + HTTP_HEAD_RESERVE, LABEL_PAGE);
    WebOutput *out = web_conn(e)->out;
    int head = http_build_head(buf, HTTP_STATUS_OK, mime_index, static_cast<long long>(t->len));
    memcpy(buf + head, t->data, t->len);
    out->len = static_cast<size_t>(head) + t->len;
    return 0;
}

int load_template(WebText *t, const char *path, const char *label, const char *handler)
{
    if (web_text_load(t, path, label) == 0)
        return 0;
    print_red("%s fread error\n", handler);
    return -1;
}

void parse_tag_addr(WebText *t, const char *tag, uint32_t addr_net)
{
    web_parse_tag(t, tag, ip_to_str(addr_net));
}

// Fills the selection tags "<prefix%02X" for n = 0..count-1.
void parse_selection(WebText *t, const char *prefix, int count, int selected, const char *word)
{
    char tag[TAG_TEXT_SIZE];
    for (int n = 0; n < count; n++) {
        snprintf(tag, sizeof(tag), "%s%02X", prefix, n);
        web_parse_tag(t, tag, n == selected ? word : "");
    }
}

// A usable name server: neither all zeros nor all ones.
bool valid_host(uint32_t addr_net)
{
    return addr_net != 0 && addr_net != 0xFFFFFFFFu;
}

int apply_network(const char *text)
{
    int ipconfig = 0;
    char value[FORM_VALUE_MAX + 1];
    if (web_form_value(text, "IPConfig=", value) != 0)
        return form_missing("IPConfig=", -2);
    ipconfig = atoi(value);
    if (ipconfig == 1) {
        setting_store(SET_DHCP, setting_number(1));
        return 0;
    }
    struct AddrField {
        const char *key;
        SettingId id;
        bool (*valid)(uint32_t addr_net); // the form's own rule beside the store's
        int result;
    };
    static const AddrField fields[] = {
        {"IPAddr=", SET_IP, nullptr, -3},
        {"Netmask=", SET_NETMASK, nullptr, -4},
        {"Gateway=", SET_GATEWAY, nullptr, -5},
        // The name servers are optional: a form without them keeps the stored ones.
        {"DNS1=", SET_DNS1, valid_host, -6},
        {"DNS2=", SET_DNS2, valid_host, -7},
    };
    uint32_t addr[5] = {0, 0, 0, 0, 0};
    bool given[5] = {false, false, false, false, false};
    for (int i = 0; i < 5; i++) {
        const AddrField &f = fields[i];
        given[i] = i < 3 || strstr(text, f.key) != nullptr;
        if (!given[i])
            continue;
        if (web_form_value(text, f.key, value) != 0)
            return form_missing(f.key, f.result);
        if (web_form_addr(text, f.key, &addr[i]) != 0)
            return form_refused(text, f.key, "a dotted address", f.result);
        // Checked before any is stored, then stored under one hold.
        if ((f.valid != nullptr && !f.valid(addr[i])) ||
            setting_check(f.id, setting_address(addr[i])) != 0)
            return form_refused_setting(text, f.key, f.id, f.result);
    }
    pthread_mutex_lock(&mx_EEPROM);
    for (int i = 0; i < 5; i++)
        if (given[i])
            setting_store_locked(fields[i].id, setting_address(addr[i]));
    setting_store_locked(SET_DHCP, setting_number(0));
    pthread_mutex_unlock(&mx_EEPROM);
    return 0;
}

struct UartField {
    const char *key;
    SettingId id;
};
const UartField UartFields[] = {
    {"UART-BaudRate=", SET_UART_BAUD_RATE},
    {"UART-DataLength=", SET_UART_DATA_LEN},
    {"UART-Parity=", SET_UART_PARITY},
};

// Each field is stored as soon as it is read; a stop part-way leaves the
// earlier ones changed in memory, unsaved. A code the settings store refuses
// stops there as a missing field does.
int apply_uart(const char *text)
{
    int result = -2;
    for (const UartField &f : UartFields) {
        int code = 0;
        char value[FORM_VALUE_MAX + 1];
        if (web_form_value(text, f.key, value) != 0)
            return form_missing(f.key, result);
        if (web_form_code(text, f.key, FORM_CODE_MAX, &code) != 0 ||
            setting_store(f.id, setting_number(code)) == SETTING_REFUSED)
            return form_refused_setting(text, f.key, f.id, result);
        result--;
    }
    return 0;
}

// The alias is free text: the browser sends it percent-encoded (a "+" for
// a blank), the one form value decoded here. False on a broken escape.
bool form_decode(const char *in, char *out, size_t size)
{
    return form_unescape(in, strlen(in), out, size) >= 0;
}

// code=12: "AliasName=" (percent-encoded), stored through the one check.
int apply_alias(const char *text)
{
    char value[FORM_VALUE_MAX + 1], alias[FORM_VALUE_MAX + 1];
    if (web_form_value(text, "AliasName=", value) != 0)
        return form_missing("AliasName=", -2);
    if (!form_decode(value, alias, sizeof(alias)) ||
        setting_store(SET_ALIAS_NAME, setting_text(alias)) == SETTING_REFUSED)
        return form_refused_setting(text, "AliasName=", SET_ALIAS_NAME, -2);
    return 0;
}

// The serial bridges' settings, in file order; the page's field names are
// their keys.
constexpr int BRIDGE_FIRST = SET_VCOM_PROTOCOL_1;
constexpr int BRIDGE_FIELDS = SET_MODBUS_TIMEOUT_3 - SET_VCOM_PROTOCOL_1 + 1;

// A field the page shows as a choice: a word, or a code 0 or 1.
bool is_choice(const SettingField &f)
{
    return f.kind == KIND_WORD || (f.kind == KIND_U8 && f.min == 0 && f.max == 1);
}

// code=14: every field is checked before any is stored, so a refusal leaves
// them all as they were; each refused or missing one is listed.
int apply_bridges(const char *text)
{
    char decoded[BRIDGE_FIELDS][FORM_VALUE_MAX + 1];
    SettingValue v[BRIDGE_FIELDS];
    int result = 0;
    for (int i = 0; i < BRIDGE_FIELDS; i++) {
        SettingId id = static_cast<SettingId>(BRIDGE_FIRST + i);
        const SettingField &f = SettingFields[id];
        char raw[FORM_VALUE_MAX + 1];
        if (web_form_value(text, f.key, raw) != 0) {
            result = form_missing(f.key, -2);
            continue;
        }
        bool ok = true;
        int code = 0;
        switch (f.kind) {
        case KIND_TEXT: // a line text travels percent-encoded, as the alias does
            ok = form_decode(raw, decoded[i], sizeof(decoded[i]));
            v[i] = setting_text(decoded[i]);
            break;
        case KIND_WORD:
            memcpy(decoded[i], raw, sizeof(raw));
            v[i] = setting_parse(id, decoded[i]);
            break;
        default: // digits only: stricter than the file's leading digits
            ok = web_form_code(text, f.key, FORM_CODE_MAX, &code) == 0;
            v[i] = setting_number(code);
            break;
        }
        if (!ok || setting_check(id, v[i]) != 0)
            result = form_refused_setting(text, f.key, id, -2);
    }
    if (result != 0)
        return result;
    pthread_mutex_lock(&mx_EEPROM);
    for (int i = 0; i < BRIDGE_FIELDS; i++)
        setting_store_locked(static_cast<SettingId>(BRIDGE_FIRST + i), v[i]);
    pthread_mutex_unlock(&mx_EEPROM);
    return 0;
}

void copy_alias(char *alias)
{
    pthread_mutex_lock(&mx_EEPROM);
    memcpy(alias, DeviceSettings.aliasName, ALIAS_NAME_SIZE);
    pthread_mutex_unlock(&mx_EEPROM);
    alias[ALIAS_NAME_SIZE - 1] = '\0';
}

void fill_overview(WebText *t, const ConnectionElement *e)
{
    print_plain("WEB raw buffer len =%d\n", static_cast<int>(t->len));
    char serial[TAG_TEXT_SIZE], mac[TAG_TEXT_SIZE], version[TAG_TEXT_SIZE];
    char alias[ALIAS_NAME_SIZE];
    pthread_mutex_lock(&mx_EEPROM);
    const uint8_t *s = DeviceSettings.serial;
    snprintf(serial, sizeof(serial), "%02d%02d%02d%02d%02d%02d", s[0], s[1], s[2], s[3], s[4],
             s[5]);
    format_mac(DeviceSettings.mac, mac);
    pthread_mutex_unlock(&mx_EEPROM);
    copy_alias(alias);
    uint32_t ip = 0, mask = 0, gw = 0, bcast = 0;
    read_current_addresses(&ip, &mask, &gw, &bcast);
    firmware_version_text(version, sizeof(version));
    web_parse_tag(t, "<TMR_ModelName1>", ModelName);
    web_parse_tag(t, "<TMR_ModelName2>", ModelName);
    web_parse_tag(t, "<TMR_SerialNumber>", serial);
    web_parse_tag(t, "<TMR_AliasName>", alias);
    web_parse_tag(t, "<TMR_FwVersion>", version);
    web_parse_tag(t, "<TMR_BuildDate>", FirmwareBuildDate);
    // What the board uses now, which DHCP may have given.
    web_parse_tag(t, "<TMR_MAC>", mac);
    parse_tag_addr(t, "<TMR_CurIP>", ip);
    parse_tag_addr(t, "<TMR_CurNetmask>", mask);
    parse_tag_addr(t, "<TMR_CurGateway>", gw);
    char access[160];
    web_auth_access_text(e, access, sizeof(access));
    web_parse_tag(t, "<TMR_Access>", access);
    print_plain("WEB replace len =%d\n", static_cast<int>(t->len));
}

void fill_general(WebText *t, const ConnectionElement *)
{
    char alias[ALIAS_NAME_SIZE];
    copy_alias(alias);
    web_parse_tag(t, "<TMR_AliasName>", alias);
}

void fill_ethernet(WebText *t, const ConnectionElement *)
{
    pthread_mutex_lock(&mx_EEPROM);
    uint8_t dhcp = DeviceSettings.dhcp;
    uint32_t ip = DeviceSettings.ip, mask = DeviceSettings.netmask;
    uint32_t gw = DeviceSettings.gateway, dns1 = DeviceSettings.dns1, dns2 = DeviceSettings.dns2;
    pthread_mutex_unlock(&mx_EEPROM);
    web_parse_tag(t, "<TMR-STATIC", dhcp == 0 ? "SELECTED" : "");
    web_parse_tag(t, "<TMR-DHCP", dhcp != 0 ? "SELECTED" : "");
    parse_tag_addr(t, "<TMR_IP>", ip);
    parse_tag_addr(t, "<TMR_NETMASK>", mask);
    parse_tag_addr(t, "<TMR_GATEWAY>", gw);
    parse_tag_addr(t, "<TMR_DNS1>", dns1);
    parse_tag_addr(t, "<TMR_DNS2>", dns2);
}

void fill_uart(WebText *t, const ConnectionElement *)
{
    pthread_mutex_lock(&mx_EEPROM);
    int baud = DeviceSettings.uartBaudRate;
    int data_len = DeviceSettings.uartDataLen;
    int parity = DeviceSettings.uartParity;
    pthread_mutex_unlock(&mx_EEPROM);
    parse_selection(t, "<TMR-BAURDRATE-", BAUD_CODE_COUNT, baud, "selected");
    parse_selection(t, "<TMR-DATALENGTH-", DATA_LEN_CODES, data_len, "selected");
    parse_selection(t, "<TMR-PARITY-", PARITY_CODES, parity, "selected");
}

// "<TMR_Key>" for a value, "<TMR_Key-00>", "<TMR_Key-01>" ... for a choice.
void fill_bridges(WebText *t, const ConnectionElement *)
{
    for (int i = 0; i < BRIDGE_FIELDS; i++) {
        SettingId id = static_cast<SettingId>(BRIDGE_FIRST + i);
        const SettingField &f = SettingFields[id];
        char value[SETTING_VALUE_SIZE], tag[TAG_TEXT_SIZE];
        setting_format(id, value, sizeof(value));
        int name_len = static_cast<int>(strlen(f.key)) - 1; // without its "="
        if (!is_choice(f)) {
            snprintf(tag, sizeof(tag), "<TMR_%.*s>", name_len, f.key);
            web_parse_tag(t, tag, value);
            continue;
        }
        int selected = atoi(value);
        for (int32_t c = 0; f.kind == KIND_WORD && c <= f.max; c++)
            if (strcmp(value, f.words[c]) == 0)
                selected = c;
        char prefix[TAG_TEXT_SIZE - 8]; // room for the code's digits
        snprintf(prefix, sizeof(prefix), "<TMR_%.*s-", name_len, f.key);
        parse_selection(t, prefix, f.max + 1, selected, "selected");
    }
}

// The steps every template page shares: read the template whole, fill its
// tags, hand header and text to the connection's output.
int template_page(ConnectionElement *e, const char *file_path, int mime_index, const char *label,
                  const char *handler, void (*fill)(WebText *t, const ConnectionElement *e))
{
    WebText t;
    if (load_template(&t, file_path, label, handler) != 0)
        return -1;
    fill(&t, e);
    send_text(e, &t, mime_index);
    web_text_free(&t);
    return 0;
}

// Paths that are accepted and never answered.
const char *const SilentEndpoints[] = {
    "/json-rpc",
    "/goform/managementupdate",
    "/goform/singleupdate",
    "/goform/multiupdate",
};

bool is_silent_endpoint(const char *path)
{
    for (const char *p : SilentEndpoints)
        if (strcmp(path, p) == 0)
            return true;
    return false;
}

// A regular file at `path` (directories and the like count as missing).
bool regular_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int page_not_found(const char *file_path)
{
    print_red("%s Web Page No Found '%s'!\n", "http_response_entry", file_path);
    return -1;
}

} // namespace

const WebPage *web_find_page(const char *page_path)
{
    for (int i = 0; i < WEB_PAGE_TABLE_MAX && WebPageTable[i].handler != nullptr; i++)
        if (strcmp(WebPageTable[i].path, page_path) == 0)
            return &WebPageTable[i];
    return nullptr;
}

size_t html_escape(const char *in, char *out, size_t out_size)
{
    size_t len = 0;
    if (out_size == 0)
        return 0;
    for (; *in != '\0'; in++) {
        const char *ref = escape_of(*in);
        size_t n = ref != nullptr ? strlen(ref) : 1;
        if (len + n >= out_size)
            break;
        if (ref != nullptr)
            memcpy(out + len, ref, n);
        else
            out[len] = *in;
        len += n;
    }
    out[len] = '\0';
    return len;
}

int web_text_load(WebText *t, const char *path, const char *label)
{
    t->data = nullptr;
    t->len = 0;
    t->cap = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    t->cap = size + HTTP_HEAD_RESERVE;
    t->data = static_cast<char *>(my_malloc(t->cap, label));
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, t->data + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != size) {
        web_text_free(t);
        return -1;
    }
    t->data[got] = '\0';
    t->len = got;
    return 0;
}

void web_text_free(WebText *t)
{
    free(t->data);
    t->data = nullptr;
    t->len = 0;
    t->cap = 0;
}

int web_parse_tag(WebText *t, const char *tag, const char *value)
{
    char *at = strstr(t->data, tag);
    if (at == nullptr)
        return 0;
    char escaped[ESCAPED_VALUE_SIZE];
    size_t vlen = html_escape(value, escaped, sizeof(escaped));
    size_t tlen = strlen(tag);
    size_t pos = static_cast<size_t>(at - t->data);
    size_t new_len = t->len - tlen + vlen;
    if (new_len + 1 > t->cap) {
        size_t cap = new_len + 1 + TEXT_GROW_STEP;
        char *bigger = static_cast<char *>(my_malloc(cap, "web_parse_tag"));
        memcpy(bigger, t->data, t->len + 1);
        free(t->data);
        t->data = bigger;
        t->cap = cap;
    }
    memmove(t->data + pos + vlen, t->data + pos + tlen, t->len - pos - tlen + 1);
    memcpy(t->data + pos, escaped, vlen);
    t->len = new_len;
    return 0;
}

int pfn_overview_page(ConnectionElement *e, const char *file_path, int mime_index)
{
    return template_page(e, file_path, mime_index, LABEL_OVERVIEW, "pfn_overview_page",
                         fill_overview);
}

int pfn_general_page(ConnectionElement *e, const char *file_path, int mime_index)
{
    return template_page(e, file_path, mime_index, LABEL_PAGE, "pfn_general_page", fill_general);
}

int pfn_ethernet_page(ConnectionElement *e, const char *file_path, int mime_index)
{
    return template_page(e, file_path, mime_index, LABEL_PAGE, "pfn_ethernet_page", fill_ethernet);
}

int pfn_uart_page(ConnectionElement *e, const char *file_path, int mime_index)
{
    return template_page(e, file_path, mime_index, LABEL_PAGE, "pfn_uart_page", fill_uart);
}

int pfn_bridges_page(ConnectionElement *e, const char *file_path, int mime_index)
{
    return template_page(e, file_path, mime_index, LABEL_PAGE, "pfn_bridges_page", fill_bridges);
}

int pfn_set_page(ConnectionElement *e, const char *file_path, int mime_index)
{
    const char *query = web_header_at(web_conn(e), web_conn(e)->query);
    print_green("GET > %s\n", query != nullptr ? query : "");
    if (query != nullptr)
        save_restart_file(query);
    http_raw_file_send(e, file_path, mime_index);
    return 0;
}

int pfn_set_ok_page(ConnectionElement *e, const char *file_path, int mime_index)
{
    const char *query = web_header_at(web_conn(e), web_conn(e)->query);
    print_green("GET > %s\n", query != nullptr ? query : "");
    http_raw_file_send(e, file_path, mime_index);
    // The settings code prints with plain stdio: the lines so far go first,
    // in order even where the console runs without its capture.
    ConsoleHold *held = console_hold_end();
    parse_save_temp_file();
    if (held != nullptr)
        console_hold_begin(held);
    return 0;
}

namespace
{

// A body made in memory (heap block `body`, len bytes, freed here) as the
// connection's output.
int send_made(ConnectionElement *e, char *body, size_t len, const char *content_type)
{
    if (body == nullptr)
        return -1;
    char *buf = web_output_alloc(e, len + HTTP_HEAD_RESERVE, "web made page");
    int head = http_build_head_type(buf, HTTP_STATUS_OK, content_type, static_cast<long long>(len));
    memcpy(buf + head, body, len);
    web_conn(e)->out->len = static_cast<size_t>(head) + len;
    free(body);
    return 0;
}

} // namespace

int pfn_status_json(ConnectionElement *e, const char *, int)
{
    char *body = nullptr;
    size_t len = stats_write_json(&body);
    return send_made(e, body, len, "application/json");
}

int pfn_metrics(ConnectionElement *e, const char *, int)
{
    char *body = nullptr;
    size_t len = stats_write_metrics(&body);
    return send_made(e, body, len, "text/plain; version=0.0.4; charset=utf-8");
}

int pfn_events_json(ConnectionElement *e, const char *, int)
{
    const char *query = web_header_at(web_conn(e), web_conn(e)->query);
    uint32_t after = 0;
    if (query != nullptr && strncmp(query, "after=", 6) == 0)
        after = static_cast<uint32_t>(strtoul(query + 6, nullptr, 10));
    char *body = nullptr;
    size_t len = stats_write_events(&body, after);
    return send_made(e, body, len, "application/json");
}

int pfn_set_result_page(ConnectionElement *e, const char *file_path, int mime_index)
{
    return template_page(e, file_path, mime_index, LABEL_PAGE, "pfn_set_result_page",
                         [](WebText *t, const ConnectionElement *) {
                             web_parse_tag(t, "<TMR_SetState>", LastForm.state);
                             web_parse_tag(t, "<TMR_SetResult>", LastForm.lines);
                         });
}

// The settings as the file holds them. The FTP password only when the
// query asks for it ("password=1") on a site that a device password
// protects: an open site would hand it to anyone on the LAN.
int pfn_backup_page(ConnectionElement *e, const char *file_path, int mime_index)
{
    (void)file_path;
    const char *query = web_header_at(web_conn(e), web_conn(e)->query);
    bool asked = query != nullptr && strstr(query, "password=1") != nullptr;
    bool with_password = asked && auth_enabled();
    if (asked && !with_password)
        print_red("settings backup: the FTP password is left out while the site has no "
                  "password\n");
    char text[SETTINGS_TEXT_SIZE];
    int len = settings_export(text, sizeof(text), with_password);
    if (len < 0)
        return -1;
    print_green("settings backup%s\n", with_password ? " with the FTP password" : "");
    WebText t = {text, static_cast<size_t>(len), sizeof(text)};
    send_text(e, &t, mime_index);
    return 0;
}

int web_restore_settings(const char *body, size_t len)
{
    // A browser form sends the file as one multipart part: its text lies
    // between the part's header and the boundary line after it.
    const char *text = body;
    size_t text_len = len;
    if (len >= 2 && body[0] == '-' && body[1] == '-') {
        const char *head_end = static_cast<const char *>(memmem(body, len, "\r\n\r\n", 4));
        if (head_end == nullptr)
            return -1;
        text = head_end + 4;
        text_len = len - static_cast<size_t>(text - body);
        const char *tail = static_cast<const char *>(memmem(text, text_len, "\r\n--", 4));
        if (tail != nullptr)
            text_len = static_cast<size_t>(tail - text) + 2; // the last line keeps its CRLF
    }
    char copy[SETTINGS_READ_MAX + 1];
    if (text_len > SETTINGS_READ_MAX || memchr(text, '\0', text_len) != nullptr) {
        LastRestore.state = "empty";
        LastRestore.report = {0, 0, "", 0};
        return -1;
    }
    memcpy(copy, text, text_len);
    copy[text_len] = '\0';
    settings_apply_text(copy, &LastRestore.report);
    const SettingsReport &r = LastRestore.report;
    print_green("settings restore: %d taken, %d refused\n", r.stored, r.refused);
    if (r.refused > 0)
        print_red("%s", r.text);
    if (r.stored > 0)
        save_eeprom();
    LastRestore.state = r.refused > 0 ? "refused" : r.stored > 0 ? "restored" : "empty";
    return r.refused;
}

// The restore form, and after a POST what the restore took and refused.
int pfn_restore_page(ConnectionElement *e, const char *file_path, int mime_index)
{
    static bool after_post;
    after_post = web_conn(e)->method == METHOD_POST;
    return template_page(
        e, file_path, mime_index, LABEL_PAGE, "pfn_restore_page",
        [](WebText *t, const ConnectionElement *) {
            char stored[16];
            snprintf(stored, sizeof(stored), "%d", LastRestore.report.stored);
            web_parse_tag(t, "<TMR_RestoreState>", after_post ? LastRestore.state : "none");
            web_parse_tag(t, "<TMR_RestoreStored>", after_post ? stored : "");
            web_parse_tag(t, "<TMR_RestoreResult>", after_post ? LastRestore.report.text : "");
        });
}

int save_restart_file(const char *query)
{
    size_t len = strlen(query);
    FILE *f = fopen(SaveRestartPath, "wb");
    size_t written = 0;
    if (f != nullptr) {
        written = fwrite(query, 1, len, f);
        if (fclose(f) != 0)
            written = 0;
    }
    if (f == nullptr || written != len) {
        print_red("%s fread error\n", "save_restart_file");
        return -1;
    }
    return 0;
}

int parse_save_temp_file()
{
    LastForm.state = "refused";
    LastForm.len = 0;
    LastForm.lines[0] = '\0';
    char text[SAVE_RESTART_READ_MAX + 1];
    FILE *f = fopen(SaveRestartPath, "rb");
    size_t got = f != nullptr ? fread(text, 1, SAVE_RESTART_READ_MAX, f) : 0;
    if (f != nullptr)
        fclose(f);
    text[got] = '\0';
    if (f == nullptr || strlen(text) != got) {
        print_red("%s fread error\n", "parse_save_temp_file");
        return -1;
    }
    const char *code_at = strstr(text, "code=");
    if (code_at == nullptr) {
        print_red("SaveFile Null!\n");
        form_missing("code=", -1);
        return -1;
    }
    int code = atoi(code_at + 5);
    print_plain("n =%d\n", code);
    int r = 0;
    switch (code) {
    case CODE_NETWORK:
        r = apply_network(text);
        break;
    case CODE_UART:
        r = apply_uart(text);
        break;
    case CODE_ALIAS:
        r = apply_alias(text);
        break;
    case CODE_BRIDGES:
        r = apply_bridges(text);
        break;
    case CODE_RESTART:
        // The settings are saved already: only the restart is asked for.
        print_yellow("User restart\n");
        request_restart();
        LastForm.state = "restart";
        return 2;
    case CODE_DEFAULTS:
        print_yellow("User reset to defalut!!!!\n");
        request_defaults();
        request_restart();
        LastForm.state = "defaults";
        return 1;
    default:
        break;
    }
    if (r != 0) {
        print_red("form code %d refused: %s", code, LastForm.lines);
        return r;
    }
    save_eeprom();
    LastForm.state = "saved";
    return 0;
}

int web_form_value(const char *text, const char *key, char *out)
{
    out[0] = '\0';
    const char *at = strstr(text, key);
    if (at == nullptr)
        return -1;
    const char *value = at + strlen(key);
    const char *amp = strchr(value, '&');
    if (amp == nullptr || static_cast<size_t>(amp - value) > FORM_VALUE_MAX)
        return -1;
    memcpy(out, value, static_cast<size_t>(amp - value));
    out[amp - value] = '\0';
    return 0;
}

int web_form_code(const char *text, const char *key, int max, int *out)
{
    char value[FORM_VALUE_MAX + 1];
    if (web_form_value(text, key, value) != 0 || value[0] == '\0')
        return -1;
    int n = 0;
    for (const char *p = value; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + (*p - '0');
        if (n > max)
            return -1;
    }
    *out = n;
    return 0;
}

int web_form_addr(const char *text, const char *key, uint32_t *out)
{
    char value[FORM_VALUE_MAX + 1];
    if (web_form_value(text, key, value) != 0)
        return -1;
    uint32_t host = 0;
    const char *p = value;
    for (int part = 0; part < 4; part++) {
        int n = 0, digits = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            n = n * 10 + (*p - '0');
            if (++digits > 3 || n > 255)
                return -1;
        }
        if (digits == 0)
            return -1;
        if (part < 3 && *p++ != '.')
            return -1;
        host = host << 8 | static_cast<uint32_t>(n);
    }
    if (*p != '\0')
        return -1;
    *out = htonl(host);
    return 0;
}

int http_response_build_document(ConnectionElement *e)
{
    // Nothing of a failed page goes out: the peer sees the connection close.
    (void)e;
    print_red("%s ## Web Page No Found!\n", "http_response_build_document");
    return 0;
}

int http_response_entry(ConnectionElement *e)
{
    WebConnection *w = web_conn(e);
    if (web_auth_gate(e) != 0)
        return 0;
    if (strcmp(w->page_path, "/") == 0)
        snprintf(w->page_path, sizeof(w->page_path), "%s", "/index.html");
    else if (is_silent_endpoint(w->page_path))
        return 0;
    int mime = http_mime_index(w->page_path);
    char file_path[WEB_FILE_PATH_SIZE];
    int n = snprintf(file_path, sizeof(file_path), "%s%s", WebRootDir, w->page_path);
    bool fits = n > 0 && static_cast<size_t>(n) < sizeof(file_path);
    // Pages come only from inside the web root.
    bool usable = fits && !w->path_too_long && http_path_safe(w->page_path);
    const WebPage *page = web_find_page(w->page_path);
    if (page != nullptr) {
        print_plain("Get CGI Entry: %s\n", file_path);
        if (!usable || !regular_file(file_path))
            return page_not_found(file_path);
        if (page->handler(e, file_path, mime) < 0) {
            web_output_free(e); // nothing of a failed page goes out
            return http_response_build_document(e);
        }
        return 0;
    }
    // A plain file: one open tells whether it is there.
    int fd = -1;
    off_t size = 0;
    int r = usable ? http_raw_file_open(file_path, &fd, &size) : HTTP_FILE_MISSING;
    if (r == HTTP_FILE_MISSING)
        return page_not_found(file_path);
    if (r != 0)
        return -1;
    http_raw_file_send_fd(e, fd, size, mime);
    return 0;
}
