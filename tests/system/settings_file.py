"""Boards that start from a settings file of the test's choosing."""

import re


def board_text(board, path):
    """A board file's text with its line ends as they are (the settings file
    ends its lines in carriage return and line feed, and only such lines are
    read back)."""
    return board.read_file(path, "rb").decode()


def settings_text(board, **values):
    """The board's /tmr.ini with some values replaced (keys as in the file,
    '-' written as '_')."""
    text = board_text(board, "/tmr.ini")
    for key, value in values.items():
        key = key.replace("_", "-")
        text, n = re.subn(r"(?m)^%s=[^\r\n]*" % re.escape(key), "%s=%s" % (key, value), text)
        assert n == 1, "no %s line in /tmr.ini" % key
    return text


def boot_with_settings(board_factory, mode, board_kw=None, cable=True, **values):
    """A board booted in `mode` from the default settings with `values`
    replaced, its cable plugged in or not. The defaults come from a first
    boot in work mode 2, which writes them and ends."""
    b = board_factory(mode=2, **(board_kw or {}))
    assert b.wait_exit(15) == 0
    b.write_file("/tmr.ini", settings_text(b, **values))
    b.write_file("/tmr-work-mode.ini", {0: "TMR-QA310", 3: "TMR-QAM330"}[mode] + "\n")
    b.cable(cable)
    b.boot()
    return b
