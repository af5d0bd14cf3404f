"""WLAN page, forms and REST routes against the real binary: each request's
helper-script argument vector and its answer, failing scripts, refused names,
missing credentials, the WLAN state read from NetworkManager and hostapd, and
the page in a browser."""

import json
import time

import pytest

from fakedevice import SOURCE_DIR, browser
from netpages import cells, content, logged_in, parse, registered, token

U_HOME = "11111111-1111-4111-8111-111111111111"
U_CAFE = "22222222-2222-4222-8222-222222222222"
U_WIRED = "33333333-3333-4333-8333-333333333333"
HOSTILE = "<img src=x onerror=window.__pwned=1>"

LIST = "\n".join([
    f"home:{U_HOME}:802-11-wireless:wlan0:activated",
    f"wired:{U_WIRED}:802-3-ethernet:eth0:activated",
    f"cafe:{U_CAFE}:802-11-wireless::",
]) + "\n"

SHOW_HOME = "\n".join([
    "connection.id:home",
    f"connection.uuid:{U_HOME}",
    "connection.type:802-11-wireless",
    "connection.autoconnect:yes",
    "802-11-wireless.ssid:Home <Net>",
    "802-11-wireless-security.key-mgmt:sae",
    "802-11-wireless-security.psk:<hidden>",
    "GENERAL.STATE:activated",
    "GENERAL.IP-IFACE:wlan0",
    "IP4.ADDRESS[1]:192.168.1.20/24",
    "IP4.GATEWAY:192.168.1.1",
]) + "\n"

SHOW_CAFE = "\n".join([
    "connection.id:cafe",
    f"connection.uuid:{U_CAFE}",
    "connection.type:802-11-wireless",
    "connection.autoconnect:no",
    "802-11-wireless.ssid:Cafe",
]) + "\n"

SHOW_DEV_WLAN0 = "\n".join([
    "GENERAL.DEVICE:wlan0",
    "GENERAL.TYPE:wifi",
    "GENERAL.HWADDR:AA:BB:CC:DD:EE:FF",
    "GENERAL.CONNECTION:home",
    "GENERAL.CON-PATH:/org/freedesktop/NetworkManager/ActiveConnection/3",
]) + "\n"

SCAN = "\n".join([
    "home:82:AA\\:BB\\:CC\\:00\\:00\\:01:36:270 Mbit/s:WPA2",
    f"{HOSTILE}:40:AA\\:BB\\:CC\\:00\\:00\\:02:6:54 Mbit/s:WPA2",
    "home:20:AA\\:BB\\:CC\\:00\\:00\\:03:1:54 Mbit/s:WPA2",
    "a\\:b:3:AA\\:BB\\:CC\\:00\\:00\\:04:11:54 Mbit/s:",
    "weak:abc:AA\\:BB:1:1:x",
    "too:101:AA\\:BB:1:1:x",
]) + "\r\n"

AP_CONFIG = "\n".join([
    "interface=uap0",
    "bridge=vesk_web_br_ap",
    "hw_mode=a",
    "channel=36",
    "#ssid=old",
    "ssid=Gate=way",
]) + "\n"

SHOW_DEV_BRIDGE = "\n".join([
    "GENERAL.DEVICE:vesk_web_br_ap",
    "GENERAL.TYPE:bridge",
    "GENERAL.CONNECTION:vesk_web_br_ap",
    "GENERAL.CON-PATH:/x/1",
    "IP4.ADDRESS[1]:192.168.2.1/24",
]) + "\n"


def stub_client_state(device):
    device.stub("nmcli.sh", stdout="")
    device.stub("nmcli.sh", args=["list"], stdout=LIST)
    device.stub("nmcli.sh", args=["show", U_HOME], stdout=SHOW_HOME)
    device.stub("nmcli.sh", args=["show", U_CAFE], stdout=SHOW_CAFE)
    device.stub("nmcli.sh", args=["show_dev", "wlan0"], stdout=SHOW_DEV_WLAN0)
    device.stub("nmcli.sh", args=["show_dev", "vesk_web_br_ap"], stdout=SHOW_DEV_BRIDGE)
    device.stub("nmcli.sh", args=["wifi_connect", "home", "password", "secret-pass"],
                stdout="Device 'wlan0' successfully activated with "
                       f"'{U_HOME}'.\n")
    device.stub("get_ssid_list.sh", stdout=SCAN)
    device.stub("get_ap_config.sh", stdout=AP_CONFIG)


@pytest.fixture
def net(device):
    registered(device)
    device.add_interface("wlan0")
    stub_client_state(device)
    srv = device.start(args=["-vvv"], env={"NO_COLOR": "1"})
    return device, srv


