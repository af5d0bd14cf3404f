"""Software update against the real binary: the versions and last-update
files as the page and the REST routes show them, the update WebSocket in its
three modes, installation by URL and by upload over REST, and updates that go
on after their client has gone."""

import asyncio
import hashlib
import json
import os
import socket
import subprocess
import threading
import threading
import time

import h2.config
import h2.connection
import h2.events
import pytest
import websockets

from fakedevice import FakeDevice, browser
from fakedevice.ws import (BINARY, CLOSE, CONT, PING, PONG, TEXT, RawSocket,
                           close_frame, frame)
from fakedevice.http import tls_context
from netpages import PASSWORD, cells, content, logged_in, parse, registered, token

VERSIONS = "base_os 3.19.1-at.2\nboot 2023.04-at.5\nvesk-web 1.7.0\n"
OLD_VERSIONS = "base_os 3.18.4-at.1\nboot 2023.04-at.5\nlegacy 1\n"
# 2023-11-14 22:13:20 UTC
STAMP = 1700000000

# A stand-in for the update tool: keeps its arguments and the image it was
# given, and speaks on both outputs.
SWUPDATE = """#!/bin/sh
printf '%s\\n' "$@" > /var/tmp/swu-args
cat > /var/tmp/swu-image
echo "image of $(wc -c < /var/tmp/swu-image) bytes"
echo "checking" >&2
echo "installed"
exit 3
"""

# An update that takes a while and leaves a mark when it has run to its end.
SLOW_SWUPDATE = """#!/bin/sh
echo started
sleep 2
echo half
sleep 1
echo finished
touch /var/tmp/swu-finished
"""


