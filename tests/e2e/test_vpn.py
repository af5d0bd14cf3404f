"""VPN page, its progress WebSocket, the page and REST set-ups and the
container start and stop, against the real binary: the set-up's lines reach
the browser's socket while the script runs, uploaded files land in the
OpenVPN directory under safe names only, and the multipart refusals."""

import asyncio
import select
import threading
import time

import pytest
import websockets

from fakedevice import browser
from fakedevice.http import tls_context
from netpages import (BOUNDARY, cells, content, logged_in, multipart, parse, token,
                      without_vpns)

VPN_DIR = "/etc/korvane/vesk_web/openvpn"
GO = "/var/vpn_test_go"


def headers(extra=None, boundary=BOUNDARY):
    h = {"Content-Type": f"multipart/form-data; boundary={boundary}"}
    h.update(extra or {})
    return h


def page_parts(**over):
    """The eight parts the page's form sends, user name and password chosen."""
    parts = {
        "setting_name": ("setting_name", "office"),
        "auth_type": ("auth_type", "userpass"),
        "conf": ("conf", "office.ovpn", b"client\nremote vpn.example 1194\n"),
        "username": ("username", "alice"),
        "password": ("password", "s3cret pw"),
        "cert": ("cert", "", b""),
        "key": ("key", "", b""),
        "key_pass": ("key_pass", ""),
    }
    for k, v in over.items():
        if v is None:
            parts.pop(k)
        else:
            parts[k] = v
    return list(parts.values())


@pytest.fixture
def vpn(device):
    return without_vpns(device)


def sees(srv, path):
    return srv.shell(f"test -e '{path}'", check=False).returncode == 0


def mode(srv, path):
    return srv.shell(f"stat -c %a '{path}'").stdout.strip()


def script_calls(device, *names):
    names = names or ("vpn_delete.sh", "vpn_setup.sh", "podman.sh")
    return [[c["name"]] + c["args"] for c in device.calls() if c["name"] in names]


def cookie(client):
    return "; ".join(f"{k}={v}" for k, v in client.cookies.items())


class PageSetup:
    """A browser's page set-up: the progress socket opened first, then the
    form posted from another thread, the socket read meanwhile."""

    def __init__(self, srv, client):
        self.srv = srv
        self.client = client
        self.loop = asyncio.new_event_loop()
        self.ws = None
        self.response = None
        self.thread = None

    def connect(self):
        url = f"wss://{self.srv.host}:{self.srv.port}/vpn_ws"

        async def open_socket():
            # The server reads nothing here, so it answers no keep-alive ping.
            return await websockets.connect(url, ssl=tls_context(), open_timeout=60,
                                            extra_headers={"Cookie": cookie(self.client)},
                                            ping_interval=None, close_timeout=5)

        async def settle():
            # Of two sockets, the server keeps the one it stored last and
            # drops the other: once one is dropped, the other is in its slot.
            pair = [await open_socket(), await open_socket()]
            closing = [asyncio.ensure_future(ws.wait_closed()) for ws in pair]
            done, _ = await asyncio.wait(closing, timeout=60,
                                         return_when=asyncio.FIRST_COMPLETED)
            assert len(done) == 1, "the server kept or dropped both sockets"
            for f in closing:
                f.cancel()
            dropped = pair[closing.index(done.pop())]
            assert dropped.close_rcvd is None, "the replaced socket got a Close"
            return pair[1 - pair.index(dropped)]
        self.ws = self.loop.run_until_complete(settle())
        return self

    def post(self, body):
        def run():
            self.response = self.client.post("/vpn_setup", body=body, headers=headers())
        self.thread = threading.Thread(target=run)
        self.thread.start()
        return self

    def recv(self, timeout=60):
        return self.loop.run_until_complete(asyncio.wait_for(self.ws.recv(), timeout))

    def finish(self, timeout=60):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the set-up never answered"
        return self.response

    def close(self):
        if self.ws is not None:
            self.loop.run_until_complete(self.ws.close())
        self.loop.close()


@pytest.fixture
def page_setup(vpn):
    started = []

    def make(srv, client):
        s = PageSetup(srv, client)
        started.append(s)
        return s.connect()
    yield make
    for s in started:
        s.close()


# --- page ----------------------------------------------------------------------

