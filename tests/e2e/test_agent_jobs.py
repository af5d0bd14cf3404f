"""Jobs of the real agent against the broker and a fake cloud that keeps job
executions: the start-up pass, dispatch, "Run-Command" jobs with time-out,
cancellation and the resend of a refused final update, and "SWUpdate" jobs
through the reboot that completes them."""

import os
import time

import pytest

from agentharness import AgentWorld
from agentharness.cloud import THING as THING_RX
from agent_jobs import TERMINAL, JobsService, UpdateTools, ordered_keys
from agent_jobs.world import (
    THING,
    STARTED,
    INSTALL_DONE,
    QUEUED_AT_START,
    REBOOTED_DURING_COMMAND,
    BAD_URL,
    command,
    swupdate,
    reason,
    world,
    start,
    settle,
    wait_gone,
    reboot,
    swupdate_calls,
)


def test_start_up_pass_rejects_queued_jobs_and_fails_interrupted_commands(world):
    jobs = world.jobs
    jobs.add_job("queued-update", swupdate())
    jobs.add_job("queued-command", command("echo never"))
    jobs.add_job("running-command", command("echo never"), status="IN_PROGRESS")
    start(world)

    for job_id in ("queued-update", "queued-command"):
        job = jobs.wait_status(job_id, "REJECTED")
        assert [u["statusDetails"] for u in job["updates"]] == [reason(QUEUED_AT_START)]
    job = jobs.wait_status("running-command", "FAILED")
    assert [u["statusDetails"] for u in job["updates"]] == [reason(REBOOTED_DURING_COMMAND)]
    assert os.path.exists(STARTED)


def test_update_in_progress_is_left_alone_after_a_restart_without_reboot(world):
    world.tree.write(STARTED, "")
    world.tree.write(INSTALL_DONE, "other-job\n")
    world.jobs.add_job("running-update", swupdate(), status="IN_PROGRESS")
    start(world)
    settle()
    assert world.jobs.updates("running-update") == []
    assert world.tools.log("swupdate.log") == ""
    # Not the first start after a boot: the stale marker stays too.
    assert os.path.exists(INSTALL_DONE)


def test_stale_install_marker_is_removed_at_the_first_start_after_a_boot(world):
    world.tree.write(INSTALL_DONE, "other-job\n")
    agent = start(world)
    wait_gone(INSTALL_DONE)
    agent.wait_log(rf"Deleted {INSTALL_DONE}\. This is incorrect behavior\.")


def test_command_output_is_cleaned_and_sent_with_keys_in_order(world):
    start(world)
    world.jobs.add_job("cmd-ok", command(
        r"printf '\033[1;31mred\033[0m\n'; printf 'warn\n' >&2; printf 'x%.0s' $(seq 1100)",
        timeout="0"), notify=True)
    job = world.jobs.wait_status("cmd-ok", "SUCCEEDED")
    first, final = job["updates"]
    assert first["status"] == "IN_PROGRESS" and "statusDetails" not in first
    assert final["statusDetails"] == {
        "exitCode": "0", "is_truncated": "1", "removed_ctrl": "1", "stderr": "warn\n",
        "stdout": "red\n" + "x" * 1020, "timeout": "0"}
    keys = ordered_keys(world.jobs.raw_updates("cmd-ok")[-1])
    assert keys == sorted(keys) and len(keys) == 6


@pytest.mark.parametrize("cmd,timeout,status,expected", [
    ("exit 3", "10", "FAILED", {"exitCode": "3", "timeout": "0"}),
    ("echo done", "0", "SUCCEEDED", {"exitCode": "0", "stdout": "done\n", "timeout": "0"}),
    ("sleep 30", "1", "FAILED", {"exitCode": "143", "timeout": "1"}),
    ("echo x", "2147484", "FAILED", reason("Jobドキュメント内のtimeoutの値が不正です。")),
])
def test_command_outcomes(world, cmd, timeout, status, expected):
    start(world)
    world.jobs.add_job("cmd", command(cmd, timeout), notify=True)
    job = world.jobs.wait_status("cmd", status, timeout=20)
    assert job["updates"][-1]["statusDetails"] == expected


