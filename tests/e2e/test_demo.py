"""The demo's simulated gateway: every form shows its effect on what is read
next (a new password and colour pattern too), the long operations stream
progress and end as a device's would, the pages tell one story about the
cellular modem, the radio and the versions; and `make demo` refuses at once
what cannot work and leaves nothing behind however it is stopped."""

import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
from pathlib import Path
from types import SimpleNamespace

import pytest

from demo import PASSWORD, SWUPDATE_WATCH, simulate_gateway
from demo_network import INTERFACES, U_GSM, U_WIFI, VERSION
from fakedevice import SOURCE_DIR, Client, FakeDevice, browser, free_port, ws
from netpages import cells, content, multipart, parse, token, wait_for

CPIO = b"070701" + b"0" * 104 + b"TRAILER!!!\0"


@pytest.fixture
def demo():
    device = FakeDevice(interfaces=INTERFACES)
    simulate_gateway(device)
    rest = token(device, "NetworkView", "TimeView", "SmsView", "ContainerView", "SwuView")
    srv = device.start()
    c = srv.client()
    r = c.post("/login", form={"password": PASSWORD})
    assert (r.status, r.header("Location")) == (303, "/top"), r
    yield srv, c, rest
    device.cleanup()


def state(conns, uuid):
    return next(c["state"] for c in conns["connections"] if c["uuid"] == uuid)


FORMS = [
    ("/dhcp_setup", {"interface": "br0", "start_addr": "192.168.20.100",
                     "end_addr": "192.168.20.150", "lease_time": "12h"}, "/api/dhcp",
     lambda j: {"interface": "br0", "ip_addr": "192.168.20.1", "start_addr": "192.168.20.100",
                "end_addr": "192.168.20.150", "lease_time": "12h"} in j),
    ("/dhcp_delete", {"interface": "eth0"}, "/api/dhcp",
     lambda j: all(d["interface"] != "eth0" for d in j)),
    ("/nat_setup", {"interface": "wlan0"}, "/api/nat", lambda j: {"interface": "wlan0"} in j),
    ("/nat_delete", {"interface": "usb0"}, "/api/nat", lambda j: j == []),
    ("/port_forwarding_setup", {"interface": "usb0", "protocol": "udp", "dport": "5000",
                                "destination": "192.168.10.30", "destination_port": "5001"},
     "/api/port_forwarding",
     lambda j: {"interface": "usb0", "protocol": "udp", "dport": "5000",
                "destination": "192.168.10.30", "destination_port": "5001"} in j),
    ("/port_forwarding_delete", {"delete_pf": "usb0,tcp,8080,192.168.10.20,80"},
     "/api/port_forwarding", lambda j: j == []),
    ("/connection_down", {"con_uuid": U_WIFI}, "/api/connections",
     lambda j: state(j, U_WIFI) == ""),
    ("/wwan_disconnect", {}, "/api/connections", lambda j: state(j, U_GSM) == ""),
    ("/time_zone_setup", {"timezone": "Asia/Tokyo"}, "/api/time/timezone",
     lambda j: j == {"timezone": "Asia/Tokyo"}),
]


@pytest.mark.parametrize("path,form,api,done", FORMS, ids=[f[0] for f in FORMS])
def test_each_form_changes_what_is_read_next(demo, path, form, api, done):
    srv, c, rest = demo
    assert not done(c.get(api, headers=rest).json())
    r = c.post(path, form=form)
    assert r.status == 303, r
    assert done(c.get(api, headers=rest).json())


def test_a_connection_taken_down_comes_up_again_and_a_deleted_one_is_gone(demo):
    srv, c, rest = demo
    for path, expected in (("/connection_down", ""), ("/connection_up", "activated")):
        assert c.post(path, form={"con_uuid": U_WIFI}).status == 303
        assert state(c.get("/api/connections", headers=rest).json(), U_WIFI) == expected
    assert c.post("/connection_delete", form={"con_uuid": U_WIFI}).status == 303
    uuids = [x["uuid"] for x in c.get("/api/connections", headers=rest).json()["connections"]]
    assert U_WIFI not in uuids and U_GSM in uuids


def test_update_page_has_no_initial_setup_notice(demo):
    srv, c, rest = demo
    page = c.get("/swu")
    assert page.status == 200 and "initial_setup.swu" not in page.text


