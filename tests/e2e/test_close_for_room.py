"""A connection closed to make room ends so that its client can tell what
happened: an HTTP/2 session is sent a GOAWAY naming the last stream the server
started, every stream up to it is answered, and the GOAWAY is not destroyed by
a reset when the client's frames cross it; an idle HTTP/1.1 connection ends
with close_notify, not cut or reset. The server runs short of descriptors
while a client keeps opening idle connections beside HTTP/2 tabs clicking now
and then and HTTP/1.1 connections idle between requests, all from one
address, so that the tabs' and the idle connections' turns come."""

import os
import random
import select
import socket
import ssl
import struct
import threading
import time

import pytest

from fakedevice.http import tls_context
from conn_attack import LARGE_FILE
from h2attack import (DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, RST_STREAM, SETTINGS,
                      INITIAL_WINDOW_SIZE, PREFACE, REFUSED_STREAM, ACK, frame, open_connection,
                      request_block, window_update)
from netpages import registered, wait_for

SOURCE = "127.0.6.1"
SECONDS = 12


class Tab(threading.Thread):
    """An HTTP/2 client that asks for a page, reads it, waits a moment, and
    asks again, on one connection until the server closes it, then on a new
    one. A request the GOAWAY does not cover is asked again; one it covers
    must be answered."""

    def __init__(self, server, until):
        super().__init__(daemon=True)
        self.server, self.until = server, until
        self.goaways = self.answered = self.retried = 0
        self.faults = []

    def run(self):
        try:
            while time.monotonic() < self.until and not self.faults:
                self.session()
        except Exception as e:  # noqa: BLE001 - any failure is the test's finding
            self.faults.append(f"client failed: {e!r}")

    def session(self):
        import hpack
        try:
            sock = open_connection(self.server, SOURCE, window=1 << 20)
        except (OSError, ssl.SSLError):
            time.sleep(0.05)  # refused while descriptors are short: try again
            return
        decoder, buf = hpack.Decoder(), b""
        pending, goaway, goaway_at = set(), None, None
        self.session_open = False  # the server's SETTINGS came: its session runs
        sid, next_request = 1, time.monotonic()
        with sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            while True:
                now = time.monotonic()
                if goaway is None and not pending:
                    if now >= self.until:
                        return  # the client's own end
                    if now >= next_request:
                        try:
                            sock.sendall(frame(HEADERS, END_STREAM | END_HEADERS, sid,
                                               request_block(b"/")))
                        except OSError:
                            pass  # the server's end is read below
                        pending.add(sid)
                        sid += 2
                if goaway_at is not None and now - goaway_at > 10:
                    self.faults.append("the connection stayed open 10 s after its GOAWAY")
                    return
                if not sock.pending():
                    select.select([sock], [], [], 0.05)
                try:
                    sock.setblocking(False)
                    data = sock.recv(65536)
                except (ssl.SSLWantReadError, BlockingIOError):
                    continue
                except (ConnectionResetError, ssl.SSLError, OSError) as e:
                    self.ended(goaway, pending, f"reset ({e!r})")
                    return
                if not data:
                    self.ended(goaway, pending, "closed")
                    return
                buf += data
                while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
                    n = int.from_bytes(buf[:3], "big")
                    kind, flags = buf[3], buf[4]
                    stream = int.from_bytes(buf[5:9], "big") & 0x7fffffff
                    payload, buf = buf[9:9 + n], buf[9 + n:]
                    reply = b""
                    if kind == GOAWAY:
                        last, code = struct.unpack(">II", payload[:8])
                        last &= 0x7fffffff
                        if code != 0:
                            self.faults.append(f"GOAWAY with error {code}")
                        goaway, goaway_at = last, time.monotonic()
                        self.goaways += 1
                        # Not started: asked again on the next connection.
                        self.retried += len({s for s in pending if s > last})
                        pending = {s for s in pending if s <= last}
                    elif kind == RST_STREAM and stream in pending:
                        code = int.from_bytes(payload, "big")
                        if code != REFUSED_STREAM:
                            self.faults.append(f"stream {stream} reset with {code}")
                        self.retried += 1
                        pending.discard(stream)
                    elif kind == HEADERS and stream in pending:
                        status = dict(decoder.decode(payload)).get(":status")
                        if status != "200":
                            self.faults.append(f"stream {stream} answered {status}")
                    elif kind == HEADERS:
                        decoder.decode(payload)  # keeps the table in step
                    elif kind == SETTINGS and not flags & ACK:
                        self.session_open = True
                        reply = frame(SETTINGS, ACK, 0)
                    if kind == DATA and payload:
                        reply = window_update(0, len(payload))
                    if kind in (HEADERS, DATA) and flags & END_STREAM and stream in pending:
                        pending.discard(stream)
                        self.answered += 1
                        next_request = time.monotonic() + random.uniform(0.3, 3.0)
                    if reply:
                        try:
                            sock.sendall(reply)
                        except OSError:
                            pass

    def ended(self, goaway, pending, how):
        if not self.session_open:
            # Closed before the server had a session for it: refused, or
            # closed to make room in its handshake. Asked again.
            self.retried += len(pending)
            return
        if goaway is None:
            self.faults.append(f"{how} without a GOAWAY read")
        lost = sorted(s for s in pending if goaway is not None and s <= goaway)
        if lost:
            self.faults.append(f"{how} with streams {lost} under GOAWAY {goaway} unanswered")


