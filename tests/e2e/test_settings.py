"""Settings area against the real binary: the settings page, the password
change, the token pages and REST routes, the customisation reset and switch,
and the side-menu editor with its effect on the frame and the menu guards."""

import json
import re
import uuid

import pytest

from fakedevice import browser
from netpages import PASSWORD, TOKENS, content, logged_in, parse, registered, token

CUSTOMIZE_PATH = "/etc/korvane/vesk_web/customize.json"
MARKER = "/etc/korvane/vesk_web/customize_disable"
PERMISSIONS = ["VeskWebRestart", "Admin", "ContainerAdmin", "ContainerView", "Custom",
               "NetworkAdmin", "NetworkView", "Poweroff", "Reboot", "ResetDefault", "SmsView",
               "SmsSend", "SwuInstall", "SwuView", "TimeAdmin", "TimeView", "VpnAdmin"]
UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def customize(title="Gate <A&B>", color="dark_color", menu=None):
    if menu is None:
        menu = [{"href_path": "./top", "text": "トップ", "icon_path": "", "description": "d"},
                {"href_path": "./settings", "text": "設定 <x>", "icon_path": "",
                 "description": "s"}]
    return json.dumps({"header_title": title, "side_menu": menu, "color": color})


def token_file(device, token_id, *permissions):
    device.write(f"{TOKENS}/{token_id}.token",
                 json.dumps({"permissions": list(permissions)}, separators=(",", ":")))


def error_text(r):
    assert r.status == 500, r
    return parse(r.text).find("pre").all_text()


def menu_hrefs(page):
    nav = parse(page).find("nav", **{"class": "side"})
    return [a.get("href") for a in nav.find_all("a")]


@pytest.fixture
def dev(device):
    registered(device)
    return device


# --- settings page ------------------------------------------------------------

