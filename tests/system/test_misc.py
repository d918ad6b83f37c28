"""The maintenance thread and the board housekeeping on the simulated board:
the three maintenance sockets, the status LED, the reset button and the
watchdog."""

import os
import subprocess
import time

import pytest

from test_devices import wait_for

MISC_BANNER = r"\033\[43m>> Misc Thread \.\.\.\033\[40m"
# (protocol table of /proc/<pid>/net, port); TCP only counts while listening.
MISC_SOCKETS = {("udp", 9000), ("udp", 69), ("tcp", 80)}
TCP_LISTEN = "0A"


def gateway_sockets(b):
    """(protocol, local port) of every IPv4 socket the gateway holds, TCP
    ones only while listening: read from the kernel's tables of its network
    namespace, matched by inode against the gateway's descriptors."""
    pid = b.gateway_pid()
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    found = set()
    for proto in ("udp", "tcp"):
        with open("/proc/%d/net/%s" % (pid, proto)) as f:
            for row in f.read().splitlines()[1:]:
                cols = row.split()
                port = int(cols[1].split(":")[1], 16)
                if cols[9] in inodes and (proto == "udp" or cols[3] == TCP_LISTEN):
                    found.add((proto, port))
    return found


# ---------------------------------------------------------------- sockets

@pytest.mark.parametrize("mode", [0, 3, 100])
def test_maintenance_sockets_open_in_modes_with_the_thread(static_board, mode):
    b = static_board(mode=mode)
    b.wait_console(MISC_BANNER, timeout=15)
    assert wait_for(lambda: MISC_SOCKETS <= gateway_sockets(b), 5, "maintenance sockets")
    # The thread serves them: a web connection is accepted (the web site
    # itself answers as far as it is built).
    s = b.lan_connect(80)
    s.close()
    b.wait_console(r">>>Accept \[192\.168\.127\.254:\d+\], connection established: \[1/10\]",
                   timeout=5)


def test_no_maintenance_sockets_in_virtual_com_port_mode(board_factory):
    b = board_factory(mode=1)
    b.wait_console(r"TMR Virtaul COM Port Start", timeout=15)
    b.wait_console(r"> Virtual COM Port Telent Thread", timeout=5)
    assert not MISC_SOCKETS & gateway_sockets(b)
    assert "Misc Thread" not in b.console_text()


PORT_HOLDER = r"""
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
/* Takes UDP 9000 on any address, then becomes the gateway: the port is
   taken before the gateway's maintenance thread starts. */
int main(int argc, char **argv)
{
    (void)argc;
    struct sockaddr_in a = {0};
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    a.sin_family = AF_INET;
    a.sin_port = htons(9000);
    if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof(a)) != 0)
        return 99;
    argv[0] = "/usr/bin/gateway";
    execv(argv[0], argv);
    return 98;
}
"""


@pytest.fixture(scope="session")
def port_holder(tmp_path_factory):
    d = tmp_path_factory.mktemp("holder")
    src = d / "holder.c"
    src.write_text(PORT_HOLDER)
    subprocess.run(["cc", "-static", "-O1", "-o", str(d / "holder"), str(src)], check=True)
    return (d / "holder").read_bytes()


def test_taken_discovery_port_ends_the_process_with_status_0(board_factory, port_holder):
    # The board's start-up runs /fw.bin in place of the installed program.
    b = board_factory(mode=3, boot=False)
    b.write_file("/fw.bin", port_holder)
    os.chmod(b.path("/fw.bin"), 0o755)
    b.boot()
    assert b.wait_exit(15) == 0
    console = b.console_text()
    assert "\033[31msd_search failed\r\n" in console
    assert "Misc Thread" not in console
