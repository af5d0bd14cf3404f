"""A fake gateway for black-box tests of vesk-web.

FakeDevice builds a temporary tree with the files the server reads and the
helper scripts and tools it runs (recording stubs), and starts the real binary
in a private mount namespace where that tree is mounted over the real paths.
Nothing is mounted or written outside the temporary directory on the host.
"""

import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
from pathlib import Path

from .http import Client  # noqa: F401  (re-exported)

HERE = Path(__file__).resolve().parent
SOURCE_DIR = Path(os.environ.get("VESK_SOURCE_DIR", HERE.parents[2]))

# Helper scripts the server runs from /usr/libexec/vesk-web; every one starts
# as a recording stub that succeeds silently.
SCRIPTS = """
ap_delete.sh ap_setup.sh customize_disable.sh customize_reset.sh customize_setup.sh
dhcp_delete.sh dhcp_info.sh dhcp_setup.sh get_address.sh get_ap_config.sh
get_latest_swupdate_log.sh get_pw_hash.sh get_saved_wwan.sh get_ssid_list.sh iptables_info.sh
nat_delete.sh nat_setup.sh nmcli.sh ntp_info.sh ntp_setup.sh persist_customize.sh
persist_rest_tokens.sh podman.sh port_forwarding_delete.sh port_forwarding_setup.sh power.sh
register_password.sh reset_default.sh swupdate.sh time_setup.sh veskweb_restart.sh
vpn_delete.sh vpn_info.sh vpn_setup.sh wlan_setup.sh wwan_delete.sh
wwan_get_signal_quality.sh wwan_info.sh wwan_setup.sh
""".split()

# System tools found through PATH; the fake tools directory comes first.
TOOLS = "ip vesk-ctrl mmcli mm-modem-num podman swupdate nmcli iptables chronyc".split()

# Paths of the real system that get an overlay: the host's files show through,
# the test's files and everything the server writes land in the upper layer.
OVERLAYS = ["/etc", "/usr/libexec", "/usr/share", "/usr/bin", "/var"]

# `ip route get` for an address on the local segment.
IP_ROUTE_LOCAL = "local 127.0.0.1 dev lo table local src 127.0.0.1 uid 0 \n    cache <local> \n"

_tls_cache = None


def tls_material():
    """A self-signed certificate and key for "localhost", made once per run."""
    global _tls_cache
    if _tls_cache is None:
        d = Path(tempfile.mkdtemp(prefix="vesk-tls-"))
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-days", "2", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
             "-keyout", str(d / "key.pem"), "-out", str(d / "cert.pem")],
            check=True, capture_output=True)
        _tls_cache = ((d / "cert.pem").read_bytes(), (d / "key.pem").read_bytes())
        shutil.rmtree(d)
    return _tls_cache


