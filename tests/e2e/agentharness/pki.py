"""Certificates for one test world, made with the openssl command."""

import os
import subprocess

ENDPOINT = "a1b2c3-ats.iot.plovex.test"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Pki:
    """CA, server certificate for ENDPOINT, the agent's client certificate and
    the fake cloud's client certificate, all EC P-256."""

    def __init__(self, directory, host=ENDPOINT):
        self.dir = str(directory)
        os.makedirs(self.dir, exist_ok=True)
        d = self.dir
        self.ca = f"{d}/ca.pem"
        self.ca_key = f"{d}/ca.key"
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", self.ca_key, "-out", self.ca, "-days", "2",
                 "-subj", "/CN=Plovex Test CA", cwd=d)
        self.server_cert, self.server_key = self._issue("server", host, san=f"DNS:{host}")
        self.client_cert, self.client_key = self._issue("client", "thing-1")
        self.cloud_cert, self.cloud_key = self._issue("cloud", "fake-cloud")
        # Another CA, for a server the agent must not trust.
        self.other_ca = f"{d}/other-ca.pem"
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", f"{d}/other-ca.key", "-out", self.other_ca, "-days", "2",
                 "-subj", "/CN=Other CA", cwd=d)

    def _issue(self, name, cn, san=None):
        d = self.dir
        key, csr, cert = f"{d}/{name}.key", f"{d}/{name}.csr", f"{d}/{name}.pem"
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", key, "-out", csr, "-subj", f"/CN={cn}", cwd=d)
        args = ["x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.ca_key,
                "-CAcreateserial", "-out", cert, "-days", "2"]
        if san:
            ext = f"{d}/{name}.ext"
            with open(ext, "w") as f:
                f.write(f"subjectAltName={san}\n")
            args += ["-extfile", ext]
        _openssl(*args, cwd=d)
        return cert, key

    def issue_server(self, name, host):
        """A server certificate for another host name, from the same CA."""
        return self._issue(name, host, san=f"DNS:{host}")
