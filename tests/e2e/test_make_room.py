"""When the server runs short (of descriptors, or of what one host may make
it hold), connections that wait on their clients are closed to make room,
the least recently active first, starting with the client that holds most:
a neighbour of the same IPv6 prefix, a newcomer behind the same address and
a newcomer among many addresses are served, a download that is read goes on,
and a request at the bound is answered."""

import os
import resource
import socket
import ssl
import subprocess
import threading
import itertools
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from agentharness.namespace import enter_namespaces
from conn_attack import LARGE_FILE, idle_h2, unfinished_handshake, unread_h1_file
from fakedevice.http import Client, tls_context
from h2attack import fetch
from netpages import PASSWORD, crypt, registered, wait_for

HARD_FILES = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
# The suite's loopback is its own, so ports below the ephemeral range are
# free; one a row: a free IPv4 port from the kernel could still be held by an
# IPv6 connection of the row before, which the server's dual-stack listener
# cannot bind beside.
SERVER_PORTS = itertools.count(20000)
SERVER_V6 = "fd00::1"
# Hosts of one /64, as on an IPv6 LAN.
ATTACKER_V6, NEIGHBOUR_V6 = "fd00::a", "fd00::b"


@pytest.fixture(scope="module", autouse=True)
def own_loopback():
    """A loopback of this suite's own, holding several hosts of one /64."""
    enter_namespaces()
    for address in (SERVER_V6, ATTACKER_V6, NEIGHBOUR_V6):
        subprocess.run(["ip", "-6", "addr", "add", f"{address}/64", "dev", "lo", "nodad"],
                       check=True)
    resource.setrlimit(resource.RLIMIT_NOFILE, (HARD_FILES, HARD_FILES))


def idle_tcp(server, source):
    """A connection that sends nothing."""
    return socket.create_connection((server.host, server.port), timeout=30,
                                    source_address=(source, 0))


def http1_status(server, path, source):
    raw = socket.create_connection((server.host, server.port), timeout=30,
                                   source_address=(source, 0))
    with tls_context().wrap_socket(raw, server_hostname="localhost") as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                  .encode())
        return int(s.recv(65536).split(b" ", 2)[1])


def served(server, source):
    """A client logs in and loads a page over HTTP/1.1, and a page over HTTP/2."""
    c = Client(server.host, server.port, source=source)
    r = c.post("/login", form={"password": PASSWORD})
    assert (r.status, r.header("Location")) == (303, "/top"), r
    assert c.get("/top").status == 200
    assert fetch(server, "/", source)[0] == 200


def open_many(server, opener, source, count):
    """Opens `count` connections; those the server refused are left out."""
    def one(_):
        try:
            return opener(server, source)
        except OSError:
            return None
    with ThreadPoolExecutor(8) as pool:
        return [s for s in pool.map(one, range(count)) if s]


def close_all(socks):
    for s in socks:
        s.close()


# One host of a /64 opens more connections that wait on it than its
# allowance holds (idle ones sending nothing, unfinished handshakes, idle
# HTTP/2 sessions); when the account was its prefix's, every new connection
# of its neighbours was closed before TLS.
@pytest.mark.parametrize("attack, count", [
    (idle_tcp, 1500),
    (unfinished_handshake, 500),
    (idle_h2, 600),
], ids=["idle", "unfinished_handshake", "idle_h2"])
def test_a_host_that_fills_its_allowance_leaves_its_neighbours_served(device, attack, count):
    registered(device)
    port = next(SERVER_PORTS)
    server = device.start(args=["--listen-addr", f"[::]:{port}"], port=port)
    server.host = SERVER_V6
    socks = open_many(server, attack, ATTACKER_V6, count)
    try:
        # Another host of the prefix.
        served(server, NEIGHBOUR_V6)
        # A new client behind the same address: the host's own connections
        # that wait on it make room.
        assert fetch(server, "/", ATTACKER_V6)[0] == 200
        assert http1_status(server, "/", ATTACKER_V6) == 200
        assert "to make room" in server.log()
    finally:
        close_all(socks)
    print(f"{attack.__name__}: {len(socks)} of {count} opened")


def large_file(device, size=4 << 20):
    data = os.urandom(size)
    device.write("/usr/share/vesk-web" + LARGE_FILE, data)
    return data