@pytest.mark.parametrize("image,last,count", [
    (CPIO, "SUCCESS: the update is installed; it takes effect at the next reboot", 8),
    (b"<html>not an update</html>", "Software update FAILED", 1),
])
def test_update_streams_progress_and_ends_by_what_was_uploaded(demo, image, last, count):
    srv, c, rest = demo
    messages, _ = ws.session(srv, "/swu_ws", c, send=["file", image, "END_OF_FILE"])
    assert messages[-1] == "swupdate exited"
    lines = [m.rstrip("\n") for m in messages[:-1]]
    assert lines[-1] == last
    assert len(lines) > count
    latest = ws.session(srv, "/swu_ws", c, send=["latest_log"])[0]
    assert latest and last.split(":")[0] in latest[0]


def choose_file(name, data):
    """Puts a file of `data` (ASCII) into the update page's file field."""
    return {"eval": f"""(() => {{
    const dt = new DataTransfer();
    dt.items.add(new File([{json.dumps(data.decode())}], {json.dumps(name)}));
    document.getElementById("file").files = dt.files;
    return 0;
}})()"""}


def test_the_update_dialog_tells_a_failed_update_from_a_good_one(demo):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    srv, c, rest = demo
    install = "form[action='./swu_install_file'] button[type=submit]"
    done = "#swu_progress_close:not([disabled])"
    out = browser.run_page(srv.base_url + "/", [
        {"fill": ["#password", PASSWORD]}, {"click": "button[type=submit]"},
        {"wait_url": "/top"}, {"goto": srv.base_url + "/swu"},
        choose_file("page.html", b"<html>not an update</html>"), {"click": install},
        {"wait_for": done},
        {"text": "#swu_progress_title"}, {"text": "#swu_progress_status"},
        {"goto": srv.base_url + "/swu"},
        choose_file("image.swu", CPIO), {"click": install},
        {"wait_for": done},
        {"text": "#swu_progress_title"}, {"text": "#swu_progress_status"},
    ], timeout_ms=60000)
    assert "error" not in out, out.get("error")
    assert out["page_errors"] == []
    results = [r for r in out["results"] if r != 0]
    assert results == ["SWU ファイルをインストールできませんでした: page.html",
                       "インストールに失敗しました。",
                       "SWU ファイルのインストール処理が終了しました: image.swu",
                       "インストール処理が終了しました。"]


def test_the_modem_is_one_story_on_every_page(demo):
    srv, c, rest = demo
    wwan = c.get("/wwan").text
    assert "設定可能なWWAN通信モジュールが接続されていません" not in wwan
    assert "接続中" in wwan and "10.64.12.7" in wwan and "internet.example" in wwan
    assert "10.64.12.7" in c.get("/status").text
    ids = c.get("/api/wwan/sms", headers=rest).json()["message_ids"]
    assert ids == ["0", "1"]
    sms = c.get("/api/wwan/sms/1", headers=rest).json()["sms"]
    assert sms["content"]["text"] == "Data plan: 1.2 GB of 3 GB used."

    assert c.post("/wwan_disconnect", form={}).status == 303
    wwan = c.get("/wwan").text
    assert "未接続" in wwan and "10.64.12.7" not in wwan
    assert "10.64.12.7" not in c.get("/status").text


def test_the_demo_starts_without_a_warning_and_offers_its_update_url(demo):
    srv, c, rest = demo
    assert " WARN " not in srv.log()
    url = SWUPDATE_WATCH.splitlines()[-1]
    assert f'placeholder="{url}"' in c.get("/swu").text


def test_the_update_page_lists_the_version_the_footer_shows(demo):
    srv, c, rest = demo
    rows = [cells(tr) for tr in parse(c.get("/swu").text).find_all("tr")]
    listed = {row[0]: row[1] for row in rows if row}
    footer = re.search(r"Version: ([0-9.]+)", c.get("/top").text).group(1)
    assert listed["vesk-web"] == footer == VERSION


def basic(password):
    return {"Authorization": "Basic " + base64.b64encode(f":{password}".encode()).decode()}


def logs_in(srv, password):
    r = srv.client().post("/login", form={"password": password})
    return (r.status, r.header("Location")) == (303, "/top")


NEW = "autumn-Leaves 7"


def hashed(password):
    return subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, text=True,
                          capture_output=True, check=True).stdout.strip()


