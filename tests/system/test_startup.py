"""Start-up of the gateway on the simulated board: command line, work-mode
file, interrupt, first settings file."""

import datetime
import signal
import time

import pytest

VERSION_BLOCK = "v1.0.13\n[FW Version] v1.0.13\n\n[FW BuildDate] 20180809103301\n\n"


def test_version_prints_block_and_touches_nothing(board_factory):
    b = board_factory(mode=3, args=["-v"], clock=datetime.datetime(1970, 1, 1, 0, 0, 5))
    assert b.wait_exit() == 0
    assert b.console_text() == VERSION_BLOCK
    assert not b.path_exists("/tmr.ini")
    # A normal start switches the RTC to 24-hour mode and sets the clock from it.
    assert b.devices.rtc_status() == (0x00, 0)
    assert b.board_clock().year == 1970


@pytest.mark.parametrize("arg", ["--help", "-h"])
def test_help_prints_usage_and_touches_nothing(board_factory, arg):
    b = board_factory(mode=3, args=[arg], clock=datetime.datetime(1970, 1, 1, 0, 0, 5))
    assert b.wait_exit() == 0
    console = b.console_text()
    assert console.startswith("gateway: the resident application")
    assert "must not run on a development machine" in console
    assert "-v " in console and "-setrtc " in console
    assert "System up" not in console
    assert not b.path_exists("/tmr.ini")
    assert b.devices.rtc_status() == (0x00, 0)  # the RTC untouched
    assert b.board_clock().year == 1970


@pytest.mark.parametrize("work_mode_file, status, message", [
    (None, 255, "\033[31mUnknow Work Mode!!!\n"),
    ("TMR-QB999\n", 255, "\033[31mUnknow work mode!\n"),
    ("", 255, "\033[31mUnknow work mode!\n"),
    ("TMR-QAM310\n", 0, "\033[31mUnkown Work Mode!!!\n"),
], ids=["missing", "unknown", "empty", "mode-2"])
def test_work_mode_file_decides_exit(board_factory, work_mode_file, status, message):
    b = board_factory(mode=work_mode_file)
    assert b.wait_exit() == status
    console = b.console_text()
    assert message in console
    # Settings are loaded before the work mode is read.
    assert "Load EEPROM OK!" in console or "EEPROM file len" in console


def test_first_mode_string_in_table_order_wins(board_factory):
    b = board_factory(mode="CUS-HALCOR TMR-QA310\n")
    b.wait_console(r"> AT Command Thread \.\.\.", timeout=15)
    assert "create main" not in b.console_text()
    assert b.running()


def test_sigint_says_bye_and_exits_after_grace_second(board_factory):
    b = board_factory(mode=3)
    b.wait_console(r"\[MODE\] TMR-QAM330", timeout=15)
    mark = b.console_mark()
    b.signal(signal.SIGINT)
    b.wait_console(r"\n\nbye\.\n", timeout=5, since=mark)
    said_bye = time.monotonic()
    assert b.wait_exit(10) == 0
    assert time.monotonic() - said_bye >= 0.9


def test_first_boot_writes_29_line_settings_file(board_factory):
    b = board_factory(mode=2)
    assert b.wait_exit() == 0
    text = b.read_file("/tmr.ini", "rb")
    lines = text.split(b"\r\n")
    # The 29 lines of the store, then the ten of the bridges, which an older
    # build never looks for.
    assert lines[-1] == b"" and len(lines) - 1 == 39
    assert lines[4] == b"IP=192.168.127.253" and lines[28] == b"Halcor-Duration=30"
    assert lines[29] == b"VCOM-Protocol-1=raw" and lines[38] == b"Modbus-Timeout-3=6000"
    assert all(b"=" in line for line in lines[:-1])
    assert b.file_mode("/tmr.ini") & 0o077 == 0  # it holds the FTP password
