#!/usr/bin/python3
# The demo's device: one program installed under the name of every helper
# script and tool whose answer depends on what was done before. It keeps the
# device's state in demo.json beside the recording stubs' calls.jsonl (which
# it appends to as they do), so a set-up or delete changes what the next
# list prints, and the long operations print their progress with pauses as a
# gateway would. Nothing outside the fake device is touched.
import fcntl
import json
import os
import re
import shutil
import signal
import sys
import time
import warnings
import zipfile

with warnings.catch_warnings():
    # Deprecated, not gone, in the Python that runs the demo; the device
    # hashes passwords with the same C library function.
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

STATE = "@STATE@"
SCRIPT_DIR = "/usr/libexec/vesk-web"

# What a tool does is worth a moment on a real device; long enough to see a
# progress dialog fill, short enough not to bore.
PAUSE = 0.6


# Scripts whose standard input is a secret: the record shows that it came,
# not what it was.
SECRET_INPUT = {"register_password.sh"}


def record(name, args, data):
    stdin = "***" if name in SECRET_INPUT and data else data.decode("utf-8", "replace")
    with open(os.path.join(STATE, "calls.jsonl"), "a") as log:
        fcntl.flock(log, fcntl.LOCK_EX)
        log.write(json.dumps({"name": name, "argv": sys.argv, "args": args, "stdin": stdin,
                              "time": time.time(), "pid": os.getpid()}) + "\n")


class State:
    """demo.json under an exclusive lock for the whole call: two requests at
    once see one after the other, as with a device's own scripts."""

    def __enter__(self):
        self.file = open(os.path.join(STATE, "demo.json"), "r+")
        fcntl.flock(self.file, fcntl.LOCK_EX)
        self.data = json.load(self.file)
        return self.data

    def __exit__(self, *exc):
        self.file.seek(0)
        self.file.truncate()
        json.dump(self.data, self.file, indent=1)
        self.file.close()


def out(text=""):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def snapshot():
    with State() as s:
        return s


def fail(text, status=1):
    sys.stderr.write(text + "\n")
    sys.exit(status)


def steps(lines):
    for line in lines:
        time.sleep(PAUSE)
        out(line)


def escape(field):
    return field.replace("\\", "\\\\").replace(":", "\\:")


# NetworkManager ---------------------------------------------------------


def find_connection(s, key):
    for c in s["connections"]:
        if key in (c["uuid"], c["name"]):
            return c
    fail(f"Error: unknown connection '{key}'.", 10)


def address_of(s, interface):
    """address/prefix;gateway;dns;mac as get_address.sh prints it, empty
    fields while the interface has no connection up."""
    mac = s["macs"].get(interface, "")
    if interface == "tun0":
        up = s["vpn"]["name"] and s["vpn"]["up"]
        return "10.8.0.6/24;10.8.0.5;;" if up else ";;;"
    for c in s["connections"]:
        if c["active"] and c["device"] == interface and c.get("address"):
            a = c["address"]
            return f"{a['ip']};{a.get('gateway', '')};{a.get('dns', '')};{mac}"
    return f";;;{mac}"


def show_lines(s, c):
    pairs = [("connection.id", c["name"]), ("connection.uuid", c["uuid"]),
             ("connection.type", c["type"]), ("connection.interface-name", c["interface"]),
             ("connection.autoconnect", "yes"), ("connection.timestamp", "1765500000"),
             ("connection.read-only", "no")]
    pairs += sorted(c["props"].items())
    if c["active"]:
        pairs.append(("GENERAL.STATE", "activated"))
        pairs.append(("GENERAL.IP-IFACE", c["device"]))
        if c.get("address"):
            pairs.append(("IP4.ADDRESS[1]", c["address"]["ip"]))
            pairs.append(("IP4.GATEWAY", c["address"].get("gateway", "")))
    return "".join(f"{k}:{v}\n" for k, v in pairs)