PASSWORD_CHANGES = [
    ("settings page", lambda c: c.post("/settings_password", form={
        "current_password": PASSWORD, "password": NEW, "password_confirm": NEW}), 303),
    ("REST, plain", lambda c: c.post("/api/password", json={"password": NEW, "hashed": False},
                                     headers=basic(PASSWORD)), 200),
    ("REST, hashed", lambda c: c.post("/api/password", json={"password": hashed(NEW)},
                                      headers=basic(PASSWORD)), 200),
]


@pytest.mark.parametrize("change,status", [c[1:] for c in PASSWORD_CHANGES],
                         ids=[c[0] for c in PASSWORD_CHANGES])
def test_a_changed_password_takes_effect(demo, change, status):
    srv, c, rest = demo
    assert change(c).status == status
    assert logs_in(srv, NEW)
    assert not logs_in(srv, PASSWORD)
    assert srv.client().get("/api/connections", headers=basic(NEW)).status == 200
    assert srv.client().get("/api/connections", headers=basic(PASSWORD)).status == 401
    # The record of helper calls shows that a password came, not which.
    calls = (srv.device.state / "calls.jsonl").read_text()
    assert NEW not in calls and "$6$" not in calls
    assert [x["stdin"] for x in srv.device.calls("register_password.sh")] == ["***"]


def customize(srv, pattern, files=()):
    """The settings page's customisation form, as a logged-in user sends it."""
    c = srv.client()
    assert c.post("/login", form={"password": PASSWORD}).status == 303
    chosen = dict(files)
    parts = [(name, "upload", chosen.get(name, b"")) for name in
             ("logo_login_image", "logo_header_image", "favicon_zip")]
    r = c.post("/settings_customize_setup", body=multipart(parts + [
        ("color_pattern", pattern), ("header_title", "VESK Web")]), headers={
        "Content-Type": "multipart/form-data; boundary=e2eBoundary7MA4YWxk"})
    assert (r.status, r.header("Location")) == (303, "/logout"), r
    return c


PATTERNS = ["dark_color", "light_color", "gray_color", "natural_color"]


def test_a_colour_pattern_and_a_logo_show_until_the_customisation_is_reset(demo):
    srv, c, rest = demo
    css = "/static/common/css/main.css"
    logo = "/static/common/images/logo_header.png"
    default_css, default_logo = c.get(css).body, c.get(logo).body
    styles = set()
    for pattern in PATTERNS:
        customize(srv, pattern)
        style = c.get(css).body
        assert style.startswith(default_css) and b"--brand:" in style[len(default_css):]
        styles.add(style)
    assert len(styles) == len(PATTERNS)
    customize(srv, "default_color")
    assert c.get(css).body == default_css

    new_logo = b"\x89PNG\r\n\x1a\n" + b"header logo"
    customize(srv, "dark_color", [("logo_header_image", new_logo)])
    assert (c.get(logo).body, c.get(css).body in styles) == (new_logo, True)
    admin = customize(srv, "dark_color")
    assert admin.post("/login", form={"password": PASSWORD}).status == 303
    assert admin.post("/settings_customize_reset", form={}).status == 303
    assert (c.get(css).body, c.get(logo).body) == (default_css, default_logo)


def test_the_customisation_switched_off_stays_off(demo):
    srv, c, rest = demo
    section = "<h2>カスタマイズ</h2>"
    assert section in c.get("/settings").text
    assert c.post("/settings_customize_disable", form={}).status == 303
    assert c.post("/login", form={"password": PASSWORD}).status == 303
    assert section not in c.get("/settings").text
    r = c.post("/settings_customize_reset", form={})
    assert (r.status, r.header("Location")) == (303, "/top")


def wlan_mode(c):
    text = content(c.get("/wlan").text).all_text()
    return ("アクセスポイントモードで使用中" in text, "クライアントモードで使用中" in text)


AP = {"bridge_addr": "192.168.50.1", "netmask": "255.255.255.0", "hw_mode": "g", "channel": "6",
      "ssid": "demo-ap", "wpa_passphrase": "passphrase1"}


