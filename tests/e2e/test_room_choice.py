"""Whom the server closes, or makes wait, once something runs short: bodies
that hardly move wait on their clients and go; room is taken from the prefix
and then the host that hold most of what is short; and a host whose
allowance is full of what the server works on waits for room rather than
being refused. What must never be closed goes on meanwhile: a steady
download, a phone on a slow link, a WebSocket, a JSON-lines stream, a
browser's page loads."""

import base64
import http.client
import json
import os
import resource
import ssl
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import h2.config
import h2.connection
import h2.events
import pytest

from agentharness.namespace import enter_namespaces
from fakedevice.http import Client, tls_context
from h2attack import connect, fetch
from netpages import PASSWORD, logged_in, registered, token
from test_make_room import Download, large_file, served

HARD_FILES = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
SERVER_V6 = "fd00::1"
# An attacker spread over hosts of one /64, and a browser on another /64.
ATTACKER_HOSTS = [f"fd00:1::{i + 1:x}" for i in range(20)]
BROWSER_V6 = "fd00:2::b"


@pytest.fixture(scope="module", autouse=True)
def own_loopback():
    enter_namespaces()
    for address in [SERVER_V6, BROWSER_V6] + ATTACKER_HOSTS:
        subprocess.run(["ip", "-6", "addr", "add", f"{address}/64", "dev", "lo", "nodad"],
                       check=True)
    resource.setrlimit(resource.RLIMIT_NOFILE, (HARD_FILES, HARD_FILES))


def start_with_files(device, files, **kw):
    """The server with a descriptor limit as low as a small device's (soft
    and hard: it raises its soft limit to the hard one)."""
    return device.start(files=files, **kw)


def open_many(opener, sources, count):
    """`count` connections from each source; those refused are left out."""
    def one(source):
        try:
            return opener(source)
        except (OSError, ssl.SSLError):
            return None
    with ThreadPoolExecutor(16) as pool:
        return [s for s in pool.map(one, [src for src in sources for _ in range(count)]) if s]


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


class Upload(threading.Thread):
    """A login form with a wrong password, `size` bytes sent `piece` bytes
    every `pause` seconds: answered 303 to "/" once whole."""

    def __init__(self, server, source, size, piece, pause):
        super().__init__(daemon=True)
        self.server, self.source = server, source
        self.size, self.piece, self.pause = size, piece, pause
        self.answer, self.error = None, None

    def run(self):
        body = b"password=" + b"x" * (self.size - 9)
        try:
            with connect(self.server, self.source) as s:
                s.sendall(f"POST /login HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                          f"application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n"
                          "Connection: close\r\n\r\n".encode())
                for i in range(0, len(body), self.piece):
                    s.sendall(body[i:i + self.piece])
                    time.sleep(self.pause)
                s.settimeout(30)
                self.answer = s.recv(65536)
        except (OSError, ssl.SSLError) as e:
            self.error = e


