#include "cloud/device_table.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/http_text.h"
#include "cloud/json.h"
#include "cloud/wait.h"
#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/settings.h"

DeviceQueue DeviceTable;

namespace
{

// A file that gave no entry is kept here for a look, out of the way of the
// next fetch.
const char AsideSuffix[] = ".bad";

// --- queue --------------------------------------------------------------------

void unlink_node(DeviceQueue *head, DeviceNode *node)
{
    if (node->older != nullptr)
        node->older->newer = node->newer;
    else
        head->oldest = node->newer;
    if (node->newer != nullptr)
        node->newer->older = node->older;
    else
        head->newest = node->older;
    head->count--;
}

// --- JSON to entries ----------------------------------------------------------

enum FieldKind {
    FIELD_U8,
    FIELD_I32,
    FIELD_FLOAT,
    FIELD_TEXT,
};

struct EntryField {
    const char *key;
    FieldKind kind;
    size_t offset;
    size_t size;
};

#define ENTRY_FIELD(name, kind)                                                                    \
    {                                                                                              \
#name, kind, offsetof(DeviceEntry, name), sizeof(DeviceEntry::name)                        \
    }

// The keys in the order they are compared.
const EntryField EntryFields[] = {
    ENTRY_FIELD(did, FIELD_U8),
    ENTRY_FIELD(modbus_cmd, FIELD_TEXT),
    ENTRY_FIELD(rate, FIELD_FLOAT),
    ENTRY_FIELD(seqno, FIELD_I32),
    ENTRY_FIELD(device_type, FIELD_I32),
    ENTRY_FIELD(range_a, FIELD_I32),
    ENTRY_FIELD(range_b, FIELD_I32),
    ENTRY_FIELD(tig, FIELD_U8),
    ENTRY_FIELD(cond, FIELD_TEXT),
    ENTRY_FIELD(cond_value, FIELD_I32),
    ENTRY_FIELD(act_device, FIELD_TEXT),
    ENTRY_FIELD(cond_off, FIELD_TEXT),
    ENTRY_FIELD(cond_off_value, FIELD_I32),
    ENTRY_FIELD(dis_device, FIELD_TEXT),
    ENTRY_FIELD(reg_len, FIELD_I32),
};

#undef ENTRY_FIELD

constexpr int ENTRY_FIELD_COUNT = sizeof(EntryFields) / sizeof(EntryFields[0]);
constexpr uint32_t ALL_KEYS = (1u << ENTRY_FIELD_COUNT) - 1;

// The working entry of a parse and what is known about its fields.
struct EntryBuilder {
    DeviceEntry entry;
    uint32_t seen;     // keys read since the last append
    uint32_t too_long; // fields whose last value did not fit (kept until replaced)
};

// Stores one value text; marks the field when the text could not be kept whole.
void store_value(EntryBuilder *b, int field, const char *value, bool whole)
{
    const EntryField &f = EntryFields[field];
    unsigned char *p = reinterpret_cast<unsigned char *>(&b->entry) + f.offset;
    uint8_t u8;
    int32_t i32;
    float fl;
    bool fits = true;
    switch (f.kind) {
    case FIELD_U8:
        u8 = static_cast<uint8_t>(json_atoi(value) & 0xFF);
        memcpy(p, &u8, sizeof(u8));
        break;
    case FIELD_I32:
        i32 = json_atoi(value);
        memcpy(p, &i32, sizeof(i32));
        break;
    case FIELD_FLOAT:
        fl = static_cast<float>(strtod(value, nullptr));
        memcpy(p, &fl, sizeof(fl));
        break;
    case FIELD_TEXT:
        // A cut command or frame would be a different frame: the entry is
        // refused instead, and nothing is written past the field.
        fits = whole && strlen(value) < f.size;
        memset(p, 0, f.size);
        memcpy(p, value, fits ? strlen(value) : f.size - 1);
        break;
    }
    if (fits)
        b->too_long &= ~(1u << field);
    else
        b->too_long |= 1u << field;
}

// The entry may join the table unless a field was cut or its command could
// not go into the upload request line.
bool entry_acceptable(const EntryBuilder *b)
{
    for (int i = 0; i < ENTRY_FIELD_COUNT; i++) {
        if (b->too_long & (1u << i)) {
            print_red("Device entry refused (did =%d): %s too long\n", b->entry.did,
                      EntryFields[i].key);
            return false;
        }
    }
    if (!cloud_query_value_safe(b->entry.modbus_cmd)) {
        print_red("Device entry refused (did =%d): modbus_cmd holds characters a request "
                  "cannot carry\n",
                  b->entry.did);
        return false;
    }
    return true;
}

int find_key(const char *text, const jsmntok_t *token)
{
    for (int i = 0; i < ENTRY_FIELD_COUNT; i++) {
        if (json_token_is(text, token, EntryFields[i].key))
            return i;
    }
    return -1;
}

} // namespace

void device_queue_init(DeviceQueue *head)
{
    head->oldest = nullptr;
    head->newest = nullptr;
    head->count = 0;
}

