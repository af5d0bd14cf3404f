"""The client-address filter: subnet mode from --allowed-subnets, routing mode
with a fake `ip`, the per-address cache and the 403 text."""

import os
import socket
import time

import h2.config
import h2.connection
import pytest


def start_without_tool(device, tool, **kw):
    """Starts the server with a search path that holds the fake tools only,
    minus `tool`, so that running it fails as for a tool that is not installed."""
    (device.bin / tool).unlink()
    wrapper = device.root / "vesk-web-narrow-path"
    wrapper.write_text(f'#!/bin/sh\nPATH="{device.bin}" exec "{os.environ["VESK_WEB_BIN"]}" "$@"\n')
    wrapper.chmod(0o755)
    return device.start(binary=str(wrapper), **kw)


from fakedevice.http import tls_context

STATIC = "/static/common/css/main.css"
VIA = "10.9.8.7 via 192.168.10.254 dev eth0 src 192.168.10.1 uid 0 \n    cache \n"


def refusal(addr, reason):
    return f"Please connect from a private address (connected from {addr}, {reason})"


@pytest.mark.parametrize("subnet_args, status", [
    (["--allowed-subnets", "192.168.10.0/24"], 403),
    (["--allowed-subnets", "10.0.0.0/8 ::1/128", "--allowed-subnets", "127.0.0.0/8"], 200),
    (["--allowed-subnets", "::/0"], 403),  # an IPv6 network never holds an IPv4 client
])
def test_subnet_mode(device, subnet_args, status):
    srv = device.start(args=subnet_args + ["-v"], env={"NO_COLOR": "1"})
    c = srv.client()
    r = c.get(STATIC)
    assert r.status == status
    if status == 403:
        assert r.text == refusal("127.0.0.1", "not in allowed subnets")
        assert r.header("Content-Type") == "text/plain; charset=utf-8"
        assert r.header("Set-Cookie") is None
        assert "127.0.0.1 not in " in srv.log()
    # The routing table is never asked in subnet mode.
    assert device.calls("ip") == []
    # Unknown paths reach the fallback unfiltered.
    assert c.get("/no/such/page").status == 404


def test_routing_mode_gateway_refusal_is_cached_for_two_seconds(device):
    device.stub("ip", stdout=VIA)
    srv = device.start(args=["-v"], env={"NO_COLOR": "1"})
    c = srv.client()
    r = c.get(STATIC)
    assert r.status == 403
    assert r.text == refusal("127.0.0.1", "routed via 192.168.10.254")
    assert [x["args"] for x in device.calls("ip")] == [["route", "get", "127.0.0.1"]]
    assert "127.0.0.1 routed (via 192.168.10.254)" in srv.log()

    r = c.get(STATIC)
    assert r.text == refusal("127.0.0.1", "Cached, retry in 2s")
    assert "cached deny for 127.0.0.1" in srv.log()
    assert len(device.calls("ip")) == 1

    time.sleep(2.1)
    device.stub("ip", stdout="local 127.0.0.1 dev lo table local src 127.0.0.1 uid 0 \n")
    assert c.get(STATIC).status == 200
    assert c.get(STATIC).status == 200
    assert len(device.calls("ip")) == 2  # the admission is cached


@pytest.mark.parametrize("stub, reason", [
    ({"stderr": "Error: any valid prefix is expected.\n", "exit": 2},
     "ip r command failed: Error: any valid prefix is expected.\n"),
])
def test_routing_mode_tool_failure_refuses(device, stub, reason):
    device.stub("ip", **stub)
    srv = device.start()
    r = srv.client().get(STATIC)
    assert r.status == 403
    assert r.text == refusal("127.0.0.1", reason)


def test_missing_ip_refuses_with_the_system_error(device):
    srv = start_without_tool(device, "ip")
    c = srv.client()
    reason = "No such file or directory (os error 2)"
    assert c.get(STATIC).text == refusal("127.0.0.1", reason)
    assert c.get(STATIC).text == refusal("127.0.0.1", "Cached, retry in 2s")


def test_ipv4_client_on_dual_stack_listener_is_seen_as_ipv4(device):
    device.stub("ip", stdout=VIA)
    srv = device.start(listen="[::]:{port}")
    r = srv.client().get(STATIC)
    assert r.status == 403
    assert r.text == refusal("127.0.0.1", "routed via 192.168.10.254")
    assert device.calls("ip")[0]["args"] == ["route", "get", "127.0.0.1"]


# Clients other than 127.0.0.1, which the start-up check may have cached.
def tls_from(srv, source, timeout=30):
    raw = socket.create_connection((srv.host, srv.port), timeout=timeout,
                                   source_address=(source, 0))
    return tls_context().wrap_socket(raw, server_hostname="localhost")


def get_from(srv, source, path=STATIC, timeout=30):
    """Status line of a GET sent from `source`, read until the server closes."""
    with tls_from(srv, source, timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data.split(b"\r\n", 1)[0]


LOCAL = "local 127.0.0.2 dev lo table local src 127.0.0.1 uid 0 \n"


def test_dropped_requests_during_a_route_check_leave_the_address_served(device):
    # Both clients go while `ip` still runs for their address: the first
    # request's run and the second's wait are both dropped.
    device.stub("ip", stdout=LOCAL, delay=1.5)
    srv = device.start()
    first, second = tls_from(srv, "127.0.0.2"), tls_from(srv, "127.0.0.2")
    for s in (first, second):
        s.sendall(f"GET {STATIC} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        time.sleep(0.05)
    time.sleep(0.3)
    first.close()
    second.close()
    assert get_from(srv, "127.0.0.2") == b"HTTP/1.1 200 OK"


def test_reset_http2_streams_during_a_route_check_leave_the_address_served(device):
    device.stub("ip", stdout=LOCAL.replace("127.0.0.2", "127.0.0.3"), delay=1.5)
    srv = device.start()
    s = tls_from(srv, "127.0.0.3")
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    for _ in range(5):
        conn.send_headers(conn.get_next_available_stream_id(),
                          [(":method", "GET"), (":path", STATIC), (":scheme", "https"),
                           (":authority", "localhost")], end_stream=True)
    s.sendall(conn.data_to_send())
    time.sleep(0.02)
    s.close()
    assert get_from(srv, "127.0.0.3") == b"HTTP/1.1 200 OK"
    # One run of `ip` served all of them.
    assert [c["args"] for c in device.calls("ip")].count(["route", "get", "127.0.0.3"]) == 1
