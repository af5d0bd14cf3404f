"""Login pages, the password throttle and REST authorisation against the real
binary: the first-password flow, login and logout with a cookie-keeping
client and in a browser, the hold of failed checks with clients served in
turn, the 401 answers and token files that grant exactly their permissions."""

import base64
import contextlib
import ctypes
import json
import os
import socket
import subprocess
import threading
import time

import h2.events
import pytest

from fakedevice import browser, free_port
from netpages import parse, token, wait_for
from test_hostile_clients import h2_connection, request_headers, send, tls_socket

PASSWORD = "correct horse"
LOGIN_NOTICE = "パスワードに誤りがあります"
TOKENS = "/etc/korvane/vesk_web/tokens"


def crypt(password, salt="saltsalt"):
    out = subprocess.run(["openssl", "passwd", "-6", "-salt", salt, "-stdin"],
                         input=password.encode(), capture_output=True, check=True)
    return out.stdout.decode().strip()


HASH = crypt(PASSWORD)


def set_hash(device, text, exit=0):
    device.stub("get_pw_hash.sh", stdout=text, exit=exit)


@pytest.fixture
def registered(device):
    set_hash(device, HASH + "\n")
    return device


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def timed(fn):
    start = time.monotonic()
    r = fn()
    return r, time.monotonic() - start


def timed_best_of(fn, tries=3):
    """Like timed, but a slow answer is asked again: on a loaded machine one
    answer can take long without the 2-second hold, while with the hold every
    answer does."""
    for _ in range(tries):
        r, took = timed(fn)
        if took < 1.9:
            break
    return r, took


def login(client, password=PASSWORD):
    return client.post("/login", form={"password": password})


# --- pages --------------------------------------------------------------------

def test_first_password_flow(device):
    set_hash(device, "!")
    c = device.start().client()
    r = c.get("/")
    assert (r.status, r.header("Location")) == (303, "/new_password")
    page = c.get("/new_password")
    assert page.status == 200
    assert page.header("Content-Type") == "text/html; charset=utf-8"
    assert "<h2>初回ログイン</h2>" in page.text
    assert '<form action="./register_password" method="post">' in page.text

    # No login while no password is registered.
    r = login(c, "anything")
    assert (r.status, r.header("Location")) == (303, "/")
    assert c.get("/").header("Location") == "/new_password"

    # Length before comparison; each notice shows once.
    r = c.post("/register_password", form={"password": "short", "password_confirm": "other"})
    assert (r.status, r.header("Location")) == (303, "/new_password")
    page = c.get("/new_password").text
    assert "パスワードが 8 文字未満です" in page and "パスワードが一致しません" not in page
    assert "パスワードが 8 文字未満です" not in c.get("/new_password").text

    r = c.post("/register_password",
               form={"password": "Abcdefgh", "password_confirm": "abcdefgh"})
    assert r.header("Location") == "/new_password"
    assert "パスワードが一致しません" in c.get("/new_password").text
    assert device.calls("register_password.sh") == []

    # Eight Japanese characters are eight, not 24.
    pw = "あいうえおかきく"
    r = c.post("/register_password", form={"password": pw, "password_confirm": pw})
    assert (r.status, r.header("Location")) == (303, "/success")
    calls = device.calls("register_password.sh")
    assert [(x["args"], x["stdin"]) for x in calls] == [([], pw)]

    done = c.get("/success")
    assert done.status == 200
    assert "パスワードの登録が完了しました" in done.text
    assert "location.href='./'" in done.text
    assert "id" not in c.cookies


def test_registration_is_closed_once_a_password_exists(registered):
    c = registered.start().client()
    assert c.get("/new_password").header("Location") == "/"
    r = c.post("/register_password", form={"password": "abcdefgh1", "password_confirm": "abcdefgh1"})
    assert (r.status, r.header("Location")) == (303, "/")
    assert registered.calls("register_password.sh") == []


