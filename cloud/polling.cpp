#include "cloud/polling.h"

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cloud/wait.h"
#include "common/msgq.h"
#include "common/shell.h"
#include "core/console.h"
#include "core/hw.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/rtc.h"
#include "system/settings.h"
#include "system/stats.h"

const char *PollingLinePath = POLLING_LINE;

namespace
{

// The line runs eight data bits, no parity (uart_open codes).
constexpr int LINE_DATA_LEN_CODE = 1;
constexpr int LINE_PARITY_CODE = 0;
// Between looks at an empty device table when no event tells of its filling, ms.
constexpr uint32_t TABLE_WAIT_MS = 1000;
// Near the start second the RTC is read this often, so the one-second window
// is never stepped over, ms.
constexpr uint32_t START_SECOND_STEP_MS = 400;

uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Refused replies; read by whoever reports the gateway's state.
std::atomic<uint32_t> RefusedReplies{0};

const char *const ReplyFaultNames[] = {"good",     "length",     "address",
                                       "function", "byte count", "CRC"};

enum RuleOp { RULE_GT, RULE_GE, RULE_LT, RULE_LE };

struct RuleText {
    const char *text;
    RuleOp op;
};

const RuleText RuleTable[] = {
    {">", RULE_GT},
    {">=", RULE_GE},
    {"<", RULE_LT},
    {"<=", RULE_LE},
};

// Sends one reading; while the upload thread lets the queue fill up the
// polling waits, as a blocking send would, until the reading is taken.
void send_reading(const DeviceEntry *e, double reading, const char *stamp)
{
    while (msgq_reading_send(reinterpret_cast<const uint8_t *>(e), reading, stamp) != 0) {
        if (exit_requested())
            return;
    }
    cloud_event_raise(CLOUD_EVENT_READING);
}

void append_action(DeviceQueue *prepare, const char *frame_text)
{
    DeviceEntry action;
    trigger_action_entry(frame_text, &action);
    puts(" add pseudo elem");
    device_queue_append(prepare, &action);
}

void evaluate_rules(const DeviceEntry *e, double reading, DeviceQueue *prepare)
{
    printf("cond_str ='%s' : %d\n", e->cond, e->cond_value);
    printf("cond_offstr ='%s' : %d\n", e->cond_off, e->cond_off_value);
    if (trigger_rule_holds(e->cond, e->cond_value, reading))
        append_action(prepare, e->act_device);
    if (trigger_rule_holds(e->cond_off, e->cond_off_value, reading))
        append_action(prepare, e->dis_device);
}

// --- the thread ---------------------------------------------------------------

enum PollState { POLL_CYCLE_START, POLL_NEXT_REQUEST, POLL_AWAIT_REPLY, POLL_GAP };

struct Poller {
    int fd;
    int baud_code; // the code the line is open with
    PollState state;
    uint64_t cycle_deadline;   // ms, get_time_ms
    uint64_t request_deadline; // ms; also the end of the gap
    bool line_quiet;           // the line reported an end: wait out the deadline
    uint8_t unit;              // address and function of the request in flight
    uint8_t function;
    int queries;
    DeviceQueue prepare; // still to send this cycle, trigger actions appended
    DeviceQueue decode;  // this cycle's copy of the table
};

[[noreturn]] void line_open_failed()
{
    print_red("/dev/ttyS5 open failed\n");
    exit(-1);
}

int open_line(int baud_code)
{
    int fd = uart_open(PollingLinePath, baud_code, LINE_DATA_LEN_CODE, LINE_PARITY_CODE);
    if (fd < 0)
        line_open_failed();
    return fd;
}

void read_line_settings(int *baud_code, int32_t *duration)
{
    pthread_mutex_lock(&mx_EEPROM);
    *baud_code = DeviceSettings.uartBaudRate;
    *duration = DeviceSettings.duration;
    pthread_mutex_unlock(&mx_EEPROM);
}

int32_t table_count()
{
    pthread_mutex_lock(&mx_DeviceTable);
    int32_t n = DeviceTable.count;
    pthread_mutex_unlock(&mx_DeviceTable);
    return n;
}

// Polling starts from the table of the file or of the first fetch; the
// thread sleeps until the connect-cloud thread has filled it.
bool wait_for_table()
{
    for (;;) {
        if (exit_requested())
            return false;
        int32_t n = table_count();
        if (n > 0) {
            print_green("## Cloud Ready , Queue len =%d\n", n);
            return true;
        }
        cloud_wait_event(cloud_event_fd(CLOUD_EVENT_TABLE), TABLE_WAIT_MS);
    }
}

// Sleeps across most of the minute in one wait, then reads the RTC in short
// steps near the start second, instead of reading (and printing) it every
// second of the minute.
bool wait_for_start_second()
{
    for (;;) {
        if (exit_requested())
            return false;
        int32_t second;
        if (rtc_read_datetime() == 0) {
            pthread_mutex_lock(&mx_RTC);
            second = RtcDateTime[RTC_SECOND];
            pthread_mutex_unlock(&mx_RTC);
        } else {
            // An RTC that cannot be read must not keep the meters unpolled:
            // the system clock has the same seconds (the zones differ by
            // whole hours).
            time_t now = time(nullptr);
            second = static_cast<int32_t>(now % 60);
        }
        if (second == POLL_START_SECOND)
            return true;
        if (second >= 0 && second < POLL_START_SECOND - 1)
            cloud_sleep_ms(static_cast<uint32_t>(POLL_START_SECOND - 1 - second) * 1000);
        else
            cloud_sleep_ms(START_SECOND_STEP_MS);
    }
}

void cycle_start(Poller *p)
{
    if (get_time_ms() < p->cycle_deadline) {
        cloud_wait_until(-1, p->cycle_deadline);
        return;
    }
    pthread_mutex_lock(&mx_DeviceTable);
    mod_client_queue_copy(&DeviceTable, &p->prepare);
    mod_client_queue_copy(&DeviceTable, &p->decode);
    pthread_mutex_unlock(&mx_DeviceTable);
    printf("Prepare Queue len =%d\n", p->prepare.count);

    pthread_mutex_lock(&mx_EEPROM);
    int code = DeviceSettings.uartBaudRate;
    int32_t duration = DeviceSettings.duration;
    if (code != p->baud_code) {
        p->baud_code = code;
        printf("BaudRate Change =%d\n\n", code);
        close(p->fd);
        p->fd = uart_open(PollingLinePath, code, LINE_DATA_LEN_CODE, LINE_PARITY_CODE);
        if (p->fd < 0)
            line_open_failed();
    }
    pthread_mutex_unlock(&mx_EEPROM);
    // A period below the settings' floor (not yet saved) would run cycles
    // back to back.
    if (duration < MIN_DURATION_S)
        duration = MIN_DURATION_S;
    p->cycle_deadline = get_time_ms() + static_cast<uint64_t>(duration) * 1000;
    p->queries = 0;
    p->state = POLL_NEXT_REQUEST;
}

void next_request(Poller *p)
{
    DeviceNode *n = p->prepare.oldest;
    if (n == nullptr) {
        device_queue_clear(&p->decode);
        p->state = POLL_CYCLE_START;
        return;
    }
    // Entries with a later seqno take their value from the seqno-1 reply.
    if (n->entry.seqno != 1) {
        device_queue_remove(&p->prepare, n);
        return;
    }
    const char *cmd = n->entry.modbus_cmd;
    int len = static_cast<int>(strnlen(cmd, MODBUS_CMD_SIZE));
    if (len % 2 != 0) {
        print_red("Illegal command string !\n");
        device_queue_remove(&p->prepare, n);
        return;
    }
    int bytes = hex_to_bytes(cmd, n->reply, len);
    n->expected = polling_expected_length(n->reply, bytes);
    // The buffer takes the reply over the request: what the reply must match is kept.
    p->unit = bytes > 0 ? n->reply[0] : 0;
    p->function = bytes > 1 ? n->reply[1] : 0;
    p->queries++;
    printf("Modbus Query Index =%d, '%.*s' ,tig =%d\n", p->queries, len, cmd, n->entry.tig);
    // A late reply to an earlier request must not pass for this one's.
    tcflush(p->fd, TCIFLUSH);
    ssize_t w = write(p->fd, n->reply, static_cast<size_t>(bytes));
    // A lost request ends in the reply time-out like a silent meter.
    if (w > 0)
        stat_add(SerialStats[0].tx_bytes, static_cast<uint64_t>(w));
    n->received = 0;
    p->line_quiet = false;
    p->request_deadline = get_time_ms() + POLL_REPLY_TIMEOUT_MS;
    p->state = POLL_AWAIT_REPLY;
}

void reply_complete(Poller *p, DeviceNode *n)
{
    print_hex_bytes("[MB RX] ", n->reply, static_cast<size_t>(n->received));
    p->request_deadline = get_time_ms() + POLL_GAP_MS;
    p->state = POLL_GAP;
    // A trigger action's answer only shows the event; every reply that
    // yields readings must be the meter's own, whole and unharmed.
    if (n->entry.tig != TIG_ACTION) {
        PollReplyFault fault =
            polling_check_reply(p->unit, p->function, n->expected, n->reply, n->received);
        if (fault != POLL_REPLY_GOOD) {
            uint32_t refused = ++RefusedReplies;
            stat_add(CloudCounters.refused);
            print_red("MODBUS reply refused (%s): %d bytes, no reading (%u refused)\n",
                      polling_reply_fault_name(fault), n->received, refused);
            device_queue_remove(&p->prepare, n);
            return;
        }
    }
    stat_add(SerialStats[0].frames);
    sys_read_datetime();
    int32_t dt[6];
    pthread_mutex_lock(&mx_RTC);
    memcpy(dt, SystemDateTime, sizeof(dt));
    pthread_mutex_unlock(&mx_RTC);
    char stamp[POLL_STAMP_SIZE];
    polling_format_stamp(dt, stamp, sizeof(stamp));
    polling_decode_reply(n, &p->decode, &p->prepare, stamp);
    device_queue_remove(&p->prepare, n);
}

void await_reply(Poller *p)
{
    DeviceNode *n = p->prepare.oldest;
    int room = static_cast<int>(DEVICE_REPLY_SIZE) - n->received;
    // A full buffer or a line that reported its end is not read again: the
    // deadline is waited out instead of turning on a readable descriptor.
    bool listen = room > 0 && !p->line_quiet;
    if (cloud_wait_until(listen ? p->fd : -1, p->request_deadline) == 1) {
        ssize_t got = read(p->fd, n->reply + n->received, static_cast<size_t>(room));
        if (got > 0) {
            stat_add(SerialStats[0].rx_bytes, static_cast<uint64_t>(got));
            n->received += static_cast<int32_t>(got);
            if (n->received >= n->expected) {
                reply_complete(p, n);
                return;
            }
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            p->line_quiet = true;
        }
    }
    if (get_time_ms() >= p->request_deadline) {
        print_green("MODBUS ack timeout!! conn->mlen =%d,%d\n", n->received, n->expected);
        stat_add(SerialStats[0].timeouts);
        device_queue_remove(&p->prepare, n);
        p->state = POLL_NEXT_REQUEST;
    }
}

void gap(Poller *p)
{
    if (get_time_ms() < p->request_deadline)
        cloud_wait_until(-1, p->request_deadline);
    else
        p->state = POLL_NEXT_REQUEST;
}

} // namespace

