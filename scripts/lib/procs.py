"""Process helpers of the soak, benchmark and scale harnesses: every process
started here is remembered and stopped by its pid, newest first; nothing is
ever stopped by name."""

import os
import random
import signal
import socket
import subprocess
import sys
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")

children = []  # every process started here, newest last


def start(cmd, log, **kw):
    """Starts cmd with its output in log (a path, or a file open for writing)."""
    log_path = log if isinstance(log, str) else getattr(log, "name", None)
    out = open(log, "w") if isinstance(log, str) else log
    err = kw.pop("stderr", subprocess.STDOUT)
    p = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL, **kw)
    p.log_path = log_path
    children.append(p)
    return p


def stop(p, sig=signal.SIGTERM, grace=20):
    if p is None:
        return
    if p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(grace)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    if p in children:
        children.remove(p)


def stop_all(*_):
    for p in reversed(list(children)):
        stop(p)


def on_signal(sig, _frame):
    stop_all()
    sys.exit(128 + sig)


def install_signal_handlers():
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_range(n, tries=200):
    """First port of n consecutive loopback ports that were free a moment ago."""
    for _ in range(tries):
        first = random.randint(20000, 60000 - n)
        ok = True
        for p in range(first, first + n):
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    s.bind(("127.0.0.1", p))
                except OSError:
                    ok = False
                    break
        if ok:
            return first
    raise RuntimeError(f"no {n} consecutive free ports")


def wait_for(path, text, timeout=60, proc=None, count=1):
    """The count-th line of the file that holds text."""
    end = time.time() + timeout
    while time.time() < end:
        try:
            with open(path, errors="replace") as f:
                hits = [line for line in f if text in line]
            if len(hits) >= count:
                return hits[count - 1]
        except FileNotFoundError:
            pass
        if proc is not None and proc.poll() is not None:
            break
        time.sleep(0.05)
    tail = ""
    if os.path.exists(path):
        with open(path, errors="replace") as f:
            tail = f.read()[-3000:]
    raise RuntimeError(f"no '{text}' in {path}:\n{tail}")


def wait_port(port, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    raise RuntimeError(f"nothing listens on port {port}")


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def proc_cpu_ns(pid):
    """CPU time of the live threads in seconds, from the scheduler's
    nanosecond counters: a clock tick is too coarse for a lightly loaded
    process. Threads that ended between two readings are not counted."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError, ValueError, IndexError):
            pass
    return total / 1e9
