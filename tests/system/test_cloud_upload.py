"""The cloud gateway's readings (work mode 100) on the simulated board: meters
on ttyS5 polled from the 59th second of a minute on, every reading uploaded
to the cloud server (tools/cloud-server) or kept in /log and uploaded later.
No reading may be lost, whatever the cable or the server does."""

import collections
import json
import os
import re
import socket
import struct
import subprocess
import threading
import time

import pytest

from board import BOARD_GID, BOARD_UID, LAN_IP, LAN_IP2
from checks import wait_for
from cloud import CLOUD_IP, CLOUD_NAME, CLOUD_PORT, Cloud, set_clocks_for_first_cycle
from lan_dns import start_dnsmasq
from meters import (ENERGY, LOOP_MA, MA_IN, RANGE_50, RELAY, VOLT_IN, Meters, command_text,
                    demo_device_table, entry, reply_value, stored_reading)

DURATION_S = 5        # polling period (the settings' floor)
LEAD_S = 8            # boot to the first polling cycle
MAC_LINE = re.compile(r"MAC  ((?:\[[0-9A-F]{2}\]){6})")
UPLOAD_DONE = "Upload Real Data OK!"


def boot_cloud(board_factory, devices, config=None, settings=None, modbus_file=None,
               cloud_mode=None, dns=True, before_boot=None, board_kw=None, lead_s=LEAD_S,
               **meter_kw):
    """A board in work mode 100 with the cloud server at its default cloud
    name and the meters on ttyS5; both clocks are set so that the first
    polling cycle comes lead_s after power-on. Returns (board, cloud, meters)."""
    values = {"DHCP": 0, "DNS1": LAN_IP2, "Halcor-Duration": DURATION_S, "UART-BaudRate": 2}
    values.update(settings or {})
    b = board_factory(boot=False, **(board_kw or {})).boot_in_mode(100, values, boot=False)
    if modbus_file is not None:
        b.write_file("/tmr-modbus.ini", ",".join(json.dumps(e) for e in modbus_file))
    gateway = {"baud_rate": 9600, "duration": DURATION_S, "devices": devices}
    gateway.update(config or {})
    cloud = Cloud(b, {"default": gateway}, dns=dns)
    if cloud_mode:
        cloud.mode(*cloud_mode)
    meters = Meters(b.line("ttyS5"), **meter_kw)
    if before_boot:
        before_boot(b)
    set_clocks_for_first_cycle(b, lead_s)
    b.boot()
    return b, cloud, meters


def mac_of(board):
    m = board.wait_console(MAC_LINE, timeout=15)
    return ":".join(re.findall(r"\[([0-9A-F]{2})\]", m.group(1)))


def readings_of(cloud, mac, command=None, seqno=None):
    return [r for r in cloud.readings(mac) if (command is None or r["command"] == command) and
            (seqno is None or r["seqno"] == seqno)]


def reading_ids(cloud, mac, command=None):
    """The distinct readings on the server: (seqno, time stamp) pairs."""
    return {(r["seqno"], r["stamp"]) for r in readings_of(cloud, mac, command)}


def answered(meters, unit):
    """Replies the meters gave to read requests of `unit`."""
    return [reply for _, req, reply in list(meters.answers) if req[0] == unit and req[1] in (3, 4)]


def energy_values(meters, rate=100):
    """Readings of the demo energy entry (32 bits, rate 100) in reply order."""
    return [round(reply_value(r, 1, 2) / rate, 2) for r in answered(meters, ENERGY)]


def count_console(board, text):
    return board.console_text().count(text)


ENERGY_ONLY = [entry(1, command_text(ENERGY, 3, 0, 2), reg_len=2, rate=100)]


def wait_all_uploaded(cloud, mac, meters, timeout=60):
    """Every energy reading the meters gave is on the server, some perhaps
    twice (an upload whose connection broke after the server stored it is
    kept all the same). Returns (values on the server, values given)."""
    def done():
        got = [r["value"] for r in readings_of(cloud, mac)]
        want = energy_values(meters)
        return not collections.Counter(want) - collections.Counter(got) and (got, want)
    return wait_for(done, "the server to hold every reading the meter gave", timeout, step=0.5)


