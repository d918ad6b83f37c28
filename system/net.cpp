#include "system/net.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/shell.h"
#include "core/console.h"
#include "core/runtime.h"
#include "core/util.h"
#include "system/dns.h"
#include "system/led.h"
#include "system/settings.h"

uint32_t CurrentIp = 0;
uint32_t CurrentNetmask = 0;
uint32_t CurrentGateway = 0;
uint32_t CurrentBroadcast = 0;

uint8_t EthLinkUp = 0;

namespace
{

// Interface requests go through a datagram socket of their own, closed on
// every path out.
struct ControlSocket {
    int fd;
    ControlSocket() : fd(socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~ControlSocket()
    {
        if (fd >= 0)
            close(fd);
    }
    ControlSocket(const ControlSocket &) = delete;
    ControlSocket &operator=(const ControlSocket &) = delete;
};

// "route add default gw " and a dotted address.
constexpr size_t ROUTE_COMMAND_SIZE = 64;

// Link state last acted on: 1 link, 0 none, -1 not sampled yet, so that the
// first sample always acts.
int LastLinkState = -1;
uint64_t LinkPollDeadline = 0;

struct StaticAddress {
    uint32_t ip;
    uint32_t netmask;
    uint32_t gateway;
};

void iface_request(struct ifreq *ifr)
{
    memset(ifr, 0, sizeof(*ifr));
    strncpy(ifr->ifr_name, NET_IFACE, IFNAMSIZ - 1);
}

void put_addr(struct sockaddr *sa, uint32_t addr_net)
{
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr_net;
    memcpy(sa, &sin, sizeof(sin));
}

uint32_t get_addr(const struct sockaddr *sa)
{
    struct sockaddr_in sin;
    memcpy(&sin, sa, sizeof(sin));
    return sin.sin_addr.s_addr;
}

int set_iface_addr(unsigned long request, uint32_t addr_net, int sock)
{
    struct ifreq ifr;
    iface_request(&ifr);
    // SIOCSIFADDR and SIOCSIFNETMASK both take the address in the same place.
    put_addr(&ifr.ifr_addr, addr_net);
    return ioctl(sock, request, &ifr) < 0 ? -1 : 0;
}

// Reads one address of eth0; 0, -1 (no socket) or -2 (request failed), with
// the failures printed under `who`.
int get_iface_addr(unsigned long request, uint32_t *out, const char *who)
{
    ControlSocket s;
    if (s.fd < 0) {
        print_red("%s socket fd null!\n", who);
        return -1;
    }
    struct ifreq ifr;
    iface_request(&ifr);
    if (ioctl(s.fd, request, &ifr) < 0) {
        print_red("%s ioctl failed!\n", who);
        return -2;
    }
    *out = get_addr(&ifr.ifr_addr);
    return 0;
}

uint8_t read_dhcp_setting()
{
    pthread_mutex_lock(&mx_EEPROM);
    uint8_t dhcp = DeviceSettings.dhcp;
    pthread_mutex_unlock(&mx_EEPROM);
    return dhcp;
}

StaticAddress read_static_address()
{
    pthread_mutex_lock(&mx_EEPROM);
    StaticAddress a = {DeviceSettings.ip, DeviceSettings.netmask, DeviceSettings.gateway};
    pthread_mutex_unlock(&mx_EEPROM);
    return a;
}

void publish_addresses(uint32_t ip, uint32_t netmask, uint32_t gateway)
{
    pthread_mutex_lock(&mx_Runtime);
    CurrentIp = ip;
    CurrentNetmask = netmask;
    CurrentGateway = gateway;
    pthread_mutex_unlock(&mx_Runtime);
}

void publish_broadcast()
{
    uint32_t broadcast = 0;
    sys_get_broadcast_addr(&broadcast);
    pthread_mutex_lock(&mx_Runtime);
    CurrentBroadcast = broadcast;
    pthread_mutex_unlock(&mx_Runtime);
    print_green("Broadcast IP : %s\n", ip_to_str(broadcast));
}

void set_link_flag(uint8_t up)
{
    pthread_mutex_lock(&Mutex_Eth_Link);
    EthLinkUp = up;
    pthread_mutex_unlock(&Mutex_Eth_Link);
}

bool read_link_flag()
{
    pthread_mutex_lock(&Mutex_Eth_Link);
    bool up = EthLinkUp != 0;
    pthread_mutex_unlock(&Mutex_Eth_Link);
    return up;
}

void apply_static_fallback()
{
    StaticAddress st = read_static_address();
    set_ip_mask_gateway(st.ip, st.netmask, st.gateway);
    shell_run("killall udhcpc", "&");
    printf("DHCP fail,so setting default ip %s!\n", ip_to_str(st.ip));
}

void link_connected()
{
    LastLinkState = 1;
    print_green("Ethernet Cable Connect\n");
    set_link_flag(1);
    dhcp_acquire_address();
    apply_static_network();
    led_clear_flags(LED_FLAG_ETH_DOWN);
    dns_link_up_request();
}

// Without DHCP the address would stay on a dead link and answer for a
// network the board is no longer on, so it is taken off. Setting 0.0.0.0
// removes it; the netmask step then fails on the bare interface, which ends
// the sequence before the routes are touched.
void link_disconnected()
{
    print_red("Ethernet Cable Disconnect!!!\n");
    LastLinkState = 0;
    set_link_flag(0);
    shell_run("killall udhcpc", "&");
    led_set_flags(LED_FLAG_ETH_DOWN);
    pthread_mutex_lock(&mx_Runtime);
    ResolvedServerAddress = 0;
    pthread_mutex_unlock(&mx_Runtime);
    if (read_dhcp_setting() != 0)
        return;
    set_ip_mask_gateway(0, 0, 0);
    publish_addresses(0, 0, 0);
    pthread_mutex_lock(&mx_Runtime);
    CurrentBroadcast = 0;
    pthread_mutex_unlock(&mx_Runtime);
}

} // namespace

void set_hwaddr(const uint8_t mac[6])
{
    ControlSocket s;
    if (s.fd < 0)
        return;
    struct ifreq ifr;
    iface_request(&ifr);
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
    ioctl(s.fd, SIOCSIFHWADDR, &ifr);
}

int set_ipaddr(uint32_t addr_net)
{
    ControlSocket s;
    if (s.fd < 0)
        return -1;
    return set_iface_addr(SIOCSIFADDR, addr_net, s.fd);
}

int set_netmask(uint32_t mask_net)
{
    ControlSocket s;
    if (s.fd < 0) {
        print_red("[set_netmask]create socket failed:line:%d\n", __LINE__);
        return -1;
    }
    if (set_iface_addr(SIOCSIFNETMASK, mask_net, s.fd) < 0) {
        print_red("[set_netmask]ioctl failed:line:%d\n", __LINE__);
        return -1;
    }
    return 0;
}

int set_gateway(uint32_t gw_net)
{
    char command[ROUTE_COMMAND_SIZE];
    // Dotted digits only: nothing here the shell could read as syntax.
    snprintf(command, sizeof(command), "route add default gw %s", ip_to_str(gw_net));
    int status = system(command);
    if (status == -1)
        perror("route error");
    return status;
}

int set_ip_mask_gateway(uint32_t addr_net, uint32_t mask_net, uint32_t gw_net)
{
    if (set_ipaddr(addr_net) < 0) {
        print_red("set ip fail!\n");
        return -1;
    }
    if (set_netmask(mask_net) < 0) {
        print_red("set mask fail!\n");
        return -1;
    }
    if (set_gateway(gw_net) < 0) {
        print_red("set gateway fail!\n");
        return -1;
    }
    return 0;
}

int sys_get_ip_addr(uint32_t *out)
{
    *out = 0;
    ControlSocket s;
    if (s.fd < 0)
        return -1;
    struct ifreq ifr;
    iface_request(&ifr);
    if (ioctl(s.fd, SIOCGIFADDR, &ifr) == 0)
        *out = get_addr(&ifr.ifr_addr);
    return 0;
}

int sys_get_netmask_addr(uint32_t *out)
{
    return get_iface_addr(SIOCGIFNETMASK, out, "sys_get_netmask_addr");
}

int sys_get_broadcast_addr(uint32_t *out)
{
    return get_iface_addr(SIOCGIFBRDADDR, out, "sys_get_broadcast_addr");
}

int parse_default_route_line(const char *line, uint32_t *out)
{
    char words[3][ROUTE_LINE_SIZE] = {};
    if (sscanf(line, " %511s %511s %511s", words[0], words[1], words[2]) < 1 ||
        strcmp(words[0], "default") != 0)
        return -1;
    struct in_addr a;
    *out = inet_aton(words[2], &a) != 0 ? a.s_addr : 0;
    return 0;
}

int sys_get_gateway_addr(uint32_t *out)
{
    *out = 0;
    FILE *fp = popen("ip route", "r");
    if (fp == nullptr) {
        print_red("%s popen fp null!\n", "sys_get_gateway_addr");
        return -1;
    }
    char line[ROUTE_LINE_SIZE];
    bool found = false;
    while (fgets(line, sizeof(line), fp) != nullptr) {
        if (!found && parse_default_route_line(line, out) == 0)
            found = true; // keep reading so the command is not cut off mid-write
    }
    pclose(fp);
    return 0;
}

int write_resolv_conf(const char *path, uint32_t dns1_net, uint32_t dns2_net)
{
    FILE *fp = fopen(path, "w");
    if (fp == nullptr)
        return -1;
    // ip_to_str keeps one text per thread: one address per call.
    fprintf(fp, "nameserver %s\n", ip_to_str(dns1_net));
    fprintf(fp, "nameserver %s\n", ip_to_str(dns2_net));
    return fclose(fp) == 0 ? 0 : -1;
}

int apply_static_network()
{
    if (read_dhcp_setting() != 0)
        return 0;
    pthread_mutex_lock(&mx_EEPROM);
    StaticAddress st = {DeviceSettings.ip, DeviceSettings.netmask, DeviceSettings.gateway};
    uint32_t dns1 = DeviceSettings.dns1;
    uint32_t dns2 = DeviceSettings.dns2;
    pthread_mutex_unlock(&mx_EEPROM);

    set_ip_mask_gateway(st.ip, st.netmask, st.gateway);
    publish_addresses(st.ip, st.netmask, st.gateway);
    publish_broadcast();
    if (write_resolv_conf(RESOLV_CONF_PATH, dns1, dns2) < 0) {
        print_red("Create /tmp/resolv.conf failed!!!\n");
        return -1;
    }
    return 0;
}

void dhcp_acquire_address()
{
    if (read_dhcp_setting() != 0) {
        eth_link_monitor();
        if (read_link_flag()) {
            printf("DHCP Start ...\n");
            shell_run("udhcpc -i eth0 -n -R", "");
        } else {
            apply_static_fallback();
        }
        uint32_t ip = 0;
        uint32_t netmask = 0;
        uint32_t gateway = 0;
        sys_get_ip_addr(&ip);
        sys_get_netmask_addr(&netmask);
        sys_get_gateway_addr(&gateway);
        printf("### dhcp ip =%08X\n", ip);
        publish_addresses(ip, netmask, gateway);
        if (ip == 0) {
            StaticAddress st = read_static_address();
            set_ip_mask_gateway(st.ip, st.netmask, st.gateway);
            printf("DHCP fail,so setting default ip %s!\n", ip_to_str(st.ip));
            publish_addresses(st.ip, st.netmask, st.gateway);
        }
    }
    publish_broadcast();
}

int eth_link_monitor()
{
    // The link is sampled ten times a second for the life of the process;
    // one control socket kept for it costs nothing, a new one each time
    // dominates the idle load of the main thread.
    static int link_fd = -1;
    if (link_fd < 0)
        link_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (link_fd < 0) {
        printf("Cannot get control socket");
        return -1;
    }
    struct ethtool_value link = {};
    link.cmd = ETHTOOL_GLINK;
    struct ifreq ifr;
    iface_request(&ifr);
    ifr.ifr_data = reinterpret_cast<char *>(&link);
    int rc = ioctl(link_fd, SIOCETHTOOL, &ifr);
    int err = errno;
    if (rc < 0) {
        if (err == EOPNOTSUPP)
            return 0; // a driver that cannot tell leaves the state alone
        printf("Cannot get link status");
        return -1;
    }
    if (link.data != 0 && LastLinkState != 1)
        link_connected();
    else if (link.data == 0 && LastLinkState != 0)
        link_disconnected();
    return 0;
}

namespace
{

// Link notifications of the kernel: sampling only when something changed
// keeps an idle board's main thread asleep instead of asking the driver ten
// times a second, while a pulled cable is still seen within one period.
int LinkEventFd = -2; // -2: not opened yet
bool LinkEventPending = false;
uint64_t LinkIdleSampleDue = 0;

// Reads every queued notification; true when there was one.
bool drain_link_events()
{
    int fd = eth_link_event_fd();
    if (fd < 0)
        return false;
    bool any = false;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        // A full receive queue drops notifications and says so: the link
        // may have changed unseen, so that counts as one.
        if (n > 0 || (n < 0 && errno == ENOBUFS))
            any = true;
        else
            return any;
    }
}

} // namespace

