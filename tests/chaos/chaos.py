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
                            the call time-out, though it is not one the service may drop (an
                            acquire whose answer was replaced by a later lease). A board command
                            is answered too: by the board, or with a failure once the board has
                            been missing for a bounded time, however many commands one user's
                            connections have queued in front of it.
  service-ended             the service process ended other than with status 1 (status 1: it
                            lost the private bus and asks to be started again). Either way it
                            is started again after RESTART_S, as its unit's Restart= does, and
                            the restarts are counted.
  restart-failed            a service started again did not serve the private bus within
                            START_BOUND.
  bus-loss-ignored          the private bus daemon was killed (and a new one started at its
                            address) and the service still runs BUS_LOSS_BOUND after.
  bus-loss-unlogged         the service ended after losing its private bus without the ERROR
                            line that says so.
  no-lease-after-bus-loss   after the last loss of the private bus, no client got a lease on the
                            new one by the end of the run, not even once every fault had ended.
  output-on-while-down      the board's output is on more than DOWN_OFF_BOUND after the service
                            ended while the board answered (the stop sequence switches it off
                            first; a silent board or a stuck output cannot be switched off).
  off-bus                   the service's name has no owner on the private bus while the
                            service runs (detached in silence), or on the system bus for more
                            than SYSTEM_REJOIN_S (it rejoins that one with back-off).
  announcements             PropertiesChanged read by a subscriber that reads as fast as it can
                            exceed ANNOUNCE_BOUND a second averaged over ANNOUNCE_WINDOW_S.
  signal-lost               a signal of the service (PowerOffRequested and the others) that the
                            fast subscriber read never reached a subscriber reading
                            SLOW_PACE messages a second, which was subscribed all along.
  switch-ons                more switch-ons of the board's output within SWITCH_WINDOW_S than a
                            minimum off time of min_off_ms() between them allows.
  log-dir / log-growth      the service's log directory above LOG_DIR_BOUND, or grown faster
                            than LOG_GROWTH_BOUND bytes a minute over an AcquirePanelPower(0)
                            loop of at least LOG_LOOP_MIN_S.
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
import select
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
# - the service's unit restarts it 2 s after it ends; it serves the private bus again within
#   a few seconds (START_BOUND is generous for a loaded machine);
RESTART_S = 2.0
START_BOUND = 30.0
# - a lost private bus ends the service within its stop sequence (the panel switched off first,
#   a board command in flight cut short);
BUS_LOSS_BOUND = 15.0
BUS_LOST_LINE = r"ERROR.*與私有 D-Bus 的連線中斷"
# - the stop sequence switches the output off before the process ends;
DOWN_OFF_BOUND = 1.0
# - the system bus is optional: after losing it the service reconnects with back-off;
SYSTEM_REJOIN_S = 15.0
# - Ping outcomes that say the name has no owner;
NO_OWNER = {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner"}
# - announcements are coalesced to about 10 rounds a second; a generous margin;
ANNOUNCE_BOUND = 15.0
ANNOUNCE_WINDOW_S = 10
# - a subscriber reading at a normal pace must still get every signal;
SLOW_PACE = 200
# - switch-ons of the output are at least the minimum off time apart (min_off_ms());
SWITCH_WINDOW_S = 30.0
# - the log directory while running, and its growth under an AcquirePanelPower(0) loop;
LOG_DIR_BOUND = 8 << 20
LOG_GROWTH_BOUND = 50_000
LOG_LOOP_MIN_S = 20.0
# - the bus daemons' message size limits (the private bus's installed one, the rig's system bus)
PRIVATE_MAX_MESSAGE = 65536
SYSTEM_MAX_MESSAGE = 4 << 20
# - the user of a crowd of connections: another user than the soak's clients (so that its
#   connections count against a per-user cap of their own), one the bus daemon can look up.
CROWD_UID = 65534  # nobody
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
LEASE_MAX_MS = 330000

ACQUIRE_METHODS = {"AcquirePanelPower", "BMS_CMD_12V_ON"}
BOARD_METHODS = {"RequestPowerOff", "SetPowerKeyEnabled", "BMS_CMD_Pw_Off"}


def now() -> float:
    return time.monotonic()


def min_off_ms(default=2000) -> int:
    """The engine's minimum off time before a switch-on, from its limits header."""
    try:
        text = (HERE.parents[1] / "cellkeeper" / "engine" / "limits.hpp").read_text()
    except OSError:
        return default
    m = re.search(r"kMinOffMs\s*=\s*(\d+)", text)
    return int(m.group(1)) if m else default


def switch_on_bound(off_ms: int, window_s: float = SWITCH_WINDOW_S) -> int:
    """The most switch-ons a window can hold when each follows the previous switch-off by at
    least off_ms (the output on for no time at all in between)."""
    if off_ms <= 0:
        return 1 << 30
    return int(window_s * 1000 // off_ms) + 1


def lost_signals(reference, received, t0: float, t1: float) -> list:
    """The signals of `reference` ((time, sender, serial, member)) read between t0 and t1 whose
    (sender, serial) is not in `received`."""
    got = {(sender, serial) for _, sender, serial, _ in received}
    return [s for s in reference if t0 <= s[0] <= t1 and (s[1], s[2]) not in got]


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
        # One log directory for every run of the service, as on the device.
        self.log_dir = self.workdir / "log"
        self.old_logs: list[TimedLog] = []  # the lines of the runs before a restart
        self.listener: Agent | None = None  # reads every signal of the service at once
        self.old_bus_logs: list[TimedLog] = []  # the private daemons killed before this one

    def _new_service(self):
        self.svc = harness.Service(self.workdir, self.sim.link, self.bus.address,
                                   log_filter=self.log_filter,
                                   system_bus_address=self.system.address,
                                   extra_env={"BMS_LOG_DIR": str(self.log_dir)})
        self.svc.log = TimedLog("cellkeeper")
        self.svc.start()
        widen_pipes(self.svc.proc)

    def restart_service(self):
        """Starts the service again, as its unit's Restart= does (without waiting for it)."""
        self.svc.stop()
        self.old_logs.append(self.svc.log)
        self._new_service()

    def service_logs(self) -> list[TimedLog]:
        return [*self.old_logs, self.svc.log]

    def log_bytes(self) -> int:
        """The size of every file in the service's log directory."""
        total = 0
        for f in self.log_dir.rglob("*"):
            try:
                if f.is_file():
                    total += f.stat().st_size
            except OSError:
                pass
        return total

    def start(self):
        # The daemon warns on standard error whenever a client reaches one of its limits; the
        # harness reads those lines (a full pipe would stop the daemon), here with their times.
        os.chmod(self.workdir, 0o755)  # a crowd of another user reaches the sockets
        self.log_dir.mkdir(exist_ok=True)
        self.bus.log = TimedLog("dbus-daemon")
        self.bus.start()
        self.bus_log = self.bus.log
        self.system.start()
        self.sim.start()
        for proc in (self.bus.proc, self.system.proc, self.sim.proc):
            widen_pipes(proc)
        self.listener = Agent("listen", self.bus.address)
        self._new_service()
        self.svc.wait_for_log(r"system bus 介面已就緒", timeout=30)
        self.sim.wait_for(r"^rx .* ReqTelemetry$", timeout=30)
        self.pinger = Pinger(self.bus.address).start()
        self.system_pinger = Pinger(self.system.address).start()
        return self

    def kill_private_bus(self):
        """SIGKILL to the private bus daemon, as a crash or the OOM killer would end it."""
        self.bus.proc.kill()
        self.bus.proc.wait()
        self.bus.stop()
        self.old_bus_logs.append(self.bus_log)
        if self.pinger:
            self.pinger.stop()
        if self.listener:
            self.listener.stop()

    def start_private_bus(self):
        """A new private bus daemon at the same socket, as the bus unit's Restart=always starts
        it, and a new Ping watcher and listener on it."""
        self.bus.log = TimedLog("dbus-daemon")
        self.bus.start()
        self.bus_log = self.bus.log
        widen_pipes(self.bus.proc)
        self.listener = Agent("listen", self.bus.address)
        self.pinger = Pinger(self.bus.address).start()

    def bus_log_count(self, pattern: str) -> int:
        return sum(len(log.find_all(pattern)) for log in [*self.old_bus_logs, self.bus_log])

    def address(self, bus: str) -> str:
        return self.bus.address if bus == "private" else self.system.address

    def stop(self):
        for p in (self.pinger, self.system_pinger, self.listener):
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
        for old in reversed(self.old_logs):
            self.svc.log.lines[:0] = old.lines
            self.svc.log.times[:0] = old.times
        self.old_logs = []
        for old in reversed(self.old_bus_logs):
            self.bus_log.lines[:0] = old.lines
            self.bus_log.times[:0] = old.times
        self.old_bus_logs = []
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


class Agent:
    """tests/chaos/agents.py KIND ADDRESS ARGS in a process of its own (as the numeric user
    `user` when given), its lines with their arrival times in .log; waits for its "ready"."""

    def __init__(self, kind, address, *args, user=None):
        cmd = [sys.executable, str(HERE / "agents.py"), kind, address, *map(str, args)]
        if user is not None:
            cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + cmd
        self.kind = kind
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        ready, _, _ = select.select([self.proc.stdout], [], [], START_BOUND)
        first = self.proc.stdout.readline() if ready else "(nothing within the time-out)"
        if not first.startswith("ready"):
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"agent {kind} did not start: {first!r}")
        self.ready_at = now()
        self.name = first.split()[1]
        self.log = TimedLog(kind)
        self.log.attach(self.proc.stdout, "out")
        self.closed_at = None

    def close_input(self):
        """Asks it to finish (a listener drains what is left and prints "end")."""
        if self.closed_at is None:
            self.closed_at = now()
            try:
                self.proc.stdin.close()
            except OSError:
                pass

    def ended(self) -> bool:
        return self.proc.poll() is not None

    def stop(self):
        self.close_input()
        if self.proc.poll() is None:
            try:
                self.proc.wait(1.0 if self.kind == "listen" else 0.2)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.join()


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
                 "error", "value", "lease_s", "cut", "then")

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
        self.then = None  # called with the call once it is answered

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
        if c.then is not None:
            c.then(c)

    def close(self):
        if self.open:
            self._gone(now())
            try:
                self.conn.close()
            except dbus.DBusException:
                pass

    def _gone(self, t):
        self.closed = t
        for c in self.calls:
            if c.outcome is None:
                c.outcome, c.done = "abandoned", t
                self.pool.outcomes["abandoned"] = self.pool.outcomes.get("abandoned", 0) + 1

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
        self.last_grant = float("-inf")  # the latest acquire answered with a lease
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
            self.last_grant = c.done
            self.leases_granted.add(c.value)
            c.client.handles.add(c.value)
        elif c.member == "BMS_CMD_12V_ON" and c.value != "success":
            self.acquire_failures["failed (legacy)"] = (
                self.acquire_failures.get("failed (legacy)", 0) + 1)
        elif c.member == "BMS_CMD_12V_ON":
            self.last_grant = c.done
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

    def lose_bus(self, t, replace):
        """The bus goes away under every client: each counts as gone at `t` (its claims end
        then), its connection still open while replace() ends the bus daemon and starts
        another; the clients opened after connect to the address replace() returns."""
        lost = self.live()
        for c in lost:
            c._gone(t)
        self.address = replace()
        for c in lost:
            try:
                c.conn.close()
            except dbus.DBusException:
                pass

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


