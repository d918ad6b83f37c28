"""The RTU slave simulators that sim/boot puts on the serial lines in work
mode 3, read through the gateway by mbpoll from the LAN."""

import re
import time

import pytest

from bridge_peers import static_boot
from conftest import BOARD_IP
from rtu_slaves import BOOT_UNITS, start_boot_slaves

SETTLED = r">> MODBUS Thread[\s\S]*Ethernet Cable Connect(?:[\s\S]*Broadcast IP : ){2}"


@pytest.fixture
def board(board_factory):
    b = static_boot(board_factory, 3, SETTLED)
    slaves = start_boot_slaves(b)
    yield b
    for one in slaves.values():
        one.stop()


def read(board, unit, ref, count, timeout_s=2):
    """Registers ref.. of a unit by one mbpoll run: {ref: value}, or None
    when the unit did not answer within timeout_s."""
    r = board.lan_exec(["mbpoll", "-m", "tcp", "-1", "-o", str(timeout_s), "-a", str(unit),
                        "-r", str(ref),
                        "-c", str(count), BOARD_IP], timeout=30)
    if r.returncode != 0:
        return None
    return {int(k): int(v) for k, v in re.findall(r"\[(\d+)\]:\s+(-?\d+)", r.stdout)}


def test_every_simulated_unit_answers_and_its_counters_move(board):
    for line, units in BOOT_UNITS.items():
        for unit in units:
            regs = read(board, unit, 1, 4)
            assert regs is not None, (line, unit)
            assert 200 <= regs[2] <= 260, regs      # temperature, tenths of a degree
            assert regs[4] == 100 * unit + 3, regs  # a fixed register of the bank
    # The seconds counter (reference 1) moves: read until it has.
    first = read(board, 1, 1, 1)[1]
    deadline = time.monotonic() + 5
    while read(board, 1, 1, 1)[1] == first:
        assert time.monotonic() < deadline, "register 0 of unit 1 does not change"


def test_absent_unit_stays_silent(board):
    assert read(board, 4, 1, 1) is None
    # The gateway keeps the line for the silent unit until its 6 s reply
    # time has passed; then the line serves the others again.
    assert read(board, 1, 1, 1, timeout_s=10) is not None