def test_an_access_point_takes_the_radio_from_the_client_until_it_is_deleted(demo):
    srv, c, rest = demo
    wifi = lambda: state(c.get("/api/connections", headers=rest).json(), U_WIFI)  # noqa: E731
    assert (wlan_mode(c), wifi()) == ((False, True), "activated")
    assert c.post("/ap_setup", form=AP).status == 303
    assert (wlan_mode(c), wifi()) == ((True, False), "")
    # The radio is the access point's until it is deleted.
    assert c.post("/connection_up", form={"con_uuid": U_WIFI}).status == 500
    assert (wlan_mode(c), wifi()) == ((True, False), "")
    assert c.post("/ap_delete", form={}).status == 303
    assert (wlan_mode(c), wifi()) == ((False, True), "activated")


def test_pages_show_hardware_addresses_as_written(demo):
    srv, c, rest = demo
    page = c.get("/status").text
    assert "<td>00:11:22:33:44:56</td>" in page     # wlan0, from nmcli's terse form
    assert "<td>00:11:22:33:44:55</td>" in page     # eth0
    assert "\\" not in page


# What a factory reset must bring back, read as a REST client reads it.
FIRST_START = ["/api/connections", "/api/dhcp", "/api/nat", "/api/port_forwarding",
               "/api/time/timezone", "/api/time/ntp_config", "/api/containers"]


def test_factory_reset_brings_back_the_first_start(demo):
    srv, c, rest = demo
    first = {api: c.get(api, headers=rest).json() for api in FIRST_START}
    for path, form, _, _ in FORMS:
        assert c.post(path, form=form).status == 303, path
    for path, form in [("/connection_delete", {"con_uuid": U_WIFI}),
                       ("/time_ntp_setup", {"servers": "server ntp.example.org iburst"}),
                       ("/container_stop", {"name": "sensor-log"}),
                       ("/ap_setup", {"bridge_addr": "192.168.50.1", "netmask": "255.255.255.0",
                                      "hw_mode": "g", "channel": "6", "ssid": "demo-ap",
                                      "wpa_passphrase": "passphrase1"})]:
        assert c.post(path, form=form).status == 303, path
    assert c.post("/api/password", json={"password": NEW, "hashed": False},
                  headers=basic(PASSWORD)).status == 200
    changed = {api: c.get(api, headers=rest).json() for api in FIRST_START}
    assert [api for api in FIRST_START if changed[api] == first[api]] == []
    assert "demo-ap" in c.get("/status").text

    messages, _ = ws.session(srv, "/settings_reset_default_ws", c)
    assert messages[-1] == "reset default exited"
    assert {api: c.get(api, headers=rest).json() for api in FIRST_START} == first
    assert "demo-ap" not in c.get("/status").text
    assert logs_in(srv, PASSWORD) and not logs_in(srv, NEW)


DEMO = [sys.executable, str(Path(__file__).parent / "demo.py")]


@pytest.mark.parametrize("port", ["99999", "0", "abc", "-1", "８０８０", ""])
def test_an_impossible_port_is_refused_in_one_line(port):
    r = subprocess.run(DEMO + ["--port", port, "--check-port"], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode != 0
    assert r.stdout == ""
    assert r.stderr == f"the port must be a number from 1 to 65535, not {port!r}\n"


@pytest.fixture
def bare_makefile():
    # A copy of the Makefile alone, where another user may read it: nothing
    # may be installed or built, so a missing tree behind it cannot matter.
    directory = Path(tempfile.mkdtemp())
    os.chmod(directory, 0o755)
    (directory / "Makefile").write_bytes((SOURCE_DIR / "Makefile").read_bytes())
    yield directory
    shutil.rmtree(directory)


@pytest.mark.parametrize("target,why", [
    ("demo", "a mount namespace for the simulated gateway"),
    ("demo-agent", "namespaces and port 443 of its own loopback"),
    ("check", "the end-to-end tests run the real binaries in mount namespaces"),
])
def test_a_user_who_is_not_root_is_told_before_anything_is_built(bare_makefile, target, why):
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        "make", "-s", "-C", str(bare_makefile), target],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode != 0
    assert r.stdout == ""
    assert r.stderr.splitlines()[0] == \
        f"make {target} needs root ({why}): run it as root or with sudo"
    assert list(bare_makefile.iterdir()) == [bare_makefile / "Makefile"]


def test_a_busy_port_is_named_before_anything_is_built():
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        r = subprocess.run(DEMO + ["--port", str(port), "--check-port"], capture_output=True,
                           text=True, timeout=60)
    assert r.returncode != 0
    assert f"127.0.0.1:{port} is already in use" in r.stderr


