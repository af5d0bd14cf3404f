"""What bodies are charged is what they make the server hold, both ways, on
the build the device runs; and bodies held back for the server's budget, or
trickling in at the least rate, leave room for other hosts. (Apart from
test_body_hold.py, whose fixtures they use, so that ctest runs the two
suites side by side.)"""

import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conn_attack import LARGE_FILE, h2_session
from h2attack import END_HEADERS, END_STREAM, HEADERS, frame, request_block, window_update
from netpages import registered, wait_for
from test_body_hold import (FORM, NEIGHBOUR, H2Bodies, IdleSessions, Trickles, answers_of,
                            bodies_of_hosts, content_type, login_seconds, progress, small_device,
                            wait_stalled)
from test_client_hold import (BROWSER_PATHS, HARD_FILES, h1_keep_alive, h2_answers, h2_streams,
                              start_device_build)
from test_hostile_clients import anon_mib, wait_idle


class PeakMemory:
    """The server's anonymous memory at its highest, looked at every 50 ms."""

    def __init__(self, server):
        self.server, self.peak = server, anon_mib(server)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.wait(0.05):
            self.peak = max(self.peak, anon_mib(self.server))

    def stop(self):
        self.stopped.set()
        self.thread.join()
        return self.peak


# What is charged is what is held, both ways, on the build the device runs
# (optimised, with its allocator, no sanitizer): once bodies that never end
# have filled what they may be charged (one host's allowance of 32 MiB, or the
# budget of a smaller device), the server has grown by no more than 1.75
# times that, and by no less than two thirds of it. What its allocator keeps
# free is in that growth: what the burst freed stays with it until the
# server's next turn to give it back (every 5 s). With one host's HTTP/2
# logins, what the server had allocated was what it had charged (36 MiB, 4
# of them past the allowance for what had come within the windows given)
# while it had grown by 44, 8 MiB of free pages and caches beside; a run
# whose clients had sent more before the allowance filled grew by 49. One
# host's bodies: 8 HTTP/2 connections of 50 logins, or of 50 token requests (which wait for their
# password check with their first windows filled, the rest of the allowance
# filled with idle sessions); 117 HTTP/1.1 logins; logins that trickle in at
# 650 bytes a second, one host's or three hosts' at the budget of a 256 MiB
# device; 600 idle HTTP/2 sessions of one host (those that wait on their
# client make room for the later ones). Six hosts' HTTP/2 logins at the budget
# of a 512 MiB device. Once they have let go, the memory goes back to the
# device within 10 s. (Before, one host's HTTP/2 logins grew it by 69 MiB, six
# hosts by up to 177 MiB at this budget, and what ten hosts had held was still
# held 4 s after they had left; trickling logins were charged 280 KiB each and
# held 64: one host's filled its allowance with 7 MiB held, three hosts' the
# budget of 64 MiB with 13 to 16; idle HTTP/2 sessions were charged 344 KiB
# each and held 66, and token requests with idle sessions filling the rest
# held 20 MiB of 32.)
@pytest.mark.parametrize("kind,budget_mib,charged_mib", [
    ("h2 logins", None, 32), ("tokens", None, 32), ("h1 logins", None, 32),
    ("six hosts", 128, 128), ("trickling logins", None, 32), ("idle h2 sessions", None, 32),
    ("three hosts trickling", 64, 64)])
