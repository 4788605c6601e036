"""Shared parts of the chaos soak and the D-Bus surface fuzzer: the real service, a private
dbus-daemon with the limits the packages install, a system dbus-daemon with the limits README.md
suggests to device makers and the board simulator (started through tests/system/harness.py),
clients that call the service without waiting on one GLib main loop, hostile clients in
processes of their own (tests/system/hostile.py: a non-reader, a subscriber that never reads,
oversized messages, a burst of board commands then leaving), a Ping watcher per bus in a
process of its own, and the checker of the promises the service makes.

Everything here runs under Debian's /usr/bin/python3 (dbus-python, GLib). All times are
time.monotonic() seconds, which is CLOCK_MONOTONIC and so the same in the Ping watcher.

What the checker holds the service to, judged from the simulator's side (its output bit, the
request frames it receives) and from D-Bus (the PanelPower property, replies, errors):

  output-on-without-lease   the board's output is on although no client can hold a lease: every
                            client that might hold one has left, released it or seen its lease
                            time run out more than OFF_BOUND ago, and the board has been
                            answering for more than OFF_BOUND (a silent or unplugged board
                            cannot be switched off; a stuck output cannot either, so the bound
                            restarts when the stuck-output fault ends).
  lease-kept-for-departed   PanelPower names a holder whose connection closed more than
                            HOLD_BOUND ago.
  lease-outlived-expiry     PanelPower names a holder none of whose lease requests can still
                            run (reply time + lease length) more than HOLD_BOUND ago, or it
                            publishes a remaining time that reaches beyond that.
  poll-schedule             while the board answers, two telemetry requests lie more than
                            POLL_BOUND apart (POLL_BOUND_LEASE while a lease is held all along).
  ping-late                 Peer.Ping on either bus took longer than PING_BOUND or failed,
                            while that bus daemon itself answered quickly.
  key-press-unseen          the power key was pressed while the board answered and no fault
                            stretched its transactions (silence, unplug, noise, bad checksums),
                            and no ReqPowerKeyState reached it within KEY_BOUND (the poll that
                            reads the press).
  rss-bound                 a sample of the service's resident memory above RSS_BOUND_KIB,
                            except while a message above 1 MiB is sent on the system bus and
                            LARGE_MESSAGE_S after (the rig's system bus admits up to 4 MiB, a
                            stock one 32 MiB: the service has to read such a message whole).
  call-unanswered           a call got neither a reply nor an error from the service within
                            the call time-out, though it is not one the service may drop
                            (requests queued for the board at a link loss, an acquire whose
                            answer was replaced by a later lease).
  service-ended             the service process ended.
  fd-growth / rss-growth    descriptors or resident memory grew between the first and the last
                            sample beyond FD_SLACK / RSS_SLACK_KIB.

A client's lease claim is deliberately generous, so that a violation is a real one: an acquire
counts from the moment it is sent; while unanswered it may hold for ever; answered with success
at time r it may hold until r + its lease length (the service starts the lease before it answers);
answered with a failure it holds nothing; unanswered within the call time-out at time x it may
hold until x + its lease length; a successful release or BMS_CMD_12V_OFF by the same client ends
the claims of the acquires it sent before (the service must take one connection's calls in the
order they were sent); the client's disconnect ends all its claims.
"""

from __future__ import annotations

import fcntl
import os
import random
import re
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "system"))

import dbus  # noqa: E402
import dbus.lowlevel  # noqa: E402
import dbus.mainloop.glib  # noqa: E402
from gi.repository import GLib  # noqa: E402

import harness  # noqa: E402

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)

NAME = "org.battery.ZEVA_6S1P"
PATH = "/org/battery/ZEVA_6S1P"
IFACE = "org.kovra.Battery1"
LEGACY = "org.battery.ZEVA_6S1P"
PROPS = "org.freedesktop.DBus.Properties"
PEER = "org.freedesktop.DBus.Peer"
INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"
NO_REPLY = "org.freedesktop.DBus.Error.NoReply"

