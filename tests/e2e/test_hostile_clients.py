"""Clients that misbehave on purpose: requests whose client has gone are
dropped, one HTTP/2 connection cannot pile up work, the password throttle
cannot be jammed with abandoned checks, and request texts and secrets cannot
spoil the log."""

import base64
import os
import socket
import ssl
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import pytest

from fakedevice.http import tls_context
from h2attack import CANCEL, DATA, HEADERS, FrameClient, rst_stream, window_update
from netpages import PASSWORD, crypt, registered, token, wait_for

U_WIRED = "0d4c2a61-5f3e-4b1a-9c1e-2f6a7b8c9d0e"


def tls_socket(server, source=None):
    raw = socket.create_connection((server.host, server.port), timeout=30,
                                   source_address=(source, 0) if source else None)
    return tls_context().wrap_socket(raw, server_hostname="localhost")


def h2_connection(sock):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                                validate_inbound_headers=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    return conn


def request_headers(path, extra=()):
    return [(":method", "GET"), (":path", path), (":scheme", "https"),
            (":authority", "localhost"), *extra]


def send(sock, conn):
    """Sends what the client has queued; False once the server has gone."""
    try:
        sock.sendall(conn.data_to_send())
        return True
    except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
        return False


def drain(sock, conn, events, timeout=30):
    """Reads until the server closes the connection or the time is up."""
    sock.settimeout(1)
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        except (ConnectionResetError, ssl.SSLError, OSError):
            return
        if not data:
            return
        try:
            events.extend(conn.receive_data(data))
        except h2.exceptions.ProtocolError:
            return
        send(sock, conn)


def read_for_a_while(sock, conn, events, quiet=0.5):
    """Reads what arrives until nothing has come for `quiet` seconds; False
    once the server has closed the connection."""
    sock.settimeout(quiet)
    while True:
        try:
            data = sock.recv(65536)
        except socket.timeout:
            return True
        except (ConnectionResetError, ssl.SSLError, OSError):
            return False
        if not data:
            return False
        try:
            events.extend(conn.receive_data(data))
        except h2.exceptions.ProtocolError:
            return False


def counting_helper(device):
    """get_pw_hash.sh that notes its start and end and takes a while, so that
    the helpers running at any moment can be counted."""
    marks = device.state / "helper-marks"
    marks.write_text("")
    device.install_script("get_pw_hash.sh", _write(device.root / "get_pw_hash.sh", (
        "#!/bin/sh\n"
        f"echo + >> {marks}\n"
        "sleep 1\n"
        f"echo - >> {marks}\n"
        f"echo '{crypt(PASSWORD)}'\n")))
    return marks


def _write(path, text):
    path.write_text(text)
    return path


def most_at_once(marks):
    running = peak = 0
    for line in marks.read_text().split():
        running += 1 if line == "+" else -1
        peak = max(peak, running)
    return peak


def fd_count(server):
    return len(os.listdir(f"/proc/{server.proc.pid}/fd"))


def test_rapid_reset_flood_is_bounded_and_ended(device):
    marks = counting_helper(device)
    server = device.start()
    # Warm up whatever starts on first use (helpers reaped in the background).
    assert server.client().get("/").status == 200
    assert wait_for(lambda: marks.read_text().count("-") == 1)
    before = fd_count(server)

    sock = tls_socket(server)
    conn = h2_connection(sock)
    answered = []
    other = threading.Thread(target=lambda: answered.append(server.client().get("/")))
    stream = 1
    events = []
    other.start()
    with sock:
        # 1,000 GET / each followed by its reset, about 30 KB.
        for batch in range(10):
            for i in range(stream, stream + 200, 2):
                conn.send_headers(i, request_headers("/"), end_stream=True)
                conn.reset_stream(i)
            stream += 200
            if not send(sock, conn):
                break
            # What the server said so far, GOAWAY included, is read before
            # more is sent: data sent to a closed socket makes it reset.
            if not read_for_a_while(sock, conn, events, quiet=0.2):
                break
        drain(sock, conn, events)
    goaway = [e for e in events if isinstance(e, h2.events.ConnectionTerminated)]
    assert goaway and goaway[0].error_code == h2.errors.ErrorCodes.ENHANCE_YOUR_CALM
    other.join(60)
    [res] = answered
    assert res.status == 200 and b"<html" in res.body
    assert most_at_once(marks) <= 200
    # Helpers already running finish on their own and are reaped.
    assert wait_for(lambda: fd_count(server) <= before), (fd_count(server), before)
    assert wait_for(lambda: marks.read_text().count("+") == marks.read_text().count("-"))
    assert server.proc.poll() is None


