"""Private network and mount namespaces, and the fake device tree."""

import ctypes
import os
import subprocess

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MS_BIND = 4096

_libc = ctypes.CDLL(None, use_errno=True)
_entered = False


def _check(rc, what):
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def mount(source, target, fstype=None, flags=0, data=None):
    _check(_libc.mount(source.encode() if source else None, target.encode(),
                       fstype.encode() if fstype else None, ctypes.c_ulong(flags),
                       data.encode() if data else None), f"mount {target}")


def umount(target):
    _check(_libc.umount2(target.encode(), 2), f"umount {target}")  # MNT_DETACH


def enter_namespaces():
    """Moves this (single-threaded) process into fresh network and mount
    namespaces; children inherit them. Safe to call more than once."""
    global _entered
    if _entered:
        return
    _check(_libc.unshare(CLONE_NEWNS | CLONE_NEWNET), "unshare")
    mount(None, "/", flags=MS_REC | MS_PRIVATE)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    _entered = True


class FakeTree:
    """Writable overlays over /etc, and fresh directories over /run and
    /var/log, for one test. `path("/etc/x")` is where the agent sees it."""

    def __init__(self, root):
        self.root = str(root)
        self.mounts = []

    def __enter__(self):
        scratch = os.path.join(self.root, "scratch")
        os.makedirs(scratch, exist_ok=True)
        # overlayfs needs its upper layer on a file system it accepts.
        mount("tmpfs", scratch, "tmpfs", data="mode=0755")
        self.mounts.append(scratch)
        os.makedirs(f"{scratch}/etc-upper")
        os.makedirs(f"{scratch}/etc-work")
        mount("overlay", "/etc", "overlay",
              data=f"lowerdir=/etc,upperdir={scratch}/etc-upper,workdir={scratch}/etc-work")
        self.mounts.append("/etc")
        for target in ("/run", "/var/log"):
            mount("tmpfs", target, "tmpfs", data="mode=0755")
            self.mounts.append(target)
        for d in ("/etc/korvane/zundrel-plovex", "/var/log/zundrel-plovex-agent",
                  "/var/log/swupdate"):
            os.makedirs(d, exist_ok=True)
        return self

    def write(self, path, text, mode=0o644):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def __exit__(self, *exc):
        for target in reversed(self.mounts):
            try:
                umount(target)
            except OSError:
                pass
        self.mounts = []
