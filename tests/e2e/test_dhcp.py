"""DHCP page, forms and REST routes against the real binary: which
connections become servers or candidates, each request's script arguments
and answer, failures of the scripts, refused names and missing credentials."""

import pytest

from fakedevice import browser
from netpages import cells, content, logged_in, parse, registered, token

LIST = "\n".join([
    "lan1:u-lan1:802-3-ethernet:eth1:activated",
    "lan0:u-lan0:802-3-ethernet:eth0:activated",
    "auto:u-auto:802-3-ethernet:eth2:activated",
    "nodev:u-nodev:802-3-ethernet::",
    "pod:u-pod:bridge:podman0:activated",
    "bad:u-bad:802-3-ethernet:eth4:",
    "noaddr:u-noaddr:802-3-ethernet:eth5:",
    "broken:u-broken:802-3-ethernet:eth6:",
]) + "\n"


def show(name, uuid, device, method, address=None):
    lines = [f"connection.id:{name}", f"connection.uuid:{uuid}",
             "connection.type:802-3-ethernet", f"ipv4.method:{method}"]
    if device:
        lines.append(f"connection.interface-name:{device}")
    if address:
        lines.append(f"IP4.ADDRESS[1]:{address}")
    return "\n".join(lines) + "\n"


@pytest.fixture
def net(device):
    registered(device)
    device.stub("nmcli.sh", args=["list"], stdout=LIST)
    device.stub("nmcli.sh", args=["show", "u-lan1"],
                stdout=show("lan1", "u-lan1", "eth1", "manual", "192.168.20.1/24"))
    device.stub("nmcli.sh", args=["show", "u-lan0"],
                stdout=show("lan0", "u-lan0", "eth0", "manual", "192.168.10.1/24"))
    device.stub("nmcli.sh", args=["show", "u-auto"],
                stdout=show("auto", "u-auto", "eth2", "auto", "10.0.0.5/8"))
    device.stub("nmcli.sh", args=["show", "u-nodev"],
                stdout=show("nodev", "u-nodev", None, "manual", "10.1.0.1/16"))
    device.stub("nmcli.sh", args=["show", "u-pod"],
                stdout=show("pod", "u-pod", "podman0", "manual", "10.88.0.1/16"))
    device.stub("nmcli.sh", args=["show", "u-bad"],
                stdout=show("bad", "u-bad", "eth4", "manual", "192.168.40.1/24"))
    device.stub("nmcli.sh", args=["show", "u-noaddr"],
                stdout=show("noaddr", "u-noaddr", "eth5", "manual"))
    device.stub("nmcli.sh", args=["show", "u-broken"], stderr="gone\n", exit=10)
    # eth0 and the container bridge serve; eth4 prints too few fields; eth5
    # and eth1 have none.
    device.stub("dhcp_info.sh", args=["eth0"], stdout="eth0,,192.168.10.10,192.168.10.100,3600")
    device.stub("dhcp_info.sh", args=["podman0"], stdout="podman0,10.88.0.1,a,b,1h")
    device.stub("dhcp_info.sh", args=["eth4"], stdout="eth4,192.168.40.1,x\n")
    device.stub("dhcp_info.sh", args=["eth1"], exit=1)
    device.stub("dhcp_info.sh", stdout="")
    device.stub("dhcp_info.sh", args=[],
                stdout="eth0,,192.168.10.10,192.168.10.100,3600\r\n"
                       "eth3,192.168.30.1,192.168.30.10,192.168.30.20,24h\nshort,line\n")
    for script in ("dhcp_setup.sh", "dhcp_delete.sh"):
        device.stub(script)
    return device, device.start()


def script_calls(device):
    return [[c["name"]] + c["args"]
            for c in device.calls() if c["name"] in ("dhcp_setup.sh", "dhcp_delete.sh",
                                                      "dhcp_info.sh", "nmcli.sh")]