def test_refused_final_update_is_resent_without_output(world):
    world.jobs.reject_update = lambda job_id, update: (
        "InvalidRequest" if "stdout" in (update.get("statusDetails") or {}) else None)
    start(world)
    world.jobs.add_job("cmd-big", command("echo out; echo err >&2; exit 4"), notify=True)
    job = world.jobs.wait_status("cmd-big", "FAILED")
    settle()
    updates = world.jobs.updates("cmd-big")
    assert [u["status"] for u in updates] == ["IN_PROGRESS", "FAILED", "FAILED"]
    assert updates[1]["statusDetails"] == {"exitCode": "4", "stderr": "err\n", "stdout": "out\n",
                                           "timeout": "0"}
    assert updates[2]["statusDetails"] == {"exitCode": "4", "rejected_err_code": "2",
                                           "timeout": "0"}
    assert job["statusDetails"] == updates[2]["statusDetails"]


@pytest.mark.parametrize("tokenless", [r"/jobs/get/accepted$", r"/update/rejected$", r"."])
def test_replies_without_client_token_are_matched_by_kind(world, tokenless):
    # Without a token the pending-jobs answer must still end the start-up
    # pass, and a rejected final update must still free the way for the next
    # job's status.
    world.cloud.tokenless_replies = tokenless
    world.jobs.reject_update = lambda job_id, update: (
        "InvalidRequest" if job_id == "first" and "stdout" in (update.get("statusDetails") or {})
        else None)
    start(world)
    world.cloud.wait_requests(r"\$aws/things/thing-1/shadow/name/heart_beat/update")
    world.jobs.add_job("first", command("echo out; exit 4"), notify=True)
    assert [u["status"] for u in world.jobs.wait_updates("first", 3)] == \
        ["IN_PROGRESS", "FAILED", "FAILED"]
    world.jobs.add_job("second", command("echo done"), notify=True)
    job = world.jobs.wait_status("second", "SUCCEEDED")
    assert job["statusDetails"] == {"exitCode": "0", "stdout": "done\n", "timeout": "0"}


def test_cancel_kills_only_the_named_running_command(world):
    agent = start(world)
    world.jobs.add_job("cmd-long", command("sleep 60; echo finished", timeout="0"), notify=True)
    world.jobs.wait_updates("cmd-long", 1)
    pid_file = "/run/plovex_agent_job_cmd-long.pid"
    deadline = time.time() + 10
    while not os.path.exists(pid_file):
        assert time.time() < deadline, "no job pid file"
        time.sleep(0.05)
    with open(pid_file) as f:
        pid = int(f.read())

    # A cancel event whose payload names another job kills nothing.
    world.cloud.publish("$aws/events/jobExecution/cmd-long/canceled", {"jobId": "other-job"})
    agent.wait_log(r"Failed to kill canceled job process")
    os.kill(pid, 0)
    assert len(world.jobs.updates("cmd-long")) == 1

    world.jobs.cancel("cmd-long")
    # Killed, not waited for: the exit status tells, whatever the machine's load.
    updates = world.jobs.wait_updates("cmd-long", 3)
    wait_gone(pid_file)
    # The cloud refuses updates of a cancelled execution: resent once.
    assert [u["status"] for u in updates] == ["IN_PROGRESS", "FAILED", "FAILED"]
    assert updates[1]["statusDetails"] == {"exitCode": "137", "timeout": "0"}
    assert updates[2]["statusDetails"] == {"exitCode": "137", "rejected_err_code": "8",
                                           "timeout": "0"}
    settle()
    assert len(world.jobs.updates("cmd-long")) == 3


