"""Container pages and REST routes against the real binary: the list, start
and stop, the merged log page, streamed logs (JSON lines) and their end when
the client leaves, refused names and permissions."""

import http.client
import json
import time

import pytest

from fakedevice import browser
from fakedevice.http import tls_context
from netpages import cells, content, logged_in, parse, registered, token

PS = json.dumps([
    {"Id": "1111", "Names": ["web"], "Image": "nginx:latest", "State": "running",
     "Command": ["nginx", "-g", "daemon off;"], "Extra": 1},
    {"Id": "2222", "Names": ["db"], "Image": "postgres", "State": "exited", "Command": None},
    {"Id": "3333", "Names": ["bare"]},
    {"Id": "", "Names": ["noid"]},
])
HIDDEN = json.dumps({"header_title": "T", "color": "c", "side_menu": [
    {"href_path": "./container", "text": "", "icon_path": "", "description": ""}]})
REFUSED = "Invalid container name: it must not begin with \"-\", hold \"/\" or control characters, or be \".\" or \"..\""


@pytest.fixture
def pods(device):
    registered(device)
    device.stub("podman.sh", args=["ps", "-a", "--format=json"], stdout=PS)
    device.stub("podman.sh", args=["logs_merged", "web"], stdout="a <b>\nb\n\n")
    device.stub("podman.sh", args=["logs_merged", "quiet"], stdout=" \n")
    device.stub("podman.sh", args=["logs", "web"], steps=[
        {"stdout": "out 1\n"}, {"stderr": "err \"2\"\n"}, {"stdout": "no newline"}], exit=3)
    device.stub("podman.sh", args=["logs_follow", "web"], stdout="followed\n")
    device.stub("podman.sh", args=["start", "broken"], stderr="no such container\n", exit=125)
    device.stub("podman.sh")
    return device, device.start()


def podman_calls(device):
    return [c["args"] for c in device.calls("podman.sh")]


def test_list_page(pods):
    device, srv = pods
    r = logged_in(srv).get("/container")
    assert r.status == 200
    main = content(r.text)
    assert main.find("h2").all_text() == "現在のコンテナ情報"
    rows = main.find_all("tr")
    assert [th.all_text() for th in rows[0].find_all("th")] == ["", "コンテナ名", "イメージ名",
                                                                "ステータス"]
    assert [cells(row)[1:] for row in rows[1:]] == [
        ["bare", "--", "--"], ["db", "postgres", "exited"], ["web", "nginx:latest", "running"]]
    radios = main.find_all("input", type="radio")
    assert [(i.get("id"), i.get("value"), i.get("data-state"), "checked" in i.attrs)
            for i in radios] == [("bare", "bare", "--", True), ("db", "db", "exited", False),
                                 ("web", "web", "running", False)]
    assert all(i.get("name") == "name" and i.get("class") == "container_radio" and
               i.get("onchange") == "containerSelect()" for i in radios)
    assert main.find("form").get("onsubmit") == "return onsubmitHandler()"
    buttons = {b.get("id"): b for b in main.find_all("button")}
    assert [(b.get("formaction"), b.get("class"), "disabled" in b.attrs, b.all_text())
            for b in buttons.values()] == [
        ("./container_start", None, False, "起動"), ("./container_stop", "delete", False, "停止"),
        ("./container_log", None, False, "ログ表示")]
    assert buttons["container_log_button"].get("formmethod") == "get"
    assert main.find("script").get("src") == "../static/container/js/container.js"
    assert parse(r.text).find("title").all_text() == "コンテナ管理"


def test_empty_list_page_and_rest(device):
    registered(device)
    device.stub("podman.sh", stdout="[]")
    srv = device.start()
    main = content(logged_in(srv).get("/container").text)
    assert len(main.find_all("tr")) == 1
    assert [(b.get("class"), "disabled" in b.attrs) for b in main.find_all("button")] == [
        ("disabled", True)] * 3
    r = srv.client().get("/api/containers", headers=token(device, "ContainerView"))
    assert (r.status, r.body) == (200, b'{"containers":[]}')


def test_rest_list(pods):
    device, srv = pods
    r = srv.client().get("/api/containers", headers=token(device, "ContainerView"))
    assert r.status == 200
    assert r.header("Content-Type") == "application/json"
    assert list(r.json()["containers"][0]) == ["id", "name", "state", "command", "image"]
    assert r.json() == {"containers": [
        {"id": "3333", "name": "bare", "state": "--", "command": ["--"], "image": "--"},
        {"id": "2222", "name": "db", "state": "exited", "command": ["--"], "image": "postgres"},
        {"id": "1111", "name": "web", "state": "running",
         "command": ["nginx", "-g", "daemon off;"], "image": "nginx:latest"}]}