def _listening_inodes(port):
    """Inodes of the listening TCP sockets on `port` in this network namespace."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            if len(f) > 9 and f[3] == "0A" and int(f[1].rsplit(":", 1)[1], 16) == port:
                found.add(f[9])
    return found


def _socket_inodes(pid):
    found = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                found.add(link[8:-1])
    except OSError:
        pass
    return found


def _tie_to_parent():
    """For a child between fork and exec: it is killed when the process that
    started it ends, however that ends. unshare and the mount script exec
    what follows them, so the tie holds for the server they become."""
    import ctypes
    prctl = ctypes.CDLL(None, use_errno=True).prctl
    parent = os.getpid()

    def tie():
        prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG
        # The parent may have ended before the tie was made.
        if os.getppid() != parent:
            os._exit(1)
    return tie


def _before_exec(tied, files):
    """What a server's child does between fork and exec: its tie to the
    parent, and its descriptor limit."""
    steps = []
    if tied:
        steps.append(_tie_to_parent())
    if files is not None:
        import resource
        limits = files if isinstance(files, tuple) else (files, files)
        steps.append(lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limits))
    if not steps:
        return None

    def run():
        for step in steps:
            step()
    return run


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FakeDevice:
    """The temporary device tree. Use as a context manager or call cleanup()."""

    def __init__(self, interfaces=("eth0",), tls=True, doas=False, static=True):
        self.root = Path(tempfile.mkdtemp(prefix="vesk-device-"))
        self.state = self.root / "state"
        self.bin = self.root / "bin"
        self.tmp = self.root / "tmp"
        for d in (self.state / "stubs", self.bin, self.tmp, self.root / "work",
                  self.root / "sys-class-net", self.root / "sys-devices-platform"):
            d.mkdir(parents=True)
        (self.state / "calls.jsonl").touch()
        for o in OVERLAYS:
            self.upper(o).mkdir(parents=True)
            (self.root / "work" / self._key(o)).mkdir()
        self._stub_program = (HERE / "stub.py").read_text().replace("@STATE@", str(self.state))
        (self.state / "stub").write_text(self._stub_program)
        os.chmod(self.state / "stub", 0o755)
        self.path("/usr/libexec/vesk-web").mkdir(parents=True)
        self.path("/etc/korvane/vesk_web/tokens").mkdir(parents=True)
        self.path("/etc/korvane/vesk_web/customize/static").mkdir(parents=True)
        self.write("/proc/cmdline", "console=ttymxc1,115200 root=/dev/mmcblk0p1 rootwait ro\n")
        for name in SCRIPTS:
            self.install_stub(name)
        for name in TOOLS:
            self.install_stub(name, tool=True)
        self.install_stub("doas", tool=True)
        self.stub("doas", exec=True)
        self.stub("ip", stdout=IP_ROUTE_LOCAL)
        if doas:
            self.install_stub("doas", path="/usr/bin/doas")
        for iface in interfaces:
            self.add_interface(iface)
        if tls:
            cert, key = tls_material()
            self.write("/etc/korvane/vesk_web/tls/cert.pem", cert)
            self.write("/etc/korvane/vesk_web/tls/key.pem", key)
        if static and (SOURCE_DIR / "vesk-web" / "static").is_dir():
            shutil.copytree(SOURCE_DIR / "vesk-web" / "static", self.path("/usr/share/vesk-web/static"),
                            symlinks=True)
        self.servers = []

    # Paths ----------------------------------------------------------------

    @staticmethod
    def _key(path):
        return path.strip("/").replace("/", "-")

    def upper(self, overlay):
        return self.root / "overlay" / self._key(overlay)

    def path(self, device_path):
        """Host path of a path as the server sees it (in the overlay's upper layer)."""
        p = "/" + device_path.strip("/")
        if p.startswith("/sys/class/net"):
            return self.root / "sys-class-net" / p[len("/sys/class/net"):].lstrip("/")
        if p.startswith("/sys/devices/platform"):
            return self.root / "sys-devices-platform" / p[len("/sys/devices/platform"):].lstrip("/")
        if p == "/proc/cmdline":
            return self.root / "proc-cmdline"
        if p == "/proc/meminfo":
            return self.root / "proc-meminfo"
        for o in sorted(OVERLAYS, key=len, reverse=True):
            if p == o or p.startswith(o + "/"):
                return self.upper(o) / p[len(o):].lstrip("/")
        raise ValueError(f"{device_path} is not on the fake device")

    def write(self, device_path, content, mode=None):
        p = self.path(device_path)
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, str):
            content = content.encode()
        p.write_bytes(content)
        if mode is not None:
            os.chmod(p, mode)
        return p

    def read(self, device_path):
        return self.path(device_path).read_text()

    def exists(self, device_path):
        """Whether the server sees the file: in the upper layer (where a
        deletion leaves a whiteout) or else on the host below the overlay."""
        p = self.path(device_path)
        if os.path.lexists(p):
            st = os.lstat(p)
            return not (stat.S_ISCHR(st.st_mode) and st.st_rdev == 0)
        real = "/" + device_path.strip("/")
        if any(real == o or real.startswith(o + "/") for o in OVERLAYS):
            return os.path.lexists(real)
        return False

    def add_interface(self, name, **files):
        d = self.path("/sys/class/net/" + name)
        d.mkdir(parents=True, exist_ok=True)
        defaults = {"operstate": "up\n", "address": "00:11:22:33:44:55\n", "carrier": "1\n"}
        defaults.update(files)
        for k, v in defaults.items():
            (d / k).write_text(v)

    # Stubs ----------------------------------------------------------------

    def install_stub(self, name, tool=False, path=None):
        """Puts the recording stub under `name`: into /usr/libexec/vesk-web, or
        with tool=True into the fake tools directory (first on PATH), or at an
        explicit device path."""
        if path is not None:
            target = self.path(path)
        elif tool:
            target = self.bin / name
        else:
            target = self.path("/usr/libexec/vesk-web/" + name)
        target.parent.mkdir(parents=True, exist_ok=True)
        if target.exists() or target.is_symlink():
            target.unlink()
        # A copy, not a link: argv[0] names the stub either way, and a copy
        # stays valid inside the namespace.
        target.write_text(self._stub_program)
        os.chmod(target, 0o755)
        return target

    def install_script(self, name, source, tool=False):
        """Installs a real script (e.g. the repository's nmcli.sh) instead of a stub."""
        target = self.bin / name if tool else self.path("/usr/libexec/vesk-web/" + name)
        target.parent.mkdir(parents=True, exist_ok=True)
        if target.exists():
            target.unlink()
        shutil.copy(source, target)
        os.chmod(target, 0o755)
        return target

    def _stub_file(self, name):
        return self.state / "stubs" / (name + ".json")

    def stub(self, name, stdout="", stderr="", exit=0, delay=0, steps=None, signal=None,
             args=None, match=None, exec=False, read_stdin=True):
        """Configures what the stub `name` replays. With `args` (exact argument
        list) or `match` (regex over the space-joined arguments) it adds a rule
        (earlier rules win), otherwise it sets the default answer."""
        if not (self.bin / name).exists() and not self.path("/usr/libexec/vesk-web/" + name).exists():
            self.install_stub(name, tool=name in TOOLS)
        f = self._stub_file(name)
        config = json.loads(f.read_text()) if f.exists() else {}
        rule = {"stdout": stdout, "stderr": stderr, "exit": exit, "delay": delay,
                "steps": steps or [], "read_stdin": read_stdin}
        if signal:
            rule["signal"] = int(signal)
        if exec:
            rule["exec"] = True
        if args is not None or match is not None:
            if args is not None:
                rule["args"] = list(args)
            if match is not None:
                rule["match"] = match
            config.setdefault("rules", []).append(rule)
        else:
            config["default"] = rule
        tmp = f.with_suffix(".tmp")
        tmp.write_text(json.dumps(config))
        tmp.rename(f)

    def reset_stub(self, name):
        self._stub_file(name).unlink(missing_ok=True)

    def calls(self, name=None):
        """Recorded calls, oldest first: dicts with name, argv, args, stdin, time."""
        out = []
        for line in (self.state / "calls.jsonl").read_text().splitlines():
            if line.strip():
                rec = json.loads(line)
                if name is None or rec["name"] == name:
                    out.append(rec)
        return out

    def clear_calls(self):
        (self.state / "calls.jsonl").write_text("")

    # Server ---------------------------------------------------------------

    def mount_script(self):
        lines = ["set -e"]
        for o in OVERLAYS:
            lines.append(
                f"mount -t overlay overlay -o lowerdir={o},upperdir={self.upper(o)},"
                f"workdir={self.root / 'work' / self._key(o)} {o}")
        lines.append(f"mount --bind {self.root / 'sys-class-net'} /sys/class/net")
        lines.append(f"mount --bind {self.root / 'sys-devices-platform'} /sys/devices/platform")
        lines.append(f"mount --bind {self.root / 'proc-cmdline'} /proc/cmdline")
        # The host's own unless a test wrote one (a device with less memory).
        if (self.root / "proc-meminfo").exists():
            lines.append(f"mount --bind {self.root / 'proc-meminfo'} /proc/meminfo")
        lines.append('exec "$@"')
        return "\n".join(lines)

    def env(self, extra=None):
        env = dict(os.environ)
        env["PATH"] = f"{self.bin}:{env.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin')}"
        env["TMPDIR"] = str(self.tmp)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        env.pop("NO_COLOR", None)
        if extra:
            env.update({k: v for k, v in extra.items() if v is not None})
            for k, v in extra.items():
                if v is None:
                    env.pop(k, None)
        return env

    def command(self, binary, args, argv0=None):
        cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c", self.mount_script(), "sh"]
        if argv0 is not None:
            cmd += ["/usr/bin/python3", "-c",
                    "import os, sys; os.execv(sys.argv[2], [sys.argv[1]] + sys.argv[3:])",
                    argv0]
        return cmd + [binary, *args]

    def run(self, args, binary=None, env=None, timeout=120, argv0=None, **kw):
        """Runs vesk-web (or `binary`) to completion in the namespace, e.g. to
        see its usage or a command-line error."""
        binary = binary or os.environ["VESK_WEB_BIN"]
        return subprocess.run(
            self.command(binary, args, argv0),
            env=self.env(env), stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
            **kw)

    def start(self, args=None, port=None, env=None, binary=None, wait=True, argv0=None,
              tied=False, files=None):
        """Starts the server on a free loopback port (unless args name a
        --listen-addr) and waits until it accepts connections. A tied server
        dies with the thread that started it. `files`: its RLIMIT_NOFILE, a
        (soft, hard) pair or one number for both, as a device sets it."""
        for attempt in range(5):
            server = Server(self, args or [], port, env, binary, argv0, tied, files)
            self.servers.append(server)
            if not wait:
                return server
            try:
                server.wait_ready()
                return server
            except RuntimeError:
                # A port found free can be taken by another test's server or
                # client before ours binds it: then try another one.
                if not server.own_port or "Could not bind" not in server.stderr() or attempt == 4:
                    raise
                server.stop()
        return server

    def cleanup(self):
        for s in self.servers:
            s.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


