"""Cellular modem page, forms and REST routes against the real binary with
fake mmcli, mm-modem-num and helper scripts: each request's argument vectors
and answer, SMS input that would change mmcli's key=value list refused with
nothing run, secrets kept out of logs, and missing credentials."""

import json

import pytest

from fakedevice import browser
from netpages import cells, content, logged_in, parse, registered, token

SMS = "/org/freedesktop/ModemManager1/SMS/"
MODEM_INFO = {"modem": {"generic": {"equipment-identifier": "860000000000001",
                                    "own-numbers": ["+819012345678"]}}}
SMS_LIST = {"modem.messaging.sms": [SMS + "0", SMS + "1"]}
SMS_0 = {"sms": {"content": {"data": "--", "number": "+819011112222", "text": "こんにちは"},
                 "dbus-path": SMS + "0",
                 "properties": {"pdu-type": "deliver", "state": "received", "storage": "me",
                                "timestamp": "2026-12-01T10:00:00+09:00", "class": "--"}}}
SAVED = "uuid-1;internet.example;user1\nuuid-2;apn.two;\n"
TOOLS = ("mmcli", "mm-modem-num", "wwan_setup.sh", "wwan_delete.sh", "nmcli.sh",
         "wwan_get_signal_quality.sh", "get_saved_wwan.sh", "get_address.sh", "wwan_info.sh")


def modem_stubs(device, connected=True, sms_list=SMS_LIST):
    registered(device)
    device.path("/sys/devices/platform/ec25-reset").mkdir(parents=True)
    if connected:
        device.add_interface("usb0")
        device.stub("get_address.sh", args=["ttyCommModem", "usb0"],
                    stdout="10.20.30.40/24;10.20.30.1;8.8.8.8;02:00:00:00:00:01\n")
    device.stub("get_address.sh", stdout="")
    device.stub("wwan_info.sh", args=["gsm-ttyCommModem"],
                stdout="internet.example;user1;44010;CHAP;440101234567890;3\n")
    device.stub("get_saved_wwan.sh", stdout=SAVED)
    device.stub("mm-modem-num", stdout="0\n")
    device.stub("mmcli", args=["-m", "0", "-J"], stdout=json.dumps(MODEM_INFO))
    device.stub("mmcli", args=["-m", "0", "--messaging-list-sms", "-J"],
                stdout=json.dumps(sms_list))
    device.stub("mmcli", args=["-s", "0", "-J"], stdout=json.dumps(SMS_0))
    device.stub("mmcli", args=["-s", "9", "-J"], stderr="error: couldn't find SMS\n", exit=1)
    device.stub("mmcli", match="^-m 0 --messaging-create-sms=",
                stdout=json.dumps({"modem": {"messaging": {"created-sms": SMS + "2"}}}))
    device.stub("wwan_get_signal_quality.sh", stdout="3\n")
    device.stub("wwan_setup.sh", stdout="Setup WWAN connection 'c0ffee-uuid' successfully\n")
    return device


@pytest.fixture
def modem(device):
    modem_stubs(device)
    return device, device.start(args=["-vvv"])


def tool_calls(device):
    return [[c["name"]] + c["args"] for c in device.calls() if c["name"] in TOOLS]


def test_page_shows_link_profiles_and_form(modem):
    device, srv = modem
    c = logged_in(srv)
    device.clear_calls()
    r = c.get("/wwan")
    assert r.status == 200
    assert tool_calls(device) == [["get_address.sh", "ttyCommModem", "usb0"],
                                  ["wwan_info.sh", "gsm-ttyCommModem"], ["get_saved_wwan.sh"]]
    assert parse(r.text).find("title").all_text() == "WWAN設定"
    main = content(r.text)
    assert main.find("p").all_text() == "接続状態： 接続中"
    info, address, saved = main.find_all("table")
    assert [cells(row) for row in info.find_all("tr")[1:]] == [
        ["internet.example", "user1", "CHAP", "44010", "440101234567890"]]
    assert [cells(row) for row in address.find_all("tr")[1:]] == [
        ["10.20.30.40", "255.255.255.0", "10.20.30.1", "usb0"]]
    disconnect = main.find("button", formaction="./wwan_disconnect")
    assert (disconnect.get("class"), "disabled" in disconnect.attrs) == ("delete tooltip", False)
    assert [cells(row)[1:] for row in saved.find_all("tr")[1:]] == [
        ["internet.example", "user1"], ["apn.two", "--"]]
    radios = saved.find_all("input", type="radio")
    assert [(i.get("value"), "checked" in i.attrs) for i in radios] == \
        [("uuid-1", True), ("uuid-2", False)]
    buttons = main.find("div", **{"class": "button"}).find_all("button")
    assert [(b.all_text(), b.get("formaction"), b.get("class")) for b in buttons] == [
        ("接続", "./wwan_connect", None), ("設定を編集", "./connection_setup", None),
        ("設定を削除", "./wwan_delete", "delete")]
    setup = main.find("form", action="./wwan_setup")
    assert [(e.get("name"), "disabled" in e.attrs) for e in setup.find_all("input")] == [
        ("apn", False), ("username", False), ("password", True), ("mccmnc", False),
        ("device", False)]
    assert parse(r.text).find("script", src="../static/wwan/js/wwan.js") is not None


