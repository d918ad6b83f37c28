"""The board's live figures: the counters of the services against traffic
whose figures are known, /status.json and /metrics (read by the Prometheus
text parser), the event log, the last restart's reason and the installed
image, and the status and log tabs in headless Chromium."""

import json
import subprocess
import sys
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from bridge_peers import connect, line_bytes, static_boot
from checks import closed_by_board, recv_exact, wait_for
from conftest import BOARD_IP
from rtu_slaves import RtuSlaves, read_reply, rtu
from test_modbus import SETTLED, mbap, read_request, tcp_reply
from test_web import browser, browser_ready, http_get, packed_gateway  # noqa: F401

STEP_S = 6.0  # the gateway's deadline for a slave's reply


def status(b):
    st, headers, body = http_get(b, "/status.json")
    assert st == 200 and headers["Content-Type"] == "application/json"
    return json.loads(body)


def metrics(b):
    """{(name, labels as a sorted tuple): value} of /metrics, as the
    Prometheus client's own parser reads it."""
    st, headers, body = http_get(b, "/metrics")
    assert st == 200
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
    out = {}
    for family in text_string_to_metric_families(body.decode()):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def unit_of(doc, unit):
    return next(u for u in doc["modbus_units"] if u["unit"] == unit)


def service_of(doc, name):
    return next(s for s in doc["services"] if s["name"] == name)


def line_of(doc, device):
    return next(l for l in doc["lines"] if l["device"] == device)


@pytest.fixture
def gateway(board_factory):
    return static_boot(board_factory, 3, SETTLED)


def exchange(s, line, tid, unit, reply):
    """One request of unit `unit` through the gateway, answered on the line
    with `reply` (bytes, or a list of replies written in turn)."""
    s.sendall(mbap(tid, read_request(unit)))
    assert line_bytes(line, 8) == rtu(read_request(unit))
    for r in reply if isinstance(reply, list) else [reply]:
        line.write(r)


def test_modbus_counters_match_known_traffic_exactly(gateway):
    N, M, K = 20, 3, 2
    line = gateway.line("ttyS5")
    s = connect(gateway, 502)
    rx = 0
    for tid in range(N):
        exchange(s, line, tid, 1, read_reply(1, tid, 7))
        rx += len(read_reply(1, tid, 7))
        assert recv_exact(s, 13) == tcp_reply(tid, read_reply(1, tid, 7))
    # M replies whose CRC fails, each followed by the good one.
    for i in range(M):
        bad = bytearray(read_reply(1, 1, 2))
        bad[-1] ^= 0x55
        exchange(s, line, 100 + i, 1, [bytes(bad)])
        time.sleep(0.3)  # the bad reply alone first: it is counted whole
        line.write(read_reply(1, 3, 4))
        rx += 2 * len(read_reply(1, 1, 2))
        assert recv_exact(s, 13) == tcp_reply(100 + i, read_reply(1, 3, 4))
    # One exception reply.
    exc = rtu(bytes([1, 0x83, 0x02]))
    exchange(s, line, 200, 1, exc)
    rx += len(exc)
    assert recv_exact(s, 9) == mbap(200, exc[:-2])
    first = status(gateway)
    # K requests the slave never answers: each closes its master.
    for i in range(K):
        m = connect(gateway, 502)
        m.sendall(mbap(300 + i, read_request(1)))
        assert line_bytes(line, 8) == rtu(read_request(1))
        assert closed_by_board(m, STEP_S + 3)
    requests = N + M + 1 + K
    doc = status(gateway)
    u = unit_of(doc, 1)
    assert (u["requests"], u["replies"], u["exceptions"], u["crc_errors"], u["timeouts"]) == (
        requests, N + M + 1, 1, M, K), u
    assert u["last_rtt_ms"] > 0
    l5 = line_of(doc, "/dev/ttyS5")
    assert (l5["tx_bytes"], l5["rx_bytes"], l5["frames"], l5["crc_errors"], l5["timeouts"]) == (
        8 * requests, rx, N + M + 1, M, K), l5
    for other in ("/dev/ttyS6", "/dev/ttyS10"):
        assert line_of(doc, other)["tx_bytes"] == 0
    # The first master, while it was open: 12 bytes a request in, 13 a
    # reply out (9 the exception). It has since met its idle limit.
    peers = service_of(first, "modbus")["peers"]
    assert [(p["rx_bytes"], p["tx_bytes"]) for p in peers] == [(12 * (N + M + 1), 13 * (N + M) + 9)]
    assert service_of(first, "modbus")["open"] == 1
    mb = service_of(doc, "modbus")
    assert (mb["accepted"], mb["refused"], mb["open"], mb["peers"]) == (1 + K, 0, 0, []), mb
    # /metrics says the same.
    m = metrics(gateway)
    unit = (("unit", "1"),)
    assert m[("gw_modbus_requests_total", unit)] == requests
    assert m[("gw_modbus_crc_errors_total", unit)] == M
    assert m[("gw_modbus_timeouts_total", unit)] == K
    assert m[("gw_modbus_exceptions_total", unit)] == 1
    assert m[("gw_serial_tx_bytes_total", (("line", "ttyS5"),))] == 8 * requests
    assert m[("gw_serial_rx_bytes_total", (("line", "ttyS5"),))] == rx
    assert m[("gw_tcp_accepted_total", (("service", "modbus"),))] == 1 + K
    assert m[("gw_tcp_open", (("service", "modbus"),))] == 0
    assert m[("gw_link_up", ())] == 1
    # The event log has the time-outs without their colour codes.
    st, _, body = http_get(gateway, "/events.json")
    lines = json.loads(body)["lines"]
    timeouts = [l for l in lines if "TTY Timeout" in l["text"]]
    assert len(timeouts) == K
    assert all("\x1b" not in l["text"] and "\r" not in l["text"] for l in lines)
    assert [l["seq"] for l in lines] == list(range(lines[0]["seq"], lines[0]["seq"] + len(lines)))
    later = json.loads(http_get(gateway, "/events.json?after=%d" % lines[-5]["seq"])[2])["lines"]
    assert [l["seq"] for l in later][:4] == [l["seq"] for l in lines[-4:]]


