"""Time page, forms and REST routes against the real binary: the chrony
drop-in files, ntp_info.sh and time_setup.sh arguments, a small zone tree, the
local time following /etc/localtime without a restart, refused zones and NTP
entries, permissions."""

import json
import os
import re
import shutil

import pytest

from fakedevice import SOURCE_DIR, browser
from netpages import content, logged_in, parse, registered, token

FIXTURES = SOURCE_DIR / "vesk-web" / "tests" / "fixtures" / "zoneinfo" / "Test"
ZONES = "/usr/share/zoneinfo"
KORVANE = "/etc/korvane/chrony.conf.d"
CHRONY = "/etc/chrony/conf.d"
SYNCED = "A1B2,192.0.2.1,2,1.2,-0.000123,x\n"


def zone_tree(device, files):
    """Replaces the host's zone tree by `files` (device name -> fixture path
    or text) and points /etc/localtime at Asia/Tokyo."""
    top = device.path(ZONES)
    top.mkdir(parents=True)
    # The host's tree must not show through the overlay.
    os.setxattr(top, "trusted.overlay.opaque", b"y")
    for name, src in files.items():
        p = top / name
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(src, str):
            p.write_text(src)
        else:
            shutil.copy(src, p)
    os.symlink(ZONES + "/Asia/Tokyo", device.path("/etc/localtime"))


TREE = {
    "Asia/Tokyo": FIXTURES / "Tokyo",
    "Europe/Berlin": FIXTURES / "Berlin",
    "UTC": "TZif",  # not a zone file a reader can use: local time falls back to UTC
    "posix/UTC": FIXTURES / "Future",
    "zone1970.tab": "JP\t+353916+1394441\tAsia/Tokyo\n",
    "right.x/UTC": FIXTURES / "Tokyo",
}
LISTED = ["Asia/Tokyo", "Europe/Berlin", "UTC", "posix/UTC"]


@pytest.fixture
def timedev(device):
    registered(device)
    zone_tree(device, TREE)
    device.write(KORVANE + "/servers.conf", "# ours\nserver 192.0.2.1 iburst\npool ntp.invalid\r\n")
    device.write(CHRONY + "/initstepslew.conf", "# x\n initstepslew 1 a\ninitstepslew 30 192.0.2.10\n")
    device.write(CHRONY + "/servers.conf", "server never.read\n")
    device.stub("ntp_info.sh", stdout=SYNCED)
    return device


@pytest.fixture
def timesrv(timedev):
    return timedev, timedev.start()


def calls(device):
    return [[c["name"]] + c["args"] for c in device.calls()
            if c["name"] in ("ntp_setup.sh", "time_setup.sh")]


CONFIG = {"servers": ["server 192.0.2.1 iburst", "pool ntp.invalid\r"],
          "initstepslew": "30 192.0.2.10"}
NOT_SYNCED = "data did not match any variant of untagged enum StringOrInt"

