"""What the jobs suites share: the agent's texts and paths, job documents,
and a world with the fake cloud's jobs service and the update tools."""

import os
import re
import resource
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


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^Threads:\s*(\d+)", f.read(), re.M).group(1))


PIDS_CGROUP = "/sys/fs/cgroup/pids"
needs_pids_cgroup = pytest.mark.skipif(not os.access(f"{PIDS_CGROUP}/cgroup.procs", os.W_OK),
                                       reason="no pids cgroup to limit the agent's threads")


class NoNewThreads:
    """While inside, the agent can make no thread and no process: its jobs
    wait for the threads it has. lift() ends that early."""

    def __init__(self, agent):
        self.agent = agent
        self.group = f"{PIDS_CGROUP}/agent-jobs-{os.getpid()}"

    def __enter__(self):
        os.mkdir(self.group)
        self._write("pids.max", str(thread_count(self.agent.pid)))
        self._write("cgroup.procs", str(self.agent.pid))
        return self

    def lift(self):
        self._write("pids.max", "max")

    def __exit__(self, *exc):
        self.lift()
        # The agent and the children it made in the group go back.
        with open(f"{self.group}/cgroup.procs") as f:
            pids = f.read().split()
        for pid in pids:
            try:
                with open(f"{PIDS_CGROUP}/cgroup.procs", "w") as f:
                    f.write(pid)
            except OSError:
                pass  # ended meanwhile
        os.rmdir(self.group)

    def _write(self, name, text):
        with open(f"{self.group}/{name}", "w") as f:
            f.write(text)


class NoNewDescriptors:
    """While inside, the agent can open no new descriptor (its standard
    ones aside): those it holds stay open."""

    def __init__(self, agent):
        self.agent = agent

    def __enter__(self):
        # The soft limit only: a hard one could not be raised again here.
        self.before = resource.prlimit(self.agent.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(self.agent.pid, resource.RLIMIT_NOFILE, (3, self.before[1]))
        return self

    def __exit__(self, *exc):
        resource.prlimit(self.agent.pid, resource.RLIMIT_NOFILE, self.before)
