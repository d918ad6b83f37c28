#!/usr/bin/python3
"""Idle cost of the whole gateway, work mode by work mode, on the simulated board.

    bench/idle.py [MODE ...]      (0 1 3 100 when none is named)

Boots one board per work mode at its static address with the cable in and
no peer, lets start-up settle, then in ROUNDS windows of IDLE_SECONDS each
reads the kernel's CPU clock of the gateway process (all threads) and
counts the context switches of each of its threads
(/proc/<pid>/task/*/status): a thread that sleeps until its deadline
switches once per wake-up. Each figure is the median of the windows, judged
against its goal, with the spread (lowest and highest window) and the load
average of the machine printed beside it. In work mode 100 no cloud is
reachable (the default name servers are not in the board's LAN) and no
meter answers: the connect-cloud thread keeps asking for the address. In
modes 3 and 100 the LED pattern plays (100 ms off, 1800 ms on), the button is sampled every 250 ms
and, in mode 100, the watchdog is fed once a second; those are the only
wake-ups the housekeeping may cost. Exit status 1 when a goal is missed.
Needs root, like every simulated board.
"""

import os
import statistics
import sys
import time

from benchlib import ensure_gateway, figure, machine_line, process_cpu_s, verdict
from board import Board

IDLE_SECONDS = 10.0
ROUNDS = int(os.environ.get("IDLE_ROUNDS", "5"))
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
# The whole process in work mode 100: the main thread's and little more.
PROCESS_WAKEUPS_GOAL = {100: 6.0}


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


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def spread_figure(name, values, unit, goal=None, better="lower"):
    """The median of the windows against the goal, then the spread."""
    figure(name, statistics.median(values), unit, goal, better)
    print("%-52s %10s   spread %.3f .. %.3f over %d windows" % (
        "", "", min(values), max(values), len(values)), flush=True)


def bench_mode(gateway, mode):
    b = start_board(gateway, mode)
    cpu, wakeups, process_wakeups, leds = [], {}, [], []
    try:
        pid = b.gateway_pid()
        main = "gateway/%d" % pid
        print("load average before work mode %d: %s" % (mode, load_average()), flush=True)
        for _ in range(ROUNDS):
            s0, c0, w0 = switches(pid), process_cpu_s(pid), time.monotonic()
            time.sleep(IDLE_SECONDS)
            s1, c1, w1 = switches(pid), process_cpu_s(pid), time.monotonic()
            wall = w1 - w0
            cpu.append((c1 - c0) / wall * 100)
            rates = {n: (s1[n] - s0[n]) / wall for n in s1 if n in s0}
            for name, rate in rates.items():
                wakeups.setdefault(name, []).append(rate)
            process_wakeups.append(sum(rates.values()))
            leds.append(len([e for e in b.led_events() if w0 <= e[0] <= w1]) / wall)
        print("load average after work mode %d: %s" % (mode, load_average()), flush=True)
    finally:
        b.close()
    spread_figure("idle, work mode %d: whole process CPU" % mode, cpu, "%", CPU_GOAL[mode])
    spread_figure("idle, work mode %d: wake-ups of the whole process" % mode, process_wakeups,
                  "/s", PROCESS_WAKEUPS_GOAL.get(mode))
    for name in sorted(wakeups, key=lambda n: (n != main, n)):
        goal = MAIN_WAKEUPS_GOAL[mode] if name == main else OTHER_WAKEUPS_GOAL
        spread_figure("idle, work mode %d: wake-ups of %s" % (mode, name), wakeups[name], "/s",
                      goal)
    if mode in (3, 100):
        # The pattern played through the window: about one change per step.
        spread_figure("idle, work mode %d: LED changes" % mode, leds, "/s", 0.9, "higher")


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
