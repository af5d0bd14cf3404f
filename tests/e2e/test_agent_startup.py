"""Start-up of the agent before the connection: options, the pid-file guard
and the configuration file."""

import os
import re
import subprocess

import pytest

from agentharness import AgentWorld, AGENT_CONF, AGENT_PID


@pytest.fixture
def world(tmp_path):
    with AgentWorld(tmp_path) as w:
        yield w


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def test_version_comes_first_and_exits_0(world):
    write(AGENT_PID, "abc")  # would stop any start that looked at it
    for extra in (["--version"], ["--help", "--thing_name", "--version"]):
        agent = world.start_agent([os.environ["AGENT_BIN"], *extra])
        assert agent.wait_exit() == 0
        assert agent.stdout() == "Version: 1.5-r0\n"


def test_help_prints_usage_and_exits_255_without_the_pid_file(world):
    agent = world.start_agent([os.environ["AGENT_BIN"], "--help"])
    assert agent.wait_exit() == 255
    out = agent.stdout()
    assert out.startswith("Usage:\nzundrel-plovex-agent --ca_file <path> --cert <path> --help  "
                          "--key <path>")
    assert "* help:\t\tPrints this message\n" in out
    assert not os.path.exists(AGENT_PID)


@pytest.mark.parametrize("drop,missing", [
    ("--thing_name", "thing_name"),
    ("--cert", "cert"),
    ("--key", "key"),
])
def test_missing_required_option_ends_with_usage(world, drop, missing):
    args = world.agent_args()
    i = args.index(drop)
    del args[i:i + 2]
    agent = world.start_agent(args)
    assert agent.wait_exit() == 255
    out = agent.stdout()
    assert "Usage:\nzundrel-plovex-agent" in out
    assert out.endswith(f"Missing required argument: --{missing}\n")
    assert "Connecting..." not in out
    assert re.search(rf"\[ERROR\] Missing required argument: --{missing}\n", agent.log_text())


@pytest.mark.parametrize("text", ["0", "1", "abc", "12x", "-5\n", " 7 8"])
def test_pid_file_that_is_no_pid_stops_the_start(world, text):
    write(AGENT_PID, text)
    agent = world.start_agent()
    assert agent.wait_exit() == 255
    # The file's text stays on the message's one line.
    shown = text.replace("\n", "\\n")
    assert f"failed to stoi_safe({shown})\n" in agent.stdout()
    with open(AGENT_PID) as f:
        assert f.read() == text


def test_pid_file_of_a_living_process_stops_the_start(world):
    other = subprocess.Popen(["sleep", "60"])
    try:
        write(AGENT_PID, f"{other.pid}\n")
        agent = world.start_agent()
        assert agent.wait_exit() == 255
        assert "zundrel-plovex-agent is already running.\n" in agent.stdout()
    finally:
        other.kill()
        other.wait()


@pytest.mark.parametrize("text", ["", "stale"])
def test_stale_or_empty_pid_file_is_overwritten(world, text):
    if text == "stale":
        gone = subprocess.Popen(["true"])
        gone.wait()
        text = f"{gone.pid}\n"
    write(AGENT_PID, text)
    agent = world.start_agent()
    agent.wait_log(r"Connecting\.\.\.")
    with open(AGENT_PID) as f:
        assert f.read() == f"{agent.pid}\n"


def test_configuration_messages(world):
    write(AGENT_CONF, "endpoint = a1b2c3-ats.iot.plovex.test\noutput-logfile-loglevel = DEBUG\n"
                      "output-console-loglevel = warn\nallow-exec-command = Yes\n")
    agent = world.start_agent()
    log = agent.wait_log(r"Connecting\.\.\.") and agent.log_text()
    assert "[WARN] unknown log level: warn\n" in log
    assert "[WARN] Console log level was not changed.\n" in log
    assert "[DEBUG] exec-command feature status: Disabled\n" in log
    assert "credential-provider-endpoint is not found in /etc/korvane/zundrel-plovex/agent.conf" \
        in log


def test_broken_configuration_falls_back_to_defaults(world):
    write(AGENT_CONF, "output-logfile-loglevel = DEBUG\noutput-logfile-loglevel = INFO\n")
    agent = world.start_agent()
    agent.wait_log(r"failed to connect to AWS")
    log = agent.log_text()
    # One warning with the reader's text; the file level stays INFO, so no
    # DEBUG lines reach the file.
    assert re.search(r"\[WARN\] /etc/korvane/zundrel-plovex/agent.conf\(2\): duplicate key", log)
    assert "[DEBUG]" not in log

