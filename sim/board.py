#!/usr/bin/python3
"""The simulated board: the unmodified gateway booted off the hardware.

A Board is one board with its own root file system (kept across its reboots,
like flash; /tmp emptied at each boot), its serial lines (pseudo-terminals
whose other ends the Board holds), its console log, its devices (sim/devices.py)
and its LAN: a network namespace of its own joined to the board's eth0 by a
veth pair, where the peers of the tests run.

Isolation: the board's init and everything it starts run chrooted into the
board root, in new mount, PID, network, IPC and UTS namespaces, with the
clock, reboot, mount, chroot, module and raw-device capabilities dropped from
the bounding set, and with the board's PATH only. The binaries inside are the
board's (BusyBox, ethtool, the gateway, small stand-in scripts); this
machine's shared libraries are bound in read-only, nothing else of it is
reachable. No network interface is ever created in this machine's namespace:
the veth pair is made directly inside the two namespaces. Every process of a
board dies with the Board's owner process (a life pipe, see launcher.py).

Runs live under sim/run/<owner pid>-<n>/ (or $GWSIM_RUN_DIR): the board
root, console.log, and the launcher configurations.

CLI:
  board.py boot [MODE] [--ini FILE] [--modbus-ini FILE] [--binary PATH] [--keep]
  board.py clean          remove what crashed runs left behind
"""

import argparse
import atexit
import ctypes
import datetime
import itertools
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time

SIM_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(SIM_DIR)
RUN_DIR = os.environ.get("GWSIM_RUN_DIR", os.path.join(SIM_DIR, "run"))
ROOTFS_DIR = os.path.join(SIM_DIR, "rootfs")
LAUNCHER = os.path.join(SIM_DIR, "launcher.py")
PYTHON = "/usr/bin/python3"
BUSYBOX = "/usr/bin/busybox"
ETHTOOL = "/usr/sbin/ethtool"

# Mode numbers as the README and sim/boot accept them, and their mode strings.
MODES = {0: "TMR-QA310", 1: "TMR-QAC310", 2: "TMR-QAM310", 3: "TMR-QAM330",
         100: "CUS-HALCOR"}
WEB_DIRS = ("QA310", "QAC310", "QAM310", "QAM330", "hc_web")
SERIAL_LINES = ("ttyS5", "ttyS6", "ttyS10")

BOARD_IP = "192.168.127.253"  # the board's default static address
LAN_IP = "192.168.127.254"    # the board's default gateway
LAN_BRIDGE_MAC = "02:00:00:00:7f:fe"  # locally administered
LAN_IP2 = "192.168.127.1"     # a second LAN address for peers
LAN_PREFIX = 24

# BusyBox applets the board has; ps, date, nslookup, reboot and ntpdate are
# stand-ins (sim/rootfs) and so are missing here. Clock, reboot, mount and
# device tools are left out on purpose.
APPLETS = (
    "sh ash cat rm ls du head tail sync sleep usleep ping ftpput ftpget ifconfig route ip "
    "udhcpc killall chmod chown echo printf grep egrep fgrep sed awk mkdir rmdir mv cp ln kill "
    "pidof test [ [[ true false tr cut wc sort uniq tee touch find xargs expr basename dirname "
    "env uname hostname id whoami stat readlink realpath df free uptime netstat nc telnet wget "
    "tftp arp arping traceroute top hexdump od xxd md5sum seq which vi less more gzip gunzip "
    "tar timeout time yes"
).split()

# Host device nodes the board sees (bound onto empty files of its /dev).
DEV_NODES = ("null", "zero", "urandom", "random", "tty")

BOARD_ENV = {"PATH": "/bin:/sbin:/usr/bin:/usr/sbin", "HOME": "/", "TERM": "vt100"}

CLONE_NEWNET = 0x40000000
START_TIMEOUT_S = 10.0   # launcher and namespace set-up
POLL_S = 0.05            # supervisor and console waits sleep this long per pass
DRAIN_TIMEOUT_S = 2.0    # console bytes still in the pty when the board ends
STALE_UNOWNED_S = 60.0   # a run directory without owner file this old is a crash's

_libc = ctypes.CDLL(None, use_errno=True)
_ids = itertools.count(1)
_live_boards = set()
_live_lock = threading.Lock()


class BoardError(Exception):
    pass


def default_binary():
    return os.environ.get("GATEWAY_BIN") or os.path.join(REPO_DIR, "build", "gateway")


def mode_string(mode):
    """Text of the work-mode file: a mode number, a mode string or None."""
    if mode is None or isinstance(mode, str):
        return mode
    return MODES[int(mode)]


# ---------------------------------------------------------------- libraries

LIB_DIRS = ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64",
            "/lib", "/usr/lib")


