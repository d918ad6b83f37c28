// Network configuration of eth0: hardware address, static or DHCP addressing
// with the static address as fallback, the resolver file, the link watch and
// the addresses in use that other services report.
#pragma once

#include <cstdint>

// Addresses in use on eth0, network byte order, 0 until known; mx_Runtime.
extern uint32_t CurrentIp;
extern uint32_t CurrentNetmask;
extern uint32_t CurrentGateway;
extern uint32_t CurrentBroadcast;

// Name of the one Ethernet interface every request here addresses.
#define NET_IFACE "eth0"
// Written for a static configuration; the board's /etc/resolv.conf links here.
#define RESOLV_CONF_PATH "/tmp/resolv.conf"
// Link sampling period of eth_link_poll, ms.
constexpr uint64_t LINK_POLL_PERIOD_MS = 100;

// Sets eth0's Ethernet address to the six bytes; a failure is ignored.
void set_hwaddr(const uint8_t mac[6]);
// Interface address / netmask (network order); 0 or -1. set_netmask prints its failures.
int set_ipaddr(uint32_t addr_net);
int set_netmask(uint32_t mask_net);
// "route add default gw <dotted>" run directly by the shell (not the runner);
// the command's status, -1 when no shell could run.
int set_gateway(uint32_t gw_net);
// The three above in order, stopping at the first failure (red message); 0 or -1.
int set_ip_mask_gateway(uint32_t addr_net, uint32_t mask_net, uint32_t gw_net);

// Current values of eth0 into *out (network order). sys_get_ip_addr: 0 when none.
int sys_get_ip_addr(uint32_t *out);
// 0, -1 (no socket) or -2 (request failed), each failure printed in red.
int sys_get_netmask_addr(uint32_t *out);
int sys_get_broadcast_addr(uint32_t *out);
// Default route of "ip route", 0 when there is none; 0, or -1 when the command cannot start.
int sys_get_gateway_addr(uint32_t *out);
// One line of "ip route": 0 and the gateway (third word, 0 when it is not an
// address) in *out when the line, after leading blanks, starts with "default";
// -1 and *out untouched otherwise.
int parse_default_route_line(const char *line, uint32_t *out);
// Longest "ip route" line examined (511 characters and the terminator).
constexpr int ROUTE_LINE_SIZE = 512;

// Static settings applied when DHCP is 0 (address, mask, route, resolver
// file); 0, or -1 when the resolver file cannot be written.
int apply_static_network();
// "nameserver %s\n" for each address into `path` (created or truncated); 0 or -1 (no message).
int write_resolv_conf(const char *path, uint32_t dns1_net, uint32_t dns2_net);
// DHCP attempt when DHCP is 1, static fallback when it yields no address.
void dhcp_acquire_address();
// Samples the link and acts on a change; 0, or -1 when the link cannot be read.
int eth_link_monitor();
// Longest time between two samples while the kernel reports no link event,
// ms: only a driver that tells nothing would need it (lost notifications
// are reported and sampled at once).
constexpr uint64_t LINK_IDLE_SAMPLE_MS = 5000;
// eth_link_monitor at most once per LINK_POLL_PERIOD_MS: when the kernel has
// reported a change of eth0 and otherwise once per LINK_IDLE_SAMPLE_MS;
// launcher loops of modes 3 and 100. `notified`: the wait before this pass
// saw eth_link_event_fd readable, so there are notifications to read (the
// socket is read only then, as an idle pass has nothing to read).
void eth_link_poll(bool notified);
// Descriptor that becomes readable when the kernel reports a link change
// (-1 when none could be opened); the launcher waits on it between passes.
int eth_link_event_fd();

// Copies of the current addresses under one hold of mx_Runtime.
void read_current_addresses(uint32_t *ip, uint32_t *netmask, uint32_t *gateway,
                            uint32_t *broadcast);

// Link state (Mutex_Eth_Link): 1 link, 0 none.
extern uint8_t EthLinkUp;
// The runner's limit for a DHCP request: udhcpc tries for a while before it
// gives up, ms.
constexpr int UDHCPC_LIMIT_MS = 60000;
