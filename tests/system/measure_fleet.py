#!/usr/bin/python3
"""Fleet figures for the battery metrics (a measurement, not a test; prints a report).

Runs N simulated devices on this machine, each a stack of its own (private dbus-daemon, board
simulator with drifting values, cellkeeper), its metrics file rewritten every 15 s by
`cellprobe metrics --output` as zeva-cellkeeper-metrics.timer does, and its own
prometheus-node-exporter (textfile collector only) on a loopback port. Two Prometheus servers
run side by side for the same time with the shipped alert rules: one scrapes the N devices,
the other nothing (the baseline), so that their difference is the devices' cost.

Reports: bytes of the metrics file and of one node_exporter scrape (plain and gzip, as
Prometheus fetches it), series per device, and Prometheus's memory and CPU per device and per
series; then the arithmetic for 10 000 devices. Also counts the series of a node_exporter with
Debian's default collectors on this machine, for a device that runs the usual collectors too.

Runs the programs from CK_BUILD_DIR (see harness.py) and Debian's prometheus and
prometheus-node-exporter. Everything listens on 127.0.0.1 only and is stopped by PID.
Usage: /usr/bin/python3 tests/system/measure_fleet.py [--devices N] [--seconds S]
                                                       [--scrape-interval S]
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

import harness

RULES = harness.REPO / "packaging" / "prometheus" / "zeva-cellkeeper.rules.yml"
TICK = os.sysconf("SC_CLK_TCK")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(url: str, gzipped=False) -> bytes:
    req = urllib.request.Request(url, headers={"Accept-Encoding": "gzip"} if gzipped else {})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.read()


def samples(text: str) -> dict:
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def rss_bytes(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


class Proc:
    def __init__(self, work: Path, name: str, argv: list[str]):
        self.log = open(work / f"{name}.log", "w")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


def wait_http(url: str, what: str, timeout=60.0):
    harness.wait_until(lambda: _get_ok(url), timeout=timeout, interval=0.2, what=what)


def _get_ok(url):
    try:
        fetch(url)
        return True
    except OSError:
        return False


def start_prometheus(work: Path, name: str, targets: list[str], interval: int) -> tuple:
    port = free_port()
    config = work / f"{name}.yml"
    jobs = ""
    if targets:
        jobs = ("scrape_configs:\n  - job_name: node\n    static_configs:\n      - targets: ["
                + ", ".join(f"'{t}'" for t in targets) + "]\n")
    config.write_text(f"global:\n  scrape_interval: {interval}s\n  scrape_timeout: {interval}s\n"
                      f"  evaluation_interval: 15s\nrule_files: ['{RULES}']\n{jobs}")
    p = Proc(work, name, ["prometheus", f"--config.file={config}",
                          f"--storage.tsdb.path={work / (name + '-data')}",
                          f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"])
    wait_http(f"http://127.0.0.1:{port}/-/ready", name)
    return p, f"http://127.0.0.1:{port}"


def prom_self(base: str) -> dict:
    return samples(fetch(f"{base}/metrics").decode())


def total(figures: dict, name: str) -> float:
    """Sum of the series of one metric (0 when it has none yet)."""
    return sum(v for k, v in figures.items() if k == name or k.startswith(name + "{"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--devices", type=int, default=20)
    ap.add_argument("--seconds", type=int, default=300)
    ap.add_argument("--scrape-interval", type=int, default=15)
    args = ap.parse_args()
    n = args.devices

    work = Path(tempfile.mkdtemp(prefix="ck-fleet-", dir="/tmp"))
    stop = threading.Event()
    started: list = []  # everything with a stop(), stopped in reverse order
    try:
        devices = []
        for i in range(n):
            bus = harness.DBusDaemon(work, name=f"bus{i}-").start()
            started.append(bus)
            sim = harness.BoardSim(work, "--cycle", "120").start()
            started.append(sim)
            svc = harness.Service(work, sim.link, bus.address, log_filter="error").start()
            started.append(svc)
            textfile = work / f"textfile{i}"
            textfile.mkdir()
            port = free_port()
            exporter = Proc(work, f"node-exporter{i}", [
                "prometheus-node-exporter", "--collector.disable-defaults",
                "--collector.textfile", f"--collector.textfile.directory={textfile}",
                f"--web.listen-address=127.0.0.1:{port}"])
            started.append(exporter)
            devices.append((bus.address, textfile / "zeva-cellkeeper.prom",
                            f"127.0.0.1:{port}"))

        # The timers: every device every 15 s, spread over the period.
        def timer(address, output, offset):
            stop.wait(offset)
            while not stop.is_set():
                harness.run_cellprobe("metrics", "--output", output, bus_address=address)
                stop.wait(15)

        for i, (address, output, _) in enumerate(devices):
            threading.Thread(target=timer, args=(address, output, 15 * i / n),
                             daemon=True).start()
        for address, output, target in devices:
            # A full reading: telemetry and the power-status byte.
            harness.wait_until(lambda: output.exists() and "cellkeeper_power_status"
                               in output.read_text(), timeout=120, what=f"metrics of {target}")
            wait_http(f"http://{target}/metrics", target)

        # One device: the file and one scrape of its node_exporter.
        file_text = devices[0][1].read_text()
        file_series = len(samples(file_text))
        scrape = fetch(f"http://{devices[0][2]}/metrics")
        scrape_gz = fetch(f"http://{devices[0][2]}/metrics", gzipped=True)
        exporter_series = len(samples(scrape.decode()))

        # A node_exporter with Debian's default collectors, for comparison.
        port = free_port()
        full = Proc(work, "node-exporter-defaults", [
            "prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{port}",
            f"--collector.textfile.directory={work / 'textfile0'}"])
        wait_http(f"http://127.0.0.1:{port}/metrics", "node_exporter with its defaults")
        full_text = fetch(f"http://127.0.0.1:{port}/metrics")
        full_gz = fetch(f"http://127.0.0.1:{port}/metrics", gzipped=True)
        full_series = len(samples(full_text.decode()))
        full.stop()

        base, base_url = start_prometheus(work, "prometheus-baseline", [], args.scrape_interval)
        started.append(base)
        fleet, fleet_url = start_prometheus(work, "prometheus-fleet", [d[2] for d in devices],
                                            args.scrape_interval)
        started.append(fleet)
        cpu0 = {p.pid: cpu_seconds(p.pid) for p in (base, fleet)}
        appended0 = total(prom_self(fleet_url), "prometheus_tsdb_head_samples_appended_total")
        t0 = time.monotonic()
        rss = {p.pid: [] for p in (base, fleet)}
        heap = {p.pid: [] for p in (base, fleet)}
        while time.monotonic() - t0 < args.seconds:
            time.sleep(5)
            if time.monotonic() - t0 > args.seconds / 2:  # after the start-up allocations
                for p, url in ((base, base_url), (fleet, fleet_url)):
                    rss[p.pid].append(rss_bytes(p.pid))
                    heap[p.pid].append(prom_self(url)["go_memstats_heap_inuse_bytes"])
        elapsed = time.monotonic() - t0
        cpu = {pid: cpu_seconds(pid) - c for pid, c in cpu0.items()}
        fs = prom_self(fleet_url)
        bs = prom_self(base_url)
        appended = total(fs, "prometheus_tsdb_head_samples_appended_total") - appended0
    finally:
        stop.set()
        for s in reversed(started):
            s.stop()
        shutil.rmtree(work, ignore_errors=True)

    mean = lambda xs: sum(xs) / len(xs)
    series = (fs["prometheus_tsdb_head_series"] - bs["prometheus_tsdb_head_series"]) / n
    mem = (mean(rss[fleet.pid]) - mean(rss[base.pid])) / n
    heap_dev = (mean(heap[fleet.pid]) - mean(heap[base.pid])) / n
    cpu_dev = (cpu[fleet.pid] - cpu[base.pid]) / elapsed / n
    rate = appended / elapsed
    cpu_per_ksample = (cpu[fleet.pid] - cpu[base.pid]) / elapsed / (rate / 1000)
    print(f"devices {n}, scrape interval {args.scrape_interval} s, measured {elapsed:.0f} s")
    print(f"metrics file: {len(file_text.encode())} bytes, {file_series} series")
    print(f"node_exporter scrape (textfile collector only): {len(scrape)} bytes, "
          f"{len(scrape_gz)} gzip, {exporter_series} series")
    print(f"node_exporter scrape (Debian's default collectors here): {len(full_text)} bytes, "
          f"{len(full_gz)} gzip, {full_series} series")
    print(f"Prometheus head series per device: {series:.0f}")
    print(f"Prometheus RSS per device: {mem / 1024:.0f} KiB ({mem / series:.0f} B per series); "
          f"Go heap in use per device: {heap_dev / 1024:.0f} KiB "
          f"({heap_dev / series:.0f} B per series)")
    print(f"Prometheus CPU per device: {cpu_dev * 1000:.3f} ms/s "
          f"({rate:.0f} samples/s appended; {cpu_per_ksample * 1000:.1f} ms CPU per 1000 samples)")
    print(f"baseline Prometheus: RSS {mean(rss[base.pid]) / 2**20:.0f} MiB, "
          f"CPU {cpu[base.pid] / elapsed * 1000:.1f} ms/s")

    # 10 000 devices at a 15 s scrape interval.
    fleet_n, interval = 10_000, 15
    for label, per_device in (("battery metrics + node_exporter's own", series),
                              ("plus Debian's default collectors", series + full_series)):
        all_series = fleet_n * per_device
        sps = all_series / interval
        print(f"10 000 devices, {label}: {all_series / 1e6:.2f} M series, {sps / 1000:.0f} k "
              f"samples/s, ~{all_series * mem / series / 2**30:.1f} GiB RSS at the measured bytes "
              f"per series,"
              f" ~{sps / 1000 * cpu_per_ksample:.2f} CPU cores,"
              f" ~{sps * 86400 * 1.5 / 2**30:.0f} GiB disk per day at 1.5 B per sample")
    print(f"10 000 devices' scrapes: {fleet_n * len(scrape_gz) / interval / 2**20:.2f} MiB/s gzip "
          f"(textfile-only exporters), "
          f"{fleet_n * (len(full_gz)) / interval / 2**20:.2f} MiB/s with the default collectors")


if __name__ == "__main__":
    main()
