"""The simulated board: the unmodified gateway booted off the hardware.

A Board is one board with its own root file system (kept across its reboots,
like flash; /tmp emptied at each boot), its serial lines (pseudo-terminals
whose other ends the Board holds), its console log, its devices (sim/devices.py)
and its LAN: a network namespace of its own joined to the board's eth0 by a
veth pair, where the peers of the tests run.

Isolation (launcher.py, README "How the board is isolated"): the board's
programs run as the root of a user namespace of their own, an unprivileged
user of this machine, chrooted into the board root in new mount, PID,
network, IPC and UTS namespaces, with six capabilities in the bounding set
and the board's PATH only. The binaries inside are the board's (BusyBox,
ethtool, the gateway, small stand-in scripts); this machine's shared
libraries are bound in read-only, nothing else of it is reachable. No
network interface is ever created in this machine's namespace: the veth
pair is made directly inside the two namespaces. Every process of a board
dies with the Board's owner process (a life pipe, see launcher.py).

Runs live under sim/run/<owner pid>-<n>/ (or $GWSIM_RUN_DIR), closed to
other users: the marker (runs.py), the board root, console.log, and the
launcher configurations.

This module owns the board itself (its root, boots, LAN, devices, files
and commands); the other modules of sim/ own one concern each. Imports run
one way, down this list: a module imports only modules below it, so none
is loaded half-way through another.
  cli.py        the command line (boot|clean), the program sim/boot runs
  cloud.py      the cloud server beside a board of work mode 100
  lan_dns.py    the LAN's name server
  board.py      the board (this module)
  devices.py    the I2C bus, watchdog and GPIO emulators
  launcher.py   the namespaces, run as a program of its own
  meters.py     the cloud demo's meters on a serial line
  rtu_slaves.py Modbus RTU slaves on a serial line
  modbus_crc.py the CRC-16 of RTU frames and discovery datagrams (also for
                tools/gwfind, the tests and the benches)
  forwards.py   port forwards from this machine's loopback (TCP, UDP)
  console.py    the console, its log, and the faults a sanitizer build reports there
  lines.py      serial lines and the user's terminals on them
  elflibs.py    shared libraries bound into the board root
  runs.py       run directories, their clean-up, and programs and sockets
                in a network namespace
  rootfiles.py  this machine's access to files of the board root
  simbase.py    what they all share: paths, the polling step, the error type
"""

import atexit
import datetime
import itertools
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

from console import Console
from devices import Devices
from elflibs import EM_ARM, Elf, lay_out_libs
from forwards import BOARD_IP, TcpForwarder, UdpForwarder, tftp_request
from launcher import BOARD_UID_BASE as BOARD_UID
from lines import SerialLine
from rootfiles import RootFiles
from runs import (MARKER, RUN_DIR, clean_stale, end_processes, net_identity, netns_command, ns_inode,
                  process_identity, remove_run_dir, socket_in_netns, write_marker)
from simbase import POLL_S, PYTHON, REPO_DIR, SIM_DIR, BoardError

# Taken from this module by the tests.
from elflibs import elf_deps, lib_closure, mirror_path  # noqa: F401,E402
from runs import (clean_stale_report, netns_inode, pids_where, proc_start_time,  # noqa: F401,E402
                  run_dir_processes, run_processes)

ROOTFS_DIR = os.path.join(SIM_DIR, "rootfs")
LAUNCHER = os.path.join(SIM_DIR, "launcher.py")
BUSYBOX = "/usr/bin/busybox"
ETHTOOL = "/usr/sbin/ethtool"
# The user-mode emulator the board's init starts an ARM program through on a
# machine of another architecture (static: it needs no libraries of its own).
QEMU_ARM = "/usr/bin/qemu-arm-static"
# Its stand-in for the link request it does not translate (the init preloads
# it into the ARM gateway only).
ARM_LINK_SRC = os.path.join(SIM_DIR, "armlink.c")
ARM_LINK_SO = "/lib/armlink.so"
ARM_CC = "arm-linux-gnueabihf-gcc"

# Mode numbers as the README and sim/boot accept them, and their mode strings.
MODES = {0: "TMR-QA310", 1: "TMR-QAC310", 2: "TMR-QAM310", 3: "TMR-QAM330",
         100: "CUS-HALCOR"}
