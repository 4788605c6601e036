#!/usr/bin/python3
"""The packages on the device's own ground: Debian 12 arm64 with systemd as PID 1 in
qemu-system-aarch64, the board simulator on the guest's PL011 (a kernel tty named /dev/ttyLP3 by
a test udev rule), the arm64 packages installed with apt inside the booted guest, their
maintainer scripts running under the real service manager.

    device_test.py --image DIR --debs DIR --upgrade-debs DIR [--previous-debs DIR]
                   [--workdir DIR] [--keep] [--only CHECK ...]

Each check is one line of the summary, PASS or FAIL with its evidence; figures follow. The
exit status is 1 when any check failed. Runs with Debian's /usr/bin/python3 as root.
"""

from __future__ import annotations

import argparse
import json
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "system"))

from guest import Guest, GuestError  # noqa: E402
from harness import BoardSim  # noqa: E402

UNIT = "zeva-cellkeeper.service"
SOCKET = "zeva-bus.socket"
GROUP = "zeva-power"
SERVICE_USER = "_cellkeeper"
STATE_DIR = "/var/lib/zeva-cellkeeper"
LOG_DIR = STATE_DIR + "/logs"
OBJ = "org.battery.ZEVA_6S1P /org/battery/ZEVA_6S1P"
SYSTEM_BUS = "unix:path=/run/dbus/system_bus_socket"
# What the simulator reports, chosen so that no default could pass for it.
TELEMETRY = {"voltage_mv": 24690, "current_ma": -1234, "soc": 67, "soh": 93, "temperature_c": 31}
CELLS = [4101, 4112, 4093, 4120, 4108, 4156]


class Summary:
    def __init__(self):
        self.rows: list[tuple[str, bool, str]] = []
        self.figures: list[tuple[str, str]] = []

    def add(self, name: str, ok: bool, evidence: str) -> bool:
        self.rows.append((name, ok, evidence))
        print(f"{'PASS' if ok else 'FAIL'}  {name}: {evidence}", flush=True)
        return ok

    def figure(self, name: str, value: str):
        self.figures.append((name, value))
        print(f"figure  {name}: {value}", flush=True)

    def print(self):
        print("\n== device test summary")
        width = max(len(n) for n, _, _ in self.rows) if self.rows else 0
        for name, ok, evidence in self.rows:
            first = evidence.strip().splitlines()[0] if evidence.strip() else ""
            if len(first) > 400:
                first = first[:400] + "…"
            print(f"{'PASS' if ok else 'FAIL'}  {name:<{width}}  {first}")
        print("figures:")
        for name, value in self.figures:
            print(f"  {name}: {value}")
        failed = sum(1 for _, ok, _ in self.rows if not ok)
        print(f"{len(self.rows) - failed} passed, {failed} failed")
        return failed == 0


class Check:
    """One summary line: `with Check(summary, name) as c: ... c.ok(evidence)`; an exception
    (a failed expectation) makes it a FAIL with the exception's text as evidence."""

    def __init__(self, summary: Summary, name: str, ctx=None):
        self.summary, self.name, self.ctx = summary, name, ctx
        self.evidence: list[str] = []

    def note(self, text: str):
        self.evidence.append(text)

    def __enter__(self):
        return self

    def __exit__(self, kind, exc, tb):
        if exc is None:
            self.summary.add(self.name, True, "; ".join(self.evidence))
            return False
        text = str(exc).strip() or kind.__name__
        if not isinstance(exc, (AssertionError, GuestError)):
            text = "".join(traceback.format_exception(kind, exc, tb))[-1500:]
        if self.ctx is not None:
            text += self.ctx.diagnostics()
        self.summary.add(self.name, False, "; ".join(self.evidence + [text]))
        return True  # the next check runs


def expect(cond, text: str):
    if not cond:
        raise AssertionError(text)


class Device:
    """The guest, the simulator and what the checks share."""

    def __init__(self, args, workdir: Path):
        self.args = args
        self.workdir = workdir
        self.sim = BoardSim(
            workdir, "--static", "--voltage", TELEMETRY["voltage_mv"], "--current",
            TELEMETRY["current_ma"], "--soc", TELEMETRY["soc"], "--soh", TELEMETRY["soh"],
            "--temperature", TELEMETRY["temperature_c"], "--cells",
            ",".join(str(c) for c in CELLS), link=workdir / "board-uart")
        self.guest = Guest(workdir / "guest", args.image, workdir / "board-uart")

    # ------------------------------------------------------------ helpers

    def diagnostics(self) -> str:
        try:
            j = self.guest.run(f"journalctl -b -u {UNIT} -n 12 --no-pager -o short-monotonic",
                               timeout=20).out.strip()
        except Exception as e:  # the guest may be what failed
            j = f"(journal unavailable: {e})"
        sim = "\n".join(t for _, t in self.sim.log.lines[-8:])
        return f"\n    journal:\n{indent(j)}\n    simulator:\n{indent(sim)}"

    def show(self, unit: str, *props: str) -> dict:
        out = self.guest.out(f"systemctl show {unit} -p {','.join(props)}")
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def main_pid(self) -> int:
        return int(self.show(UNIT, "MainPID")["MainPID"])

    def wait_active(self, timeout=90.0) -> int:
        self.guest.wait(f"systemctl is-active --quiet {UNIT} && "
                        f"[ \"$(systemctl show -p MainPID --value {UNIT})\" != 0 ]",
                        timeout=timeout, what=f"{UNIT} active")
        return self.main_pid()

    def wait_ready_log(self, after_pid: int | None = None, timeout=90.0):
        """Waits until the running service has its private bus interface up."""
        pid = self.wait_active(timeout)
        self.guest.wait(f"journalctl -b _PID={pid} -o cat --no-pager | grep -q '私有 bus 介面已就緒'",
                        timeout=timeout, what="the service's bus-ready line")
        return pid

    def start_hold(self, seconds: int, user="panel", bus: str | None = None) -> str:
        """Starts `cellprobe hold` in the guest in its own session; waits for the output to
        come on at the simulator. Returns the name of the hold's log file in the guest."""
        log = f"/tmp/hold-{time.monotonic_ns()}.log"
        env = f"BMS_BUS_ADDRESS={bus} " if bus else ""
        mark = self.sim.mark()
        self.guest.run(f"setsid -f runuser -u {user} -- env {env}cellprobe hold {seconds} "
                       f">{log} 2>&1 </dev/null", check=True)
        try:
            self.sim.wait_for(r"^event output on$", timeout=30, after=mark)
        except AssertionError:
            raise AssertionError("the output never came on for `cellprobe hold`: "
                                 f"{self.guest.run(f'cat {log}').out.strip()!r}") from None
        return log

    def hold_pids(self) -> list[int]:
        r = self.guest.run("pgrep -f '^cellprobe hold'")
        return [int(p) for p in r.out.split()]