def in_order(values, subset):
    """The elements of `subset` appear in `values` in the order they have there."""
    pos = [values.index(v) for v in subset]
    return pos == sorted(pos)


# ---------------------------------------------------------------- polling

def test_every_kind_shared_request_and_a_silent_meter(board_factory):
    table = demo_device_table()
    silent_cmd = command_text(7, 3, 0, 1)
    table.append(entry(8, silent_cmd))
    b, cloud, m = boot_cloud(board_factory, table, moving=False)
    m.set32(ENERGY, 0, 1234567)      # 12345.67 kWh
    m.set(ENERGY, 2, 2301, 512)      # 230.1 V, 5.12 A
    m.set(LOOP_MA, 0, 1200)          # 12 mA: 50 % of 0..100 (neither rule holds)
    m.set(RANGE_50, 0, 250)          # 25.0 of 50: 50 % of 0..100
    m.set(VOLT_IN, 0, 32768)         # half of 10 V onto 0..250
    m.set(MA_IN, 0, 16384)           # a quarter of the count: 4 of 0..16
    m.silence(7)
    mac = mac_of(b)
    energy = command_text(ENERGY, 3, 0, 4)
    want = {(energy, 1): 12345.67, (energy, 3): 230.1, (energy, 4): 5.12,
            (command_text(LOOP_MA, 3, 0, 1), 1): 50.0, (command_text(RANGE_50, 4, 0, 1), 1): 50.0,
            (command_text(VOLT_IN, 4, 0, 1), 1): 125.0, (command_text(MA_IN, 3, 0, 1), 1): 4.0}

    def two_cycles():
        got = cloud.readings(mac)
        return len(got) >= 2 * len(want) and got
    got = wait_for(two_cycles, "two cycles of readings uploaded", LEAD_S + 3 * DURATION_S + 20)
    for (cmd, seqno), value in want.items():
        values = [r["value"] for r in got if r["command"] == cmd and r["seqno"] == seqno]
        assert values and all(v == value for v in values), (cmd, seqno, values)
    assert not [r for r in got if r["command"] == silent_cmd]
    console = b.console_text()
    # One request carries the three energy values (seqno 1, 3 and 4).
    cycles = console.count("Prepare Queue len =%d\n" % len(table))
    assert len([r for r in m.requests if r[0] == ENERGY]) <= cycles
    assert "Type1 mA =50.00\n" in console and "50mA =50.00\n" in console
    assert "Volt =125.00\n" in console and "mA =4.00\n" in console
    # The silent meter costs its 1.5 s and gives nothing.
    assert "\033[32mMODBUS ack timeout!! conn->mlen =0,7\n" in console
    stamp = got[0]["stamp"]
    assert re.fullmatch(r"20\d\d-\d\d-\d\d \d\d:\d\d:\d\d", stamp), stamp


def test_garbled_replies_give_no_reading(board_factory):
    kinds = ("crc", "address", "function", "longer", "noise", "random")
    garbled = {11 + i: kind for i, kind in enumerate(kinds)}
    good = 20
    table = [entry(unit, command_text(unit, 3, 0, 2), reg_len=2) for unit in garbled]
    table.append(entry(good, command_text(good, 3, 0, 2), reg_len=2))
    b, cloud, m = boot_cloud(board_factory, table, moving=False)
    for unit, kind in garbled.items():
        m.garble(unit, kind)
        m.set32(unit, 0, 1000 + unit)
    m.set32(good, 0, 424242)
    mac = mac_of(b)

    def two_cycles():
        return len(readings_of(cloud, mac)) >= 2 and count_console(b, "Upload Real Data OK!") >= 2
    wait_for(two_cycles, "two cycles of the good meter's readings", LEAD_S + 3 * DURATION_S + 20)
    got = readings_of(cloud, mac)
    assert {r["command"] for r in got} == {command_text(good, 3, 0, 2)}, got
    assert {r["value"] for r in got} == {424242.0}
    faults = re.findall(r"MODBUS reply refused \(([a-zA-Z ]+)\): \d+ bytes, no reading \((\d+) "
                        r"refused\)", b.console_text())
    assert len(faults) >= 2 * len(garbled), faults
    assert {"CRC", "address", "function", "length"} <= {f for f, _ in faults}, faults
    assert [int(n) for _, n in faults] == list(range(1, len(faults) + 1))  # the count goes on
    assert not os.listdir(b.path("/log"))  # refused, not kept for later


