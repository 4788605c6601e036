"""D-Bus surface fuzzer: several clients send random method calls to both interfaces of the real
service, to Properties, Introspectable and Peer, with right and wrong signatures and random
arguments, in bursts without waiting for the replies, and disconnect at random; now and then a
hostile client comes and goes (chaos.Hostile; some keep the board silent for a while). The
checker of chaos.py watches the service: it stays on both buses (or ends with status 1 and is
started again), Peer.Ping answers within a second, every call gets a reply or an error, the
lease promises hold on the simulator's side, announcements, output switch-ons and the log stay
under their bounds, descriptors and memory stay flat.

    dbus_fuzz.py [--seconds S] [--calls N] [--rng N]

Ends after S seconds (default 120) or N calls, whichever comes first; exit status 1 when a
promise was broken. CK_BUILD_DIR chooses the build (see tests/system/harness.py)."""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile

import dbus

import chaos
from chaos import INTROSPECTABLE, IFACE, LEGACY, PEER, PROPS, now

GETTERS = (["GetPowerKey", "GetVoltage", "GetCurrent", "GetTemperature", "GetSOC", "GetSOH",
            "GetRemain_capacity", "GetCharge_Count", "GetBMS_Value", "GetOpen_tty",
            "GetDateTime", "GetFwVersion"]
           + [f"GetVoltage_Cell0{i}" for i in range(1, 7)]
           + ["GetUndervoltageProtection", "GetOvervoltageProtection", "GetChargeOvercurrent",
              "GetSecondaryChargeOvercurrent", "GetDischargeOvercurrent",
              "GetSecondaryDischargeOvercurrent", "GetDischargeOverload",
              "GetChargeShortCircuit", "GetDischargeShortCircuit", "GetChargeOvertemperature",
              "GetDischargeOvertemperature", "GetMOSovertemperature", "GetChargeTimeout",
              "GetCapacityOvercharge", "GetCell_Mix_UV", "GetCell_Max_OV",
              "GetChargeLowTemperature", "GetDischargeLowTemperature",
              "GetDisChargeBatteryTemperature", "GetChargeBatteryTemperature",
              "GetDisChargeCurrentOver", "GetChargeCurrentOver"])

# (interface, member, signature) of every method the service offers.
METHODS = ([(IFACE, "AcquirePanelPower", "u"), (IFACE, "ReleasePanelPower", "u"),
            (IFACE, "RequestPowerOff", ""), (IFACE, "SetPowerKeyEnabled", "b"),
            (LEGACY, "Hello", "s"), (LEGACY, "Req_BMS", "s"), (LEGACY, "BMS_CMD_12V_ON", ""),
            (LEGACY, "BMS_CMD_12V_OFF", ""), (LEGACY, "BMS_CMD_Pw_Off", ""),
            (PROPS, "Get", "ss"), (PROPS, "GetAll", "s"), (PROPS, "Set", "ssv"),
            (INTROSPECTABLE, "Introspect", ""), (PEER, "Ping", ""), (PEER, "GetMachineId", "")]
           + [(LEGACY, g, "") for g in GETTERS])
PROPERTIES = {IFACE: ["Alarms", "FwVersion", "Health", "InterfaceVersion", "LastUpdateMs",
                      "PanelPower", "PowerStatus", "PowerStatusSupported", "Protections",
                      "Stats", "Telemetry"],
              LEGACY: ["Power_Key", "open_tty"]}
TYPES = ["y", "b", "n", "q", "i", "u", "x", "t", "d", "s", "o", "g", "v", "as", "ay", "au",
         "a{sv}", "a{ss}", "(bsu)", "(s)", "aas", "h"]


