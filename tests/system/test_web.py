"""The configuration web site on the simulated board, reached from its LAN
with real HTTP clients (http.client, raw sockets, BusyBox wget), and driven
in headless Chromium (tests/browser/drive.js through node). Screenshots of
every page go to $WEB_TEST_OUTPUT (default tests/browser/output)."""

import http.client
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import BOARD_IP, REPO_DIR
from checks import wait_for

BROWSER_DIR = os.path.join(REPO_DIR, "tests", "browser")
OUTPUT_DIR = os.environ.get("WEB_TEST_OUTPUT", os.path.join(BROWSER_DIR, "output"))
WEB_ROOT = {0: "/web/QA310", 3: "/web/QAM330", 100: "/web/hc_web"}
MODEL = {0: "QA310", 3: "QAM330", 100: "QAM310"}
FIXED_DATE = "Fri, 20 Oct 2017 13:48:00 GMT"
GWFWPACK = os.path.join(REPO_DIR, "tools", "gwfwpack")
IDLE_S = 5.0
ACCEPT_IDLE_S = 11.0


def http_get(b, path, host=BOARD_IP):
    """(status, {header: value}, body bytes) of a GET from the LAN."""
    conn = http.client.HTTPConnection(host, 80, timeout=10)
    conn.sock = b.lan_connect(80, host=host)
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, dict(r.getheaders()), body


def raw_exchange(b, data, timeout=15.0):
    """Sends raw request bytes; returns (bytes received until the board
    closed, seconds from the send to the close)."""
    s = b.lan_connect(80)
    start = time.monotonic()
    if data:
        s.sendall(data)
    got = b""
    deadline = start + timeout
    try:
        while time.monotonic() < deadline:
            if not select.select([s], [], [], deadline - time.monotonic())[0]:
                continue
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
        else:
            raise TimeoutError("connection still open after %.1f s" % timeout)
        return got, time.monotonic() - start
    finally:
        s.close()


def busybox_wget(b, path):
    """Body of the page as BusyBox wget in the LAN fetches it."""
    r = b.lan_exec(["busybox", "wget", "-q", "-O", "-", "http://%s%s" % (BOARD_IP, path)])
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.fixture
def web_board(static_board):
    """web_board(mode=3, **Board options): a static board whose site answers."""

    def make(mode=3, **kw):
        b = static_board(mode=mode, **kw)
        wait_for(lambda: _answers(b), "web site", 15)
        return b

    return make


def _answers(b):
    try:
        return http_get(b, "/style.css")[0] == 200
    except OSError:
        return False


# ---------------------------------------------------------------- pages

@pytest.mark.parametrize("mode", [0, 3, 100])
def test_overview_shows_the_board_in_every_mode_with_the_site(web_board, mode):
    b = web_board(mode=mode)
    status, headers, body = http_get(b, "/tmr-overview.html")
    text = body.decode()
    assert status == 200
    assert headers["Content-Type"] == "text/html"
    assert int(headers["Content-Length"]) == len(body)
    assert headers["Date"] == FIXED_DATE
    assert headers["Server"] == "Pelorix/2.5.0"
    assert '<dd id="model">%s</dd>' % MODEL[mode] in text
    assert "<h2>%s overview</h2>" % MODEL[mode] in text
    assert '<dd id="serial">180809103301</dd>' in text
    assert '<dd id="version">V1.0.13</dd>' in text
    assert '<dd id="build">20180809103301</dd>' in text
    assert '<dd id="mac">02:12:34:56:78:9A</dd>' in text
    assert '<dd id="cur-ip">%s</dd>' % BOARD_IP in text
    assert "<TMR_" not in text


def test_root_is_the_index_and_files_carry_their_types(web_board):
    b = web_board()
    status, headers, body = http_get(b, "/")
    assert status == 200 and b"tmr-overview.html" in body
    assert headers["Content-Type"] == "text/html"
    for path, kind in (("/style.css", "text/css"), ("/site.js", "application/x-javascript")):
        status, headers, body = http_get(b, path)
        with open(b.path(WEB_ROOT[3] + path), "rb") as f:
            assert body == f.read()
        assert headers["Content-Type"] == kind
        assert int(headers["Content-Length"]) == len(body)