@pytest.mark.parametrize("info,address,setting,state,enabled", [
    ("", ";;;\n", "設定名： 未設定", "接続状態： 未接続", [False, False, False]),
    ("office\n", ";;;\n", "設定名： office", "接続状態： 未接続", [True, False, True]),
    ("  <b>office</b> \n", "10.8.0.6/24;10.8.0.1;;\n", "設定名： <b>office</b>",
     "接続状態： 接続中", [False, True, True]),
])
def test_page_states(vpn, info, address, setting, state, enabled):
    vpn.stub("vpn_info.sh", stdout=info)
    vpn.stub("get_address.sh", stdout=address)
    srv = vpn.start()
    r = logged_in(srv).get("/vpn")
    assert r.status == 200
    assert [c["args"] for c in vpn.calls("get_address.sh")] == [["tun0", "tun0"]]
    main = content(r.text)
    status = main.find("form", onsubmit="return onsubmitHandler()")
    assert [p.all_text() for p in status.find_all("p")] == [setting, state]
    row = status.find_all("tr")[1]
    expect = ["10.8.0.6", "255.255.255.0", "10.8.0.1"] if "接続中" in state else ["--"] * 3
    assert cells(row) == expect
    buttons = status.find_all("button")
    assert [(b.all_text(), b.get("formaction")) for b in buttons] == [
        ("接続", "./vpn_connect"), ("切断", "./vpn_disconnect"), ("設定を削除", "./vpn_delete")]
    assert ["disabled" not in b.attrs for b in buttons] == enabled
    for b, on, cls in zip(buttons, enabled, ["", "delete", "delete"]):
        assert b.get("class") == ("disabled" if not on else (cls or None))
    overlay = parse(r.text).find("div", id="vpn_progress_overlay")
    assert overlay.classes() == ["loading"]
    assert overlay.find("h3", id="vpn_progress_title").all_text() == "接続中..."
    form = main.find("form", action="./vpn_setup")
    assert (form.get("enctype"), form.get("class")) == ("multipart/form-data", "vpn_post")
    names = [e.get("name") for e in form.find_all() if e.get("name")]
    assert names == ["setting_name", "auth_type", "conf", "username", "password", "cert", "key",
                     "key_pass"]
    assert parse(r.text).find("script", src="../static/vpn/js/vpn.js") is not None


def test_page_fails_when_info_script_fails(vpn):
    vpn.stub("vpn_info.sh", stderr="no container\n", exit=3)
    r = logged_in(vpn.start()).get("/vpn")
    assert r.status == 500
    assert parse(r.text).find("pre").all_text() == (
        'Command ["vpn_info.sh"] failed with exit status: 3:\nstderr:\nno container\n\nstdout:\n')


@pytest.mark.parametrize("path,calls", [
    ("/vpn_connect", [["podman.sh", "start", "vesk_web_openvpn"]]),
    ("/vpn_disconnect", [["podman.sh", "stop", "vesk_web_openvpn"]]),
    ("/vpn_delete", [["vpn_delete.sh"]]),
])
def test_page_actions(vpn, path, calls):
    srv = vpn.start()
    c = logged_in(srv)
    vpn.clear_calls()
    r = c.post(path, form={})
    assert (r.status, r.header("Location")) == (303, "/vpn")
    assert script_calls(vpn) == calls
    vpn.stub("podman.sh", stderr="busy\n", exit=125)
    vpn.stub("vpn_delete.sh", stderr="busy\n", exit=125)
    r = c.post(path, form={})
    assert r.status == 500 and "failed with exit status: 125" in parse(r.text).find("pre").all_text()


def test_pages_and_socket_need_login(vpn):
    srv = vpn.start()
    c = srv.client()
    for method, path in [("GET", "/vpn"), ("GET", "/vpn_ws"), ("POST", "/vpn_setup"),
                         ("POST", "/vpn_connect"), ("POST", "/vpn_disconnect"),
                         ("POST", "/vpn_delete")]:
        r = c.request(method, path, body=multipart(page_parts()), headers=headers())
        assert (r.status, r.header("Location")) == (303, "/"), path
    assert script_calls(vpn) == []


def test_socket_route_refuses_plain_requests(vpn):
    srv = vpn.start()
    r = logged_in(srv).get("/vpn_ws")
    assert (r.status, r.text) == (400, "Connection header did not include 'upgrade'")


# --- page set-up over the progress socket ---------------------------------------

