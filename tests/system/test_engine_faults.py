"""The board-work bounds against the real service, the board simulator and a private bus: the
command limit shared by all connections of one user, a command while the board is unplugged,
lease handles across a restart, and the output under a client looping on AcquirePanelPower
(switch count bounded; memory with a silent board printed as a figure)."""

import os
import subprocess
import time

import dbus
import dbus.lowlevel
import pytest

import harness

SERVICE = "org.battery.ZEVA_6S1P"
OBJECT = "/org/battery/ZEVA_6S1P"
IFACE = "org.kovra.Battery1"
READY = r"私有 bus 介面已就緒"
NOBODY = 65534


def start(boardsim, cellkeeper, *sim_options):
    sim = boardsim("--static", *sim_options)
    svc = cellkeeper(sim, log_filter="info")
    svc.wait_for_log(READY)
    sim.wait_rx("ReqPowerKeyState")
    return sim, svc


def busctl(address, member, *args, user=None, timeout=20):
    """A method call of the service in a busctl process of its own (one connection)."""
    cmd = ["busctl", f"--address={address}", f"--timeout={timeout}", "call", SERVICE, OBJECT,
           IFACE, member, *map(str, args)]
    if user is not None:
        cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *cmd]
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finished(proc, timeout=40):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out.strip(), err.strip()


def send_key_on(conn):
    """SetPowerKeyEnabled(true) sent without waiting for its answer."""
    msg = dbus.lowlevel.MethodCallMessage(SERVICE, OBJECT, IFACE, "SetPowerKeyEnabled")
    msg.append(True, signature="b")
    conn.send_message(msg)


def ping(conn):
    """Answered once the service has taken every call this connection sent before."""
    conn.call_blocking(SERVICE, OBJECT, "org.freedesktop.DBus.Peer", "Ping", "", ())


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to call as another user")
def test_connections_of_one_user_share_the_command_limit(workdir, private_bus, boardsim,
                                                         cellkeeper):
    os.chmod(workdir, 0o755)  # the other user reaches the bus socket
    _, _ = start(boardsim, cellkeeper, "--silent-for", "0xF1")
    first, second = private_bus.connect(), private_bus.connect()
    for conn in (first, second):
        send_key_on(conn)
        send_key_on(conn)
        ping(conn)
    # The fifth command of this user, over its second connection, is refused at once.
    with pytest.raises(dbus.exceptions.DBusException) as refused:
        second.call_blocking(SERVICE, OBJECT, IFACE, "SetPowerKeyEnabled", "b", (True,))
    assert refused.value.get_dbus_message() == "too many commands queued"
    # Another user is a client of its own: its command is taken and goes to the board.
    status, _, err = finished(busctl(private_bus.address, "SetPowerKeyEnabled", "b", "true",
                                     user=NOBODY))
    assert status != 0 and "no response" in err, err


@pytest.mark.parametrize("replug_after", [None, 1.0], ids=["stays-unplugged", "back-in-time"])
def test_a_command_while_the_board_is_unplugged(private_bus, boardsim, cellkeeper,
                                                replug_after):
    sim, svc = start(boardsim, cellkeeper)
    mark = svc.log.mark()
    sim.unplug()
    svc.wait_for_log(r"UART 連線中斷", after=mark)
    call = busctl(private_bus.address, "SetPowerKeyEnabled", "b", "true")
    if replug_after is not None:
        time.sleep(replug_after)
        sim.replug()
    status, _, err = finished(call)
    if replug_after is None:
        assert status != 0 and "board not connected" in err, err
    else:
        assert status == 0, err
        assert sim.received("SetPowerKey")


def test_lease_handles_differ_after_a_restart(private_bus, boardsim, cellkeeper):
    sim = boardsim("--static")
    handles = []
    for _ in range(2):
        svc = cellkeeper(sim, log_filter="info")
        svc.wait_for_log(READY)
        status, out, err = finished(busctl(private_bus.address, "AcquirePanelPower", "u", 60000))
        assert status == 0, err
        handles.append(int(out.split()[1]))  # "u HANDLE"
        assert svc.stop() == 0
    assert handles[0] != handles[1], handles


@pytest.mark.parametrize("sim_options", [(), ("--silent",)], ids=["answering", "silent"])
def test_an_acquire_loop_switches_the_output_at_most_once_every_two_seconds(
        private_bus, boardsim, cellkeeper, sim_options):
    sim = boardsim("--static", *sim_options)
    svc = cellkeeper(sim, log_filter="info")
    svc.wait_for_log(READY)
    conn = private_bus.connect()
    mark = sim.mark()
    rss_before = harness.rss_kib(svc.pid)
    t0 = time.monotonic()
    calls = 0
    while time.monotonic() - t0 < 12:
        for timeout_ms in (0, 100):
            conn.call_blocking(SERVICE, OBJECT, IFACE, "AcquirePanelPower", "u", (timeout_ms,),
                               timeout=30)
            calls += 1
    elapsed = time.monotonic() - t0
    switch_ons = len(sim.received("Panel10aOn", after=mark))
    # Each switch-on is at least 2 s after the switch-off before it.
    assert switch_ons <= elapsed / 2.0 + 1, (switch_ons, elapsed)
    print(f"\nAcquirePanelPower loop {sim_options or 'answering'}: {calls} calls in "
          f"{elapsed:.1f} s, {switch_ons} switch-ons; service RSS {rss_before} KiB before, "
          f"{harness.rss_kib(svc.pid)} KiB after")