class Download(threading.Thread):
    """Reads LARGE_FILE over HTTP/1.1, `piece` bytes every `pause` seconds,
    until it has it whole or `stop` is set. `cut` tells whether the server
    ended it first."""

    def __init__(self, server, source, piece, pause, stop=None):
        super().__init__(daemon=True)
        self.server, self.source, self.piece, self.pause = server, source, piece, pause
        self.stop = stop or threading.Event()
        self.status, self.length, self.body, self.error = None, None, bytearray(), None
        self.started = threading.Event()

    def run(self):
        try:
            raw = socket.create_connection((self.server.host, self.server.port), timeout=60,
                                           source_address=(self.source, 0))
            with tls_context().wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(f"GET {LARGE_FILE} HTTP/1.1\r\nHost: localhost\r\n"
                          "Connection: close\r\n\r\n".encode())
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = s.recv(self.piece)
                    if not chunk:
                        raise ConnectionError("closed before the head ended")
                    data += chunk
                head, _, rest = data.partition(b"\r\n\r\n")
                # Grown in place: a bytes object copied whole at every piece
                # made a 12 MiB download crawl on a busy machine.
                self.body = bytearray(rest)
                self.status = int(head.split(b" ", 2)[1])
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        self.length = int(value)
                self.started.set()
                while len(self.body) < self.length and not self.stop.is_set():
                    time.sleep(self.pause)
                    chunk = s.recv(self.piece)
                    if not chunk:
                        raise ConnectionError(f"cut after {len(self.body)} bytes")
                    self.body += chunk
        except (OSError, ValueError, TypeError, ssl.SSLError) as e:
            self.error = e
        finally:
            self.started.set()


# 16 addresses open more idle connections than the server has descriptors
# (its limit lowered as a device's would be); a newcomer from a 17th address
# gets its page and logs in, and a download read meanwhile ends whole.
def test_a_newcomer_is_served_when_connections_fill_the_descriptors(device):
    registered(device)
    data = large_file(device)
    server = device.start(files=512)
    download = Download(server, "127.0.3.1", 16384, 0.02)
    download.start()
    assert download.started.wait(60)
    socks = []
    try:
        for i in range(16):
            socks += open_many(server, idle_tcp, f"127.0.1.{i + 1}", 40)
        served(server, "127.0.2.1")
        download.join(120)
        assert not download.is_alive()
        assert download.error is None, download.error
        assert download.status == 200
        assert len(download.body) == len(data) and download.body == data
        assert "to make room" in server.log()
        # The server went on accepting: every flood connection still open
        # was taken, and some were closed to make room.
        closed = sum(1 for s in socks if closed_by_server(s))
        assert closed > 0
    finally:
        close_all(socks)
    print(f"{len(socks)} idle connections opened, {closed} closed to make room")


# Descriptors are the first thing to run short: a device's soft limit (1,024
# under systemd) is far below its hard one. The server raises its soft limit
# to the hard one at start, and its helpers get the soft limit it had (tools
# built on select() expect it). 400 idle connections from 8 addresses at a
# soft limit of 160: before, about 100 fitted and the rest were made room for
# by closing others; now none is closed, a newcomer is served, and the helper
# that reads the password hash sees 160.
def test_the_soft_descriptor_limit_is_raised_but_not_for_helpers(device):
    registered(device)
    seen = device.state / "helper-files"
    script = device.root / "get_pw_hash.sh"
    script.write_text(f"#!/bin/sh\nulimit -n >> {seen}\necho '{crypt(PASSWORD)}'\n")
    device.install_script("get_pw_hash.sh", script)
    server = device.start(files=(160, 4096))
    socks = []
    try:
        for i in range(8):
            socks += open_many(server, idle_tcp, f"127.0.1.{i + 1}", 50)
        served(server, "127.0.2.1")
        closed = sum(1 for s in socks if closed_by_server(s))
    finally:
        close_all(socks)
    print(f"{len(socks)} idle connections opened, {closed} closed to make room")
    assert (len(socks), closed) == (400, 0)
    assert "to make room" not in server.log()
    assert seen.read_text().split() and set(seen.read_text().split()) == {"160"}


def closed_by_server(s):
    s.setblocking(False)
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


# A client whose connections hold as many answers as it may, none of them
# read, asks again: the unread answers wait on it and make room, and its
# request is answered, on a new connection and again on that one once it
# was idle (before, the connection was closed unanswered).
def test_a_request_beside_unread_answers_is_answered(device):
    large_file(device)
    server = device.start()
    source = "127.0.5.1"
    unread = []
    keep = None
    try:
        while len(unread) < 300:
            try:
                unread.append(unread_h1_file(server, source))
            except OSError:
                break
        # Answers nobody has taken anything of for a while.
        time.sleep(3)
        keep = Client(server.host, server.port, source=source).connection()
        for _ in range(2):
            keep.request("GET", "/")
            r = keep.getresponse()
            r.read()
            assert r.status == 200
            time.sleep(0.5)
    finally:
        if keep:
            keep.close()
        close_all(unread)
    print(f"{len(unread)} unread answers held")