def calls(device, *names):
    return [[c["name"]] + c["args"] for c in device.calls() if c["name"] in names]


SCRIPTS = ("nmcli.sh", "wlan_setup.sh", "ap_setup.sh", "ap_delete.sh", "get_ssid_list.sh",
           "get_ap_config.sh")

SETUP = {"essid": "home", "password": "secret-pass", "security": "sae", "method": "auto",
         "ip_addr": "10.0.0.1", "netmask": "255.0.0.0", "gateway_addr": "10.0.0.254",
         "p_dns_addr": "8.8.8.8", "s_dns_addr": "8.8.4.4"}
MANUAL = dict(SETUP, method="manual", ip_addr="192.168.10.20", netmask="255.255.255.0")
AP = {"bridge_addr": "192.168.2.1", "netmask": "255.255.255.0", "hw_mode": "a",
      "channel": "36", "ssid": "Gateway", "wpa_passphrase": "ap-secret-1"}

FORM_CASES = [
    # (path, form, argument vectors)
    ("/wlan_setup", SETUP,
     [["wlan_setup.sh", "home", "sae", "secret-pass", "wlan0", "auto", "--connect"]]),
    ("/wlan_save", SETUP, [["wlan_setup.sh", "home", "sae", "secret-pass", "wlan0", "auto"]]),
    ("/wlan_save", dict(SETUP, essid="-oProxyCommand"),
     [["wlan_setup.sh", "-oProxyCommand", "sae", "secret-pass", "wlan0", "auto"]]),
    ("/wlan_save", MANUAL,
     [["wlan_setup.sh", "home", "sae", "secret-pass", "wlan0", "manual", "-a",
       "192.168.10.20/24", "-g", "10.0.0.254", "-d", "8.8.8.8,8.8.4.4"]]),
    ("/wlan_setup", dict(MANUAL, netmask="", gateway_addr="", p_dns_addr=""),
     [["wlan_setup.sh", "home", "sae", "secret-pass", "wlan0", "manual", "-a",
       "192.168.10.20/32", "--connect"]]),
    ("/wlan_save", dict(MANUAL, netmask="0.0.0.0", s_dns_addr=""),
     [["wlan_setup.sh", "home", "sae", "secret-pass", "wlan0", "manual", "-a",
       "192.168.10.20/0", "-g", "10.0.0.254", "-d", "8.8.8.8"]]),
    ("/wlan_connect", {"con_uuid": U_CAFE, "return_url": "/wlan"}, [["nmcli.sh", "up", U_CAFE]]),
    ("/wlan_disconnect", {"con_uuid": U_HOME}, [["nmcli.sh", "down", U_HOME]]),
    ("/wlan_delete", {"con_uuid": U_CAFE}, [["nmcli.sh", "delete", U_CAFE]]),
    ("/ap_setup", AP,
     [["ap_setup.sh", "vesk_web_br_ap", "192.168.2.1/24", "a", "36", "Gateway", "ap-secret-1",
       "wlan0"]]),
    ("/ap_setup", dict(AP, netmask="", hw_mode="g", channel="x"),
     [["ap_setup.sh", "vesk_web_br_ap", "192.168.2.1/32", "g", "x", "Gateway", "ap-secret-1",
       "wlan0"]]),
    ("/ap_delete", {}, [["ap_delete.sh", "vesk_web_br_ap", "wlan0"]]),
    ("/ap_delete", {"anything": "1"}, [["ap_delete.sh", "vesk_web_br_ap", "wlan0"]]),
]


@pytest.mark.parametrize("path,form,argvs", FORM_CASES)
def test_form_runs_script_and_redirects(net, path, form, argvs):
    device, srv = net
    c = logged_in(srv)
    device.clear_calls()
    r = c.post(path, form=form)
    assert (r.status, r.header("Location")) == (303, "/wlan")
    assert calls(device, *SCRIPTS) == argvs


