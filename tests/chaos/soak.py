"""Chaos soak of the real service: the board simulator switches faults at random while random
clients acquire, renew, release, leave and flood, and hostile clients come and go (see
chaos.Hostile: a non-reader, a subscriber that never reads, oversized messages, a burst of board
commands then leaving, the longest unknown object path a bus admits, a getter flood on the
system bus with a subscriber reading the private bus at 200 messages a second, another user's
crowd of connections with board commands, an AcquirePanelPower(0) loop); the private bus
daemon killed at random times (at least once a run) and started again at its address (see
BusLoss); the checker of chaos.py judges the service, and starts it again when it ends, as its
unit does.

    soak.py [--minutes M] [--rng N]

CK_BUILD_DIR chooses the build whose programs run (see tests/system/harness.py). Ends by itself
after M minutes (default 10) and prints one summary; exit status 1 when a promise was broken.
The rng state is printed at the start; --rng repeats the same schedule of faults and clients
(the service's own timing still varies from run to run)."""

from __future__ import annotations

import argparse
import shutil
import sys
import tempfile

import chaos
from chaos import IFACE, LEGACY, PROPS, now

LEASE_TIMEOUTS_MS = [0, 100, 300, 500, 1000, 2000, 5000, 15000, 60000, 4000000]
LEGACY_GETTERS = ["GetVoltage", "GetCurrent", "GetSOC", "GetFwVersion", "GetPowerKey",
                  "GetOpen_tty", "GetBMS_Value", "GetVoltage_Cell03", "GetDateTime"]


class Injector:
    """Switches the simulator's faults: at most one of each kind at a time, each for a random
    stretch."""

    KINDS = ["silence", "noise", "bad checksums", "zero frames", "unplug", "refusing switch-on",
             "stuck output", "key press"]
    # Faults that stretch transactions (up to 1.5 s each) and so delay the power-key poll.
    SLOW = {"silence", "noise", "bad checksums", "unplug"}

    def __init__(self, sim, checker, rng):
        self.sim = sim
        self.checker = checker
        self.rng = rng
        self.active: dict[str, float] = {}  # kind -> end time
        self.count = {k: 0 for k in self.KINDS}

    def step(self):
        t = now()
        for kind, end in list(self.active.items()):
            if t >= end:
                self._end(kind)
        if self.rng.random() < 0.12:
            free = [k for k in self.KINDS if k not in self.active]
            if free:
                self._begin(self.rng.choice(free))

    def force_silence(self, length: float):
        """Keeps the board silent for at least `length` seconds (for a hostile client that
        needs a board that answers nothing)."""
        if "silence" in self.active:
            self.active["silence"] = max(self.active["silence"], now() + length)
        else:
            self._begin("silence", length)

    def _begin(self, kind, length=None):
        r = self.rng
        if kind in self.SLOW:
            self.checker.fault_began()
        if kind == "silence":
            self.sim.send("silent on")
            self.checker.board_quiet()
            length = length or r.choice([r.uniform(0.3, 2.0), r.uniform(2.0, 12.0)])
        elif kind == "noise":
            self.sim.send(f"noise {r.choice([1, 2, 3, 5, 10])}")
            length = r.uniform(2, 20)
        elif kind == "bad checksums":
            self.sim.send(f"badsum {r.choice([1, 2, 3, 5, 10])}")
            length = r.uniform(2, 20)
        elif kind == "zero frames":
            self.sim.send("zero on")
            length = r.uniform(2, 20)
        elif kind == "unplug":
            self.sim.unplug()
            self.checker.board_quiet()
            length = r.uniform(0.3, 6.0)
        elif kind == "refusing switch-on":
            self.sim.send("refuse-on on")
            length = r.uniform(2, 30)
        elif kind == "stuck output":
            self.sim.send("stuck-on on")
            self.checker.stuck(True)
            length = r.uniform(1, 15)
        else:  # key press: the board starts its shutdown; the flag is cleared later
            self.sim.press()
            # Judged while no fault stretches transactions: the next power-key poll reads it.
            self.checker.key_pressed(judged=not self.SLOW & self.active.keys())
            length = r.uniform(3, 8)
        self.count[kind] += 1
        self.active[kind] = now() + length

    def _end(self, kind):
        del self.active[kind]
        if kind == "silence":
            self.sim.send("silent off")
            self.checker.board_back()
        elif kind == "noise":
            self.sim.send("noise off")
        elif kind == "bad checksums":
            self.sim.send("badsum off")
        elif kind == "zero frames":
            self.sim.send("zero off")
        elif kind == "unplug":
            self.sim.replug()
            self.checker.board_back()
        elif kind == "refusing switch-on":
            self.sim.send("refuse-on off")
        elif kind == "stuck output":
            self.sim.send("stuck-on off")
            self.checker.stuck(False)
        else:
            self.sim.send("clear-press")

    def end_all(self):
        for kind in list(self.active):
            self._end(kind)


