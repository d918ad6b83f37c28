#include "web/web.h"

// The web server is not built yet: accepted connections are closed at once,
// so a browser sees a refusal instead of a connection that never answers.
int web_poll_fill(ElementQueue *q, struct pollfd *fds, int max)
{
    (void)q;
    (void)fds;
    (void)max;
    return 0;
}

int web_timeout_ms(ElementQueue *q)
{
    (void)q;
    return -1;
}

void web_loop(int listen_sd, ElementQueue *q)
{
    (void)listen_sd;
    queue_close_all(q);
}