def test_refused_masters_are_counted(gateway):
    masters = [connect(gateway, 502) for _ in range(10)]
    extra = gateway.lan_connect(502)
    assert closed_by_board(extra, 5)
    doc = wait_for(lambda: (lambda d: d if service_of(d, "modbus")["refused"] == 1 else None)(
        status(gateway)), "the refusal counted")
    mb = service_of(doc, "modbus")
    assert (mb["accepted"], mb["open"], len(mb["peers"])) == (10, 10, 10)
    for m in masters:
        m.close()
    wait_for(lambda: service_of(status(gateway), "modbus")["open"] == 0, "masters gone")
    assert service_of(status(gateway), "modbus")["peers"] == []


@pytest.mark.parametrize("mode", [0, 100])
def test_status_document_of_every_mode_with_the_site(board_factory, mode):
    b = static_boot(board_factory, mode, r">> Misc Thread")
    doc = wait_for(lambda: status(b), "status")
    assert doc["board"]["mode"] == mode
    assert doc["board"]["last_restart"]["reason"] == "power"
    names = [s["name"] for s in doc["services"]]
    if mode == 0:
        assert names == ["web", "ttyS6", "atserver"]
        assert [l["device"] for l in doc["lines"]] == ["/dev/ttyS5", "/dev/ttyS6"]
        assert "cloud" not in doc and "modbus_units" not in doc
    else:
        assert names == ["web"]
        assert set(doc["cloud"]) >= {"config", "device_table", "readings", "uploaded", "stored",
                                     "refused", "queue_files", "queue_bytes", "log_used_pct"}
    m = metrics(b)
    assert m[("gw_info", (("mode", str(mode)), ("model", doc["board"]["model"]),
                          ("version", "V1.0.13")))] == 1


def test_web_peers_are_listed_with_their_bytes(gateway):
    """An open web client is listed with its address and the bytes so far;
    once it leaves it is gone and only counted."""
    held = gateway.lan_connect(80)
    held.sendall(b"GET /style.css HTTP/1.1\r\n")  # an unfinished header keeps it open
    def listed():
        web = service_of(status(gateway), "web")
        mine = [p for p in web["peers"] if p["rx_bytes"] == 25]
        return (web, mine[0]) if mine else None
    web, peer = wait_for(listed, "the open web client listed")
    assert peer["addr"] == held.getsockname()[0] and peer["port"] == held.getsockname()[1]
    assert web["open"] >= 2  # it and the status request itself
    held.close()
    wait_for(lambda: not [p for p in service_of(status(gateway), "web")["peers"]
                          if p["port"] == peer["port"]], "the client gone from the list")
    assert service_of(status(gateway), "web")["accepted"] >= 3


def test_discovery_requests_and_refusals_are_counted(gateway):
    s = gateway.lan_socket(kind=2)  # SOCK_DGRAM
    s.sendto(b"not a request", (BOARD_IP, 9000))
    doc = wait_for(lambda: (lambda d: d if d["discovery"]["refused"] == 1 else None)(
        status(gateway)), "the refusal counted")
    assert doc["discovery"]["requests"] == 1


