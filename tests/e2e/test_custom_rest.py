"""User REST scripts against the real binary: arguments and privilege from
JSON or form bodies, the JSON-lines stream arriving line by line, refused
names and bodies, the checks before running a script as root, and missing
credentials."""

import http.client
import json
import os

import pytest

from fakedevice import FakeDevice
from fakedevice.http import tls_context
from netpages import token

DIR = "/etc/korvane/vesk_web/customize_rest"

HELLO = """#!/bin/sh
echo "$0" >> @RAN@
echo "hello $#"
for a in "$@"; do echo "arg:$a"; done
exit 3
"""


@pytest.fixture
def rest():
    device = FakeDevice(doas=True)
    hello = HELLO.replace("@RAN@", str(device.root / "ran"))
    device.write(DIR + "/hello.sh", hello, mode=0o755)
    device.write(DIR + "/.hidden", hello, mode=0o755)
    device.write(DIR + "/killed.sh", "#!/bin/sh\necho bye >&2\nkill -9 $$\n", mode=0o755)
    device.write(DIR + "/open.sh", hello, mode=0o757)
    device.write(DIR + "/notmine.sh", hello, mode=0o755)
    os.chown(device.path(DIR + "/notmine.sh"), 65534, 65534)
    os.symlink("hello.sh", device.path(DIR + "/link.sh"))
    yield device, device.start()
    device.cleanup()


def lines(r):
    assert r.header("Content-Type") == "application/json", r.text
    return [json.loads(line) for line in r.text.splitlines()]


def runs(device):
    """The user scripts that ran, and the runs through doas."""
    ran = device.root / "ran"
    return (ran.read_text().split() if ran.exists() else []) + doas_calls(device)


def doas_calls(device):
    return [c["args"] for c in device.calls("doas")]


# Each line keeps its line feed.
HELLO_OUT = [{"stdout": "hello 2\n"}, {"stdout": "arg:a b\n"}, {"stdout": "arg:\n"},
             {"exit_code": 3}]

STREAM_CASES = [
    # (path, kind, body, records, runs through doas)
    ("/api/custom/hello.sh", "json", {"args": ["a b", ""]}, HELLO_OUT, False),
    ("/api/custom/hello.sh", "form", {"args": ["a b", ""], "root": ""}, HELLO_OUT, False),
    ("/api/custom/hello.sh", "json", {"args": ["a b", ""], "root": True}, HELLO_OUT, True),
    ("/api/custom/hello.sh", "form", {"args": ["a b", ""], "root": "true"}, HELLO_OUT, True),
    ("/api/custom/hello.sh", "json", {"root": False, "args": None},
     [{"stdout": "hello 0\n"}, {"exit_code": 3}], False),
    # No usable content type: no arguments, not as root.
    ("/api/custom/hello.sh", None, None,
     [{"stdout": "hello 0\n"}, {"exit_code": 3}], False),
    ("/api/custom/killed.sh", "json", {}, [{"stderr": "bye\n"}, {"exit_signal": 9}], False),
]


@pytest.mark.parametrize("path,kind,body,records,privileged", STREAM_CASES)
def test_stream(rest, path, kind, body, records, privileged):
    device, srv = rest
    device.clear_calls()
    kw = {kind: body} if kind else {"body": "args=x", "headers": {"Content-Type": "text/plain"}}
    kw.setdefault("headers", {}).update(token(device, "Custom"))
    r = srv.client().post(path, **kw)
    assert r.status == 200
    assert lines(r) == records
    script = "/etc/korvane/vesk_web/customize_rest/" + path.rsplit("/", 1)[1]
    assert doas_calls(device) == ([[script, "a b", ""]] if privileged else [])


def test_missing_script_is_an_error_record(rest):
    device, srv = rest
    r = srv.client().post("/api/custom/nothere.sh", json={}, headers=token(device, "Admin"))
    assert r.status == 200
    records = lines(r)
    assert len(records) == 1 and list(records[0]) == ["error"]
    assert "No such file or directory" in records[0]["error"]


