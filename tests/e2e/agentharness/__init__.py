"""Harness for the agent's end-to-end tests.

Each pytest process enters its own network and mount namespaces once
(`enter_namespaces`), so the broker listens on port 443 of a loopback that
nobody else sees and the agent's paths are a fake tree mounted over the real
ones. `AgentWorld` builds one world per test:

    with AgentWorld(tmp_path) as world:
        world.broker.start()
        world.cloud.start()
        agent = world.start_agent()
        agent.wait_log(r"Connection completed")

Pieces: `Pki` (openssl-made CA, server and client certificates), `Broker`
(a real mosquitto with mutual TLS), `FakeCloud` (paho client on `$aws/#`
answering jobs and shadow requests; add behaviours with `cloud.on(...)`),
`SoftHsm` (a softhsm2 token holding the client key), `Agent` (the real
binary, its log file and exit status).
"""

from .namespace import enter_namespaces, FakeTree
from .pki import Pki, ENDPOINT
from .broker import Broker, HangUpServer
from .cloud import FakeCloud
from .softhsm import SoftHsm
from .agent import Agent, AgentWorld, AGENT_LOG, AGENT_CONF, AGENT_PID

__all__ = [
    "enter_namespaces", "FakeTree", "Pki", "ENDPOINT", "Broker", "HangUpServer",
    "FakeCloud", "SoftHsm", "Agent", "AgentWorld", "AGENT_LOG", "AGENT_CONF", "AGENT_PID",
]
