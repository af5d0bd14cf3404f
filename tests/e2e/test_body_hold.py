"""What a client's request bodies make the server hold counts in what that
client may make it hold: bodies that never end, read whole by their route or
queued while their request waits, in frames of any size, over either
protocol. Past the client's allowance the server reads no more of its bodies
(or refuses them with 503), another client logs in meanwhile, and the
attacker is served again once it lets go. Uploads and forms of the sizes the
pages send are never held back."""

import base64
import os
import socket
import struct
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import hpack
import pytest

from conn_attack import WINDOW_UPDATE
from fakedevice.http import Client
from h2attack import (ACK, DATA, END_HEADERS, END_STREAM, HEADERS, RST_STREAM, SETTINGS, connect,
                      fetch, frame, literal, open_connection, request_block)
from netpages import PASSWORD, logged_in, registered, token, wait_for
from test_client_hold import ASAN_RELEASE, HARD_FILES, served_again
from test_hostile_clients import anon_mib, wait_idle

ATTACKER = "127.0.5.1"
NEIGHBOUR = "127.0.6.1"
FORM = b"application/x-www-form-urlencoded"


def content_type(value):
    return literal(b"content-type", value, indexing=False)


class H2Bodies:
    """One HTTP/2 connection whose `streams` requests each send `size` bytes
    of body in DATA frames of `piece` bytes as the server's windows allow,
    and never end. One thread reads and writes the connection; `progress`
    counts the body bytes sent, `answers` the status (or reset code) of each
    stream the server has ended."""

    def __init__(self, server, source, path, streams, size, piece=16384, extra=b""):
        self.sock = open_connection(server, source, window=1 << 20)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.ids = [1 + 2 * i for i in range(streams)]
        self.left = dict.fromkeys(self.ids, size)
        self.window = dict.fromkeys(self.ids, 65535)
        self.conn_window = 65535
        self.piece = piece
        self.progress = 0
        self.answers = {}
        self.stopped = threading.Event()
        self.decoder = hpack.Decoder()
        self.sock.sendall(b"".join(
            frame(HEADERS, END_HEADERS, sid, request_block(path, post=True, extra=extra))
            for sid in self.ids))
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def frames(self, data):
        self.buf += data
        while len(self.buf) >= 9 and len(self.buf) >= 9 + int.from_bytes(self.buf[:3], "big"):
            n = int.from_bytes(self.buf[:3], "big")
            kind, flags = self.buf[3], self.buf[4]
            sid = int.from_bytes(self.buf[5:9], "big") & 0x7fffffff
            payload, self.buf = self.buf[9:9 + n], self.buf[9 + n:]
            yield kind, flags, sid, payload

    def take(self, kind, flags, sid, payload):
        if kind == SETTINGS and not flags & ACK:
            for i in range(0, len(payload), 6):
                key, value = struct.unpack(">HI", payload[i:i + 6])
                if key == 0x4:
                    for s in self.window:
                        self.window[s] += value - 65535
            self.sock.sendall(frame(SETTINGS, ACK, 0))
        elif kind == WINDOW_UPDATE:
            inc = int.from_bytes(payload, "big") & 0x7fffffff
            if sid == 0:
                self.conn_window += inc
            elif sid in self.window:
                self.window[sid] += inc
        elif kind == HEADERS and sid in self.left:
            self.answers[sid] = int(dict(self.decoder.decode(payload))[":status"])
            self.left.pop(sid, None)
        elif kind == RST_STREAM and sid in self.left:
            self.answers[sid] = f"reset {int.from_bytes(payload, 'big')}"
            self.left.pop(sid, None)

    def run(self):
        self.buf = b""
        data = b"a" * self.piece
        # A one-byte frame is sent as a run of copies of one frame per stream.
        tiny = {sid: frame(DATA, 0, sid, b"a") for sid in self.ids}
        try:
            while not self.stopped.is_set():
                out = []
                for sid in list(self.left):
                    n = min(self.left[sid], self.window[sid], self.conn_window, 1 << 16)
                    if n <= 0:
                        continue
                    if self.piece == 1:
                        out.append(tiny[sid] * n)
                    else:
                        out += [frame(DATA, 0, sid, data[:min(self.piece, n - i)])
                                for i in range(0, n, self.piece)]
                    self.left[sid] -= n
                    self.window[sid] -= n
                    self.conn_window -= n
                    self.progress += n
                if out:
                    self.sock.sendall(b"".join(out))
                self.sock.settimeout(0.001 if out else 0.2)
                try:
                    got = self.sock.recv(65536)
                except (socket.timeout, TimeoutError):
                    continue
                if not got:
                    return
                for f in list(self.frames(got)):
                    self.take(*f)
        except (OSError, ValueError):
            pass

    def stop(self):
        self.stopped.set()
        self.thread.join()
        self.sock.close()


