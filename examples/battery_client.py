"""A client of the battery service (org.kovra.Battery1) for the display application.

Copy this file into the application. Besides the standard library it needs jeepney, a D-Bus
implementation in pure Python (Debian: python3-jeepney): no compiled part, so the same file
runs in Debian's python3 and in the application's own CPython 3.12, on amd64 and on the device.
That interpreter gets jeepney with "python3.12 -m pip install jeepney" (into its environment or
the application's virtual environment), or from Debian's package without pip: a directory on
its path (PYTHONPATH) holding a link to /usr/lib/python3/dist-packages/jeepney, and nothing
else of Debian's dist-packages (its compiled modules are built for Debian's own python3).
Without jeepney, importing this module raises ImportError with that advice.

What it does, on the device's private bus (the system bus carries no signals, see
cellkeeper-dbus(7)):

- keeps the battery state from the service's PropertiesChanged signals: one GetAll when the
  service appears, never a poll;
- holds the panel-power lease while the application wants the screen on: renews it at a third
  of its length, releases it when the screen goes off, and takes it again whenever it is lost
  (service restart, expiry after a stall, another holder, a refused switch-on with back-off, or
  a lease that stands while the output stays off, as after the board's link came up again);
  while another holder has it, takes it the moment PanelPower shows it free;
- reports the power key's shutdown notice and the service leaving and coming back.

Everything it notices is handed to a callback as one plain dict per event (see Events).

    client = BatteryClient("unix:path=/run/zeva/bus", lease_ms=30000, on_event=print)
    task = asyncio.create_task(client.run())
    client.want_panel(True)     # screen on
    client.want_panel(False)    # screen off
    await client.close()        # releases the lease, closes the connection

Events (the "event" key, then the others):
    started             unique_name: this connection's name on the bus
    battery             health, soc, voltage_mv, current_ma, temperature_c, charging (None
                        without telemetry), low, protections, alarms (lists of bit names);
                        only when one of these changed
    lease-acquired      handle, granted_ms (the length the service grants: at most 330000)
    lease-renewed       handle
    lease-lost          handle, reason: "service-gone", "expired", "another-holder",
                        "output-off", "ended" or "renew-failed" (with error)
    lease-released      handle
    lease-failed        error (the service's failure text or the D-Bus error), retry_in_s
                        (the back-off; after "panel power already held" the lease is taken
                        as soon as PanelPower shows it free, retry_in_s is only the fallback)
    power-off-requested the board cuts the power 20 s after the key was pressed
    service-gone, service-back
    bus-gone            error; run() returns
"""

from __future__ import annotations

import asyncio
import itertools
import sys

JEEPNEY_ADVICE = (
    "battery_client needs jeepney, a D-Bus library in pure Python, which {python} cannot "
    "import. Install it for that interpreter: {python} -m pip install jeepney; or, without "
    "pip, use Debian's (apt install python3-jeepney): make a directory holding only a link to "
    "/usr/lib/python3/dist-packages/jeepney and put that directory on PYTHONPATH.")

try:
    from jeepney import DBusAddress, HeaderFields, MessageType, new_method_call
    from jeepney.bus_messages import MatchRule, message_bus
    from jeepney.io.asyncio import open_dbus_connection
except ImportError as e:
    raise ImportError(JEEPNEY_ADVICE.format(python=sys.executable or "python3"),
                      name=e.name) from e

SERVICE = "org.battery.ZEVA_6S1P"
PATH = "/org/battery/ZEVA_6S1P"
IFACE = "org.kovra.Battery1"
PROPERTIES = "org.freedesktop.DBus.Properties"
FAILED = "org.freedesktop.DBus.Error.Failed"
HELD = "panel power already held"

MAX_LEASE_MS = 330000  # the service cuts longer leases to this
CALL_TIMEOUT_S = 10.0  # an AcquirePanelPower waits for the board; with the link down, longer
BACKOFF_FIRST_S = 1.0  # after a failed acquisition; doubles up to BACKOFF_MAX_S
BACKOFF_MAX_S = 30.0
# The service reads the output back 2.1 s after a switch and about every second during a
# lease; an output still off this long after the grant (with the board answering) stays off.
OUTPUT_GRACE_S = 5.0
LOW_SOC = 15  # the service has no threshold: "low" is the application's choice

