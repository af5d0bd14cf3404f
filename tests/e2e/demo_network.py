"""Canned NetworkManager, DHCP and address answers for `make demo`, so the
connection and DHCP pages show a plausible gateway: a wired LAN serving DHCP,
a bridge without a server yet (offered on the DHCP page), a Wi-Fi client and a
cellular profile."""

U_LAN = "0d4c2a61-5f3e-4b1a-9c1e-2f6a7b8c9d0e"
U_BRIDGE = "7c2e9f14-3b8a-4d5e-a6f7-18b29c3d4e5f"
U_WIFI = "5a1b7c3d-2e4f-4a6b-8c9d-0e1f2a3b4c5d"
U_GSM = "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b"

LIST = (
    f"LAN:{U_LAN}:802-3-ethernet:eth0:activated\n"
    f"br0:{U_BRIDGE}:bridge:br0:activated\n"
    f"home\\:wifi:{U_WIFI}:802-11-wireless:wlan0:activated\n"
    f"gsm-ttyCommModem:{U_GSM}:gsm::\n"
)


def _lines(*pairs):
    return "".join(f"{k}:{v}\n" for k, v in pairs)


def _ipv4(method, address="", gateway="", dns=""):
    return [("ipv4.method", method), ("ipv4.addresses", address), ("ipv4.gateway", gateway),
            ("ipv4.dns", dns), ("ipv4.routes", ""), ("ipv4.route-metric", "-1")]


IPV6_AUTO = [("ipv6.method", "auto"), ("ipv6.addresses", ""), ("ipv6.gateway", ""),
             ("ipv6.dns", ""), ("ipv6.routes", ""), ("ipv6.route-metric", "-1")]


def _connection(name, uuid, ctype, device, *rest):
    return [("connection.id", name), ("connection.uuid", uuid), ("connection.type", ctype),
            ("connection.interface-name", device), ("connection.autoconnect", "yes"),
            ("connection.timestamp", "1765500000"), ("connection.read-only", "no"), *rest]


def _general(name, uuid, device, ctype, hwaddr, address, gateway):
    return [("GENERAL.DEVICE", device), ("GENERAL.TYPE", ctype),
            ("GENERAL.HWADDR", hwaddr), ("GENERAL.STATE", "100 (connected)"),
            ("GENERAL.CONNECTION", name), ("GENERAL.CON-PATH", uuid),
            ("GENERAL.IP-IFACE", device), ("IP4.ADDRESS[1]", address),
            ("IP4.GATEWAY", gateway)]


LAN_DEV = _general("LAN", U_LAN, "eth0", "ethernet", "00:11:22:33:44:55", "192.168.10.1/24", "")
BRIDGE_DEV = _general("br0", U_BRIDGE, "br0", "bridge", "00:11:22:33:44:57", "192.168.20.1/24",
                      "")
WIFI_DEV = _general("home:wifi", U_WIFI, "wlan0", "wifi", "00:11:22:33:44:56",
                    "192.168.1.20/24", "192.168.1.1")

SHOW = {
    U_LAN: _connection("LAN", U_LAN, "802-3-ethernet", "eth0",
                       ("802-3-ethernet.mtu", "auto"),
                       *_ipv4("manual", "192.168.10.1/24"), *IPV6_AUTO,
                       ("GENERAL.STATE", "activated"), *LAN_DEV[-2:]),
    U_BRIDGE: _connection("br0", U_BRIDGE, "bridge", "br0", ("bridge.stp", "yes"),
                          *_ipv4("manual", "192.168.20.1/24"), *IPV6_AUTO,
                          ("GENERAL.STATE", "activated"), *BRIDGE_DEV[-2:]),
    U_WIFI: _connection("home:wifi", U_WIFI, "802-11-wireless", "wlan0",
                        ("802-11-wireless.ssid", "home:wifi"),
                        ("802-11-wireless-security.key-mgmt", "wpa-psk"),
                        ("802-11-wireless-security.psk", "<hidden>"),
                        *_ipv4("auto"), *IPV6_AUTO, ("GENERAL.STATE", "activated"),
                        ("GENERAL.IP-IFACE", "wlan0"), *WIFI_DEV[-2:]),
    U_GSM: _connection("gsm-ttyCommModem", U_GSM, "gsm", "ttyCommModem",
                       ("gsm.apn", "internet.example"), ("gsm.username", ""),
                       ("gsm.password", "<hidden>"), *_ipv4("auto"), *IPV6_AUTO),
}

# dhcp_info.sh: one line per server (interface, address, range, lease time).
DHCP_LAN = "eth0,192.168.10.1,192.168.10.100,192.168.10.200,24h"

# get_address.sh: address/prefix;gateway;dns;mac
ADDRESSES = {
    "eth0": "192.168.10.1/24;;;00:11:22:33:44:55",
    "wlan0": "192.168.1.20/24;192.168.1.1;192.168.1.1;00:11:22:33:44:56",
    "usb0": "10.64.12.7/30;10.64.12.5;203.0.113.53 203.0.113.54;02:50:f3:00:00:01",
}


def stub_network(device):
    """Gives the fake device's helper scripts the answers above."""
    device.stub("nmcli.sh", args=["list"], stdout=LIST)
    for uuid, pairs in SHOW.items():
        device.stub("nmcli.sh", args=["show", uuid], stdout=_lines(*pairs))
    for dev, pairs in (("eth0", LAN_DEV), ("br0", BRIDGE_DEV), ("wlan0", WIFI_DEV)):
        device.stub("nmcli.sh", args=["show_dev", dev], stdout=_lines(*pairs))
    device.stub("dhcp_info.sh", args=[], stdout=DHCP_LAN + "\n")
    device.stub("dhcp_info.sh", args=["eth0"], stdout=DHCP_LAN)
    # Any other interface has no server yet.
    device.stub("dhcp_info.sh", stdout="")
    for interface, answer in ADDRESSES.items():
        device.stub("get_address.sh", match=rf" {interface}$", stdout=answer + "\n")
    device.stub("get_address.sh", stdout=";;;\n")
    # get_ssid_list.sh: SSID:signal:BSSID:channel:rate:security, ":" escaped.
    device.stub("get_ssid_list.sh", stdout=SCAN)


SCAN = (
    "home\\:wifi:78:02\\:11\\:22\\:33\\:44\\:01:36:270 Mbit/s:WPA2\n"
    "office-5G:64:02\\:11\\:22\\:33\\:44\\:02:44:540 Mbit/s:WPA2 WPA3\n"
    "guest:41:02\\:11\\:22\\:33\\:44\\:03:6:130 Mbit/s:WPA2\n"
    "printer-direct:12:02\\:11\\:22\\:33\\:44\\:04:11:65 Mbit/s:WPA2\n"
)