class BusLoss:
    """Kills the private dbus-daemon (SIGKILL) at random times, at least once a run, and starts
    another at its address at once, as the bus unit's Restart=always does; the service must end
    with status 1 and is started again by the checker, as its unit does. Hostile clients are
    sent away first (a slow subscriber is judged on the bus it was subscribed to) and none
    comes while a loss is due; most losses come under a lease a client takes just before (the
    output must go off all the same); the random clients lose their connections with the bus
    and open new ones on the new bus."""

    WAIT_HOSTILE_S = 12.0  # the most a due loss waits for hostile clients to leave by themselves

    def __init__(self, rig, checker, pool, hostile, rng, seconds):
        self.rig = rig
        self.pool = pool
        self.checker = checker
        self.hostile = hostile
        self.rng = rng
        self.seconds = seconds
        self.start = now()
        # The first early enough for the service to come back and lease again within the run.
        self.due = self.start + rng.uniform(0.15, 0.4) * min(seconds, 600.0)
        self.latest = self.start + max(seconds - 25.0, 0.4 * seconds)
        self.waiting_since = None
        self.lease: chaos.Call | None = None  # taken just before the loss
        self.lease_sent = 0.0

    def step(self):
        t = now()
        if self.due is None or t < self.due:
            return
        self.hostile.paused = True
        # Only while a run of the service serves, so that each loss is that of a serving run.
        if self.checker.down_since is not None or not self.rig.svc.running:
            return
        self.waiting_since = self.waiting_since or t
        if self.hostile.live and t - self.waiting_since < self.WAIT_HOSTILE_S:
            return
        self.hostile.stop_all()
        if self.lease is None and self.rng.random() < 0.75:
            self.lease = self.pool.open().call(IFACE, "AcquirePanelPower", "u", (600000,))
            self.lease_sent = t
        if self.lease is not None and self.lease.outcome is None and t - self.lease_sent < 5.0:
            return  # the loss comes once the lease is answered
        self.checker.bus_lost(now(), self._replace)
        self.waiting_since = self.lease = None
        self.due = now() + self.rng.uniform(120.0, 360.0)
        if self.due > self.latest:
            self.due = None

    def _replace(self) -> str:
        self.rig.kill_private_bus()
        self.rig.start_private_bus()
        return self.rig.bus.address

    def resume(self):
        """Hostile clients come again once the service serves the new bus."""
        if self.hostile.paused and self.waiting_since is None \
                and (self.due is None or now() < self.due) and self.checker.down_since is None:
            self.hostile.paused = False

    def confirm(self, pool):
        """At the end, once every fault has ended: unless a client got a lease after the last
        loss, a new one must get one on the new bus (three tries)."""
        c = self.checker
        if c.lease_after_bus_loss():
            return
        end = now() + chaos.START_BOUND
        while c.down_since is not None and now() < end:
            chaos.pump(0.1)
            c.tick()
        for _ in range(3):
            client = pool.open()
            call = client.call(IFACE, "AcquirePanelPower", "u", (1000,))
            end = now() + chaos.CALL_TIMEOUT + 1
            while call.outcome is None and now() < end:
                chaos.pump(0.1)
                c.tick()
            client.close()
            if c.lease_after_bus_loss():
                return
            chaos.pump(2.5)
        loss = c.bus_losses[-1]
        c.violation(now(), "no-lease-after-bus-loss",
                    f"no client got a lease after the private bus was lost at "
                    f"{loss.killed - c.start:.1f} s, not even with every fault ended")


