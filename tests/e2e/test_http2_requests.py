"""HTTP/2 requests as a prompt client sends them: a body that comes in the
same write as its headers reaches its handler, whole, whatever its framing;
a host field that names another server than :authority is refused."""

import json
import os
import socket
import time
import uuid

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings
import pytest

from fakedevice.http import tls_context
from h2attack import (CANCEL, DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, RST_STREAM,
                      STREAM_CLOSED, FrameClient, frame, literal, request_block, rst_stream,
                      window_update)
from netpages import BOUNDARY, PASSWORD, TOKENS, multipart, token, without_vpns

class H2:
    """An HTTP/2 connection with prior knowledge over TLS; each request goes
    out in one write, its DATA frames right behind its HEADERS."""

    def __init__(self, srv):
        self.srv = srv
        raw = socket.create_connection((srv.host, srv.port), timeout=60)
        self.sock = tls_context().wrap_socket(raw, server_hostname="localhost")
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=True, validate_outbound_headers=False, normalize_outbound_headers=False))
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())
        self.stream = -1

    def close(self):
        self.sock.close()

    def request(self, method, path, headers=(), body=b"", frame=None, later=b"",
                authority=None):
        """(status, headers, body, reset code). `frame` cuts the body into DATA
        frames of that many bytes; `later` is sent after a pause, ending the
        stream."""
        self.stream += 2
        sid = self.stream
        authority = authority or f"{self.srv.host}:{self.srv.port}"
        self.conn.send_headers(sid, [(":method", method), (":path", path), (":scheme", "https"),
                                     (":authority", authority), *headers],
                               end_stream=not body and not later)
        pieces = [body[i:i + frame] for i in range(0, len(body), frame)] if frame else [body]
        for i, piece in enumerate(p for p in pieces if p):
            self.conn.send_data(sid, piece, end_stream=not later and i == len(pieces) - 1)
        self.sock.sendall(self.conn.data_to_send())
        if later:
            time.sleep(0.3)
            self.conn.send_data(sid, later, end_stream=True)
            self.sock.sendall(self.conn.data_to_send())
        status, fields, out = None, {}, b""
        while True:
            data = self.sock.recv(65536)
            assert data, "connection closed before the answer ended"
            for ev in self.conn.receive_data(data):
                if getattr(ev, "stream_id", None) != sid:
                    continue
                if isinstance(ev, h2.events.ResponseReceived):
                    fields = {k.decode(): v.decode() for k, v in ev.headers}
                    status = int(fields[":status"])
                elif isinstance(ev, h2.events.DataReceived):
                    out += ev.data
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, sid)
                elif isinstance(ev, h2.events.StreamEnded):
                    return status, fields, out, None
                elif isinstance(ev, h2.events.StreamReset):
                    return status, fields, out, ev.error_code
            self.sock.sendall(self.conn.data_to_send())


def vpn_multipart(name):
    return multipart([("setting_name", name), ("conf", f"{name}.ovpn", b"client\n"),
                      ("auth_type", "userpass"), ("username", "alice"), ("password", "pw-Zq81")])


@pytest.fixture
def dev(device):
    return without_vpns(device)


def login_form(device, i):
    return ("POST", "/login", [("content-type", "application/x-www-form-urlencoded")],
            f"password={PASSWORD.replace(' ', '+')}".encode())


def login_answered(device, i, status, fields, body):
    assert (status, fields.get("location")) == (303, "/top"), body
    assert fields.get("set-cookie", "").startswith("id=")


def token_json(device, i):
    auth = token(device, "Admin")["Authorization"]
    return ("POST", f"/api/tokens/{uuid.UUID(int=i)}",
            [("authorization", auth), ("content-type", "application/json")],
            json.dumps({"permissions": ["TimeView", "SmsView"]}).encode())


def token_made(device, i, status, fields, body):
    assert status == 200, body
    made = {"token": str(uuid.UUID(int=i)), "permissions": ["TimeView", "SmsView"]}
    assert json.loads(body) == made
    saved = json.loads(device.read(f"{TOKENS}/{uuid.UUID(int=i)}.token"))
    assert saved["permissions"] == made["permissions"]


