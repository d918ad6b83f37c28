"""The simulated board is sealed off: it changes nothing of this machine (its
clock, network, root, processes, mounts, IPC), sees nothing of it, and
everything it made is gone after it stops, even when its owner crashed."""

import datetime
import json
import os
import re
import subprocess
import sys
import textwrap
import time

from conftest import REPO_DIR
import board as sim

HOST_FILES = ("/tmr.ini", "/tmr-work-mode.ini", "/tmr-modbus.ini", "/fw.bin", "/log")


def host_state():
    def out(argv):
        return subprocess.run(argv, capture_output=True, text=True, check=True).stdout

    with open("/proc/sysvipc/msg") as f:
        queues = f.read()
    return {
        "links": re.sub(r"\s+", " ", out(["ip", "-o", "link", "show"])),
        "addrs": out(["ip", "-o", "addr", "show"]),
        "routes": out(["ip", "route", "show", "table", "all"]),
        "files": [p for p in HOST_FILES if os.path.lexists(p)],
        "queues": queues,
        "hostname": os.uname().nodename,
    }


def clock_skew():
    """Real-time minus monotonic clock: changes only when the clock is set."""
    return time.time() - time.monotonic()


def mounts_under(path):
    with open("/proc/self/mountinfo") as f:
        return [line for line in f if path in line]


def test_intrusive_board_changes_nothing_of_this_machine(board_factory):
    before, skew = host_state(), clock_skew()
    # The gateway sets the MAC and the clock from the RTC (the board's clock
    # starts at 1970), runs the link watch and DHCP; on top of that the board's
    # own tools set an address, a default route and the real clock.
    b = board_factory(mode=3, clock=datetime.datetime(1970, 1, 1))
    b.wait_console(r"\[RTC set to System\] date -s", timeout=15)
    assert b.board_clock().year > 2000
    for argv in (["ifconfig", "eth0", sim.BOARD_IP, "netmask", "255.255.255.0"],
                 ["route", "add", "default", "gw", sim.LAN_IP],
                 ["ifconfig", "eth0", "hw", "ether", "02:00:00:00:00:99"]):
        assert b.board_exec(argv).returncode == 0, argv
    assert " UG " in b.board_exec(["route", "-n"]).stdout
    # BusyBox's own date would set the real clock: the board has no right to.
    r = b.board_exec(["busybox", "date", "-s", "2001.01.01-00:00:00"])
    assert "can't set date: Operation not permitted" in r.stderr
    run_dir = b.run_dir
    assert host_state() == before
    assert mounts_under(run_dir) == []
    gw = b.gateway_pid()
    for ns in ("mnt", "pid", "net", "ipc", "uts"):
        assert os.readlink("/proc/%d/ns/%s" % (gw, ns)) != os.readlink("/proc/self/ns/" + ns)
    assert os.readlink("/proc/%d/root" % gw) == b.root

    b.close()
    assert host_state() == before
    assert abs(clock_skew() - skew) < 1.0
    assert mounts_under(run_dir) == []
    assert sim.run_dir_processes(run_dir, None) == []
    assert not os.path.exists(run_dir)


