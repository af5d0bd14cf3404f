"""`make demo`: vesk-web on https://localhost:PORT (58080 unless --port says
otherwise) against a simulated gateway, with a self-signed certificate.
Ctrl-C stops it and removes the fake device, the server log with it.

    demo.py --port N --check-port   only tells whether the port is free
    demo.py --port N                runs the demo (VESK_WEB_BIN names the binary)
    demo.py ... --keep-log FILE     copies the server log to FILE when it stops
"""

import argparse
import errno
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from demo_network import INTERFACES, SCAN, SW_VERSIONS, initial_state  # noqa: E402
from fakedevice import SOURCE_DIR, FakeDevice  # noqa: E402

PASSWORD = "vesk-demo"
HOST = "127.0.0.1"

# Helper scripts and tools whose answers follow the demo's state.
STATEFUL_SCRIPTS = """
nmcli.sh wlan_setup.sh ap_setup.sh ap_delete.sh get_ap_config.sh dhcp_info.sh dhcp_setup.sh
dhcp_delete.sh iptables_info.sh nat_setup.sh nat_delete.sh port_forwarding_setup.sh
port_forwarding_delete.sh get_address.sh wwan_info.sh get_saved_wwan.sh wwan_setup.sh
wwan_delete.sh wwan_get_signal_quality.sh vpn_info.sh vpn_delete.sh vpn_setup.sh podman.sh
swupdate.sh get_latest_swupdate_log.sh reset_default.sh time_setup.sh ntp_setup.sh ntp_info.sh
get_pw_hash.sh register_password.sh customize_setup.sh customize_reset.sh customize_disable.sh
""".split()
STATEFUL_TOOLS = ["mmcli", "mm-modem-num"]

# The versions on the other partition (the fake device boots from mmcblk0p1).
OLD_VERSIONS = "base_os 3.18.2-r0\nvesk-web 1.3.2\n"

# Where the device looks for updates (the update page offers them).
SWUPDATE_WATCH = ("# Update images this gateway looks for, one URL a line.\n"
                  "https://updates.example.com/gateway/latest.swu\n")


def port_problem(text):
    """Why the demo cannot listen on HOST:text, or None when it can."""
    port = int(text) if text.isascii() and text.isdigit() else 0
    if not 1 <= port <= 65535:
        return f"the port must be a number from 1 to 65535, not {text!r}"
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((HOST, port))
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                return (f"{HOST}:{port} is already in use by another program; "
                        f"choose a free port with `make demo PORT=...`")
            return f"cannot listen on {HOST}:{port}: {e.strerror}"
    return None


def install_stateful(device, pw_hash):
    program = (HERE / "demo_device.py").read_text().replace("@STATE@", str(device.state))
    for name in STATEFUL_SCRIPTS + STATEFUL_TOOLS:
        target = device.install_stub(name, tool=name in STATEFUL_TOOLS)
        target.write_text(program)
    first = initial_state()
    first["password_hash"] = pw_hash
    (device.state / "demo.json").write_text(json.dumps(first, indent=1))
    # What a factory reset brings back. The time zone is the host's until a
    # form sets one: the device's /etc shows the host's through its overlay.
    zone = os.readlink("/etc/localtime") if os.path.islink("/etc/localtime") else None
    (device.state / "first.json").write_text(json.dumps({"state": first, "localtime": zone}))


def simulate_gateway(device):
    pw_hash = subprocess.run(["openssl", "passwd", "-6", PASSWORD], check=True,
                             capture_output=True, text=True).stdout.strip()
    device.stub("vesk-ctrl", exit=0)  # initial setup already done
    # The cellular module is fitted.
    device.path("/sys/devices/platform/ec25-reset").mkdir(parents=True)
    device.write("/etc/sw-versions", SW_VERSIONS)
    device.write("/var/log/swupdate/sw-versions-mmcblk0p2", OLD_VERSIONS)
    device.write("/etc/swupdate.watch", SWUPDATE_WATCH)
    device.write("/etc/korvane/chrony.conf.d/servers.conf", "pool pool.ntp.example iburst\n")
    device.write("/etc/korvane/chrony.conf.d/initstepslew.conf",
                 "initstepslew 10 pool.ntp.example\n")
    device.stub("get_ssid_list.sh", stdout=SCAN)
    install_stateful(device, pw_hash)


def run(port, binary, keep_log):
    device = FakeDevice(interfaces=INTERFACES)
    try:
        simulate_gateway(device)
        # The user's NO_COLOR reaches the server (the tests' harness drops it).
        server = device.start(args=["--listen-addr", f"{HOST}:{port}", "-v"], binary=binary,
                              port=port, wait=False, env={"NO_COLOR": os.environ.get("NO_COLOR")})
        # Ready only when the listener is the server's own: a program that
        # took the port since it was checked must not pass for it.
        server.own_port = True
        try:
            server.wait_ready()
        except RuntimeError as e:
            if "Could not bind" in server.stderr():
                print(port_problem(port) or e, file=sys.stderr)
            else:
                print(e, file=sys.stderr)
            return 1
        print(f"vesk-web runs on https://localhost:{port} (self-signed certificate)\n"
              f"login password: {PASSWORD}\n"
              f"simulated device: {device.root}\n"
              f"  its state: {device.state}/demo.json\n"
              f"  helper-script calls: {device.state}/calls.jsonl\n"
              f"server log: {server.log_path}\n"
              f"Ctrl-C stops it and removes these files"
              f"{f' (the log is copied to {keep_log})' if keep_log else ''}.", flush=True)
        while server.proc.poll() is None:
            time.sleep(0.5)
        print(f"vesk-web exited with {server.proc.returncode}:\n{server.stderr()}")
        return 1
    except KeyboardInterrupt:
        print("\nstopping", flush=True)
        return 0
    finally:
        for server in device.servers:
            server.stop()
        if keep_log and device.servers:
            try:
                shutil.copyfile(device.servers[-1].log_path, keep_log)
                print(f"server log kept in {keep_log}", flush=True)
            except OSError as e:
                print(f"could not keep the server log in {keep_log}: {e.strerror}",
                      file=sys.stderr)
        device.cleanup()


def interrupt(*_):
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", default="58080")
    parser.add_argument("--check-port", action="store_true")
    parser.add_argument("--keep-log", metavar="FILE")
    opts = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("make demo needs root (a mount namespace for the simulated gateway): "
                 "run it as root or with sudo")
    problem = port_problem(opts.port)
    if problem:
        sys.exit(problem)
    if opts.check_port:
        return
    binary = os.environ.get("VESK_WEB_BIN") or str(SOURCE_DIR / "build/demo/vesk-web/vesk-web")
    if not Path(binary).exists():
        sys.exit(f"{binary} is missing: run `make demo`")
    # A shell script starts its background jobs with SIGINT ignored, and
    # Python then leaves it so: Ctrl-C must stop the demo all the same.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, interrupt)
    sys.exit(run(int(opts.port), binary, opts.keep_log))


if __name__ == "__main__":
    main()