# Bounds, all generous on purpose (a busy 2-core machine shared with compilers):
# - a switch-off goes to the front of the board queue and cuts the transaction in flight, so it
#   reaches the board within one round trip (milliseconds on a pty); 5 s also covers the 2.1 s
#   readback that corrects a switch-on sent after a switch-off, plus a retried transaction;
OFF_BOUND = 5.0
# - a departure reaches the service within milliseconds and ends the lease within one step; an
#   expiry is a timer step due at the expiry time; 3 s covers bus latency and a loaded machine;
HOLD_BOUND = 3.0
# - polls are 10 s apart without a lease (1 s with one); 5 s more covers a queue of commands in
#   front, each up to 1.5 s when the board's answers are damaged;
POLL_BOUND = 15.0
POLL_BOUND_LEASE = 6.0
# - the D-Bus library answers Ping on the service's own loop; a stalled loop shows here;
PING_BOUND = 1.0
# - a late Ping is judged only when the bus daemon answered its own Ping, just before, within
#   this time: when the daemon is slow too, the machine is overloaded, not the service stalled.
BUS_BUSY_MS = 250.0
# - descriptors and memory after the first sample: the serial line and bus connections are
#   the only descriptors that come and go; memory may settle by a few MiB after start.
FD_SLACK = 3
RSS_SLACK_KIB = 16 * 1024
# - the service's resident memory, whatever the clients do;
RSS_BOUND_KIB = 16 * 1024
LARGE_MESSAGE_S = 5.0
# - a press is read by the next power-key poll, due every 3 s: 2 s more for the transaction in
#   flight (up to 1.5 s) and the board's answer.
KEY_BOUND = 5.0
CALL_TIMEOUT = 20.0
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
LEASE_MAX_MS = 330000

ACQUIRE_METHODS = {"AcquirePanelPower", "BMS_CMD_12V_ON"}
BOARD_METHODS = {"RequestPowerOff", "SetPowerKeyEnabled", "BMS_CMD_Pw_Off"}


def now() -> float:
    return time.monotonic()


# ---------------------------------------------------------------- output with arrival times


class TimedLog(harness.LineLog):
    """A LineLog that also keeps the arrival time of every line."""

    def __init__(self, name):
        super().__init__(name)
        self.times: list[float] = []

    def _read(self, stream, label):
        try:
            for raw in stream:
                t = now()
                with self._cond:
                    self.lines.append((label, raw.rstrip("\r\n")))
                    self.times.append(t)
                    self._cond.notify_all()
        except (OSError, ValueError):
            pass
        finally:
            with self._cond:
                self._open -= 1
                self._cond.notify_all()

    def since(self, index: int) -> list[tuple[float, str, str]]:
        with self._cond:
            return [(self.times[i], *self.lines[i]) for i in range(index, len(self.lines))]

    def around(self, t: float, before=3.0, after=1.0, limit=30, skip=None) -> list[str]:
        """Lines that arrived from `before` s before `t` to `after` s after it, the last
        `limit` of them, without those matching `skip`."""
        pattern = re.compile(skip) if skip else None
        with self._cond:
            picked = [self.lines[i][1] for i in range(len(self.lines))
                      if t - before <= self.times[i] <= t + after]
        if pattern:
            picked = [text for text in picked if not pattern.search(text)]
        return picked[-limit:]


# ---------------------------------------------------------------- the rig


class Rig:
    """A private and a system dbus-daemon, the board simulator and the service, all started and
    stopped together; the service and simulator lines carry arrival times."""

    def __init__(self, workdir, sim_options=(), log_filter="info,cellkeeper::service=debug"):
        self.workdir = Path(workdir)
        self.bus = harness.DBusDaemon(self.workdir, name="chaos",
                                      limits=harness.zeva_bus_limits())
        self.system = harness.DBusDaemon(self.workdir, name="chaos-system", bus_type="system",
                                         limits=harness.SUGGESTED_SYSTEM_BUS_LIMITS)
        self.sim = harness.BoardSim(self.workdir, *sim_options)
        self.sim.log = TimedLog("boardsim")
        self.svc = None
        self.log_filter = log_filter
        self.pinger: Pinger | None = None
        self.system_pinger: Pinger | None = None
        self.bus_log: TimedLog | None = None

    def start(self):
        # The daemon warns on standard error whenever a client reaches one of its limits; the
        # harness reads those lines (a full pipe would stop the daemon), here with their times.
        self.bus.log = TimedLog("dbus-daemon")
        self.bus.start()
        self.bus_log = self.bus.log
        self.system.start()
        self.sim.start()
        self.svc = harness.Service(self.workdir, self.sim.link, self.bus.address,
                                   log_filter=self.log_filter,
                                   system_bus_address=self.system.address)
        self.svc.log = TimedLog("cellkeeper")
        self.svc.start()
        for proc in (self.bus.proc, self.system.proc, self.sim.proc, self.svc.proc):
            widen_pipes(proc)
        self.svc.wait_for_log(r"system bus 介面已就緒", timeout=30)
        self.sim.wait_for(r"^rx .* ReqTelemetry$", timeout=30)
        self.pinger = Pinger(self.bus.address).start()
        self.system_pinger = Pinger(self.system.address).start()
        return self

    def address(self, bus: str) -> str:
        return self.bus.address if bus == "private" else self.system.address

    def stop(self):
        for p in (self.pinger, self.system_pinger):
            if p:
                p.stop()
        code = self.svc.stop() if self.svc else None
        self.sim.stop()
        self.bus.stop()
        self.system.stop()
        return code

    def save_logs(self, start: float):
        """Writes every line of the simulator, the service and the Ping watcher, each with its
        arrival time in seconds since `start`, into the work directory."""
        for name, log in (("boardsim", self.sim.log), ("cellkeeper", self.svc.log),
                          ("pinger", self.pinger.log if self.pinger else None),
                          ("pinger-system",
                           self.system_pinger.log if self.system_pinger else None),
                          ("dbus-daemon", self.bus_log)):
            if log is None:
                continue
            with open(self.workdir / f"{name}.txt", "w") as f:
                for t, label, text in log.since(0):
                    f.write(f"{t - start:10.3f} {label} {text}\n")

    def sample(self) -> tuple[int, int]:
        """(resident memory in KiB, open descriptors) of the service."""
        rss = 0
        with open(f"/proc/{self.svc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{self.svc.pid}/fd"))
        return rss, fds