def test_page_disconnected_without_profiles(device):
    modem_stubs(device, connected=False)
    device.stub("get_saved_wwan.sh", stdout="")
    srv = device.start()
    c = logged_in(srv)
    device.clear_calls()
    main = content(c.get("/wwan").text)
    # Without a cellular interface the address is asked for "--".
    assert tool_calls(device)[0] == ["get_address.sh", "ttyCommModem", "--"]
    assert main.find("p").all_text() == "接続状態： 未接続"
    assert cells(main.find_all("table")[1].find_all("tr")[1]) == ["--", "--", "--", "--"]
    for b in [main.find("button", formaction="./wwan_disconnect")] + \
            main.find("div", **{"class": "button"}).find_all("button"):
        assert (b.get("class"), "disabled" in b.attrs) == ("disabled", True), b.attrs


def test_page_without_modem_hardware(device):
    modem_stubs(device)
    device.path("/sys/devices/platform/ec25-reset").rmdir()
    srv = device.start()
    c = logged_in(srv)
    device.clear_calls()
    main = content(c.get("/wwan").text)
    assert [h.all_text() for h in main.find_all("h3")] == \
        ["設定可能なWWAN通信モジュールが接続されていません"]
    assert main.find("form") is None
    # The readers still run, and their failures still count.
    assert len(tool_calls(device)) == 3
    device.stub("get_saved_wwan.sh", stderr="nm down\n", exit=4)
    r = c.get("/wwan")
    assert r.status == 500
    assert parse(r.text).find("pre").all_text() == \
        'Command ["get_saved_wwan.sh"] failed with exit status: 4:\nstderr:\nnm down\n\nstdout:\n'


@pytest.mark.parametrize("script,stub,message", [
    ("get_address.sh", {"exit": 1}, "Could not get current address."),
    ("get_address.sh", {"stdout": "10.0.0.1/99;;;\n"}, "Invalid IP Address."),
    ("wwan_info.sh", {"exit": 1}, "Could not get wwan info."),
])
def test_page_reader_failures(device, script, stub, message):
    modem_stubs(device)
    device.reset_stub(script)
    device.stub(script, **stub)
    r = logged_in(device.start()).get("/wwan")
    assert r.status == 500
    assert parse(r.text).find("pre").all_text() == message


SETUP = {"apn": "internet.example", "username": "", "auth_type": "chap",
         "device": "ttyCommModem", "mccmnc": "", "ipv6": "auto"}

FORM_CASES = [
    # (path, form, tool calls, status, Location or text)
    ("/wwan_setup", SETUP,
     [["wwan_setup.sh", "gsm-ttyCommModem", "ttyCommModem", "internet.example", "chap", "auto"]],
     303, "/wwan"),
    ("/wwan_setup", {**SETUP, "username": "u", "password": "", "mccmnc": "44010", "user": "x"},
     [["wwan_setup.sh", "gsm-ttyCommModem", "ttyCommModem", "internet.example", "chap", "auto",
       "--user", "u", "--password", "", "--mccmnc", "44010"]], 303, "/wwan"),
    ("/wwan_setup", {k: v for k, v in SETUP.items() if k != "ipv6"}, [], 422,
     "Failed to deserialize form body: missing field `ipv6`"),
    ("/wwan_setup", {**SETUP, "device": "-x"}, [], 500, "Invalid device name"),
    ("/wwan_delete", {"con_uuid": "uuid-2", "return_url": "/wwan"},
     [["wwan_delete.sh", "gsm-ttyCommModem"]], 303, "/wwan"),
    ("/wwan_connect", {"con_uuid": "uuid-2"}, [["nmcli.sh", "up", "gsm-ttyCommModem"]], 303, "/wwan"),
    ("/wwan_disconnect", {}, [["nmcli.sh", "down", "gsm-ttyCommModem"]], 303, "/wwan"),
]