REFUSED = [
    # (path, form, status, text in the answer)
    ("/wlan_save", dict(SETUP, essid="a\nb"), 500,
     "Invalid SSID: it must not hold control characters"),
    ("/wlan_connect", {"con_uuid": "--help"}, 500, "Invalid connection name"),
    ("/wlan_delete", {"con_uuid": "x\ty"}, 500, "Invalid connection name"),
    ("/ap_setup", dict(AP, ssid="x\ny"), 500, "Invalid SSID"),
    ("/wlan_save", dict(MANUAL, ip_addr="192.168.1.300"), 500,
     "Could not parse addr: 192.168.1.300: invalid IPv4 address syntax"),
    ("/wlan_save", dict(MANUAL, netmask="255.255.0"), 500,
     "Could not parse network: 255.255.0: invalid IPv4 address syntax"),
    ("/wlan_setup", dict(MANUAL, netmask="255.0.255.0"), 500,
     "Could not define network with 192.168.10.20 / 255.0.255.0: invalid prefix"),
    ("/ap_setup", dict(AP, netmask="255.255.0.255"), 500,
     "Could not define network with 192.168.2.1 / 255.255.0.255: invalid prefix"),
    ("/ap_setup", dict(AP, bridge_addr="gw"), 500, "Could not parse addr: gw"),
    ("/wlan_setup", {k: v for k, v in SETUP.items() if k != "s_dns_addr"}, 422,
     "Failed to deserialize form body: missing field `s_dns_addr`"),
    ("/ap_setup", {k: v for k, v in AP.items() if k != "wpa_passphrase"}, 422,
     "Failed to deserialize form body: missing field `wpa_passphrase`"),
    ("/wlan_disconnect", {}, 422, "Failed to deserialize form body: missing field `con_uuid`"),
]


@pytest.mark.parametrize("path,form,status,text", REFUSED)
def test_refused_forms_run_nothing(net, path, form, status, text):
    device, srv = net
    c = logged_in(srv)
    device.clear_calls()
    r = c.post(path, form=form)
    assert r.status == status
    assert text in r.text
    if status == 500:
        assert "<title>エラー</title>" in r.text and "設定できませんでした。" in r.text
    assert calls(device, *SCRIPTS) == []


def test_failing_setup_shows_runner_text_without_the_password(net):
    device, srv = net
    device.stub("wlan_setup.sh", stderr="no such network\n", exit=3)
    c = logged_in(srv)
    r = c.post("/wlan_setup", form=SETUP)
    assert r.status == 500
    pre = parse(r.text).find("pre").all_text()
    assert pre == ('Command ["wlan_setup.sh", "home", "sae", "***", "wlan0", "auto", '
                   '"--connect"] failed with exit status: 3:\nstderr:\nno such network\n'
                   '\nstdout:\n')
    # The script still got it; no log line holds it.
    assert calls(device, "wlan_setup.sh")[-1][3] == "secret-pass"
    assert "secret-pass" not in srv.log() and "secret-pass" not in r.text

    device.stub("ap_setup.sh", exit=1)
    r = c.post("/ap_setup", form=AP)
    assert r.status == 500
    assert '"Gateway", "***", "wlan0"]' in parse(r.text).find("pre").all_text()
    assert "ap-secret-1" not in srv.log() + r.text


def test_without_wlan_interfaces_nothing_runs(device):
    registered(device)
    stub_client_state(device)
    srv = device.start()
    c = logged_in(srv)
    device.clear_calls()
    for path, form in [("/ap_setup", AP), ("/ap_delete", {}), ("/wlan_setup", SETUP)]:
        r = c.post(path, form=form)
        assert r.status == 500, path
        assert parse(r.text).find("pre").all_text() == "Could not find wlan network interface."
    r = srv.client().delete("/api/wlan/ap", headers=token(device, "NetworkAdmin"))
    assert (r.status, r.json()) == (500, {"error": "Could not find wlan network interface."})
    assert calls(device, *SCRIPTS) == []


def test_ap_interface_prefers_uap0(net):
    device, srv = net
    srv.shell("mkdir /sys/class/net/uap0")
    device.clear_calls()
    r = logged_in(srv).post("/ap_delete", form={})
    assert r.status == 303
    assert calls(device, "ap_delete.sh") == [["ap_delete.sh", "vesk_web_br_ap", "uap0"]]


# --- the WLAN page ------------------------------------------------------------------

