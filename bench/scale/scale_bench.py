#!/usr/bin/env python3
"""Scale benchmark of the driver: many devices on many simulated PLC endpoints,
published to Kafka (or mosquitto), measured from outside. Started by
scripts/scale-bench.sh, which builds the binaries; see there for the options.

Runs, in order:
  baseline  1 device x 1000 tags at 1 s on one endpoint (CPU per tag value)
  scale     D devices x 20 tags at 1 s on D/10 endpoints
  hung      the same with the first 10 % of the endpoints hung (no replies)
and prints the figures with PASS/FAIL against the targets."""

import argparse
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

PERIOD_MS = 1000
DEVICES_PER_ENDPOINT = 10
TAGS_PER_DEVICE = 20
DEVICE_STRIDE = 64  # bytes of V memory per device slot on an endpoint

TARGETS = {"kept": 99.9, "threads": 64, "rss_mib": 150.0, "first_s": 10.0}


def memory_yaml(path):
    mem = bytearray(DEVICES_PER_ENDPOINT * DEVICE_STRIDE)
    for j in range(DEVICES_PER_ENDPOINT):
        base = j * DEVICE_STRIDE
        for k in range(12):
            mem[base + 2 * k:base + 2 * k + 2] = struct.pack(">h", j * 100 + k)
        for k in range(4):
            mem[base + 24 + 4 * k:base + 28 + 4 * k] = struct.pack(">f", j + k / 4)
        mem[base + 40] = 0b0101
    # 1000 INT tags of the baseline device from V2000 on.
    big = bytearray(2000)
    for k in range(1000):
        big[2 * k:2 * k + 2] = struct.pack(">h", k)
    with open(path, "w") as f:
        f.write(f"v:\n  0: \"{mem.hex(' ')}\"\n  2000: \"{big.hex(' ')}\"\n")


def device_tags(j):
    base = j * DEVICE_STRIDE
    tags = [{"id": f"i{k}", "area": 132, "dataType": "INT", "start": base + 2 * k} for k in range(12)]
    tags += [{"id": f"r{k}", "area": 132, "dataType": "REAL", "start": base + 24 + 4 * k} for k in range(4)]
    tags += [{"id": f"b{k}", "area": 132, "dataType": "BOOL", "start": base + 40, "bitIndex": k} for k in range(4)]
    return tags


def settings(port=None):
    s = {"ip": "127.0.0.1", "localTsap": "0100", "remoteTsap": "0101", "interval": PERIOD_MS / 1000,
         "timeout": 2, "idleTimeout": 60}
    if port is not None:
        s["port"] = port
    return s


def scale_config(first_port, devices):
    """One table; device e-j is slot j of endpoint e. Each slot's tags are set
    on the device itself, so a slot reads its own 20 tags."""
    devs = []
    for i in range(devices):
        e, j = divmod(i, DEVICES_PER_ENDPOINT)
        devs.append({"id": f"d{e:03d}-{j}", "device": {"settings": {"port": first_port + e}, "tags": device_tags(j)}})
    return {"id": "scale", "tables": [{"id": "t1", "device": {"settings": settings()}, "devices": devs}]}


def baseline_config(port):
    tags = [{"id": f"i{k}", "area": 132, "dataType": "INT", "start": 2000 + 2 * k} for k in range(1000)]
    return {"id": "scale", "tables": [{"id": "t1", "device": {"settings": settings(), "tags": tags},
                                       "devices": [{"id": "big", "device": {"settings": {"port": port}}}]}]}


def endpoint_of(device_id):
    return int(device_id[1:4]) if device_id.startswith("d") and device_id[4:5] == "-" else 0