def nmcli(s, args):
    action, rest = (args[0], args[1:]) if args else ("", [])
    if action == "list":
        for c in s["connections"]:
            device, state = (c["device"], "activated") if c["active"] else ("", "")
            out(":".join([escape(c["name"]), c["uuid"], c["type"], device, state]))
    elif action == "show" and rest:
        sys.stdout.write(show_lines(s, find_connection(s, rest[0])))
    elif action == "show_dev" and rest:
        for c in s["connections"]:
            if c["active"] and c["device"] == rest[0]:
                a = c.get("address", {})
                sys.stdout.write("".join(f"{k}:{v}\n" for k, v in [
                    ("GENERAL.DEVICE", c["device"]), ("GENERAL.TYPE", c["devtype"]),
                    ("GENERAL.HWADDR", s["macs"].get(c["device"], "").replace(":", "\\:")),
                    ("GENERAL.STATE", "100 (connected)"), ("GENERAL.CONNECTION", c["name"]),
                    ("GENERAL.CON-PATH", c["uuid"]), ("GENERAL.IP-IFACE", c["device"]),
                    ("IP4.ADDRESS[1]", a.get("ip", "")), ("IP4.GATEWAY", a.get("gateway", ""))]))
                return
        fail(f"Error: Device '{rest[0]}' not found.", 10)
    elif action in ("up", "down") and rest:
        c = find_connection(s, rest[0])
        if action == "up":
            refuse_client_while_ap(s, c)
            out("Connection successfully activated (D-Bus active path: "
                "/org/freedesktop/NetworkManager/ActiveConnection/7)")
        else:
            out(f"Connection '{c['name']}' successfully deactivated.")
        c["active"] = action == "up"
    elif action == "delete" and rest:
        c = find_connection(s, rest[0])
        s["connections"].remove(c)
        out(f"Connection '{c['name']}' ({c['uuid']}) successfully deleted.")
    elif action == "modify" and rest:
        c = find_connection(s, rest[0])
        pairs = rest[1:]
        if len(pairs) % 2:
            fail("Error: value for the last property is missing.", 2)
        for k, v in zip(pairs[::2], pairs[1::2]):
            c["props"][k] = v
            if k == "ipv4.addresses" and c["props"].get("ipv4.method") == "manual":
                c.setdefault("address", {})["ip"] = v.split(",")[0].split()[0] if v else ""
    elif action == "wifi_connect" and rest:
        wifi = next(c for c in s["connections"] if c["type"] == "802-11-wireless")
        refuse_client_while_ap(s, wifi)
        wifi["active"] = True
        out(f"Device 'wlan0' successfully activated with '{wifi['uuid']}'.")
    else:
        fail(f"nmcli.sh: unknown action {action}", 2)


def wlan_setup(s, args):
    if len(args) < 5:
        fail("usage: wlan_setup.sh SSID SECURITY PASSWORD IFACE METHOD [-a A/P] [-g GW] "
             "[-d DNS] [--connect]", 2)
    ssid, security, _password, interface, method = args[:5]
    rest = args[5:]
    connect = "--connect" in rest
    options = dict(zip([a for a in rest if a != "--connect"][::2],
                       [a for a in rest if a != "--connect"][1::2]))
    wifi = [c for c in s["connections"] if c["type"] == "802-11-wireless"]
    c = next((c for c in wifi if c["props"].get("802-11-wireless.ssid") == ssid), None)
    if c is None:
        c = {"name": ssid, "uuid": f"5a1b7c3d-2e4f-4a6b-8c9d-{len(s['connections']):012x}",
             "type": "802-11-wireless", "devtype": "wifi", "device": interface,
             "interface": interface, "active": False, "props": {}}
        s["connections"].append(c)
    key_mgmt = {"WPA3": "sae", "WPA2": "wpa-psk"}.get(security, security.lower())
    c["props"].update({"802-11-wireless.ssid": ssid,
                       "802-11-wireless-security.key-mgmt": key_mgmt,
                       "802-11-wireless-security.psk": "<hidden>", "ipv4.method": method,
                       "ipv4.addresses": options.get("-a", ""),
                       "ipv4.gateway": options.get("-g", ""), "ipv4.dns": options.get("-d", "")})
    if method == "manual":
        c["address"] = {"ip": options.get("-a", ""), "gateway": options.get("-g", ""),
                        "dns": options.get("-d", "")}
    else:
        c["address"] = {"ip": "192.168.1.20/24", "gateway": "192.168.1.1", "dns": "192.168.1.1"}
    if connect:
        refuse_client_while_ap(s, c)
        for other in wifi:
            other["active"] = False
        c["active"] = True
        out(f"Device '{interface}' successfully activated with '{c['uuid']}'.")