class Values:
    """Random D-Bus values for a signature."""

    def __init__(self, rng):
        self.r = rng

    def text(self) -> str:
        r = self.r
        kind = r.random()
        if kind < 0.2:
            return ""
        if kind < 0.4:
            return r.choice([IFACE, LEGACY, PROPS, "PanelPower", "Stats", "Power_Key",
                             "org.kovra", "org.kovra.Battery2", "open_tty "])
        alphabet = "abcXYZ019 _./:-\t\n電池租約ÿ€😀\u200b\ufeff\x01\x7f"
        n = r.choice([1, 5, 40, 300, 5000])
        return "".join(r.choice(alphabet) for _ in range(n))

    def one(self, t: str):
        r = self.r
        if t == "y":
            return dbus.Byte(r.randrange(256))
        if t == "b":
            return dbus.Boolean(r.random() < 0.5)
        if t in "nqiuxt":
            bits = {"n": 16, "q": 16, "i": 32, "u": 32, "x": 64, "t": 64}[t]
            signed = t in "nix"
            lo, hi = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
            v = r.choice([lo, hi, 0, 1, 2, 3, 500, 330000, 330001, r.randint(lo, hi)])
            v = v if lo <= v <= hi else hi
            return {"n": dbus.Int16, "q": dbus.UInt16, "i": dbus.Int32, "u": dbus.UInt32,
                    "x": dbus.Int64, "t": dbus.UInt64}[t](v)
        if t == "d":
            return dbus.Double(r.choice([0.0, -1.5, 1e308, float("inf"), float("nan"),
                                         r.uniform(-1e6, 1e6)]))
        if t == "s":
            return dbus.String(self.text())
        if t == "o":
            return dbus.ObjectPath(r.choice(["/", chaos.PATH, "/org/battery", "/a/b_c/D9"]))
        if t == "g":
            return dbus.Signature(r.choice(["", "s", "a{sv}", "(bsu)", "aay"]))
        if t == "v":
            inner = r.choice(["y", "b", "i", "u", "s", "as", "a{sv}", "(bsu)", "v"])
            return self.one(inner)  # dbus-python wraps the value in the variant itself
        if t == "as":
            return dbus.Array([self.text() for _ in range(r.randrange(4))], signature="s")
        if t == "aas":
            return dbus.Array([dbus.Array([self.text()], signature="s")
                               for _ in range(r.randrange(3))], signature="as")
        if t == "ay":
            return dbus.ByteArray(bytes(r.randrange(256) for _ in range(r.choice([0, 3, 200]))))
        if t == "au":
            return dbus.Array([dbus.UInt32(r.randrange(1 << 32)) for _ in range(r.randrange(5))],
                              signature="u")
        if t == "a{sv}":
            return dbus.Dictionary({self.text(): self.one(r.choice(["i", "s", "b"]))
                                    for _ in range(r.randrange(3))}, signature="sv")
        if t == "a{ss}":
            return dbus.Dictionary({self.text(): self.text() for _ in range(r.randrange(3))},
                                   signature="ss")
        if t == "(bsu)":
            return dbus.Struct((self.one("b"), self.one("s"), self.one("u")), signature="bsu")
        if t == "(s)":
            return dbus.Struct((self.one("s"),), signature="s")
        if t == "h":
            fd = os.open("/dev/null", os.O_RDONLY)
            try:
                return dbus.types.UnixFd(fd)
            finally:
                os.close(fd)
        raise ValueError(t)

    def signature(self) -> list[str]:
        return [self.r.choice(TYPES) for _ in range(self.r.choice([0, 1, 1, 2, 3, 5]))]


