"""The agent's queue of jobs: documents it cannot read, floods of jobs on a
few threads, a job run once, one command and one update at a time, and a
job that ended in the cloud before its command started."""

import json
import os
import threading
import time

import pytest

from agent_jobs.world import (
    THING,
    UNREADABLE_DOCUMENT,
    COMMAND_RUNNING,
    UPDATE_RUNNING,
    HEART_BEAT,
    command,
    swupdate,
    reason,
    world,
    start,
    settle,
    swupdate_calls,
    ended,
    thread_count,
    needs_pids_cgroup,
    NoNewThreads,
)


def deep_document_on_describe(world, job_id, depth=1_000_000):
    """The cloud's describe of job_id returns a job document of arrays nested
    depth deep (written out by hand: Python's own writer recurses)."""
    document = "[" * depth + "]" * depth

    def answer(cloud, topic, m, payload):
        if m.group("job") != job_id:
            return False
        token = json.dumps((payload or {}).get("clientToken"))
        cloud.publish(topic + "/accepted",
                      f'{{"execution":{{"jobId":"{job_id}","status":"QUEUED",'
                      f'"jobDocument":{document}}},"clientToken":{token}}}')
        return True

    world.cloud.on(rf"\$aws/things/{THING}/jobs/(?P<job>[^/]+)/get", answer)


@pytest.mark.parametrize("found", ["queued", "in progress at start"])
def test_job_whose_document_is_nested_too_deep_fails(world, found):
    deep_document_on_describe(world, "deep")
    if found == "queued":
        start(world)
        world.jobs.add_job("deep", command("echo never"), notify=True)
    else:
        # Left in progress by an agent that died on it: every start describes it.
        world.jobs.add_job("deep", command("echo never"), status="IN_PROGRESS")
        start(world)
    job = world.jobs.wait_status("deep", "FAILED")
    assert [u["statusDetails"] for u in job["updates"]] == [reason(UNREADABLE_DOCUMENT)]

    world.jobs.add_job("next", command("echo next"), notify=True)
    job = world.jobs.wait_status("next", "SUCCEEDED")
    assert job["statusDetails"] == {"exitCode": "0", "stdout": "next\n", "timeout": "0"}
    assert all(agent.running() for agent in world.agents)


