"""Bounds on what the cloud sends: a reply that never comes, a message over
the size bound, and outside text in the log."""

import os
import re
import time
import uuid

import pytest

from agent_jobs.world import (
    THING,
    INSTALL_DONE,
    UNREADABLE_DOCUMENT,
    HEART_BEAT,
    command,
    swupdate,
    reason,
    world,
    start,
    settle,
    ended,
)


def stray_reply_then_late_answer(world, kind):
    """The first request of the kind after this is answered only with a reply
    that carries another request's token; its own answer comes late, with stale
    content, just before the answer to the next request of the kind."""
    late = []

    def handler(cloud, topic, m, payload):
        if kind == "describe" and m.group("job") != "cmd":
            return False
        token = (payload or {}).get("clientToken")
        if kind == "get-pending":
            stale = {"inProgressJobs": [], "queuedJobs": [], "timestamp": 1}
            suffix = "/accepted"
        elif kind == "describe":
            stale = {"execution": {"jobId": "cmd", "status": "QUEUED", "versionNumber": 1,
                                   "executionNumber": 1,
                                   "jobDocument": {"steps": command("echo stale")}},
                     "timestamp": 1}
            suffix = "/accepted"
        else:
            stale = {"code": "InvalidRequest", "message": "stale", "timestamp": 1}
            suffix = "/rejected"
        if not late:
            late.append((topic + suffix, token))
            cloud.publish(topic + suffix, dict(stale, clientToken=str(uuid.uuid4())))
            return True  # no answer of its own for now
        if late[-1] is not None:
            late_topic, late_token = late[-1]
            late.append(None)
            cloud.publish(late_topic, dict(stale, clientToken=late_token))
        return False  # the cloud answers it as ever

    prefix = rf"\$aws/things/{THING}/jobs/"
    world.cloud.on({"get-pending": prefix + "get", "describe": prefix + r"(?P<job>[^/]+)/get",
                    "update": prefix + r"(?P<job>cmd)/update"}[kind], handler)


@pytest.mark.parametrize("kind", ["get-pending", "describe", "update"])
def test_a_reply_that_never_comes_ends_its_wait(world, kind):
    agent = start(world)
    stray_reply_then_late_answer(world, kind)
    world.jobs.add_job("cmd", command("echo fresh"), notify=True)
    # No further notification: the agent asks again by itself.
    job = world.jobs.wait_status("cmd", "SUCCEEDED", timeout=90)
    assert job["statusDetails"] == {"exitCode": "0", "stdout": "fresh\n", "timeout": "0"}
    agent.wait_log(r"\[WARN\] no answer to the .* within 30 s")
    world.jobs.add_job("next", command("echo next"), notify=True)
    assert ended(world, "next") == "SUCCEEDED"
    settle()
    # The late answer was not taken for a later request.
    expected = ["SUCCEEDED"] if kind == "update" else ["IN_PROGRESS", "SUCCEEDED"]
    assert [u["status"] for u in world.jobs.updates("cmd")] == expected


# A command's final status and an update's alike.
@pytest.mark.parametrize("steps,sent", [
    (command("echo out; echo err >&2"),
     {"exitCode": "0", "stderr": "err\n", "stdout": "out\n", "timeout": "0"}),
    (swupdate(post="container"),
     {"afterVer": "base 1.0.0\n", "beforeVer": "base 1.0.0\n", "waitingReboot": "0"}),
], ids=["command", "update"])
def test_a_final_status_without_answer_is_sent_again_as_it_was(world, steps, sent):
    agent = start(world)
    unanswered = []

    def first_final_unanswered(cloud, topic, m, payload):
        if (payload or {}).get("status") == "IN_PROGRESS" or unanswered:
            return False
        unanswered.append(payload)
        return True
    world.cloud.on(rf"\$aws/things/{THING}/jobs/job/update", first_final_unanswered)
    world.jobs.add_job("job", steps, notify=True)
    world.jobs.wait_status("job", "SUCCEEDED", timeout=90)
    agent.wait_log(r"\[WARN\] no answer to the status update of job within 30 s")
    settle()
    # Nothing refused it: no word of a rejection, and the output goes again.
    assert unanswered[0]["statusDetails"] == sent
    assert [u["statusDetails"] for u in world.jobs.updates("job")[1:]] == [sent]


def test_a_job_whose_describe_gets_no_answer_is_asked_again_until_one_comes(world):
    start(world)
    asks = []

    def silent_twice(cloud, topic, m, payload):
        asks.append(time.monotonic())
        return len(asks) < 3  # the third is answered as ever

    world.cloud.on(rf"\$aws/things/{THING}/jobs/mute/get", silent_twice)
    world.jobs.add_job("mute", command("echo late"), notify=True)
    # No further notification: asked again by the agent itself, each time
    # 30 s after the ask before, and run once an answer comes.
    job = world.jobs.wait_status("mute", "SUCCEEDED", timeout=150)
    assert job["statusDetails"]["stdout"] == "late\n"
    assert len(asks) == 3
    assert all(later - earlier > 28 for earlier, later in zip(asks, asks[1:])), asks


def test_a_job_whose_describe_is_answered_starts_however_many_wait_for_theirs(world):
    start(world)
    world.cloud.on(rf"\$aws/things/{THING}/jobs/mute-\d/get", lambda *args: True)
    for i in range(3):
        world.jobs.add_job(f"mute-{i}", command("echo never"), notify=True)
        world.cloud.wait_requests(rf"\$aws/things/{THING}/jobs/mute-{i}/get", timeout=90)
    world.jobs.add_job("next", command("echo next"), notify=True)
    assert ended(world, "next", timeout=15) == "SUCCEEDED"
    for i in range(3):
        assert world.jobs.updates(f"mute-{i}") == []


