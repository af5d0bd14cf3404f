"""Values from a client that would reach a helper script as an option, as an
extra line or as a path outside its place are refused on every route, page
and REST alike, before any script runs; what real users type (secrets that
begin with "-", Japanese names, the tools' own value forms) reaches its script
unchanged."""

import json as jsonlib

import pytest

from fakedevice import FakeDevice
from netpages import logged_in, registered, token
from test_vpn import PageSetup
from test_vpn import headers as vpn_headers
from test_vpn import multipart, page_parts

# Scripts that the refused requests could have reached; none may run.
SCRIPTS = {"dhcp_setup.sh", "dhcp_delete.sh", "ap_setup.sh", "wlan_setup.sh", "nmcli.sh",
           "wwan_setup.sh", "vpn_delete.sh", "vpn_setup.sh", "time_setup.sh",
           "customize_setup.sh", "nat_setup.sh", "nat_delete.sh", "podman.sh", "ntp_setup.sh",
           "swupdate.sh"}

DHCP = {"start_addr": "192.168.1.10", "end_addr": "192.168.1.254", "lease_time": "24h"}
DHCP_FORM = dict(DHCP, interface="eth0")
WLAN = {"essid": "home", "password": "secret-pass", "security": "sae", "method": "manual",
        "ip_addr": "10.0.0.1", "netmask": "255.0.0.0", "gateway_addr": "10.0.0.254",
        "p_dns_addr": "8.8.8.8", "s_dns_addr": "8.8.4.4"}
AP_FORM = {"bridge_addr": "192.168.2.1", "netmask": "255.255.255.0", "hw_mode": "a",
           "channel": "36", "ssid": "Gateway", "wpa_passphrase": "ap-secret-1"}
AP = {"ssid": "Gw", "passphrase": "ap-secret-1", "bridge_addr": "192.168.2.1/24", "channel": 36}
CONNECT = {"ssid": "home", "passphrase": "p", "interface": "wlan0", "bssid": "AA:BB"}
WWAN = {"apn": "internet", "user": "u", "password": "p", "auth_type": "CHAP", "mccmnc": "44010",
        "device": "cdc-wdm0"}
WWAN_FORM = {"apn": "internet", "username": "u", "password": "p", "auth_type": "chap",
             "device": "ttyCommModem", "mccmnc": "44010", "ipv6": "auto"}
NTP_FORM = {"servers": ["pool ntp.example iburst"]}
LF = "ok\ninjected=1"
NEL = "ok\u0085injected=1"  # U+0085, a C1 line end

