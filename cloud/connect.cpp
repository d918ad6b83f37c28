#include "cloud/connect.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/cloud_http.h"
#include "cloud/device_table.h"
#include "cloud/json.h"
#include "cloud/wait.h"
#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/dns.h"
#include "system/settings.h"
#include "system/stats.h"

namespace
{

// How often the answer is looked for when no event tells of it, ms.
constexpr uint32_t DNS_WAIT_STEP_MS = 50;
// The wait for an answer: until the DNS task tells that a lookup ended.
constexpr uint32_t DNS_WAIT_EVENT = UINT32_MAX;
// Baud-rate code stored for a rate the line cannot run at (9600).
constexpr uint8_t FALLBACK_BAUD_CODE = 2;

bool usable(uint32_t addr_net)
{
    return addr_net != 0 && addr_net != 0xFFFFFFFFu;
}

// The result of an snprintf into out[cap] as a request length, or -1 when cut.
enum CloudTaskStateId {
    CLOUD_ASK_ADDRESS = 0,
    CLOUD_WAIT_ADDRESS = 1,
    CLOUD_CONFIGURATION = 4,
    CLOUD_DEVICE_TABLE = 5,
};

struct CloudTask {
    int state;
    uint32_t addr_net;
    char mac[CLOUD_MAC_TEXT_SIZE];
};

// One round of the thread; the time to wait before the next one, ms.
uint32_t cloud_task_step(CloudTask *task)
{
    int rc;
    switch (task->state) {
    case CLOUD_ASK_ADDRESS:
        dns_request_lookup();
        task->state = CLOUD_WAIT_ADDRESS;
        return DNS_WAIT_EVENT;
    case CLOUD_WAIT_ADDRESS: {
        pthread_mutex_lock(&mx_Runtime);
        uint8_t pending = DnsLookupRequest;
        uint32_t addr = ResolvedServerAddress;
        pthread_mutex_unlock(&mx_Runtime);
        if (pending != 0)
            return DNS_WAIT_EVENT;
        printf("ip =%08X :bOK =%d\n", addr, pending);
        task->addr_net = addr;
        if (!usable(addr)) {
            task->state = CLOUD_ASK_ADDRESS;
            return CLOUD_RETRY_MS;
        }
        task->state = CLOUD_CONFIGURATION;
        return 0;
    }
    case CLOUD_CONFIGURATION:
        rc = cgi_make_gw_baudrtae_packet_send(task->addr_net, task->mac);
        CloudCounters.config_result.store(rc, std::memory_order_relaxed);
        CloudCounters.config_time.store(console_board_time(), std::memory_order_relaxed);
        task->state = rc == 0 ? CLOUD_DEVICE_TABLE : CLOUD_ASK_ADDRESS;
        return rc == 0 ? 0 : CLOUD_RETRY_MS;
    case CLOUD_DEVICE_TABLE:
        rc = cgi_make_gw_command_packet_send(task->addr_net, task->mac);
        CloudCounters.table_result.store(rc, std::memory_order_relaxed);
        CloudCounters.table_time.store(console_board_time(), std::memory_order_relaxed);
        task->state = CLOUD_ASK_ADDRESS;
        return rc == 0 ? CLOUD_FETCH_PERIOD_S * 1000 : CLOUD_RETRY_MS;
    default:
        task->state = CLOUD_ASK_ADDRESS;
        return 0;
    }
}

} // namespace

int cloud_parse_config(const char *body, CloudConfig *out)
{
    memset(out, 0, sizeof(*out));
    print_green("[Server ACK] %s\n", body);
    JsonTokens block;
    int count = json_tokenize_object(body, &block);
    if (count < 0)
        return -1;
    const jsmntok_t *t = block.tokens;
    for (int i = 1; i < count;) {
        bool baud = json_token_is(body, &t[i], "baud_rate");
        bool duration = json_token_is(body, &t[i], "duration");
        if ((baud || duration) && i + 1 < count) {
            char value[DEVICE_VALUE_TEXT_SIZE];
            json_token_copy(body, &t[i + 1], value, sizeof(value));
            if (baud) {
                out->has_baud = true;
                out->baud_rate = json_atoi(value);
            } else {
                out->has_duration = true;
                out->duration = json_atoi(value);
            }
            i += 2;
        } else {
            printf("Unexpected key: %.*s\n", json_token_length(&t[i]), body + t[i].start);
            i += 1;
        }
    }
    return 0;
}

