"""What one client can make the server hold before any of its requests is
answered has a bound, whatever the number of its connections and streams:
past it, its new streams are refused, while another client is served and a
browser's page load is never refused."""

import base64
import os
import re
import resource
import socket
import struct
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from alpn_relay import Relay
from demo import PASSWORD as DEMO_PASSWORD
from demo import simulate_gateway
from conn_attack import ATTACKS, LARGE_FILE, WINDOW_UPDATE, h2_session
from demo_network import INTERFACES
from fakedevice import FakeDevice, browser
from fakedevice.http import Client, tls_context
from h2attack import (END_HEADERS, END_STREAM, HEADERS, REFUSED_STREAM, RST_STREAM,
                      basic_guesses, connect, fetch, frame, open_connection, read_frames,
                      request_block, table_streams)
from netpages import PASSWORD, registered, wait_for
from test_hostile_clients import anon_mib, fd_count, h2_fetch, wait_idle

# Freed memory goes back to the system at once, so that what is measured is
# what the server holds.
ASAN_RELEASE = {"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0:"
                                "allocator_release_to_os_interval_ms=100"}
OTHER_ADDRESS = "127.0.0.2"
HARD_FILES = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
# The optimised build, as a device runs it: what it holds is what a device
# would.
PLAIN_BIN = os.environ.get("VESK_WEB_PLAIN_BIN")


def start_device_build(device):
    assert PLAIN_BIN and os.path.exists(PLAIN_BIN), \
        "the optimised build (make check builds it: build/demo) is missing"
    return device.start(binary=PLAIN_BIN)


def http1_status(server, path, source):
    with connect(server, source) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                  .encode())
        return int(s.recv(65536).split(b" ", 2)[1])


def refused(frames):
    return sum(1 for kind, _, _, payload in frames
               if kind == RST_STREAM and int.from_bytes(payload, "big") == REFUSED_STREAM)


# The two ways the issue found to make one address hold a GiB: header lists
# blown up through the compression table on streams whose answers cannot be
# sent (the stream windows are 0), and wrong passwords queued for the
# throttle, 200 streams to each of many connections.
@pytest.mark.parametrize("attack, connections", [
    ("table", 80),
    ("guesses", 60),
])
def test_one_address_holds_a_bounded_amount(device, attack, connections):
    registered(device)
    server = device.start(env=ASAN_RELEASE)
    assert h2_fetch(server, "/")[0] == 200
    assert server.client().get("/").status == 200
    assert wait_idle(server)
    before = anon_mib(server)
    credentials = base64.b64encode(b"admin:wrong").decode().encode()
    socks, sent, closed, in_a_row = [], 0, 0, 0
    try:
        for i in range(connections):
            try:
                if attack == "table":
                    s, n = table_streams(server, 200, timeout=5)
                else:
                    s, n = basic_guesses(server, 200, credentials, timeout=5)
            except OSError:
                # What the connections hold counts too: past the bound, new
                # ones are closed, or wait for room with their handshake not
                # begun (the bound is full of what the server works on), as
                # every later one would.
                closed += 1
                in_a_row += 1
                if in_a_row == 3:
                    closed += connections - i - 1
                    break
                continue
            in_a_row = 0
            socks.append(s)
            sent += n
        assert wait_idle(server)
        held = anon_mib(server)
        # Another address is served meanwhile, over either protocol.
        assert fetch(server, "/", OTHER_ADDRESS)[0] == 200
        assert http1_status(server, "/", OTHER_ADDRESS) == 200
        refusals = sum(refused(read_frames(s, lambda f: False, timeout=0.2)) for s in socks)
    finally:
        for s in socks:
            s.close()
    print(f"{attack}: {sent / 2**20:.2f} MiB sent, Anonymous {before:.1f} MiB before, "
          f"{held:.1f} MiB held, {refusals} streams refused, {closed} connections closed")
    assert held - before < 64, (before, held)
    assert server.proc.poll() is None


