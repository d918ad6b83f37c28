// Name resolution: the resolver task that turns the cloud server's host name
// into ResolvedServerAddress on request, and the lookup other services use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/shell.h"

// 1 while a lookup of the cloud server name is wanted; the task clears it
// when the lookup has finished. mx_Runtime.
extern uint8_t DnsLookupRequest;

// The task waits for a request on an event; without one it looks at the
// flag this often, ms.
constexpr int DNS_TASK_PERIOD_MS = 250;
// Host names are copied into buffers of this size (255 characters).
constexpr size_t DNS_HOST_SIZE = 256;
// Scratch space of one thread-safe lookup (answer records and address list).
constexpr size_t DNS_LOOKUP_BUF_SIZE = 8192;

// First IPv4 address of `host` (network order) by the system resolver, 0 when
// the lookup fails. Prints "DNS-%d '%s'\n" for every further address (from
// number 2 on), "NOT GET DNS" when the answer holds none. Thread-safe.
uint32_t dns_resolve(const char *host);

// Raise a lookup of the cloud server name (cloud connection).
void dns_request_lookup();
// The link came up: the address known so far is forgotten and a lookup
// raised, under one hold of mx_Runtime (link monitor).
void dns_link_up_request();
// Raised each time a lookup has finished and the request flag is cleared,
// so the cloud connection waits for the answer instead of looking for it.
// -1 when the kernel refused one (the flag is then looked at again).
int dns_done_event_fd();
// Copy of DnsLookupRequest under mx_Runtime.
uint8_t dns_lookup_pending();

// State of the resolver task between passes.
struct DnsTaskState {
    int state;                // 0 idle, 1 lookup due
    char host[DNS_HOST_SIZE]; // copy of the cloud server name being looked up
};
// One pass of the task without its pause; false once ExitRequest is seen.
bool dns_task_step(DnsTaskState *task);
// Thread body (work mode 100): never returns.
void *my_dns_task(void *);

// The cloud server's address (network byte order, mx_Runtime).
extern uint32_t ResolvedServerAddress;
// The runner's limit for nslookup, which has no time-out of its own, ms.
constexpr int NSLOOKUP_LIMIT_MS = 5000;
// Parser of "nslookup": ResolvedServerAddress from the answer's "Address 1: ".
void parse_nslookup(const ShellResult *r);