def test_login_logout_with_fresh_session_id(registered):
    c = registered.start().client()
    page = c.get("/")
    assert page.status == 200
    assert '<input type="password" id="password" name="password" maxlength="128" autofocus>' \
        in page.text
    assert LOGIN_NOTICE not in page.text

    r, took = timed(lambda: login(c, "wrong"))
    assert (r.status, r.header("Location")) == (303, "/")
    assert took >= 1.9
    before = c.cookies["id"]
    assert LOGIN_NOTICE in c.get("/").text
    assert LOGIN_NOTICE not in c.get("/").text

    r, took = timed(lambda: login(c))
    assert (r.status, r.header("Location")) == (303, "/top")
    assert took < 1.9
    cookie = r.header("Set-Cookie")
    assert cookie.startswith("id=") and "HttpOnly" in cookie and "Max-Age=43200" in cookie
    assert c.cookies["id"] != before
    assert c.get("/").header("Location") == "/top"
    logged_in = c.get("/new_password")
    assert logged_in.status == 200 and "初回ログイン" not in logged_in.text

    # The id that was known before the login does not carry the login.
    stale = registered.servers[0].client()
    stale.cookies["id"] = before
    assert stale.get("/").status == 200

    r = c.get("/logout")
    assert (r.status, r.header("Location")) == (303, "/")
    assert "id" not in c.cookies
    assert c.get("/").status == 200


@pytest.mark.parametrize("stored", ["", "!!", "!" + HASH, HASH + "x", "$5$saltsalt$abc",
                                    HASH.replace("$6$", "$6$rounds=500$")])
def test_unusable_hash_refuses_every_password(device, stored):
    set_hash(device, stored)
    c = device.start().client()
    r, took = timed(lambda: login(c))
    assert r.header("Location") == "/"
    assert took >= 1.9


def test_line_feeds_in_the_stored_hash_are_ignored(device):
    set_hash(device, HASH[:20] + "\n" + HASH[20:] + "\n")
    c = device.start().client()
    assert login(c).header("Location") == "/top"


def test_hash_output_never_reaches_client_or_log(device):
    secret = HASH.replace("$6$saltsalt$", "$6$secretsalt$")
    set_hash(device, secret, exit=1)
    srv = device.start(args=["-vvvvvvv"])
    c = srv.client()
    page = c.get("/")
    assert page.status == 500
    assert "get_pw_hash.sh" in page.text
    assert "secretsalt" not in page.text
    r = c.post("/api/password", json={"password": "x", "hashed": False},
               headers={"Authorization": basic("u", PASSWORD)})
    assert r.status == 401 and r.json() == {"error": "Invalid password"}
    login(c)
    time.sleep(0.2)
    assert "secretsalt" not in srv.log()