int eth_link_event_fd()
{
    if (LinkEventFd == -2) {
        LinkEventFd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        struct sockaddr_nl addr = {};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = RTMGRP_LINK;
        if (LinkEventFd >= 0 &&
            bind(LinkEventFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            close(LinkEventFd);
            LinkEventFd = -1;
        }
    }
    return LinkEventFd;
}

void eth_link_poll(bool notified)
{
    if (notified && drain_link_events())
        LinkEventPending = true;
    uint64_t now = get_time_ms();
    if (now < LinkPollDeadline)
        return;
    if (eth_link_event_fd() >= 0 && !LinkEventPending && now < LinkIdleSampleDue)
        return;
    LinkPollDeadline = now + LINK_POLL_PERIOD_MS;
    LinkIdleSampleDue = now + LINK_IDLE_SAMPLE_MS;
    LinkEventPending = false;
    eth_link_monitor();
}

void read_current_addresses(uint32_t *ip, uint32_t *netmask, uint32_t *gateway, uint32_t *broadcast)
{
    pthread_mutex_lock(&mx_Runtime);
    *ip = CurrentIp;
    *netmask = CurrentNetmask;
    *gateway = CurrentGateway;
    *broadcast = CurrentBroadcast;
    pthread_mutex_unlock(&mx_Runtime);
}