HOSTAPD = "/etc/hostapd/hostapd.conf"


def is_client(c, interface):
    return c["type"] == "802-11-wireless" and c["interface"] == interface


def refuse_client_while_ap(s, c):
    """The radio serves the access point: NetworkManager no longer manages
    it, and a client link waits until the access point is deleted."""
    ap = s.get("ap")
    if ap and is_client(c, ap["interface"]):
        fail(f"Error: Connection activation failed: No suitable device found for this "
             f"connection (device {ap['interface']} not available because device is strictly "
             f"unmanaged).", 4)


def ap_setup(s, args):
    if len(args) != 7:
        fail("usage: ap_setup.sh BRIDGE ADDRESS/PREFIX HW_MODE CHANNEL SSID PASSPHRASE IFACE", 2)
    bridge, address, hw_mode, channel, ssid, _passphrase, interface = args
    # The radio leaves client mode: its link goes down, to come back when
    # the access point is deleted.
    clients = [c for c in s["connections"] if is_client(c, interface)]
    was = s.get("ap", {}).get("client") or next((c["uuid"] for c in clients if c["active"]), "")
    for c in clients:
        c["active"] = False
    s["ap"] = {"bridge": bridge, "address": address, "hw_mode": hw_mode, "channel": channel,
               "ssid": ssid, "interface": interface, "client": was}
    # The server looks for this file before it asks for the access point.
    os.makedirs(os.path.dirname(HOSTAPD), exist_ok=True)
    with open(HOSTAPD, "w") as f:
        f.write("".join(f"{k}={s['ap'][k]}\n" for k in ("interface", "bridge", "ssid",
                                                         "hw_mode", "channel")))
    s["connections"] = [c for c in s["connections"] if c["name"] != bridge]
    s["connections"].append({"name": bridge, "uuid": "3e5f7a9b-1c2d-4e6f-8a0b-c1d2e3f4a5b6",
                             "type": "bridge", "devtype": "bridge", "device": bridge,
                             "interface": bridge, "active": True,
                             "props": {"ipv4.method": "manual", "ipv4.addresses": address},
                             "address": {"ip": address}})


def ap_delete(s, args):
    if os.path.exists(HOSTAPD):
        os.remove(HOSTAPD)
    bridge = args[0] if args else ""
    s["connections"] = [c for c in s["connections"] if c["name"] != bridge]
    ap = s.pop("ap", None)
    # Back in client mode, NetworkManager brings the link up again.
    for c in s["connections"]:
        if ap and c["uuid"] == ap["client"]:
            c["active"] = True


def get_ap_config(s, args):
    for k, v in s.get("ap", {}).items():
        if k not in ("address", "client"):
            out(f"{k}={v}")


# DHCP, NAT and port forwarding -------------------------------------------


def dhcp_line(interface, d):
    return ",".join([interface, d["ip"], d["start"], d["end"], d["lease"]])


def dhcp_info(s, args):
    if args:
        d = s["dhcp"].get(args[0])
        if d:
            out(dhcp_line(args[0], d))
        return
    for interface, d in sorted(s["dhcp"].items()):
        out(dhcp_line(interface, d))


