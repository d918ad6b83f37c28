"""The one road of a setting: every front end refuses a value outside its
field's description and leaves the settings file as it was; a file that
holds such values (written elsewhere, by hand or by an older build) never
keeps a work mode from serving; the restart path reboots the board, which
boots again."""

import re
import time

import pytest

from test_auth import post_form

from checks import wait_for
from settings_file import board_text, boot_with_settings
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
    """A board booted in `mode` from the defaults with `values` replaced."""
    return boot_with_settings(board_factory, mode, board_kw=kw, **values)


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


# ---------------------------------------------------------------- web confirmations

from test_web import http_get, set_and_apply, web_board  # noqa: E402,F401


@pytest.mark.parametrize("query, lines", [
    ("code=11&UART-BaudRate=9&UART-DataLength=1&UART-Parity=0&",
     "UART-BaudRate=9: takes 0..7"),
    ("code=11&UART-BaudRate=3&UART-DataLength=1&UART-Parity=3&",
     "UART-Parity=3: takes 0..2"),
    ("code=10&IPConfig=0&IPAddr=10.1.2.3&Netmask=255.0.255.0&Gateway=10.1.2.1&",
     "Netmask=255.0.255.0: takes a netmask"),
], ids=["baud-9", "parity-3", "netmask"])
def test_result_page_says_what_was_refused_and_the_file_stays(web_board, query, lines):
    b = web_board()
    before = board_text(b, "/tmr.ini")
    set_and_apply(b, query)
    status, _, page = http_get(b, "/tmr-set-result.html")
    page = page.decode()
    assert status == 200
    assert '<p id="state">refused</p>' in page, page
    assert lines in page, page
    assert board_text(b, "/tmr.ini") == before

    set_and_apply(b, "code=11&UART-BaudRate=3&UART-DataLength=1&UART-Parity=0&")
    page = http_get(b, "/tmr-set-result.html")[2].decode()
    assert '<p id="state">saved</p>' in page and "takes" not in page


def test_general_page_saves_the_alias_and_the_result_page_restarts_the_board(web_board):
    b = web_board(auto_reboot=True)
    set_and_apply(b, "code=12&AliasName=Pump%20house+2&")
    assert "\r\nAliasName=Pump house 2\r\n" in board_text(b, "/tmr.ini")
    run = b.run
    set_and_apply(b, "code=98&")
    b.wait_next_boot(run, timeout=20)
    assert run.how == "reboot"
    b.wait_console(MISC_BANNER, timeout=20)
    assert "\r\nAliasName=Pump house 2\r\n" in board_text(b, "/tmr.ini")


def test_backup_and_restore_through_gwfind(web_board, tmp_path):
    b = web_board()
    b.update_settings({"FTP-Server-Password": "s3cr3t", "AliasName": "Hall 3"})
    b.reboot()
    b.wait_console(MISC_BANNER, timeout=20)
    backup = tmp_path / "hall3.txt"
    ok(gwfind(b, "backup", MAC, "-o", str(backup)))
    text = backup.read_bytes().decode()
    assert text.startswith("Echo=0\r\nDHCP=0\r\n") and "\r\nAliasName=Hall 3\r\n" in text
    assert "FTP-Server-Password" not in text and "s3cr3t" not in text
    # An open site never hands out the FTP password; one behind a device
    # password does, to a tool that logged in.
    open_site = ok(gwfind(b, "backup", MAC, "--ftp-password"))
    assert "FTP-Server-Password" not in open_site and "s3cr3t" not in open_site
    status, location, _, _ = post_form(b, "/tmr-password", password="pw 42", confirm="pw 42")
    assert (status, location) == (302, "/tmr-login.html?changed")
    refused = gwfind(b, "backup", MAC)
    assert refused.returncode == 4 and "device password" in refused.stderr, refused.stderr
    pw_file = tmp_path / "pw"
    pw_file.write_text("pw 42\n")
    with_password = ok(gwfind(b, "backup", MAC, "--ftp-password", "--password-file",
                              str(pw_file)))
    assert "\nFTP-Server-Password=s3cr3t\n" in with_password  # (text mode)
    assert ok(gwfind(b, "backup", MAC, "--password-file", str(pw_file))).startswith("Echo=0")
    b.board_exec(["rm", "-f", "/tmr-admin.key"], check=True)  # open again from the next start

    # Back to the defaults, then the backup with two values no board takes.
    b.update_settings({"AliasName": "", "FTP-Server-Password": "kept"})
    b.reboot()
    b.wait_console(MISC_BANNER, timeout=20)
    before = board_text(b, "/tmr.ini")
    edited = text.replace("UART-BaudRate=7", "UART-BaudRate=9").replace(
        "Halcor-Duration=30", "Halcor-Duration=2147483647")
    backup.write_bytes(edited.encode())
    r = gwfind(b, "restore", MAC, str(backup))
    assert r.returncode == 4, (r.stdout, r.stderr)
    assert "UART-BaudRate=9: takes 0..7" in r.stdout
    assert "Halcor-Duration=2147483647: takes 0..86400" in r.stdout
    after = board_text(b, "/tmr.ini")
    assert "\r\nAliasName=Hall 3\r\n" in after
    assert "\r\nUART-BaudRate=7\r\n" in after and "\r\nHalcor-Duration=30\r\n" in after
    assert "\r\nFTP-Server-Password=kept\r\n" in after  # a backup without it keeps it
    assert before != after

    # A file of no settings changes nothing.
    junk = tmp_path / "junk.txt"
    junk.write_bytes(b"hello\r\n")
    r = gwfind(b, "restore", MAC, str(junk))
    assert r.returncode == 4 and "holds no settings" in r.stderr
    assert board_text(b, "/tmr.ini") == after
