"""The network of `make demo`'s gateway as it starts: a wired LAN serving DHCP,
a bridge without a server yet (offered on the DHCP page), a Wi-Fi client, a
cellular modem with its profile connected on usb0 and two text messages, one
NAT rule and one port forward, a container and the time settings. The
stateful helper (demo_device.py) keeps it in demo.json and changes it as the
pages' forms ask."""

import re

from fakedevice import SOURCE_DIR

U_LAN = "0d4c2a61-5f3e-4b1a-9c1e-2f6a7b8c9d0e"
U_BRIDGE = "7c2e9f14-3b8a-4d5e-a6f7-18b29c3d4e5f"
U_WIFI = "5a1b7c3d-2e4f-4a6b-8c9d-0e1f2a3b4c5d"
U_GSM = "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b"

INTERFACES = ("eth0", "br0", "wlan0", "usb0")

# The version the server is built as (its pages' footers show it).
VERSION = re.search(r"project\([^)]*\bVERSION\s+([0-9.]+)",
                    (SOURCE_DIR / "CMakeLists.txt").read_text()).group(1)

# /etc/sw-versions, which the update page and the agent's report both show.
SW_VERSIONS = f"base_os 3.18.4-r1\nvesk-web {VERSION}\nsensor-log 1.0\n"

MACS = {"eth0": "00:11:22:33:44:55", "wlan0": "00:11:22:33:44:56", "br0": "00:11:22:33:44:57",
        "usb0": "02:50:f3:00:00:01"}


def _ipv4(method, address="", gateway="", dns=""):
    return {"ipv4.method": method, "ipv4.addresses": address, "ipv4.gateway": gateway,
            "ipv4.dns": dns, "ipv4.routes": "", "ipv4.route-metric": "-1"}


IPV6_AUTO = {"ipv6.method": "auto", "ipv6.addresses": "", "ipv6.gateway": "", "ipv6.dns": "",
             "ipv6.routes": "", "ipv6.route-metric": "-1"}


def _connection(name, uuid, ctype, devtype, device, props, address, active=True):
    return {"name": name, "uuid": uuid, "type": ctype, "devtype": devtype, "device": device,
            "interface": device, "active": active, "props": {**props, **IPV6_AUTO},
            "address": address}


GSM = _connection("gsm-ttyCommModem", U_GSM, "gsm", "gsm", "usb0",
                  {"gsm.apn": "internet.example", "gsm.username": "", "gsm.password": "<hidden>",
                   **_ipv4("auto")},
                  {"ip": "10.64.12.7/30", "gateway": "10.64.12.5",
                   "dns": "203.0.113.53 203.0.113.54"})
GSM["interface"] = "ttyCommModem"


def initial_state():
    return {
        "macs": MACS,
        "connections": [
            _connection("LAN", U_LAN, "802-3-ethernet", "ethernet", "eth0",
                        {"802-3-ethernet.mtu": "auto", **_ipv4("manual", "192.168.10.1/24")},
                        {"ip": "192.168.10.1/24"}),
            _connection("br0", U_BRIDGE, "bridge", "bridge", "br0",
                        {"bridge.stp": "yes", **_ipv4("manual", "192.168.20.1/24")},
                        {"ip": "192.168.20.1/24"}),
            _connection("home:wifi", U_WIFI, "802-11-wireless", "wifi", "wlan0",
                        {"802-11-wireless.ssid": "home:wifi",
                         "802-11-wireless-security.key-mgmt": "wpa-psk",
                         "802-11-wireless-security.psk": "<hidden>", **_ipv4("auto")},
                        {"ip": "192.168.1.20/24", "gateway": "192.168.1.1",
                         "dns": "192.168.1.1"}),
            GSM,
        ],
        # A set-up after a delete brings the cellular profile back.
        "gsm_template": GSM,
        "dhcp": {"eth0": {"ip": "192.168.10.1", "start": "192.168.10.100",
                          "end": "192.168.10.200", "lease": "24h"}},
        "nat": ["usb0"],
        "forwards": [["usb0", "tcp", "8080", "192.168.10.20", "80"]],
        "modem": {
            "imei": "866758041234567", "imsi": "440101234567890", "mccmnc": "44010",
            "number": "+81-90-1234-5678", "signal": 72,
            "auth": "CHAP",
            "sms": {
                "0": {"number": "+819012340000", "text": "Welcome to the example network.",
                      "pdu": "deliver", "state": "received",
                      "timestamp": "2026-12-10T09:15:02+09:00"},
                "1": {"number": "+819012340001", "text": "Data plan: 1.2 GB of 3 GB used.",
                      "pdu": "deliver", "state": "received",
                      "timestamp": "2026-12-12T18:40:51+09:00"},
            },
        },
        "vpn": {"name": "", "up": False},
        "containers": [
            {"id": "4f1c0d2e9b7a", "name": "sensor-log", "image": "localhost/sensor-log:1.0",
             "state": "running", "command": ["/usr/bin/sensor-log"],
             "log": ["sensor-log 1.0 started", "temperature 21.4 C", "temperature 21.6 C"]},
        ],
        "ntp_default": "pool pool.ntp.example iburst",
        "last_update": [],
    }


# get_ssid_list.sh: SSID:signal:BSSID:channel:rate:security, ":" escaped.
SCAN = (
    "home\\:wifi:78:02\\:11\\:22\\:33\\:44\\:01:36:270 Mbit/s:WPA2\n"
    "office-5G:64:02\\:11\\:22\\:33\\:44\\:02:44:540 Mbit/s:WPA2 WPA3\n"
    "guest:41:02\\:11\\:22\\:33\\:44\\:03:6:130 Mbit/s:WPA2\n"
    "printer-direct:12:02\\:11\\:22\\:33\\:44\\:04:11:65 Mbit/s:WPA2\n"
)
