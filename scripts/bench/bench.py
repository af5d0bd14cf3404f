"""`make bench`: the release build of vesk-web on the simulated device side by
side with nginx (same certificate, same 4 KiB file, TLS 1.3 only), in
interleaved rounds; prints one table of ratios.

The update upload is timed over both HTTP versions, with the server's
processor time for each upload, once on the machine as it is and once with a
busy loop per processor beside it (a gateway is busy while it installs).

BENCH_ROUNDS (default 3) and BENCH_SECONDS (default 8, per run) set the
length; VESK_WEB_BIN another binary. A benchmark, not a test: the figures
depend on the machine and on what else runs on it."""

import os
import re
import resource
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests/e2e"))

from fakedevice import SOURCE_DIR, FakeDevice  # noqa: E402
from swu_upload import HASHING_SWUPDATE, curl_upload, make_image  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
SECONDS = int(os.environ.get("BENCH_SECONDS", "8"))
IDLE_CONNECTIONS = 1000
UPLOAD_MIB = 64
# An upload takes a third of a second, and its rate varies by a quarter from
# one to the next on either protocol: three times the rounds, so that the
# median says more than one round's luck.
UPLOAD_ROUNDS = 3 * ROUNDS
FILE = "bench-4k.txt"
TOKEN = "0b1e5c7a-6d2f-4c3b-9a8e-7f6d5c4b3a21"
HELPER = "#!/bin/sh\nprintf 'lan:0d4c2a61:bridge:br0:activated\\n'\n"
IP_TOOL = "#!/bin/sh\nprintf 'local 127.0.0.1 dev lo table local src 127.0.0.1 uid 0 \\n    cache <local> \\n'\n"


def sh(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pss_kib(pids):
    total = 0
    for pid in pids:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                total += int(line.split()[1])
    return total


class Nginx:
    def __init__(self, root, cert, key, docroot):
        self.port = free_port()
        workers = os.cpu_count()
        conf = root / "nginx.conf"
        conf.write_text(f"""
worker_processes {workers};
worker_rlimit_nofile 16384;
daemon off;
pid {root}/nginx.pid;
error_log {root}/nginx-error.log warn;
events {{ worker_connections 8192; }}
http {{
    access_log off;
    client_body_temp_path {root}/body;
    proxy_temp_path {root}/proxy;
    fastcgi_temp_path {root}/fastcgi;
    uwsgi_temp_path {root}/uwsgi;
    scgi_temp_path {root}/scgi;
    types {{ text/plain txt; }}
    keepalive_requests 100000000;
    server {{
        listen 127.0.0.1:{self.port} ssl http2;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.3;
        root {docroot};
    }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(root)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        wait_listening(self.port)

    def pids(self):
        out = sh(["ps", "-o", "pid=", "--ppid", str(self.proc.pid)])
        return [self.proc.pid] + [int(p) for p in out.split()]

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait(10)


def wait_listening(port, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def wrk(url, connections=64, threads=4, headers=(), seconds=SECONDS):
    # wrk gives up on a request after 2 s by default, and counts it nowhere.
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "30s"]
    for h in headers:
        cmd += ["-H", h]
    out = sh(cmd + [url])
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    if bad:
        raise RuntimeError(f"{url}: {bad.group(0)}\n{out}")
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    if rps == 0:
        print(f"{url}: no request answered in {seconds} s", file=sys.stderr, flush=True)
    return rps, errors.group(1) if errors else ""


def h2load(url, shims):
    out = sh(["h2load", "-t4", "-c64", "-m10", "-D", str(SECONDS), url],
             env={**os.environ, "LD_PRELOAD": " ".join(str(s) for s in shims)})
    done = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded", out)
    if done and int(done.group(1)) == 0:
        # A stalled server: the round counts as nothing served.
        print(f"{url}: no request answered in {SECONDS} s", file=sys.stderr, flush=True)
        return 0.0
    if not done or done.group(1) != done.group(2):
        raise RuntimeError(f"{url}: h2load failed\n{out}")
    return float(re.search(r"finished in [\d.]+s, ([\d.]+) req/s", out).group(1))


def idle_connections(port, path, pids, n=IDLE_CONNECTIONS):
    """Pss per idle keep-alive TLS connection, in KiB, after one request each."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    request = f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()

    def open_one():
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30),
                            server_hostname="localhost")
        s.sendall(request)
        got = b""
        while b"\r\n\r\n" not in got or len(got) < 4096:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            got += chunk
        return s

    warm = [open_one() for _ in range(16)]
    time.sleep(1)
    before = pss_kib(pids())
    held = [open_one() for _ in range(n)]
    time.sleep(2)
    after = pss_kib(pids())
    for s in held + warm:
        s.close()
    return (after - before) / n


