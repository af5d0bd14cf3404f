"""Connection pages, forms and REST routes against the real binary: each
request's nmcli.sh argument vector and its answer, failures of the script,
refused names and missing credentials."""

import json
import urllib.parse

import pytest

from fakedevice import browser
from netpages import cells, content, logged_in, parse, registered, token

U_WIRED = "0d4c2a61-5f3e-4b1a-9c1e-2f6a7b8c9d0e"
U_WIFI = "5a1b7c3d-2e4f-4a6b-8c9d-0e1f2a3b4c5d"
U_GSM = "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b"

LIST = "\n".join([
    f"b-wired:{U_WIRED}:802-3-ethernet:eth0:activated",
    f"A home\\:net:{U_WIFI}:802-11-wireless:wlan0:activated",
    f"a-modem:{U_GSM}:gsm::",
]) + "\n"

SHOW_WIRED = "\n".join([
    "connection.id:b-wired",
    f"connection.uuid:{U_WIRED}",
    "connection.type:802-3-ethernet",
    "connection.interface-name:eth0",
    "connection.autoconnect:yes",
    "connection.timestamp:1700000000",
    "connection.read-only:no",
    "802-3-ethernet.mtu:auto",
    "ipv4.method:manual",
    "ipv4.addresses:192.168.10.1/24",
    "ipv4.gateway:",
    # Written in the device's own notation, which the input's pattern refuses.
    "ipv4.routes:{ ip = 10.0.0.0/8, nh = 192.168.10.254 }",
    "ipv6.method:auto",
    "ipv6.addresses:",
    'connection.zone:"><script>x</script>',
    "GENERAL.STATE:activated",
    "IP4.ADDRESS[1]:192.168.10.1/24",
]) + "\n"


@pytest.fixture
def net(device):
    registered(device)
    device.stub("nmcli.sh", stdout="")
    device.stub("nmcli.sh", args=["list"], stdout=LIST)
    device.stub("nmcli.sh", args=["show", U_WIRED], stdout=SHOW_WIRED)
    srv = device.start()
    return device, srv


def nmcli_calls(device):
    return [c["args"] for c in device.calls("nmcli.sh")]


# --- pages and forms ------------------------------------------------------------

FORM_CASES = [
    # (method, path, form, argument vectors, status, Location)
    ("POST", "/connection_up", {"con_uuid": U_WIRED, "return_url": "/wlan"},
     [["up", U_WIRED]], 303, "/connection"),
    ("POST", "/connection_down", {"con_uuid": U_WIFI, "other": "x"},
     [["down", U_WIFI]], 303, "/connection"),
    ("POST", "/connection_delete", {"con_uuid": U_GSM},
     [["delete", U_GSM]], 303, "/connection"),
    ("POST", "/connection_save",
     {"uuid": U_WIRED, "return_url": "/wlan", "ipv4.method": "manual"},
     [["modify", U_WIRED, "ipv4.method", "manual"]], 303, "/wlan"),
    ("POST", "/connection_save", {"uuid": U_WIRED, "connection.id": "lan"},
     [["modify", U_WIRED, "connection.id", "lan"]], 303, "/connection"),
    ("POST", "/connection_save", {"uuid": U_WIRED, "return_url": "/connection?x=1"},
     [], 303, "/connection?x=1"),
    # Only paths on this server are followed.
    ("POST", "/connection_save", {"uuid": U_WIRED, "return_url": "//evil.example/x"},
     [], 303, "/connection"),
    ("POST", "/connection_save", {"uuid": U_WIRED, "return_url": "https://evil.example/"},
     [], 303, "/connection"),
    ("POST", "/connection_save", {"uuid": U_WIRED, "return_url": "/\\evil.example"},
     [], 303, "/connection"),
    ("POST", "/connection_save", {"uuid": U_WIRED, "return_url": "/a\r\nSet-Cookie: x=1"},
     [], 303, "/connection"),
]


@pytest.mark.parametrize("method,path,form,argvs,status,location", FORM_CASES)
def test_form_runs_script_and_redirects(net, method, path, form, argvs, status, location):
    device, srv = net
    c = logged_in(srv)
    device.clear_calls()
    r = c.request(method, path, form=form)
    assert (r.status, r.header("Location")) == (status, location)
    assert nmcli_calls(device) == argvs


