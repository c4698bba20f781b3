"""What an open status page costs the driver: one device of 1,000 INT tags
polled every 100 ms from s7-plcsim, measured over fixed windows that
alternate between the page closed and open (its JSON fetched every second,
asked for as Chromium asks, compressed), for several rounds. Prints CPU
seconds, peak RSS and the polls of each window, and per round the open
window's ratios to the closed one before it, with their medians: one pair of
windows on a shared machine is noise, the spread of the rounds shows how
much."""

import argparse
import os
import statistics
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scale"))

import harness as h  # noqa: E402

TAGS = 1000
PERIOD_S = 0.1


def config(port):
    tags = [{"id": f"i{k}", "area": 132, "dataType": "INT", "start": 2000 + 2 * k} for k in range(TAGS)]
    settings = {"ip": "127.0.0.1", "port": port, "localTsap": "0100", "remoteTsap": "0101", "interval": PERIOD_S,
                "timeout": 2, "idleTimeout": 60}
    return {"id": "page", "tables": [{"id": "t1", "devices": [{"id": "big",
                                                               "device": {"settings": settings, "tags": tags}}]}]}


# What Chromium offers: the server's choice of compression is part of the cost.
ACCEPT_ENCODING = "gzip, deflate, br, zstd"


class PageReader:
    """Fetches what an open page fetches, once a second, until stopped; the
    bytes counted are those on the wire."""

    def __init__(self, port):
        self.urls = [f"http://127.0.0.1:{port}/api/status", f"http://127.0.0.1:{port}/api/device?table=t1&id=big"]
        self.stop = threading.Event()
        self.fetches = 0
        self.bytes = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            for url in self.urls:
                req = urllib.request.Request(url, headers={"Accept-Encoding": ACCEPT_ENCODING})
                with urllib.request.urlopen(req, timeout=5) as r:
                    self.bytes += len(r.read())
                self.fetches += 1
            self.stop.wait(1.0)

    def close(self):
        self.stop.set()
        self.thread.join()


POLLS = 's7_driver_polls_succeeded_total{device="big",table="t1"}'
DURATION_SUM = 's7_driver_poll_duration_seconds_sum{device="big",table="t1"}'
DURATION_COUNT = 's7_driver_poll_duration_seconds_count{device="big",table="t1"}'


def measure(drv, diag, seconds, label):
    """CPU, RSS, polls done and their mean duration over one window: an open
    page must not slow the polls, whatever it costs the serving thread."""
    rss = []
    m0 = h.scrape(diag)
    c0, t0 = h.proc_cpu_ns(drv.pid), time.time()
    while time.time() < t0 + seconds:
        if drv.poll() is not None:
            raise RuntimeError(f"the driver ended early (status {drv.returncode})")
        rss.append(h.proc_status(drv.pid)["VmRSS"])
        time.sleep(1)
    cpu = h.proc_cpu_ns(drv.pid) - c0
    took = time.time() - t0
    m1 = h.scrape(diag)
    polls = m1.get(POLLS, 0) - m0.get(POLLS, 0)
    count = m1.get(DURATION_COUNT, 0) - m0.get(DURATION_COUNT, 0)
    mean_ms = (m1.get(DURATION_SUM, 0) - m0.get(DURATION_SUM, 0)) / count * 1000 if count else float("nan")
    return {"label": label, "cpu": cpu, "rss_kib": max(rss), "seconds": took, "kept": polls / (took / PERIOD_S),
            "poll_ms": mean_ms}


def ratio(a, b):
    return a / b if b else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--warmup", type=float, default=15)
    ap.add_argument("--window", type=float, default=30)
    ap.add_argument("--rounds", type=int, default=4)
    a = ap.parse_args()
    h.install_signal_handlers()
    try:
        plc_port = h.free_port()
        plc_log = os.path.join(a.work, "plc.log")
        plc = h.start([os.path.join(a.build, "s7-plcsim"), "--port", str(plc_port)], plc_log)
        h.wait_for(plc_log, "listening", proc=plc)
        mqtt = h.start_mosquitto(a.work)
        manager = h.start_pushing_manager(a.build, a.work, "manager", config(plc_port))
        diag = h.free_port()
        etc = h.driver_etc(a.work, "driver", "s7-page", manager.port, ("mqtt", mqtt), diag_port=diag)
        drv = h.start([os.path.join(a.build, "s7-driver"), "--config", etc], os.path.join(a.work, "driver.log"))
        h.wait_port(diag, timeout=60)
        h.wait_for(manager.log_path, '"stream":"StartStream"', timeout=120, proc=drv)
        time.sleep(a.warmup)

        windows, rounds = [], []
        fetches = fetched = 0
        for k in range(a.rounds):
            closed = measure(drv, diag, a.window, f"{k + 1} closed")
            reader = PageReader(diag)
            try:
                opened = measure(drv, diag, a.window, f"{k + 1} open")
            finally:
                reader.close()
            fetches += reader.fetches
            fetched += reader.bytes
            windows += [closed, opened]
            rounds.append({"cpu": ratio(opened["cpu"], closed["cpu"]),
                           "rss": ratio(opened["rss_kib"], closed["rss_kib"]),
                           "poll": ratio(opened["poll_ms"], closed["poll_ms"])})
            time.sleep(12)  # past the page's watch window: the polls stop recording
        windows.append(measure(drv, diag, a.window, "closed at end"))
        polls = h.scrape(diag).get(POLLS, 0)

        print(f"page cost: 1 device x {TAGS} INT tags every {int(PERIOD_S * 1000)} ms, {a.rounds} rounds of a "
              f"closed and an open window of {a.window:.0f} s, {polls:.0f} polls in all; open = /api/status + "
              f"/api/device every 1 s, Accept-Encoding: {ACCEPT_ENCODING} "
              f"({fetches} fetches, {fetched / max(fetches, 1) / 1024:.1f} KiB each on the wire)")
        print(f"{'window':<15}{'CPU s':>8}{'RSS MiB':>10}{'polls kept':>12}{'poll ms':>9}")
        for w in windows:
            print(f"{w['label']:<15}{w['cpu']:>8.2f}{w['rss_kib'] / 1024:>10.1f}{w['kept'] * 100:>11.1f}%"
                  f"{w['poll_ms']:>9.2f}")
        print(f"{'open / closed':<15}{'median':>8}{'min':>8}{'max':>8}   per round")
        for key, name in (("cpu", "CPU"), ("rss", "RSS"), ("poll", "poll ms")):
            values = [r[key] for r in rounds]
            print(f"{name:<15}{statistics.median(values):>8.2f}{min(values):>8.2f}{max(values):>8.2f}   "
                  + " ".join(f"{v:.2f}" for v in values))
        first, last = windows[0]["rss_kib"], windows[-1]["rss_kib"]
        print(f"RSS kept after the page: {(last - first) / 1024:+.1f} MiB (first closed window to the last)")
    finally:
        h.stop_all()


if __name__ == "__main__":
    main()
