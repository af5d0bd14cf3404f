"""NAT and port-forwarding page, forms and REST routes against the real
binary: what the page lists, each request's script arguments and answer,
values refused before they reach a script, and missing credentials."""

import json

import pytest

from fakedevice import browser
from netpages import cells, content, logged_in, parse, registered, token

RULES = "\n".join([
    "-P PREROUTING ACCEPT",
    "-A POSTROUTING -o usb0 -m comment --comment vesk-web -j MASQUERADE",
    "-A POSTROUTING -o lo -m comment --comment vesk-web -j MASQUERADE",
    "-A POSTROUTING -o eth9 -j MASQUERADE",
    "-A PREROUTING -i usb0 -p tcp -m tcp --dport 8080 -m comment --comment vesk-web "
    "-j DNAT --to-destination 192.168.1.2:80",
    "-A PREROUTING -i usb0 -p udp -m udp --dport 5000 -m comment --comment vesk-web "
    "-j DNAT --to-destination 192.168.1.3",
]) + "\n"
SCRIPTS = ("iptables_info.sh", "nat_setup.sh", "nat_delete.sh", "port_forwarding_setup.sh",
           "port_forwarding_delete.sh")
RULE = {"interface": "eth0", "dport": "8080", "destination": "192.168.0.10",
        "destination_port": "80"}


@pytest.fixture
def nat(device):
    registered(device)
    for name in ("usb0", "eth1"):
        device.add_interface(name)
    device.add_interface("lo")
    device.stub("iptables_info.sh", stdout=RULES)
    return device, device.start()


def script_calls(device):
    return [[c["name"]] + c["args"] for c in device.calls() if c["name"] in SCRIPTS]


def test_page_lists_nat_rules_and_interfaces(nat):
    device, srv = nat
    c = logged_in(srv)
    device.clear_calls()
    r = c.get("/nat")
    assert r.status == 200
    assert script_calls(device) == [["iptables_info.sh"]]
    assert parse(r.text).find("title").all_text() == "NAT設定"
    main = content(r.text)
    assert [h.all_text() for h in main.find_all("h2")] == [
        "現在のNAT設定情報", "NAT情報入力", "現在のポートフォワーディング設定情報",
        "ポートフォワーディング情報入力"]
    nat_form = main.find("form", action="./nat_delete")
    # A rule may name "lo"; the table shows it, the selects never offer it.
    assert [cells(row)[1:] for row in nat_form.find_all("tr")[1:]] == [["usb0"], ["lo"]]
    assert [(i.get("value"), "checked" in i.attrs) for i in nat_form.find_all("input")] == \
        [("usb0", True), ("lo", False)]
    pf_form = main.find("form", action="./port_forwarding_delete")
    assert [th.all_text() for th in pf_form.find("tr").find_all("th")] == [
        "", "受信インターフェース", "プロトコル", "変換前ポート番号", "宛先アドレス", "変換後ポート番号"]
    # The unreadable rule (no port after the address) is skipped.
    assert [cells(row)[1:] for row in pf_form.find_all("tr")[1:]] == [
        ["usb0", "tcp", "8080", "192.168.1.2", "80"]]
    assert pf_form.find("input").get("value") == "usb0,tcp,8080,192.168.1.2,80"
    for form in (nat_form, pf_form):
        button = form.find("button")
        assert (button.get("class"), "disabled" in button.attrs) == ("delete", False)
    listed = sorted(p.name for p in device.path("/sys/class/net").iterdir() if p.name != "lo")
    for action in ("./nat_setup", "./port_forwarding_setup"):
        select = main.find("form", action=action).find("select", name="interface")
        assert sorted(o.get("value") for o in select.find_all("option")) == listed
    assert "WARN" in srv.log() and "192.168.1.3" in srv.log()


def test_page_without_rules(device):
    registered(device)
    device.stub("iptables_info.sh", stdout="-P INPUT ACCEPT\n")
    srv = device.start()
    main = content(logged_in(srv).get("/nat").text)
    assert len(main.find_all("tr")) == 2
    for button in main.find_all("button", onclick="deleteHandler()"):
        assert (button.get("class"), "disabled" in button.attrs) == ("disabled", True)
    r = srv.client().get("/api/port_forwarding", headers=token(device, "NetworkView"))
    assert (r.status, r.text) == (200, "[]")