def test_settings_page_sections(dev):
    dev.write(CUSTOMIZE_PATH, customize())
    # Listed by the directory in any order; shown sorted by id.
    token_file(dev, "b-token", "SwuView", "Reboot")
    token_file(dev, "a'tok<en>", )
    srv = dev.start()
    r = logged_in(srv).get("/settings")
    assert r.status == 200
    doc = parse(r.text)
    assert doc.find("title").all_text() == "設定 <x>"
    overlay = doc.find("div", id="setting_cusomize_overlay")
    assert overlay.find("div", id="about_favicon").find("h2").all_text() == "favicon について"
    rows = [[td.all_text() for td in tr.find_all("td")] for tr in overlay.find_all("tr")[1:]]
    assert rows == [["android-chrome-192x192.png", "192x192"],
                    ["android-chrome-512x512.png", "512x512"],
                    ["apple-touch-icon.png", "180x180"], ["favicon-16x16.png", "16x16"],
                    ["favicon-32x32.png", "32x32"], ["mstile-150x150.png", "150x150"]]
    assert overlay.find("button").get("onclick") == "close_about_favicon();"
    log = doc.find("div", id="reset_default_log_overlay")
    assert [e.get("id") for e in log.find_all() if e.get("id")] == [
        "reset_default_log", "reset_default_log_loader", "reset_default_log_title",
        "reset_default_log_text", "reset_default_log_status", "reset_default_log_close"]
    assert "disabled" in log.find("button").attrs

    main = content(r.text)
    assert [h.all_text() for h in main.find_all("h2")] == [
        "パスワード変更", "Rest API トークン一覧", "ユーザー設定とユーザーデータの削除", "カスタマイズ"]
    pw = main.find("form", action="./settings_password")
    assert [(i.get("name"), i.get("minlength"), i.get("maxlength"), "required" in i.attrs)
            for i in pw.find_all("input")] == [
        ("current_password", None, "128", True), ("password", "8", "128", True),
        ("password_confirm", "8", "128", True)]

    tokens = main.find("div", id="rest_tokens_view")
    trs = tokens.find_all("tr")
    assert [th.all_text() for th in trs[0].find_all("th")] == ["", "Token ID", "権限"]
    radios = [tr.find("input") for tr in trs[1:]]
    assert [(i.get("value"), i.get("id"), "checked" in i.attrs) for i in radios] == [
        ("a'tok<en>", "token_id_a'tok<en>", True), ("b-token", "token_id_b-token", False)]
    assert [tr.find_all("label")[1].all_text() for tr in trs[1:]] == ["", "SwuView, Reboot"]
    # The id reaches the script call as an escaped string.
    assert "onclick=\"onCopyHandler(this, 'a\\u0027tok\\u003cen\\u003e');\"" in r.text
    copy = trs[1].find("a")
    assert (copy.get("title"), copy.all_text()) == ("コピー", "📋")
    buttons = tokens.find_all("button")
    assert [(b.all_text(), b.get("formaction"), "disabled" in b.attrs) for b in buttons] == [
        ("トークンを追加", "./settings_rest_token_setup", False),
        ("権限を編集", "./settings_rest_token_setup", False),
        ("トークンを削除", "./settings_rest_token_delete", False)]
    assert (buttons[0].get("name"), buttons[0].get("value")) == ("new_token", "true")

    reset = main.find("form", **{"class": "reset_default_post"})
    assert reset.get("action") == "./settings_reset_default"
    assert '<script type="text/javascript" src="../static/settings/js/reset_default.js">' in r.text

    custom = main.find("div", id="customize_view")
    setup = custom.find_all("form")[0]
    assert setup.get("enctype") == "multipart/form-data"
    files = [(i.get("name"), i.get("accept")) for i in setup.find_all("input", type="file")]
    assert files == [("logo_login_image", "image/png"), ("logo_header_image", "image/png"),
                     ("favicon_zip", "application/zip")]
    title = setup.find("input", name="header_title")
    assert (title.get("value"), title.get("maxlength")) == ("Gate <A&B>", "24")
    colors = setup.find_all("input", type="radio")
    assert [(c.get("value"), "checked" in c.attrs) for c in colors] == [
        ("default_color", False), ("dark_color", True), ("light_color", False),
        ("gray_color", False), ("natural_color", False)]
    assert [b.get("formaction") for b in custom.find_all("button")] == [
        "./settings_customize_setup", None, "./settings_customize_reset",
        "./settings_customize_disable"]
    assert r.text.index("settings/js/customize.js") < r.text.index("settings/js/settings.js")


@pytest.mark.parametrize("marker,color", [(False, "unknown_color"), (True, "default_color")])
def test_settings_page_without_tokens(dev, marker, color):
    dev.write(CUSTOMIZE_PATH, customize(color=color))
    if marker:
        dev.write(MARKER, "")
    srv = dev.start()
    r = logged_in(srv).get("/settings")
    assert r.status == 200
    main = content(r.text)
    tokens = main.find("div", id="rest_tokens_view")
    assert len(tokens.find_all("tr")) == 1
    assert [(b.all_text(), "disabled" in b.attrs) for b in tokens.find_all("button")] == [
        ("トークンを追加", False), ("権限を編集", True), ("トークンを削除", True)]
    has_custom = main.find("div", id="customize_view") is not None
    has_overlay = "setting_cusomize_overlay" in r.text
    assert (has_custom, has_overlay) == (not marker, not marker)
    if not marker:
        assert all("checked" not in c.attrs for c in main.find_all("input", type="radio"))
    assert main.find("form", action="./settings_password") is not None
    assert main.find("div", id="reset_default_view") is not None


def test_unreadable_token_directory_shows_error_page(dev):
    srv = dev.start()
    c = logged_in(srv)
    srv.shell(f"rm -rf {TOKENS} && echo x > {TOKENS}")
    assert "Could not list" in error_text(c.get("/settings"))