def test_busybox_wget_in_the_lan_gets_the_pages(web_board):
    b = web_board()
    b.update_settings({"UART-BaudRate": 3})
    uart = busybox_wget(b, "/tmr-uart.html")
    # Settings are read at start: this boot still has the factory codes.
    assert '<option value="7" selected>230400</option>' in uart
    assert '<option value="3" >19200</option>' in uart
    ethernet = busybox_wget(b, "/tmr-ethernet.html")
    assert '<option value="0" SELECTED>Static address</option>' in ethernet
    assert 'value="%s"' % BOARD_IP in ethernet


def test_alias_from_outside_shows_as_text(web_board):
    b = web_board()
    b.stop()
    b.update_settings({"AliasName": '"><script>alert(1)</script>'})
    b.boot()
    wait_for(lambda: _answers(b), "web site", 15)
    for path in ("/tmr-overview.html", "/tmr-genset.html"):
        text = http_get(b, path)[2].decode()
        assert "<script>alert" not in text
        assert "&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;" in text


# ---------------------------------------------------------------- requests never answered

@pytest.mark.parametrize("request_bytes, console", [
    (b"GET /nothere.html HTTP/1.1\r\n\r\n", r"Web Page No Found '/web/QAM330/nothere\.html'"),
    (b"GET /../tmr.ini HTTP/1.1\r\n\r\n", r"Web Page No Found '/web/QAM330/\.\./tmr\.ini'"),
    (b"GET /../../tmr.ini HTTP/1.1\r\n\r\n", r"Web Page No Found"),
    (b"GET /" + b"a" * 60 + b" HTTP/1.1\r\n\r\n", r"Web Page No Found"),
    (b"GET /json-rpc HTTP/1.1\r\n\r\n", r"\*\*\* Web Page='/json-rpc'"),
    (b"GET /goform/multiupdate HTTP/1.1\r\n\r\n", r"\*\*\* Web Page='/goform/multiupdate'"),
])
def test_requests_closed_without_an_answer(web_board, request_bytes, console):
    b = web_board()
    mark = b.console_mark()
    got, took = raw_exchange(b, request_bytes, timeout=3)
    assert got == b""
    assert took < 1.0
    b.wait_console(console, since=mark, timeout=2)


def test_head_and_options_are_closed_by_the_idle_limit(web_board):
    b = web_board()
    for method in (b"HEAD", b"OPTIONS"):
        got, took = raw_exchange(b, method + b" / HTTP/1.1\r\n\r\n")
        assert got == b""
        assert IDLE_S - 0.3 < took < IDLE_S + 1.5


def test_idle_clients_closed_at_11_s_after_accept_and_5_s_after_their_bytes(web_board):
    b = web_board()
    mark = b.console_mark()
    silent, half = b.lan_connect(80), b.lan_connect(80)
    start = time.monotonic()
    half.sendall(b"GET / HTTP/1.1\r\n")
    closed = {}
    while len(closed) < 2 and time.monotonic() < start + 20:
        open_ones = [s for s in (silent, half) if s not in closed]
        for s in select.select(open_ones, [], [], 1)[0]:
            if s.recv(100) == b"":
                closed[s] = time.monotonic() - start
    assert IDLE_S - 0.5 < closed[half] < IDLE_S + 1.5
    assert ACCEPT_IDLE_S - 0.5 < closed[silent] < ACCEPT_IDLE_S + 1.5
    b.wait_console(r"> > Web Queue len =\d, Close connection: \[192\.168\.127\.254:\d+\] Timeout!!!",
                   since=mark, timeout=1)
    silent.close()
    half.close()


def read_to_close(s, timeout=10.0):
    """Everything the board sends on s until it closes."""
    got = b""
    while select.select([s], [], [], timeout)[0]:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    return got


def served_within(b, seconds, path="/style.css"):
    """Seconds a fresh client took for a whole answer, or None when it had
    none within `seconds`."""
    start = time.monotonic()
    s = b.lan_socket()
    s.settimeout(seconds)
    try:
        s.connect((BOARD_IP, 80))
        s.sendall(b"GET %s HTTP/1.1\r\n\r\n" % path.encode())
        got = read_to_close(s, seconds)
        return time.monotonic() - start if got.startswith(b"HTTP/1.1 200 Ok\r\n") else None
    except OSError:
        return None
    finally:
        s.close()


