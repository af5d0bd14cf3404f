import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from fakedevice import FakeDevice  # noqa: E402


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        # The device tree goes with the test: keep what its servers said, or a
        # failure seen only in CI cannot be told apart from another.
        device = getattr(item, "funcargs", {}).get("device")
        for i, s in enumerate(getattr(device, "servers", [])):
            report.sections.append((f"server {i}", f"exit status: {s.proc.poll()}"))
            for what, read in (("log", s.log), ("stderr", s.stderr)):
                try:
                    text = read()
                except OSError:
                    continue
                if text:
                    report.sections.append((f"server {i} {what}", text[-6000:]))


@pytest.fixture
def device():
    """A fresh fake device; every server started on it is stopped afterwards
    and the tree removed."""
    d = FakeDevice()
    yield d
    d.cleanup()


@pytest.fixture
def server(device):
    """vesk-web with default options on the fake device, on a free port."""
    return device.start()


@pytest.fixture
def client(server):
    return server.client()
