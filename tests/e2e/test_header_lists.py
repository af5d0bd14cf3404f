"""Header lists past 64 KiB are answered 431 over both protocols, once: the
client learns that sending the request again cannot help (curl makes one
request, not seven). Within the limit, whatever its shape, a request is
served. Fields that do not compress (random values, never indexed) make each
byte of the list a byte on the wire."""

import os
import random
import socket
import struct
import subprocess

import hpack
import pytest
from hpack.huffman import HuffmanEncoder
from hpack.huffman_constants import REQUEST_CODES, REQUEST_CODES_LENGTH

from h2attack import (DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, RST_STREAM, connect, frame,
                      integer, open_connection, read_frames, request_block)

CONTINUATION, PING = 0x9, 0x6
HUFFMAN = HuffmanEncoder(REQUEST_CODES, REQUEST_CODES_LENGTH)
PROTOCOL_ERROR, COMPRESSION_ERROR = 0x1, 0x9


def random_text(n, seed):
    rng = random.Random(seed)
    return "".join(chr(rng.randint(0x21, 0x7e)) for _ in range(n))


def never_indexed(fields, huffman=False):
    """HPACK literals never indexed, their values raw or Huffman-coded (which
    random values barely shorten: 66,000 bytes to 64,692)."""
    out = b""
    for name, value in fields:
        coded = HUFFMAN.encode(value) if huffman else value
        out += b"\x10" + integer(len(name), 7) + name + \
            integer(len(coded), 7, 0x80 if huffman else 0) + coded
    return out


def block_frames(stream, block, flags=END_STREAM):
    """A header block cut into a HEADERS frame and CONTINUATION frames of
    16 KiB, the most the server takes."""
    parts = [block[i:i + 16384] for i in range(0, len(block), 16384)]
    out = b""
    for i, part in enumerate(parts):
        last = END_HEADERS if i == len(parts) - 1 else 0
        out += frame(HEADERS if i == 0 else CONTINUATION, (flags if i == 0 else 0) | last, stream,
                     part)
    return out


def outcome(frames, stream):
    """The stream's status (None when no answer came) and its reset's code;
    `frames` are all of the connection's, in order."""
    status = reset = None
    decoder = hpack.Decoder()
    for kind, _, sid, payload in frames:
        if kind == HEADERS:
            fields = dict(decoder.decode(payload))
            if sid == stream:
                status = int(fields[":status"])
        elif kind == RST_STREAM and sid == stream:
            reset = int.from_bytes(payload, "big")
    return status, reset


def closed(s, timeout=30):
    """Whether the server ends the connection, reading what it sends."""
    s.settimeout(timeout)
    try:
        while s.recv(65536):
            pass
    except socket.timeout:
        return False
    except OSError:
        pass
    return True


def ended(stream):
    return lambda frames: any(
        sid == stream and (kind == RST_STREAM or kind in (HEADERS, DATA) and flags & END_STREAM)
        for kind, flags, sid, _ in frames)


# (what, fields as (name, size), status over HTTP/2, status over HTTP/1.1).
# HTTP/2 counts 32 bytes a field beside its name and value; HTTP/1.1 the
# head's bytes. None: curl's own HTTP/2 library refuses to send a block past
# 64 KiB (it resets the stream itself, as refused, and tries again on new
# connections): nothing reaches the server.
CURL_ROWS = [
    ("one header of 60,000 bytes", [("X-Big", 60000)], 200, 200),
    ("600 small headers", [(f"X-R{i}", 60) for i in range(600)], 200, 200),
    ("a cookie of 50,000 bytes", [("Cookie", 50000)], 200, 200),
    ("100 headers of 620 bytes", [(f"X-R{i}", 620) for i in range(100)], 431, 200),
    ("one header of 65,400 bytes", [("X-Big", 65400)], None, 200),
    ("one header of 66,000 bytes", [("X-Big", 66000)], None, 431),
    ("one header of 100,000 bytes", [("X-Big", 100000)], None, 431),
    ("20 headers of 4,000 bytes", [(f"X-R{i}", 4000) for i in range(20)], None, 431),
]


