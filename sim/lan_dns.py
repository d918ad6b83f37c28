"""Name and address service of a simulated board's LAN: dnsmasq on the
LAN's second address, for the tests' peers and for sim/boot."""

import subprocess
import threading

from board import LAN_IP, LAN_IP2


def start_dnsmasq(board, *options, dhcp=True):
    """dnsmasq in the board's LAN: DHCP for 192.168.127.100-150 (router .254,
    name server .1) unless dhcp=False, DNS on .1 with the extra options
    (e.g. "--address=/cloud.test/10.1.2.3"). Returns once it serves; its
    log lines keep arriving in proc.log."""
    argv = ["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
            "--interface=br0", "--listen-address=%s" % LAN_IP2, "--log-facility=-",
            "--pid-file=", "--dhcp-leasefile=/dev/null", "--conf-file=/dev/null"]
    if dhcp:
        argv += ["--dhcp-range=192.168.127.100,192.168.127.150,255.255.255.0,1h",
                 "--dhcp-option=3,%s" % LAN_IP, "--dhcp-option=6,%s" % LAN_IP2]
    proc = board.lan_popen(argv + list(options), stderr=subprocess.PIPE, text=True)
    proc.log = []
    started = threading.Event()

    def collect():
        for line in proc.stderr:
            proc.log.append(line)
            if "started" in line:
                started.set()

    threading.Thread(target=collect, daemon=True).start()
    if not started.wait(10):
        raise RuntimeError("dnsmasq did not start: %s" % "".join(proc.log))
    return proc
