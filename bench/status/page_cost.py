"""What an open status page costs the driver: one device of 1,000 INT tags
polled every 100 ms from s7-plcsim, measured for a fixed window with the page
closed, with it open (its JSON fetched every second, as the page's script
does), and closed again. Prints CPU seconds per window, RSS and the ratios."""

import argparse
import os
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


class PageReader:
    """Fetches what an open page fetches, once a second, until stopped."""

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
                with urllib.request.urlopen(url, timeout=5) as r:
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--warmup", type=float, default=15)
    ap.add_argument("--window", type=float, default=30)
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

        results = [measure(drv, diag, a.window, "closed")]
        reader = PageReader(diag)
        try:
            results.append(measure(drv, diag, a.window, "open"))
        finally:
            reader.close()
        time.sleep(12)  # past the page's watch window: the polls stop recording
        results.append(measure(drv, diag, a.window, "closed again"))
        polls = h.scrape(diag).get('s7_driver_polls_succeeded_total{device="big",table="t1"}', 0)

        base = results[0]
        print(f"page cost: 1 device x {TAGS} INT tags every {int(PERIOD_S * 1000)} ms, windows of {a.window:.0f} s, "
              f"{polls:.0f} polls in all; open = /api/status + /api/device every 1 s "
              f"({reader.fetches} fetches, {reader.bytes / max(reader.fetches, 1) / 1024:.1f} KiB each)")
        print(f"{'page':<14}{'CPU s/window':>14}{'CPU ratio':>11}{'RSS MiB':>10}{'RSS ratio':>11}"
              f"{'polls kept':>12}{'poll ms':>9}{'poll ratio':>12}")
        for r in results:
            print(f"{r['label']:<14}{r['cpu']:>14.2f}{r['cpu'] / base['cpu']:>11.2f}"
                  f"{r['rss_kib'] / 1024:>10.1f}{r['rss_kib'] / base['rss_kib']:>11.2f}"
                  f"{r['kept'] * 100:>11.1f}%{r['poll_ms']:>9.2f}{r['poll_ms'] / base['poll_ms']:>12.2f}")
    finally:
        h.stop_all()


if __name__ == "__main__":
    main()
