"""The lease-claim arithmetic the checker judges the service by: a claim must never end before
the service may legitimately hold the lease (or the checker reports false violations), and must
end once nothing can hold it (or real violations go unseen). No processes; pure bookkeeping."""

import math

import pytest

import chaos


class FakeClient:
    """Just what Call and Pool.answered use of a client."""

    def __init__(self, closed=None):
        self.calls = []
        self.handles = set()
        self.closed = closed
        self.label = "fake"

    @property
    def open(self):
        return self.closed is None

    claim_horizon = chaos.Client.claim_horizon
    _gone = chaos.Client._gone


def call(client, member, signature="", args=(), sent=0.0, lease_s=None):
    c = chaos.Call(client, chaos.IFACE, member, signature, args)
    c.sent = sent
    c.lease_s = lease_s
    client.calls.append(c)
    return c


def settle(c, outcome, done, value=None, error=None):
    c.outcome, c.done, c.value, c.error = outcome, done, value, error
    return c


# (member, lease length, outcome, done, value, claim end, claim end for the output)
CLAIM_CASES = [
    ("GetVoltage", None, "reply", 1.0, 5, -math.inf, -math.inf),
    ("AcquirePanelPower", 2.0, None, None, None, math.inf, math.inf),
    ("AcquirePanelPower", 2.0, "reply", 10.0, 7, 12.0, 12.0),
    ("AcquirePanelPower", 0.0, "reply", 10.0, 7, 10.0, 10.0),
    ("AcquirePanelPower", 2.0, "error", 10.0, "panel power already held", 10.0, -math.inf),
    ("AcquirePanelPower", 2.0, "timeout", 30.0, None, 32.0, 32.0),
    ("BMS_CMD_12V_ON", 330.0, "reply", 10.0, "success", 340.0, 340.0),
    ("BMS_CMD_12V_ON", 330.0, "reply", 10.0, "failed", 10.0, -math.inf),
]


@pytest.mark.parametrize("member,lease_s,outcome,done,value,end,output_end", CLAIM_CASES)
def test_claim_end(member, lease_s, outcome, done, value, end, output_end):
    c = call(FakeClient(), member, lease_s=lease_s)
    if outcome:
        settle(c, outcome, done, value)
    assert c.claim_end() == end
    assert c.claim_end(refused_hold=False) == output_end
    c.cut = 11.0  # a later release never lengthens a claim
    assert c.claim_end() == min(end, 11.0)


def test_a_disconnect_ends_every_claim():
    client = FakeClient()
    call(client, "AcquirePanelPower", lease_s=300.0)  # never answered
    assert client.claim_horizon() == math.inf
    client.closed = 42.0
    assert client.claim_horizon() == 42.0


@pytest.mark.parametrize("release,released", [
    (("BMS_CMD_12V_OFF", "", (), "success"), True),
    (("ReleasePanelPower", "u", (7,), None), True),
    (("ReleasePanelPower", "u", (8,), None), False),  # not a handle this client was given
])
def test_a_release_ends_the_claims_sent_before_it(release, released):
    pool = chaos.Pool("unix:path=/nonexistent")
    client = FakeClient()
    client.pool = pool
    earlier = call(client, "AcquirePanelPower", "u", (300000,), sent=1.0, lease_s=300.0)
    pool.answered(settle(earlier, "reply", 1.1, 7))
    member, sig, args, value = release
    r = call(client, member, sig, args, sent=2.0)
    later = call(client, "AcquirePanelPower", "u", (300000,), sent=3.0, lease_s=300.0)
    pool.answered(settle(r, "reply", 2.5, value))
    assert earlier.claim_end() == (2.5 if released else 301.1)
    assert later.claim_end() == math.inf  # still unanswered: may hold for ever


# The judgements of the hostile kinds: bounds and windows, and a message of an exact size.

@pytest.mark.parametrize("off_ms,window_s,bound", [
    (2000, 30.0, 16),  # on at 0, 2, ..., 30 s: each after 2 s off, on for no time at all
    (2500, 30.0, 13),
    (0, 30.0, 1 << 30),  # no minimum: nothing to judge
])
def test_switch_on_bound(off_ms, window_s, bound):
    assert chaos.switch_on_bound(off_ms, window_s) == bound


def test_min_off_ms_comes_from_the_engine():
    assert chaos.min_off_ms(default=-1) > 0


def test_a_lost_signal_is_one_the_fast_subscriber_read_in_the_window():
    ref = [(1.0, ":1.5", 7, "PowerOffRequested"), (5.0, ":1.5", 9, "PowerOffRequested"),
           (6.0, ":1.9", 9, "PowerOffRequested"), (20.0, ":1.9", 12, "PowerOffRequested")]
    slow = [(9.0, ":1.5", 9, "PowerOffRequested")]
    # 1.0 came before the slow one subscribed, 20.0 after it left; the serial alone is not
    # enough: a restarted service counts again under another name
    assert chaos.lost_signals(ref, slow, 2.0, 15.0) == [ref[2]]


@pytest.mark.parametrize("size", [chaos.PRIVATE_MAX_MESSAGE, chaos.SYSTEM_MAX_MESSAGE, 65528])
def test_the_longest_unknown_path_fills_the_message_exactly(size):
    import agents

    msg = agents.long_path_call(size)
    kind, serial, fields = agents.parse_header(msg)
    assert (len(msg), kind, serial) == (size, 1, 2)
    assert fields[1].startswith("/ppp") and fields[3] == "Ping" and 2 not in fields
    assert len(fields[1]) > size - 120  # the header besides the path: a few dozen bytes


class FakeConnection:
    def __init__(self, events):
        self.events = events

    def close(self):
        self.events.append("closed")


def test_a_lost_bus_ends_every_claim_at_the_loss_though_connections_close_after_it():
    """A lease taken before the bus went may not be excused past the loss, however long it
    was asked for, nor an acquire still unanswered; the connections stay open until the bus is
    gone, so that the service learns of no departure before the loss."""
    pool = chaos.Pool("old address")
    events = []
    holder, asking, left = FakeClient(), FakeClient(), FakeClient(closed=1.0)
    for c in (holder, asking, left):
        c.pool, c.conn = pool, FakeConnection(events)
        pool.clients.append(c)
    settle(call(holder, "AcquirePanelPower", "u", (600000,), sent=1.0, lease_s=600.0),
           "reply", 2.0, 7)
    pending = call(asking, "BMS_CMD_12V_ON", sent=4.0, lease_s=330.0)

    def replace():
        events.append("bus replaced")
        return "new address"

    pool.lose_bus(5.0, replace)
    assert events == ["bus replaced", "closed", "closed"]
    assert pool.address == "new address"
    assert (holder.closed, asking.closed, left.closed) == (5.0, 5.0, 1.0)
    assert pending.outcome == "abandoned" and pending.done == 5.0
    assert holder.claim_horizon() == asking.claim_horizon() == 5.0
    assert pool.horizon() == pool.horizon(refused_hold=False) == 5.0
