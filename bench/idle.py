#!/usr/bin/python3
"""Idle cost of the whole gateway, work mode by work mode, on the simulated board.

    bench/idle.py [MODE ...]      (0 1 3 100 when none is named)

Boots one board per work mode at its static address with the cable in and
no peer, lets start-up settle, then for IDLE_SECONDS reads the kernel's CPU
clock of the gateway process (all threads) and counts the context switches
of each of its threads (/proc/<pid>/task/*/status): a thread that sleeps
until its deadline switches once per wake-up. In modes 3 and 100 the LED
pattern plays (100 ms off, 1800 ms on), the button is sampled every 250 ms
and, in mode 100, the watchdog is fed once a second; those are the only
wake-ups the housekeeping may cost. Exit status 1 when a goal is missed.
Needs root, like every simulated board.
"""

import os
import sys
import time

from benchlib import ensure_gateway, figure, machine_line, process_cpu_s, verdict
from board import Board

IDLE_SECONDS = 10.0
SETTLE_SECONDS = 2.0
MODES = (0, 1, 3, 100)
# Console lines after which each mode's start-up work is over.
READY = {0: r">> Misc Thread", 1: r"> Virtual COM Port Telent Thread",
         3: r">> Misc Thread[\s\S]*Ethernet Cable Connect[\s\S]*Broadcast IP : ",
         100: r">> Open watchdog ok[\s\S]*Ethernet Cable Connect[\s\S]*Broadcast IP : "}
# Whole process over the window, percent of one core.
CPU_GOAL = {0: 0.01, 1: 0.01, 3: 0.03, 100: 0.03}
# Wake-ups per second the main thread may take: button samples (4) and LED
# steps (about 1.05); the watchdog feed and the link watch ride on the
# samples, but the simulated watchdog answers each feed from another
# process, which the thread waits for (1 more in mode 100).
MAIN_WAKEUPS_GOAL = {0: 0.2, 1: 0.2, 3: 5.5, 100: 6.5}
# Every other thread sleeps until a peer or a request comes.
OTHER_WAKEUPS_GOAL = 0.2


def switches(pid):
    """{thread name (with its id): voluntary + involuntary switches}."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue  # a thread that ended meanwhile
        name = "%s/%s" % (fields["Name"].strip(), tid)
        out[name] = (int(fields["voluntary_ctxt_switches"]) +
                     int(fields["nonvoluntary_ctxt_switches"]))
    return out


def start_board(gateway, mode):
    b = Board(binary=gateway).boot_in_mode(mode, {"DHCP": 0})
    b.wait_console(READY[mode], timeout=30)
    time.sleep(SETTLE_SECONDS)
    return b


def bench_mode(gateway, mode):
    b = start_board(gateway, mode)
    try:
        pid = b.gateway_pid()
        s0, c0, w0 = switches(pid), process_cpu_s(pid), time.monotonic()
        time.sleep(IDLE_SECONDS)
        s1, c1, w1 = switches(pid), process_cpu_s(pid), time.monotonic()
        leds = [e for e in b.led_events() if w0 <= e[0] <= w1]
    finally:
        b.close()
    wall = w1 - w0
    figure("idle, work mode %d: whole process CPU" % mode, (c1 - c0) / wall * 100, "%",
           CPU_GOAL[mode], "lower")
    main = "gateway/%d" % pid
    for name in sorted(s1, key=lambda n: (n != main, n)):
        if name not in s0:
            continue
        rate = (s1[name] - s0[name]) / wall
        goal = MAIN_WAKEUPS_GOAL[mode] if name == main else OTHER_WAKEUPS_GOAL
        figure("idle, work mode %d: wake-ups of %s" % (mode, name), rate, "/s", goal,
               "lower")
    if mode in (3, 100):
        # The pattern played through the window: about one change per step.
        figure("idle, work mode %d: LED changes" % mode, len(leds) / wall, "/s", 0.9)


def main():
    modes = [int(m) for m in sys.argv[1:]] or list(MODES)
    if any(m not in MODES for m in modes):
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        print("bench/idle.py boots simulated boards: run it as root", file=sys.stderr)
        return 2
    gateway = ensure_gateway()
    machine_line(gateway)
    for mode in modes:
        bench_mode(gateway, mode)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
