#include "discovery/tftp.h"

// The receiver is not built yet: requests stay unanswered.
void tftp_poll(int sd)
{
    (void)sd;
}

int tftp_timeout_ms()
{
    return -1;
}
