#!/usr/bin/python3
"""What the service counters cost: this build beside a baseline build in one run.

    bench/counters.py [--baseline REV | --baseline-bin PATH] [--rounds N]

The baseline is the gateway of REV (default: the merge base of HEAD and
main), built aside in build-baseline/ from `git archive`, or a ready binary.
Both gateways boot on boards of their own, side by side, in work mode 3
(Modbus gateway) and work mode 1 (virtual COM ports); then N paired rounds,
the order of the two turning every round, each round running the same load
against both: 10 masters on one line with instant slaves (transactions/s
and the gateway's CPU per request), and 10 MB toward the line through the
virtual COM port (MiB/s and CPU per MiB). For each figure it prints the
median of the per-round ratios (this build over the baseline), their
spread (lowest and highest) and the load average. The counters cost
nothing the bench can see when each median ratio lies within the spread
the machine gives (a ratio of 1 is inside [lowest, highest]).
Idle wake-ups are bench/idle.py's: run it with GATEWAY_BIN set to either
build. Needs root, like every simulated board.
"""

import argparse
import os
import statistics
import subprocess
import sys

import benchlib as run  # build, board start-up, load generator, CPU clocks

board = run.board
REPO_DIR = run.REPO_DIR
BASE_SRC = os.path.join(REPO_DIR, "build-baseline", "src")
BASE_BUILD = os.path.join(REPO_DIR, "build-baseline", "build")
MODBUS_SECONDS = 3.0
VCOM_BYTES = run.VCOM_BYTES


def build_baseline(rev):
    """The gateway of `rev`, built from its tree (git archive) aside."""
    sha = subprocess.run(["git", "-C", REPO_DIR, "rev-parse", rev], check=True,
                         stdout=subprocess.PIPE, text=True).stdout.strip()
    stamp = os.path.join(BASE_SRC, ".rev")
    if not (os.path.exists(stamp) and open(stamp).read() == sha):
        subprocess.run(["rm", "-rf", BASE_SRC, BASE_BUILD], check=True)
        os.makedirs(BASE_SRC)
        archive = subprocess.Popen(["git", "-C", REPO_DIR, "archive", sha],
                                   stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", BASE_SRC], stdin=archive.stdout, check=True)
        archive.wait()
        with open(stamp, "w") as f:
            f.write(sha)
    gateway = os.path.join(BASE_BUILD, "gateway")
    if not os.path.exists(gateway):
        subprocess.run(["cmake", "-S", BASE_SRC, "-B", BASE_BUILD, "-DBUILD_TESTING=OFF",
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", BASE_BUILD, "-j6", "--target", "gateway"],
                       check=True, stdout=subprocess.DEVNULL)
    return gateway, sha[:10]


def modbus_round(b, cpu):
    fds = tuple(b.serial(n) for n in run.LINES)
    with cpu:
        r = run.run_load(b, ["modbus", board.BOARD_IP, 502, ",".join(str(f) for f in fds), "1",
                             10, MODBUS_SECONDS, 0], fds)
    return {"modbus tx/s": r["rate"],
            "modbus CPU per request (us)": cpu.process / r["transactions"] * 1e6}


def vcom_round(b, cpu):
    fd = b.serial("ttyS5")
    with cpu:
        r = run.run_load(b, ["vcom-to-line", board.BOARD_IP, 54784, fd, VCOM_BYTES], (fd,))
    return {"vcom MiB/s": r["mib_s"],
            "vcom CPU per MiB (ms)": cpu.process / (VCOM_BYTES / (1 << 20)) * 1000}


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--baseline", default=None, help="revision of the baseline build")
    ap.add_argument("--baseline-bin", default=None, help="a baseline gateway binary")
    ap.add_argument("--rounds", type=int, default=9)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("bench/counters.py boots simulated boards: run it as root", file=sys.stderr)
        return 2
    new = run.ensure_built()
    if args.baseline_bin:
        base, base_name = args.baseline_bin, args.baseline_bin
    else:
        rev = args.baseline or subprocess.run(
            ["git", "-C", REPO_DIR, "merge-base", "HEAD", "main"], check=True,
            stdout=subprocess.PIPE, text=True).stdout.strip()
        base, base_name = build_baseline(rev)
    run.machine_line(new)
    print("baseline: %s" % base_name, flush=True)
    builds = {"new": new, "base": base}
    ratios = {}
    for mode, one_round in ((3, modbus_round), (1, vcom_round)):
        boards = {k: run.start_bridge_board(g, mode) for k, g in builds.items()}
        try:
            for i in range(args.rounds):
                order = ("new", "base") if i % 2 == 0 else ("base", "new")
                got = {k: one_round(*boards[k]) for k in order}
                for name in got["new"]:
                    ratios.setdefault(name, []).append(got["new"][name] / got["base"][name])
                print("round %d (%s first): %s" % (i + 1, order[0], "  ".join(
                    "%s %.3f/%.3f" % (n, got["new"][n], got["base"][n]) for n in got["new"])),
                    flush=True)
        finally:
            for b, _ in boards.values():
                b.close()
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    inside = True
    for name, r in ratios.items():
        med = statistics.median(r)
        print("%-36s new/base median %.3f  spread %.3f .. %.3f  (%d rounds)" % (
            name, med, min(r), max(r), len(r)))
        inside = inside and min(r) <= 1.0 <= max(r)
    print("every ratio of 1 within the machine's spread" if inside else
          "a figure lies outside the machine's spread")
    return 0 if inside else 1


if __name__ == "__main__":
    sys.exit(main())