def elf_deps(path):
    """(interpreter or None, [needed sonames]) of a 64-bit little-endian ELF
    file, read from its headers: the program itself is never run."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise BoardError("%s: not a 64-bit little-endian ELF file" % path)
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    interp, dynamic, loads = None, None, []
    for i in range(phnum):
        p_type, _, p_offset, p_vaddr, _, p_filesz = struct.unpack_from(
            "<IIQQQQ", data, phoff + i * phentsize)
        if p_type == 3:
            interp = data[p_offset:p_offset + p_filesz].split(b"\0")[0].decode()
        elif p_type == 2:
            dynamic = (p_offset, p_filesz)
        elif p_type == 1:
            loads.append((p_vaddr, p_offset, p_filesz))
    if dynamic is None:
        return interp, []
    needed, strtab = [], None
    for off in range(dynamic[0], dynamic[0] + dynamic[1], 16):
        tag, val = struct.unpack_from("<qQ", data, off)
        if tag == 0:
            break
        if tag == 1:
            needed.append(val)
        elif tag == 5:
            strtab = val
    for vaddr, offset, size in loads:
        if vaddr <= strtab < vaddr + size:
            strtab = strtab - vaddr + offset
            break
    names = [data[strtab + n:data.index(b"\0", strtab + n)].decode() for n in needed]
    return interp, names


def lib_closure(binaries):
    """Host paths of every shared library the binaries load, with their
    loader."""
    found, todo = set(), list(binaries)
    while todo:
        interp, needed = elf_deps(todo.pop())
        if interp and interp not in found:
            found.add(interp)
        for name in needed:
            path = next((os.path.join(d, name) for d in LIB_DIRS
                         if os.path.exists(os.path.join(d, name))), None)
            if path is None:
                raise BoardError("shared library %s not found" % name)
            if path not in found:
                found.add(path)
                todo.append(path)
    return sorted(found)


def mirror_path(root, path, binds):
    """Lays out a host file's path in the board root: the same directories
    and symbolic links, and an empty file where the real file is bound."""
    parts = path.strip("/").split("/")
    cur = ""
    for i, part in enumerate(parts):
        cur += "/" + part
        if os.path.islink(cur):
            target = os.readlink(cur)
            if not os.path.lexists(root + cur):
                os.symlink(target, root + cur)
            resolved = target if target.startswith("/") else \
                os.path.normpath(os.path.join(os.path.dirname(cur), target))
            rest = "/".join(parts[i + 1:])
            return mirror_path(root, resolved + ("/" + rest if rest else ""), binds)
        if i < len(parts) - 1:
            os.makedirs(root + cur, exist_ok=True)
    if not os.path.exists(root + cur):
        open(root + cur, "w").close()
    binds.append([cur, cur, True])


# ---------------------------------------------------------------- processes

def proc_start_time(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def netns_inode(pid):
    try:
        return os.stat("/proc/%d/ns/net" % pid).st_ino
    except OSError:
        return None


def kill_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def pids_where(test):
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) != os.getpid():
            try:
                if test(int(name)):
                    out.append(int(name))
            except OSError:
                pass
    return out


def run_dir_processes(run_dir, lan_inode):
    """Processes of a run: chrooted into its root, in its LAN, or launched
    with its configuration."""
    root = os.path.join(run_dir, "root")

    def belongs(pid):
        if lan_inode is not None and netns_inode(pid) == lan_inode:
            return True
        if os.readlink("/proc/%d/root" % pid).startswith(root):
            return True
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return run_dir.encode() + b"/" in f.read()

    return pids_where(belongs)


def clean_stale(run_base=RUN_DIR):
    """Removes the runs whose owner process is gone (a crash, SIGKILL), with
    any process still left of them. Returns the removed run directories."""
    removed = []
    if not os.path.isdir(run_base):
        return removed
    for name in os.listdir(run_base):
        run_dir = os.path.join(run_base, name)
        try:
            with open(os.path.join(run_dir, "owner")) as f:
                pid, start, lan_inode = (f.read().split() + ["", "", ""])[:3]
        except OSError:
            # A run being made has no owner file for a moment.
            try:
                if time.time() - os.stat(run_dir).st_mtime < STALE_UNOWNED_S:
                    continue
            except OSError:
                continue
            pid, start, lan_inode = "0", "", ""
        if pid.isdigit() and int(pid) and proc_start_time(int(pid)) == start:
            continue
        kill_pids(run_dir_processes(run_dir, int(lan_inode) if lan_inode.isdigit() else None))
        shutil.rmtree(run_dir, ignore_errors=True)
        removed.append(run_dir)
    return removed


def socket_in_netns(pid, family, kind):
    """A socket of the network namespace of process `pid`. setns moves only
    the calling thread, so a short-lived thread makes the socket."""
    result = {}

    def make():
        try:
            fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(fd)
            result["sock"] = socket.socket(family, kind)
        except OSError as err:
            result["err"] = err

    t = threading.Thread(target=make)
    t.start()
    t.join()
    if "err" in result:
        raise result["err"]
    return result["sock"]


# ---------------------------------------------------------------- serial lines

class SerialLine:
    """One serial line of the board: the simulator's end of its pty."""

    def __init__(self, name):
        self.name = name
        self.master, self.slave = os.openpty()
        # The board end stays open here too, so the line never hangs up while
        # the gateway has it closed (between boots).
        os.set_blocking(self.master, False)
        self.slave_path = os.ttyname(self.slave)
        self.initial_attrs = termios.tcgetattr(self.slave)
        # Bytes read_until took from the line beyond its match; the next read
        # hands them out first, so nothing the board sent is lost.
        self.pending = b""

    def reset(self):
        """Line as after power-on: default settings, nothing pending."""
        termios.tcsetattr(self.slave, termios.TCSANOW, self.initial_attrs)
        termios.tcflush(self.slave, termios.TCIOFLUSH)
        self.pending = b""

    def termios(self):
        """[iflag, oflag, cflag, lflag, ispeed, ospeed, cc] as the board set them."""
        return termios.tcgetattr(self.slave)

    def write(self, data):
        if isinstance(data, str):
            data = data.encode()
        while data:
            select.select([], [self.master], [], 1.0)
            try:
                data = data[os.write(self.master, data):]
            except BlockingIOError:
                pass

    def read(self, timeout=0.2):
        """What arrives within `timeout` seconds of quiet."""
        out, self.pending = self.pending, b""
        while select.select([self.master], [], [], timeout)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except (BlockingIOError, OSError):
                break
            if not chunk:
                break
            out += chunk
        return out

    def read_until(self, pattern, timeout=5.0):
        """Bytes up to and including the first match of `pattern` (bytes, str
        or regular expression); raises TimeoutError with what came."""
        if isinstance(pattern, str):
            pattern = pattern.encode()
        if isinstance(pattern, bytes):
            pattern = re.compile(re.escape(pattern))
        out, deadline = self.pending, time.monotonic() + timeout
        self.pending = b""
        while True:
            m = pattern.search(out)
            if m:
                self.pending = out[m.end():]
                return out[:m.end()]
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise TimeoutError("%s: no %r in %r" % (self.name, pattern.pattern, out))
            try:
                out += os.read(self.master, 4096)
            except BlockingIOError:
                pass

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


