"""The customisation upload (POST /settings_customize_setup) against the real
binary: what is saved before the script runs, the files and arguments the
script gets, the per-file limit, the multipart reader's refusals, the
temporary directory that stays while its script runs (also when the client
has left) and goes when it ends, and the customised header and colours in a
browser."""

import hashlib
import json
import os
import socket
import struct
import uuid
import zlib

import h2.config
import h2.connection
import pytest

from fakedevice import browser
from fakedevice.http import tls_context
from netpages import PASSWORD, content, logged_in, parse, registered, wait_for

CUSTOMIZE_PATH = "/etc/korvane/vesk_web/customize.json"
MARKER = "/etc/korvane/vesk_web/customize_disable"
LIMIT = 3145728
SETUP_LOG = "/etc/korvane/vesk_web/customize_setup.log"

# Stands in for the device's script: records what it was given and does what
# the real one is for (new header logo, a colour pattern over the style sheet).
SETUP_SCRIPT = r'''#!/usr/bin/python3
import hashlib, json, os, shutil, sys
args = sys.argv[1:]
opts = dict(zip(args[::2], args[1::2]))
tmp = opts["--tmp_dir"]
files = {n: hashlib.sha256(open(os.path.join(tmp, n), "rb").read()).hexdigest()
         for n in sorted(os.listdir(tmp))}
with open("/etc/korvane/vesk_web/customize_setup.log", "a") as f:
    f.write(json.dumps({"args": args, "files": files}) + "\n")
static = "/etc/korvane/vesk_web/customize/static/common"
if "--logo_header" in opts:
    os.makedirs(static + "/images", exist_ok=True)
    shutil.copy(opts["--logo_header"], static + "/images/logo_header.png")
colors = {"dark_color": ("#3d4451", "#1f2329", "#e6e8eb")}
if opts.get("--color") in colors:
    brand, dark, light = colors[opts["--color"]]
    css = open("/usr/share/vesk-web/static/common/css/main.css").read()
    os.makedirs(static + "/css", exist_ok=True)
    with open(static + "/css/main.css", "w") as f:
        f.write(css + ":root { --brand: %s; --brand-dark: %s; --brand-light: %s; }\n"
                % (brand, dark, light))
'''


def png(width, height, rgb):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def multipart(parts):
    """parts: (name, file name or None, bytes or text); returns (body, headers)."""
    boundary = "----vesk" + uuid.uuid4().hex
    out = b""
    for name, file_name, data in parts:
        if isinstance(data, str):
            data = data.encode()
        disposition = f'form-data; name="{name}"'
        head = f"--{boundary}\r\nContent-Disposition: {disposition}"
        if file_name is not None:
            head += f'; filename="{file_name}"\r\nContent-Type: application/octet-stream'
        out += head.encode() + b"\r\n\r\n" + data + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return out, {"Content-Type": "multipart/form-data; boundary=" + boundary}


def form_parts(login=b"", header=b"", favicon=b"", color="gray_color", title="New <Title>"):
    parts = [("logo_login_image", "a.png", login), ("logo_header_image", "b.png", header),
             ("favicon_zip", "c.zip", favicon), ("color_pattern", None, color)]
    if title is not None:
        parts.append(("header_title", None, title))
    return parts


def post(c, parts):
    body, headers = multipart(parts)
    return c.post("/settings_customize_setup", body=body, headers=headers)


def leftovers(device):
    return [p.name for p in device.tmp.iterdir()]


