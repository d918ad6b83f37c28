"""sim/boot as people run it: the banner names the services of the mode asked
for, a gateway that ends ends sim/boot with its status, the run's console
is kept, a board can have its own MAC and fixed ports, and a changed board
address keeps the forwards working or is said to leave them behind."""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import REPO_DIR
from runs import RUN_DIR

SIM_BOOT = os.path.join(REPO_DIR, "sim", "boot")
GWFIND = os.path.join(REPO_DIR, "tools", "gwfind")
BANNER_END = "Ctrl-C shuts the board down"


class SimBoot:
    """One sim/boot run: its output as it comes, Ctrl-C, its status."""

    def __init__(self, binary, *args):
        env = dict(os.environ, GATEWAY_BIN=binary)
        self.proc = subprocess.Popen([SIM_BOOT] + [str(a) for a in args], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=env, bufsize=1)
        self.out = ""

    def read_until(self, pattern, timeout=90):
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.out):
            assert time.monotonic() < deadline, "no %r in:\n%s" % (pattern, self.out)
            line = self.proc.stdout.readline()
            if not line:
                assert re.search(pattern, self.out), "sim/boot ended:\n%s" % self.out
                break
            self.out += line
        return self.out

    def wait(self, timeout=60):
        rest, _ = self.proc.communicate(timeout=timeout)
        self.out += rest
        return self.proc.returncode

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)
        return self.wait()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def sim_boot(gateway_binary):
    runs = []

    def start(*args):
        r = SimBoot(gateway_binary, *args)
        runs.append(r)
        return r

    yield start
    for r in runs:
        r.close()


def free_port_base(span=8):
    """A base with `span` free TCP and UDP ports on 127.0.0.1."""
    for _ in range(50):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        base = s.getsockname()[1]
        s.close()
        if base + span > 65535:
            continue
        try:
            for p in range(base, base + span):
                for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                    t = socket.socket(socket.AF_INET, kind)
                    t.bind(("127.0.0.1", p))
                    t.close()
            return base
        except OSError:
            continue
    pytest.fail("no free port range")


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, body


@pytest.mark.parametrize("mode, listed, absent", [
    (1, ["virtual COM port of ttyS5", "virtual COM port of ttyS10"],
     ["web site", "Modbus TCP", "discovery", "TFTP", "ttyS6 bridge"]),
    (0, ["configuration web site", "ttyS6 bridge", "discovery", "TFTP firmware"],
     ["Modbus TCP", "virtual COM"]),
])
def test_banner_lists_only_the_services_of_the_mode(sim_boot, mode, listed, absent):
    mac = "02:00:00:00:01:0%d" % mode
    r = sim_boot(mode, "--mac", mac)
    out = r.read_until(BANNER_END)
    for what in listed:
        assert what in out, (what, out)
    for what in absent:
        assert what not in out, (what, out)
    assert "MAC %s" % mac.upper() in out
    assert r.interrupt() == 0
    kept = os.path.join(RUN_DIR, "last-console-02000000010%d.log" % mode)
    assert "The console log of this run is kept in %s." % kept in r.out
    with open(kept) as f:
        assert "[TALMERION] System up..." in f.read()


@pytest.mark.parametrize("mode, status", [("TMR-NOSUCH", 255), (2, 0)])
def test_a_gateway_that_ends_ends_sim_boot_with_its_status(sim_boot, mode, status):
    r = sim_boot(mode, "--mac", "02:00:00:00:02:%02X" % status)
    assert r.wait(90) == status, r.out
    assert re.search(r"The gateway ended \(exit, status %d\); sim/boot ends with status %d\." % (
        status, status), r.out), r.out


def test_own_mac_fixed_ports_and_an_address_that_changes(sim_boot):
    base = free_port_base()
    mac = "02:00:00:00:03:01"
    r = sim_boot(3, "--mac", mac, "--port-base", base)
    out = r.read_until(BANNER_END)
    assert "tcp 80         127.0.0.1:%d  configuration web site" % base in out, out
    assert "tcp 502        127.0.0.1:%d  Modbus TCP" % (base + 1) in out, out
    assert "udp 9000       127.0.0.1:%d  discovery" % (base + 6) in out, out
    assert "tftp 127.0.0.1 %d -m binary" % (base + 7) in out, out
    # The discovery forward finds this board by its own MAC.
    find = [sys.executable, GWFIND, "-a", "127.0.0.1", "-p", str(base + 6), "-r", "0",
            "-b", "127.0.0.1", "-w", "3"]
    shown = subprocess.run(find + ["show", mac.replace(":", "-")], capture_output=True,
                           text=True, timeout=30)
    assert shown.returncode == 0, shown.stderr
    # A new address in the LAN: the board restarts with it, and the forwards follow.
    s = subprocess.run(find + ["set", mac.replace(":", "-"), "--ip", "192.168.127.60",
                               "--restart-wait", "60"], capture_output=True, text=True,
                       timeout=90)
    assert s.returncode == 0, (s.stdout, s.stderr)
    assert re.search(r"(?m)^IP Address +192\.168\.127\.60$", s.stdout), s.stdout
    r.read_until(r"The board's address is now 192\.168\.127\.60 \(was 192\.168\.127\.253\): "
                 r"the forwards follow it\.")
    status, body = get(base, "/status.json")
    assert status == 200 and json.loads(body)["board"]["ip"] == "192.168.127.60"
    # One outside the LAN: said plainly.
    s = subprocess.run(find + ["set", mac.replace(":", "-"), "--ip", "10.9.8.7", "--netmask",
                               "255.255.255.0", "--gateway", "10.9.8.1", "--no-wait"],
                       capture_output=True, text=True, timeout=30)
    assert s.returncode == 0, s.stderr
    r.read_until(r"The board's address is now 10\.9\.8\.7 \(was 192\.168\.127\.60\), outside the "
                 r"LAN 192\.168\.127\.0/24: the forwards cannot reach it")
    assert r.interrupt() == 0


def test_a_taken_port_of_the_base_is_an_error(sim_boot):
    base = free_port_base()
    hold = socket.socket()
    hold.bind(("127.0.0.1", base + 1))
    hold.listen(1)
    try:
        r = sim_boot(3, "--mac", "02:00:00:00:04:01", "--port-base", base)
        assert r.wait(90) == 2, r.out
        assert "port %d of this machine is taken" % (base + 1) in r.out, r.out
    finally:
        hold.close()