int polling_expected_length(const uint8_t *request, int len)
{
    if (len < 6)
        return 0;
    if (request[1] == 3 || request[1] == 4)
        return 5 + 2 * request[5];
    return 0;
}

PollReplyFault polling_check_reply(uint8_t unit, uint8_t function, int expected,
                                   const uint8_t *reply, int received)
{
    // Address, function and CRC: the shortest frame that carries anything.
    constexpr int MIN_FRAME = 4;
    if (received < MIN_FRAME || (expected > 0 && received != expected))
        return POLL_REPLY_LENGTH;
    if (reply[0] != unit)
        return POLL_REPLY_ADDRESS;
    if (reply[1] != function)
        return POLL_REPLY_FUNCTION;
    if ((function == 3 || function == 4) && reply[2] != received - 5)
        return POLL_REPLY_COUNT;
    uint8_t high = 0;
    uint8_t low = 0;
    crc16_modbus(reply, static_cast<size_t>(received - 2), &high, &low);
    if (reply[received - 2] != low || reply[received - 1] != high)
        return POLL_REPLY_CRC;
    return POLL_REPLY_GOOD;
}

const char *polling_reply_fault_name(PollReplyFault fault)
{
    size_t i = static_cast<size_t>(fault);
    return i < sizeof(ReplyFaultNames) / sizeof(ReplyFaultNames[0]) ? ReplyFaultNames[i] : "?";
}