def cpu_seconds(pid):
    """Processor time the process has used, user and system, in seconds."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def upload(url, image, digest, http, pid):
    """An update image through curl: MiB/s, and the server's processor time
    for it in seconds. The rate is 0 when it stalled or the update script did
    not read it whole (said on stderr)."""
    before = cpu_seconds(pid)
    try:
        seconds, answer = curl_upload(url, TOKEN, image, http, max_seconds=60)
    except subprocess.CalledProcessError as e:
        print(f"{http} upload: curl failed ({e.returncode}): {e.stderr.decode().strip()}",
              file=sys.stderr, flush=True)
        return 0.0, cpu_seconds(pid) - before
    cpu = cpu_seconds(pid) - before
    if digest not in answer:
        print(f"{http} upload: the update script did not read the image whole: {answer[-300:]}",
              file=sys.stderr, flush=True)
        return 0.0, cpu
    return image.stat().st_size / (1 << 20) / seconds, cpu


class BusyLoops:
    """One shell loop per processor beside the server, as on a gateway whose
    processor is busy while it installs an update. Ended on every way out."""

    def __enter__(self):
        self.procs = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                      for _ in range(os.cpu_count())]
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def upload_rounds(url, image, digest, pid, label):
    """Interleaved rounds of the image over both versions: a list of
    (h2 MiB/s, h1 MiB/s, h2 CPU s, h1 CPU s)."""
    h1_flag, h2_flag = "--http1.1", "--http2-prior-knowledge"  # vesk-web offers no ALPN
    rounds = []
    for r in range(UPLOAD_ROUNDS):
        order = [h2_flag, h1_flag] if r % 2 else [h1_flag, h2_flag]
        got = {http: upload(url, image, digest, http, pid) for http in order}
        rounds.append((got[h2_flag][0], got[h1_flag][0], got[h2_flag][1], got[h1_flag][1]))
        print(f"upload round {r + 1}/{UPLOAD_ROUNDS}{label}: h2 {rounds[-1][0]:.1f} "
              f"h1 {rounds[-1][1]:.1f} MiB/s, server CPU h2 {rounds[-1][2]:.2f} "
              f"h1 {rounds[-1][3]:.2f} s", flush=True)
    return rounds


def helper_request_us(url):
    rps, _ = wrk(url, connections=1, threads=1, seconds=max(3, SECONDS // 2),
                 headers=[f"Authorization: Bearer {TOKEN}"])
    return 1e6 / rps if rps else float("inf")


def bare_spawn_us(spawn, script):
    return float(sh([str(spawn), str(script), "500"]))


def fmt_ratio(values):
    med = statistics.median(values)
    runs = ", ".join(f"{v:.2f}" for v in values)
    return f"{med:.2f}x ({runs})"


def main():
    binary = os.environ.get("VESK_WEB_BIN") or str(SOURCE_DIR / "build/release/vesk-web/vesk-web")
    if not Path(binary).exists():
        sys.exit(f"{binary} is missing: build the release first")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))

    work = Path(tempfile.mkdtemp(prefix="vesk-bench-"))
    shims = [work / "alpn_shim.so", work / "clients_shim.so"]
    spawn = work / "spawn"
    for shim in shims:
        sh(["cc", "-O2", "-shared", "-fPIC", "-o", str(shim), str(HERE / f"{shim.stem}.c"), "-ldl"])
    sh(["cc", "-O2", "-o", str(spawn), str(HERE / "spawn.c")])
    stripped = work / "vesk-web.stripped"
    sh(["strip", "-o", str(stripped), binary])

    body = ("vesk-web bench " * 300)[:4095] + "\n"
    docroot = work / "www"
    docroot.mkdir()
    (docroot / FILE).write_text(body)
    # nginx's workers run as nobody.
    for p in (work, docroot):
        p.chmod(0o755)
    (docroot / FILE).chmod(0o644)

    device = FakeDevice()
    nginx = None
    try:
        device.write(f"/usr/share/vesk-web/static/{FILE}", body)
        device.write(f"/etc/korvane/vesk_web/tokens/{TOKEN}.token", '{"permissions":["Admin"]}')
        device.stub("vesk-ctrl", exit=1)
        script = device.install_script("nmcli.sh", _write(work / "nmcli.sh", HELPER))
        device.install_script("swupdate.sh", _write(work / "swupdate.sh", HASHING_SWUPDATE))
        # The client-address check runs `ip` for a client once a minute, and
        # for every request that arrives while it runs: the recording stub,
        # an interpreter, would stall a whole round on this machine where the
        # device's own `ip` takes a millisecond.
        ip = device.bin / "ip"
        ip.unlink()
        _write(ip, IP_TOOL).chmod(0o755)
        server = device.start(binary=binary)
        vpid = server.proc.pid
        nginx = Nginx(work, device.path("/etc/korvane/vesk_web/tls/cert.pem"),
                      device.path("/etc/korvane/vesk_web/tls/key.pem"), docroot)
        vbase = f"https://127.0.0.1:{server.port}"
        nbase = f"https://127.0.0.1:{nginx.port}"
        vfile, nfile = f"{vbase}/static/{FILE}", f"{nbase}/{FILE}"

        time.sleep(1)
        pss_start = pss_kib([vpid])
        # On fresh processes: memory freed by a load would hide what the
        # connections take.
        idle_v = idle_connections(server.port, f"/static/{FILE}", lambda: [vpid])
        idle_n = idle_connections(nginx.port, f"/{FILE}", nginx.pids)
        rest_url = f"{vbase}/api/connections"
        helper_before = [helper_request_us(rest_url) / bare_spawn_us(spawn, script)
                         for _ in range(2)]

        load = system_load()
        h1, conn, h2 = [], [], []
        for r in range(ROUNDS):
            order = [(vfile, True), (nfile, False)]
            if r % 2:
                order.reverse()
            got = {}
            for url, ours in order:
                got[("h1", ours)] = wrk(url)[0]
            for url, ours in order:
                got[("conn", ours)] = wrk(url, headers=["Connection: close"])[0]
            for url, ours in order:
                got[("h2", ours)] = h2load(url, shims)
            h1.append((got[("h1", True)], got[("h1", False)]))
            conn.append((got[("conn", True)], got[("conn", False)]))
            h2.append((got[("h2", True)], got[("h2", False)]))
            print(f"round {r + 1}/{ROUNDS}: h1 {h1[-1][0]:.0f}/{h1[-1][1]:.0f} "
                  f"conn {conn[-1][0]:.0f}/{conn[-1][1]:.0f} h2 {h2[-1][0]:.0f}/{h2[-1][1]:.0f} "
                  "req/s (vesk-web/nginx)", flush=True)

        time.sleep(15)
        pss_after = pss_kib([vpid])
        helper_after = [helper_request_us(rest_url) / bare_spawn_us(spawn, script)
                        for _ in range(2)]
        # The same image over both versions, in interleaved rounds, once
        # every other figure has been taken.
        image = work / "image.swu"
        digest = make_image(image, UPLOAD_MIB)
        upload_url = f"{vbase}/api/swu/install/upload"
        uploads = upload_rounds(upload_url, image, digest, vpid, "")
        # A loop per processor beside it: what the server spends for an
        # upload must not grow with how late it and its client are run.
        with BusyLoops():
            busy_uploads = upload_rounds(upload_url, image, digest, vpid, ", CPU busy")
        load_end = system_load()

        def ratios(pairs, i=0, j=1):
            return [p[i] / p[j] if p[j] else 0.0 for p in pairs]

        def med(pairs, i):
            return statistics.median(p[i] for p in pairs)

        def upload_row(what, rounds):
            return (f"update upload of {UPLOAD_MIB} MiB (curl -F){what}, HTTP/2 against "
                    "HTTP/1.1 (vesk-web): rate; server CPU an upload",
                    f"{med(rounds, 0):.1f} / {med(rounds, 1):.1f} MiB/s; "
                    f"{med(rounds, 2):.2f} / {med(rounds, 3):.2f} s",
                    f"{fmt_ratio(ratios(rounds))}; CPU {fmt_ratio(ratios(rounds, 2, 3))}",
                    ">= 0.8x; CPU <= 1.5x")

        rows = [
            ("static file, HTTP/1.1 keep-alive (wrk -t4 -c64)",
             f"{med(h1, 0):.0f} / {med(h1, 1):.0f} req/s", fmt_ratio(ratios(h1)), ">= 0.8x"),
            ("static file, HTTP/2 (h2load -c64 -m10, prior knowledge, 32 clients)",
             f"{med(h2, 0):.0f} / {med(h2, 1):.0f} req/s", fmt_ratio(ratios(h2)), ">= 0.6x"),
            ("new TLS connections per second (Connection: close)",
             f"{med(conn, 0):.0f} / {med(conn, 1):.0f} conn/s", fmt_ratio(ratios(conn)),
             ">= 0.8x"),
            (f"Pss per idle keep-alive TLS connection ({IDLE_CONNECTIONS} held)",
             f"{idle_v:.1f} / {idle_n:.1f} KiB", f"{idle_v / idle_n:.2f}x", "<= 16 KiB"),
            ("Pss 15 s after the load (vesk-web)",
             f"{pss_start / 1024:.1f} MiB at start -> {pss_after / 1024:.1f} MiB",
             f"+{(pss_after - pss_start) / 1024:.1f} MiB", "<= +4 MiB"),
            ("REST request running one helper / bare spawn, before the load",
             "", fmt_ratio(helper_before), "<= 1.3x"),
            ("REST request running one helper / bare spawn, after the load",
             "", fmt_ratio(helper_after), "<= 1.3x"),
            upload_row("", uploads),
            upload_row(f", {os.cpu_count()} busy loops beside it", busy_uploads),
            ("stripped binary", f"{stripped.stat().st_size / 1e6:.2f} MB", "", "<= 4 MiB"),
        ]
        print(f"\nload average during the run: {load} at start, {load_end} at the end; "
              f"{os.cpu_count()} processors; {ROUNDS} rounds of {SECONDS} s\n")
        print("| measure | vesk-web / nginx | ratio: median (rounds) | target |")
        print("|---|---|---|---|")
        for row in rows:
            print("| " + " | ".join(row) + " |")
    finally:
        if nginx:
            nginx.stop()
        device.cleanup()
        shutil.rmtree(work, ignore_errors=True)


def system_load():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def _write(path, text):
    path.write_text(text)
    return path


if __name__ == "__main__":
    main()