def test_client_page(net):
    device, srv = net
    c = logged_in(srv)
    device.clear_calls()
    r = c.get("/wlan")
    assert r.status == 200
    nm = [a for a in calls(device, "nmcli.sh")]
    assert calls(device, "get_ssid_list.sh") == [["get_ssid_list.sh", "--no-rescan"]]
    assert sorted(map(tuple, nm)) == sorted([
        ("nmcli.sh", "list"), ("nmcli.sh", "show", U_HOME), ("nmcli.sh", "show", U_CAFE),
        ("nmcli.sh", "show_dev", "wlan0")])
    assert calls(device, "get_ap_config.sh") == []  # no hostapd.conf
    doc = parse(r.text)
    assert doc.find("title").all_text() == "WLAN設定"
    main = content(r.text)
    assert [h.all_text() for h in main.find_all("h3")][:1] == ["現在クライアントモードで使用中です"]
    modes = main.find("form", name="mode_form").find_all("input")
    assert [(m.get("id"), m.get("value"), "checked" in m.attrs) for m in modes] == [
        ("sta-0", "sta", True), ("ap-0", "ap", False)]
    sta = main.find("div", id="sta_setting")
    assert "接続状態： 接続中" in sta.all_text()
    tables = sta.find_all("table")
    assert cells(tables[0].find_all("tr")[1]) == ["Home <Net>", "WPA3"]
    assert cells(tables[1].find_all("tr")[1]) == ["192.168.1.20/24", "192.168.1.1", "wlan0"]
    assert sta.find("td", id="wlan_con_ssid").all_text() == "Home <Net>"
    assert sta.find("input", name="con_uuid", type="hidden").get("value") == U_HOME
    disconnect = sta.find("button", formaction="./wlan_disconnect")
    assert disconnect.classes() == ["delete"] and "disabled" not in disconnect.attrs
    # Saved profiles sorted by SSID bytes.
    rows = tables[2].find_all("tr")
    assert [cells(x)[1:] for x in rows[1:]] == [["Cafe", "no"], ["Home <Net>", "yes"]]
    radios = tables[2].find_all("input", type="radio")
    assert [(x.get("value"), "checked" in x.attrs) for x in radios] == [
        (U_CAFE, True), (U_HOME, False)]
    buttons = [(b.all_text(), b.get("formaction"), "disabled" in b.attrs)
               for b in sta.find("div", **{"class": "button"}).find_all("button")]
    assert buttons == [("接続", "./wlan_connect", False), ("設定を編集", "./connection_setup", False),
                       ("設定を削除", "./wlan_delete", False)]
    # The chooser: repeated SSIDs once (the first one's grade), hostile names as text.
    items = sta.find("div", id="essid_dropdown").find_all("div", **{"class": "item"})
    got = [(i.find("input").get("value"), i.find("input").get("id"), i.find("img").get("src"),
            i.find("label").all_text()) for i in items]
    assert got == [
        ("home", "essid-home", "static/wlan/images/wlan_signal-4.png", "home"),
        (HOSTILE, "essid-" + HOSTILE, "static/wlan/images/wlan_signal-2.png", HOSTILE),
        ("a:b", "essid-a:b", "static/wlan/images/wlan_signal-0.png", "a:b"),
    ]
    assert HOSTILE not in r.text
    ap = main.find("div", id="ap_setting")
    assert [cells(t.find_all("tr")[1]) for t in ap.find_all("table")] == [["--", "--", "--"],
                                                                           ["--", "--"]]
    assert ap.find("form", action="./ap_delete").find("button").classes() == ["disabled"]
    assert doc.find("script", src="../static/wlan/js/wlan.js") is not None


def test_access_point_page(net):
    device, srv = net
    srv.shell("mkdir -p /etc/hostapd && echo 'interface=uap0' > /etc/hostapd/hostapd.conf")
    device.clear_calls()
    r = logged_in(srv).get("/wlan")
    assert r.status == 200
    assert calls(device, "get_ap_config.sh") == [["get_ap_config.sh"]]
    assert ["nmcli.sh", "show_dev", "vesk_web_br_ap"] in calls(device, "nmcli.sh")
    main = content(r.text)
    assert [h.all_text() for h in main.find_all("h3")][:2] == [
        "現在アクセスポイントモードで使用中です", "現在クライアントモードで使用中です"]
    modes = main.find("form", name="mode_form").find_all("input")
    assert ["checked" in m.attrs for m in modes] == [False, True]
    sta = main.find("div", id="sta_setting")
    assert [h.all_text() for h in sta.find_all("h3")] == [
        "アクセスポイントモードで使用中のためクライアントの設定はできません"]
    assert sta.find("form") is None
    ap = main.find("div", id="ap_setting")
    assert [cells(t.find_all("tr")[1]) for t in ap.find_all("table")] == [
        ["Gate=way", "5GHz", "36"], ["192.168.2.1/24", "uap0"]]
    assert ap.find("form", action="./ap_delete").find("button").classes() == ["delete"]


