"""The AT-command gateway of work mode 0 as a host drives it on /dev/ttyS5:
line discipline, every reply of the settings and system commands, name
lookups, ping and the two ways of rebooting."""

import os
import re
import subprocess
import sys
import termios
import time

import pytest

from conftest import LAN_IP, LAN_IP2, start_dnsmasq
from devices import default_eeprom_image
from settings_file import board_text, boot_with_settings
from checks import wait_for

OK = b"\r\nOK\r\n"
ERROR = b"\r\nERROR\r\n"
ILLEGAL = b"\r\nIllegal Command\r\nERROR\r\n"
ALIVE = b"\r\nAlive\r\nOK\r\n"
READY = b"\r\n\r\nAT Command Ready\r\n\r\n"
MAC = bytes([0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E])
# Every reply ends in one of these; the version and contact replies have no OK.
REPLY_END = re.compile(rb"\r\n(OK|ERROR)\r\n|FW V[^\r]*\r\n\d{14}\r\n|Auth: [^\r]*\r\n")
QUIET_S = 0.3  # a reply is complete when nothing follows it for this long


def ready_line(board):
    line = board.line("ttyS5")
    assert line.read_until(READY, timeout=15).endswith(READY)
    return line


def at_board(board_factory, **kw):
    """Work mode 0 with a known MAC; returns (board, its AT line) once the
    interpreter has greeted the host."""
    b = board_factory(mode=0, eeprom=default_eeprom_image(mac=MAC), **kw)
    return b, ready_line(b)


def static_at_board(board_factory, **settings):
    """Work mode 0 at 192.168.127.253 with DHCP off and the given settings;
    the name servers default to the LAN's, so lookups stay in the LAN."""
    settings.setdefault("DNS1", LAN_IP2)
    settings.setdefault("DNS2", LAN_IP2)
    b = boot_with_settings(board_factory, 0, {"eeprom": default_eeprom_image(mac=MAC)}, DHCP=0,
                           **settings)
    return b, ready_line(b)


def reply(line, text, timeout=5.0):
    """Sends one command line and returns its whole reply."""
    line.write(text)
    got = line.read_until(REPLY_END, timeout=timeout)
    return got + line.read(QUIET_S)


def wait_reboots(board, count):
    wait_for(lambda: board.rebooted() >= count, "no reboot")


def test_line_discipline(board_factory):
    b, line = at_board(board_factory)
    # (what the host writes, one string per write with a pause between, and
    # every byte it gets back)
    cases = [
        (["at+get_mac\r"], b"\r\n00-1A-2B-3C-4D-5E\r\nOK\r\n"),
        (["AT\r"], OK),
        (["ATE0\r"], ILLEGAL),
        (["HELLO\r"], ILLEGAL),
        (["AT+VE\bER\r"], b"FW V1.0B013.0\r\n20180809103301\r\n"),
        (["AT+GET_", "DNS1\r"], b"\r\n8.8.8.8\r\nOK\r\n"),
        (["AT\r", "\n"], OK + ILLEGAL),
        (["AT\rAT+VER\r"], OK),
        (["AT+GET_DNS1" + "X" * (1199 - 11) + "\r"], b"\r\n8.8.8.8\r\nOK\r\n"),
        (["AT+GET_DNS1" + "X" * (1200 - 11) + "\r"], ILLEGAL),
    ]
    for writes, expected in cases:
        got = b""
        for w in writes:
            line.write(w)
            got += line.read(QUIET_S)
        assert got == expected, writes[0][:40]

    mark = b.console_mark()
    assert reply(line, "at+get_dns_ip=LocalHost\r") == b"\r\n127.0.0.1\r\nOK\r\n"
    b.wait_console(r"atcomm >> AT\+GET_DNS_IP=LocalHost\n", since=mark)
    b.wait_console(r"\*atcomm >> AT\+GET_DNS1X{19}\r\n")

    # Echo: the host sees its own bytes, terminators included, before the reply.
    assert reply(line, "AT+ECHO=1\r") == OK
    assert reply(line, "at\r") == b"at\r" + OK
    assert reply(line, "AT+ECHO=0\r") == b"AT+ECHO=0\r" + OK
    assert reply(line, "AT\r") == OK
    # Work mode 0 never runs the DHCP client itself.
    assert "DHCP Start" not in b.console_text()


