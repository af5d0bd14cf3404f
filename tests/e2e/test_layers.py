"""Which layers answer which request: client-address filter, cookie session,
menu guard and login check around real routes, the 405 rewrite and the
unfiltered fallback. One server per (menu, client) state, a table of requests
for each."""

import subprocess

import pytest

PASSWORD = "correct horse"
HIDDEN_CONNECTION = ('{"header_title":"T","color":"c","side_menu":['
                     '{"href_path":"./connection","text":"","icon_path":"","description":""},'
                     '{"href_path":"./connection","text":"shadowed","icon_path":"","description":""},'
                     '{"href_path":"./dhcp","text":"DHCP","icon_path":"","description":""}]}')
EMPTY_MENU = '{"header_title":"T","color":"c","side_menu":[]}'
REFUSED = "Please connect from a private address (connected from 127.0.0.1, not in allowed subnets)"

# (menu, client): customize.json content (None: default menu), extra arguments.
STATES = {
    ("shown", "allowed"): (None, []),
    ("hidden", "allowed"): (HIDDEN_CONNECTION, []),
    ("no entry", "allowed"): (EMPTY_MENU, []),
    ("shown", "refused"): (None, ["--allowed-subnets", "10.0.0.0/8"]),
}

# method, path, logged in, menu, client -> status, Location (None: no header)
ROWS = [
    # Login check on page routes of a shown module.
    ("GET", "/connection", False, "shown", "allowed", 303, "/"),
    ("GET", "/connection", True, "shown", "allowed", 500, None),  # the page runs (nmcli fails)
    ("POST", "/connection_up", False, "shown", "allowed", 303, "/"),
    # A wrong method passes the login check before the 405 rewrite.
    ("PUT", "/connection", False, "shown", "allowed", 303, "/"),
    ("PUT", "/connection", True, "shown", "allowed", 405, None),
    # REST routes have no login check: the handler's authorisation answers.
    ("GET", "/api/connections", False, "shown", "allowed", 401, None),
    # The menu guard runs before the login check and covers REST routes too.
    ("GET", "/connection", False, "hidden", "allowed", 307, "/top"),
    ("GET", "/connection", True, "hidden", "allowed", 307, "/top"),
    ("POST", "/connection_up", True, "hidden", "allowed", 307, "/top"),
    ("GET", "/api/connections", False, "hidden", "allowed", 307, "/top"),
    ("DELETE", "/api/connections/abc", True, "hidden", "allowed", 307, "/top"),
    ("GET", "/connection", True, "no entry", "allowed", 307, "/top"),
    ("POST", "/dhcp_setup", True, "no entry", "allowed", 307, "/top"),
    ("GET", "/api/dhcp", False, "no entry", "allowed", 307, "/top"),
    # Another module's guard is its own: DHCP stays open while connection is hidden.
    ("GET", "/api/dhcp", False, "hidden", "allowed", 401, None),
    # Unguarded modules stay open whatever the menu says.
    ("GET", "/", False, "no entry", "allowed", 200, None),
    ("GET", "/static/common/css/main.css", False, "no entry", "allowed", 200, None),
    # The fallback passes no filter and no session.
    ("GET", "/no/such/page", False, "shown", "allowed", 404, None),
    ("GET", "/no/such/page", False, "shown", "refused", 404, None),
    # A refused client reaches neither the session layer nor a handler.
    ("GET", "/", False, "shown", "refused", 403, None),
    ("GET", "/connection", False, "shown", "refused", 403, None),
    ("POST", "/login", False, "shown", "refused", 403, None),
    ("GET", "/static/common/css/main.css", False, "shown", "refused", 403, None),
    ("PUT", "/connection", False, "shown", "refused", 403, None),
]


def crypt(password):
    out = subprocess.run(["openssl", "passwd", "-6", "-salt", "layersalt", "-stdin"],
                         input=password.encode(), capture_output=True, check=True)
    return out.stdout.decode().strip()


@pytest.mark.parametrize("state", list(STATES), ids=lambda s: f"{s[0]}-{s[1]}")
def test_layer_table(device, state):
    customize, args = STATES[state]
    if customize is not None:
        device.write("/etc/korvane/vesk_web/customize.json", customize)
    device.stub("get_pw_hash.sh", stdout=crypt(PASSWORD) + "\n")
    device.stub("nmcli.sh", stderr="Error: NetworkManager is not running.\n", exit=1)
    srv = device.start(args=args)
    anonymous = srv.client()
    member = srv.client()
    if state[1] == "allowed":
        r = member.post("/login", form={"password": PASSWORD})
        assert r.status == 303 and member.cookies.get("id"), r

    rows = [r for r in ROWS if (r[3], r[4]) == state]
    assert rows
    for method, path, logged_in, _, _, status, location in rows:
        c = member if logged_in else anonymous
        r = c.request(method, path, form={} if method in ("POST", "PUT") else None)
        where = f"{method} {path} logged_in={logged_in} {state}"
        assert r.status == status, f"{where}: {r!r}"
        assert r.header("Location") == location, where
        if status == 405:
            assert r.text == "Method not allowed"
        if status == 403:
            assert r.text == REFUSED
            assert r.header("Set-Cookie") is None, where
        if status == 404:
            assert r.text == "Page not found"
