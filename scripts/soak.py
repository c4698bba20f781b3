#!/usr/bin/env python3
"""Accelerated soak of the driver, started by soak.sh (see there): the PLC
simulator, the driver-manager simulator and a mosquitto broker on loopback
ports, the driver polling N tags every CYCLE seconds, with injected faults,
sampled every 10 s into a CSV and judged at the end."""

import argparse
import json
import os
import signal
import statistics
import struct
import sys
import time

RECORD = 7  # bytes per record of three tags: INT at +0, REAL at +2, BOOL at +6
WRITE_AT = 16000  # V address the writes go to, beyond every polled tag
SAMPLE = 10.0

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from procs import free_port, on_signal, start, stop, stop_all, wait_for, wait_port  # noqa: E402


# ---- peers ----

def memory_yaml(records):
    mem = bytearray(records * RECORD)
    for k in range(records):
        base = k * RECORD
        mem[base:base + 2] = struct.pack(">h", (k * 37) % 30000)
        mem[base + 2:base + 6] = struct.pack(">f", k * 0.25)
        if k % 3 == 0:
            mem[base + 6] |= 1 << (k % 8)
    return f"sizes:\n  v: {max(20480, len(mem))}\nv:\n  0: \"{mem.hex(' ')}\"\n"


def config_doc(n, cycle, plc_port, version):
    tags = []
    for i in range(n):
        k, kind = divmod(i, 3)
        base = k * RECORD
        if kind == 0:
            tags.append({"id": f"i{k}", "area": 132, "dataType": "INT", "start": base})
        elif kind == 1:
            tags.append({"id": f"r{k}", "area": 132, "dataType": "REAL", "start": base + 2})
        else:
            tags.append({"id": f"b{k}", "area": 132, "dataType": "BOOL", "start": base + 6, "bitIndex": k % 8})
    # Every version differs: its last tag moves, so a new configuration is a
    # real change of the polled set.
    tags[-1] = {"id": f"v{version}", "area": 132, "dataType": "INT", "start": 2 * (version % 50)}
    return {"id": f"soak{version}", "tables": [{
        "id": "t1",
        "device": {"settings": {"ip": "127.0.0.1", "localTsap": "0100", "remoteTsap": "0101", "interval": cycle},
                   "tags": tags},
        "devices": [{"id": "d1", "device": {"settings": {"port": plc_port}}}]}]}


class Plc:
    def __init__(self, build, work, records):
        self.build, self.work = build, work
        self.memory = os.path.join(work, "plc.yaml")
        with open(self.memory, "w") as f:
            f.write(memory_yaml(records))
        self.port = 0
        self.proc = None
        self.starts = 0

    def start(self):
        self.starts += 1
        log = os.path.join(self.work, f"plc.{self.starts}.log")
        self.proc = start([os.path.join(self.build, "s7-plcsim"), "--port", str(self.port), "--memory", self.memory],
                          open(log, "w"))
        line = wait_for(log, "listening", proc=self.proc)
        self.port = int(line.split()[-1])

    def restart(self):
        stop(self.proc)
        self.start()


class Broker:
    def __init__(self, work):
        self.port = free_port()
        self.conf = os.path.join(work, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
            if os.getuid() == 0:
                f.write("user root\n")
        self.log = open(os.path.join(work, "mosquitto.log"), "a")
        self.proc = None

    def start(self):
        self.proc = start(["mosquitto", "-c", self.conf], self.log)
        wait_port(self.port)

    def restart(self):
        stop(self.proc)
        self.start()


class Subscriber:
    """Arrival times of the data points, through mosquitto_sub; started again
    whenever it has ended (a broker restart may end it)."""

    def __init__(self, work, port, topic):
        self.path = os.path.join(work, "points.times")
        self.out = open(self.path, "a")
        self.port, self.topic = port, topic
        self.proc = None
        self.read_pos = 0
        self.times = []

    def ensure(self):
        if self.proc is None or self.proc.poll() is not None:
            if self.proc is not None:
                stop(self.proc)
            self.proc = start(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-t", self.topic,
                               "-F", "%U"], self.out)

    def collect(self):
        self.out.flush()
        with open(self.path) as f:
            f.seek(self.read_pos)
            data = f.read()
        cut = data.rfind("\n") + 1
        self.read_pos += len(data[:cut].encode())
        for line in data[:cut].splitlines():
            try:
                self.times.append(float(line.strip()))
            except ValueError:
                pass


