// What an RFC 2217 client sends a virtual COM port: Telnet negotiation,
// COM-PORT-OPTION subnegotiations and data, in receives of any size, over a
// line that accepts and reports anything. The data for the line never runs
// ahead of the input, the answers stay within their buffer, and every byte
// the line gets back escaped comes out whole.
#include <cstdint>
#include <cstring>

#include "bridge/rfc2217.h"
#include "fuzz/fuzz_common.h"

namespace
{

uint8_t Reported; // what the fake line reports, taken from the input

const Rfc2217Ops FuzzOps = {
    nullptr,
    [](void *, uint32_t v) -> uint32_t { return v ^ Reported; },
    [](void *, uint8_t v) -> uint8_t { return v; },
    [](void *, uint8_t v) -> uint8_t { return v; },
    [](void *, uint8_t v) -> uint8_t { return v; },
    [](void *, uint8_t v) -> uint8_t { return static_cast<uint8_t>(v + Reported); },
    [](void *, uint8_t) {},
    [](void *) { return Reported & 0x01 ? -1 : static_cast<int>(Reported); },
    [](void *) { return Reported & 0x02 ? -1 : static_cast<int>(Reported ^ 0x60); },
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Rfc2217 p;
    rfc2217_init(&p, &FuzzOps, "FUZZ");
    uint8_t buf[4096];
    uint8_t reply[RFC2217_REPLY_MAX];
    // Byte 0x00 after a 0xFE ends a receive: the fuzzer chooses the splits.
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        bool cut = i == size || (i > 0 && data[i - 1] == 0xFE && data[i] == 0x00);
        if (!cut)
            continue;
        size_t len = i - start;
        if (len > sizeof(buf))
            len = sizeof(buf);
        memcpy(buf, data + start, len);
        Reported = len > 0 ? buf[0] : 0;
        size_t out = rfc2217_from_client(&p, buf, len, buf);
        if (out > len || p.reply_len > sizeof(p.reply))
            __builtin_trap();
        rfc2217_poll(&p);
        rfc2217_take_reply(&p, reply, sizeof(reply));
        // The line's bytes back to the client: escaped, then read back whole.
        uint8_t wire[2 * sizeof(buf)];
        memcpy(wire, buf, out);
        size_t n = rfc2217_escape(wire, out);
        static Rfc2217 back;
        rfc2217_init(&back, &FuzzOps, "");
        uint8_t plain[2 * sizeof(buf)];
        size_t m = rfc2217_from_client(&back, wire, n, plain);
        if (m != out || memcmp(plain, buf, out) != 0)
            __builtin_trap();
        start = i + 1;
    }
    return 0;
}