REST_CASES = [
    # (method, path, kind, body, script calls, status, answer: dict, None for empty, or str in error)
    ("GET", "/api/time/ntp_config", None, None, [], 200, CONFIG),
    ("GET", "/api/time/timezone", None, None, [], 200, {"timezone": "Asia/Tokyo"}),
    ("POST", "/api/time/ntp_config", "json",
     {"servers": ["server a iburst", "pool b"], "initstepslew": ["30 x"]},
     [["ntp_setup.sh", "source", "server a iburst\npool b", "initstepslew", "30 x"]], 200, CONFIG),
    ("POST", "/api/time/ntp_config", "form", {"servers": ["a", "b"], "other": "1"},
     [["ntp_setup.sh", "source", "a\nb"]], 200, CONFIG),
    ("POST", "/api/time/ntp_config", "json", {}, [], 500, {"error": "Nothing to set"}),
    ("POST", "/api/time/ntp_config", "json", {"initstepslew": ["a", "b"]}, [], 500,
     {"error": "Cannot have multiple initstepslew"}),
    # A line feed would add a directive of the caller's own to the file.
    ("POST", "/api/time/ntp_config", "json", {"servers": ["server a\nallow 0/0"]}, [], 500,
     {"error": "Invalid NTP server entry: it must not begin with \"-\" or hold control "
               "characters"}),
    ("POST", "/api/time/ntp_config", "form", {"initstepslew": "1 a\rb"}, [], 500,
     {"error": "Invalid initstepslew: it must not begin with \"-\" or hold control characters"}),
    # Options to the script, not servers.
    ("POST", "/api/time/ntp_config", "json", {"servers": ["pool a", "--help"]}, [], 500,
     {"error": "Invalid NTP server entry: it must not begin with \"-\" or hold control "
               "characters"}),
    ("POST", "/api/time/ntp_config", "json", {"servers": "a"}, [], 500, "invalid type: string"),
    ("POST", "/api/time/timezone", "form", {"timezone": "Asia/Tokyo"},
     [["time_setup.sh", "timezone", "Asia/Tokyo"]], 200, None),
    ("POST", "/api/time/timezone", "json", {"timezone": "posix/UTC", "x": 1},
     [["time_setup.sh", "timezone", "posix/UTC"]], 200, None),
    # Only listed zones reach the script.
    ("POST", "/api/time/timezone", "json", {"timezone": "../../../etc/passwd"}, [], 500,
     {"error": 'Unknown time zone: "../../../etc/passwd"'}),
    ("POST", "/api/time/timezone", "json", {"timezone": "zone1970.tab"}, [], 500,
     {"error": 'Unknown time zone: "zone1970.tab"'}),
    ("POST", "/api/time/timezone", "json", {}, [], 500, "missing field `timezone`"),
    ("POST", "/api/time/set", "json", {"timestamp": 1700000000},
     [["time_setup.sh", "sync", "1700000000"]], 200, None),
    ("POST", "/api/time/set", "json", {"timestamp": "1700000000"},
     [["time_setup.sh", "sync", "1700000000"]], 200, None),
    ("POST", "/api/time/set", "json", {"timestamp": -5}, [["time_setup.sh", "sync", "-5"]], 200, None),
    ("POST", "/api/time/set", "form", {"timestamp": "no_js"},
     [["time_setup.sh", "sync", "no_js"]], 200, None),
    ("POST", "/api/time/set", "json", {"timestamp": True}, [], 500, NOT_SYNCED),
    ("POST", "/api/time/set", "json", {"timestamp": 1.5}, [], 500, NOT_SYNCED),
    ("POST", "/api/time/set", "json", {"timestamp": 2 ** 63}, [], 500, NOT_SYNCED),
    ("POST", "/api/time/set", None, None, [], 500,
     "`content-type` must be set (application/json or application/x-www-form-urlencoded)"),
]


@pytest.mark.parametrize("method,path,kind,body,script_calls,status,answer", REST_CASES)
def test_rest_routes(timesrv, method, path, kind, body, script_calls, status, answer):
    device, srv = timesrv
    device.clear_calls()
    kw = {kind: body} if kind else {}
    r = srv.client().request(method, path, headers=token(device, "TimeAdmin", "TimeView"), **kw)
    assert r.status == status, r.text
    if answer is None:
        assert r.body == b""
    elif isinstance(answer, str):
        assert r.header("Content-Type") == "application/json"
        assert answer in r.json()["error"]
    else:
        assert r.header("Content-Type") == "application/json"
        assert r.json() == answer
    assert calls(device) == script_calls


def test_ntp_info_synced_and_not(timesrv):
    device, srv = timesrv
    c = srv.client()
    auth = token(device, "TimeView")
    r = c.get("/api/time/ntp_info", headers=auth)
    assert r.status == 200
    assert list(r.json()) == ["ntp_server_ip", "ntp_server_offset", "time_now"]
    assert r.json()["ntp_server_ip"] == "192.0.2.1"
    assert r.json()["ntp_server_offset"] == "-0.000123"
    assert isinstance(r.json()["time_now"], int) and r.json()["time_now"] > 1_600_000_000
    device.stub("ntp_info.sh", stdout=",,,,\n")
    r = c.get("/api/time/ntp_info", headers=auth)
    assert r.json()["ntp_server_ip"] is None and r.json()["ntp_server_offset"] is None
    device.stub("ntp_info.sh", stderr="chronyd down\n", exit=1)
    r = c.get("/api/time/ntp_info", headers=auth)
    assert (r.status, r.json()) == (500, {"error": (
        'Command ["ntp_info.sh"] failed with exit status: 1:\nstderr:\nchronyd down\n\nstdout:\n')})