# Work-state bits: protections (the battery management has cut off) in Protections, alarms
# (warnings only) in Alarms; both words keep the bits in place. Bits not listed are unnamed.
PROTECTION_NAMES = {
    0: "undervoltage", 1: "overvoltage", 2: "charge-overcurrent",
    3: "charge-overcurrent-2", 4: "discharge-overcurrent", 5: "discharge-overcurrent-2",
    6: "discharge-overload", 8: "charge-short-circuit", 10: "discharge-short-circuit",
    12: "charge-overtemperature", 13: "discharge-overtemperature",
    16: "mosfet-overtemperature", 20: "charge-timeout", 22: "capacity-overcharge",
}
ALARM_NAMES = {
    24: "undervoltage", 25: "overvoltage", 26: "charge-low-temperature",
    27: "discharge-low-temperature", 28: "discharge-high-temperature",
    29: "charge-high-temperature", 30: "discharge-overcurrent", 31: "charge-overcurrent",
}


def bit_names(word: int, names: dict) -> list:
    """Names of the bits set in word, unnamed ones as "bitN", lowest bit first."""
    return [names.get(n, f"bit{n}") for n in range(32) if word >> n & 1]


class DBusError(Exception):
    """A failed call: the D-Bus error name and its text (for the service's own failures,
    org.freedesktop.DBus.Error.Failed with one of the texts of cellkeeper-dbus(7)), and
    messages_seen when the error reply arrived."""

    def __init__(self, name: str, text: str, seen: int = 0):
        super().__init__(f"{name}: {text}")
        self.name = name
        self.text = text
        self.seen = seen


class Connection:
    """One bus connection: method calls matched to their replies, every other message to
    on_message, and `closed` set when the bus goes away."""

    def __init__(self, conn, on_message):
        self._conn = conn
        self._on_message = on_message
        self._replies = {}
        self._serials = itertools.count(1_000_000)  # above those of jeepney's own Hello
        self.messages_seen = 0
        self.closed = asyncio.Event()
        self.close_reason = ""
        self._receiver = asyncio.ensure_future(self._receive())

    @classmethod
    async def open(cls, address: str, on_message) -> "Connection":
        return cls(await open_dbus_connection(address), on_message)

    @property
    def unique_name(self) -> str:
        return self._conn.unique_name

    async def call(self, msg, timeout=CALL_TIMEOUT_S):
        """Sends a method call; returns (reply body, messages_seen when the reply arrived)."""
        if self.closed.is_set():
            raise DBusError("bus-gone", self.close_reason)
        serial = next(self._serials)
        reply = asyncio.get_running_loop().create_future()
        self._replies[serial] = reply
        try:
            await self._conn.send(msg, serial=serial)
            msg, seen = await asyncio.wait_for(reply, timeout)
        except asyncio.TimeoutError:
            raise DBusError("timeout", f"no reply within {timeout:g} s") from None
        finally:
            self._replies.pop(serial, None)
        if msg.header.message_type is MessageType.error:
            name = msg.header.fields.get(HeaderFields.error_name, "")
            text = msg.body[0] if msg.body and isinstance(msg.body[0], str) else ""
            raise DBusError(name, text, seen)
        return msg.body, seen

    async def close(self):
        self._receiver.cancel()
        await self._conn.close()

    async def _receive(self):
        try:
            while True:
                msg = await self._conn.receive()
                serial = msg.header.fields.get(HeaderFields.reply_serial)
                waiting = self._replies.get(serial)
                if waiting is not None:
                    if not waiting.done():
                        waiting.set_result((msg, self.messages_seen))
                    continue
                self.messages_seen += 1
                self._on_message(msg)
        except (EOFError, OSError) as e:
            self.close_reason = str(e) or "connection closed"
        finally:
            for waiting in self._replies.values():
                if not waiting.done():
                    waiting.set_exception(DBusError("bus-gone", self.close_reason or "closed"))
            self.closed.set()


def _service_call(member, signature=None, body=()):
    return new_method_call(DBusAddress(PATH, SERVICE, IFACE), member, signature, body)


