"""Connect retries before the first connection, and the end of the process
when an established connection is hung up."""

import re
import subprocess
import time

import pytest

from agentharness import AgentWorld, HangUpServer

WARN = r"\[WARN\] failed to connect to AWS\. reconnect after (\d+) seconds"
REFUSED = "CONNECTION_REFUSED"
HANG_UP = "AWS_ERROR_MQTT_UNEXPECTED_HANGUP"


def attempts(log):
    """(failure, interval warned after it) for each failed connect attempt, in order."""
    return re.findall(r"Connection failed with error (\w+)\W.*\n(?:.*\n)*?.*" + WARN, log)


def wait_attempts(agent, done, timeout):
    """The failed attempts once done(them) holds."""
    deadline = time.time() + timeout
    while True:
        seen = attempts(agent.log_text())
        if done(seen):
            return seen
        assert agent.running(), agent.log_text()[-4000:]
        assert time.time() < deadline, agent.log_text()[-4000:]
        time.sleep(0.1)


@pytest.fixture
def world(tmp_path):
    with AgentWorld(tmp_path) as w:
        yield w


def test_refused_then_hung_up_attempts_are_retried_with_back_off(world):
    # Nothing listens: refused, retried every 10 seconds.
    agent = world.start_agent()
    wait_attempts(agent, lambda seen: len(seen) >= 2, timeout=40)
    # A server that closes the next two connections at once, then listens no
    # more: each hang-up doubles the interval after its warning, a refusal
    # keeps it. How many refusals come before it listens depends on the
    # machine's load, so the failures are told apart by their own log lines.
    server = HangUpServer(limit=2)
    try:
        seen = wait_attempts(agent, lambda seen: [e for e, _ in seen].count(HANG_UP) == 2,
                             timeout=90)
    finally:
        server.stop()
    refused = len(seen) - 2
    assert refused >= 2
    assert seen == [(REFUSED, "10")] * refused + [(HANG_UP, "10"), (HANG_UP, "20")]
    assert server.accepted == 2
    world.start()
    agent.wait_log(r"Connection completed with return code 0", timeout=120)
    after = attempts(agent.log_text())
    # A slow start of the broker may cost one more refusal at the doubled interval.
    assert after[:len(seen)] == seen and after[len(seen):] in ([], [(REFUSED, "40")])
    world.cloud.wait_requests(r"\$aws/things/thing-1/jobs/get")
    assert agent.running()


# A peer that takes the connection and resets it at the handshake hangs up,
# however late the agent gets to look: on a busy machine the reset can come
# before the agent's first look at the socket, or while its own handshake
# write is still returning, which takes the error off the socket. strace -D
# slows only the agent, which stays the process the world stops.
@pytest.mark.parametrize("late", [
    "inject=write:delay_exit=500000:when=1",
    "inject=poll:delay_enter=1000000",
], ids=["handshake-write-returns-late", "first-look-is-late"])
def test_a_reset_at_the_handshake_is_a_hang_up_however_late_the_agent_looks(world, late):
    if subprocess.run(["strace", "-o", "/dev/null", "true"]).returncode != 0:
        pytest.skip("this machine does not let strace trace")
    server = HangUpServer(reset_after_hello=True)
    try:
        strace = ["strace", "-D", "-f", "--seccomp-bpf", "-o", "/dev/null",
                  "-e", "trace=write,poll", "-e", late]
        agent = world.start_agent(args=strace + world.agent_args())
        seen = wait_attempts(agent, lambda seen: len(seen) >= 1, timeout=60)
    finally:
        server.stop()
    assert seen[0] == (HANG_UP, "10")
    assert server.accepted >= 1


def test_hang_up_of_an_established_connection_ends_the_agent(world):
    world.start()
    agent = world.start_agent()
    world.cloud.wait_requests(r"\$aws/things/thing-1/shadow/name/heart_beat/update")
    world.broker.kill()
    assert agent.wait_exit(timeout=20) == 255
    log = agent.log_text()
    assert re.search(r"\[ERROR\] exit when connnection interrupted\n", log)
    assert "Connection interrupted, error= 5134" in agent.stdout()