class ThreadPeak:
    """Samples the Threads: line of a process's status until stopped; `peak`
    is the most seen."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stopped.wait(0.005):
            self.peak = max(self.peak, thread_count(self.pid))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.thread.join()


def test_a_flood_of_jobs_is_answered_on_a_few_threads(world, tmp_path):
    # One update waits for its reboot and one command runs until the test says
    # so; then 200 more of both arrive at once. Each of them must be refused as
    # a duplicate, without a thread of its own waiting for the cloud's answer.
    world.tools.set("swupdate.mode", "wait")
    agent = start(world)
    world.jobs.add_job("upd-first", swupdate(), notify=True)
    world.jobs.wait_updates("upd-first", 2)
    gate = tmp_path / "first-may-end"
    world.jobs.add_job("cmd-first", command(f"while [ ! -e {gate} ]; do sleep 0.1; done",
                                            timeout="0"), notify=True)
    world.jobs.wait_updates("cmd-first", 1)

    flood = [(f"flood-{i:03}", command("echo no") if i % 2 else swupdate()) for i in range(200)]
    for job_id, steps in flood:
        world.jobs.add_job(job_id, steps)
    with ThreadPeak(agent.pid) as threads:
        world.cloud.notify_jobs(THING)
        for job_id, _ in flood:
            world.jobs.wait_status(job_id, "REJECTED", timeout=180)
    assert threads.peak <= 40, f"{threads.peak} threads"
    for i, (job_id, _) in enumerate(flood):
        assert [u["statusDetails"] for u in world.jobs.updates(job_id)] == [
            reason(COMMAND_RUNNING if i % 2 else UPDATE_RUNNING)]

    gate.touch()
    world.jobs.wait_status("cmd-first", "SUCCEEDED")
    world.jobs.add_job("cmd-next", command("echo next"), notify=True)
    job = world.jobs.wait_status("cmd-next", "SUCCEEDED")
    assert job["statusDetails"]["stdout"] == "next\n"
    assert agent.running()


def test_a_job_in_hand_is_described_once_and_runs_once(world):
    start(world)
    # Updates go out one at a time: while the first waits for its answer, the
    # other job threads wait too, and the jobs beyond them wait for a thread.
    world.jobs.hold_updates()
    ids = [f"odd-{i:02}" for i in range(12)]
    for job_id in ids:
        world.jobs.add_job(job_id, [{"action": {"name": "Reboot", "input": {}}}])
    world.cloud.notify_jobs(THING)
    world.jobs.wait_held(1)
    # All still queued in the cloud, and listed so by each turn of the agent
    # on a notification: taken already, none is described again.
    pending = rf"\$aws/things/{THING}/jobs/get"
    for _ in range(3):
        lists = len(world.cloud.requests(pending))
        world.cloud.notify_jobs(THING)
        world.cloud.wait_requests(pending, lists + 1)
    settle(2)
    describes = {job_id: len(world.cloud.requests(rf"\$aws/things/{THING}/jobs/{job_id}/get"))
                 for job_id in ids}
    assert describes == {job_id: 1 for job_id in ids}
    world.jobs.release_updates()
    for job_id in ids:
        world.jobs.wait_status(job_id, "FAILED")
    settle(2)
    assert {job_id: len(world.jobs.updates(job_id)) for job_id in ids} == {i: 1 for i in ids}


@needs_pids_cgroup
def test_a_job_waits_while_no_thread_can_be_made(world, tmp_path):
    agent = start(world)
    world.cloud.wait_requests(HEART_BEAT)
    with NoNewThreads(agent) as frozen:
        world.jobs.add_job("odd", [{"action": {"name": "Reboot", "input": {}}}], notify=True)
        # Tried again while it waits, and the agent lives on.
        agent.wait_log(r"\[WARN\] failed to start a job thread: ", count=2, timeout=60)
        assert world.jobs.updates("odd") == []
        frozen.lift()
        job = world.jobs.wait_status("odd", "FAILED")
        assert job["updates"][-1]["statusDetails"] == reason("未定義のアクションです。: Reboot")
        world.jobs.add_job("cmd-next", command("echo next"), notify=True)
        world.jobs.wait_status("cmd-next", "SUCCEEDED")


def test_a_burst_of_commands_runs_each_once_and_one_at_a_time(world, tmp_path):
    # One notification per new job, as the cloud sends them. Each command
    # writes its id and then "end": the lines of two commands never interleave.
    start(world)
    runs = tmp_path / "runs.log"
    ids = [f"burst-{i:02}" for i in range(60)]
    for job_id in ids:
        world.jobs.add_job(job_id, command(f"echo {job_id} >>{runs}; sleep 0.02; echo end >>{runs}"),
                           notify=True)
    outcomes = {job_id: ended(world, job_id, timeout=120) for job_id in ids}
    settle(2)
    lines = runs.read_text().split() if runs.exists() else []
    ran = lines[0::2]
    assert lines[1::2] == ["end"] * len(ran)
    assert sorted(ran) == sorted(set(ran))
    assert set(ran) == {job_id for job_id, status in outcomes.items() if status == "SUCCEEDED"}
    for job_id in ids:
        updates = world.jobs.updates(job_id)
        if outcomes[job_id] == "SUCCEEDED":
            assert [u["status"] for u in updates] == ["IN_PROGRESS", "SUCCEEDED"], job_id
        else:
            assert [(u["status"], u["statusDetails"]) for u in updates] == [
                ("REJECTED", reason(COMMAND_RUNNING))], job_id
    # The command slot is free again once the last command has ended.
    world.jobs.add_job("after", command("echo after"), notify=True)
    assert ended(world, "after") == "SUCCEEDED"


def wait_running(world, kind, job_id, timeout=30):
    """Waits until the job's command, or the update tool, has started."""
    deadline = time.time() + timeout
    while not (os.path.exists(f"/run/plovex_agent_job_{job_id}.pid") if kind == "command"
               else swupdate_calls(world)):
        assert time.time() < deadline, f"{job_id} does not run"
        time.sleep(0.05)