class Demo:
    """demo.py, or make running it, started as a terminal's job would start
    it (a process group of its own), read up to the end of its banner."""

    def __init__(self, command, stderr=subprocess.STDOUT, **kw):
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, text=True,
                                     start_new_session=True, **kw)
        lines = []
        for line in self.proc.stdout:
            lines.append(line)
            if line.startswith("Ctrl-C stops it"):
                break
        banner = dict(x.rstrip("\n").split(": ", 1) for x in lines if ": " in x)
        if "simulated device" not in banner:
            os.killpg(self.proc.pid, signal.SIGKILL)
            raise AssertionError(f"the demo did not start: {lines}")
        self.root, self.log = banner["simulated device"], banner["server log"]
        assert os.path.isdir(self.root) and self.log.startswith(self.root + "/"), lines

    @staticmethod
    def processes(item, *words):
        """Process ids whose `item` under /proc (cmdline, environ) holds all
        of `words`."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                fields = Path(f"/proc/{pid}/{item}").read_bytes().split(b"\0")
            except OSError:
                continue
            if all(w.encode() in fields for w in words):
                found.append(int(pid))
        return found

    def servers(self):
        """The server and the helpers it started: all of them have the
        simulated device's temporary directory."""
        return self.processes("environ", f"TMPDIR={self.root}/tmp")

    def reaper(self):
        return self.processes("cmdline", "--reap", self.root)

    def left(self):
        """What of the demo is still there."""
        return {"servers": self.servers(), "directory": os.path.exists(self.root),
                "reaper": self.reaper()}

    def end(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for pid in self.servers():
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.root, ignore_errors=True)


NOTHING_LEFT = {"servers": [], "directory": False, "reaper": []}


def hang_up(demo):
    # The terminal is gone: what the demo prints now has nowhere to go.
    demo.proc.stdout.close()
    os.killpg(demo.proc.pid, signal.SIGHUP)


STOPS = [
    ("hang-up", hang_up),
    ("SIGTERM to the group", lambda demo: os.killpg(demo.proc.pid, signal.SIGTERM)),
]


@pytest.mark.parametrize("stop", [s[1] for s in STOPS], ids=[s[0] for s in STOPS])
def test_a_hang_up_or_a_sigterm_stops_the_demo_as_ctrl_c_does(stop):
    demo = Demo(DEMO + ["--port", str(free_port())])
    try:
        stop(demo)
        assert demo.proc.wait(timeout=60) == 0
        assert demo.left() == NOTHING_LEFT
    finally:
        demo.end()


@pytest.mark.parametrize("reaper", [True, False], ids=["demo-killed", "demo-and-reaper-killed"])
def test_a_demo_killed_outright_takes_its_server_along(reaper):
    demo = Demo(DEMO + ["--port", str(free_port())])
    try:
        assert demo.servers() and len(demo.reaper()) == 1
        if not reaper:
            os.kill(demo.reaper()[0], signal.SIGKILL)
        demo.proc.kill()
        demo.proc.wait()
        # The server is tied to the demo's life (with it goes its listening
        # socket), and the reaper removes the simulated device once it is gone.
        wait_for(lambda: not demo.servers())
        assert demo.servers() == []
        if reaper:
            wait_for(lambda: demo.left() == NOTHING_LEFT)
            assert demo.left() == NOTHING_LEFT
    finally:
        demo.end()


