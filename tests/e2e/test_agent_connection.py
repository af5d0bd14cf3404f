import os
import re

import pytest

from agentharness import AgentWorld, AGENT_PID, SoftHsm


@pytest.fixture
def world(tmp_path):
    with AgentWorld(tmp_path) as w:
        yield w


def test_connects_with_certificate_and_key_files(world):
    world.start()
    agent = world.start_agent()
    agent.wait_log(r"Connection completed with return code 0")
    # The start goes on over the connection: shadow and jobs requests arrive.
    world.cloud.wait_requests(r"\$aws/things/thing-1/jobs/get")
    world.cloud.wait_requests(r"\$aws/things/thing-1/shadow/name/heart_beat/update")
    world.broker.wait_log("as thing-1")
    # The first cycle of the report loop logs its heart beat, compact.
    agent.wait_log(r'\[INFO\] \{"heart_beat":\{')
    with open(AGENT_PID) as f:
        assert f.read() == f"{agent.pid}\n"
    assert agent.running()


def test_connects_with_a_key_in_a_pkcs11_token(world, tmp_path):
    hsm = SoftHsm(tmp_path / "hsm", world.pki.client_key)
    world.start()
    agent = world.start_agent(pkcs11=hsm, env=hsm.env)
    agent.wait_log(r"Connection completed with return code 0")
    world.cloud.wait_requests(r"\$aws/things/thing-1/jobs/get")
    world.broker.wait_log("as thing-1")
    assert hsm.pin not in agent.log_text()
    assert hsm.pin not in agent.stderr()


def test_pkcs11_module_is_loaded_before_the_pin_is_demanded(world, tmp_path):
    args = world.agent_args()
    args = [a for a in args if a not in ("--key", world.pki.client_key)]
    agent = world.start_agent(args + ["--pkcs11_lib", str(tmp_path / "missing.so")])
    assert agent.wait_exit() == 255
    assert "Pkcs11Lib failed: " in agent.stdout()
    assert "Missing required argument" not in agent.stdout()

    hsm = SoftHsm(tmp_path / "hsm", world.pki.client_key)
    args = [a for a in world.agent_args(pkcs11=hsm) if a not in ("--pin", hsm.pin)]
    agent = world.start_agent(args, env=hsm.env)
    assert agent.wait_exit() == 255
    out = agent.stdout()
    assert "Usage:\nzundrel-plovex-agent --ca_file <path>" in out
    assert "Missing required argument: --pin\n" in out


def test_tls_hello_names_the_endpoint_and_offers_the_mqtt_protocol(world):
    import socket
    import ssl
    import threading

    from agentharness import ENDPOINT

    seen = {}
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(world.pki.server_cert, world.pki.server_key)
    ctx.load_verify_locations(world.pki.ca)
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.set_alpn_protocols(["x-amzn-mqtt-ca"])

    def on_sni(sock, name, context):
        seen["sni"] = name

    ctx.sni_callback = on_sni
    listener = socket.create_server(("127.0.0.1", 443))

    def serve():
        conn, _ = listener.accept()
        with ctx.wrap_socket(conn, server_side=True) as tls:
            seen["alpn"] = tls.selected_alpn_protocol()
            seen["client"] = dict(x[0] for x in tls.getpeercert()["subject"])["commonName"]

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    agent = world.start_agent()
    t.join(20)
    listener.close()
    assert seen == {"sni": ENDPOINT, "alpn": "x-amzn-mqtt-ca", "client": "thing-1"}
    agent.wait_log(r"failed to connect to AWS\. reconnect after 10 seconds")


@pytest.mark.parametrize("case", ["other host name", "other CA"])
def test_untrusted_server_is_refused(world, case):
    if case == "other host name":
        cert, key = world.pki.issue_server("wrong-host", "other.plovex.test")
        world.broker.cert, world.broker.key = cert, key
        args = world.agent_args()
    else:
        args = world.agent_args(ca_file=False) + ["--ca_file", world.pki.other_ca]
    world.broker.start()
    agent = world.start_agent(args)
    agent.wait_log(r"Connection failed with error TLS_NEGOTIATION_FAILED")
    # Not a hang-up: the interval stays at 10 seconds.
    agent.wait_log(r"failed to connect to AWS\. reconnect after 10 seconds")
    assert "as thing-1" not in world.broker.log_text()
    assert agent.running()


def non_cloexec_descriptors(pid):
    """Descriptors above 2 of the process without close-on-exec."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fdinfo"):
        if int(fd) <= 2:
            continue
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                flags = int(re.search(r"^flags:\s*(\d+)", f.read(), re.M).group(1), 8)
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if not flags & 0o2000000:
            found.append((fd, target))
    return found


@pytest.mark.parametrize("key", ["files", "pkcs11"])
def test_connected_agent_holds_only_close_on_exec_descriptors(world, tmp_path, key):
    world.start()
    if key == "pkcs11":
        hsm = SoftHsm(tmp_path / "hsm", world.pki.client_key)
        agent = world.start_agent(pkcs11=hsm, env=hsm.env)
    else:
        agent = world.start_agent()
    world.cloud.wait_requests(r"\$aws/things/thing-1/shadow/name/heart_beat/update")
    agent.wait_log(r'\[INFO\] \{"heart_beat":')
    assert non_cloexec_descriptors(agent.pid) == []