@pytest.mark.parametrize("perms,allowed", [
    (["TimeView"], {"GET"}),
    (["TimeAdmin"], {"POST"}),
    (["Admin"], {"GET", "POST"}),
    (["NetworkAdmin"], set()),
    (None, set()),
])
def test_permissions(timesrv, perms, allowed):
    device, srv = timesrv
    headers = token(device, *perms) if perms is not None else {}
    routes = [("GET", "/api/time/ntp_config"), ("GET", "/api/time/ntp_info"),
              ("GET", "/api/time/timezone"), ("POST", "/api/time/ntp_config"),
              ("POST", "/api/time/timezone"), ("POST", "/api/time/set")]
    device.clear_calls()
    for method, path in routes:
        r = srv.client().request(method, path, headers=headers, json={"timestamp": 1}
                                 if method == "POST" else None)
        if method in allowed:
            assert r.status != 401, (method, path)
        else:
            expect = "No auth found" if perms is None else \
                "Invalid token or insufficient access rights"
            assert (r.status, r.json()) == (401, {"error": expect}), (method, path)
    if "POST" not in allowed:
        assert calls(device) == []


def test_drop_in_files_are_looked_up_independently(device):
    registered(device)
    zone_tree(device, TREE)
    # Comments only: still the file that counts, so /etc/chrony is not read.
    device.write(KORVANE + "/servers.conf", "# nothing\n")
    device.write(CHRONY + "/servers.conf", "server other\n")
    device.write(CHRONY + "/initstepslew.conf", "initstepslew\ninitstepslew 5 b\n")
    srv = device.start()
    auth = token(device, "TimeView")
    r = srv.client().get("/api/time/ntp_config", headers=auth)
    assert r.json() == {"servers": [], "initstepslew": "5 b"}
    assert "No chrony" not in srv.log()
    srv.shell(f"rm -rf {KORVANE} {CHRONY}")
    r = srv.client().get("/api/time/ntp_config", headers=auth)
    assert r.text == '{"servers":[],"initstepslew":null}'
    log = srv.log()
    assert "No chrony servers.conf config found!" in log
    assert "No chrony initstepslew.conf config found!" in log


def now_text(page):
    return content(page).find("h3", id="timestamp_now").all_text()


def test_page_shows_local_time_that_follows_the_zone(timesrv):
    device, srv = timesrv
    c = logged_in(srv)
    assert re.fullmatch(r"現在時刻: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+09:00", now_text(c.get("/time").text))
    # A new zone shows at once, without a restart.
    srv.shell(f"ln -sfn {ZONES}/Europe/Berlin /etc/localtime")
    assert re.fullmatch(r"現在時刻: .* \+0[12]:00", now_text(c.get("/time").text))
    r = srv.client().get("/api/time/timezone", headers=token(device, "TimeView"))
    assert r.json() == {"timezone": "Europe/Berlin"}
    # A link to nothing readable: UTC.
    srv.shell(f"ln -sfn zoneinfo/UTC /etc/localtime")
    assert now_text(c.get("/time").text).endswith(" +00:00")
    r = srv.client().get("/api/time/timezone", headers=token(device, "TimeView"))
    assert r.json() == {"timezone": "UTC"}
    # Not a link at all: the reader's own error.
    srv.shell(f"rm /etc/localtime && cp {ZONES}/Asia/Tokyo /etc/localtime")
    r = srv.client().get("/api/time/timezone", headers=token(device, "TimeView"))
    assert (r.status, r.json()) == (500, {"error": "Invalid argument (os error 22)"})
    r = c.get("/time")
    assert r.status == 500
    assert parse(r.text).find("pre").all_text() == "Invalid argument (os error 22)"