# ---------------------------------------------------------------- console

class Console:
    """The board's console: a pty whose bytes are kept whole in a log file
    (colour codes included) and in memory for the waits."""

    def __init__(self, log_path):
        self.master, self.slave = os.openpty()
        attrs = termios.tcgetattr(self.slave)
        attrs[1] &= ~termios.OPOST  # the log holds the bytes as the board wrote them
        attrs[3] &= ~(termios.ECHO | termios.ICANON)
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.log = open(log_path, "ab")
        self.text = bytearray()
        self.changed = threading.Condition()
        self.marker = None
        self.marker_seen = threading.Event()
        self.running = True
        self.thread = threading.Thread(target=self._relay, daemon=True)
        self.thread.start()

    def _relay(self):
        while self.running:
            if not select.select([self.master], [], [], POLL_S)[0]:
                continue
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                break
            with self.changed:
                if self.marker and self.marker in chunk:
                    chunk = chunk.replace(self.marker, b"")
                    self.marker_seen.set()
                self.text += chunk
                self.log.write(chunk)
                self.log.flush()
                self.changed.notify_all()

    def drain(self):
        """Returns once every byte the board wrote is in the log: a marker
        written behind them comes out last."""
        with self.changed:
            self.marker = b"\0gwsim-drain-%d\0" % time.monotonic_ns()
            self.marker_seen.clear()
        os.write(self.slave, self.marker)
        self.marker_seen.wait(DRAIN_TIMEOUT_S)

    def size(self):
        with self.changed:
            return len(self.text)

    def read(self, since=0):
        with self.changed:
            return bytes(self.text[since:]).decode("utf-8", "replace")

    def wait(self, pattern, timeout, since):
        """The first match of `pattern` in the console after offset `since`."""
        regex = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                m = regex.search(bytes(self.text[since:]).decode("utf-8", "replace"))
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("console: no %r in %r" % (
                        regex.pattern, bytes(self.text[since:])[-2000:]))
                self.changed.wait(min(left, 0.5))

    def close(self):
        self.running = False
        self.thread.join()
        for fd in (self.master, self.slave):
            os.close(fd)
        self.log.close()


# ---------------------------------------------------------------- the board

class Run:
    """One boot of the board, from launch until it is down."""

    def __init__(self, proc, init_pid, console_start):
        self.proc = proc
        self.init_pid = init_pid
        self.console_start = console_start
        self.down = threading.Event()
        self.how = None      # 'exit', 'reboot', 'watchdog', 'stopped', 'failed'
        self.status = None   # the gateway's exit status when how == 'exit'