# --- password -----------------------------------------------------------------

PASSWORD_CASES = [
    # (form, error text or None for success)
    ({"current_password": PASSWORD, "password": "パスワードです変更", "password_confirm": "パスワードです変更"},
     None),
    ({"current_password": PASSWORD, "password": "パスワード変更", "password_confirm": "パスワード変更"},
     "新しいパスワードが 8 文字未満です。"),
    ({"current_password": PASSWORD, "password": "abcdefgh", "password_confirm": "abcdefgH"},
     "新しいパスワードが一致しません。"),
    ({"current_password": "wrong", "password": "short", "password_confirm": "other"},
     "Invalid password"),
    ({"current_password": PASSWORD, "password": "abcdefgh\nroot", "password_confirm": "abcdefgh\nroot"},
     "Password must not contain control characters"),
    ({"current_password": PASSWORD, "password": "p" * 4097, "password_confirm": "p" * 4097},
     "Password must not be longer than 4096 bytes"),
]


@pytest.mark.parametrize("form,error", PASSWORD_CASES)
def test_password_change(dev, form, error):
    srv = dev.start()
    c = logged_in(srv)
    dev.clear_calls()
    r = c.post("/settings_password", form=dict(form, other="ignored"))
    calls = dev.calls("register_password.sh")
    if error is None:
        assert (r.status, r.header("Location")) == (303, "/settings")
        assert [(x["args"], x["stdin"]) for x in calls] == [([], form["password"])]
        # Still logged in.
        assert c.get("/settings").status == 200
    else:
        assert error_text(r) == error
        assert calls == []


def test_password_change_refusals_and_script_failure(dev):
    dev.stub("register_password.sh", stderr="read-only\n", exit=4)
    srv = dev.start()
    c = logged_in(srv)
    r = c.post("/settings_password", form={"current_password": PASSWORD, "password": "x"})
    assert (r.status, r.text) == (422, "Failed to deserialize form body: missing field `password_confirm`")
    r = c.post("/settings_password", form={"current_password": PASSWORD, "password": "abcdefgh1",
                                           "password_confirm": "abcdefgh1"})
    assert error_text(r).startswith('Command ["register_password.sh"] failed with exit status: 4:')


# --- token pages --------------------------------------------------------------

def options(r):
    select = content(r.text).find("select", name="permissions")
    return [(o.get("value"), "selected" in o.attrs) for o in select.find_all("option")]


def test_token_edit_page(dev):
    token_file(dev, "tok1", "SwuView", "Reboot")
    srv = dev.start()
    c = logged_in(srv)
    r = c.get("/settings_rest_token_setup?token_id=tok1")
    assert r.status == 200
    assert parse(r.text).find("title").all_text() == "Rest API トークン編集"
    main = content(r.text)
    form = main.find("form")
    assert (form.get("action"), form.get("method")) == ("./settings_rest_token_save", "post")
    assert main.find("h2").all_text() == "トークン変更： tok1"
    assert main.find("input", type="hidden").get("value") == "tok1"
    assert options(r) == [(p, p in ("SwuView", "Reboot")) for p in PERMISSIONS]

    r = c.get("/settings_rest_token_setup?new_token=true&token_id=tok1")
    main = content(r.text)
    assert main.find("h2").all_text() == "トークン追加"
    assert main.find("input", type="hidden") is None
    assert options(r) == [(p, p == "Admin") for p in PERMISSIONS]

    for query, error in [("", "No token given"), ("?new_token=false", "No token given"),
                         ("?token_id=a.b", "Invalid token string"),
                         ("?token_id=none", "No such token")]:
        assert error_text(c.get("/settings_rest_token_setup" + query)) == error, query
    r = c.get("/settings_rest_token_setup?new_token=yes")
    assert r.status == 400