def widen_pipes(proc):
    """Gives the pipes from a program to this process 1 MiB, so that a moment in which this
    process reads slowly (a loaded machine) does not stop the program on a full pipe: a
    simulator stopped on its output would stop reading the line and look like a stuck board."""
    for stream in (proc.stdout, proc.stderr):
        try:
            fcntl.fcntl(stream.fileno(), F_SETPIPE_SZ, 1 << 20)
        except OSError:
            pass  # keeps the default size where the limit is lower


class Pinger:
    """tests/chaos/pinger.py in a process of its own, so that this process's own load does not
    show as a slow service. Its lines: "ping T LATENCY_MS ok|ERROR"."""

    def __init__(self, address, interval=0.25):
        self.address = address
        self.interval = interval
        self.proc = None
        self.log = TimedLog("pinger")

    def start(self):
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE / "pinger.py"), self.address, str(self.interval),
             str(PING_BOUND * 5)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, bufsize=1)
        self.log.attach(self.proc.stdout, "out")
        self.log.attach(self.proc.stderr, "err")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.join()


# ---------------------------------------------------------------- clients


class Call:
    __slots__ = ("client", "iface", "member", "signature", "args", "sent", "done", "outcome",
                 "error", "value", "lease_s", "cut")

    def __init__(self, client, iface, member, signature, args):
        self.client = client
        self.iface = iface
        self.member = member
        self.signature = signature
        self.args = args
        self.sent = now()
        self.done = None  # time of the reply, error or local time-out
        self.outcome = None  # "reply", "error", "timeout", "abandoned"
        self.error = None
        self.value = None
        self.lease_s = None  # set for calls that may create a lease
        self.cut = None  # a later release by the same client ended this claim at this time

    def claim_end(self, refused_hold=True) -> float:
        """Until when the lease this call may have created can run (inf: unknown yet).

        A refused acquire may still have held a lease until its answer (a switch-on the board
        rejected ends the lease only then); with refused_hold false it counts as never having
        held one, which is right for the output: a refused switch-on never turned it on."""
        if self.lease_s is None:
            return float("-inf")
        if self.outcome is None:
            end = float("inf")
        elif self.outcome == "reply" and (self.member == "AcquirePanelPower"
                                          or self.value == "success"):
            end = self.done + self.lease_s
        elif self.outcome in ("error", "reply"):
            end = self.done if refused_hold else float("-inf")
        else:  # no answer in time, or the client left: granted at the latest by then
            end = self.done + self.lease_s
        return end if self.cut is None else min(end, self.cut)


