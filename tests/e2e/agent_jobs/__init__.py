"""Jobs side of the agent's end-to-end tests: a behaviour for the harness's
fake cloud that keeps job executions the way the cloud's jobs service does
(refuses updates of a finished execution, can be told to refuse others,
cancels jobs), and the fake update tools the "SWUpdate" jobs run."""

import json
import os
import shutil
import time

from agentharness.cloud import JOB, THING
from agentharness.namespace import mount, umount

TERMINAL = {"SUCCEEDED", "FAILED", "REJECTED", "CANCELED", "REMOVED", "TIMED_OUT"}
ENDED_BY_DEVICE = {"SUCCEEDED", "FAILED", "REJECTED"}
TOOLS = os.path.join(os.path.dirname(__file__), "bin")
PROBE = "/usr/libexec/zundrel-plovex/is_lte_catm1_default"


class JobsService:
    """Installs itself on `cloud`; every update attempt is kept in the job's
    "updates" (parsed) and "raw_updates" (as sent), accepted or not, and
    its answer in "answers"."""

    def __init__(self, cloud, thing="thing-1"):
        self.cloud = cloud
        self.thing = thing
        # (job id, parsed update) -> a rejection code text, or (code, message),
        # or None to go on.
        self.reject_update = lambda job_id, update: None
        # Updates not answered yet (hold_updates), in arrival order, and
        # which job ids are held.
        self.held = None
        self.hold_job = lambda job_id: True
        cloud.on(rf"\$aws/things/{THING}/jobs/{JOB}/update", self._update)

    def add_job(self, job_id, steps, status="QUEUED", notify=False):
        self.cloud.add_job(job_id, {"steps": steps}, status=status)
        if notify:
            self.cloud.notify_jobs(self.thing)

    def remove(self, job_id):
        """Deletes the execution, as the cloud's force delete does: its
        updates are refused from then on."""
        with self.cloud.lock:
            del self.cloud.jobs[job_id]
            self.cloud.lock.notify_all()

    def cancel(self, job_id, named=None):
        """Cancels the execution and sends the cancel event; `named` puts
        another job id into the event's payload."""
        with self.cloud.lock:
            self.cloud.jobs[job_id]["status"] = "CANCELED"
            self.cloud.lock.notify_all()
        self.cloud.publish(f"$aws/events/jobExecution/{job_id}/canceled", {
            "timestamp": int(time.time()), "jobId": job_id if named is None else named})

    def wait_updates(self, job_id, count, timeout=30):
        job = self.cloud.wait_job(job_id, lambda j: len(j["updates"]) >= count, timeout)
        return list(job["updates"])

    def wait_status(self, job_id, status, timeout=30):
        return self.cloud.wait_job(job_id, lambda j: j["status"] == status, timeout)

    def updates(self, job_id):
        with self.cloud.lock:
            return list(self.cloud.jobs[job_id]["updates"])

    def answers(self, job_id):
        """What each update was answered: None when accepted, else the code."""
        with self.cloud.lock:
            return list(self.cloud.jobs[job_id].get("answers", []))

    def raw_updates(self, job_id):
        with self.cloud.lock:
            return list(self.cloud.jobs[job_id]["raw_updates"])

    def hold_updates(self, jobs=lambda job_id: True):
        """Leaves the updates of the jobs for which jobs(job_id) holds
        unanswered (and unrecorded) until release_updates()."""
        with self.cloud.lock:
            self.held = []
            self.hold_job = jobs

    def wait_held(self, count, timeout=30):
        deadline = time.time() + timeout
        with self.cloud.lock:
            while len(self.held) < count:
                left = deadline - time.time()
                if left <= 0:
                    raise TimeoutError(f"{len(self.held)} of {count} updates held")
                self.cloud.lock.wait(left)

    def release_updates(self):
        with self.cloud.lock:
            held, self.held = self.held, None
        for update in held:
            self._answer(*update)

    def _update(self, cloud, topic, m, payload):
        with cloud.lock:
            raw = cloud.received[-1][1]  # this message: the loop thread adds one at a time
            if self.held is not None and self.hold_job(m.group("job")):
                self.held.append((topic, m.group("job"), payload, raw))
                cloud.lock.notify_all()
                return True
        self._answer(topic, m.group("job"), payload, raw)
        return True

    def _answer(self, topic, job_id, payload, raw):
        cloud = self.cloud
        with cloud.lock:
            job = cloud.jobs.get(job_id)
            code = None
            if job is None:
                code, message = "ResourceNotFound", f"job {job_id} not found"
            else:
                job["updates"].append(payload)
                job.setdefault("raw_updates", []).append(raw)
                code = self.reject_update(job_id, payload or {})
                message = "refused by the test"
                if isinstance(code, tuple):
                    code, message = code
                if code is None and job["status"] in TERMINAL:
                    # Out of a status the device sent, the cloud refuses the
                    # transition; an execution ended without it has reached
                    # its terminal state.
                    code = ("InvalidStateTransition" if job["status"] in ENDED_BY_DEVICE
                            else "TerminalStateReached")
                    message = f"job {job_id} is {job['status']}"
                if code is None:
                    job["status"] = payload.get("status", job["status"])
                    job["statusDetails"] = payload.get("statusDetails", {})
                    job["versionNumber"] += 1
                job.setdefault("answers", []).append(code)
            cloud.lock.notify_all()
        token = (payload or {}).get("clientToken")
        if code is not None:
            cloud.publish(topic + "/rejected", {"code": code, "message": message,
                                                "clientToken": token,
                                                "timestamp": int(time.time())})
        else:
            cloud.publish(topic + "/accepted", {
                "executionState": {"status": job["status"],
                                   "statusDetails": job["statusDetails"],
                                   "versionNumber": job["versionNumber"]},
                "timestamp": int(time.time()), "clientToken": token})