class Driver:
    """Random clients: acquire, renew, release, read, leave, flood; and now and then a hostile
    one (chaos.Hostile)."""

    MAX_CLIENTS = 6

    def __init__(self, pool, rng, hostile):
        self.pool = pool
        self.rng = rng
        self.hostile = hostile
        self.floods: list[tuple[chaos.Client, float]] = []  # (client, until)
        self.actions: dict[str, int] = {}
        self.weights = [
            (1.0, "open", self.open),
            (0.8, "leave", self.leave),
            (3.0, "acquire", self.acquire),
            (2.0, "renew", self.renew),
            (2.0, "release", self.release),
            (2.0, "read", self.read),
            (1.0, "legacy read", self.legacy_read),
            (0.15, "flood", self.flood),
            (0.12, "burst and leave", self.burst_and_leave),
            (0.12, "bystander burst", self.bystander_burst),
            (0.3, "power key", self.power_key),
            (0.03, "power off", self.power_off),
            (0.15, "hostile client", self.hostile_client),
        ]
        self.total_weight = sum(w for w, _, _ in self.weights)

    def step(self):
        if not self.pool.live():
            self.pool.open()
        pick = self.rng.uniform(0, self.total_weight)
        for w, name, fn in self.weights:
            pick -= w
            if pick <= 0:
                self.actions[name] = self.actions.get(name, 0) + 1
                fn()
                return

    def _any(self):
        return self.rng.choice(self.pool.live())

    def _holders(self):
        return [c for c in self.pool.live() if c.handles]

    def open(self):
        if len(self.pool.live()) < self.MAX_CLIENTS:
            self.pool.open()

    def leave(self):
        live = self.pool.live()
        if len(live) > 1 or self.rng.random() < 0.3:
            self.rng.choice(live).close()

    def acquire(self, client=None, timeout_ms=None):
        c = client or self._any()
        if self.rng.random() < 0.2 and timeout_ms is None:
            return c.call(LEGACY, "BMS_CMD_12V_ON")
        ms = timeout_ms if timeout_ms is not None else self.rng.choice(LEASE_TIMEOUTS_MS)
        return c.call(IFACE, "AcquirePanelPower", "u", (ms,))

    def renew(self):
        holders = self._holders()
        if holders:
            self.acquire(self.rng.choice(holders))

    def release(self):
        holders = self._holders()
        c = self.rng.choice(holders) if holders else self._any()
        if c.handles and self.rng.random() < 0.7:
            c.call(IFACE, "ReleasePanelPower", "u", (max(c.handles),))
        else:
            c.call(LEGACY, "BMS_CMD_12V_OFF")

    def read(self):
        c = self._any()
        if self.rng.random() < 0.5:
            c.call(PROPS, "Get", "ss", (IFACE, self.rng.choice(
                ["PanelPower", "Stats", "Health", "Telemetry", "PowerStatus"])))
        else:
            c.call(PROPS, "GetAll", "s", (self.rng.choice([IFACE, LEGACY]),))

    def legacy_read(self):
        self._any().call(LEGACY, self.rng.choice(LEGACY_GETTERS))

    def flood(self):
        """Getters less than a millisecond apart for a few seconds, often around a short
        lease that must still end on time."""
        c = self._any()
        if self.rng.random() < 0.6:
            self.acquire(self.rng.choice(self.pool.live()), self.rng.choice([300, 500, 1000]))
        self.floods.append((c, now() + self.rng.uniform(1.5, 6.0)))

    def flood_tick(self):
        """Runs every 5 ms: 25 calls from each flooding client, so the service sees one call
        every 200 µs or less for as long as the flood lasts."""
        t = now()
        self.floods = [(c, until) for c, until in self.floods if c.open and t < until]
        for c, _ in self.floods:
            for _ in range(25):
                if self.rng.random() < 0.8:
                    c.call(LEGACY, self.rng.choice(LEGACY_GETTERS))
                else:
                    c.call(PROPS, "Get", "ss", (IFACE, "PanelPower"))

    def burst_and_leave(self):
        """Forty BMS_CMD_12V_ON without waiting, then the connection closes."""
        c = self.pool.open()
        for _ in range(40):
            c.call(LEGACY, "BMS_CMD_12V_ON")
        c.close()

    def bystander_burst(self):
        """A bystander fires BMS_CMD_12V_OFF while another client acquires and leaves."""
        bystander = self._any()
        leaver = self.pool.open()
        for i in range(40):
            bystander.call(LEGACY, "BMS_CMD_12V_OFF")
            if i == 20:
                leaver.call(IFACE, "AcquirePanelPower", "u", (300000,))
        leaver.close()

    def power_key(self):
        self._any().call(IFACE, "SetPowerKeyEnabled", "b", (self.rng.random() < 0.7,))

    def hostile_client(self):
        if len(self.hostile.live) < 2:
            self.hostile.start()

    def power_off(self):
        c = self._any()
        if self.rng.random() < 0.5:
            c.call(IFACE, "RequestPowerOff")
        else:
            c.call(LEGACY, "BMS_CMD_Pw_Off")


