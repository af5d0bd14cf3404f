"""What a user sees in Chromium on the demo's gateway, at a desktop's and a
phone's width: the progress dialogs (update, its latest log, VPN set-up,
factory reset) sit whole in the window over a dimmed page, and every text in
them and in a container's log stands out from its background, with the
operations' real output in them; the side menu shows all of its entries on a
phone and runs down the whole page on a desktop."""

import pytest

from demo import PASSWORD, simulate_gateway
from demo_network import INTERFACES
from fakedevice import FakeDevice, browser
from netpages import token

WIDTHS = [(1366, 768), (390, 844)]

# Each text of the subtree under `selector` that is shown, with its contrast
# against what is painted behind it (WCAG 2 relative luminance). Behind a
# translucent fixed layer (an overlay) the page may be anything: the worse of
# white and black counts.
CONTRAST = r"""(selector) => {
  const root = document.querySelector(selector);
  if (!root) return [{where: selector, text: "(missing)", ratio: 0}];
  const rgba = (c) => {
    const m = c.match(/rgba?\(([^)]*)\)/);
    if (!m) return [0, 0, 0, 0];
    const p = m[1].split(/[\s,\/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, below) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3])).concat(1);
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  // The grounds the element may be painted on, and its own opacity.
  const grounds = (el) => {
    const layers = [];
    let opacity = 1;
    let bottoms = [[255, 255, 255, 1]];
    for (let e = el; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      opacity *= Number(cs.opacity);
      if (cs.backgroundImage !== "none") return {error: "background image"};
      const c = rgba(cs.backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
      if (cs.position === "fixed" && c[3] > 0) {
        bottoms = [[255, 255, 255, 1], [0, 0, 0, 1]];
        break;
      }
    }
    return {opacity, grounds: bottoms.map((b) => layers.reduceRight((acc, l) => over(l, acc), b))};
  };
  const out = [];
  const visit = (el) => {
    const cs = getComputedStyle(el);
    if (cs.display === "none" || el.getClientRects().length === 0) return;
    let text = "";
    if (el.tagName === "TEXTAREA" || el.tagName === "INPUT") text = el.value;
    else for (const n of el.childNodes) if (n.nodeType === 3) text += n.textContent;
    text = text.trim();
    if (text && cs.visibility === "visible") {
      const g = grounds(el);
      const where = el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") +
        (el.className && typeof el.className === "string" ? "." + el.className.split(" ").join(".") : "");
      if (g.error) {
        out.push({where, text, ratio: 0, error: g.error});
      } else {
        const fg = rgba(cs.color);
        fg[3] *= g.opacity;
        const worst = Math.min(...g.grounds.map((b) => ratio(over(fg, b), b)));
        out.push({where, text, ratio: Math.round(worst * 100) / 100});
      }
    }
    for (const c of el.children) visit(c);
  };
  visit(root);
  return out;
}"""


# Whether the dialog is whole in the window, and its dimmed layer covers it.
PLACEMENT = r"""(selector) => {
  const el = document.querySelector(selector);
  const r = el.getBoundingClientRect();
  const layer = el.closest(".loading, .overlay");
  const o = layer ? layer.getBoundingClientRect() : {top: 0, left: 0, bottom: innerHeight, right: innerWidth};
  return {
    inside: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth,
    covered: o.top <= 0 && o.left <= 0 && o.bottom >= innerHeight && o.right >= innerWidth,
  };
}"""


def measure(name, selector):
    return {"eval": f"({{name: {name!r}, texts: ({CONTRAST})({selector!r}), "
                    f"placement: ({PLACEMENT})({selector!r})}})"}


CPIO = "070701" + "0" * 104 + "TRAILER!!!"

SET_FILE = """(() => {
    const dt = new DataTransfer();
    dt.items.add(new File([%r], %r));
    document.getElementById(%r).files = dt.files;
    return true;
})()"""


@pytest.fixture
def demo():
    device = FakeDevice(interfaces=INTERFACES)
    simulate_gateway(device)
    srv = device.start()
    yield srv
    device.cleanup()


def login(srv, width, height):
    return [{"viewport": [width, height]},
            {"goto": srv.base_url + "/"},
            {"fill": ["#password", PASSWORD]},
            {"click": "button[type=submit]"},
            {"wait_url": "/top"}]