def vpn_upload(device, i):
    auth = token(device, "VpnAdmin")["Authorization"]
    return ("POST", "/api/vpn/openvpn",
            [("authorization", auth),
             ("content-type", f"multipart/form-data; boundary={BOUNDARY}")],
            vpn_multipart(f"net{i}"))


def vpn_set_up(device, i, status, fields, body):
    assert (status, body) == (200, b"")
    setup = [c["args"] for c in device.calls("vpn_setup.sh")][-1]
    assert setup[:3] == [f"net{i}", "userpass", f"net{i}.ovpn"]
    assert setup[3:] == ["--user", "alice", "--password", "pw-Zq81", "--quiet"]


KINDS = {
    "page form": (login_form, login_answered),
    "rest json": (token_json, token_made),
    "multipart": (vpn_upload, vpn_set_up),
}
FRAMINGS = {
    "one frame": dict(),
    "many frames": dict(frame=7),
    "part later": dict(later=True),
}


@pytest.mark.parametrize("framing", FRAMINGS)
@pytest.mark.parametrize("kind", KINDS)
def test_body_sent_with_its_headers_reaches_the_handler(dev, kind, framing):
    srv = dev.start()
    make, check = KINDS[kind]
    c = H2(srv)
    try:
        for i in range(1, 13):
            method, path, headers, body = make(dev, i)
            how = dict(FRAMINGS[framing])
            if how.pop("later", False):
                how["later"] = body[len(body) // 2:]
                body = body[:len(body) // 2]
            status, fields, out, reset = c.request(method, path, headers, body, **how)
            assert reset is None, (i, reset)
            check(dev, i, status, fields, out)
    finally:
        c.close()


def upload(c, path, headers, body):
    """Sends a request whose body goes out as fast as the windows open, as a
    browser uploads a file, and goes on after the answer until the server
    resets the stream or the body has gone. (status, fields, whether the
    answer ended, the reset's code or None)."""
    c.stream += 2
    sid = c.stream
    conn = c.conn
    conn.send_headers(sid, [(":method", "POST"), (":path", path), (":scheme", "https"),
                            (":authority", f"{c.srv.host}:{c.srv.port}"), *headers])
    c.sock.sendall(conn.data_to_send())
    sent, fields, ended = 0, {}, False
    c.sock.settimeout(10)
    while not ended or sent < len(body):
        room = min(conn.local_flow_control_window(sid), len(body) - sent)
        while room > 0:
            n = min(room, conn.max_outbound_frame_size)
            conn.send_data(sid, body[sent:sent + n], end_stream=sent + n == len(body))
            sent, room = sent + n, room - n
        c.sock.sendall(conn.data_to_send())
        try:
            data = c.sock.recv(65536)
        except TimeoutError:
            break
        assert data, "connection closed"
        for ev in conn.receive_data(data):
            if getattr(ev, "stream_id", None) != sid:
                continue
            if isinstance(ev, h2.events.ResponseReceived):
                fields = {k.decode(): v.decode() for k, v in ev.headers}
            elif isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, sid)
            elif isinstance(ev, h2.events.StreamEnded):
                ended = True
            elif isinstance(ev, h2.events.StreamReset):
                c.sock.settimeout(60)
                return int(fields[":status"]), fields, ended, ev.error_code
        c.sock.sendall(conn.data_to_send())
    c.sock.settimeout(60)
    return int(fields.get(":status", 0)), fields, ended, None


# An answer that comes before the request's body has ended, with or without
# a content-length: the server asks the client to stop sending with
# RST_STREAM(NO_ERROR) once its answer is complete and the client has used up
# its window, and what the client had sent meanwhile, on the stream or after
# its reset, gives the connection's window back: after a few such uploads,
# another request with a body on the same connection is answered.
@pytest.mark.parametrize("path, content_type, size, length, status", [
    ("/api/tokens", "application/json", 3 * 1000 * 1000, False, 401),
    ("/api/tokens", "application/json", 3 * 1000 * 1000, True, 401),
    ("/login", "application/x-www-form-urlencoded", 6 * 1000 * 1000, False, 413),
], ids=["401_before_the_body", "401_before_a_body_of_known_length", "413_past_the_limit"])
def test_answer_before_the_body_ends_leaves_the_connection_usable(dev, path, content_type,
                                                                    size, length, status):
    srv = dev.start()
    c = H2(srv)
    headers = [("content-type", content_type)] + ([("content-length", str(size))] if length else [])
    try:
        for _ in range(3):
            answer = upload(c, path, headers, b"x" * size)
            assert answer[0] == status and answer[2:] == (True, h2.errors.ErrorCodes.NO_ERROR)
        method, path, headers, body = login_form(dev, 0)
        status, fields, ended, reset = upload(c, path, headers, body)
        assert (ended, reset) == (True, None)
        login_answered(dev, 0, status, fields, b"")
    finally:
        c.close()


def fetch_beside(c, first, second, windows):
    """Asks for `first` and, once its first bytes have come, for `second` on
    the same connection, reading both as they come and giving the windows
    back at once. The bodies by path, and for each answer's first DATA and
    end, how much of `first` had come by then."""
    conn = c.conn
    if windows:
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: windows})
        conn.increment_flow_control_window(windows)
    paths, bodies, seen = {}, {}, {}
    c.sock.settimeout(60)

    def ask(path):
        c.stream += 2
        paths[c.stream] = path
        conn.send_headers(c.stream, [(":method", "GET"), (":path", path), (":scheme", "https"),
                                     (":authority", f"{c.srv.host}:{c.srv.port}")],
                          end_stream=True)

    ask(first)
    while sum(what == "end" for what, _ in seen) < 2:
        c.sock.sendall(conn.data_to_send())
        data = c.sock.recv(65536)
        assert data, "connection closed before both answers ended"
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.DataReceived):
                path = paths[ev.stream_id]
                if path not in bodies:
                    seen["data", path] = len(bodies.get(first, b""))
                    if len(paths) == 1:
                        ask(second)
                bodies[path] = bodies.get(path, b"") + ev.data
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                seen["end", paths[ev.stream_id]] = len(bodies.get(first, b""))
            elif isinstance(ev, h2.events.StreamReset):
                raise AssertionError(f"{paths[ev.stream_id]} reset: {ev.error_code}")
    return bodies, seen


