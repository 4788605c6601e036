"""Announcements under floods: a subscriber that reads the private bus at a normal pace (about
200 messages a second) while the board is unplugged under a standing lease and several
clients loop legacy getters on both buses. Property changes stay within their bound, and the
power-off signal still reaches it. Real dbus-daemons (the private one with the installed
limits), the board simulator and cellkeeper."""

import struct
import subprocess
import sys
import threading
import time

import dbus

import harness
from hostile import RawClient

NAME = "org.battery.ZEVA_6S1P"
PATH = "/org/battery/ZEVA_6S1P"
IFACE = "org.kovra.Battery1"
LEGACY = "org.battery.ZEVA_6S1P"
PROPS = "org.freedesktop.DBus.Properties"
ROUNDS_PER_SECOND = 10  # the service's bound on rounds of PropertiesChanged


class PacedSubscriber(threading.Thread):
    """Subscribes to the service's signals on a raw socket with a small receive buffer and
    reads one message at a time, `rate` a second, noting the member of each signal."""

    def __init__(self, address, rate=200):
        super().__init__(daemon=True)
        self.client = RawClient(address, rcvbuf=16 * 1024)
        self.client.add_match(f"type='signal',path='{PATH}'")
        self.pause = 1.0 / rate
        self.members = []  # (monotonic time read, member)
        self.ended = None
        self.stop = threading.Event()

    def _message(self):
        head = self.client._exact(16)
        body_len, _, fields_len = struct.unpack("<III", head[4:16])
        fields = self.client._exact(fields_len + (-(16 + fields_len)) % 8)
        self.client._exact(body_len)
        # Header fields: (code, signature, value), each aligned to 8; code 3 is the member.
        i = 0
        while i < fields_len:
            i += (-i) % 8
            code, sig_len = fields[i], fields[i + 1]
            sig = fields[i + 2:i + 2 + sig_len].decode()
            i += 3 + sig_len
            if sig in ("s", "o"):
                i += (-i) % 4
                (n,) = struct.unpack("<I", fields[i:i + 4])
                value = fields[i + 4:i + 4 + n].decode()
                i += 4 + n + 1
                if code == 3:
                    return head[1], value
            elif sig == "g":
                i += 1 + fields[i] + 1
            else:
                i += (-i) % 4 + 4
        return head[1], None

    def run(self):
        try:
            while not self.stop.is_set():
                kind, member = self._message()
                if kind == 4:
                    self.members.append((time.monotonic(), member))
                time.sleep(self.pause)
        except (OSError, ConnectionError) as e:
            self.ended = str(e)

    def count(self, member, since=0.0):
        return sum(1 for t, m in list(self.members) if m == member and t >= since)


def test_power_off_reaches_a_paced_subscriber_and_announcements_stay_bounded(
        make_bus, boardsim, cellkeeper):
    private = make_bus(name="private", limits=harness.zeva_bus_limits())
    system = make_bus(bus_type="system", name="system")
    sim = boardsim("--static")
    svc = cellkeeper(sim=sim, bus=private, system_bus_address=system.address)
    svc.wait_for_log("system bus 介面已就緒")

    holder = dbus.bus.BusConnection(private.address)
    holder.get_object(NAME, PATH, introspect=False).AcquirePanelPower(
        dbus.UInt32(600000), dbus_interface=IFACE)
    sim.wait_rx("Panel10aOn")

    subscriber = PacedSubscriber(private.address)
    subscriber.start()
    floods = [subprocess.Popen([sys.executable, "-c", harness.GETTER_LOOP, address, "30"])
              for address in [system.address] * 3 + [private.address]]
    try:
        sim.unplug()
        start = time.monotonic()
        time.sleep(8)
        window = time.monotonic() - start
        changes = subscriber.count("PropertiesChanged", since=start)
        # Generous: twice the bound, and the subscriber itself could read 200 a second.
        assert changes <= 2 * ROUNDS_PER_SECOND * window, (changes, window)

        log_mark = svc.log.mark()
        sim.replug()
        svc.wait_for_log(r"健康度變化 .*to=ok", after=log_mark)
        sim.press()
        harness.wait_until(lambda: subscriber.count("PowerOffRequested") == 1,
                           what="PowerOffRequested at the paced subscriber")
        harness.wait_until(lambda: subscriber.count("BMS_Req_Power_OFF") == 1,
                           what="BMS_Req_Power_OFF at the paced subscriber")
        assert subscriber.ended is None, subscriber.ended
    finally:
        for f in floods:
            f.kill()
            f.wait()
        subscriber.stop.set()
        subscriber.client.close()
    assert svc.running
