#!/usr/bin/env python3
"""Login cost: one password check (Argon2id, 4 MiB, 3 passes) on this
machine and on the ARM build under qemu-arm, the two in alternating rounds;
prints each side's median and quartiles, the median ratio of paired rounds
with its spread, and the load average. Builds auth_login_bench on demand."""

import os
import statistics
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROUNDS = int(os.environ.get("AUTH_BENCH_ROUNDS", "8"))
CHECKS = 9  # password checks per round and side


def build(dir_, *extra):
    path = os.path.join(TOP, dir_)
    subprocess.run(["cmake", "-S", TOP, "-B", path, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"] +
                   list(extra), check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", path, "--target", "auth_login_bench", "-j4"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(path, "auth_login_bench")


def run(argv):
    out = subprocess.run(argv + [str(CHECKS)], check=True, capture_output=True, text=True).stdout
    return float(out.split()[2])  # the median of the round


def main():
    host = build("build")
    arm = build("build-armhf", "-DCMAKE_TOOLCHAIN_FILE=%s/cmake/armhf-toolchain.cmake" % TOP)
    qemu = ["qemu-arm", "-L", "/usr/arm-linux-gnueabihf", arm]
    sides = {"host": [host], "armhf-qemu": qemu}
    got = {k: [] for k in sides}
    for i in range(ROUNDS):
        order = list(sides) if i % 2 == 0 else list(sides)[::-1]
        for k in order:
            got[k].append(run(sides[k]))
    for k, v in got.items():
        q = statistics.quantiles(v, n=4)
        print("%-11s login check ms: median %.1f  quartiles %.1f..%.1f" % (
            k, statistics.median(v), q[0], q[2]))
    ratios = [a / h for a, h in zip(got["armhf-qemu"], got["host"])]
    q = statistics.quantiles(ratios, n=4)
    print("armhf-qemu / host: median ratio %.2f  quartiles %.2f..%.2f  range %.2f..%.2f" % (
        statistics.median(ratios), q[0], q[2], min(ratios), max(ratios)))
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
