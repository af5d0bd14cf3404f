"""A softhsm2 token holding the agent's client key."""

import os
import subprocess

MODULE = "/usr/lib/softhsm/libsofthsm2.so"


class SoftHsm:
    def __init__(self, directory, key_pem, pin="735912", label="agent-key", token="plovex"):
        self.dir = str(directory)
        self.pin = pin
        self.label = label
        self.module = MODULE
        tokens = f"{self.dir}/tokens"
        os.makedirs(tokens, exist_ok=True)
        self.conf = f"{self.dir}/softhsm2.conf"
        with open(self.conf, "w") as f:
            f.write(f"directories.tokendir = {tokens}\nobjectstore.backend = file\n"
                    "log.level = ERROR\n")
        self.env = {"SOFTHSM2_CONF": self.conf}
        env = dict(os.environ, **self.env)
        pk8 = f"{self.dir}/key.pk8"
        subprocess.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key_pem, "-out", pk8],
                       check=True, capture_output=True)
        subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", token,
                        "--pin", pin, "--so-pin", "246810"], check=True, capture_output=True,
                       env=env)
        subprocess.run(["softhsm2-util", "--import", pk8, "--token", token, "--label", label,
                        "--id", "01", "--pin", pin], check=True, capture_output=True, env=env)
        os.remove(pk8)
