#!/usr/bin/env python3
"""Scale-out run: several driver instances (each its own service id, group,
manager simulator and table) publish to one Kafka cluster (librdkafka's mock
cluster in a process of its own); a consumer group of two kcat consumers
reads the data topic. Started by scripts/scale-out.sh; see there.

Shows, with PASS/FAIL:
  - every device's key stays on one partition;
  - the consumer group receives every published point exactly once, one per
    device and period (compared with each driver's own publication counter);
  - killing one instance stops only its devices, and its restart resumes them."""

import argparse
import json
import math
import os
import signal
import sys
import tempfile
import time
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import scale_bench as sb  # noqa: E402

PERIOD_MS = sb.PERIOD_MS


def instance_config(name, first_port, endpoint_base, devices):
    devs = []
    for i in range(devices):
        e, j = divmod(i, sb.DEVICES_PER_ENDPOINT)
        devs.append({"id": f"{name}{i:03d}",
                     "device": {"settings": {"port": first_port + endpoint_base + e}, "tags": sb.device_tags(j)}})
    return {"id": f"s7-{name}", "groupId": f"g-{name}",
            "tables": [{"id": f"t-{name}", "device": {"settings": sb.settings()}, "devices": devs}]}


class Points:
    """What the consumers printed: one line per message, "partition offset key payload"."""

    def __init__(self, paths):
        self.rows = []  # (consumer, partition, offset, key, time)
        for c, path in enumerate(paths):
            for line in open(path, errors="replace"):
                parts = line.rstrip("\n").split(" ", 3)
                if len(parts) != 4:
                    continue
                try:
                    t = json.loads(parts[3])["time"]
                    self.rows.append((c, int(parts[0]), int(parts[1]), parts[2], t))
                except (ValueError, KeyError):
                    continue


def instance_of(key):
    """Instance letter from the key project/table/device."""
    return key.split("/")[-1][:1]


