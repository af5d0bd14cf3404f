"""Reboot and power-off REST routes: permissions, the script's arguments and
failures, and the settings entry's guard."""

import json

import pytest

from netpages import registered, token

HIDDEN_SETTINGS = json.dumps({"header_title": "T", "color": "c", "side_menu": [
    {"href_path": "./settings", "text": "", "icon_path": "", "description": ""}]})


def power_calls(device):
    return [c["args"] for c in device.calls("power.sh")]


@pytest.mark.parametrize("permission, path, status, calls", [
    ("Reboot", "/api/reboot", 200, [["reboot"]]),
    ("Poweroff", "/api/poweroff", 200, [["poweroff"]]),
    ("Poweroff", "/api/reboot", 401, []),
    ("Reboot", "/api/poweroff", 401, []),
    ("Admin", "/api/reboot", 200, [["reboot"]]),
    ("Admin", "/api/poweroff", 200, [["poweroff"]]),
])
def test_permissions_and_arguments(device, permission, path, status, calls):
    device.stub("power.sh")
    srv = device.start()
    r = srv.client().post(path, body="ignored", headers=token(device, permission))
    assert r.status == status
    if status == 200:
        assert r.body == b""
    else:
        assert r.json() == {"error": "Invalid token or insufficient access rights"}
    assert power_calls(device) == calls


def test_script_failure_and_login_session(device):
    device.stub("power.sh", stderr="busy\n", exit=2)
    srv = registered(device).start()
    c = srv.client()
    assert c.post("/login", form={"password": "correct horse"}).status == 303
    # A logged-in browser session counts as authorisation.
    r = c.post("/api/poweroff")
    assert (r.status, r.json()) == (500, {"error": (
        'Command ["power.sh", "poweroff"] failed with exit status: 2:\n'
        'stderr:\nbusy\n\nstdout:\n')})
    r = srv.client().post("/api/reboot")
    assert (r.status, r.json()) == (401, {"error": "No auth found"})


def test_hidden_settings_close_both_routes(device):
    device.write("/etc/korvane/vesk_web/customize.json", HIDDEN_SETTINGS)
    device.stub("power.sh")
    srv = device.start()
    for path in ("/api/reboot", "/api/poweroff"):
        r = srv.client().post(path, headers=token(device, "Admin"))
        assert (r.status, r.header("Location")) == (307, "/top")
    # GET is refused by the guard first, then by the method.
    assert srv.client().get("/api/reboot").status == 307
    assert power_calls(device) == []
