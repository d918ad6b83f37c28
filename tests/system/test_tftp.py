"""TFTP firmware receiver and firmware install on the simulated board, with
Debian's tftp-hpa client, BusyBox tftp and hand-made packets from the LAN;
images packed and checked with tools/gwfwpack."""

import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

import board as sim
from checks import wait_for
from cli import tftp_help
from conftest import BOARD_IP, REPO_DIR
from test_web import multipart_post, raw_exchange

GWFWPACK = os.path.join(REPO_DIR, "tools", "gwfwpack")
MISC_BANNER = r">> Misc Thread \.\.\."
MODEL = "QA310"  # work mode 0
TFTP_PORT = 69
BAD_BLOCK = "Unexpected Bad data block Number..."
NO_TRANSFER = "Unexpected DATA or Bad data block Number..."
REPLY_TIMEOUT_S = 3.0
OLD_PROGRAM = b"old program, not an ELF file: the board's init leaves it alone\n" * 40


# ---------------------------------------------------------------- packets

def wrq(name, mode="octet"):
    return struct.pack("!H", 2) + name.encode() + b"\0" + mode.encode() + b"\0"


def rrq(name):
    return struct.pack("!H", 1) + name.encode() + b"\0octet\0"


def data(block, payload):
    return struct.pack("!HH", 3, block) + payload


def ack(block):
    return struct.pack("!HH", 4, block)


def error(code, message):
    return struct.pack("!HH", 5, code) + message.encode() + b"\0"


class LanClient:
    """A UDP port of the LAN that talks to the board's TFTP port by hand."""

    def __init__(self, board):
        self.s = board.lan_socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("0.0.0.0", 0))
        self.s.settimeout(REPLY_TIMEOUT_S)

    def send(self, pkt):
        self.s.sendto(pkt, (BOARD_IP, TFTP_PORT))

    def reply(self):
        """Next datagram; every one must come from the board's port 69."""
        pkt, addr = self.s.recvfrom(2048)
        assert addr == (BOARD_IP, TFTP_PORT)
        return pkt

    def exchange(self, pkt):
        self.send(pkt)
        return self.reply()

    def first_exchange(self, pkt, tries=5):
        """A request to a board that has just come up, sent again as a TFTP
        client would while the first may be lost on the new link."""
        self.s.settimeout(1.0)
        try:
            for _ in range(tries - 1):
                self.send(pkt)
                try:
                    return self.reply()
                except socket.timeout:
                    pass
            return self.exchange(pkt)
        finally:
            self.s.settimeout(REPLY_TIMEOUT_S)

    def close(self):
        self.s.close()


def run_steps(client, steps):
    """(packet, reply expected) pairs; a reply of None means none at all,
    which the next step's reply proves (the board answers in order)."""
    for i, (pkt, expected) in enumerate(steps):
        client.send(pkt)
        if expected is not None:
            assert client.reply() == expected, "step %d" % i


def blocks(payload):
    """DATA payloads of a transfer, the short (maybe empty) last one included."""
    return [payload[i:i + 512] for i in range(0, len(payload) + 1, 512)]


# ---------------------------------------------------------------- boards, images, clients

@pytest.fixture
def tftp_board(static_board):
    def make(**kw):
        b = static_board(mode=0, **kw)
        b.wait_console(MISC_BANNER, timeout=15)
        return b
    return make


def gwfwpack(*args):
    return subprocess.run([sys.executable, GWFWPACK] + [str(a) for a in args],
                          capture_output=True, text=True)


def pack(tmp_path, payload, model=MODEL, version="V1.0.14", name="image.bin"):
    program = tmp_path / (name + ".program")
    program.write_bytes(payload)
    out = tmp_path / name
    r = gwfwpack("pack", program, "-m", model, "-V", version, "-o", out)
    assert r.returncode == 0, r.stderr
    return out


def put_tftp_hpa(board, path, remote="fw.bin", mode="binary"):
    # tftp-hpa's status is 0 even after an error; its message tells.
    r = board.lan_exec(["tftp", BOARD_IP, "-m", mode, "-c", "put", str(path), remote],
                       timeout=60)
    r.refusal = re.search(r"Error code \d+: (.*)", r.stdout + r.stderr)
    r.returncode = r.returncode or (1 if r.stderr or r.refusal else 0)
    return r


