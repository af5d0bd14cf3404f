"""Factory reset over the settings WebSocket and over REST (JSON lines), and
the server restart: message sequences, refusals, the settings guard, and a
reset that runs to its end when its client leaves."""

import http.client
import json
import time

import pytest

from fakedevice import ws
from fakedevice.http import tls_context
from netpages import logged_in, registered, token

SCRIPT = "/usr/libexec/vesk-web/reset_default.sh"
HIDDEN_SETTINGS = json.dumps({"header_title": "T", "color": "c", "side_menu": [
    {"href_path": "./settings", "text": "", "icon_path": "", "description": ""}]})
NO_CLOSE_CODE = 1005  # what a Close frame without a code reads as

# A reset that prints for a while and then marks that it reached its end; a
# write to a reader that has gone fails instead of killing it, so only a
# server that stops reading (or kills it) keeps the mark away.
SLOW_RESET = """#!/bin/sh
trap '' PIPE
echo "deleting settings"
i=0
while [ $i -lt 15 ]; do
    sleep 0.2
    echo "step $i" || true
    echo "warning $i" >&2 || true
    i=$((i+1))
done
echo done > /var/tmp/reset_finished
"""


def wait_for_file(device, path, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if device.exists(path):
            return device.read(path)
        time.sleep(0.2)
    raise AssertionError(f"{path} did not appear within {timeout}s")


def slow_reset(device, tmp_path):
    script = tmp_path / "reset_default.sh"
    script.write_text(SLOW_RESET)
    device.install_script("reset_default.sh", script)


def test_websocket_lines_then_exit_message_and_close(device):
    registered(device)
    device.stub("reset_default.sh", steps=[{"stdout": "one\n"}, {"sleep": 0.2},
                                           {"stderr": "two\n"}], exit=1)
    srv = device.start()
    messages, code = ws.session(srv, "/settings_reset_default_ws", logged_in(srv))
    assert messages == ["one\n", "two\n", "reset default exited"]
    assert code == NO_CLOSE_CODE
    assert [c["args"] for c in device.calls("reset_default.sh")] == [[]]


def test_websocket_start_failure(device):
    registered(device)
    device.write(SCRIPT, "#!/bin/sh\necho never\n", mode=0o644)
    srv = device.start()
    messages, code = ws.session(srv, "/settings_reset_default_ws", logged_in(srv))
    assert len(messages) == 1
    assert messages[0].startswith("Error reset default: Could not start command: ")
    assert code == NO_CLOSE_CODE


def test_websocket_reset_runs_to_its_end_after_the_client_left(device, tmp_path):
    registered(device)
    slow_reset(device, tmp_path)
    srv = device.start()
    messages, _ = ws.session(srv, "/settings_reset_default_ws", logged_in(srv), leave_after=1)
    assert messages == ["deleting settings\n"]
    assert wait_for_file(device, "/var/tmp/reset_finished") == "done\n"
    assert srv.proc.poll() is None


@pytest.mark.parametrize("login, headers, status, location, text", [
    (False, {}, 303, "/", None),
    # A plain request is refused by the upgrade before anything runs.
    (True, {}, 400, None, "Connection header did not include 'upgrade'"),
    (True, {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Key": "a2V5a2V5a2V5a2V5a2V5aw==",
            "Sec-WebSocket-Version": "8"}, 426, None,
     "`Sec-WebSocket-Version` header did not include '13'"),
    (True, {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Key": "abc",
            "Sec-WebSocket-Version": "13"}, 400, None,
     "`Sec-WebSocket-Key` header is not 16 bytes in base64"),
])
def test_websocket_refusals(device, login, headers, status, location, text):
    registered(device)
    device.stub("reset_default.sh")
    srv = device.start()
    c = logged_in(srv) if login else srv.client()
    r = c.get("/settings_reset_default_ws", headers=headers)
    assert (r.status, r.header("Location")) == (status, location)
    if text:
        assert r.text == text
    if status == 426:
        assert (r.header("Sec-WebSocket-Version"), r.header("Upgrade")) == ("13", "websocket")
    assert device.calls("reset_default.sh") == []


def test_rest_reset_streams_json_lines(device):
    device.stub("reset_default.sh", steps=[{"stdout": "one\n"}, {"sleep": 0.2},
                                           {"stdout": "two\n"}], exit=4)
    srv = device.start()
    r = srv.client().post("/api/reset_default", headers=token(device, "ResetDefault"))
    assert r.status == 200
    assert r.header("Content-Type") == "application/json"
    assert [json.loads(x) for x in r.text.splitlines()] == [
        {"stdout": "one\n"}, {"stdout": "two\n"}, {"exit_code": 4}]


@pytest.mark.parametrize("permission, path, status", [
    ("VeskWebRestart", "/api/reset_default", 401),
    ("ResetDefault", "/api/veskweb/restart", 401),
    ("Admin", "/api/reset_default", 200),
    ("Admin", "/api/veskweb/restart", 200),
])
def test_rest_permissions(device, permission, path, status):
    device.stub("reset_default.sh")
    device.stub("veskweb_restart.sh")
    srv = device.start()
    r = srv.client().post(path, headers=token(device, permission))
    assert r.status == status
    ran = device.calls("reset_default.sh") + device.calls("veskweb_restart.sh")
    assert len(ran) == (1 if status == 200 else 0)


def test_rest_reset_runs_to_its_end_after_the_client_left(device, tmp_path):
    slow_reset(device, tmp_path)
    srv = device.start()
    conn = http.client.HTTPSConnection(srv.host, srv.port, timeout=60, context=tls_context())
    conn.request("POST", "/api/reset_default", headers=token(device, "ResetDefault"))
    r = conn.getresponse()
    assert json.loads(r.readline()) == {"stdout": "deleting settings\n"}
    conn.sock.close()
    conn.close()
    assert wait_for_file(device, "/var/tmp/reset_finished") == "done\n"


def test_restart(device):
    device.stub("veskweb_restart.sh")
    srv = device.start()
    r = srv.client().post("/api/veskweb/restart", body="x", headers=token(device, "VeskWebRestart"))
    assert (r.status, r.body) == (200, b"")
    assert [c["args"] for c in device.calls("veskweb_restart.sh")] == [[]]
    device.stub("veskweb_restart.sh", stdout="out\n", exit=1)
    r = srv.client().post("/api/veskweb/restart", headers=token(device, "VeskWebRestart"))
    assert (r.status, r.json()) == (500, {"error": (
        'Command ["veskweb_restart.sh"] failed with exit status: 1:\nstderr:\n\nstdout:\nout\n')})


def test_hidden_settings_entry(device):
    device.write("/etc/korvane/vesk_web/customize.json", HIDDEN_SETTINGS)
    registered(device)
    device.stub("reset_default.sh", stdout="ok\n")
    device.stub("veskweb_restart.sh")
    srv = device.start()
    r = srv.client().post("/api/veskweb/restart", headers=token(device, "Admin"))
    assert (r.status, r.header("Location")) == (307, "/top")
    r = logged_in(srv).get("/settings_reset_default_ws")
    assert (r.status, r.header("Location")) == (307, "/top")
    # The factory reset stays reachable.
    r = srv.client().post("/api/reset_default", headers=token(device, "ResetDefault"))
    assert r.status == 200
    assert [json.loads(x) for x in r.text.splitlines()] == [{"stdout": "ok\n"}, {"exit_code": 0}]
    assert device.calls("veskweb_restart.sh") == []