class LostBus:
    """One loss of the private bus and what followed it (monotonic times; None: not yet)."""

    __slots__ = ("killed", "output_on", "output_off", "ended", "status", "logged", "serving",
                 "lease", "reported")

    def __init__(self, killed, output_on):
        self.killed = killed
        self.output_on = output_on  # the board's output was on when the bus went
        self.output_off = None  # the output went off after it
        self.ended = None  # the service ended
        self.status = None
        self.logged = False  # its ERROR line
        self.serving = None  # the service started again serves the new bus
        self.lease = None  # the first lease granted after the loss
        self.reported = False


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
        # the service's runs: it ended at down_since, is started again at restart_at
        self.down_since: float | None = None
        self.restart_at: float | None = None
        self.restarting = False
        self.down_windows: list[list[float]] = []  # [ended, serving again (inf: not yet)]
        self.restarts: list[tuple[float, int]] = []  # (time, exit status)
        self._down_output_reported = False
        self._restart_reported = False
        self.bus_losses: list[LostBus] = []
        # Ping lines wait until a restart that explains them would be known
        self._ping_pending: dict[str, list[tuple[float, float, str, float]]] = {
            "private": [], "system": []}
        self.ping_restart = 0  # pings around a restart, not judged
        self.offbus: dict[str, float | None] = {"private": None, "system": None}
        self._offbus_reported: dict[str, bool] = {"private": False, "system": False}
        self.rejoins: list[tuple[str, float]] = []  # (bus, seconds without the name)
        # announcements and signals, from the subscriber that reads at once
        self._listen_index = 0
        self.announce: list[tuple[float, int]] = []  # (time, PropertiesChanged in that second)
        self.announce_total = 0
        self.announce_seconds = 0
        self.announce_max = 0.0  # the highest average over ANNOUNCE_WINDOW_S
        self._announce_reported_until = float("-inf")
        self.announce_over = 0  # windows over the bound (the first three are reported)
        self.ref_signals: list[tuple[float, str, int, str]] = []
        self.signals_judged = 0
        self.signal_delay_max = 0.0
        # switch-ons of the output at the simulator
        self.switch_bound = switch_on_bound(min_off_ms())
        self.switch_ons = 0
        self._recent_ons: list[float] = []
        self.switch_max = 0
        self._last_off: float | None = None
        self.off_min_gap = float("inf")
        self._switch_reported_until = float("-inf")
        # the log directory
        self.log_samples: list[tuple[float, int]] = []
        self.log_max = 0
        self.loop_rates: list[tuple[float, float]] = []  # (loop length s, bytes a minute)
        self.crowd_waits: list[float] = []  # board commands behind another user's crowd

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
        self._read_listener()
        self._check_bus_loss(t)
        if self._watch_service(t) and not self._sampling:
            self._sampling = True
            msg = dbus.lowlevel.MethodCallMessage(NAME, PATH, PROPS, "Get")
            msg.append(IFACE, "PanelPower", signature="ss")
            self.observer.send_message_with_reply(msg, self._panel_power, 5.0,
                                                  require_main_loop=True)

    # -- the private bus lost
    def bus_lost(self, t, replace):
        """The private bus daemon is killed at `t` and replace() starts another at its address:
        what was read from the old one is taken in first, and the observer reconnects."""
        self._read_sim()
        self._read_pings(all_of_them=False)
        self._read_listener()
        self.bus_losses.append(LostBus(t, self.output_on))
        self.key_presses.clear()  # the run that would poll the key is ending
        pinger, listener = self.rig.pinger, self.rig.listener

        def swap():
            address = replace()
            # the last lines of the old Ping watcher and listener, then the new ones'
            self._read_pings_of("private", pinger, False)
            self._ping_index["private"] = 0
            self._read_listener(listener)
            self._listen_index = 0
            return address

        self.pool.lose_bus(t, swap)
        try:
            self.observer.close()
        except dbus.DBusException:
            pass
        self.observer = dbus.bus.BusConnection(self.rig.bus.address)
        self._sampling = False

    def _check_bus_loss(self, t):
        if not self.bus_losses:
            return
        loss = self.bus_losses[-1]
        if loss.output_off is None and loss.output_on and not self.output_on:
            loss.output_off = self._last_off if self._last_off is not None else t
        if loss.lease is None and self.pool.last_grant > loss.killed:
            loss.lease = self.pool.last_grant
        if loss.ended is None and not loss.reported and t - loss.killed > BUS_LOSS_BOUND:
            loss.reported = True
            self.violation(t, "bus-loss-ignored",
                           f"the service still runs {t - loss.killed:.1f} s after its private "
                           f"bus daemon was killed")

    def _bus_loss_ended(self, t, code):
        """The service ended: the end of a run that lost its bus is judged."""
        loss = self.bus_losses[-1] if self.bus_losses else None
        if loss is None or loss.ended is not None:
            return
        loss.ended, loss.status = t, code
        loss.logged = bool(self.rig.svc.log.find_all(BUS_LOST_LINE))
        if not loss.logged:
            self.violation(t, "bus-loss-unlogged",
                           f"the service ended {t - loss.killed:.1f} s after its private bus "
                           f"daemon was killed without saying so at ERROR")

    def lease_after_bus_loss(self) -> bool:
        """Whether a lease was granted after the last loss (true without a loss)."""
        return not self.bus_losses or self.pool.last_grant > self.bus_losses[-1].killed

    # -- the service's runs
    def _watch_service(self, t) -> bool:
        """Follows the service's runs: an end is judged by its status and followed by a start
        after RESTART_S. True while a run serves."""
        svc = self.rig.svc
        if self.down_since is None:
            if svc.running:
                return True
            self._went_down(t, svc.proc.returncode)
            return False
        if not self.restarting:
            if t >= self.restart_at:
                self.rig.restart_service()
                self.restarting = True
            return False
        if not svc.running:
            self.restarting = False
            self.down_windows[-1][1] = t
            self._went_down(t, svc.proc.returncode)
        elif svc.log.find_all(r"私有 bus 介面已就緒"):
            self.restarting = False
            self.down_windows[-1][1] = t
            if self.bus_losses and self.bus_losses[-1].serving is None:
                self.bus_losses[-1].serving = t
            self.quiet_periods.append((self.down_since, t))
            self.down_since = None
            self.rss = []
            self.sample_memory()
            return True
        elif t - self.restart_at > START_BOUND and not self._restart_reported:
            self._restart_reported = True
            self.violation(t, "restart-failed",
                           f"the service started again {t - self.restart_at:.0f} s ago does not "
                           f"serve the private bus")
        return False

    def _went_down(self, t, code):
        self._bus_loss_ended(t, code)
        self.down_since = t
        self.restart_at = t + RESTART_S
        self.restarts.append((t, code))
        self.down_windows.append([t, float("inf")])
        self._down_output_reported = False
        self.key_presses.clear()  # nothing polls the key while the service is down
        if code != 1:
            self.violation(t, "service-ended",
                           f"cellkeeper ended with status {code} (1 would say: the private bus "
                           f"was lost); started again after {RESTART_S:.0f} s")
        else:
            print(f"[{t - self.start:8.1f} s] cellkeeper ended with status 1 (private bus lost); "
                  f"started again after {RESTART_S:.0f} s", flush=True)

    def in_down_window(self, t, before=PING_BOUND * 5 + 2.0, after=1.0) -> bool:
        return any(d0 - before <= t <= d1 + after for d0, d1 in self.down_windows)

    # -- the subscriber that reads at once
    def _read_listener(self, agent=None):
        agent = agent or self.rig.listener
        if agent is None:
            return
        lines = agent.log.since(self._listen_index)
        self._listen_index += len(lines)
        for _, _, text in lines:
            p = text.split()
            if len(p) == 3 and p[0] == "count":
                self._announced(float(p[1]), int(p[2]))
            elif len(p) == 5 and p[0] == "signal":
                self.ref_signals.append((float(p[1]), p[2], int(p[3]), p[4]))
                if len(self.ref_signals) > 20000:
                    del self.ref_signals[:10000]

    def _announced(self, t, n):
        self.announce_total += n
        self.announce_seconds += 1
        self.announce.append((t, n))
        self.announce = [(x, k) for x, k in self.announce if x > t - ANNOUNCE_WINDOW_S]
        if len(self.announce) < ANNOUNCE_WINDOW_S:
            return
        average = sum(k for _, k in self.announce) / ANNOUNCE_WINDOW_S
        self.announce_max = max(self.announce_max, average)
        if average > ANNOUNCE_BOUND and t > self._announce_reported_until:
            self._announce_reported_until = t + ANNOUNCE_WINDOW_S
            self.announce_over += 1
            if self.announce_over > 3:
                return  # counted; the highest average is in the summary
            self.violation(t, "announcements",
                           f"{average:.0f} PropertiesChanged a second over the last "
                           f"{ANNOUNCE_WINDOW_S} s (bound {ANNOUNCE_BOUND:.0f})")

    def judge_signals(self, agent: Agent):
        """A slow subscriber ended: every signal the fast one read while the slow one was
        subscribed must have reached it."""
        self._read_listener()
        received = []
        for _, _, text in agent.log.since(0):
            p = text.split()
            if len(p) == 5 and p[0] == "signal":
                received.append((float(p[1]), p[2], int(p[3]), p[4]))
        closed = agent.closed_at or now()
        window = (agent.ready_at + 1.0, closed - 0.5)
        lost = lost_signals(self.ref_signals, received, *window)
        judged = [s for s in self.ref_signals if window[0] <= s[0] <= window[1]]
        self.signals_judged += len(judged)
        at = {(sender, serial): t for t, sender, serial, _ in received}
        for t, sender, serial, _ in judged:
            if (sender, serial) in at:
                self.signal_delay_max = max(self.signal_delay_max, at[(sender, serial)] - t)
        if lost:
            names = ", ".join(sorted({m for *_, m in lost}))
            self.violation(lost[0][0], "signal-lost",
                           f"{len(lost)} of {len(judged)} signals ({names}) never reached the "
                           f"subscriber reading {SLOW_PACE} messages a second")

    # -- the log directory
    def check_log(self):
        t, size = now(), self.rig.log_bytes()
        self.log_samples.append((t, size))
        if len(self.log_samples) > 20000:
            del self.log_samples[1:10000]
        self.log_max = max(self.log_max, size)
        if size > LOG_DIR_BOUND and not any(v.kind == "log-dir" for v in self.violations):
            self.violation(t, "log-dir", f"log directory holds {size} bytes "
                                         f"(bound {LOG_DIR_BOUND})")

    def behind_crowd(self, c: Call):
        """A board command a client sent while another user's crowd had its commands queued
        was answered (a time-out shows as call-unanswered)."""
        if c.outcome in ("reply", "error"):
            self.crowd_waits.append(c.done - c.sent)

    def loop_began(self) -> tuple[float, int]:
        return now(), self.rig.log_bytes()

    def loop_ended(self, began: tuple[float, int]):
        """An AcquirePanelPower(0) loop ended: the log's growth over it."""
        t0, size0 = began
        t, size = now(), self.rig.log_bytes()
        if t - t0 < LOG_LOOP_MIN_S:
            return
        rate = (size - size0) * 60.0 / (t - t0)
        self.loop_rates.append((t - t0, rate))
        if rate > LOG_GROWTH_BOUND:
            self.violation(t, "log-growth",
                           f"log grew {size - size0} bytes over a {t - t0:.0f} s "
                           f"AcquirePanelPower(0) loop: {rate:.0f} bytes a minute "
                           f"(bound {LOG_GROWTH_BOUND})")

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
                self._switched_on(t)
            elif text == "event output off":
                self.output_on, self.output_on_since = False, None
                self._last_off = t
            elif text.startswith("rx ") and text.endswith(" ReqTelemetry"):
                self._telemetry(t)
            elif text.startswith("rx ") and text.endswith(" ReqPowerKeyState"):
                self._key_poll(t)

    def _switched_on(self, t):
        self.switch_ons += 1
        if self._last_off is not None:
            self.off_min_gap = min(self.off_min_gap, t - self._last_off)
        self._recent_ons = [x for x in self._recent_ons if x > t - SWITCH_WINDOW_S] + [t]
        self.switch_max = max(self.switch_max, len(self._recent_ons))
        if len(self._recent_ons) > self.switch_bound and t > self._switch_reported_until:
            self._switch_reported_until = t + SWITCH_WINDOW_S
            self.violation(t, "switch-ons",
                           f"{len(self._recent_ons)} switch-ons of the output within "
                           f"{SWITCH_WINDOW_S:.0f} s (bound {self.switch_bound}, from a minimum "
                           f"off time of {min_off_ms()} ms)")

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
        if self.down_since is not None:
            return  # nothing polls while the service is down
        prev = self.last_telemetry
        if prev is None or self._gap_reported_for == prev or not self._answering_through(prev, t):
            return
        if t - prev > POLL_BOUND:
            self._gap_reported_for = prev
            self.violation(t, "poll-schedule",
                           f"no telemetry request for {t - prev:.1f} s while the board answered")

    def _check_output(self, t):
        if self.down_since is not None:
            self._check_output_down(t)
            return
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

    def _check_output_down(self, t):
        if not self.output_on or self._down_output_reported or self.answering_since is None:
            return
        excuse = max(self.down_since, self.answering_since)
        if self.stuck_until is not None:
            excuse = max(excuse, self.stuck_until)
        if t - excuse > DOWN_OFF_BOUND:
            self._down_output_reported = True
            self.violation(t, "output-on-while-down",
                           f"board output on {t - self.down_since:.1f} s after the service "
                           f"ended, while the board answered")

    def _read_pings(self, all_of_them=False):
        for bus, pinger in (("private", self.rig.pinger), ("system", self.rig.system_pinger)):
            if pinger is not None:
                self._read_pings_of(bus, pinger, all_of_them)

    def _read_pings_of(self, bus, pinger, all_of_them):
        """Pings are judged once a restart that explains them would be known (a few seconds
        after they were sent)."""
        lines = pinger.log.since(self._ping_index[bus])
        self._ping_index[bus] += len(lines)
        pending = self._ping_pending[bus]
        for t, label, text in lines:
            m = re.match(r"^ping (\S+) (\S+) (\S+) (\S+)$", text)
            if label == "out" and m:
                pending.append((float(m.group(1)), float(m.group(2)), m.group(3),
                                float(m.group(4))))
        ripe = now() - PING_BOUND * 5 - 3.0
        while pending and (all_of_them or pending[0][0] < ripe):
            self._judge_ping(bus, *pending.pop(0))

    def _judge_ping(self, bus, sent, latency, outcome, bus_ms):
        if self.in_down_window(sent):
            self.ping_restart += 1
            return
        self.pings += 1
        self.ping_max_ms = max(self.ping_max_ms, latency)
        if outcome in NO_OWNER:
            since = self.offbus[bus] = self.offbus[bus] or sent
            if (bus == "private" or sent - since > SYSTEM_REJOIN_S) \
                    and not self._offbus_reported[bus]:
                self._offbus_reported[bus] = True
                self.violation(sent, "off-bus",
                               f"the service runs but its name has no owner on the {bus} bus "
                               f"(since {since - self.start:.1f} s)")
            return
        if self.offbus[bus] is not None:
            self.rejoins.append((bus, sent - self.offbus[bus]))
            self.offbus[bus], self._offbus_reported[bus] = None, False
        if outcome != "ok" or latency > PING_BOUND * 1000:
            if bus_ms > BUS_BUSY_MS:
                self.ping_late_busy += 1
                return
            self.ping_late += 1
            if self.ping_late <= 5:
                self.violation(sent, "ping-late",
                               f"Peer.Ping on the {bus} bus: {outcome} after {latency:.0f} ms")

    def sample_memory(self):
        if self.rig.svc.running and self.down_since is None:
            try:
                rss, fds = self.rig.sample()
            except OSError:
                return  # it has just ended
            self.rss.append((now(), rss, fds))
            if len(self.rss) > 20000:
                del self.rss[1:10000]

    def check_rss(self):
        """A quick sample against RSS_BOUND_KIB (every second)."""
        if not self.rig.svc.running or not self.check_memory:
            return
        t = now()
        try:
            rss, _ = self.rig.sample()
        except OSError:
            return  # it has just ended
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
        self._read_pings(all_of_them=True)
        self._read_listener()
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

    def bus_loss_summary(self) -> str:
        if not self.bus_losses:
            return "private bus losses: 0"

        def after(x, loss):
            return "-" if x is None else f"{x - loss.killed:.1f}"

        rows = []
        for loss in self.bus_losses:
            row = (f"at {loss.killed - self.start:.0f} s: ended {after(loss.ended, loss)} s "
                   f"after (status {loss.status}, ERROR line {'yes' if loss.logged else 'no'}), "
                   f"serving again {after(loss.serving, loss)} s, first lease "
                   f"{after(loss.lease, loss)} s")
            if loss.output_on:
                row += f", output on at the loss and off after {after(loss.output_off, loss)} s"
            rows.append(row)
        return f"private bus losses: {len(self.bus_losses)} (" + "; ".join(rows) + ")"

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
        statuses = ", ".join(f"{code} at {t - self.start:.0f} s" for t, code in self.restarts)
        p(f"service restarts: {len(self.restarts)}" + (f" (exit status {statuses})"
                                                        if statuses else "")
          + f"; pings around them, not judged: {self.ping_restart}; system bus rejoins: "
          + (", ".join(f"after {s:.1f} s" for b, s in self.rejoins if b == "system") or "none"))
        p(self.bus_loss_summary())
        average = self.announce_total / max(1, self.announce_seconds)
        p(f"announcements: {self.announce_total} PropertiesChanged in {self.announce_seconds} s "
          f"({average:.1f}/s); highest {ANNOUNCE_WINDOW_S} s average {self.announce_max:.1f}/s "
          f"(bound {ANNOUNCE_BOUND:.0f}; {self.announce_over} windows over it); signals judged at a {SLOW_PACE}/s subscriber "
          f"{self.signals_judged}, latest {self.signal_delay_max:.1f} s after the fast one")
        if self.crowd_waits:
            p(f"board commands behind another user's crowd: {len(self.crowd_waits)} answered, "
              f"the longest after {max(self.crowd_waits):.1f} s")
        gap = "none" if self.off_min_gap == float("inf") else f"{self.off_min_gap:.2f} s"
        p(f"output switch-ons: {self.switch_ons}, at most {self.switch_max} in "
          f"{SWITCH_WINDOW_S:.0f} s (bound {self.switch_bound}); shortest off before a "
          f"switch-on {gap}")
        if len(self.log_samples) >= 2:
            (t0, b0), (t1, b1) = self.log_samples[0], self.log_samples[-1]
            growth = (b1 - b0) * 60.0 / max(t1 - t0, 1e-9)
            loops = ", ".join(f"{r:.0f} B/min over {d:.0f} s" for d, r in self.loop_rates)
            p(f"log directory: at most {self.log_max} bytes (bound {LOG_DIR_BOUND}), "
              f"{growth:.0f} bytes a minute over the run; under AcquirePanelPower(0) loops: "
              f"{loops or 'none judged'} (bound {LOG_GROWTH_BOUND} B/min)")
        p(f"violations: {len(self.violations)}")
        for v in self.violations:
            p(f"  [{v.t - self.start:8.1f} s] {v.kind}: {v.detail}")
            lines = [x for log in self.rig.service_logs() for x in log.around(v.t, limit=25)]
            for line in lines[-25:]:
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
    limited = rig.bus_log_count(r"maximum number of pending replies")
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


