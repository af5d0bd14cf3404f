"""nmcli.sh: each action's nmcli command line, and the refusal of anything
nmcli could read as an option, run against a recording fake nmcli."""

import json
import os
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(os.environ.get("VESK_SOURCE_DIR", Path(__file__).resolve().parents[2])) / \
    "vesk-web" / "scripts" / "nmcli.sh"
UUID = "0a1b2c3d-4e5f-6789-abcd-ef0123456789"

FAKE_NMCLI = """#!/usr/bin/python3
import json, os, sys
with open(os.environ["NMCLI_LOG"], "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
if sys.argv[1:] == ["-t", "device", "show", "wlan0"]:
    sys.stdout.write(os.environ.get("DEVICE_RECORD", ""))
"""

# What `nmcli -t device show wlan0` prints for a Wi-Fi client with an active
# profile.
WLAN0_RECORD = """\
GENERAL.DEVICE:wlan0
GENERAL.TYPE:wifi
GENERAL.HWADDR:DC\\:A6\\:32\\:01\\:02\\:03
GENERAL.MTU:1500
GENERAL.STATE:100 (connected)
GENERAL.CONNECTION:home-net
GENERAL.CON-PATH:/org/freedesktop/NetworkManager/ActiveConnection/3
IP4.ADDRESS[1]:192.168.1.23/24
IP4.GATEWAY:192.168.1.1
IP4.ROUTE[1]:dst = 192.168.1.0/24, nh = 0.0.0.0, mt = 600
IP4.DNS[1]:192.168.1.1
IP6.ADDRESS[1]:fe80\\:\\:dea6\\:32ff\\:fe01\\:203/64
IP6.GATEWAY:
"""


@pytest.fixture
def nmcli(tmp_path):
    (tmp_path / "nmcli").write_text(FAKE_NMCLI)
    (tmp_path / "nmcli").chmod(0o755)
    log = tmp_path / "log"

    def run(*args, device_record=""):
        log.write_text("")
        env = dict(os.environ, PATH=f"{tmp_path}:/usr/bin:/bin", NMCLI_LOG=str(log),
                   DEVICE_RECORD=device_record)
        r = subprocess.run(["/bin/sh", str(SCRIPT), *args], env=env, capture_output=True,
                           text=True)
        calls = [json.loads(line) for line in log.read_text().splitlines()]
        run.stdout = r.stdout
        return r.returncode, calls, r.stderr
    return run


@pytest.mark.parametrize("args, call", [
    (["list"], ["-t", "-f", "NAME,UUID,TYPE,DEVICE,STATE", "connection", "show"]),
    (["show", UUID], ["-t", "connection", "show", "uuid", UUID]),
    (["show", "Wired connection 1"], ["-t", "connection", "show", "id", "Wired connection 1"]),
    # A name that happens to be a selector word stays a name.
    (["show", "uuid"], ["-t", "connection", "show", "id", "uuid"]),
    (["up", UUID], ["connection", "up", "uuid", UUID]),
    (["down", "gsm-ttyCommModem"], ["connection", "down", "id", "gsm-ttyCommModem"]),
    (["delete", UUID], ["connection", "delete", "uuid", UUID]),
    (["modify", UUID, "ipv4.method", "manual", "ipv4.route-metric", "-1",
      "802-11-wireless.ssid", "my $(net) `x`; \"q\""],
     ["connection", "modify", "uuid", UUID, "ipv4.method", "manual", "ipv4.route-metric", "-1",
      "802-11-wireless.ssid", "my $(net) `x`; \"q\""]),
    (["wifi_connect", "home net"], ["device", "wifi", "connect", "home net"]),
    # Each pair passes in the order given; a value may be a keyword's name.
    (["wifi_connect", "ifname", "password", "p -w $(x)", "ifname", "wlan0",
      "bssid", "DC:A6:32:01:02:03", "hidden", "yes"],
     ["device", "wifi", "connect", "ifname", "password", "p -w $(x)", "ifname", "wlan0",
      "bssid", "DC:A6:32:01:02:03", "hidden", "yes"]),
    (["wifi_connect", "net", "hidden", "no", "password", "secret"],
     ["device", "wifi", "connect", "net", "hidden", "no", "password", "secret"]),
    # nmcli takes the word after "password" as the password, whatever it
    # begins with.
    (["wifi_connect", "自宅の Wi-Fi", "password", "-Tokyo2024!"],
     ["device", "wifi", "connect", "自宅の Wi-Fi", "password", "-Tokyo2024!"]),
    (["wifi_connect", "net", "password", "--ask", "ifname", "wlan0"],
     ["device", "wifi", "connect", "net", "password", "--ask", "ifname", "wlan0"]),
])
def test_actions_pass_each_argument_as_one_word(nmcli, args, call):
    status, calls, err = nmcli(*args)
    assert status == 0, err
    assert calls == [call]