class Board:
    """One simulated board. See the module text; the fixtures of
    tests/system/conftest.py show the usual use."""

    def __init__(self, mode="TMR-QA310", ini=None, modbus_ini=None, clock=None, binary=None,
                 workdir=None, files=None, devices=True, hostname="board",
                 auto_reboot=False, keep=False, **device_kw):
        """mode: number, mode string or None (no work-mode file); ini,
        modbus_ini: presets of the settings files; clock: the system clock
        at each power-on (UTC datetime; None: this machine's time); files:
        {board path: text or bytes}; devices: False for a board without
        device emulators; device_kw go to sim/devices.py's Devices (eeprom,
        eeprom_fault, rtc, rtc_fault, watchdog, rtc_status); auto_reboot:
        boot again after the board's reboot command; keep: leave the run
        directory."""
        clean_stale()
        self.id = "%d-%d" % (os.getpid(), next(_ids))
        self.run_dir = os.path.abspath(workdir or os.path.join(RUN_DIR, self.id))
        self.root = os.path.join(self.run_dir, "root")
        self.binary = os.path.abspath(binary or default_binary())
        if not os.path.isfile(self.binary):
            raise BoardError("gateway binary %s missing: build it first" % self.binary)
        self.hostname = hostname
        self.clock = clock
        self.auto_reboot = auto_reboot
        self.keep = keep
        self.resets = []      # (how, host time) of every reboot and watchdog reset
        self.boots = 0
        self.run = None
        self.cable_plugged = True
        self.devices = None
        self.lan_peers = []
        self.forwarders = []
        self._lock = threading.RLock()
        self._closed = False
        self._supervisor = None
        os.makedirs(self.run_dir)
        self.lan_proc, self.lan_pid = None, None
        self._write_owner()
        self._life_r, self._life_w = os.pipe()
        with _live_lock:
            _live_boards.add(self)
        try:
            self._make_root(mode, ini, modbus_ini, files or {})
            self.console = Console(os.path.join(self.run_dir, "console.log"))
            self.lines = {name: SerialLine(name) for name in SERIAL_LINES}
            self._start_lan()
            self._write_owner()
            if devices:
                self._start_devices(device_kw)
        except BaseException:
            self.close()
            raise

    # ------------------------------------------------------------ root

    def _make_root(self, mode, ini, modbus_ini, files):
        root = self.root
        shutil.copytree(ROOTFS_DIR, root, symlinks=True)
        for d in ("dev", "proc", "sys", "tmp", "log", "var/sim", "usr/bin", "etc/udhcpc"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        os.symlink("/tmp/resolv.conf", os.path.join(root, "etc/resolv.conf"))
        os.symlink("/usr/share/udhcpc/default.script",
                   os.path.join(root, "etc/udhcpc/default.script"))
        shutil.copy2(BUSYBOX, os.path.join(root, "bin/busybox"))
        shutil.copy2(ETHTOOL, os.path.join(root, "usr/sbin/ethtool"))
        for applet in APPLETS:
            link = os.path.join(root, "bin", applet)
            if not os.path.lexists(link):
                os.symlink("busybox", link)
        for name in DEV_NODES + SERIAL_LINES:
            open(os.path.join(root, "dev", name), "w").close()
        open(os.path.join(root, "usr/bin/gateway"), "w").close()
        webroot = os.path.join(REPO_DIR, "webroot")
        if os.path.isdir(webroot):
            shutil.copytree(webroot, os.path.join(root, "web"), dirs_exist_ok=True)
        for d in WEB_DIRS:
            os.makedirs(os.path.join(root, "web", d), exist_ok=True)
        self.write_file("/var/sim/board", self.id + "\n")
        text = mode_string(mode)
        if text is not None:
            self.write_file("/tmr-work-mode.ini", text if text.endswith("\n") or not text
                            else text + "\n")
        if ini is not None:
            self.write_file("/tmr.ini", ini)
        if modbus_ini is not None:
            self.write_file("/tmr-modbus.ini", modbus_ini)
        for path, data in files.items():
            self.write_file(path, data)
        self.lib_binds = []
        for lib in lib_closure([self.binary, BUSYBOX, ETHTOOL]):
            mirror_path(root, lib, self.lib_binds)

    def path(self, p):
        """Host path of a board file."""
        return os.path.join(self.root, p.lstrip("/"))

    def path_exists(self, p):
        return os.path.lexists(self.path(p))

    def file_mode(self, p):
        return os.stat(self.path(p)).st_mode & 0o7777

    def read_file(self, p, mode="r"):
        # Line ends as they are: the settings file is read back only when its
        # lines end in carriage return and line feed.
        extra = {} if "b" in mode else {"newline": ""}
        with open(self.path(p), mode, **extra) as f:
            return f.read()

    def write_file(self, p, data):
        host = self.path(p)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)

    def update_settings(self, values):
        """Rewrites lines of the board's /tmr.ini: {"DHCP": 0, ...}."""
        text = self.read_file("/tmr.ini")
        for key, value in values.items():
            text, n = re.subn(r"(?m)^%s=[^\r\n]*" % re.escape(key), "%s=%s" % (key, value), text)
            if n != 1:
                raise BoardError("no %s line in /tmr.ini" % key)
        self.write_file("/tmr.ini", text)

    def _write_owner(self):
        """Owner process (id and start time) and LAN namespace, for the
        stale-run cleaner; written before anything else of the run exists."""
        lan = netns_inode(self.lan_pid) if self.lan_pid else ""
        tmp = os.path.join(self.run_dir, "owner.new")
        with open(tmp, "w") as f:
            f.write("%d %s %s\n" % (os.getpid(), proc_start_time(os.getpid()), lan))
        os.rename(tmp, os.path.join(self.run_dir, "owner"))

    # ------------------------------------------------------------ namespaces

    def _launch(self, kind, stdio, argv=()):
        """Starts launcher.py; returns (process, pid it reports, control fd)."""
        status_r, status_w = os.pipe()
        ctl_r, ctl_w = os.pipe()
        cfg = {"life_fd": self._life_r, "ctl_fd": ctl_r, "status_fd": status_w,
               "root": self.root, "hostname": self.hostname, "argv": list(argv),
               "binds": self._boot_binds() if kind == "board" else []}
        cfg_path = os.path.join(self.run_dir, "%s.json" % kind)
        with open(cfg_path, "w") as f:
            json.dump(cfg, f)
        proc = subprocess.Popen([PYTHON, LAUNCHER, kind, cfg_path], stdin=stdio, stdout=stdio,
                                stderr=stdio, pass_fds=(self._life_r, ctl_r, status_w),
                                start_new_session=True)
        os.close(status_w)
        os.close(ctl_r)
        try:
            line = b""
            deadline = time.monotonic() + START_TIMEOUT_S
            while not line.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([status_r], [], [], left)[0]:
                    raise BoardError("%s launcher did not answer" % kind)
                chunk = os.read(status_r, 256)
                if not chunk:
                    raise BoardError("%s launcher ended: %s" % (kind, proc.wait()))
                line += chunk
        except BaseException:
            proc.kill()
            proc.wait()
            os.close(ctl_w)
            raise
        finally:
            os.close(status_r)
        word, _, rest = line.decode().strip().partition(" ")
        if word != "ready":
            proc.wait()
            os.close(ctl_w)
            raise BoardError("%s launcher: %s" % (kind, rest))
        return proc, int(rest), ctl_w

    def _start_lan(self):
        null = os.open(os.devnull, os.O_RDWR)
        try:
            self.lan_proc, self.lan_pid, ctl = self._launch("lan", null)
        finally:
            os.close(null)
        os.close(ctl)
        for cmd in (["link", "set", "lo", "up"],
                    # A fixed address: a bridge otherwise takes its port's, which
                    # changes when the cable is plugged in at boot, and a board
                    # that learnt the old one answers into the void for seconds.
                    ["link", "add", "br0", "address", LAN_BRIDGE_MAC, "type", "bridge"],
                    ["link", "set", "br0", "up"],
                    ["addr", "add", "%s/%d" % (LAN_IP, LAN_PREFIX), "dev", "br0"],
                    ["addr", "add", "%s/%d" % (LAN_IP2, LAN_PREFIX), "dev", "br0"]):
            self.lan_exec(["ip"] + cmd, check=True)

    def _boot_binds(self):
        binds = [list(b) for b in self.lib_binds]
        binds.append([self.binary, "/usr/bin/gateway", True])
        binds += [["/dev/" + n, "/dev/" + n, False] for n in DEV_NODES]
        binds += [[line.slave_path, "/dev/" + name, False] for name, line in self.lines.items()]
        return binds

    def _port_name(self):
        return "port%d" % self.boots

    def _plug_eth0(self, board_pid):
        port = self._port_name()
        subprocess.run(["ip", "link", "add", "eth0", "netns", str(board_pid), "type", "veth",
                        "peer", "name", port, "netns", str(self.lan_pid)], check=True)
        self.lan_exec(["ip", "link", "set", port, "master", "br0"], check=True)
        if self.cable_plugged:
            self.lan_exec(["ip", "link", "set", port, "up"], check=True)

    # ------------------------------------------------------------ devices

    def _start_devices(self, device_kw):
        if SIM_DIR not in sys.path:
            sys.path.insert(0, SIM_DIR)
        from devices import Devices
        self.devices = Devices(self.root, **device_kw)
        self.devices.start()

    def led_events(self):
        return self.devices.led_events()

    def press_button(self):
        self.devices.press_button()

    def release_button(self):
        self.devices.release_button()

    def rtc_now(self):
        return self.devices.rtc_now()

    @property
    def eeprom_image(self):
        return self.devices.eeprom_image

    # ------------------------------------------------------------ clock

    def _clock_file(self):
        return self.path("/var/sim/clock-offset")

    def _set_clock_offset(self, when):
        if when is None:
            offset = 0
        else:
            if when.tzinfo is None:
                when = when.replace(tzinfo=datetime.timezone.utc)
            # Whole seconds against the whole second the stand-in date adds to.
            offset = int(when.timestamp()) - int(time.time())
        self.write_file("/var/sim/clock-offset", "%d\n" % offset)

    def set_clock(self, when):
        """Sets the board's system clock now (UTC; None: this machine's time)."""
        self._set_clock_offset(when)

    def board_clock(self):
        """The board's system clock (UTC, whole seconds)."""
        try:
            offset = int(self.read_file("/var/sim/clock-offset").strip())
        except (OSError, ValueError):
            offset = 0
        return datetime.datetime.fromtimestamp(int(time.time()) + offset, datetime.timezone.utc)

    # ------------------------------------------------------------ boot and stop

    def boot(self, args=()):
        """Powers the board on; the gateway starts with `args`."""
        with self._lock:
            if self.running() and self.run.proc.poll() is not None:
                self._mark_down(self.run)  # down, but the supervisor has not looked yet
            if self.running():
                raise BoardError("board %s is already running" % self.id)
            for entry in os.listdir(self.path("/tmp")):
                p = os.path.join(self.path("/tmp"), entry)
                if os.path.isdir(p) and not os.path.islink(p):
                    shutil.rmtree(p)
                else:
                    os.unlink(p)
            for stale in ("/var/sim/exit-status",):
                if os.path.exists(self.path(stale)):
                    os.unlink(self.path(stale))
            self._set_clock_offset(self.clock)
            for line in self.lines.values():
                line.reset()
            if self.devices is not None:
                self.devices.reset()
            self.boots += 1
            self._args = list(args)
            proc, init_pid, ctl = self._launch("board", self.console.slave, args)
            try:
                self._plug_eth0(init_pid)
                os.write(ctl, b"go\n")
            except BaseException:
                proc.kill()
                proc.wait()
                raise
            finally:
                os.close(ctl)
            self.run = Run(proc, init_pid, self.console.size())
            if self._supervisor is None:
                self._supervisor = threading.Thread(target=self._supervise, daemon=True)
                self._supervisor.start()
        return self

    def running(self):
        return self.run is not None and not self.run.down.is_set()

    def _supervise(self):
        """Notices the board going down (exit, reboot, watchdog) and boots it
        again where a real board would come back."""
        while not self._closed:
            time.sleep(POLL_S)
            with self._lock:
                run = self.run
                if run is None or run.down.is_set():
                    continue
                if run.proc.poll() is not None:
                    self._mark_down(run)
                    if run.how == "reboot" and self.auto_reboot and not self._closed:
                        self.boot(self._args)
                elif self.devices is not None and self.devices.watchdog_expired.is_set():
                    run.how = "watchdog"
                    self.resets.append(("watchdog", time.time()))
                    self._kill(run)
                    self.boot(self._args)

    def _reboot_count(self):
        try:
            return len(self.read_file("/var/sim/reboots").splitlines())
        except OSError:
            return 0

    def _mark_down(self, run):
        self.console.drain()
        if run.how is None:
            if self._reboot_count() > sum(1 for how, _ in self.resets if how == "reboot"):
                run.how = "reboot"
                self.resets.append(("reboot", time.time()))
            else:
                try:
                    run.status = int(self.read_file("/var/sim/exit-status").strip())
                    run.how = "exit"
                except (OSError, ValueError):
                    # 127: the launcher could not set the board up (see the console)
                    run.how = "failed" if run.proc.returncode == 127 else "stopped"
        run.down.set()

    def _kill(self, run):
        try:
            os.kill(run.init_pid, signal.SIGKILL)
        except OSError:
            pass
        run.proc.wait()
        run.how = run.how or "stopped"
        self._mark_down(run)

    def stop(self):
        """Powers the board off (the files stay)."""
        with self._lock:
            if self.running():
                self.run.how = "stopped"
                self._kill(self.run)

    def reboot(self):
        """Powers the board off and on again."""
        self.stop()
        return self.boot(self._args if self.run else ())

    def wait_exit(self, timeout=10.0):
        """Waits until this boot of the board is down; returns the gateway's
        exit status (as the shell reports it: 128 + signal for a signal), or
        None when the board went down otherwise (reboot, watchdog, stop)."""
        run = self.run
        if run is None or not run.down.wait(timeout):
            raise TimeoutError("board %s still running after %.1f s" % (self.id, timeout))
        return run.status if run.how == "exit" else None

    def wait_next_boot(self, run, timeout=10.0):
        """Waits until the board came up again after `run` (an earlier
        self.run) went down: a reboot with auto_reboot, a watchdog reset."""
        deadline = time.monotonic() + timeout
        while self.run is run:
            if time.monotonic() > deadline:
                raise TimeoutError("board %s did not boot again" % self.id)
            time.sleep(POLL_S)
        return self.run

    def rebooted(self):
        """Number of reboots the board's reboot command recorded."""
        return self._reboot_count()

    # ------------------------------------------------------------ inside the board

    def gateway_pid(self, timeout=5.0):
        """Host process id of the running gateway."""
        deadline = time.monotonic() + timeout
        while True:
            run = self.run
            if run is not None and not run.down.is_set():
                path = "/proc/%d/task/%d/children" % (run.init_pid, run.init_pid)
                try:
                    with open(path) as f:
                        for pid in f.read().split():
                            with open("/proc/%s/cmdline" % pid, "rb") as c:
                                argv0 = c.read().split(b"\0")[0]
                            if argv0 in (b"/usr/bin/gateway", b"/fw.bin"):
                                return int(pid)
                except OSError:
                    pass
            if time.monotonic() > deadline:
                raise BoardError("no gateway process on board %s" % self.id)
            time.sleep(POLL_S)

    def signal(self, sig):
        os.kill(self.gateway_pid(), sig)

    def board_exec(self, argv, input=None, timeout=30.0, check=False):
        """Runs a board command inside the running board (its namespaces, its
        root, its restrictions); returns the CompletedProcess (text)."""
        run = self.run
        if not self.running():
            raise BoardError("board %s is not running" % self.id)
        cfg_path = os.path.join(self.run_dir, "exec-%d.json" % threading.get_ident())
        with open(cfg_path, "w") as f:
            json.dump({"pid": run.init_pid, "root": self.root, "argv": list(argv)}, f)
        return subprocess.run([PYTHON, LAUNCHER, "exec", cfg_path], input=input,
                              capture_output=True, text=True, timeout=timeout, check=check)

    # ------------------------------------------------------------ console and lines

    def console_text(self, all_boots=False):
        since = 0 if all_boots or self.run is None else self.run.console_start
        return self.console.read(since)

    def console_mark(self):
        return self.console.size()

    def wait_console(self, pattern, timeout=10.0, since=None):
        """First match of the regular expression in the console of this boot
        (or after a mark); raises TimeoutError."""
        if since is None:
            since = self.run.console_start if self.run else 0
        return self.console.wait(pattern, timeout, since)

    def serial(self, name):
        """Master descriptor of a board serial line ("ttyS5", "/dev/ttyS6", ...)."""
        return self.line(name).master

    def line(self, name):
        return self.lines[os.path.basename(name)]

    # ------------------------------------------------------------ LAN

    def lan_command(self, argv):
        return ["nsenter", "-t", str(self.lan_pid), "-n", "--"] + list(argv)

    def lan_exec(self, argv, check=False, timeout=30.0, **kw):
        """Runs a program of this machine inside the LAN namespace."""
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(self.lan_command(argv), check=check, timeout=timeout, **kw)

    def lan_popen(self, argv, **kw):
        """Starts a LAN peer; it is ended when the board is closed."""
        proc = subprocess.Popen(self.lan_command(argv), **kw)
        self.lan_peers.append(proc)
        return proc

    def lan_socket(self, family=socket.AF_INET, kind=socket.SOCK_STREAM):
        return socket_in_netns(self.lan_pid, family, kind)

    def lan_connect(self, port, host=BOARD_IP, timeout=10.0):
        """TCP connection from the LAN to the board; retries while the board
        is not yet listening."""
        deadline = time.monotonic() + timeout
        while True:
            s = self.lan_socket()
            s.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                s.connect((host, port))
                s.settimeout(None)
                return s
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(POLL_S)

    def cable(self, plugged):
        """Plugs the Ethernet cable in (True) or pulls it (False)."""
        with self._lock:
            self.cable_plugged = plugged
            if self.running():
                self.lan_exec(["ip", "link", "set", self._port_name(),
                               "up" if plugged else "down"], check=True)

    # ------------------------------------------------------------ forwarding

    def forward(self, board_port, host_port, udp_reply_port=None):
        """Forwards 127.0.0.1:host_port of this machine to the board's port
        (TCP, or UDP with replies broadcast to udp_reply_port). Returns the
        host port (host_port 0 picks a free one)."""
        fwd = (UdpForwarder if udp_reply_port else TcpForwarder)(
            self, board_port, host_port, udp_reply_port)
        self.forwarders.append(fwd)
        return fwd.host_port

    # ------------------------------------------------------------ the end

    def close(self):
        """Stops the board and removes everything it made."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            if self.run is not None and self.running():
                self.run.how = "stopped"
                self._kill(self.run)
        if self._supervisor is not None:
            self._supervisor.join()
        for fwd in self.forwarders:
            fwd.close()
        for proc in self.lan_peers:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        if self.devices is not None:
            self.devices.stop()
        # The life pipe closed: the LAN holder kills whatever is left in the LAN.
        os.close(self._life_w)
        os.close(self._life_r)
        if self.lan_proc is not None:
            self.lan_proc.wait()
        if hasattr(self, "console"):
            self.console.close()
        for line in getattr(self, "lines", {}).values():
            line.close()
        with _live_lock:
            _live_boards.discard(self)
        if not self.keep:
            shutil.rmtree(self.run_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _close_all():
    with _live_lock:
        boards = list(_live_boards)
    for b in boards:
        b.close()


# ---------------------------------------------------------------- forwarding

class TcpForwarder:
    """127.0.0.1:host_port of this machine to the board's TCP port, each
    connection relayed through a socket of the LAN."""

    def __init__(self, board, board_port, host_port, _unused=None):
        self.board, self.board_port = board, board_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", host_port))
        self.listener.listen(8)
        self.host_port = self.listener.getsockname()[1]
        self.running = True
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while self.running:
            if not select.select([self.listener], [], [], POLL_S * 4)[0]:
                continue
            try:
                client, _ = self.listener.accept()
            except OSError:
                continue
            t = threading.Thread(target=self._relay, args=(client,), daemon=True)
            self.threads.append(t)
            t.start()

    def _relay(self, client):
        try:
            board = self.board.lan_connect(self.board_port, timeout=3.0)
        except OSError:
            client.close()
            return
        pair = {client: board, board: client}
        try:
            while self.running:
                for s in select.select(list(pair), [], [], POLL_S * 4)[0]:
                    data = s.recv(65536)
                    if not data:
                        return
                    pair[s].sendall(data)
        except OSError:
            pass
        finally:
            client.close()
            board.close()

    def close(self):
        self.running = False
        for t in list(self.threads):
            t.join()
        self.listener.close()


class UdpForwarder:
    """Datagrams to 127.0.0.1:host_port go to the board's port from the LAN;
    what the board sends to the LAN's reply port comes back to the sender."""

    def __init__(self, board, board_port, host_port, reply_port):
        self.board_port = board_port
        self.host = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.host.bind(("127.0.0.1", host_port))
        self.host_port = self.host.getsockname()[1]
        self.lan = board.lan_socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.lan.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        # Shared with a discovery tool run in the LAN: both get the broadcasts.
        self.lan.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lan.bind(("0.0.0.0", reply_port))
        self.client = None
        self.running = True
        self.thread = threading.Thread(target=self._relay, daemon=True)
        self.thread.start()

    def _relay(self):
        while self.running:
            for s in select.select([self.host, self.lan], [], [], POLL_S * 4)[0]:
                try:
                    data, addr = s.recvfrom(65536)
                    if s is self.host:
                        self.client = addr
                        self.lan.sendto(data, (BOARD_IP, self.board_port))
                    elif self.client is not None:
                        self.host.sendto(data, self.client)
                except OSError:
                    pass

    def close(self):
        self.running = False
        self.thread.join()
        self.host.close()
        self.lan.close()


