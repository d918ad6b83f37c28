"""Signed firmware on the simulated board: with a public key in /fw-key.pub
only an image signed by its secret key installs, by TFTP and by the web
upload; unsigned, altered and foreign images are refused with their reason
and /fw.bin stays as it was. Keys and images come from tools/gwfwpack."""

import os
import struct
import subprocess
import sys

import pytest

from conftest import REPO_DIR
from test_tftp import CLIENTS, MISC_BANNER, OLD_PROGRAM, put_tftp_hpa, tftp_board  # noqa: F401
from test_web import assert_booted_into, multipart_post, raw_exchange

GWFWPACK = os.path.join(REPO_DIR, "tools", "gwfwpack")
MODEL = "QA310"
SIG_MAGIC = b"FWSIGv1\0"


def gwfwpack(*args):
    r = subprocess.run([sys.executable, GWFWPACK] + [str(a) for a in args],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r


@pytest.fixture
def keys(tmp_path):
    """(board's key, another key): secret key paths, KEY.pub beside each."""
    gwfwpack("keygen", tmp_path / "board.key")
    gwfwpack("keygen", tmp_path / "other.key")
    return tmp_path / "board.key", tmp_path / "other.key"


def packed(tmp_path, program, name, sign=None, version="V1.0.14"):
    src, out = tmp_path / (name + ".program"), tmp_path / name
    src.write_bytes(program)
    gwfwpack("pack", src, "-m", MODEL, "-V", version, "-o", out,
             *(["--sign", sign] if sign else []))
    return out.read_bytes()


def bad_images(tmp_path, keys):
    """(name, image, the board's reason): every one refused by a board with
    the first key."""
    board_key, other_key = keys
    program = os.urandom(3000)
    good = packed(tmp_path, program, "good.bin", sign=board_key)
    length = len(program)
    sig_at = 256 + length + len(SIG_MAGIC)

    def flipped(at, bit=0x01, fix_checksum=False):
        b = bytearray(good)
        b[at] ^= bit
        if fix_checksum:  # as a forger would, so only the signature tells
            struct.pack_into("<I", b, 84, sum(b[256:256 + length]) & 0xFFFFFFFF)
        return bytes(b)

    return [
        ("unsigned", packed(tmp_path, program, "plain.bin"), "Image not signed"),
        ("signature bit", flipped(sig_at + 30, 0x10), "Image signature not valid"),
        ("header bit", flipped(150), "Image signature not valid"),
        ("payload bit", flipped(256 + 1000, 0x80, fix_checksum=True), "Image signature not valid"),
        ("another key", packed(tmp_path, program, "other.bin", sign=other_key),
         "Image signature not valid"),
        ("damaged", flipped(256 + 10), "Image checksum wrong"),
    ]


def keyed_board(tftp_board, key):
    b = tftp_board(auto_reboot=True)
    b.write_file("/fw.bin", OLD_PROGRAM)
    os.chmod(b.path("/fw.bin"), 0o755)
    b.write_file("/fw-key.pub", open(str(key) + ".pub").read())
    return b


def own_program(b):
    return b.installable_program()


def assert_untouched(b, name):
    assert b.read_file("/fw.bin", "rb") == OLD_PROGRAM, name
    assert b.file_mode("/fw.bin") == 0o755, name
    assert b.rebooted() == 0, name


@pytest.mark.parametrize("client", ["tftp-hpa", "busybox"])
def test_by_tftp_only_the_signed_image_installs(tftp_board, tmp_path, keys, client):
    b = keyed_board(tftp_board, keys[0])
    for name, image, reason in bad_images(tmp_path, keys):
        path = tmp_path / "bad.bin"
        path.write_bytes(image)
        mark = b.console_mark()
        r = CLIENTS[client](b, path)
        assert r.refusal and r.refusal.group(1).strip() == reason, (name, r.stdout + r.stderr)
        b.wait_console(r"File recv\. completely", since=mark)
        assert_untouched(b, name)
    program = own_program(b)
    good = tmp_path / "good.bin"
    good.write_bytes(packed(tmp_path, program, "good.bin", sign=keys[0]))
    run = b.run
    CLIENTS[client](b, good)  # the last ACK may be lost to the reboot
    assert_booted_into(b, run, program)
    assert "Firmware signature OK\n" in b.console_text(all_boots=True)


def test_by_the_web_only_the_signed_image_installs(tftp_board, tmp_path, keys):
    b = keyed_board(tftp_board, keys[0])
    for name, image, reason in bad_images(tmp_path, keys):
        mark = b.console_mark()
        got, _ = raw_exchange(b, multipart_post(b, image), timeout=15)
        assert got.startswith(b"HTTP/1.1 200 Ok\r\n") and b"Firmware refused" in got, name
        # The console reaches the log a moment after the answer leaves.
        b.wait_console({"Image not signed": r"Firmware not signed\n",
                        "Image signature not valid": r"Firmware signature not valid\n",
                        "Image checksum wrong": r"FW Update Failed"}[reason], since=mark)
        assert_untouched(b, name)
    program = own_program(b)
    run = b.run
    s = b.lan_connect(80)
    s.sendall(multipart_post(b, packed(tmp_path, program, "good.bin", sign=keys[0])))
    assert_booted_into(b, run, program)
    s.close()


def test_board_without_a_key_takes_a_signed_image_as_a_plain_one(tftp_board, tmp_path, keys):
    b = tftp_board(auto_reboot=True)
    program = own_program(b)
    path = tmp_path / "signed.bin"
    path.write_bytes(packed(tmp_path, program, "signed.bin", sign=keys[0]))
    run = b.run
    put_tftp_hpa(b, path)
    assert_booted_into(b, run, program)
    assert "signature" not in b.console_text(all_boots=True)


def test_unreadable_key_file_lets_no_image_in(tftp_board, tmp_path, keys):
    b = tftp_board()
    b.write_file("/fw.bin", OLD_PROGRAM)
    os.chmod(b.path("/fw.bin"), 0o755)
    b.write_file("/fw-key.pub", "not a key\n")
    path = tmp_path / "signed.bin"
    path.write_bytes(packed(tmp_path, os.urandom(2000), "signed.bin", sign=keys[0]))
    r = put_tftp_hpa(b, path)
    assert r.refusal and r.refusal.group(1).strip() == "Firmware key unreadable", r.stdout
    b.wait_console(r"Firmware key /fw-key\.pub unreadable\n")
    assert_untouched(b, "bad key file")
    b.wait_console(MISC_BANNER)
