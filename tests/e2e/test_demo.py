"""The demo's simulated gateway: every form shows its effect on what is read
next, the long operations stream progress and end as a device's would, and
the pages tell one story about the cellular modem."""

import os
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from demo import PASSWORD, simulate_gateway
from demo_network import INTERFACES, U_GSM, U_WIFI
from fakedevice import FakeDevice, free_port, ws
from netpages import token

CPIO = b"070701" + b"0" * 104 + b"TRAILER!!!\0"


@pytest.fixture
def demo():
    device = FakeDevice(interfaces=INTERFACES)
    simulate_gateway(device)
    rest = token(device, "NetworkView", "TimeView", "SmsView")
    srv = device.start()
    c = srv.client()
    r = c.post("/login", form={"password": PASSWORD})
    assert (r.status, r.header("Location")) == (303, "/top"), r
    yield srv, c, rest
    device.cleanup()


def state(conns, uuid):
    return next(c["state"] for c in conns["connections"] if c["uuid"] == uuid)


FORMS = [
    ("/dhcp_setup", {"interface": "br0", "start_addr": "192.168.20.100",
                     "end_addr": "192.168.20.150", "lease_time": "12h"}, "/api/dhcp",
     lambda j: {"interface": "br0", "ip_addr": "192.168.20.1", "start_addr": "192.168.20.100",
                "end_addr": "192.168.20.150", "lease_time": "12h"} in j),
    ("/dhcp_delete", {"interface": "eth0"}, "/api/dhcp",
     lambda j: all(d["interface"] != "eth0" for d in j)),
    ("/nat_setup", {"interface": "wlan0"}, "/api/nat", lambda j: {"interface": "wlan0"} in j),
    ("/nat_delete", {"interface": "usb0"}, "/api/nat", lambda j: j == []),
    ("/port_forwarding_setup", {"interface": "usb0", "protocol": "udp", "dport": "5000",
                                "destination": "192.168.10.30", "destination_port": "5001"},
     "/api/port_forwarding",
     lambda j: {"interface": "usb0", "protocol": "udp", "dport": "5000",
                "destination": "192.168.10.30", "destination_port": "5001"} in j),
    ("/port_forwarding_delete", {"delete_pf": "usb0,tcp,8080,192.168.10.20,80"},
     "/api/port_forwarding", lambda j: j == []),
    ("/connection_down", {"con_uuid": U_WIFI}, "/api/connections",
     lambda j: state(j, U_WIFI) == ""),
    ("/wwan_disconnect", {}, "/api/connections", lambda j: state(j, U_GSM) == ""),
    ("/time_zone_setup", {"timezone": "Asia/Tokyo"}, "/api/time/timezone",
     lambda j: j == {"timezone": "Asia/Tokyo"}),
]


@pytest.mark.parametrize("path,form,api,done", FORMS, ids=[f[0] for f in FORMS])
def test_each_form_changes_what_is_read_next(demo, path, form, api, done):
    srv, c, rest = demo
    assert not done(c.get(api, headers=rest).json())
    r = c.post(path, form=form)
    assert r.status == 303, r
    assert done(c.get(api, headers=rest).json())


def test_a_connection_taken_down_comes_up_again_and_a_deleted_one_is_gone(demo):
    srv, c, rest = demo
    for path, expected in (("/connection_down", ""), ("/connection_up", "activated")):
        assert c.post(path, form={"con_uuid": U_WIFI}).status == 303
        assert state(c.get("/api/connections", headers=rest).json(), U_WIFI) == expected
    assert c.post("/connection_delete", form={"con_uuid": U_WIFI}).status == 303
    uuids = [x["uuid"] for x in c.get("/api/connections", headers=rest).json()["connections"]]
    assert U_WIFI not in uuids and U_GSM in uuids


def test_update_page_has_no_initial_setup_notice(demo):
    srv, c, rest = demo
    page = c.get("/swu")
    assert page.status == 200 and "initial_setup.swu" not in page.text


@pytest.mark.parametrize("image,last,count", [
    (CPIO, "SUCCESS: the update is installed; it takes effect at the next reboot", 8),
    (b"<html>not an update</html>", "Software update FAILED", 1),
])
def test_update_streams_progress_and_ends_by_what_was_uploaded(demo, image, last, count):
    srv, c, rest = demo
    messages, _ = ws.session(srv, "/swu_ws", c, send=["file", image, "END_OF_FILE"])
    assert messages[-1] == "swupdate exited"
    lines = [m.rstrip("\n") for m in messages[:-1]]
    assert lines[-1] == last
    assert len(lines) > count
    latest = ws.session(srv, "/swu_ws", c, send=["latest_log"])[0]
    assert latest and last.split(":")[0] in latest[0]


def test_the_modem_is_one_story_on_every_page(demo):
    srv, c, rest = demo
    wwan = c.get("/wwan").text
    assert "設定可能なWWAN通信モジュールが接続されていません" not in wwan
    assert "接続中" in wwan and "10.64.12.7" in wwan and "internet.example" in wwan
    assert "10.64.12.7" in c.get("/status").text
    ids = c.get("/api/wwan/sms", headers=rest).json()["message_ids"]
    assert ids == ["0", "1"]
    sms = c.get("/api/wwan/sms/1", headers=rest).json()["sms"]
    assert sms["content"]["text"] == "Data plan: 1.2 GB of 3 GB used."

    assert c.post("/wwan_disconnect", form={}).status == 303
    wwan = c.get("/wwan").text
    assert "未接続" in wwan and "10.64.12.7" not in wwan
    assert "10.64.12.7" not in c.get("/status").text


DEMO = [sys.executable, str(Path(__file__).parent / "demo.py")]


def test_a_busy_port_is_named_before_anything_is_built():
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        r = subprocess.run(DEMO + ["--port", str(port), "--check-port"], capture_output=True,
                           text=True, timeout=60)
    assert r.returncode != 0
    assert f"127.0.0.1:{port} is already in use" in r.stderr


def test_interrupt_stops_the_demo_even_when_inherited_as_ignored():
    # As a shell script's background job starts it.
    proc = subprocess.Popen(DEMO + ["--port", str(free_port())], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    try:
        lines = []
        for line in proc.stdout:
            lines.append(line)
            if line.startswith("Ctrl-C stops it"):
                break
        root = next(x.split(": ", 1)[1].strip() for x in lines
                    if x.startswith("simulated device: "))
        assert os.path.isdir(root)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=60) == 0
        assert not os.path.exists(root)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