def test_settings_commands(board_factory):
    b, line = at_board(board_factory)
    cases = [
        ("AT+GET_DNS1", b"\r\n8.8.8.8\r\nOK\r\n"),
        ("AT+GET_DNS1X", b"\r\n8.8.8.8\r\nOK\r\n"),
        ("AT+GET_DNS2", b"\r\n8.8.4.4\r\nOK\r\n"),
        ("AT+GET_IP_ADDR", b"\r\n192.168.127.253\r\nOK\r\n"),
        ("AT+GET_NETMASK", b"\r\n255.255.255.0\r\nOK\r\n"),
        ("AT+GET_GATEWAY", b"\r\n192.168.127.254\r\nOK\r\n"),
        ("AT+GET_IP_MODE", b"\r\nDHCP\r\nOK\r\n"),
        ("AT+SET_NETMASK=255.255.255.255", ERROR),
        ("AT+SET_DNS1=abc", ERROR),
        ("AT+SET_DNS1=", ERROR),
        ("AT+SET_IP_ADDR=0.0.0.0", ERROR),
        ("AT+SET_IP_MODE=2", b"\r\nParametr (2)\r\nERROR\r\n"),
        ("AT+ECHO=2", ERROR),
        ("AT+ECHO=", ERROR),
        ("AT+RESET=1", ILLEGAL),
        ("AT+SET_DNS1=1.2.3.4", OK),
        ("AT+GET_DNS1", b"\r\n1.2.3.4\r\nOK\r\n"),
        ("AT+SET_DNS2=9.9.9.9", OK),
        ("AT+GET_DNS2", b"\r\n9.9.9.9\r\nOK\r\n"),
        ("AT+SET_IP_ADDR=192.168.1.10", OK),
        ("AT+GET_IP_ADDR", b"\r\n192.168.1.10\r\nOK\r\n"),
        ("AT+SET_NETMASK=255.255.0.0", OK),
        ("AT+GET_NETMASK", b"\r\n255.255.0.0\r\nOK\r\n"),
        ("AT+SET_GATEWAY=192.168.1.1", OK),
        ("AT+GET_GATEWAY", b"\r\n192.168.1.1\r\nOK\r\n"),
        ("AT+SET_IP_MODE=", OK),
        ("AT+GET_IP_MODE", b"\r\nStatic IP\r\nOK\r\n"),
        ("AT+GET_MAC", b"\r\n00-1A-2B-3C-4D-5E\r\nOK\r\n"),
        ("AT+VER", b"FW V1.0B013.0\r\n20180809103301\r\n"),
    ]
    for command, expected in cases:
        assert reply(line, command + "\r") == expected, command
    auth = reply(line, "AT+AUTH\r")
    assert auth.startswith(b"\r\nAuth: ") and auth.endswith(b"\r\n") and b"OK" not in auth

    ini = board_text(b, "/tmr.ini")
    for key_value in ("DNS1=1.2.3.4", "DNS2=9.9.9.9", "IP=192.168.1.10", "NetMask=255.255.0.0",
                      "Gateway=192.168.1.1", "DHCP=0", "Echo=0"):
        assert "\r\n%s\r\n" % key_value in "\r\n" + ini, key_value
    assert b.rebooted() == 0 and b.running()


def test_save_happens_only_on_change(board_factory):
    b, line = at_board(board_factory)
    saves = r"EEPROM file len =\d+\n"
    for command in ("AT+SET_IP_ADDR=192.168.1.10", "AT+SET_IP_MODE=0", "AT+ECHO=1"):
        mark = b.console_mark()
        assert reply(line, command + "\r").endswith(OK)
        b.wait_console(saves, since=mark)
        before = os.stat(b.path("/tmr.ini"))
        mark = b.console_mark()
        assert reply(line, command + "\r").endswith(OK)
        assert reply(line, "AT\r").endswith(OK)  # a later command: the handler is done
        assert not re.search(saves, b.console_text()[mark:]), command
        after = os.stat(b.path("/tmr.ini"))
        assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert reply(line, "AT+ECHO=0\r") == b"AT+ECHO=0\r" + OK


def test_every_table_command_reaches_its_own_handler(board_factory):
    b, line = at_board(board_factory)
    commands = ["AT+GET_TCP_PROFILE=", "AT+SET_TCP_PROFILE=", "AT+GET_TCP_CONNECT=",
                "AT+SET_TCP_CONNECT=", "AT+GET_TCP_DATA=", "AT+SET_TCP_DATA=",
                "AT+GET_SERVER_PORT", "AT+SET_SERVER_PORT=", "AT+GET_SERVER_STATUS",
                "AT+SET_SERVER_ENABLE=", "AT+GET_TCP_SERVER_DATA", "AT+SET_TCP_SERVER_DATA=",
                "AT+BROADCAST=", "AT+SET_FTP_LOGIN_PROFILE=", "AT+SET_FTP_CONNECT_PROFILE=",
                "AT+SET_FTP_UPLOAD_FILE_NAME=", "AT+SET_FTP_MODE=", "AT+SET_FTP_DATA=",
                "AT+FTP_START=", "AT+SET_FTP_TIMEOUT="]
    for command in commands:
        got = reply(line, command + "\r", timeout=20)
        assert got != ILLEGAL and got.startswith(b"\r\n"), command
    assert reply(line, "AT\r") == OK