@pytest.mark.parametrize("path,form,calls,status,expect", FORM_CASES)
def test_forms(modem, path, form, calls, status, expect):
    device, srv = modem
    c = logged_in(srv)
    device.clear_calls()
    r = c.post(path, form=form)
    assert r.status == status
    if status == 303:
        assert r.header("Location") == expect
    else:
        assert expect in r.text
    assert tool_calls(device) == calls


def test_password_stays_out_of_log_and_error_page(modem):
    device, srv = modem
    device.stub("wwan_setup.sh", stderr="no modem\n", exit=2)
    c = logged_in(srv)
    r = c.post("/wwan_setup", form={**SETUP, "username": "u", "password": "s3cr3t-pw"})
    assert r.status == 500
    assert parse(r.text).find("pre").all_text().startswith(
        'Command ["wwan_setup.sh", "gsm-ttyCommModem", "ttyCommModem", "internet.example", '
        '"chap", "auto", "--user", "u", "--password", "***"] failed with exit status: 2')
    r = srv.client().post("/api/wwan", json={"apn": "a", "user": "u", "password": "other-s3cr3t"},
                          headers=token(device, "NetworkAdmin"))
    assert r.status == 500 and "***" in r.json()["error"]
    assert "other-s3cr3t" not in r.text
    assert device.calls("wwan_setup.sh")[-1]["args"][-1] == "other-s3cr3t"
    log = srv.log()
    assert "Executing" in log and "s3cr3t" not in log


REST_CASES = [
    # (permission, method, path, body, tool calls, status, JSON answer; None: empty body)
    ("NetworkAdmin", "POST", "/api/wwan", {"apn": "apn.example"},
     [["wwan_setup.sh", "gsm-ttyCommModem", "ttyCommModem", "apn.example", "CHAP", "auto"]],
     200, {"uuid": "c0ffee-uuid"}),
    ("NetworkAdmin", "POST", "/api/wwan",
     {"mccmnc": "44010", "password": "p", "user": "u", "apn": "a", "ipv6": False,
      "auth_type": "PAP", "device": "cdc-wdm0"},
     [["wwan_setup.sh", "gsm-ttyCommModem", "cdc-wdm0", "a", "PAP", "ignore", "--user", "u",
       "--password", "p", "--mccmnc", "44010"]], 200, {"uuid": "c0ffee-uuid"}),
    ("NetworkAdmin", "POST", "/api/wwan", {"apn": "a", "ipv6": None, "user": ""},
     [["wwan_setup.sh", "gsm-ttyCommModem", "ttyCommModem", "a", "CHAP", "auto", "--user", ""]],
     200, {"uuid": "c0ffee-uuid"}),
    ("NetworkAdmin", "POST", "/api/wwan", {"apn": "a", "username": "u"}, [], 500, None),
    ("NetworkAdmin", "POST", "/api/wwan", {"apn": "a", "device": "--help"}, [], 500,
     {"error": "Invalid device name: it must not begin with \"-\", hold \"/\" or control characters, or be \".\" or \"..\""}),
    ("NetworkAdmin", "DELETE", "/api/wwan", None, [["wwan_delete.sh", "gsm-ttyCommModem"]],
     200, None),
    ("NetworkView", "GET", "/api/wwan/imei", None,
     [["mm-modem-num"], ["mmcli", "-m", "0", "-J"]], 200, {"imei": "860000000000001"}),
    ("NetworkView", "GET", "/api/wwan/phone_numbers", None,
     [["mm-modem-num"], ["mmcli", "-m", "0", "-J"]], 200, {"phone_numbers": ["+819012345678"]}),
    ("NetworkView", "GET", "/api/wwan/signal_quality", None, [["wwan_get_signal_quality.sh"]],
     200, {"signal_quality": "3\n"}),
    ("SmsView", "GET", "/api/wwan/sms", None,
     [["mm-modem-num"], ["mmcli", "-m", "0", "--messaging-list-sms", "-J"]], 200,
     {"message_ids": ["0", "1"]}),
    ("SmsView", "GET", "/api/wwan/sms/0", None, [["mmcli", "-s", "0", "-J"]], 200,
     {"sms": {"content": {"data": "--", "number": "+819011112222", "text": "こんにちは"},
              "dbus_path": SMS + "0",
              "properties": {"pdu_type": "deliver", "state": "received", "storage": "me",
                             "timestamp": "2026-12-01T10:00:00+09:00"}}}),
    ("SmsView", "GET", "/api/wwan/sms/9", None, [["mmcli", "-s", "9", "-J"]], 500,
     {"error": 'Command ["mmcli", "-s", "9", "-J"] failed with exit status: 1:\nstderr:\n'
               "error: couldn't find SMS\n\nstdout:\n"}),
    ("SmsView", "DELETE", "/api/wwan/sms/1", None,
     [["mm-modem-num"], ["mmcli", "-m", "0", "--messaging-delete-sms=1"]], 200, None),
    ("SmsView", "DELETE", "/api/wwan/sms", None,
     [["mm-modem-num"], ["mmcli", "-m", "0", "--messaging-list-sms", "-J"],
      ["mm-modem-num"], ["mmcli", "-m", "0", "--messaging-delete-sms=" + SMS + "0"],
      ["mm-modem-num"], ["mmcli", "-m", "0", "--messaging-delete-sms=" + SMS + "1"]], 200, None),
    ("SmsSend", "POST", "/api/wwan/sms",
     {"phone_number": "+819011112222", "message": "Hello world!", "x": 1},
     [["mm-modem-num"],
      ["mmcli", "-m", "0", "--messaging-create-sms=number=+819011112222,text='Hello world!'", "-J"],
      ["mmcli", "-s", SMS + "2", "--send"]], 200, None),
    ("Admin", "GET", "/api/wwan/imei", None,
     [["mm-modem-num"], ["mmcli", "-m", "0", "-J"]], 200, {"imei": "860000000000001"}),
]


