"""`make demo-agent`: zundrel-plovex-agent against a local mosquitto broker
with mutual TLS and the fake cloud of the end-to-end tests, in network and
mount namespaces of its own (the cloud's host name points at 127.0.0.1 there,
and the agent's files are a temporary tree). Shows what the agent sends,
runs one remote command end to end, then stops. Needs root, like the tests.

AGENT_BIN names the agent binary."""

import json
import os
import re
import shutil
import signal
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from agent_jobs import JobsService  # noqa: E402
from agentharness import AgentWorld  # noqa: E402
from agentharness.agent import AGENT_LOG, DEFAULT_CONF, THING  # noqa: E402
from demo_network import SW_VERSIONS  # noqa: E402
from shadowdevice import ShadowDevice  # noqa: E402

UPDATE = rf"\$aws/things/{THING}/shadow/name/heart_beat/update"
COMMAND = "uname -sm; echo hello from the gateway; date -u +%Y-%m-%dT%H:%M:%SZ"


def show(title, payload):
    print(f"\n== {title}", flush=True)
    print(json.dumps(payload, indent=2, ensure_ascii=False), flush=True)


def demo(directory):
    with AgentWorld(directory, conf=DEFAULT_CONF + "allow-exec-command = yes\n",
                    sw_versions=SW_VERSIONS) as world, \
            ShadowDevice(directory) as dev:
        jobs = JobsService(world.cloud, THING)
        dev.start_modem_manager(quality=72, location="440,10,1a2b,1234567,ffff")
        world.start()
        print(f"broker: mosquitto with mutual TLS on {world.broker.address}:{world.broker.port}"
              f" (log {world.broker.log})\nfake cloud: subscribed to $aws/#", flush=True)
        agent = world.start_agent(env=dev.env)
        print(f"agent: {' '.join(agent.args)}", flush=True)
        agent.wait_log(r"Connection completed with return code 0", timeout=60)
        print("agent connected", flush=True)

        updates = world.cloud.wait_requests(UPDATE, count=2, timeout=60)
        for topic, payload in updates[:2]:
            section = next(iter(payload["state"]["reported"]))
            show(f"{section} report on {topic}", payload)

        agent.wait_log(r"start job_handler main loop", timeout=60)
        document = [{"action": {"name": "Run-Command",
                                "input": {"command": COMMAND, "timeout": "10"}}}]
        show("the cloud queues job demo-command and notifies the agent", {"steps": document})
        jobs.add_job("demo-command", document, notify=True)
        job = world.cloud.wait_job("demo-command",
                                   lambda j: j["status"] not in ("QUEUED", "IN_PROGRESS"),
                                   timeout=60)
        for n, update in enumerate(job["updates"], 1):
            show(f"job update {n} from the agent", update)
        print(f"\njob demo-command ended {job['status']}", flush=True)
        print(f"\n== the agent's log ({AGENT_LOG}), last lines", flush=True)
        # Its own lines only, not the reports' bodies it logs over several lines.
        lines = [line for line in agent.log_text().splitlines() if re.match(r"\d{4}-", line)]
        print("\n".join(lines[-12:]), flush=True)
        agent.kill()
        return 0 if job["status"] == "SUCCEEDED" else 1


def interrupt(*_):
    raise KeyboardInterrupt


def main():
    if not os.environ.get("AGENT_BIN"):
        sys.exit("AGENT_BIN must name the agent binary: run `make demo-agent`")
    if os.geteuid() != 0:
        sys.exit("the agent demo needs root (namespaces, port 443 of its own loopback)")
    # Ctrl-C must stop it also when a script started it with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, interrupt)
    directory = tempfile.mkdtemp(prefix="agent-demo-")
    try:
        status = demo(directory)
    except KeyboardInterrupt:
        status = 130
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    print("stopped: agent, fake cloud and broker", flush=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
