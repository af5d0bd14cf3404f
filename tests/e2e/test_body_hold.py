"""What a client's request bodies make the server hold counts in what that
client may make it hold: bodies that never end, read whole by their route or
queued while their request waits, in frames of any size, over either
protocol. Past the client's allowance the server reads no more of its bodies
(or refuses them with 503), another client logs in meanwhile, and the
attacker is served again once it lets go. Uploads and forms of the sizes the
pages send are never held back."""

import base64
import os
import select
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

from conn_attack import WINDOW_UPDATE, idle_h2
from fakedevice.http import Client
from h2attack import (ACK, DATA, END_HEADERS, HEADERS, RST_STREAM, SETTINGS, connect,
                      fetch, frame, literal, open_connection, request_block)
from netpages import PASSWORD, logged_in, registered, token, wait_for
from test_client_hold import ASAN_RELEASE, HARD_FILES, served_again
from test_hostile_clients import anon_mib, cpu_seconds, wait_idle

ATTACKER = "127.0.5.1"
NEIGHBOUR = "127.0.6.1"
FORM = b"application/x-www-form-urlencoded"


def content_type(value):
    return literal(b"content-type", value, indexing=False)


def end_sender(sock, thread):
    """Ends a connection whose thread may be blocked sending what the server
    no longer reads: the shutdown unblocks it."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    thread.join()
    sock.close()


class H2Bodies:
    """One HTTP/2 connection whose `streams` requests each send `size` bytes
    of body in DATA frames of `piece` bytes as the server's windows allow,
    and never end (over `sock` when given, a connection opened with
    open_connection). One thread reads and writes the connection; `progress`
    counts the body bytes sent, `answers` the status (or reset code) of each
    stream the server has ended."""

    def __init__(self, server, source, path, streams, size, piece=16384, extra=b"", sock=None):
        self.sock = sock or open_connection(server, source, window=1 << 20)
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
        end_sender(self.sock, self.thread)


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


def answers_of(attack):
    """How many of the attack's requests got each answer."""
    answers = {}
    for c in attack:
        for a in getattr(c, "answers", {}).values():
            answers[a] = answers.get(a, 0) + 1
    return answers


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
        answers = answers_of(conns)
    finally:
        for c in conns:
            c.stop()
    print(f"{attack}: {len(conns)} connections, {sent / 2**20:.1f} MiB of body sent, "
          f"answers {answers}; Anonymous {before:.1f} MiB before, {held:.1f} MiB held; "
          f"a neighbour's login took {took:.2f} s")
    assert held - before < 64, (before, held)
    # Password checks run one at a time, a failed one held 2 s, and the
    # attacker has dozens waiting: a neighbour served after them would take
    # over a minute, one served in its turn after one of them and its own
    # (under a second here, seconds on a loaded machine).
    assert took < 20
    # Refusals are answers, never a silent close: 503, or a stream refused
    # before anything was started for it (its window found no room); a wrong
    # password is answered 401 as ever.
    assert set(answers) <= {401, 503, "reset 7"}, answers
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


def small_device(device, mib):
    """The device has `mib` MiB of memory: the server's budget is a quarter."""
    device.write("/proc/meminfo", f"MemTotal: {mib << 10} kB\nMemFree: {mib << 9} kB\n"
                                  f"MemAvailable: {mib << 9} kB\n")


def login_body(length):
    return b"password=" + b"x" * (length - 9)