def test_page_content(timesrv):
    device, srv = timesrv
    c = logged_in(srv)
    r = c.get("/time")
    assert r.status == 200
    assert parse(r.text).find("title").all_text() == "時刻設定"
    main = content(r.text)
    assert [h.all_text() for h in main.find_all("h2")] == ["現在の状況", "NTP 設定", "タイムゾーン設定"]
    assert "NTP （ネットワークサーバー）と同期中" in [h.all_text() for h in main.find_all("h3")]
    rows = [[x.all_text() for x in tr.children] for tr in main.find_all("tr")]
    assert rows == [["サーバー IP", "192.0.2.1"], ["サーバー時刻より", "0.000123 秒早い"]]
    assert main.find("form", action="./time_sync") is None
    inputs = main.find("ul", id="ntp_server_list").find_all("input")
    assert [(i.get("id"), i.get("name"), i.get("class"), i.get("value")) for i in inputs] == [
        ("ntp_server_0", "servers", "ntp_server_input", "server 192.0.2.1 iburst"),
        ("ntp_server_1", "servers", "ntp_server_input", "pool ntp.invalid\r")]
    assert main.find("input", id="initstepslew").get("value") == "30 192.0.2.10"
    reset = main.find("button", formaction="./time_ntp_reset")
    assert (reset.all_text(), reset.get("class")) == ("デフォルトに戻す", "delete")
    options = main.find("select", id="timezone").find_all("option")
    assert [o.get("value") for o in options] == LISTED
    assert [o.get("value") for o in options if "selected" in o.attrs] == ["Asia/Tokyo"]
    assert main.find("script").get("src") == "../static/time_settings/js/time.js"

    device.stub("ntp_info.sh", stdout="a,192.0.2.9,2,3,0.5\n")
    main = content(c.get("/time").text)
    assert [x.all_text() for x in main.find_all("td")] == ["192.0.2.9", "0.5\n 秒遅い"]
    device.stub("ntp_info.sh", stdout="")
    main = content(c.get("/time").text)
    assert "NTP （ネットワークサーバー）と同期されていません" in [h.all_text() for h in main.find_all("h3")]
    ts = main.find("form", action="./time_sync").find("input", id="time_sync_ts")
    assert (ts.get("name"), ts.get("type"), ts.get("value")) == ("timestamp", "hidden", "no_js")


def test_page_fails_with_any_read(timesrv):
    device, srv = timesrv
    device.stub("ntp_info.sh", stderr="no chronyc\n", exit=2)
    r = logged_in(srv).get("/time")
    assert r.status == 500
    assert parse(r.text).find("pre").all_text().startswith('Command ["ntp_info.sh"] failed')
    device.stub("ntp_info.sh", stdout="")
    # A device without zone files: an empty choice, not an error.
    srv.shell(f"rm -rf {ZONES}")
    r = logged_in(srv).get("/time")
    assert r.status == 200
    assert content(r.text).find("select", id="timezone").find_all("option") == []


FORM_CASES = [
    # (path, form, script calls, status, Location or text)
    ("/time_ntp_setup", {"servers": ["server a", "pool b"], "initstepslew": "30 c", "x": "y"},
     [["ntp_setup.sh", "source", "server a\npool b", "initstepslew", "30 c"]], 303, "/time"),
    ("/time_ntp_setup", {"servers": "", "initstepslew": ""},
     [["ntp_setup.sh", "source", "", "initstepslew", ""]], 303, "/time"),
    ("/time_ntp_setup", {}, [], 500, "Nothing to set"),
    ("/time_ntp_reset", {"anything": "1"},
     [["ntp_setup.sh", "source", "default", "initstepslew", "default"]], 303, "/time"),
    ("/time_zone_setup", {"timezone": "UTC"}, [["time_setup.sh", "timezone", "UTC"]], 303, "/time"),
    ("/time_zone_setup", {"timezone": "Asia/../UTC"}, [], 500, "Unknown time zone"),
    ("/time_zone_setup", {"timezone": ["UTC", "UTC"]}, [], 422,
     "Failed to deserialize form body: duplicate field `timezone`"),
    ("/time_sync", {"timestamp": "no_js"}, [["time_setup.sh", "sync", "no_js"]], 303, "/time"),
    ("/time_sync", {}, [], 422, "Failed to deserialize form body: missing field `timestamp`"),
]