PAGES = ["/top", "/status", "/connection", "/wlan", "/dhcp", "/nat", "/vpn", "/swu",
         "/container", "/time_settings", "/settings", "/top"]


# Chromium over HTTP/2 (through a relay that gives it ALPN) logs in and goes
# through the pages: every stream of every page load is served, none refused.
# The figures are what the allowance of one client was chosen from.
def test_a_browser_page_load_is_not_refused():
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    device = FakeDevice(interfaces=INTERFACES)
    try:
        simulate_gateway(device)
        server = device.start()
        relay = Relay(server)
        try:
            actions = [{"goto": relay.base_url + "/"},
                       {"fill": ["#password", DEMO_PASSWORD]},
                       {"click": "button[type=submit]"},
                       {"wait_url": "/top"}]
            for page in PAGES:
                actions += [{"goto": relay.base_url + page}, {"eval": "document.readyState"}]
            out = browser.run_page(None, actions, timeout_ms=60000, timeout=300)
        finally:
            relay.close()
    finally:
        device.cleanup()
    if "error" in out:
        print("\n".join(relay.events))
    assert "error" not in out, out["error"]
    assert out["page_errors"] == []
    lists = sorted(relay.header_lists)
    print(f"chromium: {relay.connections} connections, {len(lists)} streams, "
          f"at most {relay.most_open} open at once, header lists of {lists[0]} to "
          f"{lists[-1]} bytes (median {lists[len(lists) // 2]})")
    assert relay.connections >= 1 and len(lists) > len(PAGES)
    assert relay.refused == 0


ATTACKER = "127.0.3.1"
BROWSER = "127.0.4.1"


def served_meanwhile(server, source):
    """Another client logs in and loads a page, over HTTP/1.1 and HTTP/2."""
    c = Client(server.host, server.port, source=source)
    r = c.post("/login", form={"password": PASSWORD})
    assert (r.status, r.header("Location")) == (303, "/top"), r
    assert c.get("/top").status == 200
    assert fetch(server, "/", source)[0] == 200


def served_again(server, source):
    try:
        return fetch(server, "/", source)[0] == 200 and http1_status(server, "/", source) == 200
    except OSError:
        return False


def closed_for_room(server):
    """How many connections the server says it has closed to make room."""
    return sum(int(n) for n in re.findall(r"; (\d+) closed since the last report\)",
                                          server.log()))


def large_file(device):
    device.write("/usr/share/vesk-web" + LARGE_FILE, os.urandom(4 << 20))


# Connections that each make the server hold something (a handshake, an
# HTTP/2 session, a header block or a request head never ended, an answer
# never read), as many as one address is let open: each is charged to the
# client's account, and past it the client's own connections that wait on it
# are closed to make room, or, while none can be, a new connection is closed
# before its handshake. Another client is served meanwhile, and the attacker
# too. Without the bound, one address held a GiB. What is held is measured on
# the build a device runs: the sanitizers' allocator pads every block and
# keeps pages that the closed connections left partly used, by a varying
# amount (+38 to +67 MiB where the device build held +22 to +38).
@pytest.mark.parametrize("build", ["sanitizers", "device"])
@pytest.mark.parametrize("attack", list(ATTACKS))
def test_one_address_holds_a_bounded_amount_in_connections(device, attack, build):
    resource.setrlimit(resource.RLIMIT_NOFILE, (HARD_FILES, HARD_FILES))
    registered(device)
    large_file(device)
    if build == "device":
        server = start_device_build(device)
    else:
        server = device.start(env=ASAN_RELEASE)
    served_meanwhile(server, OTHER_ADDRESS)
    assert wait_idle(server)
    before = anon_mib(server)
    socks, refusals = [], 0

    def open_one(_):
        try:
            return ATTACKS[attack](server, ATTACKER)
        except OSError:
            return None

    # What the server holds open beside the attacker's connections. A
    # connection it closed with an answer unread cannot tell the client so
    # (its end waits behind the answer), and its descriptor lingers while
    # the answer is untaken: the server's own reports of what it closed to
    # make room are counted instead.
    files = fd_count(server)
    try:
        # Until the server refuses or closes some, or holds far more than it
        # should.
        closed = 0
        with ThreadPoolExecutor(8) as pool:
            while refusals + closed < 16 and anon_mib(server) - before < 96:
                for s in pool.map(open_one, range(32)):
                    if s:
                        socks.append(s)
                    else:
                        refusals += 1
                closed = closed_for_room(server)
        assert wait_idle(server)
        held = anon_mib(server)
        served_meanwhile(server, OTHER_ADDRESS)
        kept = fd_count(server) - files
    finally:
        for s in socks:
            s.close()
    print(f"{attack}: {len(socks)} connections opened, {kept} kept, {refusals} refused; "
          f"Anonymous {before:.1f} MiB before, {held:.1f} MiB held")
    assert refusals + closed > 0, len(socks)
    if build == "device":
        assert held - before < 64, (before, held)
    # What the attacker held is given back as its connections end.
    assert wait_for(lambda: served_again(server, ATTACKER), timeout=30)
    assert server.proc.poll() is None


