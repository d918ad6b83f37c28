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
  topology: the load generator holds the far end): 100 MB each way, checked,
  in paired rounds whose order turns each round; the median of the ratios
  and their spread, and the load average before and after. Throughput at
  least socat's, CPU per MiB at most 1.1 times socat's.

The AT case (a chunk on channel 2 while channel 1 connects to a silent
address) is in bench/at_data.py. Exit status 1 when a goal is missed or a
check failed. Needs root, like every simulated board.
"""

import os
import statistics
import subprocess
import sys
import termios
import time
import tty

from benchlib import (LINES, figure, load_average, process_cpu_s, run_benches, run_load,
                      start_bridge_board)
from board import BOARD_IP

STALL_SECONDS = 10.0
SOCAT_PORT = 60001
SOCAT_ROUNDS = 6  # each way, paired rounds, the order turned each round
SOCAT_BYTES = 100 * 1000 * 1000  # long enough that setup and the first chunks do not count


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
    """Paired rounds, the order turned each round (gateway first, then socat
    first): the median of the per-round ratios and their spread."""
    b, cpu = start_bridge_board(gateway, 1)
    line = b.serial("ttyS5")
    far, near, path = socat_pty()
    mib = SOCAT_BYTES / (1 << 20)
    print("load average before: %s" % load_average())
    try:
        for way, name in (("vcom-to-line", "toward the line"),
                          ("vcom-from-line", "back from the line")):
            rounds = []
            for k in range(SOCAT_ROUNDS):
                got = {}
                for who in (("gateway", "socat") if k % 2 == 0 else ("socat", "gateway")):
                    if who == "gateway":
                        with cpu:
                            r = run_load(b, [way, BOARD_IP, 54784, line, SOCAT_BYTES], (line,))
                        got[who] = (r["mib_s"], cpu.process / mib * 1000)
                    else:
                        s = start_socat(b, path)
                        t0 = process_cpu_s(s.pid)
                        r = run_load(b, [way, BOARD_IP, SOCAT_PORT, far, SOCAT_BYTES], (far,))
                        used = process_cpu_s(s.pid) - t0
                        s.wait(timeout=10)
                        got[who] = (r["mib_s"], used / mib * 1000)
                rounds.append(got)
            rate_ratios = [r["gateway"][0] / r["socat"][0] for r in rounds]
            cpu_ratios = [r["gateway"][1] / r["socat"][1] for r in rounds]
            for who in ("vcom", "socat"):
                key = "gateway" if who == "vcom" else "socat"
                figure("%s %s: throughput (median)" % (who, name),
                       statistics.median(r[key][0] for r in rounds), "MiB/s")
                figure("%s %s: CPU per MiB (median)" % (who, name),
                       statistics.median(r[key][1] for r in rounds), "ms")
            figure("vcom %s: throughput / socat's (median of %d rounds, spread %.2f-%.2f)"
                   % (name, len(rounds), min(rate_ratios), max(rate_ratios)),
                   statistics.median(rate_ratios), "x", 1.0)
            figure("vcom %s: CPU per MiB / socat's (median of %d rounds, spread %.2f-%.2f)"
                   % (name, len(rounds), min(cpu_ratios), max(cpu_ratios)),
                   statistics.median(cpu_ratios), "x", 1.1, "lower")
        print("load average after: %s" % load_average())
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
