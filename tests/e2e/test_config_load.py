"""Start-up configuration: the fallbacks and WARN lines for vesk-ctrl, the
update watch list and customize.json, and what the pages then show."""

import json
import os
import time

import pytest


def start_without_tool(device, tool, **kw):
    """Starts the server with a search path that holds the fake tools only,
    minus `tool`, so that running it fails as for a tool that is not installed."""
    (device.bin / tool).unlink()
    wrapper = device.root / "vesk-web-narrow-path"
    wrapper.write_text(f'#!/bin/sh\nPATH="{device.bin}" exec "{os.environ["VESK_WEB_BIN"]}" "$@"\n')
    wrapper.chmod(0o755)
    return device.start(binary=str(wrapper), **kw)


GOOD = {"header_title": "Gateway <7>", "color": "blue", "side_menu": [
    {"href_path": "./wlan", "text": "", "icon_path": "", "description": "hidden"},
    {"href_path": "./vpn", "text": "VPN", "icon_path": "", "description": "v"},
]}


def wait_for(srv, text, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if text in srv.log():
            return srv.log()
        time.sleep(0.05)
    raise AssertionError(f"{text!r} not logged:\n{srv.log()}")


@pytest.mark.parametrize("content, warn", [
    (None, None),
    (json.dumps(GOOD), None),
    ('{"header_title":"T","side_menu":[]}', "parse customize.json failed: missing field `color`"),
    ('{"header_title":"T","side_menu":[{"href_path":"./x","text":"x","description":"d"}],'
     '"color":"c"}', "parse customize.json failed: missing field `icon_path`"),
    ('{"header_title":"T","header_title":"U","side_menu":[],"color":"c"}',
     "parse customize.json failed: duplicate field `header_title`"),
    (b'{"header_title":"\xff"}', "read customize.json failed: stream did not contain valid UTF-8"),
])
def test_customize_file_fallbacks(device, content, warn):
    if content is not None:
        device.write("/etc/korvane/vesk_web/customize.json", content)
    # The login page then fails, and its error page shows the live customisation.
    device.stub("get_pw_hash.sh", exit=1)
    srv = device.start(env={"NO_COLOR": "1"})
    log = srv.log()
    if warn:
        assert " WARN vesk_web::common::config::customize: " + warn in log
    else:
        assert "customize" not in log
    page = srv.client().get("/").text
    if content == json.dumps(GOOD):
        assert "<p>Gateway &lt;7&gt;</p>" in page
        assert page.count("<li>") == 1 and "<li>VPN</li>" in page
    else:
        # Missing or refused: the whole default, nothing kept from the file.
        assert "<p>VESK Web</p>" in page
        assert page.count("<li>") == 13
    # Nothing is written back.
    if content is not None:
        raw = content if isinstance(content, bytes) else content.encode()
        assert open(device.path("/etc/korvane/vesk_web/customize.json"), "rb").read() == raw


def test_vesk_ctrl_missing_warns(device):
    srv = start_without_tool(device, "vesk-ctrl", wait=False, env={"NO_COLOR": "1"})
    line = wait_for(srv, "checking for initial_setup status failed: ")
    assert ("checking for initial_setup status failed: Could not execute vesk-ctrl status\n\n"
            "Caused by:\n    No such file or directory (os error 2)") in line


def test_vesk_ctrl_runs_by_name_without_doas(device):
    device.stub("vesk-ctrl", exit=1)
    srv = device.start(wait=False, env={"NO_COLOR": "1"})
    deadline = time.time() + 10
    while not device.calls("vesk-ctrl") and time.time() < deadline:
        time.sleep(0.05)
    calls = device.calls("vesk-ctrl")
    assert [c["args"] for c in calls] == [["status", "--onetime-cert"]]
    assert device.calls("doas") == []
    time.sleep(0.5)
    assert "initial_setup" not in srv.log()  # a non-zero exit is an answer, not a failure


@pytest.mark.parametrize("make, warn", [
    (lambda d: d.path("/etc/swupdate.watch").mkdir(parents=True),
     "getting watch urls failed: Could not read /etc/swupdate.watch\n\nCaused by:\n    "),
    (lambda d: d.write("/etc/swupdate.watch", b"http://a\xff\n"),
     "getting watch urls failed: Could not read /etc/swupdate.watch\n\nCaused by:\n    "
     "stream did not contain valid UTF-8"),
])
def test_watch_list_fallback(device, make, warn):
    make(device)
    srv = device.start(wait=False, env={"NO_COLOR": "1"})
    wait_for(srv, warn)
    assert " WARN vesk_web::common::config::swu: getting watch urls failed" in srv.log()
