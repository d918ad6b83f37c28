// The maintenance thread: discovery (UDP 9000), TFTP (UDP 69) and the
// configuration web server (TCP 80) served from one poll.
#pragma once

#include <cstdint>

// Ports and limits of the maintenance thread.
constexpr uint16_t MISC_DISCOVERY_PORT = 9000;
constexpr uint16_t MISC_TFTP_PORT = 69;
constexpr uint16_t MISC_WEB_PORT = 80;
// Clients beyond the ten served at once wait in the kernel's listen queue
// until a slot frees (they are never accepted only to be refused). Ten
// places there would turn every further client's connect into a dropped SYN
// and a retransmission a second later; this many keep a crowd of browsers
// and scripts waiting milliseconds, for the kernel memory of a few sockets.
constexpr int MISC_WEB_BACKLOG = 128;
constexpr int MISC_WEB_MAX_CONNECTIONS = 10;

// Thread body of work modes 0, 3 and 100; takes no argument. A socket that
// cannot be set up ends the process with status 0 after its red message.
void *my_misc_thread(void *);