def dhcp_setup(s, args):
    if len(args) != 4:
        fail("usage: dhcp_setup.sh START END LEASE INTERFACE", 2)
    start, end, lease, interface = args
    ip = ""
    for c in s["connections"]:
        if c["device"] == interface and c.get("address"):
            ip = c["address"]["ip"].split("/")[0]
    s["dhcp"][interface] = {"ip": ip, "start": start, "end": end, "lease": lease}


def dhcp_delete(s, args):
    if not args or s["dhcp"].pop(args[0], None) is None:
        fail(f"no DHCP server on {args[0] if args else '?'}")


def iptables_info(s, args):
    for interface in s["nat"]:
        out(f"-A POSTROUTING -o {interface} -m comment --comment vesk-web -j MASQUERADE")
    for i, p, d, dst, dport in s["forwards"]:
        out(f"-A PREROUTING -i {i} -p {p} -m {p} --dport {d} -m comment --comment vesk-web "
            f"-j DNAT --to-destination {dst}:{dport}")


def nat_setup(s, args):
    if len(args) != 1:
        fail("usage: nat_setup.sh INTERFACE", 2)
    if args[0] not in s["nat"]:
        s["nat"].append(args[0])


def nat_delete(s, args):
    if not args or args[0] not in s["nat"]:
        fail("iptables: Bad rule (does a matching rule exist in that chain?).")
    s["nat"].remove(args[0])


def port_forwarding_setup(s, args):
    if len(args) != 5 or args[1] not in ("tcp", "udp"):
        fail("usage: port_forwarding_setup.sh INTERFACE tcp|udp PORT ADDRESS PORT", 2)
    if args not in s["forwards"]:
        s["forwards"].append(args)


def port_forwarding_delete(s, args):
    if args not in s["forwards"]:
        fail("iptables: Bad rule (does a matching rule exist in that chain?).")
    s["forwards"].remove(args)


# Cellular ------------------------------------------------------------------


def gsm(s):
    return next((c for c in s["connections"] if c["name"] == "gsm-ttyCommModem"), None)


def get_address(s, args):
    out(address_of(s, args[-1] if args else ""))


def wwan_info(s, args):
    c = gsm(s)
    if c is None:
        out(";;;;;")
        return
    p = c["props"]
    out(";".join([p.get("gsm.apn", ""), p.get("gsm.username", ""), s["modem"]["mccmnc"],
                  s["modem"]["auth"], s["modem"]["imsi"], str(s["modem"]["signal"])]))


def get_saved_wwan(s, args):
    c = gsm(s)
    if c is not None:
        out(f"{c['uuid']};{c['props'].get('gsm.apn', '')};{c['props'].get('gsm.username', '')}")


def wwan_setup(args, data):
    if len(args) < 5:
        fail("usage: wwan_setup.sh NAME DEVICE APN AUTH IPV6 [--user U] [--password P] "
             "[--mccmnc M]", 2)
    name, device, apn, auth, ipv6 = args[:5]
    options = dict(zip(args[5::2], args[6::2]))
    steps(["Registering on the network...", "Bringing up the data connection..."])
    with State() as s:
        wwan_store(s, apn, auth, ipv6, options)


def wwan_store(s, apn, auth, ipv6, options):
    c = gsm(s)
    if c is None:
        c = dict(s["gsm_template"])
        c["props"] = dict(c["props"])
        s["connections"].append(c)
    c["props"].update({"gsm.apn": apn, "gsm.username": options.get("--user", ""),
                       "ipv6.method": ipv6})
    s["modem"]["auth"] = auth
    if options.get("--mccmnc"):
        s["modem"]["mccmnc"] = options["--mccmnc"]
    c["active"] = True
    out(f"Setup WWAN connection '{c['uuid']}'")


def wwan_delete(s, args):
    c = gsm(s)
    if c is None:
        fail("Error: unknown connection 'gsm-ttyCommModem'.", 10)
    s["connections"].remove(c)


def signal_quality(s, args):
    out(str(s["modem"]["signal"]))