def test_duplicate_command_and_unknown_action(world, tmp_path):
    start(world)
    # The first command runs until the test has seen the others refused,
    # however slowly the agent gets to them.
    gate = tmp_path / "first-may-end"
    world.jobs.add_job("cmd-first", command(f"while [ ! -e {gate} ]; do sleep 0.1; done",
                                            timeout="0"), notify=True)
    world.jobs.wait_updates("cmd-first", 1)
    world.jobs.add_job("cmd-second", command("echo no"))
    world.jobs.add_job("odd", [{"action": {"name": "Reboot", "input": {}}}], notify=True)
    job = world.jobs.wait_status("cmd-second", "REJECTED")
    assert job["updates"][-1]["statusDetails"] == reason("コマンドは現在実行中です。")
    job = world.jobs.wait_status("odd", "FAILED")
    assert job["updates"][-1]["statusDetails"] == reason("未定義のアクションです。: Reboot")
    gate.touch()
    world.jobs.wait_status("cmd-first", "SUCCEEDED")


def test_commands_not_allowed_fail(tmp_path):
    with AgentWorld(tmp_path) as w, UpdateTools(tmp_path / "tools") as tools:
        w.tools = tools
        jobs = JobsService(w.cloud, THING)
        w.start()
        start(w)
        jobs.add_job("cmd", command("echo no"), notify=True)
        job = jobs.wait_status("cmd", "FAILED")
        assert [u["statusDetails"] for u in job["updates"]] == [
            reason("このデバイスに対するコマンド実行は許可されていません。")]


@pytest.mark.parametrize("catm1,option", [(True, " -n 12k"), (False, "")])
def test_update_without_reboot_succeeds_with_versions(world, catm1, option):
    if catm1:
        world.tools.set("catm1")
    start(world)
    url = "https://files.example.com/fw/image.swu?sig=a1&exp=2"
    world.jobs.add_job("upd", swupdate(url, "container"), notify=True)
    job = world.jobs.wait_status("upd", "SUCCEEDED")
    first, final = job["updates"]
    assert first["status"] == "IN_PROGRESS"
    assert first["statusDetails"] == {"beforeVer": "base 1.0.0\n", "waitingReboot": "0"}
    assert final["statusDetails"] == {"afterVer": "base 1.0.0\n", "beforeVer": "base 1.0.0\n",
                                      "waitingReboot": "0"}
    (call,) = swupdate_calls(world)
    assert call.splitlines()[:4] == [
        f" [-d] [-u {url}{option}]", "SWUPDATE_ZUNDREL_PLOVEX=upd", "SW_ALLOW_ROLLBACK=1",
        "BRELT_POST_ACTION=container"]


def test_failed_update_sends_the_tools_error(world):
    world.tools.set("swupdate.mode", "fail")
    start(world)
    world.jobs.add_job("upd", swupdate(), notify=True)
    job = world.jobs.wait_status("upd", "FAILED")
    assert job["updates"][-1]["statusDetails"] == {
        "beforeVer": "base 1.0.0\n", "errMsg": "download failed\n", "waitingReboot": "0"}


@pytest.mark.parametrize("url,post,why", [
    ("https://h/x.swu'; reboot; '", "reboot", BAD_URL),
    ("https://h/$(reboot).swu", "reboot", BAD_URL),
    ("https://h/x.swu -n 1", "reboot", BAD_URL),
    # Options of the tool's download handler.
    ("-x", "reboot", BAD_URL),
    ("--help", "wait", BAD_URL),
    ("-u", "container", BAD_URL),
    ("https://h/x.swu\x7f", "reboot", BAD_URL),
    ("https://h/x\u0085.swu", "reboot", BAD_URL),
    ("https://h/x.swu\x1b[2J", "reboot", BAD_URL),
    ("https://h/x.swu", "Reboot", "未定義のpostActionです。: Reboot"),
])
def test_update_input_that_cannot_run_is_refused(world, url, post, why):
    start(world)
    # The refused job's final status is still on its way when the next update
    # arrives: a job that has ended for the cloud does not block the next one.
    world.jobs.hold_updates()
    world.jobs.add_job("upd", swupdate(url, post), notify=True)
    world.jobs.wait_held(1)
    world.jobs.add_job("upd-2", swupdate(), notify=True)
    world.cloud.wait_requests(rf"\$aws/things/{THING}/jobs/upd-2/get")
    settle()
    world.jobs.release_updates()
    job = world.jobs.wait_status("upd", "FAILED")
    assert [u["statusDetails"] for u in job["updates"]] == [reason(why)]
    world.jobs.wait_status("upd-2", "SUCCEEDED")
    assert len(swupdate_calls(world)) == 1