# Idle HTTP/2 sessions of one host, let in as far as its allowance holds
# them, each then asking for a large file it never reads: their answers make
# room by closing some of the sessions, and a session chosen to close holds
# its state, TLS and buffers through its goodbye, for some seconds. What it
# still holds is not room until it has ended: when it was, the answers took
# it at once, and the server grew by 78 MiB at its peak for a 32 MiB
# allowance (it grows by about 45 MiB now, 19 of them the sessions' idle
# state). The peak is watched while the answers are asked for.
def test_answers_wait_for_the_sessions_closed_for_them_to_end(device):
    resource.setrlimit(resource.RLIMIT_NOFILE, (HARD_FILES, HARD_FILES))
    registered(device)
    large_file(device)
    server = start_device_build(device)
    assert wait_idle(server)
    before = anon_mib(server)

    def open_one(_):
        try:
            return h2_session(server, ATTACKER, window=1 << 30)
        except OSError:
            return None

    with ThreadPoolExecutor(8) as pool:
        socks = [s for s in pool.map(open_one, range(300)) if s]
    peak, stop = [0.0], threading.Event()

    def watch():
        while not stop.is_set():
            peak[0] = max(peak[0], anon_mib(server) - before)
            time.sleep(0.05)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        request = frame(HEADERS, END_STREAM | END_HEADERS, 1, request_block(LARGE_FILE.encode()))
        for s in socks:
            try:
                s.sendall(request)
            except OSError:
                pass
        # Longer than a closed session's goodbye.
        time.sleep(10)
    finally:
        stop.set()
        watcher.join()
        for s in socks:
            s.close()
    print(f"{len(socks)} sessions; Anonymous {before:.1f} MiB before, +{peak[0]:.1f} at the peak")
    assert closed_for_room(server) > 0
    assert peak[0] < 64, (before, peak[0])
    assert wait_for(lambda: served_again(server, ATTACKER), timeout=30)


def h2_streams(server, source, streams, paths):
    """A connection whose `streams` requests are all sent at once, windows
    wide open; read with h2_answers."""
    s = open_connection(server, source, window=1 << 20)
    s.sendall(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 30)) + b"".join(
        frame(HEADERS, END_STREAM | END_HEADERS, 1 + 2 * i,
              request_block(paths[i % len(paths)].encode())) for i in range(streams)))
    return s


def h2_answers(s, streams):
    """How many of the connection's streams were answered whole, and how many
    refused."""
    def ended(frames):
        return {sid for kind, flags, sid, _ in frames
                if (kind in (0x0, HEADERS) and flags & END_STREAM) or kind == RST_STREAM}
    with s:
        frames = read_frames(s, lambda f: len(ended(f)) >= streams)
    return len(ended(frames)) - refused(frames), refused(frames)


def h1_keep_alive(server, source, requests, paths):
    """One HTTP/1.1 connection, `requests` requests one after the other."""
    conn = Client(server.host, server.port, source=source).connection()
    statuses = []
    for i in range(requests):
        conn.request("GET", paths[i % len(paths)])
        r = conn.getresponse()
        r.read()
        statuses.append(r.status)
    return conn, statuses


