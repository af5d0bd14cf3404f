"""Jobs of the real agent against the broker and a fake cloud that keeps job
executions: the start-up pass, dispatch, "Run-Command" jobs with time-out,
cancellation and the resend of a refused final update, and "SWUpdate" jobs
through the reboot that completes them."""

import json
import os
import re
import shutil
import threading
import time
import uuid

import pytest

from agentharness import AgentWorld
from agentharness.agent import DEFAULT_CONF
from agent_jobs import TERMINAL, JobsService, UpdateTools, ordered_keys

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


def swupdate_calls(world):
    return [block for block in world.tools.log("swupdate.log").split("argv:") if block]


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
    assert updates[1]["statusDetails"] == {"exitCode": "0", "stdout": "first\n", "timeout": "0"}
    assert updates[3]["statusDetails"]["errMsg"] == "download failed\n"
    assert len(swupdate_calls(world)) == 1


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


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^Threads:\s*(\d+)", f.read(), re.M).group(1))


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


def test_a_job_described_again_while_it_waits_or_runs_runs_once(world):
    agent = start(world)
    # Updates go out one at a time: while the first waits for its answer, the
    # other job threads wait too, and the jobs beyond them wait for a thread.
    world.jobs.hold_updates()
    ids = [f"odd-{i:02}" for i in range(12)]
    for job_id in ids:
        world.jobs.add_job(job_id, [{"action": {"name": "Reboot", "input": {}}}])
    world.cloud.notify_jobs(THING)
    world.jobs.wait_held(1)
    # All still queued in the cloud: the next notification describes them again.
    world.cloud.notify_jobs(THING)
    agent.wait_log(r"job odd-\d+ is in hand already", count=len(ids))
    world.jobs.release_updates()
    for job_id in ids:
        world.jobs.wait_status(job_id, "FAILED")
    settle(2)
    assert {job_id: len(world.jobs.updates(job_id)) for job_id in ids} == {i: 1 for i in ids}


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


def ended(world, job_id, timeout=30):
    return world.cloud.wait_job(job_id, lambda j: j["status"] in TERMINAL, timeout)["status"]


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
        job = world.jobs.wait_status("big", "FAILED")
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