MiB = 1024 * 1024


def padded_document(steps, size):
    return {"steps": steps, "padding": "x" * size}


@pytest.mark.parametrize("padding,runs", [
    (32 * 1024, True),   # the cloud's own limit
    (MiB - 2048, True),  # with the reply around it, just under the bound
    (2 * MiB, False),
    (16 * MiB, False),
])
def test_a_job_document_over_the_message_bound_fails(world, padding, runs):
    agent = start(world)
    world.cloud.add_job("big", padded_document(command("echo ran"), padding))
    world.cloud.notify_jobs(THING)
    if runs:
        job = world.jobs.wait_status("big", "SUCCEEDED")
        assert job["statusDetails"]["stdout"] == "ran\n"
    else:
        # Moving 16 MiB through the broker to the agent and the cloud takes
        # some seconds of CPU, more under a full test run's load.
        job = world.jobs.wait_status("big", "FAILED", timeout=180)
        assert [u["statusDetails"] for u in job["updates"]] == [reason(UNREADABLE_DOCUMENT)]
        agent.wait_log(rf"\[WARN\] .* \d+ bytes on \$aws/things/{THING}/jobs/big/get/accepted")
    assert agent.running()


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmHWM:\s*(\d+) kB", f.read(), re.M).group(1))


def test_an_oversized_notification_is_not_read(world):
    # Small arrays are what cost most to hold once read: read, these would
    # take some twenty times their size.
    agent = start(world)
    world.cloud.wait_requests(HEART_BEAT)
    before = peak_memory_kib(agent.pid)
    size = 16 * MiB
    body = '{"timestamp":1,"jobs":{"QUEUED":['
    text = body + "[]," * ((size - len(body)) // 3) + "[]]}}"
    world.cloud.publish(f"$aws/things/{THING}/jobs/notify", text)
    agent.wait_log(rf"\[WARN\] .*{len(text)} bytes.*jobs/notify", timeout=120)
    grown = peak_memory_kib(agent.pid) - before
    # The MQTT library reads the message and copies it out of the packet
    # before it hands it over; nothing more.
    assert grown < 4 * size // 1024, f"{grown} KiB"
    world.jobs.add_job("cmd", command("echo ran"), notify=True)
    world.jobs.wait_status("cmd", "SUCCEEDED", timeout=60)
    assert agent.running()


# A line of its own, and a terminal control sequence that would hide what follows.
FORGED = "\n2026-01-01 00:00:00 [ERROR] forged\x1b[8m"


def new_job(steps):
    return lambda world: world.jobs.add_job("job", steps, notify=True)


def reject_jobs_get(world):
    def handler(cloud, topic, m, payload):
        cloud._rejected(topic, payload, "InvalidRequest", "busy" + FORGED)
        return True
    world.cloud.on(r"\$aws/things/[^/]+/jobs/get", handler)


def reject_shadow_updates(world):
    def handler(cloud, topic, m, payload):
        cloud.publish(topic + "/rejected", {
            "code": 400, "message": "bad" + FORGED, "timestamp": int(time.time()),
            "clientToken": (payload or {}).get("clientToken")})
        return True
    world.cloud.on(r"\$aws/things/[^/]+/shadow/name/[^/]+/update", handler)


def reject_job_updates(world):
    world.jobs.reject_update = lambda job_id, update: ("InvalidRequest", "no" + FORGED)


def install_marker_of_another_job(world):
    world.tree.write(INSTALL_DONE, "other-job" + FORGED + "\n")
    world.jobs.add_job("upd", swupdate(), status="IN_PROGRESS")


def device_info_that_fails(world):
    path = os.path.join(world.tools.bin, "device-info")
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\nprintf 'no id{FORGED}\\n' >&2\nexit 1\n")
    os.chmod(path, 0o755)


# Each row carries the forged text in one field from the cloud or from a
# child process: set up before the agent starts, or sent once it takes jobs.
@pytest.mark.parametrize("before,after", [
    pytest.param(None, new_job([{"action": {"name": "Reboot" + FORGED, "input": {}}}]),
                 id="action name"),
    pytest.param(None, new_job(command("echo x", timeout="x" + FORGED)), id="command time-out"),
    # Output past 1024 characters makes the agent name the command in a warning.
    pytest.param(None, new_job(command("printf 'x%.0s' $(seq 1100) #" + FORGED)),
                 id="command text"),
    pytest.param(None, new_job(swupdate(post="reboot" + FORGED)), id="postAction"),
    pytest.param(None, new_job(swupdate(url="https://files.example.com/a.swu" + FORGED)),
                 id="update url"),
    pytest.param(reject_job_updates, new_job(command("echo x")), id="update rejected"),
    pytest.param(reject_jobs_get, None, id="get-pending rejected"),
    pytest.param(reject_shadow_updates, None, id="shadow rejected"),
    pytest.param(install_marker_of_another_job, None, id="install marker"),
    pytest.param(device_info_that_fails, None, id="device-info error"),
])
def test_outside_text_cannot_forge_log_lines(world, before, after):
    if before:
        before(world)
    agent = start(world)
    if after:
        after(world)
    escaped = FORGED.replace("\n", "\\n").replace("\x1b", "\\u{1b}")
    agent.wait_log(re.escape(escaped), timeout=60)
    lines = agent.log_text().splitlines()
    assert [line for line in lines if "forged" in line and escaped not in line] == []
    assert agent.running()
