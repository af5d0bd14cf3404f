"""Helper scripts as the running server starts them: the server itself
ignores SIGPIPE, its children start with default signals and none of its
descriptors."""

import os
import re

SIGPIPE_BIT = 1 << (13 - 1)


def status_masks(text):
    return {k: int(v, 16) for k, v in re.findall(r"^(Sig(?:Ign|Blk)):\s*([0-9a-f]+)$", text, re.M)}


def test_helper_starts_clean_while_the_server_ignores_sigpipe(device, tmp_path):
    state = device.state
    script = tmp_path / "get_pw_hash.sh"
    script.write_text(
        "#!/bin/sh\n"
        # Read by the shell itself: while it waits for a child of its own,
        # the shell blocks every signal for a moment.
        f"while IFS= read -r line; do printf '%s\\n' \"$line\"; done"
        f" < /proc/$$/status > {state}/helper-status\n"
        f"ls /proc/self/fd > {state}/helper-fds\n"
        "echo '!'\n")
    device.install_script("get_pw_hash.sh", script)
    server = device.start()
    server.client().post("/login", form={"password": "x"})

    masks = status_masks(open(f"{state}/helper-status").read())
    assert masks == {"SigIgn": 0, "SigBlk": 0}
    # 0-2, and 3: the directory ls itself reads (its stdout is the file).
    assert open(f"{state}/helper-fds").read().split() == ["0", "1", "2", "3"]

    server_masks = status_masks(open(f"/proc/{server.proc.pid}/status").read())
    assert server_masks["SigIgn"] & SIGPIPE_BIT
    assert server.proc.poll() is None