WEB_DIRS = ("QA310", "QAC310", "QAM310", "QAM330", "hc_web")
SERIAL_LINES = ("ttyS5", "ttyS6", "ttyS10")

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

BOARD_GID = BOARD_UID  # the board's root on this machine (launcher.py)
START_TIMEOUT_S = 10.0   # launcher and namespace set-up

_ids = itertools.count(1)
_live_boards = set()
_live_lock = threading.Lock()


def default_binary():
    return os.environ.get("GATEWAY_BIN") or os.path.join(REPO_DIR, "build", "gateway")


def build_arm_link_stand_in(out):
    """Builds sim/armlink.c (the link request qemu-user does not translate)
    for ARM as `out`, a file of the board root."""
    os.makedirs(os.path.dirname(out), exist_ok=True)
    done = subprocess.run([ARM_CC, "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror",
                           "-o", out, ARM_LINK_SRC], capture_output=True, text=True)
    if done.returncode != 0:
        raise BoardError("%s: %s" % (ARM_LINK_SRC, done.stderr.strip()))


def program_of(argv):
    """The board program a process runs, from its argument list: an ARM
    program started through the emulator shows as the emulator's argv
    ("/usr/bin/qemu-arm-static -L / PROGRAM ARGS", each option with one
    value)."""
    at = 0
    if argv and argv[0] == QEMU_ARM.encode():
        at = 1
        while at < len(argv) and argv[at].startswith(b"-"):
            at += 2
    return argv[at] if at < len(argv) else b""


