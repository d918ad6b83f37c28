// Bytes from a Modbus TCP master and from an RTU line: the stream framing by
// MBAP lengths and the reply framing with the stale-input discard.
#include <cstdint>
#include <cstring>

#include "bridge/modbus_gw.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 2 + 300) // an RTU frame is at most 256 bytes
        return 0;
    // The master's stream: frame after frame as the gateway takes them.
    const uint8_t *stream = data + 2;
    int left = static_cast<int>(size - 2);
    for (;;) {
        int n = modbus_frame_length(stream, left);
        if (n > left)
            __builtin_trap(); // a whole frame lies inside what arrived
        if (n <= 0)
            break;
        stream += n;
        left -= n;
    }
    // The line buffer of the gateway: what the line delivered so far.
    uint8_t buf[512];
    int count = static_cast<int>(size - 2 > sizeof(buf) ? sizeof(buf) : size - 2);
    memcpy(buf, data + 2, static_cast<size_t>(count));
    rtu_reply_length(buf, count);
    int taken = rtu_take_reply(buf, &count, data[0], data[1]);
    if (taken < 0 || count < 0 || count > static_cast<int>(sizeof(buf)))
        __builtin_trap();
    return 0;
}