def _plain(value):
    """A value as jeepney returns it, with variants ((signature, value) pairs) unwrapped."""
    if isinstance(value, tuple) and len(value) == 2 and isinstance(value[0], str):
        return _plain(value[1])
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    return value


class _LeaseKeeper:
    """Holds the panel-power lease while it is wanted; one lease call at a time."""

    def __init__(self, client: "BatteryClient", lease_ms: int):
        self.c = client
        self.lease_ms = min(lease_ms, MAX_LEASE_MS)
        self.want = False
        self.service_up = False
        self.handle = None
        self.deadline = 0.0  # when the service's lease ends, as seen here
        self.renew_at = 0.0
        self.retry_at = 0.0
        self.backoff = BACKOFF_FIRST_S
        self.until_free = False  # another holder has it: take it when PanelPower shows it free
        self.reply_seen = 0  # messages seen when the last grant or renewal arrived
        self.holder = None  # PanelPower as last announced: holder, on, when
        self.on = False
        self.panel_seen = 0
        self.board_answers = False
        self.off_since = None
        self.wake = asyncio.Event()

    def poke(self):
        self.wake.set()

    # What the signals tell; decisions are taken in run().
    def observe_panel(self, on: bool, holder: str):
        self.on, self.holder = on, holder
        self.panel_seen = self.c.conn.messages_seen
        if self.until_free and not holder:
            self.until_free = False
            self.retry_at = 0.0
        self._track_output()
        self.poke()

    def observe_health(self, health: str):
        self.board_answers = health in ("ok", "zero_frame")
        self._track_output()
        self.poke()

    def _track_output(self):
        if self.handle is None or self.on or not self.board_answers:
            self.off_since = None
        elif self.off_since is None:
            self.off_since = asyncio.get_running_loop().time()

    async def run(self):
        loop = asyncio.get_running_loop()
        while True:
            due = self._next_due()
            timeout = None if due is None else max(0.0, due - loop.time())
            try:
                await asyncio.wait_for(self.wake.wait(), timeout)
            except asyncio.TimeoutError:
                pass
            self.wake.clear()
            await self._step(loop.time())

    def _next_due(self):
        if not self.service_up:
            return None
        if self.handle is None:
            return self.retry_at if self.want else None
        due = self.renew_at
        if self.off_since is not None:
            due = min(due, self.off_since + OUTPUT_GRACE_S)
        return due

    async def _step(self, now):
        if not self.service_up:
            if self.handle is not None:
                self._lost("service-gone")
            return
        if self.handle is not None:
            reason = self._loss_seen(now)
            if reason == "output-off":
                # Judged on a timer, which may have fired before announcements that wait
                # unread (after a stall, say): a round trip to the service brings in all it
                # sent before the reply, then judge again.
                await self._call_quietly(new_method_call(
                    DBusAddress(PATH, SERVICE, PROPERTIES), "Get", "ss", (IFACE, "PanelPower")))
                reason = self._loss_seen(asyncio.get_running_loop().time())
            if reason == "output-off":
                # The lease stands but a renewal sends nothing: give it back and take anew.
                handle = self.handle
                self._lost(reason)
                await self._call_quietly(_service_call("ReleasePanelPower", "u", (handle,)))
            elif reason:
                self._lost(reason)
        if not self.want:
            if self.handle is not None:
                await self._release()
            return
        if self.handle is None:
            if now >= self.retry_at:
                await self._acquire()
        elif now >= self.renew_at:
            await self._renew()

    def _loss_seen(self, now):
        # Only announcements that came after the grant or renewal are news about this lease.
        if self.panel_seen > self.reply_seen and self.holder != self.c.unique_name:
            if self.holder:
                return "another-holder"
            return "expired" if now >= self.deadline - 1.0 else "ended"
        if self.off_since is not None and now - self.off_since >= OUTPUT_GRACE_S:
            return "output-off"
        return None

    def _granted(self, handle, seen):
        now = asyncio.get_running_loop().time()
        self.handle = handle
        self.reply_seen = seen
        self.deadline = now + self.lease_ms / 1000
        self.renew_at = now + self.lease_ms / 3000
        self.backoff = BACKOFF_FIRST_S

    async def _acquire(self):
        try:
            (handle,), seen = await self.c.conn.call(
                _service_call("AcquirePanelPower", "u", (self.lease_ms,)))
        except DBusError as e:
            self._failed(e)
            return
        self._granted(handle, seen)
        self.off_since = asyncio.get_running_loop().time() if self.board_answers else None
        self.c.emit("lease-acquired", handle=handle, granted_ms=self.lease_ms)

    async def _renew(self):
        old = self.handle
        try:
            (handle,), seen = await self.c.conn.call(
                _service_call("AcquirePanelPower", "u", (self.lease_ms,)))
        except DBusError as e:
            if e.name == FAILED and e.text == HELD:
                self._lost("another-holder")
            else:
                self._lost("renew-failed", error=e.text or e.name)
            return
        if handle == old:
            self._granted(handle, seen)
            self.c.emit("lease-renewed", handle=handle)
            return
        # The old lease ended unseen (the renewal came too late) and this call took a new one.
        self._lost("expired")
        self._granted(handle, seen)
        self.off_since = asyncio.get_running_loop().time() if self.board_answers else None
        self.c.emit("lease-acquired", handle=handle, granted_ms=self.lease_ms)

    async def _release(self):
        handle = self.handle
        self.handle = None
        self.off_since = None
        try:
            await self.c.conn.call(_service_call("ReleasePanelPower", "u", (handle,)))
        except DBusError as e:
            self.c.emit("lease-lost", handle=handle, reason="ended", error=e.text or e.name)
            return
        self.c.emit("lease-released", handle=handle)

    async def _call_quietly(self, msg):
        try:
            await self.c.conn.call(msg)
        except DBusError:
            pass

    def _lost(self, reason, **extra):
        self.c.emit("lease-lost", handle=self.handle, reason=reason, **extra)
        self.handle = None
        self.off_since = None
        self.retry_at = asyncio.get_running_loop().time()

    def _failed(self, e: DBusError):
        now = asyncio.get_running_loop().time()
        if e.name == FAILED and e.text == HELD:
            # Its release, expiry or departure is announced after this reply: no back-off,
            # only a fallback in case that announcement never comes.
            freed = self.panel_seen > e.seen and not self.holder
            delay = 0.0 if freed else BACKOFF_MAX_S
            self.until_free = not freed
            self.retry_at = now + delay
        else:
            delay = self.backoff
            self.backoff = min(self.backoff * 2, BACKOFF_MAX_S)
            self.retry_at = now + delay
        self.c.emit("lease-failed", error=e.text or e.name, retry_in_s=delay)