def test_page_setup_streams_lines_while_the_script_runs(vpn, page_setup):
    vpn.stub("vpn_setup.sh", steps=[{"stdout": "starting\n"}, {"wait_file": GO},
                                    {"stderr": "warning: cipher\n"}, {"stdout": "done"}], exit=1)
    srv = vpn.start(args=["-vvvvvvv"])
    c = logged_in(srv)
    s = page_setup(srv, c).post(multipart(page_parts()))
    assert s.recv() == "starting\n"
    # The script waits for us: the first line came while it still ran.
    assert s.thread.is_alive()
    srv.shell(f"touch {GO}")
    # Standard error and standard output alike; their relative order is the
    # pipes' business.
    assert sorted([s.recv(), s.recv()]) == ["done", "warning: cipher\n"]
    with pytest.raises(websockets.ConnectionClosed) as closed:
        s.recv()
    assert closed.value.rcvd.code == 1005  # a Close without a code
    r = s.finish()
    # The script's exit status is not judged.
    assert (r.status, r.body) == (200, b"")
    assert script_calls(vpn) == [
        ["vpn_delete.sh"],
        ["vpn_setup.sh", "office", "userpass", "office.ovpn", "--user", "alice", "--password",
         "s3cret pw"]]
    assert vpn.read(VPN_DIR + "/office.ovpn") == "client\nremote vpn.example 1194\n"
    assert (mode(srv, VPN_DIR), mode(srv, VPN_DIR + "/office.ovpn")) == ("700", "600")
    assert "s3cret pw" not in srv.log() and "vpn_setup.sh" in srv.log()


def test_page_setup_with_certificate_auth(vpn, page_setup):
    srv = vpn.start()
    s = page_setup(srv, logged_in(srv)).post(multipart(page_parts(
        auth_type=("auth_type", "cert"),
        key=("key", "client.key", b"-----BEGIN PRIVATE KEY-----\n"))))
    with pytest.raises(websockets.ConnectionClosed):
        s.recv()
    assert s.finish().status == 200
    # The empty cert input and the empty key_pass are left out.
    assert script_calls(vpn, "vpn_setup.sh") == [
        ["vpn_setup.sh", "office", "cert", "office.ovpn", "--key", "client.key"]]
    assert srv.shell(f"ls {VPN_DIR}").stdout.split() == ["client.key", "office.ovpn"]
    assert mode(srv, VPN_DIR + "/client.key") == "600"


def test_newer_socket_replaces_the_older_one(vpn, page_setup):
    vpn.stub("vpn_setup.sh", stdout="hello\n")
    srv = vpn.start()
    c = logged_in(srv)
    first = page_setup(srv, c)
    second = page_setup(srv, c)
    with pytest.raises(websockets.ConnectionClosed) as closed:
        first.recv()
    assert closed.value.rcvd is None  # dropped without a closing handshake
    second.post(multipart(page_parts()))
    assert second.recv() == "hello\n"
    assert second.finish().status == 200


def test_page_setup_answers_without_waiting_for_the_browsers_close(vpn, page_setup):
    vpn.stub("vpn_setup.sh", stdout="hello\n")
    srv = vpn.start()
    s = page_setup(srv, logged_in(srv))
    # A browser that reads nothing more: it never answers the server's Close.
    s.ws.transport.pause_reading()
    raw = s.ws.transport.get_extra_info("socket")
    r = s.post(multipart(page_parts())).finish()
    assert (r.status, r.body) == (200, b"")
    # The set-up answered while the closing handshake still waits for us:
    # the server has not given up on the connection.
    poller = select.poll()
    poller.register(raw.fileno(), select.POLLRDHUP)
    assert poller.poll(0) == []
    s.ws.transport.resume_reading()
    assert s.recv() == "hello\n"
    with pytest.raises(websockets.ConnectionClosed) as closed:
        s.recv()
    assert closed.value.rcvd.code == 1005


def test_page_setup_without_socket_keeps_the_files(vpn):
    srv = vpn.start()
    r = logged_in(srv).post("/vpn_setup", body=multipart(page_parts()), headers=headers())
    assert (r.status, r.json()) == (500, {"error": "websocket does not exist."})
    assert script_calls(vpn) == [["vpn_delete.sh"]]
    assert sees(srv, VPN_DIR + "/office.ovpn")


