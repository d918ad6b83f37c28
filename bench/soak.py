#!/usr/bin/python3
"""Soak run: simulated boards in work modes 0, 1, 3 and 100 under connection
churn for an hour, the gateway's descriptors, RSS and threads sampled.

    bench/soak.py [--minutes 60] [--interval 60] [--modes 0,1,3,100] [--no-cloud]

Every TCP service of each mode is opened, used and closed again in a loop,
half of the closes a reset: the /dev/ttyS6 bridge on port 21 and the AT
server and client channels (work mode 0), the three virtual COM ports
(work mode 1), Modbus TCP on port 502 with RTU slaves on every line (work
mode 3), and the web site on port 80 in modes 0, 3 and 100 (in work mode
100 the cloud server and its meters keep the gateway polling and uploading
all along); beside them discovery searches on UDP 9000 and TFTP writes of a
small file that is no firmware image on UDP 69. Every `interval` seconds
the open descriptors, the resident set and the thread count of each board's
gateway are read from /proc and printed. Exit status 1 when a gateway ended
or restarted, a service never answered or failed more than one round in a
thousand, or a figure grew: after the first sample (the warm-up), the lowest
value of the later half of the samples above the highest of the earlier
half (beyond a small slack for RSS), or a sanitizer build reported a fault
on a console. Needs root, like every simulated board;
the gateway is build/gateway (built beforehand) or $GATEWAY_BIN.
"""

import argparse
import os
import random
import re
import select
import socket
import struct
import sys
import threading
import time

from benchlib import BUILD_DIR, LINES, board
from console import sanitizer_reports
from rtu_slaves import RtuSlaves

AT_READY = b"\r\n\r\nAT Command Ready\r\n\r\n"
AT_REPLY_END = re.compile(rb"\r\n(OK|ERROR)\r\n|\r\nTCP READ:[^\r]*\r\n")
MISC_READY = r">> Misc Thread \.\.\."
READY = {0: MISC_READY, 1: r"> Virtual COM Port Telent Thread \.\.\.",
         3: r">> MODBUS Thread[\s\S]*Ethernet Cable Connect(?:[\s\S]*Broadcast IP : ){2}",
         100: MISC_READY}
SEARCH = b"[AAA515] Who are you?"
PEER_TIMEOUT_S = 5.0
# Slack of the growth checks: what one sample's timing can make of the churn.
RSS_SLACK_KB = 512
# Shortest round of a service: keeps the consoles of an hour's run (every
# search and connection prints) to tens of megabytes.
PACE_S = 0.02
# A service may miss one round in this many (a datagram lost on a busy
# machine); more is a fault of the gateway, not of the peers.
ERROR_SHARE_MAX = 1000
# Time the gateway has to notice the last closes before a sample.
SETTLE_S = 0.5

failures = []


def fail(text):
    print("FAIL: " + text, flush=True)
    failures.append(text)


def gateway_binary():
    gateway = os.environ.get("GATEWAY_BIN") or os.path.join(BUILD_DIR, "gateway")
    if not os.path.exists(gateway):
        sys.exit("%s is missing: cmake -S . -B build && cmake --build build -j" % gateway)
    return gateway


def static_board(gateway, mode, before_boot=None):
    """A board in `mode` at its static address, once its services serve;
    before_boot(board) runs once the settings are written."""
    b = board.Board(binary=gateway)
    try:
        b.boot_in_mode(mode, {"DHCP": 0}, boot=False)
        if before_boot is not None:
            before_boot(b)
        b.boot()
        b.wait_console(READY[mode], timeout=30)
    except BaseException:
        b.close()
        raise
    return b


# ---------------------------------------------------------------- peers

def finish(s):
    """Closes, every other time with a reset instead of the orderly end."""
    if random.random() < 0.5:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def line_read(line, n, timeout=PEER_TIMEOUT_S):
    out, deadline = b"", time.monotonic() + timeout
    while len(out) < n and time.monotonic() < deadline:
        out += line.read(0.02)
    if len(out) < n:
        raise TimeoutError("line %s: %d of %d bytes" % (line.name, len(out), n))
    return out