def mm_modem_num(s, args):
    out("0")


def sms_path(n):
    return f"/org/freedesktop/ModemManager1/SMS/{n}"


def mmcli(s, args):
    m = s["modem"]
    if args[:1] == ["-s"] and len(args) >= 2:
        number = args[1].rsplit("/", 1)[-1]
        sms = m["sms"].get(number)
        if sms is None:
            fail(f"error: couldn't find SMS at '{args[1]}'")
        if "--send" in args:
            sms["state"] = "sent"
            out("successfully sent the SMS")
            return
        out(json.dumps({"sms": {
            "content": {"data": "--", "number": sms["number"], "text": sms["text"]},
            "dbus-path": sms_path(number),
            "properties": {"pdu-type": sms["pdu"], "state": sms["state"], "storage": "me",
                           "timestamp": sms["timestamp"]}}}))
        return
    rest = args[2:]
    if rest == ["-J"]:
        out(json.dumps({"modem": {"generic": {
            "equipment-identifier": m["imei"], "own-numbers": [m["number"]],
            "manufacturer": "Quectel-like", "model": "LTE Cat.1 module",
            "signal-quality": {"value": str(m["signal"]), "recent": "yes"},
            "state": "connected" if gsm(s) and gsm(s)["active"] else "registered"},
            "3gpp": {"imei": m["imei"], "operator-code": m["mccmnc"]}}}))
    elif rest == ["--messaging-list-sms", "-J"]:
        out(json.dumps({"modem.messaging.sms": [sms_path(n) for n in sorted(m["sms"], key=int)]}))
    elif len(rest) == 2 and rest[0].startswith("--messaging-create-sms=") and rest[1] == "-J":
        found = re.match(r"--messaging-create-sms=number=([^,]*),text='(.*)'$", rest[0], re.S)
        if not found:
            fail("error: couldn't parse input properties")
        number = str(max([int(n) for n in m["sms"]] + [-1]) + 1)
        m["sms"][number] = {"number": found.group(1), "text": found.group(2), "pdu": "submit",
                            "state": "stored", "timestamp": "--"}
        out(json.dumps({"modem": {"messaging": {"created-sms": sms_path(number)}}}))
    elif len(rest) == 1 and rest[0].startswith("--messaging-delete-sms="):
        target = rest[0].split("=", 1)[1].rsplit("/", 1)[-1]
        if m["sms"].pop(target, None) is None:
            fail(f"error: couldn't delete SMS: '{target}' not found")
        out("successfully deleted SMS from modem")
    else:
        fail("error: unsupported request", 2)


# VPN and containers -----------------------------------------------------------


def vpn_info(s, args):
    out(s["vpn"]["name"])


def vpn_delete(s, args):
    s["vpn"] = {"name": "", "up": False}


def vpn_setup(args, data):
    if len(args) < 3:
        fail("usage: vpn_setup.sh NAME AUTH CONF [options]", 2)
    steps([f"Installing the OpenVPN setting {args[0]} ({args[2]})",
           "Starting the OpenVPN client container vesk_web_openvpn",
           "TCP/UDP: Preserving recently used remote address: [AF_INET]198.51.100.20:1194",
           "TLS: Initial packet from [AF_INET]198.51.100.20:1194",
           "VERIFY OK: depth=0, CN=vpn.example.com",
           "Peer Connection Initiated with [AF_INET]198.51.100.20:1194",
           "TUN/TAP device tun0 opened",
           "Initialization Sequence Completed"])
    with State() as s:
        s["vpn"] = {"name": args[0], "up": True}


