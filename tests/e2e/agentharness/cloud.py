"""A fake IoT cloud: a paho client on the test broker that subscribes to
`$aws/#`, records every request and answers the jobs and shadow requests.

Behaviours are (regex, handler) pairs tried in order, newest first; a handler
gets (cloud, topic, match, payload) where payload is the parsed JSON (or None)
and returns True when it handled the message. Add or override with `on()`.
"""

import json
import re
import ssl
import threading
import time

import paho.mqtt.client as mqtt

from .pki import ENDPOINT

THING = r"(?P<thing>[^/]+)"
JOB = r"(?P<job>[^/]+)"


def now():
    return int(time.time())


def brief(value, most=2000):
    """What a failure message shows of a job: its start, and how long it is
    (a document may be 16 MiB, which would flood a terminal and the log)."""
    text = repr(value)
    return text if len(text) <= most else f"{text[:most]}... ({len(text)} characters in all)"


class FakeCloud:
    def __init__(self, pki, host=ENDPOINT, port=443):
        self.pki = pki
        self.host = host
        self.port = port
        self.lock = threading.Condition()
        self.received = []  # (topic, payload text) in arrival order
        self.behaviours = []
        # Job executions: job id -> dict(status, document, executionNumber,
        # versionNumber, statusDetails, queuedAt, updates=[payloads])
        self.jobs = {}
        self.shadow_version = 0
        # Replies on topics that match this pattern leave out the request's
        # client token, as a cloud may.
        self.tokenless_replies = None
        self.client = None
        self._install_defaults()

    # ---- behaviours ----

    def on(self, pattern, handler):
        """Handle requests whose topic fully matches pattern before the others."""
        self.behaviours.insert(0, (re.compile(pattern), handler))

    def _install_defaults(self):
        self.on(rf"\$aws/things/{THING}/shadow/name/(?P<shadow>[^/]+)/update",
                FakeCloud._shadow_update)
        self.on(rf"\$aws/things/{THING}/jobs/get", FakeCloud._jobs_get)
        self.on(rf"\$aws/things/{THING}/jobs/{JOB}/get", FakeCloud._job_describe)
        self.on(rf"\$aws/things/{THING}/jobs/{JOB}/update", FakeCloud._job_update)

    def _shadow_update(self, topic, m, payload):
        if payload is None:
            return False
        self.shadow_version += 1
        self.publish(topic + "/accepted", {
            "clientToken": payload.get("clientToken"),
            "state": payload.get("state", {}),
            "metadata": {},
            "version": self.shadow_version,
            "timestamp": now(),
        })
        return True

    def _summary(self, job_id, job):
        return {"jobId": job_id, "executionNumber": job["executionNumber"],
                "versionNumber": job["versionNumber"], "queuedAt": job["queuedAt"],
                "lastUpdatedAt": now()}

    def _jobs_get(self, topic, m, payload):
        with self.lock:
            queued = [self._summary(j, v) for j, v in self.jobs.items() if v["status"] == "QUEUED"]
            running = [self._summary(j, v) for j, v in self.jobs.items()
                       if v["status"] == "IN_PROGRESS"]
        self.publish(topic + "/accepted", {
            "inProgressJobs": running, "queuedJobs": queued, "timestamp": now(),
            "clientToken": (payload or {}).get("clientToken")})
        return True

    def _rejected(self, topic, payload, code, message):
        self.publish(topic + "/rejected", {"code": code, "message": message,
                                           "clientToken": (payload or {}).get("clientToken"),
                                           "timestamp": now()})

    def _job_describe(self, topic, m, payload):
        job_id = m.group("job")
        with self.lock:
            job = self.jobs.get(job_id)
        if job is None:
            self._rejected(topic, payload, "ResourceNotFound", f"job {job_id} not found")
            return True
        self.publish(topic + "/accepted", {
            "execution": {
                "jobId": job_id, "thingName": m.group("thing"), "jobDocument": job["document"],
                "status": job["status"], "statusDetails": job["statusDetails"],
                "queuedAt": job["queuedAt"], "lastUpdatedAt": now(),
                "versionNumber": job["versionNumber"], "executionNumber": job["executionNumber"]},
            "timestamp": now(), "clientToken": (payload or {}).get("clientToken")})
        return True

    def _job_update(self, topic, m, payload):
        job_id = m.group("job")
        with self.lock:
            job = self.jobs.get(job_id)
            if job is not None and payload is not None:
                job["updates"].append(payload)
                job["status"] = payload.get("status", job["status"])
                job["statusDetails"] = payload.get("statusDetails", job["statusDetails"])
                job["versionNumber"] += 1
            self.lock.notify_all()
        if job is None:
            self._rejected(topic, payload, "ResourceNotFound", f"job {job_id} not found")
            return True
        self.publish(topic + "/accepted", {
            "executionState": {"status": job["status"], "statusDetails": job["statusDetails"],
                               "versionNumber": job["versionNumber"]},
            "timestamp": now(), "clientToken": payload.get("clientToken")})
        return True

    # ---- jobs ----

    def add_job(self, job_id, document, status="QUEUED"):
        with self.lock:
            self.jobs[job_id] = {"status": status, "document": document, "executionNumber": 1,
                                 "versionNumber": 1, "statusDetails": {}, "queuedAt": now(),
                                 "updates": []}

    def notify_jobs(self, thing):
        """Publishes the job-change notification with the current job lists."""
        with self.lock:
            queued = [self._summary(j, v) for j, v in self.jobs.items() if v["status"] == "QUEUED"]
            running = [self._summary(j, v) for j, v in self.jobs.items()
                       if v["status"] == "IN_PROGRESS"]
        jobs = {}
        if queued:
            jobs["QUEUED"] = queued
        if running:
            jobs["IN_PROGRESS"] = running
        self.publish(f"$aws/things/{thing}/jobs/notify", {"timestamp": now(), "jobs": jobs})

    def wait_job(self, job_id, predicate, timeout=30):
        """Waits until predicate(job) holds; returns the job."""
        deadline = time.time() + timeout
        with self.lock:
            while True:
                job = self.jobs.get(job_id)
                if job is not None and predicate(job):
                    return job
                left = deadline - time.time()
                if left <= 0:
                    raise TimeoutError(f"job {job_id}: {brief(job)}")
                self.lock.wait(left)

    # ---- transport ----

    def start(self):
        self.client = mqtt.Client(client_id="fake-cloud", clean_session=True,
                                  protocol=mqtt.MQTTv311)
        self.client.tls_set(ca_certs=self.pki.ca, certfile=self.pki.cloud_cert,
                            keyfile=self.pki.cloud_key, tls_version=ssl.PROTOCOL_TLS_CLIENT)
        self.client.on_message = self._on_message
        subscribed = threading.Event()
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe("$aws/#", qos=1)
        self.client.connect(self.host, self.port, keepalive=30)
        self.client.loop_start()
        if not subscribed.wait(10):
            raise TimeoutError("fake cloud could not subscribe")
        return self

    def stop(self):
        if self.client is not None:
            self.client.loop_stop()
            # After a test that killed the broker the socket is dead, and the
            # goodbye can fail in the TLS layer; there is nobody to tell.
            try:
                self.client.disconnect()
            except (OSError, ssl.SSLError):
                pass
            self.client = None

    def publish(self, topic, payload):
        if self.tokenless_replies and re.search(self.tokenless_replies, topic) and \
                isinstance(payload, dict):
            payload = {k: v for k, v in payload.items() if k != "clientToken"}
        text = payload if isinstance(payload, str) else json.dumps(payload)
        self.client.publish(topic, text, qos=1)

    def _on_message(self, client, userdata, msg):
        # Our own replies come back through `$aws/#` too: dropped before
        # anything is done with them (a job document may be 16 MiB).
        if re.search(r"/(accepted|rejected|delta|documents)$", msg.topic) or \
                re.search(r"/jobs/notify(-next)?$", msg.topic):
            return
        text = msg.payload.decode("utf-8", "replace")
        with self.lock:
            self.received.append((msg.topic, text))
            self.lock.notify_all()
        try:
            payload = json.loads(text)
        except ValueError:
            payload = None
        for pattern, handler in list(self.behaviours):
            m = pattern.fullmatch(msg.topic)
            if m and handler(self, msg.topic, m, payload):
                return

    def requests(self, pattern):
        """Recorded requests whose topic fully matches pattern: [(topic, json)]."""
        rx = re.compile(pattern)
        with self.lock:
            out = []
            for topic, text in self.received:
                if rx.fullmatch(topic):
                    try:
                        out.append((topic, json.loads(text)))
                    except ValueError:
                        out.append((topic, text))
            return out

    def wait_requests(self, pattern, count=1, timeout=30):
        deadline = time.time() + timeout
        with self.lock:
            while True:
                rx = re.compile(pattern)
                n = sum(1 for t, _ in self.received if rx.fullmatch(t))
                if n >= count:
                    break
                left = deadline - time.time()
                if left <= 0:
                    raise TimeoutError(f"{n} of {count} requests on {pattern}")
                self.lock.wait(left)
        return self.requests(pattern)