def test_token_save_and_delete_forms(dev):
    token_file(dev, "tok1", "Admin")
    srv = dev.start()
    c = logged_in(srv)
    dev.clear_calls()
    r = c.post("/settings_rest_token_save",
               form=[("token_id", "tok1"), ("permissions", "TimeView"), ("permissions", "TimeAdmin")])
    assert (r.status, r.header("Location")) == (303, "/settings")
    assert dev.read(f"{TOKENS}/tok1.token") == '{"permissions":["TimeView","TimeAdmin"]}'
    assert len(dev.calls("persist_rest_tokens.sh")) == 1

    # An id without a file gets one.
    r = c.post("/settings_rest_token_save", form=[("token_id", "fresh"), ("permissions", "Reboot")])
    assert r.status == 303
    assert dev.read(f"{TOKENS}/fresh.token") == '{"permissions":["Reboot"]}'

    # Without an id: a new random one.
    before = set(p.name for p in dev.path(TOKENS).iterdir())
    r = c.post("/settings_rest_token_save", form=[("permissions", "SwuView")])
    assert r.status == 303
    new = set(p.name for p in dev.path(TOKENS).iterdir()) - before
    assert len(new) == 1
    name = new.pop()
    assert UUID_RE.match(name[:-len(".token")]) and name.endswith(".token")
    assert dev.read(f"{TOKENS}/{name}") == '{"permissions":["SwuView"]}'

    r = c.post("/settings_rest_token_save", form={"token_id": "tok1"})
    assert (r.status, r.text) == (422, "Failed to deserialize form body: missing field `permissions`")
    assert error_text(c.post("/settings_rest_token_save",
                             form={"token_id": "../tok1", "permissions": "Admin"})) == \
        "Invalid token string"
    assert dev.read(f"{TOKENS}/tok1.token") == '{"permissions":["TimeView","TimeAdmin"]}'

    r = c.post("/settings_rest_token_delete", form={"token_id": "tok1"})
    assert (r.status, r.header("Location")) == (303, "/settings")
    assert not dev.exists(f"{TOKENS}/tok1.token")
    assert error_text(c.post("/settings_rest_token_delete", form={"token_id": "tok1"})) == \
        "No such token"
    assert error_text(c.post("/settings_rest_token_delete", form={"token_id": "."})) == \
        "Invalid token string"


# --- token REST routes --------------------------------------------------------

REST_CASES = [
    # (existing token files, method, path, body, status, answer, files afterwards)
    ({}, "POST", "/api/tokens", None, 200, {"permissions": ["Admin"]}, None),
    ({}, "POST", "/api/tokens", {"permissions": []}, 200, {"permissions": []}, None),
    ({}, "POST", "/api/tokens", {"permissions": ["SmsView", "SmsSend"]}, 200,
     {"permissions": ["SmsView", "SmsSend"]}, None),
    ({"t1": ["Reboot"]}, "GET", "/api/tokens/t1", None, 200,
     {"token": "t1", "permissions": ["Reboot"]}, None),
    ({}, "GET", "/api/tokens/t1", None, 500, {"error": "No such token"}, None),
    ({}, "GET", "/api/tokens/a.b", None, 500, {"error": "Invalid token string"}, None),
    ({}, "POST", "/api/tokens/t2", None, 200, {"token": "t2", "permissions": ["Admin"]},
     {"t2": '{"permissions":["Admin"]}'}),
    ({}, "POST", "/api/tokens/t2", {"permissions": ["TimeView"]}, 200,
     {"token": "t2", "permissions": ["TimeView"]}, {"t2": '{"permissions":["TimeView"]}'}),
    ({"t2": ["Reboot", "SwuView"]}, "POST", "/api/tokens/t2", None, 200,
     {"token": "t2", "permissions": ["Reboot", "SwuView"]},
     {"t2": '{"permissions":["Reboot","SwuView"]}'}),
    ({"t2": ["Reboot"]}, "POST", "/api/tokens/t2", {"permissions": ["Root"]}, 500, None,
     {"t2": '{"permissions":["Reboot"]}'}),
    ({"t2": ["Reboot"]}, "POST", "/api/tokens/t2", {"permissions": [], "x": 1}, 500, None,
     {"t2": '{"permissions":["Reboot"]}'}),
    ({}, "POST", "/api/tokens/a.b", None, 500, {"error": "Invalid token string"}, None),
    ({"t3": ["Reboot"]}, "DELETE", "/api/tokens/t3", None, 200, b"", {"t3": None}),
    ({}, "DELETE", "/api/tokens/t3", None, 500, {"error": "No such token"}, None),
    ({}, "DELETE", "/api/tokens/%2e", None, 500, {"error": "Invalid token string"}, None),
]