def test_what_bodies_make_the_device_build_hold(device, kind, budget_mib, charged_mib):
    import resource
    resource.setrlimit(resource.RLIMIT_NOFILE, (HARD_FILES, HARD_FILES))
    registered(device)
    if budget_mib:
        small_device(device, budget_mib * 4)
    server = start_device_build(device)
    assert wait_idle(server)
    before = anon_mib(server)
    peak = PeakMemory(server)
    conns = []
    try:
        conns = bodies_of_hosts(kind)(server, device)
        if not isinstance(conns[0], Trickles):  # those are opened until the charge is full
            wait_stalled(server, conns, before, limit_mib=6 * charged_mib)
        time.sleep(2)
    finally:
        for c in conns:
            c.stop()
        held = peak.stop() - before
    back = wait_for(lambda: anon_mib(server) - before < 8, timeout=10)
    opened = sum(len(c.socks) if isinstance(c, (Trickles, IdleSessions)) else 1 for c in conns)
    print(f"{kind}: {opened} connections, {progress(conns) / 2**20:.1f} MiB of body sent; "
          f"{before:.1f} MiB before, +{held:.1f} MiB at the peak, "
          f"+{anon_mib(server) - before:.1f} MiB 10 s after")
    assert charged_mib / 1.5 <= held <= 1.75 * charged_mib
    assert back
    assert server.proc.poll() is None


def opened(connections, open_one):
    """Those of `connections` opened: the hosts' bodies make room from one
    another's as they come, so some are closed before their requests."""
    def one():
        try:
            return open_one()
        except OSError:
            return None
    return [c for c in (one() for _ in range(connections)) if c]


def h2_held_logins(server, source, connections, bodies):
    """HTTP/2 connections of `bodies` login forms of 1.9 MB that never end."""
    return opened(connections, lambda: H2Bodies(server, source, b"/login", bodies, 1_900_000,
                                                 extra=content_type(FORM)))


# Hosts whose bodies never end fill the server's budget before any of them
# fills its own allowance (32 MiB): the server holds their bodies back for the
# budget. Those are no host's own doing, and a host that holds more gives way
# to one that holds less like anything else: a new host logs in and loads a
# page over either protocol (before, it was closed in its handshake for as
# long as the bodies stayed open: they counted as the server's own work). The
# bodies that gave way end with a reset or an answer, never a silent close.
# Over HTTP/2 what each host sends is less than its allowance holds (a
# stream's body and window come to 3 MiB at most), so that no host's bodies
# are held back for its own allowance, which is that host's own doing and
# waits: two such hosts fill a 64 MiB budget on their own.
@pytest.mark.parametrize("opener, mib, hosts, connections, bodies", [
    # Between two of the hosts' bodies being held back, all of them may be on
    # their way at once, with nothing to close: a newcomer's connection then
    # waits for them, and its stream's first frames are given room past the
    # budget (before, either was refused now and then).
    (h2_held_logins, 256, 3, 3, 3),
    (h2_held_logins, 64, 1, 2, 30),
], ids=["h2_three_hosts", "h2_one_host"])
def test_bodies_held_back_for_the_budget_give_way(device, opener, mib, hosts, connections,
                                                  bodies):
    registered(device)
    small_device(device, mib)
    server = device.start()
    before = anon_mib(server)
    conns = []
    try:
        with ThreadPoolExecutor(hosts) as pool:
            conns = sum(pool.map(lambda h: opener(server, f"127.0.7.{h + 1}", connections,
                                                  bodies), range(hosts)), [])
        wait_stalled(server, conns, before)
        sent = progress(conns)
        took = login_seconds(server, NEIGHBOUR)
        answers = answers_of(conns)
    finally:
        for c in conns:
            c.stop()
    print(f"{len(conns)} connections, {sent / 2**20:.1f} MiB of body sent, answers {answers}; "
          f"a new host's login took {took:.2f} s")
    assert set(answers) <= {401, 503, "reset 7", "reset 8"}, answers
    assert server.proc.poll() is None