def test_unreadable_list(device):
    registered(device)
    device.stub("podman.sh", stdout="not json")
    srv = device.start()
    r = srv.client().get("/api/containers", headers=token(device, "Admin"))
    assert r.status == 500
    assert r.json()["error"].startswith("Could not parse container info json. ")
    page = logged_in(srv).get("/container")
    assert page.status == 500
    assert "Could not parse container info json. " in page.text


@pytest.mark.parametrize("path, form, status, location, calls", [
    ("/container_stop", {"name": "web"}, 303, "/container", [["stop", "web"]]),
    ("/container_start", {"name": "web", "other": "x"}, 303, "/container", [["start", "web"]]),
    ("/container_start", {"name": ["a", "b"]}, 422, None, []),
    ("/container_start", {}, 422, None, []),
    ("/container_start", {"name": "-a"}, 500, None, []),
    ("/container_stop", {"name": "x\ny"}, 500, None, []),
    ("/container_start", {"name": "broken"}, 500, None, [["start", "broken"]]),
])
def test_page_forms(pods, path, form, status, location, calls):
    device, srv = pods
    c = logged_in(srv)
    device.clear_calls()
    r = c.post(path, form=form)
    assert (r.status, r.header("Location")) == (status, location)
    assert podman_calls(device) == calls
    if status == 500:
        assert "設定できませんでした。" in r.text
        assert (REFUSED if not calls else "no such container") in parse(r.text).find("pre").all_text()


@pytest.mark.parametrize("query, status, paragraphs", [
    ("name=web", 200, ["a <b>", "b"]),
    ("name=quiet", 200, [""]),
    ("", 400, None),
    ("name=web&name=db", 400, None),
    ("name=--all", 500, None),
])
def test_log_page(pods, query, status, paragraphs):
    device, srv = pods
    c = logged_in(srv)
    device.clear_calls()
    r = c.get("/container_log?" + query)
    assert r.status == status
    if paragraphs is None:
        assert podman_calls(device) == []
        return
    main = content(r.text)
    name = query.partition("=")[2]
    assert main.find("h2").all_text() == "コンテナログ: " + name
    assert [p.all_text() for p in main.find_all("p")] == paragraphs
    assert "a &lt;b&gt;" in r.text or name != "web"
    assert parse(r.text).find("title").all_text() == "コンテナログ"
    assert podman_calls(device) == [["logs_merged", name]]


@pytest.mark.parametrize("permission, method, path, status, calls", [
    ("ContainerAdmin", "POST", "/api/containers/web/start", 200, [["start", "web"]]),
    ("ContainerAdmin", "POST", "/api/containers/web/stop", 200, [["stop", "web"]]),
    ("Admin", "POST", "/api/containers/a%20b/stop", 200, [["stop", "a b"]]),
    ("ContainerView", "POST", "/api/containers/web/start", 401, []),
    ("ContainerAdmin", "GET", "/api/containers", 401, []),
    ("ContainerAdmin", "GET", "/api/containers/web/logs", 401, []),
    ("ContainerAdmin", "POST", "/api/containers/-x/start", 500, []),
    ("ContainerAdmin", "POST", "/api/containers/broken/start", 500, [["start", "broken"]]),
    ("ContainerView", "GET", "/api/containers/web/logs?follow=1", 400, []),
    ("ContainerView", "GET", "/api/containers/web/logs?follow=true&x=1", 400, []),
    ("ContainerView", "GET", "/api/containers/web/logs?follow=true&follow=true", 400, []),
    ("ContainerView", "GET", "/api/containers/--rm/logs", 500, []),
])
def test_rest_routes(pods, permission, method, path, status, calls):
    device, srv = pods
    device.clear_calls()
    r = srv.client().request(method, path, headers=token(device, permission))
    assert r.status == status, r
    assert podman_calls(device) == calls
    if status == 200:
        assert r.body == b""
    elif status == 401:
        assert r.json() == {"error": "Invalid token or insufficient access rights"}
    elif status == 400:
        assert r.text.startswith("Failed to deserialize query string: ")
    elif calls:
        assert r.json()["error"].startswith(
            'Command ["podman.sh", "start", "broken"] failed with exit status: 125:')
    else:
        assert r.json() == {"error": REFUSED}