def test_page_fails_when_listing_fails(nat):
    device, srv = nat
    device.stub("iptables_info.sh", stderr="iptables: Permission denied\n", exit=4)
    r = logged_in(srv).get("/nat")
    assert r.status == 500
    assert parse(r.text).find("pre").all_text() == (
        'Command ["iptables_info.sh"] failed with exit status: 4:\nstderr:\n'
        'iptables: Permission denied\n\nstdout:\n')


FORM_CASES = [
    # (path, form, script calls, status, Location or text)
    ("/nat_setup", {"interface": "usb0"}, [["nat_setup.sh", "usb0"]], 303, "/nat"),
    ("/nat_delete", {"interface": "usb0"}, [["nat_delete.sh", "usb0"]], 303, "/nat"),
    ("/nat_setup", {"interface": "usb0", "x": "1"}, [], 422,
     "Failed to deserialize form body: unknown field `x`, expected `interface`"),
    ("/nat_delete", {"interface": "-F"}, [], 500, "Invalid interface name"),
    ("/port_forwarding_setup", RULE,
     [["port_forwarding_setup.sh", "eth0", "tcp", "8080", "192.168.0.10", "80"]], 303, "/nat"),
    ("/port_forwarding_setup", {**RULE, "protocol": ""},
     [["port_forwarding_setup.sh", "eth0", "", "8080", "192.168.0.10", "80"]], 303, "/nat"),
    ("/port_forwarding_setup", {**RULE, "comment": "x"}, [], 422, "unknown field `comment`"),
    ("/port_forwarding_setup", {k: v for k, v in RULE.items() if k != "dport"}, [], 422,
     "missing field `dport`"),
    ("/port_forwarding_setup", {**RULE, "dport": "-j"}, [], 500, "Invalid dport"),
    ("/port_forwarding_setup", {**RULE, "destination": "192.168.0.10\n-j ACCEPT"}, [], 500,
     "Invalid destination"),
    ("/port_forwarding_setup", {**RULE, "protocol": "--help"}, [], 500, "Invalid protocol"),
    ("/port_forwarding_setup", {**RULE, "destination_port": "--to"}, [], 500,
     "Invalid destination_port"),
    ("/port_forwarding_delete", {"delete_pf": "eth0,tcp,8080,192.168.1.2,80", "other": "1"},
     [["port_forwarding_delete.sh", "eth0", "tcp", "8080", "192.168.1.2", "80"]], 303, "/nat"),
    ("/port_forwarding_delete", {"delete_pf": ""}, [], 500, "Invalid delete_pf"),
    ("/port_forwarding_delete", {"delete_pf": "eth0,tcp,8080,1.2.3.4,80,,,"}, [], 500,
     "Invalid delete_pf"),
    ("/port_forwarding_delete", {"delete_pf": "eth0,tcp,-1,1.2.3.4,80"}, [], 500, "Invalid dport"),
    # Forms of ports and addresses are the packet filter's to judge: ranges and
    # service names reach the script as sent.
    ("/port_forwarding_setup", {**RULE, "dport": "8000:8100", "destination_port": "8000-8100"},
     [["port_forwarding_setup.sh", "eth0", "tcp", "8000:8100", "192.168.0.10", "8000-8100"]],
     303, "/nat"),
    ("/port_forwarding_setup", {**RULE, "protocol": "udp", "dport": "domain"},
     [["port_forwarding_setup.sh", "eth0", "udp", "domain", "192.168.0.10", "80"]], 303, "/nat"),
]


@pytest.mark.parametrize("path,form,calls,status,expect", FORM_CASES)
def test_forms(nat, path, form, calls, status, expect):
    device, srv = nat
    c = logged_in(srv)
    device.clear_calls()
    r = c.post(path, form=form)
    assert r.status == status
    if status == 303:
        assert r.header("Location") == expect
    else:
        assert expect in r.text
    assert script_calls(device) == calls


RANGED_RULES = "\n".join([
    "-A PREROUTING -i usb0 -p tcp -m tcp --dport 8000:8100 -m comment --comment vesk-web "
    "-j DNAT --to-destination 192.168.1.4:8000-8100",
    "-A PREROUTING -i eth1 -p udp -m udp --dport 7000:7010 -m comment --comment vesk-web "
    "-j DNAT --to-destination 192.168.1.5:53",
]) + "\n"