class Client:
    """One bus connection of its own; every call is sent at once and answered later."""

    def __init__(self, pool, address, label):
        self.pool = pool
        self.label = label
        self.conn = dbus.bus.BusConnection(address)
        self.name = str(self.conn.get_unique_name())
        self.opened = now()
        self.closed = None
        self.calls: list[Call] = []
        self.handles: set[int] = set()

    @property
    def open(self) -> bool:
        return self.closed is None

    def call(self, iface, member, signature="", args=(), path=PATH, destination=NAME):
        c = Call(self, iface, member, signature, args)
        if member in ACQUIRE_METHODS:
            if member == "AcquirePanelPower" and signature == "u" and args:
                c.lease_s = min(int(args[0]), LEASE_MAX_MS) / 1000.0
            else:
                c.lease_s = LEASE_MAX_MS / 1000.0
        msg = dbus.lowlevel.MethodCallMessage(destination, path, iface, member)
        if signature:
            msg.append(*args, signature=signature)
        self.calls.append(c)
        self.pool.calls_made += 1
        try:
            self.conn.send_message_with_reply(msg, lambda m: self._answered(c, m),
                                              CALL_TIMEOUT, require_main_loop=True)
        except dbus.DBusException as e:
            c.outcome, c.done, c.error = "error", now(), f"not sent: {e.get_dbus_name()}"
            self.pool.answered(c)
        return c

    def _answered(self, c: Call, m):
        if c.outcome == "abandoned":
            return  # the client left first; counted then
        c.done = now()
        if isinstance(m, dbus.lowlevel.ErrorMessage):
            name = m.get_error_name()
            if name == NO_REPLY:
                c.outcome = "timeout"
            else:
                c.outcome = "error"
            c.error = name
            args = m.get_args_list()
            c.value = str(args[0]) if args else ""
        else:
            c.outcome = "reply"
            args = m.get_args_list()
            c.value = args[0] if args else None
            if isinstance(c.value, dbus.String):
                c.value = str(c.value)
            elif isinstance(c.value, (dbus.UInt32, dbus.Int32, dbus.Boolean)):
                c.value = int(c.value)
        self.pool.answered(c)

    def close(self):
        if self.open:
            self.closed = now()
            for c in self.calls:
                if c.outcome is None:
                    c.outcome, c.done = "abandoned", self.closed
                    self.pool.outcomes["abandoned"] = self.pool.outcomes.get("abandoned", 0) + 1
            try:
                self.conn.close()
            except dbus.DBusException:
                pass

    def claim_horizon(self, refused_hold=True) -> float:
        """The latest time at which this client may hold a lease."""
        end = max((c.claim_end(refused_hold) for c in self.calls if c.lease_s is not None),
                  default=float("-inf"))
        if self.closed is not None:
            end = min(end, self.closed)
        return end

    def forget_settled(self, before: float):
        """Drops calls settled long ago (keeps memory flat over long runs)."""
        keep = []
        for c in self.calls:
            if c.outcome is None or c.done is None or c.done >= before or (
                    c.lease_s is not None and c.claim_end() >= before):
                keep.append(c)
        self.calls = keep


class Pool:
    """The clients and the tally of their calls."""

    def __init__(self, address, may_drop=frozenset()):
        self.address = address
        self.clients: list[Client] = []
        self.by_name: dict[str, Client] = {}
        self.calls_made = 0
        self.outcomes: dict[str, int] = {}
        self.unanswered: list[Call] = []
        self.may_drop = set(may_drop)
        self.leases_granted: set[int] = set()
        self.renewals = 0
        self.acquire_failures: dict[str, int] = {}
        self.releases = 0
        self._serial = 0

    def open(self) -> Client:
        self._serial += 1
        c = Client(self, self.address, f"client{self._serial}")
        self.clients.append(c)
        self.by_name[c.name] = c
        return c

    def live(self) -> list[Client]:
        return [c for c in self.clients if c.open]

    def answered(self, c: Call):
        key = c.outcome if c.outcome != "error" else f"error {c.error}"
        self.outcomes[key] = self.outcomes.get(key, 0) + 1
        if c.outcome == "timeout":
            self.unanswered.append(c)
        if c.outcome != "reply":
            if c.lease_s is not None and c.outcome == "error" and c.error:
                failed = c.error == "org.freedesktop.DBus.Error.Failed"
                text = c.value if failed and c.value else c.error
                self.acquire_failures[text] = self.acquire_failures.get(text, 0) + 1
            return
        if c.member == "AcquirePanelPower" and c.signature == "u":
            if c.value in self.leases_granted or c.value in c.client.handles:
                self.renewals += 1
            self.leases_granted.add(c.value)
            c.client.handles.add(c.value)
        elif c.member == "BMS_CMD_12V_ON" and c.value != "success":
            self.acquire_failures["failed (legacy)"] = (
                self.acquire_failures.get("failed (legacy)", 0) + 1)
        released = (c.member == "BMS_CMD_12V_OFF" and c.value == "success") or (
            c.member == "ReleasePanelPower" and c.signature == "u" and c.args
            and int(c.args[0]) in c.client.handles)
        if released:
            self.releases += 1
            for other in c.client.calls:
                if other.lease_s is not None and other.sent < c.sent:
                    if other.cut is None or other.cut > c.done:
                        other.cut = c.done

    def horizon(self, refused_hold=True) -> float:
        return max((c.claim_horizon(refused_hold) for c in self.clients), default=float("-inf"))

    def close_all(self):
        for c in self.clients:
            c.close()

    def tidy(self, keep_s=120.0):
        cutoff = now() - keep_s
        for c in self.clients:
            c.forget_settled(cutoff)
        self.clients = [c for c in self.clients if c.open or c.closed >= cutoff or any(
            x.lease_s is not None and x.claim_end() >= cutoff for x in c.calls)]


