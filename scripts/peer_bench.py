#!/usr/bin/env python3
"""Runs the driver and a Node-RED peer one after the other against s7-plcsim
and compares their cost per published tag value. Started by peer-bench.sh,
which builds our binaries and installs the peer; see there for the options."""

import argparse
import json
import math
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
RECORD = 7  # bytes per tag record: INT at +0, REAL at +2, BOOL at +6

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from procs import children, free_port, on_signal, start, stop, stop_all, wait_for, wait_port  # noqa: E402


# ---- the PLC memory and what each tag must read ----

def records(n):
    """Records needed for n tags: each record holds three tags."""
    return (n + 2) // 3


def tag_list(n):
    """The n tags in order i0, r0, b0, i1, ...: (name, kind, record)."""
    out = []
    for k in range(records(n)):
        for kind in ("i", "r", "b"):
            if len(out) < n:
                out.append((f"{kind}{k}", kind, k))
    return out


def expected(n):
    """Values per record: INT, REAL (as its float32) and BOOL of record k."""
    vals = []
    m = records(n)
    for k in range(m):
        i = (k * 37 - 20000) % 65536 - 32768
        r = struct.unpack(">f", struct.pack(">f", (k - m / 2) * 0.37 + 0.1))[0]
        b = k % 3 == 0
        vals.append((i, r, b))
    return vals


def memory_yaml(n, vals):
    mem = bytearray(records(n) * RECORD)
    for k, (i, r, b) in enumerate(vals):
        base = k * RECORD
        mem[base:base + 2] = struct.pack(">h", i)
        mem[base + 2:base + 6] = struct.pack(">f", r)
        if b:
            mem[base + 6] |= 1 << (k % 8)
    size = max(20480, len(mem))
    return f"sizes:\n  v: {size}\nv:\n  0: \"{mem.hex(' ')}\"\n"


def check_values(n, vals, fields, kind):
    """Every value of one message against the memory; returns the mismatches."""
    bad = []
    for name, tk, k in tag_list(n):
        i, r, b = vals[k]
        got = fields.get(name)
        if tk == "i" and (got is None or int(got) != i):
            bad.append(f"{name}={got} want {i}")
        elif tk == "r" and (got is None or struct.unpack(">f", struct.pack(">f", float(got)))[0] != r):
            bad.append(f"{name}={got} want {r}")
        elif tk == "b":
            want_b = (1 if b else 0) if kind.startswith("ours") else b
            if got is None or got != want_b or type(got) is not type(want_b):
                bad.append(f"{name}={got!r} want {want_b!r}")
    if len(fields) != n:
        bad.append(f"{len(fields)} values in the message, want {n}")
    return bad


# ---- /proc figures ----

def proc_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    # fields[0] is field 3 (state): minflt is field 10, utime 14, stime 15.
    return {"minflt": int(fields[7]), "cpu": (int(fields[11]) + int(fields[12])) / CLK_TCK}


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(rest.split()[0])  # kB
    return out


def plc_reads(plc, log_path):
    """Read requests so far, from the simulator's statistics line."""
    with open(log_path, errors="replace") as f:
        before = sum(1 for line in f if '"event":"stats"' in line)
    plc.send_signal(signal.SIGUSR1)
    end = time.time() + 10
    while time.time() < end:
        with open(log_path, errors="replace") as f:
            lines = [line for line in f if '"event":"stats"' in line]
        if len(lines) > before:
            return json.loads(lines[-1])["read"]
        time.sleep(0.05)
    raise RuntimeError("the PLC simulator printed no statistics")


class Counter:
    """Counts the messages of one topic through mosquitto_sub, by arrival time."""

    def __init__(self, work, name, port, topic):
        self.path = os.path.join(work, f"{name}.count")
        self.log = open(self.path, "w")
        self.proc = start(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-F", "%U %l"],
                          self.log)

    def count_between(self, t0, t1):
        n = 0
        with open(self.path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2 and t0 <= float(parts[0]) < t1:
                    n += 1
        return n

    def close(self):
        stop(self.proc)
        self.log.close()


def one_message(port, topic, timeout):
    out = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-C", "1",
                          "-W", str(int(timeout))], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if out.returncode != 0 or not out.stdout.strip():
        raise RuntimeError(f"no message on {topic} within {timeout} s")
    return json.loads(out.stdout)


# ---- the two contenders ----