def test_trigger_rules_fire_at_their_thresholds(board_factory):
    relay = lambda reg, value: command_text(RELAY, 6, reg, value)  # noqa: E731
    table = [
        # 50 > 50 does not hold; 50 < 60 does.
        entry(1, command_text(8, 3, 0, 1), tig=1, cond=">", cond_value=50,
              act_device=relay(0, 1), cond_off="<", cond_off_value=60, dis_device=relay(2, 7)),
        # 50 >= 50 holds.
        entry(2, command_text(9, 3, 0, 1), tig=1, cond=">=", cond_value=50,
              act_device=relay(1, 1)),
    ]
    b, cloud, m = boot_cloud(board_factory, table, moving=False)
    m.set(8, 0, 50)
    m.set(9, 0, 50)

    def two_cycles_of_actions():
        writes = [req for req in m.requests if req[0] == RELAY and req[1] == 6]
        return len(writes) >= 4 and writes
    writes = wait_for(two_cycles_of_actions, "the actions of two cycles at the relay",
                      LEAD_S + 3 * DURATION_S + 10)
    assert m.bank(RELAY)[0:3] == [0, 1, 7]
    assert {bytes(w) for w in writes} == {bytes.fromhex(relay(1, 1)), bytes.fromhex(relay(2, 7))}
    console = b.console_text()
    assert " add pseudo elem\n" in console
    # The write's echo is a trigger event, not a reading.
    assert "\033[33m[Tirgger Event] " in console
    assert "Modbus Query Index =3, '%s' ,tig =99" % relay(2, 7) in console
    mac = mac_of(b)
    assert {r["command"] for r in cloud.readings(mac)} == {table[0]["modbus_cmd"],
                                                           table[1]["modbus_cmd"]}


def test_baud_change_takes_effect_at_the_next_cycle(board_factory):
    # The table comes from the file; the cloud stays silent until the first
    # cycle has failed at 9600 baud against meters that run at 19200.
    b, cloud, m = boot_cloud(board_factory, ENERGY_ONLY, config={"baud_rate": 19200},
                             modbus_file=ENERGY_ONLY, cloud_mode=("silent", "query"))
    m.baud = 19200
    b.wait_console(r"MODBUS ack timeout!! conn->mlen =0,9", timeout=LEAD_S + 10)
    assert b.line("ttyS5").termios()[5] != 0 and not answered(m, ENERGY)
    cloud.mode("normal")
    since = b.console_mark()
    b.wait_console(r"BaudRate Change =3\n\n", timeout=20, since=since)
    b.wait_console(r"\[MB RX\] ", timeout=2 * DURATION_S + 5, since=since)
    import termios
    assert b.line("ttyS5").termios()[5] == termios.B19200
    assert answered(m, ENERGY)
    mac = mac_of(b)
    wait_for(lambda: readings_of(cloud, mac), "readings on the server", 10)
    b.wait_console(r"MB RX[\s\S]*MB RX", timeout=2 * DURATION_S + 5, since=since)
    assert count_console(b, "BaudRate Change") == 1


def test_unreadable_rtc_still_lets_polling_start(board_factory):
    # The start second then comes from the process's own clock: within a minute.
    b, cloud, m = boot_cloud(board_factory, ENERGY_ONLY, board_kw={"rtc_fault": "xfer"})
    b.wait_console(r"Prepare Queue len =1\n", timeout=75)
    b.wait_console(r"\[MB RX\] ", timeout=5)


# ---------------------------------------------------------------- upload

