#!/usr/bin/python3
# Recording stub installed under the name of a helper script or system tool.
# Appends {name, argv, args, stdin, time} to calls.jsonl in the state
# directory, then replays what the test configured for this name in
# stubs/<name>.json: the first rule whose "args" (exact list) or "match"
# (regex searched in the space-joined arguments) fits, else "default".
# A rule holds stdout, stderr, exit, delay (seconds before any output),
# steps (a list of {"stdout"|"stderr": text}, {"sleep": seconds} and
# {"wait_file": path}, which waits until that file exists) and
# signal (the stub kills itself with it at the end). A rule with "exec": true
# records the call without reading stdin and then runs its arguments as a
# command (the fake doas).
import fcntl
import json
import os
import re
import signal
import sys
import time

STATE = "@STATE@"


def main():
    name = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    try:
        config = json.load(open(os.path.join(STATE, "stubs", name + ".json")))
    except FileNotFoundError:
        config = {}
    rule = config.get("default", {})
    for r in config.get("rules", []):
        if "args" in r and r["args"] != args:
            continue
        if "match" in r and not re.search(r["match"], " ".join(args)):
            continue
        rule = r
        break

    data = b""
    if rule.get("read_stdin", True) and not rule.get("exec"):
        try:
            data = sys.stdin.buffer.read()
        except (OSError, ValueError, AttributeError):
            data = b""
    record = {
        "name": name,
        "argv": [sys.argv[0]] + args,
        "args": args,
        "stdin": data.decode("utf-8", "replace"),
        "time": time.time(),
        "pid": os.getpid(),
    }
    with open(os.path.join(STATE, "calls.jsonl"), "a") as log:
        fcntl.flock(log, fcntl.LOCK_EX)
        log.write(json.dumps(record) + "\n")
        log.flush()
        fcntl.flock(log, fcntl.LOCK_UN)

    if rule.get("exec"):
        if not args:
            sys.exit(1)
        os.execvp(args[0], args)
    if rule.get("delay"):
        time.sleep(rule["delay"])
    out, err = sys.stdout.buffer, sys.stderr.buffer
    try:
        for step in rule.get("steps", []):
            if "sleep" in step:
                time.sleep(step["sleep"])
            if "wait_file" in step:
                # Lets a test hold the script at a point until it has seen
                # what came before; gives up after a minute.
                deadline = time.time() + step.get("timeout", 60)
                while not os.path.exists(step["wait_file"]) and time.time() < deadline:
                    time.sleep(0.05)
            if "stdout" in step:
                out.write(step["stdout"].encode())
                out.flush()
            if "stderr" in step:
                err.write(step["stderr"].encode())
                err.flush()
        if rule.get("stdout"):
            out.write(rule["stdout"].encode())
            out.flush()
        if rule.get("stderr"):
            err.write(rule["stderr"].encode())
            err.flush()
    except BrokenPipeError:
        os._exit(141)
    if rule.get("signal"):
        os.kill(os.getpid(), rule["signal"])
    sys.exit(rule.get("exit", 0))


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main()