@pytest.mark.parametrize("url", [
    "https://updates.example.com:8443/fw/image.swu?X-Amz-Credential=AK%2F2024%2Fap&sig=a-b",
    "http://192.168.10.2:8080/fw/v1.2-rc1/image-arm64.swu",
    "https://h/%E6%97%A5%E6%9C%AC/fw%20v2.swu#part-1",
])
def test_update_urls_reach_the_tool_as_they_are(world, url):
    start(world)
    world.jobs.add_job("upd", swupdate(url, "container"), notify=True)
    world.jobs.wait_status("upd", "SUCCEEDED")
    (call,) = swupdate_calls(world)
    assert call.splitlines()[0] == f" [-d] [-u {url}]"


# After the reboot: the running partition ("swupdate -g"), what the marker
# holds by then, and the outcome. The versions before come from the file of
# the other partition of the pair (1 and 2); another last digit gives none.
@pytest.mark.parametrize("rollback,partition,marker,expected", [
    (False, "/dev/mmcblk0p2\n", None, {"afterVer": "base 2.0.0\n", "beforeVer": "p1 1.0.0\n"}),
    (False, "/dev/mmcblk0p1\n\n", "upd\n\n",
     {"afterVer": "base 2.0.0\n", "beforeVer": "p2 1.0.0\n"}),
    # Line ends past the bound on what is read of the marker.
    (False, "/dev/mmcblk0p2\n", "upd" + "\n" * 5000,
     {"afterVer": "base 2.0.0\n", "beforeVer": "p1 1.0.0\n"}),
    (False, "/dev/mmcblk0p3\n", None, {"afterVer": "base 2.0.0\n"}),
    (True, "/dev/mmcblk0p2\n", None, {"errMsg": "ファームウェアがロールバックされました。"}),
])
def test_update_completed_by_reboot_is_reported_after_it(world, rollback, partition, marker,
                                                         expected):
    world.tools.set("swupdate.mode", "reboot")
    agent = start(world)
    world.jobs.add_job("upd", swupdate(), notify=True)
    agent.wait_log(r"auto reboot by SWUpdate\.")
    assert [u["status"] for u in world.jobs.updates("upd")] == ["IN_PROGRESS"]
    with open(INSTALL_DONE) as f:
        assert f.read() == "upd\n"

    reboot(agent)
    if marker is not None:
        world.tree.write(INSTALL_DONE, marker)
    world.tree.write("/etc/sw-versions", "base 2.0.0\n")
    world.tree.write("/var/log/swupdate/sw-versions-mmcblk0p1", "p1 1.0.0\n")
    world.tree.write("/var/log/swupdate/sw-versions-mmcblk0p2", "p2 1.0.0\n")
    world.tools.set("partition", partition)
    if rollback:
        world.tools.set("rollback")
    start(world)

    job = world.jobs.wait_status("upd", "FAILED" if rollback else "SUCCEEDED")
    assert job["updates"][-1]["statusDetails"] == expected
    assert "vesk-ctrl status --rollback -q" in world.tools.log("vesk-ctrl.log")
    wait_gone(INSTALL_DONE)
    assert len(swupdate_calls(world)) == 1


def test_update_waiting_for_reboot_refuses_further_updates(world):
    world.tools.set("swupdate.mode", "wait")
    agent = start(world)
    world.jobs.add_job("upd", swupdate(), notify=True)
    updates = world.jobs.wait_updates("upd", 2)
    assert updates[-1]["status"] == "IN_PROGRESS"
    assert updates[-1]["statusDetails"] == {"beforeVer": "base 1.0.0\n", "waitingReboot": "1"}

    world.jobs.add_job("upd-2", swupdate(), notify=True)
    job = world.jobs.wait_status("upd-2", "REJECTED")
    assert job["updates"][-1]["statusDetails"] == reason("ファームウェアアップデートは現在実行中です。")

    # The agent restarts without a reboot: the waiting marker refuses instead.
    agent.kill()
    start(world)
    world.jobs.add_job("upd-3", swupdate(), notify=True)
    job = world.jobs.wait_status("upd-3", "FAILED")
    assert job["updates"][-1]["statusDetails"] == reason(
        "前回のファームウェアアップデート後の再起動待ちです。")
    assert len(swupdate_calls(world)) == 1
    assert world.jobs.updates("upd")[-1]["status"] == "IN_PROGRESS"


