"""The jobs side of the fake cloud: keeps job executions of one thing, answers
the agent's list, describe and update requests, and can refuse updates and
cancel jobs, the way the cloud's jobs service does over MQTT."""

import json
import threading
import time

TERMINAL = {"SUCCEEDED", "FAILED", "REJECTED", "CANCELED", "REMOVED", "TIMED_OUT"}


class Execution:
    def __init__(self, job_id, document, status):
        self.job_id = job_id
        self.document = document
        self.status = status
        self.status_details = {}
        self.version = 1
        # Every update request as received: (raw payload, parsed payload).
        self.updates = []


class JobsCloud:
    """`publish(topic, payload_text)` sends on the cloud's connection; feed
    every message of `topic_filters()` to `on_message`."""

    def __init__(self, thing, publish):
        self.thing = thing
        self.prefix = f"$aws/things/{thing}/jobs/"
        self.publish = publish
        self.jobs = {}
        self.lock = threading.Condition()
        # (job id, parsed update) -> rejection code text or None
        self.reject_update = lambda job_id, update: None
        self.requests = []  # (topic, parsed payload) of every request

    def topic_filters(self):
        return [self.prefix + "get", self.prefix + "+/get", self.prefix + "+/update"]

    # --- set-up and events -------------------------------------------------

    def add_job(self, job_id, document, status="QUEUED", notify=True):
        with self.lock:
            self.jobs[job_id] = Execution(job_id, document, status)
            self.lock.notify_all()
        if notify:
            self.notify()

    def notify(self):
        with self.lock:
            queued = [self._summary(e) for e in self.jobs.values() if e.status == "QUEUED"]
            running = [self._summary(e) for e in self.jobs.values() if e.status == "IN_PROGRESS"]
        self.publish(self.prefix + "notify", json.dumps(
            {"timestamp": int(time.time()), "jobs": {"QUEUED": queued, "IN_PROGRESS": running}}))

    def cancel(self, job_id, payload_job_id=None):
        with self.lock:
            if job_id in self.jobs:
                self.jobs[job_id].status = "CANCELED"
        self.publish(f"$aws/events/jobExecution/{job_id}/canceled", json.dumps({
            "timestamp": int(time.time()),
            "jobId": payload_job_id if payload_job_id is not None else job_id,
        }))

    # --- what the agent asked --------------------------------------------

    def updates(self, job_id):
        with self.lock:
            return list(self.jobs[job_id].updates)

    def status(self, job_id):
        with self.lock:
            return self.jobs[job_id].status

    def wait_status(self, job_id, statuses, timeout=30):
        """Waits until the job's status is one of `statuses`; returns it."""
        statuses = {statuses} if isinstance(statuses, str) else set(statuses)
        deadline = time.monotonic() + timeout
        with self.lock:
            while self.jobs[job_id].status not in statuses:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"job {job_id} is {self.jobs[job_id].status}, not {statuses}; "
                        f"updates: {[u[1] for u in self.jobs[job_id].updates]}")
                self.lock.wait(left)
            return self.jobs[job_id].status

    def wait_updates(self, job_id, count, timeout=30):
        deadline = time.monotonic() + timeout
        with self.lock:
            while len(self.jobs[job_id].updates) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"job {job_id}: {len(self.jobs[job_id].updates)} updates, "
                        f"wanted {count}: {[u[1] for u in self.jobs[job_id].updates]}")
                self.lock.wait(left)
            return list(self.jobs[job_id].updates)

    def wait_requests(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not any(predicate(t, p) for t, p in self.requests):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no such request among {self.requests}")
                self.lock.wait(left)

    # --- the service -------------------------------------------------------

    def _summary(self, e):
        return {"jobId": e.job_id, "executionNumber": 1, "versionNumber": e.version,
                "queuedAt": 1700000000, "lastUpdatedAt": 1700000000}

    def on_message(self, topic, payload):
        if not topic.startswith(self.prefix):
            return False
        rest = topic[len(self.prefix):].split("/")
        try:
            request = json.loads(payload)
        except ValueError:
            request = {}
        token = request.get("clientToken")
        with self.lock:
            self.requests.append((topic, request))
            self.lock.notify_all()
        if rest == ["get"]:
            with self.lock:
                queued = [self._summary(e) for e in self.jobs.values() if e.status == "QUEUED"]
                running = [self._summary(e) for e in self.jobs.values()
                           if e.status == "IN_PROGRESS"]
            self._reply(topic + "/accepted", {"queuedJobs": queued, "inProgressJobs": running,
                                              "timestamp": int(time.time()), "clientToken": token})
        elif len(rest) == 2 and rest[1] == "get":
            self._describe(topic, rest[0], token)
        elif len(rest) == 2 and rest[1] == "update":
            self._update(topic, rest[0], payload, request, token)
        else:
            return False
        return True

    def _reply(self, topic, body):
        self.publish(topic, json.dumps(body))

    def _reject(self, topic, code, message, token):
        self._reply(topic + "/rejected", {"code": code, "message": message,
                                          "clientToken": token, "timestamp": int(time.time())})

    def _describe(self, topic, job_id, token):
        with self.lock:
            e = self.jobs.get(job_id)
            execution = None if e is None else {
                "jobId": e.job_id, "thingName": self.thing, "jobDocument": e.document,
                "status": e.status, "statusDetails": e.status_details, "queuedAt": 1700000000,
                "lastUpdatedAt": 1700000000, "versionNumber": e.version, "executionNumber": 1}
        if execution is None:
            self._reject(topic, "ResourceNotFound", f"job {job_id} not found", token)
        else:
            self._reply(topic + "/accepted", {"execution": execution, "clientToken": token,
                                              "timestamp": int(time.time())})

    def _update(self, topic, job_id, raw, request, token):
        with self.lock:
            e = self.jobs.get(job_id)
            if e is not None:
                e.updates.append((raw, request))
                self.lock.notify_all()
            code = self.reject_update(job_id, request) if e is not None else None
            if e is None:
                code, message = "ResourceNotFound", f"job {job_id} not found"
            elif code is not None:
                message = "refused by the test"
            elif e.status in TERMINAL:
                code, message = "TerminalStateReached", f"job {job_id} is {e.status}"
            else:
                e.status = request.get("status", e.status)
                e.status_details = request.get("statusDetails", {})
                e.version += 1
                self.lock.notify_all()
        if code is not None:
            self._reject(topic, code, message, token)
        else:
            self._reply(topic + "/accepted", {
                "executionState": {"status": request.get("status"),
                                   "statusDetails": request.get("statusDetails", {}),
                                   "versionNumber": e.version},
                "timestamp": int(time.time()), "clientToken": token})
