#!/usr/bin/python3
"""The service and its buses under hostile local clients (a measurement, not a test; prints a
report). Each attack runs on a fresh set of programs: a private bus and a system bus, the board
simulator, cellkeeper from CK_BUILD_DIR, one Ping watcher per bus (tests/chaos/pinger.py, a
Peer.Ping to the service every 100 ms, 5 s time-out), and samples of the resident memory of
the service and of both bus daemons every 200 ms. The attackers run as user nobody (as a local
user without rights would), through tests/system/hostile.py.

Attacks:
  nonreader-system   30000 Introspect calls, 50 every 30 ms, on the system bus, from two
                     connections that never read
  nonreader-private  the same on the private bus
  callers-system     a non-reader as above, then 60 connections of 128 Introspect calls each
  burst-leave        the board leaves SetPowerKey unanswered; 1 client sends 128
                     SetPowerKeyEnabled on the private bus and leaves; then the power key is
                     held: poll gaps and the time until the service reports the press
  burst-many         the board answers; 100 clients x 128 SetPowerKeyEnabled, each leaving
  oversized-private  twenty 30 MiB messages on the private bus
  oversized-system   the same on the system bus
  subscriber         a private-bus client subscribes to PropertiesChanged and never reads while
                     a client calls legacy getters on the system bus for 60 s
  users-system       a client holds the panel's lease on the system bus; two users (nobody and
                     daemon) each open as many connections as the system bus's
                     max_connections_per_user (64 where the configuration sets none;
                     --connections N: N) and send
                     1200 Introspect calls per connection, never reading; 5 s after they have
                     sent all, the holder leaves: the time until the output goes off

Figures per attack: service RSS idle / peak / after (KiB; "after": 5 s after the attackers
left), each bus daemon's RSS peak / after, Ping p50 / p99 / max and failures per bus during the
attack.

Usage: /usr/bin/python3 tests/system/measure_hostile.py [--private plain|limits|broker]
           [--system plain|limits|broker] [--system-limits FILE] [--connections N]
           [--env NAME=VALUE ...] [ATTACK ...]
  plain: the daemon's built-in limits (what a bus configuration without <limit> gets; the
  system bus of a stock Debian); limits: the <limit> elements of packaging/zeva-bus.conf.in
  (for the system bus: the limits README.md suggests to device makers); broker: dbus-broker
  with the same configuration. --system-limits: the <limit> elements in FILE instead, for the
  system bus (with --system limits or broker).
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import dbus

import harness

HERE = Path(__file__).resolve().parent
NOBODY = 65534
DAEMON = 1



def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))] if v else float("nan")


class Sampler:
    """Resident memory of some processes every 200 ms."""

    def __init__(self, pids: dict[str, callable]):
        self.pids = pids
        self.samples: list[tuple[float, dict[str, int]]] = []
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._t.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            self.samples.append((time.monotonic(),
                                 {k: harness.rss_kib(f()) for k, f in self.pids.items()}))
            time.sleep(0.2)

    def stop(self):
        self._stop.set()
        self._t.join()

    def peak(self, key, t0, t1):
        return max((s[key] for t, s in self.samples if t0 <= t <= t1), default=0)

    def at(self, key, t):
        before = [s[key] for ts, s in self.samples if ts <= t]
        return before[-1] if before else 0


def ping_figures(watch, t0, t1) -> str:
    inside = watch.between(t0, t1)
    if not inside:
        return "no pings"
    lat = [x for x, _ in inside]
    failed = sum(1 for _, ok in inside if ok != "ok")
    return (f"p50 {pct(lat, 0.5):6.1f} p99 {pct(lat, 0.99):7.1f} max {max(lat):7.1f} ms, "
            f"{failed}/{len(inside)} failed")


def make_bus(kind, workdir, name, bus_type, limits):
    if kind == "broker":
        return harness.BrokerBus(workdir, name=name, limits=limits).start()
    return harness.DBusDaemon(workdir, name=name, bus_type=bus_type,
                              limits=limits if kind == "limits" else "").start()


def hostile(kind, address, *args):
    return harness.HostileClient(kind, address, *args, user=NOBODY)


class TimedSimLog(harness.LineLog):
    def __init__(self, name):
        super().__init__(name)
        self.times = []

    def _read(self, stream, label):
        try:
            for raw in stream:
                with self._cond:
                    self.lines.append((label, raw.rstrip("\r\n")))
                    self.times.append(time.monotonic())
                    self._cond.notify_all()
        finally:
            with self._cond:
                self._open -= 1
                self._cond.notify_all()


class Rig:
    def __init__(self, args, sim_options=()):
        self.workdir = tempfile.mkdtemp(prefix="ck-hostile-", dir="/tmp")
        os.chmod(self.workdir, 0o755)  # the attackers (nobody) reach the sockets
        limits = harness.zeva_bus_limits()
        self.private = make_bus(args.private, self.workdir, "private", "session", limits)
        self.connections = args.connections
        self.system_limits = ""
        if args.system != "plain":
            self.system_limits = (Path(args.system_limits).read_text() if args.system_limits
                                  else harness.SUGGESTED_SYSTEM_BUS_LIMITS)
        self.system = make_bus(args.system, self.workdir, "system", "system", self.system_limits)
        self.sim = harness.BoardSim(self.workdir, "--static", *sim_options)
        self.sim.log = TimedSimLog("boardsim")
        self.sim.start()
        self.svc = harness.Service(self.workdir, self.sim.link, self.private.address,
                                   log_filter="info",
                                   system_bus_address=self.system.address,
                                   extra_env=dict(e.split("=", 1) for e in args.env)).start()
        self.svc.wait_for_log(r"system bus 介面已就緒", timeout=30)
        self.sim.wait_rx("ReqPowerKeyState", timeout=30)
        self.pingers = {"private": harness.PingWatch(self.private.address),
                        "system": harness.PingWatch(self.system.address)}
        self.sampler = Sampler({"service": lambda: self.svc.pid,
                                "private bus": lambda: self.private.pid,
                                "system bus": lambda: self.system.pid}).start()
        time.sleep(2)
        self.t0 = time.monotonic()

    def report(self, name, t_end, extra=""):
        time.sleep(5)
        t_after = time.monotonic()
        s = self.sampler
        idle = s.at("service", self.t0)
        print(f"\n{name}: service RSS idle {idle} KiB, peak {s.peak('service', self.t0, t_end)}"
              f" KiB, after {s.at('service', t_after)} KiB"
              + (f" (VmHWM {harness.peak_rss_kib(self.svc.pid)} KiB)" if self.svc.running
                 else " (service ended)"))
        for bus in ("private bus", "system bus"):
            print(f"  {bus} daemon RSS: start {s.at(bus, self.t0)} KiB, peak "
                  f"{s.peak(bus, self.t0, t_end)} KiB, after {s.at(bus, t_after)} KiB")
        for bus, p in self.pingers.items():
            print(f"  Ping on the {bus} bus during the attack: "
                  f"{ping_figures(p, self.t0, t_end)}")
        warns = self.svc.log.find_all(r" WARN cellkeeper::dbus::server: (.*)$")
        for m in warns[:4]:
            print(f"  service: {m.group(0).strip()}")
        if extra:
            print("  " + extra)
        sys.stdout.flush()

    def stop(self):
        for p in self.pingers.values():
            p.stop()
        self.sampler.stop()
        self.svc.stop()
        self.sim.stop()
        self.private.stop()
        self.system.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)


def attack_nonreader(rig, bus):
    address = rig.system.address if bus == "system" else rig.private.address
    p = hostile("nonreader", address, "--calls", 30000, "--connections", 2)
    outcome = p.wait_done(30)
    time.sleep(5)  # the non-reader stays
    t_end = time.monotonic()
    p.stop()
    return t_end, f"non-reader: {outcome}"


def attack_callers(rig):
    p = hostile("nonreader", rig.system.address, "--calls", 30000)
    p.wait_done(30)
    before = harness.rss_kib(rig.svc.pid)
    callers = hostile("callers", rig.system.address, "--connections", 60, "--calls", 128)
    callers.wait_done(60)
    time.sleep(3)
    with_callers = harness.rss_kib(rig.svc.pid)
    t_end = time.monotonic()
    callers.stop()
    p.stop()
    return t_end, f"service RSS with the non-reader {before} KiB, with 60 callers more " \
                  f"{with_callers} KiB"


def attack_burst_leave(rig):
    mark = rig.sim.mark()
    p = hostile("burst", rig.private.address, "--leave")
    p.wait_done(20)
    p.stop()
    time.sleep(12)
    rig.sim.press()
    pressed = time.monotonic()
    log_mark = rig.svc.log.mark()
    try:
        rig.svc.wait_for_log(r"電池板回報關機流程已啟動", after=log_mark, timeout=120)
        reported = f"{time.monotonic() - pressed:.1f} s"
    except AssertionError:
        reported = "not within 120 s"
    t_end = time.monotonic()
    rx = rig.sim.log.find_all(r"^rx .* (ReqTelemetry|ReqPowerKeyState|SetPowerKey)$", after=mark)
    names = [m.group(1) for m in rx]
    return t_end, (f"SetPowerKey frames {names.count('SetPowerKey')}; "
                   f"key press reported after {reported}; see the poll gaps below")


def attack_burst_many(rig):
    mark = rig.sim.mark()
    procs = []
    for _ in range(100):
        procs.append(hostile("burst", rig.private.address, "--leave"))
    for p in procs:
        p.wait_done(30)
        p.stop()
    time.sleep(10)
    t_end = time.monotonic()
    frames = len(rig.sim.received("SetPowerKey", after=mark))
    return t_end, f"SetPowerKey frames sent to the board: {frames} (of 12800 calls)"


def attack_oversized(rig, bus):
    address = rig.system.address if bus == "system" else rig.private.address
    p = hostile("oversized", address)
    outcome = p.wait_done(300)
    t_end = time.monotonic()
    p.stop()
    return t_end, f"attacker: {outcome}"


def attack_subscriber(rig):
    p = hostile("subscriber", rig.private.address)
    p.wait_done(10)
    flood = subprocess.Popen(
        [sys.executable, "-c", harness.GETTER_LOOP, rig.system.address, "60"])
    flood.wait()
    t_end = time.monotonic()
    p.stop()
    return t_end, ""


def attack_users(rig):
    m = re.search(r'<limit name="max_connections_per_user">(\d+)</limit>', rig.system_limits)
    per_user = rig.connections or (int(m.group(1)) if m else 64)
    holder = dbus.bus.BusConnection(rig.system.address)
    mark = rig.sim.mark()
    holder.get_object(NAME, PATH, introspect=False).AcquirePanelPower(
        dbus.UInt32(600000), dbus_interface=IFACE)
    rig.sim.wait_rx("Panel10aOn", after=mark)
    attackers = [harness.HostileClient("nonreader", rig.system.address, "--calls",
                                       1200 * per_user, "--connections", per_user, user=uid)
                 for uid in (NOBODY, DAEMON)]
    outcomes = [a.wait_done(120) for a in attackers]
    time.sleep(5)  # they stay, never reading
    t_end = time.monotonic()
    mark = rig.sim.mark()
    left = time.monotonic()
    holder.close()
    try:
        rig.sim.wait_rx("Panel10aOff", after=mark, timeout=30)
        noticed = f"output off {time.monotonic() - left:.1f} s after the holder left"
    except AssertionError:
        noticed = "output still on 30 s after the holder left"
    broker_log = [text for _, text in getattr(rig.system.log, "lines", [])
                  if "quota" in text or "disconnect" in text]
    for a in attackers:
        a.stop()
    return t_end, (f"{per_user} connections per user; attackers: {', '.join(outcomes)}; "
                   f"{noticed}" + (f"; bus log: {len(broker_log)} lines on quotas, e.g. "
                                   f"{broker_log[0]!r}" if broker_log else ""))


NAME = "org.battery.ZEVA_6S1P"
PATH = "/org/battery/ZEVA_6S1P"
IFACE = "org.kovra.Battery1"

ATTACKS = {
    "nonreader-system": lambda rig: attack_nonreader(rig, "system"),
    "nonreader-private": lambda rig: attack_nonreader(rig, "private"),
    "callers-system": attack_callers,
    "burst-leave": attack_burst_leave,
    "burst-many": attack_burst_many,
    "oversized-private": lambda rig: attack_oversized(rig, "private"),
    "oversized-system": lambda rig: attack_oversized(rig, "system"),
    "subscriber": attack_subscriber,
    "users-system": attack_users,
}


def poll_gaps(rig, t0, t1):
    """The longest stretch of [t0, t1] without a poll of each kind."""
    def gaps(name):
        times = [t for t, label, text in ((rig.sim.log.times[i], *rig.sim.log.lines[i])
                                          for i in range(len(rig.sim.log.lines)))
                 if label == "out" and text.endswith(" " + name) and text.startswith("rx ")
                 and t0 <= t <= t1]
        times = [t0] + times + [t1]
        return max(b - a for a, b in zip(times, times[1:]))

    return (f"longest gap between telemetry polls {gaps('ReqTelemetry'):.1f} s, between "
            f"power-key polls {gaps('ReqPowerKeyState'):.1f} s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--private", choices=["plain", "limits", "broker"], default="limits")
    ap.add_argument("--system", choices=["plain", "limits", "broker"], default="plain")
    ap.add_argument("--system-limits", metavar="FILE",
                    help="the <limit> elements of the system bus configuration")
    ap.add_argument("--connections", type=int, default=0,
                    help="connections of each user in users-system")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="environment of the service, e.g. GLIBC_TUNABLES=...")
    ap.add_argument("attacks", nargs="*", default=list(ATTACKS))
    args = ap.parse_args()
    print(f"cellkeeper under hostile clients: programs from {harness.build_dir()}, private bus "
          f"{args.private}, system bus {args.system}, {os.cpu_count()} cores")
    for name in args.attacks:
        sim_options = ("--silent-for", "0xF1") if name == "burst-leave" else ()
        rig = Rig(args, sim_options)
        try:
            t_end, extra = ATTACKS[name](rig)
            if name.startswith("burst"):
                extra += "; " + poll_gaps(rig, rig.t0, t_end)
            rig.report(name, t_end, extra)
        finally:
            rig.stop()


if __name__ == "__main__":
    main()
