"""The board's own build (32-bit ARM, build-armhf/gateway) booted on the
simulated board through qemu-arm-static: each work mode starts and answers
one request of each of its services. The emulator runs the gateway several
times slower than a native build, so the waits here are generous."""

import os
import re
import shutil

import pytest

from bridge_peers import connect, line_bytes, static_boot
from checks import recv_exact, wait_for
from cloud import CLOUD_IP, Cloud
from conftest import REPO_DIR
from rtu_slaves import RtuSlaves
from test_cloud_config import config
from test_discovery import MAC, gwfind
from test_web import http_get

ARM_GATEWAY = os.path.join(REPO_DIR, "build-armhf", "gateway")
QEMU_ARM = "/usr/bin/qemu-arm-static"
SLOW_S = 60  # a boot or first answer of the emulated gateway

pytestmark = [
    pytest.mark.skipif(not os.path.isfile(ARM_GATEWAY),
                       reason="no ARM build: cmake -S . -B build-armhf "
                              "-DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake "
                              "&& cmake --build build-armhf --target gateway"),
    pytest.mark.skipif(not os.path.exists(QEMU_ARM), reason="no %s (qemu-user-static)" % QEMU_ARM),
    pytest.mark.skipif(shutil.which("arm-linux-gnueabihf-gcc") is None,
                       reason="no armhf compiler for the simulator's link stand-in"),
]

# What each mode shows once its services are up (the link seen, so the
# address is applied for good).
READY = {
    0: r"> FTP Thread \.\.\.",
    1: r"> Virtual COM Port Telent Thread \.\.\.",
    3: r">> MODBUS Thread[\s\S]*Ethernet Cable Connect(?:[\s\S]*Broadcast IP : ){2}",
}


def arm_board(board_factory, mode, before_boot=None):
    def factory(**kw):
        return board_factory(binary=ARM_GATEWAY, **kw)

    return static_boot(factory, mode, READY[mode], before_boot)


def echo_through_line(board, port, line_name):
    """One byte from a LAN client to the line's far end, which sends it back."""
    s = connect(board, port)
    s.settimeout(SLOW_S)
    line = board.line(line_name)
    s.sendall(b"\xa5")
    assert line_bytes(line, 1, SLOW_S) == b"\xa5"
    line.write(b"\xa5")
    assert recv_exact(s, 1, SLOW_S) == b"\xa5"
    s.close()


def site_and_discovery_answer(board):
    wait_for(lambda: answers(board), "web site", SLOW_S, step=0.5)
    status, _, body = http_get(board, "/tmr-overview.html")
    assert status == 200 and b"overview</h2>" in body
    r = gwfind(board, "show", MAC.lower(), "--raw", text=False, wait=15)
    assert r.returncode == 0, r.stderr
    assert b"[MAC] %s\r\n" % MAC.encode() in r.stdout


def answers(board):
    try:
        return http_get(board, "/style.css")[0] == 200
    except OSError:
        return False


def test_the_arm_build_is_what_the_board_runs(board_factory):
    b = arm_board(board_factory, 1)
    with open("/proc/%d/cmdline" % b.gateway_pid()) as f:
        argv = f.read().split("\0")
    assert argv[0] == QEMU_ARM and "/usr/bin/gateway" in argv
    assert "Cannot get link status" not in b.console_text()


def test_mode_0_at_command_bridge_site_and_discovery(board_factory):
    b = arm_board(board_factory, 0)
    line = b.line("ttyS5")
    line.write("AT\r")
    assert b"OK" in line.read_until("OK", timeout=SLOW_S)
    echo_through_line(b, 21, "ttyS6")
    site_and_discovery_answer(b)


def test_mode_1_virtual_com_port(board_factory):
    b = arm_board(board_factory, 1)
    echo_through_line(b, 54784, "ttyS5")


def test_mode_3_modbus_read_site_and_discovery(board_factory):
    b = arm_board(board_factory, 3)
    slaves = RtuSlaves(b.line("ttyS5"))
    try:
        r = b.lan_exec(["mbpoll", "-m", "tcp", "-1", "-o", "10", "-a", "1", "-r", "6", "-c", "1",
                        "192.168.127.253"], timeout=SLOW_S)
        assert r.returncode == 0, r.stdout + r.stderr
        assert "[6]: \t105" in r.stdout, r.stdout
    finally:
        slaves.stop()
    site_and_discovery_answer(b)


def test_mode_100_configuration_query_site_and_discovery(board_factory):
    b = board_factory(boot=False, binary=ARM_GATEWAY).boot_in_mode(
        100, {"DHCP": 0, "DNS1": CLOUD_IP}, timeout=SLOW_S, boot=False)
    cloud = Cloud(b, config())
    b.boot()
    wait_for(lambda: any("tblname=cust_gateway" in h for h in cloud.requests()),
             "configuration query at the cloud server", SLOW_S, step=0.5)
    assert re.search(r"macno=%27([0-9A-F:]{17})%27 ", cloud.requests()[0])
    site_and_discovery_answer(b)
