"""Cookie sessions against the real binary: the cookie's exact form, what a
restart does to it, and log lines that never show a session id."""

import datetime
import re
import subprocess

import pytest

PASSWORD = "session pass"
COOKIE = re.compile(r"^id=([A-Za-z0-9_-]{22}); HttpOnly; SameSite=Strict; Path=/; Max-Age=43200"
                    r"; Secure$")
PLAIN_COOKIE = re.compile(r"^id=([A-Za-z0-9_-]{22}); HttpOnly; SameSite=Strict; Path=/; "
                          r"Max-Age=43200$")
DELETE = re.compile(r"^id=; Path=/; Max-Age=0; Expires=\w{3}, \d\d \w{3} (\d{4}) \d\d:\d\d:\d\d GMT$")


@pytest.fixture
def device_with_password(device):
    out = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=PASSWORD.encode(),
                         capture_output=True, check=True)
    device.stub("get_pw_hash.sh", stdout=out.stdout.decode())
    return device


def login(client):
    r = client.post("/login", form={"password": PASSWORD})
    assert (r.status, r.header("Location")) == (303, "/top")
    return r


def test_login_sets_the_session_cookie(device_with_password):
    c = device_with_password.start().client()
    [cookie] = login(c).header_all("Set-Cookie")
    m = COOKIE.match(cookie)
    assert m, cookie
    assert c.cookies["id"] == m.group(1)
    # Requests that do not touch the session neither prolong it nor resend it.
    assert c.get("/static/common/css/main.css").header_all("Set-Cookie") == []


def test_the_cookie_is_not_secure_without_tls(device_with_password):
    # Without a certificate the whole interface is plain HTTP: a Secure cookie
    # would never come back and nobody could log in.
    device_with_password.path("/etc/korvane/vesk_web/tls/key.pem").unlink()
    c = device_with_password.start().client(tls=False)
    [cookie] = login(c).header_all("Set-Cookie")
    assert PLAIN_COOKIE.match(cookie), cookie
    # The cookie comes back: the session is logged in.
    r = c.get("/")
    assert (r.status, r.header("Location")) == (303, "/top")


def test_sessions_do_not_survive_a_restart(device_with_password):
    first = device_with_password.start()
    c = first.client()
    login(c)
    old = c.cookies["id"]
    first.stop()
    second = device_with_password.start()
    c = second.client()
    c.cookies["id"] = old
    # /static never reads the session: the unknown id is left alone there.
    assert c.get("/static/common/css/main.css").header_all("Set-Cookie") == []
    # The login page reads it, finds nothing and removes the cookie.
    r = c.get("/")
    assert r.status == 200
    [cookie] = r.header_all("Set-Cookie")
    m = DELETE.match(cookie)
    assert m, cookie
    assert int(m.group(1)) == (datetime.datetime.utcnow() - datetime.timedelta(days=365)).year
    assert "id" not in c.cookies


def test_log_shows_tags_not_session_ids(device_with_password):
    srv = device_with_password.start(args=["-vvv"], env={"NO_COLOR": "1"})
    c = srv.client()
    login(c)
    c.get("/")
    sid = c.cookies["id"]
    log = srv.log()
    assert re.search(r"TRACE vesk_web::session_store: Creating #[0-9a-f]{8}$", log, re.M), log
    assert re.search(r"TRACE vesk_web::session_store: Loading #[0-9a-f]{8}$", log, re.M), log
    assert sid not in log