def mode_string(mode):
    """Text of the work-mode file: a mode number, a mode string or None."""
    if mode is None or isinstance(mode, str):
        return mode
    return MODES[int(mode)]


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
                 auto_reboot=False, keep=False, log_kib=None, **device_kw):
        """mode: number, mode string or None (no work-mode file); ini,
        modbus_ini: presets of the settings files; clock: the system clock
        at each power-on (UTC datetime; None: this machine's time); files:
        {board path: text or bytes}; devices: False for a board without
        device emulators; device_kw go to sim/devices.py's Devices (eeprom,
        eeprom_fault, rtc, rtc_fault, watchdog, rtc_status); auto_reboot:
        boot again after the board's reboot command; keep: leave the run
        directory (no clean-up takes it then); log_kib: /log is a file
        system of that many KiB of its own, empty at each boot (a small
        flash that fills up), whose files live_path reaches while the
        board runs."""
        clean_stale()
        self.id = "%d-%d" % (os.getpid(), next(_ids))
        self.run_dir = os.path.abspath(workdir or os.path.join(RUN_DIR, self.id))
        self.root = os.path.join(self.run_dir, "root")
        self.files = RootFiles(self.root)
        self.binary = os.path.abspath(binary or default_binary())
        if not os.path.isfile(self.binary):
            raise BoardError("gateway binary %s missing: build it first" % self.binary)
        self.hostname = hostname
        self.clock = clock
        self.auto_reboot = auto_reboot
        self.keep = keep
        self.log_kib = log_kib
        self.resets = []      # (how, host time) of every reboot and watchdog reset
        self.boots = 0
        self.run = None
        self.cable_plugged = True
        # Where the forwards reach the board: its default address until
        # follow_address sees it change.
        self.address = BOARD_IP
        self.devices = None
        self.lan_peers = []
        self.forwarders = []
        self._lock = threading.RLock()
        self._closed = False
        self._supervisor = None
        os.makedirs(os.path.dirname(self.run_dir), exist_ok=True)
        # Closed to every user of this machine but root: what the board makes
        # in its root (a setuid program, say) is out of their reach.
        os.mkdir(self.run_dir, 0o700)
        self.lan_proc, self.lan_pid = None, None
        self._marker = {"owner": process_identity(os.getpid())}
        write_marker(self.run_dir, self._marker)
        self._life_r, self._life_w = os.pipe()
        with _live_lock:
            _live_boards.add(self)
        try:
            self._make_root(mode, ini, modbus_ini, files or {})
            self.console = Console(os.path.join(self.run_dir, "console.log"))
            self.lines = {name: SerialLine(name) for name in SERIAL_LINES}
            for line in self.lines.values():
                os.fchown(line.slave, BOARD_UID, BOARD_GID)
            self._start_lan()
            self._marker["lan"] = net_identity(self.lan_pid)
            write_marker(self.run_dir, self._marker)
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
        if Elf(self.binary).machine == EM_ARM and Elf("/proc/self/exe").machine != EM_ARM:
            if not os.path.exists(QEMU_ARM):
                raise BoardError("%s is an ARM program: %s missing (package qemu-user-static)"
                                 % (self.binary, QEMU_ARM))
            shutil.copy2(QEMU_ARM, os.path.join(root, "usr/bin/qemu-arm-static"))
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
        self.lib_binds = lay_out_libs(root, [(self.binary, "/usr/bin/gateway"),
                                             (BUSYBOX, "/bin/busybox"),
                                             (ETHTOOL, "/usr/sbin/ethtool")])
        if os.path.exists(os.path.join(root, "usr/bin/qemu-arm-static")):
            build_arm_link_stand_in(os.path.join(root, ARM_LINK_SO.lstrip("/")))

    def _give_root_to_board(self):
        """Everything in the board root belongs to the board's root user
        (files written here, the device nodes, copied trees). A file a test
        made immutable cannot be chowned: it must be the board's already."""
        for top, dirs, files in os.walk(self.root):
            for path in [top] + [os.path.join(top, name) for name in dirs + files]:
                try:
                    os.lchown(path, BOARD_UID, BOARD_GID)
                except PermissionError:
                    st = os.lstat(path)
                    if (st.st_uid, st.st_gid) != (BOARD_UID, BOARD_GID):
                        raise

    # Every access from here resolves the board's links inside its root
    # (rootfiles.py): whatever a board program put there, these never reach
    # a file of this machine.

    # The largest program an image can carry, signed (4 MiB less the
    # 256-byte header and the 72-byte signature trailer).
    IMAGE_PROGRAM_MAX = 4 * 1024 * 1024 - 256 - 72

    def installable_program(self):
        """The board's own program as bytes fit to ship in an image: as it is,
        or, where its debugging sections make it too large for one (the
        sanitizer builds), a copy without them."""
        with open(self.binary, "rb") as f:
            program = f.read()
        if len(program) <= self.IMAGE_PROGRAM_MAX:
            return program
        objcopy = "arm-linux-gnueabihf-objcopy" if Elf(self.binary).machine == EM_ARM \
            else "objcopy"
        out = os.path.join(self.run_dir, "installable-program")
        subprocess.run([objcopy, "--strip-debug", self.binary, out], check=True)
        with open(out, "rb") as f:
            return f.read()

    def path(self, p):
        """Host path of a board file."""
        return self.files.host_path(p)

    def live_path(self, p):
        """Host path of a board file as the running board sees it, through
        the mounts of its own (log_kib); only while it runs. A link there
        resolves on this machine: open nothing through one (os.lstat,
        O_NOFOLLOW)."""
        if not self.running():
            raise BoardError("board %s is not running" % self.id)
        return "/proc/%d/root/%s" % (self.run.init_pid, p.lstrip("/"))

    def path_exists(self, p):
        try:
            return os.path.lexists(self.path(p))
        except FileNotFoundError:
            return False

    def file_mode(self, p):
        return self.files.stat(p).st_mode & 0o7777

    def read_file(self, p, mode="r"):
        # Line ends as they are: the settings file is read back only when its
        # lines end in carriage return and line feed.
        with self.files.read(p, "b" in mode) as f:
            return f.read()

    def write_file(self, p, data):
        self.files.write(p, data.encode() if isinstance(data, str) else data)

    def update_settings(self, values):
        """Rewrites lines of the board's /tmr.ini: {"DHCP": 0, ...}."""
        text = self.read_file("/tmr.ini")
        for key, value in values.items():
            text, n = re.subn(r"(?m)^%s=[^\r\n]*" % re.escape(key), "%s=%s" % (key, value), text)
            if n != 1:
                raise BoardError("no %s line in /tmr.ini" % key)
        self.write_file("/tmr.ini", text)

    # ------------------------------------------------------------ namespaces

    def _launch(self, kind, stdio, argv=()):
        """Starts launcher.py; returns (process, pid it reports, control fd)."""
        status_r, status_w = os.pipe()
        ctl_r, ctl_w = os.pipe()
        cfg = {"life_fd": self._life_r, "ctl_fd": ctl_r, "status_fd": status_w,
               "root": self.root, "hostname": self.hostname, "argv": list(argv),
               "binds": self._boot_binds() if kind == "board" else [],
               "tmpfs": [["/log", self.log_kib]] if kind == "board" and self.log_kib else []}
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
            self.files.empty_dir("/tmp")
            self.files.remove("/var/sim/exit-status")
            self._set_clock_offset(self.clock)
            for line in self.lines.values():
                line.reset()
            if self.devices is not None:
                self.devices.reset()
            self.boots += 1
            self._args = list(args)
            self._give_root_to_board()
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
            self._marker["board"] = {"init": process_identity(init_pid),
                                     "pidns": ns_inode(init_pid, "pid"),
                                     "net": net_identity(init_pid)}
            write_marker(self.run_dir, self._marker)
            if self._supervisor is None:
                self._supervisor = threading.Thread(target=self._supervise, daemon=True)
                self._supervisor.start()
        return self

    def boot_in_mode(self, mode, settings=None, timeout=15.0, boot=True):
        """Boots the board in work mode `mode` (a number or a mode string)
        from the default settings with `settings` replaced ({"DHCP": 0, ...},
        as update_settings takes them). The defaults come from a first boot
        in work mode 2, which writes them and ends within `timeout`. With
        boot False the board is left off, ready to boot, for what must come
        between (a server in the LAN, files of the board)."""
        self.write_file("/tmr-work-mode.ini", MODES[2] + "\n")
        status = self.boot().wait_exit(timeout)
        if status != 0:
            raise BoardError("board %s: the boot that writes the default settings ended with %s"
                             % (self.id, status))
        if settings:
            self.update_settings(settings)
        self.write_file("/tmr-work-mode.ini", mode_string(mode) + "\n")
        return self.boot() if boot else self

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
                                argv = c.read().split(b"\0")
                            if program_of(argv) in (b"/usr/bin/gateway", b"/fw.bin"):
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
        return netns_command(self.lan_pid, argv)

    def board_net_command(self, argv):
        """A program of this machine in the running board's network namespace
        (outside the board's root): a stand-in server behind the board's eth0."""
        return netns_command(self.run.init_pid, argv)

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

    def eth0_address(self):
        """The IPv4 address the board's eth0 has now (the gateway sets it from
        its settings or DHCP), or None while it has none: read from the
        kernel's local routes of the board's network namespace."""
        run = self.run
        if run is None or run.down.is_set():
            return None
        try:
            with open("/proc/%d/net/fib_trie" % run.init_pid) as f:
                lines = f.read().splitlines()
        except OSError:
            return None
        for prev, line in zip(lines, lines[1:]):
            addr = prev.strip().rpartition(" ")[2]
            if "/32 host LOCAL" in line and "|--" in prev and not addr.startswith("127."):
                return addr
        return None

    def follow_address(self):
        """Points the forwards at the board's new address when it has one;
        returns (old, new) when it changed, else None."""
        now = self.eth0_address()
        if now is None or now == self.address:
            return None
        old, self.address = self.address, now
        return old, now

    def forward(self, board_port, host_port, udp_reply_port=None, tftp=False):
        """Forwards 127.0.0.1:host_port of this machine to the board's port
        until the board is closed: TCP, UDP with replies broadcast to
        udp_reply_port, or (tftp) UDP that follows a TFTP server's transfer
        ports. Returns the host port (host_port 0 picks a free one)."""
        if tftp:
            fwd = UdpForwarder(self, board_port, host_port, restarts=tftp_request)
        elif udp_reply_port:
            fwd = UdpForwarder(self, board_port, host_port, udp_reply_port)
        else:
            fwd = TcpForwarder(self, board_port, host_port)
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
        # Nothing of the run may be left running, and what cannot be removed
        # is told: a quiet leftover would only surface in a later run.
        failures = []
        left = end_processes(self._marker)
        if left:
            failures.append("processes %s of the board would not end" % left)
        if not self.keep:
            failures += remove_run_dir(self.run_dir)
        elif not failures:
            # Kept for the user: no longer a run that a clean-up would take.
            os.unlink(os.path.join(self.run_dir, MARKER))
        if failures:
            raise BoardError("clean-up of board %s failed: %s" % (self.id, "; ".join(failures[:5])))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _close_all():
    with _live_lock:
        boards = list(_live_boards)
    for b in boards:
        try:
            b.close()
        except BoardError as err:
            sys.stderr.write("%s\n" % err)


atexit.register(_close_all)