REFUSED = [
    # (method, path, form or query, status, text in the answer)
    ("POST", "/connection_save", {"return_url": "/wlan", "connection.id": "x"}, 500,
     "parameters had no uuid"),
    ("POST", "/connection_up", {"con_uuid": "--help"}, 500, "Invalid connection name"),
    ("POST", "/connection_delete", {"con_uuid": "a\nb"}, 500, "Invalid connection name"),
    ("POST", "/connection_save", {"uuid": "-x", "connection.id": "y"}, 500,
     "Invalid connection name"),
    ("GET", "/connection_setup?con_uuid=-a", None, 500, "Invalid connection name"),
    ("POST", "/connection_down", {"return_url": "/"}, 422,
     "Failed to deserialize form body: missing field `con_uuid`"),
    ("GET", "/connection_setup", None, 400, "Failed to deserialize form: missing field `con_uuid`"),
    ("GET", f"/connection_setup?con_uuid={U_WIRED}&con_uuid={U_WIFI}", None, 400,
     "Failed to deserialize form: duplicate field `con_uuid`"),
]


@pytest.mark.parametrize("method,path,form,status,text", REFUSED)
def test_refused_requests_run_nothing(net, method, path, form, status, text):
    device, srv = net
    c = logged_in(srv)
    device.clear_calls()
    r = c.request(method, path, form=form)
    assert r.status == status
    assert text in r.text
    if status == 500:
        assert "<title>エラー</title>" in r.text and "設定できませんでした。" in r.text
    assert nmcli_calls(device) == []


def test_failing_script_shows_runner_text(net):
    device, srv = net
    device.stub("nmcli.sh", args=["up", U_WIFI], stderr="no carrier\n", stdout="partial\n", exit=4)
    c = logged_in(srv)
    r = c.post("/connection_up", form={"con_uuid": U_WIFI})
    assert r.status == 500
    pre = parse(r.text).find("pre").all_text()
    assert "failed with exit status: 4:\nstderr:\nno carrier\n\nstdout:\npartial\n" in pre
    assert pre.startswith("Command [") and f'"up", "{U_WIFI}"]' in pre


def test_list_page(net):
    device, srv = net
    c = logged_in(srv)
    device.clear_calls()
    r = c.get("/connection")
    assert r.status == 200
    assert nmcli_calls(device) == [["list"]]
    doc = parse(r.text)
    assert doc.find("title").all_text() == "各接続設定"
    main = content(r.text)
    assert main.find("h2").all_text() == "現在の接続情報"
    rows = main.find_all("tr")
    assert [th.all_text() for th in rows[0].find_all("th")] == \
        ["", "接続名", "接続状態", "接続タイプ", "インターフェース"]
    # Sorted by name bytes; types shortened; no device shows "--".
    assert [cells(r)[1:] for r in rows[1:]] == [
        ["A home:net", "activated", "wireless", "wlan0"],
        ["a-modem", "", "gsm", "--"],
        ["b-wired", "activated", "ethernet", "eth0"],
    ]
    radios = main.find_all("input", type="radio")
    assert [(x.get("id"), x.get("value")) for x in radios] == [
        ("con_uuid_0", U_WIFI), ("con_uuid_1", U_GSM), ("con_uuid_2", U_WIRED)]
    assert ["checked" in x.attrs for x in radios] == [True, False, False]
    buttons = main.find_all("button")
    assert [(b.all_text(), b.get("formaction"), b.get("formmethod")) for b in buttons] == [
        ("接続", "./connection_up", None),
        ("切断", "./connection_down", None),
        ("接続を編集", "./connection_setup", "get"),
    ]


def test_list_page_of_empty_output_is_the_error_page(net):
    device, srv = net
    device.reset_stub("nmcli.sh")  # earlier rules win: drop the fixture's
    device.stub("nmcli.sh", args=["list"], stdout="")
    r = logged_in(srv).get("/connection")
    assert r.status == 500
    assert parse(r.text).find("pre").all_text() == "line did not have 5 fields: "