# ---------------------------------------------------------------- the checker


class Violation:
    def __init__(self, t, kind, detail):
        self.t = t
        self.kind = kind
        self.detail = detail


class Checker:
    """Follows the simulator's lines, PanelPower samples and the Ping watcher, and records
    violations of the promises listed in the module text. Runs on the GLib main loop."""

    def __init__(self, rig: Rig, pool: Pool, start: float):
        self.rig = rig
        self.pool = pool
        self.start = start
        self.violations: list[Violation] = []
        self._sim_index = 0
        self._ping_index = {"private": 0, "system": 0}
        # board state as seen in the simulator's lines
        self.output_on = False
        self.output_on_since = None
        self.output_episode_reported = False
        # faults, told by the injector
        self.quiet = False  # silent or unplugged: the board cannot answer
        self.awaiting_answer_after = None  # fault ended at this time; first answer after it
        self.answering_since = start  # the rig starts once the board has answered
        self.stuck_until = None  # stuck output: off cannot work until this time (inf: active)
        self.quiet_periods: list[tuple[float, float]] = []  # (start, end) of quiet stretches
        self._quiet_from = None
        self.last_telemetry = None
        self.telemetry_gaps = []  # longest gaps checked
        self.longest_gap = 0.0
        self._gap_reported_for = None
        # PanelPower samples: (time, on, holder, expires_in_ms)
        self.samples: list[tuple[float, bool, str, int]] = []
        self._holder_reported: set[tuple[str, str]] = set()
        self.pings = 0
        self.ping_max_ms = 0.0
        self.ping_late = 0
        self.ping_late_busy = 0  # late while the bus daemon was slow too: not judged
        self.rss: list[tuple[float, int, int]] = []
        self.rss_max = 0
        self.large_message_until = float("-inf")  # a large message on the system bus
        self.key_presses: list[float] = []  # judged presses still waiting for their poll
        self.key_judged = 0
        self.key_latest = 0.0  # the longest press-to-poll time judged
        self.observer = dbus.bus.BusConnection(rig.bus.address)
        self._sampling = False
        self.check_memory = True  # off for sanitizer builds, whose allocator keeps freed memory

    # -- faults
    def board_quiet(self, t=None):
        t = t or now()
        if not self.quiet:
            self.quiet = True
            self._quiet_from = t
        self.answering_since = None
        self.awaiting_answer_after = None

    def board_back(self, t=None):
        t = t or now()
        if self.quiet:
            self.quiet_periods.append((self._quiet_from, t))
            self.quiet = False
            self.awaiting_answer_after = t

    def stuck(self, active: bool, t=None):
        t = t or now()
        self.stuck_until = float("inf") if active else t

    def violation(self, t, kind, detail):
        v = Violation(t, kind, detail)
        self.violations.append(v)
        print(f"[{t - self.start:8.1f} s] VIOLATION {kind}: {detail}", flush=True)

    # -- periodic work
    def tick(self):
        t = now()
        self._read_sim()
        self._read_pings()
        self._check_output(t)
        self._check_poll_gap(t)
        self._check_key(t)
        if not self.rig.svc.running:
            if not any(v.kind == "service-ended" for v in self.violations):
                self.violation(t, "service-ended",
                               f"cellkeeper ended with status {self.rig.svc.proc.returncode}")
        elif not self._sampling:
            self._sampling = True
            msg = dbus.lowlevel.MethodCallMessage(NAME, PATH, PROPS, "Get")
            msg.append(IFACE, "PanelPower", signature="ss")
            self.observer.send_message_with_reply(msg, self._panel_power, 5.0,
                                                  require_main_loop=True)

    def _panel_power(self, m):
        self._sampling = False
        t = now()
        if isinstance(m, dbus.lowlevel.ErrorMessage):
            return  # a dead or stalled service shows in the Ping watcher and the process check
        on, holder, expires = m.get_args_list()[0]
        on, holder, expires = bool(on), str(holder), int(expires)
        self.samples.append((t, on, holder, expires))
        if len(self.samples) > 20000:
            del self.samples[:10000]
        if not holder:
            return
        client = self.pool.by_name.get(holder)
        if client is None:
            self._holder_violation(t, "lease-kept-for-departed", holder,
                                   f"PanelPower holder {holder} is none of the clients")
            return
        if client.closed is not None:
            if t - client.closed > HOLD_BOUND:
                self._holder_violation(
                    t, "lease-kept-for-departed", holder,
                    f"PanelPower names {holder} ({client.label}), which left "
                    f"{t - client.closed:.1f} s ago")
            return
        horizon = client.claim_horizon()
        if horizon < t - HOLD_BOUND:
            self._holder_violation(
                t, "lease-outlived-expiry", holder,
                f"PanelPower names {holder} ({client.label}), whose lease could run until "
                f"{horizon - self.start:.1f} s at the latest")
        elif horizon != float("inf") and t + expires / 1000.0 > horizon + HOLD_BOUND:
            self._holder_violation(
                t, "lease-outlived-expiry", holder,
                f"PanelPower gives {holder} {expires} ms more, beyond the longest lease it was "
                f"given (until {horizon - self.start:.1f} s)")

    def _holder_violation(self, t, kind, holder, detail):
        if (kind, holder) in self._holder_reported:
            return
        self._holder_reported.add((kind, holder))
        self.violation(t, kind, detail)

    def _read_sim(self):
        lines = self.rig.sim.log.since(self._sim_index)
        self._sim_index += len(lines)
        for t, label, text in lines:
            if label != "out":
                continue
            if text.startswith("tx ") and self.awaiting_answer_after is not None \
                    and t >= self.awaiting_answer_after and not self.quiet:
                self.answering_since = t
                self.awaiting_answer_after = None
            if text == "event output on":
                self.output_on, self.output_on_since = True, t
                self.output_episode_reported = False
            elif text == "event output off":
                self.output_on, self.output_on_since = False, None
            elif text.startswith("rx ") and text.endswith(" ReqTelemetry"):
                self._telemetry(t)
            elif text.startswith("rx ") and text.endswith(" ReqPowerKeyState"):
                self._key_poll(t)

    def _answering_through(self, t1, t2) -> bool:
        if self.answering_since is None or self.answering_since > t1 - 2.0:
            return False
        return not any(a < t2 and b > t1 - 2.0 for a, b in self.quiet_periods)

    def _lease_all_along(self, t1, t2) -> bool:
        inside = [s for s in self.samples if t1 <= s[0] <= t2]
        return len(inside) >= 2 and all(s[2] for s in inside) and inside[0][0] - t1 < 1.0

    def _telemetry(self, t):
        prev, self.last_telemetry = self.last_telemetry, t
        if prev is None or not self._answering_through(prev, t):
            return
        gap = t - prev
        self.longest_gap = max(self.longest_gap, gap)
        limit = POLL_BOUND_LEASE if self._lease_all_along(prev, t) else POLL_BOUND
        if gap > limit and self._gap_reported_for != prev:
            self.violation(t, "poll-schedule",
                           f"telemetry requests {gap:.1f} s apart while the board answered "
                           f"(bound {limit:.0f} s)")

    def _check_poll_gap(self, t):
        prev = self.last_telemetry
        if prev is None or self._gap_reported_for == prev or not self._answering_through(prev, t):
            return
        if t - prev > POLL_BOUND:
            self._gap_reported_for = prev
            self.violation(t, "poll-schedule",
                           f"no telemetry request for {t - prev:.1f} s while the board answered")

    def _check_output(self, t):
        if not self.output_on or self.output_episode_reported:
            return
        excuse = self.pool.horizon(refused_hold=False)
        if self.answering_since is None:
            return  # silent or unplugged, or not answered since
        excuse = max(excuse, self.answering_since)
        if self.stuck_until is not None:
            excuse = max(excuse, self.stuck_until)
        if t - excuse > OFF_BOUND:
            self.output_episode_reported = True
            since = self.output_on_since - self.start
            self.violation(t, "output-on-without-lease",
                           f"board output on since {since:.1f} s; no client could hold a lease "
                           f"after {excuse - self.start:.1f} s")

    def _read_pings(self):
        for bus, pinger in (("private", self.rig.pinger), ("system", self.rig.system_pinger)):
            if pinger is not None:
                self._read_pings_of(bus, pinger)

    def _read_pings_of(self, bus, pinger):
        lines = pinger.log.since(self._ping_index[bus])
        self._ping_index[bus] += len(lines)
        for t, label, text in lines:
            m = re.match(r"^ping (\S+) (\S+) (\S+) (\S+)$", text)
            if label != "out" or not m:
                continue
            self.pings += 1
            latency = float(m.group(2))
            self.ping_max_ms = max(self.ping_max_ms, latency)
            if m.group(3) != "ok" or latency > PING_BOUND * 1000:
                if float(m.group(4)) > BUS_BUSY_MS:
                    self.ping_late_busy += 1
                    continue
                self.ping_late += 1
                sent = float(m.group(1))
                if self.ping_late <= 5:
                    self.violation(sent, "ping-late",
                                   f"Peer.Ping on the {bus} bus: {m.group(3)} after "
                                   f"{latency:.0f} ms")

    def sample_memory(self):
        if self.rig.svc.running:
            rss, fds = self.rig.sample()
            self.rss.append((now(), rss, fds))
            if len(self.rss) > 20000:
                del self.rss[1:10000]

    def check_rss(self):
        """A quick sample against RSS_BOUND_KIB (every second)."""
        if not self.rig.svc.running or not self.check_memory:
            return
        t = now()
        rss, _ = self.rig.sample()
        self.rss_max = max(self.rss_max, rss)
        if rss > RSS_BOUND_KIB and t > self.large_message_until:
            if not any(v.kind == "rss-bound" for v in self.violations):
                self.violation(t, "rss-bound", f"service resident memory {rss} KiB")

    def large_message(self):
        """A message above 1 MiB is about to be sent on the system bus."""
        self.large_message_until = now() + LARGE_MESSAGE_S

    # -- the power key
    def key_pressed(self, judged: bool):
        """The injector pressed the key; judged when no fault stretches transactions."""
        if judged:
            self.key_presses.append(now())

    def fault_began(self):
        """A fault that stretches transactions began: presses not yet read are not judged."""
        self.key_presses.clear()

    def _key_poll(self, t):
        for pressed in self.key_presses:
            if t >= pressed:
                self.key_judged += 1
                self.key_latest = max(self.key_latest, t - pressed)
        self.key_presses = [p for p in self.key_presses if p > t]

    def _check_key(self, t):
        for pressed in self.key_presses:
            if t - pressed > KEY_BOUND:
                self.violation(t, "key-press-unseen",
                               f"power key pressed {t - pressed:.1f} s ago; no power-key poll "
                               f"since")
                self.key_presses.remove(pressed)
                break

    # -- end of run
    def finish(self):
        t = now()
        self._read_sim()
        self._read_pings()
        for c in self.pool.unanswered:
            if c.member in self.pool.may_drop:
                continue
            self.violation(c.done, "call-unanswered",
                           f"{c.client.label} {c.iface}.{c.member}({c.signature}) sent at "
                           f"{c.sent - self.start:.1f} s got no reply within {CALL_TIMEOUT:.0f} s")
        if len(self.rss) >= 2 and self.check_memory:
            (_, rss0, fd0), (_, rss1, fd1) = self.rss[0], self.rss[-1]
            if fd1 > fd0 + FD_SLACK:
                self.violation(t, "fd-growth", f"descriptors {fd0} -> {fd1}")
            if rss1 > rss0 + RSS_SLACK_KIB:
                self.violation(t, "rss-growth", f"resident memory {rss0} -> {rss1} KiB")

    def report(self, out=sys.stdout):
        p = lambda s="": print(s, file=out)  # noqa: E731
        if self.rss:
            (_, rss0, fd0), (_, rss1, fd1) = self.rss[0], self.rss[-1]
            p(f"service RSS: {rss0} KiB at start, {rss1} KiB at end ({rss1 - rss0:+d} KiB); "
              f"descriptors: {fd0} at start, {fd1} at end "
              f"(samples: {' '.join(str(r) for _, r, _ in self.rss)})")
        p(f"pings: {self.pings}, slowest {self.ping_max_ms:.0f} ms, late or failed "
          f"{self.ping_late}; late while the bus daemon itself was slow (machine overloaded, "
          f"not judged) {self.ping_late_busy}")
        p(f"longest gap between telemetry requests while the board answered: "
          f"{self.longest_gap:.1f} s")
        p(f"service RSS: at most {self.rss_max} KiB in the one-second samples (bound "
          f"{RSS_BOUND_KIB} KiB{'' if self.check_memory else ', not judged'}); key presses "
          f"judged {self.key_judged}, slowest read after {self.key_latest:.1f} s "
          f"(bound {KEY_BOUND:.0f} s)")
        p(f"violations: {len(self.violations)}")
        for v in self.violations:
            p(f"  [{v.t - self.start:8.1f} s] {v.kind}: {v.detail}")
            for line in self.rig.svc.log.around(v.t, limit=25):
                p(f"      cellkeeper: {line}")
            # the simulator's own view, without the long telemetry answers
            for line in self.rig.sim.log.around(v.t, limit=20, skip=r"^tx A0 02 "):
                p(f"      boardsim:   {line}")


