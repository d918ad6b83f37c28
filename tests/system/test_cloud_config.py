"""Work mode 100 against the cloud server (tools/cloud-server) in the board's
LAN: the configuration and device-table queries as the server receives
them, what the replies change on the board, the table file and its faults,
and a server that fails in each of its ways."""

import json
import re

import pytest

from checks import wait_for
from cloud import CLOUD_IP, CLOUD_NAME, Cloud
from lan_dns import start_dnsmasq

MODE = 100


def device(did, cmd, **kw):
    d = {"did": did, "modbus_cmd": cmd, "rate": 1, "seqno": 1, "device_type": 0, "reg_len": 1,
         "range_a": 0, "range_b": 100, "tig": 0, "cond": "", "cond_value": 0,
         "act_device": "", "cond_off": "", "cond_off_value": 0, "dis_device": ""}
    d.update(kw)
    return d


THREE = [device(1, "010300000002C40B"), device(2, "010300000002C40B", seqno=2),
         device(3, "020400000001300F", rate="0.1", device_type=2)]


def config(baud="9600", duration="30", devices=None, **extra):
    gw = {"gw_desc": "test hall", "cloud_server": "other.test", "baud_rate": baud,
          "duration": duration, "flag1": "0", "devices": THREE if devices is None else devices}
    gw.update(extra)
    return {"default": gw}


def cloud_board(board_factory, cfg, modbus_ini=None, mode=None, split_ms=None):
    """A static board whose name server is the LAN's dnsmasq, with the cloud
    server up (switched to `mode` before the gateway starts)."""
    b = board_factory(boot=False, modbus_ini=modbus_ini).boot_in_mode(
        MODE, {"DHCP": 0, "DNS1": CLOUD_IP}, boot=False)
    cloud = Cloud(b, cfg)
    if mode is not None or split_ms is not None:
        cloud.mode(mode or "normal", split_ms=split_ms)
    b.boot()
    return b, cloud


def setting(board, key):
    m = re.search(r"(?m)^%s=([^\r\n]*)\r$" % re.escape(key), board.read_file("/tmr.ini"))
    return m.group(1) if m else None


def body_of(devices):
    return json.dumps(devices, separators=(",", ":"))[1:-1]


def wait_table_saved(board, timeout=30):
    board.wait_console(r" >> Figure JSON node from Cloud !", timeout)


# ---------------------------------------------------------------- the requests

def test_queries_as_the_server_receives_them(board_factory):
    b, cloud = cloud_board(board_factory, config())
    wait_table_saved(b)
    heads = cloud.requests()
    assert len(heads) >= 2, heads
    mac = re.search(r"macno=%27([0-9A-F:]{17})%27 ", heads[0]).group(1)
    assert heads[0] == (
        "GET /php/query_data.php?tblfield=gw_desc,cloud_server,baud_rate,duration,flag1"
        "&tblname=cust_gateway&macno=%%27%s%%27 HTTP/1.1\r\nHost: %s\r\n\r\n" % (mac, CLOUD_NAME))
    assert heads[1] == (
        "GET /php/query_data.php?tblfield=did,modbus_cmd,rate,seqno,device_type,reg_len,"
        "range_a,range_b,tig,cond,cond_value,act_device,cond_off,cond_off_value,dis_device"
        "&tblname=q_equip&macno=%%27%s%%27 HTTP/1.1\r\nHost: %s\r\n\r\n" % (mac, CLOUD_NAME))
    console = b.console_text()
    assert ">> Halcort Connect Cloud per 1800 Sec" in console
    assert "ip =%08X :bOK =0" % int.from_bytes(bytes(map(int, CLOUD_IP.split("."))), "little") \
        in console


def test_mode_100_starts_its_threads(board_factory):
    b, _ = cloud_board(board_factory, config())
    b.wait_console(r"create main\n", 10)
    for banner in (r">> DNS Task \.\.\.", r">> Halcort Connect Cloud per 1800 Sec ",
                   r">> Halcort MODBUS Thread \.\.\. ", r">> Halcort upload Thread \.\.\.",
                   r">> Halcort Upload File \.\.\."):
        b.wait_console(banner, 10)
    assert "err\n" not in b.console_text()