def test_eleven_clients_the_eleventh_waits_for_a_slot_never_refused(web_board):
    b = web_board()
    mark = b.console_mark()
    peers = [b.lan_connect(80) for _ in range(10)]
    b.wait_console(r"connection established: \[10/10\]", since=mark, timeout=5)
    for i, s in enumerate(peers):
        s.sendall(b"GET /style.css?n=%d HTTP/1.1\r\n\r\n" % i)
    # The eleventh comes while the ten still hold their slots: it waits in
    # the listen queue and is served after them.
    took = served_within(b, 2)
    assert took is not None
    for s in peers:
        assert read_to_close(s, 5).startswith(b"HTTP/1.1 200 Ok\r\n")
        s.close()
    assert "Over max connection" not in b.console_text()


def drip(peers, data, period, stop):
    """Sends data one byte per `period` seconds on every peer until `stop`."""
    i = 0
    while not stop.is_set():
        for s in peers:
            try:
                s.send(data[i % len(data):i % len(data) + 1])
            except OSError:
                pass
        i += 1
        stop.wait(period)


def fresh_clients_while_dripping(b, peers, data, period, count):
    """Seconds each of `count` fresh clients took while `peers` drip data."""
    stop = threading.Event()
    t = threading.Thread(target=drip, args=(peers, data, period, stop), daemon=True)
    t.start()
    try:
        time.sleep(1.0)
        times = []
        for _ in range(count):
            times.append(served_within(b, 3))
            time.sleep(0.5)
        return times
    finally:
        stop.set()
        t.join()
        for s in peers:
            s.close()


@pytest.mark.parametrize("opening, data, period", [
    (b"", b"GET /style.css HTTP/1.1\r\nX-A: b", 2.0),  # a header byte every 2 s
    (b"POST /tmr-fw-refused.html HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n", b"y" * 100,
     1.0),  # uploads that trickle
], ids=["headers", "bodies"])
def test_ten_slow_peers_keep_no_fresh_client_out(web_board, opening, data, period):
    b = web_board()
    peers = []
    for _ in range(10):
        s = b.lan_connect(80)
        s.sendall(opening)
        peers.append(s)
    times = fresh_clients_while_dripping(b, peers, data, period, 6)
    assert all(x is not None and x < 1.0 for x in times), times


def seconds_until_closed(s, pieces, limit=20.0):
    """Sends the next piece every second until the board closes s; the
    seconds that took, or None."""
    start = time.monotonic()
    for piece in pieces:
        if time.monotonic() > start + limit:
            return None
        try:
            s.send(piece)
            if select.select([s], [], [], 1.0)[0] and s.recv(100) == b"":
                return time.monotonic() - start
        except OSError:  # reset, or refused to take more
            return time.monotonic() - start
    return None


def test_a_trickling_header_is_closed_11_s_after_the_accept(web_board):
    b = web_board()
    s = b.lan_connect(80)
    data = b"GET /style.css HTTP/1.1\r\nX-Slow: " + b"a" * 100
    closed = seconds_until_closed(s, (data[i:i + 1] for i in range(len(data))))
    s.close()
    assert closed is not None and ACCEPT_IDLE_S - 0.5 < closed < ACCEPT_IDLE_S + 1.5, closed


def test_a_body_below_the_minimum_pace_is_closed(web_board):
    b = web_board()
    s = b.lan_connect(80)
    s.sendall(b"POST /tmr-fw-refused.html HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n")
    # Well within the idle limit, far below the pace.
    closed = seconds_until_closed(s, (b"y" * 100 for _ in range(20)))
    s.close()
    assert closed is not None and IDLE_S - 0.5 < closed < IDLE_S + 2.5, closed


