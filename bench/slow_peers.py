#!/usr/bin/python3
"""Benchmarks of the serial bridges under slow peers, on the simulated board.

    bench/slow_peers.py [vcom-stall] [modbus-stall] [socat]   (all when none is named)

- vcom-stall: work mode 1, three ports at once for 10 s: line 1 streams to
  its client (throughput), line 2 echoes 1-byte round trips; once without
  and once with a client of line 0 that never reads while its line sends.
  The two working ports must keep their figures within 10 %.
- modbus-stall: work mode 3, 4 masters reading 10 registers of unit 1 for
  10 s; once without and once with a fifth master on the same line that
  sends requests for 125 registers and never reads the replies.
- socat: the virtual COM port of line 0 and, in the same run, socat
  bridging a TCP port of the board's network to a pseudo-terminal (the same
  topology: the load generator holds the far end): 10 MB each way, checked.
  Throughput at least socat's, CPU per MiB at most 1.2 times socat's.

The AT case (a chunk on channel 2 while channel 1 connects to a silent
address) is in bench/at_data.py. Exit status 1 when a goal is missed or a
check failed. Needs root, like every simulated board.
"""

import os
import subprocess
import sys
import termios
import time
import tty

from benchlib import (LINES, VCOM_BYTES, figure, process_cpu_s, run_benches, run_load,
                      start_bridge_board)
from board import BOARD_IP

STALL_SECONDS = 10.0
SOCAT_PORT = 60001
SOCAT_ROUNDS = 3  # each way, the gateway and socat in turn; the best of each


def within(name, value, base, unit, tolerance=0.10, better="higher"):
    """A figure of the stalled run and its ratio to the run without it."""
    figure(name, value, unit)
    ratio = value / base if base else 0.0
    if better == "higher":
        figure(name + " / without", ratio, "x", 1 - tolerance)
    else:
        figure(name + " / without", ratio, "x", 1 + tolerance, "lower")


def bench_vcom_stall(gateway):
    b, cpu = start_bridge_board(gateway, 1)
    fds = tuple(b.serial(n) for n in LINES)
    args = ["vcom-three", BOARD_IP, 54784, ",".join(str(f) for f in fds),
            STALL_SECONDS]
    try:
        base = run_load(b, args + [0], fds)
        stalled = run_load(b, args + [1], fds)
    finally:
        b.close()
    figure("vcom 3 ports, no stalled client: line 1 to client", base["mib_s"], "MiB/s")
    figure("vcom 3 ports, no stalled client: line 2 round trip p50",
           base["p50_us"] / 1000, "ms")
    figure("vcom 3 ports, no stalled client: line 2 round trip p99",
           base["p99_us"] / 1000, "ms")
    within("vcom 3 ports, line 0 client stalled: line 1 to client", stalled["mib_s"],
           base["mib_s"], "MiB/s")
    within("vcom 3 ports, line 0 client stalled: line 2 round trip p50", stalled["p50_us"] / 1000,
           base["p50_us"] / 1000, "ms", better="lower")
    within("vcom 3 ports, line 0 client stalled: line 2 round trip p99", stalled["p99_us"] / 1000,
           base["p99_us"] / 1000, "ms", better="lower")
    figure("vcom 3 ports, line 0 client stalled: bytes line 0 took in 10 s",
           stalled["stalled_line_bytes"] / 1024, "KiB")


def bench_modbus_stall(gateway):
    b, cpu = start_bridge_board(gateway, 3)
    fds = tuple(b.serial(n) for n in LINES)
    args = ["modbus", BOARD_IP, 502, ",".join(str(f) for f in fds), "1", 4,
            STALL_SECONDS, 0, 0]
    try:
        base = run_load(b, args + [0], fds)
        stalled = run_load(b, args + [1], fds)
        closed = "Reply Timeout!!!" in b.console_text()
    finally:
        b.close()
    label = "modbus 1 line, 4 masters"
    figure(label + ", no stalled master: transactions/s", base["rate"], "tx/s")
    figure(label + ", no stalled master: latency p50", base["p50_us"] / 1000, "ms")
    figure(label + ", no stalled master: latency p99", base["p99_us"] / 1000, "ms")
    label += " + one that never reads"
    within(label + ": transactions/s", stalled["rate"], base["rate"], "tx/s")
    within(label + ": latency p50", stalled["p50_us"] / 1000, base["p50_us"] / 1000, "ms",
           better="lower")
    within(label + ": latency p99", stalled["p99_us"] / 1000, base["p99_us"] / 1000, "ms",
           better="lower")
    figure(label + ": it was closed (1 yes)", 1.0 if closed else 0.0, "", 1)


def socat_pty():
    """A raw pseudo-terminal pair at 115200 baud: (far end for the load
    generator, path of the near end for socat)."""
    far, near = os.openpty()
    for fd in (far, near):
        tty.setraw(fd)
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = termios.B115200
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return far, near, os.ttyname(near)


def start_socat(b, path):
    """socat in the board's network namespace (nothing else of the board),
    one connection from TCP SOCAT_PORT to the terminal, as the bridge does."""
    cmd = b.board_net_command(["socat", "TCP-LISTEN:%d,bind=%s,reuseaddr" % (
        SOCAT_PORT, BOARD_IP), "FILE:%s,raw,echo=0,b115200" % path])
    p = subprocess.Popen(cmd)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            b.lan_connect(SOCAT_PORT, timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    # The probe connection was socat's only one: start the one to measure.
    p.wait(timeout=10)
    p = subprocess.Popen(cmd)
    time.sleep(0.3)
    return p


def bench_socat(gateway):
    b, cpu = start_bridge_board(gateway, 1)
    line = b.serial("ttyS5")
    far, near, path = socat_pty()
    mib = VCOM_BYTES / (1 << 20)
    best = {}
    try:
        for way, name in (("vcom-to-line", "toward the line"),
                          ("vcom-from-line", "back from the line")):
            for _ in range(SOCAT_ROUNDS):
                with cpu:
                    r = run_load(b, [way, BOARD_IP, 54784, line, VCOM_BYTES], (line,))
                got = best.setdefault(("gateway", way), [0.0, 1e9])
                got[0] = max(got[0], r["mib_s"])
                got[1] = min(got[1], cpu.process / mib * 1000)

                s = start_socat(b, path)
                t0 = process_cpu_s(s.pid)
                r = run_load(b, [way, BOARD_IP, SOCAT_PORT, far, VCOM_BYTES], (far,))
                used = process_cpu_s(s.pid) - t0
                s.wait(timeout=10)
                got = best.setdefault(("socat", way), [0.0, 1e9])
                got[0] = max(got[0], r["mib_s"])
                got[1] = min(got[1], used / mib * 1000)
            g, o = best[("gateway", way)], best[("socat", way)]
            figure("vcom %s: throughput" % name, g[0], "MiB/s")
            figure("socat %s: throughput" % name, o[0], "MiB/s")
            figure("vcom %s: throughput / socat's" % name, g[0] / o[0], "x", 1.0)
            figure("vcom %s: CPU per MiB" % name, g[1], "ms")
            figure("socat %s: CPU per MiB" % name, o[1], "ms")
            figure("vcom %s: CPU per MiB / socat's" % name, g[1] / o[1], "x", 1.2, "lower")
    finally:
        b.close()
        os.close(far)
        os.close(near)


BENCHES = {"vcom-stall": bench_vcom_stall, "modbus-stall": bench_modbus_stall,
           "socat": bench_socat}


def main():
    return run_benches(BENCHES, __doc__, "bench/slow_peers.py")


if __name__ == "__main__":
    sys.exit(main())