def start_ours(a, work, n, cycle, plc_port, mqtt_port, kind):
    tags = []
    for name, tk, k in tag_list(n):
        base = k * RECORD
        if tk == "i":
            tags.append({"id": name, "area": 132, "dataType": "INT", "start": base})
        elif tk == "r":
            tags.append({"id": name, "area": 132, "dataType": "REAL", "start": base + 2})
        else:
            tags.append({"id": name, "area": 132, "dataType": "BOOL", "start": base + 6, "bitIndex": k % 8})
    config = {"id": "bench", "tables": [{
        "id": "t1",
        "device": {"settings": {"ip": "127.0.0.1", "localTsap": "0100", "remoteTsap": "0101", "interval": cycle},
                   "tags": tags},
        "devices": [{"id": "d1", "device": {"settings": {"port": plc_port}}}]}]}
    with open(os.path.join(work, "config.json"), "w") as f:
        json.dump(config, f)
    mlog = open(os.path.join(work, "manager.log"), "w")
    start([os.path.join(a.build, "s7-manager-sim"), "--port", "0", "--config", os.path.join(work, "config.json")],
          mlog)
    line = wait_for(os.path.join(work, "manager.log"), '"port":')
    manager_port = json.loads(line[line.index("{"):])["port"]
    etc = os.path.join(work, "etc")
    os.makedirs(etc, exist_ok=True)
    with open(os.path.join(etc, "config.yaml"), "w") as f:
        f.write(f"""project: bench
serviceId: s7-bench
driver:
  id: s7-200-smart
  name: S7-200 SMART
driverGrpc:
  host: 127.0.0.1
  port: {manager_port}
  waitTime: 1s
log:
  format: text
mq:
  type: mqtt
  mqtt:
    host: 127.0.0.1
    port: {mqtt_port}
""")
        if kind == "ours-tag":
            f.write("s7:\n  blockRead: false\n")
    dlog = open(os.path.join(work, "driver.log"), "w")
    return start([os.path.join(a.build, "s7-driver"), "--config", etc + "/"], dlog), "data/bench/t1/d1"


def start_nodered(a, work, n, cycle, plc_port, mqtt_port, kind):
    vartable = []
    for name, tk, k in tag_list(n):
        base = k * RECORD
        addr = {"i": f"DB1,INT{base}", "r": f"DB1,REAL{base + 2}", "b": f"DB1,X{base + 6}.{k % 8}"}[tk]
        vartable.append({"addr": addr, "name": name})
    topic = "nodered/bench"
    flow = [
        {"id": "tab", "type": "tab", "label": "bench"},
        {"id": "ep", "type": "s7 endpoint", "transport": "iso-on-tcp", "address": "127.0.0.1",
         "port": str(plc_port), "rack": "0", "slot": "1", "localtsaphi": "01", "localtsaplo": "00",
         "remotetsaphi": "01", "remotetsaplo": "01", "connmode": "rack-slot", "adapter": "", "busaddr": "2",
         "cycletime": str(int(cycle * 1000)), "timeout": "2000", "name": "plc", "vartable": vartable},
        {"id": "in", "type": "s7 in", "z": "tab", "endpoint": "ep", "mode": "all", "variable": "", "diff": False,
         "name": "", "wires": [["js"]]},
        {"id": "js", "type": "json", "z": "tab", "property": "payload", "action": "str", "pretty": False,
         "wires": [["out"]]},
        {"id": "out", "type": "mqtt out", "z": "tab", "topic": topic, "qos": "0", "retain": "false",
         "broker": "br", "wires": []},
        {"id": "br", "type": "mqtt-broker", "broker": "127.0.0.1", "port": str(mqtt_port), "clientid": "",
         "usetls": False, "protocolVersion": "4", "keepalive": "60", "cleansession": True, "autoConnect": True},
    ]
    flow_file = os.path.join(work, "flows.json")
    with open(flow_file, "w") as f:
        json.dump(flow, f)
    ui_port = free_port()
    settings = os.path.join(work, "settings.js")
    with open(settings, "w") as f:
        f.write(f"""module.exports = {{
  uiPort: {ui_port}, uiHost: "127.0.0.1", httpAdminRoot: false, httpNodeRoot: false,
  flowFile: {json.dumps(flow_file)}, credentialSecret: false,
  diagnostics: {{ enabled: false }}, externalModules: {{ autoInstall: false }},
  logging: {{ console: {{ level: "warn", metrics: false, audit: false }} }}
}};
""")
    red = os.path.join(a.peer, "node_modules", "node-red", "red.js")
    log = open(os.path.join(work, "nodered.log"), "w")
    return start(["node", red, "--settings", settings, "--userDir", a.peer], log), topic


# ---- one scenario ----

