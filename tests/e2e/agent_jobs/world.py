"""What the jobs suites share: the agent's texts and paths, job documents,
and a world with the fake cloud's jobs service and the update tools."""

import os
import shutil
import time

import pytest

from agentharness import AgentWorld
from agentharness.agent import DEFAULT_CONF
from agent_jobs import TERMINAL, JobsService, UpdateTools

THING = "thing-1"
ALLOWED = DEFAULT_CONF + "allow-exec-command = yes\n"
STARTED = "/run/zundrel_plovex_agent_started"
INSTALL_DONE = "/var/log/swupdate/zundrel_plovex_install_done"
WAITING = "/run/swupdate_waiting"

QUEUED_AT_START = "Zundrelの起動前に送信された命令は無視されます。"
REBOOTED_DURING_COMMAND = "コマンド実行中に予期せぬ再起動が発生したかもしれません。"
UNREADABLE_DOCUMENT = "Jobドキュメントを読み取れませんでした。"
BAD_URL = "Jobドキュメント内のURLに使用できない文字が含まれています。"
COMMAND_RUNNING = "コマンドは現在実行中です。"
UPDATE_RUNNING = "ファームウェアアップデートは現在実行中です。"
HEART_BEAT = r"\$aws/things/thing-1/shadow/name/heart_beat/update"


def command(cmd, timeout="10"):
    return [{"action": {"name": "Run-Command", "input": {"command": cmd, "timeout": timeout}}}]


def swupdate(url="https://files.example.com/fw/image.swu?sig=a1&exp=2", post="reboot"):
    return [{"action": {"name": "SWUpdate", "input": {"url": url, "postAction": post}}}]


def reason(text):
    return {"reason": text}


@pytest.fixture
def world(tmp_path):
    with AgentWorld(tmp_path, conf=ALLOWED) as w, UpdateTools(tmp_path / "tools") as tools:
        w.tools = tools
        w.jobs = JobsService(w.cloud, THING)
        w.start()
        yield w


def start(world):
    """Starts the agent and waits until it takes new jobs."""
    agent = world.start_agent(env=world.tools.env())
    # The log file keeps the lines of the agents started before.
    agent.wait_log(r"start job_handler main loop", count=len(world.agents))
    return agent


def settle(seconds=1.0):
    # Room for an update that must not come.
    time.sleep(seconds)


def wait_gone(path, timeout=10):
    deadline = time.time() + timeout
    while os.path.exists(path):
        assert time.time() < deadline, f"{path} is still there"
        time.sleep(0.05)


def reboot(agent):
    """The device restarts: the agent dies and /run starts empty."""
    agent.kill()
    for name in os.listdir("/run"):
        path = os.path.join("/run", name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)


def swupdate_calls(world):
    return [block for block in world.tools.log("swupdate.log").split("argv:") if block]


def ended(world, job_id, timeout=30):
    return world.cloud.wait_job(job_id, lambda j: j["status"] in TERMINAL, timeout)["status"]