def test_every_listed_rule_can_be_deleted(nat):
    """Port ranges the list shows are deleted as shown: by the page's own
    selection value and by the REST list's record."""
    device, srv = nat
    device.stub("iptables_info.sh", stdout=RULES + RANGED_RULES)
    c = logged_in(srv)
    pf_form = content(c.get("/nat").text).find("form", action="./port_forwarding_delete")
    values = [i.get("value") for i in pf_form.find_all("input")]
    assert values == ["usb0,tcp,8080,192.168.1.2,80", "usb0,tcp,8000:8100,192.168.1.4,8000-8100",
                      "eth1,udp,7000:7010,192.168.1.5,53"]
    listed = srv.client().get("/api/port_forwarding", headers=token(device, "NetworkView")).json()
    admin = token(device, "NetworkAdmin")
    device.clear_calls()
    for value in values:
        r = c.post("/port_forwarding_delete", form={"delete_pf": value})
        assert (r.status, r.header("Location")) == (303, "/nat"), r.text
    for rule in listed:
        r = srv.client().request("DELETE", "/api/port_forwarding", json=rule, headers=admin)
        assert r.status == 200, r.text
    deletes = [["port_forwarding_delete.sh", *value.split(",")] for value in values]
    assert script_calls(device) == deletes * 2


def test_failing_form_script_shows_runner_text(nat):
    device, srv = nat
    device.stub("nat_setup.sh", args=["usb0"], stderr="no such device\n", exit=1)
    r = logged_in(srv).post("/nat_setup", form={"interface": "usb0"})
    assert r.status == 500
    assert parse(r.text).find("pre").all_text() == (
        'Command ["nat_setup.sh", "usb0"] failed with exit status: 1:\nstderr:\n'
        'no such device\n\nstdout:\n')


REST_CASES = [
    # (permission, method, path, body, script calls, status, JSON answer; None: empty body)
    ("NetworkView", "GET", "/api/nat", None, [["iptables_info.sh"]], 200,
     [{"interface": "usb0"}, {"interface": "lo"}]),
    ("NetworkView", "GET", "/api/port_forwarding", None, [["iptables_info.sh"]], 200,
     [{"interface": "usb0", "protocol": "tcp", "dport": "8080", "destination": "192.168.1.2",
       "destination_port": "80"}]),
    ("NetworkAdmin", "POST", "/api/nat/wwan0", None, [["nat_setup.sh", "wwan0"]], 200, None),
    ("NetworkAdmin", "DELETE", "/api/nat/wwan0", None, [["nat_delete.sh", "wwan0"]], 200, None),
    ("NetworkAdmin", "DELETE", "/api/nat/-X", None, [], 500,
     {"error": "Invalid interface name: it must not begin with \"-\", hold \"/\" or control characters, or be \".\" or \"..\""}),
    ("NetworkAdmin", "POST", "/api/port_forwarding", RULE,
     [["port_forwarding_setup.sh", "eth0", "tcp", "8080", "192.168.0.10", "80"]], 200, None),
    ("Admin", "POST", "/api/port_forwarding", {**RULE, "protocol": "udp"},
     [["port_forwarding_setup.sh", "eth0", "udp", "8080", "192.168.0.10", "80"]], 200, None),
    ("NetworkAdmin", "DELETE", "/api/port_forwarding", {**RULE, "protocol": ""},
     [["port_forwarding_delete.sh", "eth0", "", "8080", "192.168.0.10", "80"]], 200, None),
    ("NetworkAdmin", "POST", "/api/port_forwarding", {**RULE, "dport": 8080}, [], 500, None),
    ("NetworkAdmin", "POST", "/api/port_forwarding", {**RULE, "comment": "x"}, [], 500, None),
    ("NetworkAdmin", "POST", "/api/port_forwarding", {**RULE, "destination_port": "-80"}, [],
     500, {"error": "Invalid destination_port: it must not begin with \"-\" or hold control "
                    "characters"}),
    ("NetworkAdmin", "DELETE", "/api/port_forwarding", {**RULE, "destination": "10.0.0.1\r"},
     [], 500, {"error": "Invalid destination: it must not begin with \"-\" or hold control "
                        "characters"}),
    ("NetworkAdmin", "POST", "/api/port_forwarding", {**RULE, "dport": "8000:8100"},
     [["port_forwarding_setup.sh", "eth0", "tcp", "8000:8100", "192.168.0.10", "80"]], 200, None),
]