def test_page_lists_servers_and_candidates(net):
    device, srv = net
    c = logged_in(srv)
    device.clear_calls()
    r = c.get("/dhcp")
    assert r.status == 200
    # Shown connections only, one after another.
    assert [["dhcp_info.sh"] + a["args"] for a in device.calls("dhcp_info.sh")] == [
        ["dhcp_info.sh", "eth1"], ["dhcp_info.sh", "eth0"], ["dhcp_info.sh", "eth4"],
        ["dhcp_info.sh", "eth5"]]
    doc = parse(r.text)
    assert doc.find("title").all_text() == "DHCPサーバー設定"
    main = content(r.text)
    assert [h.all_text() for h in main.find_all("h2")] == ["現在のDHCPサーバー情報", "DHCP情報入力"]
    delete_form = main.find("form", action="./dhcp_delete")
    rows = delete_form.find_all("tr")
    assert [th.all_text() for th in rows[0].find_all("th")] == \
        ["", "IPアドレス", "DHCPリース範囲", "インターフェース"]
    assert [cells(row)[1:] for row in rows[1:]] == [["--", "192.168.10.10〜192.168.10.100", "eth0"]]
    radio = delete_form.find("input", type="radio")
    assert (radio.get("name"), radio.get("value"), "checked" in radio.attrs) == \
        ("interface", "eth0", True)
    button = delete_form.find("button")
    assert (button.all_text(), button.get("class"), "disabled" in button.attrs) == \
        ("削除", "delete", False)
    setup = main.find("form", action="./dhcp_setup")
    options = setup.find("select", name="interface").find_all("option")
    # Sorted by interface; a failed or unreadable server read makes a candidate.
    assert [(o.get("value"), o.all_text()) for o in options] == [
        ("eth1", "eth1 192.168.20.1/24"), ("eth4", "eth4 192.168.40.1/24")]
    inputs = {i.get("name"): i for i in setup.find_all("input")}
    assert {k: v.get("value") for k, v in inputs.items()} == {
        "start_addr": "192.168.1.10", "end_addr": "192.168.1.254", "lease_time": "24h"}
    assert inputs["lease_time"].get("pattern") == "[1-9][0-9]*[mh]$"
    # The controls are the forms' own children, in this order, with no wrappers.
    assert [e.tag for e in delete_form.children] == ["table", "button"]
    assert [(e.tag, e.get("id") or e.all_text()) for e in setup.children] == [
        ("label", "インターフェース"), ("select", "interface"), ("label", "DHCPリース範囲"),
        ("input", "start_addr"), ("p", "～"), ("input", "end_addr"),
        ("label", "DHCPリース時間"), ("input", "lease_time"),
        ("p", "時間の場合はh、分の場合はmをつけてください(例：24h、30m)"), ("button", "設定")]
    assert inputs["start_addr"].classes() == ["mb02"] and inputs["end_addr"].classes() == []


def test_page_without_servers_or_candidates(device):
    registered(device)
    device.stub("nmcli.sh", args=["list"], stdout="auto:u-auto:802-3-ethernet:eth2:activated\n")
    device.stub("nmcli.sh", args=["show", "u-auto"], stdout=show("auto", "u-auto", "eth2", "auto"))
    srv = device.start()
    main = content(logged_in(srv).get("/dhcp").text)
    assert len(main.find_all("tr")) == 1
    button = main.find("form", action="./dhcp_delete").find("button")
    assert (button.get("class"), "disabled" in button.attrs) == ("disabled", True)
    assert main.find("h3").all_text() == \
        "設定できる固定 IP のインターフェースがありません。接続を編集してください。"
    assert main.find("form", action="./dhcp_setup") is None


def test_page_fails_when_list_fails(net):
    device, srv = net
    device.reset_stub("nmcli.sh")
    device.stub("nmcli.sh", args=["list"], stderr="NetworkManager is not running\n", exit=8)
    r = logged_in(srv).get("/dhcp")
    assert r.status == 500
    pre = parse(r.text).find("pre").all_text()
    assert pre == ('Command ["nmcli.sh", "list"] failed with exit status: 8:\nstderr:\n'
                   'NetworkManager is not running\n\nstdout:\n')


