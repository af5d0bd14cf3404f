"""A WebSocket client for the tests (python3-websockets over asyncio): TLS
without verification, the session cookie of a fakedevice Client."""

import asyncio
import socket
import ssl

import websockets

from .http import tls_context


def _url(server, path):
    return f"wss://{server.host}:{server.port}{path}"


def _headers(client):
    if client is None or not client.cookies:
        return {}
    return {"Cookie": "; ".join(f"{k}={v}" for k, v in client.cookies.items())}


async def _connect(server, path, client, headers=None):
    return await websockets.connect(_url(server, path), ssl=tls_context(),
                                    extra_headers={**_headers(client), **(headers or {})},
                                    max_size=None,
                                    open_timeout=30, close_timeout=10, ping_interval=None,
                                    compression=None)


def session(server, path, client=None, send=(), leave_after=None, timeout=60, headers=None):
    """Opens the WebSocket with `client`'s cookies (and `headers`), sends the messages of
    `send`, then reads until the server closes. With leave_after=n the client
    drops the connection (no closing handshake) after n messages.
    Returns (messages, close code the server sent or None)."""

    async def main():
        ws = await _connect(server, path, client, headers)
        messages = []
        try:
            for m in send:
                await ws.send(m)
            while leave_after is None or len(messages) < leave_after:
                messages.append(await asyncio.wait_for(ws.recv(), timeout))
        except websockets.ConnectionClosed as e:
            return messages, (e.rcvd.code if e.rcvd else None)
        ws.transport.abort()
        return messages, None

    return asyncio.run(main())


def frame(opcode, payload=b"", fin=True):
    """One client frame, masked with a zero key (the payload goes as it is)."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 1 << 16:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    return head + b"\0\0\0\0" + payload


TEXT, BINARY, CONT, CLOSE, PING, PONG = 0x1, 0x2, 0x0, 0x8, 0x9, 0xA


def close_frame(code=1000, reason=b""):
    return frame(CLOSE, code.to_bytes(2, "big") + reason)


class RawSocket:
    """A WebSocket client that writes the bytes it is given and leaves its end
    of the connection to the test: it answers no Close, sends no close_notify
    and keeps the TCP connection open until close(). TLS runs over memory
    buffers, so the end of the server's TLS and of its TCP are told apart."""

    def __init__(self, server, path, client=None, timeout=60):
        self.timeout = timeout
        self.sock = socket.create_connection((server.host, server.port), timeout=timeout)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = tls_context().wrap_bio(self.incoming, self.outgoing,
                                          server_hostname="localhost")
        self.tcp_ended = False
        self.data = b""
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                self._pull()
        self._flush()
        cookie = "".join(f"{k}: {v}\r\n" for k, v in _headers(client).items())
        self.write((f"GET {path} HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                    f"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    f"Sec-WebSocket-Version: 13\r\n{cookie}\r\n").encode())
        while b"\r\n\r\n" not in self.data:
            if not self._read():
                raise AssertionError(f"no answer to the upgrade: {self.data!r}")
        head, _, self.data = self.data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101 "), head

    def _flush(self):
        out = self.outgoing.read()
        if out:
            self.sock.sendall(out)

    def _pull(self):
        got = self.sock.recv(65536)
        if got:
            self.incoming.write(got)
        else:
            self.tcp_ended = True
            self.incoming.write_eof()

    def _read(self):
        """More plain bytes into self.data; False at the server's close_notify
        or the end of its TCP."""
        while True:
            try:
                got = self.tls.read(65536)
                self._flush()  # what reading made TLS send (none at close_notify)
                self.data += got
                return bool(got)
            except ssl.SSLWantReadError:
                if self.tcp_ended:
                    return False
                self._pull()
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return False

    def write(self, data):
        self.tls.write(data)
        self._flush()

    def send(self, *frames):
        self.write(b"".join(frames))

    def next_frame(self):
        """(opcode, payload) of the server's next frame; None when its TLS or
        TCP has ended."""
        while True:
            size, at = (self.data[1] & 0x7F, 2) if len(self.data) >= 2 else (None, 0)
            if size == 126:
                size, at = (int.from_bytes(self.data[2:4], "big"), 4) if len(self.data) >= 4 \
                    else (None, 0)
            elif size == 127:
                size, at = (int.from_bytes(self.data[2:10], "big"), 10) if len(self.data) >= 10 \
                    else (None, 0)
            if size is not None and len(self.data) >= at + size:
                opcode, payload = self.data[0] & 0x0F, self.data[at:at + size]
                self.data = self.data[at + size:]
                return opcode, payload
            if not self._read():
                return None

    def tcp_end(self, timeout):
        """Whether the server ends its TCP connection within `timeout` seconds,
        whatever TLS says before."""
        self.sock.settimeout(timeout)
        try:
            while not self.tcp_ended:
                self._pull()
        except socket.timeout:
            return False
        finally:
            self.sock.settimeout(self.timeout)
        return True

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
