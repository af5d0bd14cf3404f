"""Chromium speaks HTTP/2 over TLS only when ALPN chose it; the server offers
no ALPN and takes HTTP/2 by its preface. This relay ends the browser's TLS
with ALPN "h2" and passes the bytes unchanged to the server over TLS of its
own, noting each request's header list and what the server refused.

Both directions of a connection run on one asyncio loop: OpenSSL does not
allow one TLS connection to be read in one thread while it is written in
another, and a relay that did so corrupted its records now and then (the
server answered with a "bad record mac" alert)."""

import asyncio
import ssl
import tempfile
import threading
import time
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
        self.most_open = 0  # streams of one connection open at once
        self.connections = 0
        self.events = []  # what happened to each connection, in order, to tell a failure's cause
        self._t0 = time.monotonic()
        self._ids = 0
        cert, key = tls_material()
        self._dir = tempfile.TemporaryDirectory()
        d = Path(self._dir.name)
        (d / "cert.pem").write_bytes(cert)
        (d / "key.pem").write_bytes(key)
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(d / "cert.pem", d / "key.pem")
        self.ctx.set_alpn_protocols(["h2"])
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self._thread.start()
        started.wait()

    @property
    def base_url(self):
        return f"https://127.0.0.1:{self.port}"

    def close(self):
        if self._thread.is_alive():
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(10)
        self._dir.cleanup()

    def _run(self, started):
        asyncio.set_event_loop(self.loop)
        listener = self.loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", 0, ssl=self.ctx))
        self.port = listener.sockets[0].getsockname()[1]
        started.set()
        self.loop.run_forever()
        listener.close()
        tasks = asyncio.all_tasks(self.loop)
        for task in tasks:
            task.cancel()
        self.loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
        self.loop.close()

    def _event(self, conn, what):
        with self.lock:
            self.events.append(f"{time.monotonic() - self._t0:.3f} #{conn} {what}")

    async def _serve(self, from_browser, to_browser):
        self._ids += 1
        conn = self._ids
        alpn = to_browser.get_extra_info("ssl_object").selected_alpn_protocol()
        if alpn != "h2":
            self._event(conn, f"dropped: ALPN {alpn!r}")
            to_browser.close()
            return
        try:
            from_server, to_server = await asyncio.open_connection(
                self.server.host, self.server.port, ssl=tls_context(),
                server_hostname="localhost",
                local_addr=(self.source, 0) if self.source else None)
        except OSError as e:
            self._event(conn, f"dropped: server {e!r}")
            to_browser.close()
            return
        with self.lock:
            self.connections += 1
        self._event(conn, "relaying")
        state = {"open": set(), "decoder": hpack.Decoder(), "block": {}}
        ends = (to_browser, to_server)
        await asyncio.gather(
            self._pump(from_browser, to_server, Frames(PREFACE_SIZE), state, True, conn, ends),
            self._pump(from_server, to_browser, Frames(), state, False, conn, ends))

    async def _pump(self, src, dst, frames, state, from_browser, conn, ends):
        side = "browser" if from_browser else "server"
        try:
            while data := await src.read(65536):
                with self.lock:
                    for frame in frames.feed(data):
                        self._note(state, frame, from_browser)
                dst.write(data)
                await dst.drain()
            self._event(conn, f"{side} ended")
        except Exception as e:
            self._event(conn, f"{side} side: {e!r}")
        for end in ends:
            end.close()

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