def run_one(a, kind, n, cycle, mqtt_port):
    work = tempfile.mkdtemp(prefix=f"peer-{kind}-{n}-", dir=a.work)
    vals = expected(n)
    with open(os.path.join(work, "plc.yaml"), "w") as f:
        f.write(memory_yaml(n, vals))
    plc_log = os.path.join(work, "plc.log")
    plc = start([os.path.join(a.build, "s7-plcsim"), "--port", "0", "--memory", os.path.join(work, "plc.yaml"),
                 "--reply-delay", a.reply_delay], open(plc_log, "w"))
    line = wait_for(plc_log, "listening", proc=plc)
    plc_port = int(line.split()[-1])
    starter = start_ours if kind.startswith("ours") else start_nodered
    proc, topic = starter(a, work, n, cycle, plc_port, mqtt_port, kind)
    counter = Counter(work, kind, mqtt_port, topic)
    try:
        # The first message shows the pipeline works; warm-up starts then.
        msg = one_message(mqtt_port, topic, 120)
        time.sleep(a.warmup)
        if proc.poll() is not None:
            raise RuntimeError(f"{kind} ended early")
        s0, r0, t0 = proc_stat(proc.pid), plc_reads(plc, plc_log), time.time()
        time.sleep(a.window)
        s1, r1, t1 = proc_stat(proc.pid), plc_reads(plc, plc_log), time.time()
        mem = proc_status(proc.pid)
        msg = one_message(mqtt_port, topic, 30)
        messages = counter.count_between(t0, t1)
    finally:
        counter.close()
        stop(proc)
        stop_all_but(plc)
        stop(plc)
    fields = msg["fields"] if kind.startswith("ours") else msg
    bad = check_values(n, vals, fields, kind)
    values = messages * len(fields)
    cpu = s1["cpu"] - s0["cpu"]
    return {
        "cycles": messages / (t1 - t0) * cycle,  # achieved share of the configured rate
        "cpu_us": cpu / values * 1e6 if values else math.nan,
        "rss": mem.get("VmRSS", 0) / 1024, "hwm": mem.get("VmHWM", 0) / 1024,
        "req": (r1 - r0) / messages if messages else math.nan,
        "flt": (s1["minflt"] - s0["minflt"]) / messages if messages else math.nan,
        "fields": len(fields), "bad": bad, "work": work,
    }


def stop_all_but(keep):
    for p in reversed(list(children)):
        if p is not keep and p is not MOSQUITTO[0]:
            stop(p)


MOSQUITTO = [None]


def ratio(a, b):
    return a / b if b and not math.isnan(a) and not math.isnan(b) else math.nan


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--peer", required=True, help="folder with node_modules/node-red and node-red-contrib-s7")
    ap.add_argument("--work", required=True)
    ap.add_argument("--warmup", type=float, default=30)
    ap.add_argument("--window", type=float, default=60)
    ap.add_argument("--only", default="", help="comma-separated scenario names (e.g. 100@1s)")
    ap.add_argument("--reply-delay", default="2ms", help="the PLC's time per job (s7-plcsim --reply-delay)")
    a = ap.parse_args()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    mqtt_port = free_port()
    conf = os.path.join(a.work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {mqtt_port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        if os.getuid() == 0:
            f.write("user root\n")
    MOSQUITTO[0] = start(["mosquitto", "-c", conf], open(os.path.join(a.work, "mosquitto.log"), "w"))
    wait_port(mqtt_port)

    scenarios = [(100, 1.0, "100@1s"), (1000, 0.1, "1000@100ms"), (5000, 0.1, "5000@100ms"), (5000, 1.0, "5000@1s")]
    if a.only:
        keep = set(a.only.split(","))
        scenarios = [s for s in scenarios if s[2] in keep]
    rows = []
    failed = False
    try:
        for n, cycle, name in scenarios:
            res = {}
            for kind in ("nodered", "ours", "ours-tag"):
                print(f"peer-bench: {name} {kind} (warm-up {a.warmup:g} s, window {a.window:g} s)", flush=True)
                try:
                    res[kind] = run_one(a, kind, n, cycle, mqtt_port)
                except (RuntimeError, OSError, ValueError, KeyError) as e:
                    print(f"peer-bench: {name} {kind} failed: {e}", flush=True)
                    failed = True
                    continue
                r = res[kind]
                if r["bad"]:
                    failed = True
                    print(f"peer-bench: {name} {kind}: {len(r['bad'])} wrong values, e.g. {r['bad'][:3]}", flush=True)
                else:
                    print(f"peer-bench: {name} {kind}: all {r['fields']} values of one message match the memory",
                          flush=True)
            rows.append((name, res))
    finally:
        stop_all()

    nan = {k: math.nan for k in ("cpu_us", "rss", "hwm", "req", "flt", "cycles")}
    print()
    print(f"PLC reply delay: {a.reply_delay} per job, one job of a connection at a time")
    print(f"{'scenario':<12} {'metric':<24} {'Node-RED':>12} {'ours':>12} {'ours/NR':>9} {'ours tag':>12} {'tag/NR':>9}")
    for name, res in rows:
        nr, us, tag = res.get("nodered", nan), res.get("ours", nan), res.get("ours-tag", nan)
        for key, label, fmt in (("cpu_us", "CPU µs per tag value", "{:12.3f}"), ("rss", "VmRSS MiB", "{:12.1f}"),
                                ("hwm", "VmHWM MiB", "{:12.1f}"), ("req", "S7 requests per cycle", "{:12.1f}"),
                                ("flt", "minor faults per poll", "{:12.1f}"),
                                ("cycles", "cycles done / configured", "{:12.2f}")):
            r, rt = ratio(us[key], nr[key]), ratio(tag[key], nr[key])
            print(f"{name:<12} {label:<24} {fmt.format(nr[key])} {fmt.format(us[key])} {r:9.2f} "
                  f"{fmt.format(tag[key])} {rt:9.2f}")
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        stop_all()