def test_edit_page(net):
    device, srv = net
    c = logged_in(srv)
    device.clear_calls()
    r = c.get("/connection_setup?" + urllib.parse.urlencode({"con_uuid": U_WIRED, "return_url": "/wlan"}))
    assert r.status == 200
    assert nmcli_calls(device) == [["show", U_WIRED]]
    doc = parse(r.text)
    assert doc.find("title").all_text() == "接続設定"
    form = doc.find("form", **{"class": "optional_input_post"})
    controls = [(e.tag, e.get("name")) for e in form.find_all() if e.tag in ("input", "select")]
    # Table rows first, in table order, then the detail rows by name; never
    # the hidden keys nor the upper-case run-time sections.
    assert controls == [
        ("input", "uuid"),
        ("input", "connection.id"),
        ("input", "connection.interface-name"),
        ("select", "ipv4.method"),
        ("input", "ipv4.addresses"),
        ("input", "ipv4.gateway"),
        ("input", "ipv4.routes"),
        ("select", "ipv6.method"),
        ("input", "ipv6.addresses"),
        ("select", "connection.autoconnect"),
        ("input", "802-3-ethernet.mtu"),
        ("input", "connection.zone"),
        ("input", "return_url"),
    ]
    assert form.find("input", name="uuid").get("value") == U_WIRED
    assert form.find("input", name="return_url").get("value") == "/wlan"
    assert form.find("input", name="ipv4.addresses").classes() == ["optional_input", "ipv4_manual"]
    assert form.find("input", name="ipv6.addresses").classes() == \
        ["optional_input", "hiddenfield", "ipv6_manual"]
    method = form.find("select", name="ipv4.method")
    assert [(o.get("value"), o.all_text()) for o in method.find_all("option")] == [
        ("", "manual"), ("auto", "auto"), ("manual", "manual"), ("disabled", "disabled"),
        ("link-local", "link-local")]
    zone = form.find("input", name="connection.zone")
    assert zone.get("value") == '"><script>x</script>'
    assert zone.classes() == ["optional_input", "prop_details", "hiddenfield"]
    assert "<script>x</script>" not in r.text
    label = form.find("label", **{"for": "802-3-ethernet.mtu"})
    assert label.all_text() == "802-3-ethernet.mtu"
    assert form.find("label", **{"for": "connection.id"}).all_text() == "接続名 (connection.id)"
    delete = doc.find("div", id="con_delete_button")
    assert delete.find("input", name="con_uuid").get("value") == U_WIRED
    assert delete.find("button").get("formaction") == "./connection_delete"
    assert doc.find("script", src="../static/connection/js/connection_setup.js") is not None

    # Without return_url the page sends the browser back to the list.
    r = c.get("/connection_setup?con_uuid=" + U_WIRED)
    assert parse(r.text).find("input", name="return_url").get("value") == "/connection"


# A Wi-Fi profile as nmcli's terse form prints it: every ":" and "\" of a
# value escaped, every secret masked.
WIFI_PROPS = [
    # (property, as nmcli prints it, as the edit page shows it, None: no input)
    ("connection.id", "Cafe\\:Free", "Cafe:Free"),
    ("connection.uuid", U_WIFI, None),
    ("connection.type", "802-11-wireless", None),
    ("connection.interface-name", "wlan0", "wlan0"),
    ("802-11-wireless.ssid", "Cafe\\:Free", "Cafe:Free"),
    ("802-11-wireless.mac-address", "00\\:11\\:22\\:33\\:44\\:56", "00:11:22:33:44:56"),
    ("802-11-wireless.bssid", "02\\:11\\:22\\:33\\:44\\:01", "02:11:22:33:44:01"),
    ("802-11-wireless.cloned-mac-address", "preserve", "preserve"),
    ("802-11-wireless-security.psk", "<hidden>", "<hidden>"),
    ("802-11-wireless-security.wep-key0", "<hidden>", "<hidden>"),
    ("802-1x.identity", "CORP\\\\guest", "CORP\\guest"),
    ("ipv4.method", "auto", None),
    ("ipv6.method", "manual", None),
    ("ipv6.addresses", "fd00\\:\\:1/64", "fd00::1/64"),
    ("ipv6.gateway", "fd00\\:\\:fffe", "fd00::fffe"),
]
SHOWN = {p: shown for p, _, shown in WIFI_PROPS if shown is not None}
MASKED = ["802-11-wireless-security.psk", "802-11-wireless-security.wep-key0"]


def wifi_profile(device):
    device.stub("nmcli.sh", args=["show", U_WIFI],
                stdout="".join(f"{p}:{v}\n" for p, v, _ in WIFI_PROPS))


def as_sent_without_scripts(form):
    """The pairs a browser without scripts sends for the edit form: every
    named input; a select whose selected entry is disabled sends nothing."""
    return [(i.get("name"), i.get("value", "")) for i in form.find_all("input") if i.get("name")]


