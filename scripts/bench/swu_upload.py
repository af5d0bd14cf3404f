"""Benchmark of the update upload (POST /api/swu/install/upload): a large
image streams through vesk-web into the update script's standard input.

Prints the server's peak resident memory before and after the upload, whether
the bytes the script read hash equal to the file, and the throughput next to
curl writing the same file into a plain socket on this machine.

    /usr/bin/python3 scripts/bench/swu_upload.py [MiB]     (default 200)

VESK_WEB_BIN names the binary (default: the release build, else the test
build; the test build's sanitizers inflate both memory and time). A benchmark,
not a test: the figures depend on the machine and on what else runs on it."""

import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "tests/e2e"))

from fakedevice import FakeDevice  # noqa: E402

# The update script of the bench: hashes what it reads and says so.
HASHING_SWUPDATE = """#!/bin/sh
echo "reading image"
sha256sum | cut -d' ' -f1
"""


def default_binary():
    for build in ("release", "test"):
        p = ROOT / "build" / build / "vesk-web" / "vesk-web"
        if p.exists():
            return str(p)
    sys.exit("no vesk-web binary: build one or set VESK_WEB_BIN")


def status_kib(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def make_image(path, mib):
    digest = hashlib.sha256()
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for i in range(mib):
            # Every MiB differs, so nothing along the way can fold repeats.
            piece = block[:-8] + i.to_bytes(8, "little")
            f.write(piece)
            digest.update(piece)
    return digest.hexdigest()


def curl_upload(url, token, image, http="--http1.1", max_seconds=None):
    """`http`: curl's --http1.1, or --http2-prior-knowledge (vesk-web offers no
    ALPN). A stall that passes `max_seconds` fails as curl does (exit status
    28)."""
    start = time.monotonic()
    limit = ["--max-time", str(max_seconds)] if max_seconds else []
    out = subprocess.run(
        ["curl", "-sS", "-k", http, *limit, "-H", f"Authorization: Bearer {token}",
         "-F", f"file=@{image};type=application/octet-stream", url],
        check=True, capture_output=True)
    return time.monotonic() - start, out.stdout.decode()


def plain_socket_baseline(image, size):
    """curl sending the file (a plain HTTP PUT, no TLS) into a TCP socket
    whose reader discards it and answers once the last byte is in."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    received = []

    def sink():
        conn, _ = listener.accept()
        head = b""
        while b"\r\n\r\n" not in head:
            data = conn.recv(65536)
            if not data:
                break
            head += data
        n = len(head.split(b"\r\n\r\n", 1)[1]) if b"\r\n\r\n" in head else 0
        while n < size:
            data = conn.recv(1 << 20)
            if not data:
                break
            n += len(data)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        received.append(n)
        conn.close()

    t = threading.Thread(target=sink)
    t.start()
    start = time.monotonic()
    subprocess.run(["curl", "-sS", "-H", "Expect:", "-T", str(image),
                    f"http://127.0.0.1:{port}/image.swu"],
                   check=True, stdin=subprocess.DEVNULL, capture_output=True)
    seconds = time.monotonic() - start
    t.join()
    listener.close()
    return seconds, received[0]


def script_read(records):
    """The hash the update script printed of what it read."""
    lines = [r.get("stdout", "").strip() for r in records if "stdout" in r]
    return lines[-1] if lines else None


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    binary = os.environ.get("VESK_WEB_BIN") or default_binary()
    work = Path(tempfile.mkdtemp(prefix="swu-bench-"))
    image = work / "image.swu"
    print(f"binary: {binary}")
    print(f"image: {mib} MiB")
    expected = make_image(image, mib)
    size = image.stat().st_size

    with FakeDevice() as device:
        script = work / "swupdate.sh"
        script.write_text(HASHING_SWUPDATE)
        device.install_script("swupdate.sh", script)
        token = str(uuid.uuid4())
        device.write(f"/etc/korvane/vesk_web/tokens/{token}.token",
                     '{"permissions":["SwuInstall"]}')
        srv = device.start(binary=binary, env={"ASAN_OPTIONS": "detect_leaks=0"})
        url = f"{srv.base_url}/api/swu/install/upload"
        # A small upload first, so that start-up allocations are not counted.
        warm = work / "warm.swu"
        warm.write_bytes(b"x" * 65536)
        curl_upload(url, token, warm)
        pid = srv.proc.pid
        hwm_before = status_kib(pid, "VmHWM")
        rss_before = status_kib(pid, "VmRSS")
        seconds, body = curl_upload(url, token, image)
        hwm_after = status_kib(pid, "VmHWM")
        records = [json.loads(line) for line in body.splitlines() if line.strip()]
        seen = script_read(records)
        # The same image over HTTP/2, beside it (its peak counts from the
        # first one's).
        try:
            h2_seconds, h2_body = curl_upload(url, token, image, "--http2-prior-knowledge",
                                              max_seconds=120)
        except subprocess.CalledProcessError as e:
            h2_seconds, h2_body = None, ""
            print(f"HTTP/2 upload: curl failed ({e.returncode}): {e.stderr.decode().strip()}")
        h2_hwm = status_kib(pid, "VmHWM")
        h2_seen = script_read([json.loads(line) for line in h2_body.splitlines() if line.strip()])

    base_seconds, base_bytes = plain_socket_baseline(image, size)
    image.unlink()
    warm.unlink()
    script.unlink()
    work.rmdir()

    mib_s = size / (1 << 20) / seconds
    base_mib_s = base_bytes / (1 << 20) / base_seconds
    print(f"answer: {records}")
    print(f"peak RSS before: {hwm_before / 1024:.1f} MiB (RSS {rss_before / 1024:.1f} MiB)")
    print(f"peak RSS after:  {hwm_after / 1024:.1f} MiB")
    print(f"peak RSS growth: {(hwm_after - hwm_before) / 1024:.1f} MiB (limit 16 MiB)")
    print(f"hash of the script's stdin {'EQUALS' if seen == expected else 'DIFFERS FROM'} "
          f"the file's ({expected})")
    print(f"upload through vesk-web: {seconds:.2f} s, {mib_s:.1f} MiB/s")
    if h2_seconds:
        print(f"the same over HTTP/2: {h2_seconds:.2f} s, {size / (1 << 20) / h2_seconds:.1f} "
              f"MiB/s ({seconds / h2_seconds:.2f}x of HTTP/1.1's rate); hash "
              f"{'EQUALS' if h2_seen == expected else 'DIFFERS'}; peak RSS growth "
              f"{(h2_hwm - hwm_before) / 1024:.1f} MiB")
    print(f"curl into a plain socket: {base_seconds:.2f} s, {base_mib_s:.1f} MiB/s")
    ok = (seen == expected and h2_seen == expected and
          max(hwm_after, h2_hwm) - hwm_before < 16 * 1024)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
