"""The reference client of examples/ (panel_client.py on battery_client.py) against the real
service, a private dbus-daemon and the board simulator: every way a lease can be lost, and the
client taking the panel power again while the screen is on.

One stack (bus, simulator, service, client) serves all scenarios, in file order; each starts
from, and leaves, a screen that is on with the output lit. The client runs under the display
application's CPython 3.12 when one is found (CK_APP_PYTHON, else pyenv's), else Debian's
python3, with Debian's jeepney on its path."""

import glob
import json
import os
import re
import signal
import subprocess
import tempfile
import shutil
from pathlib import Path

import dbus
import jeepney
import pytest

import harness
from harness import DEFAULT_TIMEOUT, wait_until

LEASE_MS = 3000
NAME = "org.battery.ZEVA_6S1P"
PATH = "/org/battery/ZEVA_6S1P"
IFACE = "org.kovra.Battery1"
EXAMPLE = harness.REPO / "examples" / "panel_client.py"


def client_python() -> str:
    if os.environ.get("CK_APP_PYTHON"):
        return os.environ["CK_APP_PYTHON"]
    found = sorted(glob.glob("/root/.pyenv/versions/3.12*/bin/python3.12"))
    return found[-1] if found else "/usr/bin/python3"


def interpreters_without_jeepney():
    found = sorted(glob.glob("/root/.pyenv/versions/3.12*/bin/python3"))
    return ([[found[-1]]] if found else []) + [["/usr/bin/python3", "-S"]]


@pytest.mark.parametrize("python", interpreters_without_jeepney(), ids=" ".join)
def test_without_jeepney_says_how_to_get_it(python):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    if subprocess.run([*python, "-c", "import jeepney"], env=env,
                      capture_output=True).returncode == 0:
        pytest.skip(f"{python[0]} has jeepney")
    r = subprocess.run([*python, str(EXAMPLE), "--bus", "unix:path=/nonexistent"], env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=DEFAULT_TIMEOUT)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("panel_client: battery_client needs jeepney"), r.stderr
    assert "Traceback" not in r.stderr
    for advice in (f"{python[0]} -m pip install jeepney", "/usr/lib/python3/dist-packages/jeepney",
                   "PYTHONPATH"):
        assert advice in r.stderr