def put_busybox(board, path, remote="fw.bin"):
    # BusyBox tftp reports an ERROR that answers its last block, but its
    # status stays 0 then (it counts the file as sent); its message tells.
    r = board.lan_exec(["busybox", "tftp", "-p", "-l", str(path), "-r", remote, BOARD_IP],
                       timeout=60)
    r.refusal = re.search(r"server error: \(\d+\) (.*)", r.stderr)
    r.returncode = r.returncode or (1 if r.refusal else 0)
    return r


def put_busybox_blksize(board, path, remote="fw.bin"):
    # Asks for 1468-byte blocks (RFC 2348); a plain ACK 0 means 512.
    r = board.lan_exec(["busybox", "tftp", "-b", "1468", "-p", "-l", str(path), "-r", remote,
                        BOARD_IP], timeout=60)
    r.refusal = re.search(r"server error: \(\d+\) (.*)", r.stderr)
    r.returncode = r.returncode or (1 if r.refusal else 0)
    return r


CLIENTS = {"tftp-hpa": put_tftp_hpa, "busybox": put_busybox,
           "busybox-blksize": put_busybox_blksize}


# ---------------------------------------------------------------- transfers with real clients

@pytest.mark.parametrize("client", sorted(CLIENTS))
@pytest.mark.parametrize("size", [1000, 1536])
def test_image_is_received_whole(tftp_board, tmp_path, client, size):
    b = tftp_board()
    payload = bytearray(os.urandom(size))
    payload[88:92] = bytes(4)  # a payload length of 0
    payload = bytes(payload)
    path = tmp_path / "plain.bin"
    path.write_bytes(payload)
    mark = b.console_mark()
    r = CLIENTS[client](b, path, "plain.bin")
    # Not an image: refused with the reason in place of the last ACK.
    assert r.refusal and r.refusal.group(1).strip() == "Payload length under 1024 bytes", (
        r.stdout + r.stderr)
    b.wait_console(r"File recv\. completely ,jump to do upgrade\.\.\.", since=mark)
    # The received file stays.
    assert b.read_file("/tmp/firmware.tmp", "rb") == payload
    console = b.console_text()[mark - b.run.console_start:]
    assert "TFTP File name: plain.bin, mode: octet\n" in console
    assert "fw len =%d\n" % size in console
    assert not b.path_exists("/fw.bin")


@pytest.mark.parametrize("client,version", [("tftp-hpa", "V1.0.14"), ("busybox", "V0.9.1")])
def test_good_image_is_installed_and_the_board_reboots_into_it(tftp_board, tmp_path, client,
                                                               version):
    b = tftp_board(auto_reboot=True)
    b.write_file("/log/20261224090000", b"a reading the new program must not see\n")
    program = b.installable_program()
    image = pack(tmp_path, program, version=version)
    run = b.run
    CLIENTS[client](b, image)  # the last ACK may be lost to the reboot
    b.wait_next_boot(run, timeout=30)
    text = b.console_text(all_boots=True)
    steps = ["fw len =%d\n" % (256 + len(program)),
             "Firmare length =%d\n" % len(program),
             "Module Name >> QA310\n",
             "CurVersion >> V1.0.13 ,CloudVersion >> %s\n" % version,
             "Save /fw.bin , file size =%d\n" % len(program),
             "Firmware update success!!!\n"]
    at = 0
    for step in steps:
        at = text.find(step, at)
        assert at >= 0, step
    assert b.rebooted() == 1
    assert b.read_file("/fw.bin", "rb") == program
    assert b.file_mode("/fw.bin") == 0o744
    assert not b.path_exists("/fw.bin.tmp")
    assert os.listdir(b.path("/log")) == []
    # The board's start-up ran the installed program, and it serves TFTP.
    # (The new boot counts from its launch; its start-up script writes the
    # line a moment later.)
    wait_for(lambda: b.read_file("/var/sim/boot.log").splitlines()[-1].strip() == "start /fw.bin",
             "the boot of /fw.bin", 10)
    with open("/proc/%d/cmdline" % b.gateway_pid(), "rb") as f:
        assert sim.program_of(f.read().split(b"\0")) == b"/fw.bin"
    b.wait_console(MISC_BANNER, timeout=15)
    assert LanClient(b).first_exchange(wrq("again")) == ack(0)