@pytest.mark.parametrize("files,method,path,body,status,answer,after", REST_CASES)
def test_token_rest_routes(dev, files, method, path, body, status, answer, after):
    for name, perms in files.items():
        token_file(dev, name, *perms)
    admin = token(dev, "Admin")
    srv = dev.start()
    r = srv.client().request(method, path, json=body, headers=admin)
    assert r.status == status, r.text
    if answer == b"":
        assert r.body == b""
    elif answer is None:
        assert r.json()["error"].startswith("Failed to deserialize the JSON body")
    else:
        assert r.header("Content-Type") == "application/json"
        got = r.json()
        if "token" not in answer and status == 200:
            assert UUID_RE.match(got["token"])
            assert dev.read(f"{TOKENS}/{got['token']}.token") == \
                json.dumps({"permissions": answer["permissions"]}, separators=(",", ":"))
            got.pop("token")
        assert got == answer
    for name, text in (after or {}).items():
        if text is None:
            assert not dev.exists(f"{TOKENS}/{name}.token")
        else:
            assert dev.read(f"{TOKENS}/{name}.token") == text


def test_token_list_and_form_bodies(dev):
    token_file(dev, "t1", "Reboot")
    admin = token(dev, "Admin")
    srv = dev.start()
    c = srv.client()
    listed = c.get("/api/tokens", headers=admin).json()["tokens"]
    assert sorted(listed, key=lambda t: t["token"]) == sorted(
        [{"token": "t1", "permissions": ["Reboot"]},
         {"token": admin["Authorization"][7:], "permissions": ["Admin"]}],
        key=lambda t: t["token"])
    r = c.post("/api/tokens/t1", form=[("permissions", "TimeView"), ("permissions", "Custom")],
               headers=admin)
    assert r.json() == {"token": "t1", "permissions": ["TimeView", "Custom"]}
    # Without a usable content type the body counts as absent.
    r = c.post("/api/tokens/t1", body="permissions=Admin", headers=dict(admin, **{"Content-Type": "text/plain"}))
    assert r.json() == {"token": "t1", "permissions": ["TimeView", "Custom"]}


def test_created_token_grants_exactly_its_permissions(dev):
    dev.stub("dhcp_info.sh", stdout="")
    admin = token(dev, "Admin")
    srv = dev.start()
    c = srv.client()
    created = c.post("/api/tokens", json={"permissions": ["NetworkView"]}, headers=admin).json()
    bearer = {"Authorization": "Bearer " + created["token"]}
    assert c.get("/api/dhcp", headers=bearer).status == 200
    for method, path in [("POST", "/api/dhcp/eth0"), ("GET", "/api/tokens"),
                         ("POST", "/api/tokens"), ("DELETE", "/api/tokens/" + created["token"])]:
        r = c.request(method, path, headers=bearer, json={"start_addr": "a", "end_addr": "b"})
        assert (r.status, r.json()) == (401, {"error": "Invalid token or insufficient access rights"})
    assert c.delete("/api/tokens/" + created["token"], headers=admin).status == 200
    r = c.get("/api/dhcp", headers=bearer)
    assert (r.status, r.json()) == (401, {"error": "Invalid token or insufficient access rights"})


