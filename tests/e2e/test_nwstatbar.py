"""The network status bar fragment, byte for byte, against the real binary:
wired interfaces alone, with a modem, with the Wi-Fi client or access point,
and a failing helper script."""

import json

import pytest

from netpages import logged_in, registered
from test_wlan import AP_CONFIG, stub_client_state

ADDR_UP = "192.168.0.2/24;192.168.0.1;8.8.8.8;00:11:22:33:44:55\n"


def entry(name, value, img=None):
    if img is not None:
        return (f"\n<div><span>{name}</span>{value}\n"
                f"<img src=\"static/nwstatbar/images/signalq_{img}.png\"/></div>\n\n")
    return f"\n<div><span>{name}</span>{value}\n</div>\n\n"


def start(device, modem=False, interfaces=()):
    registered(device)
    if modem:
        device.path("/sys/devices/platform/ec25-reset").mkdir(parents=True)
    for i in interfaces:
        device.add_interface(i)
    device.stub("get_address.sh", args=["eth0", "eth0"], stdout=ADDR_UP)
    device.stub("get_address.sh", stdout="")
    return device.start()


def bar(srv, device=None):
    """GET /nwstatbar for a fresh login; with `device`, only its calls are recorded."""
    c = logged_in(srv)
    if device is not None:
        device.clear_calls()
    return c.get("/nwstatbar")


def test_lan_only(device):
    srv = start(device)
    r = bar(srv, device)
    assert (r.status, r.header("Content-Type")) == (200, "text/html; charset=utf-8")
    assert r.text == entry("LAN", "eth0 up")
    assert [c["name"] for c in device.calls()] == ["get_address.sh"]
    assert device.calls("get_address.sh")[0]["args"] == ["eth0", "eth0"]


def test_second_wired_interface(device):
    srv = start(device, interfaces=["eth1"])
    device.stub("get_address.sh", args=["eth1", "eth1"], stdout=";192.168.0.1;;")
    r = bar(srv, device)
    assert r.text == entry("LAN", "eth0 up / eth1 down")
    assert [c["args"] for c in device.calls("get_address.sh")] == [["eth0", "eth0"],
                                                                   ["eth1", "eth1"]]


@pytest.mark.parametrize("signalq,address,value,level", [
    ("39", "10.0.0.5/8;;;", "接続中", "0"),
    ("40", "10.0.0.5/8", "接続中", "1"),
    ("59", "", "接続なし", "1"),
    ("60", "", "接続なし", "2"),
    ("80", "", "接続なし", "3"),
    ("100", "", "接続なし", "3"),
    ("101", "", "接続なし", None),
    ("-5", "", "接続なし", None),
    ("200", "", "接続なし", None),
    ("abc", "", "接続なし", None),
    ("", "", "接続なし", None),  # an empty field reads as "--"
])
def test_with_modem(device, signalq, address, value, level):
    device.add_interface("usb0")
    device.stub("wwan_info.sh", args=["gsm-ttyCommModem"],
                stdout=f"apn.example;user;44010;PAP;440101234567890;{signalq}\n")
    device.stub("get_address.sh", args=["ttyCommModem", "usb0"], stdout=address)
    srv = start(device, modem=True)
    r = bar(srv)
    assert r.status == 200
    assert r.text == entry("WWAN", value, level) + entry("LAN", "eth0 up")


def test_modem_without_its_interface_asks_with_dashes(device):
    device.stub("wwan_info.sh", stdout="a;b;c;d;e;70\n")
    srv = start(device, modem=True)
    r = bar(srv, device)
    assert r.text == entry("WWAN", "接続なし", "2") + entry("LAN", "eth0 up")
    assert [c["args"] for c in device.calls("get_address.sh")] == [
        ["ttyCommModem", "--"], ["eth0", "eth0"]]


def test_wlan_client_and_access_point(device):
    stub_client_state(device)
    srv = start(device, interfaces=["wlan0"])
    assert bar(srv).text == entry("WLAN", "STAモード") + entry("LAN", "eth0 up")

    srv.shell("mkdir -p /etc/hostapd && touch /etc/hostapd/hostapd.conf")
    assert bar(srv).text == entry("WLAN", "APモード/5GHz") + entry("LAN", "eth0 up")

    device.stub("get_ap_config.sh", stdout="ssid=gw\nhw_mode=n\n")
    assert bar(srv).text == entry("WLAN", "APモード/n") + entry("LAN", "eth0 up")
    device.stub("get_ap_config.sh", stdout="ssid=gw\n")
    assert bar(srv).text == entry("WLAN", "APモード/?") + entry("LAN", "eth0 up")

    srv.shell("rm /etc/hostapd/hostapd.conf")
    device.reset_stub("nmcli.sh")
    device.stub("nmcli.sh", args=["list"], stdout="wired:u1:802-3-ethernet:eth0:activated\n")
    assert bar(srv).text == entry("WLAN", "接続なし") + entry("LAN", "eth0 up")


def test_full_bar_escapes_values(device):
    stub_client_state(device)
    device.stub("get_ap_config.sh", stdout="ssid=gw\nhw_mode=<b>\n")
    device.write("/etc/hostapd/hostapd.conf", AP_CONFIG)
    device.stub("wwan_info.sh", stdout="a;b;c;d;e;85\n")
    device.add_interface("ppp0")
    device.stub("get_address.sh", args=["ttyCommModem", "ppp0"], stdout="100.64.0.9/10")
    srv = start(device, modem=True, interfaces=["wlan0", "eth1"])
    r = bar(srv)
    assert r.text == (entry("WWAN", "接続中", "3") + entry("WLAN", "APモード/&lt;b&gt;") +
                      entry("LAN", "eth0 up / eth1 down"))


@pytest.mark.parametrize("setup,error", [
    ({"get_address.sh": {"args": ["eth0", "eth0"], "exit": 1}}, "Could not get current address."),
    ({"get_address.sh": {"args": ["eth0", "eth0"], "stdout": "300.1.1.1/24"}},
     "Invalid IP Address."),
    ({"wwan_info.sh": {"exit": 2}}, "Could not get wwan info."),
    ({"nmcli.sh": {"args": ["list"], "exit": 3}},
     'Command ["nmcli.sh", "list"] failed with exit status: 3:\nstderr:\n\nstdout:\n'),
])
def test_failing_script_answers_json_error(device, setup, error):
    stub_client_state(device)
    for name, rule in setup.items():
        device.reset_stub(name)
        device.stub(name, **rule)
    srv = start(device, modem=True, interfaces=["wlan0"])
    r = bar(srv)
    assert r.status == 500
    assert r.header("Content-Type") == "application/json"
    assert r.json() == {"error": error}


def test_needs_login_but_no_menu_entry(device):
    menu = [{"href_path": "./top", "text": "トップ", "icon_path": "", "description": ""}]
    device.write("/etc/korvane/vesk_web/customize.json",
                 json.dumps({"header_title": "T", "side_menu": menu, "color": ""}))
    srv = start(device)
    r = srv.client().get("/nwstatbar")
    assert (r.status, r.header("Location")) == (303, "/")
    assert bar(srv).text == entry("LAN", "eth0 up")