def test_page_without_profiles_or_connection(net):
    device, srv = net
    device.reset_stub("nmcli.sh")
    device.stub("nmcli.sh", args=["list"], stdout=f"wired:{U_WIRED}:802-3-ethernet:eth0:activated\n")
    r = logged_in(srv).get("/wlan")
    assert r.status == 200
    sta = content(r.text).find("div", id="sta_setting")
    assert "接続状態： 未接続" in sta.all_text()
    assert cells(sta.find_all("table")[1].find_all("tr")[1]) == ["--", "--", "wlan0"]
    for b in sta.find_all("button")[:4]:
        assert b.classes() == ["disabled"] and "disabled" in b.attrs, b.all_text()


@pytest.mark.parametrize("stub,error", [
    ({"name": "get_ssid_list.sh", "exit": 2, "stderr": "radio off\n"},
     'Command ["get_ssid_list.sh", "--no-rescan"] failed with exit status: 2:\nstderr:\n'
     'radio off\n\nstdout:\n'),
    ({"name": "nmcli.sh", "args": ["list"], "stdout": ""}, "line did not have 5 fields: "),
    ({"name": "get_ap_config.sh", "exit": 1},
     'Command ["get_ap_config.sh"] failed with exit status: 1:\nstderr:\n\nstdout:\n'),
])
def test_page_failures_show_the_error_page(net, stub, error):
    device, srv = net
    srv.shell("mkdir -p /etc/hostapd && touch /etc/hostapd/hostapd.conf")
    name = stub.pop("name")
    device.reset_stub(name)
    device.stub(name, **stub)
    r = logged_in(srv).get("/wlan")
    assert r.status == 500
    assert parse(r.text).find("pre").all_text() == error


def test_show_runs_are_concurrent_and_failures_dropped(net):
    device, srv = net
    device.reset_stub("nmcli.sh")
    device.stub("nmcli.sh", args=["list"], stdout=LIST)
    device.stub("nmcli.sh", args=["show", U_HOME], stdout=SHOW_HOME, delay=5)
    device.stub("nmcli.sh", args=["show", U_CAFE], stdout=SHOW_CAFE, delay=5)
    device.stub("nmcli.sh", args=["show_dev", "wlan0"], exit=1)
    c = logged_in(srv)
    device.clear_calls()
    r = c.get("/wlan")
    assert r.status == 200
    shows = [x for x in device.calls("nmcli.sh") if x["args"][0] == "show"]
    assert len(shows) == 2
    # One after the other they would start at least 5 seconds apart.
    assert abs(shows[0]["time"] - shows[1]["time"]) < 5
    # A failed device read only leaves the hardware address out.
    sta = content(r.text).find("div", id="sta_setting")
    assert cells(sta.find_all("table")[1].find_all("tr")[1]) == [
        "192.168.1.20/24", "192.168.1.1", "wlan0"]

    device.reset_stub("nmcli.sh")
    device.stub("nmcli.sh", args=["list"], stdout=LIST)
    device.stub("nmcli.sh", args=["show", U_CAFE], stdout=SHOW_CAFE)
    device.stub("nmcli.sh", args=["show", U_HOME], exit=4)
    r = c.get("/wlan")
    sta = content(r.text).find("div", id="sta_setting")
    assert "接続状態： 未接続" in sta.all_text()
    assert [cells(x)[1:] for x in sta.find_all("table")[2].find_all("tr")[1:]] == [["Cafe", "no"]]


def test_wlan_scan_lists_every_network(net):
    device, srv = net
    c = logged_in(srv)
    device.clear_calls()
    r = c.get("/wlan_scan")
    assert r.status == 200 and r.header("Content-Type") == "application/json"
    assert r.text == json.dumps([{"id": "home", "strength": 4}, {"id": HOSTILE, "strength": 2},
                                 {"id": "home", "strength": 1}, {"id": "a:b", "strength": 0}],
                                separators=(",", ":"), ensure_ascii=False)
    assert calls(device, *SCRIPTS) == [["get_ssid_list.sh"]]

    device.stub("get_ssid_list.sh", exit=5)
    r = c.get("/wlan_scan")
    assert r.status == 500
    assert r.json()["error"].startswith('Command ["get_ssid_list.sh"] failed with exit status: 5')


def test_pages_need_login(net):
    device, srv = net
    c = srv.client()
    device.clear_calls()
    for method, path, form in [("GET", "/wlan", None), ("GET", "/wlan_scan", None),
                               ("POST", "/wlan_setup", SETUP), ("POST", "/ap_delete", {}),
                               ("POST", "/wlan_connect", {"con_uuid": U_HOME})]:
        r = c.request(method, path, form=form)
        assert (r.status, r.header("Location")) == (303, "/"), path
    assert calls(device, *SCRIPTS) == []