class PanelClient:
    def __init__(self, workdir, bus_address):
        # Only jeepney on the path: Debian's other modules are built for its own python3.
        lib = Path(workdir) / "pylib"
        lib.mkdir(exist_ok=True)
        (lib / "jeepney").symlink_to(Path(jeepney.__file__).parent)
        env = {**os.environ, "PYTHONPATH": str(lib), "PYTHONDONTWRITEBYTECODE": "1"}
        self.proc = subprocess.Popen(
            [client_python(), str(EXAMPLE), "--bus", bus_address, "--lease-ms", str(LEASE_MS)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            bufsize=1, env=env)
        self.log = harness.LineLog("panel_client")
        self.log.attach(self.proc.stdout, "out")
        self.log.attach(self.proc.stderr, "err")
        self.name = self.wait("started")["unique_name"]

    def send(self, word):
        self.proc.stdin.write(word + "\n")
        self.proc.stdin.flush()

    def mark(self):
        return self.log.mark()

    def wait(self, event, after=0, timeout=DEFAULT_TIMEOUT, **fields):
        """The first event of that kind at or after `after` whose fields match."""
        pattern = r'^\{"event": "' + re.escape(event) + '"'
        while True:
            m = self.log.wait_for(pattern, timeout=timeout, after=after, stream="out")
            e = json.loads(m.string)
            if all(e.get(k) == v for k, v in fields.items()):
                return e
            after = self.log.lines.index(("out", m.string), after) + 1

    def events(self, event, after=0):
        return [json.loads(m.string) for m in
                self.log.find_all(r'^\{"event": "' + re.escape(event) + '"', after, "out")]

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        return harness._stop_process(self.proc, signal.SIGTERM, 10)


class Stack:
    def __init__(self, workdir):
        self.workdir = workdir
        self.bus = harness.DBusDaemon(workdir).start()
        self.sim = harness.BoardSim(workdir, "--static").start()
        self.services = []
        self.start_service()
        self.client = PanelClient(workdir, self.bus.address)
        self.observer = self.bus.connect()

    def start_service(self):
        self.svc = harness.Service(self.workdir, self.sim.link, self.bus.address,
                                   log_filter="info")
        self.services.append(self.svc)
        self.svc.start().wait_for_log("私有 bus 介面已就緒")

    def call(self, method, *args):
        obj = self.observer.get_object(NAME, PATH, introspect=False)
        return obj.get_dbus_method(method, IFACE)(*args, timeout=DEFAULT_TIMEOUT)

    def panel(self):
        obj = self.observer.get_object(NAME, PATH, introspect=False)
        on, holder, _ = obj.Get(IFACE, "PanelPower", dbus_interface="org.freedesktop.DBus.Properties")
        return bool(on), str(holder)

    def output_on(self):
        return int(self.sim.state()["status"], 16) & 0x20 != 0

    def lit(self, timeout=DEFAULT_TIMEOUT):
        """The client holds the lease and the board's output is on."""
        wait_until(lambda: self.panel() == (True, self.client.name) and self.output_on(),
                   timeout=timeout, what="the client's lease with the output on")

    def stop(self):
        self.client.stop()
        self.observer.close()
        for svc in self.services:
            svc.stop()
        self.sim.stop()
        self.bus.stop()


@pytest.fixture(scope="module")
def stack(request):
    workdir = tempfile.mkdtemp(prefix="ck-", dir="/tmp")
    s = Stack(workdir)
    yield s
    if request.session.testsfailed:
        print(f"\n--- panel_client output tail\n{s.client.log.tail(60)}")
        print(f"\n--- boardsim output tail\n{s.sim.log.tail(40)}")
        print(f"\n--- cellkeeper output tail\n{s.svc.log.tail(60)}")
    s.stop()
    shutil.rmtree(workdir, ignore_errors=True)


def test_screen_on_holds_the_lease_and_off_gives_it_back(stack):
    c, sim = stack.client, stack.sim
    mark, sim_mark = c.mark(), sim.mark()
    c.send("on")
    handle = c.wait("lease-acquired", after=mark)["handle"]
    sim.wait_rx("Panel10aOn", after=sim_mark)
    stack.lit()
    # Renewed in time, under the same handle, for longer than one lease.
    c.wait("lease-renewed", after=mark, handle=handle)
    wait_until(lambda: len(c.events("lease-renewed", mark)) >= 4, what="renewals")
    assert {e["handle"] for e in c.events("lease-renewed", mark)} == {handle}
    assert c.events("lease-lost", mark) == []

    sim_mark = sim.mark()
    c.send("off")
    c.wait("lease-released", after=mark, handle=handle)
    sim.wait_rx("Panel10aOff", after=sim_mark)
    # `on` follows the readback, some 2 s after the switch.
    wait_until(lambda: stack.panel() == (False, ""), what="the output read back off")
    # Given back, not left to the service's clean-up.
    obj = stack.observer.get_object(NAME, PATH, introspect=False)
    stats = obj.Get(IFACE, "Stats", dbus_interface="org.freedesktop.DBus.Properties")
    assert int(stats["forced_power_off"]) == 0

    c.send("on")
    stack.lit()


def test_battery_state_from_the_signals(stack):
    """While the screen is on (the service then polls the board every second)."""
    c, sim = stack.client, stack.sim
    first = c.wait("battery", health="ok")
    assert (first["soc"], first["voltage_mv"], first["current_ma"]) == (80, 25200, 1500)
    assert (first["charging"], first["low"], first["protections"], first["alarms"]) == \
        (True, False, [], [])

    mark = c.mark()
    sim.set("soc", 12)
    assert c.wait("battery", after=mark, soc=12)["low"] is True
    sim.set("current", -900)
    assert c.wait("battery", after=mark, current_ma=-900)["charging"] is False
    sim.set("work_state", 0x81000005)
    e = c.wait("battery", after=mark, protections=["undervoltage", "charge-overcurrent"])
    assert e["alarms"] == ["undervoltage", "charge-overcurrent"]

    for field, value in (("work_state", 0), ("current", 1500), ("soc", 80)):
        sim.set(field, value)
    c.wait("battery", after=mark, soc=80, current_ma=1500, protections=[])


def test_power_key(stack):
    c = stack.client
    mark = c.mark()
    stack.sim.press()
    c.wait("power-off-requested", after=mark)
    stack.sim.send("clear-press")


def test_board_refusal_backs_off_then_takes_the_lease(stack):
    c, sim, svc = stack.client, stack.sim, stack.svc
    mark = c.mark()
    c.send("off")
    c.wait("lease-released", after=mark)
    sim.send("refuse-on on")
    log_mark = svc.log.mark()
    c.send("on")
    wait_until(lambda: len(c.events("lease-failed", mark)) >= 3, what="three refusals")
    failed = c.events("lease-failed", mark)
    assert [e["retry_in_s"] for e in failed[:3]] == [1.0, 2.0, 4.0]
    assert all(e["error"] == "board rejected 12V on" for e in failed)
    assert c.events("lease-acquired", mark) == []
    # The service's log keeps a trace of each refusal, naming the client.
    line = svc.wait_for_log(r"電池板拒絕開啟面板電源，租約已取消", after=log_mark).string
    assert " WARN cellkeeper::service: " in line
    assert re.search(rf"client={re.escape(c.name)} handle=\d+$", line), line

    sim.send("refuse-on off")
    c.wait("lease-acquired", after=mark)
    stack.lit()


def test_a_lease_that_stands_with_the_output_off_is_taken_anew(stack):
    """After a link-up the service switches the output off and keeps the lease; renewing it
    sends nothing, so the client gives it back and takes a new one."""
    c, sim = stack.client, stack.sim
    stack.lit()
    mark = c.mark()
    handle = c.events("lease-acquired")[-1]["handle"]
    sim.unplug()
    sim_mark = sim.mark()
    sim.replug()
    sim.wait_rx("Panel10aOff", after=sim_mark, timeout=40)
    lost = c.wait("lease-lost", after=mark, timeout=40)
    assert (lost["handle"], lost["reason"]) == (handle, "output-off")
    assert c.wait("lease-acquired", after=mark)["handle"] != handle
    stack.lit()


def stall_until_expired(stack):
    """Stops the client until the service has ended its lease."""
    mark = stack.svc.log.mark()
    stack.client.signal(signal.SIGSTOP)
    try:
        stack.svc.wait_for_log(r"租期到期，服務端已強制關閉面板電源 client=" +
                               re.escape(stack.client.name), after=mark)
    except AssertionError:
        stack.client.signal(signal.SIGCONT)
        raise


def test_expiry_after_a_stall(stack):
    c = stack.client
    stack.lit()
    handle = c.events("lease-acquired")[-1]["handle"]
    mark = c.mark()
    stall_until_expired(stack)
    c.signal(signal.SIGCONT)
    lost = c.wait("lease-lost", after=mark)
    assert (lost["handle"], lost["reason"]) == (handle, "expired")
    assert c.wait("lease-acquired", after=mark)["handle"] != handle
    stack.lit()


# How the other holder's lease ends (its connection, its method): the client follows PanelPower
# and takes the lease at once.
OTHER_HOLDER_ENDS = [
    ("releases", 60000, lambda conn, method, handle: method("ReleasePanelPower")(handle)),
    ("leaves the bus", 60000, lambda conn, method, handle: conn.close()),
    ("expires", 4000, lambda conn, method, handle: None),
]


@pytest.mark.parametrize("how,lease_ms,end", OTHER_HOLDER_ENDS, ids=[c[0] for c in OTHER_HOLDER_ENDS])
def test_another_holder_then_back_when_it_ends(stack, how, lease_ms, end):
    c = stack.client
    stack.lit()
    mark = c.mark()
    stall_until_expired(stack)
    other = stack.bus.connect()
    obj = other.get_object(NAME, PATH, introspect=False)

    def method(name):
        return lambda *args: obj.get_dbus_method(name, IFACE)(*args, timeout=DEFAULT_TIMEOUT)

    try:
        handle = method("AcquirePanelPower")(dbus.UInt32(lease_ms))
        c.signal(signal.SIGCONT)
        assert c.wait("lease-lost", after=mark)["reason"] == "another-holder"
        failed = c.wait("lease-failed", after=mark, error="panel power already held")
        # Its own timer alone would not bring the lease back within the wait below.
        assert failed["retry_in_s"] > DEFAULT_TIMEOUT
        assert stack.panel()[1] == other.get_unique_name()
        end(other, method, handle)
        c.wait("lease-acquired", after=mark)
        assert len(c.events("lease-failed", mark)) == 1
    finally:
        other.close()
    stack.lit()


def test_service_restart(stack):
    c = stack.client
    stack.lit()
    handle = c.events("lease-acquired")[-1]["handle"]
    mark = c.mark()
    assert stack.svc.stop() == 0
    # A stopping service ends the lease (and announces that) just before it leaves the bus.
    lost = c.wait("lease-lost", after=mark)
    assert lost["handle"] == handle and lost["reason"] in ("ended", "service-gone"), lost
    c.wait("service-gone", after=mark)
    assert {e["error"] for e in c.events("lease-failed", mark)} <= {"service shutting down"}
    assert not stack.output_on()  # the service switched the output off on its way out

    stack.start_service()
    c.wait("service-back", after=mark)
    # The new service's handles start elsewhere: the old handle does not come back.
    assert c.wait("lease-acquired", after=mark)["handle"] != handle
    stack.lit(timeout=40)
    c.wait("battery", after=mark, health="ok")
    assert c.events("bus-gone") == []