@pytest.mark.parametrize("permission,method,path,body,calls,status,answer", REST_CASES)
def test_rest_routes(modem, permission, method, path, body, calls, status, answer):
    device, srv = modem
    device.clear_calls()
    r = srv.client().request(method, path, json=body, headers=token(device, permission))
    assert r.status == status, r.text
    if answer is None and status == 200:
        assert r.body == b""
    elif answer is not None:
        assert r.header("Content-Type") == "application/json"
        assert r.text == json.dumps(answer, separators=(",", ":"), ensure_ascii=False)
    else:
        assert "unknown field `username`" in r.json()["error"]
    assert tool_calls(device) == calls


@pytest.mark.parametrize("list_doc,deleted,status,answer", [
    # Not a list, or a nested object instead of the one dotted member name.
    ({"modem": {"messaging": {"sms": []}}}, [], 500, {"error": "mmcli response badly formatted"}),
    ({"modem.messaging.sms": []}, [], 200, None),
    ({"modem.messaging.sms": [5, SMS + "0"]}, [], 500, {"error": "sms path wasn't a string"}),
    # A failed deletion neither stops the loop nor fails the request.
    ({"modem.messaging.sms": [SMS + "7", SMS + "8"]}, [SMS + "7", SMS + "8"], 200, None),
])
def test_delete_all_sms(device, list_doc, deleted, status, answer):
    modem_stubs(device, sms_list=list_doc)
    device.stub("mmcli", args=["-m", "0", "--messaging-delete-sms=" + SMS + "7"], exit=1)
    srv = device.start()
    r = srv.client().delete("/api/wwan/sms", headers=token(device, "SmsView"))
    assert r.status == status
    assert (r.json() if answer else r.body) == (answer or b"")
    assert [c["args"][2] for c in device.calls("mmcli")][1:] == \
        ["--messaging-delete-sms=" + p for p in deleted]