@pytest.mark.parametrize("over,error", [
    ({"auth_type": ("auth_type", "token")}, "Bad auth_type token"),
    ({"conf": ("conf", None, b"x")}, "Config file name is none"),
    ({"auth_type": ("auth_type", "cert"), "cert": ("cert", None, b"pem")},
     "Cert file name is none."),
])
def test_page_setup_failures_remove_the_directory(vpn, over, error):
    srv = vpn.start()
    r = logged_in(srv).post("/vpn_setup", body=multipart(page_parts(**over)), headers=headers())
    assert (r.status, r.json()) == (500, {"error": error})
    assert script_calls(vpn) == [["vpn_delete.sh"]]
    assert not sees(srv, VPN_DIR)


def test_page_setup_stops_when_the_old_setting_cannot_be_deleted(vpn):
    vpn.stub("vpn_delete.sh", stderr="gone\n", exit=2)
    srv = vpn.start()
    r = logged_in(srv).post("/vpn_setup", body=multipart(page_parts()), headers=headers())
    assert (r.status, r.json()) == (500, {"error": (
        'Command ["vpn_delete.sh"] failed with exit status: 2:\nstderr:\ngone\n\nstdout:\n')})
    assert script_calls(vpn) == [["vpn_delete.sh"]]
    assert not sees(srv, VPN_DIR)


# --- REST set-up ------------------------------------------------------------------

REST_CASES = [
    # (parts, vpn_setup.sh arguments after the name, files saved)
    ([("setting_name", "home"), ("conf", "home.ovpn", b"conf"), ("auth_type", "userpass"),
      ("username", ""), ("password", "pw-Zq81")],
     ["home", "userpass", "home.ovpn", "--user", "", "--password", "pw-Zq81", "--quiet"],
     ["home.ovpn"]),
    ([("setting_name", "home"), ("conf", "home.ovpn", b"conf"), ("auth_type", "cert")],
     ["home", "cert", "home.ovpn", "--quiet"], ["home.ovpn"]),
    ([("setting_name", "home"), ("conf", "home.ovpn", b"conf"), ("auth_type", "cert"),
      ("cert", "c.crt", b"crt"), ("key", "c.key", b"key"), ("key_pass", ""),
      ("key_pass", "kp-Zq82"), ("ignored", "x")],
     ["home", "cert", "home.ovpn", "--cert", "c.crt", "--key", "c.key", "--askpass", "kp-Zq82",
      "--quiet"], ["c.crt", "c.key", "home.ovpn"]),
    ([("setting_name", "home"), ("conf", "home.ovpn", b"conf"), ("auth_type", "cert"),
      ("cert", "empty.crt", b""), ("key_pass", "")],
     ["home", "cert", "home.ovpn", "--askpass", "", "--quiet"], ["home.ovpn"]),
]


@pytest.mark.parametrize("parts,args,files", REST_CASES)
def test_rest_setup(vpn, parts, args, files):
    srv = vpn.start(args=["-vvvvvvv"])
    vpn.stub("vpn_setup.sh", stdout="ignored output\n")
    r = srv.client().post("/api/vpn/openvpn", body=multipart(parts),
                          headers=headers(token(vpn, "VpnAdmin")))
    assert (r.status, r.body) == (200, b"")
    assert script_calls(vpn) == [["vpn_delete.sh"], ["vpn_setup.sh"] + args]
    listing = srv.shell(f"ls {VPN_DIR}").stdout.split()
    assert listing == files
    assert "Zq8" not in srv.log() and "vpn_setup.sh" in srv.log()


@pytest.mark.parametrize("parts,error", [
    ([("setting_name", "h"), ("conf", "h.ovpn", b"c"), ("auth_type", "Cert")],
     "Bad auth_type Cert."),
    ([("setting_name", "h"), ("conf", "h.ovpn", b"c"), ("auth_type", "userpass"),
      ("username", "u")], "password is required."),
    ([("setting_name", "h"), ("conf", "h.ovpn", b"c"), ("auth_type", "userpass"),
      ("password", "p")], "username is required."),
    ([("setting_name", "h"), ("conf", "h.ovpn", b"c"), ("auth_type", "cert"),
      ("key", None, b"k")], "Key file name is none."),
])
def test_rest_setup_failures_remove_the_directory(vpn, parts, error):
    srv = vpn.start()
    r = srv.client().post("/api/vpn/openvpn", body=multipart(parts),
                          headers=headers(token(vpn, "VpnAdmin")))
    assert (r.status, r.json()) == (500, {"error": error})
    assert script_calls(vpn) == [["vpn_delete.sh"]]
    assert not sees(srv, VPN_DIR)


