"""Command line of vesk-web: usage, errors and exit statuses."""

import pytest

USAGE_BODY = (
    "\n"
    "Optional arguments:\n"
    "  --allowed-subnets ALLOWED-SUBNETS\n"
    "                             space-separated subnets to allow connection from (default: local segments)\n"
    "  --listen-addr LISTEN-ADDR  address/port to listen to (default: [::]:58080)\n"
    "  --tls-key TLS-KEY          path to TLS key (default: /etc/korvane/vesk_web/tls/key.pem)\n"
    "  --tls-cert TLS-CERT        path to TLS certificate (default: /etc/korvane/vesk_web/tls/cert.pem)\n"
    "  -v, --verbose              Increase verbosity (up to 7 times)\n"
    "  -h, --help                 print help message\n"
)


@pytest.mark.parametrize("argv0, args", [
    ("vesk-web", ["-h"]),
    ("/usr/bin/vesk-web", ["--help"]),
    ("./vw", ["-vh", "--tls-key", "k.pem"]),
])
def test_usage(device, argv0, args):
    r = device.run(args, argv0=argv0)
    assert r.returncode == 0
    assert r.stdout == b""
    assert r.stderr.decode() == f"Usage: {argv0} [OPTIONS]\n" + USAGE_BODY


@pytest.mark.parametrize("args, message", [
    (["--nope"], "unrecognized option `--nope`"),
    (["--help", "--nope=3"], "unrecognized option `--nope`"),
    (["-vxh"], "unrecognized option `-x`"),
    (["--tls-cert"], "missing argument to option `--tls-cert`"),
    (["--verbose=2"], "option `--verbose` does not accept an argument"),
    (["--listen-addr", "localhost:58080"],
     "invalid argument to option `--listen-addr`: invalid socket address syntax"),
    (["--allowed-subnets", "10.0.0.1"],
     "invalid argument to option `--allowed-subnets`: invalid IP address syntax"),
    (["--allowed-subnets", "10.0.0.0/8  192.168.1.0/24"],
     "invalid argument to option `--allowed-subnets`: invalid IP address syntax"),
    (["--allowed-subnets", "10.0.0.0/8 "],
     "invalid argument to option `--allowed-subnets`: invalid IP address syntax"),
    (["serve"], "unexpected free argument `serve`"),
    (["--", "-h"], "unexpected free argument `-h`"),
])
def test_command_line_errors(device, args, message):
    r = device.run(args, argv0="vesk-web")
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.decode() == f"vesk-web: {message}\n"


def test_help_does_not_bind(device):
    # A port taken by someone else does not matter when only the usage is asked for.
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        r = device.run(["--listen-addr", f"127.0.0.1:{port}", "-h"])
    assert r.returncode == 0
    assert r.stderr.startswith(b"Usage: ")


def test_argument_not_utf8_fails_cleanly(device):
    r = device.run([b"--tls-key=\xff".decode("utf-8", "surrogateescape")], argv0="vesk-web")
    assert r.returncode not in (0, None)
    assert r.returncode < 128  # an error exit, not a crash
    assert r.stderr.startswith(b"vesk-web: ")
