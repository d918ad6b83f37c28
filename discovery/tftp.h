// TFTP firmware receiver on UDP 69: write transfers only, into
// "/tmp/firmware.tmp", installed by do_fw_update when the last block is in.
#pragma once

// One step of the maintenance loop on the bound, non-blocking UDP socket:
// handles at most one waiting datagram, and ends a transfer whose time limit
// has passed. Returns at once when nothing is due.
void tftp_poll(int sd);

// Milliseconds until tftp_poll has something to do without a datagram (a
// transfer's time limit); -1 when nothing is due without one.
int tftp_timeout_ms();