def run(a, name, devices, hung_endpoints):
    work = tempfile.mkdtemp(prefix=f"{name}-", dir=a.work)
    mem = os.path.join(work, "plc.yaml")
    memory_yaml(mem)
    baseline = devices == 0
    endpoints = 1 if baseline else math.ceil(devices / DEVICES_PER_ENDPOINT)
    first = h.free_range(endpoints)
    plc_log = os.path.join(work, "plc.log")
    plc = h.start([os.path.join(a.build, "s7-plcsim"), "--ports", f"{first}-{first + endpoints - 1}",
                   "--hung-ports", str(hung_endpoints), "--memory", mem, "--reply-delay", a.reply_delay], plc_log)
    h.wait_for(plc_log, "listening", proc=plc, count=endpoints)

    doc = baseline_config(first) if baseline else scale_config(first, devices)
    manager = h.start_manager(a.build, work, "manager", doc)
    sub_path = os.path.join(work, "points.txt")
    mock = None
    if a.bus == "mqtt":
        bus = ("mqtt", a.mqtt_port)
        # Arrival time in seconds, then the payload.
        sub = h.start(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(a.mqtt_port), "-t", "data/bench/#",
                       "-F", "%U %p"], sub_path)
    else:
        # A cluster of its own per run, read from the beginning; the message
        # time stamp (set by the producer, in ms) stands for the arrival.
        mock_log = os.path.join(work, "kafka-mock.log")
        mock = h.start([os.path.join(a.build, "s7-kafka-mock"), "--topic", f"data:{a.partitions}",
                        "--topic", f"logs:{a.partitions}"], mock_log)
        boot = json.loads(h.wait_for(mock_log, "bootstraps", proc=mock))["bootstraps"]
        bus = ("kafka", boot)
        sub = h.start(["kcat", "-b", boot, "-C", "-t", "data", "-o", "beginning", "-u", "-q", "-f", "%T %s\\n"],
                      sub_path, stderr=subprocess.DEVNULL)
    diag = h.free_port()
    etc = h.driver_etc(work, "driver", "s7-scale", manager.port, bus, diag_port=diag)
    drv = h.start([os.path.join(a.build, "s7-driver"), "--config", etc], os.path.join(work, "driver.log"))
    try:
        h.wait_for(manager.log_path, '"stream":"SchemaStream"', timeout=120, proc=drv)
        time.sleep(0.5)  # the subscriber is long connected by now
        t_start = h.send_start(manager)
        h.wait_for(manager.log_path, '"stream":"StartStream"', timeout=600, proc=drv)
        t_started = time.time()
        samples = []

        def sample_until(t_end):
            while time.time() < t_end:
                if drv.poll() is not None:
                    raise RuntimeError(f"the driver ended early (status {drv.returncode})")
                samples.append(h.proc_status(drv.pid))
                time.sleep(min(1.0, max(0.0, t_end - time.time())))

        sample_until(max(t_start + a.warmup, t_started + 5))
        t0, c0, k0 = time.time(), h.proc_cpu_ns(drv.pid), h.proc_cpu(drv.pid)
        sample_until(t0 + a.window)
        t1, c1, k1 = time.time(), h.proc_cpu_ns(drv.pid), h.proc_cpu(drv.pid)
        end_status = h.proc_status(drv.pid)
        # Where a lost period went: a slow poll (PLC side) or a slow
        # publication (bus side).
        try:
            m = h.scrape(diag)
            slow = (h.slow_share(m, "s7_driver_poll_duration_seconds", "0.5"),
                    h.slow_share(m, "s7_driver_bus_publish_duration_seconds", "0.5"))
        except OSError:
            slow = (math.nan, math.nan)
        samples.append(end_status)
        time.sleep(2)  # points of the window still on their way
    finally:
        h.stop(sub)
        h.stop(drv)
        h.stop(manager)
        h.stop(plc)
        if mock:
            h.stop(mock)

    # ---- the points ----
    first_seen = {}
    stamps = {}
    values_in_window = 0
    for line in open(sub_path, errors="replace"):
        at, _, payload = line.partition(" ")
        try:
            msg = json.loads(payload)
            arrival = float(at) / (1000 if a.bus == "kafka" else 1)
        except ValueError:
            continue
        dev = msg.get("id", "")
        first_seen.setdefault(dev, arrival)
        stamps.setdefault(dev, []).append(msg["time"])
        if t0 * 1000 <= msg["time"] < t1 * 1000:
            values_in_window += len(msg.get("fields", {}))

    all_ids = ["big"] if baseline else [d["id"] for d in doc["tables"][0]["devices"]]
    healthy = [d for d in all_ids if endpoint_of(d) >= hung_endpoints]
    hung_ids = [d for d in all_ids if endpoint_of(d) < hung_endpoints]
    expected = int(round((t1 - t0) * 1000 / PERIOD_MS))
    kept_per_device, jitter, intervals, counted = [], [], [], []
    for d in healthy:
        ts = sorted(stamps.get(d, []))
        # Points in the window whatever grid slot they fall in: where this is
        # near 100 % and periods kept is not, points came but off their slot.
        counted.append(min(sum(1 for t in ts if t0 * 1000 <= t < t1 * 1000), expected) / expected * 100
                       if expected else 0.0)
        if not ts:
            kept_per_device.append(0.0)
            continue
        # The device's ideal grid: period PERIOD_MS, phase the median phase.
        phases = sorted(t % PERIOD_MS for t in ts)
        phase = phases[len(phases) // 2]
        slots = set()
        for t in ts:
            off = (t - phase + PERIOD_MS / 2) % PERIOD_MS - PERIOD_MS / 2
            if t0 * 1000 <= t < t1 * 1000:
                jitter.append(abs(off))
                slots.add(round((t - phase) / PERIOD_MS))
        kept_per_device.append(min(len(slots), expected) / expected * 100 if expected else 0.0)
        if len(ts) > 1:
            intervals.append((ts[-1] - ts[0]) / (len(ts) - 1))
    hung_points = sum(len(stamps.get(d, [])) for d in hung_ids)
    firsts = [first_seen.get(d) for d in healthy]
    last_first = max(firsts) - t_start if firsts and None not in firsts else math.inf
    stall_max, stall_lost = a.stalls.between(t0, t1)
    cpu = c1 - c0
    return {
        "stall_max": stall_max, "stall_lost": stall_lost, "slow_polls": slow[0], "slow_pubs": slow[1],
        "name": name, "devices": len(all_ids), "healthy": len(healthy), "hung": len(hung_ids),
        "endpoints": endpoints, "hung_endpoints": hung_endpoints,
        "kept": sum(kept_per_device) / len(kept_per_device) if kept_per_device else 0.0,
        "kept_min": min(kept_per_device) if kept_per_device else 0.0,
        "points_share": sum(counted) / len(counted) if counted else 0.0,
        "devices_below": sum(1 for k in kept_per_device if k < TARGETS["kept"]),
        "never": sum(1 for f in firsts if f is None),
        "jitter_p50": h.percentile(jitter, 50), "jitter_p99": h.percentile(jitter, 99),
        "interval_med": h.percentile(intervals, 50),
        "cpu_us": cpu / values_in_window * 1e6 if values_in_window else math.nan,
        "cpu_pct": cpu / (t1 - t0) * 100, "cpu_ticks_pct": (k1 - k0) / (t1 - t0) * 100,
        "values_per_s": values_in_window / (t1 - t0),
        "rss_mib": max(s.get("VmRSS", 0) for s in samples) / 1024,
        "hwm_mib": end_status.get("VmHWM", 0) / 1024,
        "threads": max(s.get("Threads", 0) for s in samples),
        "first_s": last_first, "started_s": t_started - t_start, "hung_points": hung_points, "work": work,
    }


def verdict(ok):
    return "PASS" if ok else "FAIL"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--devices", type=int, default=2000)
    ap.add_argument("--bus", choices=("mqtt", "kafka"), default="kafka")
    # The mock cluster finds offsets by walking a partition's log, so its cost
    # grows with the messages a partition holds: many partitions keep it flat.
    ap.add_argument("--partitions", type=int, default=64, help="partitions of the Kafka topics")
    ap.add_argument("--hung-share", type=float, default=0.10, help="share of the endpoints hung in the hung run")
    ap.add_argument("--runs", default="baseline,scale,hung", help="comma-separated subset of the runs")
    ap.add_argument("--warmup", type=float, default=20)
    ap.add_argument("--window", type=float, default=60)
    ap.add_argument("--reply-delay", default="2ms", help="each PLC's time per job (s7-plcsim --reply-delay)")
    a = ap.parse_args()
    h.install_signal_handlers()
    a.mqtt_port = h.start_mosquitto(a.work) if a.bus == "mqtt" else None
    a.stalls = h.StallWatch()

    endpoints = math.ceil(a.devices / DEVICES_PER_ENDPOINT)
    plan = [("baseline", 0, 0), ("scale", a.devices, 0),
            ("hung", a.devices, int(round(endpoints * a.hung_share)))]
    plan = [p for p in plan if p[0] in a.runs.split(",")]
    results = {}
    failed = False
    try:
        for name, devices, hung in plan:
            print(f"scale-bench: {name}: {devices or 1} device(s), {hung} hung endpoint(s); "
                  f"warm-up {a.warmup:g} s, window {a.window:g} s", flush=True)
            try:
                results[name] = run(a, name, devices, hung)
            except (RuntimeError, OSError, ValueError, KeyError) as e:
                print(f"scale-bench: {name} failed: {e}", flush=True)
                failed = True
    finally:
        h.stop_all()

    print()
    print(f"PLC reply delay: {a.reply_delay} per job, one job of a connection at a time")
    cols = [n for n, _, _ in plan if n in results]
    rows = [("devices (healthy/hung)", lambda r: f"{r['healthy']}/{r['hung']}"),
            ("PLC endpoints (hung)", lambda r: f"{r['endpoints']} ({r['hung_endpoints']})"),
            ("periods kept, mean %", lambda r: f"{r['kept']:.3f}"),
            ("periods kept, worst device %", lambda r: f"{r['kept_min']:.1f}"),
            ("devices under 99.9 %", lambda r: f"{r['devices_below']}"),
            ("points per period, mean %", lambda r: f"{r['points_share']:.3f}"),
            ("healthy devices never seen", lambda r: f"{r['never']}"),
            ("points from hung devices", lambda r: f"{r['hung_points']}"),
            # The point's "time" is stamped when the read came back, so this
            # is poll start jitter plus the spread of the read time.
            ("point time jitter p50 ms", lambda r: f"{r['jitter_p50']:.0f}"),
            ("point time jitter p99 ms", lambda r: f"{r['jitter_p99']:.0f}"),
            ("mean period, median dev. ms", lambda r: f"{r['interval_med']:.1f}"),
            ("polls over 0.5 s %", lambda r: f"{r['slow_polls']:.2f}"),
            ("publications over 0.5 s %", lambda r: f"{r['slow_pubs']:.2f}"),
            ("tag values per s", lambda r: f"{r['values_per_s']:.0f}"),
            ("driver CPU % (schedstat)", lambda r: f"{r['cpu_pct']:.2f}"),
            ("driver CPU % (clock ticks)", lambda r: f"{r['cpu_ticks_pct']:.1f}"),
            ("CPU µs per tag value", lambda r: f"{r['cpu_us']:.3f}"),
            ("RSS max MiB", lambda r: f"{r['rss_mib']:.1f}"),
            ("VmHWM MiB", lambda r: f"{r['hwm_mib']:.1f}"),
            ("threads max", lambda r: f"{r['threads']}"),
            ("start reply after s", lambda r: f"{r['started_s']:.1f}"),
            ("last first point after s", lambda r: f"{r['first_s']:.1f}"),
            ("machine stall: longest s", lambda r: f"{r['stall_max']:.1f}"),
            ("machine stall: s lost", lambda r: f"{r['stall_lost']:.1f}")]
    print(f"{'figure':<30}" + "".join(f"{c:>14}" for c in cols))
    for label, fn in rows:
        print(f"{label:<30}" + "".join(f"{fn(results[c]):>14}" for c in cols))
    print()

    base = results.get("baseline")
    for name in [n for n, _, _ in plan if n != "baseline"]:
        r = results.get(name)
        if not r:
            print(f"{name}: FAIL (no figures)")
            failed = True
            continue
        checks = [
            (f"periods kept {r['kept']:.3f} % >= {TARGETS['kept']} %", r["kept"] >= TARGETS["kept"]),
            (f"threads {r['threads']} <= {TARGETS['threads']}", r["threads"] <= TARGETS["threads"]),
            (f"RSS {r['rss_mib']:.1f} MiB <= {TARGETS['rss_mib']:.0f} MiB", r["rss_mib"] <= TARGETS["rss_mib"]),
            (f"CPU {r['cpu_us']:.3f} µs/value <= baseline "
             f"{base['cpu_us'] if base else math.nan:.3f} µs/value",
             bool(base) and r["cpu_us"] <= base["cpu_us"]),
            (f"last device's first point {r['first_s']:.1f} s <= {TARGETS['first_s']:.0f} s",
             r["first_s"] <= TARGETS["first_s"]),
        ]
        for text, ok in checks:
            print(f"{name}: {verdict(ok)} {text}")
            failed |= not ok
    lost = max((r["stall_lost"] for r in results.values()), default=0.0)
    if lost > 1:
        print(f"\nscale-bench: the machine stalled this harness for {lost:.1f} s of a window (longest "
              f"{max(r['stall_max'] for r in results.values()):.1f} s): every process lost time, so periods "
              "kept and jitter understate the driver; rerun on a quieter machine.")
    print(f"\nscale-bench: work files in {a.work}")
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        h.stop_all()
