"""The processes of jobs against cancels and the agent's own end: a cancel
that lands as the command starts, a command or an update tool still
running when the agent ends (SIGTERM, SIGKILL, a lost link), what the update
tool's output holds in memory, and what lies at the agent's paths in /run."""

import errno
import fcntl
import os
import re
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

from agentharness.cloud import JOB, THING as THING_RX
from agent_jobs.world import (
    UPDATE_RUNNING,
    REBOOTED_DURING_COMMAND,
    command,
    swupdate,
    reason,
    world,
    start,
    settle,
    swupdate_calls,
    ended,
    needs_pids_cgroup,
    NoNewThreads,
    NoNewDescriptors,
)


def guarded(name, lock, log, body="true"):
    """A command that holds `lock`, it and every process it starts, while it
    runs, and notes in `log` when another command held it first."""
    return (f"exec 9>{lock}; flock -n 9 || echo overlap:{name} >>{log}; "
            f"echo start:{name} >>{log}; {body}; echo end:{name} >>{log}")


def lock_free(lock):
    with open(lock, "a") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True


def wait_lock_free(lock, timeout=30):
    deadline = time.time() + timeout
    while not lock_free(lock):
        assert time.time() < deadline, "a command still holds the lock"
        time.sleep(0.05)


def log_lines(log):
    return log.read_text().split() if log.exists() else []


def after_update(world, action):
    """action(job_id, status) runs in the cloud right after it has answered
    each status update."""
    def update(cloud, topic, m, payload):
        world.jobs._update(cloud, topic, m, payload)
        action(m.group("job"), (payload or {}).get("status"))
        return True

    world.cloud.on(rf"\$aws/things/{THING_RX}/jobs/{JOB}/update", update)


@pytest.fixture
def cpu_load():
    """Busy processes beside the agent for the length of the test."""
    hogs = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(2)]
    yield
    for hog in hogs:
        hog.kill()
        hog.wait()


@pytest.mark.parametrize("delay_ms", [0, 10, 20, 50, 100])
def test_a_cancel_as_the_command_starts_ends_it_before_the_next_command(world, tmp_path, cpu_load,
                                                                        delay_ms):
    # The cloud cancels each job right after it accepted the job's IN_PROGRESS,
    # before, as or after the command starts; the next command comes 0.3 s
    # later. The canceled one never runs beside it, nor to its end.
    lock, log = tmp_path / "command.lock", tmp_path / "commands.log"

    def cancel_soon(job_id, status):
        if job_id.startswith("canceled-") and status == "IN_PROGRESS":
            threading.Timer(delay_ms / 1000, world.jobs.cancel, [job_id]).start()

    after_update(world, cancel_soon)
    start(world)
    for r in range(4):
        first, second = f"canceled-{r}", f"next-{r}"
        world.jobs.add_job(first, command(guarded(first, lock, log, "sleep 60"), timeout="0"),
                           notify=True)
        world.jobs.wait_status(first, "CANCELED")
        time.sleep(0.3)
        world.jobs.add_job(second, command(guarded(second, lock, log)), notify=True)
        # Refused only while the canceled command is still being ended.
        assert ended(world, second) in ("SUCCEEDED", "REJECTED")
        assert not [line for line in log_lines(log) if line.startswith("overlap:")], \
            log_lines(log)
        wait_lock_free(lock)
        assert "SUCCEEDED" not in [u["status"] for u in world.jobs.updates(first)]
    assert not [line for line in log_lines(log) if line.startswith("end:canceled-")]


def wait_running(world, job_id, timeout=30):
    """Waits until the job's command and an update tool run."""
    deadline = time.time() + timeout
    while not (os.path.exists(f"/run/plovex_agent_job_{job_id}.pid") and swupdate_calls(world)):
        assert time.time() < deadline, "the command or the update tool does not run"
        time.sleep(0.05)


def update_tools(world):
    """Pids of the fake update tool's processes that run now."""
    tool = os.path.join(world.tools.bin, "swupdate")
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                if tool.encode() in f.read():
                    pids.append(int(name))
        except OSError:
            pass
    return pids


