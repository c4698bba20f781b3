"""Process and measurement helpers shared by the scale benchmark and the
scale-out run: every process started here is remembered and stopped by its
pid, newest first; nothing is ever stopped by name."""

import json
import os
import random
import signal
import socket
import subprocess
import sys
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")

children = []  # every process started here, newest last


def start(cmd, log_path, **kw):
    log = open(log_path, "w")
    err = kw.pop("stderr", subprocess.STDOUT)
    p = subprocess.Popen(cmd, stdout=log, stderr=err, stdin=subprocess.DEVNULL, **kw)
    p.log_path = log_path
    children.append(p)
    return p


def stop(p, sig=signal.SIGTERM, grace=20):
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


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                out[key] = int(rest.split()[0])
    return out


class StallWatch:
    """Measures how late a 100 ms sleep of this process wakes up: when the
    machine itself stalls (other load, no CPU for anyone), every process
    misses its periods, the driver included, and the figures say more about
    the machine than about the driver."""

    def __init__(self):
        import threading
        self.lags = []  # (wall time, seconds late)
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop_flag.is_set():
            t = time.monotonic()
            time.sleep(0.1)
            self.lags.append((time.time(), time.monotonic() - t - 0.1))

    def close(self):
        self.stop_flag.set()
        self.thread.join()

    def between(self, t0, t1):
        """(longest lag, seconds lost to lags over 0.5 s) within [t0, t1)."""
        lags = [lag for at, lag in self.lags if t0 <= at < t1]
        return (max(lags) if lags else 0.0), sum(lag for lag in lags if lag > 0.5)


def percentile(values, q):
    if not values:
        return float("nan")
    v = sorted(values)
    k = min(len(v) - 1, max(0, int(round(q / 100 * (len(v) - 1)))))
    return v[k]


def start_mosquitto(work):
    port = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                "max_queued_messages 100000\n")
        if os.getuid() == 0:
            f.write("user root\n")
    start(["mosquitto", "-c", conf], os.path.join(work, "mosquitto.log"))
    wait_port(port)
    return port


def driver_etc(work, name, service, manager_port, bus, group="", diag_port=None):
    """An etc folder for one driver instance; bus: ("mqtt", port) or ("kafka", bootstraps)."""
    etc = os.path.join(work, name, "etc")
    os.makedirs(etc, exist_ok=True)
    if bus[0] == "mqtt":
        mq = f"mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: {bus[1]}\n"
    else:
        mq = (f"mq:\n  type: kafka\n  kafka:\n    brokers: \"{bus[1]}\"\n    version: 2.8.0\n"
              f"    clientID: {service}\n    groupID: {service}\n")
    if diag_port:
        mq += f"diagnostics:\n  enable: true\n  host: 127.0.0.1\n  port: \"{diag_port}\"\n"
    with open(os.path.join(etc, "config.yaml"), "w") as f:
        f.write(f"""project: bench
serviceId: {service}
groupId: "{group}"
driver:
  id: s7-200-smart
  name: S7-200 SMART
driverGrpc:
  host: 127.0.0.1
  port: {manager_port}
  waitTime: 1s
log:
  format: text
{mq}""")
    return etc + "/"


def start_pushing_manager(build, work, name, config_doc):
    """A manager simulator that pushes config_doc on every start stream that
    opens, so a restarted driver gets its devices back at once."""
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    conf = os.path.join(d, "config.json")
    with open(conf, "w") as f:
        json.dump(config_doc, f)
    log = os.path.join(d, "manager.log")
    p = start([os.path.join(build, "s7-manager-sim"), "--port", "0", "--config", conf], log)
    line = wait_for(log, '"port":', proc=p)
    p.port = json.loads(line[line.index("{"):])["port"]
    return p


def scrape(port, timeout=5):
    """The driver's metrics as {name{labels}: value}."""
    import urllib.request
    out = {}
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=timeout) as r:
        for line in r.read().decode().splitlines():
            if line and not line.startswith("#"):
                key, _, val = line.rpartition(" ")
                try:
                    out[key] = float(val)
                except ValueError:
                    pass
    return out


def slow_share(metrics, family, le):
    """Share (%) of a histogram's observations above the bucket bound le,
    summed over every label set."""
    total = over_le = 0.0
    for key, val in metrics.items():
        if key.startswith(family + "_count"):
            total += val
        elif key.startswith(family + "_bucket") and f'le="{le}"' in key:
            over_le += val
    return (total - over_le) / total * 100 if total else float("nan")


def start_manager(build, work, name, config_doc=None):
    """A manager simulator that pushes config_doc when the harness says go.

    Returns (process, go_file). The scenario first asks for the schema, so its
    reply line tells that the driver's streams are open; the start request is
    sent once go_file exists."""
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    empty = os.path.join(d, "empty.json")
    open(empty, "w").close()
    go = os.path.join(d, "go")
    steps = [{"op": "waitStreams", "count": 7, "timeoutMs": 600000}, {"op": "schema"},
             {"op": "waitFile", "path": go, "timeoutMs": 3600000},
             {"op": "start", "config": config_doc}]
    scen = os.path.join(d, "scenario.json")
    with open(scen, "w") as f:
        json.dump(steps, f)
    log = os.path.join(d, "manager.log")
    p = start([os.path.join(build, "s7-manager-sim"), "--port", "0", "--config", empty, "--scenario", scen], log)
    line = wait_for(log, '"port":', proc=p)
    p.port = json.loads(line[line.index("{"):])["port"]
    p.go = go
    return p


def send_start(manager):
    """Lets the manager send its start request; returns the wall time of the go."""
    t = time.time()
    open(manager.go, "w").close()
    return t