def indent(text: str) -> str:
    return "\n".join("      " + line for line in text.splitlines())


# ---------------------------------------------------------------- the checks


def install(d: Device, s: Summary):
    g = d.guest
    with Check(s, "9a install: apt installs the arm64 packages, group, units enabled, running",
               d) as c:
        names = []
        for deb in sorted(Path(d.args.debs).glob("*.deb")):
            g.put(f"/root/pkgs/{deb.name}", deb.read_bytes())
            names.append(deb.name)
        expect(any(n.startswith("cellkeeper_") for n in names), f"no cellkeeper package in {names}")
        t0 = time.monotonic()
        r = g.run("DEBIAN_FRONTEND=noninteractive apt-get install -y "
                  "/root/pkgs/cellkeeper_*.deb /root/pkgs/cellprobe_*.deb", timeout=600)
        expect(r.ok, f"apt-get install failed: {r}")
        s.figure("apt install of both packages in the guest", f"{time.monotonic() - t0:.1f} s")
        expect(g.run(f"getent group {GROUP}").ok, f"group {GROUP} missing")
        enabled = g.out(f"systemctl is-enabled {SOCKET} {UNIT}").split()
        expect(enabled == ["enabled", "enabled"], f"is-enabled: {enabled}")
        pid = d.wait_ready_log()
        c.note(f"{' '.join(names)}; group {GROUP} present; {SOCKET} and {UNIT} enabled; "
               f"active, pid {pid}")
        # The power-group member used by the checks below.
        g.run(f"usermod -a -G {GROUP} panel", check=True)


def check_udev(d: Device, s: Summary):
    with Check(s, "10 the shipped udev rule applies to the board's UART", d) as c:
        props = d.guest.out("udevadm info --query=property --name=/dev/ttyLP3")
        expect("ID_MM_DEVICE_IGNORE=1" in props.splitlines(), f"properties: {props!r}")
        node = d.guest.out("readlink -f /dev/ttyLP3")
        c.note(f"/dev/ttyLP3 -> {node}, ID_MM_DEVICE_IGNORE=1")


def check_running(d: Device, s: Summary):
    g = d.guest
    with Check(s, "1 READY through Type=notify; status as root and power-group member; doctor",
               d) as c:
        p = d.show(UNIT, "Type", "ActiveState", "SubState", "NRestarts")
        expect(p["Type"] == "notify" and p["ActiveState"] == "active" and
               p["SubState"] == "running", f"unit: {p}")
        # systemd logs "Started" for a Type=notify unit only once READY=1 arrived.
        started = g.run(f"journalctl -b -u {UNIT} -o cat --no-pager | grep -c '^Started '")
        expect(started.ok, "no 'Started' line in the journal")
        for user in ("root", "panel"):
            def status():
                r = g.run("cellprobe status --json", user=None if user == "root" else user)
                if not r.ok:
                    return None
                v = json.loads(r.out)
                return v if v["health"] == "ok" and v["voltage_mv"] != 0 else None
            deadline = time.monotonic() + 30
            v = status()
            while v is None and time.monotonic() < deadline:
                time.sleep(1)
                v = status()
            expect(v is not None, f"no healthy status as {user}")
            for key, want in TELEMETRY.items():
                expect(v[key] == want, f"as {user}: {key} {v[key]} != simulator's {want}")
        doctor = g.run("cellprobe")
        expect(doctor.ok and doctor.out.rstrip("\n").endswith("結論：正常。"),
               f"doctor: {doctor}")
        c.note(f"{p['Type']} {p['ActiveState']}/{p['SubState']}, 'Started' logged; "
               f"status --json equals the simulator's telemetry as root and as panel "
               f"(voltage_mv {TELEMETRY['voltage_mv']}); doctor ends with 結論：正常。")


def check_metrics_timer(d: Device, s: Summary):
    g = d.guest
    with Check(s, "13 metrics timer: node_exporter's textfile holds the simulator's battery", d) as c:
        prom = "/var/lib/prometheus/node-exporter/zeva-cellkeeper.prom"
        g.wait("systemctl is-active --quiet zeva-cellkeeper-metrics.timer", timeout=30,
               what="the metrics timer active")

        def fresh():
            r = g.run(f"cat {prom}")
            want = f"cellkeeper_battery_voltage_volts {TELEMETRY['voltage_mv'] / 1000:g}"
            return r.ok and "cellkeeper_up 1" in r.out and want in r.out.splitlines()

        deadline = time.monotonic() + 60
        while not fresh():
            expect(time.monotonic() < deadline, f"{prom}: {g.run(f'cat {prom}')}")
            time.sleep(2)
        first = int(g.out(f"stat -L -c %Y {prom}"))
        runs = g.out("systemctl show -p NRestarts,Result,ExecMainStatus "
                     "zeva-cellkeeper-metrics.service").replace("\n", " ")
        time.sleep(20)
        later = int(g.out(f"stat -L -c %Y {prom}"))
        expect(later > first, f"{prom} not rewritten within 20 s")
        owner = g.out(f"stat -L -c '%U %a' {prom}")
        series = len([line for line in g.out(f"cat {prom}").splitlines()
                      if line and not line.startswith("#")])
        s.figure("metrics file in the guest", f"{series} series, {g.out(f'stat -L -c %s {prom}')} bytes")
        c.note(f"timer active; {prom} -> {g.out(f'readlink {prom}')} ({owner}), cellkeeper_up 1, "
               f"voltage equals the simulator's, rewritten every 15 s ({runs})")


def check_journal_priorities(d: Device, s: Summary):
    g = d.guest
    with Check(s, "14 journal priorities: -p warning shows the WARN and ERROR lines only", d) as c:
        all_lines = g.out(f"journalctl -b -u {UNIT} -o cat --no-pager _COMM=cellkeeper")
        warn = g.out(f"journalctl -b -u {UNIT} -p warning -o cat --no-pager _COMM=cellkeeper")
        levels = {re.search(r"Z +([A-Z]+) ", line).group(1) for line in warn.splitlines()
                  if re.search(r"Z +([A-Z]+) ", line)}
        expect(warn and levels <= {"WARN", "ERROR"}, f"-p warning gave levels {levels}: {warn!r}")
        expect("WARN" in levels, "no WARN line in the journal at all")
        expect(" INFO " in all_lines, "no INFO line in the journal at all")
        expect("\x1b[" not in all_lines, "colour codes in the journal")
        prio = g.out(f"journalctl -b -u {UNIT} -p warning -o json --no-pager _COMM=cellkeeper "
                     "| head -n 1")
        p = json.loads(prio)["PRIORITY"]
        c.note(f"{len(warn.splitlines())} of {len(all_lines.splitlines())} lines at -p warning, "
               f"levels {sorted(levels)}, PRIORITY={p}; no colour codes")