def update_tool_group(world):
    """The process group of the update tool that runs now (the shell the
    agent started leads it), or None."""
    for pid in update_tools(world):
        try:
            return os.getpgid(pid)
        except ProcessLookupError:
            pass
    return None


@pytest.fixture
def gated_update(world):
    """The update tool runs until the test lets it end, or the test ends."""
    world.tools.set("swupdate.mode", "gate")
    yield
    world.tools.set("gate")


def running_update_tool_group(world):
    group = update_tool_group(world)
    assert group is not None, "the update tool does not run"
    return group


def group_lives(pgid):
    """True while a process of the group lives (a zombie has ended)."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # state, ppid, pgrp follow the command name, which may hold anything.
        state, _, pgrp = stat[stat.rfind(")") + 2:].split()[:3]
        if state != "Z" and int(pgrp) == pgid:
            return True
    return False


def wait_no_update_tool(world, group, timeout=30):
    """Waits until the update tool has ended with every process of its group
    (taken while it ran): the agent watches the shell that leads the group,
    which a device short of CPU may keep a while after the tool has gone."""
    deadline = time.time() + timeout
    while update_tools(world) or group_lives(group):
        assert time.time() < deadline, "the update tool still runs"
        time.sleep(0.05)


def end_agent(world, agent, how):
    if how in ("SIGTERM", "SIGINT", "SIGHUP"):
        number = getattr(signal, how)
        agent.proc.send_signal(number)
        # Still ended by the signal, as a service manager expects.
        assert agent.wait_exit() == -number
    elif how == "SIGKILL":
        agent.kill()
    else:
        # The broker goes away: the agent ends with status 255 and is
        # started again once the cloud is back.
        world.cloud.stop()
        world.broker.kill()
        assert agent.wait_exit() == 255
        world.broker.start()
        world.cloud.start()


@pytest.mark.parametrize("how", ["SIGTERM", "SIGKILL", "lost link"])
def test_a_command_and_an_update_running_as_the_agent_ends(world, tmp_path, gated_update, how):
    # After the restart: the command is reported ended only once its processes
    # have gone, and before the next command runs; the update tool goes on
    # and no other starts beside it, the update stays in progress.
    lock, log = tmp_path / "command.lock", tmp_path / "commands.log"
    held_at_report = []
    after_update(world, lambda job_id, status: held_at_report.append(not lock_free(lock))
                 if job_id == "x" and status == "FAILED" else None)
    agent = start(world)
    world.jobs.add_job("x", command(guarded("x", lock, log, "sleep 60"), timeout="0"),
                       notify=True)
    world.jobs.add_job("s1", swupdate(post="container"), notify=True)
    wait_running(world, "x")
    end_agent(world, agent, how)

    start(world)
    job = world.jobs.wait_status("x", "FAILED")
    assert [u["statusDetails"] for u in job["updates"][1:]] == [reason(REBOOTED_DURING_COMMAND)]
    assert held_at_report == [False]
    world.jobs.add_job("y", command(guarded("y", lock, log)), notify=True)
    assert ended(world, "y") == "SUCCEEDED"
    world.jobs.add_job("s2", swupdate(post="container"), notify=True)
    job = world.jobs.wait_status("s2", "REJECTED")
    assert [u["statusDetails"] for u in job["updates"]] == [reason(UPDATE_RUNNING)]
    assert log_lines(log) == ["start:x", "start:y", "end:y"]
    settle()
    assert len(swupdate_calls(world)) == 1
    assert world.jobs.updates("s1")[-1]["status"] == "IN_PROGRESS"
    assert len(world.jobs.updates("s1")) == 1

    # Once the former update tool has ended, updates run again.
    group = running_update_tool_group(world)
    world.tools.set("gate")
    wait_no_update_tool(world, group)
    world.jobs.add_job("s3", swupdate(post="container"), notify=True)
    assert ended(world, "s3") == "SUCCEEDED"
    assert len(swupdate_calls(world)) == 2


def progress_steps(world):
    return len(world.tools.log("progress").split())


def wait_progress(world, steps, timeout=30):
    deadline = time.time() + timeout
    while progress_steps(world) < steps:
        assert time.time() < deadline, \
            f"the update tool stopped at step {progress_steps(world)} of {steps}"
        time.sleep(0.05)


@pytest.mark.parametrize("how", ["SIGTERM", "SIGINT", "SIGHUP", "SIGKILL", "lost link"])
def test_an_update_tool_reporting_its_progress_runs_to_its_end_whatever_way_the_agent_ends(
        world, how):
    # The tool writes a line on each output every 0.1 s until it may end. It
    # goes on writing after the agent's end and reaches its own end; the next
    # start refuses updates while it runs and runs them once it has ended.
    world.tools.set("swupdate.mode", "progress")
    try:
        agent = start(world)
        world.jobs.add_job("s1", swupdate(post="container"), notify=True)
        wait_progress(world, 3)
        group = running_update_tool_group(world)
        end_agent(world, agent, how)
        wait_progress(world, progress_steps(world) + 10)

        start(world)
        world.jobs.add_job("s2", swupdate(post="container"), notify=True)
        job = world.jobs.wait_status("s2", "REJECTED")
        assert [u["statusDetails"] for u in job["updates"]] == [reason(UPDATE_RUNNING)]
        wait_progress(world, progress_steps(world) + 3)
    finally:
        world.tools.set("gate")
    wait_no_update_tool(world, group)
    assert world.tools.log("swupdate.done") == "done\n"
    assert [u["status"] for u in world.jobs.updates("s1")] == ["IN_PROGRESS"]

    world.tools.set("swupdate.mode", "")
    world.jobs.add_job("s3", swupdate(post="container"), notify=True)
    assert ended(world, "s3") == "SUCCEEDED"
    assert len(swupdate_calls(world)) == 2


def wait_process_gone(pid, timeout=30):
    deadline = time.time() + timeout
    while os.path.exists(f"/proc/{pid}"):
        assert time.time() < deadline, f"process {pid} is still there"
        time.sleep(0.05)


@pytest.mark.parametrize("kind", ["command", "update"])
def test_a_process_that_took_the_pid_of_a_former_job_process_is_left_alone(world, tmp_path,
                                                                          gated_update, kind):
    # The former run's job process ended while no agent ran, and another
    # process got its pid: wherever the former agent noted the pid, it names
    # that other process now. It is no job's, and jobs run as before.
    agent = start(world)
    if kind == "command":
        world.jobs.add_job("x", command("sleep 60", timeout="0"), notify=True)
        pid_file = "/run/plovex_agent_job_x.pid"
        deadline = time.time() + 30
        while not (os.path.exists(pid_file) and open(pid_file).read()):
            assert time.time() < deadline, "the command does not run"
            time.sleep(0.05)
        pid = int(open(pid_file).read())
    else:
        world.jobs.add_job("s1", swupdate(post="container"), notify=True)
        deadline = time.time() + 30
        while not (swupdate_calls(world) and (pid := update_tool_group(world))):
            assert time.time() < deadline, "the update tool does not run"
            time.sleep(0.05)
    agent.kill()
    os.killpg(pid, signal.SIGKILL)
    wait_process_gone(pid)
    other = subprocess.Popen(["sleep", "60"], start_new_session=True)
    try:
        for name in os.listdir("/run"):
            path = os.path.join("/run", name)
            if os.path.isfile(path):
                with open(path) as f:
                    text = f.read()
                with open(path, "w") as f:
                    f.write(re.sub(rf"\b{pid}\b", str(other.pid), text))
        world.tools.set("gate")
        start(world)
        if kind == "command":
            job = world.jobs.wait_status("x", "FAILED")
            assert job["updates"][-1]["statusDetails"] == reason(REBOOTED_DURING_COMMAND)
            world.jobs.add_job("y", command("echo y"), notify=True)
            assert ended(world, "y") == "SUCCEEDED"
        else:
            world.jobs.add_job("s2", swupdate(post="container"), notify=True)
            assert ended(world, "s2") == "SUCCEEDED"
            assert len(swupdate_calls(world)) == 2
        assert other.poll() is None
    finally:
        other.kill()
        other.wait()


@pytest.mark.parametrize("planted", ["link", "directory"])
def test_a_process_record_is_not_written_through_what_lies_at_its_path(world, tmp_path, planted):
    # Whatever lies at the paths of a command's records in /run, nothing is
    # written through it; a record that cannot be put in place is an error
    # in the log, and the command runs all the same.
    victim = "/etc/victim"
    world.tree.write(victim, "untouched\n")
    agent = start(world)
    records = ["/run/plovex_agent_command.proc", "/run/plovex_agent_job_x.pid"]
    for path in records:
        if planted == "link":
            os.symlink(victim, path)
        else:
            os.mkdir(path)
    gate = tmp_path / "may-end"
    world.jobs.add_job("x", command(f"while [ ! -e {gate} ]; do sleep 0.1; done", timeout="0"),
                       notify=True)
    world.jobs.wait_updates("x", 1)
    settle()
    if planted == "link":
        # The links were replaced by the records themselves.
        assert not any(os.path.islink(path) for path in records)
        pid = open(records[1]).read()
        assert open(records[0]).read().startswith(f"{pid} ")
    else:
        for path in records:
            agent.wait_log(rf"\[(ERROR|WARN)\] .*{re.escape(path)}")
    gate.touch()
    assert ended(world, "x") == "SUCCEEDED"
    assert open(victim).read() == "untouched\n"


MiB = 1024 * 1024


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def parent(pid):
    return status_kib(pid, "PPid")


def output_files(tool_pid):
    """(device, inode) of what the tool's stdout and stderr lead to."""
    files = set()
    for fd in (1, 2):
        try:
            st = os.stat(f"/proc/{tool_pid}/fd/{fd}")
            files.add((st.st_dev, st.st_ino))
        except OSError:
            pass
    return files