def test_restart_reason_and_installed_image_survive_the_restart(board_factory, tmp_path):
    b = static_boot(board_factory, 3, SETTLED)
    b.auto_reboot = True
    run = b.run
    http_get(b, "/tmr-set.html?code=99&")
    http_get(b, "/tmr-set-ok.html")
    b.wait_next_boot(run, timeout=30)
    doc = wait_for(lambda: _status_or_none(b), "the site after the restart", 30)
    assert doc["board"]["last_restart"]["reason"] == "defaults"
    assert doc["board"]["last_restart"]["time"] != "-"
    assert doc["board"]["installed"] is None
    # A firmware image over TFTP: installed, and shown after the reboot.
    image, _ = packed_gateway(b, tmp_path)
    run = b.run
    r = b.lan_exec(["tftp", BOARD_IP, "-m", "binary", "-c", "put", str(image), "fw.bin"],
                   timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    b.wait_next_boot(run, timeout=30)
    doc = wait_for(lambda: _status_or_none(b), "the site after the install", 30)
    board = doc["board"]
    assert board["last_restart"]["reason"] == "firmware install"
    assert board["installed"]["version"] == "V1.0.14"
    assert board["installed"]["size"] == image.stat().st_size
    assert board["installed"]["time"] != "-"


def test_refused_image_is_shown_with_its_reason(gateway, tmp_path):
    image, _ = packed_gateway(gateway, tmp_path, model="QA310")  # another model's
    r = gateway.lan_exec(["tftp", BOARD_IP, "-m", "binary", "-c", "put", str(image), "fw.bin"],
                         timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    doc = wait_for(lambda: (lambda d: d if d["tftp"]["last_image"] else None)(status(gateway)),
                   "the image checked", 20)
    img = doc["tftp"]["last_image"]
    assert (img["version"], img["size"], img["result_text"]) == (
        "V1.0.14", image.stat().st_size, "Image for another model"), img
    assert img["result"] != 0 and doc["tftp"]["requests"] == 1
    assert doc["board"]["installed"] is None


def _status_or_none(b):
    try:
        return status(b)
    except OSError:
        return None


def test_browser_status_and_log_tabs_live_at_desktop_and_phone_widths(gateway, browser_ready):
    slaves = RtuSlaves(gateway.line("ttyS5"))
    stop = []

    def traffic():
        # Requests keep coming while the browser watches the figures.
        s = connect(gateway, 502)
        tid = 0
        while not stop:
            s.sendall(mbap(tid & 0xFFFF, read_request(1)))
            recv_exact(s, 13)
            tid += 1
            time.sleep(0.05)
        s.close()

    import threading
    t = threading.Thread(target=traffic)
    t.start()
    try:
        got = browser(gateway, "status")
    finally:
        stop.append(1)
        t.join()
        slaves.stop()
    first, later = got["first"], got["later"]
    assert int(later["requests"]) > int(first["requests"]) > 0, got
    assert got["reloaded"] is False
    assert got["log_lines"] > 10 and got["log_has_boot"], got
    assert not got["status_phone_overflow"] and not got["log_phone_overflow"], got
    assert set(got["shots"]) == {"status", "status-phone", "log", "log-phone"}


def test_tcp_bridge_counters_of_work_mode_0(board_factory):
    # The ttyS6 bridge on 21: bytes each way on the line and per peer.
    b = static_boot(board_factory, 0, r"> Virtual COM Port Telent Thread \.\.\.")
    line = b.line("ttyS6")
    s = connect(b, 21)
    s.sendall(b"x" * 1000)
    assert line_bytes(line, 1000) == b"x" * 1000
    line.write(b"y" * 300)
    assert recv_exact(s, 300) == b"y" * 300
    doc = status(b)
    l6 = line_of(doc, "/dev/ttyS6")
    assert (l6["tx_bytes"], l6["rx_bytes"]) == (1000, 300), l6
    svc = service_of(doc, "ttyS6")
    assert (svc["accepted"], svc["open"]) == (1, 1), svc
    assert [(p["rx_bytes"], p["tx_bytes"]) for p in svc["peers"]] == [(1000, 300)]
    s.close()
    wait_for(lambda: service_of(status(b), "ttyS6")["open"] == 0, "the peer gone")


def test_cloud_counters_follow_the_readings(board_factory):
    from test_cloud_upload import (DURATION_S, ENERGY_ONLY, LEAD_S, boot_cloud, mac_of,
                                   readings_of)
    from meters import ENERGY, command_text, entry
    silent = 7
    table = list(ENERGY_ONLY) + [entry(8, command_text(silent, 3, 0, 1))]
    b, cloud, m = boot_cloud(board_factory, table, moving=False)
    m.silence(silent)
    mac = mac_of(b)
    wait_for(lambda: len(readings_of(cloud, mac)) >= 2, "two readings uploaded",
             LEAD_S + 3 * DURATION_S + 20)

    def settled():
        # Between two cycles nothing is on its way: every figure agrees.
        doc = status(b)
        c, l5 = doc["cloud"], line_of(doc, "/dev/ttyS5")
        requests = list(m.requests)
        on_server = len(readings_of(cloud, mac))
        agree = (c["uploaded"] == on_server and c["readings"] == c["uploaded"] + c["stored"] and
                 l5["tx_bytes"] == 8 * len(requests) and
                 l5["timeouts"] == len([r for r in requests if r[0] == silent]) and
                 l5["frames"] == len([r for r in requests if r[0] == ENERGY]))
        return agree and doc
    doc = wait_for(settled, "the figures to agree with the traffic", 30, step=0.3)
    c = doc["cloud"]
    assert c["readings"] >= 2 and c["stored"] == 0 and c["refused"] == 0, c
    assert c["config"]["result"] == 0 and c["config"]["time"] != "-", c
    assert c["device_table"]["result"] == 0 and c["device_table"]["time"] != "-", c
    assert c["queue_files"] == 0 and c["queue_bytes"] == 0
    m2 = metrics(b)
    assert m2[("gw_cloud_uploaded_total", ())] >= c["uploaded"]
