"""The listener against the real binary: TLS 1.3 only, HTTP/1.1 and HTTP/2 by
preface, the plain-HTTP redirect, the no-TLS mode, keep-alive connections that
wait between requests, and malformed input."""

import calendar
import os
import random
import re
import resource
import socket
import ssl
import struct
import subprocess
import time
from pathlib import Path

import h2.config
import h2.connection
import h2.events
import pytest

from fakedevice import FakeDevice
from fakedevice.http import tls_context
from netpages import wait_for

NOT_FOUND = b"Page not found"
API_REFUSAL = b"Refusing http /api url; consider changing token that was sent in plain text\n"


def tls_socket(server, ctx=None, alpn=None):
    ctx = ctx or tls_context()
    if alpn:
        ctx.set_alpn_protocols(alpn)
    raw = socket.create_connection((server.host, server.port), timeout=10)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def raw_exchange(server, data, tls=False):
    """Sends bytes, returns everything the server sends until it closes."""
    s = tls_socket(server) if tls else socket.create_connection((server.host, server.port),
                                                                 timeout=10)
    with s:
        # The server may close as soon as it has seen enough of the junk; what
        # it answered is still there to read.
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except (OSError, ssl.SSLError):
            pass
        out = b""
        try:
            while chunk := s.recv(65536):
                out += chunk
        except (ConnectionResetError, ssl.SSLError):
            pass
        return out


def h2_get(sock, path, authority="localhost", method="GET"):
    """One request with HTTP/2 prior knowledge over an open socket."""
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    conn.send_headers(1, [(":method", method), (":path", path), (":scheme", "https"),
                          (":authority", authority)], end_stream=True)
    sock.sendall(conn.data_to_send())
    status, headers, body, settings = None, {}, b"", {}
    while True:
        data = sock.recv(65536)
        if not data:
            raise AssertionError("connection closed before the response ended")
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RemoteSettingsChanged):
                settings.update({k: v.new_value for k, v in ev.changed_settings.items()})
            elif isinstance(ev, h2.events.ResponseReceived):
                headers = {k.decode(): v.decode() for k, v in ev.headers}
                status = int(headers.pop(":status"))
            elif isinstance(ev, h2.events.DataReceived):
                body += ev.data
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                return status, headers, body, settings
        sock.sendall(conn.data_to_send())


@pytest.fixture
def verbose_server(device):
    return device.start(["-vvv"])