SMALL_FILE = "/static/test/small.bin"


def get_small_file(s):
    """None when SMALL_FILE came whole on `s`, else what came instead. The
    answer is read as long as its Content-Length says: any answer, a 503 of a
    few bytes on a kept connection as much as the file's 200."""
    s.sendall(f"GET {SMALL_FILE} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    data = b""
    while True:
        head, found, body = data.partition(b"\r\n\r\n")
        if found:
            lengths = [line.split(b":", 1)[1] for line in head.split(b"\r\n")[1:]
                       if line.lower().startswith(b"content-length:")]
            if lengths and len(body) >= int(lengths[0]):
                break
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    if head.startswith(b"HTTP/1.1 200 ") and len(body) == 4096:
        return None
    status = head.split(b"\r\n")[0]
    return f"{status!r}: {body[:100]!r}"


def fetched(server, source):
    """A newcomer's GET of SMALL_FILE on a connection of its own: None when it
    came whole, else what came instead."""
    try:
        raw = socket.create_connection((server.host, server.port), timeout=90,
                                       source_address=(source, 0))
        with tls_context().wrap_socket(raw, server_hostname="localhost") as s:
            return get_small_file(s)
    except (OSError, ssl.SSLError) as e:
        return repr(e)


def idle_keep_alive(server, source):
    """A connection kept open, idle, after an answer it read whole."""
    raw = socket.create_connection((server.host, server.port), timeout=30,
                                   source_address=(source, 0))
    s = tls_context().wrap_socket(raw, server_hostname="localhost")
    if get_small_file(s) is not None:
        raise ConnectionResetError("not answered")
    return s


# At a descriptor limit of 300, one address holds 200 connections that wait
# on it; 2.5 s later 300 newcomers of 50 other addresses fetch 4 KiB each, 100
# at a time. Those waiting on their client make room, each newcomer that
# finds no descriptor free waits for the one closed for it, and all 300 are
# served. (Before, 111 to 164 of them were beside unread answers, the rest
# closed, some in their handshake: connections closed for room kept their
# descriptors through their goodbye and linger while counted as free, so
# newcomers were let in on descriptors still held and then closed for
# descriptors nobody had given back. Idle keep-alives, whose goodbye is
# taken at once, left room for all.)
# With the filter's cache cold, 50 runs of its helper start in the shortage:
# newcomers waiting for room hold no more than half the reserve, so the helper
# finds its descriptors. (Before, the accept loop took newcomers until none
# was left, and 89 to 184 of the 300 were served, the rest answered 503.) Any
# answer is read by its Content-Length: a 503 read for 4096 bytes of body was
# a client waiting 90 s on a kept connection.
@pytest.mark.parametrize("warm", [True, False], ids=["filter_warm", "filter_cold"])
@pytest.mark.parametrize("holder", [unread_h1_file, idle_keep_alive],
                         ids=["unread_answers", "idle_keep_alives"])
def test_newcomers_are_served_beside_a_host_that_holds_the_descriptors(device, holder, warm):
    large_file(device, 1 << 20)
    device.write("/usr/share/vesk-web" + SMALL_FILE, os.urandom(4096))
    server = device.start(files=300)
    held = []
    try:
        while len(held) < 200:
            held.append(holder(server, "127.0.5.1"))
        # Each address has been let in by the address filter once, as a
        # browser of it had been: what is looked at is the room for
        # connections, not 50 runs of the filter's helper at once.
        sources = [f"127.0.1.{1 + i % 50}" for i in range(300)]
        if warm:
            assert [fetched(server, source) for source in sources[:50]] == [None] * 50
        # Connections whose client has taken nothing for a while.
        time.sleep(2.5)
        with ThreadPoolExecutor(100) as pool:
            failed = [f for f in pool.map(lambda source: fetched(server, source), sources) if f]
    finally:
        close_all(held)
    print(f"{holder.__name__}: {300 - len(failed)} of 300 newcomers served; {failed[:5]}")
    assert server.proc.poll() is None, server.stderr()[-4000:]
    # Every newcomer has its answer or its close, none a wait without end.
    assert [f for f in failed if "timed out" in f] == []
    assert failed == []
