#!/usr/bin/python3
"""Wall time of `cellprobe status` and of the doctor against a running service.

Starts a private dbus-daemon, the board simulator and cellkeeper (through the system-test
harness), waits until the service reports health "ok", then runs each command many times and
prints median, 90th percentile, minimum and maximum in milliseconds.

    CK_BUILD_DIR=<build> /usr/bin/python3 cellprobe/bench/latency.py [--runs N]
"""

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "system"))
import harness  # noqa: E402


def measure(args, address, runs):
    times = []
    env = {"BMS_BUS_ADDRESS": address, "PATH": "/usr/bin:/bin"}
    for _ in range(runs):
        start = time.perf_counter()
        proc = subprocess.run([str(harness.cellprobe_path()), *args], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True)
        times.append((time.perf_counter() - start) * 1000)
        if proc.returncode not in (0, 1):
            raise SystemExit(f"cellprobe {' '.join(args)} failed: {proc.stderr.decode()}")
    times.sort()
    return {
        "median": statistics.median(times),
        "p90": times[int(len(times) * 0.9) - 1],
        "min": times[0],
        "max": times[-1],
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=200)
    opts = parser.parse_args()
    work = tempfile.mkdtemp(prefix="ckbench-", dir="/tmp")
    bus = harness.DBusDaemon(work).start()
    sim = harness.BoardSim(work, "--static").start()
    svc = harness.Service(work, sim.link, bus.address, log_filter="info").start()
    try:
        conn = bus.connect()
        import dbus

        props = dbus.Interface(conn.get_object("org.battery.ZEVA_6S1P", "/org/battery/ZEVA_6S1P"),
                               "org.freedesktop.DBus.Properties")

        def healthy():
            try:
                return str(props.Get("org.kovra.Battery1", "Health")) == "ok"
            except dbus.DBusException:
                return False

        harness.wait_until(healthy, what="service health ok")
        for name, args in (("status", ["status"]), ("doctor", ["doctor"])):
            r = measure(args, bus.address, opts.runs)
            print(f"cellprobe {name:<7} runs={opts.runs} median={r['median']:.1f} ms "
                  f"p90={r['p90']:.1f} ms min={r['min']:.1f} ms max={r['max']:.1f} ms")
    finally:
        svc.stop()
        sim.stop()
        bus.stop()


if __name__ == "__main__":
    main()