class Fuzzer:
    def __init__(self, pool, rng, hostile, max_clients=6):
        self.pool = pool
        self.hostile = hostile
        self.r = rng
        self.values = Values(rng)
        self.max_clients = max_clients
        self.kinds: dict[str, int] = {}

    def step(self):
        r = self.r
        live = self.pool.live()
        if len(live) < 2 or (len(live) < self.max_clients and r.random() < 0.05):
            live.append(self.pool.open())
        client = r.choice(live)
        for _ in range(r.choice([1, 1, 2, 5, 10, 30])):
            self.one_call(client)
        if r.random() < 0.03:
            client.close()  # often with replies still on the way
        if r.random() < 0.02:
            self.lease_burst_and_leave()
        if r.random() < 0.004 and len(self.hostile.live) < 2:
            self.hostile.start()

    def lease_burst_and_leave(self):
        """A new client fires lease calls without waiting and leaves at once: whatever the
        service takes from it, it must not keep a lease for it."""
        r = self.r
        c = self.pool.open()
        for _ in range(r.randrange(5, 60)):
            iface, member, sig = r.choice([(IFACE, "AcquirePanelPower", "u"),
                                           (LEGACY, "BMS_CMD_12V_ON", ""),
                                           (LEGACY, "BMS_CMD_12V_OFF", "")])
            args = [dbus.UInt32(r.choice([100, 5000, 300000]))] if sig else []
            self._send(c, iface, member, sig, args, chaos.PATH, chaos.NAME, "lease burst, leave")
        c.close()

    def _count(self, kind):
        self.kinds[kind] = self.kinds.get(kind, 0) + 1

    def one_call(self, client):
        r = self.r
        pick = r.random()
        path, dest = chaos.PATH, chaos.NAME
        if pick < 0.55:  # a method the service offers, right signature, random arguments
            iface, member, sig = r.choice(METHODS)
            types = self._split(sig)
            kind = "right signature"
            if member in ("Get", "GetAll", "Set") and r.random() < 0.7:
                args = self._property_args(member)
                return self._send(client, iface, member, sig, args, path, dest, kind)
            if member == "ReleasePanelPower" and client.handles and r.random() < 0.5:
                args = [dbus.UInt32(r.choice(sorted(client.handles)))]
                return self._send(client, iface, member, sig, args, path, dest, kind)
        elif pick < 0.8:  # a method the service offers, wrong signature
            iface, member, _ = r.choice(METHODS)
            types = self.values.signature()
            kind = "wrong signature"
        elif pick < 0.88:  # unknown member or interface, or none
            iface = r.choice([IFACE, LEGACY, PROPS, "org.kovra.Battery2", None])
            member = r.choice(["Acquire", "GetVoltage2", "Hello", "X", "Set", "_"
                               ]) if iface else r.choice(["AcquirePanelPower", "GetVoltage",
                                                           "Get", "Ping", "Nope"])
            types = self.values.signature()
            kind = "unknown or no interface"
        elif pick < 0.97:  # another object path
            iface, member, sig = r.choice(METHODS)
            types = self._split(sig)
            path = r.choice(["/", "/org/battery", "/org/battery/ZEVA_6S1P/x", "/org"])
            kind = "other path"
        else:  # a method without waiting for room: many at once on one connection
            iface, member, sig = r.choice([m for m in METHODS if m[2] == ""])
            for _ in range(r.randrange(10, 60)):
                self._send(client, iface, member, "", [], path, dest, "burst")
            return
        args = [self.values.one(t) for t in types]
        self._send(client, iface, member, "".join(types), args, path, dest, kind)

    @staticmethod
    def _split(sig: str) -> list[str]:
        out, i = [], 0
        while i < len(sig):
            for t in sorted(TYPES, key=len, reverse=True):
                if sig.startswith(t, i):
                    out.append(t)
                    i += len(t)
                    break
            else:
                raise ValueError(sig)
        return out

    def _property_args(self, member):
        r = self.r
        iface = r.choice([IFACE, LEGACY, IFACE, "org.kovra.Battery2", ""])
        names = PROPERTIES.get(iface, []) + ["Nope", "panelpower", ""]
        if member == "GetAll":
            return [iface]
        name = r.choice(names)
        if member == "Get":
            return [iface, name]
        return [iface, name, self.values.one(r.choice(["i", "s", "(bsu)", "u"]))]

    def _send(self, client, iface, member, sig, args, path, dest, kind):
        self._count(kind)
        try:
            client.call(iface, member, sig, args, path=path, destination=dest)
        except (TypeError, ValueError, dbus.DBusException) as e:
            # dbus-python refuses some values before sending (it validates strings); such a
            # call never reaches the bus and is not counted as made.
            self._count(f"refused locally ({type(e).__name__})")


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="D-Bus surface fuzzer for cellkeeper")
    ap.add_argument("--seconds", type=float, default=120.0)
    ap.add_argument("--calls", type=int, default=None)
    ap.add_argument("--rng", type=int, default=None, help="rng state to repeat a run")
    ap.add_argument("--no-memory-check", action="store_true",
                    help="report but do not judge memory and descriptors (sanitizer builds)")
    args = ap.parse_args(argv)
    rng, state = chaos.new_rng(args.rng)
    repeat = f"scripts/dbus-fuzz {args.seconds:g} --rng {state}"
    if args.calls is not None:
        repeat += f" --calls {args.calls}"
    if args.no_memory_check:
        repeat += " --no-memory-check"
    print(f"dbus-fuzz: rng state {state} (repeat: {repeat}); programs from "
          f"{chaos.harness.build_dir()}", flush=True)

    workdir = tempfile.mkdtemp(prefix="ck-fuzz-", dir="/tmp")
    rig = chaos.Rig(workdir, sim_options=("--cycle", "20"), log_filter="info")
    status = 1
    try:
        rig.start()
        start = now()
        # With the board never unplugged (silent now and then), only an acquire whose answer
        # a later lease replaced may stay unanswered.
        pool = chaos.Pool(rig.bus.address, may_drop=chaos.ACQUIRE_METHODS)
        checker = chaos.Checker(rig, pool, start)
        checker.check_memory = not args.no_memory_check
        checker.sample_memory()
        silencer = chaos.Silencer(rig.sim, checker)
        hostile = chaos.Hostile(rig, checker, rng, pool, silencer.force)
        fuzzer = Fuzzer(pool, rng, hostile)
        limit = args.calls

        def step():
            if limit is None or pool.calls_made < limit:
                fuzzer.step()

        chaos.run_loop(args.seconds, [(0.1, checker.tick), (0.01, step), (0.5, hostile.tick),
                                      (0.5, silencer.tick), (1.0, checker.check_rss),
                                      (5.0, checker.check_log), (60.0, checker.sample_memory),
                                      (30.0, pool.tidy)])
        hostile.stop_all()
        silencer.end_all()
        end = now() + chaos.CALL_TIMEOUT + 2
        while now() < end and any(c.outcome is None and c.member not in pool.may_drop
                                  for cl in pool.clients if cl.open for c in cl.calls):
            chaos.pump(0.1)
            checker.tick()
        pool.close_all()
        end = now() + chaos.OFF_BOUND + 1.0
        while now() < end:
            chaos.pump(0.1)
            checker.tick()
        checker.sample_memory()
        checker.finish()
        elapsed = now() - start
        print(f"\ndbus-fuzz summary ({elapsed:.0f} s, rng state {state})")
        print("hostile clients: " + ", ".join(f"{k} {n}" for k, n in hostile.count.items())
              + f" (could not start: {hostile.failed})")
        print(f"calls made: {pool.calls_made} ({pool.calls_made / max(elapsed, 1e-9):.0f}/s) in "
              f"{pool._serial} client connections; by kind: "
              + ", ".join(f"{k} {n}" for k, n in sorted(fuzzer.kinds.items(), key=lambda x: -x[1])))
        chaos.summary_of_calls(pool)
        print(chaos.service_counts(rig))
        print("service Stats: " + ", ".join(f"{k}={v}" for k, v in chaos.read_stats(rig).items()))
        checker.report()
        status = 1 if checker.violations else 0
        print(f"dbus-fuzz: {'ok' if status == 0 else 'FAILED'} ({len(checker.violations)} "
              f"violations, rng state {state})")
    finally:
        if "hostile" in locals():
            hostile.stop_all()
        code = rig.stop()
        if code not in (0, None):
            print(f"dbus-fuzz: cellkeeper ended with status {code}")
            status = 1
        shutil.rmtree(workdir, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