FORM_CASES = [
    # (path, form, script calls, status, Location or text)
    ("/dhcp_setup", {"interface": "eth1", "start_addr": "192.168.1.10",
                     "end_addr": "192.168.1.254", "lease_time": "24h", "other": "x"},
     [["dhcp_setup.sh", "192.168.1.10", "192.168.1.254", "24h", "eth1"]], 303, "/dhcp"),
    ("/dhcp_delete", {"interface": "eth0", "extra": "1"}, [["dhcp_delete.sh", "eth0"]], 303, "/dhcp"),
    ("/dhcp_setup", {"interface": "eth1", "start_addr": "a", "end_addr": "b"}, [], 422,
     "Failed to deserialize form body: missing field `lease_time`"),
    ("/dhcp_delete", {"interface": ["eth0", "eth1"]}, [], 422,
     "Failed to deserialize form body: duplicate field `interface`"),
    ("/dhcp_delete", {"interface": "-h"}, [], 500, "Invalid interface name"),
    ("/dhcp_setup", {"interface": "eth1\n", "start_addr": "a", "end_addr": "b",
                     "lease_time": "1h"}, [], 500, "Invalid interface name"),
]


@pytest.mark.parametrize("path,form,calls,status,expect", FORM_CASES)
def test_forms(net, path, form, calls, status, expect):
    device, srv = net
    c = logged_in(srv)
    device.clear_calls()
    r = c.post(path, form=form)
    assert r.status == status
    if status == 303:
        assert r.header("Location") == expect
    else:
        assert expect in r.text
    assert script_calls(device) == calls


def test_failing_form_script_shows_runner_text(net):
    device, srv = net
    device.stub("dhcp_delete.sh", args=["eth0"], stderr="not configured\n", exit=2)
    r = logged_in(srv).post("/dhcp_delete", form={"interface": "eth0"})
    assert r.status == 500
    assert parse(r.text).find("pre").all_text() == (
        'Command ["dhcp_delete.sh", "eth0"] failed with exit status: 2:\nstderr:\n'
        'not configured\n\nstdout:\n')


def test_pages_need_login(net):
    device, srv = net
    device.clear_calls()
    c = srv.client()
    for path in ["/dhcp", "/dhcp_delete"]:
        r = c.request("POST" if path != "/dhcp" else "GET", path,
                      form={"interface": "eth0"} if path != "/dhcp" else None)
        assert (r.status, r.header("Location")) == (303, "/")
    assert script_calls(device) == []


REST_CASES = [
    # (permission, method, path, body, script calls, status, JSON answer or None for empty)
    ("NetworkView", "GET", "/api/dhcp", None, [["dhcp_info.sh"]], 200, [
        {"interface": "eth0", "ip_addr": None, "start_addr": "192.168.10.10",
         "end_addr": "192.168.10.100", "lease_time": "3600"},
        {"interface": "eth3", "ip_addr": "192.168.30.1", "start_addr": "192.168.30.10",
         "end_addr": "192.168.30.20", "lease_time": "24h"},
    ]),
    ("NetworkAdmin", "POST", "/api/dhcp/eth1",
     {"start_addr": "192.168.10.100", "end_addr": "192.168.10.200"},
     [["dhcp_setup.sh", "192.168.10.100", "192.168.10.200", "3600", "eth1"]], 200, None),
    ("NetworkAdmin", "POST", "/api/dhcp/eth1",
     {"start_addr": "10.0.0.1", "end_addr": "10.0.0.2", "lease_time": None},
     [["dhcp_setup.sh", "10.0.0.1", "10.0.0.2", "3600", "eth1"]], 200, None),
    ("Admin", "POST", "/api/dhcp/eth1", {"start_addr": "10.0.0.1", "end_addr": "10.0.0.2", "lease_time": ""},
     [["dhcp_setup.sh", "10.0.0.1", "10.0.0.2", "", "eth1"]], 200, None),
    ("NetworkAdmin", "POST", "/api/dhcp/eth1",
     {"start_addr": "a", "end_addr": "b", "interface": "eth9"}, [], 500, None),
    ("NetworkAdmin", "DELETE", "/api/dhcp/eth1", None, [["dhcp_delete.sh", "eth1"]], 200, None),
    ("NetworkAdmin", "DELETE", "/api/dhcp/--all", None, [], 500,
     {"error": "Invalid interface name: it must not begin with \"-\", hold \"/\" or control characters, or be \".\" or \"..\""}),
]