def read_answer(s):
    """An HTTP/1.1 answer with a Content-Length: its status."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed within the answer")
        body += chunk
    return int(head.split(b" ", 2)[1])


class IdleH1(threading.Thread):
    """An HTTP/1.1 connection that asks for a page, then waits, reading, and
    asks again now and then; a connection the server ends must end with its
    close_notify (a clean end of the stream), and then a new one is opened."""

    def __init__(self, server, until):
        super().__init__(daemon=True)
        self.server, self.until = server, until
        self.clean_ends = 0
        self.faults = []

    def run(self):
        try:
            while time.monotonic() < self.until and not self.faults:
                self.connection()
        except Exception as e:  # noqa: BLE001
            self.faults.append(f"client failed: {e!r}")

    def connection(self):
        try:
            raw = socket.create_connection((self.server.host, self.server.port), timeout=5,
                                           source_address=(SOURCE, 0))
            # An end without close_notify raises rather than reading as one.
            ctx = tls_context()
            ctx.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
            s = ctx.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False)
        except (OSError, ssl.SSLError):
            time.sleep(0.05)
            return
        request = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
        with s:
            try:
                s.sendall(request)
                assert read_answer(s) == 200
            except (OSError, ssl.SSLError, ConnectionError):
                return  # closed before it was idle: not what is looked at
            next_request = time.monotonic() + random.uniform(1, 3)
            while time.monotonic() < self.until:
                try:
                    if time.monotonic() >= next_request:
                        s.sendall(request)
                        next_request = time.monotonic() + random.uniform(1, 3)
                        s.settimeout(5)
                        # The answer, or the clean end of a connection closed
                        # while the request was on its way.
                        if read_answer(s) != 200:
                            self.faults.append("a request was not answered 200")
                        continue
                    s.settimeout(0.2)
                    data = s.recv(1)
                except socket.timeout:
                    continue
                except ConnectionResetError as e:
                    self.faults.append(f"reset: {e!r}")
                    return
                except ConnectionError as e:
                    if str(e) == "closed before the answer":
                        self.clean_ends += 1
                    else:
                        self.faults.append(f"closed within an answer: {e}")
                    return
                except ssl.SSLEOFError:
                    self.faults.append("closed without close_notify")
                    return
                except (ConnectionResetError, ssl.SSLError, OSError) as e:
                    self.faults.append(f"reset: {e!r}")
                    return
                if data:
                    self.faults.append(f"unasked bytes {data!r}")
                    return
                self.clean_ends += 1
                return


def keep_opening(server, running, opened, source=SOURCE):
    """Idle connections, one after the other while `running()`, the oldest
    closed by this side once 400 are open."""
    held = []
    try:
        while running():
            try:
                held.append(socket.create_connection((server.host, server.port), timeout=5,
                                                     source_address=(source, 0)))
                opened[0] += 1
            except OSError:
                pass
            if len(held) > 400:
                held.pop(0).close()
            time.sleep(0.005)
    finally:
        for s in held:
            s.close()


# At a descriptor limit of 256 (some 180 connections on 8 cores), a client opening idle
# connections makes the server close the tabs' sessions and the idle HTTP/1.1
# connections again and again. Before, sessions were closed with no GOAWAY
# (an answer just sent still counted as unsent), or reset under it by the
# frames the client had in flight, and requests its last stream covered were
# dropped; idle HTTP/1.1 connections were shut down without close_notify.
def test_connections_closed_for_room_end_cleanly(device):
    registered(device)
    server = device.start(files=256)
    until = time.monotonic() + SECONDS
    tabs = [Tab(server, until) for _ in range(4)]
    idle = [IdleH1(server, until) for _ in range(3)]
    opened = [0]
    flood = threading.Thread(target=keep_opening,
                             args=(server, lambda: time.monotonic() < until, opened), daemon=True)
    for t in tabs + idle + [flood]:
        t.start()
    for t in tabs + idle + [flood]:
        t.join(SECONDS + 60)
        assert not t.is_alive()
    faults = [f for t in tabs + idle for f in t.faults]
    goaways = sum(t.goaways for t in tabs)
    clean = sum(t.clean_ends for t in idle)
    print(f"{opened[0]} idle connections opened; tabs: {sum(t.answered for t in tabs)} "
          f"answered, {goaways} GOAWAYs, {sum(t.retried for t in tabs)} asked again; "
          f"HTTP/1.1: {clean} clean ends; faults: {faults[:10]}")
    assert faults == []
    # The closes looked at did happen.
    assert goaways >= 3 and clean >= 3
    assert "to make room" in server.log()
    assert server.proc.poll() is None


ANSWER = 256 << 10
FETCHER, OPENER = "127.0.6.2", "127.0.6.3"


class Fetcher(threading.Thread):
    """An HTTP/2 client that asks for a 256 KiB file, reads it (giving its
    windows back as it reads), waits a moment and asks again, on one session
    until the server closes it, then on a new one. One answer in three it
    stops reading for 4.5 s after the first DATA. How each session the server
    closed ended is checked: a GOAWAY before the end, and every stream it
    covers ended with END_STREAM or RST_STREAM. It goes on until `stop`."""

    def __init__(self, server, stop):
        super().__init__(daemon=True)
        self.server, self.stop = server, stop
        self.sessions = self.closed = self.goaways = self.whole = self.cut = 0
        self.unseen = 0  # closed before the server had sent anything
        self.faults = []

    def run(self):
        try:
            while not self.stop.is_set() and not self.faults:
                self.session()
        except Exception as e:  # noqa: BLE001 - any failure is the test's finding
            self.faults.append(f"client failed: {e!r}")

    def session(self):
        import hpack
        try:
            sock = open_connection(self.server, FETCHER, window=65535)
        except (OSError, ssl.SSLError):
            time.sleep(0.05)  # refused while descriptors are short: try again
            return
        self.sessions += 1
        decoder, buf = hpack.Decoder(), b""
        seen_any, goaway = False, None
        streams = {}  # id: [data bytes, ended, reset code]
        sid, pending, next_request, pause_until = 1, None, time.monotonic(), 0
        with sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            while True:
                now = time.monotonic()
                if pending is None and goaway is None:
                    if self.stop.is_set():
                        return  # the client's own end
                    if now >= next_request:
                        try:
                            sock.sendall(frame(HEADERS, END_STREAM | END_HEADERS, sid,
                                               request_block(LARGE_FILE.encode())))
                        except OSError:
                            pass  # the server's end is read below
                        streams[sid] = [0, False, None, random.random() < 1 / 3]
                        pending, sid = sid, sid + 2
                if now < pause_until:
                    time.sleep(min(0.1, pause_until - now))
                    continue
                if not sock.pending():
                    select.select([sock], [], [], 0.05)
                try:
                    sock.setblocking(False)
                    data = sock.recv(65536)
                except (ssl.SSLWantReadError, BlockingIOError):
                    continue
                except (ConnectionResetError, ssl.SSLError, OSError):
                    data = b""
                if not data:
                    return self.ended(seen_any, goaway, streams)
                seen_any = True
                buf += data
                while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
                    n = int.from_bytes(buf[:3], "big")
                    kind, flags = buf[3], buf[4]
                    stream = int.from_bytes(buf[5:9], "big") & 0x7fffffff
                    payload, buf = buf[9:9 + n], buf[9 + n:]
                    reply = b""
                    st = streams.get(stream)
                    if kind == GOAWAY:
                        last, code = struct.unpack(">II", payload[:8])
                        if code != 0:
                            self.faults.append(f"GOAWAY with error {code}")
                        goaway = last & 0x7fffffff
                    elif kind == RST_STREAM and st:
                        st[2] = int.from_bytes(payload, "big")
                        if pending == stream:
                            pending = None
                    elif kind == HEADERS:
                        status = dict(decoder.decode(payload)).get(":status")
                        if st and status != "200":
                            self.faults.append(f"stream {stream} answered {status}")
                    elif kind == SETTINGS and not flags & ACK:
                        reply = frame(SETTINGS, ACK, 0)
                    elif kind == DATA and st and payload:
                        st[0] += len(payload)
                        reply = window_update(0, len(payload)) + \
                            window_update(stream, len(payload))
                        if st[3]:
                            st[3] = False
                            pause_until = time.monotonic() + 4.5
                    if kind in (HEADERS, DATA) and flags & END_STREAM and st:
                        st[1] = True
                        if st[0] != ANSWER:
                            self.faults.append(f"stream {stream} ended after {st[0]} bytes")
                        pending = None
                        next_request = time.monotonic() + random.uniform(0.5, 2.5)
                    if reply:
                        try:
                            sock.sendall(reply)
                        except OSError:
                            pass

    def ended(self, seen_any, goaway, streams):
        if not seen_any:
            self.unseen += 1
            return
        self.closed += 1
        if goaway is None:
            self.faults.append("a session ended without a GOAWAY")
            return
        self.goaways += 1
        for sid, (data, ended, reset, _) in streams.items():
            if sid > goaway:
                continue  # not processed: asked again elsewhere
            if ended:
                self.whole += 1
            elif reset is not None:
                self.cut += 1
            else:
                self.faults.append(f"stream {sid} under GOAWAY {goaway} ended after {data} "
                                   "bytes with neither END_STREAM nor RST_STREAM")


# At a descriptor limit of 160, one host's 100 HTTP/2 sessions fetch 256 KiB
# answers, some read with pauses, while another host keeps opening idle
# connections. Every session closed for room once the server had answered
# its preface ended with a GOAWAY, and every stream it covers ended with its
# END_STREAM or a RST_STREAM, so that no answer cut short reads as whole.
# (Before, sessions that waited at the door for room for their session were
# closed with no frame at all, and streams whose client had stopped reading
# for a while were cut, their DATA followed by the end of the connection.
# Later, on a loaded machine, the goodbye of a session whose client was in
# one of its pauses was lost: the descriptor closed a second into its linger,
# and the client's first window update once it read again reset the
# connection under the GOAWAY and RST_STREAM still queued for it.) A server
# that died is told as such, not as the sessions it cut: the sanitizer build's
# check of dynamic types, which failed at the descriptor limit, ended the
# server in some loaded runs, and they read as nearly every session untold.
def test_every_session_closed_for_room_is_told(device):
    device.write("/usr/share/vesk-web" + LARGE_FILE, os.urandom(ANSWER))
    server = device.start(files=160)
    stop = threading.Event()
    fetchers = [Fetcher(server, stop) for _ in range(100)]
    opened = [0]
    flood = threading.Thread(target=keep_opening,
                             args=(server, lambda: not stop.is_set(), opened, OPENER), daemon=True)
    for t in fetchers + [flood]:
        t.start()

    def counts():
        return {k: sum(getattr(t, k) for t in fetchers)
                for k in ("sessions", "closed", "goaways", "whole", "cut", "unseen")}

    # 20 s, and on until the closes looked at have happened: on a busy
    # machine the sessions come up slowly and the first closes came after
    # 15 s (in 4 of 80 runs beside 5 to 7 others, none was closed in 20 s).
    began = time.monotonic()
    while time.monotonic() - began < 20 or (
            time.monotonic() - began < 60 and (counts()["goaways"] < 10 or counts()["cut"] < 1)):
        time.sleep(0.5)
    stop.set()
    for t in fetchers + [flood]:
        t.join(80)
        assert not t.is_alive()
    faults = [f for t in fetchers for f in t.faults]
    total = counts()
    print(f"{opened[0]} idle connections opened; fetchers: {total}; faults: {faults[:10]}")
    assert server.proc.poll() is None, server.stderr()[-4000:]
    assert faults == []
    assert total["goaways"] >= 10 and total["cut"] >= 1


PAUSER = "127.0.6.4"


def hear_out(sock, heard):
    """Reads a session to its end, giving its windows back as a client back
    from a pause does: the DATA of stream 1, the GOAWAY's last stream, and how
    stream 1 ended."""
    buf, goaway, ended, data = b"", None, None, 0
    sock.settimeout(20)
    while True:
        try:
            got = sock.recv(65536)
        except (OSError, ssl.SSLError):
            got = b""
        if not got:
            break
        buf += got
        while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
            n = int.from_bytes(buf[:3], "big")
            kind, flags = buf[3], buf[4]
            stream = int.from_bytes(buf[5:9], "big") & 0x7fffffff
            payload, buf = buf[9:9 + n], buf[9 + n:]
            if kind == GOAWAY:
                goaway = int.from_bytes(payload[:4], "big") & 0x7fffffff
            elif kind == RST_STREAM and stream == 1:
                ended = "reset"
            elif kind == DATA and stream == 1:
                data += len(payload)
                if payload:
                    try:
                        sock.sendall(window_update(0, len(payload)) +
                                     window_update(1, len(payload)))
                    except (OSError, ssl.SSLError):
                        pass
            if kind in (HEADERS, DATA) and flags & END_STREAM and stream == 1:
                ended = "whole"
    heard.append((data, goaway, ended))


# Sessions fetch a 256 KiB answer each and read nothing, through a small
# receive buffer, so that most of what the server sends for them, the GOAWAY
# behind the answer's DATA included, waits on the server's side; then idle
# connections of the same host run the descriptors short and they are closed
# for room. Their client reads again a few seconds later, as a client back
# from a pause does, giving its windows back: each is told all the same. One
# session, and a burst of them, more than may linger at once. (Before, the
# descriptor closed a second into its linger, and the first window update
# reset the connection under all the server had yet to send: the client read
# part of the answer's DATA, then the end, with no GOAWAY.)
@pytest.mark.parametrize("sessions", [1, 40])
def test_a_client_back_from_a_pause_is_told(device, sessions):
    device.write("/usr/share/vesk-web" + LARGE_FILE, os.urandom(ANSWER))
    server = device.start(files=128)
    socks = []
    for _ in range(sessions):
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.bind((PAUSER, 0))
        raw.settimeout(30)
        raw.connect((server.host, server.port))
        sock = tls_context().wrap_socket(raw, server_hostname="localhost")
        sock.sendall(PREFACE +
                     frame(SETTINGS, 0, 0, struct.pack(">HI", INITIAL_WINDOW_SIZE, 65535)) +
                     frame(HEADERS, END_STREAM | END_HEADERS, 1,
                           request_block(LARGE_FILE.encode())))
        socks.append(sock)
    time.sleep(3)  # their answers have waited on them for longer than a moment
    idle = []
    try:
        # Each idle connection past the limit closes the session that has
        # waited longest, while the idle ones are new.
        while "to make room" not in server.log() and len(idle) < 400:
            idle.append(socket.create_connection((server.host, server.port), timeout=5,
                                                 source_address=(PAUSER, 0)))
        for _ in range(sessions + 10):
            idle.append(socket.create_connection((server.host, server.port), timeout=5,
                                                 source_address=(PAUSER, 0)))
        assert wait_for(lambda: "to make room" in server.log(), timeout=10)
        # Past its grace and a second of linger, not yet past its client's
        # patience.
        time.sleep(3.5)
        heard = []
        readers = [threading.Thread(target=hear_out, args=(s, heard)) for s in socks]
        for t in readers:
            t.start()
        for t in readers:
            t.join(60)
        # A session its answer reached whole with no GOAWAY was not closed:
        # the newcomers past those that may wait for room stay in the
        # listener's queue until room comes back, and by then its client
        # reads again.
        closed = [h for h in heard if h != (ANSWER, None, "whole")]
        untold = [h for h in closed if h[1] != 1 or h[2] is None]
        cut_as_whole = [h for h in heard if h[2] == "whole" and h[0] != ANSWER]
        print(f"{len(idle)} idle connections; (DATA, GOAWAY, stream 1): {sorted(heard, key=str)}")
        assert len(heard) == sessions
        assert len(closed) >= min(sessions, 10)
        assert untold == [] and cut_as_whole == []
    finally:
        for s in socks + idle:
            s.close()
