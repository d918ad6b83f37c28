"""A LAN host whose echo replies come late, as over a cellular link: the
namespace's own replies are switched off and each echo request to ADDRESS
is answered after DELAY seconds. Run in the LAN namespace:
slow_echo.py ADDRESS DELAY; prints "ready" once it answers."""

import socket
import sys
import threading


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (~total & 0xFFFF).to_bytes(2, "big")


def main():
    address, delay = sys.argv[1], float(sys.argv[2])
    # /proc/sys/net is the namespace's own.
    with open("/proc/sys/net/ipv4/icmp_echo_ignore_all", "w") as f:
        f.write("1")
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    s.bind((address, 0))
    print("ready", flush=True)
    while True:
        packet, (source, _) = s.recvfrom(65535)
        icmp = packet[(packet[0] & 0x0F) * 4:]
        if len(icmp) < 8 or icmp[0] != 8:  # echo requests only
            continue
        body = b"\0\0\0\0" + icmp[4:]
        reply = body[:2] + checksum(body) + body[4:]
        threading.Timer(delay, s.sendto, (reply, (source, 0))).start()


if __name__ == "__main__":
    main()