def gateway_rss_kib(b):
    with open("/proc/%d/status" % b.gateway_pid()) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def test_two_uploads_at_once_the_second_is_refused_with_the_refusal_page(web_board):
    b = web_board()
    b.write_file("/fw.bin", b"old program")
    image = b"\0" * 256 + os.urandom(3 * 1024 * 1024)  # wrong model, wrong checksum
    request = multipart_post(b, image)
    rss = gateway_rss_kib(b)
    first = b.lan_connect(80)
    first.sendall(request[:len(request) // 2])
    b.wait_console(r"WEB content-length=", timeout=5)
    got, took = raw_exchange(b, request, timeout=5)
    assert took < 1.5
    assert got.startswith(b"HTTP/1.1 200 Ok\r\n") and b"Firmware refused" in got
    b.wait_console(r"upload refused: another one is being received", timeout=2)
    assert "Web Post recv." not in b.console_text()
    # One image in memory, not two.
    assert gateway_rss_kib(b) - rss < 5 * 1024
    first.sendall(request[len(request) // 2:])
    got = read_to_close(first)
    first.close()
    assert b"Firmware refused" in got
    assert b.console_text().count("Web Post recv. bytes") == 1
    assert b.read_file("/fw.bin", "rb") == b"old program"


def test_oversized_and_malformed_lengths_are_refused_and_the_board_serves_on(web_board):
    b = web_board()
    for value in (b"999999999", b"-1", b"ten", b"4294967296"):
        got, took = raw_exchange(
            b, b"POST /tmr-fw-refused.html HTTP/1.1\r\nContent-Length: " + value + b"\r\n\r\n",
            timeout=3)
        assert got == b"" and took < 1.0
    # The console line may trail the close by a moment.
    wait_for(lambda: b.console_text().count("Content-Length refused") == 4, "four refusals", 5)
    assert http_get(b, "/style.css")[0] == 200


def test_post_of_length_zero_is_answered_at_once(web_board):
    b = web_board()
    got, took = raw_exchange(
        b, b"POST /tmr-fw-refused.html HTTP/1.1\r\nContent-Length: 0\r\n\r\n", timeout=3)
    assert got.startswith(b"HTTP/1.1 200 Ok\r\n") and took < 1.0
    b.wait_console(r"Iellgal POST head!", timeout=5)


def test_body_that_stops_is_closed_by_the_idle_limit(web_board):
    b = web_board()
    got, took = raw_exchange(
        b, b"POST /tmr-fw-refused.html HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + b"x" * 100)
    assert got == b""
    assert IDLE_S - 0.3 < took < IDLE_S + 1.5


def test_a_reader_that_stalls_costs_only_itself(web_board):
    b = web_board()
    b.stop()
    b.write_file(WEB_ROOT[3] + "/big.txt", b"b" * (16 * 1024 * 1024))
    b.boot()
    wait_for(lambda: _answers(b), "web site", 15)
    stalled = b.lan_socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.connect((BOARD_IP, 80))
    stalled.sendall(b"GET /big.txt HTTP/1.1\r\n\r\n")
    stalled.recv(100)  # the answer has started, then the peer reads no more
    start = time.monotonic()
    for _ in range(20):
        assert http_get(b, "/tmr-overview.html")[0] == 200
    assert time.monotonic() - start < 5
    # The stalled one is closed by the idle limit (reset: it never read its data).
    stalled.setblocking(False)
    deadline = time.monotonic() + IDLE_S + 5
    gone = False
    while time.monotonic() < deadline and not gone:
        select.select([stalled], [], [], 0.5)
        try:
            while stalled.recv(65536):
                pass
            gone = True
        except BlockingIOError:
            pass
        except ConnectionResetError:
            gone = True
    # Drained data ahead of the close takes a while; what matters is that it ended.
    assert gone
    stalled.close()


# ---------------------------------------------------------------- forms

def set_and_apply(b, query):
    """The browser's two steps: the set page with the form, then the set-ok page."""
    assert http_get(b, "/tmr-set.html?" + query)[0] == 200
    assert b.read_file("/tmp/save-restart.tmp") == query
    assert http_get(b, "/tmr-set-ok.html")[0] == 200


def test_ethernet_form_saves_and_the_next_start_uses_it(web_board):
    b = web_board()
    set_and_apply(b, "code=10&IPConfig=0&IPAddr=192.168.127.77&Netmask=255.255.255.0&"
                     "Gateway=192.168.127.254&")
    b.wait_console(r"EEPROM file len =", timeout=5)
    ini = b.read_file("/tmr.ini")
    assert "\r\nIP=192.168.127.77\r\n" in ini and "\r\nDHCP=0\r\n" in ini
    b.reboot()
    wait_for(lambda: _answers_at(b, "192.168.127.77"), "site at the new address", 20)
    text = http_get(b, "/tmr-ethernet.html", host="192.168.127.77")[2].decode()
    assert 'value="192.168.127.77"' in text


def _answers_at(b, host):
    try:
        return http_get(b, "/style.css", host=host)[0] == 200
    except OSError:
        return False


@pytest.mark.parametrize("query", [
    "code=10&IPConfig=0&IPAddr=255.255.255.255&Netmask=255.255.255.0&Gateway=1.2.3.4&",
    "code=10&IPConfig=0&IPAddr=10.1.2.300&Netmask=255.255.255.0&Gateway=1.2.3.4&",
    "code=10&IPConfig=0&IPAddr=10.1.2.3&Netmask=255.255.255.0&Gateway=10.1.2.1",
    "code=11&UART-BaudRate=9&UART-DataLength=1&UART-Parity=0&",
    "code=11&UART-BaudRate=3&UART-DataLength=1&UART-Parity=7&",
    "code=11&UART-BaudRate=300&UART-DataLength=1&UART-Parity=0&",
    "code=11&UART-BaudRate=3&UART-DataLength=2&UART-Parity=0&",
    "code=10&IPConfig=0&IPAddr=10.1.2.3&Netmask=255.0.255.0&Gateway=10.1.2.1&",
])
def test_form_with_a_bad_field_changes_no_file(web_board, query):
    b = web_board()
    before = b.read_file("/tmr.ini")
    mark = b.console_mark()
    set_and_apply(b, query)
    b.wait_console(r"n =1[01]\n", since=mark, timeout=5)
    # The form is applied (or stopped) before the set-ok page is sent.
    assert b.read_file("/tmr.ini") == before
    assert "EEPROM file len" not in b.console.read(mark)


def test_uart_form_saves_the_codes(web_board):
    b = web_board()
    set_and_apply(b, "code=11&UART-BaudRate=3&UART-DataLength=0&UART-Parity=2&")
    b.wait_console(r"EEPROM file len =", timeout=5)
    ini = b.read_file("/tmr.ini")
    for line in ("UART-BaudRate=3", "UART-DataLen=0", "UART-Parity=2"):
        assert "\r\n%s\r\n" % line in ini


def test_defaults_form_restores_the_defaults_and_restarts(web_board):
    b = web_board(auto_reboot=True)
    b.update_settings({"UART-BaudRate": 2})
    run = b.run
    set_and_apply(b, "code=99&")
    b.wait_console(r"User reset to defalut!!!!", timeout=5)
    b.wait_next_boot(run, timeout=20)
    wait_for(lambda: b.path_exists("/tmr.ini") and "UART-BaudRate=7" in b.read_file("/tmr.ini"),
             "defaults written", 20)
    assert "\r\nDHCP=1\r\n" in b.read_file("/tmr.ini")


# ---------------------------------------------------------------- firmware upload

def multipart_post(b, image, boundary="----GatewayTestBoundary"):
    body = (b"--" + boundary.encode() + b"\r\n"
            b'Content-Disposition: form-data; name="fw"; filename="fw.bin"\r\n'
            b"Content-Type: application/octet-stream\r\n\r\n" + image +
            b"\r\n--" + boundary.encode() + b"--\r\n")
    head = (b"POST /tmr-fw-refused.html HTTP/1.1\r\nHost: board\r\n"
            b"Content-Type: multipart/form-data; boundary=" + boundary.encode() + b"\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body))
    return head + body


def test_upload_of_a_bad_image_is_refused_and_fw_bin_untouched(web_board):
    b = web_board()
    b.write_file("/fw.bin", b"old program")
    image = b"\0" * 256 + os.urandom(4000)  # wrong model, wrong checksum
    got, _ = raw_exchange(b, multipart_post(b, image), timeout=10)
    assert got.startswith(b"HTTP/1.1 200 Ok\r\n")
    assert b"Firmware refused" in got
    b.wait_console(r"Web Post recv\. bytes \(\d+\)", timeout=2)
    assert b.read_file("/tmp/firmware.tmp", "rb").startswith(image)
    assert b.read_file("/fw.bin", "rb") == b"old program"


def packed_gateway(b, tmp_path, model="QAM330"):
    """(image path, program bytes): the board's own program as an image."""
    program = b.installable_program()
    src, image = tmp_path / "program", tmp_path / "image.bin"
    src.write_bytes(program)
    r = subprocess.run([sys.executable, GWFWPACK, "pack", str(src), "-m", model, "-V", "V1.0.14",
                        "-o", str(image)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return image, program


def assert_booted_into(b, run, program):
    b.wait_next_boot(run, timeout=30)
    assert b.read_file("/fw.bin", "rb") == program
    assert b.file_mode("/fw.bin") == 0o744
    wait_for(lambda: b.read_file("/var/sim/boot.log").splitlines()[-1].strip() == "start /fw.bin",
             "boot of /fw.bin", 10)
    wait_for(lambda: _answers(b), "site after the install", 20)


def test_upload_of_a_good_image_installs_it_unanswered_and_the_board_reboots_into_it(
        web_board, tmp_path):
    b = web_board(auto_reboot=True)
    image, program = packed_gateway(b, tmp_path)
    run = b.run
    request = multipart_post(b, image.read_bytes())
    s = b.lan_connect(80)
    # In pieces, as a slow link delivers it.
    for at in range(0, len(request), 65536):
        s.sendall(request[at:at + 65536])
    select.select([s], [], [], 20)
    try:
        assert s.recv(100) == b""  # the board goes down without an answer
    except ConnectionResetError:
        pass
    s.close()
    text = b.console_text(all_boots=True)
    assert "Web Post recv. bytes (%d)" % (len(request) - request.index(b"\r\n\r\n") - 4) in text
    assert_booted_into(b, run, program)


# ---------------------------------------------------------------- browser

def chromium_path():
    return shutil.which("chromium") or shutil.which("chromium-browser")


@pytest.fixture(scope="session")
def browser_ready():
    if not chromium_path() or not shutil.which("node"):
        pytest.fail("the browser tests need node and chromium on PATH")
    if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        pytest.fail("run `npm ci` in tests/browser first (tools/test-all does)")
    os.makedirs(OUTPUT_DIR, exist_ok=True)
    return True


def browser(b, scenario, *args, timeout=90):
    """Runs one scenario of tests/browser/drive.js in the board's LAN; its
    JSON result."""
    argv = ["node", os.path.join(BROWSER_DIR, "drive.js"), scenario, "http://%s" % BOARD_IP,
            OUTPUT_DIR, chromium_path()] + [str(a) for a in args]
    r = b.lan_exec(argv, timeout=timeout)
    assert r.returncode == 0, "browser %s failed:\n%s\n%s" % (scenario, r.stdout, r.stderr)
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_browser_every_page_shows_the_live_values(web_board, browser_ready):
    b = web_board()
    pages = browser(b, "pages")
    assert pages["overview"] == {
        "model": "QAM330", "serial": "180809103301", "alias": "", "version": "V1.0.13",
        "build": "20180809103301", "mac": "02:12:34:56:78:9A", "cur-ip": BOARD_IP,
        "cur-mask": "255.255.255.0", "cur-gw": "192.168.127.254"}
    assert pages["ethernet"] == {"IPConfig": "0", "IPAddr": BOARD_IP, "Netmask": "255.255.255.0",
                                 "Gateway": "192.168.127.254", "DNS1": "8.8.8.8",
                                 "DNS2": "8.8.4.4"}
    assert pages["uart"] == {"UART-BaudRate": "7", "UART-DataLength": "1", "UART-Parity": "0"}
    assert pages["general"] == {"alias": ""}
    assert set(pages["shots"]) >= {"overview", "general", "ethernet", "uart", "defaults",
                                   "upgrade"}
    assert pages["narrow_overflow"] is False


def test_browser_ethernet_form_checks_fields_then_saves_and_the_board_restarts_with_it(
        web_board, browser_ready):
    b = web_board()
    result = browser(b, "ethernet", "10.1.2.300", "192.168.127.88")
    assert result["refused"] == "IP address: four numbers 0-255 with dots, not 0.0.0.0 or " \
                                "255.255.255.255"
    assert result["done"].startswith("Ethernet settings saved.")
    ini = b.read_file("/tmr.ini")
    assert "\r\nIP=192.168.127.88\r\n" in ini and "\r\nDHCP=0\r\n" in ini
    assert "10.1.2.300" not in b.console_text()  # the bad form never reached the board
    b.reboot()
    wait_for(lambda: _answers_at(b, "192.168.127.88"), "site at the new address", 20)


def test_browser_uart_form_saves_and_the_board_restarts_with_it(web_board, browser_ready):
    b = web_board()
    result = browser(b, "uart", "3", "0", "2")
    assert result["done"].startswith("UART settings saved.")
    assert result["restart"] is True  # the result page offers the restart
    ini = b.read_file("/tmr.ini")
    for line in ("UART-BaudRate=3", "UART-DataLen=0", "UART-Parity=2"):
        assert "\r\n%s\r\n" % line in ini
    b.reboot()
    wait_for(lambda: _answers(b), "site after the restart", 20)
    assert browser(b, "pages")["uart"] == {"UART-BaudRate": "3", "UART-DataLength": "0",
                                           "UART-Parity": "2"}


def test_browser_general_page_saves_the_alias_and_restarts_the_board(web_board, browser_ready):
    b = web_board(auto_reboot=True)
    run = b.run
    result = browser(b, "alias", "Pump house <2>")
    assert result["done"] == "Alias saved."
    assert result["restarting"].startswith("The board restarts now")
    assert result["shown"] == "Pump house <2>"
    assert run.how == "reboot"
    assert "\r\nAliasName=Pump house <2>\r\n" in b.read_file("/tmr.ini", "rb").decode()


def test_browser_restore_lists_what_the_board_refused(web_board, browser_ready, tmp_path):
    b = web_board()
    backup = http_get(b, "/tmr-backup.txt")[2].decode()
    edited = tmp_path / "edited.txt"
    edited.write_bytes(backup.replace("UART-BaudRate=7", "UART-BaudRate=9")
                       .replace("UART-Parity=0", "UART-Parity=2").encode())
    result = browser(b, "restore", str(edited))
    assert result["state"].startswith("Restored 37 settings; the board refused these")
    assert result["lines"] == "UART-BaudRate=9: takes 0..7"
    assert result["restart"] is True
    ini = b.read_file("/tmr.ini", "rb").decode()
    assert "\r\nUART-Parity=2\r\n" in ini and "\r\nUART-BaudRate=7\r\n" in ini


def test_browser_restore_defaults(web_board, browser_ready):
    b = web_board(auto_reboot=True)
    b.update_settings({"UART-BaudRate": 2})
    run = b.run
    result = browser(b, "defaults")
    assert result["done"].startswith("The board restores its factory settings")
    assert result["returned"] == "/tmr-overview.html"
    b.wait_next_boot(run, timeout=20)
    wait_for(lambda: b.path_exists("/tmr.ini") and "UART-BaudRate=7" in b.read_file("/tmr.ini"),
             "defaults written", 20)


def test_browser_bad_firmware_is_refused_and_fw_bin_untouched(web_board, browser_ready, tmp_path):
    b = web_board()
    b.write_file("/fw.bin", b"old program")
    bad = tmp_path / "bad.bin"
    bad.write_bytes(b"\0" * 256 + os.urandom(8000))
    result = browser(b, "upload", str(bad))
    assert result["message"].startswith("The board refused this image")
    assert result["progress"] == 100
    assert b.read_file("/fw.bin", "rb") == b"old program"


def test_browser_good_firmware_uploads_installs_and_the_board_reboots(web_board, browser_ready,
                                                                     tmp_path):
    b = web_board(auto_reboot=True)
    image, program = packed_gateway(b, tmp_path)
    run = b.run
    result = browser(b, "upload", str(image), "upgrade-installed", timeout=120)
    assert result["message"].startswith("Image sent.")
    assert result["progress"] == 100
    assert result["returned"] == "/tmr-overview.html"
    assert_booted_into(b, run, program)