# ---------------------------------------------------------------- configuration

@pytest.mark.parametrize("baud, duration, code, stored_duration, message", [
    ("19200", "60", "3", "60", None),                      # as strings
    (19200, 60, "3", "60", None),                          # as numbers
    (1200, 60, "2", "60", "UnKnow BaudRate '1200' "),      # not in the rate table
    ("115200", "0", "6", "5", None),                       # raised to 5 by the save
    # Outside the period's range: the one in use is kept.
    ("19200", "2147483647", "3", "30",
     "Halcor-Duration 2147483647 refused (takes 0..86400), kept"),
    ("19200", "-1", "3", "30", "Halcor-Duration -1 refused (takes 0..86400), kept"),
], ids=["strings", "numbers", "unknown-baud", "duration-0", "duration-too-long",
        "duration-negative"])
def test_configuration_reply_sets_baud_and_duration(board_factory, baud, duration, code,
                                                    stored_duration, message):
    b, _ = cloud_board(board_factory, config(baud, duration))
    b.wait_console(r"baudrate =%s, duration =%s\n" % (baud, duration), 30)
    wait_table_saved(b)
    assert setting(b, "UART-BaudRate") == code
    assert setting(b, "Halcor-Duration") == stored_duration
    assert setting(b, "Halcor-CloudName") == CLOUD_NAME, "cloud_server never renames the host"
    if message:
        assert message in b.console_text()


def test_reply_in_two_segments_is_read_whole(board_factory):
    b, _ = cloud_board(board_factory, config("19200", "60"), split_ms=400)
    wait_table_saved(b, 40)
    assert setting(b, "UART-BaudRate") == "3"
    assert setting(b, "Halcor-Duration") == "60"
    assert "NOT get 0x0D0A" not in b.console_text()


# ---------------------------------------------------------------- device table

def test_device_table_reaches_file_and_table(board_factory):
    b, _ = cloud_board(board_factory, config())
    wait_table_saved(b)
    assert b.read_file("/tmr-modbus.ini") == body_of(THREE)
    console = b.console_text()
    assert "queue->len =3 ,devicetype =2 : 020400000001300F ,seqno =1" in console
    assert not b.path_exists("/tmr-modbus.ini.tmp")


def shuffled(d):
    return dict(reversed(list(d.items())))


TABLE_SHAPES = {
    # one object, its keys in reverse order
    "one-object-any-order": ([shuffled(device(1, "0103"))], ["0103 ,seqno =1"]),
    # the first object lacks reg_len: the second's completes its key set
    "keys-across-objects": ([{k: v for k, v in device(1, "0103").items() if k != "reg_len"},
                             {"reg_len": 2, "did": 5}], ["0103 ,seqno =1"]),
    "extra-key": ([dict(device(1, "0103"), note="meter 7")], ["0103 ,seqno =1"]),
}


@pytest.mark.parametrize("shape", sorted(TABLE_SHAPES))
def test_device_table_shapes(board_factory, shape):
    devices, lines = TABLE_SHAPES[shape]
    # Sent as written: the server would otherwise put the keys in query order.
    text = json.dumps(devices, separators=(",", ":"))
    b, _ = cloud_board(board_factory, config(devices_text=text))
    wait_table_saved(b)
    console = b.console_text()
    appended = re.findall(r"queue->len =(\d+) ,devicetype =\d+ : ([^\n]*)\n", console)
    assert [text for _, text in appended] == lines, console
    assert b.read_file("/tmr-modbus.ini") == body_of(devices)
    if shape == "extra-key":
        assert "Unexpected key: note\n" in console and "Unexpected key: meter 7\n" in console