def test_form_reader_refusals(registered):
    c = registered.start().client()
    r = c.post("/login", body="password=x", headers={"Content-Type": "text/plain"})
    assert r.status == 415
    assert r.text == "Form requests must have `Content-Type: application/x-www-form-urlencoded`"
    r = c.post("/login", form={"other": "x"})
    assert r.status == 422
    assert r.text == "Failed to deserialize form body: missing field `password`"
    r = c.post("/login", body="password=a&password=b",
               headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert (r.status, r.text) == (422, "Failed to deserialize form body: duplicate field `password`")


def test_browser_login(registered):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    srv = registered.start()
    out = browser.run_page(srv.base_url + "/", [
        {"fill": ["#password", PASSWORD]},
        {"click": "button[type=submit]"},
        {"wait_url": "/top"},
        {"goto": srv.base_url + "/"},
        {"wait_url": "/top"},
    ])
    assert "error" not in out, out.get("error")
    assert out["url"].endswith("/top")
    wrong = browser.run_page(srv.base_url + "/", [
        {"fill": ["#password", "wrong"]},
        {"click": "button[type=submit]"},
        {"wait_for": "p.error"},
        {"text": "p.error"},
    ])
    assert "error" not in wrong, wrong.get("error")
    assert wrong["title"] == "ログイン"
    assert wrong["results"] == [LOGIN_NOTICE]


# --- throttle -----------------------------------------------------------------

def test_failed_checks_are_held_one_after_another(registered):
    srv = registered.start()
    took = {}

    def attempt(name):
        start = time.monotonic()
        r = srv.client().post("/login", form={"password": "wrong-" + name})
        took[name] = (time.monotonic() - start, r.header("Location"))

    threads = [threading.Thread(target=attempt, args=(n,)) for n in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    first, second = sorted(v[0] for v in took.values())
    assert all(v[1] == "/" for v in took.values())
    assert first >= 1.9
    assert second >= 3.9


def test_overlong_password_does_not_hold_the_throttle(registered):
    """A form-sized password (1 MiB) is refused like a wrong one instead of
    being hashed for hours while every other check waits."""
    c = registered.start().client()
    r, took = timed(lambda: login(c, "a" * (1 << 20)))
    assert (r.status, r.header("Location")) == (303, "/")
    assert took >= 1.9
    r = login(c)
    assert (r.status, r.header("Location")) == (303, "/top")


def in_thread(fn):
    """Starts fn() in a thread; the thread and the list its (result, seconds)
    lands in."""
    out = []
    t = threading.Thread(target=lambda: out.append(timed(fn)))
    t.start()
    return t, out


def test_queued_wrong_passwords_of_one_client_hold_up_another_login_for_one_check(registered):
    """Fifteen wrong Basic passwords queued as HTTP/2 streams of one
    connection: another address's login waits for at most the check under
    way, not for all of them, and the guesses still take one hold each."""
    srv = registered.start(args=["-vvv"], env={"NO_COLOR": "1"})
    sock = tls_socket(srv)
    conn = h2_connection(sock)
    ids = list(range(1, 31, 2))
    start = time.monotonic()
    with sock:
        for i in ids:
            guess = [("authorization", basic("admin", f"guess-{i}"))]
            conn.send_headers(i, request_headers("/api/connections", guess), end_stream=True)
        send(sock, conn)
        assert wait_for(lambda: srv.log().count("got header basic") == len(ids))
        other, result = in_thread(lambda: login(srv.client(source="127.0.0.2", timeout=120)))
        statuses = {}
        ended = set()
        sock.settimeout(1)
        deadline = time.monotonic() + 120
        while len(ended) < len(ids) and time.monotonic() < deadline:
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            assert data
            for e in conn.receive_data(data):
                if isinstance(e, h2.events.ResponseReceived):
                    statuses[e.stream_id] = dict(e.headers)[b":status"]
                elif isinstance(e, h2.events.StreamEnded):
                    ended.add(e.stream_id)
            send(sock, conn)
        guessing = time.monotonic() - start
    other.join(60)
    [(r, took)] = result
    assert (r.status, r.header("Location")) == (303, "/top")
    assert took < 10, took
    assert statuses == {i: b"401" for i in ids}
    # One hold of 2 seconds after another: no faster than before.
    assert guessing >= 28, guessing


CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


@contextlib.contextmanager
def network_of_our_own(*addresses):
    """Moves this thread into a network namespace of its own while the block
    runs, its loopback up and holding the IPv6 `addresses`: a server started
    meanwhile lives there, and clients connect from any of them."""
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        if _libc.unshare(CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "unshare")
        try:
            subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
            for a in addresses:
                subprocess.run(["ip", "-6", "addr", "add", f"{a}/64", "dev", "lo", "nodad"],
                               check=True)
            yield
        finally:
            if _libc.setns(home, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(home)


def test_a_neighbour_in_one_ipv6_prefix_logs_in_past_a_host_keeping_guesses_queued(registered):
    """One host of a /64 keeps 30 wrong Basic passwords queued as HTTP/2
    streams. Other hosts of that /64 (a LAN shares one) log in after a turn
    or two, as a client of another address would, not behind all of them."""
    server, guesser, neighbours = "fd00::1", "fd00::a", ("fd00::b", "fd00::c")
    with network_of_our_own(server, guesser, *neighbours):
        port = free_port()
        srv = registered.start(args=["--listen-addr", f"[{server}]:{port}", "-vvv"],
                               env={"NO_COLOR": "1"}, port=port, wait=False)
        srv.host = server
        srv.wait_ready()
        sock = tls_socket(srv, source=guesser)
        conn = h2_connection(sock)
        ids = list(range(1, 61, 2))
        with sock:
            for i in ids:
                guess = [("authorization", basic("admin", f"guess-{i}"))]
                conn.send_headers(i, request_headers("/api/connections", guess),
                                  end_stream=True)
            send(sock, conn)
            assert wait_for(lambda: srv.log().count("got header basic") == len(ids))
            statuses = {}
            for neighbour in neighbours:
                other, result = in_thread(
                    lambda n=neighbour: login(srv.client(source=n, timeout=120)))
                sock.settimeout(0.2)
                while other.is_alive():
                    try:
                        data = sock.recv(65536)
                    except socket.timeout:
                        continue
                    assert data
                    for e in conn.receive_data(data):
                        if isinstance(e, h2.events.ResponseReceived):
                            statuses[e.stream_id] = dict(e.headers)[b":status"]
                    send(sock, conn)
                [(r, took)] = result
                assert (r.status, r.header("Location")) == (303, "/top"), neighbour
                # The guess under way and at most one more, then its own check.
                assert took < 10, (neighbour, took)
            # The guesses go on, one hold each, and none of them passed.
            assert set(statuses.values()) <= {b"401"}
            assert len(statuses) < len(ids) - 2, statuses
    assert srv.proc.poll() is None


def test_clients_guessing_one_after_another_do_not_starve_a_client_with_several_checks(
        registered):
    """Three addresses send one wrong password after another; meanwhile a
    fourth client sends three token checks at once. Each of its checks waits
    for at most one turn of each guessing client per check of its own ahead of
    it, however long the guessing goes on, and the guesses together still take
    one hold each."""
    srv = registered.start()
    admin = token(registered, "NetworkAdmin")
    attackers = ("127.0.0.2", "127.0.0.3", "127.0.0.4")
    stop = threading.Event()
    guessed = []  # (answered at, status)
    attack_start = time.monotonic()

    def guess(source):
        c = srv.client(source=source, timeout=120)
        n = 0
        while not stop.is_set() and time.monotonic() - attack_start < 60:
            n += 1
            r = c.get("/api/connections",
                      headers={"Authorization": basic("admin", f"{source}-{n}")})
            guessed.append((time.monotonic(), r.status))

    guessers = [threading.Thread(target=guess, args=(a,)) for a in attackers]
    for t in guessers:
        t.start()
    # Every guessing address holds or waits.
    assert wait_for(lambda: len(guessed) >= 2)
    checker = srv.client(source="127.0.0.5", timeout=120)
    start = time.monotonic()
    # A change of nothing: the check and no helper.
    checks = [in_thread(lambda: checker.patch("/api/connections/x", json={}, headers=admin))
              for _ in range(3)]
    for t, _ in checks:
        t.join(120)
    attack_went_on = not stop.is_set() and time.monotonic() - attack_start < 60
    stop.set()
    for t in guessers:
        t.join(120)
    answers = sorted((took, r.status) for _, [(r, took)] in checks)
    assert [status for _, status in answers] == [200] * 3
    assert attack_went_on, answers
    # The k-th answer comes after a turn of each guessing address per check
    # ahead of it, the check under way when they came, and its own checks
    # before it; a few seconds more for a loaded machine.
    for k, (took, _) in enumerate(answers):
        assert took < (len(attackers) + k + 1) * 2 + 5, answers
    assert {status for _, status in guessed} == {401}
    # One hold of 2 seconds after another: no faster than a single guesser.
    last = max(at for at, _ in guessed)
    assert len(guessed) <= (last - attack_start) / 2 + 0.1, (len(guessed), last - attack_start)


# --- REST authorisation -------------------------------------------------------

def api_password(client, headers=None, body=None):
    return client.post("/api/password", json=body or {"password": "pw1", "hashed": False},
                       headers=headers or {})


@pytest.mark.parametrize("headers, error, held", [
    ({}, "No auth found", False),
    ({"Authorization": "bearer sometoken"}, "No auth found", False),
    ({"Authorization": basic("ab", PASSWORD).rstrip("=")}, "No auth found", False),
    ({"Authorization": basic("u", "wrong")}, "Invalid password", True),
    ({"Authorization": "Bearer unknown-token"}, "Invalid token or insufficient access rights", True),
    ({"Authorization": "Bearer ../tokens"}, "Invalid token or insufficient access rights", True),
])
def test_refusals(registered, headers, error, held):
    c = registered.start().client()
    r, took = timed_best_of(lambda: api_password(c, headers))
    assert r.status == 401
    assert r.header("Content-Type") == "application/json"
    assert r.json() == {"error": error}
    assert (took >= 1.9) == held
    assert registered.calls("register_password.sh") == []


def test_credentials_are_used_exclusively(registered):
    c = registered.start().client()
    assert login(c).header("Location") == "/top"
    assert api_password(c).status == 200  # the session admits
    r = api_password(c, {"Authorization": basic("u", "wrong")})
    assert (r.status, r.json()) == (401, {"error": "Invalid password"})
    # Unusable credentials fall back to the session.
    assert api_password(c, {"Authorization": "Basic !!!"}).status == 200


def test_basic_password_admits_and_runs_the_script(registered):
    c = registered.start().client()
    # Without "hashed" the password counts as a hash.
    r = api_password(c, {"Authorization": basic("", PASSWORD)}, {"password": HASH})
    assert (r.status, r.body) == (200, b"")
    assert r.header("Content-Type") is None
    r = api_password(c, {"Authorization": basic("admin", PASSWORD)},
                     {"password": "p", "hashed": False})
    assert r.status == 200
    calls = registered.calls("register_password.sh")
    assert [(x["args"], x["stdin"]) for x in calls] == [(["-e"], HASH), ([], "p")]


def test_basic_is_refused_while_no_password_is_registered(device):
    set_hash(device, "!")
    c = device.start().client()
    r = api_password(c, {"Authorization": basic("u", "anything")})
    assert (r.status, r.json()) == (401, {"error": "Invalid password"})
    assert device.calls("register_password.sh") == []


@pytest.mark.parametrize("body, error", [
    ({"password": ""}, "Password must not be empty"),
    ({"password": "abc"}, "Password hash must be a SHA-512-crypt string"),
    ({"password": HASH + "\nroot:x", "hashed": True}, "Password must not contain control characters"),
    ({"password": "a\nb", "hashed": False}, "Password must not contain control characters"),
    ({"hashed": False}, "Failed to deserialize the JSON body into the target type: missing field "
                        "`password`"),
    # Past what a login can verify; counted in bytes, not characters.
    ({"password": "x" * 4097, "hashed": False}, "Password must not be longer than 4096 bytes"),
    ({"password": "あ" * 1366, "hashed": False}, "Password must not be longer than 4096 bytes"),
])
def test_api_password_refusals(registered, body, error):
    c = registered.start().client()
    r = api_password(c, {"Authorization": basic("u", PASSWORD)}, body)
    assert r.status == 500
    assert r.json()["error"].startswith(error)
    assert registered.calls("register_password.sh") == []


def test_api_password_script_failure(registered):
    registered.stub("register_password.sh", stderr="nope\n", exit=3)
    c = registered.start().client()
    r = api_password(c, {"Authorization": basic("u", PASSWORD)}, {"password": "p", "hashed": False})
    assert r.status == 500
    assert r.json()["error"].startswith('Command ["register_password.sh"] failed with exit status: 3')


@pytest.mark.parametrize("content, admitted", [
    ('{"permissions":["Admin"]}', True),
    ('{"permissions":["NetworkView","SwuView","VpnAdmin"]}', False),
    ("{}", True),
    ('{"permissions":null}', True),
    ('{"permissions":[]}', False),
    ('{"permissions":["admin"]}', False),
])
def test_token_file_grants_exactly_its_permissions(registered, content, admitted):
    token = "0b6f4c1e-3f0e-4a52-9c7e-1d2f3a4b5c6d"
    registered.write(f"{TOKENS}/{token}.token", content)
    srv = registered.start(args=["-vvv"])
    c = srv.client()
    r, took = timed_best_of(lambda: api_password(c, {"Authorization": "Bearer " + token}))
    if admitted:
        assert r.status == 200 and took < 1.9
    else:
        assert (r.status, r.json()) == (401, {"error": "Invalid token or insufficient access rights"})
        assert took >= 1.9
    time.sleep(0.1)
    log = srv.log()
    assert "got header bearer 0b6f..." in log
    assert token not in log


def test_token_permissions_per_route(registered):
    """A NetworkView token reads the DHCP list but may neither change it nor
    set the password; a NetworkAdmin token may change it; an Admin token may
    do everything."""
    tokens = {"view": ["NetworkView"], "admin-net": ["NetworkAdmin"], "all": ["Admin"]}
    for name, perms in tokens.items():
        registered.write(f"{TOKENS}/{name}.token", json.dumps({"permissions": perms}))
    srv = registered.start()
    c = srv.client()
    dhcp = {"start_addr": "192.168.1.10", "end_addr": "192.168.1.99"}

    def status(token, method, path, body):
        return c.request(method, path, json=body, headers={"Authorization": "Bearer " + token},
                         cookies=False).status

    cases = [
        ("view", "GET", "/api/dhcp", None, 200),
        ("view", "POST", "/api/dhcp/eth0", dhcp, 401),
        ("view", "POST", "/api/password", {"password": "p", "hashed": False}, 401),
        ("admin-net", "POST", "/api/dhcp/eth0", dhcp, 200),
        ("admin-net", "POST", "/api/password", {"password": "p", "hashed": False}, 401),
        ("all", "GET", "/api/dhcp", None, 200),
        ("all", "POST", "/api/dhcp/eth0", dhcp, 200),
        ("all", "POST", "/api/password", {"password": "p", "hashed": False}, 200),
    ]
    got = [(t, m, p, status(t, m, p, b)) for t, m, p, b, _ in cases]
    assert got == [(t, m, p, s) for t, m, p, _, s in cases]
    assert len(registered.calls("dhcp_setup.sh")) == 2
    assert len(registered.calls("register_password.sh")) == 1


def test_registered_password_with_a_line_feed_is_refused(device):
    set_hash(device, "!")
    c = device.start().client()
    pw = "abcdefgh\nroot:x"
    r = c.post("/register_password", form={"password": pw, "password_confirm": pw})
    assert (r.status, r.header("Location")) == (303, "/")
    assert device.calls("register_password.sh") == []


@pytest.mark.parametrize("size, registered_ok", [(4096, True), (4097, False)])
def test_set_password_is_one_a_login_can_verify(device, size, registered_ok):
    """A password past the login's limit would lock the device: neither the
    first-password form nor the REST route may store it."""
    set_hash(device, "!")
    srv = device.start()
    pw = "p" * size
    r = srv.client().post("/register_password", form={"password": pw, "password_confirm": pw})
    r_api = srv.client().post("/api/password", json={"password": pw, "hashed": False},
                              headers=token(device, "Admin"))
    calls = [x["stdin"] for x in device.calls("register_password.sh")]
    if registered_ok:
        assert (r.status, r.header("Location")) == (303, "/success")
        assert r_api.status == 200
        assert calls == [pw, pw]
    else:
        assert r.status == 500
        assert parse(r.text).find("pre").all_text() == "Password must not be longer than 4096 bytes"
        assert (r_api.status, r_api.json()) == \
            (500, {"error": "Password must not be longer than 4096 bytes"})
        assert calls == []