void cloud_apply_config(const CloudConfig *config)
{
    pthread_mutex_lock(&mx_EEPROM);
    // The stored code may come from a hand-edited file: only table codes name a rate.
    uint8_t held = DeviceSettings.uartBaudRate;
    int held_baud = held < BAUD_CODE_COUNT ? BaudRateTable[held] : 0;
    int baud = config->has_baud ? config->baud_rate : held_baud;
    int duration = config->has_duration ? config->duration : DeviceSettings.duration;
    pthread_mutex_unlock(&mx_EEPROM);
    printf("baudrate =%d, duration =%d\n", baud, duration);

    int code = config->has_baud ? baud_to_index(baud) : -1;
    if (config->has_baud)
        setting_store(SET_UART_BAUD_RATE, setting_number(code >= 0 ? code : FALLBACK_BAUD_CODE));
    // A period outside its range (a server sending 2147483647 s, or a
    // negative one) keeps the one the gateway polls with now.
    if (config->has_duration &&
        setting_store(SET_DURATION, setting_number(duration)) == SETTING_REFUSED) {
        char range[32];
        setting_range_text(SET_DURATION, range, sizeof(range));
        print_red("Halcor-Duration %d refused (takes %s), kept\n", duration, range);
    }
    save_eeprom();
}

int cgi_make_gw_baudrtae_packet_send(uint32_t addr_net, const char *mac_text)
{
    if (!usable(addr_net))
        return -1;
    char host[CLOUD_NAME_SIZE];
    if (cloud_copy_host(host, sizeof(host)) != 0)
        return -1;
    char *buf = static_cast<char *>(my_malloc(CLOUD_CONFIG_BUF_SIZE, "config reply"));
    int len = cloud_build_config_query(mac_text, host, buf, CLOUD_CONFIG_BUF_SIZE);
    if (len < 0 || static_cast<size_t>(len) >= CLOUD_UPLOAD_BUF_SIZE) {
        free(buf);
        return -1;
    }
    printf("%d\n%s", len, buf);

    // The request is sent from its own copy: the reply reuses the buffer.
    char request[CLOUD_UPLOAD_BUF_SIZE];
    snprintf(request, sizeof(request), "%s", buf);
    int rc =
        cloud_http_exchange(addr_net, request, static_cast<size_t>(len), buf, CLOUD_CONFIG_BUF_SIZE,
                            {CLOUD_CONFIG_REPLY_MS, CLOUD_CONFIG_REPLY_MS}, nullptr);
    // What arrived by the limit is the reply: the first data, as the
    // gateway has always taken it, for a server that never ends its answer.
    if (cloud_reply_cut_short(rc))
        rc = CLOUD_REPLY_OK;
    switch (rc) {
    case CLOUD_REPLY_OK:
        break;
    case CLOUD_SEND_FAILED:
        print_red("%s : Send Failed!!!\n", "cgi_make_gw_baudrtae_packet_send");
        break;
    case CLOUD_CLOSED_EMPTY:
        print_red("Cloud Server Disconnect !!!\n");
        break;
    case CLOUD_NO_REPLY:
        print_green("Get cloud data timeout!!\n");
        rc = -5;
        break;
    default:
        break;
    }
    if (rc != CLOUD_REPLY_OK) {
        free(buf);
        return rc;
    }

    printf("ack\n'%s'\n", buf);
    char *body = static_cast<char *>(my_malloc(CLOUD_CONFIG_BUF_SIZE, "config body"));
    CloudConfig config;
    memset(&config, 0, sizeof(config));
    if (http_parser_json_body(buf, body, CLOUD_CONFIG_BUF_SIZE) == 0)
        cloud_parse_config(body, &config);
    cloud_apply_config(&config);
    free(body);
    free(buf);
    return 0;
}