@pytest.mark.parametrize("path,form,script_calls,status,expect", FORM_CASES)
def test_forms(timesrv, path, form, script_calls, status, expect):
    device, srv = timesrv
    c = logged_in(srv)
    device.clear_calls()
    r = c.post(path, form=form)
    assert r.status == status
    if status == 303:
        assert r.header("Location") == expect
    else:
        assert expect in r.text
    assert calls(device) == script_calls


def test_script_refusal_shows_error_page_and_login_is_needed(timesrv):
    device, srv = timesrv
    device.stub("time_setup.sh", stderr="bad timestamp\n", exit=1)
    r = logged_in(srv).post("/time_sync", form={"timestamp": "no_js"})
    assert r.status == 500
    assert "bad timestamp" in parse(r.text).find("pre").all_text()
    device.clear_calls()
    for path in ["/time_sync", "/time_ntp_reset", "/time_zone_setup", "/time_ntp_setup"]:
        r = srv.client().post(path, form={"timestamp": "1", "timezone": "UTC"})
        assert (r.status, r.header("Location")) == (303, "/")
    assert calls(device) == []


def test_hidden_menu_entry_guards_page_and_rest(timedev):
    menu = [{"href_path": "./time", "text": "", "icon_path": "", "description": ""}]
    timedev.write("/etc/korvane/vesk_web/customize.json",
                  json.dumps({"header_title": "t", "side_menu": menu, "color": "c"}))
    srv = timedev.start()
    for path in ["/time", "/api/time/timezone"]:
        r = srv.client().get(path, headers=token(timedev, "Admin"))
        assert (r.status, r.header("Location")) == (307, "/top")


def submit(button):
    """Browser actions: click a submit button and wait for the next page."""
    return [{"eval": "document.body.dataset.old = '1'"}, {"click": button},
            {"wait_for": "body:not([data-old])"}]


def test_page_in_browser(timesrv, tmp_path_factory):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    device, srv = timesrv
    device.stub("ntp_info.sh", stdout="")
    shots = tmp_path_factory.mktemp("shots")
    out = browser.run_page(None, [
        {"viewport": [1366, 900]},
        {"goto": srv.base_url + "/"},
        {"fill": ["#password", "correct horse"]},
        {"click": "button[type=submit]"},
        {"wait_url": "/top"},
        {"goto": srv.base_url + "/time"},
        {"screenshot": str(shots / "time-1366.png")},
        {"viewport": [390, 844]},
        {"screenshot": str(shots / "time-390.png")},
        {"viewport": [1366, 900]},
        # A new row that is not a directive keeps the form from going out.
        {"click": "#add_ntp_server"},
        {"fill": ["#ntp_server_2", "ntp.invalid"]},
        {"click": "form[action='./time_ntp_setup'] button[type=submit]:not(.delete)"},
        {"eval": "document.querySelector('#ntp_server_2 + p.alert').classList.contains('hiddenfield')"},
        {"fill": ["#ntp_server_2", "pool ntp.invalid iburst"]},
    ] + submit("form[action='./time_ntp_setup'] button[type=submit]:not(.delete)") + [
        # The browser's clock fills the timestamp.
    ] + submit("form[action='./time_sync'] button[type=submit]") + [
        {"select": ["#timezone", "Europe/Berlin"]},
    ] + submit("form[action='./time_zone_setup'] button[type=submit]") + [
        {"eval": "location.pathname"},
    ])
    print("screenshots in", shots)
    assert "error" not in out, out.get("error")
    assert out["page_errors"] == []
    assert all("404" in e for e in out["console_errors"]), out["console_errors"]
    assert out["results"] == [False, "1", "1", "1", "/time"]
    setup = calls(device)
    assert setup[0] == ["ntp_setup.sh", "source",
                        "server 192.0.2.1 iburst\npool ntp.invalid\npool ntp.invalid iburst",
                        "initstepslew", "30 192.0.2.10"]
    assert setup[1][:2] == ["time_setup.sh", "sync"] and re.fullmatch(r"\d{10,}", setup[1][2])
    assert setup[2] == ["time_setup.sh", "timezone", "Europe/Berlin"]
