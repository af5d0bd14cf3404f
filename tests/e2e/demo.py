"""`make demo`: vesk-web (release build) on https://localhost:58080 against the
fake device of the e2e tests, with a self-signed certificate. Ctrl-C stops it
and removes the fake device."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from demo_network import stub_network  # noqa: E402
from fakedevice import SOURCE_DIR, FakeDevice  # noqa: E402

PASSWORD = "vesk-demo"


def main():
    binary = os.environ.get("VESK_WEB_BIN") or str(SOURCE_DIR / "build/release/vesk-web/vesk-web")
    if not Path(binary).exists():
        sys.exit(f"{binary} is missing: run `make release` first")
    device = FakeDevice(interfaces=("eth0", "wlan0", "usb0"))
    try:
        pw_hash = subprocess.run(["openssl", "passwd", "-6", PASSWORD], check=True,
                                 capture_output=True, text=True).stdout
        device.stub("get_pw_hash.sh", stdout=pw_hash)
        device.stub("vesk-ctrl", exit=1)  # initial setup already done
        stub_network(device)
        # One container, so the container page has something to show.
        device.stub("podman.sh", args=["ps", "-a", "--format=json"], stdout=json.dumps([
            {"Id": "4f1c", "Names": ["sensor-log"], "Image": "localhost/sensor-log:1.0",
             "State": "running", "Command": ["/usr/bin/sensor-log"]}]))
        device.stub("podman.sh", args=["logs_merged", "sensor-log"], stdout="started\n")
        device.stub("podman.sh")
        server = device.start(args=["--listen-addr", "127.0.0.1:58080", "-v"], binary=binary,
                              port=58080)
        print(f"vesk-web runs on https://localhost:58080 (self-signed certificate)\n"
              f"login password: {PASSWORD}\n"
              f"fake device: {device.root} (helper-script calls: {device.state}/calls.jsonl)\n"
              f"server log: {server.log_path}\n"
              f"Ctrl-C stops it.", flush=True)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        while server.proc.poll() is None:
            time.sleep(0.5)
        print(f"vesk-web exited with {server.proc.returncode}:\n{server.stderr()}")
    except KeyboardInterrupt:
        pass
    finally:
        device.cleanup()


if __name__ == "__main__":
    main()
