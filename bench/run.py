#!/usr/bin/python3
"""Benchmarks of the serial bridges, on the simulated board.

    bench/run.py [modbus] [vcom] [idle]      (all three when none is named)

Builds what is missing (the gateway in build/, the load generator in
build-bench/), boots one simulated board per work mode and prints one line
per figure with its goal. The load generator (bench/bridge_load.cpp) runs in
the board's LAN and holds the far ends of the serial lines; the gateway's
CPU time is read from the kernel's clock of its process (and of its bridge
thread), so nothing runs inside the board but the gateway itself.
Exit status 1 when a figure misses its goal or a check failed. Needs root,
like every simulated board.
"""

import subprocess
import sys
import time

from benchlib import (CLIENT_PORT, LINES, LOAD, VCOM_BYTES, board, figure, parse, run_benches,
                      run_load, start_bridge_board)

# A unit identifier on each line: 0..15, 16..30, 31..255.
UNIT_OF_LINE = (1, 16, 31)
MODBUS_SECONDS = 3.0
WIRE_SECONDS = 4.0
# Wire time of one byte at 115200 baud, 8N1: 10 bits.
BYTE_US_115200 = 10 * 1e6 / 115200
RTT_COUNT = 5000
IDLE_SECONDS = 10.0


# ---------------------------------------------------------------- benchmarks

def spread_ratio(name, rate, one_line, wire, masters):
    """The three-line rate against the one-line rate of as many masters.
    Where a line has a single master, that line waits out every round trip
    of its master (TCP included) and cannot beat one master alone; then
    even a gateway that cost nothing stays below the line's sum, which is
    shown instead of the goal."""
    ratio = rate / one_line[(wire, masters)]
    if masters >= 2 * len(LINES) or wire:
        figure(name + " rate / one-line rate", ratio, "x", 2.5)
        return
    lonely = len(LINES) - (masters - len(LINES))  # lines left with one master
    bound = (one_line[(wire, masters)] + lonely * one_line[(wire, 1)]) / one_line[(wire, masters)]
    print("%-52s %10.3f x   (%d lines with one master: at most %.2f)" % (
        name + " rate / one-line rate", ratio, lonely, bound), flush=True)


def line_ceiling():
    """Round trips of the same RTU slaves asked straight on pseudo-terminals
    of the load generator's own, one line and three lines at once: how far
    this machine's kernel lets three lines scale with no gateway at all."""
    rates = {}
    for lines in (1, 3):
        out = subprocess.run([LOAD, "line-ceiling", str(lines), str(MODBUS_SECONDS)],
                             stdout=subprocess.PIPE, text=True, timeout=60).stdout
        rates[lines] = parse(out)["rate"]
        figure("line round trips without a gateway, %d line%s:" % (lines, "s" if lines > 1 else " "),
               rates[lines], "rt/s")
    figure("line round trips without a gateway, 3 lines / 1 line", rates[3] / rates[1], "x")
    return rates


def bench_modbus(gateway):
    bare = line_ceiling()
    b, cpu = start_bridge_board(gateway, 3)
    fds = tuple(b.serial(n) for n in LINES)
    lines_arg = ",".join(str(fd) for fd in fds)
    one_line = {}
    try:
        for wire, seconds, label in ((0, MODBUS_SECONDS, "instant slave"),
                                     (BYTE_US_115200, WIRE_SECONDS, "115200-baud slave")):
            for spread in (1, 3):
                for masters in (1, 4, 10):
                    if spread == 3 and masters == 1:
                        continue
                    units = ",".join(str(u) for u in UNIT_OF_LINE[:spread])
                    with cpu:
                        r = run_load(b, ["modbus", board.BOARD_IP, 502, lines_arg, units, masters,
                                         seconds, wire], fds)
                    name = "modbus %s, %d line%s, %2d master%s:" % (
                        label, spread, "s" if spread > 1 else " ", masters,
                        "s" if masters > 1 else " ")
                    rate = r["rate"]
                    if spread == 1:
                        one_line[(wire, masters)] = rate
                        goal = 650 if wire == 0 else 212
                        figure(name + " transactions/s", rate, "tx/s", goal)
                    else:
                        figure(name + " transactions/s", rate, "tx/s")
                        spread_ratio(name, rate, one_line, wire, masters)
                    if wire == 0 and masters == 10:
                        figure(name + " rate / round trips without a gateway",
                               100 * rate / bare[spread], "%")
                    single = masters == 1 and wire == 0
                    figure(name + " latency p50", r["p50_us"] / 1000, "ms",
                           1.5 if single else None, "lower")
                    figure(name + " latency p99", r["p99_us"] / 1000, "ms",
                           1.9 if single else None, "lower")
                    figure(name + " CPU per request", cpu.process / r["transactions"] * 1e6,
                           "us", 270, "lower")
                    figure(name + " bridge thread CPU per request",
                           cpu.thread / r["transactions"] * 1e6, "us")
    finally:
        b.close()


def bench_vcom(gateway):
    b, cpu = start_bridge_board(gateway, 1)
    fd = b.serial("ttyS5")
    try:
        for way, name, goal in (("vcom-to-line", "toward the line", 58),
                                ("vcom-from-line", "back from the line", 47)):
            with cpu:
                r = run_load(b, [way, board.BOARD_IP, 54784, fd, VCOM_BYTES], (fd,))
            mib = VCOM_BYTES / (1 << 20)
            figure("vcom %s: throughput" % name, r["mib_s"], "MiB/s", goal)
            figure("vcom %s: CPU per MiB" % name, cpu.process / mib * 1000, "ms", 14, "lower")
        for size, goals in ((1, (0.190, 0.400)), (64, (None, None))):
            r = run_load(b, ["vcom-rtt", board.BOARD_IP, 54784, fd, size, RTT_COUNT], (fd,))
            figure("vcom round trip, %2d-byte message: p50" % size, r["p50_us"] / 1000, "ms",
                   goals[0], "lower")
            figure("vcom round trip, %2d-byte message: p99" % size, r["p99_us"] / 1000, "ms",
                   goals[1], "lower")
    finally:
        b.close()


def idle_figures(mode, label, cpu):
    share = lambda s: s / cpu.wall * 100  # noqa: E731
    # Work mode 3 also plays the LED pattern and samples the button.
    figure("idle, work mode %d, %s: whole process" % (mode, label), share(cpu.process), "%",
           0.03 if mode == 3 else 0.01, "lower")
    figure("idle, work mode %d, %s: bridge thread" % (mode, label), share(cpu.thread), "%",
           0.01, "lower")


def bench_idle(gateway):
    for mode in (0, 1, 3):
        b, cpu = start_bridge_board(gateway, mode)
        try:
            time.sleep(1.0)  # start-up work (settings, clock, network) is over
            with cpu:
                time.sleep(IDLE_SECONDS)
            idle_figures(mode, "no client", cpu)
            # A silent master is closed after 6 s by the gateway; the window
            # keeps its 10 s all the same.
            s = b.lan_connect(CLIENT_PORT[mode])
            time.sleep(0.2)
            with cpu:
                time.sleep(IDLE_SECONDS)
            s.close()
            idle_figures(mode, "a silent client", cpu)
        finally:
            b.close()


BENCHES = {"modbus": bench_modbus, "vcom": bench_vcom, "idle": bench_idle}


def main():
    return run_benches(BENCHES, __doc__, "bench/run.py")


if __name__ == "__main__":
    sys.exit(main())
