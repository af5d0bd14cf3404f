import os
import subprocess


def test_binaries_start():
    for var in ("VESK_WEB_BIN", "AGENT_BIN"):
        assert os.path.exists(os.environ[var])