def dialogs(srv):
    """(name, actions that leave something to measure, selector) in order."""
    return [
        ("update running", [
            {"goto": srv.base_url + "/swu"},
            {"eval": SET_FILE % (CPIO, "image.swu", "file")},
            {"click": "form[action='./swu_install_file'] button[type=submit]"},
            {"wait_text": ["#swu_progress_text", "Installing: 40%"]},
        ], "#swu_progress"),
        ("update ended", [
            {"wait_for": "#swu_progress_close:not([disabled])"},
        ], "#swu_progress"),
        ("latest log", [
            {"click": "#swu_progress_close"},
            {"wait_for": "#swu_post_logs"},
            {"click": "#swu_post_logs button"},
            {"wait_for": "#swu_progress_close:not([disabled])"},
        ], "#swu_progress"),
        ("vpn set-up", [
            {"goto": srv.base_url + "/vpn"},
            {"fill": ["#setting_name", "office"]},
            {"eval": SET_FILE % ("client\nremote vpn.example.com 1194\n", "office.ovpn", "conf")},
            {"fill": ["#username", "alice"]},
            {"fill": ["#password", "secret"]},
            {"click": "form.vpn_post button[type=submit]"},
            {"wait_for": "#vpn_progress_close:not([disabled])"},
        ], "#vpn_progress"),
        ("factory reset", [
            {"goto": srv.base_url + "/settings"},
            {"eval": "(window.confirm = () => true, true)"},
            {"click": "form.reset_default_post button[type=submit]"},
            {"wait_for": "#reset_default_log_close:not([disabled])"},
        ], "#reset_default_log"),
        ("container log", [
            {"goto": srv.base_url + "/container_log?name=sensor-log"},
        ], ".contents"),
        ("setting overlay", [
            {"goto": srv.base_url + "/status"},
            {"eval": "(window.vesk.showLoading(), true)"},
        ], "#loading"),
    ]


# A few texts each dialog must show, so that an empty dialog cannot pass.
SHOWN = {
    "update running": ["アップロード:", "Installing: 40%", "SWU ファイルをインストールしています"],
    "update ended": ["SUCCESS: the update is installed", "インストール処理が終了しました。", "閉じる"],
    "latest log": ["SUCCESS", "最新のインストールログ"],
    "vpn set-up": ["Initialization Sequence Completed", "設定が完了しました"],
    "factory reset": ["Removing the network settings", "削除が完了しました",
                      "ユーザー設定とユーザーデータの削除が完了しました"],
    "container log": ["temperature 21.4 C", "コンテナログ: sensor-log"],
    "setting overlay": ["Setting..."],
}


@pytest.mark.parametrize("width,height", WIDTHS, ids=[f"{w}px" for w, _ in WIDTHS])
def test_every_text_of_the_progress_dialogs_is_readable(demo, width, height):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    steps = dialogs(demo)
    actions = login(demo, width, height)
    for name, acts, selector in steps:
        actions += acts + [measure(name, selector)]
    out = browser.run_page(None, actions, timeout_ms=60000, timeout=300)
    assert "error" not in out, out.get("error")
    assert out["page_errors"] == []
    measured = {r["name"]: r for r in out["results"] if isinstance(r, dict)}
    assert list(measured) == [name for name, _, _ in steps]
    for name, result in measured.items():
        assert result["placement"] == {"inside": True, "covered": True}, name
        texts = result["texts"]
        shown = " ".join(t["text"] for t in texts)
        for expected in SHOWN[name]:
            assert expected in shown, (name, expected, texts)
        faint = [t for t in texts if t["ratio"] < 4.5]
        assert faint == [], (name, faint)


COPY_LINK = r"""(() => {
  const a = document.querySelector("#rest_tokens_view a.copy");
  const cs = getComputedStyle(a);
  const r = a.getBoundingClientRect();
  return {text: a.textContent, size: [r.width, r.height], icon: cs.backgroundImage.startsWith(
    'url("data:image/svg+xml'), glyph: cs.color};
})()"""


# A token id's copy link is the clipboard emoji, which none of the device's
# fonts has (it showed as an empty box): what is seen is an icon of the
# page's own, the glyph not painted, at both widths.
def test_the_copy_link_shows_an_icon_of_the_pages_own(tmp_path):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    device = FakeDevice(interfaces=INTERFACES)
    try:
        simulate_gateway(device)
        token(device, "Reboot")
        srv = device.start()
        actions = login(srv, *WIDTHS[0])
        for width, height in WIDTHS:
            actions += [{"viewport": [width, height]}, {"goto": srv.base_url + "/settings"},
                        {"eval": COPY_LINK}]
        out = browser.run_page(None, actions, timeout=300)
    finally:
        device.cleanup()
    assert "error" not in out, out.get("error")
    links = [r for r in out["results"] if isinstance(r, dict) and "glyph" in r]
    assert links == [{"text": "📋", "size": [16, 16], "icon": True,
                      "glyph": "rgba(0, 0, 0, 0)"}] * len(WIDTHS), links


