"""Pings the service once per interval on a connection of its own and prints one line per ping:
"ping SENT LATENCY_MS OUTCOME BUS_MS", SENT on time.monotonic(), OUTCOME "ok" or the error name,
BUS_MS the time the bus daemon itself took to answer a Ping just before (a slow bus daemon means
an overloaded machine rather than a slow service).

    pinger.py BUS_ADDRESS INTERVAL_S TIMEOUT_S

Runs until terminated. A process of its own, so that the load of the process that drives the
clients does not show as a slow service."""

import sys
import time

import dbus

NAME = "org.battery.ZEVA_6S1P"
PATH = "/org/battery/ZEVA_6S1P"


def main():
    address, interval, timeout = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    conn = dbus.bus.BusConnection(address)
    next_at = time.monotonic()
    while True:
        bus_sent = time.monotonic()
        try:
            conn.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.Peer", "Ping", "", (), timeout=timeout)
        except dbus.DBusException:
            pass
        sent = time.monotonic()
        bus_ms = (sent - bus_sent) * 1000.0
        try:
            conn.call_blocking(NAME, PATH, "org.freedesktop.DBus.Peer", "Ping", "", (),
                               timeout=timeout)
            outcome = "ok"
        except dbus.DBusException as e:
            outcome = e.get_dbus_name() or "error"
        latency = (time.monotonic() - sent) * 1000.0
        print(f"ping {sent:.6f} {latency:.1f} {outcome} {bus_ms:.1f}", flush=True)
        next_at = max(next_at + interval, time.monotonic())
        time.sleep(max(0.0, next_at - time.monotonic()))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
