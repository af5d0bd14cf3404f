"""Values from a client that would reach a helper script as an option, as an
extra line or as a path outside its place are refused on every route, page
and REST alike, before any script runs."""

import json as jsonlib

import pytest

from fakedevice import FakeDevice
from netpages import logged_in, registered, token
from test_vpn import headers as vpn_headers
from test_vpn import multipart, page_parts

# Scripts that the refused requests could have reached; none may run.
SCRIPTS = {"dhcp_setup.sh", "dhcp_delete.sh", "ap_setup.sh", "wlan_setup.sh", "nmcli.sh",
           "wwan_setup.sh", "vpn_delete.sh", "vpn_setup.sh", "time_setup.sh",
           "customize_setup.sh", "nat_setup.sh", "nat_delete.sh", "podman.sh"}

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
LF = "ok\ninjected=1"

# (how, method, path, well-formed values, field, bad value, text of the refusal)
CASES = [
    ("rest", "POST", "/api/dhcp/eth0", DHCP, "start_addr", "--help", "Invalid start_addr"),
    ("rest", "POST", "/api/dhcp/eth0", DHCP, "end_addr", LF, "Invalid end_addr"),
    ("rest", "POST", "/api/dhcp/eth0", DHCP, "start_addr", "a", "Invalid start_addr"),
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
    ("page", "POST", "/wlan_save", WLAN, "password", "-p", "Invalid password"),
    ("page", "POST", "/wlan_save", WLAN, "password", LF, "Invalid password"),
    ("page", "POST", "/wlan_save", WLAN, "method", "-m", "Invalid method"),
    ("page", "POST", "/wlan_save", WLAN, "essid", "x\ry", "Invalid SSID"),
    ("page", "POST", "/wlan_save", WLAN, "gateway_addr", LF, "Invalid gateway_addr"),
    ("page", "POST", "/wlan_save", WLAN, "p_dns_addr", "-x", "Invalid p_dns_addr"),
    ("page", "POST", "/wlan_save", WLAN, "s_dns_addr", "8.8.4.4\n", "Invalid s_dns_addr"),
    ("page", "POST", "/ap_setup", AP_FORM, "hw_mode", "-x", "Invalid hw_mode"),
    ("page", "POST", "/ap_setup", AP_FORM, "hw_mode", "b", "Invalid hw_mode"),
    ("page", "POST", "/ap_setup", AP_FORM, "channel", "x", "Invalid channel"),
    ("page", "POST", "/ap_setup", AP_FORM, "channel", "36\n", "Invalid channel"),
    ("page", "POST", "/ap_setup", AP_FORM, "wpa_passphrase", "-p", "Invalid passphrase"),
    ("rest", "POST", "/api/wlan/ap", AP, "bridge_addr", "--help", "Invalid bridge_addr"),
    ("rest", "POST", "/api/wlan/ap", AP, "bridge_addr", "192.168.2.1/24\nx",
     "Invalid bridge_addr"),
    ("rest", "POST", "/api/wlan/ap", AP, "hw_mode", "-a", "Invalid hw_mode"),
    ("rest", "POST", "/api/wlan/ap", AP, "passphrase", LF, "Invalid passphrase"),
    ("rest", "POST", "/api/wlan/ap", AP, "interface", "../wlan0", "Invalid interface name"),
    ("rest", "POST", "/api/wlan/connect", CONNECT, "passphrase", LF, "Invalid passphrase"),
    ("rest", "POST", "/api/wlan/connect", CONNECT, "bssid", LF, "Invalid bssid"),
    ("rest", "POST", "/api/wlan/connect", CONNECT, "interface", "a/b", "Invalid interface name"),
    ("rest", "POST", "/api/wwan", WWAN, "apn", "-x", "Invalid apn"),
    ("rest", "POST", "/api/wwan", WWAN, "auth_type", "--help", "Invalid auth_type"),
    ("rest", "POST", "/api/wwan", WWAN, "user", LF, "Invalid user"),
    ("rest", "POST", "/api/wwan", WWAN, "password", LF, "Invalid password"),
    ("rest", "POST", "/api/wwan", WWAN, "mccmnc", "--x", "Invalid mccmnc"),
    ("rest", "POST", "/api/wwan", WWAN, "device", "..", "Invalid device name"),
    ("page", "POST", "/wwan_setup", WWAN_FORM, "apn", LF, "Invalid apn"),
    ("page", "POST", "/wwan_setup", WWAN_FORM, "username", LF, "Invalid user"),
    ("page", "POST", "/wwan_setup", WWAN_FORM, "mccmnc", "4401\n", "Invalid mccmnc"),
    ("page", "POST", "/wwan_setup", WWAN_FORM, "ipv6", "--x", "Invalid ipv6"),
    ("page", "POST", "/wwan_setup", WWAN_FORM, "device", "../tty", "Invalid device name"),
    ("rest", "POST", "/api/time/set", {"timestamp": "1"}, "timestamp", "-5", "Invalid timestamp"),
    ("page", "POST", "/time_sync", {"timestamp": "1"}, "timestamp", "1\n2", "Invalid timestamp"),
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
