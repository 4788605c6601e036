"""The installed system bus policy, enforced by a real dbus-daemon in front of cellkeeper:
only the service's user owns the name, the methods that change hardware state are for root and the power
group, reads stay open."""

import os
import subprocess
from pathlib import Path

import pytest

import harness

POWER_GROUP = "users"  # stands in for the device's power group; nobody is not a member
POWER_GID = 100
NOBODY = 65534

# The defaults of a stock system bus: connect freely, no method calls unless a policy says so.
SYSTEM_DEFAULTS = """
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>"""

CLIENT = r"""
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
obj = bus.get_object("org.battery.ZEVA_6S1P", "/org/battery/ZEVA_6S1P", introspect=False)
def call(iface, member, *args):
    try:
        r = obj.get_dbus_method(member, iface)(*args)
        return "ok " + str(r)
    except dbus.exceptions.DBusException as e:
        return e.get_dbus_name() + " " + (e.get_dbus_message() or "")
results = {
    "health": call("org.freedesktop.DBus.Properties", "Get", "org.kovra.Battery1", "Health"),
    "voltage": call("org.battery.ZEVA_6S1P", "GetVoltage"),
    "release": call("org.kovra.Battery1", "ReleasePanelPower", dbus.UInt32(4242)),
    "off12v": call("org.battery.ZEVA_6S1P", "BMS_CMD_12V_OFF"),
}
try:
    bus.request_name("org.battery.ZEVA_6S1P", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    results["own"] = "ok"
except dbus.exceptions.DBusException as e:
    results["own"] = e.get_dbus_name()
for k, v in results.items():
    print(k, v)
"""


def run_client(address, workdir, groups):
    script = Path(workdir) / "policy_client.py"
    script.write_text(CLIENT)
    script.chmod(0o644)
    cmd = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}"]
    cmd += [f"--groups={','.join(map(str, groups))}"] if groups else ["--clear-groups"]
    cmd += ["/usr/bin/python3", str(script), address]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return dict(line.split(" ", 1) for line in out.stdout.splitlines())


@pytest.fixture
def system_bus(make_bus, workdir):
    os.chmod(workdir, 0o755)  # the unprivileged clients must reach the socket
    template = (harness.REPO / "packaging" / "org.battery.ZEVA_6S1P.conf.in").read_text()
    policy = Path(workdir) / "policy.conf"
    # root stands in for the service's own user, the only one that may own the name.
    policy.write_text(
        template.replace("@CK_POWER_GROUP@", POWER_GROUP).replace("@CK_SERVICE_USER@", "root")
    )
    return make_bus(
        policy=SYSTEM_DEFAULTS + f"\n  <include>{policy}</include>", bus_type="system", name="system"
    )


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to own the name and drop to nobody")
def test_power_methods_only_for_the_group_reads_open(boardsim, cellkeeper, system_bus, workdir):
    sim = boardsim("--static")
    svc = cellkeeper(sim, system_bus_address=system_bus.address)
    svc.wait_for_log("system bus 介面已就緒")

    outsider = run_client(system_bus.address, workdir, groups=[])
    member = run_client(system_bus.address, workdir, groups=[POWER_GID])
    denied = "org.freedesktop.DBus.Error.AccessDenied"

    for who in (outsider, member):
        assert who["health"].startswith("ok "), who
        assert who["voltage"].startswith("ok "), who
        assert who["own"] == denied, who

    assert outsider["release"].startswith(denied), outsider
    assert outsider["off12v"].startswith(denied), outsider
    # The member reaches the service, which answers by its own rules.
    assert member["release"] == "org.freedesktop.DBus.Error.Failed invalid handle", member
    assert member["off12v"] == "ok success", member
