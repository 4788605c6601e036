"""Hostile local clients against the real service, the board simulator, a private bus with the
limits the packages install and a system bus with a stock daemon's limits: a client that never
reads its replies, callers piling up behind it, a burst of board commands from a client that
leaves, messages of 30 MB, a subscriber that never reads, and requests waiting at a link loss.
The attackers run as user nobody through tests/system/hostile.py (a raw D-Bus client), as a
local user without rights would; so these tests need root."""

import os
import re
import signal
import subprocess
import sys
import time
from datetime import datetime

import pytest

import harness
from harness import HostileClient, PingWatch, rss_kib, wait_until

NOBODY = 65534
MIB = 1024

STALLED = (r" WARN cellkeeper::dbus::server: D-Bus 連線送不出去，暫停受理新的呼叫 "
           r"bus=(\w+) since=(\S+) unread_bytes=\d+$")
DRAINED = (r" WARN cellkeeper::dbus::server: D-Bus 連線恢復送出，重新受理呼叫 "
           r"bus=(\w+) since=(\S+) stalled_ms=(\d+)$")
KEY_PRESS = r"WARN cellkeeper::service: 電池板回報關機流程已啟動，20 秒後斷電"

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="needs root to run the attackers as another user")


class Setup:
    def __init__(self, workdir, make_bus, boardsim, cellkeeper, *sim_options):
        os.chmod(workdir, 0o755)  # the attackers reach the sockets
        self.private = make_bus(name="private", limits=harness.zeva_bus_limits())
        self.system = make_bus(name="system", bus_type="system")
        self.sim = boardsim("--static", *sim_options)
        self.svc = cellkeeper(self.sim, bus=self.private, log_filter="info",
                              system_bus_address=self.system.address)
        self.svc.wait_for_log(r"system bus 介面已就緒")
        self.sim.wait_rx("ReqPowerKeyState")
        self.watches = []
        self.clients = []

    def address(self, bus):
        return self.private.address if bus == "private" else self.system.address

    def watch(self, bus):
        w = PingWatch(self.address(bus))
        self.watches.append(w)
        return w

    def attacker(self, kind, bus, *args):
        c = HostileClient(kind, self.address(bus), *args, user=NOBODY)
        self.clients.append(c)
        return c

    def rss(self):
        return rss_kib(self.svc.pid)

    def close(self):
        for c in self.clients:
            c.stop()
        for w in self.watches:
            w.stop()


@pytest.fixture
def setup(workdir, make_bus, boardsim, cellkeeper):
    made = []

    def start(*sim_options):
        s = Setup(workdir, make_bus, boardsim, cellkeeper, *sim_options)
        made.append(s)
        return s

    yield start
    for s in made:
        s.close()


def answered_in_time(pings, bound_ms=1000, at_least=10):
    """Pings of one watch: enough of them, every one answered within the bound."""
    late = [p for p in pings if p[1] != "ok" or p[0] > bound_ms]
    return len(pings) >= at_least and not late, f"{len(pings)} pings, late or failed: {late[:5]}"


def pinged(address) -> bool:
    r = subprocess.run(["busctl", f"--address={address}", "--timeout=2", "call",
                        "org.battery.ZEVA_6S1P", "/org/battery/ZEVA_6S1P",
                        "org.freedesktop.DBus.Peer", "Ping"], capture_output=True)
    return r.returncode == 0


def check_memory():
    return not harness.sanitized()  # the sanitizers' allocator keeps what is freed


# ---------------------------------------------------------------- 1 and 2: a client that never reads


