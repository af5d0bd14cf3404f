"""The page frame and the shared error page as a client and a browser see
them. A login page whose password query fails answers with the error page,
which is a framed page: the customisation's header and menu, the version, the
escaped message, its static files, and main.js running without errors."""

import pytest

from fakedevice import browser

CUSTOMIZE = ('{"header_title":"Gate <A&B>","color":"c","side_menu":['
             '{"href_path":"./top","text":"トップ","icon_path":"","description":"d\'q\\"x"},'
             '{"href_path":"./wlan","text":"","icon_path":"i.png","description":"hidden entry"},'
             '{"href_path":"./vpn","text":"VPN <b>","icon_path":"","description":""}]}')


@pytest.fixture
def failing(device):
    device.stub("get_pw_hash.sh", exit=1)
    return device


def test_error_page_is_framed_and_escaped(failing):
    failing.write("/etc/korvane/vesk_web/customize.json", CUSTOMIZE)
    srv = failing.start()
    r = srv.client().get("/")
    assert r.status == 500
    assert r.header("Content-Type") == "text/html; charset=utf-8"
    page = r.text
    assert page.startswith("<!DOCTYPE html>\n<html lang=\"ja\">")
    assert "<title>エラー</title>" in page
    assert "<p>Gate &lt;A&amp;B&gt;</p>" in page
    # Shown entries in order, hidden ones left out, every text escaped.
    assert ('<a href="./top" title="d&#x27;q&quot;x"><li>トップ</li></a>\n'
            '<a href="./vpn" title=""><li>VPN &lt;b&gt;</li></a>') in page
    assert "hidden entry" not in page and "i.png" not in page
    assert "<p>Version: 1.7.0</p>" in page
    assert "<p>設定できませんでした。</p>" in page
    assert "<pre>Command [&quot;get_pw_hash.sh&quot;] failed with exit status: 1" in page
    for asset in ("common/css/main.css", "common/js/main.js", "common/images/logo_header.png",
                  "common/favicon/favicon-32x32.png", "common/favicon/favicon-16x16.png",
                  "common/favicon/apple-touch-icon.png", "common/favicon/site.webmanifest"):
        assert f"../static/{asset}" in page
        assert srv.client().get(f"/static/{asset}").status == 200, asset


def test_default_menu_icons_are_served(server):
    c = server.client()
    for icon in ("wwan/images/icon_wwan.png", "wlan/images/icon_wlan.png",
                 "connection/images/icon_connection.png", "dhcp/images/icon_dhcp.png",
                 "nat/images/icon_nat.png", "vpn/images/icon_vpn.png",
                 "container/images/icon_container.png", "swu/images/icon_swu.png",
                 "time_settings/images/icon_time.png", "status/images/icon_status.png",
                 "settings/images/icon_settings.png", "login/images/logo_login.png"):
        r = c.get("/static/" + icon)
        assert r.status == 200, icon
        assert r.body.startswith(b"\x89PNG"), icon


def test_framed_page_renders_in_a_browser(failing, tmp_path):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    srv = failing.start()
    shot = tmp_path / "error_page.png"
    out = browser.run_page(srv.base_url + "/", [
        {"wait_for": "nav.side"},
        {"screenshot": str(shot)},
        {"eval": "getComputedStyle(document.querySelector('header')).display"},
        {"eval": "document.querySelector('header img').naturalWidth"},
        {"eval": "getComputedStyle(document.querySelector('.container')).display"},
        {"eval": "getComputedStyle(document.getElementById('loading')).display"},
        {"eval": "typeof onsubmitHandler + ' ' + typeof deleteHandler"},
        {"eval": "onsubmitHandler() && getComputedStyle(document.getElementById('loading')).display"},
        {"eval": "document.querySelectorAll('nav.side li').length"},
    ])
    assert "error" not in out, out.get("error")
    assert out["title"] == "エラー"
    assert out["page_errors"] == []
    header, logo_width, container, overlay, hooks, overlay_after_submit, entries = out["results"]
    assert header == "flex"                   # the style sheet applies
    assert logo_width > 0                     # the logo loaded
    assert container == "flex"                # side menu beside the content
    assert overlay == "none"                  # the loading overlay starts hidden
    assert hooks == "function function"       # main.js defined the shared hooks
    assert overlay_after_submit == "flex"     # and a submission shows the overlay
    assert entries == 13
    assert shot.stat().st_size > 10000