class H1Body:
    """One HTTP/1.1 connection that sends a request head with
    `Content-Length: length`, then `send` bytes of its body as fast as the
    server reads them, and no more."""

    def __init__(self, server, source, path, length, send, headers=""):
        self.sock = connect(server, source)
        self.progress = 0
        self.sock.sendall(f"POST {path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                          f"application/x-www-form-urlencoded\r\n{headers}"
                          f"Content-Length: {length}\r\n\r\n".encode())
        self.send = send
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        piece = b"a" * 65536
        try:
            while self.progress < self.send:
                n = min(len(piece), self.send - self.progress)
                self.sock.sendall(piece[:n])
                self.progress += n
        except (OSError, ValueError):
            pass

    def stop(self):
        # Unblocks a send the server no longer reads.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join()
        self.sock.close()


def endless_logins_h2(server, source):
    """2 connections of 200 streams, each a login form of 1.9 MB never ended."""
    return [H2Bodies(server, source, b"/login", 200, 1_900_000, extra=content_type(FORM))
            for _ in range(2)]


def endless_logins_h1(server, source):
    """117 connections, each a login form of 2,000,010 bytes of which
    2,000,000 are sent."""
    def one(_):
        try:
            return H1Body(server, source, "/login", 2_000_010, 2_000_000)
        except OSError:
            return None  # past the allowance, connections are closed
    with ThreadPoolExecutor(16) as pool:
        return [c for c in pool.map(one, range(117)) if c]


def tiny_frames_h2(server, source):
    """10 connections of 4 REST requests with a wrong password, each
    connection's window of body sent in DATA frames of one byte while the
    requests wait for the password check."""
    auth = literal(b"authorization", b"Basic " + base64.b64encode(b"admin:wrong"),
                   indexing=False)
    return [H2Bodies(server, source, b"/api/tokens", 4, 1 << 20, piece=1,
                     extra=auth + content_type(b"application/json"))
            for _ in range(10)]


def progress(attack):
    return sum(c.progress for c in attack)


def wait_stalled(server, attack, before, limit_mib=96, timeout=180):
    """Until the attack's bodies stop flowing (the server reads no more of
    them) or the server has grown by `limit_mib`."""
    deadline = time.monotonic() + timeout
    last, since = progress(attack), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.5)
        if anon_mib(server) - before > limit_mib:
            return
        now = progress(attack)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since > 3:
            return


def login_seconds(server, source):
    start = time.monotonic()
    c = Client(server.host, server.port, source=source)
    r = c.post("/login", form={"password": PASSWORD})
    took = time.monotonic() - start
    assert (r.status, r.header("Location")) == (303, "/top"), r
    assert fetch(server, "/", source)[0] == 200
    return took


ATTACKS = {
    "endless_logins_h2": endless_logins_h2,
    "endless_logins_h1": endless_logins_h1,
    "tiny_frames_h2": tiny_frames_h2,
}


# The bodies of item 1 of the attack run, from one address before any login:
# without a bound they held hundreds of MiB. Each stays under 64 MiB, another
# client logs in meanwhile within seconds, and once the attacker lets go its
# address is served again (nothing it held is left charged).
@pytest.mark.parametrize("attack", list(ATTACKS))
def test_bodies_of_one_address_hold_a_bounded_amount(device, attack):
    import resource
    resource.setrlimit(resource.RLIMIT_NOFILE, (HARD_FILES, HARD_FILES))
    registered(device)
    server = device.start(env=ASAN_RELEASE)
    login_seconds(server, NEIGHBOUR)
    assert wait_idle(server)
    before = anon_mib(server)
    conns = ATTACKS[attack](server, ATTACKER)
    try:
        wait_stalled(server, conns, before)
        held = anon_mib(server)
        took = login_seconds(server, NEIGHBOUR)
        sent = progress(conns)
        answers = {}
        for c in conns:
            for a in getattr(c, "answers", {}).values():
                answers[a] = answers.get(a, 0) + 1
    finally:
        for c in conns:
            c.stop()
    print(f"{attack}: {len(conns)} connections, {sent / 2**20:.1f} MiB of body sent, "
          f"answers {answers}; Anonymous {before:.1f} MiB before, {held:.1f} MiB held; "
          f"a neighbour's login took {took:.2f} s")
    assert held - before < 64, (before, held)
    assert took < 5
    # Refusals are answers, never a silent close: 503, or a reset of a stream
    # whose answer had begun; a wrong password is answered 401 as ever.
    assert set(answers) <= {401, 503, "reset 11"}, answers
    assert wait_for(lambda: served_again(server, ATTACKER), timeout=30)
    assert server.proc.poll() is None