# (how, method, path, well-formed values, field, bad value, text of the refusal)
CASES = [
    ("rest", "POST", "/api/dhcp/eth0", DHCP, "start_addr", "--help", "Invalid start_addr"),
    ("rest", "POST", "/api/dhcp/eth0", DHCP, "end_addr", LF, "Invalid end_addr"),
    ("rest", "POST", "/api/dhcp/eth0", DHCP, "lease_time", "-1", "Invalid lease_time"),
    ("rest", "POST", "/api/dhcp/eth0", DHCP, "lease_time", "24h\r", "Invalid lease_time"),
    ("rest", "POST", "/api/dhcp/%2E%2E", DHCP, None, None, "Invalid interface name"),
    ("rest", "DELETE", "/api/dhcp/.", None, None, None, "Invalid interface name"),
    ("page", "POST", "/dhcp_setup", DHCP_FORM, "end_addr", "-x", "Invalid end_addr"),
    ("page", "POST", "/dhcp_setup", DHCP_FORM, "lease_time", "24h\ninjected", "Invalid lease_time"),
    ("page", "POST", "/dhcp_setup", DHCP_FORM, "interface", "../eth0", "Invalid interface name"),
    ("page", "POST", "/dhcp_delete", {"interface": "eth0"}, "interface", "..",
     "Invalid interface name"),
    ("page", "POST", "/wlan_setup", WLAN, "security", "--help", "Invalid security"),
    ("page", "POST", "/wlan_save", WLAN, "password", LF, "Invalid password"),
    ("page", "POST", "/wlan_save", WLAN, "method", "-m", "Invalid method"),
    ("page", "POST", "/wlan_save", WLAN, "essid", "x\ry", "Invalid SSID"),
    ("page", "POST", "/wlan_setup", WLAN, "essid", NEL, "Invalid SSID"),
    ("page", "POST", "/wlan_save", WLAN, "gateway_addr", LF, "Invalid gateway_addr"),
    ("page", "POST", "/wlan_save", WLAN, "p_dns_addr", NEL, "Invalid p_dns_addr"),
    ("page", "POST", "/wlan_save", WLAN, "s_dns_addr", "8.8.4.4\n", "Invalid s_dns_addr"),
    ("page", "POST", "/ap_setup", AP_FORM, "channel", "36\n", "Invalid channel"),
    ("page", "POST", "/ap_setup", AP_FORM, "wpa_passphrase", LF, "Invalid passphrase"),
    ("page", "POST", "/ap_setup", AP_FORM, "hw_mode", "g\n", "Invalid hw_mode"),
    ("page", "POST", "/ap_setup", AP_FORM, "ssid", NEL, "Invalid SSID"),
    ("rest", "POST", "/api/wlan/ap", AP, "bridge_addr", "--help", "Invalid bridge_addr"),
    ("rest", "POST", "/api/wlan/ap", AP, "bridge_addr", "192.168.2.1/24\nx",
     "Invalid bridge_addr"),
    ("rest", "POST", "/api/wlan/ap", AP, "passphrase", LF, "Invalid passphrase"),
    ("rest", "POST", "/api/wlan/ap", AP, "hw_mode", "a\r", "Invalid hw_mode"),
    ("rest", "POST", "/api/wlan/ap", AP, "interface", "../wlan0", "Invalid interface name"),
    # In the SSID's place nmcli reads its --ask and --show-secrets, shortened
    # too; nothing else there is an option to it.
    ("rest", "POST", "/api/wlan/connect", CONNECT, "ssid", "-a",
     "Invalid SSID: nmcli would read it as its option --ask"),
    ("rest", "POST", "/api/wlan/connect", CONNECT, "ssid", "--show",
     "Invalid SSID: nmcli would read it as its option --show-secrets"),
    ("rest", "POST", "/api/wlan/connect", CONNECT, "ssid", "home\n", "Invalid SSID"),
    ("rest", "POST", "/api/wlan/connect", CONNECT, "passphrase", LF, "Invalid passphrase"),
    ("rest", "POST", "/api/wlan/connect", CONNECT, "bssid", LF, "Invalid bssid"),
    ("rest", "POST", "/api/wlan/connect", CONNECT, "interface", "a/b", "Invalid interface name"),
    ("rest", "POST", "/api/wwan", WWAN, "apn", "-x", "Invalid apn"),
    ("rest", "POST", "/api/wwan", WWAN, "auth_type", "--help", "Invalid auth_type"),
    ("rest", "POST", "/api/wwan", WWAN, "user", LF, "Invalid user"),
    ("rest", "POST", "/api/wwan", WWAN, "password", LF, "Invalid password"),
    ("rest", "POST", "/api/wwan", WWAN, "mccmnc", "44010\n", "Invalid mccmnc"),
    ("rest", "POST", "/api/wwan", WWAN, "device", "..", "Invalid device name"),
    ("page", "POST", "/wwan_setup", WWAN_FORM, "apn", LF, "Invalid apn"),
    ("page", "POST", "/wwan_setup", WWAN_FORM, "username", LF, "Invalid user"),
    ("page", "POST", "/wwan_setup", WWAN_FORM, "mccmnc", "4401\n", "Invalid mccmnc"),
    ("page", "POST", "/wwan_setup", WWAN_FORM, "ipv6", "--x", "Invalid ipv6"),
    ("page", "POST", "/wwan_setup", WWAN_FORM, "device", "../tty", "Invalid device name"),
    ("rest", "POST", "/api/time/set", {"timestamp": "1"}, "timestamp", "-5", "Invalid timestamp"),
    ("page", "POST", "/time_sync", {"timestamp": "1"}, "timestamp", "1\n2", "Invalid timestamp"),
    ("rest", "POST", "/api/time/ntp_config", NTP_FORM, "servers", ["-x"],
     "Invalid NTP server entry"),
    ("page", "POST", "/time_ntp_setup", NTP_FORM, "servers", ["pool a", "--help"],
     "Invalid NTP server entry"),
    ("rest", "POST", "/api/swu/install/url", {"url": "http://a/"}, "url", "http://a/" + NEL,
     "Invalid url"),
    ("rest", "PATCH", "/api/connections/u1", {"ipv4.dns": "8.8.8.8"}, "ipv4.dns", LF,
     "Invalid ipv4.dns"),
    ("page", "POST", "/connection_save", {"uuid": "u1", "ipv4.dns": "8.8.8.8"}, "ipv4.dns", LF,
     "Invalid ipv4.dns"),
    ("page", "POST", "/nat_setup", {"interface": "eth0"}, "interface", "a/b",
     "Invalid interface name"),
    ("page", "POST", "/container_start", {"name": "web"}, "name", "..", "Invalid container name"),
    ("rest", "POST", "/api/containers/a%2Fb/start", None, None, None, "Invalid container name"),
    ("vpn-rest", "POST", "/api/vpn/openvpn", None, "setting_name", "../x", "Invalid setting name"),
    ("vpn-page", "POST", "/vpn_setup", None, "setting_name", "-x", "Invalid setting name"),
    ("vpn-page", "POST", "/vpn_setup", None, "setting_name", LF, "Invalid setting name"),
    ("vpn-page", "POST", "/vpn_setup", None, "auth_type", "-x", "Invalid auth_type"),
    ("vpn-page", "POST", "/vpn_setup", None, "username", LF, "Invalid username"),
    ("vpn-page", "POST", "/vpn_setup", None, "conf", "-x.ovpn", "Invalid file name"),
    ("customize", "POST", "/settings_customize_setup", None, "color_pattern", "gray_color\nx",
     "Invalid color_pattern"),
]