def podman(s, args):
    if args[:3] == ["ps", "-a", "--format=json"]:
        out(json.dumps([{"Id": c["id"], "Names": [c["name"]], "Image": c["image"],
                         "State": c["state"], "Command": c["command"]}
                        for c in s["containers"]]))
        return
    if len(args) == 2 and args[0] in ("start", "stop"):
        if args[1] == "vesk_web_openvpn":
            if not s["vpn"]["name"]:
                fail("Error: no container with name or ID \"vesk_web_openvpn\" found: "
                     "no such container", 125)
            s["vpn"]["up"] = args[0] == "start"
            out(args[1])
            return
        for c in s["containers"]:
            if c["name"] == args[1]:
                c["state"] = "running" if args[0] == "start" else "exited"
                out(args[1])
                return
        fail(f"Error: no container with name or ID \"{args[1]}\" found: no such container", 125)
    if args[:1] in (["logs"], ["logs_merged"]) and len(args) >= 2:
        for c in s["containers"]:
            if c["name"] == args[-1]:
                for line in c["log"]:
                    out(line)
                return
        fail(f"Error: no container with name or ID \"{args[-1]}\" found: no such container", 125)
    fail(f"podman.sh: {' '.join(args)}: not available on the demo device", 125)


# Update, reset, time ------------------------------------------------------


UPDATE_STEPS = ["Verifying the image signature",
                "Installing into the other partition: 20%", "Installing: 40%",
                "Installing: 60%", "Installing: 80%", "Installing: 100%",
                "Updating the boot environment"]


def swupdate(args, data):
    if args[:1] not in (["stdin"], ["url"]) or args == ["url"]:
        fail("usage: swupdate.sh stdin | url URL...", 2)
    out("Software update started")
    if args[:1] == ["stdin"]:
        # An update image is a cpio archive ("newc" headers, with or without CRC).
        if not data.startswith((b"070701", b"070702")):
            time.sleep(PAUSE)
            out(f"ERROR: not an update image ({len(data)} bytes received, no archive header)")
            out("Software update FAILED")
            with State() as s:
                s["last_update"] = ["Software update started", "ERROR: not an update image",
                                    "Software update FAILED"]
            sys.exit(1)
        source = f"image of {len(data)} bytes"
    else:
        source = " ".join(args[1:])
        out(f"Downloading {source}")
        steps([f"Downloaded: {p}%" for p in (25, 50, 75, 100)])
    out(f"Installing {source}")
    steps(UPDATE_STEPS)
    out("SUCCESS: the update is installed; it takes effect at the next reboot")
    with State() as s:
        s["last_update"] = ["Software update started", f"Installing {source}"] + UPDATE_STEPS + [
            "SUCCESS"]


def latest_swupdate_log(s, args):
    for line in s.get("last_update", []):
        out(line)


def podman_logs_follow(args, data):
    c = next((c for c in snapshot()["containers"] if args[1:] and c["name"] == args[-1]), None)
    if c is None:
        fail("Error: no such container", 125)
    for line in c["log"]:
        out(line)
    steps([f"temperature {21.6 + i / 10:.1f} C" for i in range(1, 6)])


def reset_default(args, data):
    steps(["Stopping the services", "Removing the network settings",
           "Removing the containers and their data", "Restoring the default configuration"])
    # Back to the first start, as a real reset leaves the device; the
    # server's tokens and customisation are not the device's to reset.
    with open(os.path.join(STATE, "first.json")) as f:
        first = json.load(f)
    with State() as s:
        s.clear()
        s.update(first["state"])
        ap_delete(s, [])
        ntp_setup(s, ["source", "default", "initstepslew", "default"])
    if os.path.lexists("/etc/localtime"):
        os.remove("/etc/localtime")
    if first["localtime"]:
        os.symlink(first["localtime"], "/etc/localtime")
    steps(["Factory reset done: the device restarts now"])


def time_setup(s, args):
    if len(args) != 2 or args[0] not in ("timezone", "sync"):
        fail("usage: time_setup.sh timezone ZONE | sync TIMESTAMP", 2)
    if args[0] == "timezone":
        zone = os.path.join("/usr/share/zoneinfo", args[1])
        if ".." in args[1] or not os.path.isfile(zone):
            fail(f"unknown time zone {args[1]}")
        # Runs in the server's mount namespace: this is the fake device's /etc.
        os.remove("/etc/localtime") if os.path.lexists("/etc/localtime") else None
        os.symlink(zone, "/etc/localtime")
    elif not re.fullmatch(r"-?\d+", args[1]):
        fail(f"bad timestamp {args[1]}")
    # The demo never sets the machine's clock.


