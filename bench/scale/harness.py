"""Measurement and peer helpers shared by the scale benchmark and the
scale-out run, over the process helpers of scripts/lib/procs.py."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib"))

from procs import (CLK_TCK, children, free_port, free_range, install_signal_handlers, on_signal,  # noqa: F401
                   proc_cpu, proc_cpu_ns, start, stop, stop_all, wait_for, wait_port)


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
