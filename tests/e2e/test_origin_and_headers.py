"""What the web layer does for every route alike: a logged-in session acts only
for pages of the server's own origin, every answer carries the security
fields, and a path parameter that is no UTF-8 text never reaches a handler.
Over HTTP/1.1 and HTTP/2 (prior knowledge over TLS)."""

import base64
import os
import socket
import ssl

import h2.config
import h2.connection
import h2.errors
import h2.events
import pytest
import websockets

from fakedevice import free_port
from fakedevice import ws
from fakedevice.http import Client, tls_context
from netpages import PASSWORD, TOKENS, logged_in, registered, token

FOREIGN = "Request from a foreign origin refused"
SECURITY_FIELDS = {
    "x-content-type-options": "nosniff",
    "x-frame-options": "DENY",
    "content-security-policy": "frame-ancestors 'none'",
    "referrer-policy": "same-origin",
}


def h2_request(server, method, path, headers=(), body=b"", authority=None):
    """One request with HTTP/2 prior knowledge; (status, headers, body), the
    status None and the headers [("reset", code)] when the stream was reset."""
    raw = socket.create_connection((server.host, server.port), timeout=30)
    with tls_context().wrap_socket(raw, server_hostname="localhost") as sock:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=True, validate_outbound_headers=False))
        conn.initiate_connection()
        if authority is None:
            authority = f"{server.host}:{server.port}"
        head = [(":method", method), (":path", path), (":scheme", "https")]
        if authority:  # "": none at all
            head.append((":authority", authority))
        conn.send_headers(1, head + list(headers), end_stream=not body)
        if body:
            conn.send_data(1, body, end_stream=True)
        sock.sendall(conn.data_to_send())
        status, fields, out = None, [], b""
        while True:
            data = sock.recv(65536)
            assert data, "connection closed before the response ended"
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    fields = [(k.decode(), v.decode()) for k, v in ev.headers]
                    status = int(dict(fields)[":status"])
                elif isinstance(ev, h2.events.DataReceived):
                    out += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    return status, fields, out
                elif isinstance(ev, h2.events.StreamReset):
                    return None, [("reset", ev.error_code)], out
            sock.sendall(conn.data_to_send())


def cookie_of(client):
    return "; ".join(f"{k}={v}" for k, v in client.cookies.items())


def token_ids(device):
    return sorted(os.listdir(device.path(TOKENS))) if device.exists(TOKENS) else []


@pytest.fixture
def dev(device):
    registered(device)
    device.stub("reset_default.sh", stdout="wiped\n")
    device.stub("register_password.sh")
    return device


# --- foreign origins ---------------------------------------------------------

# What a page of another origin could make a logged-in browser do: a page form,
# a REST call by the cookie (the token it makes would be the attacker's), the
# password registration, and the factory reset's WebSocket.
ACTIONS = {
    "form": dict(method="POST", path="/container_start", form={"name": "web"}),
    "rest": dict(method="POST", path="/api/tokens/4f1c0de0-0000-4000-8000-000000000001",
                 body="", headers={"Content-Type": "text/plain"}),
    "rest delete": dict(method="DELETE", path="/api/tokens/kept"),
    "register": dict(method="POST", path="/register_password",
                     form={"password": "n3w password", "password_confirm": "n3w password"}),
}


def nothing_ran(device, tokens_before):
    assert device.calls("podman.sh") == []
    assert device.calls("register_password.sh") == []
    assert token_ids(device) == tokens_before


@pytest.mark.parametrize("action", ACTIONS)
def test_foreign_origin_is_refused_for_a_session(dev, action):
    dev.write(f"{TOKENS}/kept.token", '{"permissions":["Admin"]}')
    srv = dev.start()
    c = logged_in(srv)
    before = token_ids(dev)
    a = dict(ACTIONS[action])
    headers = dict(a.pop("headers", {}))
    # Another port of the same address is another origin, though the same site.
    for origin in (f"https://{srv.host}:{free_port()}", "null", f"http://{srv.host}:{srv.port}"):
        r = c.request(a["method"], a["path"], headers={**headers, "Origin": origin},
                      **{k: v for k, v in a.items() if k in ("form", "body")})
        assert r.status == 403, (origin, r)
        assert FOREIGN in r.text
        nothing_ran(dev, before)
    # The session is still logged in: only the request was refused.
    assert c.get("/top").status == 200


