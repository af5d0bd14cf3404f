"""`make demo`: vesk-web on https://localhost:PORT (58080 unless --port says
otherwise) against a simulated gateway, with a self-signed certificate.
Ctrl-C, a hang-up (the terminal closed) or a SIGTERM stops it and removes the
fake device, the server log with it. The server dies with the demo however
the demo ends, and a demo killed outright leaves its fake device to a small
process that removes it.

    demo.py --port N --check-port   only tells whether the port is free (and
                                    the --keep-log file can be written)
    demo.py --port N                runs the demo (VESK_WEB_BIN names the binary)
    demo.py ... --keep-log FILE     copies the server log to FILE when it stops
"""

import argparse
import errno
import json
import os
import select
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

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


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


def log_problem(path):
    """Why the server log cannot be copied to `path`, or None when it can. A
    file made to find out is removed again."""
    existed = os.path.lexists(path)
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644))
    except OSError as e:
        return f"cannot keep the server log in {path}: {e.strerror}"
    if not existed:
        os.remove(path)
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


def say(text, file=None):
    """Prints, unless the terminal is gone (after a hang-up): the clean-up
    goes on all the same."""
    try:
        print(text, file=file or sys.stdout, flush=True)
    except OSError:
        # What is still buffered would fail again at the exit.
        sys.stdout = sys.stderr = open(os.devnull, "w")


stopping = False


def stop(*_):
    """Ctrl-C, a hang-up and a SIGTERM stop the demo alike. Only the first
    one counts: make sends a SIGTERM of its own after the one to its process
    group, and it must not cut the clean-up short."""
    global stopping
    if not stopping:
        stopping = True
        raise KeyboardInterrupt


def start_reaper(root):
    """The process that removes the fake device when the demo is killed
    outright (SIGKILL, the OOM killer) and cannot do it itself. In a session
    of its own, no signal to the demo's process group or terminal reaches it."""
    return subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "--reap", str(root)],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)


def reap(root):
    """Reads the servers' process ids from the demo, one a line, until the
    demo says "done" (it removed the fake device itself) or ends without
    saying it: then the servers are killed, if their tie to the demo has not
    done it yet, and the fake device goes once they are gone."""
    for sig in STOP_SIGNALS:
        signal.signal(sig, signal.SIG_IGN)
    servers = []
    for line in sys.stdin:
        if line == "done\n":
            return
        try:
            servers.append(os.pidfd_open(int(line)))
        except ProcessLookupError:
            pass
    for pidfd in servers:
        try:
            signal.pidfd_send_signal(pidfd, signal.SIGKILL)
        except ProcessLookupError:
            pass
        # Readable once the process has ended.
        select.select([pidfd], [], [], 60)
    shutil.rmtree(root, ignore_errors=True)


def run(port, binary, keep_log):
    global stopping
    device = reaper = None
    try:
        # A signal before the reaper knows the fake device would leave it
        # behind: it waits until then.
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        device = FakeDevice(interfaces=INTERFACES)
        reaper = start_reaper(device.root)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
        simulate_gateway(device)
        # The user's NO_COLOR reaches the server (the tests' harness drops it).
        server = device.start(args=["--listen-addr", f"{HOST}:{port}", "-v"], binary=binary,
                              port=port, wait=False, env={"NO_COLOR": os.environ.get("NO_COLOR")},
                              tied=True)
        reaper.stdin.write(f"{server.proc.pid}\n".encode())
        reaper.stdin.flush()
        # Ready only when the listener is the server's own: a program that
        # took the port since it was checked must not pass for it.
        server.own_port = True
        try:
            server.wait_ready()
        except RuntimeError as e:
            # Another program, or a second demo, may have taken the port
            # since it was checked: said as for a port busy from the start.
            unbound = [x for x in server.stderr().splitlines() if "Could not bind" in x]
            if unbound:
                say(port_problem(str(port)) or unbound[0], sys.stderr)
            else:
                say(e, sys.stderr)
            return 1
        say(f"vesk-web runs on https://localhost:{port} (self-signed certificate)\n"
            f"login password: {PASSWORD}\n"
            f"simulated device: {device.root}\n"
            f"  its state: {device.state}/demo.json\n"
            f"  helper-script calls: {device.state}/calls.jsonl\n"
            f"server log: {server.log_path}\n"
            f"Ctrl-C stops it and removes these files"
            f"{f' (the log is copied to {keep_log})' if keep_log else ''}.")
        while server.proc.poll() is None:
            time.sleep(0.5)
        say(f"vesk-web exited with {server.proc.returncode}:\n{server.stderr()}")
        return 1
    except KeyboardInterrupt:
        say("\nstopping")
        return 0
    finally:
        # From here on a signal changes nothing.
        stopping = True
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
        if device is not None:
            for server in device.servers:
                server.stop()
            if keep_log and device.servers:
                try:
                    shutil.copyfile(device.servers[-1].log_path, keep_log)
                    say(f"server log kept in {keep_log}")
                except OSError as e:
                    say(f"could not keep the server log in {keep_log}: {e.strerror}", sys.stderr)
            device.cleanup()
        if reaper is not None:
            try:
                reaper.stdin.write(b"done\n")
                reaper.stdin.close()
            except OSError:
                pass
            reaper.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", default="58080")
    parser.add_argument("--check-port", action="store_true")
    parser.add_argument("--keep-log", metavar="FILE")
    parser.add_argument("--reap", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.reap:
        reap(opts.reap)
        return
    if os.geteuid() != 0:
        sys.exit("make demo needs root (a mount namespace for the simulated gateway): "
                 "run it as root or with sudo")
    problem = port_problem(opts.port) or (opts.keep_log and log_problem(opts.keep_log))
    if problem:
        sys.exit(problem)
    if opts.check_port:
        return
    binary = os.environ.get("VESK_WEB_BIN") or str(SOURCE_DIR / "build/demo/vesk-web/vesk-web")
    if not Path(binary).exists():
        sys.exit(f"{binary} is missing: run `make demo`")
    # A shell script starts its background jobs with SIGINT ignored, and
    # Python then leaves it so: Ctrl-C must stop the demo all the same.
    for sig in STOP_SIGNALS:
        signal.signal(sig, stop)
    sys.exit(run(int(opts.port), binary, opts.keep_log))


if __name__ == "__main__":
    main()