def test_ping_waits_for_a_slow_host(board_factory):
    """A host behind a slow link (a cellular one answers in 3 to 10 s) is
    alive: the LAN host's echo replies come 5 s late."""
    b, line = static_at_board(board_factory)
    echo = b.lan_popen([sys.executable, os.path.join(os.path.dirname(__file__), "slow_echo.py"),
                        LAN_IP, "5"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert echo.stdout.readline() == b"ready\n"
    start = time.monotonic()
    assert reply(line, "AT+PING=%s\r" % LAN_IP, timeout=20) == ALIVE
    assert time.monotonic() - start >= 5
    assert reply(line, "AT\r") == OK


def test_ping(board_factory):
    b, line = static_at_board(board_factory)
    dns = start_dnsmasq(b, dhcp=False)
    assert reply(line, "AT+PING=%s\r" % LAN_IP, timeout=15) == ALIVE
    assert reply(line, "AT+PING=192.168.127.77\r", timeout=30) == ERROR
    assert reply(line, "AT+PING=\r", timeout=15) == ERROR
    # Shell syntax in the argument is a strange host name, nothing more: ping
    # may still find the address in front of it, but no command runs.
    attacks = ["{ip};touch /tmp/pwned{n}", "{ip} && touch /tmp/pwned{n}",
               "$(touch /tmp/pwned{n}){ip}", "`touch /tmp/pwned{n}`{ip}",
               "{ip}' ; touch /tmp/pwned{n} ; '", "{ip}\"; touch /tmp/pwned{n}; \"",
               "-c 1 {ip} | touch /tmp/pwned{n}", "{ip}\ttouch /tmp/pwned{n}"]
    for n, attack in enumerate(attacks):
        got = reply(line, "AT+PING=" + attack.format(ip=LAN_IP, n=n) + "\r", timeout=30)
        assert got in (ERROR, ALIVE), attack
    assert reply(line, "AT\r") == OK
    assert not [f for f in os.listdir(b.path("/tmp")) if f.startswith("pwned")]
    assert not [f for f in os.listdir(b.path("/")) if f.startswith("pwned")]
    dns.terminate()


def test_get_dns_ip_from_the_lan_name_server(board_factory, tmp_path):
    b, line = static_at_board(board_factory)
    hosts = tmp_path / "hosts"
    hosts.write_text("10.1.0.1 three.test\n10.1.0.2 three.test\n10.1.0.3 three.test\n")
    # The test's directory is root's alone: dnsmasq keeps root to read it.
    dns = start_dnsmasq(b, "--addn-hosts=%s" % hosts, "--user=root", dhcp=False)
    wait_for(lambda: any(" - 3 names" in entry for entry in dns.log), dns.log)
    # The name servers of the settings are the ones the board's resolver asks.
    assert b.read_file("/tmp/resolv.conf") == "nameserver %s\nnameserver %s\n" % (LAN_IP2, LAN_IP2)

    mark = b.console_mark()
    got = reply(line, "AT+GET_DNS_IP=three.test\r", timeout=15)
    first = re.fullmatch(rb"\r\n(10\.1\.0\.[123])\r\nOK\r\n", got)
    assert first, got
    further = b.wait_console(r"DNS-2 '(\S+)'\nDNS-3 '(\S+)'\n", since=mark).groups()
    assert sorted((first.group(1).decode(),) + further) == ["10.1.0.1", "10.1.0.2", "10.1.0.3"]

    assert reply(line, "AT+GET_DNS_IP=unknown.test\r", timeout=30) == b"\r\n0.0.0.0\r\nOK\r\n"
    assert reply(line, "AT+GET_DNS_IP=\r", timeout=30) == b"\r\n0.0.0.0\r\nOK\r\n"
    assert reply(line, "AT+GET_DNS_IP=10.9.8.7\r") == b"\r\n10.9.8.7\r\nOK\r\n"


def test_reset_reboots_the_board(board_factory):
    b, line = at_board(board_factory)
    assert reply(line, "AT+RESET=now\r") == ILLEGAL
    assert reply(line, "AT+RESET\r") == OK
    wait_reboots(b, 1)
    b.wait_exit(10)
    assert b.rebooted() == 1


def test_default_reboots_and_the_next_boot_writes_the_defaults(board_factory):
    b, line = at_board(board_factory)
    assert reply(line, "AT+SET_IP_ADDR=10.0.0.9\r") == OK
    assert "IP=10.0.0.9\r\n" in board_text(b, "/tmr.ini")
    assert reply(line, "AT+DEFAULT\r") == OK
    wait_reboots(b, 1)
    b.wait_exit(10)
    assert not b.path_exists("/tmr.ini")

    b.boot()
    line = ready_line(b)
    assert reply(line, "AT+GET_IP_ADDR\r") == b"\r\n192.168.127.253\r\nOK\r\n"
    assert "\r\nIP=192.168.127.253\r\n" in board_text(b, "/tmr.ini")


def test_baud_code_outside_the_table_keeps_the_host_line(board_factory):
    # 300 is no code (and never cut to code 44): the load keeps the factory
    # rate, and the line comes up at it.
    b = boot_with_settings(board_factory, 0, {"eeprom": default_eeprom_image(mac=MAC)},
                           UART_BaudRate=300)
    line = ready_line(b)
    assert line.termios()[4:6] == [termios.B230400] * 2
    assert reply(line, "AT\r") == OK
    assert "UART-BaudRate=300 refused (takes 0..7), using 7" in b.console_text()
