"""What every module of the simulated board shares: where things are, the
polling step, the error type and the C library."""

import ctypes
import os

SIM_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(SIM_DIR)
PYTHON = "/usr/bin/python3"

CLONE_NEWNET = 0x40000000
POLL_S = 0.05            # supervisor and console waits sleep this long per pass

libc = ctypes.CDLL(None, use_errno=True)


class BoardError(Exception):
    pass