@pytest.fixture(scope="module")
def gateway():
    # One device for the whole table: every case must leave it as it was.
    device = FakeDevice()
    registered(device)
    device.add_interface("wlan0")
    srv = device.start()
    yield device, srv, logged_in(srv)
    device.cleanup()


def send(device, srv, page, how, method, path, values, field, bad):
    if field is not None and how not in ("vpn-rest", "vpn-page", "customize"):
        values = dict(values, **{field: bad})
    if how == "rest":
        auth = token(device, "Admin")
        return srv.client().request(method, path, json=values, headers=auth)
    if how == "page":
        return page.request(method, path, form=values)
    if how == "customize":
        parts = [("logo_login_image", "", b""), ("logo_header_image", "", b""),
                 ("favicon_zip", "", b""), ("color_pattern", bad)]
        return page.request(method, path, body=multipart(parts), headers=vpn_headers())
    over = {field: (field, bad, b"client\n") if field == "conf" else (field, bad)}
    extra = token(device, "Admin") if how == "vpn-rest" else None
    client = srv.client() if how == "vpn-rest" else page
    return client.request(method, path, body=multipart(page_parts(**over)),
                          headers=vpn_headers(extra))


@pytest.mark.parametrize("how,method,path,values,field,bad,text", CASES)
def test_refused_before_any_script_runs(gateway, how, method, path, values, field, bad, text):
    device, srv, page = gateway
    device.clear_calls()
    r = send(device, srv, page, how, method, path, values, field, bad)
    assert r.status in (400, 500), (r.status, r.text)
    assert text in r.text
    if how in ("rest", "vpn-rest"):
        assert text in jsonlib.loads(r.text)["error"]
    ran = [c["name"] for c in device.calls() if c["name"] in SCRIPTS]
    assert ran == []