@pytest.fixture
def demo_tree(tmp_path):
    """The Makefile with what `make demo` does before the demo made quick:
    installing and building are stubs that record their call; the demo is
    the real one, with the server under test."""
    tree, tools, ran = tmp_path / "tree", tmp_path / "bin", tmp_path / "ran"
    for d in (tree / "scripts", tree / "tests", tree / "build/demo/vesk-web", tools):
        d.mkdir(parents=True)
    shutil.copy(SOURCE_DIR / "Makefile", tree)
    for stub in (tree / "scripts/install-deps.sh", tools / "cmake"):
        stub.write_text(f'#!/bin/sh\necho "${{0##*/}} $*" >> {ran}\n')
        stub.chmod(0o755)
    (tree / "tests/e2e").symlink_to(Path(__file__).resolve().parent)
    (tree / "build/demo/vesk-web/vesk-web").symlink_to(os.environ["VESK_WEB_BIN"])
    env = {**os.environ, "PATH": f"{tools}:{os.environ['PATH']}"}
    return SimpleNamespace(tree=tree, tools=tools, ran=ran, env=env, errors=tmp_path / "errors")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_make_demo_stopped_through_its_process_group_stops_quietly(demo_tree, sig):
    with open(demo_tree.errors, "w") as errors:
        demo = Demo(["make", "-s", "-C", str(demo_tree.tree), "demo", f"PORT={free_port()}"],
                    stderr=errors, env=demo_tree.env)
    try:
        os.killpg(demo.proc.pid, sig)
        rest = demo.proc.stdout.read()
        # make ends by the signal, after the demo has cleaned up.
        assert demo.proc.wait(timeout=60) == -sig
        assert (rest, demo_tree.errors.read_text()) == ("\nstopping\n", "")
        assert demo.left() == NOTHING_LEFT
    finally:
        demo.end()


