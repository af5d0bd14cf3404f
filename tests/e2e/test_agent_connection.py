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
    with open(AGENT_PID) as f:
        assert f.read() == f"{agent.pid}\n"
    assert agent.running()
