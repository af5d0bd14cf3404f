"""The status page against the real binary: every section filled from the
fake device's scripts, the empty forms of each section, the optional eth1
row, and the error page when any step fails."""

import pytest

from fakedevice import browser
from netpages import cells, content, logged_in, parse, registered

NM_LIST = "home:u-home:802-11-wireless:mlan0:activated\nlan:u-lan:802-3-ethernet:eth0:activated\n"
NM_SHOW = "\n".join([
    "connection.id:home", "connection.uuid:u-home", "connection.type:802-11-wireless",
    "802-11-wireless.ssid:Home<Net>", "802-11-wireless-security.key-mgmt:sae",
    "GENERAL.STATE:activated", "GENERAL.IP-IFACE:mlan0", "IP4.ADDRESS[1]:192.168.1.20/24",
    "IP4.GATEWAY:192.168.1.1"]) + "\n"
NM_DEV = "GENERAL.DEVICE:{0}\nGENERAL.TYPE:wifi\nGENERAL.CONNECTION:{0}\n" \
         "GENERAL.CON-PATH:/x\nGENERAL.HWADDR:{1}\nIP4.ADDRESS[1]:{2}\n"
AP_CONFIG = "interface=uap0\nbridge=br_ap\nssid=apnet\nhw_mode=a\nchannel=36\n"
IPTABLES = "\n".join([
    "-A POSTROUTING -o eth0 -j MASQUERADE -m comment --comment vesk-web",
    "-A PREROUTING -i eth1 -p udp -m udp --dport 8080 -j DNAT --to-destination 10.0.0.2:80 "
    "-m comment --comment vesk-web",
]) + "\n"
PS = ('[{"Id":"1","Names":["web"],"Image":"nginx","State":"running",'
      '"Command":["nginx","-g","daemon off;"]}]')


def sections(page):
    main = content(page)
    out = {}
    for block in main.children:
        heads = [c for c in block.children if c.tag == "h2"]
        for h in heads:
            out[h.all_text()] = block
    return out


def rows(block, index=0):
    table = block.find_all("table")[index]
    return [cells(r) for r in table.find_all("tr")[1:]]


# (script, exact arguments or None for the default answer) -> what it prints.
FULL = {
    ("wwan_info.sh", None): {"stdout": "apn.example;user;44010;CHAP;440101234567890;3\n"},
    ("get_address.sh", ("ttyCommModem", "usb0")):
        {"stdout": "10.20.30.40/30;10.20.30.41;8.8.8.8;aa:bb:cc:dd:ee:ff\n"},
    ("get_address.sh", ("eth0", "eth0")):
        {"stdout": "192.168.10.1/24;192.168.10.254;;00:11:22:33:44:55\n"},
    # A script may pass a hardware address on as nmcli's terse form gives it.
    ("get_address.sh", ("eth1", "eth1")): {"stdout": ";;;00\\:11\\:22\\:33\\:44\\:66\n"},
    ("get_address.sh", ("tun0", "tun0")): {"stdout": "10.8.0.6/24;10.8.0.5;;\n"},
    ("nmcli.sh", ("list",)): {"stdout": NM_LIST},
    ("nmcli.sh", ("show", "u-home")): {"stdout": NM_SHOW},
    ("nmcli.sh", ("show_dev", "mlan0")):
        {"stdout": NM_DEV.format("mlan0", "11\\:22\\:33\\:44\\:55\\:66", "192.168.1.20/24")},
    ("nmcli.sh", ("show_dev", "br_ap")):
        {"stdout": NM_DEV.format("br_ap", "22\\:33\\:44\\:55\\:66\\:77", "192.168.50.1/24")},
    ("get_ap_config.sh", None): {"stdout": AP_CONFIG},
    ("dhcp_info.sh", None): {"stdout": "eth1,,192.168.20.10,192.168.20.50,24h\n"
                                       "br_ap,192.168.50.1,192.168.50.10,192.168.50.99,1h\n"},
    ("iptables_info.sh", None): {"stdout": IPTABLES},
    ("podman.sh", None): {"stdout": PS},
    ("vpn_info.sh", None): {"stdout": "  office vpn \n"},
}


