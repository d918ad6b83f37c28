/* Loaded into an ARM gateway that the board runs through qemu-user.
 *
 * qemu-user (Debian's 7.2) does not translate the ethtool request: the
 * gateway's link query (SIOCETHTOOL, ETHTOOL_GLINK) fails with ENOSYS, so
 * the link of an emulated board would never come up. This stand-in answers
 * that one request, and only when the emulator refused it, from the
 * interface's running flag (SIOCGIFFLAGS, which the emulator translates);
 * on the simulator's veth pair that flag follows the carrier, exactly as
 * the driver's link answer does. Everything else goes to the C library
 * untouched, and the gateway itself is not changed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef int (*ioctl_fn)(int, unsigned long, void *);

/* The board's other programs are native ones: the preload must not reach
 * the shell commands the gateway starts. */
__attribute__((constructor)) static void drop_preload(void)
{
    unsetenv("LD_PRELOAD");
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
    struct ifreq flags;
    memset(&flags, 0, sizeof flags);
    memcpy(flags.ifr_name, ifr->ifr_name, sizeof flags.ifr_name);
    if (real(fd, SIOCGIFFLAGS, &flags) < 0)
        return -1;
    link.data = (flags.ifr_flags & IFF_RUNNING) ? 1u : 0u;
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