# A client that reads a large file steadily has taken what was sent: another
# request on its connection is answered while the file is still on its way,
# and a second large file starts alongside it, both before half of the first
# file has come. (A client that leaves its answers unread is held back: see
# test_hostile_clients.)
@pytest.mark.parametrize("windows", [None, 6 << 20], ids=["default_windows", "browser_windows"])
@pytest.mark.parametrize("second, before_half_of_the_first", [
    ("/static/test/small.css", "end"),
    ("/static/test/other.bin", "data"),
], ids=["small_file", "large_file"])
def test_request_beside_a_large_file_is_served_while_it_is_read(dev, windows, second,
                                                                 before_half_of_the_first):
    files = {"/static/test/large.bin": os.urandom(4 << 20),
             "/static/test/other.bin": os.urandom(3 << 20),
             "/static/test/small.css": b"body { margin: 0 }\n"}
    for path, content in files.items():
        dev.write("/usr/share/vesk-web" + path, content)
    srv = dev.start()
    c = H2(srv)
    try:
        bodies, seen = fetch_beside(c, "/static/test/large.bin", second, windows)
    finally:
        c.close()
    assert bodies == {p: files[p] for p in ("/static/test/large.bin", second)}
    # With windows as wide as the file, the server may hand most of it to the
    # kernel's buffers before the second request reaches it, the more so on a
    # loaded machine: there the promise is only that it is not held back
    # until the first file's last byte.
    bound = (2 << 20) if windows is None else len(files["/static/test/large.bin"])
    assert seen[before_half_of_the_first, second] < bound, seen


