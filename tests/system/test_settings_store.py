"""The one road of a setting: every front end refuses a value outside its
field's description and leaves the settings file as it was; a file that
holds such values (written elsewhere, by hand or by an older build) never
keeps a work mode from serving; the restart path reboots the board, which
boots again."""

import re
import socket
import time

import pytest

from checks import wait_for
from conftest import BOARD_IP, mode_string
from settings_file import board_text, settings_text
from test_at import OK, ready_line, reply
from test_discovery import MAC, gwfind, ok

MISC_BANNER = r">> Misc Thread \.\.\."
# A serving board of each mode shows it by these console lines.
READY = {
    0: r"> AT Command Thread \.\.\.",
    1: r"TMR Virtaul COM Port Start",
    3: r">> MODBUS Thread \.\.\.",
    100: r"create main",
}
# Values outside their fields, each one the store must never take.
BAD_VALUES = {
    "UART_DataLen": 2,
    "UART_Parity": 3,
    "Echo": 5,
    "FTP_Server_Mode": 9,
    "DHCP": 0,  # static, so that the board has its address at once
    "NetMask": "255.0.255.0",
    "TCP_Server_Port": 70000,
    "Halcor_Duration": 2147483647,
}


def boot_with(board_factory, mode, values, **kw):
    """A board booted in `mode` from the defaults (written by a first boot in
    work mode 2) with `values` replaced."""
    b = board_factory(mode=2, **kw)
    assert b.wait_exit(15) == 0
    b.write_file("/tmr.ini", settings_text(b, **values))
    b.write_file("/tmr-work-mode.ini", mode_string(mode) + "\n")
    b.boot()
    return b


def connects(port):
    def attempt(b):
        try:
            b.lan_connect(port, timeout=2).close()
            return True
        except OSError:
            return False
    return attempt


@pytest.mark.parametrize("baud", [8, 9, 255, 300])
@pytest.mark.parametrize("mode", [0, 1, 3, 100])
def test_every_mode_serves_on_a_file_of_bad_codes(board_factory, mode, baud):
    b = boot_with(board_factory, mode, dict(BAD_VALUES, UART_BaudRate=baud))
    b.wait_console(READY[mode], timeout=20)
    console = b.console_text()
    assert "UART-BaudRate=%d refused (takes 0..7), using 7" % baud in console
    assert "UART-Parity=3 refused (takes 0..2), using 0" in console
    assert "Halcor-Duration=2147483647 refused (takes 0..86400), using 30" in console
    # The services of the mode answer, and the process stays up.
    if mode == 0:
        line = ready_line(b)
        assert reply(line, "AT\r") == OK
        assert reply(line, "AT+GET_NETMASK\r") == b"\r\n255.255.255.0\r\nOK\r\n"
    elif mode == 1:
        wait_for(lambda: connects(54784)(b), "virtual COM port 1 answers", 15)
    elif mode == 3:
        wait_for(lambda: connects(502)(b), "Modbus TCP answers", 15)
    if mode != 1:
        b.wait_console(MISC_BANNER, timeout=20)
        wait_for(lambda: connects(80)(b), "web site answers", 15)
    time.sleep(1)
    assert b.running(), b.console_text()
    # A load never rewrites the file: the bad values stay until a save.
    assert "UART-BaudRate=%d\r\n" % baud in board_text(b, "/tmr.ini")


def test_at_commands_refuse_values_outside_their_fields(board_factory):
    b = boot_with(board_factory, 0, {})
    line = ready_line(b)
    before = board_text(b, "/tmr.ini")
    cases = [
        ("AT+SET_NETMASK=255.0.255.0\r", b"\r\nERROR\r\n"),       # an address of no class
        ("AT+SET_IP_MODE=2\r", b"\r\nParametr (2)\r\nERROR\r\n"),  # a number out of range
        ("AT+ECHO=256\r", b"\r\nERROR\r\n"),                     # never cut to 8 bits
        ("AT+SET_FTP_MODE=2\r", b"\r\nParametr (2)\r\nERROR\r\n"),
        ("AT+SET_FTP_LOGIN_PROFILE=%s,pw\r" % ("u" * 80), b"\r\nERROR\r\n"),  # text too long
    ]
    for command, expected in cases:
        assert reply(line, command) == expected, command
    assert board_text(b, "/tmr.ini") == before
    assert "EEPROM file len" not in b.console_text().split("AT Command Ready")[-1]


def test_discovery_refuses_values_outside_their_fields(board_factory):
    b = boot_with(board_factory, 3, {"DHCP": 0}, auto_reboot=True)
    b.wait_console(MISC_BANNER, timeout=20)
    before = board_text(b, "/tmr.ini")
    mark = b.console_mark()
    head = r"[AAA515] Set\r\n[MAC] %s\r\n" % MAC
    for fields in (r"[UART BaudRate] 9\r\n", r"[UART BaudRate] 8\r\n",
                   r"[UART DataLen] 2\r\n[UART Parity] 3\r\n", r"[IP Mode] 2\r\n",
                   r"[Subnet Mask] 255.0.255.0\r\n"):
        ok(gwfind(b, "send", head + fields, wait=0))
    b.wait_console(r"\[Subnet Mask\] 255\.0\.255\.0 refused \(takes a netmask\)", since=mark)
    console = b.console.read(mark)
    assert "[UART BaudRate] 9 refused (takes 0..7)" in console
    assert "EEPROM file len" not in console
    assert board_text(b, "/tmr.ini") == before
    time.sleep(1)
    assert b.rebooted() == 0, "a refused set requests no restart"


@pytest.mark.parametrize("mode", [0, 100])
def test_restart_path_reboots_and_the_board_boots_again(board_factory, mode):
    # A discovery set request is the restart path these modes offer from
    # the network: the launcher loop runs the restart sequence.
    b = boot_with(board_factory, mode, {"DHCP": 0}, auto_reboot=True)
    b.wait_console(MISC_BANNER, timeout=20)
    first = b.run
    ok(gwfind(b, "set", MAC, "--alias", "restarted", wait=0))
    b.wait_next_boot(first, timeout=20)
    assert first.how == "reboot" and b.rebooted() == 1
    b.wait_console(READY[mode], timeout=20)
    b.wait_console(MISC_BANNER, timeout=20)
    assert re.search(r"(?m)^AliasName=restarted\r$", board_text(b, "/tmr.ini"))
    assert "\n\nReboot.\n" in b.console_text(all_boots=True)