def summary_of_calls(pool: Pool, out=sys.stdout):
    p = lambda s="": print(s, file=out)  # noqa: E731
    answered = sum(n for k, n in pool.outcomes.items())
    p(f"calls: {pool.calls_made} made, {answered} settled (abandoned: the client left first): "
      + ", ".join(f"{k} {n}" for k, n in sorted(pool.outcomes.items(), key=lambda x: -x[1])))
    p(f"leases: {len(pool.leases_granted)} handles granted, {pool.renewals} renewals, "
      f"{pool.releases} releases answered success; acquires refused: "
      + (", ".join(f"{k!r} {n}" for k, n in sorted(pool.acquire_failures.items()))
         or "none"))


def service_counts(rig: Rig) -> str:
    log = rig.svc.log
    expired = len(log.find_all("租期到期，服務端已強制關閉面板電源"))
    gone = len(log.find_all("租約持有者已離線，服務端已強制關閉面板電源"))
    mismatch = len(log.find_all("回讀顯示面板電源未關閉"))
    unsupported = len(log.find_all("電池板韌體不支援此指令"))
    limited = len(rig.bus_log.find_all(r"maximum number of pending replies"))
    return (f"service log: {expired} leases expired, {gone} holders gone, {mismatch} readback "
            f"mismatches, {unsupported} commands marked unsupported; dbus-daemon: {limited} calls "
            f"refused at its pending-reply limit")