class UserLine:
    """A second pty pair per serial line for a terminal program: its path is
    printed and linked in the run directory; bytes are relayed both ways."""

    def __init__(self, line, link):
        self.line = line
        self.master, self.slave = os.openpty()
        attrs = termios.tcgetattr(self.slave)
        attrs[0] = attrs[1] = 0
        attrs[3] &= ~(termios.ECHO | termios.ICANON | termios.ISIG | termios.IEXTEN)
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        os.symlink(self.path, link)
        self.running = True
        self.thread = threading.Thread(target=self._relay, daemon=True)
        self.thread.start()

    def _relay(self):
        ends = {self.master: self.line.master, self.line.master: self.master}
        while self.running:
            for fd in select.select(list(ends), [], [], POLL_S * 4)[0]:
                try:
                    data = os.read(fd, 4096)
                    os.write(ends[fd], data)  # a full terminal side drops bytes, as a UART would
                except OSError:
                    pass

    def close(self):
        self.running = False
        self.thread.join()
        os.close(self.master)
        os.close(self.slave)


# ---------------------------------------------------------------- CLI

# Board ports and the host ports tried first for them.
FORWARDS = ((80, 8080, "configuration web site (modes 0, 3, 100)"), (502, 5020, "Modbus TCP"), (21, 2121, "ttyS6 bridge (mode 0)"),
            (54784, 54784, "virtual COM ttyS5 (mode 1)"), (54785, 54785, "virtual COM ttyS6 (mode 1)"),
            (54786, 54786, "virtual COM ttyS10 (mode 1)"))
