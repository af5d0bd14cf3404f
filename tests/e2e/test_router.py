"""Router framework against the real binary: fallback and 405 texts, static
files from both directories, refused escapes, the session cookie on /static,
and the log line format."""

import os
import re

import pytest

TEXT = "text/plain; charset=utf-8"
CUSTOM = "/etc/korvane/vesk_web/customize/static"
DEFAULT = "/usr/share/vesk-web/static"


@pytest.fixture
def files(device):
    device.write(f"{CUSTOM}/common/css/main.css", "body{color:red}")
    device.write(f"{DEFAULT}/common/css/main.css", "body{color:black}")
    device.write(f"{DEFAULT}/common/js/page.js", "console.log(1)")
    device.write(f"{DEFAULT}/img/logo.png", b"\x89PNG\r\n\x1a\nrest")
    device.write(f"{DEFAULT}/docs/index.html", "<p>docs</p>")
    device.write("/etc/korvane/vesk_web/secret.txt", "do not serve")
    os.symlink("/etc/korvane/vesk_web", device.path(f"{DEFAULT}/escape"))
    os.symlink("/etc/korvane/vesk_web/secret.txt", device.path(f"{CUSTOM}/secret.txt"))
    return device


@pytest.mark.parametrize("method, path", [
    ("GET", "/nowhere"),
    ("POST", "/nowhere"),
    ("DELETE", "/api/nothing/here"),
    ("GET", "/staticx/common/css/main.css"),
    ("GET", "/static/../etc/passwd/.."),
])
def test_unknown_path_is_404_page_not_found(files, method, path):
    srv = files.start()
    r = srv.client().request(method, path)
    if path.startswith("/static/"):
        assert (r.status, r.body) == (404, b"")  # the static service's own miss
        return
    assert r.status == 404
    assert r.header("Content-Type") == TEXT
    assert r.text == "Page not found"
    assert r.header_all("Set-Cookie") == []


@pytest.mark.parametrize("path, body, ctype", [
    ("/static/common/css/main.css", b"body{color:red}", "text/css"),  # customisation wins
    ("/static/common/js/page.js", b"console.log(1)", "text/javascript"),
    ("/static/img/logo.png", b"\x89PNG\r\n\x1a\nrest", "image/png"),
    ("/static/docs/", b"<p>docs</p>", "text/html"),
    ("/static/docs", b"<p>docs</p>", "text/html"),
    ("/static/common/%63ss/main.css", b"body{color:red}", "text/css"),
])
def test_static_files(files, path, body, ctype):
    c = files.start().client()
    r = c.get(path)
    assert (r.status, r.body) == (200, body)
    assert r.header("Content-Type") == ctype
    h = c.head(path)
    assert (h.status, h.body) == (200, b"")
    assert h.header("Content-Length") == str(len(body))


def test_static_falls_back_after_customisation_is_removed(files):
    srv = files.start()
    c = srv.client()
    assert c.get("/static/common/css/main.css").body == b"body{color:red}"
    srv.shell(f"rm {CUSTOM}/common/css/main.css")
    assert c.get("/static/common/css/main.css").body == b"body{color:black}"


@pytest.mark.parametrize("path", [
    "/static/missing.css",
    "/static/../korvane/vesk_web/secret.txt",
    "/static/common/../../../../etc/korvane/vesk_web/secret.txt",
    "/static/%2e%2e/%2e%2e/%2e%2e/etc/korvane/vesk_web/secret.txt",
    "/static/common%2f..%2f..%2fsecret.txt",
    "/static/common/css/main.css%00.png",
    "/static/escape/secret.txt",
    "/static/secret.txt",
])
def test_static_refuses_escapes(files, path):
    r = files.start().client().get(path)
    assert (r.status, r.body) == (404, b"")


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "PATCH"])
def test_static_other_methods_are_405(files, method):
    r = files.start().client().request(method, "/static/common/css/main.css", body=b"x")
    assert r.status == 405
    assert r.header("Content-Type") == TEXT
    assert r.text == "Method not allowed"
    assert r.header("Allow") is None


def test_session_cookie_on_static(files):
    srv = files.start()
    c = srv.client()
    # A cookie that is no session id is removed, even where the session is never read.
    r = c.get("/static/common/css/main.css", headers={"Cookie": "id=garbage"})
    assert r.status == 200
    [sc] = r.header_all("Set-Cookie")
    assert sc.startswith("id=; Path=/; Max-Age=0; Expires=")
    # A well-formed id the store does not know is left alone by a request that
    # does not read the session.
    r = c.get("/static/common/css/main.css", headers={"Cookie": "id=AAECAwQFBgcICQoLDA0ODw"})
    assert r.header_all("Set-Cookie") == []


LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) "
                  r"(vesk_web(::\w+)*): (.*)$")