def read_stats(rig: Rig) -> dict:
    try:
        conn = dbus.bus.BusConnection(rig.bus.address)
        obj = conn.get_object(NAME, PATH, introspect=False)
        stats = obj.Get(IFACE, "Stats", dbus_interface=PROPS, timeout=5)
        conn.close()
        return {str(k): int(v) for k, v in stats.items()}
    except dbus.DBusException as e:
        return {"error": e.get_dbus_name()}


def run_loop(seconds: float, every: list[tuple[float, callable]]):
    """Runs the GLib main loop for `seconds`, calling each function at its interval."""
    loop = GLib.MainLoop()

    def wrap(fn):
        def call():
            try:
                fn()
            except Exception as e:  # a fault in the driver must end the run, not hang it
                import traceback
                traceback.print_exc()
                wrap.error = e
                loop.quit()
                return False
            return True

        return call

    wrap.error = None
    for interval, fn in every:
        GLib.timeout_add(max(1, int(interval * 1000)), wrap(fn))
    GLib.timeout_add(int(seconds * 1000), lambda: loop.quit() or False)
    loop.run()
    if wrap.error is not None:
        raise wrap.error


def pump(seconds: float):
    """Lets the main loop dispatch replies for `seconds` without other work."""
    ctx = GLib.MainContext.default()
    end = now() + seconds
    while now() < end:
        if not ctx.iteration(False):
            time.sleep(0.005)


