"""Connect retries before the first connection, and the end of the process
when an established connection is hung up."""

import re
import time

import pytest

from agentharness import AgentWorld, HangUpServer

WARN = r"\[WARN\] failed to connect to AWS\. reconnect after (\d+) seconds"


@pytest.fixture
def world(tmp_path):
    with AgentWorld(tmp_path) as w:
        yield w


def test_refused_then_hung_up_attempts_are_retried_with_back_off(world):
    # Nothing listens: refused, retried every 10 seconds.
    agent = world.start_agent()
    agent.wait_log(WARN, timeout=15)
    assert agent.wait_log(WARN, timeout=15, count=2) == ["10", "10"]
    # A server that closes every connection at once: each hang-up doubles
    # the interval after its warning.
    server = HangUpServer()
    try:
        assert agent.wait_log(WARN, timeout=35, count=4) == ["10", "10", "10", "20"]
    finally:
        server.stop()
    assert server.accepted == 2
    world.start()
    agent.wait_log(r"Connection completed with return code 0", timeout=30)
    log = agent.log_text()
    assert len(re.findall(WARN, log)) == 4
    assert "Connection failed with error AWS_ERROR_MQTT_UNEXPECTED_HANGUP" in log
    assert "Connection failed with error CONNECTION_REFUSED" in log
    world.cloud.wait_requests(r"\$aws/things/thing-1/jobs/get")
    assert agent.running()


def test_hang_up_of_an_established_connection_ends_the_agent(world):
    world.start()
    agent = world.start_agent()
    world.cloud.wait_requests(r"\$aws/things/thing-1/shadow/name/heart_beat/update")
    world.broker.kill()
    assert agent.wait_exit(timeout=20) == 255
    log = agent.log_text()
    assert re.search(r"\[ERROR\] exit when connnection interrupted\n", log)
    assert "Connection interrupted, error= 5134" in agent.stdout()
