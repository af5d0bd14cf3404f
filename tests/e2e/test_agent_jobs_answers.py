"""Answers that do not come: describes asked again in passes of their own,
a final status whose answer was lost, refusals sent again."""

import time

import pytest

from agent_jobs.world import (
    THING,
    COMMAND_RUNNING,
    HEART_BEAT,
    command,
    swupdate,
    reason,
    world,
    start,
    settle,
)


def test_describes_without_answer_are_asked_again_in_one_pass_at_most_every_30_s(world):
    agent = start(world)
    world.cloud.wait_requests(HEART_BEAT)
    lists, asks = [], {}

    def pending(cloud, topic, m, payload):
        lists.append(time.monotonic())
        return False  # answered as ever

    def silent(cloud, topic, m, payload):
        asks.setdefault(m.group("job"), []).append(time.monotonic())
        return True

    world.cloud.on(rf"\$aws/things/{THING}/jobs/get", pending)
    world.cloud.on(rf"\$aws/things/{THING}/jobs/(?P<job>mute-\d)/get", silent)
    # Each comes on a notification of its own, a few seconds after the one
    # before: their describes go silent at different times.
    for i in range(3):
        world.jobs.add_job(f"mute-{i}", command("echo never"), notify=True)
        world.cloud.wait_requests(rf"\$aws/things/{THING}/jobs/mute-{i}/get")
        time.sleep(4)
    notified = time.monotonic()
    # The line names them.
    agent.wait_log(r"no answer to the describes of 3 jobs within 30 s; they are asked again: "
                   r"mute-0, mute-1, mute-2\n", timeout=90)
    passes = [t for t in lists if t > notified]
    assert len(passes) >= 2, passes
    assert all(later - earlier > 28 for earlier, later in zip(passes, passes[1:])), passes
    # Each job once a pass; one line a pass.
    for job, times in asks.items():
        assert all(later - earlier > 20 for earlier, later in zip(times, times[1:])), (job, times)
    lines = agent.wait_log(r"no answer to the describes of \d+ jobs within 30 s; they are asked")
    assert len(lines) <= len(passes)
    assert "no answer to the describe of mute" not in agent.log_text()


def apply_unanswered(world, job_id, payload):
    """The cloud applies the update; its answer is lost."""
    with world.cloud.lock:
        job = world.cloud.jobs[job_id]
        job["updates"].append(payload)
        job["status"] = payload["status"]
        job["statusDetails"] = payload.get("statusDetails", {})
        job["versionNumber"] += 1
        world.cloud.lock.notify_all()


# The resend is refused as one of an ended execution, of one that changed
# meanwhile, of one that is gone, or with a code the agent does not know: a
# command's final goes out twice in all, never a third time without its output.
@pytest.mark.parametrize("code", ["TerminalStateReached", "InvalidStateTransition",
                                  "VersionMismatch", "ResourceNotFound", "NewCode"])
def test_a_final_status_refused_after_its_answer_was_lost_is_sent_no_more(world, code):
    start(world)
    lost = []

    def first_final_applied_unanswered(cloud, topic, m, payload):
        if (payload or {}).get("status") == "IN_PROGRESS" or lost:
            return False
        lost.append(payload)
        apply_unanswered(world, "job", payload)
        return True

    world.cloud.on(rf"\$aws/things/{THING}/jobs/job/update", first_final_applied_unanswered)
    # The resend is refused; an ended execution is refused by the cloud itself
    # with InvalidStateTransition.
    world.jobs.reject_update = lambda job_id, update: (
        code if lost and code != "InvalidStateTransition" else None)
    world.jobs.add_job("job", command("echo out"), notify=True)
    world.jobs.wait_updates("job", 3, timeout=90)
    settle(3)
    sent = {"exitCode": "0", "stdout": "out\n", "timeout": "0"}
    updates = world.jobs.updates("job")
    assert [u["status"] for u in updates] == ["IN_PROGRESS", "SUCCEEDED", "SUCCEEDED"]
    assert [u["statusDetails"] for u in updates[1:]] == [sent, sent]
    assert world.jobs.answers("job")[-1] == code


# The refusals of each kind of step: a duplicate (of a command that runs
# meanwhile), a command's input, an update's input.
@pytest.mark.parametrize("steps,status,details", [
    (command("echo twice"), "REJECTED", reason(COMMAND_RUNNING)),
    ([{"action": {"name": "Run-Command", "input": {"timeout": "5"}}}], "FAILED",
     reason("Jobドキュメント内にcommandが含まれていません。")),
    (swupdate(post="later"), "FAILED", reason("未定義のpostActionです。: later")),
], ids=["duplicate", "command input", "update input"])
def test_a_refusal_without_answer_is_sent_once_more(world, tmp_path, steps, status, details):
    start(world)
    gate = tmp_path / "gate"
    busy = status == "REJECTED"
    if busy:
        world.jobs.add_job("first", command(f"while [ ! -e {gate} ]; do sleep 0.1; done", "0"),
                           notify=True)
        world.jobs.wait_updates("first", 1)
    dropped = []

    def first_final_dropped(cloud, topic, m, payload):
        if (payload or {}).get("status") == "IN_PROGRESS" or dropped:
            return False
        dropped.append(payload)
        return True  # neither applied nor answered

    world.cloud.on(rf"\$aws/things/{THING}/jobs/job/update", first_final_dropped)
    try:
        world.jobs.add_job("job", steps, notify=True)
        job = world.jobs.wait_status("job", status, timeout=90)
        assert dropped[0]["status"] == status
        assert [u["statusDetails"] for u in job["updates"]] == [details]
    finally:
        gate.touch()
    if busy:
        world.jobs.wait_status("first", "SUCCEEDED")