def test_five_queued_readings_go_over_five_connections(board_factory):
    cmd = command_text(10, 3, 0, 5)
    table = [entry(i, cmd, seqno=i) for i in range(1, 6)]
    b, cloud, m = boot_cloud(board_factory, table, moving=False)
    m.set(10, 0, 11, 22, 33, 44, 55)
    mac = mac_of(b)
    b.wait_console(UPLOAD_DONE, timeout=LEAD_S + DURATION_S + 10)
    text = b.console_text()
    burst = text[text.index("[S0001] did =1, f =11.00 ,rate =1.00\n"):text.index(UPLOAD_DONE)]
    for i in range(2, 6):
        assert "[%04d] did =%d, f =%d.00 ,rate =1.00\n" % (i, i, 11 * i) in burst
    assert burst.count("Connected (") == 5
    assert [(r["seqno"], r["value"]) for r in readings_of(cloud, mac)][:5] == \
        [(i, 11.0 * i) for i in range(1, 6)]
    heads = [h for h in cloud.requests() if "insert_energy_data_v3" in h]
    assert len(heads) >= 5


def test_cable_pulled_for_several_cycles_loses_nothing(board_factory):
    b, cloud, m = boot_cloud(board_factory, ENERGY_ONLY)
    mac = mac_of(b)
    b.wait_console(UPLOAD_DONE, timeout=LEAD_S + DURATION_S + 10)
    mark = b.console_mark()
    b.cable(False)
    pulled = len(answered(m, ENERGY))

    def saved(n):
        return b.console.read(mark).count("file to Flash (num ") >= n
    # Four saves: the first three readings after the pull are in files (one
    # given just before it may have taken the first save); later ones may
    # still be on their way when the cable comes back, and go straight up.
    wait_for(lambda: saved(4), "four readings saved", 6 * DURATION_S + 10, step=0.5)
    offline = energy_values(m)[pulled:pulled + 3]
    b.cable(True)
    got, want = wait_all_uploaded(cloud, mac, m, timeout=60)
    assert in_order(got, offline), (got, offline)
    b.wait_console("File Queue Upload Success", timeout=30)
    wait_for(lambda: not os.listdir(b.path("/log")), "the log files uploaded and gone", 30)


@pytest.mark.parametrize("fault, message", [
    ("500", "\033[31mNOT get 'HCOK'\n"),
    ("close", "\033[31mServer disconnect!\n"),
    ("silent", "\033[32mUpload Server ACK Timeout!!!\n"),
])
def test_refused_closed_and_unanswered_uploads_are_kept(board_factory, fault, message):
    b, cloud, m = boot_cloud(board_factory, ENERGY_ONLY, cloud_mode=(fault, "upload"))
    mac = mac_of(b)
    b.wait_console(re.escape(message), timeout=LEAD_S + DURATION_S + 10)
    wait_for(lambda: count_console(b, "file to Flash (num ") >= 2, "two saves to flash",
             3 * DURATION_S + 10)
    assert not readings_of(cloud, mac)
    cloud.mode("normal")
    got, want = wait_all_uploaded(cloud, mac, m, timeout=60)
    assert len(got) == len(want)  # none twice: the server stored none of the failed ones


def test_upload_that_cannot_connect_with_the_link_up_is_kept(board_factory):
    b, cloud, m = boot_cloud(board_factory, ENERGY_ONLY)
    mac = mac_of(b)
    b.wait_console(r" >> Figure JSON node from Cloud !", timeout=LEAD_S)
    cloud.mode("gone")  # the name still resolves; nothing listens on port 80
    b.wait_console(re.escape("\033[33mCann't Connect to Cloud ,so We need to save to File!\n"),
                   timeout=LEAD_S + DURATION_S + 10)
    wait_for(lambda: count_console(b, "file to Flash (num ") >= 2, "two saves to flash",
             3 * DURATION_S + 10)
    assert not readings_of(cloud, mac)
    cloud.mode("normal")
    got, want = wait_all_uploaded(cloud, mac, m, timeout=60)
    assert len(got) == len(want)
    b.wait_console("File Queue Upload Success", timeout=30)