def proc_sample(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key == "VmRSS":
                rss = int(rest.split()[0])
            elif key == "Threads":
                threads = int(rest.split()[0])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, fds, threads


# ---- the run ----

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--minutes", type=float, required=True)
    ap.add_argument("--tags", type=int, default=5000)
    ap.add_argument("--cycle", type=float, default=0.1)
    ap.add_argument("--csv", required=True)
    ap.add_argument("--plc-every", type=int, default=30, help="seconds between PLC connection drops")
    ap.add_argument("--broker-every", type=int, default=300, help="seconds between broker restarts")
    ap.add_argument("--config-every", type=int, default=600, help="seconds between new configurations")
    a = ap.parse_args()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    duration = a.minutes * 60
    warmup = max(120.0, 0.1 * duration)
    records = (a.tags + 2) // 3
    per_second = 1.0 / a.cycle
    work = a.work
    ticks = os.path.join(work, "ticks")
    os.makedirs(ticks, exist_ok=True)

    plc = Plc(a.build, work, records)
    plc.start()
    broker = Broker(work)
    broker.start()

    # The manager's script: one write per tick file the harness creates, a new
    # configuration after the tick files that say so.
    seconds = int(duration)
    configs = {}
    steps = [{"op": "waitStreams", "count": 7, "timeoutMs": 120000}]
    for s in range(1, seconds + 1):
        steps.append({"op": "waitFile", "path": os.path.join(ticks, str(s)), "timeoutMs": 3600000})
        steps.append({"op": "writeTag", "table": "t1", "id": "d1", "serialNo": f"w{s}",
                      "command": {"area": 132, "start": WRITE_AT, "dataType": "INT", "params": s % 30000}})
        if s % a.config_every == 0:
            configs[s] = s // a.config_every
            steps.append({"op": "start", "config": json.dumps(config_doc(a.tags, a.cycle, plc.port, configs[s]))})
    with open(os.path.join(work, "scenario.json"), "w") as f:
        json.dump(steps, f)
    with open(os.path.join(work, "config.json"), "w") as f:
        json.dump(config_doc(a.tags, a.cycle, plc.port, 0), f)
    mlog_path = os.path.join(work, "manager.log")
    start([os.path.join(a.build, "s7-manager-sim"), "--port", "0", "--config", os.path.join(work, "config.json"),
           "--scenario", os.path.join(work, "scenario.json")], open(mlog_path, "w"))
    line = wait_for(mlog_path, '"port":')
    manager_port = json.loads(line[line.index("{"):])["port"]

    etc = os.path.join(work, "etc")
    os.makedirs(etc, exist_ok=True)
    with open(os.path.join(etc, "config.yaml"), "w") as f:
        # Warnings only: info lines per poll would fill the disk in an hour.
        f.write(f"""project: soak
serviceId: s7-soak
driver:
  id: s7-200-smart
  name: S7-200 SMART
driverGrpc:
  host: 127.0.0.1
  port: {manager_port}
  waitTime: 1s
log:
  level: 3
  format: text
mq:
  type: mqtt
  mqtt:
    host: 127.0.0.1
    port: {broker.port}
""")
    sub = Subscriber(work, broker.port, "data/soak/t1/d1")
    sub.ensure()
    driver = start([os.path.join(a.build, "s7-driver"), "--config", etc + "/"],
                   open(os.path.join(work, "driver.log"), "w"))

    faults = []  # (start, end, label) in seconds since t0
    rows = []
    writes = []  # (time, ok)
    mpos = 0
    t0 = time.time()
    print(f"soak: {a.tags} tags every {a.cycle:g} s for {a.minutes:g} min; warm-up {warmup:g} s; "
          f"PLC {plc.port}, broker {broker.port}, manager {manager_port}; files in {work}", flush=True)
    print(f"{'t/s':>6} {'RSS/KiB':>9} {'fds':>4} {'thr':>4} {'pts/s':>6}  faults", flush=True)
    next_tick, next_sample = 1, SAMPLE
    failure = None
    with open(os.path.join(a.csv), "w") as csv:
        csv.write("t_s,rss_kib,fds,threads,points_per_s,faults\n")
        while True:
            now = time.time() - t0
            if now >= duration:
                break
            if driver.poll() is not None:
                failure = f"the driver ended with status {driver.returncode}"
                break
            while next_tick <= now and next_tick <= seconds:
                s = next_tick
                # Faults first, so the tick's write meets them.
                if s % a.plc_every == 0:
                    plc.restart()
                    faults.append((s, s + 10, "plc"))
                if s % a.broker_every == 0:
                    broker.restart()
                    faults.append((s, s + 20, "broker"))
                if s in configs:
                    faults.append((s, s + 15, "config"))
                open(os.path.join(ticks, str(s)), "w").close()
                next_tick += 1
            sub.ensure()
            # Write replies as the manager prints them.
            with open(mlog_path, errors="replace") as f:
                f.seek(mpos)
                chunk = f.read()
            cut = chunk.rfind("\n") + 1
            mpos += len(chunk[:cut].encode())
            for line in chunk[:cut].splitlines():
                if '"event":"error"' in line:
                    writes.append((now, False))  # a step the manager could not send
                elif '"WriteTagStream"' in line:
                    try:
                        reply = json.loads(json.loads(line)["reply"])
                        writes.append((now, reply.get("code") == 200))
                    except (ValueError, KeyError, TypeError):
                        writes.append((now, False))
            if now >= next_sample:
                sub.collect()
                rss, fds, threads = proc_sample(driver.pid)
                pts = sum(1 for t in sub.times[-int(per_second * SAMPLE * 3):] if t0 + now - SAMPLE <= t < t0 + now)
                active = sorted({lab for (b, e, lab) in faults if b <= now and e >= now - SAMPLE})
                row = (round(now), rss, fds, threads, pts / SAMPLE, "+".join(active))
                rows.append(row)
                csv.write(",".join(str(x) for x in row) + "\n")
                csv.flush()
                print(f"{row[0]:>6} {rss:>9} {fds:>4} {threads:>4} {row[4]:>6.1f}  {row[5]}", flush=True)
                next_sample += SAMPLE
            time.sleep(0.1)
    sub.collect()
    stop_all()
    if failure:
        print(f"soak: FAIL: {failure}")
        return 1
    return report(rows, faults, writes, sub.times, t0, duration, warmup, per_second, a.csv)


def in_fault(t, faults):
    return any(b <= t <= e for (b, e, _) in faults)


def report(rows, faults, writes, times, t0, duration, warmup, per_second, csv):
    calm = [r for r in rows if r[0] >= warmup and not r[5]]
    print(f"\nsoak: {len(rows)} samples in {csv}; {len(calm)} after the warm-up and outside faults")
    if len(calm) < 6:
        print("soak: FAIL: too few samples after the warm-up to judge (run longer)")
        return 1

    def ends(col):
        first = statistics.median(r[col] for r in calm[:3])
        last = statistics.median(r[col] for r in calm[-3:])
        return first, last, min(r[col] for r in calm), max(r[col] for r in calm)

    rss0, rss1, rmin, rmax = ends(1)
    fd0, fd1, fmin, fmax = ends(2)
    th0, th1, tmin, tmax = ends(3)
    xs = [r[0] for r in calm]
    ys = [r[1] for r in calm]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    den = sum((x - mx) ** 2 for x in xs)
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den * 60 if den else 0.0
    drift = rss1 - rss0
    print(f"RSS after warm-up: {rss0:g} KiB -> {rss1:g} KiB, drift {drift:+g} KiB (range {rmin}..{rmax}, "
          f"trend {slope:+.1f} KiB/min)")
    print(f"open fds: {fd0:g} -> {fd1:g} (range {fmin}..{fmax}); threads: {th0:g} -> {th1:g} (range {tmin}..{tmax})")

    # Data points per second of the run, outside the fault windows and after
    # the driver's first point.
    counts = {}
    for t in times:
        counts[int(t - t0)] = counts.get(int(t - t0), 0) + 1
    first = min(counts) if counts else int(duration)
    expected = received = 0
    worst = None
    for s in range(first + 5, int(duration) - 1):
        if in_fault(s, faults) or in_fault(s + 1, faults):
            continue
        expected += per_second
        got = counts.get(s, 0)
        received += got
        worst = got if worst is None else min(worst, got)
    missed = max(0, round(expected - received))
    share = 100.0 * missed / expected if expected else 0.0
    print(f"data points outside faults: {received} of {expected:g} expected, missed periods {missed} "
          f"({share:.2f}%), fewest in one second {worst}")
    wf = [ok for (t, ok) in writes if not in_fault(t, faults)]
    print(f"writes: {sum(1 for _, ok in writes if ok)} of {len(writes)} answered 200; "
          f"outside faults {sum(wf)} of {len(wf)}")
    print(f"faults injected: {sum(1 for f in faults if f[2] == 'plc')} PLC drops, "
          f"{sum(1 for f in faults if f[2] == 'broker')} broker restarts, "
          f"{sum(1 for f in faults if f[2] == 'config')} new configurations")

    verdicts = [
        ("RSS drift < 1 MiB after warm-up", drift < 1024),
        ("open fds flat", fd1 <= fd0),
        ("threads flat", th1 <= th0),
    ]
    ok = True
    for name, good in verdicts:
        print(f"  {'PASS' if good else 'FAIL'}: {name}")
        ok = ok and good
    print(f"soak: {'PASS' if ok else 'FAIL'}")
    return 0 if ok else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        stop_all()