def stub_all(device, **changed):
    """Every script of the full device; `changed` replaces the answers of
    FULL's keys, given as "script args..." (a stub's first rule wins, so an
    answer cannot be replaced afterwards)."""
    replaced = {tuple(k.split(" ", 1)) if " " in k else (k,): v for k, v in changed.items()}
    for (name, args), answer in FULL.items():
        key = (name, " ".join(args)) if args else (name,)
        answer = replaced.get(key, answer)
        device.stub(name, args=list(args) if args else None, **answer)


@pytest.fixture
def full(device):
    registered(device)
    device.add_interface("usb0")
    device.add_interface("eth1")
    device.write("/etc/hostapd/hostapd.conf", "interface=uap0\n")
    return device


def test_every_section(full):
    stub_all(full)
    srv = full.start()
    r = logged_in(srv).get("/status")
    assert r.status == 200, r
    assert parse(r.text).find("title").all_text() == "状態一覧"
    s = sections(r.text)
    assert list(s) == ["WWAN情報", "WLAN情報", "LAN情報", "DHCPサーバー情報", "NAT情報",
                       "ポートフォワーディング情報", "VPN情報", "コンテナ情報"]
    wwan = s["WWAN情報"].find("div", **{"class": "status"})
    assert wwan.find("p").all_text() == "接続状態： 接続中"
    assert rows(wwan) == [["apn.example", "user", "CHAP", "44010", "440101234567890"]]
    assert rows(wwan, 1) == [["10.20.30.40", "255.255.255.252", "10.20.30.41", "usb0"]]
    wlan = s["WLAN情報"].find("div", **{"class": "status"})
    assert [h.all_text() for h in wlan.find_all("h3")] == ["クライアントモード", "アクセスポイントモード"]
    assert wlan.find("p").all_text() == "接続状態： 接続中"
    assert [rows(wlan, i) for i in range(4)] == [
        [["Home<Net>", "WPA3", "mlan0"]],
        [["192.168.1.20/24", "192.168.1.1", "11:22:33:44:55:66"]],
        [["apnet", "5GHz", "36"]],
        [["192.168.50.1/24", "uap0"]]]
    assert "Home&lt;Net&gt;" in r.text
    # Hardware addresses as people write them, not in nmcli's terse form.
    assert "\\" not in r.text
    assert rows(s["LAN情報"]) == [
        ["192.168.10.1", "255.255.255.0", "192.168.10.254", "eth0", "00:11:22:33:44:55"],
        ["--", "--", "--", "eth1", "00:11:22:33:44:66"]]
    assert rows(s["DHCPサーバー情報"]) == [
        ["--", "192.168.20.10〜192.168.20.50", "24h", "eth1"],
        ["192.168.50.1", "192.168.50.10〜192.168.50.99", "1h", "br_ap"]]
    nat_block = s["NAT情報"]
    assert rows(nat_block, 0) == [["eth0"]]
    assert rows(nat_block, 1) == [["eth1", "udp", "8080", "10.0.0.2", "80"]]
    vpn = s["VPN情報"].find("div", **{"class": "status"})
    assert [p.all_text() for p in vpn.find_all("p")] == ["設定名： office vpn", "接続状態： 接続中"]
    assert rows(vpn) == [["10.8.0.6", "255.255.255.0", "10.8.0.5"]]
    assert rows(s["コンテナ情報"]) == [["web", "nginx", "nginx -g daemon off;", "running"]]