def connect(b, port):
    s = b.lan_connect(port, timeout=PEER_TIMEOUT_S)
    s.settimeout(PEER_TIMEOUT_S)
    return s


def bridge_round(b, port, line):
    """Bytes both ways through a serial bridge port, then a close."""
    s = connect(b, port)
    try:
        data = os.urandom(64)
        s.sendall(data)
        if line_read(line, 64) != data:
            raise ValueError("line got other bytes")
        line.write(data[::-1])
        if recv_exact(s, 64) != data[::-1]:
            raise ValueError("client got other bytes")
    finally:
        finish(s)


def modbus_round(b):
    s = connect(b, 502)
    try:
        for tid, unit in enumerate((1, 16, 31)):
            s.sendall(struct.pack(">HHHBBHH", tid, 0, 6, unit, 3, 0, 2))
            head = recv_exact(s, 9)
            if head[:2] != struct.pack(">H", tid) or head[7] != 3:
                raise ValueError("reply %r" % head)
            recv_exact(s, head[8])
    finally:
        finish(s)


def web_round(b):
    s = connect(b, 80)
    try:
        s.sendall(b"GET / HTTP/1.0\r\nHost: board\r\n\r\n")
        s.settimeout(2.0)
        try:
            while s.recv(65536):
                pass
        except (TimeoutError, ConnectionResetError):
            pass  # a web site that is not built yet answers nothing
    finally:
        finish(s)


class Datagrams:
    """A LAN socket for discovery searches and TFTP writes; the discovery
    replies are broadcast to port 9001, which it listens on."""

    def __init__(self, b):
        self.s = b.lan_socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.s.bind(("", 9001))
        self.tftp = b.lan_socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.tftp.bind(("", 0))

    def search(self):
        self.s.sendto(SEARCH, (board.BOARD_IP, 9000))
        deadline = time.monotonic() + PEER_TIMEOUT_S
        while time.monotonic() < deadline:
            if select.select([self.s], [], [], deadline - time.monotonic())[0]:
                data = self.s.recv(2048)
                if data.startswith(b"[AAA515] "):
                    return
        raise TimeoutError("no search reply")

    def tftp_write(self):
        """A write request and one short block that is no firmware image;
        whatever the board answers is taken (an error is the right answer)."""
        self.tftp.sendto(b"\x00\x02fw.bin\x00octet\x00", (board.BOARD_IP, 69))
        if not select.select([self.tftp], [], [], 1.0)[0]:
            return
        data, peer = self.tftp.recvfrom(2048)
        if data[:2] == b"\x00\x04":  # ACK 0: send the one and last block
            self.tftp.sendto(b"\x00\x03\x00\x01" + b"not firmware" * 8, peer)
            if select.select([self.tftp], [], [], 1.0)[0]:
                self.tftp.recvfrom(2048)

    def close(self):
        self.s.close()
        self.tftp.close()


def at(line, command, timeout=PEER_TIMEOUT_S):
    line.write(command + "\r")
    return line.read_until(AT_REPLY_END, timeout=timeout)


def wait_reply(line, command, expected, what):
    deadline = time.monotonic() + PEER_TIMEOUT_S
    while at(line, command) != expected:
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.02)


def at_channels_round(b, line, listener):
    """The AT server channel with one LAN peer, then a client channel to a
    LAN server, both with data from the peer to the host."""
    if not at(line, "AT+SET_SERVER_ENABLE=1").endswith(b"OK\r\n"):
        raise ValueError("server channel refused")
    s = connect(b, 5000)
    s.sendall(b"hi")
    wait_reply(line, "AT+GET_TCP_SERVER_DATA", b"\r\nTCP READ:2,6869\r\n", "server channel data")
    finish(s)
    wait_reply(line, "AT+GET_SERVER_STATUS", b"\r\nOFF\r\nOK\r\n", "server channel still on")
    if b"CONNECETED" not in at(line, "AT+SET_TCP_CONNECT=1,1", timeout=20):
        raise ValueError("client channel did not connect")
    peer, _ = listener.accept()
    peer.settimeout(PEER_TIMEOUT_S)
    if not at(line, "AT+SET_TCP_DATA=1,2,4142").endswith(b"OK\r\n") or recv_exact(peer, 2) != b"AB":
        raise ValueError("client channel data")
    finish(peer)
    wait_reply(line, "AT+GET_TCP_CONNECT=1", b"\r\nDISCONNECTED\r\nOK\r\n",
               "client channel still up")