# did 300 keeps its low byte (44); rate 0.1 divides in single precision.
def test_did_300_and_rate_one_tenth_reach_the_upload(board_factory):
    from meters import Meters, command_text
    cmd = command_text(3, 3, 0, 1)
    b, cloud = cloud_board(board_factory, config(
        devices=[device(300, cmd, rate="0.1")], duration="5"))
    meters = Meters(b.line("ttyS5"))
    try:
        meters.set(3, 0, 123)
        wait_table_saved(b)
        # The server stores a reading before it acknowledges it.
        b.wait_console(r"did =44, f =1230\.00 ,rate =0\.10\n(?:.|\n)*## ACK ##", 90)
        mac = re.search(r"macno=%27([0-9A-F:]{17})%27", cloud.requests()[0]).group(1)
        stored = [r for r in cloud.readings(mac) if r["command"] == cmd]
        assert stored and stored[0]["value"] == 1230.0 and stored[0]["seqno"] == 1, stored
        upload = next(h for h in cloud.requests() if "insert_energy_data_v3" in h)
        assert upload.endswith(
            "\r\nHost: %s\r\nUser-Agent: Wget\r\nConnection: keep-alive\r\n"
            "Upgrade-Insecure-Requests: 1\r\nAccept: text/html,application/xhtml+xml,"
            "application/xml;q=0.9,image/webp,image/apng,*/*;q=0.8\r\n"
            "Accept-Encoding: deflate\r\n"
            "Accept-Language: zh-TW,zh;q=0.9,en-US;q=0.8,en;q=0.7\r\n\r\n" % CLOUD_NAME), upload
        line = upload.split("\r\n")[0]
        assert re.fullmatch(
            r"GET /php/insert_energy_data_v3\.php\?ip_adrs=%s&modbus_cmd=%s&value1=1230\.00"
            r"&seqno=1&updat=20\d\d-\d\d-\d\d%%20\d\d:\d\d:\d\d HTTP/1\.1" % (mac, cmd), line), line
    finally:
        meters.stop()


@pytest.mark.parametrize("served", [
    '[{"did":1,"modbus_cmd":}]',      # not JSON
    "[]",                              # an empty array
    '[{"did":1,"rate":2}]',            # no entry completes
    '[%s]' % json.dumps(device(9, "0103 0000 0001")),  # a command a request cannot carry
], ids=["invalid-json", "empty-array", "incomplete", "unsafe-command"])
def test_table_reply_without_entries_keeps_file_and_table(board_factory, served):
    good = body_of(THREE[:1])
    b, cloud = cloud_board(board_factory, config(devices_text=served), modbus_ini=good)
    b.wait_console(r" >> Load JSON node from File\.", 20)
    b.wait_console(r"Cloud Modbus CMD Len =\d+", 30)
    assert b.read_file("/tmr-modbus.ini") == good
    cloud.set_config(config(devices=THREE))
    assert b.running(), "the gateway keeps running"


def test_table_from_file_at_start(board_factory):
    b, cloud = cloud_board(board_factory, config(), modbus_ini=body_of(THREE), mode="gone")
    b.wait_console(r" >> Load JSON node from File\.", 20)
    b.wait_console(r"queue->len =3 ", 10)
    b.wait_console(r"TCP connect timeout", 30)
    assert b.read_file("/tmr-modbus.ini") == body_of(THREE)


# A table file the flash gives back broken (a zero byte in it) moves aside;
# the gateway runs on and the next fetch writes a good one. As first built,
# this file rebooted the board at every start.
def test_corrupt_table_file_moves_aside(board_factory):
    broken = body_of(THREE[:1])[:20] + "\0" + "rest"
    b, _ = cloud_board(board_factory, config(), modbus_ini=broken)
    b.wait_console(r"load_json_from_file fread error", 20)
    b.wait_console(r"moved aside", 10)
    wait_table_saved(b)
    assert b.read_file("/tmr-modbus.ini", "rb") == body_of(THREE).encode()
    assert b.read_file("/tmr-modbus.ini.bad", "rb") == broken.encode()
    assert not b.rebooted()


