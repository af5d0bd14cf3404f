"""The top page after login: one tile per shown function with an icon, its
title from the menu, the login check and no menu guard."""

import json

import pytest

from fakedevice import browser
from netpages import logged_in, parse, registered

DEFAULT_TILES = ["./wwan", "./wlan", "./connection", "./dhcp", "./nat", "./vpn", "./container",
                 "./swu", "./time", "./status", "./settings"]


def menu(*entries, header="T"):
    return json.dumps({"header_title": header, "color": "c", "side_menu": [
        {"href_path": h, "text": t, "icon_path": i, "description": d} for h, t, i, d in entries]})


def tiles(page):
    block = parse(page).find("div", **{"class": "menu"})
    assert block is not None
    return [(a.get("href"), a.get("title"), a.find("img").get("src"), a.find("p").all_text())
            for a in block.find_all("a")]


def test_default_menu_gives_eleven_tiles(device):
    srv = registered(device).start()
    r = logged_in(srv).get("/top")
    assert r.status == 200
    assert r.header("Content-Type") == "text/html; charset=utf-8"
    got = tiles(r.text)
    assert [t[0] for t in got] == DEFAULT_TILES
    assert got[0] == ("./wwan", "WWAN通信で接続するための設定が行えます。",
                      "../static/wwan/images/icon_wwan.png", "WWAN設定")
    assert got[8][2] == "../static/time_settings/images/icon_time.png"
    assert parse(r.text).find("title").all_text() == "トップページ"


@pytest.mark.parametrize("entries, title, shown", [
    # A hidden function loses its tile and its menu link; an entry without an
    # icon gets no tile; an empty href still does.
    ([("./top", "ホーム<&>", "", ""), ("./wlan", "", "w.png", "x"),
      ("./dhcp", "DHCP", "", "no icon"), ("", "空", "e.png", "empty href"),
      ("./nat", "N\"A'T", "n.png", "<d>")],
     "ホーム<&>", [("", "empty href", "e.png", "空"), ("./nat", "<d>", "n.png", "N\"A'T")]),
    # The first "./top" entry decides: an empty text gives the fixed title.
    ([("./top", "", "", ""), ("./top", "later", "", "")], "トップページ", []),
    ([("./nat", "N", "n.png", "")], "トップページ", [("./nat", "", "n.png", "N")]),
])
def test_customised_menu(device, entries, title, shown):
    device.write("/etc/korvane/vesk_web/customize.json", menu(*entries))
    srv = registered(device).start()
    r = logged_in(srv).get("/top")
    assert r.status == 200
    assert tiles(r.text) == shown
    assert parse(r.text).find("title").all_text() == title
    side = [a.get("href") for a in parse(r.text).find("nav", **{"class": "side"}).find_all("a")]
    assert side == [e[0] for e in entries if e[1]]


def test_login_check_and_no_guard(device):
    # Even a menu without any "./top" entry leaves the page reachable: the
    # other modules' guards send users here.
    device.write("/etc/korvane/vesk_web/customize.json", menu())
    srv = registered(device).start()
    r = srv.client().get("/top")
    assert (r.status, r.header("Location")) == (303, "/")
    assert logged_in(srv).get("/top").status == 200
    assert srv.client().post("/top").status == 303
    assert logged_in(srv).post("/top").status == 405


def test_page_in_browser(device, tmp_path_factory):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    srv = registered(device).start()
    shots = tmp_path_factory.mktemp("shots")
    actions = [
        {"goto": srv.base_url + "/"},
        {"fill": ["#password", "correct horse"]},
        {"click": "button[type=submit]"},
        {"wait_url": "/top"},
        {"wait_for": "div.menu a"},
        {"viewport": [1366, 768]},
        {"screenshot": str(shots / "top.png")},
        {"viewport": [390, 844]},
        {"screenshot": str(shots / "top_phone.png")},
        {"eval": "Array.from(document.querySelectorAll('div.menu img'))"
                 ".filter(i => i.naturalWidth > 0).length"},
    ]
    out = browser.run_page(None, actions)
    print("screenshots in", shots)
    assert "error" not in out, out.get("error")
    assert out["page_errors"] == []
    assert out["results"] == [11]  # every default icon exists