uint32_t polling_refused_replies()
{
    return RefusedReplies.load();
}

int polling_raw_value(const DeviceEntry *e, const uint8_t *reply, int received, uint32_t *raw)
{
    bool wide = e->reg_len == 2;
    int64_t width = wide ? 4 : 2;
    int64_t p = 3 + width * (static_cast<int64_t>(e->seqno) - 1);
    if (p < 0) {
        print_red("Illegal JSON seqno =%d\n", static_cast<int>(static_cast<int64_t>(e->seqno) - 1));
        return -1;
    }
    if (p + width > received) {
        print_red("MODBUS reply too short for seqno =%d (%d bytes)\n", e->seqno, received);
        return -2;
    }
    *raw = wide ? be32(reply + p) : be16(reply + p);
    return 0;
}

double polling_scale(const DeviceEntry *e, uint32_t raw)
{
    double value = raw / static_cast<double>(e->rate);
    double span = static_cast<double>(static_cast<int64_t>(e->range_b) - e->range_a);
    double reading;
    switch (e->device_type) {
    case 0:
        return value;
    case 1:
        reading = (value - 4) / (16 / span);
        printf("Type1 mA =%4.2f\n", reading);
        return reading;
    case 2:
        reading = value / (50 / span);
        printf("50mA =%4.2f\n", reading);
        return reading;
    case 3: {
        double volts = value * 10 / 65535;
        reading = volts / (10 / span);
        printf("Volt =%4.2f\n", reading);
        return reading;
    }
    case 4: {
        double ma = value * 16 / 65535 + 4;
        reading = (ma - 4) / (16 / span);
        printf("mA =%4.2f\n", reading);
        return reading;
    }
    default:
        print_red("Illegal JSON Device =%d\n", e->device_type);
        return value;
    }
}

