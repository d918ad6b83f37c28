// Discovery and configuration protocol on UDP 9000: configuration tools find
// the board by a search request and change its basic settings by MAC.
#pragma once

// One step of the maintenance loop on the bound, non-blocking UDP socket:
// handles at most one waiting datagram and returns at once when none waits.
void discovery_poll(int sd);