BROWSER_PATHS = ["/", "/static/test/page.bin"]


# What the bound must let through from one address, all at once: a browser's
# 6 HTTP/1.1 connections, or its 2 HTTP/2 connections with tens of streams;
# several tabs of it; 1,000 idle connections.
@pytest.mark.parametrize("tabs, http1, http2, streams, idle", [
    (1, 6, 0, 0, 0),
    (1, 0, 2, 40, 0),
    (4, 6, 2, 40, 0),
    (1, 6, 2, 40, 1000),
], ids=["http1", "http2", "tabs", "idle"])
def test_a_browser_from_one_address_is_not_refused(device, tabs, http1, http2, streams, idle):
    resource.setrlimit(resource.RLIMIT_NOFILE, (HARD_FILES, HARD_FILES))
    device.write("/usr/share/vesk-web/static/test/page.bin", os.urandom(20000))
    server = device.start()
    with ThreadPoolExecutor(8) as pool:
        held = list(pool.map(lambda _: h1_keep_alive(server, BROWSER, 1, BROWSER_PATHS)[0],
                             range(idle)))
    try:
        h2 = [h2_streams(server, BROWSER, streams, BROWSER_PATHS) for _ in range(tabs * http2)]
        h1 = [h1_keep_alive(server, BROWSER, 8, BROWSER_PATHS) for _ in range(tabs * http1)]
        for conn, statuses in h1:
            conn.close()
            assert statuses == [200] * 8
        for s in h2:
            assert h2_answers(s, streams) == (streams, 0)
    finally:
        for conn in held:
            conn.close()


# A host's idle keep-alive connections (a request each, then idle long enough
# to wait in the parking lot) all closed at once, again and again, while the
# host opens more: each one woken by its close asks room for a request, as
# does each new one, and room is made by closing others of the host that are
# still in the lot, from other threads, while the lot's thread goes through
# the events that named them. Such a connection was taken out of the lot
# twice, and its SSL object freed twice: the build a device runs crashed in
# SSL_free, most often while every core was busy.
def test_idle_connections_closed_at_once_end_once(device):
    resource.setrlimit(resource.RLIMIT_NOFILE, (HARD_FILES, HARD_FILES))
    device.write("/usr/share/vesk-web/static/test/page.bin", os.urandom(4096))
    server = start_device_build(device)
    ctx = tls_context()  # one for all: each new one reads the system's certificates

    def idle_one(_):
        """A connection after its answer; None when it failed."""
        try:
            s = ctx.wrap_socket(socket.create_connection((server.host, server.port), timeout=30,
                                                         source_address=(BROWSER, 0)),
                                server_hostname="localhost")
            s.sendall(b"GET /static/test/page.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
            answer = b""
            while b"\r\n\r\n" not in answer or len(answer.split(b"\r\n\r\n", 1)[1]) < 4096:
                chunk = s.recv(65536)
                if not chunk:
                    return None
                answer += chunk
            return s if answer.startswith(b"HTTP/1.1 200 ") else None
        except OSError:
            return None

    files = fd_count(server)
    for round in range(5):
        with ThreadPoolExecutor(8) as pool:
            held = list(pool.map(idle_one, range(1016)))
        assert server.proc.poll() is None, f"round {round}: the server ended"
        assert None not in held, f"round {round}: {held.count(None)} not served"
        time.sleep(1.5)
        for s in held:
            s.close()
        newcomers = [socket.create_connection((server.host, server.port),
                                              source_address=(BROWSER, 0)) for _ in range(256)]
        for s in newcomers:
            s.close()
        # Until they have ended (the server opens a few files of its own
        # meanwhile).
        assert wait_for(lambda: server.proc.poll() is not None or fd_count(server) < files + 16,
                        timeout=30)
        assert server.proc.poll() is None, f"round {round}: the server ended"
    assert served_again(server, BROWSER)