@pytest.mark.parametrize("method,path", [
    ("GET", "/api/tokens"), ("POST", "/api/tokens"), ("GET", "/api/tokens/t1"),
    ("POST", "/api/tokens/t1"), ("DELETE", "/api/tokens/t1")])
def test_token_routes_need_admin(dev, method, path):
    token_file(dev, "t1", "Reboot")
    srv = dev.start()
    dev.clear_calls()
    r = srv.client().request(method, path)
    assert (r.status, r.json()) == (401, {"error": "No auth found"})
    assert dev.read(f"{TOKENS}/t1.token") == '{"permissions":["Reboot"]}'
    assert dev.calls("persist_rest_tokens.sh") == []


def test_pages_need_login(dev):
    srv = dev.start()
    dev.clear_calls()
    c = srv.client()
    for method, path in [("GET", "/settings"), ("POST", "/settings_password"),
                         ("POST", "/settings_customize_reset"),
                         ("POST", "/settings_customize_disable"),
                         ("GET", "/settings_customize_menu"),
                         ("POST", "/settings_customize_menu_setup"),
                         ("POST", "/settings_rest_token_delete"),
                         ("GET", "/settings_rest_token_setup?new_token=true"),
                         ("POST", "/settings_rest_token_save")]:
        r = c.request(method, path, form={"t0": "x"} if method == "POST" else None)
        assert (r.status, r.header("Location")) == (303, "/"), path
    assert [x["name"] for x in dev.calls() if x["name"] != "ip"] == []


# --- customisation reset and switch --------------------------------------------

def test_customize_reset_shows_defaults_at_once(dev):
    dev.write(CUSTOMIZE_PATH, customize())
    srv = dev.start()
    c = logged_in(srv)
    assert "<p>Gate &lt;A&amp;B&gt;</p>" in c.get("/settings").text
    r = c.post("/settings_customize_reset")
    assert (r.status, r.header("Location")) == (303, "/logout")
    assert [x["args"] for x in dev.calls("customize_reset.sh")] == [[]]
    page = c.get("/settings").text
    assert "<p>VESK Web</p>" in page
    assert len(menu_hrefs(page)) == 13
    # The file is the script's business.
    assert dev.read(CUSTOMIZE_PATH) == customize()


def test_customize_reset_failure_keeps_live_value(dev):
    dev.write(CUSTOMIZE_PATH, customize())
    dev.stub("customize_reset.sh", stderr="no\n", exit=1)
    srv = dev.start()
    c = logged_in(srv)
    assert error_text(c.post("/settings_customize_reset")).startswith(
        'Command ["customize_reset.sh"] failed with exit status: 1')
    assert "<p>Gate &lt;A&amp;B&gt;</p>" in c.get("/settings").text


def test_customize_disable(dev):
    srv = dev.start()
    c = logged_in(srv)
    r = c.post("/settings_customize_disable")
    assert (r.status, r.header("Location")) == (303, "/logout")
    assert [x["args"] for x in dev.calls("customize_disable.sh")] == [[]]
    dev.stub("customize_disable.sh", stderr="busy\n", exit=2)
    assert error_text(c.post("/settings_customize_disable")).startswith(
        'Command ["customize_disable.sh"] failed with exit status: 2')


def test_marker_switches_customisation_routes_off(dev):
    dev.write(CUSTOMIZE_PATH, customize())
    dev.write(MARKER, "")
    srv = dev.start()
    c = logged_in(srv)
    dev.clear_calls()
    for method, path, form in [("GET", "/settings_customize_menu", None),
                               ("POST", "/settings_customize_menu_setup", {"t0": "x"}),
                               ("POST", "/settings_customize_reset", None)]:
        r = c.request(method, path, form=form)
        assert (r.status, r.header("Location")) == (303, "/top"), path
    assert dev.read(CUSTOMIZE_PATH) == customize()
    r = c.post("/settings_customize_disable")
    assert (r.status, r.header("Location")) == (303, "/logout")
    assert [x["name"] for x in dev.calls() if x["name"].startswith(("customize", "persist"))] == \
        ["customize_disable.sh"]