def sha(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def dev(device):
    registered(device)
    return device


def test_title_and_colour_without_files(dev):
    srv = dev.start()
    c = logged_in(srv)
    dev.clear_calls()
    r = post(c, form_parts())
    assert (r.status, r.header("Location")) == (303, "/logout")
    saved = json.loads(dev.read(CUSTOMIZE_PATH))
    assert (saved["header_title"], saved["color"], len(saved["side_menu"])) == \
        ("New <Title>", "gray_color", 13)
    names = [x["name"] for x in dev.calls() if x["name"] != "ip"]
    assert names == ["persist_customize.sh", "customize_setup.sh"]
    args = dev.calls("customize_setup.sh")[0]["args"]
    assert args[0] == "--tmp_dir" and args[2:] == ["--color", "gray_color"]
    assert os.path.dirname(args[1]) == str(dev.tmp)
    assert os.path.basename(args[1]).startswith(".tmp") and len(os.path.basename(args[1])) == 10
    assert leftovers(dev) == []
    # Live at once; an absent title part means the empty title.
    assert "<p>New &lt;Title&gt;</p>" in c.get("/settings").text
    assert post(c, form_parts(title=None, color="x")).status == 303
    assert json.loads(dev.read(CUSTOMIZE_PATH))["header_title"] == ""


def test_files_reach_the_script(dev):
    script = dev.path("/usr/libexec/vesk-web/customize_setup.sh")
    script.write_text(SETUP_SCRIPT)
    srv = dev.start()
    c = logged_in(srv)
    login, header, favicon = b"L" * LIMIT, png(4, 2, (1, 2, 3)), b"PK\x05\x06" + b"\0" * 18
    # A part sent twice: the later one counts.
    parts = [("logo_header_image", "old.png", b"old")] + form_parts(login, header, favicon,
                                                                   color="dark_color")
    r = post(c, parts + [("ignored", None, "x")])
    assert (r.status, r.header("Location")) == (303, "/logout")
    log = [json.loads(line) for line in dev.read(SETUP_LOG).splitlines()]
    assert len(log) == 1
    tmp = log[0]["args"][1]
    assert log[0]["args"] == ["--tmp_dir", tmp, "--logo_login", tmp + "/logo_login.png",
                              "--logo_header", tmp + "/logo_header.png",
                              "--favicon", tmp + "/favicon.zip", "--color", "dark_color"]
    assert log[0]["files"] == {"favicon.zip": sha(favicon), "logo_header.png": sha(header),
                               "logo_login.png": sha(login)}
    assert leftovers(dev) == []


@pytest.mark.parametrize("part,text", [
    ("logo_login_image", "Could not upload logo login image. File size is limited to 3145728 B."),
    ("logo_header_image", "Could not upload logo heder image. File size is limited to 3145728 B."),
    ("favicon_zip", "Could not upload favicon zip. File size is limited to 3145728 B."),
])
def test_oversized_file_is_refused_after_saving(dev, part, text):
    srv = dev.start()
    c = logged_in(srv)
    dev.clear_calls()
    sizes = {"logo_login_image": b"", "logo_header_image": b"h", "favicon_zip": b""}
    sizes[part] = b"x" * (LIMIT + 1)
    r = post(c, form_parts(sizes["logo_login_image"], sizes["logo_header_image"],
                           sizes["favicon_zip"], color="light_color"))
    assert r.status == 500
    assert parse(r.text).find("pre").all_text() == text
    assert dev.calls("customize_setup.sh") == []
    assert json.loads(dev.read(CUSTOMIZE_PATH))["color"] == "light_color"
    assert leftovers(dev) == []


def test_script_failure_and_marker(dev):
    dev.stub("customize_setup.sh", stderr="bad image\n", exit=3)
    srv = dev.start()
    c = logged_in(srv)
    r = post(c, form_parts(header=b"png"))
    assert r.status == 500
    pre = parse(r.text).find("pre").all_text()
    assert pre.startswith('Command ["customize_setup.sh", "--tmp_dir", ') and \
        pre.endswith('"--color", "gray_color"] failed with exit status: 3:\n'
                     'stderr:\nbad image\n\nstdout:\n')
    assert leftovers(dev) == []
    # Switched off: nothing saved, nothing run.
    srv.shell(f"touch {MARKER}")
    dev.clear_calls()
    saved = dev.read(CUSTOMIZE_PATH)
    r = post(c, form_parts(color="natural_color"))
    assert (r.status, r.header("Location")) == (303, "/top")
    assert [x["name"] for x in dev.calls() if x["name"] != "ip"] == []
    assert dev.read(CUSTOMIZE_PATH) == saved


@pytest.mark.parametrize("parts,status,text", [
    ([p for p in form_parts() if p[0] != "favicon_zip"], 400, "field 'favicon_zip' is required"),
    ([p for p in form_parts() if p[0] not in ("favicon_zip", "logo_login_image")], 400,
     "field 'logo_login_image' is required"),
    ([p for p in form_parts() if p[0] != "color_pattern"], 400, "field 'color_pattern' is required"),
])
def test_reader_refusals_change_nothing(dev, parts, status, text):
    srv = dev.start()
    c = logged_in(srv)
    dev.clear_calls()
    r = post(c, parts)
    assert (r.status, r.text) == (status, text)
    r = c.post("/settings_customize_setup", form={"color_pattern": "x"})
    assert r.status == 400
    assert [x["name"] for x in dev.calls() if x["name"] != "ip"] == []
    assert not dev.exists(CUSTOMIZE_PATH)


def test_three_full_files_fit_the_body_limit(dev):
    srv = dev.start()
    c = logged_in(srv)
    data = b"z" * LIMIT
    r = post(c, form_parts(data, data, data))
    assert (r.status, r.header("Location")) == (303, "/logout")
    assert len(dev.calls("customize_setup.sh")) == 1


def test_tmpdir_unset_uses_tmp(dev):
    srv = dev.start(env={"TMPDIR": None})
    c = logged_in(srv)
    assert post(c, form_parts()).status == 303
    tmp = dev.calls("customize_setup.sh")[0]["args"][1]
    assert tmp.startswith("/tmp/.tmp") and not os.path.exists(tmp)


# Reads its files only after a while, long after a client that leaves at
# once has gone.
SLOW_SETUP_SCRIPT = r'''#!/usr/bin/python3
import hashlib, json, os, sys, time
marks = "@MARKS@"
args = sys.argv[1:]
tmp = dict(zip(args[::2], args[1::2]))["--tmp_dir"]
open(marks + "/started", "w").write(tmp)
time.sleep(2)
files = {}
for name in ("logo_login.png", "logo_header.png", "favicon.zip"):
    try:
        files[name] = hashlib.sha256(open(os.path.join(tmp, name), "rb").read()).hexdigest()
    except OSError as e:
        files[name] = e.strerror
open(marks + "/read.tmp", "w").write(json.dumps(files))
os.rename(marks + "/read.tmp", marks + "/read")
'''


def post_and_leave_http1(srv, cookie, body, headers, started):
    s = tls_context().wrap_socket(socket.create_connection((srv.host, srv.port), timeout=30),
                                  server_hostname="localhost")
    head = "".join(f"{k}: {v}\r\n" for k, v in {
        "Host": "localhost", "Cookie": cookie, "Content-Length": len(body), **headers}.items())
    s.sendall(b"POST /settings_customize_setup HTTP/1.1\r\n" + head.encode() + b"\r\n" + body)
    assert wait_for(started)
    s.close()
    return None


def post_and_leave_http2(srv, cookie, body, headers, started):
    s = tls_context().wrap_socket(socket.create_connection((srv.host, srv.port), timeout=30),
                                  server_hostname="localhost")
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "POST"), (":path", "/settings_customize_setup"),
                          (":scheme", "https"), (":authority", "localhost"), ("cookie", cookie),
                          ("content-type", headers["Content-Type"]),
                          ("content-length", str(len(body)))])
    s.sendall(conn.data_to_send())
    # At the pace the server's flow control allows.
    while body:
        n = min(conn.local_flow_control_window(1), conn.max_outbound_frame_size, len(body))
        if n <= 0:  # a SETTINGS frame may shrink a window below zero
            data = s.recv(65536)
            assert data, "connection closed"
            conn.receive_data(data)
        else:
            conn.send_data(1, body[:n])
            body = body[n:]
        s.sendall(conn.data_to_send())
    conn.end_stream(1)
    s.sendall(conn.data_to_send())
    assert wait_for(started)
    # The stream is reset; the connection stays.
    conn.reset_stream(1)
    s.sendall(conn.data_to_send())
    return s