@pytest.mark.parametrize("body,problem", [
    ({"phone_number": "+8190,text=x", "message": "hi"}, "phone number"),
    ({"phone_number": "090 1234", "message": "hi"}, "phone number"),
    ({"phone_number": "", "message": "hi"}, "phone number"),
    ({"phone_number": "-1", "message": "hi"}, "phone number"),
    ({"phone_number": "+81", "message": "it's"}, "message"),
    ({"phone_number": "+81", "message": "x',number=+1,text='y"}, "message"),
    ({"phone_number": "+81", "message": 'say "hi"'}, "message"),
    ({"phone_number": "+81", "message": "a,b"}, "message"),
    ({"phone_number": "+81", "message": "line\nbreak"}, "message"),
    ({"phone_number": "+81", "message": "tab\there"}, "message"),
    ({"phone_number": "+81", "message": "nul\u0000"}, "message"),
])
def test_sms_injection_refused_and_nothing_runs(modem, body, problem):
    device, srv = modem
    device.clear_calls()
    r = srv.client().post("/api/wwan/sms", json=body, headers=token(device, "SmsSend"))
    assert r.status == 400
    assert r.json()["error"].startswith("Invalid " + problem)
    assert tool_calls(device) == []


@pytest.mark.parametrize("method,path", [
    ("GET", "/api/wwan/sms/0x1"), ("GET", "/api/wwan/sms/--help"),
    ("DELETE", "/api/wwan/sms/-1"), ("DELETE", "/api/wwan/sms/%2Forg%2Fx%2F1"),
])
def test_message_id_must_be_digits(modem, method, path):
    device, srv = modem
    device.clear_calls()
    r = srv.client().request(method, path, headers=token(device, "SmsView"))
    assert (r.status, r.json()) == (400, {"error": "Invalid message id: it must be digits only"})
    assert tool_calls(device) == []


@pytest.mark.parametrize("method,path,permission", [
    ("POST", "/api/wwan", "NetworkView"), ("DELETE", "/api/wwan", None),
    ("GET", "/api/wwan/imei", "SmsView"), ("GET", "/api/wwan/phone_numbers", None),
    ("GET", "/api/wwan/signal_quality", None), ("GET", "/api/wwan/sms", "NetworkView"),
    ("POST", "/api/wwan/sms", "SmsView"), ("DELETE", "/api/wwan/sms", "SmsSend"),
    ("GET", "/api/wwan/sms/0", None), ("DELETE", "/api/wwan/sms/0", "SmsSend"),
])
def test_rest_refused_credentials_run_nothing(modem, method, path, permission):
    device, srv = modem
    device.clear_calls()
    headers = token(device, permission) if permission else {}
    r = srv.client().request(method, path, json={"apn": "a", "phone_number": "1", "message": "m"},
                             headers=headers)
    error = "Invalid token or insufficient access rights" if permission else "No auth found"
    assert (r.status, r.json()) == (401, {"error": error})
    assert tool_calls(device) == []


def test_pages_need_login(modem):
    device, srv = modem
    device.clear_calls()
    c = srv.client()
    for method, path in [("GET", "/wwan"), ("POST", "/wwan_setup"), ("POST", "/wwan_delete"),
                         ("POST", "/wwan_connect"), ("POST", "/wwan_disconnect")]:
        r = c.request(method, path, form=SETUP if method == "POST" else None)
        assert (r.status, r.header("Location")) == (303, "/"), path
    assert tool_calls(device) == []


def test_page_in_browser(modem, tmp_path_factory):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    device, srv = modem
    shots = tmp_path_factory.mktemp("shots")
    out = browser.run_page(None, [
        {"viewport": [1366, 900]},
        {"goto": srv.base_url + "/"},
        {"fill": ["#password", "correct horse"]},
        {"click": "button[type=submit]"},
        {"wait_url": "/top"},
        {"goto": srv.base_url + "/wwan"},
        {"screenshot": str(shots / "wwan-1366.png")},
        {"eval": "document.getElementById('password').disabled"},
        {"fill": ["#apn", "internet.example"]},
        {"fill": ["#username", "user1"]},
        {"eval": "document.getElementById('password').disabled"},
        {"fill": ["#password", "pw"]},
        {"viewport": [390, 844]},
        {"screenshot": str(shots / "wwan-390.png")},
        {"select": ["#auth_type", "pap"]},
        {"click": "form[action='./wwan_setup'] button[type=submit]"},
        {"wait_for": "form[action='./wwan_setup']"},
    ])
    print("screenshots in", shots)
    assert "error" not in out, out.get("error")
    assert out["page_errors"] == []
    assert all("404" in e for e in out["console_errors"]), out["console_errors"]
    assert out["results"] == [True, False]
    assert [c["args"] for c in device.calls("wwan_setup.sh")] == [
        ["gsm-ttyCommModem", "ttyCommModem", "internet.example", "pap", "auto",
         "--user", "user1", "--password", "pw"]]