# A table file that cannot be read nor replaced (a directory in its place,
# as a broken flash would give): both are reported, the table still comes
# into memory, and the gateway keeps running.
def test_unusable_table_file_is_reported_and_the_gateway_runs_on(board_factory):
    b = board_factory(boot=False).boot_in_mode(MODE, {"DHCP": 0, "DNS1": CLOUD_IP}, boot=False)
    b.write_file("/tmr-modbus.ini/busy", "x")
    Cloud(b, config())
    b.boot()
    b.wait_console(r"load_json_from_file fread error", 20)
    b.wait_console(r"save_json_to_file fread error", 30)
    b.wait_console(r" >> Figure JSON node from Cloud !", 10)
    b.wait_console(r"queue->len =3 ", 10)
    assert b.running()
    assert not b.rebooted()


# ---------------------------------------------------------------- failing servers

@pytest.mark.parametrize("mode, message", [
    ("close", r"Cloud Server Disconnect !!!"),
    ("silent", r"Get cloud data timeout!!"),
    ("gone", r"TCP connect timeout"),
])
def test_failing_server_is_retried(board_factory, mode, message):
    b, cloud = cloud_board(board_factory, config("19200", "60"), mode=mode)
    b.wait_console(message, 40)
    since = b.console_mark()
    b.wait_console(r"ip =[0-9A-F]{8} :bOK =0", 20, since=since)
    assert setting(b, "UART-BaudRate") != "3"
    cloud.mode("normal")
    b.wait_console(r"baudrate =19200, duration =60", 60)
    wait_table_saved(b, 60)
    assert setting(b, "UART-BaudRate") == "3"


# A status 500 is still a reply: it has no body, so nothing changes, and the
# round ends as a good one (the next is due in 1,800 s).
def test_server_error_changes_nothing(board_factory):
    b, cloud = cloud_board(board_factory, config("19200", "60"), modbus_ini=body_of(THREE[:1]),
                           mode="500")
    b.wait_console(r"Cloud Modbus CMD Len =\d+\n(?:.|\n)*NOT get 0x0D0A", 40)
    assert b.console_text().count("http_parser_json_body : NOT get 0x0D0A") == 2
    assert setting(b, "UART-BaudRate") != "3"
    assert b.read_file("/tmr-modbus.ini") == body_of(THREE[:1])
    assert len(cloud.requests()) == 2


def test_unresolvable_name_is_never_asked(board_factory):
    b = board_factory(boot=False).boot_in_mode(
        MODE, {"DHCP": 0, "DNS1": CLOUD_IP, "Halcor-CloudName": "nowhere.test"}, boot=False)
    cloud = Cloud(b, config())
    b.boot()
    b.wait_console(r"ip =00000000 :bOK =0", 30)
    since = b.console_mark()
    b.wait_console(r"ip =00000000 :bOK =0", 20, since=since)
    assert cloud.requests() == []


def test_failing_resolver_with_the_link_up_falls_back_to_nslookup(board_factory):
    """The name server does not know the cloud; the system lookup, which
    asks only it, fails, and nslookup, which reads the hosts file first,
    finds the address: the gateway reaches the cloud through it."""
    b = board_factory(boot=False).boot_in_mode(MODE, {"DHCP": 0, "DNS1": CLOUD_IP}, boot=False)
    b.write_file("/etc/nsswitch.conf", "hosts: dns\n")
    b.write_file("/etc/hosts", "127.0.0.1\tlocalhost\n%s\t%s\n" % (CLOUD_IP, CLOUD_NAME))
    cloud = Cloud(b, config(duration="9"), dns=False)
    start_dnsmasq(b, dhcp=False)
    b.boot()
    # The failed lookup is published first, the fallback's answer right after,
    # before the request is cleared: the thread sees only the answer.
    b.wait_console(r"\[DNS IP\] 0\.0\.0\.0\n[\s\S]*nslookup : '%s'\n" % re.escape(CLOUD_IP), 30)
    b.wait_console(r"ip =017FA8C0 :bOK =0\n", 10)
    wait_for(lambda: setting(b, "Halcor-Duration") == "9", "the configuration applied", 20)
    assert "ip =00000000" not in b.console_text()
    assert any("tblname=cust_gateway" in r for r in cloud.requests())