class H2Logins:
    """One HTTP/2 connection of POST /login streams with bodies of the given
    lengths (a wrong password), each sent as far as `allow` has let it, within
    the server's windows; `answers` holds each stream's status (or reset)."""

    def __init__(self, server, source, lengths):
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.sock = connect(server, source)
        self.lock = threading.Lock()
        self.body, self.allowed, self.sent, self.answers = {}, {}, {}, {}
        for length in lengths:
            sid = self.conn.get_next_available_stream_id()
            self.conn.send_headers(sid, [(":method", "POST"), (":path", "/login"),
                                         (":scheme", "https"), (":authority", "localhost"),
                                         ("content-type", FORM.decode()),
                                         ("content-length", str(length))])
            self.body[sid] = login_body(length)
            self.allowed[sid] = self.sent[sid] = 0
        self.sock.sendall(self.conn.data_to_send())
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    @property
    def ids(self):
        return list(self.body)

    def allow(self, sid, n=None):
        """Lets `n` more bytes of the stream's body go (all of it, without)."""
        with self.lock:
            size = len(self.body[sid])
            self.allowed[sid] = size if n is None else min(size, self.allowed[sid] + n)

    def sent_all_allowed(self, sid):
        with self.lock:
            return self.sent[sid] == self.allowed[sid]

    def unallowed(self, sid):
        with self.lock:
            return len(self.body[sid]) - self.allowed[sid]

    def send_allowed(self):
        for sid, body in self.body.items():
            while sid not in self.answers and self.sent[sid] < self.allowed[sid]:
                n = min(self.allowed[sid] - self.sent[sid],
                        self.conn.local_flow_control_window(sid),
                        self.conn.max_outbound_frame_size)
                if n <= 0:
                    break
                end = self.sent[sid] + n == len(body)
                try:
                    self.conn.send_data(sid, body[self.sent[sid]:self.sent[sid] + n],
                                        end_stream=end)
                except h2.exceptions.StreamClosedError:
                    self.sent[sid] = self.allowed[sid] = len(body)
                    break
                self.sent[sid] += n

    def run(self):
        try:
            while not self.stopped.is_set():
                with self.lock:
                    self.send_allowed()
                    out = self.conn.data_to_send()
                if out:
                    self.sock.sendall(out)
                if not self.sock.pending() and not select.select([self.sock], [], [], 0.02)[0]:
                    continue
                got = self.sock.recv(65536)
                if not got:
                    return
                with self.lock:
                    for ev in self.conn.receive_data(got):
                        if isinstance(ev, h2.events.ResponseReceived):
                            self.answers[ev.stream_id] = int(dict(ev.headers)[":status"])
                        elif isinstance(ev, h2.events.StreamReset):
                            self.answers.setdefault(ev.stream_id, f"reset {ev.error_code}")
                        elif isinstance(ev, h2.events.DataReceived):
                            self.conn.acknowledge_received_data(ev.flow_controlled_length,
                                                                ev.stream_id)
                    out = self.conn.data_to_send()
                if out:
                    self.sock.sendall(out)
        except (OSError, ValueError, h2.exceptions.ProtocolError):
            pass

    def answered(self, sid):
        with self.lock:
            return sid in self.answers

    def stop(self):
        self.stopped.set()
        self.thread.join()
        self.sock.close()