def wait_for(predicate, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("condition not met in time")


def install(device, tmp_path, name, text):
    src = tmp_path / name
    src.write_text(text)
    device.install_script(name, src)


@pytest.fixture
def swu(device):
    registered(device)
    device.write("/etc/sw-versions", VERSIONS)
    device.write("/var/log/swupdate/last_update", f"/dev/mmcblk0p1 {STAMP}\n")
    device.write("/var/log/swupdate/sw-versions-mmcblk0p2", OLD_VERSIONS)
    os.symlink("/usr/share/zoneinfo/Asia/Tokyo", device.path("/etc/localtime"))
    return device


# --- versions and status -------------------------------------------------


def test_versions_and_status_from_the_files(swu):
    srv = swu.start()
    c = srv.client()
    auth = token(swu, "SwuView")
    r = c.get("/api/swu/versions", headers=auth)
    assert (r.status, r.header("Content-Type")) == (200, "application/json")
    assert r.json() == {"base_os": "3.19.1-at.2", "boot": "2023.04-at.5", "vesk-web": "1.7.0"}
    r = c.get("/api/swu/status", headers=auth)
    assert r.status == 200
    assert r.body.startswith(b'{"rollback_ok":true,"last_update_timestamp":1700000000,')
    assert r.json()["last_update_versions"] == {
        "base_os": ["3.18.4-at.1", "3.19.1-at.2"], "legacy": ["1", None],
        "vesk-web": [None, "1.7.0"]}
    assert c.get("/api/swu/status", headers=token(swu, "SwuInstall")).status == 401
    assert c.get("/api/swu/versions", headers=token(swu, "Admin")).status == 200


@pytest.mark.parametrize("change, status, body", [
    # The system runs the other partition: a rollback.
    (lambda d: d.write("/var/log/swupdate/last_update", "mmcblk0p2 -5"), 200,
     {"rollback_ok": False, "last_update_timestamp": -5,
      "last_update_versions": {"base_os": ["3.18.4-at.1", "3.19.1-at.2"], "legacy": ["1", None],
                               "vesk-web": [None, "1.7.0"]}}),
    # No versions of the other partition: no changes, still a last update.
    (lambda d: os.remove(d.path("/var/log/swupdate/sw-versions-mmcblk0p2")), 200,
     {"rollback_ok": True, "last_update_timestamp": STAMP, "last_update_versions": {}}),
    (lambda d: os.remove(d.path("/var/log/swupdate/last_update")), 500,
     {"error": "No update found"}),
    (lambda d: d.write("/var/log/swupdate/last_update", "mmcblk0p1  5"), 500,
     {"error": "No update found"}),
    (lambda d: d.write("/proc/cmdline", "console=ttyS0 root=/dev/sda3 ro\n"), 500,
     {"error": "No update found"}),
    (lambda d: os.remove(d.path("/etc/sw-versions")), 500,
     {"error": "Could not read /etc/sw-versions: No such file or directory (os error 2)"}),
])
def test_status_cases(swu, change, status, body):
    change(swu)
    srv = swu.start()
    r = srv.client().get("/api/swu/status", headers=token(swu, "SwuView"))
    assert (r.status, r.json()) == (status, body)


def test_page_shows_versions_last_update_and_setup_notes(swu):
    swu.write("/etc/swupdate.watch", "  http://a/x.swu \n#http://b\nhttps://c/y.swu\n")
    swu.stub("vesk-ctrl", exit=1)  # the initial setup image is not installed
    srv = swu.start()
    c = logged_in(srv)
    page = c.get("/swu")
    assert page.status == 200
    doc = parse(page.text)
    assert doc.find("title").all_text() == "SWUインストール"
    main = content(page.text)
    headings = [h.all_text() for h in main.find_all("h2")]
    assert headings == ["brelt --init で作成した initial_setup.swu をインストールしてください。",
                        "SWU ファイル入力", "SWU URL 入力", "最新アップデート",
                        "現在の SWU で管理されているバージョン"]
    assert main.find("input", id="url").get("placeholder") == "http://a/x.swu https://c/y.swu"
    assert main.find("h3").all_text() == "2023-11-15 07:13:20 に以下のバージョンが更新されました："
    latest, installed = main.find_all("table")
    assert [cells(r) for r in latest.find_all("tr")[1:]] == [
        ["base_os", "3.18.4-at.1", "3.19.1-at.2"], ["legacy", "1", "--"], ["vesk-web", "--", "1.7.0"]]
    assert [cells(r) for r in installed.find_all("tr")[1:]] == [
        ["base_os", "3.19.1-at.2"], ["boot", "2023.04-at.5"], ["vesk-web", "1.7.0"]]
    for form_id, action in [(None, "./swu_install_file"), (None, "./swu_install_url"),
                            ("swu_post_logs", "./swu_latest_log")]:
        assert main.find("form", action=action) is not None
    overlay = doc.find("div", id="swu_progress_overlay")
    assert [e.get("id") for e in overlay.find_all() if e.get("id")] == [
        "swu_progress", "swu_progress_loader", "swu_progress_title", "swu_progress_upload",
        "swu_progress_text", "swu_progress_status", "swu_progress_close"]
    assert doc.find("script", src="../static/swu/js/swu.js") is not None

    # A new time zone shows without a restart.
    srv.shell("ln -sf /usr/share/zoneinfo/Europe/Berlin /etc/localtime")
    main = content(c.get("/swu").text)
    assert main.find("h3").all_text().startswith("2023-11-14 23:13:20 ")


@pytest.mark.parametrize("change, rollback, latest, installed", [
    (lambda d: d.write("/var/log/swupdate/last_update", "/dev/mmcblk0p2 100"),
     ["現在 rollback パーティション mmcblk0p1 を起動しています。"], False, 3),
    (lambda d: os.remove(d.path("/var/log/swupdate/last_update")), [], False, 3),
    (lambda d: d.write("/var/log/swupdate/sw-versions-mmcblk0p2", VERSIONS), [], False, 3),
    # Unreadable versions: an empty table, and every old component removed.
    (lambda d: os.remove(d.path("/etc/sw-versions")), [], True, 0),
])
def test_page_variants(swu, change, rollback, latest, installed):
    change(swu)
    srv = swu.start()
    page = logged_in(srv).get("/swu")
    assert page.status == 200
    main = content(page.text)
    headings = [h.all_text() for h in main.find_all("h2")]
    assert [h for h in headings if "rollback" in h] == rollback
    assert ("最新アップデート" in headings) == latest
    assert len(main.find_all("table")[-1].find_all("tr")) == 1 + installed


def test_routes_need_login_or_token(swu):
    srv = swu.start()
    c = srv.client()
    assert (c.get("/swu").status, c.get("/swu").header("Location")) == (303, "/")
    r = c.get("/swu_ws", headers={"Connection": "Upgrade", "Upgrade": "websocket",
                                  "Sec-WebSocket-Version": "13",
                                  "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
    assert (r.status, r.header("Location")) == (303, "/")
    for method, path in [("GET", "/api/swu/versions"), ("GET", "/api/swu/status"),
                         ("POST", "/api/swu/install/url"), ("POST", "/api/swu/install/upload")]:
        r = c.request(method, path)
        assert (r.status, r.json()) == (401, {"error": "No auth found"}), path
    # A logged-in page request that asks for no upgrade.
    r = logged_in(srv).get("/swu_ws")
    assert r.status == 400


# --- the update WebSocket --------------------------------------------------


def ws_run(srv, client, script):
    """Runs the async `script(ws)` on /swu_ws with the client's session."""
    async def main():
        cookie = "; ".join(f"{k}={v}" for k, v in client.cookies.items())
        ws = await websockets.connect(
            f"wss://{srv.host}:{srv.port}/swu_ws", ssl=tls_context(),
            extra_headers={"Cookie": cookie}, max_size=None, open_timeout=30,
            close_timeout=30, ping_interval=None)
        try:
            return await script(ws)
        finally:
            try:
                await ws.close()
            except websockets.ConnectionClosed:
                pass  # the script left without a Close
    return asyncio.run(main())


async def receive_all(ws, timeout=60):
    """Every message until the server's Close, and that Close's code."""
    out = []
    try:
        while True:
            out.append(await asyncio.wait_for(ws.recv(), timeout))
    except websockets.ConnectionClosed as e:
        return out, e.rcvd.code if e.rcvd else None


def test_file_upload_reaches_the_tool_byte_for_byte(swu, tmp_path):
    install(swu, tmp_path, "swupdate.sh", SWUPDATE)
    srv = swu.start(args=["-vvv"], env={"NO_COLOR": "1"})
    c = logged_in(srv)
    image = os.urandom(700_000) + b"\x00\xff\r\n" * 1000

    async def upload(ws):
        await ws.send("file")
        for i in range(0, len(image), 65536):
            await ws.send(image[i:i + 65536])
        await ws.send("END_OF_FILE")
        return await receive_all(ws)

    messages, code = ws_run(srv, c, upload)
    assert swu.path("/var/tmp/swu-image").read_bytes() == image
    assert swu.read("/var/tmp/swu-args") == "stdin\n"
    assert messages[-1] == "swupdate exited"
    assert sorted(messages[:-1]) == sorted([f"image of {len(image)} bytes\n", "checking\n",
                                            "installed\n"])
    assert code == 1005  # a Close without a code
    log = srv.log()
    assert "TRACE vesk_web::swu: Got file" in log
    assert "TRACE vesk_web::common::ws: End of file indicator" in log


INVALID_URL = 'Invalid url: it must not begin with "-" or hold control characters'
URLS = [f"http://u/{i}.swu" for i in range(64)]
LONG_URL = "http://u/" + "x" * (4096 - 9)
BOUND = ("WARN vesk_web::swu: URL list past its bound on websocket: more than 64 URLs or one of "
         "more than 4096 bytes")


@pytest.mark.parametrize("messages, args, answer", [
    (["http://a/1.swu http://b/2.swu", "END"], ["url", "http://a/1.swu", "http://b/2.swu"], None),
    (["http://a END http://b"], ["url", "http://a"], None),
    (["  a  b ", "END"], ["url", "a", "", "b"], None),
    (["   ", "END"], ["url", ""], None),
    (["END"], None, ["No URL given?"]),
    ([b"\x01"], None, ["No URL given?"]),
    (["http://a", "-o", "END"], None, [INVALID_URL]),
    # Control characters, C1 too, could end a line the tool writes.
    (["http://a/\u0085x END"], None, [INVALID_URL]),
    (["http://a/\u009b1m", "END"], None, [INVALID_URL]),
    # The list's bounds pass, and what follows "END" does not count...
    ([" ".join(URLS[:40]), " ".join(URLS[40:]), "END"], ["url", *URLS], None),
    ([" ".join(URLS) + " END " + "a " * 1000], ["url", *URLS], None),
    ([LONG_URL + " http://ドメイン.jp/更新.swu END"], ["url", LONG_URL, "http://ドメイン.jp/更新.swu"],
     None),
    # ...past them, nothing runs and the session closes (BOUND in the log).
    ([" ".join(URLS), "http://u/64.swu END"], None, []),
    (["x" + " " * 64 + "y", "END"], None, []),
    ([LONG_URL + "x END"], None, []),
    (["a " * 500_000] * 3, None, []),
])
def test_url_mode(swu, messages, args, answer):
    swu.stub("swupdate.sh", stdout="downloading\n", exit=1)
    srv = swu.start(env={"NO_COLOR": "1"})
    c = logged_in(srv)

    async def run(ws):
        await ws.send("url")
        try:
            for m in messages:
                await ws.send(m)
        except websockets.ConnectionClosed:
            pass  # refused while it was still sending
        return await receive_all(ws)

    got, code = ws_run(srv, c, run)
    calls = swu.calls("swupdate.sh")
    assert code == 1005
    if args is None:
        assert (got, calls) == (answer, [])
        assert (BOUND in srv.log()) == (answer == [])
    else:
        assert [call["args"] for call in calls] == [args]
        assert got == ["downloading\n", "swupdate exited"]


def test_url_mode_runs_what_it_has_when_the_client_leaves(swu):
    swu.stub("swupdate.sh")
    srv = swu.start()
    c = logged_in(srv)

    async def run(ws):
        await ws.send("url")
        await ws.send("http://a/x.swu")

    ws_run(srv, c, run)
    wait_for(lambda: swu.calls("swupdate.sh"))
    assert swu.calls("swupdate.sh")[0]["args"] == ["url", "http://a/x.swu"]


def test_update_goes_on_when_its_client_leaves(swu, tmp_path):
    install(swu, tmp_path, "swupdate.sh", SLOW_SWUPDATE)
    srv = swu.start()
    c = logged_in(srv)

    async def run(ws):
        await ws.send("url")
        await ws.send("http://a/x.swu END")
        first = await asyncio.wait_for(ws.recv(), 60)
        ws.transport.abort()  # gone without a Close
        return first

    assert ws_run(srv, c, run) == "started\n"
    wait_for(lambda: swu.exists("/var/tmp/swu-finished"))


@pytest.mark.parametrize("stub, answer", [
    ({"stdout": "line 1\nline 2\n\xff"}, "line 1\nline 2\n\xff"),
    ({"stdout": "partial", "exit": 1}, "ログを取得できませんでした"),
])
def test_latest_log(swu, stub, answer):
    swu.stub("get_latest_swupdate_log.sh", **stub)
    srv = swu.start()

    async def run(ws):
        await ws.send("latest_log")
        return await receive_all(ws)

    assert ws_run(srv, logged_in(srv), run) == ([answer], 1005)


@pytest.mark.parametrize("first, warn", [
    ("FILE", "WARN vesk_web::swu: Invalid command on websocket: FILE"),
    ("file ", "WARN vesk_web::swu: Invalid command on websocket: file "),
    (b"file", "WARN vesk_web::swu: Socket first message was not text"),
])
def test_other_first_messages_run_nothing(swu, first, warn):
    srv = swu.start(env={"NO_COLOR": "1"})

    async def run(ws):
        await ws.send(first)
        try:
            return [await asyncio.wait_for(ws.recv(), 60)]
        except websockets.ConnectionClosed:
            return []

    assert ws_run(srv, logged_in(srv), run) == []
    wait_for(lambda: warn in srv.log())
    assert swu.calls("swupdate.sh") == []


@pytest.mark.parametrize("first", ["binary", "ping", "pong", "close"])
def test_first_message_not_text_is_dropped_unanswered(swu, first):
    srv = swu.start(env={"NO_COLOR": "1"})

    async def run(ws):
        pong = None
        if first == "binary":
            await ws.send(b"file")
        elif first == "ping":
            pong = await ws.ping(b"hi")
        elif first == "pong":
            await ws.pong(b"po")
        else:
            await ws.close(1000, "bye")
            return ws.close_rcvd, False
        try:
            await asyncio.wait_for(ws.recv(), 60)
        except websockets.ConnectionClosed as e:
            answered = (pong is not None and pong.done() and not pong.cancelled()
                        and pong.exception() is None)
            return e.rcvd, answered
        return "a message came", None

    # Neither a Close nor a Pong: the connection just ends.
    assert ws_run(srv, logged_in(srv), run) == (None, False)
    warn = "WARN vesk_web::swu: Socket first message was not text"
    wait_for(lambda: warn in srv.log())
    assert srv.log().count(warn) == 1
    assert swu.calls("swupdate.sh") == []


def status_kib(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


# ASan keeps freed blocks in a quarantine: without it the sanitised server's
# peak shows what it holds at once, as the product's would.
FLAT_ENV = {"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0"}


# The size of the upload's messages is the client's choice: each streams to
# the tool as its frames arrive, so the server's peak grows by a few MiB at
# most, where a message held whole adds its own size and more.
@pytest.mark.parametrize("size, message", [(8 << 20, 2 << 20), (24 << 20, 24 << 20)])
def test_upload_in_messages_of_any_size_streams_at_flat_memory(swu, tmp_path, size, message):
    install(swu, tmp_path, "swupdate.sh", SWUPDATE)
    srv = swu.start(env=FLAT_ENV)
    c = logged_in(srv)
    image = os.urandom(size)

    def upload(data, step):
        async def run(ws):
            await ws.send("file")
            for i in range(0, len(data), step):
                await ws.send(data[i:i + step])
            await ws.send("END_OF_FILE")
            return await receive_all(ws)
        return ws_run(srv, c, run)

    upload(os.urandom(1 << 20), 256 << 10)  # what the first session sets up is not the upload's
    pid = srv.proc.pid
    assert open(f"/proc/{pid}/comm").read().strip() == "vesk-web"
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from here
    before = status_kib(pid, "VmRSS")
    messages, code = upload(image, message)
    growth = status_kib(pid, "VmHWM") - before
    print(f"{size >> 20} MiB in {message >> 20} MiB messages: peak RSS {before} KiB "
          f"+ {growth} KiB")
    got = swu.path("/var/tmp/swu-image").read_bytes()
    assert (len(got), hashlib.sha256(got).digest()) == (size, hashlib.sha256(image).digest())
    assert (messages[-1], code) == ("swupdate exited", 1005)
    assert f"image of {size} bytes\n" in messages
    assert growth < 8 << 10, f"the peak grew by {growth} KiB"


# What the server refuses fails the connection, as the text bound (kept for
# text messages) or a text that is not UTF-8: before the image's first byte
# that starts no update; after it, the tool's input ends with what came.
@pytest.mark.parametrize("after_part", [False, True])
@pytest.mark.parametrize("refused, code, logged", [
    ("a" * ((1 << 20) + 1), 1009, "message exceeded the locally configured limit"),
    # FIN + text, masked with a zero key, one byte that is no UTF-8.
    (bytes([0x81, 0x81, 0, 0, 0, 0, 0xff]), 1007, "payload was not valid utf8"),
], ids=["text_past_its_bound", "text_not_utf8"])
def test_upload_refused_by_the_server(swu, after_part, refused, code, logged):
    swu.stub("swupdate.sh")
    srv = swu.start(args=["-vvv"], env={"NO_COLOR": "1"})

    async def run(ws):
        await ws.send("file")
        if after_part:
            await ws.send(b"part")
        try:
            if isinstance(refused, bytes):
                ws.transport.write(refused)
            else:
                await ws.send(refused)
            return await receive_all(ws)
        except websockets.ConnectionClosed as e:
            return [], e.rcvd.code if e.rcvd else None

    messages, got = ws_run(srv, logged_in(srv), run)
    assert (messages, got) == ([], code)
    wait_for(lambda: "INFO vesk_web::common::ws: Error reading from websocket: " in srv.log())
    assert logged in srv.log()
    if after_part:
        calls = wait_for(lambda: swu.calls("swupdate.sh"))
        assert calls[0]["stdin"] == "part"
    else:
        # The runner names what it starts before it reads any input.
        assert "Executing (stream)" not in srv.log()
        assert swu.calls("swupdate.sh") == []


FORGED = "2099-01-01T00:00:00.000000Z ERROR vesk_web::swu: forged"


def test_outside_texts_stay_on_their_own_log_line(swu):
    swu.stub("swupdate.sh", stdout=f"fetching\r{FORGED}\x1b[8m\n")
    srv = swu.start(args=["-vvv"], env={"NO_COLOR": "1"})
    c = logged_in(srv)

    async def command(ws):
        await ws.send(f"x\n{FORGED}\x1b[8m\u009b1m")
        return await receive_all(ws)

    def update(url):
        async def run(ws):
            await ws.send("url")
            await ws.send(f"{url} END")
            return await receive_all(ws)
        return run

    ws_run(srv, c, command)
    # A C1 control (CSI here) has no place in a URL: logged escaped, refused.
    got, _ = ws_run(srv, c, update("http://a/\u009b1m"))
    assert got == ['Invalid url: it must not begin with "-" or hold control characters']
    got, _ = ws_run(srv, c, update("http://a/1m"))
    assert got == [f"fetching\r{FORGED}\x1b[8m\n", "swupdate exited"]
    assert [call["args"] for call in swu.calls("swupdate.sh")] == [["url", "http://a/1m"]]
    wait_for(lambda: "TRACE vesk_web::common::process: fetching" in srv.log())
    log = srv.log()
    command = f"x\\n{FORGED}\\u{{1b}}[8m\\u{{9b}}1m"
    assert f"WARN vesk_web::swu: Invalid command on websocket: {command}\n" in log
    assert f"TRACE vesk_web::swu: Got {command}\n" in log
    assert f"TRACE vesk_web::common::process: fetching\\r{FORGED}\\u{{1b}}[8m\\n\n" in log
    assert not any(line.startswith("2099") for line in log.splitlines())
    raw = srv.log_path.read_bytes()
    assert b"\x1b" not in raw and b"\r" not in raw and "\u009b".encode() not in raw


UNEXPECTED = "INFO vesk_web::common::ws: Unexpected message after file: "


def no_warning_about_the_ending(log):
    return not any(" WARN " in line and "vesk_web::common::ws" in line
                   for line in log.splitlines())


# Whatever ends an upload where a chunk was due is named at INFO, a Close too.
@pytest.mark.parametrize("ending, logged", [
    (("close", 1000, "bye"), UNEXPECTED + 'Close(1000, "bye")'),
    (("close", 1000, ""), UNEXPECTED + 'Close(1000, "")'),
    (("close", 1001, "going away"), UNEXPECTED + 'Close(1001, "going away")'),
    (("text",), UNEXPECTED + 'Text("end_of_file")'),
    (("abort",), "INFO vesk_web::common::ws: Error reading from websocket: "),
], ids=["close", "close_without_reason", "close_going_away", "text", "abort"])
def test_upload_ended_otherwise_closes_the_tools_input(swu, ending, logged):
    srv = swu.start(args=["-v"], env={"NO_COLOR": "1"})

    async def run(ws):
        await ws.send("file")
        await ws.send(b"part")
        # The tool has the first chunk before the upload ends.
        await asyncio.sleep(0.2)
        if ending[0] == "close":
            await ws.close(*ending[1:])
        elif ending[0] == "text":
            await ws.send("end_of_file")
            await receive_all(ws)
        else:
            ws.transport.abort()

    ws_run(srv, logged_in(srv), run)
    calls = wait_for(lambda: swu.calls("swupdate.sh"))
    assert calls[0]["stdin"] == "part"
    wait_for(lambda: logged in srv.log())
    assert srv.log().count("vesk_web::common::ws: Unexpected message after file") <= 1
    assert no_warning_about_the_ending(srv.log())


# How many helpers one client may run at once.
SHARE = 16


# A client that ends its upload with a Close, or breaks the protocol, and then
# keeps its end of the connection (no close_notify, no end of TCP): the tool's
# input ends all the same, the tool exits and gives its helper slot back. A
# whole share of such clients leaves the slots free for the next run.
@pytest.mark.parametrize("frames, fed, logged", [
    ([frame(BINARY, b"part"), close_frame(1000, b"bye")], "part",
     UNEXPECTED + 'Close(1000, "bye")'),
    ([frame(BINARY, b"pa", fin=False), close_frame(1000, b"bye")], "pa",
     UNEXPECTED + 'Close(1000, "bye")'),
    # A new message where the continuation of the last was due.
    ([frame(BINARY, b"pa", fin=False), frame(BINARY, b"rt")], "pa",
     "INFO vesk_web::common::ws: Error reading from websocket: "),
], ids=["close_after_a_message", "close_between_frames", "protocol_error_in_a_message"])
def test_upload_ends_when_the_client_closes_though_it_keeps_the_connection(swu, frames, fed,
                                                                          logged):
    swu.stub("swupdate.sh")
    swu.stub("get_latest_swupdate_log.sh", stdout="log\n")
    srv = swu.start(args=["-v"], env={"NO_COLOR": "1"})
    c = logged_in(srv)
    sockets = []
    try:
        for _ in range(SHARE):
            s = RawSocket(srv, "/swu_ws", c)
            sockets.append(s)
            s.send(frame(TEXT, b"file"), *frames)
        calls = wait_for(lambda: len(swu.calls("swupdate.sh")) == SHARE and
                         swu.calls("swupdate.sh"), timeout=30)
        assert [call["stdin"] for call in calls] == [fed] * SHARE
        wait_for(lambda: srv.log().count(logged) == SHARE)
        assert no_warning_about_the_ending(srv.log())

        async def latest_log(ws):
            await ws.send("latest_log")
            return await receive_all(ws)

        assert ws_run(srv, c, latest_log) == (["log\n"], 1005)
        # And the server has ended its side of each connection.
        assert all(s.tcp_end(30) for s in sockets)
    finally:
        for s in sockets:
            s.close()


# A tool that refuses the image without reading it, while the browser still
# sends.
REFUSING_SWUPDATE = """#!/bin/sh
echo "not an update image"
exit 1
"""


# The session closes while a binary frame is still coming in, its payload read
# only in part: the server finishes the closing handshake and goes on serving.
@pytest.mark.parametrize("command, size, answer", [
    ("url", 200_000, ["No URL given?"]),
    ("file", 8 << 20, ["not an update image\n", "swupdate exited"]),
], ids=["url_then_a_binary_frame", "file_refused_unread"])
def test_close_in_the_middle_of_a_binary_frame(swu, tmp_path, command, size, answer):
    install(swu, tmp_path, "swupdate.sh", REFUSING_SWUPDATE)
    swu.stub("get_latest_swupdate_log.sh", stdout="log\n")
    srv = swu.start()
    c = logged_in(srv)

    async def run(ws):
        await ws.send(command)
        sending = asyncio.ensure_future(ws.send(os.urandom(size)))
        got = await receive_all(ws)
        try:
            await sending
        except websockets.ConnectionClosed:
            pass
        return got

    for _ in range(3):
        assert ws_run(srv, c, run) == (answer, 1005)

    async def latest_log(ws):
        await ws.send("latest_log")
        return await receive_all(ws)

    assert ws_run(srv, c, latest_log) == (["log\n"], 1005)
    assert srv.proc.poll() is None
    assert "Assertion" not in srv.stderr()


# A first message may begin with an empty fragment, and control frames may
# come between its fragments: it is still the text it spells.
@pytest.mark.parametrize("frames, pongs", [
    ([frame(TEXT, b"", fin=False), frame(PING, b"hi"), frame(CONT, b"latest_log")], [b"hi"]),
    ([frame(TEXT, b"", fin=False), frame(PONG, b"po"), frame(CONT, b"latest_log")], []),
    ([frame(TEXT, b"", fin=False), frame(CONT, b"", fin=False), frame(PING, b"1"),
      frame(CONT, b"latest", fin=False), frame(PONG, b"po"), frame(CONT, b"", fin=False),
      frame(PING, b"2"), frame(CONT, b"_log")], [b"1", b"2"]),
], ids=["ping", "pong", "continuations"])
def test_first_message_with_an_empty_first_fragment(swu, frames, pongs):
    swu.stub("get_latest_swupdate_log.sh", stdout="log\n")
    srv = swu.start()
    with RawSocket(srv, "/swu_ws", logged_in(srv)) as s:
        s.send(*frames)
        got = []
        while (f := s.next_frame()) is not None:
            got.append(f)
            if f[0] == CLOSE:
                break
    assert got == [(PONG, p) for p in pongs] + [(TEXT, b"log\n"), (CLOSE, b"")]
    assert len(swu.calls("get_latest_swupdate_log.sh")) == 1


SET_FILE = """(() => {
    const data = new Uint8Array(300000);
    for (let i = 0; i < data.length; i++) data[i] = (i * 7) % 256;
    const dt = new DataTransfer();
    dt.items.add(new File([data], "image.swu"));
    document.getElementById("file").files = dt.files;
    return data.length;
})()"""


def test_file_update_in_the_browser(swu, tmp_path):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    install(swu, tmp_path, "swupdate.sh", SWUPDATE)
    srv = swu.start()
    out = browser.run_page(None, [
        {"goto": srv.base_url + "/"},
        {"fill": ["#password", PASSWORD]},
        {"click": "button[type=submit]"},
        {"wait_url": "/top"},
        {"goto": srv.base_url + "/swu"},
        {"eval": SET_FILE},
        {"click": "form[action='./swu_install_file'] button[type=submit]"},
        {"wait_for": "#swu_progress_close:not([disabled])"},
        {"text": "#swu_progress_text"},
        {"text": "#swu_progress_status"},
        {"eval": "getComputedStyle(document.getElementById('swu_progress_overlay')).display"},
    ], screenshot=tmp_path / "swu.png")
    assert "error" not in out, out.get("error")
    assert out["page_errors"] == []
    assert all("404" in e for e in out["console_errors"]), out["console_errors"]
    size, text, status, display = out["results"]
    assert sorted(text.splitlines()) == sorted(["image of 300000 bytes", "checking", "installed"])
    assert status == "インストール処理が終了しました。"
    assert display == "flex"
    assert swu.path("/var/tmp/swu-image").read_bytes() == bytes((i * 7) % 256 for i in range(size))

LOGIN = [{"fill": ["#password", PASSWORD]}, {"click": "button[type=submit]"},
         {"wait_url": "/top"}]
INSTALL = {
    "file": [{"eval": SET_FILE},
             {"click": "form[action='./swu_install_file'] button[type=submit]"}],
    "url": [{"fill": ["#url", "https://updates.example.com/a.swu"]},
            {"click": "form[action='./swu_install_url'] button[type=submit]"}],
    "refused-url": [{"fill": ["#url", "--help"]},
                    {"click": "form[action='./swu_install_url'] button[type=submit]"}],
    # The session ended in another tab since the page was loaded.
    "logged-out": [{"eval": "fetch('./logout').then(() => 0)"}, {"eval": SET_FILE},
                   {"click": "form[action='./swu_install_file'] button[type=submit]"}],
}
FILE_TITLES = ("SWU ファイルをインストールできませんでした: image.swu",
               "SWU ファイルのインストール処理が終了しました: image.swu")
URL_TITLES = ("SWU URL からインストールできませんでした", "SWU URL からのインストール処理が終了しました")
FAILED_TITLES = (FILE_TITLES[0], URL_TITLES[0])
FAILED = "インストールに失敗しました。"
ENDED = "インストール処理が終了しました。"

# What the tool says, and how the dialog must read once it has ended: the
# socket only says that the tool has ended, its own last verdict says how.
OUTCOMES = [
    ("not-an-image", "file", "Software update started\nERROR: not an update image\n"
     "Software update FAILED\n", 1, FILE_TITLES[0], FAILED),
    ("tool-failed", "url", "[INFO ] : SWUPDATE started\n[ERROR] : SWUPDATE failed [1] "
     "Image invalid or corrupted. Not installing ...\n", 1, URL_TITLES[0], FAILED),
    ("japanese", "file", "インストールに失敗しました\n", 1, FILE_TITLES[0], FAILED),
    ("retried-step", "url", "download failed, retrying\nSWUPDATE successful !\n", 0,
     URL_TITLES[1], ENDED),
    ("no-verdict", "file", "installed\n", 0, FILE_TITLES[1], ENDED),
    # The server's own refusal: the tool does not run, and no end of it comes.
    ("refused-url", "refused-url",
     'Invalid url: it must not begin with "-" or hold control characters\n', 0, URL_TITLES[0],
     FAILED),
    ("logged-out", "logged-out", "", 0, FILE_TITLES[0], "サーバーに接続できませんでした。"),
]


# The dialog at each width: title, status, the tool's lines, the status's
# colour, and whether it fits the window (nothing to scroll sideways, the
# close button in sight).
def dialog_at(width, shot):
    return [
        {"viewport": [width, 844]},
        {"text": "#swu_progress_title"},
        {"text": "#swu_progress_status"},
        {"text": "#swu_progress_text"},
        {"eval": "getComputedStyle(document.getElementById('swu_progress_status')).color"},
        {"eval": "document.documentElement.scrollWidth <= window.innerWidth && "
                 "document.getElementById('swu_progress_close').getBoundingClientRect()"
                 ".right <= window.innerWidth"},
        {"screenshot": str(shot)},
    ]


@pytest.mark.parametrize("mode,said,code,title,status", [o[1:] for o in OUTCOMES],
                         ids=[o[0] for o in OUTCOMES])
def test_the_update_dialog_says_how_the_update_ended(swu, tmp_path, mode, said, code, title,
                                                    status):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    swu.stub("swupdate.sh", stdout=said, exit=code)
    srv = swu.start()
    widths = [1366, 390]
    out = browser.run_page(srv.base_url + "/", LOGIN + [
        {"goto": srv.base_url + "/swu"}, *INSTALL[mode],
        {"wait_for": "#swu_progress_close:not([disabled])"},
    ] + [a for w in widths for a in dialog_at(w, tmp_path / f"swu-{w}.png")],
        viewport=(widths[0], 844))
    assert "error" not in out, out.get("error")
    assert out["page_errors"] == []
    results = out["results"][-5 * len(widths):]
    for i, width in enumerate(widths):
        got_title, got_status, text, colour, fits = results[5 * i:5 * i + 5]
        assert (got_title, got_status) == (title, status), width
        assert text.splitlines() == said.splitlines()
        # The danger colour of the style sheet for a failure, the text's own
        # colour otherwise.
        assert (colour == "rgb(192, 57, 43)") == (title in FAILED_TITLES), (width, colour)
        assert fits, width
    assert len(swu.calls("swupdate.sh")) == (mode in ("file", "url"))
    print("screenshots in", tmp_path)


def test_an_update_whose_connection_is_lost_does_not_read_as_failed(swu):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    # A step failed, and the tool goes on: how the update ends is not known.
    swu.stub("swupdate.sh", steps=[{"stdout": "step 1 failed, retrying\n"}, {"sleep": 120}])
    srv = swu.start()
    done = {}
    with socket.socket() as seen:
        # The browser knocks here once it shows the tool's line.
        seen.bind(("127.0.0.1", 0))
        seen.listen()
        seen.settimeout(120)
        knock = f"fetch('http://127.0.0.1:{seen.getsockname()[1]}/').catch(() => 0), 0"
        job = threading.Thread(target=lambda: done.update(browser.run_page(
            srv.base_url + "/", LOGIN + [
                {"goto": srv.base_url + "/swu"}, *INSTALL["url"],
                {"wait_text": ["#swu_progress_text", "retrying"]},
                {"eval": knock},
                {"wait_for": "#swu_progress_close:not([disabled])"},
                {"text": "#swu_progress_title"},
                {"text": "#swu_progress_status"},
                {"eval": "getComputedStyle(document.getElementById('swu_progress_status'))"
                         ".color"},
            ], timeout_ms=120000, timeout=300)))
        job.start()
        try:
            seen.accept()[0].close()
        finally:
            # The connection goes with the server.
            srv.stop()
            job.join()
    assert "error" not in done, done.get("error")
    title, status, colour = done["results"][-3:]
    assert (title, status) == ("SWU URL からのインストール結果を受け取れませんでした",
                               "接続が切れました。")
    assert colour != "rgb(192, 57, 43)"



# Takes nothing of the image until the test says so on its gate (a port on
# loopback), so that what the browser sends piles up on the way: in the
# socket's buffer at the end.
GATED_SWUPDATE = """#!/bin/bash
echo waiting
exec 3<>/dev/tcp/127.0.0.1/GATE
read -r go <&3
cat > /var/tmp/swu-image
echo "image of $(wc -c < /var/tmp/swu-image) bytes"
"""
GATED_MIB = 24
# Keeps the page's socket, and records each text of the upload counter with
# what the socket's buffer held as it was shown.
WATCH_UPLOAD = """(() => {
    const Real = window.WebSocket;
    window.uploadSocket = null;
    window.uploadShown = [];
    window.WebSocket = function (url) {
        window.uploadSocket = new Real(url);
        return window.uploadSocket;
    };
    Object.assign(window.WebSocket, {CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3});
    const counter = document.getElementById("swu_progress_upload");
    new MutationObserver(() => window.uploadShown.push(
        [counter.textContent, window.uploadSocket ? window.uploadSocket.bufferedAmount : 0]))
        .observe(counter, {childList: true, characterData: true, subtree: true});
    return 0;
})()"""
BUFFERED_MIB = f"window.uploadSocket && window.uploadSocket.bufferedAmount >= {1 << 20}"


# The upload counter says what has left the browser: while the tool takes
# nothing and megabytes wait in the socket's buffer, it stays below 100 %,
# and it shows 100 % only once the file's last byte has gone (the end mark,
# 11 bytes, may still wait).
def test_the_upload_counter_counts_what_has_left_the_browser(swu, tmp_path):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    gate = socket.socket()
    gate.bind(("127.0.0.1", 0))
    gate.listen()
    gate.settimeout(300)
    install(swu, tmp_path, "swupdate.sh",
            GATED_SWUPDATE.replace("GATE", str(gate.getsockname()[1])))
    srv = swu.start()
    size = GATED_MIB << 20
    set_file = SET_FILE.replace("300000", str(size))
    done = {}
    with gate, socket.socket() as seen:
        # The browser knocks here once bytes wait in its socket's buffer.
        seen.bind(("127.0.0.1", 0))
        seen.listen()
        seen.settimeout(300)
        knock = f"fetch('http://127.0.0.1:{seen.getsockname()[1]}/').catch(() => 0), 0"
        held = [a for w in (1366, 390) for a in (
            {"viewport": [w, 844]},
            {"eval": "document.documentElement.scrollWidth <= window.innerWidth"},
            {"screenshot": str(tmp_path / f"swu-upload-{w}.png")})]
        job = threading.Thread(target=lambda: done.update(browser.run_page(
            srv.base_url + "/", LOGIN + [
                {"goto": srv.base_url + "/swu"}, {"eval": WATCH_UPLOAD}, {"eval": set_file},
                {"click": "form[action='./swu_install_file'] button[type=submit]"},
                {"wait_js": BUFFERED_MIB},
                {"eval": "[document.getElementById('swu_progress_upload').textContent, "
                         "window.uploadSocket.bufferedAmount]"},
                *held,
                {"eval": knock},
                {"wait_for": "#swu_progress_close:not([disabled])"},
                {"eval": "window.uploadShown"},
                {"text": "#swu_progress_text"},
            ], viewport=(1366, 844), timeout_ms=240000, timeout=400)))
        job.start()
        try:
            seen.accept()[0].close()
            with gate.accept()[0] as tool:
                tool.sendall(b"go\n")
        finally:
            job.join()
    assert "error" not in done, done.get("error")
    assert done["page_errors"] == []
    (while_held, buffered), fits_wide, fits_narrow, _, shown, lines = done["results"][-6:]
    assert buffered >= 1 << 20 and "(100%)" not in while_held, (while_held, buffered)
    assert fits_wide and fits_narrow
    early = [(text, b) for text, b in shown if "(100%)" in text and b > len("END_OF_FILE")]
    assert early == [], early[:3]
    assert shown[-1][0] == f"アップロード: {GATED_MIB}.0 MiB / {GATED_MIB}.0 MiB (100%)"
    assert lines.splitlines() == ["waiting", f"image of {size} bytes"]
    print("screenshots in", tmp_path)

# --- REST installation ------------------------------------------------------


def json_lines(body):
    return [json.loads(line) for line in body.decode().splitlines()]


def test_install_url_streams_the_tools_output(swu):
    swu.stub("swupdate.sh", steps=[{"stdout": "fetching\n"}, {"stderr": "warn\n"}], exit=4)
    srv = swu.start()
    c = srv.client()
    auth = token(swu, "SwuInstall")
    for body in ({"json": {"url": "http://a/x y.swu"}}, {"form": {"url": "http://a/x y.swu"}},
                 {"json": ["http://a/x y.swu"]}):
        swu.clear_calls()
        r = c.post("/api/swu/install/url", headers=auth, **body)
        assert (r.status, r.header("Content-Type")) == (200, "application/json")
        lines = json_lines(r.body)
        assert lines[-1] == {"exit_code": 4}
        assert sorted(lines[:-1], key=str) == [{"stderr": "warn\n"}, {"stdout": "fetching\n"}]
        assert [call["args"] for call in swu.calls("swupdate.sh")] == [["url", "http://a/x y.swu"]]


@pytest.mark.parametrize("body, text", [
    ({"json": {"url": "http://a", "x": 1}}, "unknown field `x`"),
    ({"json": {}}, "missing field `url`"),
    ({"body": "url=a", "headers": {}}, "`content-type` must be set"),
    ({"json": {"url": "-ohttp://a"}}, 'Invalid url: it must not begin with "-"'),
    ({"json": {"url": "http://a\nb"}}, "Invalid url"),
    ({"json": {"url": "http://a/\u0085b"}}, "Invalid url"),
])
def test_install_url_refusals_run_nothing(swu, body, text):
    srv = swu.start()
    headers = dict(token(swu, "SwuInstall"), **body.pop("headers", {}))
    r = srv.client().post("/api/swu/install/url", headers=headers, **body)
    assert r.status == 500 and text in r.json()["error"], r
    assert swu.calls("swupdate.sh") == []


# --- REST upload -------------------------------------------------------------

BOUNDARY = "swu7MA4YWxkTrZu0gW"

# Speaks before it reads its input, keeps what it read, then says how much.
ECHO_SWUPDATE = """#!/bin/sh
echo ready
cat > /var/tmp/swu-image
echo "got $(wc -c < /var/tmp/swu-image)"
touch /var/tmp/swu-done
"""


def tls_socket(server):
    raw = socket.create_connection((server.host, server.port), timeout=60)
    return tls_context().wrap_socket(raw, server_hostname="localhost")


def multipart(*parts):
    out = b""
    for name, data in parts:
        out += (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"{name}\"; "
                f"filename=\"{name}.swu\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                ).encode() + data + b"\r\n"
    return out + f"--{BOUNDARY}--\r\n".encode()


def upload_headers(auth, length):
    return (f"POST /api/swu/install/upload HTTP/1.1\r\nHost: localhost\r\n"
            f"Authorization: {auth['Authorization']}\r\n"
            f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
            f"Content-Length: {length}\r\nExpect: 100-continue\r\n\r\n").encode()


class ChunkedReader:
    """The answer of an HTTP/1.1 request, read piece by piece from a socket."""

    def __init__(self, sock):
        self.f = sock.makefile("rb")

    def head(self):
        status = self.f.readline()
        headers = {}
        while (line := self.f.readline()) not in (b"\r\n", b""):
            k, _, v = line.decode().partition(":")
            headers[k.strip().lower()] = v.strip()
        return status, headers

    def record(self):
        """The next JSON line of a chunked body; None at its end."""
        line = b""
        while not line.endswith(b"\n"):
            size = int(self.f.readline().split(b";")[0], 16)
            if size == 0:
                self.f.readline()
                return None
            line += self.f.read(size)
            self.f.readline()
        return json.loads(line)


def test_upload_over_http1_answers_while_the_body_flows(swu, tmp_path):
    install(swu, tmp_path, "swupdate.sh", ECHO_SWUPDATE)
    srv = swu.start()
    image = os.urandom(3_000_000)
    body = multipart(("image", image), ("later", b"never read"))
    half = len(body) // 2
    with tls_socket(srv) as s:
        s.sendall(upload_headers(token(swu, "SwuInstall"), len(body)))
        r = ChunkedReader(s)
        assert r.head()[0] == b"HTTP/1.1 100 Continue\r\n"
        s.sendall(body[:half])
        # The answer and the tool's first line come while half the body is unsent.
        status, headers = r.head()
        assert status.startswith(b"HTTP/1.1 200 ")
        assert headers["content-type"] == "application/json"
        assert r.record() == {"stdout": "ready\n"}
        s.sendall(body[half:])
        records = []
        while (rec := r.record()) is not None:
            records.append(rec)
    assert records == [{"stdout": f"got {len(image)}\n"}, {"exit_code": 0}]
    assert swu.path("/var/tmp/swu-image").read_bytes() == image


class H2Upload:
    """One POST over HTTP/2 (prior knowledge over TLS), sent at the pace the
    server's flow control allows, with the answer gathered as it comes."""

    def __init__(self, srv, headers, sock=None, pad=None):
        self.sock = sock or tls_socket(srv)
        # Padding a frame (the PADDED flag, then `pad` bytes, less where the
        # window is short of them) costs its window the pad and its length.
        self.pad = pad
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.conn.send_headers(1, [(":method", "POST"), (":path", "/api/swu/install/upload"),
                                   (":scheme", "https"), (":authority", "localhost")] + headers)
        self.flush()
        self.status, self.body, self.ended = None, b"", False

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def pump(self):
        data = self.sock.recv(65536)
        if not data:
            raise AssertionError("connection closed")
        for ev in self.conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived):
                self.status = dict(ev.headers)[b":status"]
            elif isinstance(ev, h2.events.DataReceived):
                self.body += ev.data
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                self.ended = True
        self.flush()

    def send(self, data, end=False):
        while data:
            room = min(self.conn.local_flow_control_window(1), self.conn.max_outbound_frame_size)
            pad = None if self.pad is None else max(0, min(self.pad, room - 2))
            n = min(room - (0 if pad is None else pad + 1), len(data))
            if n <= 0:  # a SETTINGS frame may shrink a window below zero
                self.pump()
                continue
            self.conn.send_data(1, data[:n], pad_length=pad)
            data = data[n:]
            self.flush()
        if end:
            self.conn.end_stream(1)
            self.flush()

    def lines(self):
        return [json.loads(line) for line in self.body.decode().splitlines()]


def test_upload_over_http2_answers_while_the_body_flows(swu, tmp_path):
    install(swu, tmp_path, "swupdate.sh", ECHO_SWUPDATE)
    srv = swu.start()
    image = os.urandom(3_000_000)
    body = multipart(("image", image))
    auth = token(swu, "SwuInstall")["Authorization"]
    up = H2Upload(srv, [("authorization", auth),
                        ("content-type", f"multipart/form-data; boundary={BOUNDARY}")])
    with up.sock:
        up.send(body[:len(body) // 2])
        while b"\n" not in up.body:
            up.pump()
        assert up.status == b"200" and up.lines() == [{"stdout": "ready\n"}]
        up.send(body[len(body) // 2:], end=True)
        while not up.ended:
            up.pump()
    assert up.lines()[1:] == [{"stdout": f"got {len(image)}\n"}, {"exit_code": 0}]
    assert swu.path("/var/tmp/swu-image").read_bytes() == image


@pytest.mark.parametrize("body, fed", [
    (multipart(), b""),                                  # no part: empty input at once
    (multipart(("x", b"first\x00"), ("file", b"second")), b"first\x00"),
])
def test_upload_feeds_only_the_first_part(swu, tmp_path, body, fed):
    install(swu, tmp_path, "swupdate.sh", ECHO_SWUPDATE)
    srv = swu.start()
    r = srv.client().post("/api/swu/install/upload", body=body, headers=dict(
        token(swu, "SwuInstall"), **{"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}))
    assert json_lines(r.body) == [{"stdout": "ready\n"}, {"stdout": f"got {len(fed)}\n"},
                                  {"exit_code": 0}]
    assert swu.path("/var/tmp/swu-image").read_bytes() == fed


def test_upload_refusals(swu):
    srv = swu.start()
    c = srv.client()
    r = c.post("/api/swu/install/upload", body=multipart(), headers=dict(
        token(swu, "SwuInstall"), **{"Content-Type": "multipart/form-data"}))
    assert (r.status, r.text) == (400, "Invalid `boundary` for `multipart/form-data` request")
    r = c.post("/api/swu/install/upload", body=multipart(), headers=dict(
        token(swu, "SwuView"), **{"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}))
    assert r.status == 401
    assert swu.calls("swupdate.sh") == []


# Reads its input only after a moment: much of the body comes while nothing
# reads it, as with an update tool slow to start.
LATE_SWUPDATE = ECHO_SWUPDATE.replace("echo ready\n", "echo ready\nsleep 0.5\n")
K, M = 1 << 10, 1 << 20


# Uploads with a content-length at sizes about every window (a frame and a
# stream's first window, the protocol's default, the connection's) and past
# them, from curl over HTTP/2 (prior knowledge, no TLS) and HTTP/1.1, and from
# a client that sends all its windows allow at once: each comes whole. Over
# HTTP/2 the last of such a body once waited for ever, both of its client's
# windows at 0. A client that sends the protocol's first window before it
# takes the server's settings (as curl does, now and then) finds its window
# below 0 once it does: the rest once waited for ever, the handler having
# read what came and been given what the content-length left. A client that
# pads its frames (the PADDED flag, even with no padding, uses a byte of its
# window for the pad's length) once waited for ever near the end of such a
# body: the server had counted the data alone against the window it gave.
@pytest.mark.parametrize("client", ["curl h2", "curl h1", "h2 whole windows",
                                    "h2 settings taken late", "h2 padded 0", "h2 padded 1",
                                    "h2 padded 64", "h2 padded 255"])
def test_uploads_with_a_length_come_whole_at_every_size(tmp_path, client):
    device = FakeDevice(tls=False)
    try:
        registered(device)
        install(device, tmp_path, "swupdate.sh", LATE_SWUPDATE)
        srv = device.start()
        auth = token(device, "SwuInstall")["Authorization"]
        sizes = [16 * K - 1, 16 * K, 16 * K + 1, 64 * K - 1, 64 * K, 64 * K + 1, M - 1, M, M + 1,
                 8 * M, 20_000_000]
        if client == "h2 whole windows":
            sizes = [M - 1, M, M + 1, 3 * M, 4 * M]
        if client == "h2 settings taken late":
            sizes = [64 * K - 1, 64 * K, 64 * K + 1, M]
        pad = int(client.split()[-1]) if client.startswith("h2 padded") else None
        if pad is not None:
            sizes = [16 * K - 1, 16 * K, 16 * K + 1, 20_000, 64 * K - 1, 64 * K, 64 * K + 1,
                     M - 1, M, M + 1, 4 * M]
        got = {}
        for size in sizes:
            image = os.urandom(size)
            if client.startswith("curl"):
                path = tmp_path / "image"
                path.write_bytes(image)
                flag = "--http2-prior-knowledge" if client == "curl h2" else "--http1.1"
                out = subprocess.run(
                    ["curl", "-sS", flag, "--max-time", "120", "-H", f"Authorization: {auth}",
                     "-F", f"image=@{path}", f"http://{srv.host}:{srv.port}/api/swu/install/upload"],
                    capture_output=True, text=True).stdout
                lines = [json.loads(line) for line in out.splitlines()]
            else:
                body = multipart(("image", image))
                up = H2Upload(srv, [("authorization", auth), ("content-length", str(len(body))),
                                    ("content-type", f"multipart/form-data; boundary={BOUNDARY}")],
                              sock=socket.create_connection((srv.host, srv.port), timeout=120),
                              pad=pad)
                with up.sock:
                    try:
                        if client == "h2 settings taken late":
                            # Nothing of the server's is read before the first
                            # window has gone and the handler has read it.
                            up.send(body[:65535])
                            time.sleep(1)
                            body = body[65535:]
                        up.send(body, end=True)
                        while not up.ended:
                            up.pump()
                    except socket.timeout:
                        got[size] = "stalled"  # its windows shut, and no more came
                        break
                lines = up.lines()
            whole = device.path("/var/tmp/swu-image").read_bytes() == image
            got[size] = (lines[1:], whole)
        assert got == {size: ([{"stdout": f"got {size}\n"}, {"exit_code": 0}], True)
                       for size in sizes}
    finally:
        device.cleanup()


# Reads the first 64 KiB, then pauses (a flash write, a signature check)
# until the test lets it go on, then reads the rest a step at a time.
PAUSING_SWUPDATE = """#!/bin/sh
echo ready
head -c 65536 > /var/tmp/swu-image
while [ ! -e /var/tmp/swu-go ]; do sleep 0.05; done
rm /var/tmp/swu-go
while :; do
    had=$(wc -c < /var/tmp/swu-image)
    head -c 262144 >> /var/tmp/swu-image
    [ "$(wc -c < /var/tmp/swu-image)" = "$had" ] && break
    sleep 0.02
done
echo "got $(wc -c < /var/tmp/swu-image)"
"""


class BusyLoops:
    """Busy loops beside the server, as on a gateway whose CPU is taken
    while it installs an update: the server's threads run late."""

    def __init__(self, n=4):
        self.procs = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(n)]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()


def h2_send_until_stalled(up, data, quiet=3):
    """Sends what the windows let go until none has come for `quiet`
    seconds after they shut; returns what is left to send."""
    while data:
        n = min(up.conn.local_flow_control_window(1), up.conn.max_outbound_frame_size, len(data))
        if n > 0:
            up.conn.send_data(1, data[:n])
            data = data[n:]
            up.flush()
            continue
        up.sock.settimeout(quiet)
        try:
            up.pump()
        except socket.timeout:
            return data
        finally:
            up.sock.settimeout(120)
    return data


def wait_still(read, quiet=3):
    """Waits until `read()` has not changed for `quiet` seconds."""
    last, since = read(), time.monotonic()
    while time.monotonic() - since < quiet:
        time.sleep(0.2)
        now = read()
        if now != last:
            last, since = now, time.monotonic()
    return last


def read_chars(pid):
    with open(f"/proc/{pid}/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))


# An upload whose tool pauses holds what its stream's window lets come, not the
# image: what came, what was handed on and what waits for the tool stay
# within the window, whatever the client (curl, python-h2; HTTP/1.1 beside)
# and however late the server's threads run (busy loops beside it). The
# client can send no more than the tool took (64 KiB), its pipe (64 KiB),
# the window (1 MiB) and a frame while the tool pauses; the server's peak
# grows by a few MiB, where it held up to 20 of the body's pieces queued for
# the tool, each as large as the window once its threads ran late (a 16 MiB
# upload grew it by 15 to 36 MiB, its client sent all of it).
@pytest.mark.parametrize("client", ["h2", "curl h2", "curl h1"])
def test_an_upload_whose_tool_pauses_holds_a_window(tmp_path, client):
    device = FakeDevice(tls=False)
    try:
        registered(device)
        install(device, tmp_path, "swupdate.sh", PAUSING_SWUPDATE)
        srv = device.start(env=FLAT_ENV)
        auth = token(device, "SwuInstall")["Authorization"]
        url = f"http://{srv.host}:{srv.port}/api/swu/install/upload"
        flag = "--http1.1" if client == "curl h1" else "--http2-prior-knowledge"

        def curl(path):
            return subprocess.Popen(
                ["curl", "-sS", flag, "--max-time", "300", "-H", f"Authorization: {auth}",
                 "-F", f"image=@{path}", url], stdout=subprocess.PIPE, text=True)

        # What the first upload sets up (threads, their arenas) is not the upload's.
        (tmp_path / "first").write_bytes(os.urandom(M))
        srv.shell("touch /var/tmp/swu-go")
        curl(tmp_path / "first").communicate(timeout=300)
        image = os.urandom(16 * M)
        body = multipart(("image", image))
        pid = srv.proc.pid
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        before = status_kib(pid, "VmRSS")
        with BusyLoops():
            if client == "h2":
                up = H2Upload(srv, [("authorization", auth), ("content-length", str(len(body))),
                                    ("content-type", f"multipart/form-data; boundary={BOUNDARY}")],
                              sock=socket.create_connection((srv.host, srv.port), timeout=120))
                with up.sock:
                    rest = h2_send_until_stalled(up, body)
                    paused = status_kib(pid, "VmHWM") - before
                    sent = len(body) - len(rest)
                    srv.shell("touch /var/tmp/swu-go")
                    up.send(rest, end=True)
                    while not up.ended:
                        up.pump()
                lines = up.lines()
                print(f"{sent} bytes sent while the tool paused")
                assert sent <= 2 * 64 * K + M + 16 * K + 1 * K, f"{sent} bytes sent while paused"
            else:
                path = tmp_path / "image"
                path.write_bytes(image)
                up = curl(path)
                wait_still(lambda: read_chars(up.pid))
                paused = status_kib(pid, "VmHWM") - before
                srv.shell("touch /var/tmp/swu-go")
                out, _ = up.communicate(timeout=300)
                lines = [json.loads(line) for line in out.splitlines()]
        growth = status_kib(pid, "VmHWM") - before
        print(f"{client}: peak RSS {before} KiB + {paused} KiB while the tool paused, "
              f"+ {growth} KiB all told")
        assert lines[1:] == [{"stdout": f"got {len(image)}\n"}, {"exit_code": 0}]
        assert device.path("/var/tmp/swu-image").read_bytes() == image
        assert growth < 12 << 10, f"the peak grew by {growth} KiB"
    finally:
        device.cleanup()


def test_upload_cut_off_closes_the_tools_input(swu, tmp_path):
    install(swu, tmp_path, "swupdate.sh", ECHO_SWUPDATE)
    srv = swu.start()
    image = os.urandom(2_000_000)
    body = multipart(("image", image))
    with tls_socket(srv) as s:
        s.sendall(upload_headers(token(swu, "SwuInstall"), len(body)))
        r = ChunkedReader(s)
        r.head()
        s.sendall(body[:1_000_000])
        r.head()
        assert r.record() == {"stdout": "ready\n"}
        # The reader's file holds the socket open: the connection ends only
        # with both.
        r.f.close()
    # The tool gets what came, and its input ends.
    wait_for(lambda: swu.exists("/var/tmp/swu-done"))
    got = swu.path("/var/tmp/swu-image").read_bytes()
    assert 0 < len(got) < len(image) and image.startswith(got)