def test_image_through_the_forward_of_sim_boot(tftp_board, tmp_path):
    b = tftp_board()
    help_text = tftp_help(b.forward(TFTP_PORT, 0, tftp=True), "TMR-QA310")
    port = int(re.search(r"tftp 127\.0\.0\.1 (\d+) -m binary -c put image\.bin", help_text).group(1))
    assert "gwfwpack pack PROGRAM -m QA310" in help_text
    payload = os.urandom(3000)
    path = tmp_path / "image.bin"
    path.write_bytes(payload)
    # As the help says, from the image's directory (tftp-hpa names the
    # remote file after the local one).
    r = subprocess.run(["tftp", "127.0.0.1", str(port), "-m", "binary", "-c", "put", "image.bin"],
                       capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert r.returncode == 0 and not r.stderr, r.stdout + r.stderr
    b.wait_console(r"File recv\. completely")
    assert b.read_file("/tmp/firmware.tmp", "rb") == payload


# ---------------------------------------------------------------- the protocol by hand

def test_blocks_out_of_sequence(tftp_board):
    b = tftp_board()
    c = LanClient(b)
    one, two, three = b"\x11" * 512, b"\x22" * 512, b"\x33" * 100
    run_steps(c, [
        # a repeated block: acknowledged again, stored once
        (wrq("seq"), ack(0)), (data(1, one), ack(1)), (data(1, one), ack(1)),
        (data(2, two), ack(2)), (data(3, three), error(0, "Image shorter than its header says")),
        # a block from behind ends the transfer
        (wrq("seq"), ack(0)), (data(1, one), ack(1)), (data(2, two), ack(2)),
        (data(1, one), error(0, BAD_BLOCK)), (data(3, three), error(0, NO_TRANSFER)),
        # a block from ahead is never acknowledged and ends it too
        (wrq("seq"), ack(0)), (data(1, one), ack(1)),
        (data(3, three), error(0, BAD_BLOCK)), (data(2, two), error(0, NO_TRANSFER)),
    ])
    wait_for(lambda: b.console_text().count(">> TFTP ERROR: %s\n" % NO_TRANSFER) == 2,
             "the last refusal on the console", step=0.01)
    console = b.console_text()
    assert "Re-Send =[1] !\n" in console
    assert "Total sizes =512 ,current(2) != index(1) !!!\n" in console
    assert console.count(">> TFTP write file aborted\n") == 2
    # The first transfer's image: every block once. The later ones were
    # aborted after block 2 and block 1.
    assert console.count("fw len =1124\n") == 1


def test_requests_that_start_nothing(tftp_board):
    b = tftp_board()
    c = LanClient(b)
    run_steps(c, [
        (data(1, b"x" * 100), error(0, NO_TRANSFER)),
        (rrq("fw.bin"), None),
        (wrq("n" * 64), error(0, "File name more then 64 bytes!")),
        (wrq("a", "m" * 64), error(0, "File mode more then 64 bytes!")),
        (data(1, b"x" * 100), error(0, NO_TRANSFER)),
        (wrq("n" * 63), ack(0)),
    ])
    b.wait_console(r"TFTP File name: n{63}, mode: octet\n")
    assert "Total sizes =0 ,current(0) != index(1) !!!\n" in b.console_text()


def test_write_request_aborts_a_running_transfer(tftp_board, tmp_path):
    b = tftp_board()
    c = LanClient(b)
    old = b"\xAA" * 512
    new = pack(tmp_path, os.urandom(1300), model="QAM330").read_bytes()
    run_steps(c, [(wrq("first"), ack(0)), (data(1, old), ack(1)), (data(2, old), ack(2)),
                  (wrq("second"), ack(0))])
    parts = blocks(new)
    run_steps(c, [(data(n + 1, p), ack(n + 1)) for n, p in enumerate(parts[:-1])])
    run_steps(c, [(data(len(parts), parts[-1]), error(0, "Image for another model"))])
    b.wait_console(r">> TFTP write file aborted\n(.|\n)*File recv\. completely")
    assert b.read_file("/tmp/firmware.tmp", "rb") == new


def test_data_from_a_second_port_is_refused_while_the_transfer_completes(tftp_board, tmp_path):
    b = tftp_board()
    owner, stranger = LanClient(b), LanClient(b)
    payload = pack(tmp_path, os.urandom(1044), model="QAM330").read_bytes()
    parts = blocks(payload)
    assert owner.exchange(wrq("mine")) == ack(0)
    assert owner.exchange(data(1, parts[0])) == ack(1)
    for block in (2, 1, 3):
        assert stranger.exchange(data(block, b"\xEE" * 512)) == error(5, "Unknown transfer ID")
    assert owner.exchange(data(2, parts[1])) == ack(2)
    assert owner.exchange(data(3, parts[2])) == error(0, "Image for another model")
    b.wait_console(r"File recv\. completely")
    assert b.read_file("/tmp/firmware.tmp", "rb") == payload
    assert "aborted" not in b.console_text()


def test_abandoned_transfer_ends_and_closes_its_file(tftp_board):
    b = tftp_board()
    c = LanClient(b)
    run_steps(c, [(wrq("left"), ack(0)), (data(1, b"\x01" * 512), ack(1))])
    pid = b.gateway_pid()

    image = os.stat(b.path("/tmp/firmware.tmp"))

    def image_open():
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                st = os.stat("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if (st.st_dev, st.st_ino) == (image.st_dev, image.st_ino):
                return True
        return False

    assert image_open()
    started = time.monotonic()
    # Nothing more arrives: the maintenance loop must wake for the limit itself.
    b.wait_console(r">> TFTP transfer timed out\n>> TFTP write file aborted\n", timeout=45)
    assert time.monotonic() - started > 25
    wait_for(lambda: not image_open(), "the image file closed", 5)
    assert c.exchange(data(2, b"\x02" * 10)) == error(0, NO_TRANSFER)
    assert b.read_file("/tmp/firmware.tmp", "rb") == b"\x01" * 512


# ---------------------------------------------------------------- install refusals

def refusal_cases(tmp_path):
    """(name, image bytes, console message, the client's refusal, gwfwpack
    verify's reason)."""
    good = pack(tmp_path, os.urandom(2000), name="good.bin").read_bytes()

    def patched(offset, fmt, value, image=good):
        b = bytearray(image)
        struct.pack_into(fmt, b, offset, value)
        return bytes(b)

    real = sum(good[256:]) & 0xFFFFFFFF
    stated = (real + 0x1234) & 0xFFFFFFFF
    short = bytearray(good[:256 + 1023])
    struct.pack_into("<i", short, 88, 1023)
    random_bytes = bytearray(os.urandom(3000))
    random_bytes[88:92] = struct.pack("<i", 2000)  # a length it holds: the checksum refuses
    return [
        ("header only", good[:256], "Open firmware temp file error\n",
         "Image too short or too long", "not even a header"),
        ("length 1023", bytes(short), "fwlen =1023\n", "Payload length under 1024 bytes",
         "under the minimum of 1024"),
        ("claims more than it holds", patched(88, "<i", 100000),
         "do_fw_update fread error2\n", "Image shorter than its header says",
         "holds only 2000 bytes"),
        ("claims 2 GiB", patched(88, "<i", 0x7FFFFFFF), "do_fw_update fread error2\n",
         "Image shorter than its header says", "holds only 2000 bytes"),
        ("checksum", patched(84, "<I", stated), "FW Update Failed %08X:%08X\n" % (real, stated),
         "Image checksum wrong", "sums to %08X, the header says %08X" % (real, stated)),
        ("model", pack(tmp_path, os.urandom(2000), model="QAM330", name="m.bin").read_bytes(),
         "ERROR Firmware Type 'QAM330'\n", "Image for another model", "built for model 'QAM330'"),
        ("random bytes", bytes(random_bytes), "FW Update Failed", "Image checksum wrong",
         "the payload sums to"),
    ]


@pytest.mark.parametrize("client", ["tftp-hpa", "busybox"])
def test_refused_images_get_the_reason_and_leave_fw_bin_untouched(tftp_board, tmp_path, client):
    b = tftp_board()
    b.write_file("/fw.bin", OLD_PROGRAM)
    os.chmod(b.path("/fw.bin"), 0o755)
    pid = b.gateway_pid()
    for name, image, message, refusal, reason in refusal_cases(tmp_path):
        path = tmp_path / "refused.bin"
        path.write_bytes(image)
        mark = b.console_mark()
        r = CLIENTS[client](b, path)
        # Never acknowledged as received: the last block gets the refusal.
        assert r.returncode != 0 and "Sent " not in r.stdout, (name, r.stdout + r.stderr)
        assert r.refusal and r.refusal.group(1).strip() == refusal, (name, r.stdout + r.stderr)
        b.wait_console(r"File recv\. completely", since=mark)
        assert message in b.console_text()[mark - b.run.console_start:], name
        assert b.read_file("/tmp/firmware.tmp", "rb") == image, name
        assert b.read_file("/fw.bin", "rb") == OLD_PROGRAM, name
        assert b.file_mode("/fw.bin") == 0o755, name
        assert not b.path_exists("/fw.bin.tmp"), name
        # The same verdict from the packer's check, before any board sees it.
        v = gwfwpack("verify", path, "-m", MODEL)
        assert v.returncode == 1 and reason in v.stderr, (name, v.stderr)
    assert b.gateway_pid() == pid and b.rebooted() == 0
    assert "Firmware update success" not in b.console_text()


def test_good_image_sent_in_ascii_mode_is_refused(tftp_board, tmp_path):
    b = tftp_board()
    b.write_file("/fw.bin", OLD_PROGRAM)
    # Line ends in the program: netascii turns each LF into CR LF on the way.
    image = pack(tmp_path, os.urandom(1000) + b"\n" * 50 + os.urandom(1000))
    r = put_tftp_hpa(b, image, mode="ascii")
    assert r.refusal and "Sent " not in r.stdout, r.stdout + r.stderr
    assert r.refusal.group(1).strip() in ("Image checksum wrong",
                                          "Image shorter than its header says"), r.stdout
    assert b.read_file("/fw.bin", "rb") == OLD_PROGRAM
    assert b.rebooted() == 0


# ---------------------------------------------------------------- power cut during an install

@pytest.mark.parametrize("cut_at", [r"fw len =", r"Save /fw\.bin", r"Firmware update success"])
def test_board_killed_during_an_install_keeps_a_whole_program(tftp_board, tmp_path, cut_at):
    b = tftp_board()
    b.write_file("/fw.bin", OLD_PROGRAM)
    os.chmod(b.path("/fw.bin"), 0o744)
    new = os.urandom(4 * 1024 * 1024 - 256)  # the largest image: the longest install
    image = pack(tmp_path, new)
    mark = b.console_mark()
    client = b.lan_popen(["tftp", BOARD_IP, "-m", "binary", "-c", "put", str(image), "fw.bin"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    b.wait_console(cut_at, timeout=60, since=mark)
    b.stop()
    client.kill()
    program = b.read_file("/fw.bin", "rb")
    assert program in (OLD_PROGRAM, new), "a /fw.bin of %d bytes, neither old nor new" % len(
        program)
    if cut_at == r"Firmware update success":
        assert program == new
        assert b.file_mode("/fw.bin") == 0o744
    # Whatever the cut left, the board comes up again, without the half-made
    # file of the install, and takes an image.
    b.boot()
    b.wait_console(MISC_BANNER, timeout=15)
    assert not b.path_exists("/fw.bin.tmp")
    assert b.read_file("/fw.bin", "rb") == program
    assert LanClient(b).first_exchange(wrq("after")) == ack(0)


def test_leftover_of_an_install_is_removed_at_start(tftp_board):
    b = tftp_board()
    b.write_file("/fw.bin", OLD_PROGRAM)
    b.stop()
    b.write_file("/fw.bin.tmp", OLD_PROGRAM[:100])  # as a power cut before the rename
    b.boot()
    b.wait_console(r"Removed /fw\.bin\.tmp of an interrupted install\n", timeout=15)
    b.wait_console(MISC_BANNER, timeout=15)
    assert not b.path_exists("/fw.bin.tmp")
    assert b.read_file("/fw.bin", "rb") == OLD_PROGRAM


# ---------------------------------------------------------------- one image in flight

class WrqFlood(threading.Thread):
    """WRQs from a second LAN address, one every `period` seconds, counting
    the board's answers by kind."""

    def __init__(self, board, period=0.005):
        super().__init__(daemon=True)
        self.s = board.lan_socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind((sim.LAN_IP2, 0))
        self.s.settimeout(period)
        self.period = period
        self.stop = threading.Event()
        self.sent = 0
        self.replies = {}

    def run(self):
        while not self.stop.is_set():
            self.s.sendto(wrq("flood.bin"), (BOARD_IP, TFTP_PORT))
            self.sent += 1
            try:
                while True:
                    pkt, _ = self.s.recvfrom(2048)
                    self.replies[pkt] = self.replies.get(pkt, 0) + 1
            except socket.timeout:
                pass

    def finish(self):
        self.stop.set()
        self.join()
        self.s.close()


def staged_bytes(b):
    try:
        return b.files.stat("/tmp/firmware.tmp").st_size
    except OSError:
        return 0


@pytest.mark.parametrize("client", ["tftp-hpa", "busybox"])
def test_wrq_flood_from_another_host_does_not_end_a_running_transfer(tftp_board, tmp_path,
                                                                      client):
    b = tftp_board()
    image = pack(tmp_path, os.urandom(3 * 1024 * 1024), model="QAM330")
    argv = {"tftp-hpa": ["tftp", BOARD_IP, "-m", "binary", "-c", "put", str(image), "fw.bin"],
            "busybox": ["busybox", "tftp", "-p", "-l", str(image), "-r", "fw.bin", BOARD_IP]}
    mark = b.console_mark()
    proc = b.lan_popen(argv[client], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    b.wait_console(r"TFTP File name: fw\.bin, mode: octet", since=mark)
    # The flood starts once blocks are stored: before its first block a
    # transfer holds nothing (so bare requests cannot lock the receiver),
    # and a request in that one round trip may take it over by design.
    wait_for(lambda: staged_bytes(b) > 0, "the first blocks stored", 20)
    flood = WrqFlood(b)
    flood.start()
    out, err = proc.communicate(timeout=120)
    flood.finish()
    # The whole image arrived and was checked: the install's own refusal.
    # (The flood's next WRQ, once the transfer is over, starts one of its own.)
    assert "Image for another model" in out + err, out + err
    b.wait_console(r"File recv\. completely", since=mark)
    console = b.console_text()[mark - b.run.console_start:]
    assert "fw len =%d\n" % os.path.getsize(image) in console
    assert "aborted" not in console.split("File recv. completely")[0]
    busy = error(0, "Another image is being received")
    assert flood.sent > 20 and flood.replies.get(busy, 0) > 0, (flood.sent, flood.replies)
    # Only refusals went to the flood while the transfer ran.
    assert set(flood.replies) <= {busy, ack(0)}, flood.replies
    # Once it is over, the other host may start one.
    c = LanClient(b)
    c.s.close()
    c.s = b.lan_socket(socket.AF_INET, socket.SOCK_DGRAM)
    c.s.bind((sim.LAN_IP2, 0))
    c.s.settimeout(REPLY_TIMEOUT_S)
    assert c.exchange(wrq("next")) == ack(0)


def test_web_upload_during_a_tftp_transfer_is_refused_and_the_tftp_image_installs(
        tftp_board, tmp_path):
    b = tftp_board(auto_reboot=True)
    b.write_file("/fw.bin", OLD_PROGRAM)
    program = b.installable_program()
    tftp_image = pack(tmp_path, program, version="V1.0.14", name="tftp.bin").read_bytes()
    web_image = pack(tmp_path, program[:4096], version="V9.9.9", name="web.bin").read_bytes()
    c = LanClient(b)
    parts = blocks(tftp_image)
    half = len(parts) // 2
    assert c.first_exchange(wrq("fw.bin")) == ack(0)
    for n, part in enumerate(parts[:half]):
        assert c.exchange(data(n + 1, part)) == ack(n + 1)
    got, _ = raw_exchange(b, multipart_post(b, web_image), timeout=15)
    assert got.startswith(b"HTTP/1.1 200 Ok\r\n") and b"Firmware refused" in got
    b.wait_console(r"web_post_get_contents: Another image is being received\n")
    run = b.run
    for n, part in enumerate(parts[half:-1], start=half):
        assert c.exchange(data(n + 1, part)) == ack(n + 1)
    c.send(data(len(parts), parts[-1]))  # its ACK may be lost to the reboot
    b.wait_next_boot(run, timeout=30)
    text = b.console_text(all_boots=True)
    assert "CloudVersion >> V1.0.14\n" in text and "V9.9.9" not in text
    assert b.read_file("/fw.bin", "rb") == program

