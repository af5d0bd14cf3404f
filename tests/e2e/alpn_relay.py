"""Chromium speaks HTTP/2 over TLS only when ALPN chose it; the server offers
no ALPN and takes HTTP/2 by its preface. This relay ends the browser's TLS
with ALPN "h2" and passes the bytes unchanged to the server over TLS of its
own, noting each request's header list and what the server refused."""

import socket
import ssl
import tempfile
import threading
from pathlib import Path

import hpack

from fakedevice import tls_material
from fakedevice.http import tls_context

PREFACE_SIZE = 24
DATA, HEADERS, RST_STREAM, CONTINUATION = 0x0, 0x1, 0x3, 0x9
END_STREAM, END_HEADERS, PADDED, PRIORITY = 0x1, 0x4, 0x8, 0x20
REFUSED_STREAM = 0x7


class Frames:
    """Splits one direction's bytes into frames."""

    def __init__(self, skip=0):
        self.buf = b""
        self.skip = skip

    def feed(self, data):
        self.buf += data
        if self.skip:
            cut = min(self.skip, len(self.buf))
            self.buf, self.skip = self.buf[cut:], self.skip - cut
        while len(self.buf) >= 9:
            n = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + n:
                return
            yield (self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7fffffff,
                   self.buf[9:9 + n])
            self.buf = self.buf[9 + n:]


class Relay:
    def __init__(self, server, source=None):
        self.server = server
        self.source = source
        self.lock = threading.Lock()
        self.header_lists = []  # bytes of each request's list, counted as the server counts
        self.refused = 0
        self.open = 0
        self.most_open = 0  # streams of one connection open at once
        self.connections = 0
        self.dropped = []  # why a browser's connection was closed before it was relayed
        cert, key = tls_material()
        self._dir = tempfile.TemporaryDirectory()
        d = Path(self._dir.name)
        (d / "cert.pem").write_bytes(cert)
        (d / "key.pem").write_bytes(key)
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(d / "cert.pem", d / "key.pem")
        self.ctx.set_alpn_protocols(["h2"])
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def base_url(self):
        return f"https://127.0.0.1:{self.port}"

    def close(self):
        self.listener.close()
        self._dir.cleanup()

    def _accept(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        try:
            browser = self.ctx.wrap_socket(raw, server_side=True)
            up = socket.create_connection((self.server.host, self.server.port),
                                          source_address=(self.source, 0) if self.source
                                          else None)
            up = tls_context().wrap_socket(up, server_hostname="localhost")
        except OSError as e:
            with self.lock:
                self.dropped.append(repr(e))
            raw.close()
            return
        if browser.selected_alpn_protocol() != "h2":
            with self.lock:
                self.dropped.append(f"ALPN {browser.selected_alpn_protocol()!r}")
            browser.close()
            up.close()
            return
        with self.lock:
            self.connections += 1
        state = {"open": set(), "decoder": hpack.Decoder(), "block": {}}
        t = threading.Thread(target=self._pump, args=(up, browser, Frames(), state, False),
                             daemon=True)
        t.start()
        self._pump(browser, up, Frames(PREFACE_SIZE), state, True)
        t.join()

    def _pump(self, src, dst, frames, state, from_browser):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                with self.lock:
                    for frame in frames.feed(data):
                        self._note(state, frame, from_browser)
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _note(self, state, frame, from_browser):
        kind, flags, stream, payload = frame
        if kind == RST_STREAM:
            state["open"].discard(stream)
            if not from_browser and int.from_bytes(payload, "big") == REFUSED_STREAM:
                self.refused += 1
            return
        if not from_browser:
            if kind in (DATA, HEADERS) and flags & END_STREAM:
                state["open"].discard(stream)
            return
        if kind == HEADERS:
            if flags & PADDED:
                payload = payload[1:len(payload) - payload[0]]
            if flags & PRIORITY:
                payload = payload[5:]
            state["block"][stream] = payload
            state["open"].add(stream)
            self.most_open = max(self.most_open, len(state["open"]))
        elif kind == CONTINUATION:
            state["block"][stream] += payload
        if kind in (HEADERS, CONTINUATION) and flags & END_HEADERS:
            fields = state["decoder"].decode(state["block"].pop(stream), raw=True)
            self.header_lists.append(sum(len(n) + len(v) + 32 for n, v in fields))