def test_empty_device(device):
    registered(device)
    device.stub("wwan_info.sh", stdout="\n")
    device.stub("get_address.sh", stdout=";;;\n")
    device.stub("nmcli.sh", args=["list"], stdout="lan:u-lan:802-3-ethernet:eth0:activated\n")
    device.stub("dhcp_info.sh", stdout="")
    device.stub("iptables_info.sh", stdout="")
    device.stub("podman.sh", stdout="[]")
    device.stub("vpn_info.sh", stdout=" \n")
    srv = device.start()
    r = logged_in(srv).get("/status")
    assert r.status == 200, r
    s = sections(r.text)
    wwan = s["WWAN情報"]
    assert wwan.find("p").all_text() == "接続状態： 未接続"
    assert rows(wwan) == [["--"] * 5]
    assert rows(wwan, 1) == [["--", "--", "--", "--"]]  # no cellular interface
    wlan = s["WLAN情報"]
    assert wlan.find("p").all_text() == "接続状態： 未接続"
    assert [rows(wlan, i) for i in range(4)] == [[["--"] * 3], [["--"] * 3], [["--"] * 3],
                                                 [["--"] * 2]]
    assert rows(s["LAN情報"]) == [["--", "--", "--", "eth0", "--"]]
    assert rows(s["DHCPサーバー情報"]) == [["--"] * 4]
    assert rows(s["NAT情報"], 0) == [["--"]]
    assert rows(s["NAT情報"], 1) == [["--"] * 5]
    vpn = s["VPN情報"]
    assert [p.all_text() for p in vpn.find_all("p")] == ["設定名： 未設定", "接続状態： 未接続"]
    assert rows(s["コンテナ情報"]) == [["--"] * 4]
    assert [c["args"] for c in device.calls("get_address.sh")] == [
        ["ttyCommModem", "--"], ["eth0", "eth0"], ["tun0", "tun0"]]


@pytest.mark.parametrize("script, stub, message", [
    ("vpn_info.sh", {"exit": 1, "stderr": "no vpn\n"},
     'Command ["vpn_info.sh"] failed with exit status: 1:\nstderr:\nno vpn\n\nstdout:\n'),
    ("wwan_info.sh", {"exit": 2}, "Could not get wwan info."),
    ("podman.sh", {"stdout": "{"}, "Could not parse container info json. "),
])
def test_a_failing_step_shows_the_error_page(full, script, stub, message):
    stub_all(full, **{script: stub})
    srv = full.start()
    r = logged_in(srv).get("/status")
    assert r.status == 500
    assert parse(r.text).find("pre").all_text().startswith(message)


def test_wireless_link_without_an_address(full):
    stub_all(full, **{
        "nmcli.sh show u-home": {"stdout": "\n".join(
            line for line in NM_SHOW.splitlines() if not line.startswith("IP4.")) + "\n"},
        "nmcli.sh show_dev mlan0": {"stdout": NM_DEV.format("mlan0", "11\\:22\\:33\\:44\\:55\\:66", "")}})
    srv = full.start()
    wlan = sections(logged_in(srv).get("/status").text)["WLAN情報"]
    assert wlan.find("p").all_text() == "接続状態： 未接続"
    assert [rows(wlan, i) for i in range(2)] == [
        [["Home<Net>", "WPA3", "mlan0"]], [["--", "--", "11:22:33:44:55:66"]]]


def test_tun0_address_must_be_readable(full):
    stub_all(full, **{"get_address.sh tun0 tun0": {"stdout": "garbage;;;\n"}})
    srv = full.start()
    r = logged_in(srv).get("/status")
    assert r.status == 500
    assert parse(r.text).find("pre").all_text() == "Invalid IP Address."


def test_login_and_guard(full):
    stub_all(full)
    srv = full.start()
    r = srv.client().get("/status")
    assert (r.status, r.header("Location")) == (303, "/")
    srv.stop()
    full.write("/etc/korvane/vesk_web/customize.json",
               '{"header_title":"T","color":"c","side_menu":[{"href_path":"./status","text":"",'
               '"icon_path":"","description":""}]}')
    srv = full.start()
    r = srv.client().get("/status")
    assert r.header("Location") == "/top"
    assert logged_in(srv).get("/status").header("Location") == "/top"


def test_page_in_browser(full, tmp_path_factory):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    stub_all(full)
    srv = full.start()
    shots = tmp_path_factory.mktemp("shots")
    out = browser.run_page(None, [
        {"goto": srv.base_url + "/"},
        {"fill": ["#password", "correct horse"]},
        {"click": "button[type=submit]"},
        {"wait_url": "/top"},
        {"viewport": [1366, 768]},
        {"goto": srv.base_url + "/status"},
        {"screenshot": str(shots / "status.png")},
        {"viewport": [390, 844]},
        {"screenshot": str(shots / "status_phone.png")},
        {"eval": "document.querySelectorAll('.contents .status table').length"},
    ])
    print("screenshots in", shots)
    assert "error" not in out, out.get("error")
    assert out["page_errors"] == []
    assert out["results"] == [12]