def test_hidden_menu_entry_guards_pages_and_rest(device):
    registered(device)
    device.add_interface("wlan0")
    menu = [{"href_path": "./wlan", "text": "", "icon_path": "", "description": ""},
            {"href_path": "./top", "text": "トップ", "icon_path": "", "description": ""}]
    device.write("/etc/korvane/vesk_web/customize.json",
                 json.dumps({"header_title": "T", "side_menu": menu, "color": ""}))
    srv = device.start()
    c = logged_in(srv)
    for method, path in [("GET", "/wlan"), ("GET", "/wlan_scan"), ("POST", "/ap_delete"),
                         ("GET", "/api/wlan/scan"), ("DELETE", "/api/wlan/ap")]:
        r = c.request(method, path)
        assert (r.status, r.header("Location")) == (307, "/top"), path
    assert calls(device, *SCRIPTS) == []


# --- REST -------------------------------------------------------------------------

SCAN_ITEMS = [
    {"id": "home", "signal": 82, "bssid": "AA:BB:CC:00:00:01", "chan": 36, "rate": "270 Mbit/s",
     "security": "WPA2"},
    {"id": HOSTILE, "signal": 40, "bssid": "AA:BB:CC:00:00:02", "chan": 6, "rate": "54 Mbit/s",
     "security": "WPA2"},
    {"id": "home", "signal": 20, "bssid": "AA:BB:CC:00:00:03", "chan": 1, "rate": "54 Mbit/s",
     "security": "WPA2"},
    {"id": "a:b", "signal": 3, "bssid": "AA:BB:CC:00:00:04", "chan": 11, "rate": "54 Mbit/s",
     "security": ""},
    {"id": "too", "signal": 101, "bssid": "AA:BB", "chan": 1, "rate": "1", "security": "x"},
]
FORM = {"Content-Type": "application/x-www-form-urlencoded"}

REST_CASES = [
    # (permission, method, path, json body / form / None, argument vectors, status, answer)
    ("NetworkView", "GET", "/api/wlan/scan", {}, [["get_ssid_list.sh"]], 200, SCAN_ITEMS),
    ("NetworkView", "GET", "/api/wlan/scan?rescan=false", "form",
     [["get_ssid_list.sh", "--no-rescan"]], 200, SCAN_ITEMS),
    ("Admin", "GET", "/api/wlan/scan", {"rescan": True}, [["get_ssid_list.sh"]], 200, SCAN_ITEMS),
    ("NetworkView", "GET", "/api/wlan/scan", None, [], 500,
     {"error": "`content-type` must be set (application/json or "
               "application/x-www-form-urlencoded)"}),
    ("NetworkView", "GET", "/api/wlan/scan", {"rescan": True, "x": 1}, [], 500, None),
    ("NetworkAdmin", "POST", "/api/wlan/connect", {"ssid": "home", "passphrase": "secret-pass"},
     [["nmcli.sh", "wifi_connect", "home", "password", "secret-pass"]], 200, {"uuid": U_HOME}),
    ("NetworkAdmin", "POST", "/api/wlan/connect",
     {"ssid": "cafe", "interface": "wlan0", "bssid": "AA:BB", "hidden": False},
     [["nmcli.sh", "wifi_connect", "cafe", "ifname", "wlan0", "bssid", "AA:BB", "hidden", "no"]],
     500, {"error": "Connected, but could not get uuid"}),
    ("NetworkAdmin", "POST", "/api/wlan/connect", {"ssid": "-x"},
     [["nmcli.sh", "wifi_connect", "-x"]], 500, {"error": "Connected, but could not get uuid"}),
    ("NetworkAdmin", "POST", "/api/wlan/connect", {"ssid": "-as", "passphrase": "secret-pass"},
     [], 500, {"error": "Invalid SSID: nmcli would read it as its option --ask"}),
    ("NetworkAdmin", "POST", "/api/wlan/connect", {"ssid": "a", "interface": "--all"}, [], 500,
     {"error": "Invalid interface name: it must not begin with \"-\", hold \"/\" or control characters, or be \".\" or \"..\""}),
    ("NetworkAdmin", "POST", "/api/wlan/ap",
     {"ssid": "Gw", "passphrase": "ap-secret-1", "bridge_addr": "192.168.2.1/24", "channel": 36},
     [["ap_setup.sh", "vesk_web_br_ap", "192.168.2.1/24", "a", "36", "Gw", "ap-secret-1",
       "wlan0"]], 200, None),
    ("NetworkAdmin", "POST", "/api/wlan/ap",
     {"ssid": "Gw", "passphrase": "p", "bridge_addr": "b", "channel": 19, "interface": "uap1"},
     [["ap_setup.sh", "vesk_web_br_ap", "b", "g", "19", "Gw", "p", "uap1"]], 200, None),
    ("NetworkAdmin", "POST", "/api/wlan/ap",
     {"ssid": "Gw", "passphrase": "p", "bridge_addr": "10.0.0.1", "channel": 20},
     [["ap_setup.sh", "vesk_web_br_ap", "10.0.0.1", "a", "20", "Gw", "p", "wlan0"]], 200, None),
    ("NetworkAdmin", "POST", "/api/wlan/ap",
     {"ssid": "Gw", "passphrase": "p", "bridge_addr": "10.0.0.1", "hw_mode": "g"},
     [["ap_setup.sh", "vesk_web_br_ap", "10.0.0.1", "g", "0", "Gw", "p", "wlan0"]], 200, None),
    ("NetworkAdmin", "POST", "/api/wlan/ap",
     {"ssid": "Gw", "passphrase": "p", "bridge_addr": "10.0.0.1", "channel": 0}, [], 500,
     {"error": "At least either hw_mode or channel must be set"}),
    ("NetworkAdmin", "POST", "/api/wlan/ap",
     {"ssid": "Gw", "wpa_passphrase": "p", "bridge_addr": "10.0.0.1", "channel": 1}, [], 500, None),
    ("NetworkAdmin", "DELETE", "/api/wlan/ap", None,
     [["ap_delete.sh", "vesk_web_br_ap", "wlan0"]], 200, None),
    ("NetworkAdmin", "DELETE", "/api/wlan/ap", {},
     [["ap_delete.sh", "vesk_web_br_ap", "wlan0"]], 200, None),
    ("NetworkAdmin", "DELETE", "/api/wlan/ap", {"interface": "uap0"},
     [["ap_delete.sh", "vesk_web_br_ap", "uap0"]], 200, None),
]