def test_edit_page_shows_values_as_nmcli_means_them_and_rest_as_read(net):
    device, srv = net
    wifi_profile(device)
    r = logged_in(srv).get("/connection_setup?con_uuid=" + U_WIFI)
    form = parse(r.text).find("form", **{"class": "optional_input_post"})
    assert dict(as_sent_without_scripts(form)) == {
        "uuid": U_WIFI, **SHOWN, "return_url": "/connection"}
    r = srv.client().get("/api/connections/" + U_WIFI, headers=token(device, "NetworkView"))
    assert r.status == 200
    assert r.json()["props"] == {p: v for p, v, _ in WIFI_PROPS}


SAVES_WITHOUT_SCRIPTS = [
    # (values the user typed, properties and values that reach nmcli)
    ({}, {p: v for p, v in SHOWN.items() if p not in MASKED}),
    # A typed secret passes as typed, even one that looks like an option or
    # holds nmcli's escape characters.
    ({"802-11-wireless.ssid": "Cafe:Free2", "ipv6.addresses": "fd00::2/64",
      "802-11-wireless-security.psk": "-pass:w\\rd"},
     {**{p: v for p, v in SHOWN.items() if p not in MASKED}, "802-11-wireless.ssid": "Cafe:Free2",
      "ipv6.addresses": "fd00::2/64", "802-11-wireless-security.psk": "-pass:w\\rd"}),
]


@pytest.mark.parametrize("typed,written", SAVES_WITHOUT_SCRIPTS)
def test_save_without_scripts_writes_values_as_typed_and_never_a_mask(net, typed, written):
    device, srv = net
    wifi_profile(device)
    c = logged_in(srv)
    form = parse(c.get("/connection_setup?con_uuid=" + U_WIFI).text).find(
        "form", **{"class": "optional_input_post"})
    sent = [(k, typed.get(k, v)) for k, v in as_sent_without_scripts(form)]
    device.clear_calls()
    r = c.post("/connection_save", form=sent)
    assert (r.status, r.header("Location")) == (303, "/connection")
    [args] = nmcli_calls(device)
    assert args[:2] == ["modify", U_WIFI] and len(args) % 2 == 0
    assert dict(zip(args[2::2], args[3::2])) == written


def test_pages_need_login(net):
    device, srv = net
    c = srv.client()
    device.clear_calls()
    for method, path in [("GET", "/connection"), ("GET", "/connection_setup?con_uuid=x"),
                         ("POST", "/connection_up")]:
        r = c.request(method, path, form={"con_uuid": U_WIRED} if method == "POST" else None)
        assert (r.status, r.header("Location")) == (303, "/"), path
    assert nmcli_calls(device) == []


def test_hidden_menu_entry_guards_pages_and_rest(device):
    registered(device)
    menu = [{"href_path": "./connection", "text": "", "icon_path": "", "description": ""},
            {"href_path": "./top", "text": "トップ", "icon_path": "", "description": ""}]
    device.write("/etc/korvane/vesk_web/customize.json",
                 json.dumps({"header_title": "T", "side_menu": menu, "color": ""}))
    srv = device.start()
    c = logged_in(srv)
    for path in ["/connection", "/api/connections", "/api/connections/x"]:
        r = c.get(path)
        assert (r.status, r.header("Location")) == (307, "/top"), path


# --- REST -------------------------------------------------------------------------

REST_CASES = [
    # (permission, method, path, body, argument vectors, status, JSON answer or None for empty)
    ("NetworkView", "GET", "/api/connections", None, [["list"]], 200, {"connections": [
        {"name": "b-wired", "state": "activated", "uuid": U_WIRED, "ctype": "802-3-ethernet",
         "device": "eth0"},
        {"name": "A home:net", "state": "activated", "uuid": U_WIFI,
         "ctype": "802-11-wireless", "device": "wlan0"},
        {"name": "a-modem", "state": "", "uuid": U_GSM, "ctype": "gsm"},
    ]}),
    ("NetworkAdmin", "DELETE", f"/api/connections/{U_GSM}", None, [["delete", U_GSM]], 200, None),
    ("NetworkAdmin", "POST", f"/api/connections/{U_WIFI}/up", None, [["up", U_WIFI]], 200, None),
    ("Admin", "POST", "/api/connections/my%20wifi/down", None, [["down", "my wifi"]], 200, None),
    ("NetworkAdmin", "PATCH", f"/api/connections/{U_WIRED}", {}, [], 200, None),
    ("NetworkAdmin", "PATCH", f"/api/connections/{U_WIRED}", {"ipv4.method": "auto"},
     [["modify", U_WIRED, "ipv4.method", "auto"]], 200, None),
    ("NetworkAdmin", "DELETE", "/api/connections/-rf", None, [], 500,
     {"error": "Invalid connection name: it must not begin with \"-\" or hold control characters"}),
]


