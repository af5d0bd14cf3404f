"""Browser jobs through Debian's chromium and npm's playwright-core."""

import json
import subprocess
from pathlib import Path

BROWSER_DIR = Path(__file__).resolve().parent.parent / "browser"


def available():
    return (BROWSER_DIR / "node_modules" / "playwright-core").is_dir() and \
        Path("/usr/bin/chromium").exists()


def run_page(url, actions=(), screenshot=None, timeout_ms=15000, timeout=120, viewport=None):
    """Opens url in a fresh headless chromium (HTTPS errors ignored), runs the
    actions (see browser/run.mjs) and returns a dict with url, title, results,
    console_errors, page_errors and, when something failed, error."""
    job = {"url": url, "actions": list(actions), "timeout_ms": timeout_ms}
    if screenshot:
        job["screenshot"] = str(screenshot)
    if viewport:
        job["viewport"] = list(viewport)
    r = subprocess.run(["node", str(BROWSER_DIR / "run.mjs")], input=json.dumps(job).encode(),
                       capture_output=True, timeout=timeout, cwd=BROWSER_DIR)
    if r.returncode != 0 or not r.stdout.strip():
        raise RuntimeError(f"browser job failed ({r.returncode}): {r.stderr.decode()}")
    return json.loads(r.stdout.decode().strip().splitlines()[-1])
