"""Helper processes under load: reads that many requests want at once share
one run, at most 64 helpers run at once in the whole server, and one client
holds at most a quarter of them."""

import threading

import h2.events

from netpages import token
from test_hostile_clients import (_write, counting_helper, h2_connection, most_at_once,
                                  request_headers, send, tls_socket)
from test_ip_filter import get_from

STATIC = "/static/common/css/main.css"


def counting_script(device, name, output, tool=False, seconds=1):
    """A helper that notes its start and end and takes a while."""
    marks = device.state / f"{name}-marks"
    marks.write_text("")
    device.install_script(name, _write(device.root / name, (
        "#!/bin/sh\n"
        f"echo + >> {marks}\n"
        f"sleep {seconds}\n"
        f"echo - >> {marks}\n"
        f"echo '{output}'\n")), tool=tool)
    return marks


def all_at_once(jobs):
    """Runs every job in a thread of its own; their results in order."""
    results = [None] * len(jobs)

    def run(i):
        results[i] = jobs[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return results


def test_page_loads_of_visitors_share_the_password_hash_read(device):
    marks = counting_helper(device)
    srv = device.start()
    sockets = [tls_socket(srv) for _ in range(4)]
    conns = [h2_connection(s) for s in sockets]
    for s, conn in zip(sockets, conns):
        for i in range(1, 100, 2):
            conn.send_headers(i, request_headers("/"), end_stream=True)
        send(s, conn)
    # Another visitor meanwhile, over HTTP/1.1 from another address.
    [other] = all_at_once([lambda: get_from(srv, "127.0.0.2", "/")])
    assert other == b"HTTP/1.1 200 OK"
    answered = []
    for s, conn in zip(sockets, conns):
        events = []

        def got_all():
            return sum(isinstance(e, h2.events.StreamEnded) for e in events) == 50
        s.settimeout(1)
        while not got_all():
            data = s.recv(65536)
            assert data
            events.extend(conn.receive_data(data))
            send(s, conn)
        answered += [e for e in events if isinstance(e, h2.events.ResponseReceived)]
        s.close()
    assert [dict(r.headers)[b":status"] for r in answered] == [b"200"] * 200
    # 201 page loads, a handful of reads of the hash.
    assert marks.read_text().count("+") <= 5


def test_helpers_running_at_once_are_bounded(device):
    # 200 clients, each from an address of its own, so each needs a run of
    # `ip` of its own.
    marks = counting_script(device, "ip", "local 127.0.0.1 dev lo table local", tool=True,
                            seconds=5)
    srv = device.start()
    sources = [f"127.0.1.{i}" for i in range(1, 201)]
    # The last ones wait for three rounds of helpers before theirs runs.
    statuses = all_at_once([lambda s=s: get_from(srv, s, timeout=120) for s in sources])
    assert statuses == [b"HTTP/1.1 200 OK"] * 200
    assert marks.read_text().count("+") == 200
    assert most_at_once(marks) <= 64


def test_one_client_holds_at_most_a_quarter_of_the_helpers(device):
    marks = counting_script(device, "get_ssid_list.sh", "")
    srv = device.start()
    auth = token(device, "NetworkView")
    c = srv.client()
    results = all_at_once([lambda: c.get("/api/wlan/scan", json={}, headers=auth)
                           for _ in range(24)])
    assert [r.status for r in results] == [200] * 24
    assert marks.read_text().count("+") == 24
    assert most_at_once(marks) <= 16
