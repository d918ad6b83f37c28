"""tools/gwfind as people use it, from the board's LAN: a set that waits for
the board to come back and shows what it then reports, a MAC that does not
answer, values in words beside their codes, and the status document."""

import json
import re

import pytest

from test_auth import PASSWORD, locked_board  # noqa: F401  (a board with a device password)
from test_discovery import MAC, MISC_BANNER, gwfind


@pytest.fixture
def board(static_board):
    b = static_board(mode=3, auto_reboot=True)
    b.wait_console(MISC_BANNER, timeout=20)
    return b


def test_set_waits_for_the_board_and_shows_the_new_values(board):
    r = gwfind(board, "set", MAC, "--alias", "Pump 3", "--baud", "9600", "--restart-wait", "40",
               wait=3)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert board.rebooted() == 1
    out = r.stdout
    assert "waiting for the board to restart" in out
    assert re.search(r"is back; changed: Alias Name, UART BaudRate\n", out), out
    assert re.search(r"(?m)^Alias Name +Pump 3$", out), out
    assert re.search(r"(?m)^UART BaudRate +2  \(9600 baud\)$", out), out
    assert re.search(r"(?m)^Serial line +9600 8N1$", out), out


def test_set_of_a_board_that_does_not_answer(board):
    r = gwfind(board, "set", "02-00-00-00-00-01", "--alias", "x", wait=2)
    assert r.returncode == 1
    assert "no such board: 02-00-00-00-00-01 did not answer" in r.stderr
    assert board.rebooted() == 0


def test_set_of_a_board_that_goes_down_and_stays_down(static_board):
    b = static_board(mode=3)  # nothing boots it again after its reboot
    b.wait_console(MISC_BANNER, timeout=20)
    r = gwfind(b, "set", MAC, "--parity", "1", "--restart-wait", "8", wait=2)
    assert r.returncode == 1
    assert "went down for its restart and did not come back within 8 s" in r.stderr


def test_show_gives_the_values_in_words_beside_the_codes(board):
    out = gwfind(board, "show", MAC).stdout
    for line in (r"IP Mode +0  \(static address\)", r"UART BaudRate +7  \(230400 baud\)",
                 r"UART DataLen +1  \(8 data bits\)", r"UART Parity +0  \(no parity\)",
                 r"Serial line +230400 8N1",
                 r"Addressing +static 192\.168\.127\.253/24, gateway 192\.168\.127\.254"):
        assert re.search("(?m)^" + line + "$", out), (line, out)


def test_status_prints_the_status_document(board):
    r = gwfind(board, "status", MAC)
    assert r.returncode == 0, r.stderr
    assert re.search(r"(?m)^Board +QAM330, Modbus gateway, firmware V1\.0\.13$", r.stdout)
    assert re.search(r"(?m)^Last start +power$", r.stdout)
    assert re.search(r"(?m)^/dev/ttyS5 +in 0 B, out 0 B", r.stdout)
    doc = json.loads(gwfind(board, "status", MAC, "--json").stdout)
    assert doc["board"]["model"] == "QAM330"
    r = gwfind(board, "status", "02-00-00-00-00-01", wait=1)
    assert r.returncode == 1 and "no such board" in r.stderr


def test_set_with_the_password_waits_and_a_wrong_one_is_told(locked_board, tmp_path):
    b = locked_board
    good, wrong = tmp_path / "good", tmp_path / "wrong"
    good.write_text(PASSWORD + "\n")
    wrong.write_text("not it\n")
    r = gwfind(b, "set", MAC, "--alias", "x", "--password-file", str(wrong), "--restart-wait",
               "5", wait=2)
    assert r.returncode == 1
    assert "kept answering and did not restart within 5 s: it took none of the values " \
           "(a wrong device password?)" in r.stderr, r.stderr
    r = gwfind(b, "set", MAC, "--alias", "Pump 9", "--password-file", str(good),
               "--restart-wait", "40", wait=2)
    assert r.returncode == 0, r.stderr
    assert re.search(r"(?m)^Alias Name +Pump 9$", r.stdout), r.stdout
