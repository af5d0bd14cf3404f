"""What one client can make the server hold before any of its requests is
answered has a bound, whatever the number of its connections and streams:
past it, its new streams are refused, while another client is served and a
browser's page load is never refused."""

import base64

import pytest

from alpn_relay import Relay
from demo import PASSWORD as DEMO_PASSWORD
from demo import simulate_gateway
from demo_network import INTERFACES
from fakedevice import FakeDevice, browser
from h2attack import (REFUSED_STREAM, RST_STREAM, basic_guesses, connect, fetch, read_frames,
                      table_streams)
from netpages import registered
from test_hostile_clients import anon_mib, h2_fetch, wait_idle

# Freed memory goes back to the system at once, so that what is measured is
# what the server holds.
ASAN_RELEASE = {"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0:"
                                "allocator_release_to_os_interval_ms=100"}
OTHER_ADDRESS = "127.0.0.2"


def http1_status(server, path, source):
    with connect(server, source) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                  .encode())
        return int(s.recv(65536).split(b" ", 2)[1])


def refused(frames):
    return sum(1 for kind, _, _, payload in frames
               if kind == RST_STREAM and int.from_bytes(payload, "big") == REFUSED_STREAM)


# The two ways the issue found to make one address hold a GiB: header lists
# blown up through the compression table on streams whose answers cannot be
# sent (the stream windows are 0), and wrong passwords queued for the
# throttle, 200 streams to each of many connections.
@pytest.mark.parametrize("attack, connections", [
    ("table", 80),
    ("guesses", 60),
])
def test_one_address_holds_a_bounded_amount(device, attack, connections):
    registered(device)
    server = device.start(env=ASAN_RELEASE)
    assert h2_fetch(server, "/")[0] == 200
    assert server.client().get("/").status == 200
    assert wait_idle(server)
    before = anon_mib(server)
    credentials = base64.b64encode(b"admin:wrong").decode().encode()
    socks, sent = [], 0
    try:
        for _ in range(connections):
            if attack == "table":
                s, n = table_streams(server, 200)
            else:
                s, n = basic_guesses(server, 200, credentials)
            socks.append(s)
            sent += n
        assert wait_idle(server)
        held = anon_mib(server)
        # Another address is served meanwhile, over either protocol.
        assert fetch(server, "/", OTHER_ADDRESS)[0] == 200
        assert http1_status(server, "/", OTHER_ADDRESS) == 200
        refusals = sum(refused(read_frames(s, lambda f: False, timeout=0.2)) for s in socks)
    finally:
        for s in socks:
            s.close()
    print(f"{attack}: {sent / 2**20:.2f} MiB sent, Anonymous {before:.1f} MiB before, "
          f"{held:.1f} MiB held, {refusals} streams refused")
    assert held - before < 64, (before, held)
    assert server.proc.poll() is None


PAGES = ["/top", "/status", "/connection", "/wlan", "/dhcp", "/nat", "/vpn", "/swu",
         "/container", "/time_settings", "/settings", "/top"]


# Chromium over HTTP/2 (through a relay that gives it ALPN) logs in and goes
# through the pages: every stream of every page load is served, none refused.
# The figures are what the allowance of one client was chosen from.
def test_a_browser_page_load_is_not_refused():
    if not browser.available():
        pytest.skip("chromium or playwright-core missing")
    device = FakeDevice(interfaces=INTERFACES)
    try:
        simulate_gateway(device)
        server = device.start()
        relay = Relay(server)
        try:
            actions = [{"goto": relay.base_url + "/"},
                       {"fill": ["#password", DEMO_PASSWORD]},
                       {"click": "button[type=submit]"},
                       {"wait_url": "/top"}]
            for page in PAGES:
                actions += [{"goto": relay.base_url + page}, {"eval": "document.readyState"}]
            out = browser.run_page(None, actions, timeout_ms=60000, timeout=300)
        finally:
            relay.close()
    finally:
        device.cleanup()
    assert "error" not in out, out.get("error")
    assert out["page_errors"] == []
    lists = sorted(relay.header_lists)
    print(f"chromium: {relay.connections} connections, {len(lists)} streams, "
          f"at most {relay.most_open} open at once, header lists of {lists[0]} to "
          f"{lists[-1]} bytes (median {lists[len(lists) // 2]})")
    assert relay.connections >= 1 and len(lists) > len(PAGES)
    assert relay.refused == 0