# --- side-menu editor ---------------------------------------------------------

def editor_form(r):
    form = content(r.text).find("form")
    return {i.get("name"): i.get("value") for i in form.find_all("input")}


def test_menu_editor_page(dev):
    menu = [{"href_path": "./wlan", "text": "無線 <LAN>", "icon_path": "", "description": "d\"x"},
            {"href_path": "./settings", "text": "設定", "icon_path": "", "description": ""},
            {"href_path": "./extra", "text": "Extra", "icon_path": "", "description": ""}]
    dev.write(CUSTOMIZE_PATH, customize(menu=menu))
    srv = dev.start()
    r = logged_in(srv).get("/settings_customize_menu")
    assert r.status == 200
    assert parse(r.text).find("title").all_text() == "メニュー項目の変更"
    main = content(r.text)
    assert main.find("h2").all_text() == "メニュー項目の変更"
    labels = [l.all_text() for l in main.find_all("label")]
    assert labels[:4] == ["項目名1: トップページ", "項目名1の説明", "項目名2: WWAN設定", "項目名2の説明"]
    assert labels[-2:] == ["項目名13: ログアウト", "項目名13の説明"]
    values = editor_form(r)
    assert len(values) == 26
    assert (values["t0"], values["t2"], values["d2"], values["t11"]) == ("", "無線 <LAN>", 'd"x', "設定")
    t2 = main.find("input", name="t2")
    assert (t2.get("autocomplete"), t2.get("autocapitalize"), t2.get("autocorrect")) == \
        ("off", "off", "off")
    assert [b.all_text() for b in main.find_all("button")] == ["戻る", "メニューを設定"]


def test_menu_editor_saves_into_frame_and_guards(dev):
    srv = dev.start()
    c = logged_in(srv)
    # Unchanged defaults: the default menu.
    defaults = editor_form(c.get("/settings_customize_menu"))
    dev.clear_calls()
    r = c.post("/settings_customize_menu_setup", form=defaults)
    assert (r.status, r.header("Location")) == (303, "/settings")
    saved = json.loads(dev.read(CUSTOMIZE_PATH))
    assert [m["href_path"] for m in saved["side_menu"]] == [
        "./top", "./wwan", "./wlan", "./connection", "./dhcp", "./nat", "./vpn", "./container",
        "./swu", "./time", "./status", "./settings", "./logout"]
    assert (saved["header_title"], saved["color"]) == ("VESK Web", "default_color")
    assert len(dev.calls("persist_customize.sh")) == 1

    # The DHCP entry emptied: gone from the next page's frame, module closed.
    r = c.post("/settings_customize_menu_setup", form=dict(defaults, t4="", t0="ホーム"))
    assert r.status == 303
    page = c.get("/settings").text
    hrefs = menu_hrefs(page)
    assert "./dhcp" not in hrefs and len(hrefs) == 12
    assert '<a href="./top" title="トップページへ戻ります。"><li>ホーム</li></a>' in page
    r = c.get("/dhcp")
    assert (r.status, r.header("Location")) == (307, "/top")

    # Only t0 sent: every other entry back to its default.
    c.post("/settings_customize_menu_setup", form={"t0": "Home"})
    hrefs = menu_hrefs(c.get("/settings").text)
    assert len(hrefs) == 13
    assert c.get("/dhcp").status != 307

    # Hiding the settings entry closes the whole module, the editor included.
    admin = token(dev, "Admin")
    c.post("/settings_customize_menu_setup", form={"t11": ""})
    for method, path in [("GET", "/settings"), ("GET", "/settings_customize_menu"),
                         ("POST", "/settings_customize_menu_setup"), ("GET", "/api/tokens")]:
        r = c.request(method, path, headers=admin)
        assert (r.status, r.header("Location")) == (307, "/top"), path