DISCOVERY_PORT, DISCOVERY_REPLY_PORT = 9000, 9001


def _forward_any(board, board_port, host_port, reply=None):
    try:
        return board.forward(board_port, host_port, reply)
    except OSError:
        return board.forward(board_port, 0, reply)


def _read_opt(path):
    if path is None:
        return None
    with open(path) as f:
        return f.read()


def _interrupt(*_):
    raise KeyboardInterrupt()


def cli_boot(opts):
    mode = opts.mode
    mode = int(mode) if mode.isdigit() else mode
    if isinstance(mode, int) and mode not in MODES:
        sys.exit("unknown mode %s: one of %s or a mode string" % (mode, sorted(MODES)))
    board = Board(mode=mode, ini=_read_opt(opts.ini), modbus_ini=_read_opt(opts.modbus_ini),
                  binary=opts.binary, auto_reboot=True, keep=opts.keep)
    user_lines, slaves = [], {}
    try:
        if opts.ini is None:
            # The default settings ask for DHCP, which work modes 0 and 1 never
            # run: a first boot in work mode 2 writes them, and the board then
            # starts with its static address, where the forwards point.
            board.write_file("/tmr-work-mode.ini", MODES[2] + "\n")
            board.boot()
            board.wait_exit(30)
            board.update_settings({"DHCP": 0})
            board.write_file("/tmr-work-mode.ini", mode_string(mode) + "\n")
        board.boot()
        print("Simulated board %s booted in work mode %s (%s)." % (
            board.id, opts.mode, mode_string(mode)))
        print("  console log:   tail -f %s" % os.path.join(board.run_dir, "console.log"))
        # RTU slave simulators on every line in work mode 3 (sim/rtu_slaves.py).
        import rtu_slaves
        slaves = rtu_slaves.start_boot_slaves(board) if mode_string(mode) == MODES[3] else {}
        for name, line in board.lines.items():
            if name in slaves:
                print("  /dev/%-7s    %s" % (name, rtu_slaves.describe(slaves[name].units)))
                continue
            user = UserLine(line, os.path.join(board.run_dir, name))
            user_lines.append(user)
            print("  /dev/%-7s    %s  (also %s)" % (name, user.path,
                                                  os.path.join(board.run_dir, name)))
        ports = {}
        for board_port, host_port, what in FORWARDS:
            port = _forward_any(board, board_port, host_port)
            ports[board_port] = port
            print("  tcp %-5d      127.0.0.1:%d  %s" % (board_port, port, what))
        port = _forward_any(board, DISCOVERY_PORT, DISCOVERY_PORT, DISCOVERY_REPLY_PORT)
        print("  udp %-5d      127.0.0.1:%d  discovery (replies come back)" % (
            DISCOVERY_PORT, port))
        print("  find it:       %s -a 127.0.0.1 -p %d -r 0 list" % (
            os.path.join(REPO_DIR, "tools", "gwfind"), port))
        if slaves:
            print("  Modbus TCP:    mbpoll -m tcp -p %d 127.0.0.1   (-a UNIT -r REF -c COUNT)" %
                  ports[502])
        # -- TFTP firmware forward (sim/tftp_forward.py)
        from tftp_forward import forward_tftp
        print(forward_tftp(board, BOARD_IP, mode_string(mode)))
        # -- end TFTP firmware forward
        print("  board root:    %s" % board.root)
        print("  LAN peers:     nsenter -t %d -n <program>   (LAN %s and %s)" % (
            board.lan_pid, LAN_IP, LAN_IP2))
        print("Ctrl-C shuts the board down and removes everything it made.")
        sys.stdout.flush()
        seen = 0
        while True:
            run = board.run
            if run.down.wait(0.5):
                if run.how in ("reboot", "watchdog"):
                    # The supervisor marks the run down before it boots the
                    # next one: give it that time before calling the board gone.
                    try:
                        board.wait_next_boot(run, START_TIMEOUT_S * 2)
                    except TimeoutError:
                        pass
                if board.run is run:  # not booted again
                    print("The gateway ended (%s, status %s)." % (run.how, run.status))
                    return 0 if run.how == "exit" else 1
            if len(board.resets) > seen:
                seen = len(board.resets)
                print("Board %s (%s); booted again." % (board.resets[-1][0], board.id))
                sys.stdout.flush()
    except KeyboardInterrupt:
        print("\nShutting the board down.")
        return 0
    finally:
        for user in user_lines:
            user.close()
        for one in slaves.values():
            one.stop()
        board.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description="The simulated gateway board.")
    sub = parser.add_subparsers(dest="cmd", required=True)
    boot = sub.add_parser("boot", help="boot a board and show how to reach it")
    boot.add_argument("mode", nargs="?", default="3",
                      help="0, 1, 2, 3, 100 or a mode string (default 3)")
    boot.add_argument("--ini", help="preset /tmr.ini")
    boot.add_argument("--modbus-ini", help="preset /tmr-modbus.ini")
    boot.add_argument("--binary", help="gateway binary (default $GATEWAY_BIN or build/gateway)")
    boot.add_argument("--keep", action="store_true", help="keep the run directory")
    sub.add_parser("clean", help="remove what crashed runs left behind")
    opts = parser.parse_args(argv)
    if os.geteuid() != 0:
        sys.exit("the simulated board needs root (namespaces, mounts, veth)")
    if opts.cmd == "clean":
        for d in clean_stale():
            print("removed", d)
        return 0
    # Termination by signal takes the same way out as Ctrl-C.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _interrupt)
    return cli_boot(opts)


atexit.register(_close_all)

if __name__ == "__main__":
    sys.exit(main())