class WebSocket:
    """The update page's WebSocket, idle, waiting for the page's first
    message."""

    def __init__(self, server, source, cookie):
        self.sock = connect(server, source)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(f"GET /swu_ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                          f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                          f"Sec-WebSocket-Version: 13\r\nCookie: {cookie}\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(4096)
        assert head.startswith(b"HTTP/1.1 101"), head

    def open(self):
        """Nothing came, not even the end of the connection."""
        self.sock.setblocking(False)
        try:
            return not self.sock.recv(1) and False
        except ssl.SSLWantReadError:
            return True
        except OSError:
            return False
        finally:
            self.sock.setblocking(True)


class JsonLines(threading.Thread):
    """A user script's output, a line every half second, as a JSON-lines
    stream."""

    LINES = 40

    def __init__(self, server, device, source):
        super().__init__(daemon=True)
        device.write("/etc/korvane/vesk_web/customize_rest/tick.sh",
                     f"#!/bin/sh\nfor i in $(seq {self.LINES}); do echo $i; sleep 0.5; done\n",
                     mode=0o755)
        self.server, self.source = server, source
        self.headers = {"Content-Type": "application/json", **token(device, "Custom")}
        self.records, self.error = [], None

    def run(self):
        try:
            conn = http.client.HTTPSConnection(self.server.host, self.server.port, timeout=60,
                                               context=tls_context(),
                                               source_address=(self.source, 0))
            conn.request("POST", "/api/custom/tick.sh", body="{}", headers=self.headers)
            r = conn.getresponse()
            while line := r.readline():
                self.records.append(json.loads(line))
            conn.close()
        except (OSError, ValueError, ssl.SSLError) as e:
            self.error = e

    def whole(self):
        return self.records == [{"stdout": f"{i + 1}\n"} for i in range(self.LINES)] + \
            [{"exit_code": 0}]


def session_cookie(client):
    return "; ".join(f"{k}={v}" for k, v in client.cookies.items())


class Trickle:
    """HTTP/1.1 logins whose 2 MB bodies come a byte a second on each
    connection: about 25 bytes a second of TLS records each."""

    def __init__(self, server, sources, count):
        def one(source):
            s = connect(server, source)
            s.sendall(b"POST /login HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                      b"application/x-www-form-urlencoded\r\nContent-Length: 2000000\r\n\r\n"
                      b"password=")
            return s
        self.socks = open_many(one, sources, count)
        self.opened = len(self.socks)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.wait(1):
            for s in list(self.socks):
                try:
                    s.sendall(b"a")
                except (OSError, ssl.SSLError):
                    self.socks.remove(s)

    def stop(self):
        self.stopped.set()
        self.thread.join()
        close_all(self.socks)


# Four addresses trickle logins a byte a second each, more connections than
# the descriptors allow. Once their requests are past the grace, a newcomer
# logs in and loads pages (before, it was closed before TLS: the bodies
# counted as uploads under way); what moves meanwhile is left whole:
#   steady download   16 KiB every 20 ms        read whole
#   phone download    2 KiB every 100 ms (20 KB/s)  not cut
#   phone upload      2 KiB every 100 ms (20 KB/s)  answered
#   WebSocket         idle, logged in            answers a ping
#   JSON-lines        a line every 0.5 s         every line
def test_bodies_that_hardly_move_make_room_and_what_moves_stays(device):
    registered(device)
    data = large_file(device, 12 << 20)
    server = start_with_files(device, 256)
    stop = threading.Event()
    steady = Download(server, "127.0.8.1", 16384, 0.02)
    phone_down = Download(server, "127.0.8.2", 2048, 0.1, stop)
    phone_up = Upload(server, "127.0.8.2", 400_000, 2048, 0.1)
    stream = JsonLines(server, device, "127.0.8.3")
    ws = WebSocket(server, "127.0.8.4", session_cookie(logged_in(server)))
    for t in (steady, phone_down, phone_up, stream):
        t.start()
    assert steady.started.wait(60) and phone_down.started.wait(60)
    attack = Trickle(server, [f"127.0.7.{i + 1}" for i in range(4)], 60)
    try:
        # Past the grace of the last of them.
        time.sleep(14)
        served(server, "127.0.9.1")
        assert ws.open()
        for _ in range(3):
            served(server, "127.0.9.2")
        closed = attack.opened - len(attack.socks)
        print(f"{attack.opened} trickling connections opened, {closed} closed")
        assert closed > 0
        steady.join(600)
        assert not steady.is_alive(), f"still reading after 10 minutes: {len(steady.body)} bytes"
        assert steady.error is None and steady.status == 200, (steady.error, steady.status)
        assert steady.length == len(data) and steady.body == data, \
            (steady.length, len(steady.body))
        stop.set()
        phone_down.join(60)
        assert phone_down.error is None and phone_down.status == 200
        phone_up.join(120)
        assert phone_up.error is None, phone_up.error
        assert phone_up.answer.startswith(b"HTTP/1.1 303") and b"\r\nlocation: /\r\n" in \
            phone_up.answer.lower(), phone_up.answer
        stream.join(120)
        assert stream.error is None and stream.whole(), stream.records
        assert ws.open()
    finally:
        stop.set()
        attack.stop()
        ws.sock.close()


def h2_session(server, source):
    """An HTTP/2 connection that has loaded a page and stays open."""
    config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
    conn = h2.connection.H2Connection(config)
    conn.initiate_connection()
    sock = connect(server, source)
    sock.sendall(conn.data_to_send())
    return sock, conn


def h2_get(sock, conn, path="/"):
    """A page on the session: its status, or what ended the session."""
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "GET"), (":path", path), (":scheme", "https"),
                            (":authority", "localhost")], end_stream=True)
    sock.settimeout(30)
    status = None
    try:
        sock.sendall(conn.data_to_send())
        while True:
            got = sock.recv(65536)
            if not got:
                return "closed"
            for ev in conn.receive_data(got):
                if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                    status = int(dict(ev.headers)[":status"])
                elif isinstance(ev, h2.events.DataReceived):
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    return "GOAWAY"
                elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)) and \
                        ev.stream_id == sid:
                    return status
            sock.sendall(conn.data_to_send())
    except (OSError, ssl.SSLError) as e:
        return repr(e)