class SlowCloud:
    """A proxy in front of the cloud server, at the address the board
    resolves the cloud name to: it holds each reply `delay` seconds, closes
    the connection of the upload numbered `fail_at` without a word, and while
    `reset` is set resets every connection as soon as it is accepted."""

    def __init__(self, board):
        self.board = board
        self.delay = 0.0
        self.fail_at = None
        self.reset = False
        self.uploads = 0
        self.lock = threading.Lock()
        self.listener = board.lan_socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((LAN_IP, CLOUD_PORT))
        self.listener.listen(64)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        if self.reset:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.close()
            return
        with client:
            client.settimeout(10)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = client.recv(4096)
                if not chunk:
                    return
                request += chunk
            if b"insert_energy_data_v3" in request:
                with self.lock:
                    self.uploads += 1
                    if self.uploads == self.fail_at:
                        return
            upstream = self.board.lan_socket()
            with upstream:
                upstream.settimeout(10)
                upstream.connect((CLOUD_IP, CLOUD_PORT))
                upstream.sendall(request)
                reply = b""
                while True:
                    chunk = upstream.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
            time.sleep(self.delay)
            try:
                client.sendall(reply)
            except OSError:
                pass  # the gateway gave up waiting

    def close(self):
        self.listener.close()


def slow_cloud_dns(board):
    return start_dnsmasq(board, "--address=/%s/%s" % (CLOUD_NAME, LAN_IP), dhcp=False)


def log_file(records):
    return b"".join(records)


def test_server_without_length_on_an_open_connection(board_factory):
    """A server that never ends its answers: the configuration is taken from
    what came, the table after 3 s of silence, an upload by its status line."""
    device = entry(3, command_text(11, 3, 0, 1))
    stored = [stored_reading(device, float(i)) for i in (1, 2, 3)]
    b, cloud, m = boot_cloud(
        board_factory, ENERGY_ONLY, config={"baud_rate": 9600, "duration": 7},
        cloud_mode=("open", "all"), lead_s=15,
        before_boot=lambda b: b.write_file("/log/20260101120000", log_file(stored)))
    mac = mac_of(b)
    b.wait_console(r" >> Figure JSON node from Cloud !", timeout=20)
    b.wait_console("File Queue Upload Success", timeout=40)
    wait_for(lambda: count_console(b, UPLOAD_DONE) >= 2, "two cycles uploaded", 60)
    console = b.console_text()
    assert "Get cloud data timeout!!" not in console
    assert re.search(r"(?m)^Halcor-Duration=7\r$", b.read_file("/tmr.ini"))
    assert "Save '" not in console  # every reading acknowledged, none kept
    assert console.count("## ACK ##") >= 5
    values = [r["value"] for r in readings_of(cloud, mac, command=device["modbus_cmd"])]
    assert values == [1.0, 2.0, 3.0]  # each stored record once
    assert len(readings_of(cloud, mac, command=ENERGY_ONLY[0]["modbus_cmd"])) >= 2
    assert not os.listdir(b.path("/log"))


def test_file_upload_failing_part_way_starts_again(board_factory):
    device = entry(3, command_text(11, 3, 0, 1))
    records = [stored_reading(device, float(i)) for i in range(1, 61)]
    proxies = []

    def before_boot(b):
        b.write_file("/log/20260101120000", log_file(records))
        proxy = SlowCloud(b)
        proxy.fail_at = 30
        proxies.append(proxy)
        slow_cloud_dns(b)

    b, cloud, m = boot_cloud(board_factory, [], dns=False, before_boot=before_boot)
    mac = mac_of(b)
    b.wait_console("File Queue Upload Success", timeout=60)
    values = [r["value"] for r in readings_of(cloud, mac)]
    # Records 1 to 29 went out, the 30th was cut off, then the whole file.
    assert values == [float(i) for i in range(1, 30)] + [float(i) for i in range(1, 61)]
    console = b.console_text()
    assert console.count("File read index =1\n") == 2
    assert "\033[32mTCP upload Timeout!!!\n" in console
    assert "[REMOVE] '/log/20260101120000'\n" in console
    assert not os.listdir(b.path("/log"))
    proxies[0].close()