@needs_pids_cgroup
@pytest.mark.parametrize("kind,first_waits", [
    ("command", False),
    ("command", True),
    ("update", False),
])
def test_a_job_of_a_kind_that_runs_or_waits_to_run_is_refused_on_arrival(world, tmp_path, kind,
                                                                         first_waits):
    # The second job arrives while the first of its kind runs (or waits for a
    # thread to run on), and has to wait for a thread itself until after the
    # first has ended: it is refused all the same.
    agent = start(world)
    world.cloud.wait_requests(HEART_BEAT)
    gate = tmp_path / "first-may-end"
    ran = tmp_path / "second-ran"
    if kind == "command":
        first = command(f"while [ ! -e {gate} ]; do sleep 0.1; done", timeout="0")
        second, why = command(f"touch {ran}"), COMMAND_RUNNING
        let_first_end = gate.touch
    else:
        world.tools.set("swupdate.mode", "gate")
        first, second, why = swupdate(post="container"), swupdate(post="container"), UPDATE_RUNNING
        let_first_end = lambda: world.tools.set("gate")
    if not first_waits:
        world.jobs.add_job("first", first, notify=True)
        wait_running(world, kind, "first")
    with NoNewThreads(agent) as frozen:
        if first_waits:
            world.jobs.add_job("first", first, notify=True)
            world.cloud.wait_requests(rf"\$aws/things/{THING}/jobs/first/get")
        world.jobs.add_job("second", second, notify=True)
        world.cloud.wait_requests(rf"\$aws/things/{THING}/jobs/second/get")
        settle()
        let_first_end()
        if not first_waits:
            world.jobs.wait_status("first", "SUCCEEDED")
        frozen.lift()
        world.jobs.wait_status("first", "SUCCEEDED")
        world.jobs.wait_status("second", "REJECTED")
    settle()
    assert [u["statusDetails"] for u in world.jobs.updates("second")] == [reason(why)]
    assert not ran.exists()
    assert len(swupdate_calls(world)) == (1 if kind == "update" else 0)


@pytest.mark.parametrize("how", [
    pytest.param("canceled while it waits for a thread", marks=needs_pids_cgroup),
    "canceled while its first status waits for the cloud",
    "removed while its first status waits for the cloud",
])
def test_a_command_whose_job_ended_before_the_command_started_never_runs(world, tmp_path, how):
    agent = start(world)
    world.cloud.wait_requests(HEART_BEAT)
    ran = tmp_path / "ran"
    if "thread" in how:
        with NoNewThreads(agent):
            world.jobs.add_job("cmd", command(f"touch {ran}"), notify=True)
            world.cloud.wait_requests(rf"\$aws/things/{THING}/jobs/cmd/get")
            settle()
            world.jobs.cancel("cmd")
            settle()
        expected = []
    else:
        world.jobs.hold_updates()
        world.jobs.add_job("cmd", command(f"touch {ran}"), notify=True)
        world.jobs.wait_held(1)
        if how.startswith("canceled"):
            world.jobs.cancel("cmd")
            settle()
        else:
            world.jobs.remove("cmd")
        world.jobs.release_updates()
        # Its first status reached the cloud after the end, and was refused.
        expected = ["IN_PROGRESS"]
    world.jobs.add_job("next", command("echo next"), notify=True)
    assert ended(world, "next") == "SUCCEEDED"
    settle()
    assert not ran.exists()
    if how.startswith("canceled"):
        assert [u["status"] for u in world.jobs.updates("cmd")] == expected
        assert world.jobs.wait_status("cmd", "CANCELED")
    agent.wait_log(r"\[WARN\] .*cmd.* before its command started")
    assert agent.running()


@pytest.mark.parametrize("how", ["canceled", "removed"])
def test_an_update_whose_job_ended_before_its_tool_started_never_runs(world, how):
    # As for a command: the job ends while the update's IN_PROGRESS waits
    # for the cloud, which then refuses it; the tool never starts.
    agent = start(world)
    world.jobs.hold_updates()
    world.jobs.add_job("upd", swupdate(post="container"), notify=True)
    world.jobs.wait_held(1)
    if how == "canceled":
        world.jobs.cancel("upd")
        settle()
    else:
        world.jobs.remove("upd")
    world.jobs.release_updates()
    agent.wait_log(r"\[WARN\] .*upd.* before its update tool started")
    world.jobs.add_job("next", swupdate(post="container"), notify=True)
    assert ended(world, "next") == "SUCCEEDED"
    settle()
    assert len(swupdate_calls(world)) == 1
    if how == "canceled":
        assert [u["status"] for u in world.jobs.updates("upd")] == ["IN_PROGRESS"]
