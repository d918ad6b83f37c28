#include "system/dns.h"
#include <pthread.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/shell.h"
#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/net.h"
#include "system/settings.h"

uint8_t DnsLookupRequest = 0;

namespace
{

// A request wakes the task; the end of a lookup wakes the one requester
// that waits for it.
const int DnsRequestEvent = event_open();
const int DnsDoneEvent = event_open();

// One quoted word of a host name: every quote may grow to four characters.
constexpr size_t QUOTED_HOST_SIZE = DNS_HOST_SIZE * 4 + 3;

bool usable(uint32_t addr_net)
{
    return addr_net != 0 && addr_net != INADDR_NONE;
}

// The server name may come from the network (cloud configuration): it reaches
// the shell as one quoted word, and a word that nslookup would take for an
// option is never passed on.
void nslookup_fallback(const char *host)
{
    char word[QUOTED_HOST_SIZE];
    if (host[0] == '-' || shell_quote(host, word, sizeof(word)) < 0)
        return;
    shell_run("nslookup", word);
}

} // namespace

uint32_t dns_resolve(const char *host)
{
    struct hostent entry;
    struct hostent *answer = nullptr;
    char scratch[DNS_LOOKUP_BUF_SIZE];
    int lookup_error = 0;
    if (gethostbyname_r(host, &entry, scratch, sizeof(scratch), &answer, &lookup_error) != 0 ||
        answer == nullptr)
        return 0;
    if (answer->h_addrtype != AF_INET || answer->h_length != 4 ||
        answer->h_addr_list[0] == nullptr) {
        printf("NOT GET DNS\n");
        return 0;
    }
    uint32_t first;
    memcpy(&first, answer->h_addr_list[0], sizeof(first));
    for (int i = 1; answer->h_addr_list[i] != nullptr; i++) {
        uint32_t further;
        memcpy(&further, answer->h_addr_list[i], sizeof(further));
        printf("DNS-%d '%s'\n", i + 1, ip_to_str(further));
    }
    return first;
}

void dns_request_lookup()
{
    pthread_mutex_lock(&mx_Runtime);
    DnsLookupRequest = 1;
    pthread_mutex_unlock(&mx_Runtime);
    event_raise(DnsRequestEvent);
}

void dns_link_up_request()
{
    pthread_mutex_lock(&mx_Runtime);
    DnsLookupRequest = 1;
    ResolvedServerAddress = 0;
    pthread_mutex_unlock(&mx_Runtime);
    event_raise(DnsRequestEvent);
}

int dns_done_event_fd()
{
    return DnsDoneEvent;
}

uint8_t dns_lookup_pending()
{
    pthread_mutex_lock(&mx_Runtime);
    uint8_t v = DnsLookupRequest;
    pthread_mutex_unlock(&mx_Runtime);
    return v;
}

bool dns_task_step(DnsTaskState *task)
{
    if (exit_requested())
        return false;
    if (task->state == 0) {
        if (dns_lookup_pending() != 0) {
            pthread_mutex_lock(&mx_EEPROM);
            // The name is cut to the task's 255 characters.
            size_t n = strnlen(DeviceSettings.cloudName, sizeof(task->host) - 1);
            memcpy(task->host, DeviceSettings.cloudName, n);
            task->host[n] = '\0';
            pthread_mutex_unlock(&mx_EEPROM);
            task->state = 1;
        }
        return true;
    }

    uint32_t addr = dns_resolve(task->host);
    pthread_mutex_lock(&mx_Runtime);
    ResolvedServerAddress = addr;
    pthread_mutex_unlock(&mx_Runtime);
    print_yellow("[DNS IP] %s\n", ip_to_str(addr));

    pthread_mutex_lock(&Mutex_Eth_Link);
    bool link_up = EthLinkUp != 0;
    pthread_mutex_unlock(&Mutex_Eth_Link);
    if (link_up && !usable(addr))
        nslookup_fallback(task->host); // its parser publishes the answer

    // A request raised while this lookup ran is answered by it.
    pthread_mutex_lock(&mx_Runtime);
    DnsLookupRequest = 0;
    pthread_mutex_unlock(&mx_Runtime);
    event_raise(DnsDoneEvent);
    task->state = 0;
    return true;
}

void *my_dns_task(void *)
{
    pthread_setname_np(pthread_self(), "dns");
    printf("%s>> DNS Task ...%s\n", CLR_BG_YELLOW, CLR_BG_BLACK);
    DnsTaskState task = {};
    // Idle, the task sleeps until a request (or the end) comes; a request
    // it has picked up is looked up at once.
    while (dns_task_step(&task)) {
        if (task.state == 0)
            event_wait(DnsRequestEvent, exit_event_fd(),
                       DnsRequestEvent < 0 ? DNS_TASK_PERIOD_MS : -1);
    }
    for (;;)
        pause(); // stopped for good; the process is being shut down
    return nullptr;
}

uint32_t ResolvedServerAddress = 0;

// The first "Address 1: " is the name server's, the next one the answer's.
void parse_nslookup(const ShellResult *r)
{
    char *out = r->output;
    static const char Marker[] = "Address 1: ";
    char *p = strstr(out, Marker);
    if (p == nullptr)
        return;
    p = strstr(p + sizeof(Marker) - 1, Marker);
    if (p == nullptr)
        return;
    char *addr = p + sizeof(Marker) - 1;
    // The address ends at the space before the host name, or at the line end
    // when the answer carries no name.
    char *end = addr + strcspn(addr, " \n");
    if (*end == '\0')
        return;
    *end = '\0';
    uint32_t a = inet_addr(addr);
    pthread_mutex_lock(&mx_Runtime);
    ResolvedServerAddress = a;
    pthread_mutex_unlock(&mx_Runtime);
    printf("nslookup : '%s'\n", addr);
}