def test_foreign_origin_is_refused_for_a_session_over_http2(dev):
    srv = dev.start()
    c = logged_in(srv)
    path = "/api/tokens/4f1c0de0-0000-4000-8000-000000000002"
    before = token_ids(dev)
    status, _, body = h2_request(srv, "POST", path, [("cookie", cookie_of(c)),
                                                     ("origin", f"https://{srv.host}:1")])
    assert (status, FOREIGN in body.decode()) == (403, True)
    assert token_ids(dev) == before
    status, _, _ = h2_request(srv, "POST", path, [("cookie", cookie_of(c)),
                                                  ("origin", f"https://{srv.host}:{srv.port}")])
    assert status == 200
    assert token_ids(dev) == sorted(before + [path.rsplit("/", 1)[1] + ".token"])


# HTTP/2 names the server twice, in :authority and in a host field: a request
# whose two names disagree is refused before any handler, whichever of them
# the Origin check would have read; two that agree are served, and the check
# then holds against the name they share.
def test_host_field_and_authority_must_name_one_server(dev):
    srv = dev.start()
    c = logged_in(srv)
    own, port = f"{srv.host}:{srv.port}", srv.port
    refused = [
        (own, "evil.example", "https://evil.example", None),
        (own, f"evil.example:{port}", f"https://evil.example:{port}", None),
        (own, f"{srv.host}:1", f"https://{srv.host}:1", None),
        (f"evil.example:{port}", own, f"https://{own}", None),
        (f"localhost:{port}", f"localhost:{port}@evil.example", f"https://localhost:{port}", None),
    ]
    served = [
        (own, own, f"https://{own}", 200),
        (f"localhost:{port}", f"LocalHost:{port}", f"https://localhost:{port}", 200),
        ("localhost", "localhost:443", None, 200),
        ("localhost:0443", "localhost", None, 200),
        (own, own, "https://evil.example", 403),
        (own, own, f"https://{srv.host}:1", 403),
        ("", own, f"https://{own}", 200),
    ]
    for i, (authority, host, origin, expected) in enumerate(refused + served):
        path = f"/api/tokens/4f1c0de0-0000-4000-8000-1000000000{i:02}"
        before = token_ids(dev)
        headers = [("cookie", cookie_of(c)), ("host", host)]
        if origin:
            headers.append(("origin", origin))
        status, fields, body = h2_request(srv, "POST", path, headers, authority=authority)
        case = (authority, host, origin)
        if i < len(refused):
            reset = dict(fields).get("reset")
            assert status == 400 or reset == h2.errors.ErrorCodes.PROTOCOL_ERROR, (case, fields)
            assert token_ids(dev) == before, case
        elif expected == 403:
            assert (status, FOREIGN in body.decode()) == (403, True), case
            assert token_ids(dev) == before, case
        else:
            assert status == 200, (case, status, body)
            assert token_ids(dev) == sorted(before + [path.rsplit("/", 1)[1] + ".token"]), case


def http1_outcome(server, version, host):
    """"served" or "closed" (unanswered) for a GET with that Host field."""
    raw = socket.create_connection((server.host, server.port), timeout=30)
    reply = b""
    with tls_context().wrap_socket(raw, server_hostname="localhost") as sock:
        sock.sendall(f"GET /nowhere HTTP/{version}\r\nHost: {host}\r\n"
                     "Connection: close\r\n\r\n".encode())
        try:
            while chunk := sock.recv(65536):
                reply += chunk
        except (ssl.SSLError, ConnectionResetError):
            pass
    if not reply:
        return "closed"
    assert reply.startswith(f"HTTP/{version} 404".encode()), (host, reply[:100])
    return "served"


