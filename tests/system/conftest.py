"""Fixtures of the system tests; see harness.py for the objects they hand out.

    workdir         a short private directory under /tmp (unix socket paths stay short)
    private_bus     a started DBusDaemon allowing everything; .address
    make_bus        factory: make_bus(policy=..., bus_type=..., limits=...) -> another started
                    DBusDaemon
    boardsim        factory: boardsim(*options, link=None) -> a started BoardSim
    notify_socket   a NotifySocket in workdir
    cellkeeper      factory: cellkeeper(sim=None, uart=None, bus=None, **Service kwargs)
                    -> a started Service; uart defaults to sim.link, bus to private_bus
    cellprobe       run(*args, **kw) -> (status, stdout, stderr) against private_bus, with
                    BMS_LOG_DIR of the last cellkeeper started in the test

Everything is stopped at teardown, failed test or not; on failure the output tails of the
simulators and services are printed.
"""

import shutil
import tempfile

import pytest

import harness


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "rep_" + report.when, report)


def _failed(request) -> bool:
    rep = getattr(request.node, "rep_call", None)
    return rep is None or rep.failed


@pytest.fixture
def workdir():
    path = tempfile.mkdtemp(prefix="ck-", dir="/tmp")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def make_bus(workdir):
    daemons = []

    def make(policy=harness.POLICY_ALLOW_ALL, bus_type="session", name="bus", limits=""):
        d = harness.DBusDaemon(workdir, name=name, policy=policy, bus_type=bus_type,
                               limits=limits)
        daemons.append(d)
        return d.start()

    yield make
    for d in daemons:
        d.stop()


@pytest.fixture
def private_bus(make_bus):
    return make_bus(name="private")


@pytest.fixture
def boardsim(workdir, request):
    sims = []

    def start(*options, link=None):
        sim = harness.BoardSim(workdir, *options, link=link)
        sims.append(sim)
        return sim.start()

    yield start
    failed = _failed(request)
    for sim in sims:
        sim.stop()
        if failed:
            print(f"\n--- boardsim {sim.link} output tail\n{sim.log.tail(60)}")


@pytest.fixture
def notify_socket(workdir):
    sock = harness.NotifySocket(workdir)
    yield sock
    sock.close()


@pytest.fixture
def cellkeeper(workdir, private_bus, request):
    services = []

    def start(sim=None, uart=None, bus=None, **kwargs):
        if uart is None:
            uart = sim.link if sim is not None else f"{workdir}/no-such-uart"
        address = bus.address if hasattr(bus, "address") else (bus or private_bus.address)
        svc = harness.Service(workdir, uart, address, **kwargs)
        services.append(svc)
        return svc.start()

    start.services = services
    yield start
    failed = _failed(request)
    for svc in services:
        svc.stop()
        if failed:
            print(f"\n--- cellkeeper output tail (exit {svc.proc.returncode})\n{svc.log.tail(80)}")


@pytest.fixture
def cellprobe(private_bus, cellkeeper):
    def run(*args, **kwargs):
        kwargs.setdefault("bus_address", private_bus.address)
        if cellkeeper.services:
            kwargs.setdefault("log_dir", cellkeeper.services[-1].log_dir)
        return harness.run_cellprobe(*args, **kwargs)

    return run