@pytest.mark.parametrize("marker,warning", [
    (None, rf"file not found: {INSTALL_DONE}"),
    ("\n\n", rf"can not read contents of {INSTALL_DONE}"),
    ("other-job\n", r"contents of the retrieved jobid and the stored jobid are different"),
])
def test_update_found_after_a_boot_without_its_marker_fails(world, marker, warning):
    if marker is not None:
        world.tree.write(INSTALL_DONE, marker)
    world.jobs.add_job("upd", swupdate(), status="IN_PROGRESS")
    agent = start(world)
    job = world.jobs.wait_status("upd", "FAILED")
    assert [u["statusDetails"] for u in job["updates"]] == [reason("不正なSWUpdateです。")]
    agent.wait_log(warning)
    assert swupdate_calls(world) == []
    assert not os.path.exists(INSTALL_DONE)


def test_command_then_update_in_one_job_run_in_order(world):
    world.tools.set("swupdate.mode", "fail")
    start(world)
    world.jobs.add_job("both", command("echo first") + swupdate(post="wait"), notify=True)
    updates = world.jobs.wait_updates("both", 4)
    settle()
    updates = world.jobs.updates("both")
    # The command's final status ends the execution in the cloud: the update's
    # statuses are still sent, and refused.
    assert [u["status"] for u in updates] == ["IN_PROGRESS", "SUCCEEDED", "IN_PROGRESS", "FAILED"]
    assert world.jobs.answers("both") == [None, None] + ["InvalidStateTransition"] * 2
    assert updates[1]["statusDetails"] == {"exitCode": "0", "stdout": "first\n", "timeout": "0"}
    assert updates[3]["statusDetails"]["errMsg"] == "download failed\n"
    assert len(swupdate_calls(world)) == 1



# A job whose first step has ended it in the cloud (its final status accepted)
# still runs its next step: the cloud refuses the step's statuses, as it
# refuses any transition out of an ended execution.
@pytest.mark.parametrize("first,first_statuses,first_ran", [
    (lambda d: command(f"touch {d}/a"), ["IN_PROGRESS", "SUCCEEDED"], True),
    (lambda d: swupdate(post="container"), ["IN_PROGRESS", "SUCCEEDED"], False),
    (lambda d: command(f"touch {d}/a", timeout="x"), ["FAILED"], False),
], ids=["command", "update", "refused command"])
def test_later_steps_run_after_an_earlier_step_ended_the_job(world, tmp_path, first,
                                                             first_statuses, first_ran):
    start(world)
    world.jobs.add_job("two", first(tmp_path) + command(f"touch {tmp_path}/b"), notify=True)
    n = len(first_statuses)
    world.jobs.wait_updates("two", n + 3)
    settle()
    updates = world.jobs.updates("two")
    assert [u["status"] for u in updates] == first_statuses + ["IN_PROGRESS"] + ["SUCCEEDED"] * 2
    assert world.jobs.answers("two") == [None] * n + ["InvalidStateTransition"] * 3
    assert updates[-1]["statusDetails"] == {"exitCode": "0", "rejected_err_code": "3",
                                            "timeout": "0"}
    assert (tmp_path / "a").exists() == first_ran
    assert (tmp_path / "b").exists()


def removed_once_its_first_step_ended(world, second):
    ended = []

    def answer(job_id, update):
        # What the cloud answers for an execution that is gone.
        if ended:
            return "ResourceNotFound"
        if update.get("status") == "SUCCEEDED":
            ended.append(update)
        return None
    world.jobs.reject_update = answer
    world.jobs.add_job("two", command("echo a") + second, notify=True)
    world.jobs.wait_updates("two", 3)


