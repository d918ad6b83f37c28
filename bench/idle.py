#!/usr/bin/python3
"""Idle cost of the whole gateway, work mode by work mode, on the simulated board.

    bench/idle.py [MODE ...]      (0 1 3 100 when none is named)
    BASELINE_BIN=path/to/gateway bench/idle.py 3 100

Boots one board per work mode at its static address with the cable in and
no peer, lets start-up settle, then in ROUNDS windows of IDLE_SECONDS each
reads the kernel's CPU clock of the gateway process (all threads) and
counts the context switches of each of its threads
(/proc/<pid>/task/*/status): a thread that sleeps until its deadline
switches once per wake-up. Each figure is the median of the windows, judged
against its goal, with the spread (lowest and highest window) and the load
average of the machine printed beside it. In work mode 100 no cloud is
reachable (the default name servers are not in the board's LAN) and no
meter answers: the connect-cloud thread keeps asking for the address, and
the DNS task waits for its resolver's time-outs and its nslookup command.
In modes 3 and 100 the LED pattern plays (100 ms off, 1800 ms on), the
button is sampled at every pass of the main thread and at least every
500 ms and, in mode 100, the watchdog is fed about once a second, riding
on those passes; those are the only wake-ups the housekeeping may cost.

With BASELINE_BIN, a second board runs that build beside the first, in the
same windows (both boards idle side by side, so each window pairs them
under the same load); its figures are printed without goals, and the ratio
of the two CPU figures per window gives a median and a spread. Exit status
1 when a goal is missed. Needs root, like every simulated board.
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
# Wake-ups per second the main thread may take: the LED's two steps in each
# 1.9 s cycle and, in its 1.8 s step, three button samples (no two passes
# more than 500 ms apart): 5 in 1.9 s. The watchdog feed, the link watch and
# the clock upkeep ride on these passes.
MAIN_WAKEUPS_GOAL = {0: 0.2, 1: 0.2, 3: 3.0, 100: 3.0}
# The DNS task of mode 100 is asked again 3 s after each failed lookup, and
# a lookup waits for four resolver time-outs and the nslookup command:
# about 8 wake-ups in each 28 s.
DNS_WAKEUPS_GOAL = 0.5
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


class Watched:
    """One board of a run and what its windows showed."""

    def __init__(self, gateway, mode, label):
        self.label = label
        self.board = start_board(gateway, mode)
        self.pid = self.board.gateway_pid()
        self.cpu, self.wakeups, self.process_wakeups, self.leds = [], {}, [], []

    def begin(self):
        self.s0, self.c0 = switches(self.pid), process_cpu_s(self.pid)

    def end(self, w0, w1):
        s1, c1 = switches(self.pid), process_cpu_s(self.pid)
        wall = w1 - w0
        self.cpu.append((c1 - self.c0) / wall * 100)
        rates = {n: (s1[n] - self.s0[n]) / wall for n in s1 if n in self.s0}
        for name, rate in rates.items():
            self.wakeups.setdefault(name, []).append(rate)
        self.process_wakeups.append(sum(rates.values()))
        self.leds.append(len([e for e in self.board.led_events() if w0 <= e[0] <= w1]) / wall)

    def report(self, mode, goals):
        """Figures of the board, judged against the goals when `goals`."""
        def goal(table):
            return table.get(mode) if goals else None
        tag = "idle, work mode %d%s" % (mode, self.label)
        main = "gateway/%d" % self.pid
        spread_figure(tag + ": whole process CPU", self.cpu, "%", goal(CPU_GOAL))
        spread_figure(tag + ": wake-ups of the whole process", self.process_wakeups, "/s",
                      goal(PROCESS_WAKEUPS_GOAL))
        for name in sorted(self.wakeups, key=lambda n: (n != main, n)):
            g = (MAIN_WAKEUPS_GOAL[mode] if name == main else
                 DNS_WAKEUPS_GOAL if name.startswith("dns/") else OTHER_WAKEUPS_GOAL)
            spread_figure("%s: wake-ups of %s" % (tag, name), self.wakeups[name], "/s",
                          g if goals else None)
        if mode in (3, 100):
            # The pattern played through the window: about one change per step.
            spread_figure(tag + ": LED changes", self.leds, "/s", 0.9 if goals else None,
                          "higher")


def bench_mode(gateway, mode, baseline=None):
    watched = []
    try:
        watched.append(Watched(gateway, mode, ""))
        if baseline:
            watched.append(Watched(baseline, mode, " (baseline)"))
        print("load average before work mode %d: %s" % (mode, load_average()), flush=True)
        for r in range(ROUNDS):
            # Who is read first turns round by round, so neither board's
            # window is always the one that starts a little later.
            order = watched[r % len(watched):] + watched[:r % len(watched)]
            for w in order:
                w.begin()
            w0 = time.monotonic()
            time.sleep(IDLE_SECONDS)
            w1 = time.monotonic()
            for w in order:
                w.end(w0, w1)
        print("load average after work mode %d: %s" % (mode, load_average()), flush=True)
    finally:
        for w in watched:
            w.board.close()
    for i, w in enumerate(watched):
        w.report(mode, goals=(i == 0))
    if baseline:
        ratios = [c / b for c, b in zip(watched[0].cpu, watched[1].cpu) if b > 0]
        if ratios:
            spread_figure("idle, work mode %d: CPU / baseline's CPU" % mode, ratios, "")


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
    baseline = os.environ.get("BASELINE_BIN")
    if baseline:
        print("baseline: %s" % baseline, flush=True)
    for mode in modes:
        bench_mode(gateway, mode, baseline)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
