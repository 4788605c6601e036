"""A stand-in for the login manager on a test's own bus, so that the shutdown paths can be
driven without ever reaching the real system bus: nothing here powers anything off.

As a program (run by LogindStandin below, or by hand):

    python3 logind_standin.py --address ADDRESS [--refuse N] [--refuse-error NAME]
                              [--blocked-error NAME] [--service-manager]
                              [--can-power-off yes|no|challenge|na]
                              [--inhibit-delay-max-usec USEC]

owns org.freedesktop.login1 on ADDRESS and serves /org/freedesktop/login1 with
org.freedesktop.login1.Manager:

    PowerOff(b interactive)               recorded; the first N shutdown requests (PowerOff and
    ScheduleShutdown(s type, t usec)      ScheduleShutdown together) fail with NAME, the later
                                          ones succeed and emit PrepareForShutdown(true);
                                          with --blocked-error, every one fails with that name
                                          while a block lock on shutdown is held (as systemd
                                          252's logind answers ESTALE to a caller that needs
                                          more than one polkit decision)
    CanPowerOff() -> s                    the --can-power-off answer
    Inhibit(s what, s who, s why, s mode) -> h
                                          the write end of a pipe; the lock lasts until every
                                          copy of it is closed
    ListInhibitors() -> a(ssssuu)         what, who, why, mode, uid, pid of the held locks
    InhibitDelayMaxUSec (t, property)     the --inhibit-delay-max-usec value (default 5 s),
                                          through org.freedesktop.DBus.Properties Get/GetAll

and, with --service-manager, also owns org.freedesktop.systemd1 with /org/freedesktop/systemd1,
org.freedesktop.systemd1.Manager:

    StartUnit(s name, s mode) -> o        recorded; succeeds (nothing is started)

It prints one JSON object per line on standard output: {"event": "ready"} once the name is
owned, then {"event": "call", "member", "args", "sender", "outcome"} for every call (outcome
"ok" or "refused"; CanPowerOff adds the caller's "uid"), {"event": "released", "who"} when a lock ends and
{"event": "signal", "member": "PrepareForShutdown", "args": [true]}.

From a test:

    LogindStandin(workdir, bus_address, refuse=0, refuse_error=None, blocked_error=None,
                  service_manager=False, can_power_off="yes",
                  inhibit_delay_max_usec=5000000).start()
        .calls(member=None) -> [dict]      the recorded calls, in order: every call answered
                                           before it (a round trip to the stand-in first)
        .wait_call(member, after=0)        waits for the next such call; returns its dict
        .mark()                            index for after=
        .log                               the program's output lines (a harness LineLog)
        .stop()
    the `logind` fixture: logind(bus, **options) -> a started stand-in on bus (a DBusDaemon or
    an address), stopped at teardown.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys

NAME = "org.freedesktop.login1"
PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
SYSTEMD_NAME = "org.freedesktop.systemd1"
SYSTEMD_PATH = "/org/freedesktop/systemd1"
SYSTEMD_MANAGER = "org.freedesktop.systemd1.Manager"
REFUSAL_TEXT = "refused by the login manager stand-in"
# The test side's own call: its event line comes after every line of the calls before it.
SYNC_IFACE = "test.LogindStandin"


# ---------------------------------------------------------------- the program


def serve(address: str, refuse: int, refuse_error: str, blocked_error: str | None,
          service_manager: bool, can_power_off: str, inhibit_delay_max_usec: int) -> None:
    import dbus
    import dbus.mainloop.glib
    import dbus.service
    from gi.repository import GLib

    def say(**fields):
        sys.stdout.write(json.dumps(fields, ensure_ascii=False) + "\n")
        sys.stdout.flush()

    class Refused(dbus.DBusException):
        _dbus_error_name = refuse_error

    class Blocked(dbus.DBusException):
        _dbus_error_name = blocked_error

    class Manager(dbus.service.Object):
        def __init__(self, bus):
            super().__init__(bus, PATH)
            self.bus = bus
            self.refusals_left = refuse
            self.locks = {}  # read end -> (what, who, why, mode, uid, pid)

        def _shutdown(self, member, args, sender):
            if blocked_error and any(mode == "block" and "shutdown" in what
                                     for what, _, _, mode, _, _ in self.locks.values()):
                say(event="call", member=member, args=args, sender=sender, outcome="refused")
                raise Blocked(REFUSAL_TEXT)
            if self.refusals_left > 0:
                self.refusals_left -= 1
                say(event="call", member=member, args=args, sender=sender, outcome="refused")
                raise Refused(REFUSAL_TEXT)
            say(event="call", member=member, args=args, sender=sender, outcome="ok")
            self.PrepareForShutdown(True)
            say(event="signal", member="PrepareForShutdown", args=[True])

        @dbus.service.method(MANAGER, in_signature="b", out_signature="", sender_keyword="sender")
        def PowerOff(self, interactive, sender=None):
            self._shutdown("PowerOff", [bool(interactive)], str(sender))

        @dbus.service.method(MANAGER, in_signature="st", out_signature="",
                             sender_keyword="sender")
        def ScheduleShutdown(self, kind, usec, sender=None):
            self._shutdown("ScheduleShutdown", [str(kind), int(usec)], str(sender))

        @dbus.service.method(MANAGER, in_signature="", out_signature="s", sender_keyword="sender")
        def CanPowerOff(self, sender=None):
            say(event="call", member="CanPowerOff", args=[], sender=str(sender), outcome="ok",
                uid=int(self.bus.get_unix_user(sender)))
            return can_power_off

        @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h",
                             sender_keyword="sender")
        def Inhibit(self, what, who, why, mode, sender=None):
            args = [str(what), str(who), str(why), str(mode)]
            say(event="call", member="Inhibit", args=args, sender=str(sender), outcome="ok")
            uid = int(self.bus.get_unix_user(sender))
            pid = int(self.bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus",
                                             "GetConnectionUnixProcessID", "s", [sender]))
            r, w = os.pipe2(os.O_CLOEXEC)
            self.locks[r] = (*args, uid, pid)
            GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, r, GLib.IOCondition.HUP, self._released)
            fd = dbus.types.UnixFd(w)  # holds its own copy
            os.close(w)
            return fd

        def _released(self, fd, _condition):
            lock = self.locks.pop(fd, None)
            os.close(fd)
            if lock:
                say(event="released", who=lock[1])
            return False

        @dbus.service.method(MANAGER, in_signature="", out_signature="a(ssssuu)",
                             sender_keyword="sender")
        def ListInhibitors(self, sender=None):
            say(event="call", member="ListInhibitors", args=[], sender=str(sender), outcome="ok")
            return dbus.Array([dbus.Struct(lock) for lock in self.locks.values()],
                              signature="(ssssuu)")

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, name):
            if interface == MANAGER and name == "InhibitDelayMaxUSec":
                return dbus.UInt64(inhibit_delay_max_usec)
            raise dbus.DBusException(f"no property {name}",
                                     name="org.freedesktop.DBus.Error.UnknownProperty")

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            if interface != MANAGER:
                return dbus.Dictionary({}, signature="sv")
            return dbus.Dictionary({"InhibitDelayMaxUSec": dbus.UInt64(inhibit_delay_max_usec)},
                                   signature="sv")

        @dbus.service.signal(MANAGER, signature="b")
        def PrepareForShutdown(self, start):
            pass

        @dbus.service.method(SYNC_IFACE, in_signature="s", out_signature="")
        def Sync(self, token):
            say(event="sync", token=str(token))

    class ServiceManager(dbus.service.Object):
        def __init__(self, bus):
            super().__init__(bus, SYSTEMD_PATH)

        @dbus.service.method(SYSTEMD_MANAGER, in_signature="ss", out_signature="o",
                             sender_keyword="sender")
        def StartUnit(self, unit, mode, sender=None):
            say(event="call", member="StartUnit", args=[str(unit), str(mode)],
                sender=str(sender), outcome="ok")
            return dbus.ObjectPath(SYSTEMD_PATH + "/job/1")

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    manager = Manager(bus)
    names = [dbus.service.BusName(NAME, bus, do_not_queue=True)]
    if service_manager:
        names += [ServiceManager(bus), dbus.service.BusName(SYSTEMD_NAME, bus, do_not_queue=True)]
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, loop.quit)
    say(event="ready")
    loop.run()
    del manager, names


def main() -> None:
    p = argparse.ArgumentParser(description="login manager stand-in on a test bus")
    p.add_argument("--address", required=True)
    p.add_argument("--refuse", type=int, default=0)
    p.add_argument("--refuse-error", default="org.freedesktop.DBus.Error.AccessDenied")
    p.add_argument("--blocked-error", default=None)
    p.add_argument("--service-manager", action="store_true")
    p.add_argument("--can-power-off", default="yes",
                   choices=["yes", "no", "challenge", "na"])
    p.add_argument("--inhibit-delay-max-usec", type=int, default=5_000_000)
    a = p.parse_args()
    serve(a.address, a.refuse, a.refuse_error, a.blocked_error, a.service_manager,
          a.can_power_off, a.inhibit_delay_max_usec)


# ---------------------------------------------------------------- the test side


class LogindStandin:
    def __init__(self, workdir, bus_address: str, refuse=0, refuse_error=None,
                 blocked_error=None, service_manager=False, can_power_off="yes",
                 inhibit_delay_max_usec=5_000_000):
        from harness import LineLog

        self.workdir = workdir
        self.address = bus_address
        self.argv = [sys.executable, os.path.abspath(__file__), "--address", bus_address,
                     "--refuse", str(refuse), "--can-power-off", can_power_off,
                     "--inhibit-delay-max-usec", str(inhibit_delay_max_usec)]
        if refuse_error:
            self.argv += ["--refuse-error", refuse_error]
        if blocked_error:
            self.argv += ["--blocked-error", blocked_error]
        if service_manager:
            self.argv += ["--service-manager"]
        self.proc: subprocess.Popen | None = None
        self.log = LineLog("logind-standin")
        self._syncs = 0

    def start(self) -> "LogindStandin":
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.log.attach(self.proc.stdout, "out")
        self.log.attach(self.proc.stderr, "err")
        self.log.wait_for(r'^\{"event": "ready"\}$', stream="out")
        return self

    def mark(self) -> int:
        return self.log.mark()

    def events(self, after=0) -> list[dict]:
        return [json.loads(m.string) for m in self.log.find_all(r"^\{", after=after, stream="out")]

    def sync(self):
        """Returns once every call the stand-in answered so far is in .log (its output is read
        by a thread: a caller may have its answer before the line is read)."""
        import dbus

        if self.proc is None or self.proc.poll() is not None:
            return
        self._syncs += 1
        token = f"sync-{self._syncs}"
        mark = self.mark()
        conn = dbus.bus.BusConnection(self.address)
        try:
            conn.call_blocking(NAME, PATH, SYNC_IFACE, "Sync", "s", [token])
        finally:
            conn.close()
        self.log.wait_for(rf'"token": "{token}"', after=mark, stream="out")

    def calls(self, member=None, after=0) -> list[dict]:
        """The calls answered so far, in order (after sync())."""
        self.sync()
        return [e for e in self.events(after) if e["event"] == "call"
                and (member is None or e["member"] == member)]

    def wait_call(self, member, after=0, timeout=None) -> dict:
        from harness import DEFAULT_TIMEOUT

        m = self.log.wait_for(rf'^\{{"event": "call", "member": "{member}"',
                              timeout=timeout or DEFAULT_TIMEOUT, after=after, stream="out")
        return json.loads(m.string)

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.join()


try:
    import pytest

    @pytest.fixture
    def logind(workdir, request):
        standins = []

        def start(bus, **options):
            address = bus.address if hasattr(bus, "address") else bus
            s = LogindStandin(workdir, address, **options)
            standins.append(s)
            return s.start()

        yield start
        rep = getattr(request.node, "rep_call", None)
        for s in standins:
            s.stop()
            if rep is None or rep.failed:
                print(f"\n--- logind stand-in output tail\n{s.log.tail(40)}")

except ImportError:  # run as a program, without pytest
    pass


if __name__ == "__main__":
    main()