class Server:
    def __init__(self, device, args, port, env, binary, argv0, tied=False, files=None):
        self.device = device
        self.port = port or free_port()
        self.host = "127.0.0.1"
        args = list(args)
        named = any(a == "--listen-addr" or a.startswith("--listen-addr=") for a in args)
        if not named:
            args = ["--listen-addr", f"{self.host}:{self.port}"] + args
        # True when this harness chose the address: then only our own listener counts.
        self.own_port = port is None and not named
        binary = binary or os.environ["VESK_WEB_BIN"]
        n = len(list(device.root.glob("server*.log")))
        self.log_path = device.root / f"server{n}.log"
        self.err_path = device.root / f"server{n}.err"
        self._out = open(self.log_path, "wb")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(device.command(binary, args, argv0), env=device.env(env), stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=self._err, start_new_session=True,
                                     preexec_fn=_before_exec(tied, files))

    @property
    def base_url(self):
        return f"https://{self.host}:{self.port}"

    def wait_ready(self, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(
                    f"vesk-web exited with {self.proc.returncode}:\n{self.stderr()}\n{self.log()}")
            if self.own_port:
                # Another test's server may hold the port for a moment: only a
                # listening socket of our own process counts.
                if _listening_inodes(self.port) & _socket_inodes(self.proc.pid):
                    return
                time.sleep(0.05)
                continue
            try:
                with socket.create_connection((self.host, self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"vesk-web did not listen within {timeout}s:\n{self.log()}")

    def shell(self, script, check=True):
        """Runs a shell script in the server's mount namespace. Change device
        files this way once the server runs: the overlay does not notice
        changes made to its upper layer behind its back."""
        return subprocess.run(["nsenter", "-t", str(self.proc.pid), "-m", "sh", "-c", script],
                              check=check, capture_output=True, text=True)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def client(self, **kw):
        return Client(self.host, self.port, **kw)

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        else:
            # Children it left behind (stubs still sleeping) share its group.
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        self._out.close()
        self._err.close()