# 446 logins that trickle in at 650 bytes a second from 5 addresses, at a
# 512 MiB device: the server holds some 28 MiB for them, and a browser from
# another address is served meanwhile: its 6 page loads over HTTP/1.1, its 2
# pages over HTTP/2 (40 streams each) and its login. (Before, each was
# charged 280 KiB: together they filled the budget of 128 MiB, and the
# browser was refused.)
def test_trickling_logins_leave_room_for_a_browser(device):
    registered(device)
    small_device(device, 512)
    device.write("/usr/share/vesk-web/static/test/page.bin", os.urandom(20000))
    server = device.start()
    trickles = Trickles(server, [f"127.0.7.{i}" for i in range(1, 6)], most=446,
                        length=100_000, piece=b"x" * 325, timeout=3, look=0)
    try:
        assert len(trickles.socks) == 446
        h2 = [h2_streams(server, NEIGHBOUR, 40, BROWSER_PATHS) for _ in range(2)]
        h1 = [h1_keep_alive(server, NEIGHBOUR, 4, BROWSER_PATHS) for _ in range(6)]
        for conn, statuses in h1:
            conn.close()
            assert statuses == [200] * 4
        for s in h2:
            assert h2_answers(s, 40) == (40, 0)
        assert login_seconds(server, NEIGHBOUR) < 5
    finally:
        trickles.stop()


def unread_h2_files(server, source, streams):
    """An HTTP/2 session with windows of 2^30 asking for LARGE_FILE on
    `streams` streams, reading none of it; None when the server refused it."""
    try:
        s = h2_session(server, source, window=1 << 30)
        s.sendall(window_update(0, (1 << 31) - 1 - 65535) + b"".join(
            frame(HEADERS, END_STREAM | END_HEADERS, 1 + 2 * i, request_block(LARGE_FILE.encode()))
            for i in range(streams)))
        return s
    except OSError:
        return None


def browser_loads(server, source):
    """A browser's page load from `source` over 6 HTTP/1.1 connections and 3
    HTTP/2 ones at once: what was not answered whole."""
    def h1(_):
        conn, statuses = h1_keep_alive(server, source, 2, BROWSER_PATHS)
        conn.close()
        return statuses == [200, 200] or statuses

    def h2(_):
        answered = h2_answers(h2_streams(server, source, 10, BROWSER_PATHS), 10)
        return answered == (10, 0) or answered

    def one(load):
        try:
            return load(None)
        except OSError as e:
            return repr(e)

    with ThreadPoolExecutor(9) as pool:
        return [r for r in pool.map(one, [h1] * 6 + [h2] * 3) if r is not True]


# Answers of a large file that their clients never read, on sessions whose
# windows let everything be sent at once: two hosts of 60 sessions, 100
# streams of an 8 MiB file each, on a 128 MiB device (a budget of 32 MiB).
# What they make the device build hold is what they are charged: the server
# grows by no more than 1.75 times the budget (+16 to +31 MiB). Once they
# have all stalled, a browser of another address loads a page over both
# protocols, room made for it from them. (Before, each stream kept the
# buffer of the piece it had sent last, uncharged: the server grew by 77 to
# 88 MiB, 2.6 times the budget; four hosts' 400 sessions at a 64 MiB budget
# by 131 to 159 MiB against 61 MiB charged.)
def test_unread_answers_of_a_large_file_hold_what_they_are_charged(device):
    import resource
    resource.setrlimit(resource.RLIMIT_NOFILE, (HARD_FILES, HARD_FILES))
    small_device(device, 128)
    device.write("/usr/share/vesk-web" + LARGE_FILE, os.urandom(8 << 20))
    device.write("/usr/share/vesk-web/static/test/page.bin", os.urandom(20000))
    server = start_device_build(device)
    assert wait_idle(server)
    before = anon_mib(server)
    peak = PeakMemory(server)
    socks, failures = [], []
    try:
        with ThreadPoolExecutor(16) as pool:
            socks = [s for s in pool.map(lambda source: unread_h2_files(server, source, 100),
                                         [f"127.0.8.{1 + i % 2}" for i in range(120)]) if s]
        wait_idle(server, timeout=60)
        failures = browser_loads(server, NEIGHBOUR)
    finally:
        held = peak.stop() - before
        for s in socks:
            s.close()
    print(f"{len(socks)} sessions; {before:.1f} MiB before, +{held:.1f} MiB at the peak")
    assert server.proc.poll() is None
    assert held <= 1.75 * 32
    assert not failures
