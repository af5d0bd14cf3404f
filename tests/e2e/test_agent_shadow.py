"""The agent's shadow reports: device information and the heart beat, built
from a fake device's kernel files, tools and ModemManager, as they arrive at
the fake cloud."""

import re
import shutil

import pytest

from agentharness import AgentWorld, ENDPOINT
from shadowdevice import ShadowDevice, DEVICE_ID, run_ahead

UPDATE = r"\$aws/things/thing-1/shadow/name/heart_beat/update"
UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
LOCATION = "440,10,1a2b,1234567,ffff"


@pytest.fixture
def world(tmp_path):
    with AgentWorld(tmp_path) as w, ShadowDevice(tmp_path) as dev:
        w.dev = dev
        yield w


def first_reports(world, agent):
    """The device_info and the heart_beat update requests, in arrival order."""
    updates = world.cloud.wait_requests(UPDATE, count=2, timeout=60)
    assert agent.running()
    return [payload for _, payload in updates[:2]]


def reported(payload, section):
    assert payload["state"]["desired"] is None
    assert list(payload["state"]["reported"]) == [section]
    return payload["state"]["reported"][section]


def test_first_reports_carry_every_section(world):
    world.dev.start_modem_manager(quality=60, location=LOCATION)
    world.start()
    agent = world.start_agent(env=world.dev.env, preexec_fn=run_ahead)
    info_update, beat_update = first_reports(world, agent)

    tokens = [info_update["clientToken"], beat_update["clientToken"]]
    assert all(UUID4.fullmatch(t) for t in tokens) and tokens[0] != tokens[1]

    info = reported(info_update, "device_info")
    assert list(info) == ["version", "device_id", "timestamp", "allow_exec_command",
                          "agent_version", "boot_time"]
    assert info["version"] == "base 1.0.0\n"
    assert info["device_id"] == DEVICE_ID
    assert info["allow_exec_command"] is False
    assert info["agent_version"] == "1.5-r0"
    # /proc/uptime says 100.99 s: whole seconds only.
    assert info["timestamp"] - info["boot_time"] in (100, 101)
    assert world.dev.calls("device-info") == [["-s"]]

    beat = reported(beat_update, "heart_beat")
    assert list(beat) == ["net_ping", "app_available_space", "memory_available_space", "disk_io",
                          "timestamp", "container_status", "cellular_signal_quality",
                          "lte_location", "cpu"]
    # A real echo over a raw socket to the endpoint on loopback, not the tool.
    assert 0 <= beat["net_ping"] < 5_000_000
    assert world.dev.calls("ping") == []
    assert beat["app_available_space"] == 64 * 1024
    assert beat["memory_available_space"] == 311640
    # Boot and general-purpose partitions, partitions and virtual devices are left out.
    assert sorted(beat["disk_io"]) == ["mmcblk0", "sda"]
    assert list(beat["disk_io"]["mmcblk0"]) == ["read", "write"]
    assert beat["disk_io"]["mmcblk0"]["read"] > 0
    assert beat["container_status"] == {"created": 0, "restarting": 0, "running": 1,
                                        "removing": 0, "paused": 0, "exited": 2, "dead": 0}
    assert list(beat["container_status"])[0] == "created"
    assert world.dev.calls("podman") == [["ps", "-a", "--format={{.State}}"]]
    assert beat["cellular_signal_quality"] == 60
    assert beat["lte_location"] == {"MCC": 440, "MNC": 10, "LAC": 0x1a2b, "CID": 0x1234567,
                                    "TAC": 0xffff}
    assert list(beat["lte_location"]) == ["MCC", "MNC", "LAC", "CID", "TAC"]
    assert list(beat["cpu"]) == ["temp", "idle", "user", "system", "interrupt", "other"]
    assert beat["cpu"]["temp"] == 45000

    # The first heart beat goes to the log whole, compact.
    logged = agent.wait_log(r"\[INFO\] (\{\"heart_beat\":.*)")
    assert '"container_status":{"created":0,' in logged[0]


def test_ping_falls_back_to_the_tool_without_raw_sockets(world):
    world.start()
    setpriv = shutil.which("setpriv")
    args = [setpriv, "--bounding-set", "-net_raw", "--"] + world.agent_args()
    agent = world.start_agent(args, env=world.dev.env)
    _, beat_update = first_reports(world, agent)
    beat = reported(beat_update, "heart_beat")
    # The tool's average of 0.123 ms
    assert beat["net_ping"] == 123
    assert world.dev.calls("ping") == [["-c", "1", ENDPOINT]]


@pytest.mark.parametrize("setup,warning", [
    ("no bus", r"\[WARN\] Failed to open connection to system message bus: "),
    ("bus without modem", None),
    ("odd modem", r"\[WARN\] Location reply variant was not a string: 117"),
])
def test_no_cellular_values_without_a_usable_modem(world, setup, warning):
    if setup == "bus without modem":
        world.dev.start_bus()
    elif setup == "odd modem":
        # Quality 0 means no signal; a location must be text.
        world.dev.start_modem_manager(quality=0, location=LOCATION, location_as_number=True)
    world.start()
    agent = world.start_agent(env=world.dev.env, preexec_fn=run_ahead)
    _, beat_update = first_reports(world, agent)
    beat = reported(beat_update, "heart_beat")
    assert "cellular_signal_quality" not in beat
    assert "lte_location" not in beat
    log = agent.log_text()
    if warning:
        assert re.search(warning, log)
    else:
        # An absent ModemManager is an ordinary state: nothing to warn about.
        assert not re.search(r"message bus|Signal quality|Location reply", log)


def test_rejected_update_is_logged_and_reports_go_on(world):
    def reject(cloud, topic, m, payload):
        cloud.publish(topic + "/rejected", {"code": 413, "message": "Payload too large",
                                            "clientToken": payload["clientToken"]})
        return True

    world.cloud.on(UPDATE, reject)
    world.start()
    agent = world.start_agent(env=world.dev.env)
    first_reports(world, agent)
    agent.wait_log(r"\[WARN\] Update of shadow state failed with message Payload too large "
                   r"and code 413\.", count=2)
    assert agent.running()


@pytest.mark.parametrize("reply,member", [("accepted", "state"), ("rejected", "message")])
def test_reply_nested_too_deep_is_ignored(world, reply, member):
    world.start()
    agent = world.start_agent(env=world.dev.env)
    first_reports(world, agent)
    topic = "$aws/things/thing-1/shadow/name/heart_beat/update"
    # Without a client token a reply cannot be told apart from ours. Written
    # out by hand: Python's own writer recurses.
    deep = "[" * 1_000_000 + "]" * 1_000_000
    world.cloud.publish(f"{topic}/{reply}", f'{{"code":400,"{member}":{deep}}}')
    # Replies are handled in order: this one shows the deep one was got over.
    world.cloud.publish(f"{topic}/rejected", {"code": 400, "message": "after the deep one"})
    agent.wait_log(r"\[WARN\] Update of shadow state failed with message after the deep one "
                   r"and code 400\.")
    assert re.search(rf"\[WARN\] Ignoring a reply on .*/update/{reply} that is not", agent.log_text())
    assert agent.running()