def test_show_dev_prints_the_device_record(nmcli):
    # Even with a profile active on it, the device's own record is what the
    # readers need: the profile's view has no hardware address.
    status, calls, err = nmcli("show_dev", "wlan0", device_record=WLAN0_RECORD)
    assert status == 0, err
    assert calls == [["-t", "device", "show", "wlan0"]]
    assert nmcli.stdout == WLAN0_RECORD
    assert "GENERAL.HWADDR:DC\\:A6\\:32\\:01\\:02\\:03\n" in nmcli.stdout


@pytest.mark.parametrize("args", [
    [],
    ["bogus"],
    ["list", "--help"],
    ["show", "--help"],
    ["show", "-a"],
    ["show", ""],
    ["up", "-h"],
    ["show_dev", "--active"],
    ["show_dev", "wlan0 x"],
    ["modify", UUID],
    ["modify", UUID, "ipv4.method"],
    ["modify", UUID, "--temporary", "yes"],
    ["modify", UUID, "+ipv4.addresses", "10.0.0.1/24"],
    ["modify", "-x", "ipv4.method", "auto"],
    ["up", UUID, "extra"],
    ["wifi_connect"],
    ["wifi_connect", "--ask"],
    ["wifi_connect", "net", "password"],
    ["wifi_connect", "net", "bssid", "-a"],
    ["wifi_connect", "net", "ifname", "-wlan0"],
    ["wifi_connect", "net", "ifname", "wlan0 x"],
    ["wifi_connect", "net", "hidden", "true"],
    ["wifi_connect", "net", "name", "other"],
    ["wifi_connect", "net", "--rescan", "no"],
])
def test_refuses_option_like_or_malformed_arguments(nmcli, args):
    status, calls, err = nmcli(*args)
    assert status != 0
    assert calls == []
    assert err.startswith("nmcli.sh: ")


# In the SSID's place nmcli reads only --ask and --show-secrets as its own
# options, after one or two dashes and shortened to any non-empty beginning;
# every other word is the SSID, options of other places and "--" too.
@pytest.mark.parametrize("ssid, refused", [
    ("-=HOME=-", False), ("--Guest--", False), ("", False), ("-", False), ("--", False),
    ("---a", False), ("-A", False), ("--asks", False), ("-shows", False), ("-ss", False),
    ("--help", False), ("-t", False), ("--wait", False), ("-*", False), ("-ゲスト", False),
    ("-a", True), ("-ask", True), ("--as", True), ("--ask", True), ("-s", True), ("--sh", True),
    ("-show-sec", True), ("--show-secrets", True),
])
def test_wifi_connect_refuses_an_ssid_only_as_an_nmcli_option(nmcli, ssid, refused):
    status, calls, err = nmcli("wifi_connect", ssid, "hidden", "yes")
    if refused:
        assert (status, calls) == (2, [])
        assert err.startswith("nmcli.sh: SSID would be read as nmcli's option --")
    else:
        assert status == 0, err
        assert calls == [["device", "wifi", "connect", ssid, "hidden", "yes"]]