def http2_outcome(server, authority, host):
    """"served" or "reset" (PROTOCOL_ERROR) for a GET with that :authority
    and host field (None: not sent)."""
    headers = [] if host is None else [("host", host)]
    status, fields, _ = h2_request(server, "GET", "/nowhere", headers,
                                   authority="" if authority is None else authority)
    if status is None:
        assert fields == [("reset", h2.errors.ErrorCodes.PROTOCOL_ERROR)], (authority, host)
        return "reset"
    assert status == 404, (authority, host, status)
    return "served"


# A request names its server by host (RFC 3986 3.2.2): a name or IPv4 address,
# or in brackets an IPv6 address or a future literal; and an https URI has a
# host (RFC 9110 4.2.2). A Host or :authority naming none (empty, a port
# alone) counts as no field: HTTP/1.1 closes the connection unanswered as for
# a missing Host, HTTP/1.0 serves the request as without one, HTTP/2 resets the
# stream as for one naming no server. Brackets holding anything else, a port
# above 65535 (it names no server) and user info (RFC 9110 4.2.4) make a bad
# host, refused on every version. Every form a client sends is served.
NO_HOST = ["", ":", ":443"]
BAD_HOST = ["[zz]", "[zz]:443", "[v1]", "[::1::2]", "[1:2:3:4:5:6:7:8:9]", "[::1.2.3]",
            "[fe80::1%25eth0]", "localhost:65536", "localhost:0065536", "[::1]:99999",
            "a@localhost", "a:b@localhost:443"]
GOOD_HOST = ["localhost", "localhost:58080", "192.168.0.1", "[::1]", "[::1]:443",
             "[::ffff:192.0.2.1]", "[FE80::1]", "[v1.x]", "[V7.a:b]:8443", "xn--wgv71a119e.jp",
             "gw.example.", "GW.EXAMPLE", "LocalHost:0443", "gw:", "localhost:65535",
             "localhost:000065535", "[::1]:8443", "192.168.0.1:443"]


@pytest.mark.parametrize("protocol", ["HTTP/1.1", "HTTP/1.0", "HTTP/2 :authority",
                                      "HTTP/2 host"])
def test_a_host_that_names_no_server(device, protocol):
    srv = device.start()
    expected = {
        "HTTP/1.1": ("closed", "closed", "served"),
        "HTTP/1.0": ("served", "closed", "served"),
        "HTTP/2 :authority": ("reset", "reset", "served"),
        "HTTP/2 host": ("reset", "reset", "served"),
    }[protocol]
    outcome = {
        "HTTP/1.1": lambda h: http1_outcome(srv, "1.1", h),
        "HTTP/1.0": lambda h: http1_outcome(srv, "1.0", h),
        # "": no :authority at all, the missing case itself.
        "HTTP/2 :authority": lambda h: http2_outcome(srv, h, None),
        "HTTP/2 host": lambda h: http2_outcome(srv, None, h),
    }[protocol]
    got = {h: outcome(h) for h in NO_HOST + BAD_HOST + GOOD_HOST}
    want = {**{h: expected[0] for h in NO_HOST}, **{h: expected[1] for h in BAD_HOST},
            **{h: expected[2] for h in GOOD_HOST}}
    assert {h: o for h, o in got.items() if o != want[h]} == {}
    assert srv.proc.poll() is None



def test_foreign_origin_cannot_open_the_reset_websocket(dev):
    srv = dev.start()
    c = logged_in(srv)
    with pytest.raises(websockets.InvalidStatusCode) as refused:
        ws.session(srv, "/settings_reset_default_ws", c,
                   headers={"Origin": f"https://{srv.host}:{free_port()}"})
    assert refused.value.status_code == 403
    assert dev.calls("reset_default.sh") == []
    # The server's own page opens it.
    messages, _ = ws.session(srv, "/settings_reset_default_ws", c,
                             headers={"Origin": f"https://{srv.host}:{srv.port}"})
    assert messages[0] == "wiped\n"