def test_upload_whose_send_fails_with_the_link_up_is_kept(board_factory):
    """Every connection is reset as soon as it is made, before the request
    goes out: the send fails and the reading goes to a file."""
    proxies = []

    def before_boot(b):
        proxy = SlowCloud(b)
        proxy.reset = True
        proxies.append(proxy)
        slow_cloud_dns(b)

    b, cloud, m = boot_cloud(board_factory, [], dns=False, modbus_file=ENERGY_ONLY,
                             before_boot=before_boot)
    mac = mac_of(b)
    b.wait_console(re.escape("\033[31mmy_hc_upload_queue_http_mode : Send Failed!!!\n"),
                   timeout=LEAD_S + 3 * DURATION_S + 10)
    b.wait_console(r"Save '/log/\d+' file to Flash \(num 1\)", timeout=5)
    proxies[0].reset = False
    got, want = wait_all_uploaded(cloud, mac, m, timeout=60)
    assert len(got) == len(want)
    proxies[0].close()


def test_file_that_cannot_be_deleted_is_not_sent_again(board_factory):
    device = entry(4, command_text(11, 3, 0, 1))
    path = "/log/20260101120000"

    def before_boot(b):
        b.write_file(path, log_file([stored_reading(device, float(i)) for i in (1, 2, 3)]))
        # The board's own before it turns immutable: at boot nobody can chown it.
        os.lchown(b.path(path), BOARD_UID, BOARD_GID)
        subprocess.run(["chattr", "+i", b.path(path)], check=True)

    b, cloud, m = boot_cloud(board_factory, [], before_boot=before_boot)
    try:
        mac = mac_of(b)
        b.wait_console(re.escape("\033[31m[REMOVE] '%s' Failed!!!\n" % path), timeout=30)
    finally:
        subprocess.run(["chattr", "-i", b.path(path)], check=True)
    # Deletable again: the retry a minute later removes it; the file-upload
    # thread's looks in between (every 6 s) do not send it again.
    b.wait_console(re.escape("[REMOVE] '%s'\n" % path), timeout=75)
    assert not os.path.exists(b.path(path))
    assert [r["value"] for r in readings_of(cloud, mac)] == [1.0, 2.0, 3.0]
    assert b.console_text().count("File read index =1\n") == 1


def test_save_while_its_file_is_uploaded_goes_to_a_new_file(board_factory):
    # Replies held 1.4 s: a reading's upload gives up (1 s) and is saved; a
    # stored record's upload waits long enough (2 s), so a file is uploaded
    # slowly while the next cycle's readings are saved.
    cmd = command_text(12, 3, 0, 6)
    table = [entry(i, cmd, seqno=i) for i in range(1, 7)]
    proxies = []

    def before_boot(b):
        proxy = SlowCloud(b)
        proxy.delay = 1.4
        proxies.append(proxy)
        slow_cloud_dns(b)

    b, cloud, m = boot_cloud(board_factory, table, dns=False, before_boot=before_boot)
    mac = mac_of(b)
    # The file being uploaded is the one saves went to last before its upload.
    since = b.console_mark()
    b.wait_console(r"File read index =1\n", timeout=LEAD_S + 30, since=since)
    before = b.console.read(since)
    uploading = re.findall(r"Save '(/log/[^']+)' file to Flash", before)[-1]
    assert "'%s' --> is file" % os.path.basename(uploading) in before
    mark = b.console_mark()
    saved_to = b.wait_console(r"Save '(/log/[^']+)' file to Flash", timeout=3 * DURATION_S,
                              since=mark).group(1)
    assert saved_to != uploading
    assert "[REMOVE] '%s'" % uploading not in b.console.read(since)
    proxies[0].delay = 0.0
    b.wait_console(re.escape("[REMOVE] '%s'\n" % uploading), timeout=60)

    def all_there():
        got = reading_ids(cloud, mac)
        return len(got) >= 6 * len(answered(m, 12)) - 6 and got
    wait_for(all_there, "every reading the meter gave on the server (some twice)", 60, step=1)
    wait_for(lambda: not os.listdir(b.path("/log")), "the log files uploaded and gone", 60,
             step=1)