@pytest.mark.parametrize("permission,method,path,body,calls,status,answer", REST_CASES)
def test_rest_routes(nat, permission, method, path, body, calls, status, answer):
    device, srv = nat
    device.clear_calls()
    r = srv.client().request(method, path, json=body, headers=token(device, permission))
    assert r.status == status, r.text
    if answer is None and status == 200:
        assert r.body == b""
    elif answer is not None:
        assert r.header("Content-Type") == "application/json"
        assert r.text == json.dumps(answer, separators=(",", ":"))
    else:
        assert "error" in r.json()
    assert script_calls(device) == calls


def test_rest_form_body_and_script_failure(nat):
    device, srv = nat
    device.stub("port_forwarding_setup.sh", stdout="half\n", exit=3)
    r = srv.client().post("/api/port_forwarding", form=RULE, headers=token(device, "NetworkAdmin"))
    assert (r.status, r.json()) == (500, {"error": (
        'Command ["port_forwarding_setup.sh", "eth0", "tcp", "8080", "192.168.0.10", "80"] '
        'failed with exit status: 3:\nstderr:\n\nstdout:\nhalf\n')})


@pytest.mark.parametrize("method,path,permission", [
    ("GET", "/api/nat", None), ("POST", "/api/nat/eth0", "NetworkView"),
    ("DELETE", "/api/nat/eth0", None), ("GET", "/api/port_forwarding", "SmsView"),
    ("POST", "/api/port_forwarding", "NetworkView"), ("DELETE", "/api/port_forwarding", None),
])
def test_rest_refused_credentials_run_nothing(nat, method, path, permission):
    device, srv = nat
    device.clear_calls()
    headers = token(device, permission) if permission else {}
    r = srv.client().request(method, path, json=RULE, headers=headers)
    error = "Invalid token or insufficient access rights" if permission else "No auth found"
    assert (r.status, r.json()) == (401, {"error": error})
    assert script_calls(device) == []


def test_pages_need_login(nat):
    device, srv = nat
    device.clear_calls()
    c = srv.client()
    for method, path in [("GET", "/nat"), ("POST", "/nat_setup"), ("POST", "/nat_delete"),
                         ("POST", "/port_forwarding_setup"), ("POST", "/port_forwarding_delete")]:
        r = c.request(method, path, form={"interface": "eth0"} if method == "POST" else None)
        assert (r.status, r.header("Location")) == (303, "/"), path
    assert script_calls(device) == []


def test_page_in_browser(nat, tmp_path_factory):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    device, srv = nat
    shots = tmp_path_factory.mktemp("shots")
    out = browser.run_page(None, [
        {"viewport": [1366, 900]},
        {"goto": srv.base_url + "/"},
        {"fill": ["#password", "correct horse"]},
        {"click": "button[type=submit]"},
        {"wait_url": "/top"},
        {"goto": srv.base_url + "/nat"},
        {"screenshot": str(shots / "nat-1366.png")},
        {"viewport": [390, 844]},
        {"screenshot": str(shots / "nat-390.png")},
        {"select": ["form[action='./port_forwarding_setup'] select[name=interface]", "eth1"]},
        {"select": ["#protocol", "udp"]},
        {"fill": ["#dport", "2222"]},
        {"fill": ["#destination", "192.168.1.20"]},
        {"fill": ["#destination_port", "22"]},
        {"click": "form[action='./port_forwarding_setup'] button[type=submit]"},
        {"wait_for": "form[action='./port_forwarding_setup']"},
    ])
    print("screenshots in", shots)
    assert "error" not in out, out.get("error")
    assert out["page_errors"] == []
    assert all("404" in e for e in out["console_errors"]), out["console_errors"]
    assert [c["args"] for c in device.calls("port_forwarding_setup.sh")] == [
        ["eth1", "udp", "2222", "192.168.1.20", "22"]]
