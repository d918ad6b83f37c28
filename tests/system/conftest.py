"""Fixtures of the system tests: simulated boards (sim/board.py) and the
peers of their LAN.

    def test_x(board_factory):
        b = board_factory(mode=3)            # booted; closed after the test
        b.line("ttyS5").write("AT\\r")        # serial lines
        b.line("ttyS5").read_until("OK")
        s = b.lan_connect(502)               # TCP from the LAN to the board
        b.cable(False)                       # pull the cable
        b.press_button(); b.led_events()     # devices (sim/devices.py)
        b.wait_console(r"bye\\.")            # console of this boot
        b.read_file("/tmr.ini")              # board files
        b.rebooted(); b.boot()               # reboots

The gateway binary is $GATEWAY_BIN, or build/gateway, built when missing.
The consoles of a test's boards are shown when it fails.
"""

import fcntl
import os
import subprocess
import sys

import pytest

REPO_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO_DIR, "sim"))

from board import BOARD_IP, LAN_IP, LAN_IP2, Board, BoardError, default_binary, mode_string  # noqa: E402
from console import sanitizer_reports  # noqa: E402
from lan_dns import start_dnsmasq  # noqa: E402,F401

__all__ = ["BOARD_IP", "LAN_IP", "LAN_IP2", "Board", "mode_string", "start_dnsmasq"]


def build_gateway():
    """The gateway binary; build/ is configured and built once when it is
    missing (under a lock, since xdist workers start together)."""
    binary = default_binary()
    if os.environ.get("GATEWAY_BIN"):
        return binary
    build = os.path.join(REPO_DIR, "build")
    os.makedirs(build, exist_ok=True)
    with open(os.path.join(build, ".system-tests.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(binary):
            subprocess.run(["cmake", "-S", REPO_DIR, "-B", build], check=True,
                           stdout=subprocess.DEVNULL)
            subprocess.run(["cmake", "--build", build, "-j4", "--target", "gateway"], check=True,
                           stdout=subprocess.DEVNULL)
    return binary


@pytest.fixture(scope="session")
def gateway_binary():
    if os.geteuid() != 0:
        pytest.fail("the system tests boot simulated boards and need root")
    return build_gateway()



@pytest.fixture
def board_factory(gateway_binary, request):
    """board_factory(mode=..., boot=True, args=(), **Board options) -> Board."""
    boards = []

    def make(mode="TMR-QA310", boot=True, args=(), **kw):
        kw.setdefault("binary", gateway_binary)
        b = Board(mode=mode, **kw)
        boards.append(b)
        if boot:
            b.boot(args)
        return b

    yield make
    reports, failures = [], []
    for b in boards:
        console = b.console_text(all_boots=True)
        request.node.add_report_section("call", "console of board %s" % b.id, console)
        try:
            b.close()
        except BoardError as err:  # the other boards are closed all the same
            failures.append(str(err))
        reports += sanitizer_reports(console)
    assert not failures, failures
    # A sanitizer build reports memory and undefined-behaviour faults on the
    # console; any such report fails the test that provoked it.
    assert not reports, "sanitizer reports on the console: %s" % reports


@pytest.fixture
def static_board(board_factory):
    """static_board(mode=..., **Board options): a booted board with DHCP off,
    so it sits at 192.168.127.253 from the start (Board.boot_in_mode)."""

    def make(mode="TMR-QA310", **kw):
        return board_factory(boot=False, **kw).boot_in_mode(mode, {"DHCP": 0})

    return make