int device_queue_append(DeviceQueue *head, const DeviceEntry *entry)
{
    // Not my_malloc: a table that cannot grow loses this entry, not the process.
    DeviceNode *node = static_cast<DeviceNode *>(calloc(1, sizeof(DeviceNode)));
    if (node == nullptr) {
        print_red("%s : Newconn null!\n", "device_queue_append");
        return 0;
    }
    node->entry = *entry;
    node->older = head->newest;
    if (head->newest != nullptr)
        head->newest->newer = node;
    else
        head->oldest = node;
    head->newest = node;
    head->count++;
    return 1;
}

void device_queue_remove(DeviceQueue *head, DeviceNode *node)
{
    if (head->count <= 0 || node == nullptr)
        return;
    unlink_node(head, node);
    free(node);
}

DeviceNode *device_queue_next(DeviceQueue *head, DeviceNode *node)
{
    if (node == nullptr || node->newer == nullptr)
        return head->oldest;
    return node->newer;
}

void device_queue_clear(DeviceQueue *head)
{
    int32_t n = head->count;
    for (int32_t i = 0; i < n && head->oldest != nullptr; i++)
        device_queue_remove(head, head->oldest);
}

int mod_client_queue_copy(DeviceQueue *src, DeviceQueue *dst)
{
    DeviceNode *node = src->oldest;
    for (int32_t i = 0; i < src->count && node != nullptr; i++) {
        if (device_queue_append(dst, &node->entry) == 0) {
            print_red("%s : null\n", "mod_client_queue_copy");
            return -1;
        }
        node = node->newer;
    }
    return 0;
}

int device_table_parse(const char *json, DeviceQueue *dst)
{
    JsonTokens block;
    int count = json_tokenize_object(json, &block);
    if (count < 0)
        return -1;
    const jsmntok_t *t = block.tokens;

    EntryBuilder b;
    memset(&b, 0, sizeof(b));
    for (int i = 1; i < count;) {
        int field = i + 1 < count ? find_key(json, &t[i]) : -1;
        if (field >= 0) {
            char value[DEVICE_VALUE_TEXT_SIZE];
            bool whole = json_token_copy(json, &t[i + 1], value, sizeof(value)) >= 0;
            store_value(&b, field, value, whole);
            b.seen |= 1u << field;
            i += 2;
        } else {
            print_yellow("Unexpected key: %.*s\n", json_token_length(&t[i]), json + t[i].start);
            i += 1;
        }
        if (b.seen != ALL_KEYS)
            continue;
        b.seen = 0;
        if (entry_acceptable(&b) && device_queue_append(dst, &b.entry) == 1)
            print_green("queue->len =%d ,devicetype =%d : %s ,seqno =%d\n", dst->count,
                        b.entry.device_type, b.entry.modbus_cmd, b.entry.seqno);
    }
    return 0;
}

int save_json_to_file(const char *body)
{
    if (replace_file(ModbusFilePath, body, strlen(body), 0600) != 0) {
        print_red("%s fread error\n", "save_json_to_file");
        return -2;
    }
    return 0;
}

int load_json_from_file(char *buf, size_t size)
{
    buf[0] = '\0';
    if (access(ModbusFilePath, F_OK) != 0) {
        print_red("NOT Find %s File!!!\n", ModbusFilePath);
        return -3;
    }
    int fd = open(ModbusFilePath, O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read_full(fd, buf, size - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (n < 0) {
        buf[0] = '\0';
        print_red("%s fread error\n", "load_json_from_file");
        return -2;
    }
    buf[n] = '\0';
    if (strlen(buf) != static_cast<size_t>(n)) {
        print_red("%s fread error\n", "load_json_from_file");
        return -4;
    }
    return 0;
}

int modbus_file_move_aside()
{
    char aside[LOG_PATH_MAX];
    snprintf(aside, sizeof(aside), "%s%s", ModbusFilePath, AsideSuffix);
    if (rename(ModbusFilePath, aside) != 0) {
        print_red("%s : cannot move %s aside\n", "modbus_file_move_aside", ModbusFilePath);
        return -1;
    }
    print_red("%s moved aside to %s\n", ModbusFilePath, aside);
    return 0;
}

int device_table_load_file(char *buf)
{
    int rc = load_json_from_file(buf, DEVICE_TABLE_BUF_SIZE);
    if (rc == -4)
        modbus_file_move_aside();
    if (rc != 0)
        return 0;
    print_yellow(" >> Load JSON node from File.\n");
    DeviceQueue fresh;
    device_queue_init(&fresh);
    device_table_parse(buf, &fresh);
    int loaded = fresh.count;
    if (loaded == 0) {
        modbus_file_move_aside();
        return 0;
    }
    device_table_replace(&fresh);
    return loaded;
}

// Puts the nodes of `fresh` in place of DeviceTable's under mx_DeviceTable;
// the old nodes are freed after the lock is released. `fresh` ends empty.
void device_table_replace(DeviceQueue *fresh)
{
    pthread_mutex_lock(&mx_DeviceTable);
    DeviceQueue old = DeviceTable;
    DeviceTable = *fresh;
    pthread_mutex_unlock(&mx_DeviceTable);
    cloud_event_raise(CLOUD_EVENT_TABLE);
    device_queue_clear(&old);
    device_queue_init(fresh);
}