@pytest.mark.parametrize("permission,method,path,body,calls,status,answer", REST_CASES)
def test_rest_routes(net, permission, method, path, body, calls, status, answer):
    device, srv = net
    device.clear_calls()
    r = srv.client().request(method, path, json=body, headers=token(device, permission))
    assert r.status == status
    if status == 200 and answer is None:
        assert r.body == b""
    elif answer is not None:
        assert r.header("Content-Type") == "application/json"
        assert r.json() == answer
    else:
        assert "unknown field `interface`" in r.json()["error"]
    assert script_calls(device) == calls


def test_rest_form_body_and_script_failure(net):
    device, srv = net
    device.stub("dhcp_setup.sh", args=["10.0.0.1", "10.0.0.2", "7200", "eth1"], stdout="half\n", exit=3)
    r = srv.client().post("/api/dhcp/eth1", form={"start_addr": "10.0.0.1", "end_addr": "10.0.0.2",
                                                  "lease_time": "7200"},
                          headers=token(device, "NetworkAdmin"))
    assert (r.status, r.json()) == (500, {"error": (
        'Command ["dhcp_setup.sh", "10.0.0.1", "10.0.0.2", "7200", "eth1"] failed with exit status: 3:\n'
        'stderr:\n\nstdout:\nhalf\n')})


@pytest.mark.parametrize("method,path", [
    ("GET", "/api/dhcp"), ("POST", "/api/dhcp/eth1"), ("DELETE", "/api/dhcp/eth1")])
def test_rest_without_credentials_is_401_and_runs_nothing(net, method, path):
    device, srv = net
    device.clear_calls()
    r = srv.client().request(method, path, json={"start_addr": "a", "end_addr": "b"})
    assert (r.status, r.json()) == (401, {"error": "No auth found"})
    assert script_calls(device) == []


def test_page_in_browser(net, tmp_path_factory):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    device, srv = net
    shots = tmp_path_factory.mktemp("shots")
    out = browser.run_page(None, [
        {"goto": srv.base_url + "/"},
        {"fill": ["#password", "correct horse"]},
        {"click": "button[type=submit]"},
        {"wait_url": "/top"},
        {"goto": srv.base_url + "/dhcp"},
        {"screenshot": str(shots / "dhcp.png")},
        {"select": ["#interface", "eth4"]},
        {"fill": ["#lease_time", "30m"]},
        {"click": "form[action='./dhcp_setup'] button[type=submit]"},
        {"wait_for": "form[action='./dhcp_delete']"},
    ])
    print("screenshots in", shots)
    assert "error" not in out, out.get("error")
    assert out["page_errors"] == []
    assert all("404" in e for e in out["console_errors"]), out["console_errors"]
    assert [["dhcp_setup.sh"] + c["args"] for c in device.calls("dhcp_setup.sh")] == [
        ["dhcp_setup.sh", "192.168.1.10", "192.168.1.254", "30m", "eth4"]]


def test_dismissed_delete_confirmation_deletes_nothing(net):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    device, srv = net
    # The browser job dismisses every dialog, so the confirmation answers no.
    out = browser.run_page(None, [
        {"goto": srv.base_url + "/"},
        {"fill": ["#password", "correct horse"]},
        {"click": "button[type=submit]"},
        {"wait_url": "/top"},
        {"goto": srv.base_url + "/dhcp"},
        {"click": "form[action='./dhcp_delete'] button.delete"},
        {"sleep_ms": 1000},
        {"eval": "location.pathname"},
    ])
    assert "error" not in out, out.get("error")
    assert out["results"] == ["/dhcp"]
    assert device.calls("dhcp_delete.sh") == []
