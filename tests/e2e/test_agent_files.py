"""What lies at the agent's files outside /run, and what its writes cut short
leave in /run: the install-done marker and the log as a FIFO (before the
start or put there while the agent runs), a link or a big sparse file; the
new files of replacing writes that a killed agent left behind."""

import os
import re
import signal

import pytest

from agentharness import AGENT_LOG
from agent_jobs.world import (
    INSTALL_DONE,
    HEART_BEAT,
    command,
    swupdate,
    reason,
    world,
    start,
    swupdate_calls,
    ended,
)

MiB = 1024 * 1024
NOT_ITS_MARKER = "不正なSWUpdateです。"


def plant(kind, path, head):
    """A FIFO, a link to a file holding `head`, or a 256 MiB sparse file
    that begins with `head`, at path."""
    if kind == "fifo":
        # Made beside and renamed over: a running agent opens its log again
        # whenever it finds it gone, so a remove then a mkfifo races it.
        beside = path + ".fifo"
        os.mkfifo(beside)
        os.replace(beside, path)
    elif kind == "link":
        victim = f"/etc/victim-{os.path.basename(path)}"
        with open(victim, "w") as f:
            f.write(head)
        os.symlink(victim, path)
        return victim
    else:
        with open(path, "w") as f:
            f.write(head)
            f.truncate(256 * MiB)
    return None


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmHWM:\s*(\d+) kB", f.read(), re.M).group(1)) / 1024


def ends_on_sigterm(agent):
    agent.proc.send_signal(signal.SIGTERM)
    assert agent.wait_exit(15) == -signal.SIGTERM


# An update job meets the marker at the start's pass over the jobs in
# progress (the first start after a boot, which then removes whatever lies
# there), or as a new job while the agent runs. Neither a FIFO nor a link
# nor a file that holds no job id is read as the marker of the job, nor
# holds anything up; a link to a file that names the job is not followed.
@pytest.mark.parametrize("kind,when", [
    ("fifo", "start"),
    ("fifo", "running"),
    ("link", "start"),
    ("link", "running"),
    ("sparse", "start"),
])
def test_what_lies_at_the_install_marker_is_not_read_as_one(world, kind, when):
    victim = None
    if when == "start":
        victim = plant(kind, INSTALL_DONE, "upd\n")
        world.jobs.add_job("upd", swupdate(post="container"), status="IN_PROGRESS")
    agent = start(world)
    if when == "start":
        job = world.jobs.wait_status("upd", "FAILED")
        assert [u["statusDetails"] for u in job["updates"]] == [reason(NOT_ITS_MARKER)]
        assert not os.path.lexists(INSTALL_DONE)
        assert swupdate_calls(world) == []
    else:
        victim = plant(kind, INSTALL_DONE, "upd\n")
        world.jobs.add_job("upd", swupdate(post="container"), notify=True)
        # A new run: the tool runs, and what lies there says nothing of its end.
        job = world.jobs.wait_status("upd", "SUCCEEDED")
        assert [u["status"] for u in job["updates"]] == ["IN_PROGRESS", "SUCCEEDED"]
        assert len(swupdate_calls(world)) == 1
    assert world.tools.log("vesk-ctrl.log") == ""
    if victim is not None:
        assert open(victim).read() == "upd\n"
    # The update slot is free again.
    world.jobs.add_job("next", swupdate(post="container"), notify=True)
    assert ended(world, "next") == "SUCCEEDED"
    assert peak_mib(agent.pid) < 128
    ends_on_sigterm(agent)


# A FIFO (nobody reads it) at the log path before the start or put there
# while the agent runs, a link, a big sparse file. The agent connects, runs
# jobs and ends on SIGTERM; it writes through nothing, says on standard
# error that the log cannot be opened, and moves a full log aside as ever.
@pytest.mark.parametrize("kind,when", [
    ("fifo", "start"),
    ("fifo", "running"),
    ("link", "start"),
    ("sparse", "start"),
])
def test_what_lies_at_the_log_path_holds_nothing_up(world, kind, when):
    victim = None
    if when == "start":
        victim = plant(kind, AGENT_LOG, "untouched\n")
        agent = world.start_agent(env=world.tools.env())
        world.cloud.wait_requests(HEART_BEAT)
    else:
        agent = start(world)
        plant(kind, AGENT_LOG, "")
    world.jobs.add_job("cmd", command("echo out"), notify=True)
    assert world.jobs.wait_status("cmd", "SUCCEEDED")["statusDetails"]["stdout"] == "out\n"
    if kind == "sparse":
        assert os.path.getsize(AGENT_LOG + ".1") == 256 * MiB
        assert "start job_handler main loop" in agent.log_text()
        assert "failed to open" not in agent.stderr()
        assert peak_mib(agent.pid) < 128
    else:
        assert f"failed to open {AGENT_LOG}\n" in agent.stderr()
        # Left as it is: not the agent's to remove.
        assert os.path.lexists(AGENT_LOG)
    if victim is not None:
        assert open(victim).read() == "untouched\n"
    ends_on_sigterm(agent)


# What each of the agent's replacing writes in /run leaves when the agent is
# killed between making the new file and renaming it, and names beside them
# that are not such leftovers.
LEFTOVERS = [
    "/run/.zundrel-plovex-agentd.pid.plovex-new.Ab12Cd",
    "/run/.zundrel_plovex_agent_started.plovex-new.000000",
    "/run/.plovex_agent_command.proc.plovex-new.zzzzzz",
    "/run/.plovex_agent_swupdate.proc.plovex-new.Q1w2E3",
    "/run/.plovex_agent_job_x-1.pid.plovex-new.aB3dE6",
]
KEPT = [
    # An operator's copies, which only look like leftovers.
    "/run/zundrel_plovex_agent_started.backup",
    "/run/plovex_agent_job_x.pid.old123",
    "/run/zundrel-plovex-agentd.pid.Ab12Cd",
    "/run/plovex_agent_command.proc.zzzzzz",
    "/run/.zundrel-plovex-agentd.pid.Ab12Cd",
    "/run/zundrel-plovex-agentd.pid.plovex-new.Ab12Cd",
    "/run/.zundrel-plovex-agentd.pid.plovex-new.Ab12C",
    "/run/.zundrel-plovex-agentd.pid.plovex-new.Ab12Cde",
    "/run/.zundrel-plovex-agentd.pid.plovex-new.Ab-2Cd",
    "/run/.plovex_agent_job_.pid.plovex-new.aB3dE6",
    "/run/.swupdate_waiting.plovex-new.Ab12Cd",
    "/run/.other.pid.plovex-new.Ab12Cd",
]


def test_new_files_of_writes_cut_short_are_cleared_at_the_start(world):
    for path in LEFTOVERS + KEPT:
        world.tree.write(path, "12345\n")
    agent = start(world)
    assert [path for path in LEFTOVERS if os.path.lexists(path)] == []
    assert [path for path in KEPT if not os.path.exists(path)] == []
    for path in LEFTOVERS:
        agent.wait_log(rf"removed {re.escape(path)}, left by a write cut short")
    world.jobs.add_job("x", command("echo x"), notify=True)
    assert ended(world, "x") == "SUCCEEDED"
