"""The start-up pass when the cloud's answer to its request for the pending
jobs, or to a describe of a job in progress, is lost or late: the
pass asks again until it has the answers (the late answer to an earlier ask
counts), settles the jobs in progress with them, and the agent reports in
the meantime."""

import threading
import time

import pytest

from agentharness.cloud import FakeCloud
from agent_jobs.world import (
    THING,
    INSTALL_DONE,
    REBOOTED_DURING_COMMAND,
    HEART_BEAT,
    command,
    swupdate,
    reason,
    world,
    wait_gone,
    ended,
)

PENDING = rf"\$aws/things/{THING}/jobs/get"
DESCRIBE = rf"\$aws/things/(?P<thing>{THING})/jobs/(?P<job>upd)/get"


# What the cloud does with each request for the pending jobs, and with each
# describe of the update, in order (those after these are answered), and how
# many asks of each the pass makes in all.
@pytest.mark.parametrize("pending_fates,describe_fates,asks_made", [
    (["lost"], [], (2, 1)),
    (["35 s late", "lost"], [], (2, 1)),
    ([], ["lost"], (1, 2)),
], ids=["lost", "35 s late, the next lost", "describe lost"])
def test_the_start_up_pass_settles_the_jobs_in_progress_once_it_has_the_lists(
        world, pending_fates, describe_fates, asks_made):
    # The first start after a boot: a command caught by the reboot, and an
    # update whose image the tool installed before it.
    world.tree.write(INSTALL_DONE, "upd\n")
    world.jobs.add_job("cmd", command("echo never"), status="IN_PROGRESS")
    world.jobs.add_job("upd", swupdate(), status="IN_PROGRESS")
    asks = {PENDING: [], DESCRIBE: []}

    def answer(cloud, topic, m, payload, delay, hold, default):
        time.sleep(delay)
        if hold:
            # Held until the agent has reported while its pass waited.
            cloud.wait_requests(HEART_BEAT, timeout=120)
        default(cloud, topic, m, payload)

    def behaviour(pattern, fates, default):
        hold = bool(fates)

        def handle(cloud, topic, m, payload):
            asks[pattern].append(topic)
            n = len(asks[pattern])
            fate = fates[n - 1] if n <= len(fates) else "answered"
            if fate != "lost":
                delay = 35 if fate == "35 s late" else 0
                threading.Thread(target=answer, daemon=True,
                                 args=(cloud, topic, m, payload, delay, hold, default)).start()
            return True
        world.cloud.on(pattern, handle)

    behaviour(PENDING, pending_fates, FakeCloud._jobs_get)
    behaviour(DESCRIBE, describe_fates, FakeCloud._job_describe)
    agent = world.start_agent(env=world.tools.env())
    job = world.jobs.wait_status("cmd", "FAILED", timeout=150)
    assert [u["statusDetails"] for u in job["updates"]] == [reason(REBOOTED_DURING_COMMAND)]
    job = world.jobs.wait_status("upd", "SUCCEEDED")
    assert job["updates"][-1]["statusDetails"]["afterVer"] == "base 1.0.0\n"
    wait_gone(INSTALL_DONE)
    assert (len(asks[PENDING]), len(asks[DESCRIBE])) == asks_made
    agent.wait_log(r"start job_handler main loop")
    if pending_fates:
        agent.wait_log(r"no answer to the request for pending jobs within 30 s; it is asked "
                       r"again")
    if describe_fates:
        agent.wait_log(r"no answer to the describes of 1 jobs within 30 s; they are asked "
                       r"again: upd\n")
    # The device's report went out before the pass had its answers.
    topics = [topic for topic, _ in world.cloud.requests(r".*")]
    assert topics.index(HEART_BEAT.replace("\\", "")) < \
        topics.index(f"$aws/things/{THING}/jobs/cmd/update")
    assert "This is incorrect behavior" not in agent.log_text()

    world.jobs.add_job("later", command("echo later"), notify=True)
    assert ended(world, "later") == "SUCCEEDED"
