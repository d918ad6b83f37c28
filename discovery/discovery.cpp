#include "discovery/discovery.h"

// The protocol handler is not built yet: datagrams stay in the socket's
// buffer, where the kernel drops the oldest once it is full.
void discovery_poll(int sd)
{
    (void)sd;
}
