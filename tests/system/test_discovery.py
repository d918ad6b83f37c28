"""The discovery and configuration protocol of the maintenance thread, driven
by tools/gwfind from the board's LAN (and once through the host relay that
sim/boot offers)."""

import os
import re
import socket
import struct
import subprocess
import sys

import pytest

from conftest import LAN_IP, start_dnsmasq
from settings_file import board_text

REPO_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GWFIND = os.path.join(REPO_DIR, "tools", "gwfind")

MAC = "02-12-34-56-78-9A"   # the simulated EEPROM's
MISC_BANNER = r">> Misc Thread \.\.\."
# A static board in work mode 3 with its default settings.
DEFAULT_REPLY = (b"[AAA515] QAM330\r\n"
                 b"[Alias Name] \r\n"
                 b"[IP Mode] 0\r\n"
                 b"[FW Version] 1.0.13\r\n"
                 b"[FW BuildDate] 20180809103301\r\n"
                 b"[MAC] 02-12-34-56-78-9A\r\n"
                 b"[IP Address] 192.168.127.253\r\n"
                 b"[Gateway] 192.168.127.254\r\n"
                 b"[Subnet Mask] 255.255.255.0\r\n"
                 b"[DNS1] 8.8.8.8\r\n"
                 b"[DNS2] 8.8.4.4\r\n"
                 b"[UART BaudRate] 7\r\n"
                 b"[UART DataLen] 1\r\n"
                 b"[UART Parity] 0\r\n"
                 b"[Customer Server IP] cloud.talmerion.com\r\n"
                 b"\x9f\x93")  # CRC-16/MODBUS 0x939F, low byte first


def gwfind(board, *args, text=True, wait=5):
    """tools/gwfind run in the board's LAN, on its bridge."""
    r = board.lan_exec([sys.executable, GWFIND, "-i", "br0", "-w", str(wait)] + list(args),
                       text=text, timeout=30)
    return r


def ok(r):
    assert r.returncode == 0, (r.stdout, r.stderr)
    return r.stdout


@pytest.fixture
def board(static_board):
    b = static_board(mode=3, auto_reboot=True)
    b.wait_console(MISC_BANNER, timeout=20)
    return b


def settings(board):
    return dict(re.findall(r"(?m)^([^=\r\n]+)=([^\r\n]*)\r$", board_text(board, "/tmr.ini")))


def set_and_wait_for_reboot(board, *gwfind_args, mark=None):
    """Sends what gwfind_args ask for, then waits until the board has
    restarted and its maintenance thread serves again; the console of the
    boot that took the request (from `mark` on, if given)."""
    run = board.run
    if mark is None:
        mark = board.console_mark()
    ok(gwfind(board, *gwfind_args, wait=0))
    board.wait_next_boot(run, timeout=20)
    board.wait_console(MISC_BANNER, timeout=20)
    return board.console_text(all_boots=True)[mark:board.run.console_start]


def test_search_reply_byte_for_byte_and_the_table(board):
    r = gwfind(board, "show", MAC.lower(), "--raw", text=False)
    assert r.returncode == 0, r.stderr
    assert r.stdout == DEFAULT_REPLY
    board.wait_console(r"Search recvlen =21\r\nudp dlen =336\n\[AAA515\] QAM330\r\n")

    table = ok(gwfind(board, "list")).splitlines()
    assert table[0].split() == ["MAC", "IP", "address", "IP", "mode", "Model", "Firmware", "Alias"]
    assert table[1].split() == [MAC, "192.168.127.253", "static", "QAM330", "1.0.13"]
    assert len(table) == 2

    shown = ok(gwfind(board, "show", MAC))
    assert re.search(r"(?m)^Customer Server IP +cloud\.talmerion\.com$", shown), shown
    assert re.search(r"(?m)^Check bytes +9F 93 ", shown), shown