def kept(rows, keys, t0, t1):
    """Periods kept (%) over keys within [t0, t1) seconds, and the (key, period)
    pairs that arrived more than once."""
    expected = int(round((t1 - t0) * 1000 / PERIOD_MS))
    by_key = defaultdict(list)
    for _, _, _, k, t in rows:
        if t0 * 1000 <= t < t1 * 1000:
            by_key[k].append(t)
    total, twice = 0, 0
    for k in keys:
        ts = by_key.get(k, [])
        # Slots of the device's own grid, whose phase is its median phase.
        phases = sorted(t % PERIOD_MS for t in ts)
        phase = phases[len(phases) // 2] if phases else 0
        slots = defaultdict(int)
        for t in ts:
            slots[round((t - phase) / PERIOD_MS)] += 1
        total += min(len(slots), expected)
        twice += sum(1 for n in slots.values() if n > 1)
    return (total / (expected * len(keys)) * 100 if keys and expected else 0.0), twice


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--instances", type=int, default=4)
    ap.add_argument("--devices", type=int, default=500, help="devices per instance")
    ap.add_argument("--warmup", type=float, default=20)
    ap.add_argument("--window", type=float, default=60)
    ap.add_argument("--down", type=float, default=20, help="seconds the killed instance stays down")
    ap.add_argument("--brokers", type=int, default=1, help="brokers of the mock cluster")
    # The mock cluster finds offsets by walking a partition's log, so its cost
    # grows with the messages a partition holds: many partitions keep it flat.
    ap.add_argument("--partitions", type=int, default=64, help="partitions of the Kafka topics")
    a = ap.parse_args()
    h.install_signal_handlers()
    stalls = h.StallWatch()
    names = "abcdefghijklmnopqrstuvwxyz"[:a.instances]
    victim = names[min(2, len(names) - 1)]
    work = a.work

    mock_log = os.path.join(work, "kafka-mock.log")
    mock = h.start([os.path.join(a.build, "s7-kafka-mock"), "--brokers", str(a.brokers),
                    "--topic", f"data:{a.partitions}", "--topic", f"logs:{a.partitions}"], mock_log)
    line = h.wait_for(mock_log, "bootstraps", proc=mock)
    boot = json.loads(line)["bootstraps"]

    per_endpoint = sb.DEVICES_PER_ENDPOINT
    endpoints_each = math.ceil(a.devices / per_endpoint)
    endpoints = endpoints_each * a.instances
    first = h.free_range(endpoints)
    mem = os.path.join(work, "plc.yaml")
    sb.memory_yaml(mem)
    plc_log = os.path.join(work, "plc.log")
    plc = h.start([os.path.join(a.build, "s7-plcsim"), "--ports", f"{first}-{first + endpoints - 1}",
                   "--memory", mem], plc_log)
    h.wait_for(plc_log, "listening", proc=plc, count=endpoints)

    # The consumer group first, so that it holds its partitions before data flows.
    consumers, outs = [], []
    for c in range(2):
        out = os.path.join(work, f"consumer{c}.txt")
        err = os.path.join(work, f"consumer{c}.err")
        with open(err, "w") as ef:
            p = h.start(["kcat", "-b", boot, "-G", "scale-out", "-u", "-X", "auto.offset.reset=earliest",
                         "-f", "%p %o %k %s\\n", "data"], out, stderr=ef)
        p.err = err
        consumers.append(p)
        outs.append(out)
    for p in consumers:
        h.wait_for(p.err, "assigned:", timeout=60, proc=p)
    assigned = {}
    for c, p in enumerate(consumers):
        text = [ln for ln in open(p.err) if "assigned:" in ln][-1]
        assigned[c] = text.count("data [")

    docs, managers, drivers, diag, etcs = {}, {}, {}, {}, {}
    for k, n in enumerate(names):
        docs[n] = instance_config(n, first, k * endpoints_each, a.devices)
        managers[n] = h.start_pushing_manager(a.build, work, f"manager-{n}", docs[n])
        diag[n] = h.free_port()
        etcs[n] = h.driver_etc(work, f"driver-{n}", f"s7-{n}", managers[n].port, ("kafka", boot), f"g-{n}", diag[n])
    t_launch = time.time()

    def launch(n, life):
        return h.start([os.path.join(a.build, "s7-driver"), "--config", etcs[n]],
                       os.path.join(work, f"driver-{n}", f"driver{life}.log"))

    for n in names:
        drivers[n] = launch(n, 1)
    keys = {n: [f"bench/t-{n}/{d['id']}" for d in docs[n]["tables"][0]["devices"]] for n in names}
    all_keys = [k for n in names for k in keys[n]]

    latest = {}  # key -> newest point time (ms), read incrementally
    offsets_read = [0] * len(outs)

    def catch_up():
        for i, path in enumerate(outs):
            with open(path, "rb") as f:
                f.seek(offsets_read[i])
                data = f.read()
            end = data.rfind(b"\n") + 1
            offsets_read[i] += end
            for line in data[:end].decode(errors="replace").splitlines():
                parts = line.split(" ", 3)
                if len(parts) == 4:
                    at = parts[3].find('"time":')
                    if at >= 0:
                        t = int(parts[3][at + 7:].split(",")[0].split("}")[0])
                        latest[parts[2]] = max(latest.get(parts[2], 0), t)

    def wait_all_seen(t_from, wanted, limit):
        end = time.time() + limit
        while time.time() < end:
            catch_up()
            if all(latest.get(k, 0) >= t_from * 1000 for k in wanted):
                return time.time()
            time.sleep(0.5)
        return None

    print(f"scale-out: {a.instances} instances x {a.devices} devices on {endpoints} PLC endpoints, "
          f"Kafka mock {boot} ({a.brokers} broker(s), {a.partitions} partitions), consumer group of 2", flush=True)
    all_up = wait_all_seen(t_launch, all_keys, 180)
    print(f"scale-out: every device published {'after %.1f s' % (all_up - t_launch) if all_up else 'NOT within 180 s'}",
          flush=True)
    time.sleep(a.warmup)
    t0 = time.time()
    time.sleep(a.window)
    t1 = time.time()

    # Kill one instance outright; the others must go on.
    print(f"scale-out: killing instance {victim} (SIGKILL) for {a.down:g} s", flush=True)
    h.stop(drivers[victim], sig=signal.SIGKILL)
    t_kill = time.time()
    time.sleep(a.down)
    t_restart = time.time()
    drivers[victim] = launch(victim, 2)
    resumed = wait_all_seen(t_restart, keys[victim], 120)
    print(f"scale-out: instance {victim} restarted, "
          f"{'all its devices back after %.1f s' % (resumed - t_restart) if resumed else 'NOT all back in 120 s'}",
          flush=True)
    t_after0 = time.time() + 3
    time.sleep(3 + min(a.window, 20))
    t_after1 = time.time()

    # Freeze the counters: without PLCs no poll publishes; then compare each
    # driver's publication counter with what the group received.
    # Where time went, per instance: polls and publications slower than 0.5 s.
    slow = {}
    for n in names:
        try:
            m = h.scrape(diag[n])
            slow[n] = (h.slow_share(m, "s7_driver_poll_duration_seconds", "0.5"),
                       h.slow_share(m, "s7_driver_bus_publish_duration_seconds", "0.5"))
        except OSError:
            slow[n] = (math.nan, math.nan)
    h.stop(plc)

    def counters():
        out = {}
        for n in names:
            try:
                out[n] = h.scrape(diag[n]).get('s7_driver_bus_publications_total{kind="points"}', math.nan)
            except OSError as e:
                print(f"scale-out: metrics of {n} not read: {e}", flush=True)
                out[n] = math.nan
        return out

    # Polls still running finish their publication; the counters settle.
    published, end = counters(), time.time() + 30
    while time.time() < end:
        time.sleep(2)
        now = counters()
        if now == published:
            break
        published = now
    # The consumers drain the topic: their output stops growing.
    sizes, end = None, time.time() + 60
    while time.time() < end:
        now = [os.path.getsize(o) for o in outs]
        if now == sizes:
            break
        sizes = now
        time.sleep(3)
    for p in consumers:
        h.stop(p)
    h.stop_all()

    pts = Points(outs)
    rows = pts.rows
    part_of = defaultdict(set)
    per_consumer = defaultdict(int)
    offsets = defaultdict(int)
    key_time = defaultdict(int)
    for c, p, o, k, t in rows:
        part_of[k].add(p)
        per_consumer[c] += 1
        offsets[(p, o)] += 1
        key_time[(k, t)] += 1
    moved = [k for k, ps in part_of.items() if len(ps) > 1]
    keys_per_part = defaultdict(int)
    for k, ps in part_of.items():
        for p in ps:
            keys_per_part[p] += 1
    dup_offsets = sum(n - 1 for n in offsets.values() if n > 1)
    dup_points = sum(n - 1 for n in key_time.values() if n > 1)

    steady, twice_steady = kept(rows, all_keys, t0, t1)
    others = [k for n in names if n != victim for k in keys[n]]
    down_from, down_to = t_kill + 2, t_restart
    others_down, _ = kept(rows, others, down_from, down_to)
    victim_down = sum(1 for _, _, _, k, t in rows if instance_of(k) == victim
                      and down_from * 1000 <= t < down_to * 1000)
    victim_after, _ = kept(rows, keys[victim], t_after0, t_after1)

    # Exactly once: received distinct points against each driver's counter
    # (the restarted instance's counter covers its second life only).
    received = defaultdict(int)
    for (k, t), _ in key_time.items():
        n = instance_of(k)
        if n != victim or t >= t_restart * 1000:
            received[n] += 1

    print()
    print(f"messages received: {len(rows)} (consumer 0: {per_consumer[0]} from {assigned.get(0)} partitions, "
          f"consumer 1: {per_consumer[1]} from {assigned.get(1)} partitions)")
    spread = list(keys_per_part.values()) or [0]
    print(f"distinct device keys: {len(part_of)} of {len(all_keys)}; partitions used: {len(keys_per_part)}; "
          f"keys per partition min/max: {min(spread)}/{max(spread)}")
    print(f"keys seen on more than one partition: {len(moved)}")
    print(f"same partition+offset delivered twice: {dup_offsets}; same device+time twice: {dup_points}")
    print(f"steady window {t1 - t0:.0f} s: periods kept {steady:.3f} %, device periods with two points: "
          f"{twice_steady}")
    for n in names:
        print(f"instance {n}: published (driver counter) {published[n]:.0f}, received distinct {received[n]}; "
              f"polls over 0.5 s {slow[n][0]:.2f} %, publications over 0.5 s {slow[n][1]:.2f} %")
    print(f"instance {victim} down {down_to - down_from:.0f} s: its points {victim_down}; "
          f"other instances' periods kept {others_down:.3f} %")
    print(f"instance {victim} after restart: resumed in "
          f"{'%.1f s' % (resumed - t_restart) if resumed else 'never'}; periods kept {victim_after:.3f} %")
    print()

    checks = [
        ("every device's key keeps one partition", not moved and len(part_of) == len(all_keys)),
        ("both consumers of the group receive a share", per_consumer[0] > 0 and per_consumer[1] > 0),
        ("no point delivered twice", dup_offsets == 0 and dup_points == 0),
        ("every published point received (counter = received)",
         all(not math.isnan(published[n]) and int(published[n]) == received[n] for n in names)),
        (f"one point per device and period, steady ({steady:.3f} % >= 99.9 %)", steady >= 99.9
         and twice_steady == 0),
        (f"killed instance {victim} publishes nothing while down", victim_down == 0),
        (f"other instances unaffected while it is down ({others_down:.3f} % >= 99.9 %)", others_down >= 99.9),
        (f"restart resumes all of {victim}'s devices", resumed is not None and victim_after >= 99.9),
    ]
    failed = False
    for text, ok in checks:
        print(f"{'PASS' if ok else 'FAIL'} {text}")
        failed |= not ok
    for label, (f, t) in (("steady window", (t0, t1)), ("down phase", (down_from, down_to)),
                          ("after the restart", (t_restart, t_after1))):
        longest, lost = stalls.between(f, t)
        print(f"machine stall during the {label}: longest {longest:.1f} s, {lost:.1f} s lost")
    print(f"\nscale-out: work files in {work}")
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        h.stop_all()
