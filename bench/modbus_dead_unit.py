#!/usr/bin/python3
"""Live-unit transactions per second on a Modbus line with one dead unit,
the exception mode off (the gateway's default) and on, in one run.

    bench/modbus_dead_unit.py

Work mode 3, RTU slaves 1..3 on /dev/ttyS5 answering at once, unit 4 on the
same line dead, Modbus-Timeout-1=1000 in both runs. One master reads 10
holding registers of units 1..3 in turn for 10 s and counts its round
trips; beside it a second master asks unit 4 over and over, reconnecting
whenever the gateway closes it (which the mode off does at each time-out).
The figure: live transactions per second, on over off. Needs root.
"""

import socket
import statistics
import struct
import threading
import time

import benchlib
from benchlib import figure, load_average, run_benches
from board import BOARD_IP, Board
from rtu_slaves import RtuSlaves

SECONDS = 10.0
TIMEOUT_MS = 1000


def request(tid, unit):
    return struct.pack(">HHHBBHH", tid & 0xFFFF, 0, 6, unit, 3, 0, 10)


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed")
        out += chunk
    return out


def dead_master(b, stop, asked):
    tid = 0
    while not stop.is_set():
        try:
            s = b.lan_connect(502, timeout=5)
            s.settimeout(TIMEOUT_MS / 1000 + 2)
            while not stop.is_set():
                tid += 1
                s.sendall(request(tid, 4))
                head = recv_exact(s, 6)
                recv_exact(s, struct.unpack(">H", head[4:6])[0])
                asked.append(time.monotonic())
        except (OSError, ConnectionError):
            pass  # closed by the gateway: connect again


def run_mode(gateway, exceptions):
    settings = {"DHCP": 0, "UART-BaudRate": 6}
    b = Board(binary=gateway).boot_in_mode(3, settings, boot=False)
    text = b.read_file("/tmr.ini", "rb").decode()
    text += "Modbus-Timeout-1=%d\r\n" % TIMEOUT_MS
    if exceptions:
        text += "Modbus-Exceptions=1\r\n"
    b.write_file("/tmr.ini", text)
    b.boot()
    b.wait_console(benchlib.READY[3], timeout=30)
    slaves = RtuSlaves(b.line("ttyS5"), units=(1, 2, 3))
    stop, asked = threading.Event(), []
    try:
        t = threading.Thread(target=dead_master, args=(b, stop, asked), daemon=True)
        t.start()
        time.sleep(0.2)
        live = b.lan_connect(502, timeout=10)
        live.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        live.settimeout(30)
        count, reconnects, latencies = 0, 0, []
        end = time.monotonic() + SECONDS
        while time.monotonic() < end:
            t0 = time.monotonic()
            try:
                live.sendall(request(count, 1 + count % 3))
                reply = recv_exact(live, 9 + 20)
            except (OSError, ConnectionError):
                # The mode off closes a master whose request waited 6 s for
                # the line; it connects again.
                reconnects += 1
                live = b.lan_connect(502, timeout=10)
                live.settimeout(30)
                continue
            assert reply[7] == 3, reply
            latencies.append(time.monotonic() - t0)
            count += 1
        stop.set()
        t.join(TIMEOUT_MS / 1000 + 5)
    finally:
        slaves.stop()
        b.close()
    return count / SECONDS, latencies, reconnects, len(asked)


def bench_dead_unit(gateway):
    print("load average before: %s" % load_average())
    results = {}
    for name, on in (("off", False), ("on", True)):
        rate, lat, reconnects, dead = run_mode(gateway, on)
        results[name] = rate
        figure("exception mode %s: live transactions per second" % name, rate, "/s")
        if lat:
            figure("exception mode %s: live round trip p50" % name,
                   statistics.median(lat) * 1000, "ms")
            figure("exception mode %s: live round trip max" % name, max(lat) * 1000, "ms")
        figure("exception mode %s: live master reconnects" % name, reconnects, "")
        figure("exception mode %s: dead-unit requests answered" % name, dead, "")
    figure("live transactions per second, on / off", results["on"] / max(results["off"], 0.1),
           "x", 10.0)
    print("load average after: %s" % load_average())


def main():
    return run_benches({"dead-unit": bench_dead_unit}, __doc__, "bench/modbus_dead_unit.py",
                       build=benchlib.ensure_gateway)


if __name__ == "__main__":
    raise SystemExit(main())