def test_login_right_after_reset_token_checks(device):
    registered(device)
    server = device.start()
    sock = tls_socket(server)
    conn = h2_connection(sock)
    with sock:
        ids = list(range(1, 601, 2))
        for i in ids:
            conn.send_headers(i, request_headers(
                "/api/connections", [("authorization", f"Bearer made-up-{i}")]), end_stream=True)
        send(sock, conn)
        time.sleep(0.5)  # they queue for the throttle
        for i in ids:
            conn.reset_stream(i)
        send(sock, conn)
        start = time.monotonic()
        r = server.client().post("/login", form={"password": PASSWORD})
        took = time.monotonic() - start
    assert (r.status, r.header("Location")) == (303, "/top")
    # At most the check holding the throttle is waited for (a 2-second hold),
    # not 300 of them.
    assert took < 15, took


# The guess is the connection's first request, or comes after an earlier one
# and a pause in which the connection waited for it.
@pytest.mark.parametrize("earlier", [False, True], ids=["first", "after_idle"])
def test_departed_wrong_password_leaves_the_queue(device, earlier):
    # Reading the hash takes a while: the first check holds the throttle long
    # enough for the second guess to queue behind it, however slow the machine.
    device.stub("get_pw_hash.sh", stdout=crypt(PASSWORD) + "\n", delay=4)
    server = device.start()
    device.clear_calls()
    s = tls_socket(server)
    if earlier:
        s.sendall(b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n")
        reply = b""
        while not reply.endswith(b"Page not found"):
            chunk = s.recv(65536)
            assert chunk, reply
            reply += chunk
        time.sleep(0.5)
    done = []
    holder = threading.Thread(target=lambda: done.append(
        server.client().post("/login", form={"password": "wrong one"})))
    holder.start()
    assert wait_for(lambda: len(device.calls("get_pw_hash.sh")) == 1)
    # A second wrong guess queues behind it, then its client leaves.
    body = b"password=wrong+two"
    with s:
        s.sendall(b"POST /login HTTP/1.1\r\nHost: x\r\n"
                  b"Content-Type: application/x-www-form-urlencoded\r\n"
                  b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        time.sleep(1.5)
    r = server.client().post("/login", form={"password": PASSWORD})
    assert (r.status, r.header("Location")) == (303, "/top")
    holder.join(30)
    assert done[0].status == 303
    # The departed guess never got the throttle: it read no hash and held
    # nobody up.
    assert len(device.calls("get_pw_hash.sh")) == 2


CHUNKED_LOGIN = (b"POST /login HTTP/1.1\r\nHost: x\r\n"
                 b"Content-Type: application/x-www-form-urlencoded\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n")


# A chunk line or a trailer that never ends is held no longer than a head.
@pytest.mark.parametrize("start, args, tls", [
    (CHUNKED_LOGIN + b"1;x=", [], True),
    (CHUNKED_LOGIN + b"1\r\nx\r\n0\r\nX-Trailer: ", [], True),
    (CHUNKED_LOGIN + b"1;x=", ["--allowed-subnets", "192.168.10.0/24"], True),
    (CHUNKED_LOGIN + b"1;x=", [], False),
], ids=["extension", "trailer", "refused_client", "redirect"])
def test_endless_chunk_lines_are_cut_off(device, start, args, tls):
    server = device.start(args)
    s = tls_socket(server) if tls else socket.create_connection((server.host, server.port),
                                                                timeout=30)
    sent = 0
    with s:
        try:
            s.sendall(start)
            piece = b"a" * 65536
            while sent < 64 << 20:
                s.sendall(piece)
                sent += len(piece)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
    # The server stopped reading long before, and closed: nothing on the way
    # to it can hold more than a few socket buffers.
    assert sent < 16 << 20, sent
    assert server.proc.poll() is None
    assert server.client().get("/nowhere").status == 404


def test_forged_line_feed_in_a_basic_user_stays_on_one_line(device):
    registered(device)
    server = device.start(["-vvv"], env={"NO_COLOR": "1"})
    # A user name cannot hold ":", a forged line needs none.
    user = "evil\nFAKE ERROR forged line\x1b[2J"
    credentials = base64.b64encode(f"{user}:wrong".encode()).decode()
    r = server.client().get("/api/connections", headers={"Authorization": "Basic " + credentials})
    assert r.status == 401
    log = server.log()
    assert "forged" in log
    for line in log.splitlines():
        assert "forged" not in line or "got header basic (user evil\\nFAKE" in line, line
        assert "\x1b" not in line
    assert "\\u{1b}[2J" in log


@pytest.mark.parametrize("fails", [False, True])
def test_connection_secrets_reach_the_script_not_the_log(device, fails):
    registered(device)
    device.stub("nmcli.sh", stdout="", stderr="refused\n" if fails else "", exit=1 if fails else 0)
    server = device.start(["-vvvvvvv"], env={"NO_COLOR": "1"})
    secrets = {"802-11-wireless-security.psk": "wifi-key-s3cret",
               "gsm.password": "apn-pass-s3cret", "gsm.pin": "s3cret-1234"}
    props = {**secrets, "gsm.apn": "internet.example", "ipv4.method": "auto"}
    r = server.client().patch(f"/api/connections/{U_WIRED}",
                              headers=token(device, "NetworkAdmin"), json=props)
    assert r.status == (500 if fails else 200)
    [call] = [c for c in device.calls("nmcli.sh") if c["args"][:1] == ["modify"]]
    pairs = dict(zip(call["args"][2::2], call["args"][3::2]))
    assert pairs == props
    assert wait_for(lambda: "Executing" in server.log())
    log = server.log()
    assert "s3cret" not in log
    assert "s3cret" not in r.text
    assert '"gsm.apn", "internet.example"' in log
    assert '"gsm.password", "***"' in log
    if fails:
        assert '"802-11-wireless-security.psk", "***"' in r.json()["error"]


def anon_mib(server):
    """The server's anonymous memory: its heap and what it maps for itself.
    Not Pss, whose share of the libraries moves as other processes that map
    them start and end."""
    with open(f"/proc/{server.proc.pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no Anonymous")


def cpu_seconds(server):
    with open(f"/proc/{server.proc.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_idle(server, timeout=120):
    """Waits until the server has used no CPU for a second."""
    deadline = time.monotonic() + timeout
    last, since = cpu_seconds(server), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = cpu_seconds(server)
        if now - last > 0.02:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 1:
            return True
    return False


def unread_streams(server, path, streams, source=None):
    """A connection that asks for `path` `streams` times with stream windows
    of 0, so that none of the answers' bodies can be sent: the first stream
    alone, and once its answer's head has come, the others together."""
    sock = tls_socket(server, source)
    conn = h2_connection(sock)
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    send(sock, conn)
    events = []
    while not any(isinstance(e, h2.events.RemoteSettingsChanged) for e in events):
        data = sock.recv(65536)
        assert data
        events += conn.receive_data(data)
    conn.send_headers(1, request_headers(path), end_stream=True)
    assert send(sock, conn)
    while not any(isinstance(e, h2.events.ResponseReceived) for e in events):
        data = sock.recv(65536)
        assert data
        events += conn.receive_data(data)
    for i in range(1, streams):
        conn.send_headers(1 + 2 * i, request_headers(path), end_stream=True)
    assert send(sock, conn)
    return sock, conn, events


def heads(events):
    return sum(isinstance(e, h2.events.ResponseReceived) for e in events)


def h2_fetch(server, path):
    sock = tls_socket(server)
    with sock:
        conn = h2_connection(sock)
        conn.send_headers(1, request_headers(path), end_stream=True)
        send(sock, conn)
        status, body = None, b""
        while True:
            data = sock.recv(65536)
            assert data, "closed before the answer ended"
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    status = int(dict(ev.headers)[b":status"])
                elif isinstance(ev, h2.events.DataReceived):
                    body += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, 1)
                elif isinstance(ev, h2.events.StreamEnded):
                    return status, body
            send(sock, conn)


# A file the cache keeps and one too large for it, each asked for again and
# again by clients that read none of the answers. Once a connection holds an
# answer its client does not take, its further streams wait: no other answer
# is started or read ahead for. (Streams that all come before any answer
# exists all start; their answers share the cached copy or are read as the
# client reads.) Each connection comes from an address of its own: what one
# address may have held is bounded apart (see test_client_hold).
@pytest.mark.parametrize("size, connections, streams", [
    (200 * 1024, 20, 200),
    (2 * 1024 * 1024, 2, 100),
], ids=["cached_200k", "large_2m"])
def test_unread_answers_do_not_grow_the_server(device, size, connections, streams):
    content = os.urandom(size)
    path = "/static/test/file.bin"
    device.write("/usr/share/vesk-web/static/test/file.bin", content)
    # Under the address sanitizer, freed memory would otherwise stay in its
    # quarantine and never show as returned.
    server = device.start(env={"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0:"
                                               "allocator_release_to_os_interval_ms=100"})
    # Served whole over both protocols, which also warms up what starts on
    # first use.
    assert h2_fetch(server, path) == (200, content)
    r = server.client().get(path)
    assert (r.status, r.body) == (200, content)
    assert wait_idle(server)
    before = anon_mib(server)

    def attack():
        clients = [unread_streams(server, path, streams, f"127.0.1.{i + 1}")
                   for i in range(connections)]
        try:
            assert wait_idle(server)
            held = anon_mib(server)
            for sock, conn, events in clients:
                read_for_a_while(sock, conn, events, quiet=0.2)
                assert heads(events) == 1, heads(events)
            # Another client is served meanwhile.
            assert h2_fetch(server, path) == (200, content)
            r = server.client().get(path)
            assert (r.status, r.body) == (200, content)
        finally:
            for sock, _, _ in clients:
                sock.close()
        assert wait_idle(server)
        # Memory goes back as soon as the allocator returns it.
        wait_for(lambda: anon_mib(server) - before < 8, timeout=5)
        return held, anon_mib(server)

    held, after = attack()
    # What the allocator keeps of the first attack (under the sanitizers,
    # more on a busy machine: every thread caches some) serves the second,
    # give or take a few MiB; answers or reads left behind by closed
    # connections (hundreds of MiB before they were bounded) would add up.
    held_again, after_again = attack()
    print(f"Anonymous: {before:.1f} MiB before, {held:.1f} MiB held, {after:.1f} MiB after, "
          f"{held_again:.1f} MiB held again, {after_again:.1f} MiB after again")
    assert max(held, held_again) - before < 64, (before, held, held_again)
    assert after_again - after < 16, (after, after_again)
    assert server.proc.poll() is None


# The streams held back start as the client reads: every answer comes whole.
@pytest.mark.parametrize("size, streams", [(200 * 1024, 30), (2 * 1024 * 1024, 4)],
                         ids=["cached_200k", "large_2m"])
def test_answers_held_back_come_once_the_client_reads(device, size, streams):
    content = os.urandom(size)
    path = "/static/test/file.bin"
    device.write("/usr/share/vesk-web/static/test/file.bin", content)
    server = device.start()
    sock, conn, events = unread_streams(server, path, streams)
    with sock:
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 20})
        conn.increment_flow_control_window(1 << 30)
        assert send(sock, conn)
        bodies, ended = {}, set()
        sock.settimeout(60)
        while len(ended) < streams:
            for ev in events:
                if isinstance(ev, h2.events.DataReceived):
                    bodies[ev.stream_id] = bodies.get(ev.stream_id, b"") + ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    ended.add(ev.stream_id)
                elif isinstance(ev, h2.events.StreamReset):
                    raise AssertionError(f"stream {ev.stream_id} reset: {ev.error_code}")
            assert send(sock, conn)
            if len(ended) < streams:
                data = sock.recv(1 << 20)
                assert data, "closed before every answer came"
                events = conn.receive_data(data)
    assert sorted(ended) == [1 + 2 * i for i in range(streams)]
    assert all(bodies[i] == content for i in ended)


