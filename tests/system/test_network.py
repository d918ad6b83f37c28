"""Network configuration of eth0 in work mode 3, where the launcher watches
the link: DHCP from a server in the LAN, the static fallback, a static
configuration applied and taken off with the cable, the resolver file."""

import re
import socket
import struct
import time

from conftest import BOARD_IP, LAN_IP, LAN_IP2, start_dnsmasq
from devices import default_eeprom_image
from settings_file import board_text, boot_with_settings
from checks import wait_for

MAC = bytes([0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E])
CONNECT = r"Ethernet Cable Connect\n"
DISCONNECT = r"Ethernet Cable Disconnect!!!\n"
# udhcpc's three discover attempts 3 s apart, and some room.
DHCP_GIVE_UP_S = 30


def eth0(board):
    """(address, netmask) of eth0 as the board's ifconfig shows them, None
    for no address."""
    out = board.board_exec(["ifconfig", "eth0"], check=True).stdout
    m = re.search(r"inet addr:(\S+)\s+Bcast:\S+\s+Mask:(\S+)", out)
    return (m.group(1), m.group(2)) if m else None


def default_route(board):
    out = board.board_exec(["ip", "route"], check=True).stdout
    m = re.search(r"^default via (\S+)", out, re.M)
    return m.group(1) if m else None


def udhcpc_running(board):
    return "udhcpc -i eth0" in board.board_exec(["ps"], check=True).stdout


def lan_pings(board, address=BOARD_IP):
    return board.lan_exec(["busybox", "ping", "-c", "1", "-W", "2", address]).returncode == 0


def dhcp_ip(match):
    """Dotted text of the "### dhcp ip =%08X" value (the address as held in
    memory, network byte order)."""
    return socket.inet_ntoa(struct.pack("=I", int(match.group(1), 16)))


def test_dhcp_lease_from_the_lan_server(board_factory):
    b = board_factory(mode=3, boot=False)
    start_dnsmasq(b)
    b.boot()
    b.wait_console(CONNECT, timeout=15)
    b.wait_console(r"DHCP Start \.\.\.\n")
    leased = dhcp_ip(b.wait_console(r"### dhcp ip =([0-9A-F]{8})\n", timeout=DHCP_GIVE_UP_S))
    assert re.fullmatch(r"192\.168\.127\.(1[0-4]\d|150)", leased), leased
    b.wait_console(r"Broadcast IP : 192\.168\.127\.255\n")
    assert "DHCP fail" not in b.console_text()
    assert eth0(b) == (leased, "255.255.255.0")
    assert default_route(b) == LAN_IP
    assert board_text(b, "/tmp/resolv.conf") == "nameserver %s\n" % LAN_IP2
    assert udhcpc_running(b), "the client keeps the lease in the background"

    # Cable out: the client stops (and gives the lease back); plugged in: a new lease.
    mark = b.console_mark()
    b.cable(False)
    b.wait_console(DISCONNECT, since=mark)
    wait_for(lambda: not udhcpc_running(b), "udhcpc still running")
    mark = b.console_mark()
    b.cable(True)
    b.wait_console(CONNECT, since=mark)
    b.wait_console(r"DHCP Start \.\.\.\n", since=mark)
    again = dhcp_ip(b.wait_console(r"### dhcp ip =([0-9A-F]{8})\n", since=mark,
                                   timeout=DHCP_GIVE_UP_S))
    assert again != "0.0.0.0" and eth0(b) == (again, "255.255.255.0")


def test_static_fallback_without_dhcp_server(board_factory):
    b = board_factory(mode=3)
    b.wait_console(r"DHCP Start \.\.\.\n", timeout=15)
    b.wait_console(r"### dhcp ip =00000000\nDHCP fail,so setting default ip 192\.168\.127\.253!\n",
                   timeout=DHCP_GIVE_UP_S)
    b.wait_console(r"Broadcast IP : 192\.168\.127\.255\n")
    assert eth0(b) == (BOARD_IP, "255.255.255.0")
    assert default_route(b) == LAN_IP
    assert lan_pings(b)


def test_static_configuration_follows_the_cable(board_factory):
    b = boot_with_settings(board_factory, 3, {"eeprom": default_eeprom_image(mac=MAC)}, DHCP=0,
                           IP="192.168.127.240", DNS1="1.1.1.1", DNS2=LAN_IP2)
    b.wait_console(CONNECT, timeout=15)
    b.wait_console(r"Broadcast IP : 192\.168\.127\.255\n")
    time.sleep(0.5)  # several link polls with the link unchanged
    console = b.console_text()
    assert console.count("Ethernet Cable Connect") == 1
    assert "DHCP Start" not in console and "Disconnect" not in console
    assert eth0(b) == ("192.168.127.240", "255.255.255.0")
    assert default_route(b) == LAN_IP
    assert board_text(b, "/tmp/resolv.conf") == "nameserver 1.1.1.1\nnameserver %s\n" % LAN_IP2
    ifconfig = b.board_exec(["ifconfig", "eth0"], check=True).stdout
    assert "HWaddr 00:1A:2B:3C:4D:5E" in ifconfig  # the MAC from the EEPROM

    mark = b.console_mark()
    b.cable(False)
    b.wait_console(DISCONNECT + r"(.|\n)*set mask fail!\n", since=mark)
    wait_for(lambda: eth0(b) is None, "the address stays on a dead link")
    assert default_route(b) is None

    b.write_file("/tmp/resolv.conf", "nameserver 9.9.9.9\n")
    mark = b.console_mark()
    b.cable(True)
    b.wait_console(CONNECT, since=mark)
    wait_for(lambda: eth0(b) == ("192.168.127.240", "255.255.255.0"), "address not back")
    assert default_route(b) == LAN_IP
    wait_for(lambda: board_text(b, "/tmp/resolv.conf").startswith("nameserver 1.1.1.1\n"),
             "resolver file not rewritten")
    assert lan_pings(b, "192.168.127.240")


def test_cable_out_at_start_takes_the_start_address_off(board_factory):
    b = boot_with_settings(board_factory, 3, cable=False, DHCP=0)
    # Start-up applied the address; the first link poll finds no link.
    b.wait_console(r"Broadcast IP : 192\.168\.127\.255\n(.|\n)*" + DISCONNECT +
                   r"(.|\n)*set mask fail!\n", timeout=15)
    wait_for(lambda: eth0(b) is None, "address kept without link")
    assert "Ethernet Cable Connect" not in b.console_text()
    mark = b.console_mark()
    b.cable(True)
    b.wait_console(CONNECT, since=mark)
    wait_for(lambda: eth0(b) == (BOARD_IP, "255.255.255.0"), "address not applied")