@pytest.mark.parametrize("query, records", [
    ("", [{"stdout": "out 1\n"}, {"stderr": "err \"2\"\n"}, {"stdout": "no newline"},
          {"exit_code": 3}]),
    ("?follow=false", None),
    ("?follow=true", [{"stdout": "followed\n"}, {"exit_code": 0}]),
])
def test_streamed_logs(pods, query, records):
    device, srv = pods
    device.clear_calls()
    r = srv.client().get("/api/containers/web/logs" + query, headers=token(device, "ContainerView"))
    assert r.status == 200
    assert r.header("Content-Type") == "application/json"
    lines = r.text.splitlines()
    got = [json.loads(line) for line in lines]
    if records is None:  # "false" is the plain log
        assert got[-1] == {"exit_code": 3}
        assert podman_calls(device) == [["logs", "web"]]
    else:
        assert sorted(map(json.dumps, got[:-1])) == sorted(map(json.dumps, records[:-1]))
        assert got[-1] == records[-1]
        assert podman_calls(device) == [["logs_follow" if "true" in query else "logs", "web"]]


# A followed log that only ends when its reader goes: it notes where its
# output stopped being read.
FOLLOW_SCRIPT = """#!/bin/sh
trap '' PIPE
i=0
while [ $i -lt 600 ]; do
    if ! echo "line $i"; then
        echo "gone at $i" > /var/tmp/follow_end
        exit 0
    fi
    i=$((i+1))
    sleep 0.2
done
echo "never left" > /var/tmp/follow_end
"""


def test_followed_log_ends_when_client_leaves(device, tmp_path):
    script = tmp_path / "podman.sh"
    script.write_text(FOLLOW_SCRIPT)
    device.install_script("podman.sh", script)
    srv = device.start()
    conn = http.client.HTTPSConnection(srv.host, srv.port, timeout=60, context=tls_context())
    conn.request("GET", "/api/containers/web/logs?follow=true",
                 headers=token(device, "ContainerView"))
    r = conn.getresponse()
    assert r.status == 200
    assert json.loads(r.readline()) == {"stdout": "line 0\n"}
    assert json.loads(r.readline()) == {"stdout": "line 1\n"}
    conn.sock.close()
    conn.close()
    deadline = time.time() + 60
    while time.time() < deadline and not device.exists("/var/tmp/follow_end"):
        time.sleep(0.2)
    assert device.read("/var/tmp/follow_end").startswith("gone at ")
    assert srv.proc.poll() is None


def test_hidden_entry_closes_pages_and_rest(device):
    device.write("/etc/korvane/vesk_web/customize.json", HIDDEN)
    registered(device)
    device.stub("podman.sh", stdout="[]")
    srv = device.start()
    c = logged_in(srv)
    for method, path in [("GET", "/container"), ("POST", "/container_start"),
                         ("GET", "/container_log?name=a"), ("GET", "/api/containers"),
                         ("POST", "/api/containers/a/stop")]:
        r = c.request(method, path, form={"name": "a"} if method == "POST" else None)
        assert (r.status, r.header("Location")) == (307, "/top"), path
    assert podman_calls(device) == []


def test_pages_need_login(pods):
    device, srv = pods
    device.clear_calls()
    for method, path in [("GET", "/container"), ("POST", "/container_stop"),
                         ("GET", "/container_log?name=web")]:
        r = srv.client().request(method, path, form={"name": "web"} if method == "POST" else None)
        assert (r.status, r.header("Location")) == (303, "/"), path
    assert podman_calls(device) == []


def test_pages_in_browser(pods, tmp_path_factory):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    device, srv = pods
    shots = tmp_path_factory.mktemp("shots")
    out = browser.run_page(None, [
        {"goto": srv.base_url + "/"},
        {"fill": ["#password", "correct horse"]},
        {"click": "button[type=submit]"},
        {"wait_url": "/top"},
        {"viewport": [1366, 768]},
        {"goto": srv.base_url + "/container"},
        {"screenshot": str(shots / "container.png")},
        # "bare" is checked first; "web" runs: it can be stopped, not started.
        {"click": "label[for=web]"},
        {"eval": "[document.getElementById('container_start_button').disabled,"
                 " document.getElementById('container_stop_button').disabled]"},
        {"viewport": [390, 844]},
        {"screenshot": str(shots / "container_phone.png")},
        {"click": "#container_log_button"},
        {"wait_url": "/container_log"},
        {"screenshot": str(shots / "container_log.png")},
        {"eval": "location.search"},
    ])
    print("screenshots in", shots)
    assert "error" not in out, out.get("error")
    assert out["page_errors"] == []
    assert out["results"] == [[True, False], "?name=web"]
    assert ["logs_merged", "web"] in podman_calls(device)