@pytest.mark.parametrize("how", ["own origin", "no origin", "bearer", "basic"])
def test_own_origin_scripts_and_credentials_still_act(dev, how):
    dev.write(f"{TOKENS}/kept.token", '{"permissions":["Admin"]}')
    srv = dev.start()
    foreign = {"Origin": f"https://{srv.host}:{free_port()}"}
    if how == "own origin":
        c, headers = logged_in(srv), {"Origin": f"https://{srv.host}:{srv.port}"}
    elif how == "no origin":
        c, headers = logged_in(srv), {}
    elif how == "bearer":
        c, headers = srv.client(), {**foreign, **token(dev, "Admin", "ContainerAdmin")}
    else:
        basic = base64.b64encode(f"admin:{PASSWORD}".encode()).decode()
        c, headers = srv.client(), {**foreign, "Authorization": "Basic " + basic}
    r = c.post("/api/tokens/4f1c0de0-0000-4000-8000-000000000003", headers=headers)
    assert r.status == 200, r
    r = c.post("/api/containers/web/start", headers=headers)
    assert r.status == 200, r
    assert [x["args"] for x in dev.calls("podman.sh")] == [["start", "web"]]
    if how in ("own origin", "no origin"):
        r = c.post("/container_start", form={"name": "web"}, headers=headers)
        assert (r.status, r.header("Location")) == (303, "/container")
        # Reading from anywhere stays as it was.
        assert c.get("/top", headers=foreign).status == 200


def test_same_origin_on_an_ipv6_literal(dev):
    srv = dev.start(listen="[::]:{port}")
    port = srv.port
    c = Client("::1", port)
    r = c.post("/login", form={"password": PASSWORD})
    assert (r.status, r.header("Location")) == (303, "/top")
    r = c.post("/container_start", form={"name": "web"},
               headers={"Origin": f"https://[::1]:{port}"})
    assert (r.status, r.header("Location")) == (303, "/container")
    r = c.post("/container_start", form={"name": "web"},
               headers={"Origin": f"https://[::2]:{port}"})
    assert r.status == 403
    assert len(dev.calls("podman.sh")) == 1
    assert srv.proc.poll() is None


def test_a_browser_acts_through_the_servers_own_pages(dev):
    """Chromium sends Origin with every form POST, fetch and WebSocket: the
    server's own pages go on working."""
    from fakedevice import browser
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    srv = dev.start()
    out = browser.run_page(None, [
        {"goto": srv.base_url + "/"},
        {"fill": ["#password", PASSWORD]},
        {"click": "button[type=submit]"},
        {"wait_url": "/top"},
        {"eval": "fetch('/api/tokens/4f1c0de0-0000-4000-8000-000000000004', {method: 'POST'})"
                 ".then(r => r.status)"},
        {"eval": "new Promise(done => {"
                 " const w = new WebSocket('wss://' + location.host + '/settings_reset_default_ws');"
                 " w.onmessage = e => { done(e.data); w.close(); };"
                 " w.onerror = () => done('failed'); })"},
        {"eval": "(() => { const f = document.createElement('form');"
                 " f.method = 'post'; f.action = '/container_start';"
                 " const i = document.createElement('input'); i.name = 'name'; i.value = 'web';"
                 " f.appendChild(i); document.body.appendChild(f); f.submit(); return 1; })()"},
        {"wait_url": "/container"},
    ])
    assert "error" not in out, out.get("error")
    assert out["results"][:2] == [200, "wiped\n"]
    assert ["start", "web"] in [c["args"] for c in dev.calls("podman.sh")]


# --- security fields -----------------------------------------------------------

def assert_security_fields(headers, what):
    fields = {}
    for k, v in headers:
        fields.setdefault(k.lower(), []).append(v)
    for name, value in SECURITY_FIELDS.items():
        assert fields.get(name) == [value], (what, name, fields)
    assert "strict-transport-security" not in fields, what