@pytest.mark.parametrize("permission,method,path,body,argvs,status,answer", REST_CASES)
def test_rest_routes(net, permission, method, path, body, argvs, status, answer):
    device, srv = net
    device.clear_calls()
    r = srv.client().request(method, path, json=body, headers=token(device, permission))
    assert r.status == status
    if answer is None:
        assert r.body == b""
    else:
        assert r.header("Content-Type") == "application/json"
        assert r.json() == answer
    assert nmcli_calls(device) == argvs


def test_rest_show_writes_props_and_no_device(net):
    device, srv = net
    device.stub("nmcli.sh", args=["show", "lan"],
                stdout="connection.id:lan\nconnection.uuid:u1\nconnection.type:bridge\nb.x:1\n")
    r = srv.client().get("/api/connections/lan", headers=token(device, "NetworkView"))
    assert r.status == 200
    # Compact, members in order, props sorted by name.
    assert r.text == ('{"name":"lan","state":"","uuid":"u1","ctype":"bridge","props":'
                      '{"b.x":"1","connection.id":"lan","connection.type":"bridge",'
                      '"connection.uuid":"u1"}}')


def test_rest_patch_keeps_pairs_together(net):
    device, srv = net
    device.clear_calls()
    r = srv.client().patch(f"/api/connections/{U_WIRED}", headers=token(device, "NetworkAdmin"),
                           form={"ipv4.method": "manual", "ipv4.addresses": "10.0.0.2/8"})
    assert (r.status, r.body) == (200, b"")
    [args] = nmcli_calls(device)
    assert args[:2] == ["modify", U_WIRED] and len(args) == 6
    pairs = sorted(zip(args[2::2], args[3::2]))
    assert pairs == [("ipv4.addresses", "10.0.0.2/8"), ("ipv4.method", "manual")]


@pytest.mark.parametrize("stub,path,error", [
    ({"args": ["up", "x"], "stderr": "no such connection\n", "exit": 10},
     "/api/connections/x/up",
     'Command ["nmcli.sh", "up", "x"] failed with exit status: 10:\nstderr:\nno such connection\n'
     '\nstdout:\n'),
    ({"args": ["list"], "stdout": ""}, "/api/connections", "line did not have 5 fields: "),
    ({"args": ["show", "x"], "stdout": "a:b\n"}, "/api/connections/x",
     "No connection.id or GENERAL.CONNECTION in device"),
])
def test_rest_failures_answer_500_with_the_error(net, stub, path, error):
    device, srv = net
    device.reset_stub("nmcli.sh")
    device.stub("nmcli.sh", **stub)
    method = "POST" if path.endswith("/up") else "GET"
    r = srv.client().request(method, path, headers=token(device, "Admin"))
    assert r.status == 500
    assert r.json()["error"].endswith(error) if "Command" in error else r.json() == {"error": error}


@pytest.mark.parametrize("method,path", [
    ("GET", "/api/connections"),
    ("GET", "/api/connections/x"),
    ("PATCH", "/api/connections/x"),
    ("DELETE", "/api/connections/x"),
    ("POST", "/api/connections/x/up"),
    ("POST", "/api/connections/x/down"),
])
def test_rest_without_credentials_is_401_and_runs_nothing(net, method, path):
    device, srv = net
    device.clear_calls()
    r = srv.client().request(method, path, json={"ipv4.method": "auto"})
    assert (r.status, r.json()) == (401, {"error": "No auth found"})
    assert nmcli_calls(device) == []


def test_rest_view_token_cannot_change(net):
    device, srv = net
    device.clear_calls()
    r = srv.client().delete("/api/connections/x", headers=token(device, "NetworkView"))
    assert (r.status, r.json()) == (401, {"error": "Invalid token or insufficient access rights"})
    assert nmcli_calls(device) == []


# --- browser ------------------------------------------------------------------------

def browser_login(srv):
    return [
        {"goto": srv.base_url + "/"},
        {"fill": ["#password", "correct horse"]},
        {"click": "button[type=submit]"},
        {"wait_url": "/top"},
    ]


