"""The board's commands, run inside the simulated board, against the output
markers the gateway's parsers rely on."""

import datetime
import re
import time

import pytest

from conftest import BOARD_IP, LAN_IP, LAN_IP2, start_dnsmasq


@pytest.fixture
def board(board_factory):
    """A running board whose gateway leaves the network alone (work mode 0)."""
    b = board_factory(mode=0)
    b.wait_console(r"\[MODE\]", timeout=15)
    return b


def run(board, *argv):
    r = board.board_exec(list(argv), timeout=30)
    return r.stdout


def with_address(board):
    board.board_exec(["ifconfig", "eth0", BOARD_IP, "netmask", "255.255.255.0"], check=True)


def ftp_pid_search(ps_output, name):
    """The gateway's process-id search: spaces collapsed, field 5 the name."""
    for line in ps_output.split("\n")[:-1]:
        fields = re.sub(" +", " ", line).split(" ")
        if len(fields) > 5 and fields[5] == name:
            return int(fields[1])
    return -1


def test_process_list_has_board_layout(board):
    out = run(board, "sh", "-c", "sleep 30 & echo $!; ps; kill $!")
    pid, listing = out.split("\n", 1)
    assert listing.startswith("  PID USER       VSZ STAT COMMAND\n")
    assert ftp_pid_search(listing, "sleep") == int(pid)
    assert ftp_pid_search(listing, "ftpput") == -1
    assert re.search(r"(?m)^ +1 root +\d+ S +/bin/sh /sbin/init$", listing)


def test_interface_counters_and_link_state(board):
    assert re.search(r"TX bytes:\d+ ", run(board, "ifconfig", "eth0"))
    assert "Link detected: yes" in run(board, "ethtool", "eth0")
    board.cable(False)
    assert "Link detected: no" in run(board, "ethtool", "eth0")
    board.cable(True)
    assert "Link detected: yes" in run(board, "ethtool", "eth0")


@pytest.mark.parametrize("address, alive", [(LAN_IP, True), ("192.168.127.77", False)])
def test_ping_reports_loss_marker(board, address, alive):
    with_address(board)
    out = run(board, "ping", "-c", "1", "-W", "1", address)
    assert (", 0% packet loss" in out) == alive
    assert "packet loss" in out


def test_date_keeps_a_board_clock_of_its_own(board):
    assert re.fullmatch(r"\d{4}-\d\d-\d\d\+\d\d:\d\d:\d\d\n", run(board, "date", "+%Y-%m-%d+%X"))
    host_before = time.time()
    assert run(board, "date", "-s", "2018.08.09-10:33:01").startswith("Thu Aug  9 10:33:01 UTC 2018")
    assert run(board, "date", "+%Y-%m-%d+%X").startswith("2018-08-09+10:33:0")
    assert re.fullmatch(r"Thu Aug  9 10:33:0\d UTC 2018\n", run(board, "date"))
    assert board.board_clock().year == 2018
    assert time.time() - host_before < 60  # this machine's clock went on as it was
    run(board, "ntpdate", "pool.ntp.example")
    now = datetime.datetime.now(datetime.timezone.utc)
    assert abs((board.board_clock() - now).total_seconds()) < 3


def test_dhcp_client_configures_eth0_and_names_dns(board):
    start_dnsmasq(board)
    out = run(board, "udhcpc", "-i", "eth0", "-n", "-q")
    assert "adding dns %s" % LAN_IP2 in out
    assert board.read_file("/tmp/resolv.conf") == "nameserver %s\n" % LAN_IP2
    assert re.search(r"inet addr:192\.168\.127\.1\d\d ", run(board, "ifconfig", "eth0"))
    assert "default via %s" % LAN_IP in run(board, "ip", "route")
    # The gateway's form: the client keeps the lease in the background, and
    # the command's output still ends, so the caller is not held.
    started = time.monotonic()
    run(board, "udhcpc", "-i", "eth0", "-n", "-R")
    assert time.monotonic() - started < 25
    assert "udhcpc -i eth0 -n -R" in run(board, "ps")
    run(board, "killall", "udhcpc")


def lookup_address(out):
    """The gateway's reading: after the second "Address 1: ", up to a space."""
    first = out.find("Address 1: ")
    second = out.find("Address 1: ", first + 1)
    if first < 0 or second < 0:
        return None
    text = out[second + len("Address 1: "):]
    return text[:text.index(" ")] if " " in text else None


def test_name_lookup_has_board_layout(board):
    with_address(board)
    start_dnsmasq(board, "--host-record=cloud.test,10.1.2.3", "--host-record=dns.lan,%s" % LAN_IP2,
                  dhcp=False)
    board.write_file("/tmp/resolv.conf", "nameserver %s\n" % LAN_IP2)
    out = run(board, "nslookup", "cloud.test")
    assert out == ("Server:    %s\nAddress 1: %s dns.lan\n\nName:      cloud.test\n"
                   "Address 1: 10.1.2.3 cloud.test\n" % (LAN_IP2, LAN_IP2))
    assert lookup_address(out) == "10.1.2.3"
    r = board.board_exec(["nslookup", "nowhere.test"])
    assert r.returncode == 1 and lookup_address(r.stdout) is None


def test_log_listing_size_and_file_commands(board):
    for name in ("20180809103302", "20180809103301"):
        board.write_file("/log/" + name, b"x" * 3000)
    first = run(board, "sh", "-c", "ls /log/ | head")
    assert first.split("\n")[0] == "20180809103301"
    assert re.fullmatch(r"\d+\t/log/\n", run(board, "du", "/log/"))
    assert run(board, "cat", "/tmr-work-mode.ini") == "TMR-QA310\n"
    run(board, "rm", "-f", "/log/20180809103301")
    assert not board.path_exists("/log/20180809103301")


def test_reboot_ends_board_and_next_boot_keeps_files_not_tmp(board):
    board.write_file("/tmp/left-over", "x")
    board.board_exec(["reboot"])
    assert board.wait_exit() is None
    assert board.rebooted() == 1
    board.boot()
    board.wait_console(r"\[MODE\] TMR-QA310", timeout=15)
    assert board.path_exists("/tmr.ini") and not board.path_exists("/tmp/left-over")
    assert board.console_text().startswith("\033[33m[TALMERION] System up")


def test_auto_reboot_boots_again(board_factory):
    b = board_factory(mode=0, auto_reboot=True)
    b.wait_console(r"\[MODE\]", timeout=15)
    first = b.run
    b.board_exec(["reboot"])
    b.wait_next_boot(first)
    b.wait_console(r"\[MODE\] TMR-QA310", timeout=15)
    assert first.how == "reboot" and b.resets[0][0] == "reboot" and b.boots == 2


def test_watchdog_expiry_resets_the_board(board_factory):
    b = board_factory(mode=0)
    b.wait_console(r"\[MODE\]", timeout=15)
    first = b.run
    b.devices.watchdog_expired.set()
    b.wait_next_boot(first)
    b.wait_console(r"\[MODE\] TMR-QA310", timeout=15)
    assert first.how == "watchdog" and b.resets[-1][0] == "watchdog"
    assert b.rebooted() == 0  # a reset, not the reboot command