def new_rng(state: int | None) -> tuple[random.Random, int]:
    if state is None:
        state = random.SystemRandom().randrange(1, 2**31)
    return random.Random(state), state


# ---------------------------------------------------------------- hostile clients


class Hostile:
    """Hostile clients in processes of their own, each leaving after its time: a non-reader
    (Introspect calls at the pace of a flood, never reading), a subscriber that never reads,
    oversized messages (refused by the private bus; read whole by the service on the system
    bus), a burst of board commands from a client that leaves at once."""

    KINDS = ["non-reader", "slow subscriber", "oversized message", "burst then leave"]

    def __init__(self, rig: Rig, checker: Checker, rng):
        self.rig = rig
        self.checker = checker
        self.rng = rng
        # (client, leaves at, sends large messages to the service)
        self.live: list[tuple[harness.HostileClient, float, bool]] = []
        self.count = {k: 0 for k in self.KINDS}

    def start(self, kind=None):
        r = self.rng
        kind = kind or r.choice(self.KINDS)
        bus = r.choice(["private", "system"])
        address = self.rig.address(bus)
        if kind == "non-reader":
            c = harness.HostileClient("nonreader", address, "--calls", r.choice([500, 2000, 5000]))
            stay = r.uniform(2, 10)
        elif kind == "slow subscriber":
            c = harness.HostileClient("subscriber", self.rig.bus.address)
            stay = r.uniform(5, 30)
        elif kind == "oversized message":
            mib = r.choice([1, 8, 30])
            large = bus == "system" and mib > 1
            if large:
                self.checker.large_message()
            c = harness.HostileClient("oversized", address, "--count", r.choice([1, 2]),
                                      "--mib", mib)
            stay = 3.0
        else:
            c = harness.HostileClient("burst", self.rig.bus.address, "--calls", 128, "--leave")
            stay = 1.0
        self.count[kind] += 1
        self.live.append((c, now() + stay, kind == "oversized message" and large))

    def tick(self):
        t = now()
        keep = []
        for c, until, large in self.live:
            if large:
                self.checker.large_message()  # the excuse lasts while it sends, and after
            if t >= until and (not large or c.proc.poll() is not None or t >= until + 60):
                c.stop()
            else:
                keep.append((c, until, large))
        self.live = keep

    def stop_all(self):
        for c, _, _ in self.live:
            c.stop()
        self.live = []