class BatteryClient:
    """The service as the application sees it; see the module's documentation."""

    def __init__(self, address: str, lease_ms: int, on_event, low_soc: int = LOW_SOC):
        self.address = address
        self.on_event = on_event
        self.low_soc = low_soc
        self.props = {}  # org.kovra.Battery1 properties, as last announced or read
        self.conn = None
        self._lease = _LeaseKeeper(self, lease_ms)
        self._battery = None
        self._service_owner = ""

    @property
    def unique_name(self):
        return self.conn.unique_name if self.conn else ""

    def emit(self, event, **fields):
        self.on_event({"event": event, **fields})

    def want_panel(self, on: bool):
        """The screen is on (True) or off (False): hold the panel power or give it back."""
        self._lease.want = on
        self._lease.retry_at = 0.0
        self._lease.poke()

    def holds_panel(self) -> bool:
        return self._lease.handle is not None

    async def run(self):
        """Connects and keeps going until the bus goes away or close() is called."""
        try:
            self.conn = await Connection.open(self.address, self._on_message)
        except (OSError, EOFError, ValueError, asyncio.TimeoutError) as e:
            self.emit("bus-gone", error=str(e) or type(e).__name__)
            return
        rules = [
            MatchRule(type="signal", sender="org.freedesktop.DBus", interface="org.freedesktop.DBus",
                      member="NameOwnerChanged", path="/org/freedesktop/DBus"),
            MatchRule(type="signal", sender=SERVICE, path=PATH, interface=PROPERTIES,
                      member="PropertiesChanged"),
            MatchRule(type="signal", sender=SERVICE, path=PATH, interface=IFACE),
        ]
        rules[0].add_arg_condition(0, SERVICE)
        rules[1].add_arg_condition(0, IFACE)
        for rule in rules:
            await self.conn.call(message_bus.AddMatch(rule))
        self.emit("started", unique_name=self.conn.unique_name)
        try:
            (owner,), _ = await self.conn.call(message_bus.GetNameOwner(SERVICE))
        except DBusError:
            owner = ""
        keeper = asyncio.ensure_future(self._lease.run())
        try:
            if owner:
                await self._service_appeared(owner, announce=False)
            else:
                self.emit("service-gone")
            await self.conn.closed.wait()
            if self.conn.close_reason:
                self.emit("bus-gone", error=self.conn.close_reason)
        finally:
            keeper.cancel()

    async def close(self, timeout=CALL_TIMEOUT_S):
        """Gives the lease back (a lease left to the service's clean-up counts as not
        released properly) and closes the connection."""
        if self.conn is None:
            return
        self.want_panel(False)
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while self.holds_panel() and loop.time() < end and not self.conn.closed.is_set():
            await asyncio.sleep(0.05)
        await self.conn.close()

    # ---- signals

    def _on_message(self, msg):
        if msg.header.message_type is not MessageType.signal:
            return
        fields = msg.header.fields
        member = fields.get(HeaderFields.member)
        interface = fields.get(HeaderFields.interface)
        if member == "NameOwnerChanged" and msg.body[0] == SERVICE:
            asyncio.ensure_future(self._owner_changed(msg.body[1], msg.body[2]))
        elif member == "PropertiesChanged" and msg.body[0] == IFACE:
            self._update(_plain(msg.body[1]))
        elif interface == IFACE and member == "PowerOffRequested":
            self.emit("power-off-requested")

    async def _owner_changed(self, old, new):
        if old and old == self._service_owner:
            self._service_owner = ""
            self._lease.service_up = False
            self._lease.poke()
            self.emit("service-gone")
        if new:
            await self._service_appeared(new, announce=True)

    async def _service_appeared(self, owner, announce):
        self._service_owner = owner
        if announce:
            self.emit("service-back")
        try:
            (props,), _ = await self.conn.call(new_method_call(
                DBusAddress(PATH, SERVICE, PROPERTIES), "GetAll", "s", (IFACE,)))
            self._update(_plain(props))
        except DBusError:
            pass  # the signals fill in what the read missed
        self._lease.service_up = True
        self._lease.until_free = False
        self._lease.retry_at = 0.0
        self._lease.backoff = BACKOFF_FIRST_S
        self._lease.poke()

    def _update(self, changed: dict):
        self.props.update(changed)
        if "PanelPower" in changed:
            on, holder, _expires_in_ms = changed["PanelPower"]
            self._lease.observe_panel(bool(on), holder)
        if "Health" in changed:
            self._lease.observe_health(changed["Health"])
        # The service announces a round of changes as one PropertiesChanged carrying only what
        # changed (at most ten a second): one battery event per round (or per GetAll).
        self._battery_event()

    def _battery_event(self):
        t = self.props.get("Telemetry") or {}
        protections = self.props.get("Protections", 0)
        alarms = self.props.get("Alarms", 0)
        soc = t.get("soc")
        current = t.get("current_ma")
        view = {
            "health": self.props.get("Health", ""),
            "soc": soc,
            "voltage_mv": t.get("voltage_mv"),
            "current_ma": current,
            "temperature_c": t.get("temperature_c"),
            # The service's own rule: charging while the current is above 0.
            "charging": None if current is None else current > 0,
            # Low: at or below the application's threshold, or the board reports undervoltage
            # (alarm bit 24, or protection bit 0: it has cut off).
            "low": (soc is not None and soc <= self.low_soc) or bool(alarms >> 24 & 1)
            or bool(protections & 1),
            "protections": bit_names(protections, PROTECTION_NAMES),
            "alarms": bit_names(alarms, ALARM_NAMES),
        }
        if view != self._battery:
            self._battery = view
            self.emit("battery", **view)