@pytest.mark.parametrize("no_color", [None, "", "1"])
def test_log_line_format(files, no_color):
    srv = files.start(env={"NO_COLOR": no_color})
    srv.client().get("/static/common/css/main.css", headers={"Cookie": "id=garbage"})
    log = srv.log()
    colored = "\x1b[" in log
    assert colored == (not no_color)
    plain = re.sub(r"\x1b\[[0-9;]*m", "", log)
    lines = [l for l in plain.splitlines() if "session" in l]
    assert lines, log
    m = LINE.match(lines[0])
    assert m, lines[0]
    assert m.group(1) == " WARN"


@pytest.mark.parametrize("args, shows_debug", [([], False), (["-v"], False), (["-vv"], True),
                                               (["-v", "-v", "-v"], True)])
def test_verbosity_levels(files, args, shows_debug):
    srv = files.start(args=args, env={"NO_COLOR": "1"})
    srv.client().get("/static/%2e%2e/x")
    assert ("DEBUG vesk_web::web::static_files: Refused static path" in srv.log()) == shows_debug


@pytest.mark.parametrize("how", ["routed", "subnets"])
def test_address_filter_covers_static_but_not_the_fallback(files, how):
    if how == "routed":
        files.stub("ip", stdout="127.0.0.1 via 10.1.1.1 dev eth0 src 10.1.1.2 uid 0 \n")
        srv = files.start()
    else:
        srv = files.start(args=["--allowed-subnets", "10.0.0.0/8 192.168.0.0/16"])
    c = srv.client()
    r = c.get("/static/common/css/main.css", headers={"Cookie": "id=garbage"})
    assert r.status == 403
    assert r.text.startswith("Please connect from a private address (connected from 127.0.0.1, ")
    assert r.header_all("Set-Cookie") == []  # refused before the session layer
    # A wrong method is refused first too: the 405 only comes after the filter.
    assert c.post("/static/common/css/main.css").status == 403
    r = c.get("/nowhere")
    assert (r.status, r.text) == (404, "Page not found")


@pytest.mark.parametrize("method, path, status, text", [
    ("POST", "/", 405, "Method not allowed"),
    ("GET", "/login", 405, "Method not allowed"),
    ("DELETE", "/api/password", 405, "Method not allowed"),
    ("GET", "/logout/", 404, "Page not found"),
    ("GET", "/Logout", 404, "Page not found"),
    ("GET", "//", 404, "Page not found"),
])
def test_module_routes_wrong_method_or_path(device, method, path, status, text):
    r = device.start().client().request(method, path)
    assert (r.status, r.text) == (status, text)
    assert r.header("Content-Type") == TEXT
    assert r.header("Allow") is None


def test_head_is_answered_by_get(device):
    c = device.start().client()
    get, head = c.get("/"), c.head("/")
    assert get.status == head.status == 200
    assert head.body == b""
    assert head.header("Content-Type") == get.header("Content-Type")
    assert head.header("Content-Length") == str(len(get.body))


def _logged_in_client(device, srv):
    c = srv.client()
    r = c.post("/login", form={"password": "router pass"})
    assert (r.status, r.header("Location")) == (303, "/top")
    return c


@pytest.fixture
def with_password(device):
    import subprocess
    out = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=b"router pass",
                         capture_output=True, check=True)
    device.stub("get_pw_hash.sh", stdout=out.stdout.decode())
    return device


HIDDEN_CONNECTION = ('{"header_title": "T", "color": "", "side_menu": ['
                     '{"href_path": "./connection", "text": "", "icon_path": "", '
                     '"description": ""}]}')


@pytest.mark.parametrize("hidden, logged_in, method, path, status, location", [
    # A wrong method is answered only after the route's own layers let it through.
    (False, False, "POST", "/connection", 303, "/"),
    (False, True, "POST", "/connection", 405, None),
    (True, True, "POST", "/connection", 307, "/top"),
    (True, False, "POST", "/connection", 307, "/top"),  # the guard is outside the login check
    (False, False, "GET", "/api/connections/x/up", 405, None),  # REST: no login check
    (True, False, "GET", "/api/connections/x/up", 307, "/top"),
    (True, False, "GET", "/nowhere", 404, None),
])
def test_wrong_method_passes_the_route_layers(with_password, hidden, logged_in, method, path,
                                              status, location):
    if hidden:
        with_password.write("/etc/korvane/vesk_web/customize.json", HIDDEN_CONNECTION)
    srv = with_password.start()
    c = _logged_in_client(with_password, srv) if logged_in else srv.client()
    r = c.request(method, path)
    assert (r.status, r.header("Location")) == (status, location)
    if status == 405:
        assert r.text == "Method not allowed"


def test_refused_client_gets_403_before_405(device):
    srv = device.start(args=["--allowed-subnets", "192.0.2.0/24"])
    r = srv.client().post("/connection")
    assert r.status == 403
