"""Clients that make the server hold what they asked for before any answer:
many HTTP/2 connections from one address, each full of streams whose header
lists are made large by the compression table, or which wait for the password
throttle. Spoken in raw frames, so that each byte sent is the attack's."""

import socket
import struct

from fakedevice.http import tls_context

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY, WINDOW_UPDATE = 0x0, 0x1, 0x3, 0x4, 0x7, 0x8
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
INITIAL_WINDOW_SIZE = 0x4
STREAM_CLOSED, REFUSED_STREAM, CANCEL = 0x5, 0x7, 0x8


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def integer(value, prefix_bits, first=0):
    """An HPACK integer with the given prefix, its first byte or'ed with `first`."""
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out = [first | top]
    value -= top
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    return bytes(out + [value])


def literal(name, value, indexing):
    """A literal field with a new name, added to the table when `indexing`."""
    first = b"\x40" if indexing else b"\x00"
    return first + integer(len(name), 7) + name + integer(len(value), 7) + value


def request_block(path, authority=b"localhost", extra=b"", post=False):
    # :method GET (or POST), :scheme https, then :path and :authority not
    # indexed (the table keeps only what the attack puts in it).
    method = b"\x83" if post else b"\x82"
    return method + b"\x87" + b"\x04" + integer(len(path), 7) + path + \
        b"\x01" + integer(len(authority), 7) + authority + extra


def connect(server, source=None, timeout=30):
    raw = socket.create_connection((server.host, server.port), timeout=timeout,
                                   source_address=(source, 0) if source else None)
    return tls_context().wrap_socket(raw, server_hostname="localhost")


def open_connection(server, source=None, window=0, timeout=30):
    """A TLS connection after the preface and our SETTINGS (stream windows of
    `window`)."""
    s = connect(server, source, timeout)
    s.sendall(PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", INITIAL_WINDOW_SIZE, window)))
    return s


def table_streams(server, streams, copies=15, size=4096 - 32 - 3, source=None, timeout=30):
    """One connection whose streams each name one large header `copies`
    times: the header goes into the compression table once, with the first
    stream, and is then one byte per copy. Returns the socket, and how many
    bytes were sent."""
    s = open_connection(server, source, timeout=timeout)
    big = literal(b"x-a", b"a" * size, indexing=True)
    again = b"\xbe" * copies  # index 62: the newest entry of the table
    sent = 0
    data = b""
    for i in range(streams):
        block = request_block(b"/", extra=(big + again[1:]) if i == 0 else again)
        data += frame(HEADERS, END_STREAM | END_HEADERS, 1 + 2 * i, block)
    s.sendall(data)
    sent += len(data)
    return s, sent


def basic_guesses(server, streams, credentials, source=None, timeout=30):
    """One connection of `streams` REST requests, each with a wrong password."""
    s = open_connection(server, source, timeout=timeout)
    auth = literal(b"authorization", b"Basic " + credentials, indexing=False)
    data = b"".join(frame(HEADERS, END_STREAM | END_HEADERS, 1 + 2 * i,
                          request_block(b"/api/connections", extra=auth))
                    for i in range(streams))
    s.sendall(data)
    return s, len(data)


def read_frames(s, until, timeout=30):
    """Reads frames until `until(frames)` holds or the connection ends;
    returns them as (type, flags, stream, payload)."""
    s.settimeout(timeout)
    buf, frames = b"", []
    while not until(frames):
        try:
            data = s.recv(65536)
        except (socket.timeout, OSError):
            break
        if not data:
            break
        buf += data
        while len(buf) >= 9:
            n = int.from_bytes(buf[:3], "big")
            if len(buf) < 9 + n:
                break
            frames.append((buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7fffffff,
                           buf[9:9 + n]))
            buf = buf[9 + n:]
    return frames


def fetch(server, path, source=None):
    """GET over a connection of its own, from `source` when given: the
    answer's status and body."""
    import hpack
    s = open_connection(server, source, window=1 << 20)
    with s:
        s.sendall(frame(HEADERS, END_STREAM | END_HEADERS, 1, request_block(path.encode())))
        frames = read_frames(s, lambda f: any(k in (0x0, HEADERS) and fl & END_STREAM and sid == 1
                                              for k, fl, sid, _ in f))
    decoder = hpack.Decoder()
    status, body = None, b""
    for kind, _, stream, payload in frames:
        if kind == HEADERS and stream == 1:
            status = int(dict(decoder.decode(payload))[":status"])
        elif kind == 0x0 and stream == 1:
            body += payload
    return status, body


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def rst_stream(stream, code):
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


class FrameClient:
    """A connection that sends each frame in a TLS record of its own, as it is
    told, and reads frame by frame: it gives the connection's window back for
    every DATA frame and acknowledges SETTINGS, nothing else by itself."""

    def __init__(self, server, window=65535):
        import hpack
        self.server = server
        self.sock = open_connection(server, window=window)
        # Each frame goes out when it is sent, not behind the last one's ACK.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.decoder = hpack.Decoder()
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, *frames):
        for f in frames:
            self.sock.sendall(f)

    def get(self, stream, path, end_stream=True):
        self.send(frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0), stream,
                        request_block(path.encode())))

    def next_frame(self, timeout=60):
        """(type, flags, stream, payload), a HEADERS payload decoded into a
        dict; None once the server has closed the connection."""
        self.sock.settimeout(timeout)
        while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
            try:
                data = self.sock.recv(65536)
            except (ConnectionResetError, OSError):
                return None
            if not data:
                return None
            self.buf += data
        n = int.from_bytes(self.buf[:3], "big")
        kind, flags = self.buf[3], self.buf[4]
        stream = int.from_bytes(self.buf[5:9], "big") & 0x7fffffff
        payload = self.buf[9:9 + n]
        self.buf = self.buf[9 + n:]
        if kind == HEADERS:
            payload = dict(self.decoder.decode(payload))
        elif kind == DATA and payload:
            self.send(window_update(0, len(payload)))
        elif kind == SETTINGS and not flags & ACK:
            self.send(frame(SETTINGS, ACK, 0))
        return kind, flags, stream, payload

    def answer(self, stream, acknowledge=True):
        """Reads until `stream` ends: its status and body, or its reset's code
        in place of the body. The stream's window is given back as its DATA
        comes, unless `acknowledge` is false."""
        status, body = None, b""
        while True:
            got = self.next_frame()
            assert got, f"connection closed before stream {stream} ended"
            kind, flags, sid, payload = got
            if sid != stream:
                continue
            if kind == RST_STREAM:
                return status, int.from_bytes(payload, "big")
            if kind == HEADERS:
                status = int(payload[":status"])
            elif kind == DATA:
                body += payload
                if payload and acknowledge:
                    self.send(window_update(stream, len(payload)))
            if kind in (HEADERS, DATA) and flags & END_STREAM:
                return status, body
