"""The cloud server of work mode 100 in a simulated board's LAN.

    cloud = Cloud(board, {"default": {...}})   # tools/cloud-server on .1:80
    cloud.mode("500", scope="upload")          # switch a fault on
    cloud.readings(mac)                         # what it stored
    cloud.requests()                            # request heads received

The server answers under CLOUD_NAME, the gateway's default cloud host name,
through the LAN's dnsmasq (started here unless dns=False, when the caller's
dnsmasq must carry --address=/CLOUD_NAME/CLOUD_IP). Its configuration and
database live in the board's run directory.
"""

import datetime
import http.client
import json
import os
import subprocess
import time

from board import LAN_IP2
from forwards import TcpForwarder
from lan_dns import start_dnsmasq
from meters import demo_device_table
from simbase import POLL_S, REPO_DIR

CLOUD_NAME = "cloud.talmerion.com"  # Halcor-CloudName of a gateway's defaults
CLOUD_IP = LAN_IP2
CLOUD_PORT = 80
CONTROL_PORT = 8081
SERVER = os.path.join(REPO_DIR, "tools", "cloud-server")
START_TIMEOUT_S = 10.0


def set_clocks_for_first_cycle(board, lead_s):
    """Sets the board's clock and its RTC (local time, eight hours ahead) so
    that the first polling cycle comes lead_s after power-on."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None, microsecond=0)
    at = now - datetime.timedelta(seconds=(now.second - (59 - lead_s)) % 60)
    board.clock = at
    board.devices.set_rtc(at + datetime.timedelta(hours=8))


def dns_option(name=CLOUD_NAME):
    """The dnsmasq option that makes `name` resolve to the cloud server."""
    return "--address=/%s/%s" % (name, CLOUD_IP)


class _CloudSide:
    """What TcpForwarder needs of a board, aimed at the cloud server."""

    def __init__(self, board):
        self.board = board

    def lan_connect(self, port, timeout=10.0):
        return self.board.lan_connect(port, host=CLOUD_IP, timeout=timeout)


class Cloud:
    def __init__(self, board, config=None, dns=True, name=CLOUD_NAME):
        self.board = board
        self.config_path = os.path.join(board.run_dir, "cloud.json")
        self.db_path = os.path.join(board.run_dir, "cloud.db")
        self.set_config(config or {"default": {}})
        if dns:
            self.dns = start_dnsmasq(board, dns_option(name), dhcp=False)
        self.proc = board.lan_popen(
            ["/usr/bin/python3", SERVER, "--config", self.config_path, "--db", self.db_path,
             "--listen", CLOUD_IP, "--port", str(CLOUD_PORT), "--control-port",
             str(CONTROL_PORT)], stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + START_TIMEOUT_S
        while True:
            try:
                self.status()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("the cloud server did not start")
                time.sleep(POLL_S)

    def set_config(self, config):
        """Replaces the configuration; the server reads it at the next query."""
        tmp = self.config_path + ".new"
        with open(tmp, "w") as f:
            json.dump(config, f)
        os.rename(tmp, self.config_path)

    def _get(self, path):
        conn = http.client.HTTPConnection(CLOUD_IP, CONTROL_PORT, timeout=10)
        conn.sock = self.board.lan_socket()
        conn.sock.settimeout(10)
        try:
            conn.sock.connect((CLOUD_IP, CONTROL_PORT))
            conn.request("GET", path)
            reply = conn.getresponse()
            body = reply.read()
            if reply.status != 200:
                raise RuntimeError("cloud server control %s: %d" % (path, reply.status))
            return json.loads(body)
        finally:
            conn.close()

    def status(self):
        return self._get("/status")

    def mode(self, mode, scope="all", split_ms=None):
        """normal, 500, close, silent, open or gone, for all, query or upload requests;
        split_ms sends query replies in two segments that far apart."""
        path = "/mode?set=%s&scope=%s" % (mode, scope)
        if split_ms is not None:
            path += "&split=%d" % split_ms
        return self._get(path)

    def readings(self, mac):
        return self._get("/readings?mac=" + mac)

    def requests(self):
        return self._get("/requests")

    def forward_page(self, host_port=0):
        """127.0.0.1:host_port of this machine to the readings pages; the port."""
        fwd = TcpForwarder(_CloudSide(self.board), CLOUD_PORT, host_port)
        self.board.forwarders.append(fwd)
        return fwd.host_port


# ------------------------------------------------------------ sim/boot 100

DEMO_DURATION_S = 10  # polling period the demo cloud gives its gateways
DEMO_PAGE_PORT = 8088


def demo_config():
    """Every gateway gets the demo meters' table (sim/meters.py) at 9600 baud."""
    return {"default": {"gw_desc": "demo", "cloud_server": CLOUD_NAME, "baud_rate": 9600,
                        "duration": DEMO_DURATION_S, "flag1": 0,
                        "devices": demo_device_table()}}


class CloudDemo:
    """What sim/boot starts beside a board of work mode 100: the cloud server
    with the demo configuration, its name in the LAN, and a forward of its
    pages. Built before the boot; settings: point the board's name server
    at the LAN (when sim/boot wrote the settings itself)."""

    def __init__(self, board, settings=True):
        if settings:
            board.update_settings({"DNS1": CLOUD_IP})
        self.cloud = Cloud(board, demo_config())
        try:
            self.page_port = self.cloud.forward_page(DEMO_PAGE_PORT)
        except OSError:  # taken: any free port will do
            self.page_port = self.cloud.forward_page(0)

    def describe(self):
        return ["  cloud server:  %s:%d as %s (database %s)" % (
                    CLOUD_IP, CLOUD_PORT, CLOUD_NAME, self.cloud.db_path),
                "  readings:      http://127.0.0.1:%d/  (one page per gateway)" % self.page_port]
