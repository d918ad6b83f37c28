"""The cloud server's readings page (tools/cloud-server), the one a user of
the simulated LAN reads the meters on: filled by a gateway of work mode 100
polling the demo meters, then opened in headless Chromium
(tests/browser/cloud_page.js) at a desktop's and a phone's width, with its
CSV downloaded. Screenshots go to $WEB_TEST_OUTPUT (default
tests/browser/output)."""

import csv
import os

import test_web
from checks import wait_for
from cloud import CLOUD_IP
from meters import demo_device_table
from test_cloud_upload import DURATION_S, LEAD_S, boot_cloud, mac_of

browser_ready = test_web.browser_ready  # the fixture: node, chromium, playwright-core


def test_readings_page_charts_each_meter_by_name_and_exports_csv(board_factory, browser_ready):
    table = demo_device_table()
    b, cloud, m = boot_cloud(board_factory, table)
    mac = mac_of(b)
    wait_for(lambda: len(cloud.readings(mac)) >= 3 * len(table), "three cycles of readings",
             LEAD_S + 4 * DURATION_S + 30)
    url = "http://%s/gateway?mac=%s" % (CLOUD_IP, mac)
    argv = ["node", os.path.join(test_web.BROWSER_DIR, "cloud_page.js"), url,
            test_web.OUTPUT_DIR, test_web.chromium_path()]
    r = b.lan_exec(argv, timeout=90)
    assert r.returncode == 0, "browser failed:\n%s\n%s" % (r.stdout, r.stderr)
    shown = test_web.json.loads(r.stdout.strip().splitlines()[-1])

    names = ["%s (device %d)" % (e["name"], e["did"]) for e in table]
    for view in ("desktop", "phone"):
        charts = shown[view]["charts"]
        assert [c["title"] for c in charts] == names, charts
        assert [c["y_label"] for c in charts] == [e["unit"] for e in table]
        for c in charts:
            assert c["x_label"].startswith("time (UTC+08:00), 20"), c
            assert c["line"] >= 3 and c["ticks"] >= 6, c  # a line and its axes' labels
            assert c["sub"].startswith("unit "), c          # the request, decoded
        assert shown[view]["overflow"] is False, view
    assert min(c["smallest_text_px"] for c in shown["desktop"]["charts"]) >= 12
    assert min(c["smallest_text_px"] for c in shown["phone"]["charts"]) >= 10
    # A phone gets one chart per row, the whole width.
    assert all(c["width"] >= 300 for c in shown["phone"]["charts"])

    with open(shown["csv"], newline="") as f:
        rows = list(csv.DictReader(f))
    assert shown["csv_name"] == "readings-%s.csv" % mac.replace(":", "")
    stored = cloud.readings(mac)
    assert len(rows) >= len(stored) > 0
    assert {row["name"] for row in rows} == {e["name"] for e in table}
    assert all(row["time"].endswith("+08:00") and row["unit"] for row in rows)
    first = stored[0]
    assert float(rows[0]["value"]) == first["value"] and rows[0]["command"] == first["command"]