NTP_DIR = "/etc/korvane/chrony.conf.d"


def ntp_setup(s, args):
    pairs = dict(zip(args[::2], args[1::2]))
    os.makedirs(NTP_DIR, exist_ok=True)
    if "source" in pairs:
        servers = s["ntp_default"] if pairs["source"] == "default" else pairs["source"]
        with open(os.path.join(NTP_DIR, "servers.conf"), "w") as f:
            f.write(servers + "\n")
    if "initstepslew" in pairs:
        value = "10 " + s["ntp_default"].split()[1] if pairs["initstepslew"] == "default" \
            else pairs["initstepslew"]
        with open(os.path.join(NTP_DIR, "initstepslew.conf"), "w") as f:
            f.write(f"initstepslew {value}\n")


def ntp_info(s, args):
    try:
        servers = open(os.path.join(NTP_DIR, "servers.conf")).read().split()
    except OSError:
        servers = []
    # Synchronised while a server is configured; chrony reports its address.
    if len(servers) > 1:
        out("A9E0A8F1,203.0.113.123,3,1765500000.123456,-0.000123456,0.000045,0.000567")


# Password and customisation ----------------------------------------------


def get_pw_hash(s, args):
    out(s["password_hash"])


def register_password(s, args, data):
    """As chpasswd takes it: a password the device hashes, or with -e a hash
    made elsewhere."""
    if args not in ([], ["-e"]):
        fail("usage: register_password.sh [-e] < PASSWORD", 2)
    try:
        given = data.decode("utf-8").rstrip("\n")
    except UnicodeDecodeError:
        fail("register_password.sh: the password is not UTF-8")
    if not given:
        fail("register_password.sh: no password given")
    s["password_hash"] = given if args else crypt.crypt(given, crypt.mksalt(crypt.METHOD_SHA512))


CUSTOM = "/etc/korvane/vesk_web/customize"
STATIC = "/usr/share/vesk-web/static"
MARKER = "/etc/korvane/vesk_web/customize_disable"

# The colour patterns, laid over the default style sheet's colours: white
# text on each brand colour and the brand colour as text stay above 4.5:1.
PATTERNS = {
    "dark_color": {"--brand": "#3d4451", "--brand-dark": "#1f2329", "--brand-light": "#e6e8eb",
                   "--bg": "#e9ebee"},
    "light_color": {"--brand": "#1f6fb2", "--brand-dark": "#16558a",
                    "--brand-light": "#e7f1fa", "--bg": "#f7fafd"},
    "gray_color": {"--brand": "#5c6670", "--brand-dark": "#424a52", "--brand-light": "#eceef0",
                   "--bg": "#f2f3f4"},
    "natural_color": {"--brand": "#5b6b2f", "--brand-dark": "#434f22",
                      "--brand-light": "#eef1e2", "--bg": "#f8f6ef"},
}

# Where the uploads go: the customisation directory comes before the
# default one when the server looks for a static file.
UPLOADS = {"--logo_login": "login/images/logo_login.png",
           "--logo_header": "common/images/logo_header.png"}

# An icon is a few KiB; a larger entry is not unpacked.
ICON_MAX = 1 << 20