bool trigger_rule_holds(const char *cond, int32_t threshold, double reading)
{
    double limit = threshold;
    for (const RuleText &r : RuleTable) {
        // At most three bytes of the field are looked at: every text here
        // is shorter, so a match includes its terminator.
        if (strncmp(cond, r.text, 3) != 0)
            continue;
        switch (r.op) {
        case RULE_GT:
            return reading > limit;
        case RULE_GE:
            return reading >= limit;
        case RULE_LT:
            return reading < limit;
        case RULE_LE:
            return reading <= limit;
        }
    }
    return false;
}

void trigger_action_entry(const char *frame_text, DeviceEntry *out)
{
    memset(out, 0, sizeof(*out));
    out->did = 1;
    size_t n = strnlen(frame_text, MODBUS_CMD_SIZE - 1);
    memcpy(out->modbus_cmd, frame_text, n);
    out->rate = 1.0f;
    out->seqno = 1;
    out->device_type = 0;
    out->tig = TIG_ACTION;
}

int polling_format_stamp(const int32_t dt[6], char *out, size_t size)
{
    int n = snprintf(out, size, "20%02d-%02d-%02d%%20%02d:%02d:%02d", dt[0], dt[1], dt[2], dt[3],
                     dt[4], dt[5]);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return -1;
    return n;
}

int polling_decode_reply(const DeviceNode *n, DeviceQueue *decode, DeviceQueue *prepare,
                         const char *stamp)
{
    if (n->entry.tig == TIG_ACTION) {
        print_yellow("[Tirgger Event] %f\n", static_cast<double>(be16(n->reply + 3)));
        return 0;
    }
    int queued = 0;
    DeviceNode *e = decode->oldest;
    for (int32_t i = 0; i < decode->count && e != nullptr; i++, e = device_queue_next(decode, e)) {
        if (strncmp(e->entry.modbus_cmd, n->entry.modbus_cmd, MODBUS_CMD_SIZE) != 0)
            continue;
        uint32_t raw;
        int r = polling_raw_value(&e->entry, n->reply, n->received, &raw);
        if (r < 0)
            stat_add(CloudCounters.refused);
        if (r == -1)
            break;
        if (r != 0)
            continue;
        stat_add(CloudCounters.readings);
        double reading = polling_scale(&e->entry, raw);
        send_reading(&e->entry, reading, stamp);
        queued++;
        if (e->entry.tig == TIG_RULES)
            evaluate_rules(&e->entry, reading, prepare);
    }
    return queued;
}

void *my_halcort_modbus_rtu_polling_task(void *)
{
    pthread_setname_np(pthread_self(), "polling");
    static Poller p;
    int32_t duration;
    read_line_settings(&p.baud_code, &duration);
    printf("Polling bps =%d ,duration =%d\n", p.baud_code, duration);
    print_banner(">> Halcort MODBUS Thread ... ");
    device_queue_init(&p.prepare);
    device_queue_init(&p.decode);
    p.fd = open_line(p.baud_code);
    if (!wait_for_table() || !wait_for_start_second())
        cloud_thread_stop();
    p.cycle_deadline = 0;
    p.state = POLL_CYCLE_START;
    for (;;) {
        if (exit_requested())
            cloud_thread_stop();
        switch (p.state) {
        case POLL_CYCLE_START:
            cycle_start(&p);
            break;
        case POLL_NEXT_REQUEST:
            next_request(&p);
            break;
        case POLL_AWAIT_REPLY:
            await_reply(&p);
            break;
        case POLL_GAP:
            gap(&p);
            break;
        default:
            print_red("Unknow State :%d\n", static_cast<int>(p.state));
            p.state = POLL_CYCLE_START;
            break;
        }
    }
    return nullptr;
}