def settle(pool, checker, limit):
    """Waits until every call the service must answer is settled, at most `limit` seconds."""
    end = now() + limit
    while now() < end:
        waiting = [c for cl in pool.clients if cl.open for c in cl.calls
                   if c.outcome is None and c.member not in pool.may_drop]
        if not waiting:
            return
        chaos.pump(0.1)
        checker.tick()


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="chaos soak of cellkeeper")
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--rng", type=int, default=None, help="rng state to repeat a run")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    args = ap.parse_args(argv)
    rng, state = chaos.new_rng(args.rng)
    print(f"soak: rng state {state} (repeat: scripts/soak {args.minutes:g} --rng {state}); "
          f"programs from {chaos.harness.build_dir()}", flush=True)

    workdir = tempfile.mkdtemp(prefix="ck-soak-", dir="/tmp")
    rig = chaos.Rig(workdir, sim_options=("--cycle", "20"))
    status = 1
    start = now()
    try:
        rig.start()
        start = now()
        # A board command is answered whatever the board does (by the board, or with a failure
        # once it has been missing a while); only an acquire whose answer a later lease
        # replaced may stay unanswered.
        pool = chaos.Pool(rig.bus.address, may_drop=chaos.ACQUIRE_METHODS)
        checker = chaos.Checker(rig, pool, start)
        checker.sample_memory()
        injector = Injector(rig.sim, checker, rng)
        hostile = chaos.Hostile(rig, checker, rng, pool, injector.force_silence)
        driver = Driver(pool, rng, hostile)
        bus_loss = BusLoss(rig, checker, pool, hostile, rng, args.minutes * 60)
        for _ in range(2):
            pool.open()
        chaos.run_loop(args.minutes * 60, [
            (0.1, checker.tick),
            (0.2, driver.step),
            (0.005, driver.flood_tick),
            (0.5, injector.step),
            (0.5, hostile.tick),
            (0.5, bus_loss.step),
            (1.0, bus_loss.resume),
            (1.0, checker.check_rss),
            (5.0, checker.check_log),
            (60.0, checker.sample_memory),
            (30.0, pool.tidy),
        ])
        # Wind down: the board answers again, every call the service owes is answered, the
        # clients leave, and the output must end off.
        hostile.stop_all()
        injector.end_all()
        driver.floods.clear()
        settle(pool, checker, chaos.CALL_TIMEOUT + 2)
        bus_loss.confirm(pool)
        pool.close_all()
        end = now() + chaos.OFF_BOUND + 1.0
        while now() < end:
            chaos.pump(0.1)
            checker.tick()
        checker.sample_memory()
        checker.finish()
        stats = chaos.read_stats(rig)
        elapsed = now() - start

        print(f"\nsoak summary ({elapsed / 60:.1f} min, rng state {state})")
        print("faults injected: " + ", ".join(f"{k} {n}" for k, n in injector.count.items())
              + f" (total {sum(injector.count.values())})")
        print("client actions: " + ", ".join(
            f"{k} {n}" for k, n in sorted(driver.actions.items(), key=lambda x: -x[1])))
        print("hostile clients: " + ", ".join(f"{k} {n}" for k, n in hostile.count.items())
              + f" (could not start: {hostile.failed})")
        chaos.summary_of_calls(pool)
        print(chaos.service_counts(rig))
        print("service Stats: " + ", ".join(f"{k}={v}" for k, v in stats.items()))
        checker.report()
        status = 1 if checker.violations else 0
        print(f"soak: {'ok' if status == 0 else 'FAILED'} ({len(checker.violations)} violations,"
              f" rng state {state})")
    finally:
        if "hostile" in locals():
            hostile.stop_all()
        code = rig.stop()
        if code not in (0, None):
            print(f"soak: cellkeeper ended with status {code}")
            status = 1
        if args.keep:
            if rig.svc is not None:
                rig.save_logs(start)
            print(f"work directory kept, with the lines of every program: {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
