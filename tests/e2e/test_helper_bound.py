"""Helper processes under load: reads that many requests want at once share
one run, at most 64 helpers run at once in the whole server, one client
holds at most a quarter of them, and a client whose quarter is busy holds up
nobody else."""

import base64
import threading
import time

import h2.events
import pytest

from netpages import PASSWORD, registered, token, wait_for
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
        s.settimeout(30)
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


BASIC = {"Authorization": "Basic " + base64.b64encode(f"admin:{PASSWORD}".encode()).decode()}


# What the busy client asks for next, and the log line that shows it has
# begun: a check of its password, which holds the throttle, or the login
# page, which reads the stored hash that visitors' page loads share.
@pytest.mark.parametrize("path, ask, begun", [
    ("/api/wlan/scan", {"json": {}, "headers": BASIC}, "got header basic"),
    ("/", {}, 'Executing ["get_pw_hash.sh"]'),
], ids=["password_check", "login_page"])
def test_a_client_with_its_share_busy_holds_up_no_other_login(device, path, ask, begun):
    registered(device)
    release = device.state / "release-scans"
    device.stub("get_ssid_list.sh", steps=[{"wait_file": str(release), "timeout": 90}])
    srv = device.start(args=["-vvv"], env={"NO_COLOR": "1"})
    other = srv.client(source="127.0.0.2")
    # The other client's address is admitted before the busy one asks.
    assert other.get(STATIC).status == 200
    busy = srv.client(timeout=120)
    view = token(device, "NetworkView")
    jobs = [lambda: busy.get("/api/wlan/scan", json={}, headers=view)] * 16
    jobs.append(lambda: busy.get(path, **ask))
    threads = [threading.Thread(target=job) for job in jobs]
    for t in threads[:16]:
        t.start()
    assert wait_for(lambda: len(device.calls("get_ssid_list.sh")) == 16)
    before = srv.log().count(begun)
    threads[16].start()
    assert wait_for(lambda: srv.log().count(begun) > before)

    # The other client loads the login page and logs in meanwhile.
    took = {}

    def visit(name, request):
        start = time.monotonic()
        r = request()
        took[name] = (time.monotonic() - start, r.status)

    visits = [threading.Thread(target=visit, args=("page", lambda: other.get("/"))),
              threading.Thread(target=visit, args=("login", lambda: srv.client(
                  source="127.0.0.2").post("/login", form={"password": PASSWORD})))]
    for t in visits:
        t.start()
    deadline = time.monotonic() + 20
    for t in visits:
        t.join(max(0, deadline - time.monotonic()))
    # Only now do the busy client's helpers end.
    release.touch()
    for t in visits + threads:
        t.join(120)
    assert {k: v[1] for k, v in took.items()} == {"page": 200, "login": 303}
    assert took["page"][0] < 5 and took["login"][0] < 5, took
