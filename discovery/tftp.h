// TFTP firmware receiver on UDP 69: write transfers only (RFC 1350, block
// size 512, options ignored), every packet through the port-69 socket, the
// image stored in FirmwareTempPath and installed by do_fw_update when the
// last block is in, before the last block's ACK (a refused image gets an
// ERROR with the reason instead). One transfer at a time; it belongs to the
// address and port that sent its WRQ, and while it makes progress (blocks
// stored, its client heard from within FwStageLiveMs) a WRQ from another
// address is refused. The
// staging image is shared with the web upload (fw_stage_claim).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t TFTP_PORT = 69;
constexpr size_t TFTP_BLOCK_SIZE = 512;
// Blocks are gathered and written this many bytes at a time: one write per
// 128 blocks instead of one each.
constexpr size_t TFTP_HOLD_BYTES = 128 * TFTP_BLOCK_SIZE;
// Longest datagram read; a DATA packet longer than 4 + 512 bytes is refused.
constexpr size_t TFTP_DATAGRAM_MAX = 1024;
// A transfer without a packet from its client for this long is abandoned and
// its file closed. RFC 1350 clients retransmit every few seconds (tftp-hpa
// every 5 s, giving up after 25 s), so a live client never gets near it.
constexpr uint32_t TFTP_IDLE_LIMIT_MS = 30000;
// The limit in force; TFTP_IDLE_LIMIT_MS unless a test shortens it.
extern uint32_t TftpIdleLimitMs;

// One step of the maintenance loop on the bound, non-blocking UDP socket:
// ends a transfer whose time limit has passed, then handles at most one
// waiting datagram. Returns at once when nothing is due; sends never wait.
void tftp_poll(int sd);

// Milliseconds until tftp_poll has something to do without a datagram (a
// transfer's time limit); -1 when nothing is due without one.
int tftp_timeout_ms();

// Called with the file closed when the last block is in; do_fw_update unless
// a test puts its own here. FW_INSTALLED gets the last ACK, any other
// FwInstallResult an ERROR with fw_result_text.
extern int (*TftpImageDone)();

// Forgets the transfer (its file closed), as at start. For tests.
void tftp_reset();
