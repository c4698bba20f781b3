#!/usr/bin/env python3
"""One page kept open in headless Chromium, driven over the DevTools protocol
(--remote-debugging-pipe), for tests that watch the same document change.

    page_session.py --chromium PATH [--log FILE]

Reads one JSON command per line on stdin and answers each with one JSON line
on stdout: {"ok": true, ...} or {"ok": false, "error": "..."}. Every answer
also carries "navigations", the main frame's navigations since the last
"open", and "exceptions", the script errors the page threw since then.

    {"op": "open", "url": URL}                   navigate and wait for the load
    {"op": "viewport", "width": W, "height": H, "mobile": false}
    {"op": "eval", "expr": JS}                   {"value": ...}
    {"op": "wait", "expr": JS, "timeout": S}     until JS is truthy: {"value": ...}
    {"op": "screenshot", "path": FILE}           the viewport as PNG
    {"op": "quit"}

Chromium ends with this script: at "quit", at the end of stdin, at SIGTERM,
and (through the parent-death signal) if the script itself is killed.
"""

import argparse
import base64
import ctypes
import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

CALL_TIMEOUT_S = 60


class DevTools:
    """The browser end of --remote-debugging-pipe: Chromium reads commands on
    its fd 3 and writes answers and events on its fd 4, each message a JSON
    text ended by a NUL byte."""

    def __init__(self, chromium, log):
        self.profile = tempfile.mkdtemp(prefix="page-session-")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-default-apps", "--mute-audio", "--hide-scrollbars",
                 # Nothing but the driver on loopback: a page that needed another
                 # host would not render.
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                 "--remote-debugging-pipe", "--user-data-dir=" + self.profile]
        # The sandbox refuses to start as root; users are not root.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.append("--no-sandbox")

        def in_child():
            # Above the numbers they are moved to, so neither overwrites the other.
            r = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 10)
            w = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 10)
            os.dup2(r, 3)
            os.dup2(w, 4)
            ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG

        self.proc = subprocess.Popen([chromium] + flags + ["about:blank"], stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=log, pass_fds=(3, 4), preexec_fn=in_child)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.lock = threading.Condition()
        self.answers = {}
        self.next_id = 0
        self.closed = False
        self.navigations = 0
        self.loads = 0
        self.exceptions = []
        self.session = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self.from_browser, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            pending += chunk
            while b"\0" in pending:
                text, pending = pending.split(b"\0", 1)
                self._dispatch(json.loads(text))
        with self.lock:
            self.closed = True
            self.lock.notify_all()

    def _dispatch(self, msg):
        with self.lock:
            if "id" in msg:
                self.answers[msg["id"]] = msg
            elif msg.get("sessionId") == self.session:
                method, params = msg.get("method"), msg.get("params", {})
                if method == "Page.frameNavigated" and not params.get("frame", {}).get("parentId"):
                    self.navigations += 1
                elif method == "Page.loadEventFired":
                    self.loads += 1
                elif method == "Runtime.exceptionThrown":
                    details = params.get("exceptionDetails", {})
                    self.exceptions.append(details.get("exception", {}).get("description") or details.get("text"))
            self.lock.notify_all()

    def call(self, method, params=None, session=True):
        with self.lock:
            self.next_id += 1
            mid = self.next_id
        msg = {"id": mid, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + CALL_TIMEOUT_S
        with self.lock:
            while mid not in self.answers:
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    raise RuntimeError(f"{method}: no answer from chromium")
                self.lock.wait(left)
            answer = self.answers.pop(mid)
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error'].get('message')}")
        return answer.get("result", {})

    def attach(self):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        self.call("Page.enable")
        self.call("Runtime.enable")

    def wait_load(self, loads_before, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while self.loads <= loads_before:
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    raise RuntimeError("the page did not load")
                self.lock.wait(left)

    def close(self):
        try:
            if not self.closed:
                self.call("Browser.close", session=False)
        except (RuntimeError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


def evaluate(dt, expr):
    r = dt.call("Runtime.evaluate", {"expression": expr, "returnByValue": True, "awaitPromise": True})
    if "exceptionDetails" in r:
        raise RuntimeError("eval: " + (r["exceptionDetails"].get("exception", {}).get("description")
                                       or r["exceptionDetails"].get("text", "exception")))
    return r.get("result", {}).get("value")


def handle(dt, cmd):
    op = cmd.get("op")
    if op == "open":
        with dt.lock:
            loads = dt.loads
        dt.call("Page.navigate", {"url": cmd["url"]})
        dt.wait_load(loads, cmd.get("timeout", CALL_TIMEOUT_S))
        with dt.lock:
            dt.navigations = 0
            dt.exceptions = []
        return {}
    if op == "viewport":
        dt.call("Emulation.setDeviceMetricsOverride",
                {"width": cmd["width"], "height": cmd["height"], "deviceScaleFactor": 1,
                 "mobile": bool(cmd.get("mobile", False))})
        return {}
    if op == "eval":
        return {"value": evaluate(dt, cmd["expr"])}
    if op == "wait":
        deadline = time.monotonic() + cmd.get("timeout", 60)
        while True:
            value = evaluate(dt, cmd["expr"])
            if value:
                return {"value": value}
            if time.monotonic() > deadline:
                return {"ok": False, "error": "timed out", "value": value}
            time.sleep(0.1)
    if op == "screenshot":
        png = base64.b64decode(dt.call("Page.captureScreenshot", {"format": "png"})["data"])
        with open(cmd["path"], "wb") as f:
            f.write(png)
        return {"bytes": len(png)}
    raise RuntimeError(f"unknown op {op!r}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--chromium", default=shutil.which("chromium"))
    ap.add_argument("--log", default=os.devnull)
    a = ap.parse_args()
    if not a.chromium:
        print(json.dumps({"ok": False, "error": "chromium not found on PATH"}), flush=True)
        return 1
    log = open(a.log, "ab")
    dt = DevTools(a.chromium, log)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        dt.attach()
        print(json.dumps({"ok": True, "ready": True}), flush=True)
        for line in sys.stdin:
            cmd = json.loads(line)
            if cmd.get("op") == "quit":
                break
            try:
                answer = {"ok": True}
                answer.update(handle(dt, cmd))
            except (RuntimeError, OSError, KeyError) as e:
                answer = {"ok": False, "error": str(e)}
            with dt.lock:
                answer["navigations"] = dt.navigations
                answer["exceptions"] = list(dt.exceptions)
            print(json.dumps(answer), flush=True)
    except (RuntimeError, OSError) as e:
        print(json.dumps({"ok": False, "error": str(e)}), flush=True)
        return 1
    finally:
        dt.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