@pytest.mark.parametrize("form,error", [
    ({"x1": "a"}, "Bad prefix."),
    ({"t": "a"}, "Bad text index.: cannot parse integer from empty string"),
    ({"dx": "a"}, "Bad description index.: invalid digit found in string"),
    ({"t13": "a"}, "Bad text index.: no menu entry 13 (there are 13)"),
])
def test_menu_editor_refuses_bad_fields(dev, form, error):
    dev.write(CUSTOMIZE_PATH, customize())
    srv = dev.start()
    c = logged_in(srv)
    dev.clear_calls()
    assert error_text(c.post("/settings_customize_menu_setup", form=dict(form, t0="x"))) == error
    assert dev.read(CUSTOMIZE_PATH) == customize()
    assert dev.calls("persist_customize.sh") == []


def test_menu_save_failure_keeps_menu(dev):
    dev.write(CUSTOMIZE_PATH, customize())
    dev.stub("persist_customize.sh", stderr="ro\n", exit=1)
    srv = dev.start()
    c = logged_in(srv)
    assert error_text(c.post("/settings_customize_menu_setup", form={"t4": ""})).startswith(
        'Command ["persist_customize.sh"] failed')
    assert menu_hrefs(c.get("/settings").text) == ["./top", "./settings"]


# --- in a browser -------------------------------------------------------------

def login_actions(srv):
    return [{"goto": srv.base_url + "/"}, {"fill": ["#password", PASSWORD]},
            {"click": "button[type=submit]"}, {"wait_url": "/top"}]


def test_settings_pages_in_browser(dev, tmp_path_factory):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    token_file(dev, "0b1e3c5a-7d2f-4e8a-9c1b-2f3e4d5a6b7c", "SwuView", "Reboot", "TimeView")
    token_file(dev, "5f0c9d7e-1a2b-4c3d-8e9f-0a1b2c3d4e5f", "Admin")
    srv = dev.start()
    shots = tmp_path_factory.mktemp("shots")
    actions = login_actions(srv)
    for width, height in [(1366, 900), (390, 844)]:
        actions += [
            {"viewport": [width, height]},
            {"goto": srv.base_url + "/settings"},
            {"screenshot": str(shots / f"settings-{width}.png")},
            {"eval": "open_about_favicon(); 1"},
            {"screenshot": str(shots / f"favicon-{width}.png")},
            {"eval": "close_about_favicon(); document.getElementById('setting_cusomize_overlay')"
                     ".classList.contains('hiddenfield')"},
            {"goto": srv.base_url + "/settings_customize_menu"},
            {"screenshot": str(shots / f"menu-{width}.png")},
            {"goto": srv.base_url + "/settings_rest_token_setup?token_id="
                     "0b1e3c5a-7d2f-4e8a-9c1b-2f3e4d5a6b7c"},
            {"screenshot": str(shots / f"token-{width}.png")},
        ]
    # Add a token through the page: the add form preselects Admin.
    actions += [
        {"goto": srv.base_url + "/settings"},
        {"click": "button[name=new_token]"},
        {"wait_url": "/settings_rest_token_setup"},
        {"select": ["#permissions", ["SmsView", "SmsSend"]]},
        {"click": "form.token_edit button[type=submit]"},
        {"wait_for": "#rest_tokens_view"},
        {"eval": "document.querySelectorAll('#rest_tokens_view tr').length"},
    ]
    out = browser.run_page(None, actions)
    print("screenshots in", shots)
    assert "error" not in out, out.get("error")
    assert out["page_errors"] == []
    assert all("404" in e for e in out["console_errors"]), out["console_errors"]
    assert out["results"] == [1, True, 1, True, 4]