def test_every_answer_carries_the_security_fields(dev):
    dev.stub("podman.sh", exit=1, stderr="engine down\n")
    srv = dev.start()
    c = logged_in(srv)
    cookie = cookie_of(c)
    answers = [
        ("GET", "/", False),                   # login page: HTML
        ("GET", "/top", True),                 # a page behind the login
        ("GET", "/container", True),           # the shared error page (500)
        ("GET", "/nowhere", False),            # 404 of the fallback
        ("POST", "/top", True),                # 405
        ("GET", "/logout", False),             # redirect
        ("GET", "/static/nat/images/icon_nat.png", False),
        ("GET", "/static/missing.css", False),
        ("GET", "/api/tokens", False),         # 401 JSON
        ("HEAD", "/", False),
    ]
    for method, path, with_cookie in answers:
        headers = {"Cookie": cookie} if with_cookie else {}
        r = c.request(method, path, headers=headers, cookies=False)
        assert_security_fields(r.headers, f"HTTP/1.1 {method} {path} {r.status}")
        h2_headers = [("cookie", cookie)] if with_cookie else []
        status, fields, _ = h2_request(srv, method, path, h2_headers)
        assert status == r.status, (method, path)
        assert_security_fields(fields, f"HTTP/2 {method} {path} {status}")
    # A streamed body writes its head apart from the rest.
    r = c.post("/api/reset_default", headers=token(dev, "ResetDefault"), cookies=False)
    assert r.header("Transfer-Encoding") == "chunked"
    assert_security_fields(r.headers, "streamed")
    status, fields, _ = h2_request(srv, "POST", "/api/reset_default",
                                   list(token(dev, "ResetDefault").items()))
    assert status == 200
    assert_security_fields([(k, v) for k, v in fields], "streamed over HTTP/2")
    # The plain side of the port redirects with them too, and without HSTS.
    r = Client(srv.host, srv.port, tls=False).get("/top?x=1")
    assert (r.status, r.header("Location")) == (308, f"https://{srv.host}:{srv.port}/top?x=1")
    assert_security_fields(r.headers, "plain redirect")


# --- path parameters that are no UTF-8 -----------------------------------------

# With a body that the handler would take, so that only the path stops it.
DHCP = b'{"start_addr":"192.168.1.10","end_addr":"192.168.1.20"}'
BAD_PARAMS = [
    ("POST", "/api/nat/%FF", "interface", "nat_setup.sh", None),
    ("DELETE", "/api/nat/%C0%AF", "interface", "nat_delete.sh", None),
    ("POST", "/api/dhcp/%ED%A0%80", "interface", "dhcp_setup.sh", DHCP),
    ("POST", "/api/tokens/%FF", "token_id", None, None),
    ("POST", "/api/custom/%FF", "script", None, None),
    ("POST", "/api/containers/%E3%81/start", "container", "podman.sh", None),
    ("GET", "/api/wwan/sms/%FF", "message_id", None, None),
    ("PATCH", "/api/connections/%FE", "connection", "nmcli.sh", b"{}"),
]


@pytest.mark.parametrize("method, path, param, script, body", BAD_PARAMS)
def test_path_parameter_that_is_no_utf8_is_rejected_before_the_handler(dev, method, path,
                                                                        param, script, body):
    srv = dev.start()
    auth = token(dev, "Admin")
    before = token_ids(dev)
    expected = f"Invalid URL: path parameter `{param}` is not valid UTF-8"
    json_type = {"Content-Type": "application/json"} if body else {}
    r = srv.client().request(method, path, body=body, headers={**auth, **json_type})
    assert (r.status, r.text) == (400, expected)
    status, _, out = h2_request(srv, method, path,
                                [*auth.items(), *[(k.lower(), v) for k, v in json_type.items()]],
                                body or b"")
    assert (status, out.decode()) == (400, expected)
    if script:
        assert dev.calls(script) == []
    assert token_ids(dev) == before


def test_path_parameter_in_utf8_still_reaches_its_handler(dev):
    srv = dev.start()
    r = srv.client().post("/api/containers/%E3%81%82/start", headers=token(dev, "Admin"))
    assert r.status == 200, r
    assert [c["args"] for c in dev.calls("podman.sh")] == [["start", "\u3042"]]