# A file too large for the cache, answered piece by piece, reset by its
# client at every step of the answer: with its request, right behind the
# windows that let its first piece be read, and after each frame of the
# answer, each frame in a TLS record of its own, again and again on one
# connection. The server lives, and that connection then serves a small and
# a large file whole: no reset left a piece's room taken.
def test_piecewise_answer_reset_at_every_step(device):
    files = {"/static/test/large.bin": os.urandom(3 << 20),
             "/static/test/small.css": b"body { margin: 0 }\n"}
    for path, content in files.items():
        device.write("/usr/share/vesk-web" + path, content)
    server = device.start()
    c = FrameClient(server)
    sid = 1
    try:
        for _ in range(6):
            # -2: with the request; -1: with the windows; n: after n frames.
            for after in range(-2, 10):
                c.get(sid, "/static/test/large.bin")
                if after == -1:
                    c.send(window_update(sid, 65535), window_update(0, 65535))
                seen = 0
                while seen < after:
                    got = c.next_frame()
                    assert got, "the server went away"
                    kind, _, stream, payload = got
                    if stream == sid and kind in (HEADERS, DATA):
                        seen += 1
                        if kind == DATA and payload:
                            c.send(window_update(sid, len(payload)))
                c.send(rst_stream(sid, CANCEL))
                sid += 2
        for path in ("/static/test/small.css", "/static/test/large.bin"):
            c.get(sid, path)
            assert c.answer(sid) == (200, files[path]), path
            sid += 2
    finally:
        c.close()
    assert server.proc.poll() is None
