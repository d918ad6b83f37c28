// The cloud's device-table reply as the connect-cloud thread takes it: the
// JSON body cut out of the HTTP reply, the fifteen keys of each entry into
// the table, the body saved to the modbus file, and the file loaded again
// as at the next start. Files stay in the scratch directory.
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud/connect.h"
#include "cloud/device_table.h"
#include "core/runtime.h"
#include "fuzz/fuzz_common.h"

namespace
{

char *FileBuf;

// Every entry's texts are terminated inside their fields.
void check_entries(DeviceQueue *q)
{
    DeviceNode *n = q->oldest;
    for (int32_t i = 0; i < q->count; i++) {
        if (n == nullptr)
            __builtin_trap();
        const DeviceEntry &d = n->entry;
        if (strnlen(d.modbus_cmd, sizeof(d.modbus_cmd)) == sizeof(d.modbus_cmd) ||
            strnlen(d.cond, sizeof(d.cond)) == sizeof(d.cond) ||
            strnlen(d.act_device, sizeof(d.act_device)) == sizeof(d.act_device) ||
            strnlen(d.cond_off, sizeof(d.cond_off)) == sizeof(d.cond_off) ||
            strnlen(d.dis_device, sizeof(d.dis_device)) == sizeof(d.dis_device))
            __builtin_trap();
        n = n->newer;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_settings_in_scratch();
    FileBuf = static_cast<char *>(malloc(DEVICE_TABLE_BUF_SIZE));
    device_queue_init(&DeviceTable);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= DEVICE_TABLE_BUF_SIZE)
        return 0;
    std::string reply(reinterpret_cast<const char *>(data), size);

    DeviceQueue parsed;
    device_queue_init(&parsed);
    device_table_parse(reply.c_str(), &parsed);
    check_entries(&parsed);
    device_queue_clear(&parsed);

    int taken = device_table_take_reply(reply.c_str());
    pthread_mutex_lock(&mx_DeviceTable);
    if (taken < 0 || (taken > 0 && DeviceTable.count != taken))
        __builtin_trap();
    check_entries(&DeviceTable);
    pthread_mutex_unlock(&mx_DeviceTable);
    // The next start reads back what was saved.
    if (taken > 0 && device_table_load_file(FileBuf) != taken)
        __builtin_trap();
    pthread_mutex_lock(&mx_DeviceTable);
    device_queue_clear(&DeviceTable);
    pthread_mutex_unlock(&mx_DeviceTable);
    remove(ModbusFilePath);
    return 0;
}
