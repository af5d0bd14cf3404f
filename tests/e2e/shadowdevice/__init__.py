"""The parts of the fake device behind the agent's reports, inside the
namespaces of `agentharness`: kernel files bound over /proc and /sys, a small
/var/tmp, fake `device-info`, `podman` and `ping` first on PATH, and a private
system bus with a fake ModemManager.

    with AgentWorld(tmp_path) as world, ShadowDevice(tmp_path) as dev:
        dev.start_modem_manager(quality=60, location="440,10,1a2b,1234567,ffff")
        world.start()
        agent = world.start_agent(env=dev.env)
"""

import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(__file__)))

from agentharness.namespace import mount, umount, MS_BIND  # noqa: E402

HERE = os.path.dirname(__file__)

MEMINFO = """MemTotal:         503284 kB
MemFree:           82112 kB
MemAvailable:     311640 kB
Buffers:           10524 kB
"""
PROC_STAT = """cpu  28460 12 10364 509255 488 3 167 29 7 1
cpu0 28460 12 10364 509255 488 3 167 29 7 1
intr 1838474 0 9 0
"""
UPTIME = "100.99 387.51\n"
TEMP = "45000\n"
PODMAN_STATES = "exited\nexited\nrunning\n"
DEVICE_ID = "ABC123"
# name -> (has a device link, stat text)
BLOCK = {
    "mmcblk0": (True, "1520 301 75466 1213 866 1204 59730 2914 0 2288 4127 0 0 0 0 148 71\n"),
    "mmcblk0boot0": (True, "1 0 16 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"),
    "mmcblk0gp0": (True, "1 0 16 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"),
    "mmcblk0p1": (False, "10 0 80 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"),
    "sda": (True, "7 0 56 0 1 0 8 0 0 0 0 0 0 0 0 0 0\n"),
    "loop0": (False, "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"),
}
PING_SUMMARY = "rtt min/avg/max/mdev = 0.100/0.123/0.150/0.010 ms"

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

# Records its arguments as one JSON line, then prints what it was given.
TOOL = """#!/bin/sh
/usr/bin/python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@" >> {calls}
printf '%s' '{stdout}'
exit {status}
"""


def run_ahead():
    # The agent waits only 10 ms for each modem reply: a machine busy with a
    # build or other suites must not make the bus, the modem or the agent
    # between its call and its read miss that, so they run ahead of every
    # ordinary process where the system allows it.
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    except OSError:
        os.nice(-10)


class ShadowDevice:
    def __init__(self, tmp_path):
        self.dir = f"{tmp_path}/shadowdevice"
        self.bin = f"{self.dir}/bin"
        self.mounts = []
        self.procs = []

    @property
    def env(self):
        return {"PATH": f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}"}

    def __enter__(self):
        os.makedirs(self.bin)
        self.tool("device-info", DEVICE_ID + "\n")
        self.tool("podman", PODMAN_STATES)
        self.tool("ping", f"PING x\n\n--- x ping statistics ---\n{PING_SUMMARY}\n")

        for name, text in (("meminfo", MEMINFO), ("stat", PROC_STAT), ("uptime", UPTIME)):
            self._bind(self._file(f"proc/{name}", text), f"/proc/{name}")

        block = f"{self.dir}/sys/block"
        for name, (has_device, stat) in BLOCK.items():
            self._file(f"sys/block/{name}/stat", stat)
            if has_device:
                os.makedirs(f"{block}/{name}/device")
        self._bind(block, "/sys/class/block")
        self._file("sys/thermal/thermal_zone0/temp", TEMP)
        self._bind(f"{self.dir}/sys/thermal", "/sys/class/thermal")

        mount("tmpfs", "/var/tmp", "tmpfs", data="size=64m")
        self.mounts.append("/var/tmp")
        return self

    def tool(self, name, stdout, status=0):
        path = f"{self.bin}/{name}"
        assert "'" not in stdout
        with open(path, "w") as f:
            f.write(TOOL.format(calls=f"{self.dir}/{name}.calls", stdout=stdout, status=status))
        os.chmod(path, 0o755)

    def calls(self, name):
        try:
            with open(f"{self.dir}/{name}.calls") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def start_bus(self):
        """A system bus with nobody on it."""
        os.makedirs("/run/dbus", exist_ok=True)
        conf = f"{self.dir}/bus.conf"
        with open(conf, "w") as f:
            f.write(BUS_CONF)
        self.procs.append(subprocess.Popen(
            ["dbus-daemon", "--config-file", conf, "--nofork", "--nopidfile"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=run_ahead))
        deadline = time.time() + 10
        while not os.path.exists("/run/dbus/system_bus_socket"):
            if time.time() > deadline:
                raise TimeoutError("no system bus")
            time.sleep(0.05)

    def start_modem_manager(self, quality, location, location_as_number=False):
        self.start_bus()
        args = ["/usr/bin/python3", f"{HERE}/fake_modem_manager.py", str(quality), location]
        if location_as_number:
            args.append("--location-as-number")
        mm = subprocess.Popen(args, stdout=subprocess.PIPE, preexec_fn=run_ahead)
        self.procs.append(mm)
        if mm.stdout.readline().strip() != b"ready":
            raise RuntimeError("fake ModemManager did not start")
        # The agent waits 10 ms for each reply. The first call of each method
        # is the slow one (the bus and the stand-in each take a cold path), so
        # it is made here, before the agent runs, not by the agent's first report.
        for method, args in (("org.freedesktop.DBus.Properties.Get",
                              ["string:org.freedesktop.ModemManager1.Modem", "string:SignalQuality"]),
                             ("org.freedesktop.ModemManager1.Modem.Location.GetLocation", [])):
            subprocess.run(["dbus-send", "--system", "--print-reply",
                            "--dest=org.freedesktop.ModemManager1",
                            "/org/freedesktop/ModemManager1/Modem/0", method, *args],
                           stdout=subprocess.DEVNULL, check=True, timeout=30)

    def _file(self, relative, text):
        path = f"{self.dir}/{relative}"
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def _bind(self, source, target):
        mount(source, target, flags=MS_BIND)
        self.mounts.append(target)

    def __exit__(self, *exc):
        for proc in reversed(self.procs):
            proc.kill()
            proc.wait()
        self.procs = []
        for target in reversed(self.mounts):
            try:
                umount(target)
            except OSError:
                pass
        self.mounts = []
        shutil.rmtree(self.dir, ignore_errors=True)
