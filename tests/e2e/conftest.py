import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from fakedevice import FakeDevice  # noqa: E402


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