def test_search_through_the_host_relay(board):
    # sim/boot forwards 127.0.0.1:<port> to the board's 9000 and brings the
    # broadcast replies back to the asking port.
    port = board.forward(9000, 0, 9001)
    r = subprocess.run([sys.executable, GWFIND, "-a", "127.0.0.1", "-p", str(port), "-r", "0",
                        "-b", "127.0.0.1", "-w", "5", "show", MAC, "--raw"],
                       capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout == DEFAULT_REPLY


@pytest.mark.parametrize("args, changed", [
    (["--ip", "192.168.127.50", "--gateway", "192.168.127.1", "--alias", "Pump house 2"],
     {"IP": "192.168.127.50", "Gateway": "192.168.127.1", "AliasName": "Pump house 2"}),
    # A tag inside a value is part of the value, not a field of its own.
    (["--alias", "[IP Address] 6.6.6.6", "--baud", "9600"],
     {"AliasName": "[IP Address] 6.6.6.6", "UART-BaudRate": "2"}),
], ids=["address-gateway-alias", "embedded-tag"])
def test_set_applies_saves_once_per_field_and_restarts_with_it(board, args, changed):
    before = settings(board)
    console = set_and_wait_for_reboot(board, "set", MAC.lower(), *args)
    assert re.search(r">> \[AAA515\] Set\r\n\[MAC\] 02-12-34-56-78-9a\r\n", console), console
    assert console.count("EEPROM file len =") == len(changed), console
    assert board.rebooted() == 1

    after = settings(board)
    assert after == dict(before, **changed)
    # The board came back with them: its reply shows the new values.
    fields = {}
    for line in ok(gwfind(board, "show", MAC)).splitlines():
        tag, _, value = line.partition("  ")
        fields[tag.strip()] = value.strip()
    assert fields["IP Address"] == changed.get("IP", "192.168.127.253")
    assert fields["Alias Name"] == changed["AliasName"]


SET_HEAD = r"[AAA515] Set\r\n[MAC] 02-12-34-56-78-9A\r\n"
IGNORED = [
    ("swapped check bytes", [SET_HEAD + r"[IP Address] 192.168.127.60\r\n", "--swap-check"]),
    ("another MAC", [r"[AAA515] Set\r\n[MAC] 02-12-34-56-78-9B\r\n[IP Address] 192.168.127.61\r\n"]),
    ("default 0 alone", [SET_HEAD + r"[Default] 0\r\n"]),
    ("field without its line end", [SET_HEAD + r"[IP Address] 192.168.127.62"]),
    ("tag in the middle of a line", [SET_HEAD + r"x[IP Address] 192.168.127.63\r\n"]),
    ("invalid address", [SET_HEAD + r"[IP Address] 192.168.127.300\r\n[Gateway] 10.0.0\r\n"]),
    ("all-ones address", [SET_HEAD + r"[IP Address] 255.255.255.255\r\n"]),
    ("control character", [SET_HEAD + r"[Customer Server IP] evil\nHost: x\r\n"]),
    ("text of 40 characters", [SET_HEAD + r"[Alias Name] " + "a" * 40 + r"\r\n"]),
    ("search request with a line end", [r"[AAA515] Who are you?\r\n", "--no-check"]),
    ("no set line", [r"[MAC] 02-12-34-56-78-9A\r\n[UART Parity] 1\r\n"]),
]


def test_ignored_sets_change_nothing(board):
    before = settings(board)
    mark = board.console_mark()
    for _, args in IGNORED:
        ok(gwfind(board, "send", *args, wait=0))
    # The board takes its datagrams in order: once the last one is in, so
    # are the ignored ones before it. It alone saves and restarts.
    console = set_and_wait_for_reboot(board, "set", MAC, "--parity", "2", mark=mark)
    assert console.count("Search recvlen =") == len(IGNORED) + 1, console
    assert console.count("EEPROM file len =") == 1, console
    assert board.rebooted() == 1
    # A defaults request would have removed the file: the next boot would
    # have written the defaults (parity 0).
    assert settings(board) == dict(before, **{"UART-Parity": "2"})


def test_dhcp_board_reports_its_lease(board_factory):
    b = board_factory(mode=3, boot=False)
    start_dnsmasq(b)
    b.boot()
    m = b.wait_console(r"### dhcp ip =([0-9A-F]{8})\n", timeout=30)
    leased = socket.inet_ntoa(struct.pack("=I", int(m.group(1), 16)))
    assert re.fullmatch(r"192\.168\.127\.(1[0-4]\d|150)", leased), leased
    b.wait_console(MISC_BANNER, timeout=20)
    shown = ok(gwfind(b, "show", MAC))
    assert re.search(r"(?m)^IP Mode +1  \(DHCP\)$", shown), shown
    assert re.search(r"(?m)^IP Address +%s$" % re.escape(leased), shown), shown
    assert re.search(r"(?m)^Gateway +%s$" % re.escape(LAN_IP), shown), shown