# A client that reads every answer as it comes, with the default windows
# (64 KiB for the connection and each stream, given back with every DATA
# frame), asks for several large files at once and then for a small one:
# the small answer comes before half of the large ones has.
@pytest.mark.parametrize("large_files", [2, 4])
def test_small_answer_is_not_held_behind_large_ones_at_default_windows(dev, large_files):
    large = {f"/static/test/large{i}.bin": os.urandom(4 << 20) for i in range(large_files)}
    small = {"/static/test/small.css": b"body { margin: 0 }\n"}
    for path, content in {**large, **small}.items():
        dev.write("/usr/share/vesk-web" + path, content)
    srv = dev.start()
    c = H2(srv)
    conn = c.conn
    paths, bodies, ends, head_at = {}, {}, [], None
    c.sock.settimeout(60)

    def ask(path):
        c.stream += 2
        paths[c.stream] = path
        conn.send_headers(c.stream, [(":method", "GET"), (":path", path), (":scheme", "https"),
                                     (":authority", f"{srv.host}:{srv.port}")], end_stream=True)

    try:
        for path in large:
            ask(path)
        while len(ends) < len(paths):
            c.sock.sendall(conn.data_to_send())
            data = c.sock.recv(65536)
            assert data, "connection closed before every answer ended"
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived) and \
                        paths[ev.stream_id] in small:
                    head_at = time.monotonic() - asked, sum(map(len, bodies.values()))
                elif isinstance(ev, h2.events.DataReceived):
                    path = paths[ev.stream_id]
                    bodies[path] = bodies.get(path, b"") + ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    if len(paths) == len(large):
                        ask(*small)
                        asked = time.monotonic()
                elif isinstance(ev, h2.events.StreamEnded):
                    ends.append(paths[ev.stream_id])
                elif isinstance(ev, h2.events.StreamReset):
                    raise AssertionError(f"{paths[ev.stream_id]} reset: {ev.error_code}")
    finally:
        c.close()
    print(f"small answer's head {head_at[0]:.3f} s after it was asked for, "
          f"with {head_at[1]} bytes of the large ones come")
    assert bodies == {**large, **small}
    assert ends[0] in small and head_at[1] < len(large) * (2 << 20), (ends, head_at)


AFTER_CLOSE = {
    "data": lambda sid: frame(DATA, END_STREAM, sid, b"x"),
    "headers": lambda sid: frame(HEADERS, END_STREAM | END_HEADERS, sid, request_block(b"/")),
    "window_update": lambda sid: window_update(sid, 1000),
    "rst_stream": lambda sid: rst_stream(sid, CANCEL),
    "priority": lambda sid: frame(0x2, 0, sid, bytes([0, 0, 0, 0, 15])),
}


# Frames on a stream that has closed: one the client reset (a login whose
# body never came), or one that it ended and that was answered. DATA or
# HEADERS there is an error of the kind STREAM_CLOSED, for the stream or the
# connection; what the client may still send on a closed stream is let
# through, and the connection serves the next request.
@pytest.mark.parametrize("closed_by, sent, error", [
    ("client_reset", "data", STREAM_CLOSED),
    ("client_reset", "headers", STREAM_CLOSED),
    ("answered", "data", STREAM_CLOSED),
    ("answered", "headers", STREAM_CLOSED),
    ("client_reset", "priority", None),
    ("answered", "window_update", None),
    ("answered", "rst_stream", None),
    ("answered", "priority", None),
])
def test_frames_on_a_closed_stream(dev, closed_by, sent, error):
    dev.write("/usr/share/vesk-web/static/test/small.css", b"body { margin: 0 }\n")
    srv = dev.start()
    c = FrameClient(srv)
    try:
        if closed_by == "client_reset":
            c.send(frame(HEADERS, END_HEADERS, 1, request_block(
                b"/login", extra=b"\x0f\x10\x21application/x-www-form-urlencoded", post=True)))
            c.send(rst_stream(1, CANCEL))
        else:
            c.get(1, "/static/test/small.css")
            assert c.answer(1)[0] == 200
        c.send(AFTER_CLOSE[sent](1))
        c.get(3, "/static/test/small.css")
        while True:
            got = c.next_frame()
            assert got, "closed without a word"
            kind, flags, sid, payload = got
            if kind == GOAWAY:
                assert int.from_bytes(payload[4:8], "big") == error, payload
                break
            if kind == RST_STREAM and sid == 1:
                assert int.from_bytes(payload, "big") == error, payload
                break
            if sid == 3 and kind in (HEADERS, DATA) and flags & END_STREAM:
                assert error is None, "the frame on the closed stream went unanswered"
                break
    finally:
        c.close()