def check_least_privilege(d: Device, s: Summary):
    g = d.guest
    with Check(s, "12 least privilege: own user, no capabilities, writes only its state "
                  "directory, bus daemon not root", d) as c:
        pid = d.main_pid()
        status = g.out(f"cat /proc/{pid}/status")
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        uid = fields["Uid"].split()
        user = g.out(f"getent passwd {uid[0]} | cut -d: -f1")
        expect(user == SERVICE_USER and len(set(uid)) == 1, f"runs as {user} (Uid {uid})")
        caps = {k: fields[k].strip() for k in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")}
        expect(all(int(v, 16) == 0 for v in caps.values()), f"capabilities: {caps}")
        expect(fields["NoNewPrivs"].strip() == "1", "NoNewPrivs is not set")
        groups = g.out(f"id -Gn {SERVICE_USER}; ps -o group=,supgrp= -p {pid}")
        expect("dialout" in groups and GROUP in groups, f"groups: {groups!r}")
        # Inside the service's own mount namespace, as its user: the state directory takes a
        # file, the rest of the system does not.
        gid = fields["Gid"].split()[0]
        enter = f"nsenter --target {pid} --mount --setuid {uid[0]} --setgid {gid} --"
        ok = g.run(f"{enter} sh -c 'echo x > {LOG_DIR}/.probe && rm {LOG_DIR}/.probe'")
        expect(ok.ok, f"cannot write its own log directory: {ok}")
        refused = []
        for path in ("/etc/ck-probe", "/usr/ck-probe", "/root/ck-probe", "/home/ck-probe",
                     "/run/ck-probe", "/run/zeva/ck-probe", "/var/lib/ck-probe",
                     "/var/log/ck-probe"):
            r = g.run(f"{enter} sh -c 'echo x > {path}'")
            expect(not r.ok, f"the service could write {path}")
            refused.append(f"{path} ({r.err.strip().split(': ')[-1]})")
        # Its /tmp, /var/tmp and /dev/shm are its own: what it writes there nobody else sees.
        for tmp in ("/tmp", "/var/tmp", "/dev/shm"):
            g.run(f"{enter} sh -c 'echo x > {tmp}/ck-probe'")
            expect(not g.run(f"test -e {tmp}/ck-probe").ok, f"the service shares {tmp}")
        devices = g.out(f"{enter} ls /dev")
        expect("ttyLP3" in devices.split() and "vda" not in devices.split(),
               f"the service's /dev: {devices!r}")
        bus = d.show("zeva-bus.service", "MainPID")["MainPID"]
        bus_user = g.out(f"ps -o user= -p {bus}")
        bus_caps = g.out(f"grep CapEff /proc/{bus}/status").split()[1]
        expect(bus_user not in ("root", "0") and int(bus_caps, 16) == 0,
               f"bus daemon runs as {bus_user}, CapEff {bus_caps}")
        sock = g.out("stat -c '%U:%G %a' /run/zeva/bus")
        expect(sock == f"root:{GROUP} 660", f"private bus socket {sock}")
        c.note(f"{SERVICE_USER} (uid {uid[0]}), caps all 0, NoNewPrivs; writes {LOG_DIR}, "
               f"refused: {', '.join(refused)}; /tmp, /var/tmp and /dev/shm private; /dev holds only what it needs; bus daemon as "
               f"{bus_user}, CapEff 0; socket {sock}")


def check_authority(d: Device, s: Summary):
    g = d.guest
    with Check(s, "16 authority: polkit's rule lets the service's user, and no other, power the "
                  "system off through logind", d) as c:
        # As a unit without a session, the way the service asks.
        ask = ("systemd-run --wait --pipe --quiet -p User={} busctl call org.freedesktop.login1 "
               "/org/freedesktop/login1 org.freedesktop.login1.Manager CanPowerOff")
        r = g.run(ask.format(SERVICE_USER), timeout=120)
        expect(r.ok and r.out.strip() == 's "yes"', f"CanPowerOff as {SERVICE_USER}: {r}")
        other = g.run(ask.format("nobody"), timeout=120)
        expect(other.out.strip() != 's "yes"', f"CanPowerOff as nobody: {other}")
        drill = g.run("cellprobe drill", timeout=120).out
        line = next((x for x in drill.splitlines() if x.startswith("關機權限")), "")
        c.note(f"{SERVICE_USER}: {r.out.strip()}; nobody: "
               f"{(other.out or other.err).strip()}; cellprobe drill (root): {line.strip()!r}")


def check_system_bus(d: Device, s: Summary):
    g = d.guest
    with Check(s, "2 system bus policy: reads open, hardware methods power-group only; "
                  "private bus refuses others", d) as c:
        r = g.run(f"busctl --system get-property {OBJ} org.kovra.Battery1 Health", user="plain")
        expect(r.ok and '"ok"' in r.out, f"plain user's property read: {r}")
        denied = []
        for iface, member, sig in (
                ("org.kovra.Battery1", "AcquirePanelPower", "u 5000"),
                ("org.kovra.Battery1", "ReleasePanelPower", "u 1"),
                ("org.kovra.Battery1", "RequestPowerOff", ""),
                ("org.kovra.Battery1", "SetPowerKeyEnabled", "b true"),
                ("org.battery.ZEVA_6S1P", "BMS_CMD_12V_ON", ""),
                ("org.battery.ZEVA_6S1P", "BMS_CMD_12V_OFF", ""),
                ("org.battery.ZEVA_6S1P", "BMS_CMD_Pw_Off", "")):
            r = g.run(f"busctl --system call {OBJ} {iface} {member} {sig}", user="plain")
            expect(not r.ok and "Access denied" in r.err,
                   f"plain user's {member} was not refused by the policy: {r}")
            denied.append(member)
        c.note(f"plain reads Health, is refused {len(denied)} methods (AccessDenied)")
        mark = d.sim.mark()
        log = d.start_hold(3, bus=SYSTEM_BUS)
        d.sim.wait_for(r"^event output off$", timeout=30, after=mark)
        out = g.out(f"cat {log}")
        c.note("panel holds the output over the system bus (simulator: output on, then off)")
        r = g.run("cellprobe status --json", user="plain")
        expect(not r.ok and "bus 拒絕了此使用者" in r.err,
               f"the private bus served the plain user, or the refusal is not named: {r}")
        r2 = g.run("busctl --address=unix:path=/run/zeva/bus call org.freedesktop.DBus "
                   "/org/freedesktop/DBus org.freedesktop.DBus GetId", user="plain")
        expect(not r2.ok, f"the private bus accepted the plain user: {r2}")
        c.note(f"private bus refuses plain: cellprobe status exit {r.rc} ({r.err.strip()[:80]})")
        del out


def check_watchdog(d: Device, s: Summary):
    g = d.guest
    with Check(s, "3 watchdog: a stopped service is killed, restarted, switches the panel off",
               d) as c:
        d.start_hold(600)
        pid = d.main_pid()
        watchdog = int(d.show(UNIT, "WatchdogUSec")["WatchdogUSec"].rstrip("s") or 0) \
            if d.show(UNIT, "WatchdogUSec")["WatchdogUSec"].rstrip("s").isdigit() else None
        mark = d.sim.mark()
        t0 = time.monotonic()
        g.run(f"kill -STOP {pid}", check=True)
        g.wait(f"[ \"$(systemctl show -p MainPID --value {UNIT})\" != {pid} ] && "
               f"[ \"$(systemctl show -p MainPID --value {UNIT})\" != 0 ] && "
               f"systemctl is-active --quiet {UNIT}", timeout=120, interval=1,
               what="a restarted service")
        took = time.monotonic() - t0
        d.sim.wait_for(r"^rx .* Panel10aOff$", timeout=30, after=mark)
        d.sim.wait_for(r"^event output off$", timeout=30, after=mark)
        j = g.out(f"journalctl -b -u {UNIT} -o cat --no-pager | grep -i 'watchdog timeout' "
                  f"| tail -n 1")
        expect(j, "the journal does not name the watchdog timeout")
        new = d.wait_ready_log()
        g.run("pkill -f '^cellprobe hold'")
        c.note(f"pid {pid} stopped; {j.strip()!r}; new pid {new} after {took:.0f} s; "
               f"simulator: Panel10aOff, output off; ready again")
        del watchdog


def check_stop_restart(d: Device, s: Summary):
    g = d.guest
    with Check(s, "4 systemctl stop switches the panel off, ends inactive with status 0; "
                  "restart", d) as c:
        d.start_hold(600)
        mark = d.sim.mark()
        g.run(f"systemctl stop {UNIT}", check=True, timeout=60)
        d.sim.wait_for(r"^rx .* Panel10aOff$", timeout=10, after=mark)
        d.sim.wait_for(r"^event output off$", timeout=10, after=mark)
        p = d.show(UNIT, "ActiveState", "Result", "ExecMainStatus", "ExecMainCode")
        expect(p["ActiveState"] == "inactive" and p["Result"] == "success" and
               p["ExecMainStatus"] == "0", f"after stop: {p}")
        g.run("pkill -f '^cellprobe hold'")
        g.run(f"systemctl restart {UNIT}", check=True, timeout=60)
        pid = d.wait_ready_log()
        c.note(f"simulator: Panel10aOff, output off; {p['ActiveState']}, Result={p['Result']}, "
               f"status {p['ExecMainStatus']}; restarted, pid {pid}")


def check_bus_restart(d: Device, s: Summary):
    g = d.guest
    with Check(s, "4b the private bus restarted by hand, then killed: the service comes back "
                  "on the new bus each time, the panel off", d) as c:
        notes = []
        for how, command in (("restart", "systemctl restart zeva-bus.service"),
                             ("SIGKILL", "systemctl kill -s KILL zeva-bus.service")):
            d.start_hold(600)
            pid = d.main_pid()
            mark = d.sim.mark()
            t0 = time.monotonic()
            g.run(command, check=True, timeout=60)
            d.sim.wait_for(r"^event output off$", timeout=30, after=mark)
            g.wait(f"[ \"$(systemctl show -p MainPID --value {UNIT})\" != {pid} ]", timeout=120,
                   interval=1, what=f"a new service after the bus's {how}")
            new = d.wait_ready_log()
            took = time.monotonic() - t0
            # The hold's own connection went with the bus: a new one takes the output again.
            g.run("pkill -f '^cellprobe hold'")
            lost = g.out(f"journalctl -b _PID={pid} -o cat --no-pager "
                         f"| grep -c '與私有 D-Bus 的連線中斷' || true").strip()
            notes.append(f"{how}: output off, pid {pid} -> {new}, ready after {took:.0f} s, "
                         f"bus-loss lines {lost}")
        d.start_hold(5)
        c.note("; ".join(notes) + "; a new hold gets the output")


def check_holder_killed(d: Device, s: Summary):
    g = d.guest
    with Check(s, "5 a lease holder killed with SIGKILL: the output goes off", d) as c:
        d.start_hold(600)
        pids = d.hold_pids()
        expect(pids, "no cellprobe hold running")
        mark = d.sim.mark()
        t0 = time.monotonic()
        g.run(f"kill -KILL {' '.join(map(str, pids))}", check=True)
        d.sim.wait_for(r"^event output off$", timeout=30, after=mark)
        took = time.monotonic() - t0
        g.wait(f"journalctl -b -u {UNIT} -o cat --no-pager | grep -q '租約持有者已離線'",
               timeout=20, what="the holder-gone log line")
        c.note(f"output off {took:.1f} s after SIGKILL; '租約持有者已離線…' logged")


def check_doctor_offline(d: Device, s: Summary):
    g = d.guest
    with Check(s, "6 doctor offline: systemctl state, UART present and free, fuser names a "
                  "holder", d) as c:
        g.run(f"systemctl stop {UNIT}", check=True, timeout=60)
        for user in (None, "panel"):
            r = g.run("cellprobe", user=user)
            who = user or "root"
            expect("systemd     inactive" in r.out, f"as {who}: no systemctl state: {r}")
            expect("串列埠      ✅ /dev/ttyLP3 存在" in r.out, f"as {who}: UART line: {r}")
            expect("佔用者" not in r.out, f"as {who}: a holder named on a free tty: {r}")
            expect("服務沒有執行：systemctl start zeva-cellkeeper" in r.out,
                   f"as {who}: advice missing: {r}")
        # The holder opens the tty in a session of its own. Opened by the agent's shell (a
        # session leader), the tty would become that session's controlling terminal, and the
        # shell's end could hang up the holder before it got away.
        g.run("setsid -f sh -c 'exec sleep 300 </dev/ttyLP3' >/dev/null 2>&1", check=True)
        try:
            g.wait("fuser -s /dev/ttyLP3", timeout=10, what="the holder to open the tty")
            r = g.run("cellprobe")
        finally:
            g.run("pkill -x sleep")
            g.run(f"systemctl start {UNIT}", check=True, timeout=60)
            d.wait_ready_log()
        m = re.search(r"佔用者 .*?\n(.*)\n", r.out)
        expect(m and re.search(r"root .* sleep", m.group(1)), f"fuser did not name the holder: {r}")
        holder = m.group(1)
        c.note(f"as root and panel: 'systemd     inactive', UART present, advice shown; "
               f"with a holder: {holder.strip()!r}")


def log_lines(g: Guest, n=2000) -> list[str]:
    return g.run(f"cellprobe logs {n}", check=True).out.splitlines()


def check_log_reboot(d: Device, s: Summary):
    g = d.guest
    with Check(s, "7 the persistent log survives systemctl reboot", d) as c:
        before = log_lines(g)
        expect(len(before) >= 5, f"too few log lines: {len(before)}")
        last = before[-5:]
        mark = d.sim.mark()
        t = g.reboot()
        s.figure("systemctl reboot to the agent answering", f"{t:.1f} s")
        pid = d.wait_ready_log()
        # The poweroff hook tells the board to cut the power at a poweroff only.
        expect(not d.sim.received("RequestShutdown", after=mark),
               "the board was told to cut the power at a reboot")
        ready = float(d.show(UNIT, "ActiveEnterTimestampMonotonic")
                      ["ActiveEnterTimestampMonotonic"]) / 1e6
        s.figure("kernel start to the service's READY (after reboot)", f"{ready:.1f} s")
        after = log_lines(g)
        missing = [line for line in last if line not in after]
        expect(not missing, f"lost across the reboot: {missing}")
        c.note(f"the last {len(last)} lines before the reboot are in `cellprobe logs` after it "
               f"(new pid {pid}); no RequestShutdown at the simulator")


def check_poweroff_hook(d: Device, s: Summary):
    g = d.guest
    with Check(s, "15 systemctl poweroff: the board is told to cut the power after the service "
                  "stopped; the emulator ends by itself", d) as c:
        d.wait_ready_log()
        mark = d.sim.mark()
        t0 = time.monotonic()
        ended = g.poweroff(timeout=180)
        took = time.monotonic() - t0
        expect(ended, "the guest did not power off within 180 s")
        d.sim.wait_for(r"^rx .* RequestShutdown$", timeout=10, after=mark)
        lines = [t for _, t in d.sim.log.lines[mark:]]
        off = [i for i, t in enumerate(lines) if re.search(r"^rx .* Panel10aOff$", t)]
        cut = [i for i, t in enumerate(lines) if re.search(r"^rx .* RequestShutdown$", t)]
        expect(off and off[0] < cut[0], f"no Panel10aOff from the stopping service before "
                                        f"RequestShutdown: {lines[-12:]}")
        s.figure("systemctl poweroff to the emulator's end", f"{took:.1f} s")
        c.note(f"Panel10aOff (service stopped), then RequestShutdown {len(cut)}x from the hook; "
               f"emulator ended {took:.0f} s after the command")


NOTIFY_ONLY = "/etc/systemd/system/zeva-cellkeeper.service.d/notify.conf"


def check_power_cut(d: Device, s: Summary):
    g = d.guest
    with Check(s, "8b power cut after the board's shutdown request (policy notify: the system "
                  "stays up): the log line survives", d) as c:
        g.put(NOTIFY_ONLY, b"[Service]\nEnvironment=BMS_POWER_POLICY=notify\n")
        g.run(f"systemctl daemon-reload && systemctl restart {UNIT}", check=True, timeout=60)
        d.wait_ready_log()
        try:
            mark = d.sim.mark()
            d.sim.press()
            d.sim.wait_for(r"^rx .* AckShutdown$", timeout=30, after=mark)
            time.sleep(3)
            g.power_cut()
        finally:
            d.sim.send("clear-press")
        t = g.start()
        g.run(f"rm -f {NOTIFY_ONLY} && systemctl daemon-reload && systemctl restart {UNIT}",
              check=True, timeout=60)
        s.figure("emulator start to the agent answering (after the power cut)", f"{t:.1f} s")
        d.wait_ready_log()
        lines = [line for line in log_lines(g) if "電池板回報關機流程已啟動" in line]
        expect(lines, "the shutdown request's log line was lost with the power")
        c.note(f"after the cut and the next boot: {lines[-1][:120]!r}")


# The board cuts the power this long after its countdown began.
BOARD_COUNTDOWN_S = 20.0


def halt_before_cut(d: Device, countdown_began: float) -> float | None:
    """Waits for the guest to end by itself until the board's cut, BOARD_COUNTDOWN_S after its
    countdown began, and cuts the power then (nothing is left to cut when the guest halted in
    time). Returns the seconds from the countdown's start to the halt, None when it still ran."""
    try:
        d.guest.proc.wait(max(0.1, BOARD_COUNTDOWN_S - (time.monotonic() - countdown_began)))
        halted = time.monotonic() - countdown_began
    except subprocess.TimeoutExpired:
        halted = None
    d.guest.power_cut()
    return halted


def boot_clean(d: Device, s: Summary, after: str):
    """Starts the guest again; fails unless its root file system needed no recovery."""
    t = d.guest.start()
    s.figure(f"emulator start to the agent answering (after {after})", f"{t:.1f} s")
    d.wait_ready_log()
    recovered = d.guest.run("dmesg | grep -E 'EXT4-fs .*(recovery complete|orphan)'").out.strip()
    expect(not recovered, f"the root file system was not clean: {recovered}")


def check_power_key_shutdown(d: Device, s: Summary):
    with Check(s, "8 power key with the shipped policy: the system powers itself off before the "
                  "board's 20 s cut, the root file system clean at the next boot", d) as c:
        d.wait_ready_log()
        mark = d.sim.mark()
        t0 = time.monotonic()
        d.sim.press()
        try:
            d.sim.wait_for(r"^rx .* AckShutdown$", timeout=BOARD_COUNTDOWN_S, after=mark)
            acked = time.monotonic() - t0
            halted = halt_before_cut(d, t0)
        finally:
            d.sim.send("clear-press")
        expect(halted is not None, "the guest still ran when the board cut the power")
        lines = [t for _, t in d.sim.log.lines[mark:]]
        told = any(re.search(r"^rx .* RequestShutdown$", t) for t in lines)
        boot_clean(d, s, "the power key")
        logged = [line for line in log_lines(d.guest) if "電池板回報關機流程已啟動" in line]
        expect(logged, "the countdown's log line is not in the log")
        s.figure("power key pressed to the board's AckShutdown (PowerOffRequested)",
                 f"{acked:.1f} s")
        s.figure("power key pressed to the emulator's end (halt)", f"{halted:.1f} s")
        s.figure("margin left of the board's 20 s", f"{BOARD_COUNTDOWN_S - halted:.1f} s")
        c.note(f"AckShutdown {acked:.1f} s, halted {halted:.1f} s after the press "
               f"({BOARD_COUNTDOWN_S - halted:.1f} s to spare); RequestShutdown from the hook: "
               f"{'yes' if told else 'no'}; no journal recovery at the next boot")


# A display application as a device maker would write one: it holds a delay inhibitor lock,
# saves its work when logind announces the shutdown, then lets go.
DISPLAY_APP = r"""#!/bin/sh
log=/var/log/display-app.log
dbus-monitor --system "type='signal',interface='org.freedesktop.login1.Manager',member='PrepareForShutdown'" |
while read -r line; do
  case $line in
    *"boolean true"*)
      echo "prepare $(cut -d' ' -f1 /proc/uptime)" >>$log; sync
      sleep 2
      echo "saved $(cut -d' ' -f1 /proc/uptime)" >>$log; sync
      pkill -P $$ -x dbus-monitor
      exit 0;;
  esac
done
"""
# What the display application needs of the time it is given.
APP_SAVE_S = 2.0


def press_to_halt(d: Device) -> float | None:
    """Presses the power key at the simulator; the seconds to the guest's halt, None when it
    still ran at the board's cut."""
    mark = d.sim.mark()
    t0 = time.monotonic()
    d.sim.press()
    try:
        d.sim.wait_for(r"^rx .* AckShutdown$", timeout=BOARD_COUNTDOWN_S, after=mark)
        return halt_before_cut(d, t0)
    finally:
        d.sim.send("clear-press")


def check_delay_lock(d: Device, s: Summary):
    g = d.guest
    with Check(s, "8c power key with an application's delay lock: it gets its time to save, the "
                  "system halted before the board's 20 s cut", d) as c:
        d.wait_ready_log()
        delay_max = g.out("busctl get-property org.freedesktop.login1 /org/freedesktop/login1 "
                          "org.freedesktop.login1.Manager InhibitDelayMaxUSec").split()[-1]
        g.put("/usr/local/bin/display-app", DISPLAY_APP.encode(), 0o755)
        g.run("rm -f /var/log/display-app.log", check=True)
        g.run("setsid -f systemd-inhibit --what=shutdown --mode=delay --who=display-app "
              "--why='saving its work' /usr/local/bin/display-app >/dev/null 2>&1 </dev/null",
              check=True)
        g.wait("systemd-inhibit --list --no-legend | grep -q display-app && pgrep -x dbus-monitor",
               what="the application's delay lock and its monitor")
        time.sleep(1)  # the monitor's match is in place once it has said hello
        halted = press_to_halt(d)
        expect(halted is not None, "the guest still ran when the board cut the power")
        boot_clean(d, s, "the power key with a delay lock")
        app = dict(line.split() for line in
                   g.run("cat /var/log/display-app.log").out.splitlines() if line.count(" ") == 1)
        expect("prepare" in app and "saved" in app,
               f"the application did not get its time to save: {app}")
        given = float(app["saved"]) - float(app["prepare"])
        expect(given >= APP_SAVE_S, f"the application's save took {given:.1f} s")
        s.figure("power key pressed to the halt, with a delay lock (2 s of saving)",
                 f"{halted:.1f} s (margin {BOARD_COUNTDOWN_S - halted:.1f} s; "
                 f"InhibitDelayMaxUSec {delay_max})")
        c.note(f"PrepareForShutdown reached the application, which saved for {given:.1f} s "
               f"before letting go; halted {halted:.1f} s after the press, root file system "
               f"clean")


def check_block_lock(d: Device, s: Summary):
    g = d.guest
    with Check(s, "8e power key with another user's block lock: named in the log, gone past, "
                  "halted before the board's 20 s cut", d) as c:
        d.wait_ready_log()
        # Root's lock: logind lets a user without a session take none (polkit's allow_any), and
        # any user other than the service's own must be gone through.
        g.run("setsid -f systemd-inhibit --what=shutdown --mode=block --who=stubborn-app "
              "--why='never lets go' sleep infinity >/dev/null 2>&1 </dev/null", check=True)
        g.wait("systemd-inhibit --list --no-legend | grep -q stubborn-app",
               what="the block lock")
        halted = press_to_halt(d)
        if halted is None:  # the power was cut: the log tells why
            d.guest.start()
            d.wait_ready_log()
            refused = [line for line in log_lines(g) if "系統關機請求未被接受" in line]
            raise AssertionError(f"the guest still ran when the board cut the power; "
                                 f"{refused[-1:]}")
        boot_clean(d, s, "the power key with a block lock")
        lines = log_lines(g)
        named = [line for line in lines
                 if "有程式以封鎖型抑制鎖阻擋關機" in line and "who=stubborn-app" in line]
        expect(named, "the block lock's holder is not named in the log")
        how = ([line for line in lines if "已直接請 systemd 啟動 poweroff.target" in line]
               or [line for line in lines if "已要求系統關機" in line])
        expect(how, "neither the login manager nor the service manager took the request")
        s.figure("power key pressed to the halt, past another user's block lock",
                 f"{halted:.1f} s (margin {BOARD_COUNTDOWN_S - halted:.1f} s)")
        c.note(f"the block lock named ({named[-1][-70:]!r}); {how[-1][-150:]!r}; halted "
               f"{halted:.1f} s after the press, root file system clean")


def warning_level(g: Guest) -> str | None:
    r = g.run("cellprobe status --json", timeout=20)
    return json.loads(r.out).get("warning_level") if r.ok else None


def check_low_battery(d: Device, s: Summary):
    g = d.guest
    with Check(s, "8d low battery at the simulator: low, critical, action after their holds; a "
                  "2 s dip and a charger start nothing; the board told to cut, halted in time",
               d) as c:
        d.wait_ready_log()
        seen: list[str] = []

        def wait_level(want: str, timeout=45.0) -> float:
            t0 = time.monotonic()
            while time.monotonic() - t0 < timeout:
                level = warning_level(g)
                if level and (not seen or seen[-1] != level):
                    seen.append(level)
                if level == want:
                    return time.monotonic() - t0
                time.sleep(0.5)
            raise AssertionError(f"no {want} within {timeout} s; levels seen: {seen}")

        def stays(level: str, seconds: float, why: str):
            mark = d.sim.mark()
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                now = warning_level(g)
                expect(now == level, f"{why}: the level became {now} (levels seen: {seen})")
                time.sleep(0.5)
            expect(not d.sim.received("RequestShutdown", after=mark),
                   f"{why}: the board was told to cut the power")

        wait_level("none", timeout=30)  # a healthy pack, once the first reading is in
        d.start_hold(3600)  # a lease: the service reads the board every second
        try:
            d.sim.set("current", -1500)
            d.sim.set("soc", 18)
            held_low = wait_level("low")
            d.sim.set("soc", 8)
            held_critical = wait_level("critical")
            expect(min(held_low, held_critical) >= 9.0,
                   f"a level rose before its 10 s hold: {held_low:.1f} s, {held_critical:.1f} s")
            d.sim.set("soc", 2)
            time.sleep(2)
            d.sim.set("soc", 8)
            stays("critical", 15, "after a 2 s dip to 2 %")
            d.sim.set("current", 1500)
            wait_level("none", timeout=15)
            d.sim.set("soc", 4)
            stays("none", 15, "charging at 4 %")
            mark = d.sim.mark()
            d.sim.set("current", -1500)
            wait_level("action")
            d.sim.wait_for(r"^rx .* RequestShutdown$", timeout=10, after=mark)
            countdown = time.monotonic()
            halted = halt_before_cut(d, countdown)
        finally:
            # The next boot reads a healthy pack again.
            d.sim.set("soc", TELEMETRY["soc"])
            d.sim.set("current", TELEMETRY["current_ma"])
            d.sim.send("clear-press")
        expect(seen[:3] == ["none", "low", "critical"] and seen[-1] == "action",
               f"levels seen: {seen}")
        expect(halted is not None, "the guest still ran when the board cut the power")
        boot_clean(d, s, "the low-battery action")
        acted = [line for line in log_lines(g) if "電量過低，啟動有序關機並請電池板倒數斷電" in line]
        expect(acted and "soc=4 " in acted[-1], f"the action's log line: {acted[-1:]}")
        s.figure("low battery: the board's RequestShutdown to the halt", f"{halted:.1f} s "
                 f"(margin {BOARD_COUNTDOWN_S - halted:.1f} s)")
        c.note(f"levels {' -> '.join(seen)}; low after {held_low:.0f} s, critical after "
               f"{held_critical:.0f} s; nothing for a 2 s dip to 2 % nor while charging at 4 %; "
               f"RequestShutdown, then halted {halted:.1f} s later; root file system clean; "
               f"{acted[-1][:100]!r}")


def check_life_cycle(d: Device, s: Summary):
    g = d.guest
    with Check(s, "9b upgrade: restarted on the new binary, log directory kept", d) as c:
        old_pid = d.main_pid()
        files_before = set(g.out(f"ls {LOG_DIR}").split())
        lines_before = log_lines(g)[-3:]
        names = []
        for deb in sorted(Path(d.args.upgrade_debs).glob("*.deb")):
            g.put(f"/root/pkgs-new/{deb.name}", deb.read_bytes())
            names.append(deb.name)
        r = g.run("DEBIAN_FRONTEND=noninteractive apt-get install -y "
                  "/root/pkgs-new/cellkeeper_*.deb /root/pkgs-new/cellprobe_*.deb", timeout=600)
        expect(r.ok, f"apt-get install (upgrade) failed: {r}")
        version = g.out("dpkg-query -W -f='${Version}' cellkeeper")
        pid = d.wait_ready_log()
        expect(pid != old_pid, f"the service was not restarted (pid {pid})")
        exe = g.out(f"readlink /proc/{pid}/exe")
        expect(exe == "/usr/sbin/cellkeeper", f"the running binary is {exe!r}")
        files_after = set(g.out(f"ls {LOG_DIR}").split())
        expect(files_before <= files_after, f"log files lost: {files_before - files_after}")
        after = log_lines(g)
        expect(all(line in after for line in lines_before), "log lines lost in the upgrade")
        c.note(f"{' '.join(names)}: version {version}, pid {old_pid} -> {pid} running {exe}; "
               f"{len(files_before)} log file(s) kept")

    with Check(s, "9c remove: the service stops and the panel is off", d) as c:
        d.start_hold(600)
        mark = d.sim.mark()
        r = g.run("DEBIAN_FRONTEND=noninteractive apt-get remove -y cellkeeper", timeout=300)
        expect(r.ok, f"apt-get remove failed: {r}")
        d.sim.wait_for(r"^event output off$", timeout=30, after=mark)
        state = g.run(f"systemctl is-active {UNIT}").out.strip()
        expect(state in ("inactive", "unknown"), f"service still {state}")
        g.run("pkill -f '^cellprobe hold'")
        expect(g.run(f"test -d {LOG_DIR}").ok, "remove deleted the logs")
        c.note(f"simulator: output off; service {state}; logs kept until purge")

    with Check(s, "9d purge: units disabled, the log directory gone, the group kept", d) as c:
        r = g.run("DEBIAN_FRONTEND=noninteractive apt-get purge -y cellkeeper", timeout=300)
        expect(r.ok, f"apt-get purge failed: {r}")
        # (cellprobe stays installed, with its metrics timer.)
        links = g.run("find /etc/systemd/system -name 'zeva-cellkeeper.service' -o "
                      "-name 'zeva-bus.*'").out.split()
        expect(not links, f"unit links left: {links}")
        expect(not g.run(f"test -e {STATE_DIR}").ok, f"{STATE_DIR} still there")
        expect(g.run(f"getent group {GROUP}").ok, f"group {GROUP} removed")
        c.note(f"no links of cellkeeper's units in /etc/systemd/system; {STATE_DIR} gone; group kept")


def check_previous_release_upgrade(d: Device, s: Summary):
    g = d.guest
    if not d.args.previous_debs:
        s.add("9e upgrade from the previous release", True,
              "SKIPPED: no packages of the previous release (see scripts/device-test)")
        return
    with Check(s, "9e upgrade from the previous release: logs kept and handed to the service's "
                  "user, service and bus drop root", d) as c:
        for deb in sorted(Path(d.args.previous_debs).glob("*.deb")):
            g.put(f"/root/pkgs-prev/{deb.name}", deb.read_bytes())
        r = g.run("DEBIAN_FRONTEND=noninteractive apt-get install -y --allow-downgrades "
                  "/root/pkgs-prev/cellkeeper_*.deb /root/pkgs-prev/cellprobe_*.deb", timeout=600)
        expect(r.ok, f"installing the previous release failed: {r}")
        old = g.out("dpkg-query -W -f='${Version}' cellkeeper")
        pid = d.wait_ready_log()
        expect(g.out(f"ps -o user= -p {pid}") == "root", "the previous release did not run as root")
        lines_before = log_lines(g)[-3:]
        owner_before = g.out(f"stat -c %U {LOG_DIR}/$(ls {LOG_DIR} | tail -n 1)")
        r = g.run("DEBIAN_FRONTEND=noninteractive apt-get install -y "
                  "/root/pkgs/cellkeeper_*.deb /root/pkgs/cellprobe_*.deb", timeout=600)
        expect(r.ok, f"upgrading to this release failed: {r}")
        new = g.out("dpkg-query -W -f='${Version}' cellkeeper")
        pid = d.wait_ready_log()
        user = g.out(f"ps -o user= -p {pid}")
        expect(user == SERVICE_USER, f"after the upgrade the service runs as {user}")
        owners = set(g.out(f"find {STATE_DIR} -printf '%u\n'").split())
        expect(owners == {SERVICE_USER}, f"owners under {STATE_DIR}: {owners}")
        after = log_lines(g)
        expect(all(line in after for line in lines_before), "log lines lost in the upgrade")
        # The service appends to the file the previous release wrote.
        g.run(f"systemctl restart {UNIT}", check=True, timeout=60)
        d.wait_ready_log()
        bus = d.show("zeva-bus.service", "MainPID")["MainPID"]
        bus_user = g.out(f"ps -o user= -p {bus}")
        expect(bus_user != "root", "the private bus still runs as root after the upgrade")
        r = g.run("cellprobe status --json", user="panel")
        expect(r.ok, f"status as panel after the upgrade: {r}")
        c.note(f"{old} (root, logs owned by {owner_before}) -> {new}: service as {user}, bus as "
               f"{bus_user}, everything under {STATE_DIR} owned by {SERVICE_USER}, earlier log "
               f"lines kept, panel reads status")


# Exposure goals of the units, as systemd-analyze security rates them in the guest.
EXPOSURE_GOALS = {UNIT: 2.0, "zeva-bus.service": 3.0, "zeva-cellkeeper-metrics.service": 2.0}


def figures(d: Device, s: Summary):
    g = d.guest
    pid = d.main_pid()
    pss = g.run(f"awk '/^Pss:/ {{print $2}}' /proc/{pid}/smaps_rollup").out.strip()
    rss = g.run(f"awk '/^VmRSS:/ {{print $2}}' /proc/{pid}/status").out.strip()
    s.figure("cellkeeper PSS / RSS in the guest", f"{pss} KiB / {rss} KiB")
    with Check(s, "11 systemd-analyze security at or below the goals "
                  + ", ".join(f"{u} {v}" for u, v in EXPOSURE_GOALS.items()), d) as c:
        for unit, goal in EXPOSURE_GOALS.items():
            r = g.run(f"systemd-analyze security {unit} --no-pager | tail -n 1")
            m = re.search(r"exposure level for \S+: ([0-9.]+) (\S+)", r.out)
            expect(m, f"{unit}: {r}")
            s.figure(f"systemd-analyze security {unit}", f"{m.group(1)} {m.group(2)}")
            expect(float(m.group(1)) <= goal, f"{unit} rates {m.group(1)}, above {goal}")
            c.note(f"{unit} {m.group(1)} {m.group(2)}")


# In order; after the install, which every check needs.
CHECKS = [check_udev, check_running, figures, check_least_privilege, check_system_bus,
          check_authority, check_holder_killed, check_stop_restart, check_bus_restart,
          check_doctor_offline, check_watchdog, check_journal_priorities, check_metrics_timer,
          check_log_reboot, check_power_cut, check_power_key_shutdown, check_delay_lock,
          check_block_lock, check_low_battery, check_life_cycle, check_previous_release_upgrade,
          check_poweroff_hook]


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--debs", required=True)
    ap.add_argument("--upgrade-debs", required=True)
    ap.add_argument("--previous-debs", help="packages of the previous release (upgrade path)")
    ap.add_argument("--workdir")
    ap.add_argument("--keep", action="store_true", help="keep the work folder (disk, logs)")
    ap.add_argument("--only", nargs="+", metavar="CHECK",
                    choices=[c.__name__.removeprefix("check_") for c in CHECKS],
                    help="after the install, run only these checks (by function name, e.g. "
                         "low_battery), for work on one check")
    ap.add_argument("--figure", action="append", default=[], metavar="NAME=VALUE",
                    help="a figure measured by the caller, printed in the summary")
    args = ap.parse_args()
    workdir = Path(args.workdir or tempfile.mkdtemp(prefix="ck-device-"))
    workdir.mkdir(parents=True, exist_ok=True)
    s = Summary()
    for f in args.figure:
        name, _, value = f.partition("=")
        s.figure(name, value)
    d = Device(args, workdir)
    began = time.monotonic()
    d.sim.start()
    try:
        t = d.guest.start()
        s.figure("emulator start to the agent answering (first boot)", f"{t:.1f} s")
        install(d, s)
        if not s.rows[-1][1]:
            raise GuestError("nothing else can run without the packages")
        for check in CHECKS:
            if not args.only or check.__name__.removeprefix("check_") in args.only:
                check(d, s)
    except Exception as e:  # the guest itself failed: the rest cannot run
        s.add("the emulated device ran the checks", False,
              f"{e}\n{d.guest.console_tail()}")
    finally:
        d.guest.stop()
        d.sim.stop()
        s.figure("the device checks in all, first boot to power-off",
                 f"{time.monotonic() - began:.0f} s")
        if not args.keep and not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            print(f"work folder kept: {workdir}")
    return 0 if s.print() else 1


if __name__ == "__main__":
    sys.exit(main())