def idle_tls(server, source):
    """A connection past its handshake that asks for nothing."""
    return connect(server, source)


# An attacker spread over 20 hosts of one /64 keeps opening idle connections,
# more than the descriptors allow; a browser on another /64 holds two HTTP/2
# sessions, each holding more memory than all of one attacker host's
# connections. Descriptors are short: room comes from the attacker's prefix,
# and the browser's sessions stay open and answer (before, they held most
# memory of any one host and were closed first).
def test_room_comes_from_the_prefix_that_holds_most_descriptors(device):
    registered(device)
    server = start_with_files(device, 256, args=["--listen-addr", "[::]:20443"], port=20443)
    server.host = SERVER_V6
    sessions = [h2_session(server, BROWSER_V6) for _ in range(2)]
    attack = []
    try:
        assert [h2_get(*s) for s in sessions] == [200, 200]
        for _ in range(3):
            attack += open_many(lambda src: idle_tls(server, src), ATTACKER_HOSTS, 5)
        assert "to make room" in server.log()
        assert [h2_get(*s) for s in sessions] == [200, 200]
        # A newcomer of the attacker's prefix gets room from its own prefix.
        assert fetch(server, "/", ATTACKER_HOSTS[0])[0] == 200
        assert [h2_get(*s) for s in sessions] == [200, 200]
    finally:
        close_all(attack)
        for sock, _ in sessions:
            sock.close()
    print(f"{len(attack)} attacker connections opened")


def customisation_upload(server, source, cookie):
    """Three files of the largest size the customisation takes: 303 to
    /logout, or what ended it."""
    from test_body_hold import multipart
    names = ["logo_login_image", "logo_header_image", "favicon_zip"]
    body = multipart("b0undary", [(n, n + ".bin", os.urandom(3145728)) for n in names] +
                     [("color_pattern", None, b"gray_color")])
    try:
        r = Client(server.host, server.port, source=source, timeout=120).post(
            "/settings_customize_setup", body=body,
            headers={"Content-Type": "multipart/form-data; boundary=b0undary",
                     "Cookie": cookie})
        return r.status, r.header("Location")
    except (OSError, http.client.HTTPException, ssl.SSLError) as e:
        return repr(e)


def page_load(server, source):
    """A page over a new HTTP/1.1 connection, and one over HTTP/2."""
    try:
        return (Client(server.host, server.port, source=source, timeout=60).get("/").status,
                fetch(server, "/", source)[0])
    except (OSError, http.client.HTTPException, ssl.SSLError) as e:
        return repr(e)


# One host's four customisation uploads (3 x 3 MiB each, the helper taking
# 6 s) fill its allowance with what the server works on. Its page loads
# meanwhile (from the first helper's start) wait for room and are answered
# (before, their connections were closed before TLS), and every upload ends
# in its 303.
def test_a_hosts_uploads_do_not_refuse_its_own_page_loads(device, tmp_path):
    registered(device)
    started = tmp_path / "started"
    script = tmp_path / "customize_setup.sh"
    script.write_text(f"#!/bin/sh\ntouch {started}\nsleep 6\n")
    device.install_script("customize_setup.sh", script)
    server = device.start()
    source = "127.0.10.1"
    client = Client(server.host, server.port, source=source)
    r = client.post("/login", form={"password": PASSWORD})
    assert r.status == 303
    cookie = session_cookie(client)
    with ThreadPoolExecutor(4) as pool:
        uploads = [pool.submit(customisation_upload, server, source, cookie) for _ in range(4)]
        while not started.exists() and not all(u.done() for u in uploads):
            time.sleep(0.05)
        loads = []
        while not all(u.done() for u in uploads):
            loads.append(page_load(server, source))
        results = [u.result() for u in uploads]
    print(f"{len(loads)} page loads beside the uploads")
    assert results == [(303, "/logout")] * 4, results
    assert loads and set(loads) == {(200, 200)}, [x for x in loads if x != (200, 200)]
