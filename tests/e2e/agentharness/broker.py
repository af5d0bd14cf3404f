"""A real mosquitto broker with mutual TLS on port 443, and a server that
hangs up on every connection."""

import os
import signal
import socket
import struct
import subprocess
import threading
import time


def wait_port(host, port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on {host}:{port}")


class Broker:
    def __init__(self, pki, directory, address="127.0.0.1", port=443, cert=None, key=None):
        self.pki = pki
        self.dir = str(directory)
        os.makedirs(self.dir, exist_ok=True)
        self.address = address
        self.port = port
        self.cert = cert or pki.server_cert
        self.key = key or pki.server_key
        self.conf = f"{self.dir}/mosquitto.conf"
        self.log = f"{self.dir}/mosquitto.log"
        self.proc = None

    def start(self, own_session=False):
        """own_session: for a broker that is to stay stopped (pause()). In
        the session of its starter, the kernel resumes it (SIGHUP, then
        SIGCONT) once its process group is orphaned, say when the shell
        that started the tests ends."""
        with open(self.conf, "w") as f:
            f.write(f"""user root
per_listener_settings false
allow_anonymous true
persistence false
log_dest file {self.log}
log_type all
connection_messages true
listener {self.port} {self.address}
cafile {self.pki.ca}
certfile {self.cert}
keyfile {self.key}
require_certificate true
""")
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=own_session)
        wait_port(self.address, self.port)
        return self

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, needle, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if needle in self.log_text():
                return
            time.sleep(0.1)
        raise TimeoutError(f"broker log has no {needle!r}:\n{self.log_text()[-3000:]}")

    def pause(self):
        """Stops the broker; returns once it is stopped."""
        self.proc.send_signal(signal.SIGSTOP)
        deadline = time.time() + 10
        while not self.stopped():
            if time.time() > deadline:
                raise TimeoutError("the broker does not stop")
            time.sleep(0.01)

    def stopped(self):
        """True while the broker is stopped (by pause())."""
        try:
            with open(f"/proc/{self.proc.pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "T"
        except OSError:
            return False

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.kill()
            self.proc.wait()
        self.proc = None

    stop = kill


class HangUpServer:
    """Accepts TCP connections and closes each at once, before TLS. With a
    limit it stops listening by itself after that many, so that what a client
    meets next does not depend on when the test gets round to stopping it.
    With reset_after_hello it waits for the client's first bytes and then
    resets the connection, as a peer does that refuses the handshake."""

    def __init__(self, address="127.0.0.1", port=443, limit=None, reset_after_hello=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(16)
        self.accepted = 0
        self.limit = limit
        self.reset_after_hello = reset_after_hello
        self._stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted += 1
            if self.reset_after_hello:
                conn.settimeout(30)
                try:
                    conn.recv(1)
                except OSError:
                    pass
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            if self.accepted == self.limit:
                self.sock.close()
                return

    def stop(self):
        self._stop = True
        self.thread.join()
        self.sock.close()
