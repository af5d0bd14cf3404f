"""The real agent binary in a fake world."""

import os
import re
import signal
import subprocess
import time

from .broker import Broker
from .cloud import FakeCloud
from .namespace import FakeTree, enter_namespaces
from .pki import ENDPOINT, Pki

AGENT_LOG = "/var/log/zundrel-plovex-agent/agent_log"
AGENT_CONF = "/etc/korvane/zundrel-plovex/agent.conf"
AGENT_PID = "/run/zundrel-plovex-agentd.pid"
THING = "thing-1"

DEFAULT_CONF = f"""endpoint = {ENDPOINT}
output-logfile-loglevel = DEBUG
"""


class Agent:
    def __init__(self, args, env, directory, preexec_fn=None):
        self.args = args
        self.stdout_path = f"{directory}/agent.stdout"
        self.stderr_path = f"{directory}/agent.stderr"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(args, stdout=out, stderr=err, env=env,
                                         preexec_fn=preexec_fn)

    @property
    def pid(self):
        return self.proc.pid

    def log_text(self):
        """The agent's log file (older generation first)."""
        text = ""
        for path in (AGENT_LOG + ".1", AGENT_LOG):
            try:
                with open(path, errors="replace") as f:
                    text += f.read()
            except FileNotFoundError:
                pass
        return text

    def stdout(self):
        with open(self.stdout_path, errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def wait_log(self, pattern, timeout=30, count=1):
        """Waits until pattern (a regex) occurs count times in the log file;
        returns the matches."""
        rx = re.compile(pattern)
        deadline = time.time() + timeout
        while True:
            found = rx.findall(self.log_text())
            if len(found) >= count:
                return found
            if self.proc.poll() is not None:
                raise AssertionError(
                    f"agent exited with {self.proc.returncode} before {pattern!r}:\n"
                    f"{self.log_text()[-4000:]}\nstderr:\n{self.stderr()[-4000:]}")
            if time.time() > deadline:
                raise TimeoutError(f"no {pattern!r} in the agent log:\n{self.log_text()[-4000:]}")
            time.sleep(0.1)

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"agent still running:\n{self.log_text()[-4000:]}")

    def running(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()


class AgentWorld:
    """One test's world: fake tree, certificates, broker (not started),
    fake cloud (not started), and the agents it started."""

    def __init__(self, tmp_path, conf=DEFAULT_CONF, sw_versions="base 1.0.0\n"):
        self.dir = str(tmp_path)
        self.conf = conf
        self.sw_versions = sw_versions
        self.agents = []

    def __enter__(self):
        enter_namespaces()
        self.tree = FakeTree(f"{self.dir}/tree").__enter__()
        self.tree.write("/etc/hosts", f"127.0.0.1 localhost\n127.0.0.1 {ENDPOINT}\n")
        if self.conf is not None:
            self.tree.write(AGENT_CONF, self.conf)
        if self.sw_versions is not None:
            self.tree.write("/etc/sw-versions", self.sw_versions)
        self.pki = Pki(f"{self.dir}/pki")
        self.broker = Broker(self.pki, f"{self.dir}/broker")
        self.cloud = FakeCloud(self.pki)
        return self

    def start(self):
        """Broker and fake cloud up."""
        self.broker.start()
        self.cloud.start()
        return self

    def agent_args(self, thing=THING, pkcs11=None, ca_file=True, extra=()):
        args = [os.environ["AGENT_BIN"], "--thing_name", thing]
        if pkcs11 is None:
            args += ["--cert", self.pki.client_cert, "--key", self.pki.client_key]
        else:
            args += ["--pkcs11_lib", pkcs11.module, "--cert", self.pki.client_cert,
                     "--pin", pkcs11.pin, "--key_label", pkcs11.label]
        if ca_file:
            args += ["--ca_file", self.pki.ca]
        return args + list(extra)

    def start_agent(self, args=None, env=None, preexec_fn=None, **kwargs):
        if args is None:
            args = self.agent_args(**kwargs)
        full_env = dict(os.environ)
        full_env.update(env or {})
        agent = Agent(args, full_env, self.dir, preexec_fn)
        self.agents.append(agent)
        return agent

    def __exit__(self, *exc):
        for agent in self.agents:
            agent.kill()
        self.cloud.stop()
        self.broker.kill()
        self.tree.__exit__(*exc)