def test_board_sees_only_its_own_files_processes_and_rights(board_factory):
    b = board_factory(mode=0)
    b.wait_console(r"\[MODE\]", timeout=15)
    listing = b.board_exec(["ls", "/"]).stdout.split()
    assert set(listing) <= {"bin", "dev", "etc", "lib", "lib64", "log", "proc", "sbin", "sys",
                            "tmp", "usr", "var", "web", "tmr-work-mode.ini", "tmr.ini"}
    found = b.board_exec(["find", "/", "-path", "/proc", "-prune", "-o", "-path", "/sys",
                          "-prune", "-o", "-type", "f", "-perm", "-100", "-print"]).stdout.split()
    programs = {p for p in found if not re.match(r"/(usr/)?lib(64)?/", p)}
    stand_ins = {"/bin/ps", "/bin/date", "/bin/nslookup", "/sbin/init", "/sbin/reboot",
                 "/usr/sbin/ntpdate", "/usr/share/udhcpc/default.script"}
    assert programs == stand_ins | {"/bin/busybox", "/usr/sbin/ethtool", "/usr/bin/gateway"}
    # Shared libraries only, and read-only.
    r = b.board_exec(["sh", "-c", "echo x > /lib/x86_64-linux-gnu/libc.so.6"])
    assert r.returncode != 0
    commands = [line.split(None, 4)[4] for line in b.board_exec(["ps"]).stdout.splitlines()[1:]]
    assert all(c.split()[0] in ("/bin/sh", "/usr/bin/gateway") for c in commands), commands
    status = b.board_exec(["cat", "/proc/self/status"]).stdout
    bounding = int(re.search(r"CapBnd:\s*([0-9a-f]+)", status).group(1), 16)
    launcher = sim_launcher()
    assert bounding == sum(1 << launcher.CAP_NUMBERS[c] for c in launcher.KEPT_CAPS)
    assert b.board_exec(["hostname"]).stdout.strip() == "board"
    assert b.board_exec(["env"]).stdout.split() == ["HOME=/", "TERM=vt100",
                                                   "PATH=/bin:/sbin:/usr/bin:/usr/sbin"] or \
        "PATH=/bin:/sbin:/usr/bin:/usr/sbin" in b.board_exec(["env"]).stdout


def sim_launcher():
    sys.path.insert(0, os.path.join(REPO_DIR, "sim"))
    import launcher
    return launcher


def test_boards_side_by_side_each_in_its_own_lan(board_factory):
    boards = [board_factory(mode=0), board_factory(mode=0)]
    for b in boards:
        b.line("ttyS5").read_until("AT Command Ready\r\n\r\n", timeout=15)
        b.board_exec(["ifconfig", "eth0", sim.BOARD_IP, "netmask", "255.255.255.0"], check=True)
    for b in boards:
        r = b.lan_exec(["busybox", "ping", "-c", "1", "-W", "5", sim.BOARD_IP])
        assert ", 0% packet loss" in r.stdout
        neighbours = b.lan_exec(["ip", "neigh", "show", "dev", "br0"]).stdout
        assert len([n for n in neighbours.splitlines() if "lladdr" in n]) == 1
    a, c = boards
    a.line("ttyS5").write("AT\r")
    a.line("ttyS5").read_until("OK", timeout=5)
    assert c.line("ttyS5").read(timeout=0.3) == b""
    assert a.gateway_pid() != c.gateway_pid()


CRASHING_OWNER = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, %r)
    from board import Board
    b = Board(mode="TMR-QA310", binary=%r)
    b.boot()
    b.wait_console(r"\\[MODE\\]", timeout=15)
    print(json.dumps([b.run_dir, b.lan_pid, b.run.init_pid]), flush=True)
    sys.stdin.read()
""")


def test_board_of_a_killed_owner_dies_and_is_cleaned_up(gateway_binary):
    owner = subprocess.Popen([sys.executable, "-c", CRASHING_OWNER % (
        os.path.join(REPO_DIR, "sim"), gateway_binary)], stdin=subprocess.PIPE,
        stdout=subprocess.PIPE, text=True)
    run_dir, lan_pid, init_pid = json.loads(owner.stdout.readline())
    lan_inode = sim.netns_inode(lan_pid)
    assert sim.run_dir_processes(run_dir, lan_inode)
    owner.kill()
    owner.wait()
    deadline = time.monotonic() + 10
    while sim.run_dir_processes(run_dir, lan_inode) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert sim.run_dir_processes(run_dir, lan_inode) == []
    assert not os.path.exists("/proc/%d" % init_pid)
    sim.clean_stale()  # another test's board may have cleaned it already
    assert not os.path.exists(run_dir)