def test_log_directory_over_its_limit_drops_readings(board_factory):
    # One file past the limit (du counts its blocks), named to be sent last.
    big = "/log/99999999999999"

    def fill_log(b):
        with open(b.path(big), "wb") as f:
            os.posix_fallocate(f.fileno(), 0, 161 * 1024 * 1024)

    b, cloud, m = boot_cloud(board_factory, ENERGY_ONLY, cloud_mode=("500", "upload"),
                             before_boot=fill_log)
    b.wait_console(r"\033\[31m/LOG Dir sizes over 160MB\n[\s\S]*/LOG Dir sizes over 160MB",
                   timeout=LEAD_S + 3 * DURATION_S + 10)
    assert "file to Flash" not in b.console_text()
    assert os.listdir(b.path("/log")) == [os.path.basename(big)]
    # Room again: the next reading is kept.
    os.unlink(b.path(big))
    b.wait_console(r"Save '/log/\d{14}' file to Flash", timeout=2 * DURATION_S + 10)


def test_full_log_loses_nothing(board_factory):
    # 16 KiB of flash hold 49 records: the second cycle's 40 readings do not
    # fit beside the first's. The cloud refuses everything meanwhile.
    count = 40
    cmd = command_text(13, 3, 0, count)
    table = [entry(i, cmd, seqno=i) for i in range(1, count + 1)]
    b, cloud, m = boot_cloud(board_factory, table, moving=False, cloud_mode=("500", "upload"),
                             board_kw={"log_kib": 16})
    m.set(13, 0, *range(1, count + 1))
    mac = mac_of(b)
    b.wait_console(r"save_to_log_file : fwrite fail", timeout=LEAD_S + 3 * DURATION_S + 10)
    log = b.live_path("/log")
    sizes = [os.lstat(os.path.join(log, n)).st_size for n in os.listdir(log)]
    assert sizes and all(s % 328 == 0 for s in sizes), sizes
    assert sum(sizes) // 328 == 49
    # Still full a cycle later: the polling waits behind the readings in hand.
    b.wait_console(r"fwrite fail[\s\S]*fwrite fail", timeout=2 * DURATION_S + 10)
    polled = len(answered(m, 13))
    assert "Reading dropped" not in b.console_text()
    cloud.mode("normal")

    def all_there():
        got = reading_ids(cloud, mac, cmd)
        return len(got) >= count * len(answered(m, 13)) and got
    got = wait_for(all_there, "every reading the meter gave on the server", 90, step=1)
    assert len({stamp for _, stamp in got}) >= polled
    wait_for(lambda: not os.listdir(log), "the log files uploaded and gone", 60, step=1)


def test_board_killed_during_a_save_leaves_whole_records(board_factory):
    count = 40
    cmd = command_text(13, 3, 0, count)
    table = [entry(i, cmd, seqno=i) for i in range(1, count + 1)]
    b, cloud, m = boot_cloud(board_factory, table, moving=False, cloud_mode=("500", "upload"))
    m.set(13, 0, *range(1, count + 1))
    mac = mac_of(b)
    # The first reading is refused; the save of it and of the 39 queued
    # behind it takes 5 ms per record. Power goes in the middle.
    b.wait_console("NOT get 'HCOK'", timeout=LEAD_S + DURATION_S + 10)

    def saving():
        return any(os.path.getsize(b.path("/log/" + n)) for n in os.listdir(b.path("/log")))
    wait_for(saving, "the save to write its first record", 5, step=0.002)
    b.stop()
    # The next boot polls nothing: only the stored records go out.
    os.unlink(b.path("/tmr-modbus.ini"))
    cloud.set_config({"default": {"baud_rate": 9600, "duration": DURATION_S, "devices": []}})
    names = os.listdir(b.path("/log"))
    assert len(names) == 1
    size = os.path.getsize(b.path("/log/" + names[0]))
    assert 0 < size
    whole = size // 328
    assert whole < count, "the save was over before the power went"
    cloud.mode("normal")
    b.boot()
    b.wait_console("File Queue Upload Success", timeout=60)
    values = [r["value"] for r in readings_of(cloud, mac) if r["command"] == cmd][:whole]
    assert values == [float(i) for i in range(1, whole + 1)]
    if size % 328:
        assert "MsgQ File sizes error (%d)" % (size % 328) in b.console_text()