PROTOCOL_ERROR, NO_ERROR = 0x1, 0x0


def field(name, value):
    return literal(name, value, indexing=False)


# Requests whose body may come: a page made from the head alone and a refusal
# (both answered before the body ends), and a form read whole (answered
# after it).
ROUTES = {
    "page_from_its_head": (b"/", False, b"", b"test", 200),
    "refusal_from_its_head": (b"/api/tokens", True, b"\x0f\x10\x10application/json", b"{}", 401),
    "form_read_whole": (b"/login", True, b"\x0f\x10\x21application/x-www-form-urlencoded",
                        f"password={PASSWORD.replace(' ', '+')}".encode(), 303),
}
# What follows the head and body: trailers (a HEADERS that ends the stream),
# or a second HEADERS that does not; and whether that makes the request
# malformed.
AFTER_BODY = {
    "pseudo_header_in_trailers": (END_STREAM, field(b":method", b"POST"), True),
    "connection_field_in_trailers": (END_STREAM, field(b"connection", b"close"), True),
    "second_headers_not_ending_the_stream": (0, field(b"x-checksum", b"abc"), True),
    "ordinary_trailers": (END_STREAM, field(b"x-checksum", b"abc") + field(b"x-n", b"1"), False),
}


# A request made malformed by what follows its body is reset with
# PROTOCOL_ERROR once that comes, though its answer went out before (made
# from its head alone): the stream stays open after such an answer while its
# client may still end the request within the window it has. Trailers of
# ordinary fields end the request as its last DATA would, and a GET with no
# body is answered on the same connection afterwards.
@pytest.mark.parametrize("after", AFTER_BODY)
@pytest.mark.parametrize("route", ROUTES)
def test_what_follows_the_body_of_a_request(dev, route, after):
    path, post, fields, body, status = ROUTES[route]
    flags, block, malformed = AFTER_BODY[after]
    answered_first = route != "form_read_whole"
    srv = dev.start()
    c = FrameClient(srv)
    answer, resets = {}, []

    def note(got):
        kind, fl, sid, payload = got
        if sid == 1 and kind == RST_STREAM:
            resets.append(int.from_bytes(payload, "big"))
        elif sid == 1 and kind == HEADERS:
            answer["status"] = int(payload[":status"])
        if sid == 1 and kind in (HEADERS, DATA) and fl & END_STREAM:
            answer["ended"] = True

    try:
        c.send(frame(HEADERS, END_HEADERS, 1, request_block(path, extra=fields, post=post)),
               frame(DATA, 0, 1, body))
        while answered_first and "ended" not in answer:
            got = c.next_frame()
            assert got, "closed before the answer"
            note(got)
        c.send(frame(HEADERS, END_HEADERS | flags, 1, block))
        c.get(3, "/")
        # The server's word on what followed the body goes out before it
        # reads the GET behind it.
        done = False
        while not done or not (resets or "ended" in answer):
            got = c.next_frame()
            assert got, "closed without a word"
            kind, fl, sid, payload = got
            assert kind != GOAWAY, payload
            note(got)
            done = done or (sid == 3 and kind in (HEADERS, DATA) and fl & END_STREAM)
    finally:
        c.close()
    if malformed:
        assert resets[-1:] == [PROTOCOL_ERROR], (answer, resets)
        assert answer.get("status") == (status if answered_first else None), answer
    else:
        assert PROTOCOL_ERROR not in resets and answer == {"status": status, "ended": True}, \
            (answer, resets)