class H1Login:
    """One HTTP/1.1 POST /login with a body of `length` bytes, sent as far as
    `allow` has let it by a thread of its own; `answers[0]` is its status once
    it came."""

    def __init__(self, server, source, length):
        self.sock = connect(server, source)
        self.sock.sendall(f"POST /login HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                          f"{FORM.decode()}\r\nContent-Length: {length}\r\n\r\n".encode())
        self.body = login_body(length)
        self.allowed = self.sent = 0
        self.answers = {}
        self.changed = threading.Condition()
        self.stopped = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    ids = [0]

    def allow(self, _sid, n=None):
        with self.changed:
            self.allowed = len(self.body) if n is None else min(len(self.body), self.allowed + n)
            self.changed.notify()

    def sent_all_allowed(self, _sid):
        with self.changed:
            return self.sent == self.allowed

    def unallowed(self, _sid):
        with self.changed:
            return len(self.body) - self.allowed

    def answered(self, _sid):
        return 0 in self.answers

    def run(self):
        try:
            while self.sent < len(self.body):
                with self.changed:
                    while self.allowed == self.sent and not self.stopped:
                        self.changed.wait()
                    if self.stopped:
                        return
                    start, end = self.sent, self.allowed
                self.sock.sendall(self.body[start:end])
                with self.changed:
                    self.sent = end
            head = b""
            while b"\r\n" not in head:
                got = self.sock.recv(65536)
                if not got:
                    return
                head += got
            self.answers[0] = int(head.split(b" ", 2)[1])
        except (OSError, ValueError):
            pass

    def stop(self):
        with self.changed:
            self.stopped = True
            self.changed.notify()
        end_sender(self.sock, self.thread)


class Trickles:
    """HTTP/1.1 logins of `length` bytes from `sources`, opened until the
    server takes no more (or `most`), each sent `piece` every half second:
    uploads under way, which no room-maker closes once `piece` is 250 bytes
    or more (the least a body must move once room is short is 500 bytes a
    second; slower, one is closed 10 s after its start). A connection whose
    handshake has not ended within `timeout` counts as refused (it waits for
    room at the door); one answered or closed within `look` seconds of its
    head, too. Opening ends after `refusals` in a row."""

    def __init__(self, server, sources, most=400, length=2_000_000, piece=b"x", timeout=30,
                 look=0.05, refusals=3):
        self.socks = []
        self.piece = piece
        self.progress = 0  # bytes of body sent after the first
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        refused = 0
        for i in range(most):
            try:
                s = connect(server, sources[i % len(sources)], timeout=timeout)
                s.sendall(f"POST /login HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                          f"application/x-www-form-urlencoded\r\nContent-Length: {length}\r\n"
                          f"\r\npassword=".encode())
                if look:
                    s.settimeout(look)
                    try:
                        s.recv(1)  # answered (503) or closed at once: refused
                        s.close()
                        raise ConnectionError("refused")
                    except TimeoutError:
                        pass
                s.settimeout(30)
                with self.lock:
                    self.socks.append(s)
                refused = 0
            except OSError:
                refused += 1
                if refused == refusals:
                    break

    def run(self):
        while not self.stopped.wait(0.5):
            with self.lock:
                socks = list(self.socks)
            for s in socks:
                try:
                    s.sendall(self.piece)
                    self.progress += len(self.piece)
                except OSError:
                    pass

    def stop(self):
        self.stopped.set()
        self.thread.join()
        for s in self.socks:
            s.close()


def trickling_logins(server, sources):
    """Logins of 100,000 bytes that move at 650 bytes a second (just above
    the least rate, so never closed for room) from `sources`, opened until
    the server takes no more: a host's allowance is full once a handshake
    waits for room, the server's budget once one is refused."""
    return [Trickles(server, sources, most=5000, length=100_000, piece=b"x" * 325, timeout=3,
                     look=0, refusals=1)]


def two_h2_streams(server, source, lengths):
    conn = H2Logins(server, source, lengths)
    return [conn], [(conn, sid) for sid in conn.ids]


def two_h1_connections(server, source, lengths):
    conns = [H1Login(server, source, length) for length in lengths]
    return conns, [(c, 0) for c in conns]


# The budget (a device of 64 MiB: 16 MiB) is full of other clients' logins
# that trickle in; one host's first request holds the overdraft past it while
# its second asks for room. The second waits without using the CPU (before,
# its loop turned without waiting, a core busy until the budget freed, or the
# HTTP/2 one was answered 503), and both are answered once the first has
# ended.
@pytest.mark.parametrize("opener", [two_h2_streams, two_h1_connections], ids=["h2", "h1"])
def test_a_wait_for_the_budget_waits(device, opener):
    registered(device)
    small_device(device, 64)
    server = device.start()
    first_length, second_length = 1_500_000, 200_000
    conns, (first, second) = opener(server, "127.0.8.1", [first_length, second_length])
    # Its bodies move too, 400 bytes every half second: faster than the least
    # a body must move once room is short (500 bytes a second), so never
    # closed for room; but never their last byte, which the test sends (on a
    # busy machine the steps before the check took long enough for this
    # alone to end the second body, which was answered).
    stop = threading.Event()

    def keep_sending():
        while not stop.wait(0.5):
            for conn, sid in (first, second):
                n = min(400, conn.unallowed(sid) - 1)
                if n > 0 and not conn.answered(sid):
                    conn.allow(sid, n)

    sending = threading.Thread(target=keep_sending, daemon=True)
    sending.start()
    trickles = None
    try:
        first[0].allow(first[1], 100_000)
        second[0].allow(second[1], 16)
        assert wait_for(lambda: first[0].sent_all_allowed(first[1]), timeout=30)
        # The trickles move 800 bytes a second, so that no room-maker closes
        # them however long the test runs (a byte every half second was
        # closed 10 s after its start: on a busy machine, where opening them
        # took longer, new ones took the room of old ones up to 400).
        trickles = Trickles(server, [f"127.0.9.{i}" for i in range(1, 4)], piece=b"x" * 400)
        assert "memory is short" in server.log()
        # The first takes the overdraft past the budget, then the second asks.
        first[0].allow(first[1], 700_000)
        assert wait_for(lambda: first[0].sent_all_allowed(first[1]), timeout=30)
        time.sleep(2)
        second[0].allow(second[1], 100_000)
        time.sleep(2)
        before = cpu_seconds(server)
        time.sleep(5)
        used = cpu_seconds(server) - before
        assert not second[0].answered(second[1]), second[0].answers
        first[0].allow(first[1])
        second[0].allow(second[1])
        assert wait_for(lambda: first[0].answered(first[1]) and second[0].answered(second[1]),
                        timeout=60)
        answers = [first[0].answers[first[1]], second[0].answers[second[1]]]
    finally:
        stop.set()
        sending.join()
        for c in conns:
            c.stop()
        if trickles:
            trickles.stop()
    print(f"{len(trickles.socks)} trickling logins; {used:.2f} s of CPU in 5 s while waiting")
    assert used < 1.5  # a loop that does not wait takes a core: 5 s
    assert answers == [303, 303]


# A window given is room promised: one host's logins of 1.5 MB, 30 on one
# HTTP/2 connection, and four customisation uploads of 3 x 3 MiB over HTTP/2
# at once, pass its allowance; each waits for room within its window and is
# answered as ever, none 503 (before, 14 of 30 logins and two of four uploads
# were).
@pytest.mark.parametrize("kind", ["logins", "customisations"])
def test_http2_bodies_within_their_windows_wait(device, kind):
    registered(device)
    server = device.start()
    if kind == "logins":
        conn = H2Logins(server, None, [1_500_000] * 30)
        try:
            for sid in conn.ids:
                conn.allow(sid)
            assert wait_for(lambda: len(conn.answers) == len(conn.ids), timeout=240)
            answers = dict(conn.answers)
        finally:
            conn.stop()
        assert set(answers.values()) == {303}, answers
    else:
        with ThreadPoolExecutor(4) as pool:
            for f in [pool.submit(customisation, server, h2_request) for _ in range(4)]:
                f.result()


def h2_bodies(server, source, path, extra, connections=8, streams=50):
    """`connections` HTTP/2 connections of `streams` bodies of 1.9 MB that
    never end, every connection opened before any body is sent (a host's
    later connections wait for room once its first ones hold it all)."""
    socks = []
    for _ in range(connections):
        # A host's newest connections may be closed at once to make room for
        # its next when the budget is full: those are left out, as refused.
        try:
            socks.append(open_connection(server, source, window=1 << 20))
        except OSError:
            pass
    return [H2Bodies(server, source, path, streams, 1_900_000, extra=extra, sock=s)
            for s in socks]


class IdleSessions:
    """`count` idle HTTP/2 sessions of one host; those refused are left out."""

    def __init__(self, server, source, count=600):
        def one(_):
            try:
                return idle_h2(server, source)
            except OSError:
                return None
        with ThreadPoolExecutor(8) as pool:
            self.socks = [s for s in pool.map(one, range(count)) if s]
        self.progress = 0

    def stop(self):
        for s in self.socks:
            s.close()


def bodies_of_hosts(kind):
    def attack(server, device):
        if kind == "idle h2 sessions":
            return [IdleSessions(server, ATTACKER)]
        if kind == "trickling logins":
            return trickling_logins(server, [ATTACKER])
        if kind == "three hosts trickling":
            return trickling_logins(server, [f"127.0.7.{i}" for i in range(1, 4)])
        if kind == "h1 logins":
            return endless_logins_h1(server, ATTACKER)
        if kind == "tokens":
            # They stop at their first windows while they wait for their
            # password check, with about half of the allowance charged: idle
            # sessions of the same host fill the rest.
            auth = token(device, "admin")["Authorization"].encode()
            tokens = h2_bodies(server, ATTACKER, b"/api/tokens",
                               literal(b"authorization", auth, indexing=False) +
                               content_type(b"application/json"))
            wait_stalled(server, tokens, anon_mib(server))
            return tokens + [IdleSessions(server, ATTACKER)]
        sources = [ATTACKER] if kind == "h2 logins" else [f"127.0.7.{i}" for i in range(1, 7)]
        with ThreadPoolExecutor(len(sources)) as pool:
            return sum(pool.map(lambda s: h2_bodies(server, s, b"/login", content_type(FORM)),
                                sources), [])
    return attack