MENU = r"""(() => {
  const nav = document.querySelector("nav.side");
  const list = nav.querySelector("ul");
  const entries = [...nav.querySelectorAll("li")].map((li) => li.getBoundingClientRect());
  const first = entries[0];
  return {
    entries: entries.length,
    cut: entries.filter((r) => r.width === 0 || r.left < 0 || r.right > innerWidth).length,
    sideways: list.scrollWidth > list.clientWidth ||
              document.documentElement.scrollWidth > innerWidth,
    page: document.documentElement.scrollHeight,
    window: innerHeight,
    menu_end: nav.getBoundingClientRect().bottom + scrollY,
    // Its extent in the page's flow, as a full-page picture shows it.
    menu_length: document.querySelector("header").offsetHeight + nav.offsetHeight,
    menu_ground: getComputedStyle(nav).backgroundColor,
    first_in_view: first.top >= document.querySelector("header").getBoundingClientRect().bottom &&
                   first.bottom <= innerHeight,
  };
})()"""


def test_side_menu_on_a_phone_and_on_a_long_page(demo):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    out = browser.run_page(None, login(demo, 1366, 768) + [
        {"goto": demo.base_url + "/status"},
        {"eval": "(window.scrollTo(0, document.documentElement.scrollHeight), true)"},
        {"eval": MENU},
        {"viewport": [390, 844]},
        {"goto": demo.base_url + "/status"},
        {"eval": MENU},
    ], timeout=300)
    assert "error" not in out, out.get("error")
    desktop, phone = out["results"][-2:]
    # The white column reaches the end of a page longer than the window, and
    # the menu is still in sight there.
    assert desktop["page"] > 1.5 * desktop["window"], desktop
    assert desktop["menu_length"] >= desktop["page"] - 1, desktop
    assert desktop["menu_ground"] == "rgb(255, 255, 255)"
    assert desktop["first_in_view"], desktop
    # Every entry is in sight on a phone, none cut off at the screen's edge,
    # and the content still begins on the first half of the screen.
    assert phone["entries"] == 13
    assert (phone["cut"], phone["sideways"]) == (0, False), phone
    assert phone["menu_end"] < phone["window"] / 2, phone


# The colours the header is painted with, and the page's own ones.
COLOURS = r"""(() => {
  const v = (n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim();
  return {brand: v("--brand"), dark: v("--brand-dark"),
          header: getComputedStyle(document.querySelector("header")).backgroundImage};
})()"""


def luminance(hex_colour):
    def channel(v):
        v /= 255
        return v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(int(hex_colour[i:i + 2], 16)) for i in (1, 3, 5))
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def on_white(hex_colour):
    return 1.05 / (luminance(hex_colour) + 0.05)


# The settings page's customisation form as its page sends it, without
# following the answer's way to the logout.
CHOOSE = r"""(async (pattern) => {
  const form = new FormData();
  for (const name of ["logo_login_image", "logo_header_image", "favicon_zip"])
    form.append(name, new File([], ""));
  form.append("color_pattern", pattern);
  form.append("header_title", "VESK Web");
  const r = await fetch("./settings_customize_setup", {method: "POST", body: form, redirect: "manual"});
  return r.type;
})"""


def test_every_colour_pattern_changes_the_look_and_keeps_every_text_readable(demo):
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    patterns = ["dark_color", "light_color", "gray_color", "natural_color"]
    actions = login(demo, 1366, 768)
    for pattern in patterns:
        actions += [
            {"eval": f"({CHOOSE})({pattern!r})"},
            {"goto": demo.base_url + "/settings"},
            {"eval": f"({{pattern: {pattern!r}, colours: {COLOURS}, "
                     f"texts: ({CONTRAST})('.contents')}})"},
        ]
    out = browser.run_page(None, actions, timeout_ms=60000, timeout=300)
    assert "error" not in out, out.get("error")
    assert [r for r in out["results"] if not isinstance(r, dict)] == ["opaqueredirect"] * 4
    seen = {r["pattern"]: r for r in out["results"] if isinstance(r, dict)}
    assert list(seen) == patterns
    # Each pattern paints its own header, white text on it stays readable,
    # and so does every text of a page with forms, tables and buttons.
    assert len({r["colours"]["header"] for r in seen.values()}) == len(patterns)
    for pattern, r in seen.items():
        colours = r["colours"]
        assert min(on_white(colours["brand"]), on_white(colours["dark"])) >= 4.5, pattern
        assert "デフォルトに戻す" in " ".join(t["text"] for t in r["texts"]), pattern
        faint = [t for t in r["texts"] if t["ratio"] < 4.5]
        assert faint == [], (pattern, faint)