def custom_file(relative, content):
    path = os.path.join(CUSTOM, "static", relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


def customize_setup(s, args):
    options = dict(zip(args[::2], args[1::2]))
    if len(args) % 2 or "--tmp_dir" not in options or "--color" not in options:
        fail("usage: customize_setup.sh --tmp_dir DIR [--logo_login PNG] [--logo_header PNG] "
             "[--favicon ZIP] --color PATTERN", 2)
    for option, relative in UPLOADS.items():
        if option in options:
            with open(options[option], "rb") as f:
                custom_file(relative, f.read())
    if "--favicon" in options:
        try:
            with zipfile.ZipFile(options["--favicon"]) as z:
                # Only the icons themselves, whatever folders the archive has.
                for entry in z.infolist():
                    name = os.path.basename(entry.filename)
                    if name and not name.startswith(".") and entry.file_size <= ICON_MAX:
                        custom_file("common/favicon/" + name, z.read(entry))
        except (zipfile.BadZipFile, OSError) as e:
            fail(f"customize_setup.sh: the favicon archive cannot be read: {e}")
    css = os.path.join(CUSTOM, "static/common/css/main.css")
    pattern = PATTERNS.get(options["--color"])
    if pattern is None:
        if os.path.exists(css):
            os.remove(css)
        return
    with open(os.path.join(STATIC, "common/css/main.css"), "rb") as f:
        default = f.read()
    colours = "".join(f"    {k}: {v};\n" for k, v in pattern.items())
    custom_file("common/css/main.css",
                default + f"\n/* {options['--color']} */\n:root {{\n{colours}}}\n".encode())


def customize_reset(s, args):
    shutil.rmtree(os.path.join(CUSTOM, "static"), ignore_errors=True)
    os.makedirs(os.path.join(CUSTOM, "static"), exist_ok=True)
    if os.path.exists(CUSTOM + ".json"):
        os.remove(CUSTOM + ".json")


def customize_disable(s, args):
    with open(MARKER, "w"):
        pass


HANDLERS = {
    "nmcli.sh": nmcli, "wlan_setup.sh": wlan_setup, "ap_setup.sh": ap_setup,
    "ap_delete.sh": ap_delete, "get_ap_config.sh": get_ap_config, "dhcp_info.sh": dhcp_info, "dhcp_setup.sh": dhcp_setup,
    "dhcp_delete.sh": dhcp_delete, "iptables_info.sh": iptables_info, "nat_setup.sh": nat_setup,
    "nat_delete.sh": nat_delete, "port_forwarding_setup.sh": port_forwarding_setup,
    "port_forwarding_delete.sh": port_forwarding_delete, "get_address.sh": get_address,
    "wwan_info.sh": wwan_info, "get_saved_wwan.sh": get_saved_wwan,
    "wwan_delete.sh": wwan_delete, "wwan_get_signal_quality.sh": signal_quality,
    "mm-modem-num": mm_modem_num, "mmcli": mmcli, "vpn_info.sh": vpn_info,
    "vpn_delete.sh": vpn_delete, "podman.sh": podman,
    "get_latest_swupdate_log.sh": latest_swupdate_log, "time_setup.sh": time_setup,
    "ntp_setup.sh": ntp_setup, "ntp_info.sh": ntp_info, "get_pw_hash.sh": get_pw_hash,
    "customize_setup.sh": customize_setup, "customize_reset.sh": customize_reset,
    "customize_disable.sh": customize_disable,
}

# These take what they work on from their standard input.
INPUT = {"register_password.sh": register_password}

# These print their progress before they take the state, so that the pages
# polled meanwhile are not held up.
LONG = {"swupdate.sh": swupdate, "vpn_setup.sh": vpn_setup, "reset_default.sh": reset_default,
        "wwan_setup.sh": wwan_setup}


def main():
    name = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    # Only the update and the password read a standard input; the others get
    # none or ignore it.
    reads = name in INPUT or (name == "swupdate.sh" and args[:1] == ["stdin"])
    data = sys.stdin.buffer.read() if reads else b""
    record(name, args, data)
    if name == "podman.sh" and args[:1] == ["logs_follow"]:
        podman_logs_follow(args, data)
    elif name in LONG:
        LONG[name](args, data)
    elif name in INPUT:
        with State() as s:
            INPUT[name](s, args, data)
    else:
        with State() as s:
            HANDLERS[name](s, args)


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main()