TOKYO = "-Tokyo2024!"  # a valid WPA passphrase: 8 to 63 printable characters
SYMBOLS = "p@$$ w0rd!\"#%&'()*+,-./:;<=>?[\\]^_`{|}~"
SSID = "自宅の Wi-Fi 5G"
AP_ARGS = ["vesk_web_br_ap", "192.168.2.1/24"]
MANUAL_ARGS = ["wlan0", "manual", "-a", "10.0.0.1/8"]
WWAN_ARGS = ["gsm-ttyCommModem", "cdc-wdm0", "internet", "CHAP", "auto"]
VPN_REST = [("setting_name", "office"), ("conf", "office.ovpn", b"client\n"),
            ("auth_type", "userpass"), ("username", "-admin"), ("password", TOKYO)]

# (how, method, path, values, script, its arguments)
PASSES = [
    # Lease times in the DHCP server's own forms, addresses as typed.
    ("rest", "POST", "/api/dhcp/eth0", dict(DHCP, lease_time="infinite"), "dhcp_setup.sh",
     ["192.168.1.10", "192.168.1.254", "infinite", "eth0"]),
    ("rest", "POST", "/api/dhcp/eth0", {"start_addr": "a", "end_addr": "b", "lease_time": "1d"},
     "dhcp_setup.sh", ["a", "b", "1d", "eth0"]),
    ("page", "POST", "/dhcp_setup", dict(DHCP_FORM, lease_time="2w"), "dhcp_setup.sh",
     ["192.168.1.10", "192.168.1.254", "2w", "eth0"]),
    ("page", "POST", "/dhcp_setup", dict(DHCP_FORM, lease_time="86400s"), "dhcp_setup.sh",
     ["192.168.1.10", "192.168.1.254", "86400s", "eth0"]),
    # The Wi-Fi client: a Japanese SSID with spaces, secrets as typed, gateway
    # and DNS texts unchanged.
    ("page", "POST", "/wlan_setup",
     dict(WLAN, essid=SSID, password=TOKYO, gateway_addr="fe80::1",
          p_dns_addr="2001:4860:4860::8888", s_dns_addr="-x"), "wlan_setup.sh",
     [SSID, "sae", TOKYO, *MANUAL_ARGS, "-g", "fe80::1", "-d", "2001:4860:4860::8888,-x",
      "--connect"]),
    ("page", "POST", "/wlan_save", dict(WLAN, password=SYMBOLS, gateway_addr="router.lan"),
     "wlan_setup.sh", ["home", "sae", SYMBOLS, *MANUAL_ARGS, "-g", "router.lan", "-d",
                       "8.8.8.8,8.8.4.4"]),
    ("rest", "POST", "/api/wlan/connect", {"ssid": SSID, "passphrase": TOKYO}, "nmcli.sh",
     ["wifi_connect", SSID, "password", TOKYO]),
    # Network names as their owners chose them, leading dashes too.
    ("page", "POST", "/wlan_setup", dict(WLAN, essid="-=HOME=-", method="auto"),
     "wlan_setup.sh", ["-=HOME=-", "sae", "secret-pass", "wlan0", "auto", "--connect"]),
    ("page", "POST", "/wlan_save", dict(WLAN, essid="--Guest--", method="auto"),
     "wlan_setup.sh", ["--Guest--", "sae", "secret-pass", "wlan0", "auto"]),
    ("rest", "POST", "/api/wlan/connect", {"ssid": "-=HOME=-"}, "nmcli.sh",
     ["wifi_connect", "-=HOME=-"]),
    ("rest", "POST", "/api/wlan/connect", {"ssid": "--Guest--", "passphrase": TOKYO},
     "nmcli.sh", ["wifi_connect", "--Guest--", "password", TOKYO]),
    ("rest", "POST", "/api/wlan/connect", {"ssid": "--help", "interface": "wlan0"}, "nmcli.sh",
     ["wifi_connect", "--help", "ifname", "wlan0"]),
    ("rest", "POST", "/api/wlan/connect", {"ssid": "home", "passphrase": SYMBOLS, "hidden": True},
     "nmcli.sh", ["wifi_connect", "home", "password", SYMBOLS, "hidden", "yes"]),
    # The access point: hardware mode, channel, SSID and passphrase unchecked.
    ("page", "POST", "/ap_setup",
     dict(AP_FORM, hw_mode="any", channel="x", ssid="-ゲスト", wpa_passphrase=TOKYO),
     "ap_setup.sh", [*AP_ARGS, "any", "x", "-ゲスト", TOKYO, "wlan0"]),
    ("page", "POST", "/ap_setup", dict(AP_FORM, hw_mode="b", channel="6", ssid=SSID),
     "ap_setup.sh", [*AP_ARGS, "b", "6", SSID, "ap-secret-1", "wlan0"]),
    ("rest", "POST", "/api/wlan/ap", dict(AP, hw_mode="ad", ssid=SSID, passphrase=TOKYO),
     "ap_setup.sh", [*AP_ARGS, "ad", "36", SSID, TOKYO, "wlan0"]),
    ("rest", "POST", "/api/wlan/ap", dict(AP, passphrase=SYMBOLS, bridge_addr="b"),
     "ap_setup.sh", ["vesk_web_br_ap", "b", "a", "36", "Gw", SYMBOLS, "wlan0"]),
    # The modem: credentials as typed, mccmnc not validated further.
    ("rest", "POST", "/api/wwan", dict(WWAN, user="-u", password=TOKYO, mccmnc="440-10"),
     "wwan_setup.sh", [*WWAN_ARGS, "--user", "-u", "--password", TOKYO, "--mccmnc", "440-10"]),
    ("page", "POST", "/wwan_setup",
     dict(WWAN_FORM, username="user@example", password=SYMBOLS, mccmnc="440 10"),
     "wwan_setup.sh", ["gsm-ttyCommModem", "ttyCommModem", "internet", "chap", "auto", "--user",
                       "user@example", "--password", SYMBOLS, "--mccmnc", "440 10"]),
    # VPN credentials and a connection's secret property.
    ("vpn-rest", "POST", "/api/vpn/openvpn", VPN_REST, "vpn_setup.sh",
     ["office", "userpass", "office.ovpn", "--user", "-admin", "--password", TOKYO, "--quiet"]),
    ("vpn-page", "POST", "/vpn_setup",
     page_parts(username=("username", "-admin"), password=("password", SYMBOLS)),
     "vpn_setup.sh",
     ["office", "userpass", "office.ovpn", "--user", "-admin", "--password", SYMBOLS]),
    ("rest", "PATCH", "/api/connections/u1", {"802-11-wireless-security.psk": TOKYO}, "nmcli.sh",
     ["modify", "u1", "802-11-wireless-security.psk", TOKYO]),
    ("page", "POST", "/connection_save", {"uuid": "u1", "ipv4.route-metric": "-1"}, "nmcli.sh",
     ["modify", "u1", "ipv4.route-metric", "-1"]),
    # NTP entries carry their options after the server's name.
    ("page", "POST", "/time_ntp_setup",
     {"servers": ["server ntp-1.example iburst", "pool 時刻.example maxsources 2"]},
     "ntp_setup.sh",
     ["source", "server ntp-1.example iburst\npool 時刻.example maxsources 2"]),
]


def send_whole(device, srv, page, how, method, path, values):
    if how == "vpn-page":
        setup = PageSetup(srv, page).connect()
        try:
            return setup.post(multipart(values)).finish()
        finally:
            setup.close()
    if how == "vpn-rest":
        return srv.client().request(method, path, body=multipart(values),
                                    headers=vpn_headers(token(device, "Admin")))
    if how == "rest":
        return srv.client().request(method, path, json=values, headers=token(device, "Admin"))
    return page.request(method, path, form=values)


@pytest.mark.parametrize("how,method,path,values,script,args", PASSES)
def test_legitimate_values_reach_the_script_unchanged(gateway, how, method, path, values, script,
                                                      args):
    device, srv, page = gateway
    # What the REST routes read from the scripts' output.
    device.stub("nmcli.sh", stdout="Device 'wlan0' successfully activated with 'u9'.\n")
    device.stub("wwan_setup.sh", stdout="Setup WWAN connection 'w9'\n")
    device.clear_calls()
    r = send_whole(device, srv, page, how, method, path, values)
    assert r.status in (200, 303), (r.status, r.text)
    assert [c["args"] for c in device.calls(script)] == [args]