class Silencer:
    """Keeps the board silent for a while on request (for runs without a fault injector)."""

    def __init__(self, sim, checker):
        self.sim = sim
        self.checker = checker
        self.until: float | None = None

    def force(self, length: float):
        if self.until is None:
            self.sim.send("silent on")
            self.checker.fault_began()
            self.checker.board_quiet()
            self.until = now() + length
        else:
            self.until = max(self.until, now() + length)

    def tick(self):
        if self.until is not None and now() >= self.until:
            self.end_all()

    def end_all(self):
        if self.until is not None:
            self.sim.send("silent off")
            self.checker.board_back()
            self.until = None


class Visit:
    """One hostile client (or a group of them) while it stays: its processes, one-off steps
    at given times, and what it does when it leaves (`finish(t)`, true once done)."""

    def __init__(self, kind, until, procs=(), large=False):
        self.kind = kind
        self.until = until
        self.procs = list(procs)
        self.large = large  # sends messages above 1 MiB to the service
        self.steps: list[tuple[float, callable]] = []
        self.finish = None

    def stop(self):
        for p in self.procs:
            p.stop()


class Hostile:
    """Hostile clients in processes of their own, each leaving after its time: a non-reader
    (Introspect calls at the pace of a flood, never reading), a subscriber that never reads,
    oversized messages (refused by the private bus; read whole by the service on the system
    bus), a burst of board commands from a client that leaves at once; a call to an unknown
    object path as long as the bus admits (so that an answer echoing it would not fit); legacy
    getters as fast as the system bus carries them while a subscriber reads the private bus at
    SLOW_PACE messages a second and the power key is pressed (every signal must reach it);
    another user's crowd of connections up to the bus's per-user cap, each with 4 board
    commands, often with a silent board; an AcquirePanelPower(0) loop, often with a silent
    board (the log's growth over it is judged)."""

    # The least seen kind is taken first in this order (see start()).
    KINDS = ["longest unknown path", "getter flood, slow subscriber", "one user's crowd",
             "acquire(0) loop", "non-reader", "slow subscriber", "oversized message",
             "burst then leave"]

    def __init__(self, rig: Rig, checker: Checker, rng, pool: Pool | None = None,
                 silence=None):
        self.rig = rig
        self.checker = checker
        self.rng = rng
        self.pool = pool
        self.silence = silence  # silence(seconds): keeps the board silent that long
        self.live: list[Visit] = []
        self.count = {k: 0 for k in self.KINDS}
        self.failed = 0  # could not start (a bus refused it)
        self.paused = False  # none starts while set

    def start(self, kind=None):
        if self.paused:
            return
        r = self.rng
        if kind is None:
            kinds = [k for k in self.KINDS if k != "acquire(0) loop" or self.pool is not None]
            # Half the time the kind seen least so far, so that a short run meets each one.
            kind = (min(kinds, key=lambda k: self.count[k]) if r.random() < 0.5
                    else r.choice(kinds))
        try:
            visit = self._visit(kind)
        except (RuntimeError, AssertionError) as e:
            self.failed += 1
            print(f"hostile client {kind} did not start: {e}", flush=True)
            return
        self.count[kind] += 1
        self.live.append(visit)

    def _visit(self, kind) -> Visit:
        r = self.rng
        t = now()
        bus = r.choice(["private", "system"])
        address = self.rig.address(bus)
        if kind == "non-reader":
            c = harness.HostileClient("nonreader", address, "--calls", r.choice([500, 2000, 5000]))
            return Visit(kind, t + r.uniform(2, 10), [c])
        if kind == "slow subscriber":
            c = harness.HostileClient("subscriber", self.rig.bus.address)
            return Visit(kind, t + r.uniform(5, 30), [c])
        if kind == "oversized message":
            mib = r.choice([1, 8, 30])
            large = bus == "system" and mib > 1
            if large:
                self.checker.large_message()
            c = harness.HostileClient("oversized", address, "--count", r.choice([1, 2]),
                                      "--mib", mib)
            return Visit(kind, t + 3.0, [c], large)
        if kind == "burst then leave":
            c = harness.HostileClient("burst", self.rig.bus.address, "--calls", 128, "--leave")
            return Visit(kind, t + 1.0, [c])
        if kind == "longest unknown path":
            size = PRIVATE_MAX_MESSAGE if bus == "private" else SYSTEM_MAX_MESSAGE
            if bus == "system":
                self.checker.large_message()
            iface, member = r.choice([(None, "Ping"), (None, "Introspect"),
                                      (IFACE, "AcquirePanelPower"), (PROPS, "GetAll")])
            c = Agent("long-path", address, "--size", size, "--member", member,
                      *(["--interface", iface] if iface else []))
            return Visit(kind, t + 3.0, [c], bus == "system")
        if kind == "getter flood, slow subscriber":
            return self._flood_visit(t, r.uniform(8, 25))
        if kind == "one user's crowd":
            cap = 32 if bus == "private" else 64
            stay = r.uniform(5, 25)
            c = Agent("crowd", address, "--connections", cap, "--calls", 4, user=CROWD_UID)
            if self.silence and r.random() < 0.5:
                self.silence(stay)  # a board that answers none of them
            visit = Visit(kind, t + stay, [c])
            if self.pool is not None:  # a well-behaved client's board command behind them
                for at in range(1, int(stay), 4):
                    visit.steps.append((t + at, self._behind_crowd))
            return visit
        return self._acquire_loop_visit(t, r.choice([r.uniform(5, 15), r.uniform(25, 40)]))

    def _behind_crowd(self):
        live = self.pool.live()
        if live:
            c = self.rng.choice(live).call(IFACE, "SetPowerKeyEnabled", "b", (True,))
            c.then = self.checker.behind_crowd

    def _key_enabled(self):
        """The power key enabled before a press (a random client may have disabled it)."""
        live = self.pool.live() if self.pool is not None else []
        if live:
            self.rng.choice(live).call(IFACE, "SetPowerKeyEnabled", "b", (True,))

    def _flood_visit(self, t, length) -> Visit:
        slow = Agent("listen", self.rig.bus.address, "--pace", SLOW_PACE)
        flood = Agent("flood", self.rig.system.address, "--seconds", length)
        visit = Visit("getter flood, slow subscriber", t + length + 1.0, [slow, flood])
        sim = self.rig.sim
        for at in (2.0, length / 2 + 2.0):
            visit.steps.append((t + at - 0.5, self._key_enabled))
            visit.steps.append((t + at, lambda: sim.send("press")))
            visit.steps.append((t + at + 3.0, lambda: sim.send("clear-press")))

        def finish(now_t):
            slow.close_input()
            if not (slow.ended() or slow.log.find_all(r"^end$")) \
                    and now_t < slow.closed_at + 8.0:
                return False
            self.checker.judge_signals(slow)
            return True

        visit.finish = finish
        return visit

    def _acquire_loop_visit(self, t, length) -> Visit:
        visit = Visit("acquire(0) loop", t + length)
        if self.silence and self.rng.random() < 0.6:
            self.silence(length)
        client = self.pool.open()
        began = self.checker.loop_began()

        def next_call():
            if now() >= visit.until or not client.open:
                return False
            c = client.call(IFACE, "AcquirePanelPower", "u", (dbus.UInt32(0),))
            if c.outcome is None:
                c.then = lambda _: GLib.idle_add(next_call)
            else:  # not sent (the bus refused it): again a little later
                GLib.timeout_add(100, next_call)
            return False

        def finish(_t):
            client.close()
            self.checker.loop_ended(began)
            return True

        next_call()
        visit.finish = finish
        return visit

    def tick(self):
        t = now()
        keep = []
        for v in self.live:
            if v.large:
                self.checker.large_message()  # the excuse lasts while it sends, and after
            due = [s for s in v.steps if s[0] <= t]
            v.steps = [s for s in v.steps if s[0] > t]
            for _, step in due:
                step()
            if t >= v.until and (not v.large or all(p.proc.poll() is not None for p in v.procs)
                                 or t >= v.until + 60):
                if v.finish is None or v.finish(t):
                    v.stop()
                    continue
            keep.append(v)
        self.live = keep

    def stop_all(self):
        for v in self.live:
            if v.finish is not None:
                end = now() + 10.0
                while not v.finish(now()) and now() < end:
                    pump(0.1)
            v.stop()
        self.live = []