def output_cost(tool_pid, agent):
    """What the tool's output holds in memory: the files in memory behind
    its stdout and stderr, and the private memory of every process that
    holds one of their ends (the agent's too while it lives). The pids of
    those processes come along."""
    files = output_files(tool_pid)
    holders, stored = set(), {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            fds = os.listdir(f"/proc/{name}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                st = os.stat(f"/proc/{name}/fd/{fd}")
            except OSError:
                continue
            key = (st.st_dev, st.st_ino)
            if key in files:
                holders.add(int(name))
                if stat.S_ISREG(st.st_mode):
                    stored[key] = st.st_blocks * 512
    pids = holders | ({agent.pid} if agent.running() else set())
    return sum(stored.values()) + sum(status_kib(pid, "RssAnon") * 1024 for pid in pids), holders


def flood(world, tool_pid, agent, mib):
    """Has the tool write `mib` MiB on each output; the most its output held
    in memory meanwhile, and the pids that held its ends."""
    done = len(world.tools.log("flooded").split()) + 1
    world.tools.set("flood", str(mib))
    peak, holders = 0, set()
    deadline = time.time() + 120
    settled = None
    while settled is None or time.time() < settled:
        cost, held = output_cost(tool_pid, agent)
        peak, holders = max(peak, cost), holders | held
        if settled is None and len(world.tools.log("flooded").split()) >= done:
            settled = time.time() + 1.5
        assert time.time() < deadline, "the update tool does not get its output out"
    return peak, holders


@pytest.mark.parametrize("agent_lives", [True, False], ids=["agent running", "agent killed"])
def test_what_the_update_tool_writes_holds_little_memory_whether_or_not_the_agent_lives(
        world, agent_lives):
    # The tool writes 48 MiB on each output, twice: what that holds in memory
    # grows by a few MiB at most, the tool's writes never fail, and the
    # first part of its error text is what the job reports.
    world.tools.set("swupdate.mode", "flood")
    world.tools.set("flood.exit", "1")
    try:
        agent = start(world)
        world.jobs.add_job("s1", swupdate(post="container"), notify=True)
        deadline = time.time() + 30
        while not (pids := update_tools(world)):
            assert time.time() < deadline, "the update tool does not run"
            time.sleep(0.05)
        # The script itself, not a subshell of it.
        tool = next(pid for pid in pids if parent(pid) not in pids)
        group = os.getpgid(tool)
        if not agent_lives:
            agent.kill()
        settle(0.5)
        base, _ = output_cost(tool, agent)
        holders = set()
        for _ in range(2):
            peak, held = flood(world, tool, agent, 48)
            holders |= held
            assert peak - base < 16 * MiB, f"{(peak - base) / MiB:.1f} MiB held"
        assert world.tools.log("flood.failed") == ""
    finally:
        world.tools.set("gate")
    wait_no_update_tool(world, group)
    assert world.tools.log("swupdate.done") == "done\n"
    if agent_lives:
        job = world.jobs.wait_status("s1", "FAILED")
        err = job["statusDetails"]["errMsg"]
        first = "update failed: the first line of the error\n"
        assert err.startswith(first + "stderr of the update tool\n")
        assert len(err) == 1024
    # Whatever held the tool's output has gone with it.
    for pid in holders - {agent.pid}:
        wait_process_gone(pid)


# The keeper of the tool's output cannot start (no descriptors, no
# processes left): the update fails at once, and says why.
KEEPER_CAUSES = {
    "descriptors": f"could not make the pipes of the update tool's output: "
                   f"{os.strerror(errno.EMFILE)}\n",
    "processes": f"could not start the keeper of the update tool's output: "
                 f"{os.strerror(errno.EAGAIN)}\n",
}


@pytest.mark.parametrize("short", ["descriptors",
                                   pytest.param("processes", marks=needs_pids_cgroup)])
def test_an_update_whose_output_keeper_cannot_start_fails_with_the_cause(world, short):
    agent = start(world)
    world.jobs.hold_updates()
    world.jobs.add_job("upd", swupdate(post="container"), notify=True)
    # Its first status: the modem probe has run, the tool is next.
    world.jobs.wait_held(1)
    with NoNewDescriptors(agent) if short == "descriptors" else NoNewThreads(agent):
        world.jobs.release_updates()
        job = world.jobs.wait_status("upd", "FAILED")
    assert job["updates"][-1]["statusDetails"] == {
        "beforeVer": "base 1.0.0\n", "errMsg": KEEPER_CAUSES[short], "waitingReboot": "0"}
    assert swupdate_calls(world) == []
    world.jobs.add_job("next", swupdate(post="container"), notify=True)
    assert ended(world, "next") == "SUCCEEDED"


OWN_FILES = {
    "/run/zundrel-plovex-agentd.pid": "pid",
    "/run/plovex_agent_command.proc": "record",
    "/run/plovex_agent_swupdate.proc": "record",
    "/run/zundrel_plovex_agent_started": "marker",
}


def plant(kind, path, victim):
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "link":
        os.symlink(victim, path)
    elif kind == "socket":
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(path)
    else:
        os.mkdir(path)


@pytest.mark.parametrize("kind", ["fifo", "link", "socket", "directory"])
def test_files_of_other_kinds_at_the_agents_paths_in_run(world, kind):
    # A FIFO, a link, a socket or a directory lies at each of the agent's own
    # paths in /run before it starts. It starts without waiting on any,
    # writes through none, replaces what it can, says what it cannot, and
    # runs jobs as ever.
    victims = {}
    for path in OWN_FILES:
        if kind == "directory" and OWN_FILES[path] == "pid":
            continue  # no start without a pid file: the start-up ends at once
        victims[path] = f"/etc/victim-{os.path.basename(path)}"
        world.tree.write(victims[path], "untouched\n")
        plant(kind, path, victims[path])
    agent = start(world)
    world.cloud.wait_requests(r"\$aws/things/thing-1/shadow/name/heart_beat/update")
    for path, victim in victims.items():
        role = OWN_FILES[path]
        if kind == "directory":
            agent.wait_log(rf"\[ERROR\] .*{re.escape(path)}")
            assert os.path.isdir(path)
        elif role == "record":
            assert not os.path.lexists(path)
        else:
            assert os.path.isfile(path) and not os.path.islink(path)
            assert open(path).read() == (f"{agent.pid}\n" if role == "pid" else "")
        assert open(victim).read() == "untouched\n"
    world.jobs.add_job("x", command("echo x"), notify=True)
    assert ended(world, "x") == "SUCCEEDED"
    world.jobs.add_job("s1", swupdate(post="container"), notify=True)
    assert ended(world, "s1") == "SUCCEEDED"