class UpdateTools:
    """The fake `swupdate`, `vesk-ctrl` and modem probe. `bin` goes first on
    the agent's PATH; `state` steers them and holds what they were asked."""

    def __init__(self, directory):
        self.dir = str(directory)
        self.bin = os.path.join(self.dir, "bin")
        self.state = os.path.join(self.dir, "state")
        shutil.copytree(TOOLS, self.bin)
        os.makedirs(self.state)
        self.mounts = []

    def __enter__(self):
        # The probe has a fixed path under /usr/libexec: overlay it.
        scratch = os.path.join(self.dir, "scratch")
        os.makedirs(scratch)
        mount("tmpfs", scratch, "tmpfs", data="mode=0755")
        self.mounts.append(scratch)
        os.makedirs(f"{scratch}/upper")
        os.makedirs(f"{scratch}/work")
        mount("overlay", "/usr/libexec", "overlay",
              data=f"lowerdir=/usr/libexec,upperdir={scratch}/upper,workdir={scratch}/work")
        self.mounts.append("/usr/libexec")
        os.makedirs(os.path.dirname(PROBE), exist_ok=True)
        with open(PROBE, "w") as f:
            f.write(f"#!/bin/sh\nexec {self.bin}/is_lte_catm1_default\n")
        os.chmod(PROBE, 0o755)
        return self

    def __exit__(self, *exc):
        for target in reversed(self.mounts):
            try:
                umount(target)
            except OSError:
                pass

    def env(self):
        return {"PATH": f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}"}

    def set(self, name, text=""):
        with open(os.path.join(self.state, name), "w") as f:
            f.write(text)

    def log(self, name):
        try:
            with open(os.path.join(self.state, name)) as f:
                return f.read()
        except FileNotFoundError:
            return ""


def details(update):
    return (update or {}).get("statusDetails")


def ordered_keys(raw):
    """statusDetails keys in the order they stand in the payload as sent
    (json keeps the order of an object's members)."""
    return list(json.loads(raw).get("statusDetails", {}).keys())
