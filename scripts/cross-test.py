#!/usr/bin/python3
"""Checks the 32-bit ARM build under qemu-user: the server starts, the stripped
daemons fit the device, and both unit-test binaries pass.

Usage: cross-test.py [build directory, default build/armhf]

The unit tests run in parallel shards: they spend their time waiting, not
computing, so a two-core machine runs many at once.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

QEMU = "qemu-arm-static"
STRIP = "arm-linux-gnueabihf-strip"
SERVER_LIMIT = 5 * 1024 * 1024 // 2  # 2.5 MiB
SHARDS = 4
# Suites that give child processes and connections short windows of real
# time: under emulation they need the CPU when they ask for it, so they run
# after the shards, one binary's share at a time beside the other's.
ALONE = {
    "vesk-web-tests": "RunCommand*:RunCommandStream*",
    "agent-tests": "RunCommand*:MqttClient*",
}
# Tests that cannot run under qemu-user: the agent starts its output keeper
# by executing /proc/self/exe, which under emulation is the emulator itself,
# and without a binfmt handler the kernel cannot run the ARM binary anyway;
# qemu passes every TCP socket option as an int, so TCP_INFO comes back 4
# bytes long and the room-maker cannot see how long a client has been silent.
EMULATION_SKIP = {
    "agent-tests": "RunCommand.UpdateToolOutputReadsAsAPipesWould",
    "vesk-web-tests": "MakeRoom.ABodyHeldBackIsNotWaitingOnItsClient:"
                      "MakeRoom.ABodyThatHardlyMovesWaitsOnItsClientOnceItsGraceHasPassed:"
                      "MakeRoom.AnAnswerHeldBackWithItsSocketUnreadWaitsOnItsClient",
}
TEST_TIMEOUT = 900


def default_reserved_signals():
    """Sets host signals 32 and 33 back to their default action.

    GNU make starts its commands with them ignored, and an ignored signal stays
    ignored across exec. qemu runs the guest's real-time signals on host ones,
    and a guest program cannot take back a host signal that it inherited as
    ignored (on the device nothing ignores them). The C library refuses these
    two numbers to sigaction(), so this asks the kernel directly."""
    import ctypes
    import platform
    numbers = {"x86_64": 13, "aarch64": 134}  # rt_sigaction
    number = numbers.get(platform.machine())
    if number is None:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    act = ctypes.create_string_buffer(64)  # struct kernel_sigaction, all zero: SIG_DFL
    for sig in (32, 33):
        libc.syscall(number, sig, act, None, 8)


def emulator_env():
    env = dict(os.environ)
    # The cross toolchain's own loader and libc under /usr/arm-linux-gnueabihf
    # do not pair with the multiarch ones the binaries link: qemu must find the
    # loader at its usual path, as the device does.
    env.pop("QEMU_LD_PREFIX", None)
    return env


def wrapper(build, binary):
    """A host script that runs `binary` under qemu with itself as argv[0].

    A threadsafe death test re-executes argv[0]; without a binfmt handler the
    kernel cannot run an ARM file, but it can run this script, which puts the
    child back under qemu. No binfmt registration is needed."""
    path = os.path.join(build, "qemu-run", os.path.basename(binary))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\nexec {QEMU} -0 "$0" {binary} "$@"\n')
    os.chmod(path, 0o755)
    return path


def check_server_starts(build):
    server = os.path.join(build, "vesk-web", "vesk-web")
    r = subprocess.run([QEMU, server, "--help"], env=emulator_env(), capture_output=True,
                       text=True, timeout=120)
    if r.returncode != 0 or "Usage" not in r.stdout + r.stderr:
        print(r.stdout, r.stderr, sep="\n")
        sys.exit(f"vesk-web --help under qemu: exit status {r.returncode}")
    print("vesk-web --help under qemu: ok")


def check_sizes(build):
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        for binary, limit in (("vesk-web/vesk-web", SERVER_LIMIT),
                              ("agent/zundrel-plovex-agent", None)):
            stripped = os.path.join(tmp, "stripped")
            subprocess.run([STRIP, "-o", stripped, os.path.join(build, binary)], check=True)
            size = os.path.getsize(stripped)
            verdict = ""
            if limit is not None:
                verdict = f" (limit {limit} bytes)"
                if size > limit:
                    failed = True
                    verdict += ": TOO LARGE"
            print(f"{os.path.basename(binary)} stripped: {size} bytes, "
                  f"{size / 1048576:.2f} MiB{verdict}")
    if failed:
        sys.exit("the armhf server is larger than the device allows")


def run_one(binary, run_as, log_dir, index=None, only=None):
    env = emulator_env()
    name = os.path.basename(binary)
    args = [QEMU, "-0", run_as, binary, "--gtest_color=no"]
    if index is None:
        label = f"{name} {only}"
        skip = EMULATION_SKIP.get(name)
        args.append(f"--gtest_filter={only}" + (f"-{skip}" if skip else ""))
        log = os.path.join(log_dir, f"{name}.alone.log")
    else:
        label = f"{name} shard {index + 1}/{SHARDS}"
        env["GTEST_TOTAL_SHARDS"] = str(SHARDS)
        env["GTEST_SHARD_INDEX"] = str(index)
        skip = EMULATION_SKIP.get(name)
        args.append(f"--gtest_filter=-{ALONE[name]}" + (f":{skip}" if skip else ""))
        log = os.path.join(log_dir, f"{name}.{index}.log")
    start = time.monotonic()
    with open(log, "w") as out:
        try:
            code = subprocess.run(args, env=env, stdout=out, stderr=subprocess.STDOUT,
                                  timeout=TEST_TIMEOUT).returncode
        except subprocess.TimeoutExpired:
            out.write(f"\ntimed out after {TEST_TIMEOUT} s\n")
            code = -1
    return label, code, time.monotonic() - start, log


def run_all(jobs):
    failed = []
    with ThreadPoolExecutor(max_workers=len(jobs)) as pool:
        for label, code, seconds, log in pool.map(lambda j: run_one(*j), jobs):
            print(f"{label}: {'ok' if code == 0 else f'FAILED ({code})'} in {seconds:.0f} s",
                  flush=True)
            if code != 0:
                failed.append((label, log))
    return failed


def run_unit_tests(build):
    binaries = [os.path.abspath(os.path.join(build, p))
                for p in ("vesk-web/vesk-web-tests", "agent/agent-tests")]
    log_dir = os.path.join(build, "qemu-logs")
    shutil.rmtree(log_dir, ignore_errors=True)
    os.makedirs(log_dir)
    wrappers = {b: wrapper(build, b) for b in binaries}
    failed = run_all([(b, wrappers[b], log_dir, i) for b in binaries for i in range(SHARDS)])
    failed += run_all([(b, wrappers[b], log_dir, None, ALONE[os.path.basename(b)])
                       for b in binaries])
    for label, log in failed:
        print(f"\n===== {label}: {log}")
        with open(log) as f:
            print(f.read()[-20000:])
    if failed:
        sys.exit(f"{len(failed)} unit-test run(s) failed under qemu")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/armhf"
    default_reserved_signals()
    check_server_starts(build)
    check_sizes(build)
    run_unit_tests(build)


if __name__ == "__main__":
    main()
