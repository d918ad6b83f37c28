// Discovery and configuration protocol on UDP 9000: configuration tools find
// the board by a search request and change its basic settings by MAC.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t DISCOVERY_PORT = 9000;
constexpr uint16_t DISCOVERY_REPLY_PORT = 9001;
// Largest datagram taken; a longer one is cut here and so fails its check bytes.
constexpr size_t DISCOVERY_RECV_MAX = 511;
// The search reply at its longest: fifteen tags (under 256 characters), the
// numbers, addresses, MAC and firmware identity (under 160), the model name,
// a 99-character alias and a 257-character cloud name, then 2 check bytes.
constexpr size_t DISCOVERY_REPLY_SIZE = 1024;
// Text values longer than this are refused whole.
constexpr size_t DISCOVERY_TEXT_MAX = 39;

// One step of the maintenance loop on the bound, non-blocking UDP socket:
// handles at most one waiting datagram and returns at once when none waits.
void discovery_poll(int sd);

// The search reply, its text and 2 check bytes (CRC low byte first), into
// `out` of `size` bytes (DISCOVERY_REPLY_SIZE holds the longest); the length
// in bytes, or -1 when it does not fit. Prints "udp dlen =".
int discovery_build_reply(uint8_t *out, size_t size);

// One set request as received (`len` bytes, check bytes last): the number of
// fields that took effect (each saved at once, then RestartRequest), 0 when
// it was for this board but changed nothing, -1 when it was ignored (check
// bytes, no set line, no or another MAC; with a device password also a
// missing, wrong or replayed authentication, which is logged in red).
int discovery_set_request(const uint8_t *data, size_t len);

// Where replies go: 255.255.255.255:DISCOVERY_REPLY_PORT unless a test
// points them at loopback. Address network order, port host order.
void discovery_set_reply_address(uint32_t addr_net, uint16_t port);