# ---------------------------------------------------------------- one board

class Soak:
    """One board of the run: its churn threads and its samples."""

    def __init__(self, gateway, mode, cloud=True):
        self.mode = mode
        self.cloud = None
        self.extra = []
        self.b = static_board(gateway, mode, self._cloud_side if mode == 100 and cloud else None)
        self.pid = self.b.gateway_pid()
        self.samples = []  # (minute, fds, rss_kb, threads)
        self.counts = {}   # service -> [rounds, errors, last error]
        self.stop = threading.Event()
        # Samples are taken with the churn paused and the last connections
        # closed, so that no connection in flight counts as a leak.
        self.turn = threading.Condition()
        self.paused = False
        self.idle = 0
        self.threads = []
        self.dgram = None
        self._prepare()

    def _cloud_side(self, b):
        """The cloud server with the demo table and its meters on ttyS5: the
        gateway of work mode 100 polls and uploads all through the run."""
        from cloud import CloudDemo
        from meters import Meters
        self.cloud = CloudDemo(b).cloud
        self.extra.append(Meters(b.line("ttyS5")))

    def _prepare(self):
        b = self.b
        churn = {}
        if self.mode in (0, 3, 100):
            self.dgram = Datagrams(b)
            churn["discovery"] = self.dgram.search
            churn["tftp"] = self.dgram.tftp_write
            churn["web"] = lambda: web_round(b)
        if self.mode == 0:
            host = b.line("ttyS5")
            host.read_until(AT_READY, timeout=15)
            at(host, "AT+SET_SERVER_PORT=5000")
            listener = b.lan_socket()
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((board.LAN_IP, 7001))
            listener.listen(4)
            listener.settimeout(20)
            self.extra.append(listener)
            at(host, "AT+SET_TCP_PROFILE=1,%s:7001" % board.LAN_IP)
            churn["bridge 21"] = lambda: bridge_round(b, 21, b.line("ttyS6"))
            churn["AT channels"] = lambda: at_channels_round(b, host, listener)
        elif self.mode == 1:
            for i, name in enumerate(LINES):
                churn["vcom %d" % (54784 + i)] = (
                    lambda port=54784 + i, name=name: bridge_round(b, port, b.line(name)))
        elif self.mode == 3:
            self.extra += [RtuSlaves(b.line(n)) for n in LINES]
            churn["modbus 502"] = lambda: modbus_round(b)
        for name, work in churn.items():
            self.counts[name] = [0, 0, ""]
            t = threading.Thread(target=self._loop, args=(name, work), daemon=True)
            self.threads.append(t)

    def _loop(self, name, work):
        count = self.counts[name]
        while not self.stop.is_set():
            with self.turn:
                if self.paused:
                    self.idle += 1
                    self.turn.notify_all()
                    while self.paused and not self.stop.is_set():
                        self.turn.wait(1.0)
                    self.idle -= 1
            started = time.monotonic()
            try:
                work()
                count[0] += 1
                self.stop.wait(max(0.0, started + PACE_S - time.monotonic()))
            except (OSError, ValueError, board.BoardError) as err:
                count[1] += 1
                count[2] = str(err)[:120]
                self.stop.wait(0.2)

    def start(self):
        for t in self.threads:
            t.start()

    def pause(self):
        with self.turn:
            self.paused = True
            deadline = time.monotonic() + 30
            while self.idle < sum(t.is_alive() for t in self.threads):
                if time.monotonic() > deadline:
                    fail("work mode %d: a service round hangs" % self.mode)
                    break
                self.turn.wait(1.0)
        time.sleep(SETTLE_S)

    def resume(self):
        with self.turn:
            self.paused = False
            self.turn.notify_all()

    def sample(self, minute):
        """False when the gateway is gone or another process took its place."""
        try:
            pid = self.b.gateway_pid(timeout=1.0)
        except board.BoardError:
            pid = None
        if pid != self.pid or not self.b.running():
            fail("work mode %d: the gateway ended or restarted (pid %s, then %s; resets %s)" %
                 (self.mode, self.pid, pid, self.b.resets))
            tail = self.b.console_text(all_boots=True)[-3000:]
            print("console of work mode %d before the end:\n%s" % (self.mode, tail), flush=True)
            return False
        fds = len(os.listdir("/proc/%d/fd" % pid))
        with open("/proc/%d/status" % pid) as f:
            status = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
        rss = int(status["VmRSS"].split()[0])
        threads = int(status["Threads"])
        self.samples.append((minute, fds, rss, threads))
        print("mode %3d  minute %5.1f  fds %4d  rss %7d kB  threads %3d" %
              (self.mode, minute, fds, rss, threads), flush=True)
        return True

    def check(self):
        later = self.samples[1:]
        if len(later) < 2:
            fail("work mode %d: too few samples for the growth check" % self.mode)
            return
        half = len(later) // 2
        a, z = self.samples[0], self.samples[-1]
        print("mode %3d  from minute %.1f to %.1f: fds %d -> %d, rss %d -> %d kB, threads %d -> %d"
              % (self.mode, a[0], z[0], a[1], z[1], a[2], z[2], a[3], z[3]), flush=True)
        first, last = later[:half], later[half:]
        for col, what, slack in ((1, "descriptors", 0), (2, "RSS kB", RSS_SLACK_KB),
                                 (3, "threads", 0)):
            top = max(s[col] for s in first)
            low = min(s[col] for s in last)
            if low > top + slack:
                fail("work mode %d: %s grew from at most %d to at least %d" %
                     (self.mode, what, top, low))
        if self.cloud is not None:
            uploads = sum(1 for r in self.cloud.requests() if "updat=" in str(r))
            print("mode %3d  cloud uploads %d" % (self.mode, uploads), flush=True)
            if uploads == 0:
                fail("work mode %d: no reading reached the cloud" % self.mode)
        for name, (rounds, errors, last_error) in self.counts.items():
            print("mode %3d  %-12s %7d rounds  %5d errors  %s" %
                  (self.mode, name, rounds, errors, last_error), flush=True)
            if rounds == 0:
                fail("work mode %d: %s never answered (%s)" % (self.mode, name, last_error))
            elif errors * ERROR_SHARE_MAX > rounds:
                fail("work mode %d: %s failed %d of %d rounds (%s)" %
                     (self.mode, name, errors, rounds, last_error))

    def close(self):
        self.stop.set()
        self.resume()
        for t in self.threads:
            if t.ident is not None:
                t.join(30)
        for e in self.extra:
            (e.stop if hasattr(e, "stop") else e.close)()
        if self.dgram is not None:
            self.dgram.close()
        reports = sanitizer_reports(self.b.console_text(all_boots=True))
        if reports:
            fail("work mode %d: sanitizer reports: %s" % (self.mode, sorted(set(reports))))
        self.b.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--minutes", type=float, default=60.0)
    ap.add_argument("--interval", type=float, default=60.0, help="seconds between samples")
    ap.add_argument("--modes", default="0,1,3,100")
    ap.add_argument("--no-cloud", action="store_true",
                    help="work mode 100 without its cloud server: every lookup and upload fails")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("soak.py boots simulated boards and needs root")
    gateway = gateway_binary()
    soaks = []
    try:
        for mode in (int(m) for m in args.modes.split(",")):
            soaks.append(Soak(gateway, mode, cloud=not args.no_cloud))
        start = time.monotonic()
        alive = {s: s.sample(0.0) for s in soaks}
        for s in soaks:
            s.start()
        end = start + args.minutes * 60
        next_sample = start + args.interval
        while next_sample <= end + 1e-6 and any(alive.values()):
            time.sleep(max(0.0, next_sample - time.monotonic()))
            for s in soaks:
                s.pause()
            for s in soaks:
                if alive[s]:
                    alive[s] = s.sample((time.monotonic() - start) / 60)
            for s in soaks:
                s.resume()
            next_sample += args.interval
        for s in soaks:
            s.stop.set()
        for s in soaks:
            if alive[s]:
                s.check()
    finally:
        for s in soaks:
            s.close()
    print("soak: %s" % ("FAILED" if failures else "ok"))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