def test_rest_setup_script_failure_keeps_the_files(vpn):
    vpn.stub("vpn_setup.sh", stderr="bad config\n", exit=4)
    srv = vpn.start()
    parts = [("setting_name", "h"), ("conf", "h.ovpn", b"c"), ("auth_type", "userpass"),
             ("username", "u"), ("password", "hunter2")]
    r = srv.client().post("/api/vpn/openvpn", body=multipart(parts),
                          headers=headers(token(vpn, "VpnAdmin")))
    assert r.status == 500
    assert r.json()["error"] == (
        'Command ["vpn_setup.sh", "h", "userpass", "h.ovpn", "--user", "u", "--password", "***", '
        '"--quiet"] failed with exit status: 4:\nstderr:\nbad config\n\nstdout:\n')
    assert sees(srv, VPN_DIR + "/h.ovpn")


# --- refusals -----------------------------------------------------------------------

GOOD_REST = [("setting_name", "h"), ("conf", "h.ovpn", b"c"), ("auth_type", "cert")]

REFUSALS = [
    # (route, body, content type boundary, status, text)
    ("rest", [("setting_name", "h"), ("conf", "h.ovpn", b"x" * 1048577), ("auth_type", "cert")],
     BOUNDARY, 413, "field 'conf' is larger than 1048576 bytes"),
    ("page", page_parts(password=("password", "p" * 1048577)), BOUNDARY, 413,
     "field 'password' is larger than 1048576 bytes"),
    ("rest", [("setting_name", "h"), ("auth_type", "cert")], BOUNDARY, 400,
     "field 'conf' is required"),
    ("page", page_parts(key_pass=None), BOUNDARY, 400, "field 'key_pass' is required"),
    ("rest", GOOD_REST, None, 400, "Invalid `boundary` for `multipart/form-data` request"),
    ("page", page_parts(), "", 400, "Invalid `boundary` for `multipart/form-data` request"),
    ("rest", [("setting_name", b"h\xff"), ("conf", "h.ovpn", b"c"), ("auth_type", "cert")],
     BOUNDARY, 400, "field 'setting_name' has the wrong type: expected text, found bytes that "
                    "are not valid UTF-8"),
    ("rest", GOOD_REST[:1], "other", 400,
     "Error parsing `multipart/form-data` request: no boundary found"),
]


@pytest.mark.parametrize("route,parts,boundary,status,text", REFUSALS)
def test_multipart_refusals(vpn, route, parts, boundary, status, text):
    srv = vpn.start()
    body = multipart(parts)
    if boundary is None:
        h = {"Content-Type": "application/x-www-form-urlencoded"}
    elif boundary == "":
        h = {"Content-Type": "multipart/form-data"}
    else:
        h = headers(boundary=boundary)
    if route == "rest":
        r = srv.client().post("/api/vpn/openvpn", body=body, headers={**h, **token(vpn, "VpnAdmin")})
    else:
        r = logged_in(srv).post("/vpn_setup", body=body, headers=h)
    assert (r.status, r.text) == (status, text)
    assert r.header("Content-Type").startswith("text/plain")
    assert script_calls(vpn) == []  # refused before anything ran


UNSAFE_NAMES = ["../escape.ovpn", "../../../../etc/passwd", "sub/dir.ovpn", "-rf", ".hidden",
                "a..b", "tab\there", ""]


# An empty cert name on the REST route means no cert: that part is skipped.
@pytest.mark.parametrize("route,name", [("page", n) for n in UNSAFE_NAMES] +
                         [("rest", n) for n in UNSAFE_NAMES if n])
def test_unsafe_file_names_are_refused(vpn, route, name):
    srv = vpn.start()
    if route == "rest":
        parts = [("setting_name", "h"), ("conf", "ok.ovpn", b"c"), ("auth_type", "cert"),
                 ("cert", name, b"pem")]
        r = srv.client().post("/api/vpn/openvpn", body=multipart(parts),
                              headers=headers(token(vpn, "VpnAdmin")))
    else:
        r = logged_in(srv).post("/vpn_setup", body=multipart(page_parts(conf=("conf", name, b"c"))),
                                headers=headers())
    assert r.status == 500
    message = r.json()["error"]
    assert message.startswith("Invalid file name "), message
    assert script_calls(vpn, "vpn_setup.sh") == []
    assert not sees(srv, VPN_DIR)
    assert not sees(srv, "/etc/korvane/vesk_web/escape.ovpn")
    assert not vpn.path("/etc/passwd").exists()  # nothing written over it