@pytest.mark.parametrize("permission,method,path,body,argvs,status,answer", REST_CASES)
def test_rest_routes(net, permission, method, path, body, argvs, status, answer):
    device, srv = net
    device.clear_calls()
    headers = token(device, permission)
    if body == "form":
        r = srv.client().request(method, path, headers=dict(headers, **FORM))
    else:
        r = srv.client().request(method, path, json=body, headers=headers)
    assert r.status == status, r.text
    if status == 200 and answer is None:
        assert r.body == b""
    elif answer is not None:
        assert r.header("Content-Type") == "application/json"
        assert r.json() == answer
    else:
        assert "error" in r.json()
    assert calls(device, *SCRIPTS) == argvs


def test_rest_failing_script_masks_the_passphrase(net):
    device, srv = net
    device.stub("nmcli.sh", args=["wifi_connect", "cafe", "password", "cafe-pass"],
                stderr="Secrets were required\n", exit=4)
    r = srv.client().post("/api/wlan/connect", json={"ssid": "cafe", "passphrase": "cafe-pass"},
                          headers=token(device, "NetworkAdmin"))
    assert r.status == 500
    assert r.json() == {"error": 'Command ["nmcli.sh", "wifi_connect", "cafe", "password", "***"] '
                                 'failed with exit status: 4:\nstderr:\nSecrets were required\n'
                                 '\nstdout:\n'}
    assert "cafe-pass" not in srv.log()


@pytest.mark.parametrize("ssid", ["-=HOME=-", "--Guest--"])
def test_rest_connects_to_a_network_named_with_leading_dashes(net, ssid):
    # Through the shipped nmcli.sh down to nmcli itself.
    device, srv = net
    device.install_script("nmcli.sh", SOURCE_DIR / "vesk-web" / "scripts" / "nmcli.sh")
    device.stub("nmcli", stdout=f"Device 'wlan0' successfully activated with '{U_CAFE}'.\n")
    device.clear_calls()
    r = srv.client().post("/api/wlan/connect", json={"ssid": ssid, "passphrase": "-Tokyo2024!"},
                          headers=token(device, "NetworkAdmin"))
    assert (r.status, r.json()) == (200, {"uuid": U_CAFE}), r.text
    assert [c["args"] for c in device.calls("nmcli")] == [
        ["device", "wifi", "connect", ssid, "password", "-Tokyo2024!"]]


@pytest.mark.parametrize("method,path", [
    ("GET", "/api/wlan/scan"), ("POST", "/api/wlan/connect"), ("POST", "/api/wlan/ap"),
    ("DELETE", "/api/wlan/ap"),
])
def test_rest_without_credentials_is_401_and_runs_nothing(net, method, path):
    device, srv = net
    device.clear_calls()
    r = srv.client().request(method, path, json={"ssid": "x", "passphrase": "y"})
    assert (r.status, r.json()) == (401, {"error": "No auth found"})
    assert calls(device, *SCRIPTS) == []