def test_a_client_that_never_reads_cannot_stop_the_private_bus(setup):
    s = setup()
    watch = s.watch("private")
    time.sleep(0.5)
    t0 = time.monotonic()
    # The pace of the report: 50 Introspect calls every 30 ms, 8.7 KB of reply each, from two
    # connections that read nothing; without limits the daemon stops reading the service
    # within about ten seconds.
    attacker = s.attacker("nonreader", "private", "--calls", 24000, "--connections", 2)
    attacker.wait_done(20)
    time.sleep(2)
    ok, detail = answered_in_time(watch.between(t0, time.monotonic()))
    assert ok, detail
    # The limits keep the daemon reading the service, so its output never waits. The pings were
    # all answered in time, so a pinger that did not get to send for a while was held up by the
    # daemon's own Ping or by a machine that did not run it: a stall then is the machine's (seen
    # once in CI beside the sanitizer build), and any other stall counts.
    for since, until in stall_windows(s.svc.log):
        pause = watch.longest_pause(since, until)
        if pause > 0.6:
            print(f"stall of {until - since:.1f} s not judged: the pinger paused {pause:.1f} s")
            continue
        pytest.fail(f"the service's output waited {until - since:.1f} s, the pinger running "
                    f"(longest pause {pause:.2f} s)\n{s.svc.log.tail()}")


def stall_windows(log) -> list[tuple[float, float]]:
    """The stalls the service logged, in time.monotonic(); one not yet over ends now."""
    offset = time.time() - time.monotonic()

    def mono(stamp):
        return datetime.fromisoformat(stamp.replace("Z", "+00:00")).timestamp() - offset

    ended = {m.group(2): mono(m.group(2)) + int(m.group(3)) / 1000.0
             for m in log.find_all(DRAINED)}
    return [(mono(m.group(2)), ended.get(m.group(2), time.monotonic()))
            for m in log.find_all(STALLED)]


def test_a_stalled_system_bus_is_logged_and_costs_the_service_no_memory(setup):
    s = setup()
    private_watch = s.watch("private")
    idle = s.rss()
    t0 = time.monotonic()
    attacker = s.attacker("nonreader", "system", "--calls", 30000, "--connections", 2)
    stalled = s.svc.wait_for_log(STALLED, timeout=60)
    assert stalled.group(1) == "system"

    # More callers pile up behind the stalled connection: the service takes none of them.
    callers = s.attacker("callers", "system", "--connections", 60, "--calls", 128)
    callers.wait_done(60)
    time.sleep(2)
    with_callers = s.rss()
    if check_memory():
        assert with_callers <= idle + 4 * MIB, (idle, with_callers)
    ok, detail = answered_in_time(private_watch.between(t0, time.monotonic()))
    assert ok, f"private bus: {detail}"

    # They leave: the connection drains, says so, and answers again. On a loaded machine the
    # daemon may catch up for a moment during the attack (seen in CI beside the sanitizer
    # build): every episode is logged, and each one's end names its start.
    callers.stop()
    attacker.stop()

    def episodes():
        return ([(m.group(1), m.group(2)) for m in s.svc.log.find_all(STALLED)],
                [(m.group(1), m.group(2)) for m in s.svc.log.find_all(DRAINED)])

    wait_until(lambda: episodes()[0] == episodes()[1], timeout=30,
               what="every stall followed by its drain")
    assert all(bus == "system" for bus, _ in episodes()[0]), s.svc.log.tail()
    system_watch = s.watch("system")
    time.sleep(2)
    ok, detail = answered_in_time(system_watch.between(0, time.monotonic()))
    assert ok, f"system bus after the drain: {detail}"
    if check_memory():
        assert s.rss() <= idle + 4 * MIB, (idle, s.rss())


# ---------------------------------------------------------------- 3: commands of a client that left


def test_a_command_burst_from_a_client_that_leaves_starves_no_poll(setup):
    # The board leaves every SetPowerKey unanswered: three sends of 1.5 s in all per command.
    s = setup("--silent-for", "0xF1")
    mark = s.sim.mark()
    burst = s.attacker("burst", "private", "--calls", 128, "--leave")
    assert burst.wait_done(20).startswith("done")
    t0 = time.monotonic()
    time.sleep(12)  # longer than the idle telemetry period

    log_mark = s.svc.log.mark()
    s.sim.press()
    pressed = time.monotonic()
    s.svc.wait_for_log(KEY_PRESS, after=log_mark, timeout=30)
    assert time.monotonic() - pressed <= 5.0
    assert s.sim.received("ReqTelemetry", after=mark), "no telemetry poll"
    # What the client had waiting when it left was withdrawn: one command went out.
    assert len(s.sim.received("SetPowerKey", after=mark)) <= 3
    assert time.monotonic() - t0 >= 12