REFUSALS = [
    # (path, body, message or fragment)
    ("/api/custom/bad%20name", {},
     "script must only contain alphanumeric characters or the following characters: ._-"),
    ("/api/custom/..%2Fetc%2Fshadow", {},
     "script must only contain alphanumeric characters or the following characters: ._-"),
    ("/api/custom/..", {}, 'script must not begin with "."'),
    ("/api/custom/.hidden", {}, 'script must not begin with "."'),
    ("/api/custom/hello.sh", {"args": [], "extra": 1}, "unknown field `extra`, expected `args` or `root`"),
    ("/api/custom/hello.sh", {"args": "a"}, "invalid type: string"),
    ("/api/custom/hello.sh", [["a"]], "struct CustomRestParam with 2 elements"),
    # Root only for a file that only root can change.
    ("/api/custom/open.sh", {"root": True},
     "Cannot run script as root: it must be a regular file owned by root and not writable by "
     "group or others"),
    ("/api/custom/notmine.sh", {"root": True}, "owned by root"),
    ("/api/custom/link.sh", {"root": True}, "regular file"),
    ("/api/custom/nothere.sh", {"root": True},
     "Cannot run script as root: No such file or directory (os error 2)"),
]


@pytest.mark.parametrize("path,body,message", REFUSALS)
def test_refused_before_running(rest, path, body, message):
    device, srv = rest
    device.clear_calls()
    r = srv.client().post(path, json=body, headers=token(device, "Custom"))
    assert r.status == 500
    assert message in r.json()["error"]
    assert runs(device) == []


def test_form_refusals(rest):
    device, srv = rest
    for form, message in [({"root": "yes"}, "provided string was not `true` or `false`"),
                          ({"root": ["true", "true"]}, "unsupported value"),
                          ({"x": "1"}, "unknown field `x`")]:
        r = srv.client().post("/api/custom/hello.sh", form=form, headers=token(device, "Custom"))
        assert r.status == 500 and message in r.json()["error"], (form, r.text)
    assert runs(device) == []


def test_root_script_that_passes_runs_through_doas(rest):
    device, srv = rest
    r = srv.client().post("/api/custom/hello.sh", json={"root": True},
                          headers=token(device, "Custom"))
    assert lines(r)[-1] == {"exit_code": 3}
    assert doas_calls(device) == [["/etc/korvane/vesk_web/customize_rest/hello.sh"]]


@pytest.mark.parametrize("perms,error", [
    (None, "No auth found"),
    (["TimeAdmin", "NetworkAdmin"], "Invalid token or insufficient access rights"),
])
def test_needs_custom_permission(rest, perms, error):
    device, srv = rest
    headers = token(device, *perms) if perms else {}
    r = srv.client().post("/api/custom/hello.sh", json={}, headers=headers)
    assert (r.status, r.json()) == (401, {"error": error})
    assert runs(device) == []


def test_output_arrives_line_by_line(rest):
    device, srv = rest
    go = device.root / "go"
    # The second line waits for the test to have read the first.
    device.write(DIR + "/slow.sh", f"""#!/bin/sh
echo first
i=0
while [ ! -e {go} ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done
echo second
""", mode=0o755)
    conn = http.client.HTTPSConnection(srv.host, srv.port, timeout=60, context=tls_context())
    try:
        headers = {"Content-Type": "application/json", **token(device, "Custom")}
        conn.request("POST", "/api/custom/slow.sh", body="{}", headers=headers)
        r = conn.getresponse()
        assert r.status == 200
        assert json.loads(r.readline()) == {"stdout": "first\n"}
        go.touch()
        assert json.loads(r.readline()) == {"stdout": "second\n"}
        assert json.loads(r.readline()) == {"exit_code": 0}
        assert r.readline() == b""
    finally:
        conn.close()