void *my_halcort_connect_cloud_task(void *)
{
    pthread_setname_np(pthread_self(), "cloud");
    CloudTask task;
    memset(&task, 0, sizeof(task));
    cloud_copy_mac_text(task.mac);
    printf("%s>> Halcort Connect Cloud per %d Sec %s\n", "\33[43m",
           static_cast<int>(CLOUD_FETCH_PERIOD_S), "\33[40m");

    char *buf = static_cast<char *>(my_malloc(DEVICE_TABLE_BUF_SIZE, "modbus file"));
    device_table_load_file(buf);
    free(buf);

    while (!exit_requested()) {
        uint32_t wait = cloud_task_step(&task);
        // A lookup can take the resolver's whole time-out: the thread
        // sleeps until its end instead of looking every round.
        if (wait == DNS_WAIT_EVENT)
            cloud_wait_event(dns_done_event_fd(), DNS_WAIT_STEP_MS);
        else
            cloud_sleep_ms(wait);
    }
    cloud_thread_stop();
}

int device_table_take_reply(const char *reply)
{
    char *body = static_cast<char *>(my_malloc(DEVICE_TABLE_BUF_SIZE, "command body"));
    int taken = 0;
    if (http_parser_json_body(reply, body, DEVICE_TABLE_BUF_SIZE) == 0) {
        printf("JSON Content\n%s\n", reply);
        // Parsed aside first: a body that gives no entry must not cost the
        // table in use, nor the file it would be restored from.
        DeviceQueue fresh;
        device_queue_init(&fresh);
        device_table_parse(body, &fresh);
        taken = fresh.count;
        if (taken > 0) {
            save_json_to_file(body);
            puts(" >> Figure JSON node from Cloud !");
            device_table_replace(&fresh);
        } else {
            print_red("No device entry in the reply: table and file kept\n");
        }
    }
    free(body);
    return taken;
}

int cgi_make_gw_command_packet_send(uint32_t addr_net, const char *mac_text)
{
    if (addr_net == 0 || addr_net == 0xFFFFFFFFu)
        return -1;
    char host[CLOUD_NAME_SIZE];
    if (cloud_copy_host(host, sizeof(host)) != 0)
        return -1;
    char request[CLOUD_CONFIG_BUF_SIZE];
    int len = cloud_build_table_query(mac_text, host, request, sizeof(request));
    if (len < 0)
        return -1;
    printf("%d\n%s", len, request);

    char *reply = static_cast<char *>(my_malloc(DEVICE_TABLE_BUF_SIZE, "command reply"));
    size_t got = 0;
    int rc = cloud_http_exchange(addr_net, request, static_cast<size_t>(len), reply,
                                 DEVICE_TABLE_BUF_SIZE,
                                 {DEVICE_TABLE_SILENCE_MS, DEVICE_TABLE_REPLY_MAX_MS}, &got);
    if (rc == CLOUD_NO_CONNECTION || rc == CLOUD_SEND_FAILED) {
        if (rc == CLOUD_SEND_FAILED)
            print_red("%s : Send Failed!!!\n", "cgi_make_gw_command_packet_send");
        free(reply);
        return rc;
    }
    print_yellow("Cloud Modbus CMD Len =%d\n", static_cast<int>(got));
    // Three seconds of silence end a table that comes without a length; one
    // still streaming at the total limit is unfinished and never used.
    bool whole = rc == CLOUD_REPLY_OK || rc == CLOUD_REPLY_QUIET;
    if (rc == CLOUD_CLOSED_EMPTY)
        print_red("Cloud Server Disconnect !!!\n");
    else if (!whole)
        print_green("Get cloud data timeout!!\n");

    if (whole)
        device_table_take_reply(reply);
    free(reply);
    return 0;
}