def test_make_demo_refuses_a_log_file_it_cannot_write_before_building(demo_tree):
    # Were the file not refused, the build would fail, not start a demo.
    (demo_tree.tools / "cmake").write_text(f'#!/bin/sh\necho "cmake $*" >> {demo_tree.ran}\n'
                                           f'exit 1\n')
    r = subprocess.run(["make", "-s", "-C", str(demo_tree.tree), "demo", f"PORT={free_port()}",
                        "KEEP_LOG=/nonexistent/vesk-web.log"], env=demo_tree.env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode != 0
    assert "cannot keep the server log in /nonexistent/vesk-web.log: No such file or " \
        "directory" in r.stderr
    assert demo_tree.ran.read_text() == "install-deps.sh build\n"


def end_all(*procs):
    for proc in procs:
        if proc is not None and proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def test_a_port_taken_after_the_demo_checked_it_is_named_in_one_line(tmp_path):
    # The server starts once the port is taken: by another program, or a
    # second demo, while this one was built or set up its simulated gateway.
    port = free_port()
    starting, taken, server = tmp_path / "starting", tmp_path / "taken", tmp_path / "vesk-web"
    server.write_text(f"""#!/bin/sh
touch {starting}
until [ -e {taken} ]; do sleep 0.05; done
exec {os.environ["VESK_WEB_BIN"]} "$@"
""")
    server.chmod(0o755)
    demo = subprocess.Popen(DEMO + ["--port", str(port)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True,
                            env={**os.environ, "VESK_WEB_BIN": str(server)})
    try:
        assert wait_for(starting.exists)
        with socket.socket() as other:
            other.bind(("127.0.0.1", port))
            other.listen()
            taken.touch()
            out, err = demo.communicate(timeout=120)
    finally:
        end_all(demo)
    assert (demo.returncode, out) == (1, "")
    assert err == (f"127.0.0.1:{port} is already in use by another program; "
                   f"choose a free port with `make demo PORT=...`\n")


def gated_build(demo_tree, status):
    """Makes the stub's build last until the test lets it end (each build
    takes one file `go`), then end with `status`. Every cmake call records
    its start and its end."""
    gate = demo_tree.tree.parent / "go"
    (demo_tree.tools / "cmake").write_text(f"""#!/bin/sh
echo "cmake $* start" >> {demo_tree.ran}
if [ "$1" = --build ]; then
    until mv {gate} {gate}.taken 2>/dev/null; do sleep 0.05; done
    echo "cmake $* end" >> {demo_tree.ran}
    exit {status}
fi
echo "cmake $* end" >> {demo_tree.ran}
""")
    return gate


def recorded(demo_tree):
    return demo_tree.ran.read_text() if demo_tree.ran.exists() else ""


def make_demo(demo_tree, errors):
    with open(errors, "w") as e:
        return subprocess.Popen(["make", "-s", "-C", str(demo_tree.tree), "demo",
                                 f"PORT={free_port()}"], env=demo_tree.env,
                                stdout=subprocess.DEVNULL, stderr=e, start_new_session=True)


BUILD_STARTED = "cmake --build --preset demo start\n"
BUSY = ("another make demo or make demo-agent is building build/demo in this tree; "
        "waiting until it ends")

# How the first run leaves the build to the second: its build ends (here it
# fails, so that no demo starts), or it is stopped in the middle.
FIRST_ENDS = [("build-ends", None), ("ctrl-c", signal.SIGINT), ("kill-9", signal.SIGKILL)]


@pytest.mark.parametrize("stop", [f[1] for f in FIRST_ENDS], ids=[f[0] for f in FIRST_ENDS])
def test_a_second_make_demo_in_the_tree_waits_for_the_first_ones_build(demo_tree, tmp_path,
                                                                       stop):
    gate = gated_build(demo_tree, 1)
    errors = [tmp_path / "first.err", tmp_path / "second.err"]
    first = second = None
    try:
        first = make_demo(demo_tree, errors[0])
        assert wait_for(lambda: recorded(demo_tree).endswith(BUILD_STARTED))
        second = make_demo(demo_tree, errors[1])
        assert wait_for(lambda: errors[1].read_text() == BUSY + "\n", timeout=30), \
            errors[1].read_text()
        if stop is None:
            gate.touch()
        else:
            os.killpg(first.pid, stop)
        assert first.wait(timeout=60) != 0
        # The second one configures and builds only now.
        assert wait_for(lambda: recorded(demo_tree).count(BUILD_STARTED) == 2)
        gate.touch()
        assert second.wait(timeout=60) == 2
    finally:
        end_all(first, second)
    steps = [x for x in recorded(demo_tree).splitlines() if x.startswith("cmake")]
    build = ["cmake --preset demo start", "cmake --preset demo end",
             "cmake --build --preset demo start", "cmake --build --preset demo end"]
    assert steps == build[:4 if stop is None else 3] + build
    assert BUSY not in errors[0].read_text()


# Where --keep-log may point: the refusal, or None where the demo must take it.
KEEP_LOGS = [
    ("missing/vesk-web.log", "No such file or directory"),
    (".", "Is a directory"),
    ("vesk-web.log", None),
    ("earlier.log", None),
]


@pytest.mark.parametrize("name,refusal", KEEP_LOGS, ids=[k[0] for k in KEEP_LOGS])
def test_the_log_file_is_checked_before_the_server_starts(tmp_path, name, refusal):
    (tmp_path / "earlier.log").write_text("a log kept before\n")
    path = tmp_path / name
    modes = [["--check-port"]] + ([[]] if refusal else [])
    for mode in modes:
        r = subprocess.run(DEMO + ["--port", str(free_port()), "--keep-log", str(path)] + mode,
                           capture_output=True, text=True, timeout=60)
        if refusal:
            assert (r.returncode, r.stdout) == (1, "")
            assert r.stderr == f"cannot keep the server log in {path}: {refusal}\n"
        else:
            assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    # The check leaves things as they were.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["earlier.log"]
    assert (tmp_path / "earlier.log").read_text() == "a log kept before\n"


@pytest.mark.parametrize("keep", [False, True], ids=["log-removed", "log-kept"])
def test_interrupt_stops_the_demo_even_when_inherited_as_ignored(tmp_path, keep):
    kept = tmp_path / "kept.log"
    # As a shell script's background job starts it.
    proc = subprocess.Popen(DEMO + ["--port", str(free_port())] +
                            (["--keep-log", str(kept)] if keep else []),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    try:
        lines = []
        for line in proc.stdout:
            lines.append(line)
            if line.startswith("Ctrl-C stops it"):
                break
        root = next(x.split(": ", 1)[1].strip() for x in lines
                    if x.startswith("simulated device: "))
        log = next(x.split(": ", 1)[1].strip() for x in lines if x.startswith("server log: "))
        port = int(re.search(r"localhost:(\d+)", lines[0]).group(1))
        assert os.path.isdir(root) and log.startswith(root + "/")
        # Something in the log: a command the update's socket does not know.
        c = Client("127.0.0.1", port)
        assert c.post("/login", form={"password": PASSWORD}).status == 303
        ws.session(SimpleNamespace(host="127.0.0.1", port=port), "/swu_ws", c,
                   send=["no-such-command"])
        wait_for(lambda: "no-such-command" in Path(log).read_text())
        written = Path(log).read_text()
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=60) == 0
        assert not os.path.exists(root)
        # Only the log asked for outlives the demo.
        assert kept.exists() == keep
        if keep:
            assert "vesk_web" in written and kept.read_text() == written
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