def h2_request(server, path, headers=(), body=b"", method="POST"):
    """One request over HTTP/2, its body sent as the server's windows allow:
    the answer's status, fields and body."""
    config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
    conn = h2.connection.H2Connection(config)
    conn.initiate_connection()
    conn.increment_flow_control_window(1 << 24)
    with connect(server) as sock:
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", method), (":path", path), (":scheme", "https"),
                                (":authority", "localhost"), *headers], end_stream=not body)
        sent, status, fields, data, ended = 0, None, {}, b"", False
        sock.settimeout(120)
        while not ended:
            try:
                while sent < len(body):
                    n = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size,
                            len(body) - sent)
                    if n <= 0:
                        break
                    conn.send_data(sid, body[sent:sent + n], end_stream=sent + n == len(body))
                    sent += n
            except h2.exceptions.StreamClosedError:
                sent = len(body)  # answered before its body ended
            sock.sendall(conn.data_to_send())
            got = sock.recv(65536)
            if not got:
                break
            for ev in conn.receive_data(got):
                if isinstance(ev, h2.events.ResponseReceived):
                    fields = dict(ev.headers)
                    status = int(fields[":status"])
                elif isinstance(ev, h2.events.DataReceived):
                    data += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                    ended = ended or ev.stream_id == sid
            sock.sendall(conn.data_to_send())
    return status, fields, data


def h1_request(server, path, headers, body):
    r = server.client().post(path, body=body, headers=dict(headers))
    return r.status, {k.lower(): v for k, v in r.headers}, r.body


def multipart(boundary, parts):
    out = b""
    for name, file_name, data in parts:
        head = f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"'
        if file_name:
            head += f'; filename="{file_name}"\r\nContent-Type: application/octet-stream'
        out += head.encode() + b"\r\n\r\n" + data + b"\r\n"
    return out + f"--{boundary}--\r\n".encode()


def session_cookie(server):
    return "; ".join(f"{k}={v}" for k, v in logged_in(server).cookies.items())


BIG_UPLOAD = 40 << 20  # larger than all one client may make the server hold
COUNTING_SWUPDATE = '#!/bin/sh\necho "got $(wc -c)"\n'


def login_form(server, send):
    """A login form as large as the route takes (2 MiB), a wrong password:
    answered as any wrong password is."""
    body = b"password=" + b"x" * ((2 << 20) - 9)
    status, fields, _ = send(server, "/login", [("content-type", FORM.decode())], body)
    assert (status, fields.get("location")) == (303, "/")


def customisation(server, send):
    """Three files of the largest size the customisation takes."""
    files = [os.urandom(3145728) for _ in range(3)]
    names = ["logo_login_image", "logo_header_image", "favicon_zip"]
    body = multipart("b0undary", [(n, n + ".bin", f) for n, f in zip(names, files)] +
                     [("color_pattern", None, b"gray_color")])
    status, fields, _ = send(server, "/settings_customize_setup",
                             [("content-type", "multipart/form-data; boundary=b0undary"),
                              ("cookie", session_cookie(server))], body)
    assert (status, fields.get("location")) == (303, "/logout")


def swu_upload(server, send):
    """An update image larger than the client's allowance, over REST."""
    body = multipart("b0undary", [("image", "image.swu", b"i" * BIG_UPLOAD)])
    auth = token(server.device, "SwuInstall")["Authorization"]
    status, _, answer = send(server, "/api/swu/install/upload",
                             [("content-type", "multipart/form-data; boundary=b0undary"),
                              ("authorization", auth)], body)
    assert status == 200 and f'"got {BIG_UPLOAD}\\n"'.encode() in answer, answer[-300:]


def swu_ws(server, _send):
    """The same image through the update page's WebSocket."""
    from test_swu import receive_all, ws_run

    async def upload(ws):
        await ws.send("file")
        piece = b"i" * (1 << 20)
        for _ in range(BIG_UPLOAD >> 20):
            await ws.send(piece)
        await ws.send("END_OF_FILE")
        return await receive_all(ws, timeout=120)

    messages, _ = ws_run(server, logged_in(server), upload)
    assert f"got {BIG_UPLOAD}\n" in messages, messages


def page_loads(server, stop, statuses):
    """A browser's page loads meanwhile, over both protocols."""
    c = server.client()
    while not stop.is_set():
        statuses.append(c.get("/").status)
        statuses.append(fetch(server, "/")[0])


# What must still pass: forms as large as their routes take and uploads
# larger than the allowance, each over both protocols where it has both,
# beside page loads from the same address. None is held back for good or
# refused: a body read whole fits, and one passed on as it comes holds only
# what is on its way.
@pytest.mark.parametrize("request_kind, send", [
    (login_form, h1_request),
    (login_form, h2_request),
    (customisation, h1_request),
    (customisation, h2_request),
    (swu_upload, h1_request),
    (swu_upload, h2_request),
    (swu_ws, None),
], ids=["form_h1", "form_h2", "customisation_h1", "customisation_h2", "swu_rest_h1",
        "swu_rest_h2", "swu_ws"])
def test_forms_and_uploads_are_not_held_back(device, tmp_path, request_kind, send):
    registered(device)
    script = tmp_path / "swupdate.sh"
    script.write_text(COUNTING_SWUPDATE)
    device.install_script("swupdate.sh", script)
    server = device.start()
    server.device = device
    stop, statuses = threading.Event(), []
    loads = threading.Thread(target=page_loads, args=(server, stop, statuses))
    loads.start()
    try:
        request_kind(server, send)
    finally:
        stop.set()
        loads.join()
    assert statuses and set(statuses) == {200}, statuses
