/* Loaded into an ARM gateway that the board runs through qemu-user.
 *
 * qemu-user (Debian's 7.2) does not translate the ethtool request: the
 * gateway's link query (SIOCETHTOOL, ETHTOOL_GLINK) fails with ENOSYS, so
 * the link of an emulated board would never come up. This stand-in answers
 * that one request, and only when the emulator refused it, with the
 * interface's carrier as the kernel reports it over rtnetlink (IFLA_CARRIER,
 * which the emulator passes on): the same state the driver's link answer
 * gives. The running flag is no substitute: right after the interface comes
 * up it can show a link that has no carrier until the kernel has settled
 * the interface's operational state. Everything else goes to the C library
 * untouched, and the gateway itself is not changed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

typedef int (*ioctl_fn)(int, unsigned long, void *);

/* The board's other programs are native ones: the preload must not reach
 * the shell commands the gateway starts. */
__attribute__((constructor)) static void drop_preload(void)
{
    unsetenv("LD_PRELOAD");
}

/* The carrier of interface `name` (0 or 1), or -1 when the kernel's
 * answer cannot be had. */
static int carrier_of(const char *name)
{
    struct {
        struct nlmsghdr nh;
        struct ifinfomsg ifi;
        char attrs[RTA_SPACE(IFNAMSIZ)];
    } req;
    memset(&req, 0, sizeof req);
    size_t name_len = strnlen(name, IFNAMSIZ - 1) + 1;
    struct rtattr *rta = (struct rtattr *)req.attrs;
    rta->rta_type = IFLA_IFNAME;
    rta->rta_len = (unsigned short)RTA_LENGTH(name_len);
    memcpy(RTA_DATA(rta), name, name_len - 1);
    req.nh.nlmsg_len = (uint32_t)(NLMSG_LENGTH(sizeof req.ifi) + RTA_SPACE(name_len));
    req.nh.nlmsg_type = RTM_GETLINK;
    req.nh.nlmsg_flags = NLM_F_REQUEST;
    req.nh.nlmsg_seq = 1;
    req.ifi.ifi_family = AF_UNSPEC;

    int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0)
        return -1;
    /* The kernel answers at once; the limit only keeps a lost answer from
     * holding the gateway's link poll. */
    struct timeval limit = {1, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int carrier = -1;
    static char reply[8192]; /* the gateway's link poll is one thread */
    if (send(sock, &req, req.nh.nlmsg_len, 0) == (ssize_t)req.nh.nlmsg_len) {
        ssize_t n = recv(sock, reply, sizeof reply, 0);
        struct nlmsghdr *nh = (struct nlmsghdr *)reply;
        if (n > 0 && NLMSG_OK(nh, (uint32_t)n) && nh->nlmsg_type == RTM_NEWLINK) {
            struct ifinfomsg *ifi = NLMSG_DATA(nh);
            int len = (int)IFLA_PAYLOAD(nh);
            for (struct rtattr *a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                if (a->rta_type == IFLA_CARRIER && RTA_PAYLOAD(a) >= 1)
                    carrier = *(unsigned char *)RTA_DATA(a) != 0;
            }
        }
    }
    close(sock);
    return carrier;
}

static int stand_in(ioctl_fn real, int fd, unsigned long request, void *arg)
{
    int rc = real(fd, request, arg);
    if (rc == 0 || errno != ENOSYS || request != SIOCETHTOOL || arg == NULL)
        return rc;
    struct ifreq *ifr = arg;
    struct ethtool_value link;
    memcpy(&link, ifr->ifr_data, sizeof link);
    if (link.cmd != ETHTOOL_GLINK) {
        errno = ENOSYS;
        return -1;
    }
    char name[IFNAMSIZ];
    memcpy(name, ifr->ifr_name, sizeof name);
    name[IFNAMSIZ - 1] = '\0';
    int carrier = carrier_of(name);
    if (carrier < 0) {
        errno = ENOSYS;
        return -1;
    }
    link.data = (uint32_t)carrier;
    memcpy(ifr->ifr_data, &link, sizeof link);
    return 0;
}

/* One entry point per name the C library exports the call under (a program
 * built with 64-bit time calls the second); each finds the next one of its
 * own name on first use. */
#define STAND_IN_ENTRY(name)                                                                       \
    int name(int fd, unsigned long request, ...)                                                   \
    {                                                                                              \
        static ioctl_fn real;                                                                      \
        va_list ap;                                                                                \
        va_start(ap, request);                                                                     \
        void *arg = va_arg(ap, void *);                                                            \
        va_end(ap);                                                                                \
        if (real == NULL)                                                                          \
            real = (ioctl_fn)dlsym(RTLD_NEXT, #name);                                              \
        return stand_in(real, fd, request, arg);                                                   \
    }

int __ioctl_time64(int fd, unsigned long request, ...);
STAND_IN_ENTRY(ioctl)
STAND_IN_ENTRY(__ioctl_time64)