def canceled_during_its_first_step(world, second):
    world.jobs.add_job("two", command("sleep 60", timeout="0") + second, notify=True)
    world.jobs.wait_updates("two", 1)
    deadline = time.time() + 10
    while not os.path.exists("/run/plovex_agent_job_two.pid"):
        assert time.time() < deadline, "no job pid file"
        time.sleep(0.05)
    world.jobs.cancel("two")
    # The killed command's FAILED, refused, and its resend.
    world.jobs.wait_updates("two", 3)


def canceled_while_its_update_runs(world, rest):
    world.tools.set("swupdate.mode", "gate")
    world.jobs.add_job("two", swupdate(post="container") + rest, notify=True)
    deadline = time.time() + 30
    while not swupdate_calls(world):
        assert time.time() < deadline, "the update tool does not run"
        time.sleep(0.05)
    world.jobs.cancel("two")
    settle()
    world.tools.set("gate")
    # The update's SUCCEEDED, refused.
    world.jobs.wait_updates("two", 2)


# Ended in the cloud without the agent: a later step's command never runs,
# and once the agent has heard of the cancel no later step says a word.
@pytest.mark.parametrize("end,statuses", [
    (removed_once_its_first_step_ended, ["IN_PROGRESS", "SUCCEEDED", "IN_PROGRESS"]),
    (canceled_during_its_first_step, ["IN_PROGRESS", "FAILED", "FAILED"]),
], ids=["removed", "canceled"])
def test_later_steps_of_a_job_ended_in_the_cloud_do_not_run(world, tmp_path, end, statuses):
    start(world)
    end(world, command(f"touch {tmp_path}/b"))
    settle()
    assert [u["status"] for u in world.jobs.updates("two")] == statuses
    assert not (tmp_path / "b").exists()


# An update is a step as any other: after a cancel or a removal no update
# tool starts, nor any step after it.
@pytest.mark.parametrize("end,rest,tools_run", [
    (canceled_during_its_first_step, "update, command", 0),
    (removed_once_its_first_step_ended, "update, command", 0),
    (canceled_while_its_update_runs, "command, update", 1),
], ids=["canceled during a command", "removed after a command", "canceled during an update"])
def test_no_update_step_of_a_job_ended_in_the_cloud_starts(world, tmp_path, end, rest, tools_run):
    start(world)
    steps = {"update": swupdate(post="container"), "command": command(f"touch {tmp_path}/c")}
    end(world, [step for name in rest.split(", ") for step in steps[name]])
    settle(2)
    assert len(swupdate_calls(world)) == tools_run
    assert not (tmp_path / "c").exists()


def applied_without_answer(world, job_id, payload):
    """The cloud applies the update as it would, and its answer is lost."""
    with world.cloud.lock:
        job = world.cloud.jobs[job_id]
        job["updates"].append(payload)
        job.setdefault("answers", []).append("lost")
        if job["status"] not in TERMINAL:
            job["status"] = payload["status"]
            job["statusDetails"] = payload.get("statusDetails", {})
            job["versionNumber"] += 1
        world.cloud.lock.notify_all()


# The first step's SUCCEEDED ends the execution in the cloud, but the agent
# never hears so: its later steps run all the same, as when the answer came.
@pytest.mark.parametrize("lost", [1, 2], ids=["its answer", "its answer and the resend's"])
def test_later_steps_run_when_the_answer_to_an_earlier_final_status_is_lost(world, tmp_path,
                                                                           lost):
    dropped = []

    def drop(cloud, topic, m, payload):
        if (payload or {}).get("status") != "SUCCEEDED" or len(dropped) >= lost:
            return False
        dropped.append(payload)
        applied_without_answer(world, "three", payload)
        return True

    world.cloud.on(rf"\$aws/things/{THING_RX}/jobs/three/update", drop)
    start(world)
    world.jobs.add_job("three", command("echo a") + command(f"touch {tmp_path}/b") +
                       swupdate(post="container"), notify=True)
    deadline = time.time() + 30 * lost + 60
    while not swupdate_calls(world):
        assert time.time() < deadline, "the update step did not run"
        time.sleep(0.1)
    settle()
    assert (tmp_path / "b").exists()
    assert len(dropped) == lost
