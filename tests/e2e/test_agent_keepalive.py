"""A broker that stops answering: the keep-alive (120 s) runs out, the
connection reports the time-out, which the agent tolerates, and the
connection comes back by itself. Takes a little over two minutes."""

import time

from agentharness import AgentWorld


def test_time_out_of_a_silent_broker_is_tolerated_and_reconnected(tmp_path):
    with AgentWorld(tmp_path) as world:
        # In a session of its own: a broker stopped in the test's session is
        # resumed by the kernel should the session's leader end meanwhile.
        world.broker.start(own_session=True)
        world.cloud.start()
        iot_log = tmp_path / "iot.log"
        agent = world.start_agent(extra=["--verbosity", "Info", "--log_file", str(iot_log)])
        world.cloud.wait_requests(r"\$aws/things/thing-1/shadow/name/heart_beat/update")
        world.broker.wait_log("as thing-1")
        world.broker.pause()
        # The time-out comes 125 s after the broker's last word at the
        # latest (keep-alive, ping time-out, slack), by the agent's clock:
        # the machine's load hardly delays it.
        deadline = time.time() + 200
        while "AWS_ERROR_MQTT_TIMEOUT" not in iot_log.read_text():
            assert agent.running(), agent.log_text()[-3000:]
            assert world.broker.stopped(), "the broker was resumed before the time-out"
            assert time.time() < deadline, iot_log.read_text()[-3000:]
            time.sleep(1)
        world.broker.resume()
        # The agent reconnects with its own session and keeps running.
        deadline = time.time() + 60
        while world.broker.log_text().count("as thing-1") < 2:
            assert time.time() < deadline, world.broker.log_text()[-3000:]
            time.sleep(0.5)
        time.sleep(2)
        assert agent.running()
        assert "exit when connnection interrupted" not in agent.log_text()
        text = iot_log.read_text()
        assert "connection lost: AWS_ERROR_MQTT_TIMEOUT" in text
        # The wait before the reconnect, in seconds.
        assert "reconnecting in 1 s" in text