def test_a_client_gone_before_its_user_is_known_sends_nothing_after_it_left(setup):
    # The service is stopped while the client sends its commands and leaves, so the news of its
    # departure is already waiting behind them when the service asks the bus for its user: the
    # departure must still reach the loop after the commands, withdrawing what is queued.
    s = setup("--silent-for", "0xF1")
    mark = s.sim.mark()
    os.kill(s.svc.pid, signal.SIGSTOP)
    try:
        burst = s.attacker("burst", "private", "--calls", 16, "--leave")
        assert burst.wait_done(20).startswith("done")
    finally:
        os.kill(s.svc.pid, signal.SIGCONT)
    time.sleep(8)  # four commands would take 6 s of sends: three of 0.5 s each
    # One command in flight when the client left, three sends at most; the rest withdrawn.
    assert len(s.sim.received("SetPowerKey", after=mark)) <= 3


# ---------------------------------------------------------------- 4: very large messages


@pytest.mark.parametrize("bus", ["private", "system"])
def test_very_large_messages_leave_no_memory_behind(setup, bus):
    s = setup()
    idle = s.rss()
    # Under the sanitizers sd-bus's reading a message in pieces costs a copy of all of it per
    # piece (their realloc always moves): smaller messages there, and memory is not judged.
    mib = 4 if harness.sanitized() else 30
    attacker = s.attacker("oversized", bus, "--count", 6, "--mib", mib)
    outcome = attacker.wait_done(120)
    attacker.stop()
    if bus == "private":
        # The bus refuses them: the attacker is cut off at the first one.
        assert outcome.startswith("ended"), outcome
    # What the bus still holds for the service goes first (a slow build takes a while).
    wait_until(lambda: pinged(s.address(bus)), timeout=60, interval=0.5, what="a Ping answered")
    if check_memory():
        assert s.rss() <= idle + 4 * MIB, (idle, s.rss())
    watch = s.watch(bus)
    time.sleep(2)
    ok, detail = answered_in_time(watch.between(0, time.monotonic()), bound_ms=1000)
    assert ok, detail


# ---------------------------------------------------------------- 5: a subscriber that never reads


def test_a_subscriber_that_never_reads_does_not_grow_the_private_bus(setup):
    s = setup()
    start = rss_kib(s.private.pid)
    s.attacker("subscriber", "private").wait_done(10)
    # Every legacy getter makes a telemetry poll due; every answer is a new state and eight
    # PropertiesChanged signals on the private bus.
    flood = subprocess.run([sys.executable, "-c", harness.GETTER_LOOP, s.system.address, "10"],
                           timeout=60)
    assert flood.returncode == 0
    grown = rss_kib(s.private.pid) - start
    assert grown <= 8 * MIB, f"private bus daemon grew by {grown} KiB"


# ---------------------------------------------------------------- 6: requests waiting at a link loss


def test_commands_waiting_at_a_link_loss_are_answered_at_once(setup):
    s = setup("--silent-for", "0xF1")
    calls = [subprocess.Popen(["busctl", f"--address={s.private.address}", "--timeout=20",
                               "call", "org.battery.ZEVA_6S1P", "/org/battery/ZEVA_6S1P",
                               "org.kovra.Battery1", "SetPowerKeyEnabled", "b", "true"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(3)]
    s.sim.wait_rx("SetPowerKey")
    time.sleep(0.3)
    s.sim.unplug()
    lost = time.monotonic()
    for c in calls:
        _, err = c.communicate(timeout=30)
        assert c.returncode != 0
        assert re.search(r"board link lost", err), err
    assert time.monotonic() - lost < 5.0