def test_tls13_is_served_and_older_versions_refused(verbose_server):
    server = verbose_server
    with tls_socket(server) as s:
        assert s.version() == "TLSv1.3"
        assert s.cipher()[0] in ("TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                 "TLS_CHACHA20_POLY1305_SHA256")
        assert s.selected_alpn_protocol() is None
    old = tls_context()
    old.maximum_version = ssl.TLSVersion.TLSv1_2
    with pytest.raises(ssl.SSLError):
        tls_socket(server, old)
    assert wait_for(lambda: re.search(r"TRACE.*vesk_web::server.*Got error serving 127\.0\.0\.1:\d+: "
                                      r"TLS handshake failed", server.log()))
    # The server goes on.
    assert server.client().get("/nowhere").body == NOT_FOUND


def test_a_session_resumes_on_every_worker(server):
    # Connections held open together are spread over all the server's worker
    # threads (the one holding the fewest takes the next), and each worker
    # must take the ticket another gave.
    ctx = tls_context()
    with tls_socket(server, ctx) as first:
        first.sendall(b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n")
        assert first.recv(65536).startswith(b"HTTP/1.1 404")  # the tickets came before
        session = first.session
    held = []
    try:
        for _ in range(2 * os.cpu_count()):
            raw = socket.create_connection((server.host, server.port), timeout=10)
            held.append(ctx.wrap_socket(raw, server_hostname="localhost", session=session))
        assert [s.session_reused for s in held] == [True] * len(held)
    finally:
        for s in held:
            s.close()


def test_http1_and_http2_over_tls_reach_the_router(server):
    res = server.client().get("/nowhere")
    assert (res.status, res.body) == (404, NOT_FOUND)
    with tls_socket(server) as s:
        status, headers, body, settings = h2_get(s, "/nowhere")
    assert (status, body) == (404, NOT_FOUND)
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert settings[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS] == 200
    # Each stream's window starts small and widens as its client has room.
    assert settings[h2.settings.SettingCodes.INITIAL_WINDOW_SIZE] == 16384
    assert settings[h2.settings.SettingCodes.MAX_FRAME_SIZE] == 16384
    # A client that offers h2 only through ALPN gets no answer to it and
    # speaks HTTP/1.1.
    with tls_socket(server, alpn=["h2", "http/1.1"]) as s:
        assert s.selected_alpn_protocol() is None
        s.sendall(b"GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 404")


REDIRECTS = [
    # request, status, location or body
    (b"GET /status?a=1&b HTTP/1.1\r\nHost: 192.168.10.1:58080\r\n\r\n",
     308, "https://192.168.10.1:58080/status?a=1&b"),
    (b"GET / HTTP/1.1\r\nHost: 192.168.10.1\r\n\r\n", 308, "https://192.168.10.1/"),
    (b"GET /api HTTP/1.1\r\nHost: h\r\n\r\n", 308, "https://h/api"),
    (b"GET /API/wlan HTTP/1.1\r\nHost: h\r\n\r\n", 308, "https://h/API/wlan"),
    (b"GET /x HTTP/1.1\r\nHost: 192.168.10.1\r\nX-Forwarded-Host: 10.0.0.5:8443\r\n\r\n",
     308, "https://10.0.0.5:8443/x"),
    (b"GET /x HTTP/1.1\r\nHost: a\r\nX-Forwarded-Host: b\r\n"
     b"Forwarded: for=1.2.3.4;host=\"c:9\", host=d\r\n\r\n", 308, "https://c:9/x"),
    (b"GET http://t.example:81/p?q HTTP/1.1\r\n\r\n", 308, "https://t.example/p?q"),
    (b"GET http://t.example:81/p?q HTTP/1.0\r\n\r\n", 308, "https://t.example/p?q"),
    (b"GET http://192.168.10.1/status HTTP/1.1\r\n\r\n", 308, "https://192.168.10.1/status"),
    (b"GET http://t.example/p HTTP/1.1\r\nHost: h:1\r\n\r\n", 308, "https://h:1/p"),
    (b"GET /status HTTP/1.1\r\nX-Forwarded-Host: 10.0.0.5:8443\r\n\r\n",
     308, "https://10.0.0.5:8443/status"),
    (b"GET /x HTTP/1.1\r\nForwarded: host=gw\r\n\r\n", 308, "https://gw/x"),
    (b"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 308, "https://a/x"),
    (b"POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", 308, "https://h/form"),
    (b"GET /api/wlan/scan HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer t\r\n\r\n",
     400, API_REFUSAL),
    (b"GET / HTTP/1.0\r\n\r\n", 400, b"No host found in request"),
    (b"GET /status HTTP/1.1\r\n\r\n", 400, b"No host found in request"),
    (b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, b"invalid uri character"),
    (b"GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-Host: a b\r\n\r\n", 400,
     b"invalid uri character"),
]


@pytest.mark.parametrize("request_bytes,status,expected", REDIRECTS)
def test_plain_http_redirect(device, request_bytes, status, expected):
    server = device.start(["-v"])
    reply = raw_exchange(server, request_bytes)
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.split(b" ")[1] == str(status).encode(), reply
    if status == 308:
        assert re.search(rb"\r\nlocation: " + re.escape(expected.encode()) + rb"\r\n",
                         head, re.I), reply
    else:
        assert body == expected
        assert b"content-type: text/plain; charset=utf-8" in head.lower()
    if status == 400 and expected != b"No host found in request":
        line = "failed to convert URI to HTTPS: " + expected.decode()
        assert wait_for(lambda: line.rstrip("\n") in server.log())


def test_redirect_over_http2_prior_knowledge(server):
    with socket.create_connection((server.host, server.port), timeout=10) as s:
        status, headers, body, _ = h2_get(s, "/x?y", authority="gw:58080")
    assert status == 308
    assert headers["location"] == "https://gw:58080/x?y"


def test_without_key_everything_is_served_plain(device):
    device.path("/etc/korvane/vesk_web/tls/key.pem").unlink()
    server = device.start()
    # The port listens before the TLS set-up runs: wait for its line.
    assert wait_for(lambda: re.search(r"WARN.*vesk_web::server.*Could not setup TLS: ",
                                      server.log()))
    res = server.client(tls=False).get("/nowhere", headers={"Host": "192.168.10.1"})
    assert (res.status, res.body) == (404, NOT_FOUND)
    with pytest.raises(OSError):  # refused as a malformed request
        tls_socket(server)
    curl = subprocess.run(
        ["curl", "-s", "--http2-prior-knowledge", "-o", "-", "-w", "\n%{http_version} %{http_code}",
         f"http://{server.host}:{server.port}/nowhere"],
        capture_output=True, timeout=30)
    assert curl.stdout == NOT_FOUND + b"\n2 404"


def test_bind_failure_ends_the_process(server, device):
    res = device.run(["--listen-addr", f"{server.host}:{server.port}"])
    assert res.returncode != 0
    assert res.stderr.decode().startswith("Could not bind VESK Web port: ")
    assert "Address already in use" in res.stderr.decode()


def test_dual_stack_listener(device):
    server = device.start(listen="[::]:{port}")
    port = server.port
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        with socket.socket(family) as raw:
            raw.settimeout(10)
            raw.connect((host, port))
            with tls_context().wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                assert s.recv(65536).startswith(b"HTTP/1.1 404")
    assert server.proc.poll() is None


def test_connection_closed_before_sending_is_logged(verbose_server):
    server = verbose_server
    socket.create_connection((server.host, server.port)).close()
    assert wait_for(lambda: re.search(
        r"Got error serving 127\.0\.0\.1:\d+: Connection closed before sending anything",
        server.log()))


def test_sockets_are_close_on_exec(server):
    with tls_socket(server) as s:
        s.sendall(b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n")
        s.recv(65536)
        fd_dir = f"/proc/{server.proc.pid}/fd"
        sockets = [fd for fd in os.listdir(fd_dir)
                   if os.readlink(f"{fd_dir}/{fd}").startswith("socket:")]
        assert len(sockets) >= 2  # the listener and this connection
        for fd in sockets:
            flags = open(f"/proc/{server.proc.pid}/fdinfo/{fd}").read().split("flags:")[1].split()[0]
            assert int(flags, 8) & 0o2000000, f"fd {fd} is inherited by children"


def accept_reports(log):
    """(time, message) of each accept failure or recovery line."""
    found = []
    for m in re.finditer(r"^(\S+)Z +\S+ vesk_web::server: ((?:Could not accept client!|"
                         r"Accepting clients again).*)$", log, re.M):
        stamp = calendar.timegm(time.strptime(m[1][:19], "%Y-%m-%dT%H:%M:%S")) + float(m[1][19:])
        found.append((stamp, m[2]))
    return found


def test_full_descriptor_table_is_reported_once_a_second(device):
    server = device.start(env={"NO_COLOR": "1"})
    pid = server.proc.pid
    if re.search(r"/lib(a|ub)san\.", Path(f"/proc/{pid}/maps").read_text()):
        # Its first check of each type reads memory through a pipe, which a
        # full table refuses: it takes that for a fault and ends the server.
        pytest.skip("the sanitizers need free descriptors")
    # Served once the start-up has opened all it keeps open.
    assert server.client().get("/nowhere").status == 404
    limit = len(os.listdir(f"/proc/{pid}/fd")) + 8
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
    # Connections that send nothing hold their descriptors; the later ones
    # wait in the listen queue while every accept fails.
    clients = []
    try:
        for _ in range(40):
            clients.append(socket.create_connection((server.host, server.port), timeout=10))

        def failures():
            return [r for r in accept_reports(server.log()) if r[1].startswith("Could not")]
        assert wait_for(lambda: len(failures()) >= 4, timeout=120), server.log()[-3000:]
        reports = failures()
        assert reports[0][1] == "Could not accept client!: Too many open files"
        for (before, _), (after, message) in zip(reports, reports[1:]):
            assert after - before >= 0.9, reports
            assert re.fullmatch(r"Could not accept client!: Too many open files "
                                r"\(\d+ times since the last report\)", message), message
        # Far fewer lines than failures: each told more than one.
        assert any(int(re.search(r"\((\d+)", m)[1]) > 1 for _, m in reports[1:]), reports
    finally:
        for c in clients:
            c.close()
    assert wait_for(lambda: any(m.startswith("Accepting clients again (")
                                for _, m in accept_reports(server.log())), timeout=120)
    res = server.client().get("/nowhere")
    assert (res.status, res.body) == (404, NOT_FOUND)


def h2_frame(ftype, flags, stream, payload):
    return (len(payload).to_bytes(3, "big") + bytes([ftype, flags]) +
            stream.to_bytes(4, "big") + payload)


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS = h2_frame(4, 0, 0, b"")

MALFORMED = [
    b"\r\n\r\n\r\n",
    b"GARBAGE\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
    b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n",
    b"GET / HTTP/1.1\r\nHost: a\r\nX: " + b"y" * 100000 + b"\r\n\r\n",
    b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * 20000 + b"\r\n",
    b"GET \x00\xff HTTP/1.1\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
    PREFACE[:10],
    PREFACE + b"\x00" * 9,
    PREFACE + h2_frame(4, 0, 0, b"12345"),
    PREFACE + SETTINGS + h2_frame(0, 1, 0, b"data on stream 0"),
    PREFACE + SETTINGS + h2_frame(1, 5, 1, b"\xff\xff\xff\xff"),
    PREFACE + SETTINGS + h2_frame(1, 4, 1, b"\x82\x84") + h2_frame(1, 4, 1, b"\x82"),
    PREFACE + SETTINGS + h2_frame(1, 5, 3, b"\x82") + h2_frame(1, 5, 1, b"\x82"),
    PREFACE + SETTINGS + h2_frame(8, 0, 1, b"\x7f\xff\xff\xff") * 3,
    PREFACE + SETTINGS + (1 << 20).to_bytes(3, "big") + b"\x00\x00\x00\x00\x00\x01",
]


@pytest.mark.parametrize("tls", [True, False], ids=["tls", "plain"])
def test_malformed_input_never_crashes(device, tls):
    if not tls:
        device.path("/etc/korvane/vesk_web/tls/key.pem").unlink()
    server = device.start()
    for junk in MALFORMED:
        raw_exchange(server, junk, tls=tls)
    assert server.proc.poll() is None
    res = server.client(tls=tls).get("/nowhere")
    assert (res.status, res.body) == (404, NOT_FOUND)
    if tls:
        with tls_socket(server) as s:
            assert h2_get(s, "/nowhere")[2] == NOT_FOUND


# HTTP/1.1 heads that could be read two ways; each is closed without an answer
# like any malformed request. The Host heads only where the router serves: the
# redirect looks for its host elsewhere too (REDIRECTS).
HOST_HEADS = {
    "no_host": b"GET /nowhere HTTP/1.1\r\n\r\n",
    "absolute_target_no_host": b"GET http://h/nowhere HTTP/1.1\r\n\r\n",
    "two_hosts": b"GET /nowhere HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
    "bad_host": b"GET /nowhere HTTP/1.1\r\nHost: a b\r\n\r\n",
}
FRAMING_HEADS = {
    "gzip_smuggles": b"POST /nope HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"
                     b"GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n",
    "identity": b"POST /nope HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n",
    "chunked_identity": b"POST /nope HTTP/1.1\r\nHost: a\r\n"
                        b"Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
    "xchunked": b"POST /nope HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n",
    "short_version": b"GET / H\r\n\r\n",
}


@pytest.mark.parametrize("kind", ["tls", "plain", "redirect"])
def test_heads_read_two_ways_are_closed_unanswered(device, kind):
    if kind == "plain":
        device.path("/etc/korvane/vesk_web/tls/key.pem").unlink()
    server = device.start(["-vvv"])
    if kind == "plain":
        assert wait_for(lambda: "Could not setup TLS" in server.log())
    def connect():
        if kind == "tls":
            return tls_socket(server)
        return socket.create_connection((server.host, server.port), timeout=30)

    heads = FRAMING_HEADS if kind == "redirect" else {**HOST_HEADS, **FRAMING_HEADS}
    for name, head in heads.items():
        with connect() as s:
            # The client keeps its side open, waiting for an answer.
            s.sendall(head)
            try:
                reply = s.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                reply = b""
            assert reply == b"", (name, reply)
    prefix = "Got error redirecting to https: " if kind == "redirect" else "Got error serving client: "
    reasons = ["Transfer-Encoding other than chunked", "bad version"]
    if kind != "redirect":
        reasons += ["no Host field", "more than one Host field", "bad Host field"]
    for reason in reasons:
        assert wait_for(lambda: prefix + reason in server.log()), reason
    # HTTP/1.0 may leave Host out.
    with connect() as s:
        s.sendall(b"GET /nowhere HTTP/1.0\r\n\r\n")
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    assert reply.split(b" ")[1] == (b"400" if kind == "redirect" else b"404"), reply


def h2_request_bytes():
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "POST"), (":path", "/x?y=1"), (":scheme", "https"),
                          (":authority", "localhost"), ("content-type", "text/plain")])
    conn.send_data(1, b"body" * 10, end_stream=True)
    return conn.data_to_send()


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        op = rng.randrange(4)
        pos = rng.randrange(len(data) + 1)
        if op == 0 and data:
            data[min(pos, len(data) - 1)] = rng.randrange(256)
        elif op == 1:
            data[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
        elif op == 2:
            del data[pos:pos + rng.randint(1, 16)]
        else:
            data[pos:pos] = data[rng.randrange(len(data)):][:rng.randint(1, 64)]
    return bytes(data)


def test_mutated_requests_never_crash(device):
    """A brief, seeded mutation pass over valid HTTP/1.1 and HTTP/2 requests."""
    server = device.start()
    seeds = [
        b"GET /nowhere?a=b HTTP/1.1\r\nHost: h\r\nCookie: id=1\r\n\r\n",
        b"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
        b"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello",
        h2_request_bytes(),
    ]
    rng = random.Random(1102)
    deadline = time.time() + 20
    for i in range(160):
        if time.time() > deadline:
            break
        raw_exchange(server, mutate(rng, seeds[i % len(seeds)]), tls=i % 2 == 0)
    assert server.proc.poll() is None, server.stderr()
    assert server.client().get("/nowhere").body == NOT_FOUND
    with tls_socket(server) as s:
        assert h2_get(s, "/nowhere")[2] == NOT_FOUND


# Keep-alive connections between requests, as each kind of connection on the
# port is served: TLS, plain when there is no key, and the plain redirect next
# to TLS.
KEEP_ALIVE = {
    "tls": (True, True, b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", b"404"),
    "plain": (False, False, b"GET /nowhere HTTP/1.1\r\nHost: 192.168.10.1\r\n\r\n", b"404"),
    "redirect": (True, False, b"GET /x HTTP/1.1\r\nHost: gw\r\n\r\n", b"308"),
}


def keep_alive_server(device, kind):
    with_key, tls, request, status = KEEP_ALIVE[kind]
    if not with_key:
        device.path("/etc/korvane/vesk_web/tls/key.pem").unlink()
    server = device.start()
    if not with_key:
        assert wait_for(lambda: "Could not setup TLS" in server.log())

    def connect():
        if tls:
            return tls_socket(server)
        return socket.create_connection((server.host, server.port), timeout=10)

    return server, connect, request, status


def read_response(sock, rest=b""):
    """One response with a Content-Length body: its status code and what came
    after it."""
    def more():
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed after {rest!r}")
        return chunk

    while b"\r\n\r\n" not in rest:
        rest += more()
    head, _, rest = rest.partition(b"\r\n\r\n")
    length = int(re.search(rb"\r\ncontent-length: *(\d+)", head, re.I).group(1))
    while len(rest) < length:
        rest += more()
    return head.split(b" ")[1], rest[length:]


def send_as_records(sock, *requests):
    """Each request its own TLS record, all of them in one TCP segment."""
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
    for r in requests:
        sock.sendall(r)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)


@pytest.mark.parametrize("kind", KEEP_ALIVE)
def test_keep_alive_connection_goes_on_after_idle_pauses(device, kind):
    server, connect, request, status = keep_alive_server(device, kind)
    with connect() as s:
        for pause in (0, 0.3, 1.5):
            time.sleep(pause)
            s.sendall(request)
            got, rest = read_response(s)
            assert (got, rest) == (status, b"")
        # What arrived together is answered without the client sending more.
        time.sleep(0.3)
        s.sendall(request * 2)
        got, rest = read_response(s)
        assert got == status
        assert read_response(s, rest) == (status, b"")
        if isinstance(s, ssl.SSLSocket):
            time.sleep(0.3)
            send_as_records(s, request, request, request)
            rest = b""
            for _ in range(3):
                got, rest = read_response(s, rest)
                assert got == status
            assert rest == b""
        time.sleep(0.3)
        s.sendall(request)
        assert read_response(s) == (status, b"")


@pytest.mark.parametrize("kind", KEEP_ALIVE)
def test_idle_connections_the_clients_leave_are_closed(device, kind):
    server, connect, request, status = keep_alive_server(device, kind)
    with connect() as s:
        s.sendall(request)
        assert read_response(s) == (status, b"")
    time.sleep(0.5)
    before = fd_count(server)
    held = []
    for _ in range(20):
        s = connect()
        s.sendall(request)
        assert read_response(s) == (status, b"")
        held.append(s)
    time.sleep(1)
    # Idle connections are kept, however long they wait.
    assert fd_count(server) >= before + len(held)
    for i, s in enumerate(held):
        if i % 2:
            # A reset rather than an orderly close.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    assert wait_for(lambda: fd_count(server) <= before), (fd_count(server), before)
    with connect() as s:
        s.sendall(request)
        assert read_response(s) == (status, b"")


def fd_count(server):
    return len(os.listdir(f"/proc/{server.proc.pid}/fd"))
