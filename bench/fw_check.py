#!/usr/bin/python3
"""Benchmark of the firmware check of a signed 4 MiB image.

    bench/fw_check.py [ROUNDS]

Builds fw_check_bench (bench/fw_check.cpp) for this machine (build/) and for
the board (build-armhf/, the cross build of cmake/armhf-toolchain.cmake, run
under qemu-arm as its unit tests are) and runs each: in every round the same
4 MiB image is checked once with a key installed (size, header, checksum,
model and the Ed25519 signature) and once without (the checks a board
without /fw-key.pub makes), the order turning round by round, ROUNDS times
(default 21) after a warm-up round. Prints the median time of each, the
median of the per-round ratios signed / plain with its quartiles and range,
and the load average. No goal: the figures say what a key costs an install
(the board reboots right after it).
"""

import os
import subprocess
import sys

REPO_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYSROOT = "/usr/arm-linux-gnueabihf"


def build(build_dir, extra):
    if os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        extra = []  # configured before: its cache keeps its options
    subprocess.run(["cmake", "-S", REPO_DIR, "-B", build_dir,
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo"] + extra, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j4", "--target", "fw_check_bench"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "fw_check_bench")


def show(label, argv):
    print("load average: %.2f %.2f %.2f" % os.getloadavg(), flush=True)
    r = subprocess.run(argv, capture_output=True, text=True, timeout=1800)
    if r.returncode != 0:
        print("%s: failed: %s" % (label, r.stderr), flush=True)
        return False
    for line in r.stderr.splitlines():
        name, *fields = line.split()
        f = dict(x.split("=") for x in fields)
        unit = "x" if name == "ratio" else "ms"
        what = {"signed_ms": "check with the key (signed image)",
                "plain_ms": "check without a key", "ratio": "signed / plain"}[name]
        print("%-14s %-36s median %9.3f %s  quartiles %s .. %s, range %s .. %s over %s rounds"
              % (label, what, float(f["median"]), unit, f["q1"], f["q3"], f["min"], f["max"],
                 f["n"]), flush=True)
    return True


def main(argv):
    rounds = argv[1] if len(argv) > 1 else "21"
    host = build(os.path.join(REPO_DIR, "build"), [])
    arm = build(os.path.join(REPO_DIR, "build-armhf"),
                ["-DCMAKE_TOOLCHAIN_FILE=%s/cmake/armhf-toolchain.cmake" % REPO_DIR])
    ok = show("this machine", [host, rounds])
    # As the unit tests run there: the cross tree's loader with its own C library.
    ok = show("ARM (qemu)", ["qemu-arm", "-L", SYSROOT, "-E", "LD_LIBRARY_PATH=%s/lib" % SYSROOT,
                             arm, rounds]) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