@pytest.mark.parametrize("protocol", ["--http2-prior-knowledge", "--http1.1"])
def test_curl_is_answered_once(server, protocol):
    got, expected = {}, {}
    for what, fields, h2, h1 in CURL_ROWS:
        status = h2 if protocol.startswith("--http2") else h1
        if status is None:
            continue
        args = ["curl", "-sSk", protocol, "--max-time", "60", "-o", "/dev/null",
                "-w", "%{http_version} %{http_code} %{num_connects}"]
        for i, (name, size) in enumerate(fields):
            value = os.urandom(size // 2 + 1).hex()[:size]
            if name == "Cookie":
                value = "; ".join(f"c{j}={value[j * 250:(j + 1) * 250 - 4]}"
                                  for j in range(size // 250))
            args += ["-H", f"{name}: {value}"]
        args.append(f"https://{server.host}:{server.port}/")
        run = subprocess.run(args, capture_output=True, text=True, timeout=120)
        got[what] = (run.returncode, run.stdout)
        version = "2" if protocol.startswith("--http2") else "1.1"
        expected[what] = (0, f"{version} {status} 1")
    assert got == expected


# A head that goes on past the limit is answered 431 while it still comes,
# then the connection ends, over TLS and on the plain port (the redirect):
# what comes meanwhile is read and dropped, so that it does not reset the
# connection before the answer is read.
@pytest.mark.parametrize("tls", [True, False], ids=["tls", "redirect"])
def test_a_head_past_the_limit_is_answered_431_and_closed(server, tls):
    s = connect(server) if tls else socket.create_connection((server.host, server.port),
                                                             timeout=30)
    answer = b""
    with s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nX-A: " + b"a" * (1 << 20))
        s.settimeout(30)
        try:
            while data := s.recv(65536):
                answer += data
        except OSError:
            pass
    assert answer.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n")
    assert b"\r\nConnection: close\r\n" in answer
    assert server.client().get("/nowhere").status == 404


# Over TLS with raw frames, Huffman-coded as clients send them, each row on a
# connection that then asks for "/" again: (what, fields as (name, size),
# status).
H2_ROWS = [
    ("one field of 65,400 bytes", [(b"x-r", 65400)], 431),
    ("one field of 66,000 bytes", [(b"x-r", 66000)], 431),
    ("20 fields of 4,000 bytes", [(b"x-r", 4000)] * 20, 431),
    ("one byte past the limit", [(b"x-r", 65536 - 175 - 35 + 1)], 431),
    ("at the limit", [(b"x-r", 65536 - 175 - 35)], 200),
    ("one field of 60,000 bytes", [(b"x-r", 60000)], 200),
    ("1,000 small fields", [(b"x-r", 30)] * 1000, 200),
    ("a cookie in 250 crumbs", [(b"cookie", 180)] * 250, 200),
    ("cookie crumbs one byte past the limit",
     [(b"cookie", 180)] * 299 + [(b"cookie", 65536 - 175 - 299 * 218 - 38 + 1)], 431),
]


def test_header_lists_that_do_not_compress(server):
    got, expected = {}, {}
    for i, (what, fields, status) in enumerate(H2_ROWS):
        block = request_block(b"/", extra=never_indexed(
            ((name, random_text(size, i * 1000 + j).encode()) for j, (name, size) in enumerate(fields)),
            huffman=True))
        with open_connection(server, window=1 << 20) as s:
            s.sendall(block_frames(1, block) +
                      frame(HEADERS, END_STREAM | END_HEADERS, 3, request_block(b"/")))
            frames = read_frames(s, lambda f: ended(1)(f) and ended(3)(f))
        got[what] = (outcome(frames, 1), outcome(frames, 3))
        expected[what] = ((status, None), (200, None))
    assert got == expected


# A field whose coded form alone is past 64 KiB cannot be decoded, nor can any
# later block of its connection: the connection ends with GOAWAY, which counts
# the stream as seen (so the client does not send it again) and reaches the
# client although it was still sending. A header block that goes on without
# end is cut.
def test_blocks_that_cannot_be_answered(server):
    field = never_indexed([(b"x-r", random_text(100000, 7).encode())])
    pings = frame(PING, 0, 0, b"\0" * 8) * 60000  # 1 MiB more on its way
    with open_connection(server, window=1 << 20) as s:
        s.sendall(block_frames(1, request_block(b"/", extra=field)) + pings)
        frames = read_frames(s, lambda f: any(kind == GOAWAY for kind, _, _, _ in f))
    goaway = [struct.unpack(">II", p[:8]) for kind, _, _, p in frames if kind == GOAWAY]
    assert goaway == [(1, COMPRESSION_ERROR)]

    # CONTINUATION frames of a few bytes each, on and on.
    with open_connection(server, window=1 << 20) as s:
        flood = frame(HEADERS, END_STREAM, 1, request_block(b"/"))
        flood += frame(CONTINUATION, 0, 1, never_indexed([(b"x-r", b"abc")])) * 10000
        try:
            s.sendall(flood)
        except OSError:
            pass  # cut while it was sent
        assert closed(s)
    with open_connection(server, window=1 << 20) as s:
        s.sendall(frame(HEADERS, END_STREAM | END_HEADERS, 1, request_block(b"/")))
        assert outcome(read_frames(s, ended(1)), 1) == (200, None)


# Trailers that the protocol forbids, sent with the request, are a stream
# error: the request is not answered as if it had ended.
@pytest.mark.parametrize("trailers, flags", [
    ([(b":method", b"POST")], END_STREAM),  # a pseudo-field among trailers
    ([(b"x-t", b"1")], 0),  # trailers that do not end the stream
], ids=["pseudo-field", "no end of stream"])
def test_malformed_trailers_sent_with_the_request(server, trailers, flags):
    with open_connection(server, window=1 << 20) as s:
        s.sendall(frame(HEADERS, END_HEADERS, 1, request_block(b"/", post=True)) +
                  frame(DATA, 0, 1, b"test") +
                  frame(HEADERS, END_HEADERS | flags, 1, never_indexed(trailers)))
        frames = read_frames(s, ended(1))
    assert outcome(frames, 1) == (None, PROTOCOL_ERROR)