def test_pages_in_browser(net, tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp("shots")
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    device, srv = net
    out = browser.run_page(None, browser_login(srv) + [
        {"goto": srv.base_url + "/connection"},
        {"screenshot": str(tmp_path / "connection.png")},
        {"check": "#con_uuid_2"},
        {"click": "text=接続を編集"},
        {"wait_url": "/connection_setup"},
        {"eval": "getComputedStyle(document.getElementById('ipv6.addresses')).display"},
        {"select": ["#ipv6\\.method", "manual"]},
        {"eval": "getComputedStyle(document.getElementById('ipv6.addresses')).display"},
        {"click": ".toggle_details"},
        {"eval": "getComputedStyle(document.getElementById('802-3-ethernet.mtu')).display"},
        {"fill": ["#ipv4\\.gateway", "192.168.10.254"]},
        {"eval": "window.scrollTo(0, 0)"},
        {"screenshot": str(tmp_path / "connection_setup.png")},
        {"click": "button[formaction='./connection_save']"},
        {"wait_for": "#con_uuid_0"},
    ])
    print("screenshots in", tmp_path)
    assert "error" not in out, out.get("error")
    assert out["page_errors"] == []
    # Only failed loads (the status bar polls a route of its own); the page's
    # own script and style sheet are proven by the behaviour below.
    assert all("404" in e for e in out["console_errors"]), out["console_errors"]
    hidden, shown, details = out["results"][:3]
    assert hidden == "none" and shown != "none" and details != "none"
    # Only what was changed goes to the script; an unchanged value that the
    # input's pattern refuses does not stop the save.
    saves = [a for a in nmcli_calls(device) if a[0] == "modify"]
    assert saves == [["modify", U_WIRED, "ipv4.gateway", "192.168.10.254", "ipv6.method", "manual"]]


def test_edit_in_browser_changes_values_as_shown(net, tmp_path_factory):
    # The user edits what the page shows: one character added to the SSID,
    # one digit of the IPv6 address changed; the password typed anew.
    tmp_path = tmp_path_factory.mktemp("shots")
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    device, srv = net
    wifi_profile(device)
    edit = "(e => {{ e.value = {}; return e.value; }})(document.getElementById('{}'))"
    actions = browser_login(srv) + [{"goto": f"{srv.base_url}/connection_setup?con_uuid={U_WIFI}"}]
    for width in (1366, 390):
        actions += [{"viewport": [width, 844]},
                    {"screenshot": str(tmp_path / f"connection_setup_{width}.png")},
                    {"eval": "document.documentElement.scrollWidth"}]
    out = browser.run_page(None, actions + [
        {"eval": edit.format("e.value + '2'", "802-11-wireless.ssid")},
        {"eval": edit.format("e.value.replace('1/64', '2/64')", "ipv6.addresses")},
        {"fill": ["[id='802-11-wireless-security.psk']", "-pass:w\\rd"]},
        {"click": "button[formaction='./connection_save']"},
        {"wait_for": "#con_uuid_0"},
    ])
    print("screenshots in", tmp_path)
    assert "error" not in out, out.get("error")
    assert out["page_errors"] == []
    wide, narrow, ssid, address = out["results"]
    assert wide <= 1366 and narrow <= 390
    assert (ssid, address) == ("Cafe:Free2", "fd00::2/64")
    saves = [a for a in nmcli_calls(device) if a[0] == "modify"]
    assert saves == [["modify", U_WIFI, "802-11-wireless-security.psk", "-pass:w\\rd",
                      "802-11-wireless.ssid", "Cafe:Free2", "ipv6.addresses", "fd00::2/64"]]


@pytest.mark.parametrize("width", [390, 1366])
def test_page_fits_the_screen(net, tmp_path, width):
    # The widest table of the pages: at a phone's width it scrolls in its box,
    # the page itself never gets wider than the screen, and the menu leaves
    # the content in the upper half of the first screen.
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    device, srv = net
    out = browser.run_page(None, browser_login(srv) + [
        {"goto": srv.base_url + "/connection"},
        {"wait_for": "table"},
        {"screenshot": str(tmp_path / f"connection_{width}.png")},
        {"eval": "document.documentElement.scrollWidth"},
        {"eval": "document.querySelector('.contents').getBoundingClientRect().top"},
    ], viewport=(width, 844))
    assert "error" not in out, out.get("error")
    page_width, contents_top = out["results"]
    assert page_width <= width
    assert contents_top < 844 / 2