# --- REST control routes ---------------------------------------------------------------

@pytest.mark.parametrize("method,path,calls", [
    ("POST", "/api/vpn/up", [["podman.sh", "start", "vesk_web_openvpn"]]),
    ("POST", "/api/vpn/down", [["podman.sh", "stop", "vesk_web_openvpn"]]),
    ("DELETE", "/api/vpn/openvpn", [["vpn_delete.sh"]]),
])
def test_rest_control(vpn, method, path, calls):
    srv = vpn.start()
    # Without credentials nothing happens.
    r = srv.client().request(method, path)
    assert (r.status, r.json()) == (401, {"error": "No auth found"})
    r = srv.client().request(method, path, headers=token(vpn, "NetworkAdmin"))
    assert r.status == 401
    assert script_calls(vpn) == []
    r = srv.client().request(method, path, headers=token(vpn, "VpnAdmin"))
    assert (r.status, r.body) == (200, b"")
    # The page's own session passes too.
    r = logged_in(srv).request(method, path)
    assert r.status == 200
    assert script_calls(vpn) == calls * 2
    vpn.stub("podman.sh", stderr="no such container\n", exit=125)
    vpn.stub("vpn_delete.sh", stderr="no such container\n", exit=125)
    r = srv.client().request(method, path, headers=token(vpn, "VpnAdmin"))
    assert r.status == 500 and "failed with exit status: 125" in r.json()["error"]


# --- browser ----------------------------------------------------------------------------

def test_page_setup_in_browser(vpn, tmp_path_factory):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    vpn.stub("vpn_setup.sh", steps=[{"stdout": "Generating configuration\n"},
                                    {"stdout": "Container vesk_web_openvpn created\n"},
                                    {"wait_file": GO},
                                    {"stdout": "Done\n"}])
    srv = vpn.start()
    shots = tmp_path_factory.mktemp("shots")
    conf = shots / "office.ovpn"
    conf.write_text("client\n")
    progress_shot = shots / "vpn_progress.png"
    job = {}

    def run():
        job["out"] = browser.run_page(None, [
            {"goto": srv.base_url + "/"},
            {"fill": ["#password", "correct horse"]},
            {"click": "button[type=submit]"},
            {"wait_url": "/top"},
            {"viewport": [390, 844]},
            {"goto": srv.base_url + "/vpn"},
            {"screenshot": str(shots / "vpn_390.png")},
            {"viewport": [1366, 768]},
            {"goto": srv.base_url + "/vpn"},
            {"screenshot": str(shots / "vpn_1366.png")},
            {"select": ["#auth_type", "cert"]},
            {"screenshot": str(shots / "vpn_cert_1366.png")},
            {"select": ["#auth_type", "userpass"]},
            {"fill": ["#setting_name", "office"]},
            {"fill": ["#username", "alice"]},
            {"fill": ["#password", "pw"]},
            {"upload": ["#conf", str(conf)]},
            {"click": "form.vpn_post button[type=submit]"},
            {"wait_text": ["#vpn_progress_text", "Container vesk_web_openvpn created"]},
            {"eval": "document.getElementById('vpn_progress_close').disabled"},
            {"screenshot": str(progress_shot)},
            {"wait_text": ["#vpn_progress_text", "Done"]},
            {"wait_for": "#vpn_progress_close:not([disabled])"},
            {"eval": "document.getElementById('vpn_progress_text').innerText"},
            {"screenshot": str(shots / "vpn_done.png")},
            {"viewport": [390, 844]},
            {"screenshot": str(shots / "vpn_done_390.png")},
        ], timeout_ms=60000, timeout=300)

    t = threading.Thread(target=run)
    t.start()
    # The script holds after its second line until the browser has shown it.
    deadline = time.time() + 240
    while not progress_shot.exists() and t.is_alive() and time.time() < deadline:
        time.sleep(0.1)
    srv.shell(f"touch {GO}")
    t.join(300)
    out = job["out"]
    print("screenshots in", shots)
    assert "error" not in out, out.get("error")
    assert out["page_errors"] == []
    # While the script still ran, the lines were there and the overlay stayed.
    assert out["results"][0] is True
    assert out["results"][1].split("\n")[:3] == [
        "Generating configuration", "Container vesk_web_openvpn created", "Done"]
    assert script_calls(vpn, "vpn_setup.sh") == [
        ["vpn_setup.sh", "office", "userpass", "office.ovpn", "--user", "alice", "--password",
         "pw"]]