@pytest.mark.parametrize("leave", [post_and_leave_http1, post_and_leave_http2],
                         ids=["http1_close", "http2_reset"])
def test_script_keeps_its_files_when_the_client_leaves(dev, leave):
    marks = dev.state / "slow-setup"
    marks.mkdir()
    script = dev.path("/usr/libexec/vesk-web/customize_setup.sh")
    script.write_text(SLOW_SETUP_SCRIPT.replace("@MARKS@", str(marks)))
    srv = dev.start()
    c = logged_in(srv)
    login, header, favicon = b"L" * 1000, png(4, 2, (1, 2, 3)), b"PK\x05\x06" + b"\0" * 18
    body, headers = multipart(form_parts(login, header, favicon))
    cookie = "; ".join(f"{k}={v}" for k, v in c.cookies.items())
    kept = leave(srv, cookie, body, headers, lambda: (marks / "started").exists())
    assert wait_for(lambda: (marks / "read").exists())
    assert json.loads((marks / "read").read_text()) == {
        "logo_login.png": sha(login), "logo_header.png": sha(header), "favicon.zip": sha(favicon)}
    # Removed once the script has ended.
    assert wait_for(lambda: leftovers(dev) == [])
    assert json.loads(dev.read(CUSTOMIZE_PATH))["color"] == "gray_color"
    assert c.get("/settings").status == 200
    if kept:
        kept.close()


def test_customised_header_and_colours_in_browser(dev, tmp_path_factory):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    dev.path("/usr/libexec/vesk-web/customize_setup.sh").write_text(SETUP_SCRIPT)
    srv = dev.start()
    shots = tmp_path_factory.mktemp("shots")
    logo = shots / "logo.png"
    logo.write_bytes(png(120, 36, (250, 200, 40)))
    login = [{"goto": srv.base_url + "/"}, {"fill": ["#password", PASSWORD]},
             {"click": "button[type=submit]"}, {"wait_url": "/top"}]
    out = browser.run_page(None, login + [
        {"viewport": [1366, 900]},
        {"goto": srv.base_url + "/settings"},
        {"upload": ["#logo_header_image", str(logo)]},
        {"fill": ["#header_title", "Fleet Gate 7"]},
        {"check": "input[value=dark_color]"},
        {"click": "button[formaction='./settings_customize_setup']"},
        {"wait_for": "form[action='./login']"},
    ] + login + [
        {"goto": srv.base_url + "/settings"},
        {"screenshot": str(shots / "customised-1366.png")},
        {"eval": "getComputedStyle(document.querySelector('header')).backgroundImage"},
        {"eval": "document.querySelector('header .header_title p').textContent"},
        {"eval": "document.querySelector('header img').naturalWidth"},
        {"viewport": [390, 844]},
        {"screenshot": str(shots / "customised-390.png")},
    ])
    print("screenshots in", shots)
    assert "error" not in out, out.get("error")
    assert out["page_errors"] == []
    assert all("404" in e for e in out["console_errors"]), out["console_errors"]
    gradient, title, width = out["results"]
    assert "rgb(31, 35, 41)" in gradient and "rgb(61, 68, 81)" in gradient
    assert (title, width) == ("Fleet Gate 7", 120)