def test_rest_view_token_cannot_change(net):
    device, srv = net
    device.clear_calls()
    r = srv.client().delete("/api/wlan/ap", headers=token(device, "NetworkView"))
    assert (r.status, r.json()) == (401, {"error": "Invalid token or insufficient access rights"})
    assert calls(device, *SCRIPTS) == []


# --- browser ------------------------------------------------------------------------

FRESH_SCAN = f"{HOSTILE}:90:AA\\:BB:6:54 Mbit/s:WPA2\nfresh-net:50:AA\\:CC:1:54 Mbit/s:WPA2\n"


def test_page_in_browser(net, tmp_path_factory):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    device, srv = net
    # The page comes with the known list; the chooser then fills from a scan.
    device.stub("get_ssid_list.sh", args=[], stdout=FRESH_SCAN)
    shots = tmp_path_factory.mktemp("wlan-shots")
    display = "getComputedStyle(document.getElementById('{}')).display"
    out = browser.run_page(None, [
        {"viewport": [1366, 900]},
        {"goto": srv.base_url + "/"},
        {"fill": ["#password", "correct horse"]},
        {"click": "button[type=submit]"},
        {"wait_url": "/top"},
        {"goto": srv.base_url + "/wlan"},
        {"wait_for": "div[name=nwstats] span"},
        {"eval": display.format("manual_setting")},
        {"screenshot": str(shots / "wlan-1366.png")},
        # The chooser opens on the input and shows the scan once it is in.
        {"click": "#essid"},
        {"wait_for": "label[for='essid-fresh-net']"},
        {"eval": "[...document.querySelectorAll('#essid_dropdown label')].map(l => l.textContent)"},
        {"eval": "document.querySelectorAll('#essid_dropdown img').length"},
        {"eval": "document.querySelector('div[name=nwstats]').textContent"},
        {"eval": display.format("essid_dropdown")},
        {"screenshot": str(shots / "wlan-chooser-1366.png")},
        {"click": "label[for='essid-fresh-net']"},
        {"eval": "document.getElementById('essid').value"},
        {"eval": display.format("essid_dropdown")},
        {"fill": ["#essid", "Cafe"]},
        {"eval": display.format("overwrite_message")},
        {"check": "#manual-0"},
        {"eval": display.format("manual_setting")},
        {"check": "#ap-0"},
        {"eval": display.format("sta_setting") + " + ' ' + " + display.format("ap_setting")},
        {"fill": ["#ssid", "gw"]},
        {"fill": ["#wpa_passphrase", "short"]},
        {"click": "form[action='./ap_setup'] button[type=submit]"},
        {"eval": display.format("input_alert_passphrase") + " + ' ' + " +
         display.format("input_alert_ssid")},
        {"select": ["#hw_mode", "g"]},
        {"eval": "[...document.querySelectorAll('#channel option')].map(o => o.value).join(',')"},
        {"screenshot": str(shots / "wlan-ap-1366.png")},
        {"viewport": [390, 844]},
        {"check": "#sta-0"},
        {"screenshot": str(shots / "wlan-390.png")},
        {"eval": "window.__pwned === undefined && document.documentElement.scrollWidth <= 390"},
        {"eval": "performance.getEntriesByType('resource').map(e => e.name)"},
    ])
    print("screenshots in", shots)
    assert "error" not in out, out.get("error")
    assert out["page_errors"] == []
    # Only failed loads (the top page after login is not built yet).
    assert all("404" in e for e in out["console_errors"]), out["console_errors"]
    (manual_before, labels, images, statusbar, dropdown_open, chosen, dropdown_closed,
     overwrite, manual_after, modes, alerts, channels, safe, loaded) = out["results"]
    # The hostile name's "x" was never fetched as an image.
    assert not [u for u in loaded if u.endswith("/x")], loaded
    assert labels == [HOSTILE, "fresh-net"]
    assert images == 2
    assert "WLAN" in statusbar and "STAモード" in statusbar and "LAN" in statusbar
    assert manual_before == "none" and manual_after == "block"
    assert (dropdown_open, chosen, dropdown_closed) == ("block", "fresh-net", "none")
    assert overwrite == "block"
    assert modes == "none block"
    assert alerts == "block none"
    assert channels == "1,2,3,4,5,6,7,8,9,10,11,12,13"
    assert safe is True
    assert calls(device, "ap_setup.sh") == []
